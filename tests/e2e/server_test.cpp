// server_test.cpp - zcl against zcl-server on 127.0.0.1: logins and sessions, the
// README's configure runs, every administration command, sealed secrets, limits, TLS
// and a stop with requests in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "qarcry.h"
#include "server_fixture.h"

namespace e2e {
namespace {

using nlohmann::json;

// Runs zcl and hand-written HTTP requests against a live zcl-server and checks exit statuses,
// answers, the access log, the client's files and the store itself. RemoteTest gives a test a
// running server with alice logged in, AccessTest adds further users and JSON API calls, and tests
// that need other server options or no login start from ServerTest. Several tests do a thing
// through the server and then look at the same store in embedded mode, which needs no session and
// no running server. The steps of a test build on each other, because sessions, failed logins, the
// clock offset and stored versions carry over from one to the next.
class RemoteTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(startServer());
        ASSERT_NO_FATAL_FAILURE(loginAs("alice", kAdminPassword));
    }

    ProcessResult configure(const std::string &port) {
        // With -f the run asks for no confirmation, so it needs no input; without it a "y" has to
        // come on standard input.
        return zcl({"configuresystem", "-m", "db1:UD", "-p", "DB.Port=" + port, "-f"});
    }

    std::string sessionToken() {
        // The file is read at each call, so after another login this gives the new token.
        const json session = json::parse(readFile(path("config/zcl/session")), nullptr, false);
        return session.value("token", "");
    }

