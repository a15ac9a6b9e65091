// agentservice.cpp - enrollment and check-ins of zcl-agent (agentservice.h).
#include "agentservice.h"

#include <microhttpd.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "qarcry.h"
#include "zclagents.h"
#include "zclregistry.h"
#include "zcltime.h"
#include "zclwire.h"
#include "zclwirejson.h"

namespace zclnet {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Answers the POST requests of agents and keeps a check-in with nothing to deliver open until
// there is something, or its wait ends. handle() parses the body and passes it to enroll() or
// checkIn(); checkIn() replies at once or puts a Waiter into waiters_. From then on the watcher
// thread owns the reply: each turn serveWaiters() gives it through the Waiter's LaterResponse and
// forget() drops it from the list. generation_ ties the two sides together, marking which held
// check-ins read the store before its latest possible change. waiters_, generation_ and stopped_
// are shared under lock_, and stop() joins the thread before answering whoever is left.
constexpr char AgentService::kPrefix[];

struct AgentService::Waiter {
    std::string host;
    // What the agent reported on arrival; owedTo() is asked against this for as long as the
    // check-in is held.
    std::vector<zclsrv::NodeReport> applied;
    // Kept so that a delivery can be sealed without looking the agent's record up again.
    std::string signKey;
    SteadyClock::time_point deadline;
    unsigned waitSeconds = 0;
    // The same object goes out in checkIn()'s response, so a give() on it answers the suspended
    // request.
    std::shared_ptr<LaterResponse> later;
    unsigned long long readAt = 0;  // the watch's generation when its store read began
};

namespace {

constexpr char kCredentialScheme[] = "zcla1.";
// What a check-in held at the server's stop is told: come back after a restart's time,
// and a random part of the reconnect spread more, so that a fleet comes back spread out.
constexpr unsigned kRetryAfterStop = 5;
// How often the watch looks for commits and check-ins whose wait ran out.
constexpr auto kTurn = std::chrono::milliseconds(200);

// Wall-clock time, for comparing with an agent's own clock and with stored check-in times. Waits
// and sweeps use SteadyClock instead, which a change of the system's clock does not move.
long long nowSeconds() { return zclsrv::epochSecondsOf(zcltime::utcNow()); }

HttpResponse answer(unsigned status, const json &document, const std::string &operation,
                    const std::string &host) {
    HttpResponse response = jsonResponse(status, document, operation);
    if (!host.empty()) response.user = "agent:" + host;
    // Past the signature's check: the connection is an agent's (connections.h).
    response.agent = !host.empty() && operation == "agent/checkin";
    return response;
}

// `host` is left empty until the signature has been verified, so that answer() neither names a
// user nor marks the connection as an agent's.
HttpResponse refusal(unsigned status, const std::string &why, const std::string &operation,
                     const std::string &host = "") {
    return answer(status, {{"error", why}}, operation, host);
}

std::string base64Of(const unsigned char *bytes, std::size_t length) {
    // The macro's length counts a closing NUL, which the resize below takes off again: 32 bytes
    // need 45 characters here and leave a text of 44.
    std::string text(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&text[0], text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
}

// Decodes base64 into exactly `length` bytes (or any length when `length` is 0).
bool bytesOf(const std::string &text, std::vector<unsigned char> *bytes, std::size_t length) {
    // Decoded bytes are fewer than their base64 characters, so the text's own size is room enough.
    // With no end pointer passed, sodium fails on trailing characters instead of stopping at them.
    bytes->assign(text.size(), 0);
    std::size_t got = 0;
    if (sodium_base642bin(bytes->data(), bytes->size(), text.data(), text.size(), nullptr, &got,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    bytes->resize(got);
    return length == 0 || got == length;
}

// The token of an enrollment, opened with the server's sealing key.
bool openToken(const std::string &sealed, std::string *token) {
    // CRY_Decrypt takes a writable buffer, hence the copy. On failure `*token` is left as it was.
    std::string copy = sealed;
    if (copy.empty() || copy.size() > 4096) return false;
    char *plain = nullptr;
    int length = 0;
    if (CRY_Decrypt(&copy[0], static_cast<int>(copy.size()), &plain, &length) != CRY_OK)
        return false;
    token->assign(plain, static_cast<std::size_t>(length));
    // Wiped before it is freed, since freeing alone leaves the plain token in memory.
    sodium_memzero(plain, static_cast<std::size_t>(length));
    CRY_Free(plain);
    return true;
}

// A stored (encrypted) secret value sealed to the agent's key: base64, or "" when it cannot
// be opened with the store's key.
std::string sealedTo(const std::vector<unsigned char> &boxKey, const zclsrv::ConfigEntry &entry) {
    std::string copy = entry.value;
    char *plain = nullptr;
    int length = 0;
    if (copy.empty() ||
        CRY_Decrypt(&copy[0], static_cast<int>(copy.size()), &plain, &length) != CRY_OK)
        return "";
    // A sealed box is the plain text plus crypto_box_SEALBYTES (48): a secret of 10 bytes becomes
    // 58, and 80 characters of base64. crypto_box_seal reads a whole public key from `boxKey`, so
    // an empty vector must not get here; enroll() refuses signing keys that boxKeyOf() cannot
    // convert.
    std::vector<unsigned char> sealed(crypto_box_SEALBYTES + static_cast<std::size_t>(length));
    crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char *>(plain),
                    static_cast<unsigned long long>(length), boxKey.data());
    sodium_memzero(plain, static_cast<std::size_t>(length));
    CRY_Free(plain);
    return base64Of(sealed.data(), sealed.size());
}

json deliveryJson(const zclsrv::Delivery &delivery, const std::vector<unsigned char> &boxKey) {
    const zclsrv::ConfigVersion &v = delivery.version;
    json entries = json::array();
    std::string restart = v.restart;
    for (const zclsrv::ConfigEntry &e : v.entries) {
        json entry = {{"instance", e.instance}, {"section", e.section}, {"entry", e.entry}};
        // An entry carries either "sealed" or "value", which tells the agent whether to open it. A
        // secret that cannot be opened goes out as an empty "sealed" and the other entries are
        // still delivered.
        if (e.encrypted)
            entry["sealed"] = sealedTo(boxKey, e);
        else
            entry["value"] = e.value;
        // A PG/RESTART entry overrides the version's own restart setting; if there are several,
        // the last one wins.
        if (e.section == "PG" && e.entry == "RESTART") restart = e.value;
        entries.push_back(std::move(entry));
    }
    return {{"node", delivery.system.node},
            {"product", delivery.system.product},
            {"kind", v.kind},
            {"version", v.version},
            {"time", v.time},
            {"entries", entries},
            {"pgConfig", v.pgConfig},
            {"pgScript", v.pgScript},
            {"hasScript", v.hasScript},
            {"restart", restart}};
}

// The agent's box key (X25519) from its signing key (Ed25519).
std::vector<unsigned char> boxKeyOf(const std::string &signKey) {
    // An empty result means failure: the text is not base64 of exactly 32 bytes, or the bytes are
    // no curve point that can be converted.
    std::vector<unsigned char> sign, box(crypto_box_PUBLICKEYBYTES);
    if (!bytesOf(signKey, &sign, crypto_sign_PUBLICKEYBYTES) ||
        crypto_sign_ed25519_pk_to_curve25519(box.data(), sign.data()) != 0)
        return {};
    return box;
}

// Missing optional fields get defaults ("applied" becomes 0, absent "nodes" gives no reports). A
// missing "node", "version" or "step", or a field of the wrong type, throws a json::exception that
// handle() turns into a 400.
std::vector<zclsrv::NodeReport> reportsOf(const json &args) {
    std::vector<zclsrv::NodeReport> reports;
    for (const json &n : args.value("nodes", json::array())) {
        zclsrv::NodeReport report;
        report.node = n.at("node").get<std::string>();
        report.applied = n.value("applied", 0LL);
        report.diskHash = n.value("hash", "");
        for (const json &s : n.value("steps", json::array()))
            report.steps.push_back({report.node, s.at("version").get<long long>(),
                                    s.at("step").get<std::string>(), s.value("time", ""),
                                    s.value("detail", "")});
        reports.push_back(std::move(report));
    }
    return reports;
}

// An engine of the pool for the length of one agent's request, and a Registry over it in
// no user's name (an agent's rights are its host's, checked by AgentRegistry).
class EngineLease {
public:
    // Without an engine registry() stays null, so callers test it before use and report `why`.
    explicit EngineLease(StorePool &pool) : pool_(pool), engine_(pool.acquire(&why)) {
        if (engine_) registry_ = std::make_unique<zclsrv::Registry>(*engine_, "");
    }
    ~EngineLease() {
        // The registry works on the engine, so it has to be gone before the pool can lend that
        // engine to another request.
        registry_.reset();
        if (engine_) pool_.release(std::move(engine_));
    }
    zclsrv::Registry *registry() { return registry_.get(); }
    // Declared ahead of engine_ because members are built in this order and engine_'s initializer
    // already passes its address to acquire().
    std::string why;

private:
    StorePool &pool_;
    std::unique_ptr<zclsrv::StoreEngine> engine_;
    std::unique_ptr<zclsrv::Registry> registry_;
};

}  // namespace

// watcher_ is the last member declared, so its thread starts only once the others it reads are
// initialized. Keep it last when adding members.
AgentService::AgentService(StorePool &stores, std::string serverKey, Settings settings)
    : stores_(stores),
      serverKey_(std::move(serverKey)),
      settings_(settings),
      started_(nowSeconds()),
      lastSweep_(SteadyClock::now()),
      watcher_([this] { watch(); }) {}

// A std::thread destroyed while joinable ends the process, so the join in stop() is needed even
// when the owner never called it.
AgentService::~AgentService() { stop(); }

HttpResponse AgentService::handle(const HttpRequest &request) {
    // The path must begin with kPrefix; substr throws on one shorter than that. "/agent/checkin"
    // leaves "checkin".
    const std::string name = request.path.substr(std::strlen(kPrefix));
    // The name is the client's text, so only its first 32 characters go into the operation.
    const std::string operation = "agent/" + name.substr(0, 32);
    if (request.method != "POST")
        return refusal(MHD_HTTP_METHOD_NOT_ALLOWED, "use POST", operation);
    json args;
    std::string malformed;
    if (!zclwire::readObject(request.body, &args, &malformed))
        return refusal(MHD_HTTP_BAD_REQUEST, malformed, operation);
    // The handlers read fields with at() and get() and leave the type checks to this one catch.
    try {
        if (name == "enroll") return enroll(request, args);
        if (name == "checkin") return checkIn(request, args);
    } catch (const json::exception &) {
        return refusal(MHD_HTTP_BAD_REQUEST, "the request's fields have the wrong types",
                       operation);
    }
    return refusal(MHD_HTTP_NOT_FOUND, "no such path: " + request.path.substr(0, 64), "unknown");
}

HttpResponse AgentService::enroll(const HttpRequest &, const json &args) {
    const char *operation = "agent/enroll";
    std::string token;
    if (!openToken(args.at("sealedToken").get<std::string>(), &token))
        return refusal(MHD_HTTP_BAD_REQUEST, "the sealed token cannot be opened with this key",
                       operation);
    const std::string signKey = args.at("signKey").get<std::string>();
    std::vector<unsigned char> key;
    // The length alone is not enough: 32 bytes that cannot be converted to a box key would leave
    // no key to seal deliveries to.
    if (!bytesOf(signKey, &key, crypto_sign_PUBLICKEYBYTES) || boxKeyOf(signKey).empty())
        return refusal(MHD_HTTP_BAD_REQUEST, "'signKey' is no Ed25519 public key", operation);
    EngineLease lease(stores_);
    if (!lease.registry()) return refusal(MHD_HTTP_INTERNAL_SERVER_ERROR, lease.why, operation);
    zclsrv::AgentRegistry agents(*lease.registry());
    std::string host, why;
    int status = 0;
    const bool enrolled = agents.enroll(token, signKey, &host, &status, &why);
    // Wiped as soon as it has been used, whether the enrollment succeeded or not.
    sodium_memzero(&token[0], token.size());
    if (!enrolled) return refusal(static_cast<unsigned>(status), why, operation);
    return answer(MHD_HTTP_OK, {{"result", {{"host", host}, {"serverKey", serverKey_}}}}, operation,
                  host);
}

HttpResponse AgentService::checkIn(const HttpRequest &request, const json &args) {
    const char *operation = "agent/checkin";
    const std::string host = args.at("host").get<std::string>();
    std::string why;
    unsigned long long readAt = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Taken before the store is read. If the watch raises the generation from 4 to 5 during
        // that read, this check-in is held with 4 and is read again at the next turn. Taken
        // afterwards, it would carry 5 and the change would go unnoticed until a later commit or
        // sweep.
        readAt = generation_;
    }
    EngineLease lease(stores_);
    if (!lease.registry()) return refusal(MHD_HTTP_INTERNAL_SERVER_ERROR, lease.why, operation);
    zclsrv::AgentRegistry agents(*lease.registry());
    const std::optional<zclsrv::AgentRecord> agent = agents.agentOf(host);
    // The signature first: nothing of an unsigned request is believed.
    const std::string credential = request.authorization.size() > 7
                                       ? request.authorization.substr(7)  // "Bearer "
                                       : "";
    std::vector<unsigned char> signature, key;
    const std::string signedText = "POST /agent/checkin\n" + request.body;
    // The order of these tests matters: agent->signKey is reached only when there is an agent, and
    // substr only when the credential begins with the scheme and so is long enough. An unknown
    // host and a bad signature get the same answer.
    if (!agent || credential.compare(0, std::strlen(kCredentialScheme), kCredentialScheme) != 0 ||
        !bytesOf(credential.substr(std::strlen(kCredentialScheme)), &signature,
                 crypto_sign_BYTES) ||
        !bytesOf(agent->signKey, &key, crypto_sign_PUBLICKEYBYTES) ||
        crypto_sign_verify_detached(signature.data(),
                                    reinterpret_cast<const unsigned char *>(signedText.data()),
                                    signedText.size(), key.data()) != 0)
        return refusal(MHD_HTTP_UNAUTHORIZED, "no valid signature of an enrolled agent", operation);
    // Tested after the signature, so that only the holder of the agent's key learns of the
    // revocation.
    if (!agent->revoked.empty())
        return refusal(MHD_HTTP_FORBIDDEN, "the agent of host " + host + " was revoked", operation,
                       host);
    const long long sent = args.at("time").get<long long>();
    // Both ends are allowed: with the server at 1000 and a skew of 300, 700 and 1300 pass while
    // 699 and 1301 are refused.
    if (sent < nowSeconds() - kClockSkew || sent > nowSeconds() + kClockSkew)
        return refusal(MHD_HTTP_UNAUTHORIZED, "the check-in's time is too far from the server's",
                       operation, host);
    // Parsed before agents.checkIn() is called, so a malformed report is refused without that call
    // being made.
    const std::vector<zclsrv::NodeReport> reports = reportsOf(args);
    std::vector<zclsrv::Delivery> owed;
    int status = 0;
    if (!agents.checkIn(host, args.at("counter").get<long long>(), reports, &owed, &status, &why))
        return refusal(static_cast<unsigned>(status), why, operation, host);
    const std::vector<unsigned char> boxKey = boxKeyOf(agent->signKey);
    // The wait is shorter than the window, less a random jitter, so that the next check-in
    // comes in time and the agents of many hosts spread out.
    const unsigned window = settings_.windowSeconds;
    // For a window of 180 this draws 0 to 30, which makes the wait 90 to 120 seconds.
    const unsigned jitter = randombytes_uniform(window / 6 + 1);
    // Compared before subtracting because unsigned values would wrap below zero. Tiny windows fall
    // back to one second: for 2, two thirds round down to 1, which is not above 0 + 1.
    const unsigned wait = window * 2 / 3 > jitter + 1 ? window * 2 / 3 - jitter : 1;
    // Nothing is held when there is something to deliver or the agent asked for a single pass; in
    // the latter case the list may be empty.
    if (!owed.empty() || args.value("once", false)) {
        json deliveries = json::array();
        for (const zclsrv::Delivery &d : owed) deliveries.push_back(deliveryJson(d, boxKey));
        return answer(MHD_HTTP_OK,
                      {{"result",
                        {{"wait", 0},
                         {"next", 0},
                         {"serverKey", serverKey_},
                         {"window", settings_.windowSeconds},
                         {"deliveries", deliveries}}}},
                      operation, host);
    }
    // Filled in completely before it is pushed, since the watcher may pick it up the moment the
    // lock is released.
    auto waiter = std::make_shared<Waiter>();
    waiter->host = host;
    waiter->applied = reports;
    waiter->signKey = agent->signKey;
    waiter->waitSeconds = wait;
    waiter->deadline = SteadyClock::now() + std::chrono::seconds(wait);
    waiter->later = std::make_shared<LaterResponse>();
    waiter->readAt = readAt;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Tested under the same lock as the push. A check-in therefore either sees the stop or is
        // in the list that stop() empties afterwards; none can slip in later and stay unanswered.
        if (stopped_) {
            HttpResponse stopping =
                refusal(MHD_HTTP_SERVICE_UNAVAILABLE, "the server is stopping", operation, host);
            stopping.retryAfter = retryAfterStop();
            return stopping;
        }
        waiters_.push_back(waiter);
    }
    // Has no body of its own: that comes through `later`, which the watcher may already have given
    // by the time this returns.
    HttpResponse response;
    response.later = waiter->later;
    response.operation = operation;
    response.user = "agent:" + host;
    response.agent = true;
    return response;
}

void AgentService::watch() {
    std::unique_lock<std::mutex> lock(lock_);
    while (!stopped_) {
        wake_.wait_for(lock, kTurn);
        if (stopped_) break;
        // serveWaiters() takes lock_ itself, and std::mutex is not recursive. Releasing it also
        // lets check-ins arrive while the store is being read.
        lock.unlock();
        serveWaiters();
        lock.lock();
    }
}

bool AgentService::storeMayHaveChanged(SteadyClockPoint now, bool *sweep) {
    // Often enough that a silent agent goes offline close to its window's end.
    const unsigned every =
        std::max(1u, std::min(settings_.sweepSeconds, settings_.windowSeconds / 3));
    *sweep = now - lastSweep_ >= std::chrono::seconds(every);
    if (*sweep) lastSweep_ = now;
    // The writer's commits, and the versions any Registry of the server committed (the
    // rollout driver stores on an engine of its own).
    const std::size_t groups = stores_.counters().groups;
    const unsigned long long versions = zclsrv::Registry::versionsCommitted();
    // Compares with what the previous turn saw and then remembers the new values, so it must run
    // just once per turn. The counters are taken before the store is read, so a commit during the
    // read shows up as a change at the next turn.
    const bool committed = groups != writerGroups_ || versions != versionsSeen_ || readAgain_;
    writerGroups_ = groups;
    versionsSeen_ = versions;
    readAgain_ = false;
    return committed || *sweep;
}

void AgentService::serveWaiters() {
    const auto now = SteadyClock::now();
    bool sweep = false;
    const bool changed = storeMayHaveChanged(now, &sweep);
    std::vector<std::shared_ptr<Waiter>> held;
    unsigned long long generation = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (changed) ++generation_;
        generation = generation_;
        // A copy, so that reading the store and giving answers happen without the lock.
        held = waiters_;
    }
    // In a turn that raised the generation this holds for every check-in in the copy. In other
    // turns it finds those that began before a raise and were pushed after it.
    const auto unread = [generation](const std::shared_ptr<Waiter> &w) {
        return w->readAt < generation;
    };
    // Also true when nothing is held, so an idle server leases an engine only for its sweeps.
    if (!sweep && std::none_of(held.begin(), held.end(), unread)) {
        // Nothing new in the store for any of them: only the waits that ran out end.
        std::vector<std::shared_ptr<Waiter>> done;
        for (const std::shared_ptr<Waiter> &w : held)
            if (now >= w->deadline) {
                w->later->give(waitEnded(*w, json::array()));
                done.push_back(w);
            }
        forget(done);
        return;
    }
    std::string why;
    EngineLease lease(stores_);
    if (!lease.registry()) {  // tried again at the next turn
        readAgain_ = true;
        return;
    }
    zclsrv::AgentRegistry agents(*lease.registry());
    std::vector<std::shared_ptr<Waiter>> done;
    for (const std::shared_ptr<Waiter> &w : held) {
        // Reached when only some of the held check-ins are behind: the others have already seen
        // this state of the store and end by their deadline alone.
        if (!unread(w)) {
            if (now < w->deadline) continue;
            w->later->give(waitEnded(*w, json::array()));
            done.push_back(w);
            continue;
        }
        // Recorded even if nothing turns out to be owed, so that the check-in is not read again
        // before the next change.
        w->readAt = generation;
        // The signature was verified on arrival, perhaps minutes ago; an agent removed since then
        // is turned away before anything is sealed for it.
        if (!agents.hasAgent(w->host)) {
            w->later->give(refusal(MHD_HTTP_FORBIDDEN,
                                   "the agent of host " + w->host + " was revoked", "agent/checkin",
                                   w->host));
            done.push_back(w);
            continue;
        }
        const std::vector<zclsrv::Delivery> owed = agents.owedTo(w->host, w->applied);
        // Something owed is delivered at once. With nothing owed the check-in stays held until its
        // deadline and then gets an empty list.
        if (owed.empty() && now < w->deadline) continue;
        json deliveries = json::array();
        const std::vector<unsigned char> boxKey = boxKeyOf(w->signKey);
        for (const zclsrv::Delivery &d : owed) deliveries.push_back(deliveryJson(d, boxKey));
        w->later->give(waitEnded(*w, deliveries));
        done.push_back(w);
    }
    // An agent silent for a window is offline; after the server's start each has a window.
    const long long nowEpoch = nowSeconds();
    // Silence from before the start is not held against an agent. Started at 1000 with a window of
    // 180, the first marking happens at 1180 or later, with a limit of at least 1000.
    if (sweep && nowEpoch - started_ >= settings_.windowSeconds)
        agents.markSilentOffline(
            nowEpoch - settings_.windowSeconds,
            "no check-in for " + std::to_string(settings_.windowSeconds) + " s", &why);
    forget(done);
}

