// driver_test.cpp - the rollout driver and the Registry's rollout operations over real
// store engines (SQLite, PostgreSQL on the tests' cluster, and the memory engine of
// tests/server): batches, failures and
// their rollback, the canary hold, pause, resume and abort, the lease of several drivers,
// a driver started again over half-done rows, and the roles each operation needs.
#include <algorithm>
#include <functional>
#include <map>

#include "memory_engine.h"
#include "pgcluster.h"
#include "server_support.h"
#include "zclagents.h"
#include "zclregistry.h"
#include "zclrollout.h"

namespace servertest {
namespace {

using zclsrv::ManagedSystem;
using zclsrv::Receipt;
using zclsrv::ReceiptStep;
using zclsrv::Registry;
using zclsrv::Rollout;
using zclsrv::RolloutControl;
using zclsrv::RolloutDriver;
using zclsrv::RolloutPlan;
using zclsrv::RolloutSystem;

// What an engine of a test is opened on: the test's home, its memory store, and the
// database of the tests' PostgreSQL cluster, made for the engines that need one.
struct EngineGround {
    // Used by the SQLite maker alone, which creates its store at this home's storePath().
    const TempHome &home;
    MemoryStore &memory;
    // A reference to the fixture's own pointer, so the PostgreSQL maker can fill it in. The
    // fixture then owns the database and can ask why it is not available. For the other two
    // engines it stays null.
    std::unique_ptr<zcltest::PgDatabase> &database;
};

// The parameter of the suites below. `open` may return null: SetUp then decides between a skip and
// a failure. `name` becomes the last part of the test's name, so it has to keep to what GoogleTest
// allows there: letters, digits and underscores.
struct EngineMaker {
    const char *name;
    std::function<std::unique_ptr<zclsrv::StoreEngine>(const EngineGround &)> open;
};

const EngineMaker kEngines[] = {
    {"sqlite",
     [](const EngineGround &ground) {
         std::string why;
         auto engine = zclsrv::openSqliteEngine(ground.home.storePath(), zclsrv::Access::kCreate,
                                                {"alice", nullptr}, &why);
         // EXPECT rather than ASSERT, because ASSERT returns void and cannot stand in a function
         // with a result. On a failure the null engine goes back and SetUp's own check ends the
         // test.
         EXPECT_TRUE(engine) << why;
         return engine;
     }},
    {"memory", [](const EngineGround &ground) { return ground.memory.open(); }},
    {"postgresql",
     [](const EngineGround &ground) -> std::unique_ptr<zclsrv::StoreEngine> {
         // Set before the check below, so that SetUp finds a database to ask even when the cluster
         // cannot be used.
         ground.database = std::make_unique<zcltest::PgDatabase>();
         // Null without a recorded failure: whether this is a skip or an error is left to SetUp,
         // which looks at expected().
         if (!ground.database->available()) return nullptr;
         std::string why;
         auto engine = zclsrv::openPostgresEngine(ground.database->uri(), zclsrv::Access::kCreate,
                                                  {"alice", nullptr}, &why);
         EXPECT_TRUE(engine) << why;
         return engine;
     }},
};

// Receipts a test scripts: a node's step, or its failure; kStored for the others.
class ScriptedReceipts : public zclsrv::ReceiptSource {
public:
    // A scripted node gets its one receipt for whatever version is asked, so a script entry acts
    // on a rollout from the first pass that looks at the node. The other nodes are answered from
    // the store, as in the tests that use stored_.
    Receipt receiptOf(zclsrv::StoreEngine &engine, const std::string &node,
                      long long version) override {
        const auto found = script.find(node);
        if (found != script.end()) return found->second;
        return zclsrv::StoredReceipts().receiptOf(engine, node, version);
    }
    // True for the scripted nodes alone, matching receiptOf: a node without a script entry has
    // nobody to report for it and is judged by what the store holds.
    bool reports(zclsrv::StoreEngine &, const std::string &node) override {
        return script.count(node) > 0;
    }
    std::map<std::string, Receipt> script;
};

constexpr long long kStart = 1'000'000;  // the driver's clock, in milliseconds
// Ends drive() when a rollout stays running. At the default 10 ms a pass the clock moves by at
// most 400 ms, at 1000 ms a pass by 40,000 ms, so a test that waits for a timeout has to ask for
// the longer step.
constexpr int kMaxPasses = 40;

// Gives each test a new store with five hosts, run once for each entry of kEngines. alice owns the
// Registry that the checks read through, while olga, granted her role in SetUp, starts and
// controls the rollouts. Time is now_, which the tests pass to the driver, so leases and timeouts
// run out without sleeping.
class RolloutDriverTest : public ::testing::TestWithParam<EngineMaker> {
protected:
    void SetUp() override {
        ASSERT_EQ(CRY_CreateKeyFile(nullptr), CRY_OK);
        engine_ = GetParam().open({home_, memory_, database_});
        // database_ is set by the PostgreSQL maker alone. An absent cluster fails the test where
        // one is expected and skips it elsewhere. This has to come before the check of engine_,
        // which is null in both cases and would otherwise turn the skip into a failure.
        if (database_ && !database_->available()) {
            if (database_->expected()) FAIL() << database_->why();
            GTEST_SKIP() << database_->why();
        }
        ASSERT_TRUE(engine_);
        alice_ = std::make_unique<Registry>(*engine_, "alice");
        std::string why;
        ASSERT_TRUE(alice_->grant("olga", &why)) << why;
        std::vector<ManagedSystem> systems;
        // Ten systems: db1 to db5, each with an RD and a UD node. The rollouts aim at the UD
        // nodes. The RD nodes matter because taking one offline makes the change of the UD node on
        // its host fail.
        for (int i = 1; i <= 5; ++i) {
            const std::string host = "db" + std::to_string(i);
            systems.push_back({host + ":RD", "RD", "<NM>" + host + "</NM>", "Y", "", "", ""});
            systems.push_back({host + ":UD", "UD", "<NM>" + host + "</NM>", "Y", "", "", ""});
        }
        ASSERT_TRUE(alice_->addSystems(systems, {}, &why)) << why;
    }