    // The stored text of the latest configuration entry named `entry`.
    std::string storedValue(const std::string &entry) {
        // The chain stops at the first call that fails, and a failure gives an empty string just
        // as a missing entry does. The highest version wins, so after several runs this is the
        // value stored last.
        sqlite3 *db = nullptr;
        std::string value;
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_open_v2(serverStore().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
                SQLITE_OK &&
            sqlite3_prepare_v2(db,
                               "SELECT VALUE FROM ZCLCONFIGENTRY WHERE ENTRY = ?1 "
                               "ORDER BY VERSION DESC LIMIT 1",
                               -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_bind_text(statement, 1, entry.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            value = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        // Both calls accept a null pointer, so they are right wherever the chain stopped. The
        // handle has to be closed even when opening failed, as SQLite may have allocated it all
        // the same.
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return value;
    }

    // zcl on the server's store as the embedded mode sees it.
    std::vector<std::string> embeddedOnServerStore() {
        // The other configuration folder holds no session, so zcl opens the store itself instead
        // of asking a server. This also works after the server was stopped or killed, and when the
        // session is over.
        return {"XDG_CONFIG_HOME=" + path("local-config"), "ZCL_STORE=" + serverStore(),
                "QAR_KEYFILE=" + path("server/key")};
    }
};

// Each step runs once through the server and once on the fixture's own store. Both stores change
// alike, so later steps can depend on earlier ones: web1:PG is refused with 9 while web1:QW is
// offline, and the same command gives 0 once web1:QW is online.
TEST_F(RemoteTest, ReadmeExamplesGiveTheSameAnswersAsTheEmbeddedServer) {
    struct Step {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
    };
    const std::string topology = std::string(ZCL_SOURCE_DIR) + "/examples/topology.json";
    const Step steps[] = {
        {{"system", "import", topology}, "", 0},
        {{"system", "list"}, "", 0},
        {{"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=5432",
          "DB.Password=s3cret-Pw"},
         "y\n",
         0},
        {{"configuresystem", "-m", "web1:PG", "-p", "PG.CONFIG=/etc/tessel/web.conf",
          "PG.RESTART=Y", "-f"},
         "",
         9},
        {{"system", "online", "web1:QW"}, "", 0},
        {{"configuresystem", "-m", "web1:PG", "-p", "PG.CONFIG=/etc/tessel/web.conf",
          "PG.RESTART=Y", "-f"},
         "",
         0},
        {{"configuresystem", "-m", "hub:YB", "-p", "LOG.Level=debug", "-f"}, "", 9},
        {{"configuresystem", "-m", "nosuch:UD", "-p", "LOG.Level=debug", "-f"}, "", 9},
    };
    // The embedded mode: no session, the fixture's own store.
    const std::vector<std::string> embedded = {"XDG_CONFIG_HOME=" + path("local-config")};
    for (const Step &step : steps) {
        std::string shown;
        for (const std::string &a : step.args) shown += a + " ";
        SCOPED_TRACE(shown);
        // This run finds the session that SetUp's login left and goes to the server; the next one
        // has another configuration folder and therefore stays local.
        const ProcessResult remote = zcl(step.args, step.input);
        const ProcessResult local = zcl(step.args, step.input, embedded);
        EXPECT_EQ(remote.exitCode, step.exitCode) << remote.out << remote.err;
        EXPECT_EQ(local.exitCode, step.exitCode) << local.out << local.err;
        // For the import just the exit status is compared. Each step has at least two arguments,
        // so args[1] exists.
        if (step.args[1] != "import") {
            EXPECT_EQ(remote.out, local.out);
        }
    }
    const json config = jsonOf({"config", "show", "db1:UD", "--json"});
    ASSERT_TRUE(config.is_object()) << config.dump();
    EXPECT_EQ(config["user"], "alice");
    const json show = jsonOf({"config", "show", "web1:PG", "--json"});
    EXPECT_EQ(show["pgConfig"], "/etc/tessel/web.conf");

    // The password travelled sealed: in clear nowhere on the server, no key on the client.
    EXPECT_TRUE(Lacks(serverBytes(), "s3cret-Pw"));
    struct stat st {};
    EXPECT_NE(stat(path("config/zcl/key").c_str(), &st), 0) << "remote mode made a key file";
    EXPECT_TRUE(Lacks(serverLog(), "s3cret-Pw"));
    EXPECT_TRUE(Lacks(serverLog(), sessionToken()));
    EXPECT_TRUE(Lacks(serverLog(), "5432")) << "no configuration value in the access log";
    // Shows that the log did record these runs, so the checks for absent text do not pass on an
    // empty file.
    EXPECT_TRUE(Contains(serverLog(), "\"operation\":\"soap\""));
    EXPECT_TRUE(Lacks(serverLog(), kAdminPassword));
}

// Previews, diffs, rollbacks and unsets answer alike from the server and the embedded
// store; the server's history records them in the session user's name.
TEST_F(RemoteTest, ChangesOfConfigurationsGiveTheSameAnswersAsTheEmbeddedServer) {
    struct Step {
        std::vector<std::string> args;
        int exitCode;
        bool headed = false;  // the first line names the time and user of a version
    };
    const std::string topology = std::string(ZCL_SOURCE_DIR) + "/examples/topology.json";
    // The order decides the version numbers: the two configure runs make versions 1 and 2, the dry
    // runs store nothing, the rollback makes 3 and the first unset 4. The second unset finds
    // nothing to remove, and version 9 does not exist, so both end with exit status 4.
    const Step steps[] = {
        {{"system", "import", topology}, 0},
        {{"system", "import", topology}, 0},  // unchanged
        {{"configuresystem", "-m", "db1:UD", "-p", "LOG.Level=debug", "DB.Port=1", "-f"}, 0},
        {{"configuresystem", "-m", "db1:UD", "-p", "DB.Port=2", "--dry-run"}, 0},
        {{"configuresystem", "-m", "db1:UD", "-p", "DB.Port=2", "-f"}, 0},
        {{"config", "diff", "db1:UD", "1", "2"}, 0},
        {{"config", "show", "db1:UD", "--version", "1"}, 0, true},
        {{"config", "rollback", "db1:UD", "1", "--dry-run"}, 0},
        {{"config", "rollback", "db1:UD", "1", "-f"}, 0},
        {{"config", "unset", "db1:UD", "LOG.Level", "-f"}, 0},
        {{"config", "unset", "db1:UD", "LOG.Level", "-f"}, 4},
        {{"config", "show", "db1:UD", "--version", "9"}, 4},
        {{"system", "remove", "web1:QW", "-f", "--purge"}, 0},
        {{"system", "show", "web1:QW"}, 4},
        {{"system", "remove", "hub:YB", "-f"}, 4},
        {{"system", "remove", "hub:YB", "-f", "--detach-dependents"}, 0},
        {{"system", "list"}, 0},
        {{"user", "grant", "bob", "--role", "admin"}, 0},
    };
    const std::vector<std::string> embedded = {"XDG_CONFIG_HOME=" + path("local-config")};
    for (const Step &step : steps) {
        std::string shown;
        for (const std::string &a : step.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const ProcessResult remote = zcl(step.args);
        const ProcessResult local = zcl(step.args, "", embedded);
        EXPECT_EQ(remote.exitCode, step.exitCode) << remote.out << remote.err;
        EXPECT_EQ(local.exitCode, step.exitCode) << local.out << local.err;
        // The first line of a headed answer names a time and a user, which differ between the two
        // runs, so it is dropped. Output without a line end is compared whole, because npos + 1
        // wraps round to 0.
        auto body = [&](const std::string &out) {
            return step.headed ? out.substr(out.find('\n') + 1) : out;
        };
        EXPECT_EQ(body(remote.out), body(local.out));
    }
    const json history = jsonOf({"config", "history", "db1:UD", "--json"});
    ASSERT_TRUE(history.is_array()) << history.dump();
    std::vector<std::string> actions;
    for (const json &version : history) {
        actions.push_back(version["action"].get<std::string>());
        EXPECT_EQ(version["user"], "alice");
    }
    // Four versions and no more: the dry runs, the repeated import and the failed unset have left
    // nothing in the history.
    EXPECT_EQ(actions, (std::vector<std::string>{"configure", "configure", "rollback", "unset"}));
    // Removing hub:YB was refused while another system was routed through it. With
    // --detach-dependents the route of db1:UD was cleared instead, and the system keeps a record
    // of the node it went through and of the user who did it.
    const json routes = jsonOf({"system", "show", "db1:UD", "--json"})["clearedRoutes"];
    ASSERT_EQ(routes.size(), 1u) << routes.dump();
    EXPECT_EQ(routes[0]["thruNode"], "hub:YB");
    EXPECT_EQ(routes[0]["user"], "alice");
    const json users = jsonOf({"user", "list", "--json"});
    EXPECT_TRUE(Contains(users.dump(), "\"bob\"")) << users.dump();
}

// A set of systems and the versions of --json are the server's, not a local store's.
TEST_F(RemoteTest, SetsOfSystemsAndTheirVersionsComeFromTheServer) {
    ASSERT_EQ(
        zcl({"system", "import", std::string(ZCL_SOURCE_DIR) + "/examples/topology.json"}).exitCode,
        0);
    // Makes version 1 on the server, so the run over the set below has to report 2. Counted in a
    // local store that knows nothing of this run, its version would not be 2.
    ASSERT_EQ(configure("1").exitCode, 0);
    const json runs =
        jsonOf({"configuresystem", "--where", "product=UD", "-p", "DB.Port=2", "-f", "--json"});
    // The condition picks db1:UD alone out of the imported systems, so one run comes back.
    ASSERT_EQ(runs.size(), 1u) << runs.dump();
    EXPECT_EQ(runs[0]["node"], "db1:UD");
    EXPECT_EQ(runs[0]["outcome"], "applied");
    EXPECT_EQ(runs[0]["version"], 2) << runs.dump();
}

TEST_F(RemoteTest, PasswordsAreSealedToTheServersKey) {
    ASSERT_NO_FATAL_FAILURE(importTopology());
    const std::string password = "seal-me-1";
    const ProcessResult r =
        zcl({"configuresystem", "-m", "db1:UD", "-p", "DB.Password=" + password, "-f"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const json history = jsonOf({"config", "history", "db1:UD", "--json"});
    ASSERT_EQ(history.size(), 1u) << history.dump();
    EXPECT_EQ(history[0]["entries"][0]["value"], "***") << "shown masked";
    // Stored as a sealed box: 48 bytes (ephemeral key and tag) around the value, in base64.
    const std::string value = storedValue("Password");
    // The password has 9 bytes, so the box has 48 + 9 = 57, and padded base64 makes (57 + 2) / 3 *
    // 4 = 76 characters of it. A value stored in clear or sealed in another way would have another
    // length.
    EXPECT_EQ(value.size(), (48 + password.size() + 2) / 3 * 4) << value;
    EXPECT_EQ(value.find(password), std::string::npos);

    // Sealed to another key, the deploy controller cannot open the value and stores nothing.
    json session = json::parse(readFile(path("config/zcl/session")));
    std::string key = session["serverKey"];
    // Swapping the first character keeps the length of the key and is sure to change it: an A
    // becomes a B, and any other character becomes an A.
    key[0] = key[0] == 'A' ? 'B' : 'A';
    session["serverKey"] = key;
    // zcl takes the key to seal to from its session file, so the changed file makes the next run
    // seal to a key that the server does not hold.
    std::ofstream(path("config/zcl/session")) << session.dump();
    const ProcessResult other =
        zcl({"configuresystem", "-m", "db1:UD", "-p", "DB.Password=seal-me-2", "-f"});
    EXPECT_EQ(other.exitCode, 7) << other.out << other.err;
    EXPECT_TRUE(Contains(other.err, "QARDP003E"));
    // Still the one version of the first run: the refused value has not made a second one.
    EXPECT_EQ(jsonOf({"config", "history", "db1:UD", "--json"}).size(), 1u);
}

// A secret given as such travels beside the request to the server, which stores it
// encrypted and masks it in every answer; the run reports the version the server stored.
TEST_F(RemoteTest, SecretsAndStoredVersionsTravelWithTheRequest) {
    ASSERT_NO_FATAL_FAILURE(importTopology());
    // The value of API.Token is not among the arguments: --secret names the parameter, and its
    // value is the line given on standard input.
    const ProcessResult r =
        zcl({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "SNMP.snmp_community=Comm77",
             "--secret", "API.Token", "-f", "--json"},
            "tok-SECRET-123\n");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const json runs = json::parse(r.out);
    EXPECT_EQ(runs[0]["version"], 1) << r.out;
    EXPECT_EQ(runs[0]["changed"], true);
    const json history = jsonOf({"config", "history", "db1:UD", "--json"});
    ASSERT_EQ(history.size(), 1u) << history.dump();
    // Both secrets must be masked: API.Token, named with --secret, and SNMP.snmp_community, which
    // was given like any other parameter. INSTANCE=prod is not among the entries, or this loop
    // would fail on it.
    for (const json &entry : history[0]["entries"]) {
        EXPECT_EQ(entry["value"], "***") << entry.dump();
        EXPECT_EQ(entry["encrypted"], true) << entry.dump();
    }
    // Neither value may show in what zcl printed or in the files of the server's folder, which
    // include the store and the log.
    for (const char *value : {"tok-SECRET-123", "Comm77"}) {
        EXPECT_TRUE(Lacks(r.out + r.err, value));
        EXPECT_TRUE(Lacks(serverBytes(), value));
    }
    EXPECT_TRUE(Contains(serverLog(), "api/deploy"));
}

// Overlapping runs through the server each report the version that holds their change.
TEST_F(RemoteTest, OverlappingRunsEachReportTheirOwnVersion) {
    ASSERT_NO_FATAL_FAILURE(importTopology());
    // The history is read after these runs have returned, so that each reported version can be
    // compared with the entries the store holds under that number.
    const auto results = configureAtOnce("db1:UD", 16, 8);
    auto entriesOf = entriesByVersion("db1:UD");
    ASSERT_NO_FATAL_FAILURE(expectOwnVersions(results, entriesOf));
}

TEST_F(RemoteTest, ExpiredSessionEndsTheRunWith014E) {
    ASSERT_NO_FATAL_FAILURE(importTopology());
    ASSERT_EQ(configure("1").exitCode, 0);
    // 1860 seconds, one minute past the idle time, so the session is over without the test waiting
    // for it.
    advanceServerClock(31 * 60);  // the default idle time is 30 minutes
    const ProcessResult idle = configure("2");
    // The same expired session ends a configuresystem run with 8 and ZCLCS014E, but an
    // administration command with 3.
    EXPECT_EQ(idle.exitCode, 8) << idle.out << idle.err;
    EXPECT_TRUE(Contains(idle.err, "ZCLCS014E"));
    EXPECT_TRUE(Contains(idle.err, "run zcl login"));
    const ProcessResult list = zcl({"system", "list"});
    EXPECT_EQ(list.exitCode, 3);
    EXPECT_TRUE(Contains(list.err, "run zcl login"));

    // Used every 20 minutes, a session still ends 12 hours after its login.
    ASSERT_NO_FATAL_FAILURE(loginAs("alice", kAdminPassword));
    // Offsets are absolute, so the count goes on from the 31 minutes already set. Starting again
    // at 0 would turn the clock back behind the new login.
    long long now = 31 * 60;
    // 36 steps of 20 minutes make the 12 hours. Each step is shorter than the 30 minutes of idle
    // time, so only the lifetime can end the session here.
    for (int step = 1; step <= 12 * 3; ++step) {
        now += 20 * 60;
        advanceServerClock(now);
        const ProcessResult used = zcl({"user", "list"});
        if (used.exitCode != 0) {
            // Real time passes on top of the offset, so the end may show one step early; step 35
            // is accepted, anything before it is not.
            EXPECT_GE(step, 12 * 3 - 1) << "ended before its lifetime: " << used.err;
            break;
        }
    }
    // Whether the loop broke off or ran to its end, the session must be over by now.
    const ProcessResult late = configure("3");
    EXPECT_TRUE(Contains(late.err, "ZCLCS014E")) << late.out << late.err;
    // No session is left to ask the server with, so the history is read from the store directly.
    // It holds configure("1"); the runs with 2 and 3 were refused.
    const json history = jsonOf({"config", "history", "db1:UD", "--json"}, embeddedOnServerStore());
    EXPECT_EQ(history.size(), 1u) << "only the run of the live session was stored";
}

TEST_F(RemoteTest, LogoutEndsTheSessionOnTheServer) {
    ASSERT_NO_FATAL_FAILURE(importTopology());
    // Kept so that it can be put back after the logout, to see whether the server still takes its
    // token.
    const std::string session = readFile(path("config/zcl/session"));
    struct stat st {};
    ASSERT_EQ(stat(path("config/zcl/session").c_str(), &st), 0);
    // The file holds a bearer token, so no one but its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const ProcessResult out = zcl({"logout"});
    EXPECT_EQ(out.exitCode, 0) << out.err;
    EXPECT_NE(stat(path("config/zcl/session").c_str(), &st), 0) << "session file kept";

    // Not logged in, the named server refuses the run.
    const ProcessResult none =
        zcl({"configuresystem", "-m", "db1:UD", "-p", "A.B=1", "-f"}, "", {"ZCL_SERVER=" + url()});
    EXPECT_TRUE(Contains(none.err, "ZCLCS014E")) << none.out << none.err;
    // --server names it as well, anywhere before "--".
    const ProcessResult named = zcl({"system", "list", "--server", url()});
    EXPECT_EQ(named.exitCode, 3) << named.out << named.err;
    EXPECT_TRUE(Contains(named.err, "run zcl login")) << named.err;
    const ProcessResult bare = zcl({"system", "list", "--server"});
    EXPECT_EQ(bare.exitCode, 1);
    EXPECT_TRUE(Contains(bare.err, "option '--server' needs a URL"));
    // The old token was ended on the server, not only forgotten.
    std::ofstream(path("config/zcl/session")) << session;
    // A newly created file gets its mode from the umask, so the owner-only mode of a login's
    // session file is set again.
    chmod(path("config/zcl/session").c_str(), 0600);
    const ProcessResult old = configure("7");
    EXPECT_TRUE(Contains(old.err, "ZCLCS014E")) << old.out << old.err;
    // The first logout succeeds with a token the server no longer knows, and removes the file. The
    // second therefore finds no session and ends with 4.
    EXPECT_EQ(zcl({"logout"}).exitCode, 0) << "a session the server forgot still logs out";
    EXPECT_EQ(zcl({"logout"}).exitCode, 4);
}

TEST_F(RemoteTest, WrongPasswordsAreRefusedAndSlowedDown) {
    struct Attempt {
        const char *user, *password;
        int exitCode;
        const char *message;
        long long clockBefore = 0;  // the server's clock set to this offset first, when not 0
    };
    // The attempts run in this order against one server, which counts the failures. A wrong
    // password and an unknown user get the same message, so the answer does not tell which names
    // exist. An empty password ends with 1, the status of a usage error, instead of 2.
    const Attempt attempts[] = {
        {"alice", "wrong-1", 2, "wrong user name or password"},
        {"nobody", "Admin-pw-1", 2, "wrong user name or password"},
        {"alice", "", 1, "no password given"},
        {"alice", "wrong-2", 2, "wrong user name or password"},
        {"alice", "wrong-3", 2, "wrong user name or password"},
        // Past the free failures, even the right password waits. The server's clock is
        // held back, so that the wait of one second cannot run out on a slow machine.
        {"alice", kAdminPassword, 2, "too many failed logins", -300},
    };
    for (const Attempt &a : attempts) {
        SCOPED_TRACE(std::string(a.user) + "/" + a.password);
        if (a.clockBefore != 0) advanceServerClock(a.clockBefore);
        const ProcessResult r = login(a.user, a.password);
        EXPECT_EQ(r.exitCode, a.exitCode) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, a.message));
    }
    // Ten minutes ahead the wait has run out, and the right password is taken again without a
    // restart of the server.
    advanceServerClock(10 * 60);
    const ProcessResult later = login("alice", kAdminPassword);
    EXPECT_EQ(later.exitCode, 0) << later.err;
    EXPECT_TRUE(Lacks(serverLog(), "wrong-1"));
}

TEST_F(RemoteTest, EveryAdministrationCommandWorksRemotely) {
    struct Step {
        std::vector<std::string> args;
        int exitCode;
        std::string expected;  // on stdout or stderr
    };
    const std::string topology = std::string(ZCL_SOURCE_DIR) + "/examples/topology.json";
    // The steps share one store and lean on each other: adding db2:UD again must fail with 4,
    // showing it after the removal must fail too, and bob's last grant is taken back so that the
    // logins below start with him revoked.
    const Step steps[] = {
        {{"system", "import", topology}, 0, "Imported 5 managed systems"},
        {{"system", "add", "db2:UD", "--product", "UD", "--host", "db2"},
         0,
         "Added managed system db2:UD"},
        {{"system", "add", "db2:UD", "--product", "UD"}, 4, "already"},
        {{"system", "show", "db2:UD"}, 0, "db2"},
        {{"system", "offline", "db2:UD"}, 0, "offline"},
        {{"system", "online", "db2:UD"}, 0, "online"},
        {{"system", "list", "--json"}, 0, "\"db2:UD\""},
        {{"system", "remove", "db2:UD", "-f"}, 0, "db2:UD"},
        {{"system", "show", "db2:UD"}, 4, "no managed system named 'db2:UD'"},
        {{"configuresystem", "-m", "db1:UD", "-p", "LOG.Level=debug", "-f"}, 0, "ZCLCS008I"},
        {{"config", "show", "db1:UD"}, 0, "debug"},
        {{"config", "history", "db1:UD", "--json"}, 0, "\"alice\""},
        {{"user", "add", "bob", "--role", "operator"}, 0, "bob may now log in"},
        {{"user", "add", "bob", "--role", "operator"}, 3, "has a login already"},
        {{"user", "add", "carol", "--role", "king"}, 1, "--role admin or --role operator"},
        {{"user", "list"}, 0, "bob"},
        {{"user", "passwd", "bob"}, 0, "was changed"},
        {{"user", "revoke", "bob"}, 0, "no role in this store any more"},
        {{"user", "grant", "bob"}, 0, "is now an operator"},
        {{"user", "revoke", "bob"}, 0, "no role in this store any more"},
        {{"store", "path"}, 0, ""},
    };
    for (const Step &step : steps) {
        std::string shown;
        for (const std::string &a : step.args) shown += a + " ";
        SCOPED_TRACE(shown);
        // The same line is given to all commands. Those that set bob's password read it, so the
        // password is Bob-pw-2 in the end, whatever the order of add and passwd.
        const ProcessResult r = zcl(step.args, "Bob-pw-2\n");
        EXPECT_EQ(r.exitCode, step.exitCode) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out + r.err, step.expected));
    }
    // Embedded, the same store holds what the server was told.
    const json systems = jsonOf({"system", "list", "--json"}, embeddedOnServerStore());
    // The five systems of the import; db2:UD was added and removed again.
    EXPECT_EQ(systems.size(), 5u) << systems.dump();

    // Revoked, bob cannot log in; granted a role again, he logs in with the password set
    // last, and as an operator he configures but administers nothing.
    const ProcessResult revoked = login("bob", "Bob-pw-2");
    EXPECT_EQ(revoked.exitCode, 2) << revoked.out << revoked.err;
    EXPECT_TRUE(Contains(revoked.err, "'bob' has no role in this store"));
    ASSERT_EQ(zcl({"user", "grant", "bob"}).exitCode, 0);
    ASSERT_NO_FATAL_FAILURE(loginAs("bob", "Bob-pw-2"));
    const ProcessResult run = zcl({"configuresystem", "-m", "db1:UD", "-p", "A.B=1", "-f"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // Bob is still the logged-in user here, so this tries an admin's command with an operator's
    // session.
    const ProcessResult add = zcl({"system", "add", "x:UD", "--product", "UD"});
    EXPECT_EQ(add.exitCode, 2);
    EXPECT_TRUE(Contains(add.err, "needs the admin role")) << add.err;
    const ProcessResult other = zcl({"user", "passwd", "alice"}, "Stolen-pw-1\n");
    EXPECT_EQ(other.exitCode, 2) << other.out;
    // Changing one's own password takes two lines of input, the current password and then the new
    // one.
    EXPECT_EQ(zcl({"user", "passwd", "bob"}, "Bob-pw-2\nBob-pw-3\n").exitCode, 0)
        << "one's own password";
    // The password that bob tried to set for alice must not work, so his refused command has
    // changed nothing.
    EXPECT_EQ(login("alice", "Stolen-pw-1").exitCode, 2);
    EXPECT_EQ(login("bob", "Bob-pw-3").exitCode, 0);
}

TEST_F(RemoteTest, MalformedOversizedAndSlowRequestsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(importTopology());
    // A valid token goes with most cases, so that they are refused for their form and not for a
    // missing session.
    const std::string token = sessionToken();
    const std::string soap = "application/soap+xml";
    const std::string setconfig =
        "SELECT RETVAL FROM QAR.QARDPLY WHERE TARGETMSN='db1:UD' AND COMMAND='SETCONFIG'";
    auto envelope = [](const std::string &request) {
        return "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body><r:request "
               "xmlns:r=\"urn:zcl:request\">" +
               request + "</r:request></e:Body></e:Envelope>";
    };
    std::string thousandTerms = "SELECT NODE FROM Z9SRV.INODESTS WHERE NODE = 'db1:UD'";
    // One comparison is there already, and 999 more make the 1000.
    for (int i = 1; i < 1000; ++i) thousandTerms += " OR NODE = 'db1:UD'";
    // A well-formed request that two cases cut open before its Content-Length, to put a second
    // length or a Transfer-Encoding in front of it. The real length is 2, for the body {}, so the
    // added 20 contradicts it.
    const std::string lengths = post("/api/whoami", "application/json", token, "{}");
    const std::size_t at = lengths.find("Content-Length");
    struct Case {
        const char *name;
        std::string request;
        const char *status;
    };
    const Case cases[] = {
        {"not XML", post("/soap", soap, token, "<env:Envelope><" + setconfig), "400"},
        {"two Content-Lengths that differ",
         lengths.substr(0, at) + "Content-Length: 20\r\n" + lengths.substr(at) +
             "{} {} {} {} {} {}",
         "400"},
        {"a Content-Length and chunks",
         lengths.substr(0, at) + "Transfer-Encoding: chunked\r\n" + lengths.substr(at), "400"},
        {"a key given twice",
         post("/api/findSystem", "application/json", token,
              R"({"node": "db1:UD", "node": "web1:PG"})"),
         "400"},
        {"a WHERE of 1000 comparisons", post("/soap", soap, token, envelope(thousandTerms)), "400"},
        {"no envelope",
         post("/soap", soap, token,
              "<request xmlns=\"urn:zcl:request\">" + setconfig + "</request>"),
         "400"},
        {"element in the request", post("/soap", soap, token, envelope("<x/>" + setconfig)), "400"},
        {"no session", post("/soap", soap, "", "<x/>"), "401"},
        {"wrong type", post("/soap", "text/plain", token, setconfig), "415"},
        {"unknown path", post("/admin", "application/json", token, "{}"), "404"},
        {"unknown operation", post("/api/dropStore", "application/json", token, "{}"), "404"},
        {"wrong method", "GET /soap HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         "405"},
        {"body over the cap",
         "POST /soap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml\r\n"
         "Content-Length: 5000000\r\n\r\n" +
             std::string(1024, 'x'),
         "413"},
        {"bad JSON", post("/api/listSystems", "application/json", token, "{nope"), "400"},
    };
    // The body over the cap declares 5,000,000 bytes and sends 1,024 of them, so its 413 can come
    // from the declared length alone. The status is looked for in the first line, where no text of
    // the body can match by chance.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = exchange(port(), c.request, std::chrono::seconds(30));
        EXPECT_TRUE(Contains(statusLine(answer), c.status)) << answer.substr(0, 400);
    }
    // A chunked body that grows past the cap is refused as well.
    std::string chunked =
        "POST /soap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml\r\n"
        "Authorization: Bearer " +
        token + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 40 chunks of 65,536 bytes make 2,621,440 bytes. No total is declared anywhere, so the server
    // can notice the excess only while it reads.
    const std::string chunk(64 * 1024, 'y');
    char size[16];
    // A chunk starts with its size in hexadecimal, here 10000 for 65,536, on a line of its own.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    for (int i = 0; i < 40; ++i) chunked += size + chunk + "\r\n";
    chunked += "0\r\n\r\n";
    // Read for less than the idle time (15 s): the server closes the connection itself.
    bool closed = false;
    // The server may answer and close before all chunks are sent. exchange() stops sending then
    // and still reads the answer.
    EXPECT_TRUE(
        Contains(statusLine(exchange(port(), chunked, std::chrono::seconds(10), &closed)), "413"));
    EXPECT_TRUE(closed) << "the connection of a refused body is closed, not left to idle";
    EXPECT_EQ(jsonOf({"config", "history", "db1:UD", "--json"}).size(), 0u) << "nothing stored";
}

TEST_F(ServerTest, SlowHeadersAndIdleConnectionsAreClosed) {
    // With an idle time of one second, the limits of 20 seconds below leave room for a slow
    // machine.
    ASSERT_NO_FATAL_FAILURE(startServer({"--idle-timeout", "1"}));
    bool closed = false;
    // The request breaks off inside a header name and has no "Connection: close", so an end of the
    // connection can only be the server's own decision.
    exchange(port(), "POST /soap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Ty",
             std::chrono::seconds(20), &closed);
    EXPECT_TRUE(closed) << "a request whose headers stop coming is closed";
    // exchange() leaves the flag alone when it cannot connect, so the result of the first call has
    // to be cleared.
    closed = false;
    exchange(port(), "", std::chrono::seconds(20), &closed);
    EXPECT_TRUE(closed) << "an idle connection is closed";
    // The server still answers.
    ASSERT_NO_FATAL_FAILURE(loginAs("alice", kAdminPassword));
}

TEST_F(ServerTest, TlsWithTheServersCertificate) {
    ASSERT_NO_FATAL_FAILURE(startServer({}, true));
    ASSERT_EQ(url().compare(0, 8, "https://"), 0) << url();
    const ProcessResult untrusted = login("alice", kAdminPassword);
    EXPECT_EQ(untrusted.exitCode, 3) << untrusted.out;
    EXPECT_TRUE(Contains(untrusted.err, "certificate")) << untrusted.err;
    // A self-signed certificate is its own issuer, so the server's certificate file serves as the
    // CA file. The commands after this login do not name it again: the session keeps it.
    const ProcessResult trusted = login("alice", kAdminPassword, {"--ca-file", caFile()});
    ASSERT_EQ(trusted.exitCode, 0) << trusted.err;
    ASSERT_NO_FATAL_FAILURE(importTopology());
    const ProcessResult r =
        zcl({"configuresystem", "-m", "db1:UD", "-p", "DB.Password=tls-Pw-1", "-f"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "ZCLCS008I"));
    // The same server by another name than its certificate's is refused.
    const std::string byName = "https://localhost:" + std::to_string(port());
    const ProcessResult mismatch =
        zcl({"login", "--server", byName, "--user", "alice", "--ca-file", caFile()},
            std::string(kAdminPassword) + "\n");
    EXPECT_EQ(mismatch.exitCode, 3);
    EXPECT_TRUE(Contains(mismatch.err, "localhost")) << mismatch.err;
}

TEST_F(ServerTest, PlainHttpOnlyOnLoopback) {
    // The fixture's startServer is not used here, so the folder and the store are made by hand.
    mkdir(path("server").c_str(), 0700);
    ASSERT_EQ(server({"init", "--store", serverStore(), "--admin", "alice"}, "pw-1\n").exitCode, 0);
    const ProcessResult open = server({"run", "--store", serverStore(), "--listen", "0.0.0.0:0"});
    EXPECT_EQ(open.exitCode, 1);
    EXPECT_TRUE(Contains(open.err, "plain HTTP is served on a loopback address only"));
    // zcl refuses before it connects anywhere.
    const ProcessResult client =
        zcl({"login", "--server", "http://192.0.2.1:8080", "--user", "alice"}, "pw-1\n");
    EXPECT_EQ(client.exitCode, 1);
    EXPECT_TRUE(Contains(client.err, "loopback"));
    const ProcessResult again =
        server({"init", "--store", serverStore(), "--admin", "bob"}, "pw-2\n");
    EXPECT_EQ(again.exitCode, 3) << "init never overwrites a store";
}

TEST_F(ServerTest, ChangedServerKeyIsRefusedAtLogin) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(loginAs("alice", kAdminPassword));
    // zcl keeps a server's key under its URL. On another port the restarted server would count as
    // a new one, and its key would not be compared with the pinned one.
    const std::string listen = "127.0.0.1:" + std::to_string(port());
    stopServer();
    // The same server again, on the same address, with the same key: logged in as before.
    ASSERT_NO_FATAL_FAILURE(startServer({"--listen", listen}));
    ASSERT_NO_FATAL_FAILURE(loginAs("alice", kAdminPassword));
    stopServer();
    const std::string sealKey = serverStore() + ".sealkey";
    ASSERT_EQ(unlink(sealKey.c_str()), 0);
    {
        std::ofstream key(sealKey, std::ios::binary);
        // 32 fixed bytes, from 1 and 8 up to 218, take the place of the server's key. The server
        // starts with them and shows another public key.
        for (int i = 0; i < 32; ++i) key.put(static_cast<char>(i * 7 + 1));
    }
    chmod(sealKey.c_str(), 0600);
    // The access log is continued across restarts, so the lines of the server started next are
    // those past this length.
    const std::size_t logBefore = serverLog().size();
    ASSERT_NO_FATAL_FAILURE(startServer({"--listen", listen}));
    const ProcessResult r = login("alice", kAdminPassword);
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_TRUE(Contains(r.err, "CHANGED"));
    EXPECT_TRUE(Contains(r.err, "No password was sent"));
    // The other server was asked for its key, and never got a login.
    const std::string log =
        logOnceItHas(path("server/access.log"), "\"operation\":\"api/serverKey\"", logBefore);
    EXPECT_TRUE(Contains(log.substr(logBefore), "\"operation\":\"api/serverKey\""));
    // zcl compares the key before it sends anything of the login, so the refusal leaves no login
    // request in the log.
    EXPECT_TRUE(Lacks(log.substr(logBefore), "api/login"));
    // Its line removed from known_servers, the new key is pinned on purpose.
    const json known = json::parse(readFile(path("config/zcl/known_servers")));
    ASSERT_TRUE(known.contains(url())) << known.dump();
    // With an empty object in place of the pinned keys, the next login meets the server as if for
    // the first time and pins the key it shows.
    std::ofstream(path("config/zcl/known_servers")) << "{}\n";
    ASSERT_NO_FATAL_FAILURE(loginAs("alice", kAdminPassword));
    const json repinned = json::parse(readFile(path("config/zcl/known_servers")));
    EXPECT_NE(repinned.value(url(), ""), known.value(url(), ""));
    EXPECT_EQ(login("alice", kAdminPassword).exitCode, 0) << "the new key is the pinned one";
}

TEST_F(RemoteTest, StopWithRequestsInFlightLosesNothing) {
    // The twelve runs start without waiting for each other, each with a port of its own from 7000
    // to 7011, so that a stored value tells which run it came from.
    ASSERT_NO_FATAL_FAILURE(importTopology());
    constexpr int kRuns = 12;
    std::vector<std::unique_ptr<Process>> runs;
    for (int i = 0; i < kRuns; ++i)
        runs.push_back(startZcl({"configuresystem", "-m", "db1:UD", "-p",
                                 "DB.Port=" + std::to_string(7000 + i), "-f"}));
    // Stopped once the first run has been answered, so that others are under way.
    logOnceItHas(path("server/access.log"), "\"operation\":\"soap\"");
    const ProcessResult stopped = stopServer();
    EXPECT_TRUE(Contains(stopped.out, "zcl-server: stopped"));
    std::set<std::string> applied;
    for (int i = 0; i < kRuns; ++i) {
        // A run may succeed or fail, depending on whether its request was in before the stop. What
        // counts is that the client's answer agrees with the store.
        const ProcessResult r = runs[static_cast<std::size_t>(i)]->finish(kLimit);
        if (r.exitCode == 0) {
            EXPECT_TRUE(Contains(r.out, "ZCLCS008I"));
            applied.insert(std::to_string(7000 + i));
        } else {
            EXPECT_NE(r.err, "") << "a failed run says why";
        }
    }
    std::set<std::string> stored;
    const json history = jsonOf({"config", "history", "db1:UD", "--json"}, embeddedOnServerStore());
    for (const json &version : history) stored.insert(version["entries"][0]["value"]);
    // Holds in both directions: no reported success is missing from the store, and no change is
    // stored whose client was told of a failure.
    EXPECT_EQ(stored, applied);
    // A set would hide a value that was stored twice; equal counts rule that out.
    EXPECT_EQ(history.size(), applied.size());
}

// A server killed outright with runs under way keeps every run it reported, each version
// whole, and serves its store again after a restart.
TEST_F(RemoteTest, KilledServerKeepsWholeVersionsAndRestarts) {
    ASSERT_NO_FATAL_FAILURE(importTopology());
    constexpr int kRuns = 16;
    std::vector<std::unique_ptr<Process>> runs;
    for (int i = 0; i < kRuns; ++i)
        runs.push_back(startZcl({"configuresystem", "-m", "db1:UD", "-p",
                                 "DB.Port=" + std::to_string(8000 + i), "-f"}));
    logOnceItHas(path("server/access.log"), "\"operation\":\"soap\"");
    // SIGKILL cannot be handled, so the server gets no chance to finish or to tidy up. server_ is
    // reset by hand, because stopServer would expect an exit status of 0.
    ASSERT_TRUE(server_->sendSignal(SIGKILL));
    server_->finish(kLimit);
    server_.reset();
    std::set<std::string> applied;
    for (int i = 0; i < kRuns; ++i) {
        const ProcessResult r = runs[static_cast<std::size_t>(i)]->finish(kLimit);
        if (r.exitCode == 0)
            applied.insert(std::to_string(8000 + i));
        else
            EXPECT_NE(r.err, "") << "a failed run says why";
    }
    const json history = jsonOf({"config", "history", "db1:UD", "--json"}, embeddedOnServerStore());
    ASSERT_TRUE(history.is_array()) << history.dump();
    std::set<std::string> stored;
    for (const json &version : history) {
        // Each run sets one parameter, so a whole version has exactly one entry; one written in
        // part would show here.
        ASSERT_EQ(version["entries"].size(), 1u) << version.dump();
        stored.insert(version["entries"][0]["value"].get<std::string>());
    }
    // Checked in one direction only, unlike after an orderly stop: a run can be stored and the
    // server killed before it could answer, so the store may hold more than was reported.
    for (const std::string &port : applied) EXPECT_EQ(stored.count(port), 1u) << port;

    // Sessions live in the server's memory: after the restart one logs in again.
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(loginAs("alice", kAdminPassword));
    const ProcessResult after = configure("8100");
    EXPECT_EQ(after.exitCode, 0) << after.out << after.err;
    // The new run adds one version to those that were there before the restart, so none of them
    // was dropped when the server opened the store again.
    EXPECT_EQ(jsonOf({"config", "history", "db1:UD", "--json"}).size(), history.size() + 1);
}

TEST_F(RemoteTest, ManyClientsStoreEachSuccessExactlyOnce) {
    ASSERT_NO_FATAL_FAILURE(importTopology());
    constexpr int kClients = 32, kRunsEach = 25;
    // One list for each client, made before the threads start. A thread touches no list but its
    // own, so no lock is needed.
    std::vector<std::vector<int>> exitCodes(kClients);
    std::vector<std::thread> clients;
    // Built once before the threads start; they only read it.
    const std::vector<std::string> env = environment({});
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kRunsEach; ++i) {
                // i stays below 100, so no two runs share a value: run 4 of client 3 gets 10304,
                // and the highest value is 13124.
                const std::string port = std::to_string(10000 + c * 100 + i);
                const ProcessResult r = run(
                    {ZCL_BINARY, "configuresystem", "-m", "db1:UD", "-p", "DB.Port=" + port, "-f"},
                    env, "", kLimit);
                exitCodes[static_cast<std::size_t>(c)].push_back(r.exitCode);
            }
        });
    }
    for (std::thread &t : clients) t.join();
    // Multisets keep repeated values, so a change stored twice makes the comparison below fail,
    // which a set would not notice.
    std::multiset<std::string> applied;
    for (int c = 0; c < kClients; ++c)
        for (int i = 0; i < kRunsEach; ++i)
            if (exitCodes[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] == 0)
                applied.insert(std::to_string(10000 + c * 100 + i));
    // 32 clients with 25 runs each make 800 successes. Without this check, runs that all failed
    // would agree with an empty history.
    EXPECT_EQ(applied.size(), static_cast<std::size_t>(kClients * kRunsEach))
        << "every run succeeds on an unloaded loopback server";
    std::multiset<std::string> stored;
    const json history = jsonOf({"config", "history", "db1:UD", "--json"});
    for (const json &version : history) stored.insert(version["entries"][0]["value"]);
    EXPECT_EQ(stored, applied);
    // Two versions under one number would collapse into one element here, and the count would fall
    // short of the history.
    std::set<long long> numbers;
    for (const json &version : history) numbers.insert(version["version"].get<long long>());
    EXPECT_EQ(numbers.size(), history.size()) << "version numbers are distinct";
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST_F(ServerTest, HangupReopensTheLog) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(loginAs("alice", kAdminPassword));
    const std::string log = path("server/access.log");
    // Renaming does not touch the open file: the server goes on writing to access.log.1 until the
    // signal makes it open the path anew.
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_TRUE(server_->sendSignal(SIGHUP));
    // The signal is handled beside the requests: ask until the new file appears.
    struct stat st {};
    // At most 50 waits of 100 ms, about five seconds.
    for (int i = 0; i < 50 && stat(log.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(stat(log.c_str(), &st), 0) << "no new log after SIGHUP";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Makes a request after the switch, whose line must go to the new file and not to the renamed
    // one.
    EXPECT_EQ(zcl({"user", "list"}).exitCode, 0);
    EXPECT_TRUE(Contains(logOnceItHas(log, "api/users"), "\"operation\":\"api/users\""));
    EXPECT_TRUE(Contains(readFile(log + ".1"), "\"operation\":\"api/login\""));
    EXPECT_TRUE(Lacks(readFile(log + ".1"), "api/users"));
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(readFile(log + ".1"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }();
    ASSERT_FALSE(lines.empty());
    // A line that was torn or mixed with another at the switch would not parse as a JSON object,
    // so each line of the old file is checked.
    for (const std::string &line : lines) {
        const json entry = json::parse(line, nullptr, false);
        ASSERT_TRUE(entry.is_object()) << line;
        for (const char *field : {"time", "user", "address", "operation", "status", "ms"})
            EXPECT_TRUE(entry.contains(field)) << field << " in " << line;
    }
}

}  // namespace
}  // namespace e2e

