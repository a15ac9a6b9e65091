// deploy_test.cpp - the deploy controller: every decision row of QAR.QARDPLY, what a
// version stores, and that password values are kept encrypted only.
#include "server_support.h"

namespace servertest {
namespace {

using zclsrv::EmbeddedServer;
using zclsrv::Reply;

// The three columns in the order the requests select them. A default-made one holds empty strings,
// so a comparison with an expected code fails on it.
struct Answer {
    std::string retval, msgId, msgParm;
};

// Fixture for the tests below. The store is shared by the deploys of one test, so versions pile up
// in it and the order of calls matters.
class Deploy : public StoreTest {
protected:
    // Sends `request` as `user` and reads the one row of the deploy answer.
    Answer deploy(const std::string &request, const std::string &user = "alice") {
        // A new server for each call: what one deploy leaves for the next is in the store, not in
        // a server object.
        EmbeddedServer server(*store, user);
        return deployThrough(server, request);
    }
    // Takes the transport from the caller, so a test can bring its own server, such as one over a
    // failing store or one that has just made a preview. A refusal by the controller still has
    // status 0: the decision is in the row, and another status means that no row was produced.
    static Answer deployThrough(zclsrv::Transport &server, const std::string &request) {
        const Reply reply = server.send(request);
        EXPECT_EQ(reply.status, 0) << reply.text;
        const Parsed parsed = parse(reply.text, 3);
        EXPECT_EQ(parsed.rc, ZCL_PARSE_OK) << reply.text;
        EXPECT_EQ(parsed.rows.size(), 1u) << reply.text;
        // EXPECT_EQ records a failure and goes on, so this return keeps the indexing below from
        // reading a row that is not there.
        if (parsed.rows.size() != 1) return {};
        return {parsed.rows[0][0], parsed.rows[0][1], parsed.rows[0][2]};
    }
    // Encrypts with the key in force at the time of the call. Tests that swap or remove the key
    // must therefore build the stream first.
    std::string goodStream() {
        return streamOf({{"DB", "Password", encrypt("S3cr3t-Pa55-xyz")}, {"DB", "Port", "5432"}},
                        "inst1");
    }
};

// The rows run in order against one store and are not independent. The first stores the stream for
// sys1, and the later row that expects QARDP007I sends the same stream and relies on it; the
// versions stored in between merge other entries and keep those. A row added here must fit the
// state left by the rows before it.
TEST_F(Deploy, EveryDecisionHasItsRow) {
    const std::string stream = goodStream();
    // A variable, because tesselConfig takes the script by pointer: nullptr makes a request
    // without PG.SCRIPT, which is not the same as an empty script.
    const std::string script = "s.sh";
    // For requests the helpers cannot form: those that leave out a condition, repeat one, or give
    // a NODEID or PRODUCT that does not match.
    const std::string head = "SELECT RETVAL, RETMSGID, RETMSGPARM FROM QAR.QARDPLY WHERE ";
    struct Row {
        const char *name;
        std::string request;
        // The return value groups the messages: 0 goes with QARDP000I and QARDP007I, 4 with
        // QARDP001E, 8 with QARDP002E to QARDP005E, and 19 with QARDP019E. The pair 12 and
        // QARDP006E needs a missing key or a failing store and has its own tests further down.
        const char *retval, *msgId;
        std::string parm;  // exact, or the text before the reason when `reason` is set
        bool reason;
        const char *stored;  // the system that gained a version, or ""
    } rows[] = {
        {"standard agent", standardConfig("sys1", stream), "0", "QARDP000I", "sys1", false, "sys1"},
        {"jx agent, community encrypted",
         standardConfig("jx1", streamOf({{"SNMP", "SNMP_Community", encrypt("public")}})), "0",
         "QARDP000I", "jx1", false, "jx1"},
        {"community of another product is no password",
         standardConfig("sys1", streamOf({{"SNMP", "snmp_community", "public"}})), "0", "QARDP000I",
         "sys1", false, "sys1"},
        {"empty password value", standardConfig("sys1", streamOf({{"DB", "Password", ""}})), "0",
         "QARDP000I", "sys1", false, "sys1"},
        {"Tessel agent", tesselConfig("pg1", "c", nullptr, "N"), "0", "QARDP000I", "pg1", false,
         "pg1"},
        {"Tessel agent with script", tesselConfig("pg1", "c", &script, "Y"), "0", "QARDP000I",
         "pg1", false, "pg1"},
        // The stream of the first row again: nothing changes, nothing is stored.
        {"deploy head, nothing changed",
         head +
             "TARGETMSN = 'sys1' AND NODEID = 'h1:QW' AND PRODUCT = 'UD'"
             " AND COMMAND = 'SETCONFIG' AND CONTEXT = '" +
             stream + "'",
         "0", "QARDP007I", "sys1", false, ""},

        {"unknown system", standardConfig("nosuch", stream), "4", "QARDP001E", "nosuch", false, ""},
        {"no target", head + "COMMAND = 'SETCONFIG' AND CONTEXT = '" + stream + "'", "8",
         "QARDP004E", "", true, ""},
        {"no command", head + "TARGETMSN = 'sys1' AND CONTEXT = '" + stream + "'", "8", "QARDP004E",
         "sys1", true, ""},
        {"other command", head + "TARGETMSN = 'sys1' AND COMMAND = 'START'", "8", "QARDP004E",
         "sys1", true, ""},
        {"no stream", head + "TARGETMSN = 'sys1' AND COMMAND = 'SETCONFIG'", "8", "QARDP004E",
         "sys1", true, ""},
        {"target given twice",
         head +
             "TARGETMSN = 'sys1' AND TARGETMSN = 'sys2' AND COMMAND = 'SETCONFIG' AND CONTEXT = '" +
             stream + "'",
         "8", "QARDP004E", "sys1", true, ""},
        {"same value twice",
         standardConfig("sys1", streamOf({{"DB", "Port", "5433"}})) + " AND (TARGETMSN = 'sys1')",
         "0", "QARDP000I", "sys1", false, "sys1"},
        {"Tessel without PGCONFIG",
         head + "TARGETMSN = 'pg1' AND COMMAND = 'SETCONFIG' AND CONTEXT = 'RESTART=N'", "8",
         "QARDP004E", "pg1", true, ""},
        {"NODEID not the OS agent",
         head +
             "TARGETMSN = 'sys1' AND NODEID = 'h2:RD' AND PRODUCT = 'UD'"
             " AND COMMAND = 'SETCONFIG' AND CONTEXT = '" +
             stream + "'",
         "8", "QARDP004E", "sys1", true, ""},

        {"PGCONFIG for a standard agent", tesselConfig("sys1", "c", nullptr, "N"), "8", "QARDP005E",
         "sys1,UD", false, ""},
        {"stream for a Tessel agent", standardConfig("pg1", stream), "8", "QARDP005E", "pg1,PG",
         false, ""},
        {"Tessel restart flag not Y or N", tesselConfig("pg1", "c", nullptr, "maybe"), "8",
         "QARDP005E", "pg1,PG", false, ""},
        {"management server", standardConfig("ms1", stream), "8", "QARDP005E", "ms1,YB", false, ""},
        {"OS agent", standardConfig("h1:QW", stream), "8", "QARDP005E", "h1:QW,QW", false, ""},
        {"product other than stored",
         head +
             "TARGETMSN = 'sys1' AND NODEID = 'h1:QW' AND PRODUCT = 'ud'"
             " AND COMMAND = 'SETCONFIG' AND CONTEXT = '" +
             stream + "'",
         "8", "QARDP005E", "sys1,UD", false, ""},

        {"OS agent offline", standardConfig("sys2", stream), "19", "QARDP019E", "sys2", false, ""},
        {"no OS agent on the host", standardConfig("sys3", stream), "19", "QARDP019E", "sys3",
         false, ""},

        {"unreadable stream", standardConfig("sys1", "not a stream"), "8", "QARDP002E", "sys1",
         true, ""},
        {"empty stream", standardConfig("sys1", ""), "8", "QARDP002E", "sys1", true, ""},
        {"password in clear", standardConfig("sys1", streamOf({{"DB", "dbPASSWORD", "clear"}})),
         "8", "QARDP003E", "sys1", false, ""},
        {"jx community in clear",
         standardConfig("jx1", streamOf({{"SNMP", "SNMP_COMMUNITY", "public"}})), "8", "QARDP003E",
         "jx1", false, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = snapshot();
        // An empty name has the terminator as its first character, so the test is false and no
        // history is read. The count is taken before each row because sys1 gains versions from
        // several rows; only the growth by one is checked.
        const std::size_t versionsBefore = *row.stored ? store->history(row.stored).size() : 0;
        const Answer a = deploy(row.request);
        EXPECT_EQ(a.retval, row.retval);
        EXPECT_EQ(a.msgId, row.msgId);
        if (row.reason) {
            // For parm "sys1" the prefix is "sys1,". For the row without a target parm is empty
            // and the prefix is a lone comma, so the answer must begin with the comma.
            const std::string prefix = row.parm + ",";
            EXPECT_EQ(a.msgParm.substr(0, prefix.size()), prefix) << a.msgParm;
            EXPECT_GT(a.msgParm.size(), prefix.size()) << "a reason follows";
            // The comma separates the parts of the parameter, so one inside the reason would read
            // as a further part. The search starts behind the prefix: in "sys1,a, b" it skips the
            // comma at position 4 and would find the one at 6.
            EXPECT_EQ(a.msgParm.find(',', prefix.size()), std::string::npos)
                << "no comma in the reason: " << a.msgParm;
        } else {
            EXPECT_EQ(a.msgParm, row.parm);
        }
        if (*row.stored) {
            EXPECT_EQ(store->history(row.stored).size(), versionsBefore + 1);
        } else {
            // Compares the snapshot and not a history, because some of these rows name an unknown
            // system or no target at all, which leaves no history to count.
            EXPECT_EQ(snapshot(), before) << "nothing stored";
        }
    }
}

// The same kind of request is sent before and after the grant, so the first refusal can only come
// from the missing right and not from the stream or the system.
TEST_F(Deploy, UserWhoMayNotConfigureIsRefused) {
    const Answer a = deploy(standardConfig("sys1", goodStream()), "bob");
    EXPECT_EQ(a.retval, "8");
    EXPECT_EQ(a.msgId, "QARDP004E");
    EXPECT_NE(a.msgParm.find("bob"), std::string::npos) << a.msgParm;
    EXPECT_TRUE(store->history("sys1").empty());
    std::string why;
    ASSERT_TRUE(store->grant("bob", &why)) << why;
    // This deploy uses a new server, so the test shows that the grant is in the store, not that a
    // running server notices it.
    EXPECT_EQ(deploy(standardConfig("sys1", goodStream()), "bob").retval, "0");
    EXPECT_EQ(store->currentConfig("sys1")->user, "bob");
}

TEST_F(Deploy, PasswordOfAnotherKeyDoesNotDecrypt) {
    // Encrypted under the fixture's key, before QAR_KEYFILE is pointed at the other one. Built
    // after the switch, the password would decrypt and the deploy would succeed.
    const std::string stream = goodStream();
    const std::string otherKey = home.root() + "/other/key";
    ASSERT_EQ(CRY_CreateKeyFile(otherKey.c_str()), CRY_OK);
    setenv("QAR_KEYFILE", otherKey.c_str(), 1);
    const Answer a = deploy(standardConfig("sys1", stream));
    // The same answer as for a password in clear: a value that does not decrypt with the server's
    // key does not count as encrypted.
    EXPECT_EQ(a.msgId, "QARDP003E");
    EXPECT_EQ(a.msgParm, "sys1");
    EXPECT_TRUE(store->history("sys1").empty());
}

// Unlike a wrong key, which is answered with 8 as a fault of the request, a missing key gives 12,
// because no password can be checked whatever the request holds.
TEST_F(Deploy, MissingKeyIsAServerFailure) {
    // Must come before the removal, since encrypting needs the key file too.
    const std::string stream = goodStream();
    fs::remove(home.keyPath());
    const Answer a = deploy(standardConfig("sys1", stream));
    EXPECT_EQ(a.retval, "12");
    EXPECT_EQ(a.msgId, "QARDP006E");
    // Five characters are the length of "sys1,". The reason behind it is left open.
    EXPECT_EQ(a.msgParm.substr(0, 5), "sys1,") << a.msgParm;
    EXPECT_TRUE(store->history("sys1").empty());
}

// A store whose versions cannot be written; everything else is the real store's.
class FailingStore : public ForwardingStore {
public:
    using ForwardingStore::ForwardingStore;
    // Both ways of writing a version fail alike, so the test does not depend on which of them the
    // controller takes.
    bool addConfigVersion(const std::string &, zclsrv::ConfigVersion *, std::string *e) override {
        return noRoom(e);
    }
    bool applyChange(const std::string &, const zclsrv::ConfigVersion &, bool,
                     zclsrv::ChangeResult *, std::string *e) override {
        return noRoom(e);
    }

private:
    // Reports failure as the overrides must: false, with the text in *error, which must not be
    // null. The comma in the text is deliberate, as the test below expects it to be replaced.
    static bool noRoom(std::string *error) {
        *error = "disk full, no room";
        return false;
    }
};

TEST_F(Deploy, StoreFailureIsReportedNotApplied) {
    // Reads still go to the real store, so sys1 is found and its agent is online; the request
    // passes the earlier decisions and fails only at the write.
    FailingStore failing(*store);
    EmbeddedServer server(failing, "alice");
    const Answer a = deployThrough(server, standardConfig("sys1", goodStream()));
    EXPECT_EQ(a.retval, "12");
    EXPECT_EQ(a.msgId, "QARDP006E");
    EXPECT_EQ(a.msgParm, "sys1,disk full; no room") << "the reason's comma is replaced";
    // Asks the real store, not the wrapper, whether a version got through.
    EXPECT_TRUE(store->history("sys1").empty());
}

TEST_F(Deploy, VersionKeepsEntriesInOrderAndPasswordsAsReceived) {
    // Kept in a variable because a second encryption of the same password would give another text,
    // and the stored value is compared letter by letter.
    const std::string secret = encrypt("S3cr3t-Pa55-xyz");
    // DB.User is given after LOG.Level but is expected third, before it. The value of LOG.Level
    // carries a single quote, which would end an SQL literal, double quotes, which JSON escapes,
    // and the characters that XML reserves, so one value tests each layer of the request.
    const std::string stream = streamOf({{"DB", "Password", secret},
                                         {"DB", "Port", "5432"},
                                         {"LOG", "Level", "it's \"quoted\" & <odd>"},
                                         {"DB", "User", "u1"}},
                                        "inst1");
    ASSERT_EQ(deploy(standardConfig("sys1", stream)).retval, "0");
    const auto v = store->currentConfig("sys1");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->version, 1);
    EXPECT_EQ(v->kind, "stream");
    EXPECT_EQ(v->user, "alice");
    // Must stop the test on a mismatch, since the loop below indexes four entries.
    ASSERT_EQ(v->entries.size(), 4u);
    // addSection hands back the section of a name already added: DB's entries stay together.
    const std::vector<std::vector<std::string>> expected = {
        {"inst1", "DB", "Password", secret},
        {"inst1", "DB", "Port", "5432"},
        {"inst1", "DB", "User", "u1"},
        {"inst1", "LOG", "Level", "it's \"quoted\" & <odd>"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto &e = v->entries[i];
        // The extra parentheses are needed: without them the macro would split its arguments at
        // the commas inside the braces.
        EXPECT_EQ((std::vector<std::string>{e.instance, e.section, e.entry, e.value}), expected[i]);
    }
}

TEST_F(Deploy, StreamValuesSurviveTheReferenceDecoding) {
    // The stream spells '&', '<' and '>' as JSON escapes, so the decoding of the request
    // (which the markers of other requests need) leaves its values exactly as written.
    ASSERT_EQ(deploy(standardConfig("sys1", streamOf({{"A", "B", "x&lt;y & z<>"}}))).retval, "0");
    // Had the request's decoding reached the value, "&lt;" would have come back as "<". The
    // contrast is the Tessel test below, where "a&amp;b" is stored as "a&b".
    EXPECT_EQ(store->currentConfig("sys1")->entries[0].value, "x&lt;y & z<>");
}

TEST_F(Deploy, TesselValuesAreDecodedLikeTheRestOfTheRequest) {
    // Tessel values travel unescaped in the request: a reference in one arrives as its
    // character, as the request's XML layer makes it. Kept on purpose.
    ASSERT_EQ(deploy(tesselConfig("pg1", "a&amp;b", nullptr, "N")).retval, "0");
    EXPECT_EQ(store->currentConfig("pg1")->pgConfig, "a&b");
}

TEST_F(Deploy, TesselVersionKeepsItsValues) {
    const std::string script = "start.sh --now";
    ASSERT_EQ(deploy(tesselConfig("pg1", "cfg/main.xml", &script, "Y")).retval, "0");
    // Differs from the first request in PGCONFIG and the restart flag and gives no script, so the
    // second version shows both a replaced value and a kept one.
    ASSERT_EQ(deploy(tesselConfig("pg1", "cfg/other.xml", nullptr, "N")).retval, "0");
    const auto history = store->history("pg1");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].kind, "tessel");
    EXPECT_EQ(history[0].pgConfig, "cfg/main.xml");
    EXPECT_TRUE(history[0].hasScript);
    EXPECT_EQ(history[0].pgScript, "start.sh --now");
    EXPECT_EQ(history[0].restart, "Y");
    // A Tessel version holds its values in fields of its own and has no entries, unlike a version
    // of kind "stream".
    EXPECT_TRUE(history[0].entries.empty());
    EXPECT_EQ(history[1].pgConfig, "cfg/other.xml");
    EXPECT_TRUE(history[1].hasScript) << "a request without PG.SCRIPT keeps the stored one";
    EXPECT_EQ(history[1].pgScript, "start.sh --now");
    EXPECT_EQ(history[1].restart, "N");
    // The two changes are the configuration, from main.xml to other.xml, and the restart flag,
    // from Y to N. The script that was kept does not count.
    EXPECT_EQ(history[1].changed, 2);
    EXPECT_EQ(history[1].added + history[1].removed, 0);
}

// A standard agent's request changes the newest version of its instance: named entries
// are set, everything else stays; each version is the whole result and counts its changes.
TEST_F(Deploy, RequestsMergeIntoTheNewestVersionPerInstance) {
    using Entries = std::vector<zclsrv::ConfigEntry>;
    // The steps build on each other and cannot be reordered. After the first, prod has Port and
    // User; the second changes Port from 5432 to 5433 and counts one change. New entries go to the
    // end: prod's LOG.Level lands behind the entry of test, so the entries of one instance need
    // not stand together.
    const struct {
        const char *name;
        std::vector<Property> properties;
        std::string instance;
        const char *msgId;
        // Left empty in the steps that expect QARDP007I, where it is not read; the result of the
        // last storing step still holds there.
        Entries whole;  // the newest version afterwards
        int added, changed;
    } steps[] = {
        {"first",
         {{"DB", "Port", "5432"}, {"DB", "User", "mon"}},
         "prod",
         "QARDP000I",
         {{"prod", "DB", "Port", "5432"}, {"prod", "DB", "User", "mon"}},
         2,
         0},
        {"one entry keeps the others",
         {{"DB", "Port", "5433"}},
         "prod",
         "QARDP000I",
         {{"prod", "DB", "Port", "5433"}, {"prod", "DB", "User", "mon"}},
         0,
         1},
        {"another instance is kept apart",
         {{"DB", "Port", "6000"}},
         "test",
         "QARDP000I",
         {{"prod", "DB", "Port", "5433"},
          {"prod", "DB", "User", "mon"},
          {"test", "DB", "Port", "6000"}},
         1,
         0},
        {"a new section of an instance",
         {{"LOG", "Level", "debug"}},
         "prod",
         "QARDP000I",
         {{"prod", "DB", "Port", "5433"},
          {"prod", "DB", "User", "mon"},
          {"test", "DB", "Port", "6000"},
          {"prod", "LOG", "Level", "debug"}},
         1,
         0},
        {"only the instance changes nothing", {}, "prod", "QARDP007I", {}, 0, 0},
        {"equal values change nothing", {{"DB", "User", "mon"}}, "prod", "QARDP007I", {}, 0, 0},
    };
    // What the newest version must hold and how many versions there are, carried from step to step
    // and moved on only by a step that stores.
    Entries newest;
    std::size_t versions = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        const Answer a = deploy(standardConfig("sys1", streamOf(step.properties, step.instance)));
        EXPECT_EQ(a.retval, "0");
        EXPECT_EQ(a.msgId, step.msgId);
        const bool stored = std::string(step.msgId) == "QARDP000I";
        if (stored) {
            ++versions;
            newest = step.whole;
        }
        const auto history = store->history("sys1");
        ASSERT_EQ(history.size(), versions) << "a request that changes nothing stores nothing";
        // The history runs from oldest to newest, so the last element is the current version.
        const auto &current = history.back();
        ASSERT_EQ(current.entries.size(), newest.size());
        for (std::size_t i = 0; i < newest.size(); ++i) {
            EXPECT_EQ(current.entries[i].instance, newest[i].instance) << i;
            EXPECT_EQ(current.entries[i].section + "." + current.entries[i].entry,
                      newest[i].section + "." + newest[i].entry)
                << i;
            EXPECT_EQ(current.entries[i].value, newest[i].value) << i;
        }
        // After a request that stored nothing, the last version is still that of an earlier step,
        // and its counts belong to that step, so they are not compared.
        if (stored) {
            EXPECT_EQ(current.added, step.added);
            EXPECT_EQ(current.changed, step.changed);
            // An entry that a request does not name is kept, so no step here removes anything.
            EXPECT_EQ(current.removed, 0);
            EXPECT_EQ(current.action, "configure");
        }
    }
}

