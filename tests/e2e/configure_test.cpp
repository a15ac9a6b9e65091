// configure_test.cpp - zcl configuresystem end to end: the built tool, the command library
// and the embedded server against a temporary store.
#include <sys/stat.h>

#include <chrono>

#include "zcl_fixture.h"

namespace e2e {
namespace {

using nlohmann::json;

class ConfigureTest : public ZclTest {
protected:
    void SetUp() override {
        ZclTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(importTopology());
    }

    // The stored configuration of `node` (null when none).
    json current(const std::string &node) { return jsonOf({"config", "show", node, "--json"}); }

    // The entry `entry` of a stored standard configuration, or null.
    static json entryOf(const json &config, const std::string &entry) {
        for (const json &row : config["entries"])
            if (row["entry"] == entry) return row;
        return nullptr;
    }
};

TEST_F(ConfigureTest, StandardAgentIsConfiguredAndStoredWithThePasswordEncrypted) {
    const ProcessResult r =
        zcl({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=5432",
             "DB.Password=s3cret-Pw", "LOG.Pattern=a b=c", "-f"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "ZCLCS014I"));
    EXPECT_TRUE(
        Contains(r.out, "ZCLCS008I The configuration of managed system db1:UD was applied."));
    EXPECT_TRUE(Lacks(r.out, "Enter Y or N")) << "-f asks nothing";
    EXPECT_EQ(r.err, "");

    const json config = current("db1:UD");
    ASSERT_TRUE(config.is_object()) << config.dump();
    EXPECT_EQ(config["version"], 1);
    EXPECT_EQ(config["user"], login());
    EXPECT_EQ(config["kind"], "stream");
    ASSERT_EQ(config["entries"].size(), 3u) << config.dump(2);
    const json port = entryOf(config, "Port");
    EXPECT_EQ(port["instance"], "prod");
    EXPECT_EQ(port["section"], "DB");
    EXPECT_EQ(port["value"], "5432");
    // The argument reaches the command unchanged, and the value is kept whole.
    EXPECT_EQ(entryOf(config, "Pattern")["value"], "a b=c");
    const json password = entryOf(config, "Password");
    EXPECT_EQ(password["encrypted"], true);
    EXPECT_EQ(password["masked"], true);
    EXPECT_EQ(password["value"], "***");
    EXPECT_EQ(port["masked"], false);
    EXPECT_TRUE(Lacks(storeBytes(), "s3cret-Pw"));

    const ProcessResult shown = zcl({"config", "show", "db1:UD"});
    EXPECT_TRUE(Contains(shown.out, "Password  ***\n"));
    EXPECT_TRUE(Lacks(shown.out, "s3cret-Pw"));
}

TEST_F(ConfigureTest, TesselAgentIsConfiguredWithItsThreeKeys) {
    mustRun({"system", "online", "web1:QW"});
    const ProcessResult r =
        zcl({"configuresystem", "--system", "web1:PG", "--property",
             "PG.CONFIG=/etc/tessel/web.conf", "PG.SCRIPT=reload.sh", "PG.RESTART=Y", "--force"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(
        Contains(r.out, "ZCLCS008I The configuration of managed system web1:PG was applied."));

    const json config = current("web1:PG");
    ASSERT_TRUE(config.is_object()) << config.dump();
    EXPECT_EQ(config["kind"], "tessel");
    EXPECT_EQ(config["pgConfig"], "/etc/tessel/web.conf");
    EXPECT_EQ(config["pgScript"], "reload.sh");
    EXPECT_EQ(config["restart"], true);
}

// The server reads the operator's own texts, also where they look like XML references.
TEST_F(ConfigureTest, TesselValuesAreStoredAsTyped) {
    mustRun({"system", "online", "web1:QW"});
    const struct {
        const char *config, *script;
    } rows[] = {{"/etc/a&amp;b", "x&lt;y"}, {"a&b<c>d", "run >log"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.config);
        const ProcessResult r =
            zcl({"configuresystem", "-m", "web1:PG", "-p", std::string("PG.CONFIG=") + row.config,
                 std::string("PG.SCRIPT=") + row.script, "-f"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        const json config = current("web1:PG");
        ASSERT_TRUE(config.is_object()) << config.dump();
        EXPECT_EQ(config["pgConfig"], row.config);
        EXPECT_EQ(config["pgScript"], row.script);
    }
}

TEST_F(ConfigureTest, EveryRunAddsAVersionToTheHistory) {
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "A.B=1", "-f"});
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "A.B=2", "-f"});
    const json history = jsonOf({"config", "history", "db1:UD", "--json"});
    ASSERT_EQ(history.size(), 2u) << history.dump(2);
    EXPECT_EQ(history[0]["version"], 1);
    EXPECT_EQ(history[1]["version"], 2);
    EXPECT_EQ(history[1]["entries"][0]["value"], "2");
    EXPECT_EQ(current("db1:UD")["version"], 2);
}

// Runs the command refuses or the server turns down: message, exit status, nothing stored.
TEST_F(ConfigureTest, RefusedRunsShowTheirMessageAndStoreNothing) {
    const struct {
        std::vector<std::string> args;
        const char *message;
        int exitCode;
        const char *node;  // whose configuration must stay empty
    } cases[] = {
        {{"-m", "hub:YB", "-p", "A.B=c"},
         "ZCLCS005E The managed system hub:YB is a management server",
         9,
         "hub:YB"},
        {{"-m", "db1:RD", "-p", "A.B=c"},
         "ZCLCS009E The managed system db1:RD is an OS agent",
         9,
         "db1:RD"},
        {{"-m", "nosuch:UD", "-p", "A.B=c"},
         "ZCLCS003E The managed system nosuch:UD was not found",
         9,
         nullptr},
        // web1:PG's OS agent web1:QW is offline in the topology.
        {{"-m", "web1:PG", "-p", "PG.CONFIG=c"},
         "ZCLCS017E The OS agent that manages web1:PG is not running",
         9,
         "web1:PG"},
        {{"-m", "db1:UD", "-p", "NOSECTION=1"},
         "ZCLCS015E The property key NOSECTION",
         6,
         "db1:UD"},
        {{"-m", "web1:PG", "-p", "PG.CONFIG=c", "PG.RESTART=maybe"}, "ZCLCS012E", 6, "web1:PG"},
        {{"-p", "A.B=c"}, "ZCLCS001E", 1, nullptr},
        {{"-m", "db1:UD"}, "ZCLCS004E", 1, "db1:UD"},
        {{"-m", "a'b", "-p", "A.B=c"}, "ZCLCS010E", 1, nullptr},
        // A quote spelt as a reference would end the literal on the server's side.
        {{"-m", "x&apos; OR NODE=&apos;hub:YB", "-p", "A.B=c"}, "ZCLCS010E", 1, nullptr},
        // A reference would be decoded on the server's side, '@' split the message code.
        {{"-m", "&#100;b1:UD", "-p", "A.B=c"},
         "ZCLCS010E The managed system name &#100;b1:UD is not valid",
         1,
         nullptr},
        {{"-m", "a@b:UD", "-p", "A.B=c"},
         "ZCLCS010E The managed system name a@b:UD is not valid",
         1,
         nullptr},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.message);
        std::vector<std::string> args{"configuresystem"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.push_back("-f");
        const ProcessResult r = zcl(args);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, row.message)) << "errors reach standard error";
        EXPECT_TRUE(Lacks(r.out, row.message));
        EXPECT_TRUE(Lacks(r.out, "ZCLCS008I"));
        if (row.node) {
            EXPECT_TRUE(current(row.node).is_null()) << row.node;
        }
    }
}