    static std::string node(int i) { return "db" + std::to_string(i) + ":UD"; }

    // A plan that sets LOG.Level=`level` on db1:UD .. db`count`:UD.
    static RolloutPlan plan(int count, const std::string &batch, const std::string &level) {
        // Fields not set here keep their defaults, which the tests change on the returned copy.
        // Each system gets a request composed for its own node, so the order of `systems` is db1,
        // db2 and so on, the order in which batches are cut.
        RolloutPlan p;
        for (int i = 1; i <= count; ++i)
            p.systems.emplace_back(node(i),
                                   standardConfig(node(i), streamOf({{"LOG", "Level", level}})));
        p.batch = batch;
        return p;
    }

    // Goes through a Registry of `user`, so the role check applies to that user and not to alice.
    // A refusal is recorded and an unfilled Rollout comes back, since a function with a result
    // cannot use ASSERT.
    Rollout start(const RolloutPlan &p, const std::string &user = "olga") {
        Rollout started;
        std::string why;
        EXPECT_TRUE(Registry(*engine_, user).startRollout(p, &started, &why)) << why;
        return started;
    }

    // Passes of `driver` until the rollout is no longer running (at most kMaxPasses).
    void drive(RolloutDriver &driver, const std::string &id, long long stepMs = 10) {
        // The state is read before each pass, so a rollout that is paused, stopped, aborted or
        // done gets no pass at all. Tests which must show that the driver leaves such a rollout
        // alone call step() themselves. now_ keeps the time of the last pass, so a later drive()
        // goes on from there and the clock does not run backwards.
        for (int i = 0; i < kMaxPasses && state(id) == "running"; ++i) {
            std::string why;
            ASSERT_TRUE(driver.step(now_ += stepMs, &why)) << why;
        }
    }

    // `id` has to name a rollout in the store, as the result of findRollout is dereferenced.
    std::string state(const std::string &id) { return alice_->findRollout(id)->state; }

    // A snapshot: it has to be taken again after a pass or a control to see their effect. Looking
    // up a node that is not in the rollout yields an empty RolloutSystem, so the check of its
    // state fails instead of the test crashing.
    std::map<std::string, RolloutSystem> systemsOf(const std::string &id) {
        std::map<std::string, RolloutSystem> byNode;
        for (const RolloutSystem &s : alice_->rolloutSystems(id)) byNode[s.node] = s;
        return byNode;
    }

    // The number of configuration versions stored for `n`. The tests use it as proof of sending: 0
    // means the system was not touched, and 2 where 1 is expected means it was configured twice.
    std::size_t versions(const std::string &n) { return alice_->history(n).size(); }

    // "R1 stored 1 olga": each event of `n`'s rollout history on one line.
    std::vector<std::string> eventsOf(const std::string &n) {
        // An event's version is 0 when the system failed before anything was stored, as in "R1
        // failed 0 olga".
        std::vector<std::string> lines;
        for (const zclsrv::RolloutEvent &e : alice_->rolloutHistory(n))
            lines.push_back(e.rollout + " " + e.action + " " + std::to_string(e.version) + " " +
                            e.user);
        return lines;
    }

    // Acts as olga, through a Registry of her own. The null argument declines the rollout's new
    // state, which callers read from the store instead. A failed ASSERT leaves this helper but not
    // the test that called it.
    void control(const std::string &id, RolloutControl what) {
        std::string why;
        ASSERT_TRUE(Registry(*engine_, "olga").controlRollout(id, what, nullptr, &why)) << why;
    }

