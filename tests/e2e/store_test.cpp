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
constexpr uid_t kNobody = 65534;

bool exists(const std::string &file) {
    struct stat st {};
    return lstat(file.c_str(), &st) == 0;
}

uid_t ownerOf(const std::string &file) {
    struct stat st {};
    return lstat(file.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

mode_t modeOf(const std::string &file) {
    struct stat st {};
    return lstat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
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
// every command that writes; no key is made in its place. (Reads need no key:
// ReadCommandsNeedNoKey.)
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
             {std::vector<std::string>{"user", "grant", "zz-ops"},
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
    EXPECT_EQ(jsonOf({"user", "list", "--json"}).size(), 1u) << "nobody was granted";
}

// Listing, showing, history and the dry runs of changes need no key: they work with the
// key missing, unusable or another store's. A configure dry run refuses another store's
// key as a run does, and without the key it cannot encrypt a password value.
TEST_F(StoreTest, ReadCommandsNeedNoKey) {
    importTopology();
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=5432",
             "DB.Password=s3cret-value", "-f"});
    mustRun({"store", "init"},
            {"ZCL_STORE=" + path("store/other.db"), "QAR_KEYFILE=" + path("key/other")});
    const std::string away = path("key-away");
    const struct {
        const char *name;
        std::function<void()> damage, repair;
        std::vector<std::string> env;
    } keys[] = {
        {"missing",
         [&] { fs::rename(path("key/key"), away); },
         [&] { fs::rename(away, path("key/key")); },
         {}},
        {"a folder",
         [&] {
             fs::rename(path("key/key"), away);
             fs::create_directory(path("key/key"));
         },
         [&] {
             fs::remove(path("key/key"));
             fs::rename(away, path("key/key"));
         },
         {}},
        {"of another store", [] {}, [] {}, {"QAR_KEYFILE=" + path("key/other")}},
    };
    const std::vector<std::vector<std::string>> reads = {
        {"system", "list"},
        {"system", "show", "db1:UD", "--json"},
        {"config", "show", "db1:UD"},
        {"config", "history", "db1:UD"},
        {"config", "diff", "db1:UD"},
        {"user", "list"},
        {"config", "rollback", "db1:UD", "1", "--dry-run"},
        {"config", "unset", "db1:UD", "DB.Port", "--instance", "prod", "--dry-run"},
    };
    const std::vector<std::string> preview = {"configuresystem", "-m",           "db1:UD",   "-p",
                                              "INSTANCE=prod",   "DB.Port=5433", "--dry-run"};
    for (const auto &key : keys) {
        SCOPED_TRACE(key.name);
        key.damage();
        for (const auto &args : reads) {
            SCOPED_TRACE(args[0] + " " + args[1]);
            const ProcessResult r = zcl(args, "", key.env);
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_EQ(r.err, "");
        }
        const ProcessResult dryRun = zcl(preview, "", key.env);
        if (key.env.empty()) {
            EXPECT_EQ(dryRun.exitCode, 0) << dryRun.out << dryRun.err;
            EXPECT_TRUE(Contains(dryRun.out, "5432 -> 5433"));
        } else {
            EXPECT_EQ(dryRun.exitCode, kToolFailure) << dryRun.out << dryRun.err;
            EXPECT_TRUE(Contains(dryRun.err, "is not the key of the store"));
        }
        key.repair();
    }
    fs::rename(path("key/key"), away);
    std::vector<std::string> secret = preview;
    secret[5] = "DB.Password=an0ther-value";
    const ProcessResult encrypts = zcl(secret);
    EXPECT_EQ(encrypts.exitCode, 8) << encrypts.out << encrypts.err;
    EXPECT_TRUE(Contains(encrypts.err, "password values cannot be encrypted with the key"));
    fs::rename(away, path("key/key"));
    EXPECT_EQ(jsonOf({"config", "history", "db1:UD", "--json"}).size(), 1u) << "nothing stored";
}

// Readers need no write access: a read-only file, a read-only folder. As root, whom no
// mode stops, the store is handed to another user who runs zcl; root's next command hands
// the store's side files over with it.
TEST_F(StoreTest, ReadCommandsWorkOnAReadOnlyStore) {
    ASSERT_NO_FATAL_FAILURE(
        mustRun({"system", "import", std::string(ZCL_SOURCE_DIR) + "/examples/topology.json"}));
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
        for (const char *file : {"store", "store/store.db", "key", "key/key"})
            ASSERT_EQ(chown(path(file).c_str(), kNobody, kNobody), 0) << file;
        mustRun({"system", "list"});
        for (const char *side : {"store/store.db-wal", "store/store.db-shm"})
            EXPECT_EQ(ownerOf(path(side)), kNobody) << side;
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

// A store its owner (root) made readable to others, 0644 in a 0755 folder, is read by
// another user, who may not write the store nor its folder nor read the key: its side
// files are kept by the writers with the store file's mode (matched by the owner's next
// command when they have another), and the reader sees what the writer commits. What the
// reader may not read is named: "permission denied".
TEST_F(StoreTest, AnotherUserReadsAStoreItMayNotWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run zcl as a second user";
    importTopology();
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=5432", "-f"});
    const std::string store = path("store/store.db");
    for (const char *suffix : {"-wal", "-shm"}) EXPECT_TRUE(exists(store + suffix)) << suffix;
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path("store").c_str(), 0755), 0);
    ASSERT_EQ(chmod(store.c_str(), 0644), 0);
    const auto asNobody = [&](const std::vector<std::string> &args) {
        runAsUid_ = kNobody;
        runAsGid_ = kNobody;
        const ProcessResult r = zcl(args);
        runAsUid_ = runAsGid_ = static_cast<uid_t>(-1);
        return r;
    };
    const auto denied = [&](const std::string &what) {
        SCOPED_TRACE(what);
        const ProcessResult r = asNobody({"system", "list"});
        EXPECT_EQ(r.exitCode, kToolFailure) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, "cannot open the store " + store + ": permission denied: "));
        EXPECT_TRUE(Contains(r.err, what));
        EXPECT_TRUE(Lacks(r.err, "cannot open the store " + store + ": cannot"));
    };

    // The side files are 0600 still: the reader names the one it may not read, and the
    // owner's next command gives them the store file's mode.
    denied("nobody (user ID 65534) may not read its side file " + store + "-wal");
    mustRun({"system", "list"});
    for (const char *suffix : {"-wal", "-shm"}) EXPECT_EQ(modeOf(store + suffix), 0644u) << suffix;

    // The dry runs need a role, as runs do.
    mustRun({"user", "grant", "nobody"});
    const struct {
        std::vector<std::string> args;
        const char *shows;
    } reads[] = {
        {{"system", "list"}, "web1:QW"},
        {{"system", "show", "db1:UD"}, "version 1, applied"},
        {{"config", "show", "db1:UD"}, "5432"},
        {{"config", "history", "db1:UD"}, "configure"},
        {{"config", "diff", "db1:UD"}, "DB.Port"},
        {{"user", "list"}, "nobody (you)"},
        {{"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=5433", "--dry-run"},
         "5432 -> 5433"},
        {{"config", "unset", "db1:UD", "DB.Port", "--instance", "prod", "--dry-run"},
         "removed  DB.Port"},
    };
    for (const auto &row : reads) {
        SCOPED_TRACE(row.args[0] + " " + row.args[1]);
        const ProcessResult r = asNobody(row.args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, row.shows));
    }
    const ProcessResult refused = asNobody({"system", "online", "web1:QW"});
    EXPECT_EQ(refused.exitCode, kToolFailure) << refused.out << refused.err;
    EXPECT_TRUE(Contains(refused.err, "permission denied: nobody (user ID 65534) may not write"));

    // What the owner stores is read at once, through the side files, while the owner's
    // store is open and after it is closed.
    mustRun({"system", "online", "web1:QW"});
    EXPECT_EQ(jsonOf({"system", "show", "web1:QW", "--json"})["online"], true);
    const ProcessResult online = asNobody({"system", "show", "web1:QW", "--json"});
    ASSERT_EQ(online.exitCode, 0) << online.err;
    EXPECT_EQ(json::parse(online.out)["online"], true);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    int persist = 1;  // as zcl's writers do, so that this connection's close keeps them
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE INODESTS SET VERSION = '07.00' WHERE NODE = 'db1:UD';"
                           "BEGIN IMMEDIATE; UPDATE INODESTS SET VERSION = 'pending'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const ProcessResult during = asNobody({"system", "show", "db1:UD", "--json"});
    ASSERT_EQ(during.exitCode, 0) << during.err;
    EXPECT_EQ(json::parse(during.out)["version"], "07.00") << "committed, not pending";
    EXPECT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(asNobody({"system", "list"}).exitCode, 0);

    // Side files that are gone cannot be made by the reader; the owner's next command
    // makes them. A store file the reader may not read is named too.
    for (const char *suffix : {"-wal", "-shm"}) fs::remove(store + suffix);
    denied("its side file " + store +
           "-wal is missing, and nobody (user ID 65534) may not create it");
    mustRun({"system", "list"});
    EXPECT_EQ(asNobody({"system", "list"}).exitCode, 0);
    ASSERT_EQ(chmod(store.c_str(), 0600), 0);
    denied("nobody (user ID 65534) may not read it\n");
    EXPECT_EQ(jsonOf({"config", "history", "db1:UD", "--json"}).size(), 1u) << "nothing stored";
}