// Arguments the command would ignore or misread are refused before anything runs.
TEST_F(ConfigureTest, ArgumentsTheCommandWouldIgnoreAreUsageErrors) {
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-m", "db1:UD", "-p", "A.B=1", "--jsn"},
         "unknown option '--jsn' (did you mean '--json'?)"},
        {{"-m", "db1:UD", "--bogus=1", "-p", "A.B=1"}, "unknown option '--bogus=1'"},
        {{"-m", "db1:UD", "-p", "A.B=1", "-"}, "unknown option '-'"},
        {{"-m", "db1:UD", "-p", "A.B=1", "-f", "C.D=2"}, "unexpected argument 'C.D=2'"},
        {{"db1:UD", "-p", "A.B=1"}, "unexpected argument 'db1:UD'"},
        {{"-m", "db1:UD", "", "-p", "A.B=1"}, "unexpected argument ''"},
        {{"-m", "db1:UD", "-p", "A.B=1", "-f", "--PROPERTY", "C.D=2"},
         "'--PROPERTY' is given twice; give every property after one -p"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.message);
        std::vector<std::string> args{"configuresystem"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const ProcessResult r = zcl(args, "y\n");
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, std::string("zcl configuresystem: ") + row.message));
        EXPECT_TRUE(Contains(r.err, "Run 'zcl configuresystem --help'"));
        EXPECT_EQ(r.out, "") << "nothing ran";
    }
    EXPECT_TRUE(current("db1:UD").is_null());
    // Options are compared without regard to case, as the command compares them, and a
    // property may hold '-' after its first character.
    const ProcessResult r = zcl({"configuresystem", "-M", "db1:UD", "--Property", "A.B=-1", "-F"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(current("db1:UD")["entries"][0]["value"], "-1");
}

// The right to configure is revoked while the operator is asked: the session was
// authorized, the controller refuses, and the command shows its message after 020E.
TEST_F(ConfigureTest, ControllerErrorIsShownAfter020E) {
    mustRun({"user", "grant", "someone-else", "--role", "admin"});
    auto child = startZcl({"configuresystem", "-m", "db1:UD", "-p", "A.B=c"});
    ASSERT_TRUE(child->waitForOutput("Enter Y or N", kLimit)) << child->outSoFar();
    mustRun({"user", "revoke", login()});
    child->write("y\n");
    const ProcessResult r = child->finish(kLimit);
    EXPECT_EQ(r.exitCode, 7) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "ZCLCS020E The deploy controller reported an error"));
    EXPECT_TRUE(Contains(r.err, "QARDP004E"));
    EXPECT_TRUE(current("db1:UD").is_null());
}