// A stream that names one entry twice (written by hand: the command's writer replaces
// an entry of the same name) keeps the last value.
TEST_F(Deploy, RepeatedEntryOfOneRequestKeepsItsLastValue) {
    // The two raw literals join into one stream with an unnamed instance whose section DB lists
    // Port twice, first as 1 and then as 2.
    const std::string stream =
        R"({"instances":[{"name":"","sections":[{"name":"DB","entries":[["Port","1"],)"
        R"(["Port","2"]]}]}]})";
    ASSERT_EQ(deploy(standardConfig("sys1", stream)).msgId, "QARDP000I");
    const auto current = store->currentConfig("sys1");
    ASSERT_EQ(current->entries.size(), 1u);
    EXPECT_EQ(current->entries[0].value, "2");
}

// A product code that the rules refuse (an older zcl stored it) names no kind of agent:
// such a system is not configured, whatever its code looks like.
TEST_F(Deploy, SystemOfAnInvalidProductCodeIsNotConfigured) {
    // Each differs from a stored code such as UD in one way: lower case, one character, three
    // characters.
    for (const char *product : {"ud", "B", "UDX"}) {
        SCOPED_TRACE(product);
        // Written straight to the database, past the store's own rules. The host is h1, where
        // sys1's OS agent runs, and the row is marked online, so the refusal comes from the
        // product code and not from an offline agent, which would give QARDP019E.
        writeBehindTheStore(store->path(), std::string("INSERT INTO INODESTS (NODE, PRODUCT,"
                                                       " HOSTADDR, Z9ONLINE) VALUES ('old', '") +
                                               product + "', 'ip:#1<NM>h1</NM>', 'Y')");
        const Answer a = deploy(standardConfig("old", streamOf({{"DB", "Port", "1"}})));
        EXPECT_EQ(a.retval, "8");
        EXPECT_EQ(a.msgId, "QARDP005E");
        EXPECT_EQ(a.msgParm, std::string("old,") + product);
        EXPECT_TRUE(store->history("old").empty());
        // Each round inserts the same node name, so the row has to go before the next one.
        writeBehindTheStore(store->path(), "DELETE FROM INODESTS WHERE NODE = 'old'");
    }
}