    // The order of the members matters: they are destroyed from the last to the first, so alice_
    // goes before the engine it refers to, and the engine before the database, memory store and
    // home it was opened on.
    TempHome home_;
    MemoryStore memory_{"alice"};
    std::unique_ptr<zcltest::PgDatabase> database_;
    std::unique_ptr<zclsrv::StoreEngine> engine_;
    std::unique_ptr<Registry> alice_;
    // The receipt source of most tests. It knows no step beyond "stored", so a system counts as
    // reached once its version is in the store, unless the plan waits for a later step.
    zclsrv::StoredReceipts stored_;
    long long now_ = kStart;
};

TEST_P(RolloutDriverTest, BatchesSplitAsAskedAndRefuseWhatIsNoSize) {
    // The numbers give the batch of db1 to db5. "50%" of five is 2.5 and is rounded up to 3, hence
    // 1,1,1,2,2. With "1" and a canary of 2, the first batch takes two systems and the other three
    // follow singly as 2, 3 and 4. A size above the number of systems, as "10", makes one batch.
    const struct {
        const char *batch;
        int canary;
        std::vector<int> batches;  // of the five systems; empty: refused
    } cases[] = {
        {"2", 0, {1, 1, 2, 2, 3}},
        {"50%", 0, {1, 1, 1, 2, 2}},
        {"1", 2, {1, 1, 2, 3, 4}},
        {"10", 0, {1, 1, 1, 1, 1}},
        {"100%", 1, {1, 2, 2, 2, 2}},
        {"0", 0, {}},
        {"101%", 0, {}},
        {"two", 0, {}},
        {"-1", 0, {}},
        {"%", 0, {}},
    };
    // All cases run on one store and no driver passes over it, so the rollouts accepted earlier
    // are still there when the next one starts. They do not stand in its way.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.batch + std::string(" canary ") + std::to_string(c.canary));
        RolloutPlan p = plan(5, c.batch, "debug");
        p.canary = c.canary;
        Rollout started;
        std::string why;
        const bool ok = Registry(*engine_, "olga").startRollout(p, &started, &why);
        ASSERT_EQ(ok, !c.batches.empty()) << why;
        if (!ok) {
            // A number out of range and a text that is no number are refused with the same
            // wording.
            EXPECT_TRUE(why.find("batch size") != std::string::npos) << why;
            // A refused plan has no rollout ID to look up below.
            continue;
        }
        std::vector<int> batches;
        for (const RolloutSystem &s : alice_->rolloutSystems(started.id))
            batches.push_back(s.batch);
        EXPECT_EQ(batches, c.batches);
        // Batches are numbered from 1 without gaps, so the batch of the last system is also their
        // count.
        EXPECT_EQ(started.batches, c.batches.back());
        // A canary is always batch 1, so the hold comes after batch 1. Zero means that the rollout
        // does not hold.
        EXPECT_EQ(started.holdAfter, c.canary > 0 ? 1 : 0);
    }
}

TEST_P(RolloutDriverTest, BatchesRunInTurnToDoneAndStoreEachSystemOnce) {
    const Rollout r = start(plan(5, "2", "debug"));
    RolloutDriver driver(*engine_, stored_, "one");
    std::string why;
    // One pass by hand, since drive() would run on to the end and hide how far a single pass goes.
    ASSERT_TRUE(driver.step(now_ += 10, &why)) << why;
    // The first pass sends the first batch only.
    std::map<std::string, RolloutSystem> after = systemsOf(r.id);
    // A pass that sends a batch leaves its systems at "waiting" even though the version is already
    // stored. Their receipts are judged in a later pass.
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(node(i));
        EXPECT_EQ(after[node(i)].state, i <= 2 ? "waiting" : "pending");
        EXPECT_EQ(versions(node(i)), i <= 2 ? 1u : 0u);
    }
    drive(driver, r.id);
    EXPECT_EQ(state(r.id), "done");
    // Each system had no configuration before, so the rollout's version is 1 everywhere. The
    // versions belong to olga, who started the rollout, and not to the driver's name "one" or to
    // alice, for whom the engine was opened.
    for (const auto &[n, s] : systemsOf(r.id)) {
        SCOPED_TRACE(n);
        EXPECT_EQ(s.state, "reached");
        EXPECT_EQ(s.step, "stored");
        EXPECT_EQ(s.version, 1);
        ASSERT_EQ(versions(n), 1u);
        EXPECT_EQ(alice_->currentConfig(n)->user, "olga");
        EXPECT_EQ(alice_->currentConfig(n)->entries.at(0).value, "debug");
        EXPECT_EQ(eventsOf(n), std::vector<std::string>{r.id + " stored 1 olga"});
    }
    // Nothing runs a finished rollout again.
    ASSERT_TRUE(driver.step(now_ += 10, &why)) << why;
    // The pass above was made with step() because drive() makes none once the state is "done". A
    // count of 2 here would mean that the finished rollout was sent again.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(versions(node(i)), 1u);
}

// The batches are db1 and db2, then db3 and db4, then db5. The failure of db2 does not cut its
// batch short, as db1 is still reached, but the second batch is not begun. A resume tries the
// failed system again along with those still pending.
TEST_P(RolloutDriverTest, ARefusalStopsAfterItsBatchAndAResumeAfterTheFixEndsIt) {
    std::string why;
    ASSERT_TRUE(alice_->setOnline("db2:RD", "N", &why)) << why;  // db2:UD cannot be reached
    const Rollout r = start(plan(5, "2", "debug"));
    RolloutDriver driver(*engine_, stored_, "one");
    drive(driver, r.id);
    ASSERT_EQ(state(r.id), "stopped");
    // The count of failures is part of the reason, which is how a user learns why the rollout
    // stopped.
    EXPECT_TRUE(alice_->findRollout(r.id)->reason.find("1 system failed") != std::string::npos)
        << alice_->findRollout(r.id)->reason;
    std::map<std::string, RolloutSystem> after = systemsOf(r.id);
    EXPECT_EQ(after[node(1)].state, "reached");
    EXPECT_EQ(after[node(2)].state, "failed");
    EXPECT_TRUE(after[node(2)].reason.find("QARDP") != std::string::npos) << after[node(2)].reason;
    for (int i = 3; i <= 5; ++i) {
        EXPECT_EQ(after[node(i)].state, "pending");
        EXPECT_EQ(versions(node(i)), 0u);
    }
    ASSERT_TRUE(alice_->setOnline("db2:RD", "Y", &why)) << why;
    control(r.id, RolloutControl::kResume);
    drive(driver, r.id);
    EXPECT_EQ(state(r.id), "done");
    // db1 had reached before the stop and still has one version, so the resume did not send it
    // again. db2 has one as well, because its refused attempt stored nothing.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(versions(node(i)), 1u) << node(i);
    // Both attempts stay in the history. The first has version 0 because it was refused before a
    // version existed.
    EXPECT_EQ(eventsOf(node(2)),
              (std::vector<std::string>{r.id + " failed 0 olga", r.id + " stored 1 olga"}));
}