// The system is removed while the operator is asked: the controller no longer knows it.
TEST_F(ConfigureTest, SystemRemovedWhileAskingGivesTheControllersError) {
    auto child = startZcl({"configuresystem", "-m", "db1:UD", "-p", "A.B=c"});
    ASSERT_TRUE(child->waitForOutput("Enter Y or N", kLimit)) << child->outSoFar();
    mustRun({"system", "remove", "db1:UD", "-f"});
    child->write("y\n");
    const ProcessResult r = child->finish(kLimit);
    EXPECT_EQ(r.exitCode, 7) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "ZCLCS020E"));
    EXPECT_TRUE(Contains(r.err, "QARDP001E The managed system db1:UD is not known"));
}

TEST_F(ConfigureTest, UserWithoutTheRightIsRefused) {
    mustRun({"user", "grant", "someone-else", "--role", "admin"});
    mustRun({"user", "revoke", login()});
    const ProcessResult r = zcl({"configuresystem", "-m", "db1:UD", "-p", "A.B=c", "-f"});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "ZCLCS002E You are not authorized"));
    EXPECT_TRUE(current("db1:UD").is_null());
    // The session is the effective user's login; the environment cannot name another.
    const ProcessResult posing = zcl({"configuresystem", "-m", "db1:UD", "-p", "A.B=c", "-f"}, "",
                                     {"USER=someone-else", "LOGNAME=someone-else"});
    EXPECT_EQ(posing.exitCode, 2) << posing.out << posing.err;
    EXPECT_TRUE(current("db1:UD").is_null());

    // Nor can a user without a role give it back to itself.
    const ProcessResult regrant = zcl({"user", "grant", login()});
    EXPECT_EQ(regrant.exitCode, 2);
    EXPECT_TRUE(Contains(regrant.err, "this needs the admin role"));
}

// Without -f the operator answers on standard input; a "no" or the end of input sends
// nothing and ends the run with the command's result for an unsent request.
TEST_F(ConfigureTest, ConfirmationDecidesWhetherTheRequestIsSent) {
    const struct {
        const char *name;
        const char *input;
        int exitCode;
        bool stored;
        int reprompts;
    } cases[] = {
        {"yes", "y\n", 0, true, 0},
        {"upper-case yes", "Y\n", 0, true, 0},
        {"no", "n\n", 10, false, 0},
        {"end of input", "", 10, false, 0},
        {"wrong answer then yes", "x\ny\n", 0, true, 1},
        // A line is one answer: "maybe" is refused once, never read as its 'y'.
        {"wrong answer then end of input", "xz", 10, false, 1},
        {"maybe", "maybe\n", 10, false, 1},
        {"maybe, then yes", "maybe\nyes\n", 0, true, 1},
    };
    int versions = 0, run = 0;
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        // Each run sets another value: a value the store holds already would change nothing.
        const std::string property = "A.B=c" + std::to_string(++run);
        const ProcessResult r = zcl({"configuresystem", "-m", "db1:UD", "-p", property}, row.input);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, "ZCLCS007I Configure managed system db1:UD? Enter Y or N:"));
        std::size_t reprompts = 0;
        for (std::size_t at = r.err.find("ZCLCS016E"); at != std::string::npos;
             at = r.err.find("ZCLCS016E", at + 1))
            ++reprompts;
        EXPECT_EQ(reprompts, static_cast<std::size_t>(row.reprompts));
        if (row.stored) {
            ++versions;
            EXPECT_TRUE(Contains(r.out, "ZCLCS008I"));
            EXPECT_TRUE(Lacks(r.err, "cancelled"));
        } else {
            EXPECT_TRUE(
                Contains(r.err, "zcl: configuration of db1:UD cancelled; nothing was sent."));
            EXPECT_TRUE(Lacks(r.out + r.err, "ZCLCS099E")) << "the unsent request is no error";
            EXPECT_TRUE(Lacks(r.out, "ZCLCS008I"));
        }
        const json config = current("db1:UD");
        EXPECT_EQ(config.is_null() ? 0 : config["version"].get<int>(), versions);
    }
}