// Serves early deliveries as well as waits that ran out; "wait" is the time granted in checkIn(),
// not the time spent.
HttpResponse AgentService::waitEnded(const Waiter &waiter, const json &deliveries) const {
    return answer(MHD_HTTP_OK,
                  {{"result",
                    {{"wait", waiter.waitSeconds},
                     {"next", 0},
                     {"serverKey", serverKey_},
                     {"window", settings_.windowSeconds},
                     {"deliveries", deliveries}}}},
                  "agent/checkin", waiter.host);
}

void AgentService::forget(const std::vector<std::shared_ptr<Waiter>> &done) {
    if (done.empty()) return;
    // Matched by address, which is reliable because `done` keeps the waiters alive. Check-ins
    // pushed since the turn's copy was made are not in the set and stay held.
    const std::set<const Waiter *> gone = [&] {
        std::set<const Waiter *> answered;
        for (const std::shared_ptr<Waiter> &w : done) answered.insert(w.get());
        return answered;
    }();
    std::lock_guard<std::mutex> guard(lock_);
    waiters_.erase(
        std::remove_if(waiters_.begin(), waiters_.end(),
                       [&](const std::shared_ptr<Waiter> &w) { return gone.count(w.get()) != 0; }),
        waiters_.end());
}

std::string AgentService::retryAfterStop() const {
    // The upper bound is exclusive, hence the + 1: a spread of 0 gives exactly 5, a spread of 10
    // gives 5 to 15. Each caller draws its own number.
    return std::to_string(kRetryAfterStop +
                          randombytes_uniform(settings_.reconnectSpreadSeconds + 1));
}

// May be called again, as the destructor does: by then the thread is no longer joinable and the
// list is empty.
void AgentService::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopped_ = true;
    }
    wake_.notify_all();
    // The watch ends first, so that no held check-in is answered twice.
    if (watcher_.joinable()) watcher_.join();
    std::vector<std::shared_ptr<Waiter>> held;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Taken out under the lock and answered outside it.
        held.swap(waiters_);
    }
    for (const std::shared_ptr<Waiter> &w : held) {
        HttpResponse stopping = refusal(MHD_HTTP_SERVICE_UNAVAILABLE, "the server is stopping",
                                        "agent/checkin", w->host);
        stopping.retryAfter = retryAfterStop();
        w->later->give(std::move(stopping));
    }
}

}  // namespace zclnet
