// Tests of logins, sessions and the slow-down of failed logins, on a clock the test moves.
#include "accounts.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace {

using zclnet::Sessions;
using zclnet::SessionSettings;

// Stands in for real time in the sessions and the throttle. Time moves only when a test writes to
// the field, so a limit can be checked at the exact second without sleeping.
class FakeClock : public zclnet::Clock {
public:
    std::int64_t now() override { return time; }
    // Far enough above zero that a test can set the clock back by 5000 and still have a positive
    // time.
    std::int64_t time = 1'000'000;
};

TEST(Sessions, TokensAreLongRandomAndOnlyTheirOwn) {
    FakeClock clock;
    Sessions sessions(clock, SessionSettings{});
    std::set<std::string> tokens;
    // The set drops duplicates, so a size of 50 afterwards proves that 50 logins of one user gave
    // 50 different tokens.
    for (int i = 0; i < 50; ++i) tokens.insert(sessions.start("alice"));
    EXPECT_EQ(tokens.size(), 50u);
    const std::string token = *tokens.begin();
    // 48 bytes in base64 are 48 / 3 * 4 = 64 characters with no padding, which is why the length
    // is a fixed number here.
    EXPECT_EQ(token.size(), 64u) << "48 random bytes: a 128-bit name and a 256-bit proof";
    EXPECT_EQ(sessions.check(token), std::optional<std::string>("alice"));

    std::string altered = token;
    altered.back() = altered.back() == 'A' ? 'B' : 'A';  // same id, another proof
    // In order: a wrong proof, one character short, one too long, empty, characters outside the
    // token form, and a text of the right length that names no session.
    const std::string refused[] = {altered, token.substr(0, 63), token + "A",
                                   "",      "not a token",       std::string(64, 'A')};
    for (const std::string &t : refused) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(sessions.check(t).has_value());
    }
    EXPECT_TRUE(sessions.check(token).has_value()) << "a wrong proof ends nothing";
    // Ending a session needs the whole token as well. If the id part were enough, this call would
    // log alice out and the next check would fail.
    sessions.end(altered);
    EXPECT_TRUE(sessions.check(token).has_value());
    sessions.end(token);
    EXPECT_FALSE(sessions.check(token).has_value());
}

TEST(Sessions, IdleAndAbsoluteExpiry) {
    FakeClock clock;
    // The idle time is 100 and the lifetime 1000, small enough to trace by hand below.
    Sessions sessions(clock, SessionSettings{100, 1000});
    const std::string idle = sessions.start("alice");
    const std::string busy = sessions.start("bob");
    // At 99 the check of busy counts as a use and restarts its idle time. One second later idle
    // has been unused for exactly 100 and is refused, so the limit itself already counts as
    // expired.
    clock.time += 99;
    EXPECT_TRUE(sessions.check(busy).has_value());
    clock.time += 1;
    EXPECT_FALSE(sessions.check(idle).has_value()) << "unused for the idle time";
    // Used every 90 s, the session still ends at its lifetime.
    for (int i = 0; i < 9; ++i) {
        // The uses fall at 190, 280 and so on up to 100 + 9 * 90 = 910 after the start, each
        // within the idle time of 100.
        clock.time += 90;
        EXPECT_TRUE(sessions.check(busy).has_value()) << i;
    }
    // Busy was last used 90 seconds ago, so idleness can't be the cause here; the refusal comes
    // from the lifetime of 1000 alone.
    clock.time = 1'000'000 + 1000;
    EXPECT_FALSE(sessions.check(busy).has_value());
    clock.time -= 5000;  // a clock set back does not bring it back
    EXPECT_FALSE(sessions.check(busy).has_value());
}

TEST(Sessions, EndAllOfAUserKeepsOne) {
    FakeClock clock;
    Sessions sessions(clock, SessionSettings{});
    const std::string a1 = sessions.start("alice"), a2 = sessions.start("alice");
    const std::string b = sessions.start("bob");
    // The second argument is the token that survives. Of alice's two sessions a1 ends and a2
    // stays, and bob's session shows that other users are not touched.
    sessions.endAllOf("alice", a2);
    EXPECT_FALSE(sessions.check(a1).has_value());
    EXPECT_TRUE(sessions.check(a2).has_value());
    EXPECT_TRUE(sessions.check(b).has_value());
}

