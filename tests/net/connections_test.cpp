// Tests of the book of connections: what counts toward the limits, who is refused or cut
// to make room, and the time a request may take; over real TCP connections on loopback.
#include "connections.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace {

using zclnet::ConnectionBook;
using zclnet::ConnectionLimits;
using Why = ConnectionBook::Why;
using Clock = ConnectionBook::Clock;

// One TCP connection on loopback: the server's socket, which the book holds, and the
// client's.
class Pair {
public:
    Pair() {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto *any = reinterpret_cast<sockaddr *>(&address);
        if (bind(listener, any, length) == 0 && listen(listener, 1) == 0 &&
            getsockname(listener, any, &length) == 0) {
            client_ = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(client_, any, length) == 0) server_ = accept(listener, nullptr, nullptr);
        }
        close(listener);
    }
    ~Pair() {
        if (client_ >= 0) close(client_);
        if (server_ >= 0) close(server_);
    }
    int server() const { return server_; }
    // The client ends the connection; the server's socket stays open, as when the
    // server has not come round to it yet.
    void hangUp() {
        close(client_);
        client_ = -1;
    }
    // True once the server's side has shut the connection down: the client reads its end
    // (within `waitMs`).
    bool shutDown(int waitMs) const {
        pollfd p{client_, POLLIN, 0};
        char byte;
        return poll(&p, 1, waitMs) == 1 && recv(client_, &byte, 1, MSG_DONTWAIT) == 0;
    }

private:
    int server_ = -1, client_ = -1;
};

class Book : public ::testing::Test {
protected:
    void make(ConnectionLimits limits) { book = std::make_unique<ConnectionBook>(limits); }
    // Connection `i`: a new one from `address`, admitted `seconds` after the test's start.
    ConnectionBook::Entry *open(const std::string &address, int seconds = 0) {
        pairs.push_back(std::make_unique<Pair>());
        EXPECT_GE(pairs.back()->server(), 0) << "no loopback connection";
        cuts.clear();
        entries.push_back(book->admit(pairs.back()->server(), address, at(seconds), &cuts));
        return entries.back();
    }
    Clock::time_point at(int seconds) const { return start + std::chrono::seconds(seconds); }
    bool shutDown(std::size_t i) const { return pairs[i]->shutDown(2000); }
    // Not shut down: a shutdown would have been sent by now, on loopback.
    bool stillOpen(std::size_t i) const { return !pairs[i]->shutDown(0); }
    // What `cuts` holds: each cut's address and reason.
    std::vector<std::pair<std::string, Why>> cut() const {
        std::vector<std::pair<std::string, Why>> out;
        for (const ConnectionBook::Cut &c : cuts) out.emplace_back(c.address, c.why);
        return out;
    }
    using Cuts = std::vector<std::pair<std::string, Why>>;

    const Clock::time_point start = Clock::now();
    std::unique_ptr<ConnectionBook> book;
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<ConnectionBook::Entry *> entries;
    std::vector<ConnectionBook::Cut> cuts;
};

TEST_F(Book, AnAddressHasItsShareAndConnectionsItsClientsClosedCountNoMore) {
    make({100, 2, 100, 60});
    open("10.0.0.1");
    open("10.0.0.1");
    EXPECT_EQ(cut(), Cuts{});
    open("10.0.0.1");
    EXPECT_EQ(cut(), (Cuts{{"10.0.0.1", Why::kAddressFull}}));
    EXPECT_TRUE(shutDown(2)) << "the refused connection is shut down";
    EXPECT_TRUE(stillOpen(0));
    open("10.0.0.2");
    EXPECT_EQ(cut(), Cuts{}) << "another address has a share of its own";
    EXPECT_EQ(book->liveFrom("10.0.0.1"), 2u);

    // The first client hangs up; the server has not released its connection yet.
    pairs[0]->hangUp();
    open("10.0.0.1");
    EXPECT_EQ(cut(), Cuts{}) << "a connection its client closed does not count";
    EXPECT_EQ(book->liveFrom("10.0.0.1"), 2u);
    book->closed(entries[0]);
    book->closed(entries[2]);
    EXPECT_EQ(book->liveFrom("10.0.0.1"), 2u);
    EXPECT_EQ(book->live(), 3u);
    for (std::size_t i : {1u, 3u, 4u}) book->closed(entries[i]);
    EXPECT_EQ(book->live(), 0u);
    EXPECT_EQ(book->liveWithoutSession(), 0u);
}

