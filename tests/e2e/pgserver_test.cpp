// pgserver_test.cpp - two zcl-servers on one PostgreSQL database (a fresh database of the
// tests' cluster, pgcluster.h): what one stores the other serves, their versions make one
// history, and a server with another key, a database without a store or a store file that
// others may read is refused with its reason.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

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

    zcltest::PgDatabase database_;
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
