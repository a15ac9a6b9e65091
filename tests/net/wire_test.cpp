// Tests of the SOAP envelope and fault that zcl and zcl-server exchange.
#include <gtest/gtest.h>

#include "zclserverint.h"
#include "zclwire.h"
#include "zclwirejson.h"

namespace {

// The server hands the content on undecoded; the evaluation decodes XML references
// first, in both modes. So the evaluation sees in both modes the same text, and a text
// without markup characters arrives byte for byte.
TEST(Wire, TheEvaluationSeesTheTextTheCommandComposed) {
    // A verbatim row must come back byte for byte. In the others the text may return in another
    // spelling, for instance a raw angle bracket as a reference, as long as both spellings decode
    // to the same text.
    struct {
        const char *request;
        bool verbatim;
    } cases[] = {
        {"SELECT PRODUCT FROM Z9SRV.INODESTS WHERE NODE='db1:UD'", true},
        {"SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;db1&lt;/NM&gt;*'", true},
        {"&#60;&#x3C;&quot;&apos;&amp;lt;", true},  // references the command wrote itself
        {"line\r\nend\rCR\ttab", true},             // line ends are not normalised
        {"  spaces  ", true},
        {"", true},
        {"ünïcödé ☺", true},
        {"a < b AND c > d", false},               // raw markup characters
        {"Tom & Jerry &unknown; &#0; &", false},  // ampersands that start no reference
        {"CDATA end ]]> here", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        const std::string envelope = zclwire::requestEnvelope(c.request);
        std::string back, why;
        ASSERT_TRUE(zclwire::readRequestEnvelope(envelope, &back, &why)) << why << "\n" << envelope;
        // Both sides are decoded before they are compared, since that is the form the evaluation
        // works on. It lets a row with raw markup pass although its spelling changed on the way.
        EXPECT_EQ(zclsrv::detail::decodeXmlReferences(back),
                  zclsrv::detail::decodeXmlReferences(c.request));
        if (c.verbatim) {
            EXPECT_EQ(back, c.request);
        }
    }
}

TEST(Wire, TheCommandsReferencesAreTheEnvelopesOwn) {
    // The angle brackets around the searched text are the ends of the tags, so a match shows that
    // the request is the whole content of its element. Escaping its ampersands a second time would
    // make the search fail.
    const std::string envelope = zclwire::requestEnvelope("x LIKE '*&lt;NM&gt;h&lt;/NM&gt;*'");
    EXPECT_NE(envelope.find(">x LIKE '*&lt;NM&gt;h&lt;/NM&gt;*'<"), std::string::npos) << envelope;
}

TEST(Wire, EnvelopesThatAreNotOneRequestAreRefused) {
    // req is a well-formed request by itself, so the rows that use it fail for what surrounds it:
    // tags left open, the SOAP 1.1 namespace, no Body, or a second request beside the first.
    const std::string ns = "xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"";
    const std::string req = "<r:request xmlns:r=\"urn:zcl:request\">SELECT 1</r:request>";
    struct Case {
        const char *name;
        std::string text;
    } cases[] = {
        {"not XML", "<e:Envelope " + ns + "><e:Body>" + req},
        {"empty", ""},
        {"SOAP 1.1 namespace",
         "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body>" + req +
             "</e:Body></e:Envelope>"},
        {"no Body", "<e:Envelope " + ns + ">" + req + "</e:Envelope>"},
        {"two requests", "<e:Envelope " + ns + "><e:Body>" + req + req + "</e:Body></e:Envelope>"},
        {"other element", "<e:Envelope " + ns +
                              "><e:Body><r:query xmlns:r=\"urn:zcl:request\">x</r:query>"
                              "</e:Body></e:Envelope>"},
        {"request without namespace",
         "<e:Envelope " + ns + "><e:Body><request>x</request></e:Body></e:Envelope>"},
        {"child element", "<e:Envelope " + ns +
                              "><e:Body><r:request xmlns:r=\"urn:zcl:request\">a<b/>c"
                              "</r:request></e:Body></e:Envelope>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand so that the last check can tell that a refusal leaves the caller's
        // string as it was, even where a readable request comes before the fault, as with two
        // requests.
        std::string request = "untouched", why;
        EXPECT_FALSE(zclwire::readRequestEnvelope(c.text, &request, &why));
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(request, "untouched");
    }
}

TEST(Wire, FaultCarriesStatusAndReason) {
    // The reason holds angle brackets and an ampersand, which would break the XML if written raw.
    // It has to be escaped on the way out and decoded on the way in to compare equal.
    const zclwire::Fault sent{true, 0x5A430001, "only a SELECT <is> allowed & \"more\""};
    zclwire::Fault back;
    ASSERT_TRUE(zclwire::readFault(zclwire::faultEnvelope(sent), &back));
    EXPECT_TRUE(back.sender);
    EXPECT_EQ(back.status, 0x5A430001);
    EXPECT_EQ(back.reason, sent.reason);
    // back still holds sender true from the first fault, so reading the second one must overwrite
    // the field with false and not just set it when the sender is to blame.
    ASSERT_TRUE(zclwire::readFault(zclwire::faultEnvelope({false, 0x7C4C804E, "x"}), &back));
    EXPECT_FALSE(back.sender);
    EXPECT_EQ(static_cast<unsigned>(back.status), 0x7C4C804Eu);
    // A well-formed envelope without a fault gives false, which lets a caller tell an ordinary
    // answer from a fault by the return value.
    EXPECT_FALSE(zclwire::readFault(
        "<?xml version=\"1.0\"?><Envelope><Body><Result></Result></Body></Envelope>", &back));
}

TEST(Wire, LoopbackHosts) {
    // The 127 network counts as a whole, not one address of it, but the IPv4 form needs four parts
    // of at most 255. A last part of 256, a missing part, a leading space or a name that merely
    // begins like such an address is refused. The IPv6 form is taken with and without brackets.
    struct {
        const char *host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},    {"127.1.2.3", true},
        {"localhost", true},    {"::1", true},
        {"[::1]", true},        {"128.0.0.1", false},
        {"127.0.0.256", false}, {"127.0.0.1.evil", false},
        {"0.0.0.0", false},     {"192.0.2.1", false},
        {"example.com", false}, {"127.0.0", false},
        {" 127.0.0.1", false},  {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(zclwire::isLoopbackHost(c.host), c.loopback);
    }
}

// A change result crosses the JSON API whole: its version, every kind of entry change and
// the unchanged counts per instance.
TEST(WireJson, ChangeResultRoundTrip) {
    using Kind = zclsrv::EntryChange::Kind;
    // The numbers differ from field to field (version 4, source 2, changed 1, unchanged 3), so a
    // value written or read under a neighbour's key shows up as a mismatch.
    zclsrv::ChangeResult change;
    change.stored = true;
    change.version.version = 4;
    change.version.action = "rollback";
    change.version.source = 2;
    change.version.kind = "stream";
    change.version.entries = {{"prod", "DB", "Port", "5432"}};
    change.version.changed = 1;
    // An added entry has no old value, a removed one no new value, and a changed one has both. The
    // absent side is an empty string and has to come back as one.
    change.diff.changes = {{Kind::kAdded, "prod", "DB", "Port", "", "5432"},
                           {Kind::kChanged, "", "LOG", "Level", "info", "debug"},
                           {Kind::kRemoved, "prod", "DB", "Host", "db1", ""}};
    change.diff.unchanged = 3;
    // The two counts add up to the 3 above. The second has an empty instance name, which must
    // survive beside prod.
    change.diff.unchangedIn = {{"prod", 2}, {"", 1}};
    const zclsrv::ChangeResult back = zclwire::changeFromJson(zclwire::toJson(change));
    EXPECT_TRUE(back.stored);
    EXPECT_EQ(back.version.version, 4);
    EXPECT_EQ(back.version.action, "rollback");
    EXPECT_EQ(back.version.source, 2);
    EXPECT_EQ(back.version.changed, 1);
    ASSERT_EQ(back.version.entries.size(), 1u);
    EXPECT_EQ(back.version.entries[0].value, "5432");
    // Asserted, not expected: the loop below indexes three elements and would read past the end of
    // a shorter list.
    ASSERT_EQ(back.diff.changes.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(back.diff.changes[i].kind, change.diff.changes[i].kind);
        EXPECT_EQ(back.diff.changes[i].entry, change.diff.changes[i].entry);
        EXPECT_EQ(back.diff.changes[i].before, change.diff.changes[i].before);
        EXPECT_EQ(back.diff.changes[i].after, change.diff.changes[i].after);
    }
    EXPECT_EQ(back.diff.unchanged, 3);
    EXPECT_EQ(back.diff.unchangedIn, change.diff.unchangedIn);
}

// An answer with a kind of change or a role nobody knows is refused, not guessed.
TEST(WireJson, UnknownKindsAndRolesAreRefused) {
    nlohmann::json change = zclwire::toJson(zclsrv::ChangeResult{});
    change["diff"]["changes"] = {{{"kind", "renamed"}, {"entry", "Port"}}};
    EXPECT_THROW(zclwire::changeFromJson(change), nlohmann::json::exception);
    EXPECT_THROW(zclwire::userFromJson({{"name", "bob"}, {"role", "king"}}),
                 nlohmann::json::exception);
    // The counterpart to the refusals: a user written by toJson is read back, so the reader does
    // not simply throw on everything.
    const zclsrv::UserRight admin =
        zclwire::userFromJson(zclwire::toJson(zclsrv::UserRight{"alice", zclsrv::Role::kAdmin}));
    EXPECT_EQ(admin.name, "alice");
    EXPECT_EQ(admin.role, zclsrv::Role::kAdmin);
}

// Each reason of an import's refusal travels by name and comes back as it was.
TEST(WireJson, ImportRefusalsRoundTrip) {
    using Reason = zclsrv::ImportRefusal::Reason;
    for (Reason reason : {Reason::kNone, Reason::kRegistered, Reason::kRemoved,
                          Reason::kThruUnknown, Reason::kThruNotServer}) {
        const zclsrv::ImportRefusal refusal{reason, "db1:UD", "hub:YB", "UD"};
        const nlohmann::json j = zclwire::toJson(refusal);
        SCOPED_TRACE(j.dump());
        const zclsrv::ImportRefusal back = zclwire::refusalFromJson(j);
        EXPECT_EQ(back.reason, reason);
        EXPECT_EQ(back.node, "db1:UD");
        EXPECT_EQ(back.thruNode, "hub:YB");
        EXPECT_EQ(back.thruProduct, "UD");
    }
    // An unknown reason throws, as an unknown role does, and does not come back as kNone.
    EXPECT_THROW(zclwire::refusalFromJson({{"reason", "forbidden"}, {"node", "a"}}),
                 nlohmann::json::exception);
}

// A request body is one JSON object whose objects each give a key once, at every depth.
TEST(WireJson, RequestBodiesAreObjectsWithEachKeyOnce) {
    // The same key may stand in different objects, as k does inside a, inside b, beside them and
    // in both array elements. Twice within one object is refused, at depth too, and keys are
    // compared once decoded, so an escaped u in user makes no new key. The last rows are an array,
    // broken text and a second object after the first.
    struct Row {
        const char *body;
        const char *refusal;  // null: read
    } rows[] = {
        {"", nullptr},
        {"{}", nullptr},
        {R"({"user": "a", "password": "b"})", nullptr},
        {R"({"a": {"k": 1}, "b": {"k": 2}, "k": [{"k": 1}, {"k": 2}]})", nullptr},
        {R"({"user": "a", "user": "b"})", "the key \"user\" is given twice in one object"},
        {R"({"systems": [{"node": "a", "node": "b"}]})", "the key \"node\" is given twice"},
        {R"({"a": {"b": {"c": 1, "c": 1}}})", "the key \"c\" is given twice"},
        {R"({"\u0075ser": "a", "user": "b"})", "the key \"user\" is given twice"},
        {"[]", "not a JSON object"},
        {"{nope", "not a JSON object"},
        {R"({"a": 1} {"a": 2})", "not a JSON object"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.body);
        nlohmann::json object;
        std::string why;
        const bool read = zclwire::readObject(row.body, &object, &why);
        EXPECT_EQ(read, row.refusal == nullptr) << why;
        if (row.refusal) {
            EXPECT_NE(why.find(row.refusal), std::string::npos) << why;
        } else {
            // An empty body reads as an object without keys. json::parse would throw on the empty
            // text, so that row gets its expected value separately.
            EXPECT_EQ(object, std::string(row.body).empty() ? nlohmann::json::object()
                                                            : nlohmann::json::parse(row.body));
        }
    }
}

}  // namespace

namespace {

// A statement as the request parser reads it travels whole: read back, it is the same
// statement (compared as JSON, which holds every field).
TEST(WireJson, StatementsRoundTrip) {
    const char *const requests[] = {
        "SELECT NODE FROM Z9SRV.INODESTS",
        "SELECT NODE, PRODUCT FROM Z9SRV.INODESTS WHERE NODE = 'it''s'",
        "SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;h1&lt;/NM&gt;*'"
        " AND (PRODUCT = 'QW' OR PRODUCT = 'HV' OR (NODE LIKE 'a*' AND Z9ONLINE = 'Y'))",
        "SELECT RETVAL FROM QAR.QARDPLY WHERE TARGETMSN = 'db1:UD' AND COMMAND = 'SETCONFIG'",
    };
    for (const char *request : requests) {
        SCOPED_TRACE(request);
        std::string why;
        const auto parsed = zclsrv::detail::parseRequest(request, &why);
        ASSERT_TRUE(parsed) << why;
        const nlohmann::json sent = zclwire::toJson(*parsed);
        const auto back = zclwire::statementFromJson(sent, &why);
        ASSERT_TRUE(back) << why << "\n" << sent.dump();
        EXPECT_EQ(zclwire::toJson(*back), sent);
        // A field that toJson left out would be missing from both sides of the comparison above
        // and go unnoticed. Columns and table are therefore compared on the statements themselves
        // as well.
        EXPECT_EQ(back->columns, parsed->columns);
        EXPECT_EQ(back->table, parsed->table);
    }
}

// What no request can say is refused with the reason, within the bounds every statement
// keeps, however deep the JSON goes.
TEST(WireJson, StatementsBeyondTheBoundsAreRefused) {
    using nlohmann::json;
    const json equals = {{"column", "NODE"}, {"op", "equals"}, {"value", "a"}};
    // Each level wraps the condition so far and one more comparison in a list, any and all in
    // turn: nested(2) gives all of [any of [equals, equals], equals]. With n levels there are n +
    // 1 comparisons, so 17 levels hold 18, far below the limit on comparisons, and fail for depth
    // alone.
    auto nested = [&](int levels) {
        json where = equals;
        for (int i = 0; i < levels; ++i) {
            json parts = json::array();
            // The tree built so far is moved, not copied. Copying it at each level would make the
            // work for 5000 levels grow with the square of the depth.
            parts.push_back(std::move(where));
            parts.push_back(equals);
            where = json::object();
            where[i % 2 ? "all" : "any"] = std::move(parts);
        }
        return json{{"table", "nodeStatus"}, {"columns", {"NODE"}}, {"where", std::move(where)}};
    };
    // One flat list keeps the nesting at one level, so the count of comparisons is what decides.
    auto comparisons = [&](std::size_t count) {
        return json{{"table", "nodeStatus"},
                    {"columns", {"NODE"}},
                    {"where", {{"any", json(std::vector<json>(count, equals))}}}};
    };
    auto pattern = [&](std::size_t bytes) {
        return json{
            {"table", "nodeStatus"},
            {"columns", {"NODE"}},
            {"where", {{"column", "NODE"}, {"op", "like"}, {"value", std::string(bytes, '*')}}}};
    };
    // The bounds are tried at the last allowed value and one beyond: 16 and 17 levels, 256 and 257
    // comparisons, 20000 and 20001 bytes. The row with a wrong type gives columns as a plain
    // string, where the others give a list.
    struct Case {
        const char *what;
        json statement;
        const char *refusal;  // "" when taken
    } cases[] = {
        {"16 levels", nested(16), ""},
        {"17 levels", nested(17), "nested more than 16 deep"},
        {"a very deep document", nested(5000), "nested more than 16 deep"},
        {"256 comparisons", comparisons(256), ""},
        {"257 comparisons", comparisons(257), "more than 256 comparisons"},
        {"the longest pattern", pattern(20000), ""},
        {"a byte longer", pattern(20001), "longer than 20000 bytes"},
        {"an unknown table",
         {{"table", "sqlite_master"}, {"columns", {"NODE"}}, {"where", equals}},
         "unknown table"},
        {"an unknown column",
         {{"table", "nodeStatus"}, {"columns", {"NODE; DROP"}}, {"where", equals}},
         "unknown column"},
        {"an unknown column compared",
         {{"table", "nodeStatus"},
          {"columns", {"NODE"}},
          {"where", {{"column", "rowid"}, {"op", "equals"}, {"value", "1"}}}},
         "unknown column"},
        {"an unknown comparison",
         {{"table", "nodeStatus"},
          {"columns", {"NODE"}},
          {"where", {{"column", "NODE"}, {"op", "glob"}, {"value", "1"}}}},
         "unknown comparison"},
        {"a wrong type",
         {{"table", "nodeStatus"}, {"columns", "NODE"}, {"where", equals}},
         "wrong type"},
        {"no where", {{"table", "nodeStatus"}, {"columns", {"NODE"}}}, "wrong type"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        const auto statement = zclwire::statementFromJson(c.statement, &why);
        // The first character of an empty refusal is its terminating zero, so a statement is
        // expected exactly for the rows that give no reason.
        EXPECT_EQ(statement.has_value(), !*c.refusal) << why;
        // find() of an empty string gives position 0 in any text, so for the rows that are taken
        // this line holds whatever why contains.
        EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
}

}  // namespace
