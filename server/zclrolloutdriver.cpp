// zclrolloutdriver.cpp - the rollout driver (zclrollout.h): one pass takes the store's
// rollout lease, then moves each running rollout on by one batch's work.
//
//   zclsrv::AgentReceipts receipts;
//   zclsrv::RolloutDriver driver(*engine, receipts, "host-1/4242");
//   while (serving) { driver.step(nowMs(), &why); sleep(tick); }
//   driver.release();
//
// A pass finds the rollout's current batch: the first with a system not yet reached or
// failed. Before a batch's first system is sent it checks the failures so far (more than
// the rollout allows stop it, and roll the failed systems back when asked) and the canary
// hold (a pause). Each system of the current batch is then moved one step: a pending one
// is marked "sending" and configured with its request in the rollout user's name (the
// version and the row's "waiting" are stored in one transaction, so that a restarted
// driver sends no system twice), a waiting one is asked for its receipt.
#include <algorithm>

#include "zclagents.h"
#include "zclregistry.h"
#include "zclrolloutint.h"
#include "zclserverint.h"

namespace zclsrv {

using detail::setError;

namespace {

// The text between <TAG> and </TAG> in `answer`, or "".
std::string answerField(const std::string &answer, const std::string &tag) {
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    const std::size_t start = answer.find(open);
    if (start == std::string::npos) return "";
    const std::size_t end = answer.find(close, start);
    return end == std::string::npos ? ""
                                    : answer.substr(start + open.size(), end - start - open.size());
}

// Why a deploy reply is no stored change, on one line.
std::string refusalText(const Reply &reply) {
    if (reply.status != 0) return reply.text.substr(0, 512);
    const std::string id = answerField(reply.text, "RETMSGID");
    const std::string parameters = answerField(reply.text, "RETMSGPARM");
    return id.empty() ? "no answer of the deploy controller" : id + " " + parameters;
}

bool isFinished(const RolloutSystem &system) {
    return system.state == "reached" || system.state == "failed" || system.state == "rolled back";
}

bool isFailure(const RolloutSystem &system) {
    return system.state == "failed" || system.state == "rolled back";
}

}  // namespace

RolloutDriver::RolloutDriver(StoreEngine &engine, ReceiptSource &receipts, std::string holder,
                             long long leaseMs)
    : engine_(engine), receipts_(receipts), holder_(std::move(holder)), leaseMs_(leaseMs) {}

namespace {

// One pass's work on one rollout, in the driver's name.
class RolloutPass {
public:
    RolloutPass(StoreEngine &engine, ReceiptSource &receipts, const std::string &holder,
                Rollout rollout, long long nowMs)
        : engine_(engine),
          receipts_(receipts),
          holder_(holder),
          rollout_(std::move(rollout)),
          nowMs_(nowMs) {}

    bool run(std::string *why) {
        std::vector<RolloutSystem> systems = engine_.rolloutSystems(rollout_.id);
        const auto failures = std::count_if(systems.begin(), systems.end(), isFailure);
        for (int batch = 1; batch <= rollout_.batches; ++batch) {
            std::vector<RolloutSystem *> members;
            for (RolloutSystem &system : systems)
                if (system.batch == batch) members.push_back(&system);
            const bool unfinished = std::any_of(members.begin(), members.end(),
                                                [](auto *s) { return !isFinished(*s); });
            if (!unfinished) continue;
            const bool begun = std::any_of(members.begin(), members.end(),
                                           [](auto *s) { return s->state != "pending"; });
            if (!begun && failures > rollout_.maxFailures) return stop(systems, failures, why);
            if (!begun && rollout_.holdAfter > 0 && rollout_.holdAfter < batch) {
                rollout_.holdAfter = 0;
                return setState("paused",
                                "the canary batch is done: 'zcl rollout resume " + rollout_.id +
                                    "' sends the others",
                                why);
            }
            for (RolloutSystem *member : members)
                if (!moveOn(member, why)) return false;
            return true;
        }
        if (failures > rollout_.maxFailures) return stop(systems, failures, why);
        return setState("done", "", why);
    }

private:
    // In one write transaction: `change` while this driver holds the lease and the rollout
    // still runs; `*skipped` (when given) when it does not.
    template <class Change>
    bool write(Change change, std::string *why, bool *skipped = nullptr) {
        const auto transaction = engine_.begin(true, why);
        if (!transaction) return false;
        const std::optional<RolloutLease> lease = engine_.findLease(kRolloutLease);
        const std::optional<Rollout> now = engine_.findRollout(rollout_.id);
        if (!lease || lease->holder != holder_ || !now || now->state != "running") {
            if (skipped) *skipped = true;
            return true;
        }
        return change() && transaction->commit(why);
    }

