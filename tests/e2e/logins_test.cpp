// logins_test.cpp - logins that cannot starve zcl-server: names and passwords no login can
// have refused before any work, failed logins counted per user and per address as the
// README says, and a flood of logins kept to the hashing pool while sessions are served.
// The clients call the JSON API from addresses of their own (127.0.X.Y); the server's
// clock is moved by the test, never waited for.
#include <atomic>
#include <thread>
#include <vector>

#include "loopback_http.h"
#include "server_fixture.h"

namespace e2e {
namespace {

using nlohmann::json;

class LoginTest : public ServerTest {
protected:
    ApiAnswer loginFrom(const std::string &from, const std::string &user,
                        const std::string &password) {
        return callApi(port(), "login", {{"user", user}, {"password", password}}, "", from);
    }

    // A failed login from `from`: waited for (on the server's clock) while the throttle
    // holds it back; false when it is still refused after that.
    bool failOnce(const std::string &from, const std::string &user) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const ApiAnswer a = loginFrom(from, user, "Wrong-pw-0");
            if (a.status == 401) return true;
            if (a.status != 429) return false;
            moveClock(retryAfter(a));
        }
        return false;
    }

    // The server's clock `seconds` further on.
    void moveClock(long long seconds) {
        offset_ += seconds;
        advanceServerClock(offset_);
    }

    static long long retryAfter(const ApiAnswer &a) {
        const std::string value = a.header("retry-after");
        return value.empty() ? -1 : std::stoll(value);
    }

    std::string adminToken() {
        const ApiAnswer a = loginFrom("127.0.0.1", "alice", kAdminPassword);
        EXPECT_EQ(a.status, 200) << a.body.dump();
        return a.status == 200 ? a.body["result"].value("token", "") : "";
    }

    long long offset_ = 0;
};

TEST_F(LoginTest, NamesAndPasswordsNoLoginCanHaveAreRefusedBeforeAnyWork) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    struct Case {
        const char *name;
        std::string user, password;
        int status;
        const char *error;
    };
    const std::string longest(64, 'n');
    const Case cases[] = {
        {"the longest name", longest, "Wrong-pw-1", 401, "wrong user name or password"},
        {"a byte longer", longest + "n", "Wrong-pw-1", 400, "is longer than 64 characters"},
        {"a megabyte", std::string(1000000, 'n'), "Wrong-pw-1", 400,
         "is longer than 64 characters"},
        {"no name", "", "Wrong-pw-1", 400, "it is empty"},
        {"the longest password", "alice", std::string(1024, 'p'), 401,
         "wrong user name or password"},
        {"a byte longer", "alice", std::string(1025, 'p'), 400, "password must be 1 to 1024"},
        {"a megabyte", "alice", std::string(1000000, 'p'), 400, "password must be 1 to 1024"},
        {"none", "alice", "", 400, "password must be 1 to 1024"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ApiAnswer a = loginFrom("127.0.0.1", c.user, c.password);
        EXPECT_EQ(a.status, c.status) << a.body.dump().substr(0, 200);
        EXPECT_TRUE(Contains(a.error(), c.error)) << a.error();
    }
    // Refused before the count of failures: however many, they slow down nobody.
    for (int i = 0; i < 20; ++i) {
        const ApiAnswer a = loginFrom("127.0.0.1", std::string(1000000, 'a' + i % 26), "pw");
        ASSERT_EQ(a.status, 400) << i << ": " << a.error();
    }
    EXPECT_EQ(loginFrom("127.0.0.1", "alice", kAdminPassword).status, 200)
        << "two failures counted, from this address and of alice";
}

// A guesser who tries again as soon as the server lets him, and waits out the longest
// wait with a second to spare (the moment an old rule forgot the count): 23 guesses in
// the first hour, as the README says.
TEST_F(LoginTest, FailedLoginsGoDownOnePerQuietFiveMinutes) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    int checked = 0;
    for (int i = 0; i < 400 && offset_ < 3600; ++i) {
        const ApiAnswer a = loginFrom("127.0.0.1", "alice", "Wrong-pw-" + std::to_string(i));
        if (a.status == 401) {
            ++checked;
            continue;
        }
        ASSERT_EQ(a.status, 429) << a.body.dump();
        EXPECT_TRUE(Contains(a.error(), "too many failed logins"));
        const long long wait = retryAfter(a);
        ASSERT_GE(wait, 1);
        ASSERT_LE(wait, 300);
        moveClock(wait == 300 ? 301 : wait);
    }
    EXPECT_EQ(checked, 23);
    // Quiet for the count's whole decay: the right password goes in at once.
    moveClock(13 * 300);
    EXPECT_EQ(loginFrom("127.0.0.1", "alice", kAdminPassword).status, 200);
}

