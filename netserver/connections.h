// connections.h - the connections zcl-server holds, as its limits see them (httpd.cpp):
// each one's address and socket, whether it has shown a valid session, and since when it
// waits for its request.
//
//   ConnectionBook book(limits);
//   std::vector<ConnectionBook::Cut> cuts;
//   ConnectionBook::Entry *e = book.admit(fd, "10.0.0.7", now, &cuts);  // at its start
//   book.handling(e);            // its request is whole: its time no longer runs
//   book.loggedIn(e);            // a request of it showed a valid session
//   book.waiting(e, now);        // answered: it waits for its next request from now
//   cuts = book.cutSlow(now);    // every so often
//   book.closed(e);              // before its socket is closed
//
// A connection counts while its peer keeps it open: one the peer closed counts no more,
// even before the server has released it. A connection refused or cut is shut down
// (shutdown(2)), so that the server closes it at its next turn; the book then counts it
// no more either. When the connections without a session are as many as their cap, or
// all connections as many as theirs, a new one cuts the oldest connection without a
// session that waits for its request: a logged-in client always finds room, and a
// client that is slow to show a session is the first to go.
#ifndef ZCLNET_CONNECTIONS_H
#define ZCLNET_CONNECTIONS_H

#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zclnet {

struct ConnectionLimits {
    unsigned total = 512;           // open connections
    unsigned perAddress = 64;       // of them from one address
    unsigned withoutSession = 256;  // of them that have shown no valid session yet
    unsigned requestSeconds = 60;   // to wait for a whole request, headers included
    // Connections of agents' check-ins, which the server holds: counted apart from the
    // limits above, so that they neither crowd out other clients nor are cut for them.
    unsigned agents = 10000;
};

class ConnectionBook {
public:
    using Clock = std::chrono::steady_clock;
    struct Entry;  // one connection (connections.cpp)

    // Why a connection was refused or cut.
    enum class Why { kAddressFull, kServerFull, kNoRoom, kForRoom, kTooSlow };
    struct Cut {
        std::string address;
        Why why;
    };
    // What the access log says of `why`.
    static const char *describe(Why why);

    explicit ConnectionBook(ConnectionLimits limits);
    ~ConnectionBook();
    ConnectionBook(const ConnectionBook &) = delete;
    ConnectionBook &operator=(const ConnectionBook &) = delete;

    // A new connection on socket `fd` from `address`, waiting for its first request from
    // `now`. Its entry, also when the limits refuse it (then shut down); `*cuts` gets the
    // refusal and the connections cut to make room.
    Entry *admit(int fd, const std::string &address, Clock::time_point now, std::vector<Cut> *cuts);
    void handling(Entry *entry);
    void waiting(Entry *entry, Clock::time_point now);
    void loggedIn(Entry *entry);
    // A request of it goes to the agents' endpoints: from now on it counts toward the
    // agents' limit only (while there is room; else it stays as it was).
    void agentConnection(Entry *entry);
    bool isAgent(Entry *entry);  // counted toward the agents' limit
    // When `entry` began to wait for the request it is on.
    Clock::time_point since(Entry *entry);
    // Cuts the connections that have waited longer than the request time for a whole
    // request; what was cut.
    std::vector<Cut> cutSlow(Clock::time_point now);
    void closed(Entry *entry);

    // The connections that count, in all, from `address`, and without a session.
    unsigned live();
    unsigned liveFrom(const std::string &address);
    unsigned liveWithoutSession();
    unsigned liveAgents();

private:
    // Stops counting `entry`: its peer closed it, or it is shut down for `why`.
    void drop(Entry &entry);
    void cut(Entry &entry, Why why, std::vector<Cut> *cuts);
    // Stops counting the connections (of `address`, or all when null) whose peer closed.
    void sweep(const std::string *address);
    Entry *oldestWithoutSession(const Entry &besides);

    const ConnectionLimits limits_;
    std::mutex lock_;
    std::list<Entry> entries_;
    unsigned live_ = 0, liveWithoutSession_ = 0, liveAgents_ = 0;
    std::map<std::string, unsigned> liveFrom_;  // addresses with a live connection
};

}  // namespace zclnet

#endif