    bool setState(const std::string &state, const std::string &reason, std::string *why) {
        return write([&] { return detail::setRolloutState(engine_, rollout_, state, reason, why); },
                     why);
    }

    bool update(RolloutSystem *system, std::string *why) {
        return write([&] { return engine_.updateRolloutSystem(*system, why); }, why);
    }

    // Adds `action` to the system's rollout history, in the caller's transaction.
    bool event(const RolloutSystem &system, const std::string &action, long long version,
               const std::string &detail, std::string *why) {
        return engine_.insertRolloutEvent(
            {rollout_.id, system.node, detail::utcNow(), rollout_.user, action, version, detail},
            why);
    }

    // update() with `action` added to the system's history.
    bool record(RolloutSystem *system, const std::string &action, long long version,
                const std::string &detail, std::string *why) {
        return write(
            [&] {
                return engine_.updateRolloutSystem(*system, why) &&
                       event(*system, action, version, detail, why);
            },
            why);
    }

    bool moveOn(RolloutSystem *system, std::string *why) {
        if (system->state == "pending" || system->state == "sending") return send(system, why);
        if (system->state == "waiting") return checkReceipt(system, why);
        return true;
    }

    // A registry in the rollout user's name whose versions mark `system` as `state`.
    std::unique_ptr<Registry> registryFor(RolloutSystem *system, const std::string &state) {
        auto registry = std::make_unique<Registry>(engine_, rollout_.user);
        registry->onVersionStored(
            [this, system, state](const std::string &, const ConfigVersion &v, std::string *why) {
                const std::optional<Rollout> now = engine_.findRollout(rollout_.id);
                if (!now || now->state != "running")
                    return setError(why, "rollout " + rollout_.id + " is no longer running"), false;
                RolloutSystem marked = *system;
                marked.state = state;
                if (state == "waiting") {
                    marked.step = stepName(ReceiptStep::kStored);
                    marked.version = v.version;
                    marked.previous = v.version - 1;
                    marked.storedAt = nowMs_;
                } else {
                    marked.rollbackVersion = v.version;
                }
                const bool stored = state == "waiting";
                if (!engine_.updateRolloutSystem(marked, why) ||
                    !event(marked, stored ? "stored" : "rolled back", v.version,
                           stored ? "" : "to version " + std::to_string(v.source), why))
                    return false;
                *system = marked;
                return true;
            });
        return registry;
    }

    bool send(RolloutSystem *system, std::string *why) {
        bool skipped = false;
        if (system->state == "pending") {
            system->state = "sending";
            if (!write([&] { return engine_.updateRolloutSystem(*system, why); }, why, &skipped))
                return false;
            if (skipped) return true;
        }
        std::string request;
        std::string unreadable;
        if (!detail::openRequest(system->request, &request, &unreadable))
            return fail(system, unreadable, why);
        const std::unique_ptr<Registry> registry = registryFor(system, "waiting");
        EmbeddedServer server(*registry, rollout_.user);
        ChangeResult change;
        const Reply reply = server.deploy(request, RequestNotes{rollout_.secretEntries}, &change);
        request.assign(request.size(), '\0');
        const std::string id = reply.status == 0 ? deployAnswerId(reply.text) : "";
        if (id == "QARDP000I") return true;  // the row was marked with the version
        if (id == "QARDP007I") {
            system->state = "waiting";
            system->step = stepName(ReceiptStep::kStored);
            system->version = system->previous = change.version.version;
            system->storedAt = nowMs_;
            system->reason = "its configuration held these values already";
            return record(system, "unchanged", system->version, "", why);
        }
        const std::optional<Rollout> now = engine_.findRollout(rollout_.id);
        if (!now || now->state != "running") return true;  // sent again on resume
        return fail(system, refusalText(reply), why);
    }

    bool fail(RolloutSystem *system, const std::string &reason, std::string *why) {
        system->state = "failed";
        system->reason = reason;
        return record(system, "failed", system->version, reason, why);
    }

    ReceiptStep awaited(const RolloutSystem &system) {
        if (!rollout_.wait.empty()) return stepNamed(rollout_.wait).value_or(ReceiptStep::kStored);
        return receipts_.reports(engine_, system.node) ? ReceiptStep::kHealthy
                                                       : ReceiptStep::kStored;
    }

    bool checkReceipt(RolloutSystem *system, std::string *why) {
        const Receipt receipt = receipts_.receiptOf(engine_, system->node, system->version);
        const ReceiptStep wanted = awaited(*system);
        const std::string reached = stepName(receipt.step);
        if (receipt.failed) {
            system->step = reached;
            return fail(system, "its agent reported: " + receipt.reason, why);
        }
        if (receipt.step >= wanted) {
            system->state = "reached";
            system->step = reached;
            return update(system, why);
        }
        if (rollout_.batchTimeout > 0 && nowMs_ - system->storedAt > rollout_.batchTimeout * 1000) {
            system->step = reached;
            return fail(system,
                        std::string("timed out waiting for step ") + stepName(wanted) +
                            " (reached " + (reached.empty() ? "none" : reached) + ")",
                        why);
        }
        if (system->step == reached) return true;
        system->step = reached;
        return update(system, why);
    }