// With batches of one, db1 fails first. One failure does not exceed maxFailures of 1, so db2 and
// db3 still follow. The rollout ends as "done" although db1 remains "failed": the rollout's state
// alone does not say that all systems were reached.
TEST_P(RolloutDriverTest, MaxFailuresLetsThatManyFailAndGoesOn) {
    std::string why;
    ASSERT_TRUE(alice_->setOnline("db1:RD", "N", &why)) << why;
    RolloutPlan p = plan(3, "1", "debug");
    p.maxFailures = 1;
    const Rollout r = start(p);
    RolloutDriver driver(*engine_, stored_, "one");
    drive(driver, r.id);
    EXPECT_EQ(state(r.id), "done");
    EXPECT_EQ(systemsOf(r.id)[node(1)].state, "failed");
    EXPECT_EQ(versions(node(3)), 1u);
}

TEST_P(RolloutDriverTest, AFailedReceiptRollsTheStoredVersionBack) {
    std::string why;
    // Gives db1 and db2 a version to go back to. db3 is left out and has none.
    const Rollout before = start(plan(2, "2", "info"));  // version 1 everywhere
    RolloutDriver driver(*engine_, stored_, "one");
    drive(driver, before.id);
    ASSERT_EQ(state(before.id), "done");

    ScriptedReceipts receipts;
    // The failure is reported after the version was stored, unlike that of a system whose agent is
    // offline, where nothing is stored. There is therefore a version 2 to undo.
    receipts.script[node(2)] = Receipt{ReceiptStep::kWritten, true, "the agent did not restart"};
    RolloutPlan p = plan(3, "2", "debug");
    p.rollbackFailed = true;
    const Rollout r = start(p);
    RolloutDriver scripted(*engine_, receipts, "one");
    drive(scripted, r.id);
    // The rollout stops as after other failures. The rollback is done for the failed system and
    // does not clear the failure.
    ASSERT_EQ(state(r.id), "stopped");
    std::map<std::string, RolloutSystem> after = systemsOf(r.id);
    EXPECT_EQ(after[node(1)].state, "reached");
    EXPECT_EQ(after[node(2)].state, "rolled back");
    EXPECT_TRUE(after[node(2)].reason.find("did not restart") != std::string::npos);
    // Version 1 is the "info" of the first rollout and 2 the "debug" of this one. The rollback
    // does not delete 2: it stores the content of 1 again as version 3, so the numbers only go up
    // and the history keeps what happened.
    EXPECT_EQ(after[node(2)].version, 2);
    EXPECT_EQ(after[node(2)].previous, 1);
    EXPECT_EQ(after[node(2)].rollbackVersion, 3);
    const zclsrv::ConfigVersion current = *alice_->currentConfig(node(2));
    // The new version names the one it was copied from, so source is 1 while its own number is 3.
    EXPECT_EQ(current.action, "rollback");
    EXPECT_EQ(current.source, 1);
    EXPECT_EQ(current.entries.at(0).value, "info");
    EXPECT_EQ(alice_->currentConfig(node(1))->entries.at(0).value, "debug");  // it reached
    EXPECT_EQ(versions(node(3)), 0u);  // the later batch is untouched
    // The failure is logged with the version that failed, 2, and the rollback with the version it
    // created, 3. Events of the earlier rollout stay in front under their own ID.
    EXPECT_EQ(eventsOf(node(2)),
              (std::vector<std::string>{before.id + " stored 1 olga", r.id + " stored 2 olga",
                                        r.id + " failed 2 olga", r.id + " rolled back 3 olga"}));
    EXPECT_TRUE(eventsOf(node(3)).empty());
    // The stop is not done twice: another pass rolls nothing back again.
    ASSERT_TRUE(scripted.step(now_ += 10, &why)) << why;
    EXPECT_EQ(versions(node(2)), 3u);
}

// The plan waits for "healthy", but stored_ never reports beyond "stored", so nothing except the
// timeout can end the batch. Passes are 1000 ms apart, as the usual 10 ms would move the clock by
// 400 ms in all.
TEST_P(RolloutDriverTest, AReceiptThatNeverReachesTheStepTimesOut) {
    RolloutPlan p = plan(1, "1", "debug");
    p.wait = "healthy";
    p.batchTimeout = 5;
    const Rollout r = start(p);
    RolloutDriver driver(*engine_, stored_, "one");
    drive(driver, r.id, 1000);
    ASSERT_EQ(state(r.id), "stopped");
    const RolloutSystem s = systemsOf(r.id)[node(1)];
    EXPECT_EQ(s.state, "failed");
    // The reason names both the step waited for and the furthest one reached, so it tells how far
    // the system got.
    EXPECT_EQ(s.reason, "timed out waiting for step healthy (reached stored)");
}