// Attempts that fail, one after the other, as they are checked at the server.
int failAll(zclnet::Throttle &throttle, const std::string &user, const std::string &address,
            int attempts) {
    int begun = 0;
    for (int i = 0; i < attempts; ++i) begun += throttle.begin(user, address) == 0;
    return begun;
}

TEST(Throttle, FailuresSlowTheUserAndTheAddress) {
    FakeClock clock;
    zclnet::Throttle throttle(clock);
    for (int i = 0; i < zclnet::Throttle::kFreeFailures; ++i) {
        EXPECT_EQ(throttle.waitFor("alice", "192.0.2.1"), 0) << i;
        EXPECT_EQ(throttle.begin("alice", "192.0.2.1"), 0) << i;
    }
    EXPECT_EQ(throttle.waitFor("alice", "192.0.2.1"), 0);
    EXPECT_EQ(throttle.begin("alice", "192.0.2.1"), 0);
    EXPECT_EQ(throttle.waitFor("alice", "192.0.2.1"), 1);
    EXPECT_EQ(throttle.waitFor("alice", "192.0.2.9"), 1) << "the user waits from anywhere";
    EXPECT_EQ(throttle.waitFor("bob", "192.0.2.1"), 1) << "the address waits for any user";
    EXPECT_EQ(throttle.waitFor("bob", "192.0.2.9"), 0);
    EXPECT_EQ(throttle.begin("alice", "192.0.2.1"), 1) << "refused while it waits";
    EXPECT_EQ(throttle.begin("bob", "192.0.2.1"), 1);
    clock.time += 1;
    EXPECT_EQ(throttle.begin("alice", "192.0.2.1"), 0);
    EXPECT_EQ(throttle.waitFor("alice", "192.0.2.1"), 2) << "each failure doubles the wait";
    for (int i = 0; i < 20; ++i) {
        clock.time += throttle.waitFor("alice", "192.0.2.1");
        EXPECT_EQ(throttle.begin("alice", "192.0.2.1"), 0) << i;
    }
    EXPECT_EQ(throttle.waitFor("alice", "192.0.2.1"), 300) << "at most five minutes";
    clock.time += 300;
    EXPECT_EQ(throttle.waitFor("alice", "192.0.2.1"), 0);
    EXPECT_EQ(throttle.begin("alice", "192.0.2.1"), 0);
    throttle.succeeded("alice", "192.0.2.1");
    EXPECT_EQ(throttle.waitFor("alice", "192.0.2.9"), 0) << "a success clears the user's count";
    EXPECT_EQ(failAll(throttle, "alice", "192.0.2.9", 4), 4) << "its free failures again";
    EXPECT_EQ(throttle.waitFor("bob", "192.0.2.1"), 256)
        << "the address's count is kept, less the attempt that succeeded";
}

// An attacker who tries again the moment the wait is over: the README's count of
// guesses at one user from one address, 23 in the first hour, 12 in each after.
TEST(Throttle, CountsGoDownOnePerQuietPeriodOnly) {
    FakeClock clock;
    zclnet::Throttle throttle(clock);
    const std::int64_t start = clock.time;
    std::vector<int> perHour(3, 0);
    while (clock.time < start + 3 * 3600) {
        const std::int64_t wait = throttle.begin("alice", "192.0.2.1");
        if (wait == 0) ++perHour[static_cast<std::size_t>((clock.time - start) / 3600)];
        clock.time += wait;
    }
    EXPECT_EQ(perHour, (std::vector<int>{23, 12, 12}));

    // At the cap, the five minutes' wait takes one failure back and the attempt adds one;
    // five more quiet minutes take one more, not all of them.
    EXPECT_EQ(throttle.begin("alice", "192.0.2.1"), 0);
    EXPECT_EQ(throttle.waitFor("alice", "192.0.2.1"), 300);
    clock.time += 300 + zclnet::Throttle::kDecaySeconds;
    EXPECT_EQ(throttle.begin("alice", "192.0.2.1"), 0);
    EXPECT_EQ(throttle.waitFor("alice", "192.0.2.1"), 256);
    // Quiet long enough, it is gone: the free failures are back.
    clock.time += zclnet::Throttle::kMaxCount * zclnet::Throttle::kDecaySeconds;
    EXPECT_EQ(failAll(throttle, "alice", "192.0.2.1", 5), 4);
    EXPECT_EQ(throttle.waitFor("alice", "192.0.2.1"), 1);
    // In between: each quiet period gives one attempt back (of the address's four, two).
    clock.time += 2 * zclnet::Throttle::kDecaySeconds;
    EXPECT_EQ(failAll(throttle, "bob", "192.0.2.1", 3), 2);
    EXPECT_EQ(throttle.waitFor("bob", "192.0.2.1"), 1);
}