    // Stops the rollout, first rolling back its failed systems that it stored a version
    // of when it is asked to.
    bool stop(std::vector<RolloutSystem> &systems, long failures, std::string *why) {
        for (RolloutSystem &system : systems) {
            if (!rollout_.rollbackFailed || system.state != "failed" ||
                system.version == system.previous)
                continue;
            if (!rollBack(&system, why)) return false;
        }
        return setState("stopped",
                        std::to_string(failures) + " system" + (failures == 1 ? "" : "s") +
                            " failed, more than the " + std::to_string(rollout_.maxFailures) +
                            " allowed",
                        why);
    }

    bool rollBack(RolloutSystem *system, std::string *why) {
        if (system->previous == 0)
            return note(system, "it had no version before to roll back to", why);
        const std::unique_ptr<Registry> registry = registryFor(system, "rolled back");
        ChangeResult result;
        std::string refused;
        if (registry->rollback(system->node, system->previous, false, &result, &refused)) {
            if (result.stored) return true;  // the row was marked with the version
            system->state = "rolled back";
            return update(system, why);
        }
        const std::optional<Rollout> now = engine_.findRollout(rollout_.id);
        if (!now || now->state != "running") return true;
        return note(system, "the rollback failed: " + refused, why);
    }

    // Adds `text` to the reason of a failed system, once.
    bool note(RolloutSystem *system, const std::string &text, std::string *why) {
        if (system->reason.find(text) != std::string::npos) return true;
        system->reason += "; " + text;
        return update(system, why);
    }

    StoreEngine &engine_;
    ReceiptSource &receipts_;
    const std::string &holder_;
    Rollout rollout_;
    long long nowMs_;
};

}  // namespace

bool AgentReceipts::reports(StoreEngine &engine, const std::string &node) {
    const std::optional<ManagedSystem> system = engine.findSystem(node);
    if (!system) return false;
    const std::optional<AgentRecord> agent = engine.findAgent(hostNameOf(*system));
    return agent && agent->revoked.empty();
}

Receipt AgentReceipts::receiptOf(StoreEngine &engine, const std::string &node, long long version) {
    Receipt receipt = StoredReceipts().receiptOf(engine, node, version);
    if (receipt.step == ReceiptStep::kNone || !reports(engine, node)) return receipt;
    for (const AgentReceipt &reported : engine.receipts(node)) {
        if (reported.version != version) continue;
        if (reported.step == "failed") {
            receipt.failed = true;
            receipt.reason = reported.detail + " (after step " + stepName(receipt.step) + ")";
            continue;
        }
        const std::optional<ReceiptStep> step = stepNamed(reported.step);
        if (!step || *step <= ReceiptStep::kStored) continue;  // drift, redeliver, ...
        if (*step == ReceiptStep::kFetched && receipt.failed)
            receipt = Receipt{ReceiptStep::kStored, false, ""};  // delivered again
        receipt.step = std::max(receipt.step, *step);
    }
    return receipt;
}

bool RolloutDriver::step(long long nowMs, std::string *why, bool *driving) {
    if (driving) *driving = false;
    std::vector<Rollout> running;
    for (Rollout &rollout : engine_.rollouts())
        if (rollout.state == "running") running.push_back(std::move(rollout));
    if (running.empty()) return true;  // nothing to drive: no lease taken
    {
        const auto transaction = engine_.begin(true, why);
        if (!transaction) return false;
        const std::optional<RolloutLease> lease = engine_.findLease(kRolloutLease);
        holding_ = !lease || lease->holder == holder_ || lease->until < nowMs;
        if (holding_ && (!engine_.putLease({kRolloutLease, holder_, nowMs + leaseMs_}, why) ||
                         !transaction->commit(why)))
            return holding_ = false;
    }
    if (!holding_) return true;
    if (driving) *driving = true;
    for (const Rollout &rollout : running)
        if (!RolloutPass(engine_, receipts_, holder_, rollout, nowMs).run(why)) return false;
    return true;
}

void RolloutDriver::release() {
    if (!holding_) return;
    std::string why;
    const auto transaction = engine_.begin(true, &why);
    if (!transaction) return;
    const std::optional<RolloutLease> lease = engine_.findLease(kRolloutLease);
    if (lease && lease->holder == holder_ && engine_.putLease({kRolloutLease, holder_, 0}, &why))
        transaction->commit(&why);
    holding_ = false;
}

}  // namespace zclsrv
