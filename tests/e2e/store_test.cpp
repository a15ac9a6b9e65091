// store_test.cpp - the store and its key end to end: never made by accident, refused
// with the wrong key, read-only readers, concurrent creation, symbolic links.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "zcl_fixture.h"

namespace e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using StoreTest = ZclTest;

constexpr int kNoStore = 11;
constexpr int kToolFailure = 3;

bool exists(const std::string &file) {
    struct stat st {};
    return lstat(file.c_str(), &st) == 0;
}

// Commands that only read, or change what must be there already, find no store: they
// say so, name 'zcl store init', and create neither store nor key.
TEST_F(StoreTest, MissingStoreIsNeverCreatedByReadCommands) {
    const std::vector<std::vector<std::string>> commands = {
        {"system", "list"},
        {"system", "show", "db1:UD"},
        {"system", "remove", "db1:UD"},
        {"system", "online", "db1:UD"},
        {"config", "show", "db1:UD", "--json"},
        {"config", "history", "db1:UD"},
        {"user", "list"},
        {"user", "revoke", "alice"},
        {"configuresystem", "-m", "db1:UD", "-p", "A.B=c", "-f"},
    };
    for (const auto &args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const ProcessResult r = zcl(args);
        EXPECT_EQ(r.exitCode, kNoStore) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, "there is no store " + path("store/store.db")));
        EXPECT_TRUE(Contains(r.err, "'zcl store init'"));
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(exists(path("store/store.db")));
        EXPECT_FALSE(exists(path("key/key")));
    }
    // A mistyped folder is not made either.
    const ProcessResult typo = zcl({"system", "list"}, "", {"ZCL_STORE=" + path("stor/s.db")});
    EXPECT_EQ(typo.exitCode, kNoStore) << typo.err;
    EXPECT_FALSE(exists(path("stor")));
}

// The first command that adds makes store and key, and says so.
TEST_F(StoreTest, FirstWriteCommandSaysItCreatesTheStore) {
    const ProcessResult r = zcl({"system", "add", "db9:UD", "--product", "UD"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(
        r.err, "created the store " + path("store/store.db") + " with the key " + path("key/key")));
    EXPECT_TRUE(exists(path("key/key")));
    const ProcessResult again = zcl({"system", "add", "db8:UD", "--product", "UD"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.err, "") << "only the first one creates";
    EXPECT_EQ(jsonOf({"system", "list", "--json"}).size(), 2u);
}

// A store whose key went missing, was replaced, or is another store's key is refused by
// every command; no key is made in its place.
TEST_F(StoreTest, WrongOrMissingKeyIsRefused) {
    mustRun({"store", "init"});
    // A second store makes a second key.
    mustRun({"store", "init"},
            {"ZCL_STORE=" + path("store/other.db"), "QAR_KEYFILE=" + path("key/other")});
    const std::string ownKey = readFile(path("key/key"));
    const std::string otherKey = readFile(path("key/other"));
    ASSERT_NE(ownKey, otherKey);

    const struct {
        const char *name;
        std::function<void()> damage;
        std::vector<std::string> env;
        const char *reason;
    } cases[] = {
        {"missing", [&] { fs::remove(path("key/key")); }, {}, "is missing or unreadable"},
        {"replaced",
         [&] { std::ofstream(path("key/key"), std::ios::binary | std::ios::trunc) << otherKey; },
         {},
         "is not the key of the store"},
        {"of another store",
         [] {},
         {"QAR_KEYFILE=" + path("key/other")},
         "is not the key of the store"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        row.damage();
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"system", "list"},
              {"system", "add", "n1:UD", "--product", "UD"},
              {"store", "init"},
              {"configuresystem", "-m", "n1:UD", "-p", "A.Password=x", "-f"}}) {
            SCOPED_TRACE(args[0] + " " + args[1]);
            const ProcessResult r = zcl(args, "", row.env);
            EXPECT_EQ(r.exitCode, kToolFailure) << r.out << r.err;
            EXPECT_TRUE(Contains(r.err, row.reason));
            EXPECT_TRUE(Contains(r.err, path("store/store.db")));
            EXPECT_TRUE(Lacks(r.out + r.err, "ZCLCS"));
        }
        std::ofstream(path("key/key"), std::ios::binary | std::ios::trunc) << ownKey;
        ASSERT_EQ(chmod(path("key/key").c_str(), 0600), 0);
    }
    EXPECT_EQ(readFile(path("key/other")), otherKey);
    EXPECT_EQ(jsonOf({"system", "list", "--json"}), json::array()) << "nothing was added";
}

