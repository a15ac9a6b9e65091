// pgserver_test.cpp - two zcl-servers on one PostgreSQL database (a fresh database of the
// tests' cluster, pgcluster.h): what one stores the other serves, their versions make one
// history, an agent enrolled through one checks in to the other, a rollout started through
// one is driven by one of them, and a server with another key, a database without a store
// or a store file that others may read is refused with its reason. Under load from many
// zcl processes at once every change reported stored is stored once, also when one server
// is killed; a database that goes away (a cluster of the test's own, stopped and started)
// is answered 503 and served again once it is back. Waits poll, bounded in count; nothing
// asserts on time.
#include <glob.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "loopback_http.h"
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
        // Each server's access log in a file of its own: a pipe nobody reads would fill.
        std::vector<std::string> argv{
            ZCL_SERVER_BINARY, "run",
            "--listen",        "127.0.0.1:0",
            "--log",           path("server/access." + std::to_string(++launched_) + ".log")};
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
    int launched_ = 0;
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

// ---- under load ----------------------------------------------------------------------

// What each zcl process of a load run did.
struct LoadRun {
    std::string value;  // the DB.Port it set
    int exitCode = -1;
    std::string err;
    nlohmann::json record;  // its one --json record, or null
};

class LoadedServers : public PostgresServers {
protected:
    // Both servers launched on the database, alice logged in to each (the second's
    // session in its own config folder), the topology imported.
    void SetUp() override {
        PostgresServers::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(init().exitCode, 0);
        for (int i = 0; i < 2; ++i) {
            ASSERT_NO_FATAL_FAILURE(launch());
            servers_.push_back(std::move(server_));
            ports_.push_back(port());
            const ProcessResult r = zcl({"login", "--server", url(), "--user", "alice"},
                                        std::string(kAdminPassword) + "\n", sessionOf(i));
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        }
        ASSERT_NO_FATAL_FAILURE(importTopology());
    }
    void TearDown() override {
        for (std::unique_ptr<Process> &server : servers_) {
            if (server->sendSignal(SIGTERM)) server->finish(std::chrono::seconds(60));
        }
        PostgresServers::TearDown();
    }
    // zcl's settings for server `i` (0 or 1).
    std::vector<std::string> sessionOf(int i) const {
        if (i == 0) return {};
        return {"XDG_CONFIG_HOME=" + path("second-server")};
    }
    // `clients` zcl processes at once, client c on server c % 2, each making `runs`
    // configure runs of db1:UD, run i of client c setting DB.Port to "<round>C<c>R<i>";
    // `afterEach` is called after every run.
    std::vector<std::vector<LoadRun>> load(
        int round, int clients, int runs, const std::function<void()> &afterEach = [] {}) {
        std::vector<std::vector<LoadRun>> done(static_cast<std::size_t>(clients));
        const std::vector<std::vector<std::string>> envs{environment(sessionOf(0)),
                                                         environment(sessionOf(1))};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                for (int i = 0; i < runs; ++i) {
                    const std::string value =
                        std::to_string(round) + "C" + std::to_string(c) + "R" + std::to_string(i);
                    const ProcessResult r = e2e::run({ZCL_BINARY, "configuresystem", "-m", "db1:UD",
                                                      "-p", "DB.Port=" + value, "-f", "--json"},
                                                     envs[c % 2], "", kLimit);
                    const json document = json::parse(r.out, nullptr, false);
                    done[static_cast<std::size_t>(c)].push_back(
                        {value, r.exitCode, r.err,
                         document.is_array() && document.size() == 1 ? document[0] : json()});
                    afterEach();
                }
            });
        for (std::thread &t : threads) t.join();
        return done;
    }
    // The DB.Port of each stored version of db1:UD, read through server `via`; the
    // versions must be numbered 1..N, each once.
    std::map<long long, std::string> storedValues(int via) {
        std::map<long long, std::string> values;
        const json history = jsonOf({"config", "history", "db1:UD", "--json"}, sessionOf(via));
        EXPECT_TRUE(history.is_array()) << history.dump();
        for (std::size_t i = 0; history.is_array() && i < history.size(); ++i) {
            const long long version = history[i]["version"];
            EXPECT_EQ(version, static_cast<long long>(i + 1)) << "numbered without gaps";
            for (const json &entry : history[i]["entries"])
                if (entry["section"] == "DB" && entry["entry"] == "Port")
                    values[version] = entry["value"];
        }
        return values;
    }
    // Every run that reported success is stored in the version it reported, and no value
    // is stored in two versions.
    static void expectReportedStoredOnce(const std::vector<std::vector<LoadRun>> &done,
                                         const std::map<long long, std::string> &stored) {
        std::map<std::string, int> copies;
        for (const auto &version : stored) ++copies[version.second];
        for (const auto &value : copies) EXPECT_EQ(value.second, 1) << value.first;
        for (const std::vector<LoadRun> &client : done)
            for (const LoadRun &r : client) {
                if (r.exitCode != 0) continue;
                SCOPED_TRACE(r.value);
                ASSERT_TRUE(r.record.contains("version")) << r.record.dump();
                const auto version = stored.find(r.record["version"].get<long long>());
                ASSERT_NE(version, stored.end());
                EXPECT_EQ(version->second, r.value) << "stored in the version it reported";
            }
    }

    std::vector<std::unique_ptr<Process>> servers_;
    std::vector<unsigned> ports_;
};

