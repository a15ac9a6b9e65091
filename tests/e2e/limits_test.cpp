// limits_test.cpp - zcl-server's limits on loopback, as an attacker and a busy team meet
// them: slow requests cut at the request time, room kept for logged-in clients, the
// connections of one address counted while they are open, a refused connection tried
// once more by zcl, and imports far larger than a request, stored whole or not at all.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "server_fixture.h"

namespace e2e {
namespace {

// Lines of `log` that hold `text`.
int linesWith(const std::string &log, const std::string &text) {
    int count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
    return count;
}

// Connections held open by the test, closed at its end.
class Held {
public:
    ~Held() {
        for (int fd : fds_) close(fd);
    }
    // A connection from `from` that has sent `text` and waits.
    bool open(const std::string &from, unsigned port, const std::string &text) {
        const int fd = connectFrom(from, port);
        if (fd < 0) return false;
        fds_.push_back(fd);
        return text.empty() ||
               write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

private:
    std::vector<int> fds_;
};

// Headers or a body sent a byte at a time are cut when the request time is over, however
// often a byte comes; the server serves others meanwhile and after.
TEST_F(ServerTest, SlowRequestsAreCutAtTheRequestTime) {
    ASSERT_NO_FATAL_FAILURE(startServer({"--request-timeout", "2", "--idle-timeout", "30"}));
    const std::string head =
        "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    const std::string body = "Content-Length: 400\r\n\r\n";
    struct Case {
        const char *name;
        std::string request;
        std::size_t atOnce;  // bytes sent at once before the slow ones
    } cases[] = {
        {"headers", head + "X-Slow: " + std::string(400, 'a') + "\r\n\r\n", 0},
        {"body", head + body + std::string(400, ' '), head.size() + body.size()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t sent =
            trickle(port(), c.request, c.atOnce, std::chrono::milliseconds(50));
        EXPECT_LT(sent, c.request.size()) << "the server waited for the whole request";
    }
    // Headers that are never whole reach no handler: the cut is the server's own.
    EXPECT_GE(linesWith(logOnceItHas(path("server/access.log"), "within --request-timeout"),
                        "no whole request within --request-timeout"),
              1)
        << serverLog();
    ASSERT_NO_FATAL_FAILURE(loginAs("alice", kAdminPassword));
}

// Connections that never show a session, from four addresses, as many as the server holds:
// a logged-in client and a fifth address are still served, and the oldest slow ones go.
TEST_F(ServerTest, SlowClientsWithoutASessionLeaveRoomForOthers) {
    ASSERT_NO_FATAL_FAILURE(startServer(
        {"--max-connections", "16", "--max-unauthenticated", "8", "--idle-timeout", "120"}));
    ASSERT_NO_FATAL_FAILURE(loginAs("alice", kAdminPassword));
    Held slow;
    for (int a = 2; a <= 5; ++a)
        for (int i = 0; i < 8; ++i)
            ASSERT_TRUE(slow.open("127.0.0." + std::to_string(a), port(),
                                  "POST /soap HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a"));
    const ProcessResult list = zcl({"system", "list"});
    EXPECT_EQ(list.exitCode, 0) << list.out << list.err;
    const std::string login =
        post("/api/login", "application/json", "",
             std::string(R"({"user": "alice", "password": ")") + kAdminPassword + "\"}");
    EXPECT_TRUE(Contains(
        statusLine(exchange(port(), login, std::chrono::seconds(30), nullptr, "127.0.0.6")),
        "200"));
    const std::string log = logOnceItHas(path("server/access.log"), "\"operation\":\"api/login\"");
    EXPECT_GE(linesWith(log, "the oldest without a session"), 24) << log;
    EXPECT_TRUE(Lacks(log, "connection refused")) << log;
}

// Clients of one address, as many at once as the address may hold, each running zcl one
// run after the other, while logins from elsewhere keep the server's one request thread
// busy: a connection a client closed leaves room at once, before the server has come
// round to releasing it.
TEST_F(ServerTest, ClientsOfOneAddressAtItsLimitAreAllServed) {
    constexpr int kClients = 8, kRunsEach = 12, kBusy = 2;
    ASSERT_NO_FATAL_FAILURE(
        startServer({"--max-per-address", std::to_string(kClients), "--threads", "1"}));
    ASSERT_NO_FATAL_FAILURE(loginAs("alice", kAdminPassword));
    ASSERT_NO_FATAL_FAILURE(importTopology());
    std::atomic<bool> done{false};
    const std::string slow =
        post("/api/login", "application/json", "",
             std::string(R"({"user": "alice", "password": ")") + kAdminPassword + "\"}");
    std::vector<std::thread> busy;
    for (int b = 0; b < kBusy; ++b)
        busy.emplace_back([&] {
            while (!done) exchange(port(), slow, std::chrono::seconds(30), nullptr, "127.0.0.9");
        });
    std::vector<std::vector<ProcessResult>> results(kClients);
    std::vector<std::thread> clients;
    const std::vector<std::string> env = environment({});
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kRunsEach; ++i)
                results[static_cast<std::size_t>(c)].push_back(
                    run({ZCL_BINARY, "configuresystem", "-m", "db1:UD", "-p",
                         "DB.Port=" + std::to_string(c * 100 + i), "-f"},
                        env, "", kLimit));
        });
    }
    for (std::thread &t : clients) t.join();
    done = true;
    for (std::thread &t : busy) t.join();
    for (const std::vector<ProcessResult> &runs : results)
        for (const ProcessResult &r : runs) EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(jsonOf({"config", "history", "db1:UD", "--json"}).size(),
              static_cast<std::size_t>(kClients * kRunsEach));
}