// The canary puts db1 alone into the first batch, whatever the batch size says. db1 is carried
// through to its end, then the rollout pauses itself, which is also what makes drive() return
// before its passes are used up.
TEST_P(RolloutDriverTest, ACanaryBatchWaitsForAResume) {
    RolloutPlan p = plan(4, "50%", "debug");
    p.canary = 1;
    const Rollout r = start(p);
    RolloutDriver driver(*engine_, stored_, "one");
    drive(driver, r.id);
    ASSERT_EQ(state(r.id), "paused");
    EXPECT_TRUE(alice_->findRollout(r.id)->reason.find("canary") != std::string::npos);
    EXPECT_EQ(versions(node(1)), 1u);
    for (int i = 2; i <= 4; ++i) EXPECT_EQ(versions(node(i)), 0u) << node(i);
    control(r.id, RolloutControl::kResume);
    drive(driver, r.id);
    EXPECT_EQ(state(r.id), "done");
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(versions(node(i)), 1u) << node(i);
}

TEST_P(RolloutDriverTest, PauseHoldsResumeGoesOnAbortEnds) {
    const Rollout r = start(plan(4, "1", "debug"));
    RolloutDriver driver(*engine_, stored_, "one");
    std::string why;
    // Sends db1 alone, as the batches have one system each.
    ASSERT_TRUE(driver.step(now_ += 10, &why)) << why;
    control(r.id, RolloutControl::kPause);
    // Made with step(), because drive() would see "paused" and return without a pass. That db2
    // stays at 0 versions shows that the driver itself honours the pause.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(driver.step(now_ += 10, &why)) << why;
    EXPECT_EQ(state(r.id), "paused");
    EXPECT_EQ(versions(node(2)), 0u);
    control(r.id, RolloutControl::kResume);
    // Enough passes to judge db1 and send db2, yet few enough that db4, the last batch, is still
    // unsent when the abort comes.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(driver.step(now_ += 10, &why)) << why;
    EXPECT_EQ(versions(node(2)), 1u);
    control(r.id, RolloutControl::kAbort);
    drive(driver, r.id);
    // drive() above makes no pass on an aborted rollout, so these passes are the ones that would
    // show a driver carrying on.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(driver.step(now_ += 10, &why)) << why;
    EXPECT_EQ(state(r.id), "aborted");
    EXPECT_EQ(versions(node(4)), 0u);
    // What cannot be done is refused, with the state in the reason.
    Registry olga(*engine_, "olga");
    EXPECT_FALSE(olga.controlRollout(r.id, RolloutControl::kResume, nullptr, &why));
    EXPECT_TRUE(why.find("aborted") != std::string::npos) << why;
    EXPECT_FALSE(olga.controlRollout("R99", RolloutControl::kPause, nullptr, &why));
    // The whole text is compared: an unknown ID is told apart from a rollout that is in the wrong
    // state.
    EXPECT_EQ(why, "no rollout R99");
}

TEST_P(RolloutDriverTest, ARequestThatCannotBeDecryptedFailsItsSystem) {
    Rollout rollout;
    rollout.id = "R1";
    rollout.state = "running";
    rollout.user = "olga";
    rollout.batches = 1;
    RolloutSystem system;
    system.node = node(1);
    system.state = "pending";
    system.request = "not-encrypted";
    std::string why;
    // Written straight to the engine, because startRollout would encrypt the request properly. The
    // store is empty, so "R1" is free.
    ASSERT_TRUE(engine_->insertRollout(rollout, {system}, &why)) << why;
    RolloutDriver driver(*engine_, stored_, "one");
    // drive() also asserts that step() succeeds: a request that cannot be read is a failure of its
    // system, not of the pass, and the rollout ends in the ordinary way with a reason on the
    // system.
    drive(driver, "R1");
    EXPECT_EQ(state("R1"), "stopped");
    const RolloutSystem failed = systemsOf("R1")[node(1)];
    EXPECT_EQ(failed.state, "failed");
    EXPECT_TRUE(failed.reason.find("cannot decrypt the request") != std::string::npos)
        << failed.reason;
    EXPECT_EQ(versions(node(1)), 0u);
}

TEST_P(RolloutDriverTest, APauseOrAbortLeavesNoSystemBeingSent) {
    for (RolloutControl what : {RolloutControl::kPause, RolloutControl::kAbort}) {
        const Rollout r = start(plan(2, "2", "debug"));
        std::map<std::string, RolloutSystem> rows = systemsOf(r.id);
        std::string why;
        // The state in which a driver leaves a row between marking it and storing its version.
        // Pausing or aborting puts it back to "pending", so no row claims to be under way while
        // nobody drives it. No driver takes part: the control does this by itself.
        rows[node(1)].state = "sending";
        ASSERT_TRUE(engine_->updateRolloutSystem(rows[node(1)], &why)) << why;
        control(r.id, what);
        EXPECT_EQ(systemsOf(r.id)[node(1)].state, "pending");
        EXPECT_EQ(versions(node(1)), 0u);
    }
}