// Readers need no write access: a read-only file, a read-only folder. As root, whom no
// mode stops, the store is handed to another user who runs zcl.
TEST_F(StoreTest, ReadCommandsWorkOnAReadOnlyStore) {
    ASSERT_NO_FATAL_FAILURE(
        mustRun({"system", "import", std::string(ZCL_SOURCE_DIR) + "/examples/topology.json"}));
    if (geteuid() == 0) {
        constexpr uid_t kNobody = 65534;
        ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
        for (const char *file : {"store", "store/store.db", "key", "key/key"})
            ASSERT_EQ(chown(path(file).c_str(), kNobody, kNobody), 0) << file;
        runAsUid_ = kNobody;
        runAsGid_ = kNobody;
    }
    const struct {
        const char *name;
        mode_t folder, file;
    } cases[] = {
        {"read-only file", 0700, 0400},
        {"read-only folder", 0500, 0400},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(chmod(path("store/store.db").c_str(), row.file), 0);
        ASSERT_EQ(chmod(path("store").c_str(), row.folder), 0);
        EXPECT_EQ(jsonOf({"system", "list", "--json"}).size(), 5u);
        const ProcessResult shown = zcl({"system", "show", "db1:UD"});
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        EXPECT_TRUE(Contains(shown.out, "db1:UD"));
        EXPECT_EQ(zcl({"config", "history", "db1:UD"}).exitCode, 0);
        // A change cannot be made, and says why.
        const ProcessResult add = zcl({"system", "add", "n1:UD", "--product", "UD"});
        EXPECT_EQ(add.exitCode, kToolFailure) << add.out << add.err;
        EXPECT_TRUE(Contains(add.err, path("store/store.db")));
    }
    ASSERT_EQ(chmod(path("store").c_str(), 0700), 0);
}

// A reader does not wait for a writer that holds the store.
TEST_F(StoreTest, ReadCommandsWorkWhileAnotherProcessWrites) {
    mustRun({"system", "add", "db9:UD", "--product", "UD"});
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path("store/store.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "BEGIN IMMEDIATE; UPDATE INODESTS SET VERSION = 'writing'; "
                           "INSERT INTO ZCLUSERS (NAME, GRANTED) VALUES ('pending', 'now')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const json systems = jsonOf({"system", "list", "--json"});
    ASSERT_EQ(systems.size(), 1u);
    EXPECT_EQ(systems[0]["version"], "") << "the unfinished change is not seen";
    EXPECT_EQ(jsonOf({"user", "list", "--json"}).size(), 1u);
    EXPECT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Sixteen processes making the same new store at once all succeed, and one key serves
// them all.
TEST_F(StoreTest, ConcurrentCreationOfOneStoreSucceeds) {
    constexpr int kProcesses = 16;
    std::vector<std::unique_ptr<Process>> children;
    for (int i = 0; i < kProcesses; ++i)
        children.push_back(
            startZcl({"system", "add", "n" + std::to_string(i) + ":UD", "--product", "UD"}));
    int created = 0;
    for (auto &child : children) {
        const ProcessResult r = child->finish(kLimit);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (r.err.find("created the store") != std::string::npos) ++created;
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(jsonOf({"system", "list", "--json"}).size(), static_cast<std::size_t>(kProcesses));
    EXPECT_EQ(fs::file_size(path("key/key")), 32u);
}

// The store and the key may be symbolic links; one that leads nowhere is an error that
// names it, and nothing is created at its target.
TEST_F(StoreTest, SymbolicLinksAreFollowedAndDanglingOnesRefused) {
    mustRun({"store", "init"});
    fs::create_symlink(path("store/store.db"), path("store-link"));
    fs::create_symlink(path("key/key"), path("key-link"));
    const std::vector<std::string> linked = {"ZCL_STORE=" + path("store-link"),
                                             "QAR_KEYFILE=" + path("key-link")};
    const ProcessResult added = zcl({"system", "add", "db9:UD", "--product", "UD"}, "", linked);
    EXPECT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(jsonOf({"system", "list", "--json"}).size(), 1u) << "the linked store is the store";
    EXPECT_EQ(jsonOf({"system", "list", "--json"}, linked).size(), 1u);

    fs::create_symlink(path("store/gone.db"), path("dangling-store"));
    fs::create_symlink(path("key/gone"), path("dangling-key"));
    const struct {
        const char *name;
        std::vector<std::string> env;
        std::string message;
    } cases[] = {
        {"store",
         {"ZCL_STORE=" + path("dangling-store")},
         "the store path " + path("dangling-store") + " is a symbolic link to " +
             path("store/gone.db") + ", which does not exist"},
        {"key",
         {"QAR_KEYFILE=" + path("dangling-key")},
         "the key path " + path("dangling-key") + " is a symbolic link to " + path("key/gone") +
             ", which does not exist"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"system", "list"}, {"store", "init"}}) {
            SCOPED_TRACE(args[0] + " " + args[1]);
            const ProcessResult r = zcl(args, "", row.env);
            EXPECT_NE(r.exitCode, 0);
            EXPECT_TRUE(Contains(r.err, row.message));
        }
        EXPECT_FALSE(exists(path("store/gone.db")));
        EXPECT_FALSE(exists(path("key/gone")));
    }
}

}  // namespace
}  // namespace e2e
