// Tests of zcl-server's queued writer: the changes waiting are committed together, each
// in a savepoint of its own, within the group's bounds; a refused change is undone alone,
// a group that cannot commit stores nothing and says so; concurrent writers through the
// request's store lose and double no version.
#include "writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "server_support.h"
#include "service.h"

namespace {

using servertest::TempHome;
using zclnet::Writer;
using zclsrv::StoreEngine;

constexpr char kTime[] = "2026-01-02T03:04:05.678Z";

// A store with alice (admin) and db1:UD; engines over it for a writer and for reads.
class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        auto store = zclsrv::Store::open(home.storePath(), "alice", &why);
        ASSERT_TRUE(store) << why;
        ASSERT_TRUE(store->addSystem({"db1:UD", "UD", "", "Y", "", "", ""}, &why)) << why;
        reader = open();
        ASSERT_TRUE(reader);
    }
    // Each call opens another engine on the same store. The reader's is therefore apart from the
    // writer's, and what hasUser() finds was committed and not merely written in a savepoint.
    std::unique_ptr<StoreEngine> open() {
        std::string why;
        auto engine = zclsrv::openSqliteEngine(home.storePath(), zclsrv::Access::kWrite, {}, &why);
        EXPECT_TRUE(engine) << why;
        return engine;
    }
    std::unique_ptr<Writer> writer(Writer::Limits limits = {}) {
        return std::make_unique<Writer>(open(), limits);
    }
    bool hasUser(const std::string &user) { return reader->roleOf(user).has_value(); }

    TempHome home;
    std::unique_ptr<StoreEngine> reader;
};

// A change that adds `user`.
Writer::Write addUser(const std::string &user) {
    return [user](StoreEngine &engine, std::string *why) {
        return engine.putUser(user, zclsrv::Role::kOperator, kTime, why);
    };
}

// Holds the writer in a change of its own until release(), so that the changes queued
// meanwhile make the next group.
class Blocker {
public:
    // Returns once the writer is inside the change, not merely once the thread has started, so
    // whatever is queued afterwards cannot join this change's group.
    explicit Blocker(Writer &writer)
        : thread_([this, &writer] {
              std::string why;
              writer.run(
                  [this](StoreEngine &, std::string *) {
                      std::unique_lock<std::mutex> hold(lock_);
                      running_ = true;
                      changed_.notify_all();
                      changed_.wait(hold, [&] { return released_; });
                      return true;
                  },
                  0, &why);
          }) {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return running_; });
    }
    // The flag is set under lock_, so the waiting change cannot miss it. After the join the held
    // change has been answered. A second call would join a thread already joined, which throws.
    void release() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            released_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // For a test that ends before release(): destroying a thread that is still joinable ends the
    // program, and a join without the release would wait forever.
    ~Blocker() {
        if (thread_.joinable()) release();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool running_ = false, released_ = false;
    // Declared last because members are initialised in this order: the thread uses the mutex, the
    // condition variable and both flags as soon as it starts.
    std::thread thread_;
};

