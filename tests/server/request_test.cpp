// request_test.cpp - request evaluation: the request text, the node-status lookups of the
// command library with their answers read back by the host's parsers, refusals, bounds.
#include <cstdio>

#include "server_support.h"
#include "zclserverint.h"

namespace servertest {
namespace {

using zclsrv::EmbeddedServer;
using zclsrv::Reply;

// ---- the request text ------------------------------------------------------------------

TEST(RequestText, XmlReferencesAreDecodedOnce) {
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

TEST(RequestText, LikePatternsAreRewrittenOnlyAfterLike) {
    struct Row {
        const char *in, *out;
    } rows[] = {
        {"A LIKE '*<NM>h1</NM>*'", "A LIKE '%<NM>h1</NM>%' ESCAPE '\\'"},
        {"A like 'a_b%c\\d'", "A like 'a\\_b\\%c\\\\d' ESCAPE '\\'"},
        {"A NOT LIKE '*x'", "A NOT LIKE '%x' ESCAPE '\\'"},
        {"A LIKE /* c */ 'it''s*'", "A LIKE /* c */ 'it''s%' ESCAPE '\\'"},
        {"A LIKE\n'*'", "A LIKE\n'%' ESCAPE '\\'"},
        {"NODE = 'LIKE ''*'''", "NODE = 'LIKE ''*'''"},  // inside a literal
        {"\"LIKE\" = '*'", "\"LIKE\" = '*'"},            // a quoted identifier
        {"[LIKE] = '*'", "[LIKE] = '*'"},
        {"-- LIKE '*'\nB = '*'", "-- LIKE '*'\nB = '*'"},  // a comment
        {"A LIKE B AND C = '*'", "A LIKE B AND C = '*'"},  // LIKE without literal
        {"A LIKE x'2A'", "A LIKE x'2A'"},                  // a blob literal
        {"UNLIKE '*'", "UNLIKE '*'"},
        {"A LIKE '*' OR B LIKE '_'", "A LIKE '%' ESCAPE '\\' OR B LIKE '\\_' ESCAPE '\\'"},
        {"A = '*' AND B LIKE '*'", "A = '*' AND B LIKE '%' ESCAPE '\\'"},
        {"A LIKE 'open", "A LIKE 'open"},  // unterminated: left to SQLite
        {"A LIKE ''", "A LIKE '' ESCAPE '\\'"},
        {"A LIKE '''*'''", "A LIKE '''%''' ESCAPE '\\'"},      // quotes at both ends
        {"A LIKE '-- /* *'", "A LIKE '-- /% %' ESCAPE '\\'"},  // no comment inside
        {"A LIKE -- c\n'*'", "A LIKE -- c\n'%' ESCAPE '\\'"},
        {"`LIKE` = '*'", "`LIKE` = '*'"},
        {"`a``LIKE` = '*'", "`a``LIKE` = '*'"},  // a doubled backtick stays inside
        {"\"a\"\"LIKE\" = '*'", "\"a\"\"LIKE\" = '*'"},
        {"[a]] LIKE '*'", "[a]] LIKE '%' ESCAPE '\\'"},  // a bracket ends at the first ']'
        {"/* LIKE '*'", "/* LIKE '*'"},                  // unterminated comment: to the end
        {"\"open LIKE '*'", "\"open LIKE '*'"},          // unterminated identifier: to the end
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(zclsrv::detail::rewriteLikePatterns(row.in), row.out);
    }
}

TEST(RequestText, ColumnNamesBecomeXmlNames) {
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
    Reply send(const std::string &request) { return server().send(request); }
    EmbeddedServer &server() {
        if (!server_) server_ = std::make_unique<EmbeddedServer>(*store, "alice");
        return *server_;
    }
    Parsed answer(const std::string &request, int columns) {
        const Reply reply = send(request);
        EXPECT_EQ(reply.status, 0) << reply.text;
        return parse(reply.text, columns);
    }

private:
    std::unique_ptr<EmbeddedServer> server_;
};

using Rows = std::vector<std::vector<std::string>>;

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
         "SELECT NODE FROM Z9SRV.INODESTS WHERE THRUNODE='h1:QW'",
         1,
         {{"jx1"}, {"pg1"}, {"sys1"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Parsed parsed = answer(row.request, row.columns);
        ASSERT_EQ(parsed.rc, ZCL_PARSE_OK);
        std::sort(parsed.rows.begin(), parsed.rows.end());
        EXPECT_EQ(parsed.rows, row.expected);
    }
}

TEST_F(Lookup, HostAddressCarriesTheHostNameAsChildElement) {
    const Reply reply = send(
        "SELECT PRODUCT, HOSTADDR, Z9ONLINE, VERSION, RESERVED FROM Z9SRV.INODESTS"
        " WHERE NODE='sys1'");
    ASSERT_EQ(reply.status, 0) << reply.text;
    EXPECT_NE(reply.text.find("<HOSTADDR>ip:#10.0.0.1[1920]<NM>h1</NM></HOSTADDR>"),
              std::string::npos)
        << reply.text;
    char *host = nullptr;
    ASSERT_EQ(parseChildValueFromSoapResponse("HOSTADDR", "NM", reply.text.c_str(), &host), 0);
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host, "h1");
    std::free(host);
}

TEST_F(Lookup, ValuesAreEscapedAndNullIsEmpty) {
    std::string why;
    ASSERT_TRUE(store->addSystem(
        {"x&1", "UD", "ip:#1&2>3<NM>h&<b</NM>t<", "Y", "06.30", "a&amp;b\"c", ""}, &why))
        << why;
    const Reply reply =
        send("SELECT HOSTADDR, VERSION, RESERVED, NULL FROM Z9SRV.INODESTS WHERE NODE='x&amp;1'");
    ASSERT_EQ(reply.status, 0) << reply.text;
    EXPECT_NE(reply.text.find("<HOSTADDR>ip:#1&amp;2&gt;3<NM>h&amp;&lt;b</NM>t&lt;</HOSTADDR>"),
              std::string::npos)
        << reply.text;
    const Parsed parsed = parse(reply.text, 4);
    ASSERT_EQ(parsed.rc, ZCL_PARSE_OK);
    EXPECT_EQ(parsed.rows, (Rows{{"ip:#1&2>3<NM>h&<b</NM>t<", "06.30", "a&amp;b\"c", ""}}));
    char *host = nullptr;
    ASSERT_EQ(parseChildValueFromSoapResponse("HOSTADDR", "NM", reply.text.c_str(), &host), 0);
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host, "h&<b");
    std::free(host);
}

TEST_F(Lookup, EmptyResultAndComputedColumns) {
    const Reply none = send(productLookup("nosuch"));
    ASSERT_EQ(none.status, 0) << none.text;
    EXPECT_NE(none.text.find("<Result></Result>"), std::string::npos) << none.text;

    const Reply count = send("SELECT count(*), upper('a') FROM Z9SRV.INODESTS");
    ASSERT_EQ(count.status, 0) << count.text;
    EXPECT_NE(count.text.find("<count___>8</count___>"), std::string::npos) << count.text;
    EXPECT_EQ(parse(count.text, 2).rows, (Rows{{"8", "A"}}));
}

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
    const std::string before = snapshot();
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
        "",
        "   ",
        "-- only a comment",
    };
    for (const char *raw : rows) {
        std::string request = raw;
        const std::size_t at = request.find("OUTSIDE");
        if (at != std::string::npos) request.replace(at, 7, outside);
        SCOPED_TRACE(request);
        const Reply reply = send(request);
        EXPECT_EQ(reply.status, zclsrv::STATUS_REFUSED) << reply.text;
        EXPECT_FALSE(reply.text.empty()) << "a refusal says why";
        EXPECT_EQ(reply.text.find("<Envelope>"), std::string::npos);
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_EQ(answer(productLookup("sys1"), 1).rows, (Rows{{"UD"}})) << "still serving";
}