// One attempt is due when 32 come at once, from 32 addresses: the count and its check are
// one step, so exactly one is checked and the others wait.
TEST_F(LoginTest, AttemptsMadeAtOnceAreCheckedOneByOne) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    for (int i = 0; i < 11; ++i) ASSERT_TRUE(failOnce("127.0.0.1", "alice")) << i;
    const ApiAnswer waiting = loginFrom("127.0.0.1", "alice", "Wrong-pw-1");
    ASSERT_EQ(waiting.status, 429);
    moveClock(retryAfter(waiting));  // the twelfth failure is due, and waits 256 s after

    constexpr int kAtOnce = 32;
    std::vector<ApiAnswer> answers(kAtOnce);
    std::atomic<int> ready{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kAtOnce; ++i) {
        clients.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kAtOnce) std::this_thread::yield();
            answers[static_cast<std::size_t>(i)] =
                loginFrom(clientAddress(static_cast<unsigned>(i)), "alice", "Wrong-pw-2");
        });
    }
    for (std::thread &t : clients) t.join();
    int checked = 0;
    for (const ApiAnswer &a : answers) {
        if (a.status == 401) {
            ++checked;
            continue;
        }
        EXPECT_EQ(a.status, 429) << a.body.dump();
        EXPECT_GT(retryAfter(a), 200) << "the wait after the twelfth failure";
    }
    EXPECT_EQ(checked, 1);
}

// An insider guesses at other users from one address and logs in to his own account
// between the guesses: his successes take back only themselves, the address's count of
// guesses goes on growing.
TEST_F(LoginTest, ASuccessOfAnotherAccountLeavesTheAddressCounted) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    const ApiAnswer added = callApi(
        port(), "addLogin", {{"user", "carol"}, {"role", "operator"}, {"password", "Carol-pw-1"}},
        adminToken());
    ASSERT_EQ(added.status, 200) << added.body.dump();
    const std::string insider = clientAddress(7);
    for (int guess = 0; guess < 9; ++guess) {
        SCOPED_TRACE("guess " + std::to_string(guess + 1));
        ASSERT_TRUE(failOnce(insider, "guess" + std::to_string(guess)));
        const ApiAnswer own = loginFrom(insider, "carol", "Carol-pw-1");
        if (guess < 3) {
            EXPECT_EQ(own.status, 200) << "the free failures of the address";
        } else if (guess >= 7) {
            EXPECT_EQ(own.status, 429) << "8 guesses and more wait at least 16 s";
        }
        if (own.status == 429) {
            EXPECT_TRUE(Contains(own.error(), "too many failed logins"));
            moveClock(retryAfter(own));
            EXPECT_EQ(loginFrom(insider, "carol", "Carol-pw-1").status, 200) << "after the wait";
        }
    }
    // The count is the address's: a guess from elsewhere is checked at once.
    EXPECT_EQ(loginFrom(clientAddress(8), "guess0", "Wrong-pw-9").status, 401);
}

// More logins at once than the hashing pool's thread and queue hold, each of another
// user from another address: those beyond the queue are answered 429 with Retry-After at
// once, and a logged-in client's requests are served while the queue is still full,
// even by a single request thread.
TEST_F(LoginTest, AFloodOfLoginsLeavesTheRequestThreadsToSessions) {
    constexpr int kThreads = 1, kQueue = 64, kFlood = 96, kWhoami = 10;
    ASSERT_NO_FATAL_FAILURE(
        startServer({"--threads", "1", "--login-threads", std::to_string(kThreads), "--login-queue",
                     std::to_string(kQueue)}));
    const std::string token = adminToken();
    ASSERT_FALSE(token.empty());

    // The order in which answers came, across the flood and the logged-in client.
    std::atomic<int> answered{0}, refusedAtOnce{0};
    struct Answer {
        ApiAnswer api;
        int order = 0;
    };
    std::vector<Answer> flood(kFlood);
    std::vector<std::thread> clients;
    for (int i = 0; i < kFlood; ++i) {
        clients.emplace_back([&, i] {
            Answer &mine = flood[static_cast<std::size_t>(i)];
            mine.api = loginFrom(clientAddress(static_cast<unsigned>(100 + i)),
                                 "flood" + std::to_string(i), "Wrong-pw-3");
            mine.order = ++answered;
            if (mine.api.status == 429) ++refusedAtOnce;
        });
    }
    // A login refused for want of room: the queue is full now.
    for (int i = 0; i < 6000 && refusedAtOnce.load() == 0 && answered.load() < kFlood; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<Answer> whoami(kWhoami);
    for (Answer &w : whoami) {
        w.api = callApi(port(), "whoami", json::object(), token);
        w.order = ++answered;
    }
    for (std::thread &t : clients) t.join();

    int lastWhoami = 0, lastChecked = 0, checked = 0, busy = 0;
    for (const Answer &w : whoami) {
        EXPECT_EQ(w.api.status, 200) << w.api.body.dump();
        EXPECT_EQ(w.api.body["result"].value("user", ""), "alice");
        lastWhoami = std::max(lastWhoami, w.order);
    }
    for (const Answer &f : flood) {
        if (f.api.status == 401) {
            ++checked;
            lastChecked = std::max(lastChecked, f.order);
            continue;
        }
        ++busy;
        EXPECT_EQ(f.api.status, 429) << f.api.body.dump();
        EXPECT_EQ(f.api.header("retry-after"), "1");
        EXPECT_TRUE(Contains(f.api.error(), "busy checking other logins")) << f.api.error();
    }
    EXPECT_GE(busy, 1) << "logins beyond the queue are refused";
    EXPECT_GE(checked, kThreads + kQueue) << "the queue holds up to its cap";
    EXPECT_LT(lastWhoami, lastChecked) << "the client was served while logins still waited";
}

}  // namespace
}  // namespace e2e
