// pgserver_test.cpp - two zcl-servers on one PostgreSQL database (a fresh database of the
// tests' cluster, pgcluster.h): what one stores the other serves, their versions make one
// history, an agent enrolled through one checks in to the other, a rollout started through
// one is driven by one of them, and a server with another key, a database without a store
// or a store file that others may read is refused with its reason. Waits poll, bounded in
// count; nothing asserts on time.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "pgcluster.h"
#include "server_fixture.h"

namespace e2e {
namespace {

using nlohmann::json;

class PostgresServers : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (!database_.available()) {
            if (database_.expected()) FAIL() << database_.why();
            GTEST_SKIP() << database_.why();
        }
        mkdir(path("server").c_str(), 0700);
        writeStoreFile(database_.uri(), 0600);
    }
    void writeStoreFile(const std::string &uri, mode_t mode) {
        std::ofstream(storeFile()) << uri << "\n";
        chmod(storeFile().c_str(), mode);
    }
    std::string storeFile() const { return path("server/store.uri"); }
    // The options every server of the database names alike.
    std::vector<std::string> shared(const std::string &storeKey = "") const {
        return {"--store-file", storeFile(),
                "--store-key",  storeKey.empty() ? path("server/key") : storeKey,
                "--seal-key",   path("server/seal.key")};
    }
    ProcessResult init() {
        std::vector<std::string> args{"init", "--admin", "alice"};
        const std::vector<std::string> names = shared();
        args.insert(args.end(), names.begin(), names.end());
        return server(args, std::string(kAdminPassword) + "\n");
    }
    // `zcl-server run` on the database; url() is its URL.
    void launch(const std::string &storeKey = "") {
        std::vector<std::string> argv{ZCL_SERVER_BINARY, "run", "--listen", "127.0.0.1:0"};
        const std::vector<std::string> names = shared(storeKey);
        argv.insert(argv.end(), names.begin(), names.end());
        ASSERT_NO_FATAL_FAILURE(launchServer(argv, environment({})));
    }
    ProcessResult runOnce(const std::string &storeKey = "") {
        std::vector<std::string> args{"run", "--listen", "127.0.0.1:0"};
        const std::vector<std::string> names = shared(storeKey);
        args.insert(args.end(), names.begin(), names.end());
        return server(args);
    }