// Checked and counted in one step: of attempts made at once, only the free ones and the
// one that starts the wait go on, however many threads make them.
TEST(Throttle, AttemptsMadeAtOnceAreCountedOneByOne) {
    FakeClock clock;
    zclnet::Throttle throttle(clock);
    constexpr int kThreads = 32;
    std::atomic<int> begun{0}, ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            if (throttle.begin("alice", "192.0.2.1") == 0) ++begun;
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(begun.load(), zclnet::Throttle::kFreeFailures + 1);
}

TEST(Throttle, ASuccessClearsOnlyItsOwnUserAndAttempt) {
    FakeClock clock;
    zclnet::Throttle throttle(clock);
    // Guesses at three users from one address, the insider's own login in between.
    for (const char *user : {"bob", "dave", "erin"}) {
        ASSERT_EQ(throttle.begin(user, "192.0.2.1"), 0) << user;
        ASSERT_EQ(throttle.begin("carol", "192.0.2.1"), 0);
        throttle.succeeded("carol", "192.0.2.1");
    }
    EXPECT_EQ(throttle.begin("frank", "192.0.2.1"), 0);
    EXPECT_EQ(throttle.waitFor("carol", "192.0.2.1"), 1) << "the fourth failure from there";
    EXPECT_EQ(throttle.waitFor("carol", "192.0.2.9"), 0) << "carol's own count is clear";
    EXPECT_EQ(throttle.waitFor("bob", "192.0.2.9"), 0) << "bob failed once only";

    // An attempt not made counts nothing, for the user or the address.
    zclnet::Throttle other(clock);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(other.begin("alice", "192.0.2.2"), 0) << i;
        other.withdraw("alice", "192.0.2.2");
    }
    EXPECT_EQ(other.size(), 0u);
    EXPECT_EQ(failAll(other, "alice", "192.0.2.2", 5), 4);
}

TEST(Throttle, CountsAreBoundedInNumberAndTime) {
    FakeClock clock;
    constexpr std::size_t kCap = 10;
    zclnet::Throttle throttle(clock, kCap);
    ASSERT_EQ(failAll(throttle, "alice", "192.0.2.1", 4), 4);
    ASSERT_EQ(throttle.waitFor("alice", "192.0.2.9"), 1);
    // One failure each of many users from many addresses: the oldest counts make room.
    for (int i = 0; i < 100; ++i) {
        clock.time += 1;
        ASSERT_EQ(throttle.begin("user" + std::to_string(i), "198.51.100." + std::to_string(i)), 0);
        ASSERT_LE(throttle.size(), kCap) << i;
    }
    EXPECT_EQ(throttle.waitFor("alice", "192.0.2.9"), 0) << "pushed out, the oldest";
    EXPECT_EQ(failAll(throttle, "user99", "198.51.100.99", 4), 3) << "kept, the newest";
    // Counts decayed to nothing are forgotten at the next attempt.
    clock.time += zclnet::Throttle::kMaxCount * zclnet::Throttle::kDecaySeconds;
    ASSERT_EQ(throttle.begin("zoe", "203.0.113.1"), 0);
    EXPECT_EQ(throttle.size(), 2u);
}