// Runs each change on a thread of its own once the writer is held, queued in their order
// (each caller starts once the one before waits), then lets the writer go. Each change's
// result and reason, in order.
struct Outcome {
    bool kept = false;
    std::string why;
};
std::vector<Outcome> runQueued(Writer &writer, const std::vector<Writer::Write> &changes,
                               const std::vector<std::size_t> &bytes = {}) {
    // Sized once, before a thread starts. Each thread writes its own element alone, so no lock is
    // needed, and no later growth moves the elements under them.
    std::vector<Outcome> outcomes(changes.size());
    Blocker blocker(writer);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        callers.emplace_back([&, i] {
            outcomes[i].kept =
                writer.run(changes[i], bytes.empty() ? 1 : bytes[i], &outcomes[i].why);
        });
        // Waits until i + 1 changes are queued before the next thread starts, which fixes the
        // order of the queue. The change holding the writer is not counted. The limit of 10000
        // waits of 1 ms turns a hang into a failure of the check below.
        for (int wait = 0; writer.waiting() <= i && wait < 10000; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(writer.waiting(), changes.size());
    // The callers are blocked in run() until their group has been dealt with, so the writer must
    // be let go before they are joined; the other way round would deadlock.
    blocker.release();
    for (std::thread &caller : callers) caller.join();
    return outcomes;
}

TEST_F(WriterTest, ARefusedChangeInAGroupIsUndoneAloneAndTheOthersCommit) {
    auto w = writer();
    // Changes that fail stand between ones that are kept, so undoing too much would take u1 or u2
    // along, and stopping at a failure would lose u3.
    const std::vector<Writer::Write> changes = {
        addUser("u1"),
        [](StoreEngine &engine, std::string *why) {  // writes, then refuses
            // The user is written first so that there is something to undo; a change that refused
            // before writing would pass even without its savepoint.
            engine.putUser("refused", zclsrv::Role::kOperator, kTime, why);
            *why = "refused on purpose";
            return false;
        },
        addUser("u2"),
        [](StoreEngine &engine, std::string *why) -> bool {  // writes, then throws
            engine.putUser("thrown", zclsrv::Role::kOperator, kTime, why);
            throw std::runtime_error("thrown on purpose");
        },
        [](StoreEngine &engine, std::string *why) {  // refused by the Registry's rules
            return zclsrv::Registry(engine, "alice").revoke("alice", why);
        },
        addUser("u3"),
    };
    const std::vector<Outcome> outcomes = runQueued(*w, changes);
    const struct {
        const char *user;
        bool kept;
        const char *why;
    } expected[] = {{"u1", true, ""},
                    {"refused", false, "refused on purpose"},
                    {"u2", true, ""},
                    {"thrown", false, "thrown on purpose"},
                    {"alice", false, "last admin"},
                    {"u3", true, ""}};
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(expected[i].user);
        EXPECT_EQ(outcomes[i].kept, expected[i].kept) << outcomes[i].why;
        EXPECT_NE(outcomes[i].why.find(expected[i].why), std::string::npos) << outcomes[i].why;
        // A kept change's user is in the store and an undone one's is not. alice is the exception,
        // having been there before the change that failed.
        EXPECT_EQ(hasUser(expected[i].user),
                  expected[i].kept || expected[i].user == std::string("alice"));
    }
    const Writer::Counters counters = w->counters();
    EXPECT_EQ(counters.groups, 2u) << "the held change's group, then one for all six";
    // Refused changes count towards the size of their group, six here, and separately as refused:
    // the false, the exception and the Registry's refusal make 3. The group itself committed, so
    // no group failed.
    EXPECT_EQ(counters.largestGroup, changes.size());
    EXPECT_EQ(counters.refused, 3u);
    EXPECT_EQ(counters.failedGroups, 0u);
}

TEST_F(WriterTest, GroupsKeepToTheirCountAndBytes) {
    // By count, seven changes under a limit of 3 go as 3, 3 and 1. By bytes, the first 60 stands
    // alone since 60 + 60 passes 100, then 60 + 30 + 10 fills the limit exactly, then 60 is left.
    // The change of 500 exceeds the limit but still goes, and the two of 1 follow together.
    struct Case {
        const char *name;
        Writer::Limits limits;
        std::vector<std::size_t> bytes;
        std::size_t groups;  // after the held change's own
    } cases[] = {
        {"by count", {3, 1000}, {1, 1, 1, 1, 1, 1, 1}, 3},
        {"by bytes", {100, 100}, {60, 60, 30, 10, 60}, 3},
        {"a change larger than the bound goes alone", {100, 100}, {500, 1, 1}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto w = writer(c.limits);
        std::vector<Writer::Write> changes;
        for (std::size_t i = 0; i < c.bytes.size(); ++i)
            changes.push_back(addUser(std::string(c.name).substr(0, 2) + std::to_string(i)));
        for (const Outcome &outcome : runQueued(*w, changes, c.bytes))
            EXPECT_TRUE(outcome.kept) << outcome.why;
        EXPECT_EQ(w->counters().groups, 1 + c.groups);
        EXPECT_LE(w->counters().largestGroup, c.limits.maxWrites);
        for (std::size_t i = 0; i < c.bytes.size(); ++i)
            EXPECT_TRUE(hasUser(std::string(c.name).substr(0, 2) + std::to_string(i)));
    }
}

TEST_F(WriterTest, AGroupThatCannotCommitStoresNothingAndSaysSo) {
    auto w = writer();
    // Another connection holds the store's write lock past the busy timeout.
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(home.storePath().c_str(), &other), SQLITE_OK);
    // IMMEDIATE takes the write lock at once, though nothing is written. A plain BEGIN would take
    // no lock yet, and the writer would get through.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string why;
    EXPECT_FALSE(w->run(addUser("late"), 1, &why));
    EXPECT_NE(why.find("cannot write the store"), std::string::npos) << why;
    EXPECT_NE(why.find("locked"), std::string::npos) << why;
    // Frees the lock, so that the next run() shows whether the same writer recovers after its
    // failure.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_FALSE(hasUser("late"));
    EXPECT_EQ(w->counters().failedGroups, 1u);
    EXPECT_TRUE(w->run(addUser("later"), 1, &why)) << why << ": the writer goes on";
    EXPECT_TRUE(hasUser("later"));
}