// Each encryption of a password gives another text: the same password sent again keeps
// the stored text and changes nothing; another one is a change.
TEST_F(Deploy, SamePasswordSentAgainChangesNothing) {
    // Encrypts anew on each call, so two calls with the same password send different texts.
    const auto send = [&](const std::string &password) {
        return deploy(
                   standardConfig("sys1", streamOf({{"DB", "Password", encrypt(password)}}, "p")))
            .msgId;
    };
    ASSERT_EQ(send("S3cr3t-1"), "QARDP000I");
    const std::string stored = store->currentConfig("sys1")->entries.at(0).value;
    // The stored and the sent text differ here, so this answer is possible only if the passwords
    // behind them are compared.
    EXPECT_EQ(send("S3cr3t-1"), "QARDP007I");
    ASSERT_EQ(store->history("sys1").size(), 1u);
    EXPECT_EQ(send("S3cr3t-2"), "QARDP000I");
    const auto history = store->history("sys1");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].changed, 1);
    // A changed password must bring its new text along; the count alone would not show that the
    // old text was replaced.
    EXPECT_NE(history[1].entries.at(0).value, stored);
}

// A preview decides as a request would, stores nothing, and says what would change.
TEST_F(Deploy, PreviewStoresNothingAndShowsTheChange) {
    // One server for both previews and the real request at the end, to show that previewing does
    // not stay switched on. The base version is stored through a separate server.
    EmbeddedServer server(*store, "alice");
    ASSERT_EQ(
        deploy(standardConfig("sys1", streamOf({{"DB", "Port", "1"}, {"DB", "User", "u"}}))).msgId,
        "QARDP000I");
    const std::string before = snapshot();
    zclsrv::ChangeResult change;
    const Reply reply = server.preview(
        standardConfig("sys1", streamOf({{"DB", "Port", "2"}, {"LOG", "Level", "x"}})), {},
        &change);
    ASSERT_EQ(reply.status, 0) << reply.text;
    EXPECT_NE(reply.text.find("QARDP008I"), std::string::npos) << reply.text;
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(change.stored);
    // Against the stored Port 1 and User u, the preview of Port 2 and LOG.Level x gives one
    // changed and one added entry. User is not named and counts as the one unchanged.
    ASSERT_EQ(change.diff.changes.size(), 2u);
    EXPECT_EQ(change.diff.changes[0].kind, zclsrv::EntryChange::Kind::kChanged);
    EXPECT_EQ(change.diff.changes[0].before, "1");
    EXPECT_EQ(change.diff.changes[0].after, "2");
    EXPECT_EQ(change.diff.changes[1].kind, zclsrv::EntryChange::Kind::kAdded);
    EXPECT_EQ(change.diff.unchanged, 1);

    // A result object of its own, so that an empty diff cannot be confused with what the first
    // preview filled in.
    zclsrv::ChangeResult refused;
    const Reply unknown =
        server.preview(standardConfig("nosuch", streamOf({{"A", "B", "c"}})), {}, &refused);
    EXPECT_NE(unknown.text.find("QARDP001E"), std::string::npos) << unknown.text;
    EXPECT_TRUE(refused.diff.empty());
    // Sends the Port value that was previewed. Had the preview stored it, the answer would be
    // QARDP007I, as nothing would be left to change.
    const Answer sent =
        deployThrough(server, standardConfig("sys1", streamOf({{"DB", "Port", "2"}})));
    EXPECT_EQ(sent.msgId, "QARDP000I") << "a preview leaves the server sending for real";
}