// A real store (the SQLite engine under the Registry), its first admin alice, in a folder
// of the test's own with its own key.
class LoginsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zcl-logins-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/store.db";
        setenv("QAR_KEYFILE", (folder_ + "/key").c_str(), 1);
        std::string why;
        store_ = zclsrv::Store::open(path_, "alice", &why);
        ASSERT_TRUE(store_) << why;
        alice_ = zclnet::registryOf(*store_);
        ASSERT_NE(alice_, nullptr);
    }
    void TearDown() override {
        store_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    // The rows of ZCLLOGINS (NAME, HASH, CHANGED), read from the store file itself.
    std::vector<std::vector<std::string>> loginRows() {
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt *stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT NAME, HASH, CHANGED FROM ZCLLOGINS ORDER BY NAME",
                                     -1, &stmt, nullptr),
                  SQLITE_OK);
        std::vector<std::vector<std::string>> rows;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            rows.emplace_back();
            for (int c = 0; c < 3; ++c)
                rows.back().emplace_back(
                    reinterpret_cast<const char *>(sqlite3_column_text(stmt, c)));
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return rows;
    }
    std::string folder_, path_;
    std::unique_ptr<zclsrv::Store> store_;
    zclsrv::Registry *alice_ = nullptr;
};

TEST_F(LoginsTest, PasswordsAreKeptAsArgon2idHashesOnly) {
    std::string why;
    auto logins = zclnet::Logins::make(&why);
    ASSERT_TRUE(logins) << why;
    ASSERT_TRUE(logins->set(*alice_, "alice", "Correct-Horse-1", &why)) << why;
    EXPECT_TRUE(logins->exists(*alice_, "alice"));
    EXPECT_FALSE(logins->exists(*alice_, "bob"));
    struct {
        const char *user, *password;
        bool ok;
    } cases[] = {
        {"alice", "Correct-Horse-1", true},  {"alice", "correct-horse-1", false},
        {"alice", "Correct-Horse-", false},  {"alice", "", false},
        {"Alice", "Correct-Horse-1", false}, {"bob", "Correct-Horse-1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        EXPECT_EQ(logins->verify(*alice_, c.user, c.password), c.ok);
    }
    ASSERT_TRUE(logins->set(*alice_, "alice", "Battery-Staple-2", &why));
    EXPECT_FALSE(logins->verify(*alice_, "alice", "Correct-Horse-1"));
    EXPECT_TRUE(logins->verify(*alice_, "alice", "Battery-Staple-2"));

    const auto rows = loginRows();
    ASSERT_EQ(rows.size(), 1u);
    const std::string &hash = rows[0][1];
    // The time of the change in the one form of every time the store keeps.
    const std::string &changed = rows[0][2];
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    ASSERT_EQ(changed.size(), shape.size()) << changed;
    for (std::size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(changed[i])) != 0
                                    : changed[i] == shape[i])
            << changed;
    EXPECT_EQ(hash.compare(0, 10, "$argon2id$"), 0) << hash;
    EXPECT_EQ(hash.find("Battery"), std::string::npos);
}