// The store file's own rows, without its journal: what checkpoints copied into it.
bool inStoreFile(const std::string &store, const std::string &user) {
    sqlite3 *db = nullptr;
    bool found = false;
    sqlite3_stmt *select = nullptr;
    // immutable=1 makes SQLite read the file alone, without locks and without its write-ahead log.
    // The steps are chained, each needing the one before; a failure in one of them gives false,
    // the same as a missing row.
    if (sqlite3_open_v2(("file:" + store + "?immutable=1").c_str(), &db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT 1 FROM ZCLUSERS WHERE NAME = ?1", -1, &select, nullptr) ==
            SQLITE_OK &&
        sqlite3_bind_text(select, 1, user.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK)
        found = sqlite3_step(select) == SQLITE_ROW;
    sqlite3_finalize(select);
    sqlite3_close(db);
    return found;
}

TEST_F(WriterTest, TheWriterCheckpointsOnceAnsweredAndOnlyPastItsBound) {
    struct Case {
        const char *name;
        std::size_t idlePages;
        bool checkpointed;
    } cases[] = {{"a short journal waits", 1000, false}, {"past the bound", 1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Writer::Limits limits;
        limits.idleCheckpointPages = c.idlePages;
        auto w = writer(limits);
        const std::string user = std::string("u") + std::to_string(c.idlePages);
        std::string why;
        ASSERT_TRUE(w->run(addUser(user), 1, &why)) << why;
        EXPECT_TRUE(hasUser(user));
        // run() answers before the checkpoint, so the case that expects one has to wait for the
        // counter to move.
        for (int wait = 0; c.checkpointed && w->counters().checkpoints == 0 && wait < 10000; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // reader stays open, so this does not close the store's last connection. SQLite
        // checkpoints when that happens, which would put the first case's row into the file too.
        w.reset();  // its thread ended: no checkpoint under way
        EXPECT_EQ(inStoreFile(home.storePath(), user), c.checkpointed);
    }
}

TEST_F(WriterTest, ConcurrentRequestsLoseAndDoubleNoVersion) {
    zclnet::StorePool pool(home.storePath(), 4);
    constexpr int kClients = 16, kChanges = 15;
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            std::string &why = failures[static_cast<std::size_t>(c)];
            for (int i = 0; i < kChanges && why.empty(); ++i) {
                std::unique_ptr<StoreEngine> engine = pool.acquire(&why);
                Writer *writer = engine ? pool.writer(&why) : nullptr;
                if (!writer) return;
                zclnet::QueuedStore store(*engine, *writer, "alice", 64);
                zclsrv::ConfigVersion change;
                change.kind = "stream";
                change.user = "alice";
                // Each client writes an entry of its own with a new value each round, so every
                // change differs from what is stored and has to make a version; one that does not
                // is reported as a failure.
                change.entries = {{"", "W", "c" + std::to_string(c), std::to_string(i)}};
                zclsrv::ChangeResult result;
                if (store.applyChange("db1:UD", change, false, &result, &why) && !result.stored)
                    why = "not stored";
                pool.release(std::move(engine));
            }
        });
    }
    for (std::thread &client : clients) client.join();
    for (const std::string &failure : failures) EXPECT_EQ(failure, "");
    zclsrv::Registry registry(*reader, "alice");
    const std::vector<zclsrv::ConfigVersion> history = registry.history("db1:UD");
    ASSERT_EQ(history.size(), static_cast<std::size_t>(kClients * kChanges));
    for (std::size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i].version, i + 1);
    const zclsrv::ConfigVersion newest = *registry.currentConfig("db1:UD");
    // One entry for each client. A change worked out from an outdated version would drop another
    // client's entry or put back its older value, so 16 entries, each at 14, show that the last
    // state lost nothing.
    ASSERT_EQ(newest.entries.size(), static_cast<std::size_t>(kClients));
    for (const zclsrv::ConfigEntry &e : newest.entries)
        EXPECT_EQ(e.value, std::to_string(kChanges - 1)) << e.entry;
    std::string why;
    const Writer::Counters counters = pool.writer(&why)->counters();
    EXPECT_EQ(counters.writes, static_cast<std::size_t>(kClients * kChanges));
}