// A key file others may read cannot be trusted: every run is refused with the reason
// before anything is sent, and the value is never shown.
TEST_F(ConfigureTest, KeyOthersCanReadIsRefusedWithTheReason) {
    ASSERT_EQ(chmod(path("key/key").c_str(), 0644), 0);
    for (const char *property : {"DB.Password=k3y-Secret", "DB.Port=1"}) {
        SCOPED_TRACE(property);
        const ProcessResult r = zcl({"configuresystem", "-m", "db1:UD", "-p", property, "-f"});
        EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, "the key file " + path("key/key") + " of the store " +
                                        path("store/store.db") +
                                        " cannot be used: key file is accessible by group or "
                                        "others"));
        EXPECT_TRUE(Contains(r.err, "Run 'chmod 600 " + path("key/key") + "'"));
        EXPECT_TRUE(Lacks(r.out + r.err, "k3y-Secret"));
        EXPECT_TRUE(Lacks(r.out + r.err, "ZCLCS"));
    }
    ASSERT_EQ(chmod(path("key/key").c_str(), 0600), 0);
    EXPECT_TRUE(current("db1:UD").is_null());
}

// Stored values reach the terminal escaped, so that no value moves the cursor, changes
// colours or breaks the table; --json keeps them exact.
TEST_F(ConfigureTest, ControlCharactersInValuesAreShownEscaped) {
    const std::string controls =
        "a\x1B[31mred\nline2\ttab\r\x7F\xC2\x9B"
        "2J\xC3\xA9";
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "A.B=" + controls, "A.C=x\xFFy", "-f"});
    const ProcessResult shown = zcl({"config", "show", "db1:UD"});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_TRUE(Contains(shown.out, "a\\x1B[31mred\\nline2\\ttab\\r\\x7F\\u009B2J\xC3\xA9\n"));
    EXPECT_TRUE(Contains(shown.out, "x\\xFFy\n"));
    for (const char *raw : {"\x1B", "\t", "\r", "\x7F", "\xC2\x9B", "\xFF"}) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(raw[0])));
        EXPECT_TRUE(Lacks(shown.out, raw));
    }
    EXPECT_EQ(current("db1:UD")["entries"][0]["value"], controls);
}

TEST_F(ConfigureTest, TraceShowsTheRunButNoPassword) {
    const std::string trace = path("trace.log");
    const ProcessResult r =
        zcl({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Password=Tr4ce-Secret",
             "SNMP.snmp_community=Commun1ty-Secret", "-f"},
            "", {"ZCL_TRACE=all", "ZCL_TRACE_FILE=" + trace});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string lines = readFile(trace);
    EXPECT_TRUE(Contains(lines, "FLOW  configuresystem"));
    EXPECT_TRUE(Contains(lines, "***password property obscured***"));
    EXPECT_TRUE(Contains(lines, "QARDPLY reports configuration successful"));
    for (const char *secret : {"Tr4ce-Secret", "Commun1ty-Secret"}) {
        SCOPED_TRACE(secret);
        EXPECT_TRUE(Lacks(lines, secret));
        EXPECT_TRUE(Lacks(r.out + r.err, secret));
    }
    // The password travels and is stored encrypted. The community of a non-"jx" agent is
    // sent as typed, so only the password is looked for in the store.
    EXPECT_TRUE(Lacks(storeBytes(), "Tr4ce-Secret"));
    const ProcessResult shown = zcl({"config", "show", "db1:UD"});
    EXPECT_TRUE(Lacks(shown.out, "Commun1ty-Secret"));
    EXPECT_TRUE(Contains(shown.out, "snmp_community  ***\n"));
}

}  // namespace
}  // namespace e2e