TEST_F(Lookup, RefusalsNameWhatWasRefused) {
    struct Row {
        const char *request, *reason;
    } rows[] = {
        {"SELECT * FROM Z9SRV.ZCLUSERS", "ZCLUSERS"},
        {"SELECT sqlite_version()", "sqlite_version"},
        {"DELETE FROM Z9SRV.INODESTS", "only a SELECT"},
        {"SELECT 1; SELECT 2", "one statement"},
        {"SELEKT 1", "not a valid SELECT"},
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
    for (const std::string &request : refused) {
        SCOPED_TRACE(request);
        EXPECT_EQ(send(request).status, zclsrv::STATUS_REFUSED);
    }
    // A widened condition only reads what every lookup may read.
    const Parsed all = answer(productLookup("x' OR '1'='1"), 1);
    EXPECT_EQ(all.rows.size(), 8u);
    EXPECT_EQ(snapshot(), before);
}

// ---- bounds and failures ---------------------------------------------------------------

TEST_F(Lookup, RequestsUpToTheBufferSizeAreTaken) {
    const std::string head = "SELECT NODE FROM Z9SRV.INODESTS WHERE NODE='";
    std::string fits = head;
    fits.append(ZCL_REQUEST_BUFFER_SIZE - 1 - head.size() - 1, 'n');
    fits += "'";
    ASSERT_EQ(fits.size(), static_cast<std::size_t>(ZCL_REQUEST_BUFFER_SIZE - 1));
    EXPECT_EQ(send(fits).status, 0);
    const Reply tooLong = send(fits + " ");
    EXPECT_EQ(tooLong.status, zclsrv::STATUS_REFUSED);
    EXPECT_NE(tooLong.text.find("longer than"), std::string::npos) << tooLong.text;
    EXPECT_EQ(send(std::string("SELECT 1\0 ; DELETE", 18)).status, zclsrv::STATUS_REFUSED);
}

TEST_F(Lookup, AnswerOverTheLimitFailsCleanly) {
    std::string why;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(store->addSystem(
            {"big" + std::to_string(i), "UD", std::string(250, 'a'), "Y", "", "", ""}, &why))
            << why;
    }
    // 18 rows to the power of 5, over 1 KB each: far more than the answer may hold.
    const Reply reply = send(
        "SELECT a.HOSTADDR, b.HOSTADDR, c.HOSTADDR, d.HOSTADDR FROM Z9SRV.INODESTS a,"
        " Z9SRV.INODESTS b, Z9SRV.INODESTS c, Z9SRV.INODESTS d, Z9SRV.INODESTS e");
    EXPECT_EQ(reply.status, zclsrv::STATUS_STATEMENT_FAILED);
    EXPECT_NE(reply.text.find("larger than"), std::string::npos) << reply.text;
    EXPECT_EQ(send(productLookup("sys1")).status, 0);
}