    // Two servers on the database, each with `extra` options: first_ at firstUrl_, the
    // fixture's own (server_) at secondUrl_; alice logged in through the first.
    void launchTwo(const std::vector<std::string> &extra = {}) {
        const ProcessResult made = init();
        ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
        std::vector<std::string> argv{ZCL_SERVER_BINARY, "run", "--listen", "127.0.0.1:0"};
        const std::vector<std::string> names = shared();
        argv.insert(argv.end(), names.begin(), names.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_NO_FATAL_FAILURE(launchServer(argv, environment({})));
        first_ = std::move(server_);
        firstUrl_ = url();
        ASSERT_NO_FATAL_FAILURE(launchServer(argv, environment({})));
        secondUrl_ = url();
        ASSERT_NO_FATAL_FAILURE(loginThrough(firstUrl_));
    }
    void loginThrough(const std::string &serverUrl) {
        const ProcessResult r = zcl({"login", "--server", serverUrl, "--user", "alice"},
                                    std::string(kAdminPassword) + "\n");
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    void stopFirst() {
        ASSERT_TRUE(first_->sendSignal(SIGTERM));
        EXPECT_EQ(first_->finish(std::chrono::seconds(60)).exitCode, 0);
        first_.reset();
    }

    zcltest::PgDatabase database_;
    std::unique_ptr<Process> first_;
    std::string firstUrl_, secondUrl_;
};

TEST_F(PostgresServers, TwoServersServeOneStore) {
    const ProcessResult made = init();
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    EXPECT_TRUE(Contains(made.out, "postgresql database " + database_.name())) << made.out;
    ASSERT_NO_FATAL_FAILURE(launch());
    std::unique_ptr<Process> first = std::move(server_);
    const std::string firstUrl = url();
    ASSERT_NO_FATAL_FAILURE(launch());
    const std::string secondUrl = url();
    ASSERT_NE(firstUrl, secondUrl);

    const auto through = [&](const std::string &serverUrl) {
        const ProcessResult r = zcl({"login", "--server", serverUrl, "--user", "alice"},
                                    std::string(kAdminPassword) + "\n");
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    };
    const auto configure = [&](const std::string &port) {
        const ProcessResult r =
            zcl({"configuresystem", "-m", "db1:UD", "-p", "DB.Port=" + port, "-f"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    };
    ASSERT_NO_FATAL_FAILURE(through(firstUrl));
    const ProcessResult imported =
        zcl({"system", "import", std::string(ZCL_SOURCE_DIR) + "/examples/topology.json"});
    ASSERT_EQ(imported.exitCode, 0) << imported.out << imported.err;
    configure("1");
    const std::string listedFirst = zcl({"system", "list"}).out;

    ASSERT_NO_FATAL_FAILURE(through(secondUrl));
    EXPECT_EQ(zcl({"system", "list"}).out, listedFirst);
    configure("2");
    ASSERT_NO_FATAL_FAILURE(through(firstUrl));
    configure("3");
    const json history = jsonOf({"config", "history", "db1:UD", "--json"});
    ASSERT_TRUE(history.is_array()) << history.dump();
    ASSERT_EQ(history.size(), 3u) << history.dump();
    for (std::size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i]["version"], i + 1);
    // Each server numbered its change against the newest version, whoever stored it.
    for (std::size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i]["changed"], i ? 1 : 0);
    const json newest = jsonOf({"config", "show", "db1:UD", "--json"});
    ASSERT_EQ(newest["entries"].size(), 1u) << newest.dump();
    EXPECT_EQ(newest["entries"][0]["value"], "3");
    EXPECT_EQ(newest["version"], 3);

    ASSERT_TRUE(first->sendSignal(SIGTERM));
    EXPECT_EQ(first->finish(std::chrono::seconds(60)).exitCode, 0);
}

// An agent enrolled through the first server checks in to the second, gets the version
// stored through the first, and its receipts are seen through the first.
TEST_F(PostgresServers, AnAgentEnrolledThroughOneServerChecksInToTheOther) {
    ASSERT_NO_FATAL_FAILURE(launchTwo());
    const ProcessResult imported =
        zcl({"system", "import", std::string(ZCL_SOURCE_DIR) + "/examples/topology.json"});
    ASSERT_EQ(imported.exitCode, 0) << imported.out << imported.err;
    const ProcessResult token = zcl({"agent", "token", "db1"});
    ASSERT_EQ(token.exitCode, 0) << token.err;
    mkdir(path("agent").c_str(), 0700);
    std::ofstream(path("agent/token")) << token.out;
    const std::string state = path("agent/state"), config = path("agent/config");
    mkdir(config.c_str(), 0755);
    const ProcessResult enrolled = run({ZCL_AGENT_BINARY, "enroll", "--server", firstUrl_,
                                        "--token-file", path("agent/token"), "--state", state},
                                       environment({}), "", kLimit);
    ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
    const ProcessResult configured =
        zcl({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=5432", "-f"});
    ASSERT_EQ(configured.exitCode, 0) << configured.out << configured.err;

    // The agent's state names the server it enrolled with: it is moved to the second.
    json agent = json::parse(readFile(state + "/agent.json"));
    ASSERT_EQ(agent.value("server", ""), firstUrl_);
    agent["server"] = secondUrl_;
    std::ofstream(state + "/agent.json") << agent.dump();
    const ProcessResult once =
        run({ZCL_AGENT_BINARY, "run", "--once", "--state", state, "--config-dir", config},
            environment({}), "", kLimit);
    ASSERT_EQ(once.exitCode, 0) << once.out << once.err;
    EXPECT_EQ(readFile(config + "/db1:UD/prod.ini"), "[DB]\nPort = 5432\n");

    // What the second server recorded, seen through the first.
    const json status = jsonOf({"config", "status", "db1:UD", "--json"});
    ASSERT_EQ(status.size(), 1u) << status.dump();
    std::vector<std::string> steps;
    for (const json &s : status[0]["steps"]) steps.push_back(s["step"]);
    EXPECT_EQ(steps, (std::vector<std::string>{"stored", "fetched", "written"})) << status.dump();
    const json agents = jsonOf({"agent", "list", "--json"});
    ASSERT_EQ(agents.size(), 1u) << agents.dump();
    EXPECT_EQ(agents[0].value("host", ""), "db1");
    ASSERT_NO_FATAL_FAILURE(stopFirst());
}

// A rollout started through the first server is driven to its end by one of the two: each
// system stored once, and one lease, held by one of them.
TEST_F(PostgresServers, ARolloutStartedThroughOneServerIsDrivenByOneOfThem) {
    ASSERT_NO_FATAL_FAILURE(launchTwo({"--rollout-tick", "20"}));
    json systems =
        json::array({{{"node", "hub:YB"}, {"product", "YB"}, {"host", "hub"}, {"online", true}}});
    std::string names;
    for (int i = 1; i <= 6; ++i) {
        const std::string host = "db" + std::to_string(i);
        for (const char *product : {"RD", "UD"})
            systems.push_back({{"node", host + ":" + product},
                               {"product", product},
                               {"host", host},
                               {"online", true},
                               {"thruNode", "hub:YB"}});
        names += host + ":UD\n";
    }
    std::ofstream(path("topology.json")) << json{{"systems", systems}}.dump();
    std::ofstream(path("systems.txt")) << names;
    const ProcessResult imported = zcl({"system", "import", path("topology.json")});
    ASSERT_EQ(imported.exitCode, 0) << imported.out << imported.err;
    const ProcessResult started = zcl({"configuresystem", "--systems", path("systems.txt"), "-p",
                                       "LOG.Level=debug", "--batch", "2", "-f"});
    ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
    EXPECT_TRUE(Contains(started.out, "Rollout R1 started: 6 systems in 3 batches")) << started.out;

    ASSERT_NO_FATAL_FAILURE(loginThrough(secondUrl_));
    json shown = jsonOf({"rollout", "show", "R1", "--json"});
    for (int i = 0; i < 600 && shown.value("state", "") != "done"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        shown = jsonOf({"rollout", "show", "R1", "--json"});
    }
    ASSERT_EQ(shown.value("state", ""), "done") << shown.dump(1);
    ASSERT_EQ(shown["systems"].size(), 6u);
    for (const json &s : shown["systems"]) {
        SCOPED_TRACE(s.dump());
        EXPECT_EQ(s.value("state", ""), "reached");
        const json history = jsonOf({"config", "history", s.value("node", ""), "--json"});
        EXPECT_EQ(history.size(), 1u) << history.dump();
    }
    std::vector<std::string> holders;
    std::string why;
    ASSERT_TRUE(database_.run("SELECT HOLDER FROM ZCLLEASE", &holders, &why)) << why;
    ASSERT_EQ(holders.size(), 1u);
    const std::string firstPid = "/" + std::to_string(first_->pid()) + "/",
                      secondPid = "/" + std::to_string(server_->pid()) + "/";
    EXPECT_TRUE(Contains(holders[0], firstPid) || Contains(holders[0], secondPid))
        << holders[0] << " is neither " << firstPid << " nor " << secondPid;
    ASSERT_NO_FATAL_FAILURE(stopFirst());
}

TEST_F(PostgresServers, ServersThatCannotServeTheStoreSayWhy) {
    ProcessResult r = runOnce();
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "run zcl-server init")) << r.err;

    ASSERT_EQ(init().exitCode, 0);
    r = init();
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(Contains(r.err, "holds a store already; nothing changed")) << r.err;

    const ProcessResult keyMade = server({"init", "--store", path("other/store.db"), "--admin",
                                          "bob", "--store-key", path("other/key")},
                                         "pw\n");
    ASSERT_EQ(keyMade.exitCode, 0) << keyMade.err;
    r = runOnce(path("other/key"));
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(Contains(r.err, "is not the key of the store")) << r.err;
    std::vector<std::string> otherSeal{"run", "--listen", "127.0.0.1:0"};
    const std::vector<std::string> names = shared();
    otherSeal.insert(otherSeal.end(), names.begin(), names.end());
    *std::find(otherSeal.begin(), otherSeal.end(), path("server/seal.key")) =
        path("other/store.db.sealkey");
    r = server(otherSeal);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(Contains(r.err, "sealing key is not the one")) << r.err;

    writeStoreFile(database_.uri(), 0644);
    r = runOnce();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "may be read by other users")) << r.err;
    writeStoreFile(database_.uri(), 0600);
    const std::vector<std::string> plain{
        "run",         "--store",     database_.uri(),   "--listen",
        "127.0.0.1:0", "--store-key", path("server/key")};
    r = server(plain);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "needs --seal-key")) << r.err;
}