TEST_P(RolloutDriverTest, ADriverStartedAgainSendsNoSystemTwice) {
    const Rollout r = start(plan(3, "3", "debug"));
    // A driver that stopped after marking db1:UD as being sent, before anything was stored.
    std::map<std::string, RolloutSystem> rows = systemsOf(r.id);
    std::string why;
    rows[node(1)].state = "sending";
    ASSERT_TRUE(engine_->updateRolloutSystem(rows[node(1)], &why)) << why;
    // Takes up the row left at "sending" as if it were pending. All three systems are in one
    // batch, so a single pass stores a version for each.
    RolloutDriver first(*engine_, stored_, "first");
    ASSERT_TRUE(first.step(now_ += 10, &why)) << why;
    for (const auto &[n, s] : systemsOf(r.id)) EXPECT_EQ(s.state, "waiting") << n;
    // Started again under another name, once the first one's lease ran out: the versions
    // stored (each marked in its own transaction) are not stored again.
    RolloutDriver again(*engine_, stored_, "again");
    // The jump of the clock gets past the lease of `first`, which never gave it up. The passes
    // below would otherwise move nothing.
    now_ += 60'000;
    drive(again, r.id);
    EXPECT_EQ(state(r.id), "done");
    // Every system was already at "waiting" when the second driver took over. Sending any of them
    // again would have left a second version.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(versions(node(i)), 1u) << node(i);
}

TEST_P(RolloutDriverTest, OneDriverHoldsTheLeaseUntilItEndsOrIsGivenUp) {
    // Three batches of one leave work to do while the lease changes hands, so the rollout is still
    // running at each of the passes below.
    const Rollout r = start(plan(3, "1", "debug"));
    // Both leases last 1000 ms. From now_, a takes it at 0 and keeps it to 1000, so b is turned
    // away at 500 and gets it at 1500. That holds to 2500, so a is turned away at 1600, and it can
    // drive at 1700 because b released it in between.
    RolloutDriver a(*engine_, stored_, "a", 1000), b(*engine_, stored_, "b", 1000);
    std::string why;
    bool driving = false;
    ASSERT_TRUE(a.step(now_, &why, &driving)) << why;
    EXPECT_TRUE(driving);
    // Being without the lease is no error: step() still returns true, and `driving` alone tells
    // that the pass did nothing.
    ASSERT_TRUE(b.step(now_ + 500, &why, &driving)) << why;
    EXPECT_FALSE(driving);
    EXPECT_EQ(versions(node(2)), 0u);                         // b moved nothing
    ASSERT_TRUE(b.step(now_ + 1500, &why, &driving)) << why;  // a's lease ran out
    EXPECT_TRUE(driving);
    ASSERT_TRUE(a.step(now_ + 1600, &why, &driving)) << why;
    EXPECT_FALSE(driving);
    b.release();
    ASSERT_TRUE(a.step(now_ + 1700, &why, &driving)) << why;
    EXPECT_TRUE(driving);
    // The passes above used offsets without moving now_. This brings the clock up to the last of
    // them, so drive() does not go back to a time before a's current lease.
    now_ += 1700;
    drive(a, r.id);
    EXPECT_EQ(state(r.id), "done");
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(versions(node(i)), 1u) << node(i);
}

TEST_P(RolloutDriverTest, EveryChangeOfARolloutNeedsARole) {
    std::string why;
    // Has been granted nothing, in contrast to olga. The start is refused before any rollout is
    // written, as the empty list shows.
    Registry nobody(*engine_, "mallory");
    Rollout started;
    EXPECT_FALSE(nobody.startRollout(plan(2, "1", "debug"), &started, &why));
    EXPECT_TRUE(why.find("operator role") != std::string::npos) << why;
    EXPECT_TRUE(alice_->rollouts().empty());
    const Rollout r = start(plan(2, "1", "debug"));
    for (RolloutControl what :
         {RolloutControl::kPause, RolloutControl::kResume, RolloutControl::kAbort}) {
        // Keeps the text of an earlier refusal from satisfying the check when this one leaves
        // none.
        why.clear();
        EXPECT_FALSE(nobody.controlRollout(r.id, what, nullptr, &why));
        EXPECT_TRUE(why.find("operator role") != std::string::npos) << why;
    }
    EXPECT_EQ(state(r.id), "running");
}

