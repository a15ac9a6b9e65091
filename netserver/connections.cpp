// connections.cpp - ConnectionBook (connections.h).
#include "connections.h"

#include <poll.h>
#include <sys/socket.h>

namespace zclnet {

// Counts open connections in all, per address, without a session and for agents, and shuts down
// those that exceed a limit or are too slow. admit() counts a newcomer first and then cuts until
// the limits hold again. Leaving the counts goes through drop(), with `counted` ensuring that a
// connection is subtracted once. An entry outlives its counting: it stays in the list, its pointer
// valid, until closed(). Public calls on entries and counts take lock_; the private helpers expect
// it to be held.
struct ConnectionBook::Entry {
    Entry(int socket, std::string from, Clock::time_point now)
        : fd(socket), address(std::move(from)), since(now) {}
    // Borrowed: the book shuts it down but never closes it.
    int fd;
    std::string address;
    Clock::time_point since;
    bool counted = true;    // neither closed by its peer nor shut down
    bool handling = false;  // its request is whole: its time does not run
    bool session = false;   // it has shown a valid session
    bool agent = false;     // it carries an agent's check-ins: counted apart
    // Lets closed() erase without a search; list iterators survive other insertions and removals.
    std::list<Entry>::iterator self;
};

ConnectionBook::ConnectionBook(ConnectionLimits limits) : limits_(limits) {}

// Defined here because destroying the list needs the complete Entry.
ConnectionBook::~ConnectionBook() = default;

const char *ConnectionBook::describe(Why why) {
    switch (why) {
        case Why::kAddressFull:
            return "connection refused: --max-per-address connections from the address";
        case Why::kServerFull:
            return "connection refused: --max-connections connections, all logged in or busy";
        case Why::kNoRoom:
            return "connection refused: --max-unauthenticated connections without a session, "
                   "all busy";
        case Why::kForRoom:
            return "connection cut: the oldest without a session, for a new one";
        case Why::kTooSlow:
            return "connection cut: no whole request within --request-timeout";
    }
    return "";
}

ConnectionBook::Entry *ConnectionBook::admit(int fd, const std::string &address,
                                             Clock::time_point now, std::vector<Cut> *cuts) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.emplace_back(fd, address, now);
    Entry &entry = entries_.back();
    entry.self = std::prev(entries_.end());
    ++live_;
    ++liveWithoutSession_;
    ++liveFrom_[address];
    // The newcomer is already counted, so with a limit of 64 the 65th gets here. Polling is put
    // off until a limit is passed, since peers that have left may make room.
    if (liveFrom_[address] > limits_.perAddress) sweep(&address);
    // The sweep may have dropped the newcomer itself, hence the test of `counted`.
    if (entry.counted && liveFrom_[address] > limits_.perAddress) {
        cut(entry, Why::kAddressFull, cuts);
        return &entry;
    }
    if (live_ > limits_.total || liveWithoutSession_ > limits_.withoutSession) sweep(nullptr);
    // Each pass uncounts one connection, an older one or the newcomer itself, so the loop ends.
    while (entry.counted &&
           (live_ > limits_.total || liveWithoutSession_ > limits_.withoutSession)) {
        if (Entry *oldest = oldestWithoutSession(entry))
            cut(*oldest, Why::kForRoom, cuts);
        else
            cut(entry, live_ > limits_.total ? Why::kServerFull : Why::kNoRoom, cuts);
    }
    return &entry;
}

void ConnectionBook::handling(Entry *entry) {
    std::lock_guard<std::mutex> guard(lock_);
    entry->handling = true;
}

void ConnectionBook::waiting(Entry *entry, Clock::time_point now) {
    std::lock_guard<std::mutex> guard(lock_);
    entry->handling = false;
    // The time starts anew, so that handling the last request is not charged to the next one.
    entry->since = now;
}

void ConnectionBook::loggedIn(Entry *entry) {
    std::lock_guard<std::mutex> guard(lock_);
    if (entry->session) return;
    entry->session = true;
    // A dropped connection has already left this count.
    if (entry->counted) --liveWithoutSession_;
}

