// Tests of logins, sessions and the slow-down of failed logins, on a clock the test moves.
#include "accounts.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <vector>

namespace {

using zclnet::Sessions;
using zclnet::SessionSettings;

class FakeClock : public zclnet::Clock {
public:
    std::int64_t now() override { return time; }
    std::int64_t time = 1'000'000;
};

TEST(Sessions, TokensAreLongRandomAndOnlyTheirOwn) {
    FakeClock clock;
    Sessions sessions(clock, SessionSettings{});
    std::set<std::string> tokens;
    for (int i = 0; i < 50; ++i) tokens.insert(sessions.start("alice"));
    EXPECT_EQ(tokens.size(), 50u);
    const std::string token = *tokens.begin();
    EXPECT_EQ(token.size(), 64u) << "48 random bytes: a 128-bit name and a 256-bit proof";
    EXPECT_EQ(sessions.check(token), std::optional<std::string>("alice"));

    std::string altered = token;
    altered.back() = altered.back() == 'A' ? 'B' : 'A';  // same id, another proof
    const std::string refused[] = {altered, token.substr(0, 63), token + "A",
                                   "",      "not a token",       std::string(64, 'A')};
    for (const std::string &t : refused) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(sessions.check(t).has_value());
    }
    EXPECT_TRUE(sessions.check(token).has_value()) << "a wrong proof ends nothing";
    sessions.end(altered);
    EXPECT_TRUE(sessions.check(token).has_value());
    sessions.end(token);
    EXPECT_FALSE(sessions.check(token).has_value());
}

TEST(Sessions, IdleAndAbsoluteExpiry) {
    FakeClock clock;
    Sessions sessions(clock, SessionSettings{100, 1000});
    const std::string idle = sessions.start("alice");
    const std::string busy = sessions.start("bob");
    clock.time += 99;
    EXPECT_TRUE(sessions.check(busy).has_value());
    clock.time += 1;
    EXPECT_FALSE(sessions.check(idle).has_value()) << "unused for the idle time";
    // Used every 90 s, the session still ends at its lifetime.
    for (int i = 0; i < 9; ++i) {
        clock.time += 90;
        EXPECT_TRUE(sessions.check(busy).has_value()) << i;
    }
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
    sessions.endAllOf("alice", a2);
    EXPECT_FALSE(sessions.check(a1).has_value());
    EXPECT_TRUE(sessions.check(a2).has_value());
    EXPECT_TRUE(sessions.check(b).has_value());
}

TEST(Throttle, FailuresSlowTheUserAndTheAddress) {
    FakeClock clock;
    zclnet::Throttle throttle(clock);
    for (int i = 0; i < zclnet::Throttle::kFreeFailures; ++i) {
        EXPECT_EQ(throttle.waitFor("alice", "192.0.2.1"), 0) << i;
        throttle.failed("alice", "192.0.2.1");
    }
    EXPECT_EQ(throttle.waitFor("alice", "192.0.2.1"), 0);
    throttle.failed("alice", "192.0.2.1");
    EXPECT_EQ(throttle.waitFor("alice", "192.0.2.1"), 1);
    EXPECT_EQ(throttle.waitFor("alice", "192.0.2.9"), 1) << "the user waits from anywhere";
    EXPECT_EQ(throttle.waitFor("bob", "192.0.2.1"), 1) << "the address waits for any user";
    EXPECT_EQ(throttle.waitFor("bob", "192.0.2.9"), 0);
    clock.time += 1;
    throttle.failed("alice", "192.0.2.1");
    EXPECT_EQ(throttle.waitFor("alice", "192.0.2.1"), 2) << "each failure doubles the wait";
    for (int i = 0; i < 20; ++i) throttle.failed("alice", "192.0.2.1");
    EXPECT_EQ(throttle.waitFor("alice", "192.0.2.1"), 300) << "at most five minutes";
    clock.time += 300;
    EXPECT_EQ(throttle.waitFor("alice", "192.0.2.1"), 0);
    throttle.succeeded("alice", "192.0.2.1");
    throttle.failed("alice", "192.0.2.1");
    EXPECT_EQ(throttle.waitFor("alice", "192.0.2.1"), 0) << "a success starts the count again";
}

class LoginsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zcl-logins-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/store.db";
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        sqlite3_close(db);
    }
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(folder_.c_str());
    }
    std::string folder_, path_;
};

TEST_F(LoginsTest, PasswordsAreKeptAsArgon2idHashesOnly) {
    std::string why;
    auto logins = zclnet::Logins::open(path_, &why);
    ASSERT_TRUE(logins) << why;
    ASSERT_TRUE(logins->set("alice", "Correct-Horse-1", &why)) << why;
    EXPECT_TRUE(logins->exists("alice"));
    EXPECT_FALSE(logins->exists("bob"));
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
        EXPECT_EQ(logins->verify(c.user, c.password), c.ok);
    }
    ASSERT_TRUE(logins->set("alice", "Battery-Staple-2", &why));
    EXPECT_FALSE(logins->verify("alice", "Correct-Horse-1"));
    EXPECT_TRUE(logins->verify("alice", "Battery-Staple-2"));

    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT HASH FROM ZCLLOGINS WHERE NAME = 'alice'", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const std::string hash = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    EXPECT_EQ(hash.compare(0, 10, "$argon2id$"), 0) << hash;
    EXPECT_EQ(hash.find("Battery"), std::string::npos);
}

// A login is found by its name but for case (so that "Alice" is not added beside "alice")
// and deleted with its hash.
TEST_F(LoginsTest, LoginsAreFoundButForCaseAndDeleted) {
    std::string why;
    auto logins = zclnet::Logins::open(path_, &why, zclnet::PasswordCost::least());
    ASSERT_TRUE(logins) << why;
    ASSERT_TRUE(logins->set("alice", "Correct-Horse-1", &why)) << why;
    for (const char *name : {"alice", "Alice", "ALICE"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(logins->nameLike(name), std::optional<std::string>("alice"));
    }
    for (const char *name : {"alice ", "alic", "bob", "\xd0\xb0lice"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(logins->nameLike(name).has_value());
    }
    EXPECT_TRUE(logins->remove("Alice", &why)) << "no such login is no failure";
    EXPECT_TRUE(logins->exists("alice")) << "only the exact name is deleted";
    EXPECT_TRUE(logins->remove("alice", &why)) << why;
    EXPECT_FALSE(logins->exists("alice"));
    EXPECT_FALSE(logins->verify("alice", "Correct-Horse-1"));
    EXPECT_FALSE(logins->nameLike("alice").has_value());
}

// The server's cost unless told otherwise; a password verifies at the cost it was hashed
// at, whatever the cost of the Logins that checks it.
TEST_F(LoginsTest, PasswordsAreHashedAtTheCostAsked) {
    std::string why;
    auto standard = zclnet::Logins::open(path_, &why);
    ASSERT_TRUE(standard) << why;
    auto least = zclnet::Logins::open(path_, &why, zclnet::PasswordCost::least());
    ASSERT_TRUE(least) << why;
    ASSERT_TRUE(standard->set("alice", "Correct-Horse-1", &why)) << why;
    ASSERT_TRUE(least->set("bob", "Battery-Staple-2", &why)) << why;
    EXPECT_TRUE(least->verify("alice", "Correct-Horse-1"));
    EXPECT_TRUE(standard->verify("bob", "Battery-Staple-2"));
    EXPECT_FALSE(standard->verify("bob", "Correct-Horse-1"));

    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT NAME, HASH FROM ZCLLOGINS ORDER BY NAME", -1, &stmt, nullptr);
    std::vector<std::string> hashes;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        hashes.push_back(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes[0].compare(0, 27, "$argon2id$v=19$m=65536,t=2,"), 0) << hashes[0];
    EXPECT_EQ(hashes[1].compare(0, 23, "$argon2id$v=19$m=8,t=1,"), 0) << hashes[1];
}

}  // namespace