// A login is found by its name but for case (so that "Alice" is not added beside "alice")
// and deleted with its hash and its user's role.
TEST_F(LoginsTest, LoginsAreFoundButForCaseAndDeletedWithTheirRole) {
    std::string why;
    auto logins = zclnet::Logins::make(&why, zclnet::PasswordCost::least());
    ASSERT_TRUE(logins) << why;
    bool taken = true;
    ASSERT_TRUE(
        logins->add(*alice_, "bob", "Correct-Horse-1", zclsrv::Role::kOperator, &taken, &why))
        << why;
    EXPECT_FALSE(taken);
    EXPECT_EQ(alice_->roleOf("bob"), zclsrv::Role::kOperator) << "added with its role";
    for (const char *name : {"bob", "Bob", "BOB"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(logins->nameLike(*alice_, name), std::optional<std::string>("bob"));
    }
    for (const char *name : {"bob ", "bo", "alice",
                             "b\xd0\xbe"
                             "b"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(logins->nameLike(*alice_, name).has_value());
    }
    EXPECT_TRUE(logins->remove(*alice_, "Bob", &why)) << "no such login is no failure";
    EXPECT_TRUE(logins->exists(*alice_, "bob")) << "only the exact name is deleted";
    EXPECT_EQ(alice_->roleOf("bob"), zclsrv::Role::kOperator);
    EXPECT_TRUE(logins->remove(*alice_, "bob", &why)) << why;
    EXPECT_FALSE(logins->exists(*alice_, "bob"));
    EXPECT_FALSE(alice_->roleOf("bob").has_value()) << "the role went with the login";
    EXPECT_FALSE(logins->verify(*alice_, "bob", "Correct-Horse-1"));
    EXPECT_FALSE(logins->nameLike(*alice_, "bob").has_value());
    EXPECT_TRUE(loginRows().empty());
}

// What a store's user may change of the logins: their own password with a role, anybody's
// as an admin; adds and deletes only as an admin. A refused call stores nothing.
TEST_F(LoginsTest, TheStoreDecidesWhoChangesWhichLogin) {
    std::string why;
    auto logins = zclnet::Logins::make(&why, zclnet::PasswordCost::least());
    ASSERT_TRUE(logins) << why;
    bool taken = false;
    for (const char *user : {"bob", "carol"})
        ASSERT_TRUE(logins->add(*alice_, user, std::string(user) + "-pw-1", zclsrv::Role::kOperator,
                                &taken, &why))
            << why;
    zclsrv::Registry bob(alice_->engine(), "bob");
    zclsrv::Registry eve(alice_->engine(), "eve");  // no role
    struct Case {
        const char *what;
        std::function<bool(std::string *)> call;
        const char *refusal;  // "" when allowed
    } cases[] = {
        {"own password", [&](std::string *e) { return logins->set(bob, "bob", "bob-pw-2", e); },
         ""},
        {"another's password",
         [&](std::string *e) { return logins->set(bob, "carol", "carol-pw-2", e); },
         "needs the admin role"},
        {"without a role", [&](std::string *e) { return logins->set(eve, "eve", "eve-pw-1", e); },
         "needs the operator role"},
        {"an add",
         [&](std::string *e) {
             return logins->add(bob, "dave", "dave-pw-1", zclsrv::Role::kOperator, &taken, e);
         },
         "needs the admin role"},
        {"a delete", [&](std::string *e) { return logins->remove(bob, "carol", e); },
         "needs the admin role"},
        {"an admin's reset",
         [&](std::string *e) { return logins->set(*alice_, "carol", "carol-pw-3", e); }, ""},
        {"the last admin's delete",
         [&](std::string *e) { return logins->remove(*alice_, "alice", e); }, "last admin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        why.clear();
        EXPECT_EQ(c.call(&why), !*c.refusal) << why;
        EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
    EXPECT_TRUE(logins->verify(*alice_, "bob", "bob-pw-2"));
    EXPECT_TRUE(logins->verify(*alice_, "carol", "carol-pw-3"));
    EXPECT_FALSE(logins->exists(*alice_, "eve"));
    EXPECT_FALSE(logins->exists(*alice_, "dave"));
    EXPECT_EQ(alice_->roleOf("alice"), zclsrv::Role::kAdmin);
}

// The server's cost unless told otherwise; a password verifies at the cost it was hashed
// at, whatever the cost of the Logins that checks it.
TEST_F(LoginsTest, PasswordsAreHashedAtTheCostAsked) {
    std::string why;
    auto standard = zclnet::Logins::make(&why);
    ASSERT_TRUE(standard) << why;
    auto least = zclnet::Logins::make(&why, zclnet::PasswordCost::least());
    ASSERT_TRUE(least) << why;
    ASSERT_TRUE(standard->set(*alice_, "alice", "Correct-Horse-1", &why)) << why;
    ASSERT_TRUE(least->set(*alice_, "bob", "Battery-Staple-2", &why)) << why;
    EXPECT_TRUE(least->verify(*alice_, "alice", "Correct-Horse-1"));
    EXPECT_TRUE(standard->verify(*alice_, "bob", "Battery-Staple-2"));
    EXPECT_FALSE(standard->verify(*alice_, "bob", "Correct-Horse-1"));

    const auto rows = loginRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1].compare(0, 27, "$argon2id$v=19$m=65536,t=2,"), 0) << rows[0][1];
    EXPECT_EQ(rows[1][1].compare(0, 23, "$argon2id$v=19$m=8,t=1,"), 0) << rows[1][1];
}

}  // namespace
