// agentservice.h - what zcl-server answers the agents of managed hosts (zcl-agent):
// enrollment with a token, and check-ins, each the agent's heartbeat and a long poll that
// the server holds (a suspended connection, no thread) until a newer configuration exists
// for one of the host's nodes or the server's wait runs out.
//
//   AgentService agents(stores, serverKey, AgentService::Settings{180});
//   service.attachAgents(&agents);      // Service::handle hands it "/agent/..." requests
//   ...
//   agents.stop();                      // every held check-in answered
//
// POST /agent/enroll {"sealedToken" (the token sealed to the server's key), "signKey"
// (the agent's Ed25519 public key, base64)} -> {"result": {"host", "serverKey"}}.
// POST /agent/checkin {"host", "counter", "time" (epoch seconds), "once", "nodes": [{"node",
// "applied", "hash", "steps": [{"version", "step", "time", "detail"}]}]}, with
// "Authorization: Bearer zcla1.SIGNATURE": the agent's Ed25519 signature (base64) of
// "POST /agent/checkin\n" followed by the body. The counter must grow from check-in to
// check-in and the time be within kClockSkew of the server's. Answer: {"result": {"wait",
// "next", "window", "serverKey", "deliveries": [...]}}: each delivery a node's whole configuration,
// its secret values sealed to the agent's key. An agent not heard from for a window goes
// offline; a server start gives every agent one window first.
//
// Held check-ins are read again only when the store may have changed: at once after a
// commit of the server's writer (StorePool::counters), and at each sweep (Settings), which
// finds what other processes stored and takes silent agents offline. Between those the
// watch only answers the check-ins whose wait ran out, without reading the store.
#ifndef ZCLNET_AGENTSERVICE_H
#define ZCLNET_AGENTSERVICE_H

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>
#include <vector>

#include "httpd.h"
#include "service.h"

namespace zclnet {

class AgentService {
public:
    struct Settings {
        unsigned windowSeconds = 180;  // an agent silent this long is offline
        unsigned sweepSeconds = 5;     // every held check-in read again at least this often
        // The Retry-After of the check-ins held at a stop: 5 s and a random part of this.
        unsigned reconnectSpreadSeconds = 0;
    };
    static constexpr long long kClockSkew = 300;  // seconds a check-in's time may be off
    static constexpr char kPrefix[] = "/agent/";

    AgentService(StorePool &stores, std::string serverKey, Settings settings);
    ~AgentService();
    HttpResponse handle(const HttpRequest &request);
    // Answers every held check-in and ends the watch; later check-ins are answered 503.
    void stop();

    struct Waiter;  // one check-in held (agentservice.cpp)
    using SteadyClockPoint = std::chrono::steady_clock::time_point;

private:
    HttpResponse enroll(const HttpRequest &request, const nlohmann::json &args);
    HttpResponse checkIn(const HttpRequest &request, const nlohmann::json &args);
    // Every so often: gives the held check-ins whose wait ran out or that are owed
    // something, and takes silent agents offline.
    void watch();
    void serveWaiters();
    // Whether the held check-ins must be read again at this turn: the writer committed
    // or a sweep is due (then true with `*sweep`).
    bool storeMayHaveChanged(SteadyClockPoint now, bool *sweep);
    // The answer of a held check-in, with `deliveries` (a JSON array).
    HttpResponse waitEnded(const Waiter &waiter, const nlohmann::json &deliveries) const;
    std::string retryAfterStop() const;  // seconds, for the check-ins held at the stop
    void forget(const std::vector<std::shared_ptr<Waiter>> &done);  // no longer held

    StorePool &stores_;
    std::string serverKey_;
    Settings settings_;
    long long started_;  // epoch seconds
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::vector<std::shared_ptr<Waiter>> waiters_;
    // Grows at each turn that finds the store may have changed; a held check-in read at
    // an older one is read again.
    unsigned long long generation_ = 1;
    std::size_t writerGroups_ = 0;         // the writer's commits seen (watch thread only)
    unsigned long long versionsSeen_ = 0;  // zclsrv::Registry::versionsCommitted() seen
    SteadyClockPoint lastSweep_;           // (watch thread only)
    bool readAgain_ = false;               // a turn could not read the store (watch thread only)
    std::thread watcher_;
};

}  // namespace zclnet

#endif