// A store file copied to the database: a server on it serves what zcl's embedded store
// held, logins and all.
TEST_F(PostgresServers, AStoreFileCopiedToTheDatabaseIsServedAsItWas) {
    const std::vector<std::string> embedded{"ZCL_STORE=" + serverStore(),
                                            "QAR_KEYFILE=" + path("server/key")};
    // The embedded store acts for the login of this process.
    const passwd *me = getpwuid(geteuid());
    ASSERT_TRUE(me && me->pw_name);
    const std::string admin = me->pw_name;
    const ProcessResult made =
        server({"init", "--store", serverStore(), "--admin", admin, "--store-key",
                path("server/key"), "--seal-key", path("server/seal.key")},
               std::string(kAdminPassword) + "\n");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string topology = std::string(ZCL_SOURCE_DIR) + "/examples/topology.json";
    const ProcessResult imported = zcl({"system", "import", topology}, "", embedded);
    ASSERT_EQ(imported.exitCode, 0) << imported.out << imported.err;
    ASSERT_EQ(
        zcl({"configuresystem", "-m", "db1:UD", "-p", "DB.Port=7", "-f"}, "", embedded).exitCode,
        0);
    const std::string listed = zcl({"system", "list"}, "", embedded).out;
    const std::string shown = zcl({"config", "show", "db1:UD"}, "", embedded).out;

    ProcessResult copied = server({"copy", "--from", serverStore(), "--to-file", storeFile(),
                                   "--store-key", path("server/key")});
    ASSERT_EQ(copied.exitCode, 0) << copied.out << copied.err;
    EXPECT_TRUE(Contains(copied.out, "postgresql database " + database_.name())) << copied.out;
    copied = server({"copy", "--from", serverStore(), "--to-file", storeFile(), "--store-key",
                     path("server/key")});
    EXPECT_EQ(copied.exitCode, 3);
    EXPECT_TRUE(Contains(copied.err, "not new")) << copied.err;

    std::vector<std::string> argv{ZCL_SERVER_BINARY, "run", "--listen", "127.0.0.1:0"};
    const std::vector<std::string> names = shared();
    argv.insert(argv.end(), names.begin(), names.end());
    ASSERT_NO_FATAL_FAILURE(launchServer(argv, environment({})));
    ASSERT_NO_FATAL_FAILURE(loginAs(admin, kAdminPassword));
    EXPECT_EQ(zcl({"system", "list"}).out, listed);
    EXPECT_EQ(zcl({"config", "show", "db1:UD"}).out, shown);
}

// zcl carries the SQLite engine only: a database store is refused, and no folder named
// after the scheme is made.
TEST_F(PostgresServers, ZclRefusesAStoreItDoesNotServe) {
    const ProcessResult r =
        zcl({"system", "list"}, "", {"ZCL_STORE=postgresql:///zcl?host=/nowhere"});
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "does not serve")) << r.err;
    struct stat st {};
    EXPECT_NE(stat("postgresql:", &st), 0);
    EXPECT_NE(stat(path("postgresql:").c_str(), &st), 0);
}

}  // namespace
}  // namespace e2e