TEST_F(Deploy, HistoryListsVersionsOldestFirst) {
    for (const char *port : {"1", "2", "3"}) {
        ASSERT_EQ(deploy(standardConfig("sys1", streamOf({{"DB", "Port", port}}))).retval, "0");
    }
    const auto history = store->history("sys1");
    ASSERT_EQ(history.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // The ports sent are 1, 2 and 3, so at index i both the version number and the port must
        // be i + 1. A reversed history would fail at i = 0.
        EXPECT_EQ(history[i].version, i + 1);
        ASSERT_EQ(history[i].entries.size(), 1u);
        EXPECT_EQ(history[i].entries[0].value, std::to_string(i + 1));
        EXPECT_FALSE(history[i].time.empty());
    }
    EXPECT_EQ(store->currentConfig("sys1")->entries[0].value, "3");
}

TEST_F(Deploy, OneRequestStoresOneVersion) {
    ASSERT_EQ(deploy(standardConfig("sys1", goodStream())).retval, "0");
    EXPECT_EQ(store->history("sys1").size(), 1u);
}

// These requests are refused as a whole, with a status and a text but no answer row. That is why
// they are sent directly: deploy() expects status 0.
TEST_F(Deploy, RequestsOutsideAnAndOfEqualitiesAreRefusedAndStoreNothing) {
    const std::string head = "SELECT RETVAL, RETMSGID, RETMSGPARM FROM QAR.QARDPLY WHERE ";
    // Completes the requests with a valid command and stream, so that what remains to refuse is
    // the form of the statement or of its conditions.
    const std::string tail = " AND COMMAND = 'SETCONFIG' AND CONTEXT = '" + goodStream() + "'";
    const std::string rows[] = {
        // Evaluated once per node-status row, this would store a version per row.
        "SELECT q.RETVAL FROM Z9SRV.INODESTS i CROSS JOIN QAR.QARDPLY q WHERE q.TARGETMSN = "
        "'sys1'" +
            tail,
        head + "(TARGETMSN = 'sys1' OR TARGETMSN = 'sys2')" + tail,
        head + "TARGETMSN LIKE 'sys*'" + tail,
        head + "TARGETMSN = 'sys1' AND RETVAL = '0'" + tail,
        head + "TARGETMSN = 'sys1' OR COMMAND = 'SETCONFIG'",
        head + "TARGETMSN = (SELECT NODE FROM Z9SRV.INODESTS WHERE NODE = 'sys2')" + tail,
    };
    const std::string before = snapshot();
    for (const std::string &request : rows) {
        // Cut to 120 characters because the encrypted stream makes the requests long.
        SCOPED_TRACE(request.substr(0, 120));
        const Reply reply = EmbeddedServer(*store, "alice").send(request);
        EXPECT_EQ(reply.status, zclsrv::STATUS_REFUSED) << reply.text;
        EXPECT_FALSE(reply.text.empty()) << "a refusal says why";
    }
    // Checked once after the loop, since a version stored by one of the requests would still be
    // there.
    EXPECT_EQ(snapshot(), before);
}