TEST_P(RolloutDriverTest, APlanOfUnknownOrRepeatedSystemsIsRefused) {
    // Each case damages one thing in a plan of two systems that would otherwise be accepted, so
    // the refusal can be traced to it. The canary of 9, for example, is larger than the plan's two
    // systems.
    const struct {
        const char *name;
        std::function<void(RolloutPlan *)> spoil;
        const char *reason;
    } cases[] = {
        {"unknown", [](RolloutPlan *p) { p->systems[1].first = "nope:UD"; }, "not registered"},
        {"twice", [](RolloutPlan *p) { p->systems[1].first = p->systems[0].first; }, "twice"},
        {"no request", [](RolloutPlan *p) { p->systems[0].second.clear(); }, "request"},
        {"no systems", [](RolloutPlan *p) { p->systems.clear(); }, "at least one"},
        {"wait", [](RolloutPlan *p) { p->wait = "eventually"; }, "step to wait for"},
        {"canary", [](RolloutPlan *p) { p->canary = 9; }, "canary"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RolloutPlan p = plan(2, "1", "debug");
        c.spoil(&p);
        std::string why;
        Rollout started;
        EXPECT_FALSE(Registry(*engine_, "olga").startRollout(p, &started, &why));
        EXPECT_TRUE(why.find(c.reason) != std::string::npos) << why;
    }
    // Plans are checked before anything is stored: after six refusals there is no rollout, not
    // even a partial one.
    EXPECT_TRUE(alice_->rollouts().empty());
}

// Runs the suite once for each engine and ends the test's name with the engine's, as in
// ".../sqlite". The argument describes the parameter, and its own member `param` is the
// EngineMaker.
INSTANTIATE_TEST_SUITE_P(Engines, RolloutDriverTest, ::testing::ValuesIn(kEngines),
                         [](const auto &param) { return std::string(param.param.name); });

// ---- the agents' receipts ----------------------------------------------------------------

// The driver over AgentReceipts, with agents enrolled and checking in through the
// AgentRegistry as zcl-server's agent API does.
class AgentReceiptsTest : public RolloutDriverTest {
protected:
    // The two steps an agent goes through: alice issues a token for the host, and the agent trades
    // it, with a key of its own, for its enrolment. Call it inside ASSERT_NO_FATAL_FAILURE, as a
    // failed ASSERT returns from here alone.
    void enroll(const std::string &host) {
        zclsrv::AgentRegistry agents(*alice_);
        std::string token, enrolled, why;
        int status = 0;
        ASSERT_TRUE(agents.issueToken(host, 3600, 1, &token, &why)) << why;
        ASSERT_TRUE(agents.enroll(token, "KEY-" + host, &enrolled, &status, &why)) << why;
    }

    // A check-in of the agent of `n`'s host reporting `steps` (step, detail) of `version`.
    void report(const std::string &n, long long version,
                const std::vector<std::pair<std::string, std::string>> &steps) {
        // The report is about one node, but the check-in is made by its host, the part before the
        // colon: "db1:UD" is reported by the agent of "db1". counter_ rises with each check-in and
        // stamp_ with each step, so the steps carry times in the order given. The deliveries owed
        // in return are not looked at.
        zclsrv::NodeReport node{n, version, "", {}};
        for (const auto &[step, detail] : steps)
            node.steps.push_back(
                {n, version, step, "2026-01-01T00:00:" + twoDigits(++stamp_), detail});
        std::vector<zclsrv::Delivery> owed;
        int status = 0;
        std::string why;
        zclsrv::AgentRegistry agents(*alice_);
        ASSERT_TRUE(
            agents.checkIn(n.substr(0, n.find(':')), ++counter_, {node}, &owed, &status, &why))
            << why;
    }

    static std::string twoDigits(int n) { return (n < 10 ? "0" : "") + std::to_string(n % 60); }

    zclsrv::AgentReceipts receipts_;
    long long counter_ = 0;
    int stamp_ = 0;
};

TEST_P(AgentReceiptsTest, TheFurthestReportedStepGatesTheSystem) {
    using Steps = std::vector<std::pair<std::string, std::string>>;
    // The step shown is the furthest one reached, not the last line reported: after "failed" it
    // stays at "written", and "drift" does not move it. A failure is not final either. Fetched,
    // failed, fetched, written, healthy ends as reached, because the later delivery starts over.
    const struct {
        const char *name;
        const char *wait;
        Steps steps;
        bool ofVersionBefore;  // the steps are reported of the version before the rollout's
        const char *state, *step, *reason;
    } cases[] = {
        {"nothing reported yet", "", {}, false, "waiting", "stored", ""},
        {"written, not yet healthy",
         "",
         {{"fetched", ""}, {"written", "f h"}},
         false,
         "waiting",
         "written",
         ""},
        {"healthy",
         "",
         {{"fetched", ""}, {"written", "f h"}, {"restarted", ""}, {"healthy", ""}},
         false,
         "reached",
         "healthy",
         ""},
        {"written is enough when waited for",
         "written",
         {{"fetched", ""}, {"written", "f h"}},
         false,
         "reached",
         "written",
         ""},
        {"fetched is not written", "written", {{"fetched", ""}}, false, "waiting", "fetched", ""},
        {"a failed check",
         "",
         {{"fetched", ""}, {"written", "f h"}, {"failed", "check failed: exit status 1"}},
         false,
         "failed",
         "written",
         "check failed: exit status 1 (after step written)"},
        {"delivered again after a failure",
         "",
         {{"fetched", ""},
          {"failed", "cannot write"},
          {"fetched", ""},
          {"written", "f h"},
          {"healthy", ""}},
         false,
         "reached",
         "healthy",
         ""},
        {"drift and redelivery are no steps",
         "",
         {{"fetched", ""}, {"written", "f h"}, {"drift", "x"}, {"redeliver", ""}},
         false,
         "waiting",
         "written",
         ""},
        {"the version before's steps do not count",
         "",
         {{"fetched", ""}, {"written", "f h"}, {"healthy", ""}},
         true,
         "waiting",
         "stored",
         ""},
    };
    ASSERT_NO_FATAL_FAILURE(enroll("db1"));
    // Makes the value differ from case to case, "level1" to "level9". The cases share db1:UD and
    // each stores one more version, so the ninth works on version 9 and reports its steps for
    // version 8.
    int level = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RolloutPlan p = plan(1, "1", "level" + std::to_string(++level));
        p.wait = c.wait;
        const Rollout r = start(p);
        RolloutDriver driver(*engine_, receipts_, "one");
        std::string why;
        ASSERT_TRUE(driver.step(now_ += 10, &why)) << why;  // stores the version
        const long long version = systemsOf(r.id)[node(1)].version;
        ASSERT_GT(version, 0);
        ASSERT_NO_FATAL_FAILURE(
            report(node(1), c.ofVersionBefore ? version - 1 : version, c.steps));
        // The pass before stored the version and could not yet see a report. This second one reads
        // what the agent reported in between.
        ASSERT_TRUE(driver.step(now_ += 10, &why)) << why;
        const RolloutSystem s = systemsOf(r.id)[node(1)];
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.step, c.step);
        EXPECT_TRUE(s.reason.find(c.reason) != std::string::npos) << s.reason;
        // A case left at "waiting" uses up all passes here, which shows that time alone does not
        // finish it.
        drive(driver, r.id);
        const std::map<std::string, std::string> rolloutState = {
            {"waiting", "running"}, {"reached", "done"}, {"failed", "stopped"}};
        EXPECT_EQ(state(r.id), rolloutState.at(c.state));
        // Ends a rollout that still waits, so that it does not run beside the next case's on the
        // same system.
        if (state(r.id) == "running") control(r.id, RolloutControl::kAbort);
    }
}

