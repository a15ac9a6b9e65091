// zclrollout.h - a staged rollout: one change sent to many managed systems in batches by
// the server, not by the operator's terminal. The rollout and its systems are rows of the
// store (zclengine.h), started, paused, resumed and aborted through the Registry
// (zclregistry.h), and moved on by a RolloutDriver, which asks a ReceiptSource how far each
// system's new version got before it starts the next batch.
//
//   zclsrv::AgentReceipts receipts;                   // how far each system's agent got
//   zclsrv::RolloutDriver driver(*engine, receipts, "server-1");
//   std::string why;
//   driver.step(nowMs, &why);                         // one pass over every rollout
//
// A rollout's state is one of kRolloutStates; each system's one of kSystemStates. A
// system's version is stored in the same transaction as its row's step, so that a driver
// that starts again after a crash never stores a system's change twice.
#ifndef ZCLROLLOUT_H
#define ZCLROLLOUT_H

#include <optional>
#include <string>
#include <vector>

namespace zclsrv {

class StoreEngine;

// How far a configuration version got on its system, in order. An agent reports the steps
// after kStored; a system without one stays at kStored.
enum class ReceiptStep { kNone, kStored, kFetched, kWritten, kRestarted, kHealthy };
const char *stepName(ReceiptStep step);  // "", "stored", "fetched", ...
std::optional<ReceiptStep> stepNamed(const std::string &name);

// The furthest step of one version, or its failure with the reason.
struct Receipt {
    ReceiptStep step = ReceiptStep::kNone;
    bool failed = false;
    std::string reason;
};

// What the driver asks of a system's version.
class ReceiptSource {
public:
    virtual ~ReceiptSource() = default;
    // How far version `version` of `node` got.
    virtual Receipt receiptOf(StoreEngine &engine, const std::string &node, long long version) = 0;
    // Whether an agent that reports receipts is enrolled on `node` (a rollout that names
    // no step waits for kHealthy on such a system, for kStored on the others).
    virtual bool reports(StoreEngine &engine, const std::string &node) = 0;
};

// Receipts of systems without agents: kStored once the version exists.
class StoredReceipts : public ReceiptSource {
public:
    Receipt receiptOf(StoreEngine &engine, const std::string &node, long long version) override;
    bool reports(StoreEngine &, const std::string &) override { return false; }
};

// Receipts of the agents (zclagents.h): on a system whose host has an enrolled agent, the
// furthest step its agent reported of the version, or its failure (with the step reached
// before it and the agent's reason); a delivery fetched again after a failure starts over.
// Systems without an agent are StoredReceipts'.
class AgentReceipts : public ReceiptSource {
public:
    Receipt receiptOf(StoreEngine &engine, const std::string &node, long long version) override;
    bool reports(StoreEngine &engine, const std::string &node) override;
};

// States of a rollout: running; paused (by an operator, or after its canary batch);
// stopped (more failures than it allows); aborted (by an operator); done.
extern const char *const kRolloutStates[5];
// States of a system in a rollout: pending (not sent); sending (the driver is storing
// its change); waiting (stored, its receipt not yet at the step waited for); reached;
// failed (refused, failed receipt, or timed out); rolled back (failed, then given back
// the version it had).
extern const char *const kSystemStates[6];

struct Rollout {
    std::string id;                // "R1", "R2", ... in the order started
    std::string state;             // kRolloutStates
    std::string user;              // who started it; every change is stored in that user's name
    std::string created, updated;  // UTC texts (zcltime.h)
    std::string reason;            // why it is paused, stopped or aborted
    int maxFailures = 0;           // more failed systems than this stop it
    std::string wait;              // the step waited for; "" the default of each system
    long long batchTimeout = 0;    // seconds a stored system may take to reach it; 0 none
    bool rollbackFailed = false;   // a stop rolls the failed systems back
    int holdAfter = 0;             // the batch after which it pauses (its canary); 0 none
    int batches = 0;
    std::vector<std::string> secretEntries;  // SECTION.ENTRY names sent as secrets
};

struct RolloutSystem {
    std::string rollout, node;
    int batch = 1;                  // 1, 2, ...
    int place = 0;                  // its place in the order given
    std::string request;            // the configuration request, encrypted with the store's key
    std::string state;              // kSystemStates
    std::string step;               // stepName() of the furthest receipt step
    long long version = 0;          // the version this rollout stored (or found unchanged)
    long long previous = 0;         // the version the system had before it (0: none)
    long long rollbackVersion = 0;  // the version that gave `previous` back
    long long storedAt = 0;         // epoch milliseconds the version was stored
    std::string reason;             // why it failed
};

// One thing a rollout did to a system, kept as the system's rollout history: "stored" or
// "unchanged" (`version` its version), "failed" (`detail` why), "rolled back" (`version`
// the version that gave the one before back).
struct RolloutEvent {
    std::string rollout, node, time, user, action;
    long long version = 0;
    std::string detail;
};

// The holder of a named lease until `until` (epoch milliseconds).
struct RolloutLease {
    std::string name, holder;
    long long until = 0;
};

// What starting a rollout takes: the systems in order, each with its configuration
// request in clear (the Registry encrypts it), and how to split and gate them.
struct RolloutPlan {
    std::vector<std::pair<std::string, std::string>> systems;  // node, request
    std::string batch;  // "N" systems or "P%" of them per batch
    int canary = 0;     // a first batch of this many that waits for a resume
    int maxFailures = 0;
    std::string wait;
    long long batchTimeout = 0;
    bool rollbackFailed = false;
    std::vector<std::string> secretEntries;
};

// What an operator does to a rollout.
enum class RolloutControl { kPause, kResume, kAbort };

// Moves every running rollout of a store on, one pass at a time, while it holds the
// store's rollout lease (so that of several servers on one store one drives them).
class RolloutDriver {
public:
    // `holder` names this driver in the lease; `leaseMs` is how long a pass holds it.
    RolloutDriver(StoreEngine &engine, ReceiptSource &receipts, std::string holder,
                  long long leaseMs = 10000);
    // One pass at time `nowMs`: takes or renews the lease unless another driver holds it,
    // then moves each running rollout on by what can be done now. False with the reason
    // when the store failed; `*driving` (when given) whether this driver holds the lease.
    bool step(long long nowMs, std::string *why, bool *driving = nullptr);
    // Gives the lease up, so that another driver may take it at once.
    void release();

private:
    bool advance(const Rollout &rollout, long long nowMs, std::string *why);
    StoreEngine &engine_;
    ReceiptSource &receipts_;
    std::string holder_;
    long long leaseMs_;
    bool holding_ = false;
};

// The name of the lease every driver of a store takes.
extern const char kRolloutLease[];

}  // namespace zclsrv

#endif