// In the embedded mode the roles bind zcl, not the file system: a user who may write the
// store file is refused by zcl as an operator, and makes itself an admin with the sqlite3
// shell (the README says so; zcl-server is the boundary).
TEST_F(StoreTest, WhoeverMayWriteTheStoreFileMayChangeItsRoles) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a second user";
    importTopology();
    mustRun({"user", "grant", "nobody"});
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    for (const std::string &file : {path("store"), path("store/store.db"),
                                    path("store/store.db-wal"), path("store/store.db-shm")})
        ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0) << file;
    runAsUid_ = runAsGid_ = kNobody;
    const std::vector<std::string> add = {"system", "add", "n1:UD", "--product", "UD"};
    const std::vector<std::string> keyFile = {"QAR_KEYFILE=" + path("nobody-key")};
    // The key, which a write checks, as a copy of nobody's own.
    fs::copy_file(path("key/key"), path("nobody-key"));
    ASSERT_EQ(chown(path("nobody-key").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(path("nobody-key").c_str(), 0600), 0);
    const ProcessResult refused = zcl(add, "", keyFile);
    EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
    EXPECT_TRUE(Contains(refused.err, "this needs the admin role"));
    const ProcessResult shell = run({"/usr/bin/sqlite3", path("store/store.db"),
                                     "UPDATE ZCLUSERS SET ROLE = 'admin' WHERE NAME = 'nobody'"},
                                    environment({}), "", kLimit, kNobody, kNobody);
    ASSERT_EQ(shell.exitCode, 0) << shell.err;
    const ProcessResult added = zcl(add, "", keyFile);
    EXPECT_EQ(added.exitCode, 0) << added.out << added.err;
    runAsUid_ = runAsGid_ = static_cast<uid_t>(-1);
    EXPECT_EQ(jsonOf({"system", "show", "n1:UD", "--json"})["node"], "n1:UD");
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
    // Reads need no key: a dangling key link stops only the commands that write.
    const struct {
        const char *name;
        std::vector<std::string> env;
        std::string message;
        std::vector<std::vector<std::string>> commands;
    } cases[] = {
        {"store",
         {"ZCL_STORE=" + path("dangling-store")},
         "the store path " + path("dangling-store") + " is a symbolic link to " +
             path("store/gone.db") + ", which does not exist",
         {{"system", "list"}, {"store", "init"}}},
        {"key",
         {"QAR_KEYFILE=" + path("dangling-key")},
         "the key path " + path("dangling-key") + " is a symbolic link to " + path("key/gone") +
             ", which does not exist",
         {{"system", "add", "db8:UD", "--product", "UD"}, {"store", "init"}}},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        for (const std::vector<std::string> &args : row.commands) {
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
