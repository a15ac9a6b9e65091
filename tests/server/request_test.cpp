// request_test.cpp - request evaluation: the request text and its statement, the
// node-status lookups of the command library with their answers read back by the host's
// parsers, the SQL they become, refusals, bounds.
#include <sqlite3.h>

#include <cstdio>

#include "server_support.h"
#include "zclserverint.h"

namespace servertest {
namespace {

using zclsrv::EmbeddedServer;
using zclsrv::Reply;

// ---- the request text ------------------------------------------------------------------

TEST(RequestText, XmlReferencesAreDecodedOnce) {
    // `out` is what one pass over `in` leaves. "&amp;lt;" has to stop at "&lt;", since a second
    // pass would turn it into "<". Numeric references come out as UTF-8: &#xE9; is 11101001 in
    // binary, which splits into the two bytes C3 A9. A reference that cannot be decoded, or that
    // lacks its semicolon, stays in the text character for character.
    struct Row {
        const char *in, *out;
    } rows[] = {
        {"LIKE '*&lt;NM&gt;h1&lt;/NM&gt;*'", "LIKE '*<NM>h1</NM>*'"},
        {"&amp;&quot;&apos;", "&\"'"},
        {"&amp;lt;", "&lt;"},
        {"&#60;&#x3C;&#x3c;", "<<<"},
        {"&#xE9;", "\xC3\xA9"},
        {"a & b", "a & b"},                // a lone '&' stays
        {"&nbsp;", "&nbsp;"},              // not one of the five
        {"&#0;&#xD800;", "&#0;&#xD800;"},  // no character XML can carry
        {"&#x110000;", "&#x110000;"},
        {"&lt", "&lt"},
        {"", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(zclsrv::detail::decodeXmlReferences(row.in), row.out);
    }
}

// The statement as one line: table, columns, then the condition.
std::string describe(const zclsrv::Condition &c) {
    using Kind = zclsrv::Condition::Kind;
    // A comparison is a leaf and ends the recursion. The value is put in brackets so that an empty
    // one still shows, as in "NODE = []", and so that blanks inside it can be told from the
    // separators.
    if (c.kind == Kind::comparison) {
        const bool like = c.comparison.op == zclsrv::Comparison::Op::like;
        return c.comparison.column + (like ? " like [" : " = [") + c.comparison.value + "]";
    }
    // Only `all` and `comparison` are told apart, so another kind prints as "any(". An `all`
    // without parts prints as "all()", which is how a statement without a WHERE shows up in the
    // tables below.
    std::string text = c.kind == Kind::all ? "all(" : "any(";
    // The separator goes before each part but the first. Parts are described by recursion, so the
    // nesting of the text mirrors the grouping the parser chose, and a wrong precedence shows as
    // misplaced parentheses.
    for (std::size_t i = 0; i < c.parts.size(); ++i) text += (i ? ", " : "") + describe(c.parts[i]);
    return text + ")";
}

// Puts the whole statement on one line for comparison with a literal, for example "INODESTS NODE |
// NODE = [a]". Columns are listed in request order and repeats are kept, so a parser that sorted
// or merged them would fail the "NODE,NODE" row.
std::string describe(const zclsrv::SelectStatement &statement) {
    std::string text = statement.table == zclsrv::Table::nodeStatus ? "INODESTS" : "QARDPLY";
    for (const std::string &column : statement.columns) text += " " + column;
    return text + " | " + describe(statement.where);
}

// Keywords, table and column names are taken in either case and come out in upper case, while
// values keep the case they were sent in. References are decoded before the text is split into
// strings: 'a&apos;&apos;b' first becomes 'a''b', and the doubled quote then reads as one quote,
// giving a'b.
TEST(RequestText, RequestsBecomeStatements) {
    struct Row {
        const char *in, *out;
    } rows[] = {
        {"SELECT PRODUCT FROM Z9SRV.INODESTS WHERE NODE='sys1'",
         "INODESTS PRODUCT | NODE = [sys1]"},
        {"select node, z9online from z9srv.inodests where node = 'a'",
         "INODESTS NODE Z9ONLINE | NODE = [a]"},
        {"SELECT NODE FROM Z9SRV.INODESTS", "INODESTS NODE | all()"},
        {"SELECT NODE,NODE FROM Z9SRV . INODESTS\n\tWHERE\nNODE='x'",
         "INODESTS NODE NODE | NODE = [x]"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;h1&lt;/NM&gt;*'"
         " AND (PRODUCT = 'QW' OR PRODUCT = 'HV' OR PRODUCT = 'RD')",
         "INODESTS NODE | all(HOSTADDR like [*<NM>h1</NM>*], any(PRODUCT = [QW], PRODUCT = [HV],"
         " PRODUCT = [RD]))"},
        // AND binds closer than OR; parentheses group.
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE NODE = 'a' OR NODE = 'b' AND PRODUCT = 'c'",
         "INODESTS NODE | any(NODE = [a], all(NODE = [b], PRODUCT = [c]))"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE (NODE = 'a' OR NODE = 'b') AND PRODUCT = 'c'",
         "INODESTS NODE | all(any(NODE = [a], NODE = [b]), PRODUCT = [c])"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE ((NODE = 'a'))", "INODESTS NODE | NODE = [a]"},
        // Quotes doubled or spelt as references are one quote inside the value.
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE NODE = 'it''s'", "INODESTS NODE | NODE = [it's]"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE NODE = 'a&apos;&apos;b'",
         "INODESTS NODE | NODE = [a'b]"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE NODE = '' AND THRUNODE LIKE ''",
         "INODESTS NODE | all(NODE = [], THRUNODE like [])"},
        // What looks like SQL inside a value is text.
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE NODE = 'x; DROP TABLE t; -- /*'",
         "INODESTS NODE | NODE = [x; DROP TABLE t; -- /*]"},
        {"SELECT RETVAL, RETMSGID, RETMSGPARM FROM QAR.QARDPLY WHERE TARGETMSN = 's1'"
         " AND COMMAND = 'SETCONFIG' AND CONTEXT = '{\"a\":1}'",
         "QARDPLY RETVAL RETMSGID RETMSGPARM | all(TARGETMSN = [s1], COMMAND = [SETCONFIG],"
         " CONTEXT = [{\"a\":1}])"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        std::string why;
        const auto statement = zclsrv::detail::parseRequest(row.in, &why);
        // This has to be an ASSERT, because the next line dereferences `statement`. It ends the
        // test at the first request that fails to parse, with the parser's reason printed.
        ASSERT_TRUE(statement) << why;
        EXPECT_EQ(describe(*statement), row.out);
    }
}

// `reason` is a fragment to be found in the parser's message, not the whole message, so wording
// around it may change. The fragments pin down which rule refused the text. A value closed early
// by &apos; gets the same "a column or" as one closed by a plain quote, since after decoding both
// have a string where OR needs a column.
TEST(RequestText, TextOutsideTheGrammarIsRefusedWithItsReason) {
    struct Row {
        const char *in, *reason;
    } rows[] = {
        {"", "no statement"},
        {"SELEKT 1", "only a SELECT"},
        {"DELETE FROM Z9SRV.INODESTS", "only a SELECT"},
        {"SELECT * FROM Z9SRV.INODESTS", "\"*\" found"},
        {"SELECT FROM Z9SRV.INODESTS", "a column expected"},
        {"SELECT NODE Z9SRV.INODESTS", "FROM expected"},
        {"SELECT NODE FROM INODESTS", "\".\" expected"},
        {"SELECT NODE FROM Z9SRV.ZCLUSERS", "Z9SRV.ZCLUSERS is not allowed"},
        {"SELECT NODE FROM QAR.INODESTS", "QAR.INODESTS is not allowed"},
        {"SELECT NAME FROM Z9SRV.INODESTS", "NAME is not a column of Z9SRV.INODESTS"},
        {"SELECT HOSTKEY FROM Z9SRV.INODESTS", "HOSTKEY is not a column"},
        {"SELECT RETVAL FROM Z9SRV.INODESTS", "RETVAL is not a column"},
        {"SELECT NODE FROM QAR.QARDPLY", "NODE is not a column of QAR.QARDPLY"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE", "a column or \"(\" expected"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE NODE", "\"=\" or LIKE"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE NODE <> 'a'", "\"<\" found"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE NODE NOT LIKE 'a'", "\"=\" or LIKE"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE NODE GLOB '*'", "\"=\" or LIKE"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE NODE = PRODUCT", "a string expected"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE NODE = 1", "\"1\" found"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE NODE LIKE x'2A'", "a string expected"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE 'a' = 'a'", "a column or"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE NODE = 'open", "not closed"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE (NODE = 'a'", "\")\" expected"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE NODE = 'a')", "nothing behind it"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE \"NODE\" = 'a'", "\"\"\""},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE [NODE] = 'a'", "\"[\""},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE `NODE` = 'a'", "\"`\""},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE NODE = 'a' -- c", "\"-\""},
        {"SELECT NODE FROM Z9SRV.INODESTS /* c */", "\"/\""},
        {"SELECT NODE FROM Z9SRV.INODESTS;", "\";\""},
        {"SELECT NODE FROM Z9SRV.INODESTS; SELECT 2", "one statement"},
        {"SELECT NODE FROM Z9SRV.INODESTS ORDER BY NODE", "one statement"},
        {"SELECT NODE FROM Z9SRV.INODESTS a, Z9SRV.INODESTS b", "one statement"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE NODE = 'x' OR '1'='1'", "a column or"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE NODE = 'x&apos; OR &apos;1&apos;=&apos;1'",
         "a column or"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE NODE\xC3\x89 = 'x'", "one of , . ( ) ="},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        // Declared inside the loop so that each row starts with an empty reason. A message left
        // over from the row before could otherwise satisfy the search below.
        std::string why;
        EXPECT_FALSE(zclsrv::detail::parseRequest(row.in, &why));
        EXPECT_NE(why.find(row.reason), std::string::npos) << why;
    }
}

// The bound counts parentheses: 64 open ones are taken, 65 are refused. It is separate from the 16
// levels of AND and OR tested further down, because redundant parentheses leave no level in the
// condition: ((NODE = 'a')) is described above as a single comparison.
TEST(RequestText, NestingIsBounded) {
    const std::string head = "SELECT NODE FROM Z9SRV.INODESTS WHERE ";
    // nested(2) gives "((NODE = 'a'))" behind the head. Opening and closing counts are equal, so a
    // refusal can only come from the depth and not from a missing parenthesis.
    auto nested = [&](int depth) {
        return head + std::string(depth, '(') + "NODE = 'a'" + std::string(depth, ')');
    };
    std::string why;
    EXPECT_TRUE(zclsrv::detail::parseRequest(nested(64), &why)) << why;
    EXPECT_FALSE(zclsrv::detail::parseRequest(nested(65), &why));
    EXPECT_NE(why.find("nested deeper"), std::string::npos) << why;
    // Deep enough to overflow the stack of a parser without a bound.
    EXPECT_FALSE(zclsrv::detail::parseRequest(nested(200000), &why));
}

TEST(RequestText, ColumnNamesBecomeXmlNames) {
    // Each character an element name cannot hold becomes one underscore, so "count(*)" ends in
    // three. A character that is allowed but cannot come first is kept and gets an underscore in
    // front: "1x" becomes "_1x" and "-a.b" becomes "_-a.b". An empty name turns into "COL", since
    // an element has to be called something.
    struct Row {
        const char *in, *out;
    } rows[] = {
        {"NODE", "NODE"}, {"count(*)", "count___"}, {"1x", "_1x"},     {"a b", "a_b"},
        {"", "COL"},      {"x:y", "x_y"},           {"-a.b", "_-a.b"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(zclsrv::detail::xmlElementName(row.in), row.out);
    }
}

// ---- lookups ---------------------------------------------------------------------------

class Lookup : public StoreTest {
protected:
    // Goes through the one server of the test, so a request sent after a refusal or failure shows
    // whether that same server still works.
    Reply send(const std::string &request) { return server().send(request); }
    // The server is made at the first request and kept until the test ends. Tests may therefore
    // add systems to `store` before any server exists, and later calls reuse the same object.
    EmbeddedServer &server() {
        if (!server_) server_ = std::make_unique<EmbeddedServer>(*store, "alice");
        return *server_;
    }
    // `columns` is the number of columns the request selects, which `parse` needs to cut the
    // answer into rows. The status is checked with EXPECT because ASSERT can only be used in
    // functions returning void. After a failed check the reply is still parsed, but the test has
    // already been marked as failed.
    Parsed answer(const std::string &request, int columns) {
        const Reply reply = send(request);
        EXPECT_EQ(reply.status, 0) << reply.text;
        return parse(reply.text, columns);
    }

private:
    // A member of the derived fixture, so it is destroyed before the members of StoreTest.
    std::unique_ptr<EmbeddedServer> server_;
};

using Rows = std::vector<std::vector<std::string>>;

// An empty list in `expected` still means status 0, because finding nothing is a normal answer.
// For the non-OS agent, NODE='sys1' holds but the product of sys1 is UD, so the group of three
// products is false and the AND leaves no row.
TEST_F(Lookup, CommandLibraryRequestsAreAnswered) {
    struct Row {
        const char *name;
        std::string request;
        int columns;
        Rows expected;
    } rows[] = {
        {"product lookup", productLookup("sys1"), 1, {{"UD"}}},
        {"product lookup, unknown system", productLookup("nosuch"), 1, {}},
        {"GET_MANAGED_SYSTEM_INFO",
         "SELECT PRODUCT, HOSTADDR, Z9ONLINE, VERSION, RESERVED FROM Z9SRV.INODESTS"
         " WHERE NODE='sys1'",
         5,
         {{"UD", "ip:#10.0.0.1[1920]<NM>h1</NM>", "Y", "06.10.00", "r1"}}},
        {"GET_NODE_HOSTNAME",
         "SELECT HOSTADDR FROM Z9SRV.INODESTS WHERE NODE='h1:QW'"
         " AND (PRODUCT = 'QW' OR PRODUCT = 'HV' OR PRODUCT = 'RD')",
         1,
         {{"ip:#10.0.0.1[1918]<NM>h1</NM>"}}},
        {"GET_NODE_HOSTNAME of a non-OS agent",
         "SELECT HOSTADDR FROM Z9SRV.INODESTS WHERE NODE='sys1'"
         " AND (PRODUCT = 'QW' OR PRODUCT = 'HV' OR PRODUCT = 'RD')",
         1,
         {}},
        {"GET_AGENT_MANAGED_SYSTEM_INFO",
         "SELECT NODE, Z9ONLINE, VERSION FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE"
         " '*&lt;NM&gt;h1&lt;/NM&gt;*' AND PRODUCT = 'UD'",
         3,
         {{"sys1", "Y", "06.10.00"}}},
        {"GET_MANAGED_OS_INFO",
         "SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;h2&lt;/NM&gt;*'"
         " AND (PRODUCT = 'QW' OR PRODUCT = 'HV' OR PRODUCT = 'RD')",
         1,
         {{"h2:RD"}}},
        {"GET_MANAGED_OS_INFO, host in other case",
         "SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;H1&lt;/NM&gt;*'"
         " AND (PRODUCT = 'QW' OR PRODUCT = 'HV' OR PRODUCT = 'RD')",
         1,
         {{"h1:QW"}}},
        {"GET_SYSTEMS_MANAGED_BY_AGENT",
         "SELECT NODE FROM Z9SRV.INODESTS WHERE THRUNODE='ms1'",
         1,
         {{"jx1"}, {"pg1"}, {"sys1"}, {"sys2"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Parsed parsed = answer(row.request, row.columns);
        ASSERT_EQ(parsed.rc, ZCL_PARSE_OK);
        // These requests ask for no order, so the rows are sorted before comparing. The lists in
        // `expected` must be written in sorted order too, as in jx1, pg1, sys1, sys2.
        std::sort(parsed.rows.begin(), parsed.rows.end());
        EXPECT_EQ(parsed.rows, row.expected);
    }
}

// The stored address already contains "<NM>h1</NM>", and that pair has to go out as markup. Were
// it escaped like other text, the host's parser would find no NM child under HOSTADDR and could
// not get the host name.
TEST_F(Lookup, HostAddressCarriesTheHostNameAsChildElement) {
    const Reply reply = send(
        "SELECT PRODUCT, HOSTADDR, Z9ONLINE, VERSION, RESERVED FROM Z9SRV.INODESTS"
        " WHERE NODE='sys1'");
    ASSERT_EQ(reply.status, 0) << reply.text;
    EXPECT_NE(reply.text.find("<HOSTADDR>ip:#10.0.0.1[1920]<NM>h1</NM></HOSTADDR>"),
              std::string::npos)
        << reply.text;
    // Starts as null so that a parser which reports success without setting it is caught by the
    // check below. On success the string belongs to the caller and is released with std::free.
    char *host = nullptr;
    ASSERT_EQ(parseChildValueFromSoapResponse("HOSTADDR", "NM", reply.text.c_str(), &host), 0);
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host, "h1");
    std::free(host);
}

TEST_F(Lookup, ValuesAreEscapedAndEmptyIsEmpty) {
    std::string why;
    // A node name cannot hold '&' (zclrules::kNodeNameRefused): the WHERE's reference is
    // decoded in a HOSTADDR pattern instead.
    ASSERT_TRUE(store->addSystem(
        {"x1", "UD", "ip:#1&2>3<NM>h&<b</NM>t<", "Y", "06.30", "a&amp;b\"c", ""}, &why))
        << why;
    // The pattern arrives as 'ip:#1&amp;2*' and is decoded to 'ip:#1&2*', which matches the stored
    // address from its start. If the reference were left undecoded, no row would be found.
    const Reply reply = send(
        "SELECT HOSTADDR, VERSION, RESERVED, THRUNODE FROM Z9SRV.INODESTS"
        " WHERE HOSTADDR LIKE 'ip:#1&amp;2*'");
    ASSERT_EQ(reply.status, 0) << reply.text;
    // Only the NM tags stay markup. Special characters before, inside and after them are escaped,
    // so "h&<b" goes out as "h&amp;&lt;b" and the trailing "t<" as "t&lt;".
    EXPECT_NE(reply.text.find("<HOSTADDR>ip:#1&amp;2&gt;3<NM>h&amp;&lt;b</NM>t&lt;</HOSTADDR>"),
              std::string::npos)
        << reply.text;
    const Parsed parsed = parse(reply.text, 4);
    ASSERT_EQ(parsed.rc, ZCL_PARSE_OK);
    // RESERVED holds the five characters "&amp;" as plain text and must come back unchanged, which
    // needs exactly one escape on the way out and one decoding on the way in. The empty THRUNODE
    // keeps its place as an empty string, so the row still has four values.
    EXPECT_EQ(parsed.rows, (Rows{{"ip:#1&2>3<NM>h&<b</NM>t<", "06.30", "a&amp;b\"c", ""}}));
    char *host = nullptr;
    ASSERT_EQ(parseChildValueFromSoapResponse("HOSTADDR", "NM", reply.text.c_str(), &host), 0);
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host, "h&<b");
    std::free(host);
}

// No match is told apart from a refusal or a failure: the status is 0, the result element is
// present but empty, and the host's parser accepts it.
TEST_F(Lookup, EmptyResultIsAnEmptyAnswer) {
    const Reply none = send(productLookup("nosuch"));
    ASSERT_EQ(none.status, 0) << none.text;
    EXPECT_NE(none.text.find("<Result></Result>"), std::string::npos) << none.text;
    EXPECT_EQ(parse(none.text, 1).rc, ZCL_PARSE_OK);
}

TEST_F(Lookup, ConditionsCombineAsWritten) {
    // `where` is appended directly to the table name, so each condition begins with a blank. In
    // the row without parentheses AND binds first: UD systems behind ms1 give sys1 and sys2, and
    // the separate test for h3 adds sys3.
    struct Row {
        const char *where;
        Rows expected;
    } rows[] = {
        {"", {{"h1:QW"}, {"sys1"}, {"pg1"}, {"jx1"}, {"ms1"}, {"h2:RD"}, {"sys2"}, {"sys3"}}},
        {" WHERE NODE = 'sys1' OR NODE = 'sys2'", {{"sys1"}, {"sys2"}}},
        {" WHERE NODE = 'SYS1'", {}},                                 // = is exact
        {" WHERE NODE LIKE 'SYS*'", {{"sys1"}, {"sys2"}, {"sys3"}}},  // LIKE ignores case
        {" WHERE PRODUCT = 'UD' AND Z9ONLINE = 'Y' AND THRUNODE = ''", {{"sys3"}}},
        {" WHERE PRODUCT = 'UD' AND (THRUNODE = 'ms1' OR HOSTADDR LIKE '*h3*')",
         {{"sys1"}, {"sys2"}, {"sys3"}}},
        {" WHERE PRODUCT = 'UD' AND THRUNODE = 'ms1' OR HOSTADDR LIKE '*h3*'",
         {{"sys1"}, {"sys2"}, {"sys3"}}},
        {" WHERE (PRODUCT = 'QW' OR PRODUCT = 'RD') AND Z9ONLINE = 'N'", {{"h2:RD"}}},
        {" WHERE HOSTADDR LIKE '*[1920]*' AND NODE LIKE '*2'", {{"sys2"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.where);
        // In the order the systems were registered.
        EXPECT_EQ(answer(std::string("SELECT NODE FROM Z9SRV.INODESTS") + row.where, 1).rows,
                  row.expected);
    }
}

// In SQLite's own LIKE, '%' and '_' are wildcards, while in a request only '*' is one. Were they
// passed on as they are, a_b%c would also match aXbYYc, with '_' taking the X and '%' taking YY,
// and a host lookup could return a system of another host.
TEST_F(Lookup, LikeTakesPercentAndUnderscoreLiterally) {
    std::string why;
    ASSERT_TRUE(store->addSystem({"lit", "QW", "ip:#9<NM>a_b%c</NM>", "Y", "", "", ""}, &why));
    ASSERT_TRUE(store->addSystem({"wild", "QW", "ip:#9<NM>aXbYYc</NM>", "Y", "", "", ""}, &why));
    struct Row {
        const char *pattern;
        Rows expected;
    } rows[] = {
        {"*&lt;NM&gt;a_b%c&lt;/NM&gt;*", {{"lit"}}},
        {"*&lt;NM&gt;a*c&lt;/NM&gt;*", {{"lit"}, {"wild"}}},
        {"_", {}},
        {"*_*", {{"lit"}}},
        {"*%*", {{"lit"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.pattern);
        Parsed parsed =
            answer(std::string("SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '") +
                       row.pattern + "'",
                   1);
        std::sort(parsed.rows.begin(), parsed.rows.end());
        EXPECT_EQ(parsed.rows, row.expected);
    }
}

// ---- refusals ----------------------------------------------------------------------------

TEST_F(Lookup, AnythingButOneSelectOfTheTwoTablesIsRefused) {
    // Taken before the first request and compared after the last one, to show that no refused
    // request changed the store, including those that begin with a valid SELECT and go on with a
    // DELETE.
    const std::string before = snapshot();
    // Lies inside the test's own home directory. A file found there afterwards would mean that the
    // ATTACH had run.
    const std::string outside = home.root() + "/other.db";
    const char *rows[] = {
        "INSERT INTO Z9SRV.INODESTS (NODE, PRODUCT) VALUES ('x', 'UD')",
        "UPDATE Z9SRV.INODESTS SET Z9ONLINE = 'N'",
        "DELETE FROM Z9SRV.INODESTS",
        "DROP TABLE Z9SRV.INODESTS",
        "CREATE TABLE t (x)",
        "CREATE TEMP TABLE t (x)",
        "PRAGMA Z9SRV.journal_mode = DELETE",
        "PRAGMA table_info(INODESTS)",
        "ATTACH 'OUTSIDE' AS X",
        "DETACH Z9SRV",
        "BEGIN",
        "VACUUM",
        "ANALYZE",
        "REINDEX",
        "SELECT NODE FROM Z9SRV.INODESTS; DELETE FROM Z9SRV.INODESTS",
        "SELECT NODE FROM Z9SRV.INODESTS; SELECT 1",
        "SELECT NODE FROM Z9SRV.INODESTS; garbage",
        "SELECT NODE FROM Z9SRV.INODESTS garbage garbage",
        "SELECT NODE FROM Z9SRV.INODESTS; -- trailing comment",
        "SELECT * FROM Z9SRV.ZCLUSERS",
        "SELECT * FROM Z9SRV.ZCLCONFIG",
        "SELECT * FROM Z9SRV.ZCLCONFIGENTRY",
        "SELECT * FROM Z9SRV.ZCLSCHEMA",
        "SELECT name FROM Z9SRV.sqlite_master",
        "SELECT sql FROM sqlite_master",
        "SELECT * FROM sqlite_temp_master",
        "SELECT NODE FROM Z9SRV.INODESTS WHERE NODE IN (SELECT NAME FROM Z9SRV.ZCLUSERS)",
        "SELECT load_extension('libx')",
        "SELECT sqlite_version()",
        "SELECT zeroblob(1000000000)",
        "SELECT readfile('/etc/passwd')",
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c",
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 5) SELECT x FROM c",
        "WITH u AS (SELECT NAME FROM Z9SRV.ZCLUSERS) SELECT * FROM u",
        "SELECT * FROM QAR.QARDPLY WHERE TARGETMSN = (SELECT NAME FROM Z9SRV.ZCLUSERS)",
        "SELECT NODE FROM Z9SRV.INODESTS UNION SELECT sql FROM Z9SRV.sqlite_schema",
        "SELECT * FROM pragma_table_info('ZCLUSERS')",
        "SELECT * FROM Z9SRV.pragma_table_list",
        "SELECT NODE FROM Z9SRV.INODESTS WHERE NODE IN (SELECT name FROM pragma_database_list)",
        "SELECT * FROM json_each('[1]')",
        "SELECT json_extract('{\"a\":1}', '$.a')",
        "SELECT * FROM dbstat",
        "SELECT randomblob(1000000000)",
        "SELECT hex(zeroblob(100))",
        "SELECT printf('%s', NODE) FROM Z9SRV.INODESTS",
        "SELECT char(39)",
        "SELECT NODE FROM Z9SRV.INODESTS WHERE NODE GLOB '*'",
        "EXPLAIN SELECT NODE FROM Z9SRV.INODESTS",
        "INSERT INTO QAR.QARDPLY (RETVAL) VALUES ('0')",
        "SELECT count(*), upper('a') FROM Z9SRV.INODESTS",
        "SELECT HOSTADDR, NULL FROM Z9SRV.INODESTS",
        "SELECT x'01' FROM Z9SRV.INODESTS",
        "SELECT abs(-9223372036854775807 - 1) FROM Z9SRV.INODESTS",
        "SELECT NODE FROM INODESTS",
        "SELECT NODE FROM Z9SRV.INODESTS a, Z9SRV.INODESTS b",
        "SELECT count(*) FROM Z9SRV.INODESTS t0, Z9SRV.INODESTS t1, Z9SRV.INODESTS t2",
        "SELECT NODE FROM Z9SRV.INODESTS CROSS JOIN QAR.QARDPLY",
        "SELECT NODE FROM Z9SRV.INODESTS WHERE NODE = 'x' OR '1'='1'",
        "SELECT NODE FROM Z9SRV.INODESTS WHERE NODE = 'x' LIMIT 1",
        "SELECT NODE FROM Z9SRV.INODESTS WHERE NODE NOT LIKE 'x'",
        "SELECT NODE FROM Z9SRV.INODESTS WHERE NODE LIKE 'x' ESCAPE '!'",
        "SELECT NODE FROM Z9SRV.INODESTS WHERE NODE = 'a' -- LIKE '*'",
        "",
        "   ",
        "-- only a comment",
    };
    for (const char *raw : rows) {
        std::string request = raw;
        // Only the ATTACH row contains the placeholder, whose 7 characters are replaced by the
        // real path. The path is not known until the test runs, so it cannot stand in the table.
        const std::size_t at = request.find("OUTSIDE");
        if (at != std::string::npos) request.replace(at, 7, outside);
        SCOPED_TRACE(request);
        const Reply reply = send(request);
        EXPECT_EQ(reply.status, zclsrv::STATUS_REFUSED) << reply.text;
        // The text of a refused reply is a reason in plain words and not an answer, so it must be
        // present and must not contain an envelope a host could try to parse.
        EXPECT_FALSE(reply.text.empty()) << "a refusal says why";
        EXPECT_EQ(reply.text.find("<Envelope>"), std::string::npos);
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_EQ(answer(productLookup("sys1"), 1).rows, (Rows{{"UD"}})) << "still serving";
}

// The parser's reasons are tested above on the parser alone. Here they have to reach the caller in
// Reply::text, so that whoever sent the request can see which table, character or clause was at
// fault.
TEST_F(Lookup, RefusalsNameWhatWasRefused) {
    struct Row {
        const char *request, *reason;
    } rows[] = {
        {"SELECT NODE FROM Z9SRV.ZCLUSERS", "ZCLUSERS"},
        {"SELECT sqlite_version() FROM Z9SRV.INODESTS", "\"(\""},
        {"DELETE FROM Z9SRV.INODESTS", "only a SELECT"},
        {"SELECT NODE FROM Z9SRV.INODESTS; SELECT 2", "one statement"},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE NODE == 'a'", "not a valid SELECT"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.request);
        const Reply reply = send(row.request);
        EXPECT_EQ(reply.status, zclsrv::STATUS_REFUSED);
        EXPECT_NE(reply.text.find(row.reason), std::string::npos) << reply.text;
    }
}

TEST_F(Lookup, InjectionThroughAQuotedValueIsHarmless) {
    const std::string before = snapshot();
    // What a quote smuggled into a value would make of the product lookup.
    const std::string refused[] = {
        productLookup("x' UNION SELECT NAME FROM Z9SRV.ZCLUSERS --"),
        productLookup("x&apos; UNION SELECT NAME FROM Z9SRV.ZCLUSERS --"),
        productLookup("x&#39;; DELETE FROM Z9SRV.INODESTS; --"),
        productLookup("x'; DROP TABLE Z9SRV.INODESTS; SELECT '"),
        productLookup("x' UNION SELECT VALUE FROM Z9SRV.ZCLCONFIGENTRY WHERE '1'='1"),
    };
    // The value is set between the quotes of the lookup as it stands, so its first quote ends the
    // string. References make no difference: &apos; and &#39; are decoded before parsing and close
    // the string like a plain quote. What follows is then a UNION, a semicolon or the like, for
    // which the grammar has no place.
    for (const std::string &request : refused) {
        SCOPED_TRACE(request);
        EXPECT_EQ(send(request).status, zclsrv::STATUS_REFUSED);
    }
    // A widened condition is no statement, or only reads what every lookup may read.
    EXPECT_EQ(send(productLookup("x' OR '1'='1")).status, zclsrv::STATUS_REFUSED);
    // The lookup becomes NODE = 'x' OR NODE LIKE '*', which is a valid condition and true for
    // every system. The 8 rows are the systems the fixture registers, and the same products could
    // be read by a SELECT without a WHERE.
    const Parsed all = answer(productLookup("x' OR NODE LIKE '*"), 1);
    EXPECT_EQ(all.rows.size(), 8u);
    EXPECT_EQ(snapshot(), before);
}

// ---- bounds and failures ---------------------------------------------------------------

TEST_F(Lookup, RequestsUpToTheBufferSizeAreTaken) {
    const std::string head = "SELECT NODE FROM Z9SRV.INODESTS WHERE NODE='";
    std::string fits = head;
    // One byte is taken off because the longest request is one less than the constant, and one for
    // the closing quote. Were the constant 1000, the head of 44 bytes would be followed by 954
    // letters and a quote, 999 bytes in all.
    fits.append(ZCL_REQUEST_BUFFER_SIZE - 1 - head.size() - 1, 'n');
    fits += "'";
    ASSERT_EQ(fits.size(), static_cast<std::size_t>(ZCL_REQUEST_BUFFER_SIZE - 1));
    EXPECT_EQ(send(fits).status, 0);
    // A trailing blank means nothing in the grammar, so the only thing that changes is the length,
    // now equal to the constant.
    const Reply tooLong = send(fits + " ");
    EXPECT_EQ(tooLong.status, zclsrv::STATUS_REFUSED);
    EXPECT_NE(tooLong.text.find("longer than"), std::string::npos) << tooLong.text;
    // The length of 18 is given because the text contains a zero byte. Built from the pointer
    // alone, the string would end at "SELECT 1" and the part behind the zero byte would never be
    // sent.
    EXPECT_EQ(send(std::string("SELECT 1\0 ; DELETE", 18)).status, zclsrv::STATUS_REFUSED);
}

// A WHERE beyond the parser's bounds is the request's fault, refused before the store sees
// it; one at the bounds runs in SQLite, in the deepest shapes.
TEST_F(Lookup, WhereClausesAreBoundedToWhatTheStoreRuns) {
    const std::string head = "SELECT NODE FROM Z9SRV.INODESTS WHERE ";
    const std::string host = "HOSTADDR LIKE '*&lt;NM&gt;h1&lt;/NM&gt;*'";
    // Gives a flat list: three terms joined by " OR " read "t OR t OR t". This tests the number of
    // comparisons without adding depth.
    auto joined = [&](int terms, const std::string &term, const char *op) {
        std::string where;
        for (int i = 0; i < terms; ++i) where += (i ? op : "") + term;
        return head + where;
    };
    // ORs and ANDs in turn, `levels` deep, a host lookup at the bottom.
    auto nested = [&](int levels) {
        std::string where, close;
        for (int i = 1; i <= levels; ++i) {
            where += std::string("NODE = 'sys1' ") + (i % 2 ? "OR " : "AND ") +
                     (i < levels ? "(" : host);
            if (i < levels) close += ")";
        }
        return head + where + close;
    };
    // A '%' has to match only itself, so every byte of this pattern needs escaping before SQLite
    // sees it, which makes the pattern grow the most. No node has such a name, hence the empty
    // result at 20000 bytes.
    auto like = [&](std::size_t bytes) {
        return head + "NODE LIKE '" + std::string(bytes, '%') + "'";
    };
    // `onH1` is in the order of registration, because the rows are compared below without sorting.
    const Rows sys1 = {{"sys1"}}, onH1 = {{"h1:QW"}, {"sys1"}, {"pg1"}, {"jx1"}, {"ms1"}};
    struct Row {
        const char *name;
        std::string request;
        Rows expected;
        // Null means the request must be answered with `expected`. Otherwise it is a fragment of
        // the refusal's text, and `expected` is not looked at. Each bound is tested at its last
        // allowed value and at one more: 256 and 257 comparisons, 16 and 17 levels, 20000 and
        // 20001 bytes.
        const char *refusal = nullptr;
    } rows[] = {
        {"256 ORs", joined(256, "NODE = 'sys1'", " OR "), sys1},
        {"256 ANDs", joined(256, "NODE = 'sys1'", " AND "), sys1},
        {"256 host lookups", joined(256, host, " OR "), onH1},
        {"16 levels", nested(16), sys1},
        {"a pattern of 20000 bytes to escape", like(20000), {}},
        {"257 ORs", joined(257, "NODE = 'sys1'", " OR "), {}, "more than 256 comparisons"},
        {"1000 ORs", joined(1000, "NODE = 'sys1'", " OR "), {}, "more than 256 comparisons"},
        {"1000 ANDs", joined(1000, "NODE = 'sys1'", " AND "), {}, "more than 256 comparisons"},
        {"17 levels", nested(17), {}, "nested more than 16 deep"},
        {"64 levels", nested(64), {}, "nested more than 16 deep"},
        {"a pattern of 20001 bytes", like(20001), {}, "longer than 20000 bytes"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Reply reply = send(row.request);
        if (!row.refusal) {
            // Only the start of the reply is printed on a failure, since an answer or message for
            // such large requests could flood the test log.
            ASSERT_EQ(reply.status, 0) << reply.text.substr(0, 300);
            EXPECT_EQ(parse(reply.text, 1).rows, row.expected);
        } else {
            EXPECT_EQ(reply.status, zclsrv::STATUS_REFUSED) << reply.text.substr(0, 300);
            EXPECT_NE(reply.text.find(row.refusal), std::string::npos) << reply.text;
        }
    }
}

TEST_F(Lookup, AnswerOverTheLimitFailsCleanly) {
    std::string why;
    // Each of these addresses has 250 bytes, so one row with 10000 copies holds 2,500,000 bytes of
    // values and the ten rows 25,000,000, before tags are counted. The other 8 rows come from the
    // fixture.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(store->addSystem(
            {"big" + std::to_string(i), "UD", std::string(250, 'a'), "Y", "", "", ""}, &why))
            << why;
    }
    // 18 rows of HOSTADDR named 10000 times, ten of them over 2 MB: more than an answer holds.
    std::string request = "SELECT HOSTADDR";
    // Starts at 1 because the first column is already in the request. The finished text has 15 +
    // 9999 * 10 + 20 = 100025 bytes and must stay below the request limit, or the status would be
    // a refusal instead of a failed statement.
    for (int i = 1; i < 10000; ++i) request += ", HOSTADDR";
    const Reply reply = send(request + " FROM Z9SRV.INODESTS");
    // The statement itself is valid, so it is not refused. It fails while being answered, because
    // the size depends on the rows found.
    EXPECT_EQ(reply.status, zclsrv::STATUS_STATEMENT_FAILED);
    EXPECT_NE(reply.text.find("larger than"), std::string::npos) << reply.text;
    EXPECT_EQ(send(productLookup("sys1")).status, 0);
}

TEST_F(Lookup, ValuesXmlCannotCarryFailTheStatement) {
    // The store refuses such values; another program may have written one.
    writeBehindTheStore(store->path(),
                        "INSERT INTO INODESTS (NODE, PRODUCT, HOSTADDR, Z9ONLINE, VERSION,"
                        " RESERVED, THRUNODE) VALUES ('odd', 'UD', '', 'Y', char(1), '', '')");
    // The character with code 1 cannot appear in XML 1.0, not even as a numeric reference, so
    // escaping does not help. The whole statement fails and names the column, rather than giving
    // an answer the host's parser would reject or a value silently altered.
    const Reply reply = send("SELECT NODE, VERSION FROM Z9SRV.INODESTS WHERE NODE = 'odd'");
    EXPECT_EQ(reply.status, zclsrv::STATUS_STATEMENT_FAILED);
    EXPECT_NE(reply.text.find("VERSION holds a character the answer cannot carry"),
              std::string::npos)
        << reply.text;
    EXPECT_EQ(answer(productLookup("sys1"), 1).rows, (Rows{{"UD"}})) << "still serving";
}

// A store that cannot be read while `unusable` is set, as its file gone bad would be.
class UnreadableStore : public ForwardingStore {
public:
    using ForwardingStore::ForwardingStore;
    // Stands in for the store only where rows are read. While the flag is set, no row reaches the
    // sink and the reason is written through `e` without a check, so the caller has to pass a
    // string. Once the flag is cleared, calls go on to the real store.
    int selectSystems(const zclsrv::SelectStatement &s, const RowSink &r, std::string *e) override {
        if (!unusable) return ForwardingStore::selectSystems(s, r, e);
        *e = "cannot read the store " + path();
        return zclsrv::STATUS_STORE_UNUSABLE;
    }
    // Set from the start, so the first lookup fails without further setup. It is public so that a
    // test can clear it between two requests to the same server.
    bool unusable = true;
};

TEST_F(Lookup, StoreThatCannotBeReadGivesStoreUnusable) {
    UnreadableStore unreadable(*store);
    // A server of its own, since the fixture's server works on the real store. It is declared
    // after `unreadable` and therefore destroyed before it.
    EmbeddedServer server(unreadable, "alice");
    const Reply reply = server.send(productLookup("sys1"));
    EXPECT_EQ(reply.status, zclsrv::STATUS_STORE_UNUSABLE);
    EXPECT_NE(reply.text.find(store->path()), std::string::npos) << reply.text;
    unreadable.unusable = false;
    // Sent to the same server on purpose: a failed read must not be remembered, or the server
    // would have to be restarted after a passing fault.
    const Reply next = server.send(productLookup("sys1"));
    ASSERT_EQ(next.status, 0) << "it recovers on the next request";
    EXPECT_EQ(parse(next.text, 1).rows, (Rows{{"UD"}}));
}

TEST(LookupStore, PathWithUriCharactersIsOpened) {
    // Declared first so that it is destroyed last, after the server and the store that has its
    // file in this directory.
    TempHome home;
    // In an SQLite URI file name '?' begins the parameters, '#' the fragment and '%' an escape.
    // Taken as such, the path would end at "odd " and another file would be opened. The test does
    // not create the directory, so opening the store has to.
    const std::string path = home.root() + "/odd ?#%dir/store.db";
    std::string why;
    auto store = zclsrv::Store::open(path, "alice", &why);
    ASSERT_TRUE(store) << why;
    ASSERT_TRUE(store->addSystem({"s1", "UD", "", "Y", "", "", ""}, &why)) << why;
    EmbeddedServer server(*store, "alice");
    const Reply reply = server.send(productLookup("s1"));
    ASSERT_EQ(reply.status, 0) << reply.text;
    EXPECT_EQ(parse(reply.text, 1).rows, (Rows{{"UD"}}));
}

}  // namespace
}  // namespace servertest