// Many clients over both servers, then many writers of one node: each run succeeds with
// no error shown, and its change is stored once, in a version of its own.
TEST_F(LoadedServers, EveryRunOverBothServersIsStoredOnce) {
    struct Case {
        const char *name;
        int clients, runs;
    };
    const Case cases[] = {{"32 clients", 32, 25}, {"16 writers of one node", 16, 8}};
    std::size_t total = 0;
    int round = 0;
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        const std::vector<std::vector<LoadRun>> done = load(++round, row.clients, row.runs);
        for (const std::vector<LoadRun> &client : done)
            for (const LoadRun &r : client) {
                EXPECT_EQ(r.exitCode, 0) << r.value << ": " << r.err;
                EXPECT_EQ(r.err, "") << "no error is shown to a client";
            }
        total += static_cast<std::size_t>(row.clients * row.runs);
        const std::map<long long, std::string> stored = storedValues(round % 2);
        EXPECT_EQ(stored.size(), total);
        expectReportedStoredOnce(done, stored);
    }
}

// A server killed with -9 mid-load: the other serves its clients on, and every run that
// either reported stored is there.
TEST_F(LoadedServers, AServerKilledMidLoadLosesNothingReported) {
    std::atomic<int> finished{0};
    std::atomic<bool> killed{false};
    const auto killFirstServer = [&] {
        if (++finished == 40 && !killed.exchange(true)) servers_[0]->sendSignal(SIGKILL);
    };
    const std::vector<std::vector<LoadRun>> done = load(1, 16, 8, killFirstServer);
    ASSERT_TRUE(killed.load());
    EXPECT_EQ(servers_[0]->finish(std::chrono::seconds(30)).signal, SIGKILL);
    std::size_t reported = 0;
    for (std::size_t c = 0; c < done.size(); ++c)
        for (const LoadRun &r : done[c]) {
            if (c % 2 == 1) {
                EXPECT_EQ(r.exitCode, 0) << "the other server serves on: " << r.err;
            }
            reported += r.exitCode == 0;
        }
    EXPECT_GE(reported, 64u);  // the survivor's clients' runs, at least
    const std::map<long long, std::string> stored = storedValues(1);
    EXPECT_GE(stored.size(), reported);  // a change cut off by the kill may be stored
    expectReportedStoredOnce(done, stored);
}