TEST_F(Lookup, RequestThatAsksForTooMuchWorkIsStopped) {
    // The 8 systems joined with themselves nine times: 8^9 (134 million) rows to count.
    std::string endless = "SELECT count(*) FROM Z9SRV.INODESTS t0";
    for (int i = 1; i < 9; ++i) endless += ", Z9SRV.INODESTS t" + std::to_string(i);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const Reply reply = send(endless);
        EXPECT_EQ(reply.status, zclsrv::STATUS_STATEMENT_FAILED);
        EXPECT_NE(reply.text.find("too much work"), std::string::npos) << reply.text;
        // The budget is each statement's own: a join of 8^4 rows runs in full.
        const Parsed fits = answer(
            "SELECT count(*) FROM Z9SRV.INODESTS a, Z9SRV.INODESTS b, Z9SRV.INODESTS c,"
            " Z9SRV.INODESTS d",
            1);
        EXPECT_EQ(fits.rows, (Rows{{"4096"}}));
    }
}

TEST_F(Lookup, ValuesXmlCannotCarryFailTheStatement) {
    const Reply reply = send("SELECT x'01' FROM Z9SRV.INODESTS");
    EXPECT_EQ(reply.status, zclsrv::STATUS_STATEMENT_FAILED);
    EXPECT_NE(reply.text.find("cannot carry"), std::string::npos) << reply.text;
    const Reply failing = send("SELECT abs(-9223372036854775807 - 1) FROM Z9SRV.INODESTS");
    EXPECT_EQ(failing.status, zclsrv::STATUS_STATEMENT_FAILED) << failing.text;
}

TEST(LookupStore, StoreThatCannotBeReadGivesStoreUnusable) {
    TempHome home;
    std::string why;
    auto store = zclsrv::Store::open(home.storePath(), "alice", &why);
    ASSERT_TRUE(store) << why;
    // The file goes away behind the store's back and a folder takes its place.
    fs::rename(home.storePath(), home.storePath() + ".moved");
    fs::create_directories(home.storePath());
    EmbeddedServer server(*store, "alice");
    const Reply reply = server.send(productLookup("sys1"));
    EXPECT_EQ(reply.status, zclsrv::STATUS_STORE_UNUSABLE);
    EXPECT_NE(reply.text.find(home.storePath()), std::string::npos) << reply.text;
    fs::remove(home.storePath());
    fs::rename(home.storePath() + ".moved", home.storePath());
    EXPECT_EQ(server.send(productLookup("sys1")).status, 0) << "it recovers on the next request";
}

TEST(LookupStore, PathWithUriCharactersIsOpened) {
    TempHome home;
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