void ConnectionBook::agentConnection(Entry *entry) {
    std::lock_guard<std::mutex> guard(lock_);
    if (entry->agent || !entry->counted || liveAgents_ >= limits_.agents) return;
    // Must run before the flags change: drop() reads `agent` and `session` to decide which counts
    // to lower.
    drop(*entry);
    entry->counted = true;
    entry->session = true;
    entry->agent = true;
    ++liveAgents_;
}

bool ConnectionBook::isAgent(Entry *entry) {
    std::lock_guard<std::mutex> guard(lock_);
    return entry->agent;
}

ConnectionBook::Clock::time_point ConnectionBook::since(Entry *entry) {
    std::lock_guard<std::mutex> guard(lock_);
    return entry->since;
}

std::vector<ConnectionBook::Cut> ConnectionBook::cutSlow(Clock::time_point now) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Cut> cuts;
    const auto limit = std::chrono::seconds(limits_.requestSeconds);
    // Exactly the limit is still allowed. Cutting leaves the entry in the list, so the loop's
    // iteration stays valid.
    for (Entry &entry : entries_)
        if (entry.counted && !entry.handling && now - entry.since > limit)
            cut(entry, Why::kTooSlow, &cuts);
    return cuts;
}

void ConnectionBook::closed(Entry *entry) {
    std::lock_guard<std::mutex> guard(lock_);
    // To be called before the socket is closed, as its number could then be reused and a sweep
    // would poll a stranger. `entry` is invalid afterwards.
    if (entry->counted) drop(*entry);
    entries_.erase(entry->self);
}

unsigned ConnectionBook::live() {
    std::lock_guard<std::mutex> guard(lock_);
    sweep(nullptr);
    return live_;
}

unsigned ConnectionBook::liveFrom(const std::string &address) {
    std::lock_guard<std::mutex> guard(lock_);
    sweep(&address);
    // find() rather than [], which would add an address with a zero count.
    const auto found = liveFrom_.find(address);
    return found == liveFrom_.end() ? 0 : found->second;
}

unsigned ConnectionBook::liveAgents() {
    std::lock_guard<std::mutex> guard(lock_);
    sweep(nullptr);
    return liveAgents_;
}

unsigned ConnectionBook::liveWithoutSession() {
    std::lock_guard<std::mutex> guard(lock_);
    sweep(nullptr);
    return liveWithoutSession_;
}

// Only for a counted entry, or the unsigned counts would wrap. An agent's connection left the
// other counts in agentConnection().
void ConnectionBook::drop(Entry &entry) {
    entry.counted = false;
    if (entry.agent) {
        --liveAgents_;
        return;
    }
    --live_;
    if (!entry.session) --liveWithoutSession_;
    const auto from = liveFrom_.find(entry.address);
    if (--from->second == 0) liveFrom_.erase(from);
}

void ConnectionBook::cut(Entry &entry, Why why, std::vector<Cut> *cuts) {
    drop(entry);
    // The socket stays open until the server's closed() call, which waits for the lock.
    shutdown(entry.fd, SHUT_RDWR);
    cuts->push_back(Cut{entry.address, why});
}

void ConnectionBook::sweep(const std::string *address) {
    std::vector<pollfd> sockets;
    std::vector<Entry *> polled;
    for (Entry &entry : entries_) {
        if (!entry.counted || (address && entry.address != *address)) continue;
        // POLLRDHUP shows that the peer has closed its sending side without reading any data.
        sockets.push_back(pollfd{entry.fd, POLLRDHUP, 0});
        polled.push_back(&entry);
    }
    // The zero timeout keeps this from blocking under the lock; if poll fails, the counts stay as
    // they are.
    if (sockets.empty() || poll(sockets.data(), sockets.size(), 0) <= 0) return;
    for (std::size_t i = 0; i < sockets.size(); ++i)
        if (sockets[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) drop(*polled[i]);
}

ConnectionBook::Entry *ConnectionBook::oldestWithoutSession(const Entry &besides) {
    Entry *oldest = nullptr;
    // Skips the newcomer, sessions, agents (marked as sessions) and requests being handled. On
    // equal times the earlier admitted one is chosen; null when none qualifies.
    for (Entry &entry : entries_)
        if (&entry != &besides && entry.counted && !entry.session && !entry.handling &&
            (!oldest || entry.since < oldest->since))
            oldest = &entry;
    return oldest;
}

}  // namespace zclnet