// A user revoked through one server is refused on the other at the next request, which
// reads the role from the database; a role granted again lets a new login in there.
TEST_F(LoadedServers, ARevocationThroughOneServerHoldsOnTheOther) {
    const auto tokenOf = [&](unsigned port, const std::string &user, const std::string &pw) {
        const ApiAnswer answer = callApi(port, "login", {{"user", user}, {"password", pw}});
        EXPECT_EQ(answer.status, 200) << answer.body.dump();
        return answer.status == 200 ? answer.body["result"]["token"].get<std::string>() : "";
    };
    const std::string alice = tokenOf(ports_[0], "alice", std::string(kAdminPassword));
    const ApiAnswer added =
        callApi(ports_[0], "addLogin",
                {{"user", "bob"}, {"role", "operator"}, {"password", "Bob-pw-1"}}, alice);
    ASSERT_EQ(added.status, 200) << added.body.dump();
    const std::string bob = tokenOf(ports_[1], "bob", "Bob-pw-1");
    ASSERT_EQ(callApi(ports_[1], "listSystems", json::object(), bob).status, 200);

    const ApiAnswer revoked = callApi(ports_[0], "revoke", {{"user", "bob"}}, alice);
    ASSERT_EQ(revoked.status, 200) << revoked.body.dump();
    const ApiAnswer refused = callApi(ports_[1], "listSystems", json::object(), bob);
    EXPECT_EQ(refused.status, 401) << refused.body.dump();
    EXPECT_EQ(callApi(ports_[1], "listSystems", json::object(), bob).status, 401)
        << "the session ended with the role";
    EXPECT_EQ(callApi(ports_[1], "login", {{"user", "bob"}, {"password", "Bob-pw-1"}}).status, 403);

    const ApiAnswer granted =
        callApi(ports_[0], "grant", {{"user", "bob"}, {"role", "operator"}}, alice);
    ASSERT_EQ(granted.status, 200) << granted.body.dump();
    const std::string again = tokenOf(ports_[1], "bob", "Bob-pw-1");
    EXPECT_EQ(callApi(ports_[1], "listSystems", json::object(), again).status, 200);
    EXPECT_EQ(callApi(ports_[1], "listSystems", json::object(), bob).status, 401)
        << "the ended session stays ended";
}

// ---- a database that goes away -------------------------------------------------------