TEST_F(WriterTest, TheRequestsStoreReadsItselfAndRunsDryRunsAndRefusalsAsTheRegistry) {
    auto w = writer();
    zclnet::QueuedStore bob(*reader, *w, "bob", 10), alice(*reader, *w, "alice", 10);
    std::string why;
    EXPECT_FALSE(bob.grant("carol", zclsrv::Role::kOperator, &why)) << "bob has no role";
    EXPECT_NE(why.find("admin"), std::string::npos) << why;
    ASSERT_TRUE(alice.grant("bob", zclsrv::Role::kOperator, &why)) << why;
    EXPECT_EQ(bob.roleOf("bob"), zclsrv::Role::kOperator) << "read after the commit";

    zclsrv::ConfigVersion change;
    change.kind = "stream";
    change.user = "bob";
    change.entries = {{"", "DB", "Port", "5000"}};
    zclsrv::ChangeResult result;
    const std::size_t writes = w->counters().writes;
    ASSERT_TRUE(bob.applyChange("db1:UD", change, true, &result, &why)) << why;
    EXPECT_FALSE(result.stored);
    EXPECT_EQ(result.diff.changes.size(), 1u);
    EXPECT_EQ(w->counters().writes, writes) << "a dry run is not queued";
    EXPECT_FALSE(bob.currentConfig("db1:UD"));
    ASSERT_TRUE(bob.applyChange("db1:UD", change, false, &result, &why)) << why;
    EXPECT_TRUE(result.stored);
    EXPECT_EQ(result.version.version, 1);
    // result.stored is still true from the change before, so the rollback must reset it. Version 1
    // is the current one, so the call succeeds without storing a version.
    ASSERT_TRUE(bob.rollback("db1:UD", 1, false, &result, &why)) << why;
    EXPECT_FALSE(result.stored) << "the same configuration";
    // Removes the one entry, which makes version 2; the rollback added none, hence the 2 in the
    // history. The same unset is refused the second time, as the entry is gone.
    EXPECT_TRUE(bob.unset("db1:UD", "", {{"DB", "Port"}}, false, &result, &why)) << why;
    EXPECT_EQ(bob.history("db1:UD").size(), 2u);
    EXPECT_FALSE(bob.unset("db1:UD", "", {{"DB", "Port"}}, false, &result, &why));

    // An import collects its systems and adds them in one change.
    auto import = alice.beginImport(&why);
    ASSERT_TRUE(import) << why;
    EXPECT_EQ(import->add({"db2:UD", "UD", "", "Y", "", "", ""}, &why),
              zclsrv::SystemImport::Outcome::kAdded);
    // db1:UD is registered already with the same fields, yet add() answers kAdded, because it just
    // collects. That the system is unchanged shows after the commit, when unchanged() is 1.
    EXPECT_EQ(import->add({"db1:UD", "UD", "", "Y", "", "", ""}, &why),
              zclsrv::SystemImport::Outcome::kAdded);
    EXPECT_TRUE(import->commit([](const zclsrv::ManagedSystem &) {}, &why)) << why;
    EXPECT_EQ(import->unchanged(), 1u);
    EXPECT_TRUE(alice.findSystem("db2:UD"));
    EXPECT_TRUE(alice.removeSystem("db2:UD", &why)) << why;
    EXPECT_TRUE(alice.findRemoved("db2:UD"));
}

}  // namespace