TEST_F(Book, ConnectionsWithoutASessionGiveWayOldestFirst) {
    make({100, 100, 2, 60});
    open("10.0.0.1", 0);
    open("10.0.0.2", 1);
    open("10.0.0.3", 2);
    EXPECT_EQ(cut(), (Cuts{{"10.0.0.1", Why::kForRoom}}));
    EXPECT_TRUE(shutDown(0));
    EXPECT_TRUE(stillOpen(1));

    // A logged-in connection counts among them no more, and is never cut for room.
    book->loggedIn(entries[1]);
    open("10.0.0.4", 3);
    EXPECT_EQ(cut(), Cuts{});
    EXPECT_EQ(book->liveWithoutSession(), 2u);
    // Nor is one whose request is being answered: the next oldest goes.
    book->handling(entries[2]);
    open("10.0.0.5", 4);
    EXPECT_EQ(cut(), (Cuts{{"10.0.0.4", Why::kForRoom}}));
    EXPECT_TRUE(stillOpen(2));
    // With every one of them busy, the new connection is refused itself.
    book->handling(entries[4]);
    open("10.0.0.6", 5);
    EXPECT_EQ(cut(), (Cuts{{"10.0.0.6", Why::kNoRoom}}));
    EXPECT_TRUE(shutDown(5));
    // Answered, a connection waits for its next request, and may give way again.
    book->waiting(entries[2], at(6));
    open("10.0.0.7", 7);
    EXPECT_EQ(cut(), (Cuts{{"10.0.0.3", Why::kForRoom}}));
}

TEST_F(Book, AFullServerKeepsItsLoggedInConnections) {
    make({3, 100, 3, 60});
    for (int i = 0; i < 3; ++i) book->loggedIn(open("10.0.0." + std::to_string(i), i));
    open("10.0.0.9", 5);
    EXPECT_EQ(cut(), (Cuts{{"10.0.0.9", Why::kServerFull}}));
    // One of them ended by its client makes room without the server's help.
    pairs[1]->hangUp();
    open("10.0.0.9", 6);
    EXPECT_EQ(cut(), Cuts{});
    // A connection without a session gives way to the next one.
    open("10.0.0.8", 7);
    EXPECT_EQ(cut(), (Cuts{{"10.0.0.9", Why::kForRoom}}));
    EXPECT_EQ(book->live(), 3u);
}

TEST_F(Book, ARequestThatIsNotWholeInTimeIsCut) {
    make({100, 100, 100, 5});
    open("10.0.0.1", 0);
    open("10.0.0.2", 0);
    open("10.0.0.3", 3);
    EXPECT_TRUE(book->cutSlow(at(5)).empty()) << "5 s are allowed";
    book->handling(entries[1]);  // whole, and being answered: its time does not run
    cuts = book->cutSlow(at(6));
    EXPECT_EQ(cut(), (Cuts{{"10.0.0.1", Why::kTooSlow}}));
    EXPECT_TRUE(shutDown(0));
    EXPECT_TRUE(stillOpen(1));
    // Answered at 7 s, the next request has its own 5 s.
    book->waiting(entries[1], at(7));
    cuts = book->cutSlow(at(9));
    EXPECT_EQ(cut(), (Cuts{{"10.0.0.3", Why::kTooSlow}}));
    EXPECT_TRUE(book->cutSlow(at(12)).empty());
    cuts = book->cutSlow(at(13));
    EXPECT_EQ(cut(), (Cuts{{"10.0.0.2", Why::kTooSlow}}));
    EXPECT_TRUE(book->cutSlow(at(100)).empty()) << "each is cut once";
    EXPECT_EQ(book->live(), 0u);
}

}  // namespace

namespace {

// Agents' connections, whose check-ins the server holds, count apart: a full server and a
// full address still take other clients, and none of them is cut for room.
TEST_F(Book, AgentsConnectionsCountApartUpToTheirOwnLimit) {
    make({2, 2, 2, 60, 3});
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        book->agentConnection(open("10.0.0.1"));
        EXPECT_EQ(cut(), Cuts{});
    }
    EXPECT_EQ(book->liveAgents(), 3u);
    EXPECT_EQ(book->live(), 1u) << "the fourth is over the agents' limit: it counts as others";
    EXPECT_EQ(book->liveFrom("10.0.0.1"), 1u);
    open("10.0.0.1");
    EXPECT_EQ(cut(), Cuts{});
    open("10.0.0.2");
    EXPECT_EQ(cut(), (Cuts{{"10.0.0.1", Why::kForRoom}})) << "others give way among themselves";
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(stillOpen(i)) << i;
    pairs[0]->hangUp();
    EXPECT_EQ(book->liveAgents(), 2u) << "an agent's connection its peer closed counts no more";
}

}  // namespace