TEST_P(AgentReceiptsTest, TheDefaultWaitIsHealthyWithAnAgentAndStoredWithout) {
    ASSERT_NO_FATAL_FAILURE(enroll("db1"));
    // db3 gets an agent that is then revoked, which has to count the same as having none.
    ASSERT_NO_FATAL_FAILURE(enroll("db3"));
    std::string why;
    ASSERT_TRUE(zclsrv::AgentRegistry(*alice_).revokeAgent("db3", &why)) << why;
    EXPECT_TRUE(receipts_.reports(*engine_, node(1)));
    EXPECT_TRUE(receipts_.reports(*engine_, "db1:RD"));  // the host's agent reports all its nodes
    EXPECT_FALSE(receipts_.reports(*engine_, node(2)));  // no agent
    EXPECT_FALSE(receipts_.reports(*engine_, node(3)));  // revoked
    EXPECT_FALSE(receipts_.reports(*engine_, "nosuch:UD"));

    const Rollout r = start(plan(3, "3", "debug"));
    RolloutDriver driver(*engine_, receipts_, "one");
    // The first pass stores all three versions, the others judge them. db2 and db3 are satisfied
    // by "stored", while db1 has an agent and is held until that agent reports.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(driver.step(now_ += 10, &why)) << why;
    std::map<std::string, RolloutSystem> after = systemsOf(r.id);
    EXPECT_EQ(after[node(1)].state, "waiting");
    EXPECT_EQ(after[node(2)].state, "reached");
    EXPECT_EQ(after[node(3)].state, "reached");
    EXPECT_EQ(after[node(2)].step, "stored");
    // The three systems share one batch, so db1 alone keeps the whole rollout running.
    EXPECT_EQ(state(r.id), "running");
    EXPECT_EQ(receipts_.receiptOf(*engine_, node(1), after[node(1)].version + 1).step,
              ReceiptStep::kNone);  // a version not stored

    ASSERT_NO_FATAL_FAILURE(report(node(1), after[node(1)].version,
                                   {{"fetched", ""}, {"written", "f h"}, {"healthy", ""}}));
    drive(driver, r.id);
    EXPECT_EQ(state(r.id), "done");
    EXPECT_EQ(systemsOf(r.id)[node(1)].step, "healthy");
}

// GoogleTest treats a derived fixture as a suite of its own: it needs this instantiation, and the
// tests of RolloutDriverTest are not run again for it.
INSTANTIATE_TEST_SUITE_P(Engines, AgentReceiptsTest, ::testing::ValuesIn(kEngines),
                         [](const auto &param) { return std::string(param.param.name); });

// The requests are kept encrypted: a value of one is nowhere in the store's file.
TEST(RolloutStore, RequestsAreKeptEncrypted) {
    // Tied to SQLite, since the check reads the store as a file. No driver runs, so the request is
    // still waiting in the store when the file is read.
    TempHome home;
    std::string why;
    auto engine = zclsrv::openSqliteEngine(home.storePath(), zclsrv::Access::kCreate,
                                           {"alice", nullptr}, &why);
    ASSERT_TRUE(engine) << why;
    Registry alice(*engine, "alice");
    ASSERT_TRUE(alice.addSystems({{"db1:RD", "RD", "<NM>db1</NM>", "Y", "", "", ""},
                                  {"db1:UD", "UD", "<NM>db1</NM>", "Y", "", "", ""}},
                                 {}, &why))
        << why;
    RolloutPlan p;
    p.systems.emplace_back("db1:UD",
                           standardConfig("db1:UD", streamOf({{"DB", "Token", "Zq8-marker"}})));
    p.batch = "1";
    Rollout started;
    ASSERT_TRUE(alice.startRollout(p, &started, &why)) << why;
    // The Registry does not hand out the request with the row, not even to alice who started the
    // rollout.
    EXPECT_TRUE(alice.rolloutSystems(started.id).at(0).request.empty());
    // Closes the store before its file is read, so that what was written is in it. `alice` refers
    // to this engine and must not be used from here on.
    engine.reset();
    EXPECT_EQ(fileBytes(home.storePath()).find("Zq8-marker"), std::string::npos);
    // The counterpart to the search above: the node's name is kept in clear and must be found,
    // which shows that the bytes read are those of a filled store and not of an empty file.
    EXPECT_NE(fileBytes(home.storePath()).find("db1:UD"), std::string::npos);
}

}  // namespace
}  // namespace servertest
