// rolloutservice.cpp - the rollout operations of zcl-server's JSON API and the thread that
// drives the store's rollouts (rolloutservice.h).
#include "rolloutservice.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>

#include "accounts.h"
#include "zclregistry.h"
#include "zclrollout.h"

namespace zclnet {

using nlohmann::json;

namespace {

// A refusal, thrown by an operation and answered by rolloutOperation.
struct Refusal {
    // Becomes RolloutAnswer::status, which service.cpp passes on as the HTTP status of the answer.
    unsigned status;
    std::string why;
};

// Leaves the running operation at once. Marked noreturn so that callers may use an iterator or
// pointer after the check that calls it.
[[noreturn]] void refuse(unsigned status, const std::string &why) { throw Refusal{status, why}; }

// The HTTP status of a refusal of the Registry.
unsigned statusOf(const std::string &why) {
    // The status is read from the wording of the reason, so rewording the Registry's messages
    // changes what clients get. The role test comes first; 11 is the length of "no rollout " with
    // its trailing space. Anything else, an empty reason included, is 422.
    if (why.find("role") != std::string::npos) return 403;
    if (why.compare(0, 11, "no rollout ") == 0) return 404;
    return 422;
}

// Turns a Registry call's false into a Refusal. `why` must be filled by that call before it is
// read here, which holds because the call is evaluated as an argument and `why` is bound by
// reference.
void check(bool done, const std::string &why) {
    if (!done) refuse(statusOf(why), why.empty() ? "the store refused the change" : why);
}

zclsrv::Registry &rolloutRegistryOf(zclsrv::Store &store) {
    zclsrv::Registry *registry = zclnet::registryOf(store);
    if (!registry) refuse(500, "this server's store keeps no rollouts");
    return *registry;
}

// Names the field in its refusal, unlike the other fields, whose absence surfaces as a json
// exception and gets the general 400 text.
std::string idOf(const json &args) {
    const auto it = args.find("id");
    if (it == args.end() || !it->is_string()) refuse(400, "'id' must be given as a string");
    return it->get<std::string>();
}

// Zero and negative versions mean no version and are shown as null.
json versionJson(long long version) { return version > 0 ? json(version) : json(nullptr); }

json rolloutJson(const zclsrv::Rollout &r, const std::vector<zclsrv::RolloutSystem> &systems) {
    json totals{{"systems", systems.size()}};
    // Each known state starts at 0, so clients find its key even when no system is in it. With
    // three systems, two of them in one state, that state counts 2, the third's counts 1 and the
    // rest stay 0.
    for (const char *state : zclsrv::kSystemStates) totals[state] = 0;
    for (const zclsrv::RolloutSystem &s : systems) totals[s.state] = totals.value(s.state, 0) + 1;
    return {{"id", r.id},
            {"state", r.state},
            {"user", r.user},
            {"created", r.created},
            {"updated", r.updated},
            {"reason", r.reason},
            {"batches", r.batches},
            {"maxFailures", r.maxFailures},
            {"wait", r.wait},
            {"batchTimeout", r.batchTimeout},
            {"rollbackFailed", r.rollbackFailed},
            {"canary", r.holdAfter > 0},
            {"totals", totals}};
}

json systemJson(const zclsrv::RolloutSystem &s) {
    return {{"node", s.node},
            {"batch", s.batch},
            {"state", s.state},
            {"step", s.step},
            {"version", versionJson(s.version)},
            {"previous", versionJson(s.previous)},
            {"rollbackVersion", versionJson(s.rollbackVersion)},
            {"reason", s.reason}};
}

// Reads the rollout back from the store, so start and control answer with what was stored and not
// with what was asked.
json shown(zclsrv::Registry &registry, const std::string &id) {
    const std::optional<zclsrv::Rollout> rollout = registry.findRollout(id);
    if (!rollout) refuse(404, "no rollout " + id);
    const std::vector<zclsrv::RolloutSystem> systems = registry.rolloutSystems(id);
    json out = rolloutJson(*rollout, systems);
    // This top-level "systems" is the list; the one inside "totals" is the number of systems.
    out["systems"] = json::array();
    for (const zclsrv::RolloutSystem &s : systems) out["systems"].push_back(systemJson(s));
    return out;
}

json start(zclsrv::Registry &registry, const json &args) {
    zclsrv::RolloutPlan plan;
    // at() and get() throw on a missing or mistyped field, which rolloutOperation answers with
    // 400. All the parsing precedes startRollout, so a malformed request starts nothing.
    for (const json &system : args.at("systems"))
        plan.systems.emplace_back(system.at("node").get<std::string>(),
                                  system.at("request").get<std::string>());
    plan.batch = args.at("batch").get<std::string>();
    // The optional fields fall back to these defaults when absent; one present with an
    // incompatible type still throws.
    plan.canary = args.value("canary", 0);
    plan.maxFailures = args.value("maxFailures", 0);
    plan.wait = args.value("wait", std::string());
    plan.batchTimeout = args.value("batchTimeout", 0LL);
    plan.rollbackFailed = args.value("rollbackFailed", false);
    plan.secretEntries = args.value("secretEntries", std::vector<std::string>{});
    zclsrv::Rollout started;
    std::string why;
    check(registry.startRollout(plan, &started, &why), why);
    for (auto &[node, request] : plan.systems) request.assign(request.size(), '\0');
    return shown(registry, started.id);
}

json control(zclsrv::Registry &registry, const json &args, zclsrv::RolloutControl what) {
    const std::string id = idOf(args);
    std::string why;
    // A refused change throws here, so the rollout is read back only after the change was made.
    check(registry.controlRollout(id, what, nullptr, &why), why);
    return shown(registry, id);
}

// What rollouts did to one system: [{"rollout", "node", "time", "user", "action",
// "version", "detail"}], oldest first.
json history(zclsrv::Registry &registry, const json &args) {
    json out = json::array();
    for (const zclsrv::RolloutEvent &e :
         registry.rolloutHistory(args.at("node").get<std::string>()))
        out.push_back({{"rollout", e.rollout},
                       {"node", e.node},
                       {"time", e.time},
                       {"user", e.user},
                       {"action", e.action},
                       {"version", versionJson(e.version)},
                       {"detail", e.detail}});
    return out;
}

using Operation = json (*)(zclsrv::Registry &, const json &);

const std::map<std::string, Operation> &operations() {
    // Built on first use and constant afterwards, so request threads can share it without a lock.
    // The lambdas capture nothing, which lets them convert to the plain function pointer.
    static const std::map<std::string, Operation> table = {
        {"rolloutStart", start},
        {"rolloutHistory", history},
        {"rolloutList",
         [](zclsrv::Registry &registry, const json &) {
             json out = json::array();
             // Reads the systems of each rollout as well, since the totals are counted from them.
             for (const zclsrv::Rollout &r : registry.rollouts())
                 out.push_back(rolloutJson(r, registry.rolloutSystems(r.id)));
             return out;
         }},
        {"rolloutShow",
         [](zclsrv::Registry &registry, const json &a) { return shown(registry, idOf(a)); }},
        {"rolloutPause",
         [](zclsrv::Registry &registry, const json &a) {
             return control(registry, a, zclsrv::RolloutControl::kPause);
         }},
        {"rolloutResume",
         [](zclsrv::Registry &registry, const json &a) {
             return control(registry, a, zclsrv::RolloutControl::kResume);
         }},
        {"rolloutAbort",
         [](zclsrv::Registry &registry, const json &a) {
             return control(registry, a, zclsrv::RolloutControl::kAbort);
         }},
    };
    return table;
}

long long epochMs() {
    // Wall-clock time, which unlike a steady clock means the same after a restart.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// This driver's name in the lease: the host, the process and a random part, so that a
// server started again is another holder.
std::string holderName() {
    char host[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends the string even when
    // a long name is cut.
    gethostname(host, sizeof host - 1);
    std::random_device random;
    return std::string(host) + "/" + std::to_string(getpid()) + "/" + std::to_string(random());
}

}  // namespace

bool isRolloutOperation(const std::string &name) { return operations().count(name) > 0; }

RolloutAnswer rolloutOperation(const std::string &name, zclsrv::Store &store, const json &args) {
    RolloutAnswer answer;
    const auto found = operations().find(name);
    try {
        // Tested inside the try, so that an unknown name is answered like other refusals.
        if (found == operations().end()) refuse(404, "no such operation: " + name.substr(0, 64));
        answer.result = found->second(rolloutRegistryOf(store), args);
        // Reached only when the operation returned; a throw leaves ok false and the result null.
        answer.ok = true;
    } catch (const Refusal &refusal) {
        answer.status = refusal.status;
        answer.why = refusal.why;
    } catch (const json::exception &) {
        answer.status = 400;
        answer.why = "the request's fields are missing or have the wrong types";
    }
    return answer;
}

bool RolloutThread::start(std::string *why) {
    // Opened on the caller's thread, so that a failure reaches the caller through `why` before any
    // thread exists.
    std::unique_ptr<zclsrv::StoreEngine> engine =
        zclsrv::openStoreEngine(path_, zclsrv::Access::kWrite, {}, why);
    if (!engine) return false;
    // The thread's function owns the engine, which therefore outlives the driver that refers to
    // it.
    thread_ = std::thread([this, opened = std::shared_ptr<zclsrv::StoreEngine>(std::move(engine))] {
        zclsrv::AgentReceipts receipts;
        // The last argument is five ticks but at least 10000: a tick of 1000 gives 10000, one of
        // 3000 gives 15000.
        zclsrv::RolloutDriver driver(*opened, receipts, holderName(),
                                     std::max<long long>(10000, 5 * tickMs_));
        std::string failure, shownFailure;
        std::unique_lock<std::mutex> hold(lock_);
        while (!stopping_) {
            // The pass runs without the lock, so stop() can set the flag while a pass is under
            // way.
            hold.unlock();
            failure.clear();
            // A failure that repeats from pass to pass is printed once; a different text is
            // printed again.
            if (!driver.step(epochMs(), &failure) && failure != shownFailure)
                std::fprintf(stdout, "zcl-server: rollouts: %s\n", failure.c_str());
            shownFailure = failure;
            hold.lock();
            // The predicate is tested under the lock, so a spurious wake-up goes on waiting and a
            // stop cuts the wait short.
            wake_.wait_for(hold, std::chrono::milliseconds(tickMs_), [this] { return stopping_; });
        }
        hold.unlock();
        // Runs after the last pass, on the same thread, so no step can follow the release.
        driver.release();
    });
    return true;
}

void RolloutThread::stop() {
    {
        // Setting the flag under the lock keeps the notification from falling between the thread's
        // test of it and its wait.
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Not joinable when start() failed or was never called, or after an earlier stop(), so the
    // destructor may call this again.
    if (thread_.joinable()) thread_.join();
}

}  // namespace zclnet