// The answer follows the select list: its order is kept, "retval" comes back as RETVAL, TARGETMSN
// repeats the value of the condition, and PGSCRIPT, which the request does not set, is empty. The
// context "x" is no stream, yet the answer is QARDP001E, so the unknown system is decided before
// the stream is read.
TEST_F(Deploy, AnswerNamesTheColumnsAsked) {
    const Reply reply = EmbeddedServer(*store, "alice")
                            .send(
                                "SELECT RETMSGID, TARGETMSN, PGSCRIPT, retval FROM QAR.QARDPLY"
                                " WHERE TARGETMSN = 'nosuch' AND COMMAND = 'SETCONFIG'"
                                " AND CONTEXT = 'x'");
    ASSERT_EQ(reply.status, 0) << reply.text;
    EXPECT_NE(reply.text.find("<ROW><RETMSGID>QARDP001E</RETMSGID><TARGETMSN>nosuch</TARGETMSN>"
                              "<PGSCRIPT></PGSCRIPT><RETVAL>4</RETVAL></ROW>"),
              std::string::npos)
        << reply.text;
}

TEST_F(Deploy, ClearPasswordNeverReachesTheStoreFiles) {
    const std::string clear = "S3cr3t-Pa55-xyz";
    const std::string secret = encrypt(clear);
    ASSERT_EQ(deploy(standardConfig("sys1", streamOf({{"DB", "Password", secret}}))).retval, "0");
    std::string bytes;
    // SQLite can hold recent changes in the -wal file before they reach the main one, so the side
    // files are searched as well.
    for (const char *suffix : {"", "-wal", "-shm"}) bytes += fileBytes(store->path() + suffix);
    EXPECT_EQ(bytes.find(clear), std::string::npos);
    // Also proves that the search above looked at real data: with no bytes read, the clear
    // password would be missing too.
    EXPECT_NE(bytes.find(secret), std::string::npos) << "the encrypted value is what is kept";
}

}  // namespace
}  // namespace servertest
