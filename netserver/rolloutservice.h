// rolloutservice.h - zcl-server's staged rollouts: the JSON API's rollout operations and
// the thread that drives the rollouts of its store.
//
//   RolloutAnswer a = rolloutOperation("rolloutShow", store, {{"id", "R1"}});
//   if (!a.ok) ... a.status (403, 404, 422), a.why ...
//   RolloutThread driver(storePath, 1000);     // a pass each second until stop()
//   driver.start(&why);
//
// Operations (each in the session user's name; the Registry checks the operator role of
// those that change a rollout): rolloutStart {"systems": [{"node", "request"}], "batch",
// "canary", "maxFailures", "wait", "batchTimeout", "rollbackFailed", "secretEntries"},
// rolloutList {}, rolloutShow {"id"}, rolloutPause, rolloutResume, rolloutAbort {"id"},
// rolloutHistory {"node"} (what rollouts did to that system).
// A rollout's JSON: {"id", "state", "user", "created", "updated", "reason", "batches",
// "maxFailures", "wait", "batchTimeout", "rollbackFailed", "canary", "totals" {"systems",
// and a count per system state}}; rolloutShow adds "systems": [{"node", "batch", "state",
// "step", "version", "previous", "rollbackVersion", "reason"}] (null for no version).
#ifndef ZCLNET_ROLLOUTSERVICE_H
#define ZCLNET_ROLLOUTSERVICE_H

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "zclserver.h"

namespace zclnet {

struct RolloutAnswer {
    bool ok = false;
    unsigned status = 0;  // the HTTP status of a refusal
    std::string why;
    nlohmann::json result;
};

// True when `name` is one of the rollout operations.
bool isRolloutOperation(const std::string &name);
// Runs rollout operation `name` over `store` (a Registry) with `args`.
RolloutAnswer rolloutOperation(const std::string &name, zclsrv::Store &store,
                               const nlohmann::json &args);

// The driver of the rollouts of the store at `path`, a pass every `tickMs` on a thread
// of its own, over a connection of its own. It asks zclsrv::AgentReceipts how far each
// version got (the agents' receipts; "stored" on a system without an agent).
class RolloutThread {
public:
    RolloutThread(std::string path, long long tickMs) : path_(std::move(path)), tickMs_(tickMs) {}
    ~RolloutThread() { stop(); }
    // Opens the store and starts the thread; false with the reason when it cannot.
    bool start(std::string *why);
    // Ends the pass under way, gives the lease up and joins the thread.
    void stop();

private:
    std::string path_;
    long long tickMs_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

}  // namespace zclnet

#endif