// Who may reach what: revoked and deleted users, passwords, user names, refused roles, the
// server's key at login.
namespace e2e {
namespace {

// An answer of the JSON API: the HTTP status and the document.
struct ApiAnswer {
    // Stays 0 when the answer does not start with an HTTP/1.1 status line, for example when no
    // connection could be made.
    int status = 0;
    // Null when the answer has no end of headers, and a discarded value when the text is not JSON.
    // error() gives an empty string for both, as neither is an object.
    json body;
    std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
};

// POST /api/OPERATION with `arguments`, and `authorization` as the Authorization header
// when it is given, on a connection of its own.
ApiAnswer apiCall(unsigned port, const std::string &operation, const json &arguments,
                  const std::string &authorization = "") {
    // Unlike post(), this takes the whole value of the Authorization header, so a test can send
    // other schemes or a broken one.
    const std::string body = arguments.dump();
    const std::string answer =
        exchange(port,
                 "POST /api/" + operation +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
                     "application/json\r\n" +
                     (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                 std::chrono::seconds(30));
    ApiAnswer out;
    // The first 9 characters are "HTTP/1.1 ", and atoi stops at the blank after the number:
    // "HTTP/1.1 401 Unauthorized" gives 401.
    if (answer.compare(0, 9, "HTTP/1.1 ") == 0) out.status = std::atoi(answer.c_str() + 9);
    const std::size_t start = answer.find("\r\n\r\n");
    if (start != std::string::npos)
        out.body = json::parse(answer.substr(start + 4), nullptr, false);
    return out;
}

std::string bearer(const std::string &token) { return "Bearer " + token; }

// A node-status lookup in a SOAP envelope, as a command's first request travels.
std::string soapLookup(const std::string &token) {
    // The statement names no managed system, so the lookup works whatever the store holds, and its
    // status depends on the token.
    return post("/soap", "application/soap+xml", token,
                "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body>"
                "<r:request xmlns:r=\"urn:zcl:request\">SELECT NODE FROM Z9SRV.INODESTS"
                "</r:request></e:Body></e:Envelope>");
}

// Adds users beside alice without disturbing her session. apiLogin gives a token and writes no
// client file, while loginOf runs zcl in a configuration folder of the user's own. A plain zcl()
// call goes on as alice, which addLogin relies on, since adding a login takes an admin.
class AccessTest : public RemoteTest {
protected:
    // The token of a login of `user` through the API, as a script makes it.
    std::string apiLogin(const std::string &user, const std::string &password) {
        const ApiAnswer a = apiCall(port(), "login", {{"user", user}, {"password", password}});
        EXPECT_EQ(a.status, 200) << a.body.dump();
        // The body is looked into after a success only, as a refused login has no result to take a
        // token from.
        return a.status == 200 ? a.body["result"].value("token", "") : "";
    }
    // zcl as `user` would run it: a configuration folder (and session) of its own.
    std::vector<std::string> as(const std::string &user) {
        return {"XDG_CONFIG_HOME=" + path(user + "-config")};
    }
    ProcessResult loginOf(const std::string &user, const std::string &password) {
        return zcl({"login", "--server", url(), "--user", user}, password + "\n", as(user));
    }
    void addLogin(const std::string &user, const std::string &password,
                  const std::string &role = "operator") {
        const ProcessResult r = zcl({"user", "add", user, "--role", role}, password + "\n");
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
};

// Two admins adding one login at once: one wins, the other is refused, and no password is
// replaced behind the winner's back.
TEST_F(AccessTest, ConcurrentAddsOfOneLoginLeaveTheWinnersPassword) {
    const std::string token = apiLogin("alice", kAdminPassword);
    constexpr int kAdders = 8;
    std::vector<int> statuses(kAdders);
    std::vector<std::thread> adders;
    for (int i = 0; i < kAdders; ++i)
        adders.emplace_back([&, i] {
            // Each thread writes its own element, so the statuses need no lock. The passwords
            // differ by thread, which lets the login at the end tell whose was kept.
            statuses[static_cast<std::size_t>(i)] =
                apiCall(port(), "addLogin",
                        {{"user", "dave"},
                         {"role", "operator"},
                         {"password", "Dave-pw-" + std::to_string(i)}},
                        bearer(token))
                    .status;
        });
    for (std::thread &t : adders) t.join();
    int winner = -1, refused = 0;
    for (int i = 0; i < kAdders; ++i) {
        if (statuses[static_cast<std::size_t>(i)] == 200) {
            EXPECT_EQ(winner, -1) << "two adds of one login succeeded";
            winner = i;
        } else {
            // The losers have to be told of the conflict; any other failure would mean that the
            // adds got in each other's way.
            EXPECT_EQ(statuses[static_cast<std::size_t>(i)], 409);
            ++refused;
        }
    }
    ASSERT_NE(winner, -1);
    EXPECT_EQ(refused, kAdders - 1);
    EXPECT_EQ(apiCall(port(), "login",
                      {{"user", "dave"}, {"password", "Dave-pw-" + std::to_string(winner)}})
                  .status,
              200)
        << "the winner's password is the one kept";
}

// A store whose zcl-server of schema version 5 kept the logins in a table of its own:
// the server of today takes it as it is, its logins rows of the store from then on.
TEST_F(AccessTest, LoginsOfAnOlderServersStoreAreKept) {
    ASSERT_NO_FATAL_FAILURE(addLogin("bob", "Bob-pw-1"));
    // The server must not have the store open while its tables are rebuilt.
    stopServer();
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(serverStore().c_str(), &db), SQLITE_OK);
    // The table as that server made it, with the rows it kept; the store's schema 5.
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE TABLE KEPT AS SELECT * FROM ZCLLOGINS; DROP TABLE ZCLLOGINS;"
                           "CREATE TABLE IF NOT EXISTS ZCLLOGINS (NAME TEXT PRIMARY KEY NOT NULL,"
                           " HASH TEXT NOT NULL, CHANGED TEXT NOT NULL);"
                           "INSERT INTO ZCLLOGINS SELECT * FROM KEPT; DROP TABLE KEPT;"
                           "UPDATE ZCLSCHEMA SET VERSION = 5; PRAGMA user_version = 5",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    ASSERT_NO_FATAL_FAILURE(startServer());
    // The right password is accepted and a wrong one refused, so the password hash came through
    // the update intact.
    EXPECT_EQ(apiCall(port(), "login", {{"user", "bob"}, {"password", "Bob-pw-1"}}).status, 200);
    EXPECT_EQ(apiCall(port(), "login", {{"user", "bob"}, {"password", "Bob-pw-2"}}).status, 401);
    // Sessions ended with the stopped server, so alice needs a new one before zcl can go on as
    // her.
    ASSERT_NO_FATAL_FAILURE(loginAs("alice", kAdminPassword));
    const ProcessResult again = zcl({"user", "add", "bob", "--role", "operator"}, "Bob-pw-3\n");
    EXPECT_EQ(again.exitCode, 3) << again.out;
    EXPECT_TRUE(Contains(again.err, "has a login already"));
    sqlite3_stmt *version = nullptr;
    // The running server has the store open, so it is looked at through a read-only connection.
    ASSERT_EQ(sqlite3_open_v2(serverStore().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_prepare_v2(db, "SELECT VERSION FROM ZCLSCHEMA", -1, &version, nullptr);
    EXPECT_EQ(sqlite3_step(version), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(version, 0), 6) << "updated by the server's first open";
    sqlite3_finalize(version);
    sqlite3_close(db);
}

// A login and its role are added in one transaction of the store: when the store cannot
// write the role (a trigger in the store file refuses it), no login is left behind either,
// though nothing could delete one (a second trigger refuses that, as a crash would leave
// it), and the name can be added once the store takes it.
TEST_F(AccessTest, ALoginIsAddedWithItsRoleOrNotAtAll) {
    const std::string token = apiLogin("alice", kAdminPassword);
    auto inTheStoreFile = [&](const std::string &sql) {
        sqlite3 *db = nullptr;
        // An ASSERT leaves the lambda only, not the test. The callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop there as well.
        ASSERT_EQ(sqlite3_open(serverStore().c_str(), &db), SQLITE_OK);
        // The server has the same file open, so a lock it holds for a moment is waited for, up to
        // five seconds, instead of failing the test.
        sqlite3_busy_timeout(db, 5000);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    auto loginRowsOf = [&](const std::string &user) {
        sqlite3 *db = nullptr;
        sqlite3_stmt *count = nullptr;
        EXPECT_EQ(sqlite3_open_v2(serverStore().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_prepare_v2(db, "SELECT count(*) FROM ZCLLOGINS WHERE NAME = ?1", -1, &count,
                           nullptr);
        sqlite3_bind_text(count, 1, user.c_str(), -1, SQLITE_TRANSIENT);
        // -1 stands for a query that gave no row, so a failed query cannot pass for "no logins".
        const long long rows =
            sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
        sqlite3_finalize(count);
        sqlite3_close(db);
        return rows;
    };
    const json frank = {{"user", "frank"}, {"role", "operator"}, {"password", "Frank-pw-1"}};
    // The second trigger tells a transaction from a clean-up: a server that stored the login first
    // and deleted it after the role failed would be stopped at the delete, and the row would stay.
    // Undoing the whole transaction fires no delete trigger, so only that leaves no row.
    ASSERT_NO_FATAL_FAILURE(
        inTheStoreFile("CREATE TRIGGER REFUSEFRANK BEFORE INSERT ON ZCLUSERS WHEN NEW.NAME ="
                       " 'frank' BEGIN SELECT RAISE(ABORT, 'no role for frank'); END;"
                       "CREATE TRIGGER KEEPFRANK BEFORE DELETE ON ZCLLOGINS WHEN OLD.NAME ="
                       " 'frank' BEGIN SELECT RAISE(ABORT, 'frank stays'); END"));
    const ApiAnswer refused = apiCall(port(), "addLogin", frank, bearer(token));
    EXPECT_EQ(refused.status, 422) << refused.body.dump();
    // The text of the trigger's RAISE reaches the client, which shows that the refusal came from
    // the role's insert and not from an earlier check.
    EXPECT_TRUE(Contains(refused.error(), "no role for frank")) << refused.error();
    EXPECT_EQ(loginRowsOf("frank"), 0) << "no login without its role";
    EXPECT_EQ(apiCall(port(), "login", {{"user", "frank"}, {"password", "Frank-pw-1"}}).status,
              401);
    EXPECT_FALSE(Contains(zcl({"user", "list", "--json"}).out, "frank"));

    ASSERT_NO_FATAL_FAILURE(inTheStoreFile("DROP TRIGGER REFUSEFRANK; DROP TRIGGER KEEPFRANK"));
    // The very same request as before, so nothing of the refused attempt may still hold the name.
    const ApiAnswer added = apiCall(port(), "addLogin", frank, bearer(token));
    EXPECT_EQ(added.status, 200) << added.body.dump();
    EXPECT_EQ(loginRowsOf("frank"), 1);
    EXPECT_EQ(apiCall(port(), "login", {{"user", "frank"}, {"password", "Frank-pw-1"}}).status,
              200);
    EXPECT_TRUE(Contains(zcl({"user", "list", "--json"}).out, "\"frank\""));
}

// However a user loses their role (zcl user revoke, zcl user delete, or the role taken out
// of the store file), every session of theirs ends at once: no read, no SOAP request, and
// no new login while the role is missing. The admin's own session goes on.
TEST_F(AccessTest, UsersWhoLoseTheirRoleLoseTheirSessionsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(importTopology());
    auto takeOutOfTheStoreFile = [&](const std::string &user) {
        sqlite3 *db = nullptr;
        sqlite3_stmt *remove = nullptr;
        ASSERT_EQ(sqlite3_open(serverStore().c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_prepare_v2(db, "DELETE FROM ZCLUSERS WHERE NAME = ?1", -1, &remove, nullptr);
        sqlite3_bind_text(remove, 1, user.c_str(), -1, SQLITE_TRANSIENT);
        // SQLITE_DONE says that the statement ran, not that a row was deleted; the refused
        // requests below show that the role is gone.
        EXPECT_EQ(sqlite3_step(remove), SQLITE_DONE);
        sqlite3_finalize(remove);
        sqlite3_close(db);
    };
    struct Case {
        const char *user;
        std::vector<std::string> command;  // zcl's, run by alice; none: the store file
        const char *said;
        const char *loginRefusal;
    };
    // One user for each way to lose a role. The deleted user is told of a wrong name or password,
    // as an unknown one would be, while the other two still have a login and are told that the
    // role is missing.
    const Case cases[] = {
        {"carol",
         {"user", "revoke", "carol"},
         "Their sessions ended",
         "'carol' has no role in this store"},
        {"dave", {"user", "delete", "dave"}, "was deleted", "wrong user name or password"},
        {"erin", {}, "", "'erin' has no role in this store"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        const std::string password = std::string(c.user) + "-Pw-1";
        ASSERT_NO_FATAL_FAILURE(addLogin(c.user, password));
        // Each user gets two sessions, an API token here and a session of zcl on the next line,
        // and both have to end.
        const std::string token = apiLogin(c.user, password);
        ASSERT_EQ(loginOf(c.user, password).exitCode, 0);
        // The token works for the API and for SOAP before the role is taken away, so the 401
        // answers below can only come from its loss.
        ASSERT_EQ(apiCall(port(), "whoami", json::object(), bearer(token)).status, 200);
        ASSERT_TRUE(Contains(statusLine(exchange(port(), soapLookup(token), kLimit)), "200"));

        if (c.command.empty()) {
            takeOutOfTheStoreFile(c.user);
        } else {
            const ProcessResult r = zcl(c.command);
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_TRUE(Contains(r.out + r.err, c.said));
        }
        // SOAP first: a role taken out of the file has ended no session yet.
        EXPECT_TRUE(Contains(statusLine(exchange(port(), soapLookup(token), kLimit)), "401"));
        for (const char *operation : {"whoami", "listSystems", "users", "history"}) {
            SCOPED_TRACE(operation);
            const ApiAnswer a = apiCall(port(), operation, {{"node", "db1:UD"}}, bearer(token));
            EXPECT_EQ(a.status, 401) << a.body.dump();
        }
        const ProcessResult list = zcl({"system", "list"}, "", as(c.user));
        EXPECT_EQ(list.exitCode, 3) << list.out;
        EXPECT_TRUE(Contains(list.err, "run zcl login"));
        // The password is still the right one, so it is the missing role or login that refuses it.
        const ProcessResult again = loginOf(c.user, password);
        EXPECT_EQ(again.exitCode, 2) << again.out;
        EXPECT_TRUE(Contains(again.err, c.loginRefusal));
    }
    EXPECT_EQ(zcl({"system", "list"}).exitCode, 0) << "alice's session goes on";
    // A revoked login is disabled, not gone: a new grant enables its password again. A
    // deleted one is gone: the name can be given a new login.
    ASSERT_EQ(zcl({"user", "grant", "carol"}).exitCode, 0);
    EXPECT_EQ(loginOf("carol", "carol-Pw-1").exitCode, 0);
    ASSERT_NO_FATAL_FAILURE(addLogin("dave", "dave-Pw-2"));
    // The new login has nothing of the deleted one: the old password stays refused, and the new
    // one works.
    EXPECT_EQ(loginOf("dave", "dave-Pw-1").exitCode, 2);
    EXPECT_EQ(loginOf("dave", "dave-Pw-2").exitCode, 0);
    // Deleting needs a login to delete, and the last admin keeps theirs.
    const ProcessResult none = zcl({"user", "delete", "nobody"});
    EXPECT_EQ(none.exitCode, 3);
    EXPECT_TRUE(Contains(none.err, "'nobody' has no login"));
    const ProcessResult last = zcl({"user", "delete", "alice"});
    EXPECT_EQ(last.exitCode, 4) << last.err;
    EXPECT_TRUE(Contains(last.err, "last admin"));
    // The refused deletion has left alice's login as it was.
    EXPECT_EQ(loginOf("alice", kAdminPassword).exitCode, 0);
}

// One's own password changes only with the current one; an admin resets another user's,
// which ends that user's sessions; a session cannot guess the current password freely.
TEST_F(AccessTest, PasswordChangesNeedTheCurrentOneAndResetsEndTheUsersSessions) {
    const std::string token = sessionToken();
    struct Case {
        const char *name, *operation;
        json arguments;
        int status;
        const char *error;
    };
    // Each case is refused for a reason of its own, and all use the same token. None may end that
    // session, or the cases after it would get 401 instead of their own status.
    const Case cases[] = {
        {"no current password",
         "setPassword",
         {{"password", "New-pw-1"}},
         400,
         "'currentPassword'"},
        {"a wrong current password",
         "setPassword",
         {{"currentPassword", "wrong-1"}, {"password", "New-pw-1"}},
         403,
         "the current password is wrong"},
        {"another user's",
         "setPassword",
         {{"user", "bob"},
          {"currentPassword", std::string(kAdminPassword)},
          {"password", "New-pw-1"}},
         403,
         "resetPassword"},
        {"one's own reset",
         "resetPassword",
         {{"user", "alice"}, {"password", "New-pw-1"}},
         403,
         "with the current one"},
        {"a reset of no login",
         "resetPassword",
         {{"user", "nobody"}, {"password", "New-pw-1"}},
         404,
         "has no login"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ApiAnswer a = apiCall(port(), c.operation, c.arguments, bearer(token));
        EXPECT_EQ(a.status, c.status) << a.body.dump();
        EXPECT_TRUE(Contains(a.error(), c.error));
    }
    EXPECT_EQ(apiCall(port(), "whoami", json::object(), bearer(token)).status, 200)
        << "no refusal ended the session";

    // zcl user passwd asks for the current password first.
    const ProcessResult wrong = zcl({"user", "passwd", "alice"}, "wrong-2\nAdmin-pw-2\n");
    EXPECT_EQ(wrong.exitCode, 3) << wrong.out;
    EXPECT_TRUE(Contains(wrong.err, "the current password is wrong"));
    const ProcessResult own =
        zcl({"user", "passwd", "alice"}, std::string(kAdminPassword) + "\nAdmin-pw-2\n");
    EXPECT_EQ(own.exitCode, 0) << own.err;
    EXPECT_TRUE(Contains(own.out + own.err, "your other sessions ended"));
    // The old password no longer works. This refusal also counts as a failed login, which matters
    // for the guesses further down.
    EXPECT_EQ(login("alice", kAdminPassword).exitCode, 2);
    ASSERT_NO_FATAL_FAILURE(loginAs("alice", "Admin-pw-2"));

    // An operator resets nobody's password; an admin's reset ends the user's sessions.
    ASSERT_NO_FATAL_FAILURE(addLogin("bob", "Bob-pw-1"));
    ASSERT_EQ(loginOf("bob", "Bob-pw-1").exitCode, 0);
    // Bob is an operator, so the token is valid and the 403 is about his role.
    const ApiAnswer byBob =
        apiCall(port(), "resetPassword", {{"user", "alice"}, {"password", "Stolen-pw-1"}},
                bearer(apiLogin("bob", "Bob-pw-1")));
    EXPECT_EQ(byBob.status, 403) << byBob.body.dump();
    const ProcessResult reset = zcl({"user", "passwd", "bob"}, "Bob-pw-2\n");
    EXPECT_EQ(reset.exitCode, 0) << reset.err;
    EXPECT_TRUE(Contains(reset.out + reset.err, "the user's sessions ended"));
    // Bob's own folder still has the session file of his login, so the refusal comes from the
    // server, where the reset ended that session.
    const ProcessResult ended = zcl({"system", "list"}, "", as("bob"));
    EXPECT_EQ(ended.exitCode, 3) << ended.out;
    EXPECT_TRUE(Contains(ended.err, "run zcl login"));
    // The new password first: the address's failed logins so far (alice's above) count
    // toward its wait as well, and one more would make even the right password wait.
    ASSERT_EQ(loginOf("bob", "Bob-pw-2").exitCode, 0);
    EXPECT_EQ(loginOf("bob", "Bob-pw-1").exitCode, 2);

    // Wrong current passwords count as failed logins: soon even the right one waits. The
    // server's clock is held back, so that the wait cannot run out on a slow machine.
    const std::string bobToken =
        json::parse(readFile(path("bob-config/zcl/session")), nullptr, false).value("token", "");
    // Sends the guess with bob's live session: the limit must hold for someone who is logged in
    // already.
    auto change = [&](const char *current) {
        return apiCall(port(), "setPassword",
                       {{"currentPassword", current}, {"password", "Bob-pw-3"}}, bearer(bobToken));
    };
    int guesses = 0;
    // Goes on until the first 429 or eight guesses; guesses counts the answers that were 403.
    // Without a limit on the server the loop would end at 8 and fail the check below.
    for (ApiAnswer a; guesses < 8 && (a = change("guess")).status != 429; ++guesses)
        EXPECT_EQ(a.status, 403) << a.body.dump();
    EXPECT_LE(guesses, 4) << "slowed down after the free failures";
    // Five minutes back, so the end of the wait lies further off than the test can take.
    advanceServerClock(-300);
    EXPECT_EQ(change("Bob-pw-2").status, 429);
    // Ten minutes ahead ends the wait but stays within the 30 minutes of idle time, so bob's
    // session is still alive for the last change.
    advanceServerClock(10 * 60);
    EXPECT_EQ(change("Bob-pw-2").status, 200);
    EXPECT_EQ(loginOf("bob", "Bob-pw-3").exitCode, 0);
}

// One name, one user: a name beside the rule, or one that differs from a user's only by
// case, is refused alike by the server's login, addLogin and grant and by zcl, and nothing
// is added.
TEST_F(AccessTest, UserNamesFollowOneRuleOnEveryPath) {
    struct Case {
        std::string name;
        int login, addLogin, grant;  // HTTP statuses
        int zclAdd, zclLogin;        // exit statuses
        const char *reason;
    };
    // All but the last break the rule and get 400 from the server and 1 from zcl. "Alice" keeps to
    // it, so she is treated as an unknown login (401) and as a conflict when added (409). 65
    // letters are one more than allowed. The hex escape ends before "lice", as l is no hexadecimal
    // digit.
    const Case cases[] = {
        {" alice", 400, 400, 400, 1, 1, "a blank"},
        {"alice ", 400, 400, 400, 1, 1, "a blank"},
        {"al ice", 400, 400, 400, 1, 1, "a blank"},
        {"\xd0\xb0lice", 400, 400, 400, 1, 1, "non-ASCII"},  // a Cyrillic a
        {"al'ice", 400, 400, 400, 1, 1, "a single quote"},
        {"-alice", 400, 400, 400, 1, 1, "starts with '-'"},
        {std::string(65, 'a'), 400, 400, 400, 1, 1, "longer than 64"},
        // Letters of the rule: no such login, and no second user beside alice.
        {"Alice", 401, 409, 422, 3, 2, "differs only by case"},
    };
    const std::string token = sessionToken();
    const json usersBefore = jsonOf({"user", "list", "--json"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ApiAnswer login =
            apiCall(port(), "login", {{"user", c.name}, {"password", std::string(kAdminPassword)}});
        EXPECT_EQ(login.status, c.login) << login.body.dump();
        // A login refused with 401 gives no reason, so the text is checked for names that break
        // the rule.
        if (c.login == 400) {
            EXPECT_TRUE(Contains(login.error(), c.reason));
        }
        const ApiAnswer add = apiCall(
            port(), "addLogin", {{"user", c.name}, {"role", "operator"}, {"password", "Pw-of-1"}},
            bearer(token));
        EXPECT_EQ(add.status, c.addLogin) << add.body.dump();
        EXPECT_TRUE(Contains(add.error(), c.reason));
        const ApiAnswer grant =
            apiCall(port(), "grant", {{"user", c.name}, {"role", "admin"}}, bearer(token));
        EXPECT_EQ(grant.status, c.grant) << grant.body.dump();
        EXPECT_TRUE(Contains(grant.error(), c.reason));

        // "--" ends the options. Without it "-alice" would be read as an option and not as the
        // name to refuse.
        const ProcessResult zclAdd =
            zcl({"user", "add", "--role", "operator", "--", c.name}, "Pw-of-1\n");
        EXPECT_EQ(zclAdd.exitCode, c.zclAdd) << zclAdd.out;
        EXPECT_TRUE(Contains(zclAdd.err, c.reason));
        const ProcessResult zclGrant = zcl({"user", "grant", "--", c.name});
        // grant ends with the same exit status as add for each of these names, so the table has
        // one column for both.
        EXPECT_EQ(zclGrant.exitCode, c.zclAdd) << zclGrant.out;
        EXPECT_TRUE(Contains(zclGrant.err, c.reason));
        // Runs in a folder named after the user, so alice's session, which the calls before and
        // after it need, is not replaced.
        EXPECT_EQ(loginOf(c.name, kAdminPassword).exitCode, c.zclLogin);
    }
    EXPECT_EQ(jsonOf({"user", "list", "--json"}), usersBefore) << "nobody was added";
}

// An operator refused an admin operation gets 403 from every one of them, and nothing
// changes; the scheme of "Authorization: Bearer TOKEN" is read in any case.
TEST_F(AccessTest, RefusedRolesGet403EverywhereAndTheSchemeIsCaseInsensitive) {
    ASSERT_NO_FATAL_FAILURE(importTopology());
    ASSERT_NO_FATAL_FAILURE(addLogin("carol", "Carol-pw-1"));
    const std::string carol = bearer(apiLogin("carol", "Carol-pw-1"));
    // The systems and the users are noted before the refused calls and compared afterwards, so a
    // change made in spite of a 403 would show.
    const std::string systemsBefore = zcl({"system", "list", "--json"}).out;
    const json usersBefore = jsonOf({"user", "list", "--json"});
    // Most of these would do lasting harm if they went through, such as revoking or deleting
    // alice, so a role check that came after the change would be noticed below.
    const std::pair<const char *, json> adminOnly[] = {
        {"addSystems", {{"systems", json::array()}, {"users", {"mallory"}}}},
        {"removeSystem", {{"node", "db1:UD"}, {"purge", true}}},
        {"setOnline", {{"node", "db1:RD"}, {"online", "N"}}},
        {"grant", {{"user", "carol"}, {"role", "admin"}}},
        {"revoke", {{"user", "alice"}}},
        {"addLogin", {{"user", "mallory"}, {"role", "admin"}, {"password", "Mallory-pw-1"}}},
        {"resetPassword", {{"user", "alice"}, {"password", "Stolen-pw-1"}}},
        {"deleteLogin", {{"user", "alice"}}},
    };
    for (const auto &[operation, arguments] : adminOnly) {
        SCOPED_TRACE(operation);
        const ApiAnswer a = apiCall(port(), operation, arguments, carol);
        EXPECT_EQ(a.status, 403) << a.body.dump();
        EXPECT_TRUE(
            Contains(a.error(), "this needs the admin role; user \"carol\" is an operator"));
    }
    EXPECT_EQ(zcl({"system", "list", "--json"}).out, systemsBefore);
    EXPECT_EQ(jsonOf({"user", "list", "--json"}), usersBefore);
    // Alice still logs in with her old password, so neither the reset nor the deletion took
    // effect.
    EXPECT_EQ(login("alice", kAdminPassword).exitCode, 0);

    // Cuts off the 7 characters of "Bearer " that bearer() put in front.
    const std::string token = carol.substr(7);
    // The scheme may be written in any case and followed by more than one blank. Another scheme,
    // no blank, no scheme and no token are each refused with 401.
    const struct {
        std::string authorization;
        int status;
    } schemes[] = {
        {"Bearer " + token, 200},
        {"bearer " + token, 200},
        {"BEARER " + token, 200},
        {"Bearer  " + token, 200},
        {"Basic " + token, 401},
        {"Bearer" + token, 401},
        {token, 401},
        {"Bearer ", 401},
    };
    for (const auto &s : schemes) {
        SCOPED_TRACE(s.authorization);
        EXPECT_EQ(apiCall(port(), "listSystems", json::object(), s.authorization).status, s.status);
    }
}

// A login takes the password sealed to the server's key (as zcl sends it) or in clear (as
// a script may); a box sealed to another key is refused unread.
TEST_F(AccessTest, LoginsTakeThePasswordSealedToTheServersKey) {
    // Asked without a session, because a client needs this key before it can log in.
    const ApiAnswer key = apiCall(port(), "serverKey", json::object());
    ASSERT_EQ(key.status, 200) << key.body.dump();
    const std::string serverKey = key.body["result"].value("serverKey", "");
    const json known = json::parse(readFile(path("config/zcl/known_servers")), nullptr, false);
    EXPECT_EQ(known.value(url(), ""), serverKey) << "the key zcl login pinned";

    // CRY_SealTo sets the key that the following CRY_Encrypt seals to, and the call with nullptr
    // takes the setting back, so one call does not affect the next. The password comes by value
    // because CRY_Encrypt wants a pointer to writable text.
    auto sealedTo = [](const unsigned char *publicKey, std::string password) {
        char *sealed = nullptr;
        int length = 0;
        EXPECT_EQ(CRY_SealTo(publicKey), CRY_OK);
        EXPECT_EQ(CRY_Encrypt(&password[0], static_cast<int>(password.size()), &sealed, &length,
                              "default", "default"),
                  CRY_OK);
        CRY_SealTo(nullptr);
        // The library allocated the box, so it is copied into a string before CRY_Free gives it
        // back.
        const std::string text(sealed, static_cast<std::size_t>(length));
        CRY_Free(sealed);
        return text;
    };
    // The public halves of the server's key file and of another one.
    unsigned char serverBytes[CRY_PUBLIC_KEY_BYTES], otherBytes[CRY_PUBLIC_KEY_BYTES];
    // The second key file is made first, and then the public half of each file is read into its
    // array, to seal to below.
    ASSERT_EQ(CRY_CreateKeyFile(path("other.sealkey").c_str()), CRY_OK);
    ASSERT_EQ(CRY_OpenSealedWith(path("other.sealkey").c_str(), otherBytes), CRY_OK);
    ASSERT_EQ(CRY_OpenSealedWith((serverStore() + ".sealkey").c_str(), serverBytes), CRY_OK);
    CRY_OpenSealedWith(nullptr, otherBytes);
    // The boxes are made while this table is built, before the first request goes out. One that
    // the server cannot open is a bad request (400), while one that opens to a wrong password is a
    // failed login (401).
    const struct {
        const char *name;
        json arguments;
        int status;
    } cases[] = {
        {"sealed to the server's key",
         {{"user", "alice"}, {"sealedPassword", sealedTo(serverBytes, kAdminPassword)}},
         200},
        {"in clear", {{"user", "alice"}, {"password", std::string(kAdminPassword)}}, 200},
        {"sealed to another key",
         {{"user", "alice"}, {"sealedPassword", sealedTo(otherBytes, kAdminPassword)}},
         400},
        {"not sealed at all",
         {{"user", "alice"}, {"sealedPassword", std::string(kAdminPassword)}},
         400},
        {"the wrong password, sealed",
         {{"user", "alice"}, {"sealedPassword", sealedTo(serverBytes, "wrong-1")}},
         401},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ApiAnswer a = apiCall(port(), "login", c.arguments);
        EXPECT_EQ(a.status, c.status) << a.body.dump();
    }
    EXPECT_TRUE(Lacks(serverLog(), kAdminPassword));
}

// A relative --ca-file is kept as the absolute path it named at login: a later command in
// another folder trusts the same certificate, not that folder's file of the same name.
TEST_F(ServerTest, RelativeCaFileIsKeptAsAnAbsolutePath) {
    ASSERT_NO_FATAL_FAILURE(startServer({}, true));
    mkdir(path("here").c_str(), 0700);
    mkdir(path("elsewhere").c_str(), 0700);
    // The two files share a name but not their content, so the outcome of the second command tells
    // which one zcl used.
    std::ofstream(path("here/ca.pem")) << readFile(caFile());
    std::ofstream(path("elsewhere/ca.pem")) << "not a certificate\n";
    auto inFolder = [&](const std::string &folder, const std::vector<std::string> &args,
                        const std::string &input) {
        // sh puts the first word after the script into $0, here the folder, and the rest into $@,
        // so nothing has to be quoted by hand. With exec, zcl takes the shell's place, and the
        // input and exit status are its own.
        std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", path(folder),
                                      ZCL_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, environment({}), input, kLimit);
    };
    const ProcessResult in =
        inFolder("here", {"login", "--server", url(), "--user", "alice", "--ca-file", "ca.pem"},
                 std::string(kAdminPassword) + "\n");
    ASSERT_EQ(in.exitCode, 0) << in.out << in.err;
    const json session = json::parse(readFile(path("config/zcl/session")), nullptr, false);
    EXPECT_EQ(session.value("caFile", ""), path("here") + "/ca.pem");
    // No --ca-file this time: a path kept as "ca.pem" would lead to the file here that is no
    // certificate, and the TLS connection would fail.
    const ProcessResult later = inFolder("elsewhere", {"system", "list"}, "");
    EXPECT_EQ(later.exitCode, 0) << later.out << later.err;
}

// API clients whose changes the writer commits in groups, the server killed outright
// while they run: every change answered stored is in the store after the restart, once,
// and no version number is missing or given twice.
TEST_F(AccessTest, KilledDuringGroupCommitsLosesNothingAnsweredStored) {
    ASSERT_NO_FATAL_FAILURE(importTopology());
    const std::string token = apiLogin("alice", kAdminPassword);
    // The OS agent of web1 runs, so that its Tessel agent's changes are stored.
    const ApiAnswer online =
        apiCall(port(), "setOnline", {{"node", "web1:QW"}, {"online", "Y"}}, bearer(token));
    ASSERT_EQ(online.status, 200) << online.body.dump();
    constexpr int kClients = 24, kMaxEach = 400;
    // One list for each client, which only its own thread fills; it is read after the threads have
    // been joined. The count shared by all threads is atomic.
    std::vector<std::vector<std::string>> stored(kClients);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < kMaxEach; ++i) {
                // Client and run number make each value unique, such as c3.17, so that the history
                // can show a lost or doubled change.
                const std::string value = "c" + std::to_string(c) + "." + std::to_string(i);
                const ApiAnswer a =
                    apiCall(port(), "deploy",
                            {{"request",
                              "SELECT RETVAL, RETMSGID, RETMSGPARM FROM QAR.QARDPLY WHERE "
                              "TARGETMSN = 'web1:PG' AND COMMAND = 'SETCONFIG' AND PGCONFIG = '" +
                                  value + "' AND CONTEXT = 'RESTART=N'"}},
                            bearer(token));
                // After the kill no connection can be made or the answer breaks off, so the status
                // is no longer 200 and the thread ends. It thus leaves at most one change whose
                // fate it does not know.
                if (a.status != 200) return;  // the server is gone
                if (a.body["result"]["change"].value("stored", false))
                    stored[static_cast<std::size_t>(c)].push_back(value);
                ++answered;
            }
        });
    // Waits for 24 * 10 = 240 answers, at most 3000 * 10 ms or about 30 seconds. The clients could
    // make 24 * 400 = 9600 changes, so the kill comes while they are still busy.
    for (int wait = 0; answered < kClients * 10 && wait < 3000; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(server_->sendSignal(SIGKILL));
    server_->finish(kLimit);
    server_.reset();
    // Joined after the kill, which is what ends the threads; their lists may be read from here on.
    for (std::thread &client : clients) client.join();
    std::size_t answeredStored = 0;
    for (const auto &values : stored) answeredStored += values.size();
    EXPECT_GE(answeredStored, static_cast<std::size_t>(kClients * 10));
    EXPECT_LT(answered.load(), kClients * kMaxEach) << "killed while the clients ran";

    const json history =
        jsonOf({"config", "history", "web1:PG", "--json"}, embeddedOnServerStore());
    ASSERT_TRUE(history.is_array()) << history.dump();
    std::map<std::string, int> times;
    for (std::size_t i = 0; i < history.size(); ++i) {
        // The history starts with version 1 and goes up by one, so the entry at index 0 has
        // version 1. A number left out or given twice shifts what follows and fails here.
        EXPECT_EQ(history[i]["version"].get<long long>(), static_cast<long long>(i + 1));
        ++times[history[i]["pgConfig"].get<std::string>()];
    }
    for (const auto &values : stored)
        for (const std::string &value : values) EXPECT_EQ(times[value], 1) << value;
    EXPECT_GE(history.size(), answeredStored) << "at most the changes under way besides";
    // Each client sends one request at a time, so at most 24 changes can have been stored without
    // their answer arriving.
    EXPECT_LE(history.size(), answeredStored + kClients);
}

// A change waits for the store on a change thread: the one request thread answers other
// requests meanwhile, and the change is stored once the store is free. Through the JSON
// API and through SOAP alike.
TEST_F(AccessTest, AChangeWaitingForTheStoreLeavesTheRequestThreadToOthers) {
    ASSERT_NO_FATAL_FAILURE(importTopology());
    stopServer();
    // With a single request thread, a change that waited on it would block all other requests,
    // which the reads below would notice.
    ASSERT_NO_FATAL_FAILURE(startServer({"--threads", "1"}));
    // Taken after the restart, since a token from before it would be unknown to the new server.
    const std::string token = apiLogin("alice", kAdminPassword);
    // A system that was never configured has no object as its result, which this turns into an
    // empty string for the comparison with before.
    const auto pgConfig = [&] {
        const ApiAnswer a = apiCall(port(), "currentConfig", {{"node", "web1:PG"}}, bearer(token));
        return a.body["result"].is_object() ? a.body["result"].value("pgConfig", "") : "";
    };
    const auto online = [&] {
        const ApiAnswer a = apiCall(port(), "findSystem", {{"node", "web1:QW"}}, bearer(token));
        return a.body["result"].value("online", "");
    };
    // The order counts: the first case puts web1:QW online, and without that the second one's
    // change to web1:PG would not be stored.
    const struct {
        const char *name;
        std::string request;
        std::function<std::string()> read;
        const char *before, *after;
    } cases[] = {
        {"JSON API",
         post("/api/setOnline", "application/json", token,
              json{{"node", "web1:QW"}, {"online", "Y"}}.dump()),
         online, "N", "Y"},
        {"SOAP",
         post("/soap", "application/soap+xml", token,
              "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body>"
              "<r:request xmlns:r=\"urn:zcl:request\">SELECT RETVAL, RETMSGID FROM QAR.QARDPLY"
              " WHERE TARGETMSN = 'web1:PG' AND COMMAND = 'SETCONFIG' AND PGCONFIG = 'soap1'"
              " AND CONTEXT = 'RESTART=N'</r:request></e:Body></e:Envelope>"),
         pgConfig, "", "soap1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Another process holds the store's write lock (for less than its busy wait).
        sqlite3 *other = nullptr;
        ASSERT_EQ(sqlite3_open(serverStore().c_str(), &other), SQLITE_OK);
        // BEGIN IMMEDIATE takes the write lock at once, without writing anything. Other
        // connections can still read the store, so the server can answer lookups but has to wait
        // with a change.
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        // The change is sent whole before the read is.
        const int changing = connectFrom("127.0.0.1", port());
        ASSERT_GE(changing, 0);
        // Taken in one send, so the whole change is on its way before the read opens its
        // connection.
        ASSERT_EQ(send(changing, c.request.data(), c.request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.request.size()));
        std::atomic<bool> answered{false};
        std::string change;
        // Reads in a thread of its own, since the answer cannot come before the lock is released
        // further down. The request asks for "Connection: close", so recv returns 0 once the
        // answer is complete.
        std::thread changer([&] {
            char buffer[4096];
            ssize_t n;
            while ((n = recv(changing, buffer, sizeof buffer, 0)) > 0)
                change.append(buffer, static_cast<std::size_t>(n));
            answered = true;
        });
        // Has to return while the lock is still held. A change kept on the request thread would
        // hold this read up until the store is free.
        EXPECT_EQ(c.read(), c.before);
        EXPECT_FALSE(answered) << "the change still waits for the store";
        // The lock has to go before the join: the changer thread ends when the change is answered,
        // and that takes a store it can write to.
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        changer.join();
        // Closed after the join, because the thread reads from this descriptor until then.
        close(changing);
        EXPECT_EQ(statusLine(change), "HTTP/1.1 200 OK") << change;
        EXPECT_EQ(c.read(), c.after);
    }
    EXPECT_TRUE(Contains(
        apiCall(port(), "history", {{"node", "web1:PG"}}, bearer(token)).body.dump(), "soap1"));
}

// The write path's options take numbers within their bounds; anything else is a usage
// error that names the option.
TEST_F(ServerTest, WritePathOptionsOutsideTheirBoundsAreUsageErrors) {
    // Three values lie outside their bounds and one, 8MiB, is not a plain number: the unit is
    // refused, not read as 8. Only --idle-engines may be 0.
    const struct {
        const char *option, *value, *bounds;
    } cases[] = {
        {"--group-writes", "0", "from 1 to 4096"},
        {"--group-bytes", "8MiB", "from 1 to 1073741824"},
        {"--change-threads", "0", "from 1 to 1024"},
        {"--idle-engines", "2000", "from 0 to 1024"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        // No store was made in this test, so the message about the option shows that it is checked
        // before a missing store can end the run.
        const ProcessResult r =
            server({"run", "--store", serverStore(), "--listen", "127.0.0.1:0", c.option, c.value});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, std::string(c.option) + " must be a number " + c.bounds))
            << r.err;
    }
}

}  // namespace
}  // namespace e2e
