// zclregistryrollouts.cpp - the Registry's rollout operations (zclregistry.h): a plan
// checked and split into batches, each system's request encrypted with the store's key,
// and the operators' pause, resume and abort; with the names of steps and states and the
// engine's defaults that keep no rollouts (zclrollout.h, zclengine.h).
//
//   zclsrv::RolloutPlan plan;
//   plan.systems = {{"db1:UD", request1}, {"db2:UD", request2}};
//   plan.batch = "50%";
//   zclsrv::Rollout started;
//   registry.startRollout(plan, &started, &why);     // "R1", running, 2 batches
//   registry.controlRollout("R1", zclsrv::RolloutControl::kPause, nullptr, &why);
#include <cstdlib>
#include <set>

#include "qarcry.h"
#include "zclregistry.h"
#include "zclrolloutint.h"
#include "zclserverint.h"

namespace zclsrv {

using detail::setError;
using detail::utcNow;

// These texts are what the store holds, and splitPlan and controlRollout compare and assign them
// as literals, so renaming one means changing it there too.
const char *const kRolloutStates[5] = {"running", "paused", "stopped", "aborted", "done"};
const char *const kSystemStates[6] = {"pending", "sending", "waiting",
                                      "reached", "failed",  "rolled back"};
const char kRolloutLease[] = "rollouts";

namespace {

// Indexed by the value of ReceiptStep, so the order must follow the enum. The empty name at 0
// stands for no step.
const char *const kStepNames[] = {"", "stored", "fetched", "written", "restarted", "healthy"};

const char kNoRollouts[] = "this store engine keeps no rollouts";

// `what` and the engine's reason `why`: false.
bool failed(std::string *error, const std::string &what, const std::string &why) {
    setError(error, what + ": " + why);
    return false;
}

// A rollout keeps at most this many systems, and a request this many bytes.
constexpr std::size_t kMaxRolloutSystems = 100000;
// 1 << 20 is 1048576 bytes, the 1 MiB of the message in checkSystems. It also keeps a request's
// size well within the int that sealRequest passes on.
constexpr std::size_t kMaxRequestBytes = 1 << 20;

// The size of each batch of `total` systems that `batch` ("N" or "P%") gives; 0 with the
// reason when it is no batch size.
std::size_t batchSizeOf(const std::string &batch, std::size_t total, std::string *error) {
    const bool percent = !batch.empty() && batch.back() == '%';
    const std::string digits = percent ? batch.substr(0, batch.size() - 1) : batch;
    // Digits only, so signs and spaces are refused. Six digits at most keep strtoul far from
    // overflow: "999999" passes and "1000000" does not.
    const bool number = !digits.empty() && digits.size() <= 6 &&
                        digits.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long value = number ? std::strtoul(digits.c_str(), nullptr, 10) : 0;
    // An unreadable size has become 0 by now, so one test refuses it together with a real 0 and a
    // share over 100%.
    if (value == 0 || (percent && value > 100)) {
        setError(error,
                 "the batch size must be a number of systems (1 or more) or a share of "
                 "them (1% to 100%), not '" +
                     batch.substr(0, 16) + "'");
        return 0;
    }
    // A count larger than the number of systems is allowed and simply gives one batch.
    if (!percent) return value;
    // Shares round up: 50% of 3 systems is (150 + 99) / 100 = 2, and 1% of 5 is 104 / 100 = 1, so
    // a small share never gives an empty batch.
    return std::max<std::size_t>(1, (total * value + 99) / 100);
}

// The rollout of `plan` without its id, the systems' batches and places set: a canary
// batch of plan.canary systems first, then batches of the plan's size.
bool splitPlan(const RolloutPlan &plan, Rollout *rollout, std::vector<RolloutSystem> *systems,
               std::string *error) {
    // Needs no store, so startRollout runs it before it begins a transaction. The total is checked
    // first because the batch share and the canary limit depend on it.
    const std::size_t total = plan.systems.size();
    if (total == 0) return setError(error, "a rollout needs at least one system"), false;
    if (total > kMaxRolloutSystems)
        return setError(error, "a rollout takes at most 100000 systems"), false;
    const std::size_t size = batchSizeOf(plan.batch, total, error);
    if (size == 0) return false;
    // The sign is tested before the cast, since a negative int would turn into a huge size. A
    // canary equal to the total is allowed and makes a single batch.
    if (plan.canary < 0 || static_cast<std::size_t>(plan.canary) > total)
        return setError(error,
                        "the canary batch must hold 0 to " + std::to_string(total) + " systems"),
               false;
    if (plan.maxFailures < 0) return setError(error, "--max-failures must be 0 or more"), false;
    if (plan.batchTimeout < 0)
        return setError(error, "the batch timeout must be 0 (none) or more seconds"), false;
    // An empty wait is accepted as it stands; anything else must be a name stepNamed knows.
    if (!plan.wait.empty() && !stepNamed(plan.wait))
        return setError(error,
                        "the step to wait for must be stored, fetched, written, "
                        "restarted or healthy, not '" +
                            plan.wait.substr(0, 16) + "'"),
               false;
    const std::size_t canary = static_cast<std::size_t>(plan.canary);
    int batch = 0;
    for (std::size_t i = 0; i < total; ++i) {
        // The tests are joined so that a system opens at most one batch, even when canary is 0 and
        // the first two both hold. For 5 systems, canary 1 and size 2, batches start at i = 0, 1
        // and 3, giving 1, 2, 2, 3, 3.
        if (i == 0 || i == canary || (i > canary && (i - canary) % size == 0)) ++batch;
        RolloutSystem system;
        system.node = plan.systems[i].first;
        system.batch = batch;
        system.place = static_cast<int>(i + 1);
        system.state = "pending";
        // Systems keep the plan's order and their request is still empty; startRollout fills it in
        // by the same index.
        systems->push_back(std::move(system));
    }
    rollout->state = "running";
    rollout->maxFailures = plan.maxFailures;
    rollout->wait = plan.wait;
    rollout->batchTimeout = plan.batchTimeout;
    rollout->rollbackFailed = plan.rollbackFailed;
    // The canary is batch 1, hence the 1. It is 0 when there is no canary or when the canary holds
    // every system, as no batch would follow.
    rollout->holdAfter = canary > 0 && canary < total ? 1 : 0;
    rollout->batches = batch;
    rollout->secretEntries = plan.secretEntries;
    return true;
}

// Checks each system of `plan`: registered, named once, its request given.
bool checkSystems(StoreEngine &engine, const RolloutPlan &plan, std::string *error) {
    std::set<std::string> seen;
    for (const auto &[node, request] : plan.systems) {
        // Names are compared exactly, so two spellings that differ in case are not caught here as
        // the same system.
        if (!seen.insert(node).second)
            return setError(error, "managed system \"" + node + "\" is named twice"), false;
        if (!engine.findSystem(node))
            return setError(error, "managed system \"" + node + "\" is not registered"), false;
        if (request.empty() || request.size() > kMaxRequestBytes)
            return setError(error,
                            "no configuration request (or one over 1 MiB) is given for "
                            "\"" +
                                node + "\""),
                   false;
    }
    // A line break inside a name is refused, so that each name stays on one line.
    for (const std::string &name : plan.secretEntries)
        if (name.empty() || name.find_first_of("\n\r") != std::string::npos)
            return setError(error, "a secret entry's name must be SECTION.ENTRY on one line"),
                   false;
    return true;
}

// The next rollout's id: "R" and one more than the number of rollouts there are.
std::string nextRolloutId(StoreEngine &engine) {
    // With three rollouts kept, the next is "R4". This stays unique only while rollouts are never
    // removed, and it must run inside the transaction that inserts the new one.
    return "R" + std::to_string(engine.rollouts().size() + 1);
}

}  // namespace

// The step is used as an index without a check, so it must be one of the six values that
// kStepNames covers.
const char *stepName(ReceiptStep step) { return kStepNames[static_cast<int>(step)]; }

// The empty name matches too and gives step 0, so callers that need a real step must test for
// empty first, as splitPlan does.
std::optional<ReceiptStep> stepNamed(const std::string &name) {
    for (int i = 0; i < 6; ++i)
        if (name == kStepNames[i]) return static_cast<ReceiptStep>(i);
    return std::nullopt;
}

// Looks only at whether the version exists in the store, so it never reports a step beyond
// kStored.
Receipt StoredReceipts::receiptOf(StoreEngine &engine, const std::string &node, long long version) {
    Receipt receipt;
    if (engine.configVersion(node, version)) receipt.step = ReceiptStep::kStored;
    return receipt;
}

// ---- an engine that keeps no rollouts ---------------------------------------------------

bool StoreEngine::insertRollout(const Rollout &, const std::vector<RolloutSystem> &,
                                std::string *why) {
    return setError(why, kNoRollouts), false;
}
std::vector<Rollout> StoreEngine::rollouts() { return {}; }
std::optional<Rollout> StoreEngine::findRollout(const std::string &) { return std::nullopt; }
bool StoreEngine::updateRollout(const Rollout &, std::string *why) {
    return setError(why, kNoRollouts), false;
}
std::vector<RolloutSystem> StoreEngine::rolloutSystems(const std::string &) { return {}; }
bool StoreEngine::updateRolloutSystem(const RolloutSystem &, std::string *why) {
    return setError(why, kNoRollouts), false;
}
bool StoreEngine::insertRolloutEvent(const RolloutEvent &, std::string *why) {
    return setError(why, kNoRollouts), false;
}
std::vector<RolloutEvent> StoreEngine::rolloutEvents(const std::string &) { return {}; }
std::optional<RolloutLease> StoreEngine::findLease(const std::string &) { return std::nullopt; }
bool StoreEngine::putLease(const RolloutLease &, std::string *why) {
    return setError(why, kNoRollouts), false;
}

namespace detail {

bool sealRequest(const std::string &request, std::string *sealed, std::string *why) {
    // CRY_Encrypt takes a writable buffer, so it works on a copy and the caller's request stays as
    // it was.
    std::string plain = request;
    char *out = nullptr;
    int length = 0;
    const int rc =
        CRY_Encrypt(&plain[0], static_cast<int>(plain.size()), &out, &length, "default", "default");
    // Overwrites the plain copy before rc is looked at, so the failing path does it as well.
    plain.assign(plain.size(), '\0');
    if (rc != CRY_OK) {
        setError(why, std::string("cannot encrypt the request: ") + CRY_ErrorText(rc));
        return false;
    }
    // The output is copied by length, not up to a zero byte, and then handed back to the library
    // that allocated it. On failure *sealed keeps its old value.
    sealed->assign(out, static_cast<std::size_t>(length));
    CRY_Free(out);
    return true;
}

bool openRequest(const std::string &sealed, std::string *request, std::string *why) {
    std::string text = sealed;
    char *out = nullptr;
    int length = 0;
    const int rc = CRY_Decrypt(&text[0], static_cast<int>(text.size()), &out, &length);
    if (rc != CRY_OK) {
        setError(why, std::string("cannot decrypt the request: ") + CRY_ErrorText(rc));
        return false;
    }
    request->assign(out, static_cast<std::size_t>(length));
    // The decrypted buffer is overwritten before it is released, which must happen in this order.
    // The caller's *request still holds the plain text and is the caller's to clear.
    std::fill(out, out + length, '\0');
    CRY_Free(out);
    return true;
}

// Takes the rollout by value, so the caller's copy keeps its old state. The reason is replaced
// each time, and an empty one clears what an earlier pause or stop left.
bool setRolloutState(StoreEngine &engine, Rollout rollout, const std::string &state,
                     const std::string &reason, std::string *why) {
    rollout.state = state;
    rollout.reason = reason;
    rollout.updated = utcNow();
    return engine.updateRollout(rollout, why);
}

}  // namespace detail

// ---- the Registry's operations ------------------------------------------------------------

bool Registry::startRollout(const RolloutPlan &plan, Rollout *started, std::string *error) {
    Rollout rollout;
    std::vector<RolloutSystem> systems;
    if (!splitPlan(plan, &rollout, &systems, error)) return false;
    std::string why;
    const auto transaction = engine_.begin(true, &why);
    if (!transaction) return failed(error, "cannot start the rollout", why);
    // The role is checked before the systems, so a user without it learns nothing about which
    // nodes are registered. Both come before any encryption.
    if (!authorized(Role::kOperator, error) || !checkSystems(engine_, plan, error)) return false;
    // splitPlan kept the plan's order, so index i names the same system in both lists. One request
    // that cannot be encrypted ends the start before anything is inserted.
    for (std::size_t i = 0; i < systems.size(); ++i)
        if (!detail::sealRequest(plan.systems[i].second, &systems[i].request, error)) return false;
    // The id is set only now because it depends on the rollouts in the store, read within this
    // transaction.
    rollout.id = nextRolloutId(engine_);
    rollout.user = user_;
    rollout.created = rollout.updated = utcNow();
    if (!engine_.insertRollout(rollout, systems, &why) || !transaction->commit(&why))
        return failed(error, "cannot start the rollout", why);
    if (started) *started = rollout;
    return true;
}

std::vector<Rollout> Registry::rollouts() { return engine_.rollouts(); }

std::optional<Rollout> Registry::findRollout(const std::string &id) {
    return engine_.findRollout(id);
}

std::vector<RolloutEvent> Registry::rolloutHistory(const std::string &node) {
    return engine_.rolloutEvents(node);
}

std::vector<RolloutSystem> Registry::rolloutSystems(const std::string &id) {
    std::vector<RolloutSystem> systems = engine_.rolloutSystems(id);
    // Callers get the batches and states without the requests, not even in encrypted form. Only
    // the returned copies are cleared.
    for (RolloutSystem &system : systems) system.request.clear();
    return systems;
}

// Pause takes only a running rollout, resume only a paused or stopped one, and abort any that is
// not yet done or aborted. The change to the rollout and those to its systems share one
// transaction.
bool Registry::controlRollout(const std::string &id, RolloutControl control, Rollout *changed,
                              std::string *error) {
    std::string why;
    const auto transaction = engine_.begin(true, &why);
    if (!transaction) return failed(error, "cannot change the rollout", why);
    if (!authorized(Role::kOperator, error)) return false;
    std::optional<Rollout> rollout = engine_.findRollout(id);
    if (!rollout) return setError(error, "no rollout " + id), false;
    // A reference into the local rollout, which stays unchanged to the end because setRolloutState
    // works on its own copy.
    const std::string &state = rollout->state;
    const bool over = state == "done" || state == "aborted";
    std::string next, reason;
    if (control == RolloutControl::kPause) {
        if (state != "running")
            return setError(error, "rollout " + id + " is " + state + ", not running"), false;
        next = "paused";
        reason = "paused by " + user_;
    } else if (control == RolloutControl::kResume) {
        if (state != "paused" && state != "stopped")
            return setError(error, "rollout " + id + " is " + state + ", not paused or stopped"),
                   false;
        next = "running";
        // The failed systems are tried again: the store may have been fixed meanwhile.
        for (RolloutSystem system : engine_.rolloutSystems(id)) {
            // Systems that were reached or are still waiting keep their state, so a resume does
            // not send to them again. Batch, place and request of the reset ones stay as they
            // were.
            if (system.state != "failed" && system.state != "rolled back") continue;
            system.state = "pending";
            system.step.clear();
            system.reason.clear();
            // The loop variable is a copy, so the reset takes effect only through this update.
            if (!engine_.updateRolloutSystem(system, &why))
                return failed(error, "cannot change the rollout", why);
        }
    } else {
        if (over) return setError(error, "rollout " + id + " is " + state + " already"), false;
        next = "aborted";
        reason = "aborted by " + user_;
    }
    // A system being sent stores nothing once the rollout no longer runs (the driver's
    // version hook checks): it is pending again.
    for (RolloutSystem system : engine_.rolloutSystems(id)) {
        // Applies to pause and abort only. On a resume, systems marked as being sent are left
        // alone.
        if (next == "running" || system.state != "sending") continue;
        system.state = "pending";
        if (!engine_.updateRolloutSystem(system, &why))
            return failed(error, "cannot change the rollout", why);
    }
    if (!detail::setRolloutState(engine_, *rollout, next, reason, &why) ||
        !transaction->commit(&why))
        return failed(error, "cannot change the rollout", why);
    // Read back from the store because the local rollout still has the old state, reason and time.
    // A caller that does not need it passes nullptr.
    if (changed) *changed = *engine_.findRollout(id);
    return true;
}

}  // namespace zclsrv