// A cluster of the test's own (scripts/pgcluster), stopped and started again with pg_ctl
// while a server runs on it; the tests' shared cluster is left alone.
class DatabaseOutage : public PostgresServers {
protected:
    void SetUp() override {
        PostgresServers::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const char *bindir = std::getenv("ZCL_PG_BINDIR");
        pgCtl_ = bindir && *bindir ? std::string(bindir) + "/pg_ctl" : newestPgCtl();
        ASSERT_FALSE(pgCtl_.empty()) << "no pg_ctl under /usr/lib/postgresql";
        const ProcessResult started =
            e2e::run({std::string(ZCL_SOURCE_DIR) + "/scripts/pgcluster", "start", clusterState()},
                     environment({"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}), "", kLimit);
        ASSERT_EQ(started.exitCode, 0) << started.err;
        folder_ = started.out.substr(0, started.out.find('\n'));
        writeStoreFile("postgresql:///postgres?host=" + folder_ + "&user=zcl", 0600);
    }
    void TearDown() override {
        if (!folder_.empty())
            e2e::run({std::string(ZCL_SOURCE_DIR) + "/scripts/pgcluster", "stop", clusterState()},
                     environment({"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}), "", kLimit);
        PostgresServers::TearDown();
    }
    std::string clusterState() const { return path("cluster.state"); }
    static std::string newestPgCtl() {
        glob_t found{};
        std::string newest;
        if (glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &found) == 0) {
            std::vector<std::string> all(found.gl_pathv, found.gl_pathv + found.gl_pathc);
            std::sort(all.begin(), all.end(), [](const std::string &a, const std::string &b) {
                return std::strtol(a.c_str() + 20, nullptr, 10) <
                       std::strtol(b.c_str() + 20, nullptr, 10);
            });
            newest = all.back();
        }
        globfree(&found);
        return newest;
    }
    // pg_ctl ARGS as the cluster's owner (nobody when the test runs as root).
    ProcessResult pgCtl(std::vector<std::string> args) {
        args.insert(args.begin(), {pgCtl_, "-D", folder_ + "/data"});
        const bool root = geteuid() == 0;
        const passwd *nobody = root ? getpwnam("nobody") : nullptr;
        return e2e::run(args, environment({}), "", kLimit,
                        nobody ? nobody->pw_uid : static_cast<uid_t>(-1),
                        nobody ? nobody->pw_gid : static_cast<gid_t>(-1));
    }
    void stopDatabase() {
        const ProcessResult r = pgCtl({"-m", "fast", "-w", "stop"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    void startDatabase() {
        const ProcessResult r =
            pgCtl({"-l", folder_ + "/server.log", "-w", "-t", "30", "-o",
                   "-c listen_addresses= -k " + folder_ + " -c fsync=off", "start"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    // The raw answer of the JSON API's `operation` with `token`.
    std::string api(const std::string &operation, const std::string &token,
                    const json &args = json::object()) {
        return exchange(port(), post("/api/" + operation, "application/json", token, args.dump()),
                        std::chrono::seconds(30));
    }
    static json bodyOf(const std::string &answer) {
        const std::size_t at = answer.find("\r\n\r\n");
        return json::parse(at == std::string::npos ? "" : answer.substr(at + 4), nullptr, false);
    }
    ProcessResult configure(const std::string &port) {
        return zcl({"configuresystem", "-m", "db1:UD", "-p", "DB.Port=" + port, "-f"});
    }

    std::string pgCtl_, folder_;
};

TEST_F(DatabaseOutage, RequestsAreAnswered503UntilTheDatabaseIsBack) {
    ASSERT_EQ(init().exitCode, 0);
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(loginAs("alice", kAdminPassword));
    ASSERT_NO_FATAL_FAILURE(importTopology());
    ProcessResult r = configure("1");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const json session =
        bodyOf(api("login", "", {{"user", "alice"}, {"password", std::string(kAdminPassword)}}));
    ASSERT_TRUE(session.contains("result")) << session.dump();
    const std::string token = session["result"]["token"];

    ASSERT_NO_FATAL_FAILURE(stopDatabase());
    r = configure("2");
    EXPECT_EQ(r.exitCode, 8) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "the management server's database is unavailable; retry")) << r.err;
    EXPECT_FALSE(Contains(r.out + r.err, "ZCLCS099E")) << r.out << r.err;
    struct Call {
        const char *operation;
        json args;
        bool withToken;
    };
    const Call calls[] = {
        {"listSystems", json::object(), true},
        {"currentConfig", {{"node", "db1:UD"}}, true},
        {"deploy", {{"request", "SELECT * FROM NODESTATUS"}}, true},
        {"login", {{"user", "alice"}, {"password", std::string(kAdminPassword)}}, false},
    };
    for (const Call &call : calls) {
        SCOPED_TRACE(call.operation);
        const std::string answer = api(call.operation, call.withToken ? token : "", call.args);
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 503 Service Unavailable") << answer;
        EXPECT_TRUE(Contains(answer, "\r\nRetry-After: ")) << answer;
        EXPECT_EQ(bodyOf(answer),
                  json({{"error", "the management server's database is unavailable; retry"}}));
    }

    ASSERT_NO_FATAL_FAILURE(startDatabase());
    // Served again within 10 s: the pool's engines and the writer's connect again.
    bool served = false;
    for (int attempt = 0; attempt < 20 && !served; ++attempt) {
        served = configure("3").exitCode == 0;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(served);
    // The outage ended no session, and the refused run stored nothing.
    const json whoami = bodyOf(api("whoami", token));
    EXPECT_EQ(whoami["result"]["user"], "alice") << whoami.dump();
    const json history = jsonOf({"config", "history", "db1:UD", "--json"});
    ASSERT_TRUE(history.is_array()) << history.dump();
    ASSERT_EQ(history.size(), 2u) << history.dump();
    const json newest = jsonOf({"config", "show", "db1:UD", "--json"});
    EXPECT_EQ(newest["entries"][0]["value"], "3") << newest.dump();
}

}  // namespace
}  // namespace e2e