// An address at its limit: zcl's connection is refused before it sent its request, so it
// tries once more, and reports the second refusal. Over TLS the refusal comes before the
// handshake ends, so no byte of the request has gone out.
TEST_F(ServerTest, ARefusedConnectionIsTriedOnceMore) {
    ASSERT_NO_FATAL_FAILURE(startServer({"--max-per-address", "1"}, true));
    const ProcessResult in = login("alice", kAdminPassword, {"--ca-file", caFile()});
    ASSERT_EQ(in.exitCode, 0) << in.err;
    {
        Held one;
        ASSERT_TRUE(one.open("127.0.0.1", port(), ""));
        const ProcessResult refused = zcl({"system", "list"});
        EXPECT_EQ(refused.exitCode, 3) << refused.out << refused.err;
        EXPECT_TRUE(Contains(refused.err, "cannot reach")) << refused.err;
        const std::string log = logOnceItHas(path("server/access.log"), "connection refused");
        EXPECT_EQ(linesWith(log, "connection refused: --max-per-address"), 2) << log;
    }
    const ProcessResult served = zcl({"system", "list"});
    EXPECT_EQ(served.exitCode, 0) << served.out << served.err;
}

// A topology file of `count` systems named PREFIXn, each reached through hub:YB; `tail`
// replaces the file's closing "]}".
std::string topology(const std::string &prefix, int count, const std::string &tail = "]}") {
    std::string text = R"({"systems": [)";
    for (int i = 0; i < count; ++i) {
        const std::string n = prefix + std::to_string(i);
        text += std::string(i ? ",\n" : "\n") + R"({"node": ")" + n + R"(:UD", "product": "UD", )" +
                R"("host": ")" + n + R"(", "address": "ip.pipe:#192.0.2.7[1918]", )" +
                R"("online": true, "version": "06.30.00", "thruNode": "hub:YB"})";
    }
    return text + tail;
}

// The systems of the server's store.
long long storedSystems(const std::string &store) {
    sqlite3 *db = nullptr;
    sqlite3_stmt *count = nullptr;
    long long rows = -1;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT count(*) FROM INODESTS", -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW)
        rows = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
    sqlite3_close(db);
    return rows;
}

// 10^5 systems (about 15 MB, far more than one request may carry) are imported through
// the server in one import: all of them. An import of several parts is stored not at all
// when the store refuses its last system, or the file breaks off or names a system twice
// at its end, after the parts before have travelled (10^4 systems are 1.5 MB: three parts).
TEST_F(ServerTest, AnImportOfAHundredThousandSystemsIsStoredWholeOrNotAtAll) {
    constexpr int kSystems = 100000, kParts = 10000;
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(loginAs("alice", kAdminPassword));
    ASSERT_EQ(zcl({"system", "add", "hub:YB", "--product", "YB"}).exitCode, 0);
    struct Case {
        const char *name;
        std::string file;
        int exitCode;
        std::string message;
    } cases[] = {
        {"all new", topology("a", kSystems), 0,
         "Imported " + std::to_string(kSystems) + " managed systems"},
        {"the last one registered already",
         topology("b", kParts, R"(, {"node": "a7:UD", "product": "UD"}]})"), 4,
         "'a7:UD' is already in the store"},
        {"broken off at the end", topology("c", kParts, "]"), 1, "it is not valid JSON"},
        {"one named twice at the end",
         topology("d", kParts, R"(, {"node": "d7:UD", "product": "UD"}]})"), 1, "named twice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("large.json");
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.file;
        const ProcessResult r = zcl({"system", "import", file});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(Contains(r.out + r.err, c.message)) << r.err;
        EXPECT_EQ(storedSystems(serverStore()), kSystems + 1) << "the hub and the first import";
    }
    // The parts of the two imports that were never committed are dropped on the server.
    EXPECT_EQ(linesWith(logOnceItHas(path("server/access.log"), "api/importDrop"),
                        "\"operation\":\"api/importDrop\""),
              2);
}

}  // namespace
}  // namespace e2e
