// service.cpp - the SOAP endpoint and the JSON API of zcl-server (service.h).
#include "service.h"

#include <microhttpd.h>
#include <sodium.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "agentservice.h"
#include "qarcry.h"
#include "rolloutservice.h"
#include "zclhost.h"
#include "zclregistry.h"
#include "zclrules.h"
#include "zclwire.h"
#include "zclwireagents.h"
#include "zclwirejson.h"

namespace zclnet {

using nlohmann::json;

std::unique_ptr<zclsrv::StoreEngine> StorePool::acquire(std::string *why) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!idle_.empty()) {
            std::unique_ptr<zclsrv::StoreEngine> engine = std::move(idle_.back());
            idle_.pop_back();
            return engine;
        }
    }
    return zclsrv::openStoreEngine(path_, zclsrv::Access::kWrite, {}, why);
}

void StorePool::release(std::unique_ptr<zclsrv::StoreEngine> engine) {
    std::unique_ptr<zclsrv::StoreEngine> closed;  // closed outside the lock
    std::lock_guard<std::mutex> guard(lock_);
    if (idle_.size() < maxIdle_)
        idle_.push_back(std::move(engine));
    else
        closed = std::move(engine);
}

Writer *StorePool::writer(std::string *why) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!writer_) {
        std::unique_ptr<zclsrv::StoreEngine> engine =
            zclsrv::openStoreEngine(path_, zclsrv::Access::kWrite, {}, why);
        if (engine) writer_ = std::make_unique<Writer>(std::move(engine), groups_);
    }
    return writer_.get();
}

bool StorePool::reachable(std::string *why) {
    std::unique_ptr<zclsrv::StoreEngine> engine = acquire(why);
    if (!engine) return false;
    const bool reached = engine->reachable(why);
    release(std::move(engine));
    return reached;
}

Writer::Counters StorePool::counters() {
    std::lock_guard<std::mutex> guard(lock_);
    return writer_ ? writer_->counters() : Writer::Counters{};
}

std::size_t StorePool::idle() {
    std::lock_guard<std::mutex> guard(lock_);
    return idle_.size();
}

namespace {

// A store in `user`'s name for the length of one request of `bytes`: its reads on a leased
// engine, its changes on the pool's writer.
class Lease {
public:
    Lease(StorePool &pool, const std::string &user, std::size_t bytes)
        : pool_(pool), engine_(pool.acquire(&why)) {
        Writer *writer = engine_ ? pool.writer(&why) : nullptr;
        if (writer) store_ = std::make_unique<QueuedStore>(*engine_, *writer, user, bytes);
    }
    ~Lease() {
        store_.reset();
        if (engine_) pool_.release(std::move(engine_));
    }
    zclsrv::Store *get() { return store_.get(); }
    std::string why;

private:
    StorePool &pool_;
    std::unique_ptr<zclsrv::StoreEngine> engine_;
    std::unique_ptr<zclsrv::Store> store_;
};

bool startsWith(const std::string &text, const char *prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The media type of a Content-Type header, without parameters, lower case.
std::string mediaType(const std::string &header) {
    // Without a ';' find gives npos and substr takes the whole header. "Application/JSON ;
    // charset=utf-8" is cut to "Application/JSON ", then trimmed and lowered to
    // "application/json".
    std::string type = header.substr(0, header.find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold for bytes above 0x7f.
    for (char &c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type;
}

// The token of "Authorization: Bearer TOKEN"; the scheme is case-insensitive.
std::string bearerToken(const std::string &authorization) {
    constexpr std::size_t kScheme = 6;  // "Bearer"
    if (authorization.size() <= kScheme || strncasecmp(authorization.c_str(), "bearer", kScheme) ||
        authorization[kScheme] != ' ')
        return "";
    const std::size_t start = authorization.find_first_not_of(' ', kScheme);
    return start == std::string::npos ? "" : authorization.substr(start);
}

// `sender` says whose fault it was, the client's (true) or the server's (false), and is carried
// inside the envelope next to the store's own status; httpStatus is the HTTP side of the same
// answer. `user` is empty while no session is established.
HttpResponse soapFault(unsigned httpStatus, bool sender, int status, const std::string &reason,
                       const std::string &user) {
    HttpResponse response;
    response.status = httpStatus;
    response.contentType = std::string(zclwire::kSoapContentType) + "; charset=utf-8";
    response.body = zclwire::faultEnvelope(zclwire::Fault{sender, status, reason});
    response.user = user;
    response.operation = "soap";
    return response;
}

// The error of a refusal on one line: a control character (of a path or field echoed
// back) is shown as '?'.
std::string oneLine(std::string text) {
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

HttpResponse refusal(unsigned status, const std::string &why, const std::string &operation) {
    return jsonResponse(status, {{"error", oneLine(why)}}, operation);
}

// What a request that failed while the store's database was away is told, and when to
// retry (seconds: within them the pool connects again once the database is back).
constexpr char kDatabaseUnavailable[] = "the management server's database is unavailable; retry";
constexpr char kRetryUnavailable[] = "2";

// A failure that may have been the store's database going away.
bool mayBeUnavailable(unsigned status) {
    return status == 422 || status >= MHD_HTTP_INTERNAL_SERVER_ERROR;
}

// A refusal that a JSON API operation throws.
struct ApiError {
    unsigned status;
    std::string why;
    std::string retryAfter = "";  // seconds, for 429
};

// Marked noreturn because callers go on to use the value they just tested, as textOf does with its
// iterator.
[[noreturn]] void refuse(unsigned status, const std::string &why) { throw ApiError{status, why}; }

[[noreturn]] void refuseFor(std::int64_t seconds, const std::string &why) {
    throw ApiError{429, why + "; retry in " + std::to_string(seconds) + " s",
                   std::to_string(seconds)};
}

HttpResponse refusalOf(const ApiError &error, const std::string &operation) {
    HttpResponse response = refusal(error.status, error.why, operation);
    response.retryAfter = error.retryAfter;
    return response;
}

std::string textOf(const json &args, const char *name) {
    const auto it = args.find(name);
    if (it == args.end() || !it->is_string())
        refuse(MHD_HTTP_BAD_REQUEST, std::string("'") + name + "' must be given as a string");
    return it->get<std::string>();
}

// A change the store refused.
void check(bool done, const std::string &why) {
    // `why` is taken by reference on purpose: callers write check(store.change(..., &why), why),
    // and the text is read here, after the call has filled it. By value, it could be copied before
    // the call ran.
    if (!done) refuse(422, why.empty() ? "the store refused the change" : why);
}

// A change of an admin's that `store` checks itself, its values first and then the role,
// as it does for a local user: refused with 403 when it was the role, 400 when it was
// `badInput`, else as check() refuses.
void checkAdminChange(zclsrv::Store &store, bool done, const std::string &why,
                      bool badInput = false) {
    if (done) return;
    zclsrv::Registry *registry = registryOf(store);
    std::string roleRefusal;
    if (registry && !registry->authorized(zclsrv::Role::kAdmin, &roleRefusal) && why == roleRefusal)
        refuse(MHD_HTTP_FORBIDDEN, why);
    if (badInput) refuse(MHD_HTTP_BAD_REQUEST, why);
    check(false, why);
}

// Counted in bytes, not characters: a password of 600 two-byte UTF-8 letters is 1200 bytes and is
// refused.
constexpr std::size_t kMaxPasswordBytes = 1024;

// The password of the field `name`: 1 to kMaxPasswordBytes bytes.
std::string checkedPassword(const json &args, const char *name = "password") {
    const std::string password = textOf(args, name);
    if (password.empty() || password.size() > kMaxPasswordBytes)
        refuse(MHD_HTTP_BAD_REQUEST, std::string("'") + name + "' must be 1 to 1024 bytes long");
    return password;
}

// The user named by `name`, which must follow the user name rule (zclrules.h); refused
// in the words of the Registry's refusal.
std::string userNameOf(const json &args, const char *name = "user") {
    const std::string user = textOf(args, name);
    const std::string why = zclrules::checkUserName(user);
    if (!why.empty())
        refuse(MHD_HTTP_BAD_REQUEST, "user name \"" + user.substr(0, zclrules::kMaxUserNameLength) +
                                         "\" is not valid: " + why);
    return user;
}

// A login's password: "sealedPassword", sealed to the server's key (as zcl login sends
// it, so that only the holder of the pinned key can read it), or "password" in clear.
std::string loginPassword(const json &args) {
    if (!args.contains("sealedPassword")) return textOf(args, "password");
    std::string sealed = textOf(args, "sealedPassword");
    char *plain = nullptr;
    int length = 0;
    const int rc = sealed.size() > 4 * kMaxPasswordBytes
                       ? CRY_ERR_MALFORMED
                       : CRY_Decrypt(&sealed[0], static_cast<int>(sealed.size()), &plain, &length);
    if (rc != CRY_OK)
        refuse(MHD_HTTP_BAD_REQUEST, "the sealed password cannot be opened with this server's key");
    std::string password(plain, static_cast<std::size_t>(length));
    sodium_memzero(plain, static_cast<std::size_t>(length));
    CRY_Free(plain);
    return password;
}

// What a login gives, checked before any other work: a name or a password that no login
// can have is refused at once, counted nowhere and kept nowhere.
struct Credentials {
    std::string user, password;
    ~Credentials() { sodium_memzero(&password[0], password.size()); }
};

void readCredentials(const json &args, Credentials *credentials) {
    credentials->user = userNameOf(args);  // its length checked first
    credentials->password = loginPassword(args);
    if (credentials->password.empty() || credentials->password.size() > kMaxPasswordBytes)
        refuse(MHD_HTTP_BAD_REQUEST, "the password must be 1 to 1024 bytes long");
}

}  // namespace

// One JSON API call: who makes it, the store, the accounts.
struct Service::Call {
    const HttpRequest &request;
    const std::string &token;
    std::string user;  // the session's user ("" for a login)
    zclsrv::Store &store;
    Accounts &accounts;
    const std::string &serverKey;
    StagedImports &imports;
};

namespace {

using Operation = std::function<json(Service::Call &, const json &)>;

// Who may call an operation.
enum class Needs {
    kNothing,  // anybody: the server's key, a login
    kSession,  // a live session
    kRole,     // a live session of a user with a role in the store (operator or admin)
    kAdmin,    // a live session of an admin
};

}  // namespace

struct Service::ApiOperation {
    template <class Run>
    ApiOperation(Run call, Needs callers = Needs::kRole) : run(std::move(call)), needs(callers) {}
    Operation run;
    Needs needs;
};

struct Service::PendingCall {
    HttpRequest request;
    json args;
    std::string token, user;
};

namespace {

using ApiOperation = Service::ApiOperation;

template <class T>
json listJson(const std::vector<T> &items) {
    json out = json::array();
    for (const T &item : items) out.push_back(zclwire::toJson(item));
    return out;
}

// The records a store's forEach call hands (`forEach` runs it with a sink), as a JSON array
// made as they come.
template <class ForEach>
json listedJson(ForEach forEach) {
    json out = json::array();
    // The sink converts each record as it is handed over, so no vector of records is built first.
    // It returns true for each one, so it doesn't ask for an early end.
    forEach([&](const auto &item) {
        out.push_back(zclwire::toJson(item));
        return true;
    });
    return out;
}

template <class T>
json optionalJson(const std::optional<T> &item) {
    // Nothing found is a successful answer with a null result, not a 404.
    return item ? zclwire::toJson(*item) : json(nullptr);
}

bool flagOf(const json &args, const char *name) {
    const auto it = args.find(name);
    // A missing flag means false, so "purge", "force" and "dryRun" have to be asked for. A value
    // of another type, such as 1 or "true", is refused rather than converted.
    if (it == args.end()) return false;
    if (!it->is_boolean())
        refuse(MHD_HTTP_BAD_REQUEST, std::string("'") + name + "' must be true or false");
    return it->get<bool>();
}

long long numberOf(const json &args, const char *name) {
    const auto it = args.find(name);
    // Accepts JSON integers alone: 3 passes, while 3.0 is stored as a floating-point number and is
    // refused, as is "3".
    if (it == args.end() || !it->is_number_integer())
        refuse(MHD_HTTP_BAD_REQUEST, std::string("'") + name + "' must be given as a number");
    return it->get<long long>();
}

zclsrv::Role roleOfArgs(const json &args) {
    const std::string role = textOf(args, "role");
    const std::optional<zclsrv::Role> named = zclsrv::roleNamed(role);
    if (!named) refuse(MHD_HTTP_BAD_REQUEST, "unknown role '" + role + "' (admin or operator)");
    return *named;
}

// "admin", "operator" or "" for a user without a role.
std::string roleText(zclsrv::Store &store, const std::string &user) {
    // Asked from the store at each call, so a role changed during a session shows up in the next
    // answer.
    const std::optional<zclsrv::Role> role = store.roleOf(user);
    return role ? zclsrv::roleName(*role) : "";
}

// A change of a configuration, or its dry run: the result, or a refusal with the reason.
template <class Change>
json changeJson(Change change) {
    zclsrv::ChangeResult result;
    std::string why;
    // The change fills both `result` and `why` before check looks at them. A refusal thrown by an
    // argument reader inside the change passes straight through to Service::api.
    check(change(&result, &why), why);
    return zclwire::toJson(result);
}

// A configuration request with its notes, sent or previewed: the SOAP answer's status and
// text, and what the deploy controller did (or would do) when it got that far.
json deployJson(Service::Call &call, const json &args, bool dryRun) {
    zclsrv::RequestNotes notes;
    const auto secrets = args.find("secretEntries");
    if (secrets != args.end()) {
        if (!secrets->is_array())
            refuse(MHD_HTTP_BAD_REQUEST, "'secretEntries' must be a list of SECTION.ENTRY names");
        for (const json &name : *secrets) notes.secretEntries.push_back(name.get<std::string>());
    }
    zclsrv::EmbeddedServer server(call.store, call.user);
    zclsrv::ChangeResult change;
    const std::string request = textOf(args, "request");
    const zclsrv::Reply reply =
        dryRun ? server.preview(request, notes, &change) : server.deploy(request, notes, &change);
    return json{
        {"status", reply.status}, {"text", reply.text}, {"change", zclwire::toJson(change)}};
}

// The Registry of the call's store, which keeps the logins.
zclsrv::Registry &loginStore(Service::Call &call) {
    zclsrv::Registry *registry = registryOf(call.store);
    if (!registry) refuse(MHD_HTTP_INTERNAL_SERVER_ERROR, "the store keeps no logins");
    return *registry;
}

// The check of a login's password, on the hashing pool; the attempt was counted as
// failed when it began, and stays so when the password is wrong.
json login(Service::Call &call, const std::string &user, const std::string &password) {
    const std::string &address = call.request.address;
    if (!call.accounts.logins.verify(loginStore(call), user, password))
        refuse(MHD_HTTP_UNAUTHORIZED, "wrong user name or password");
    call.accounts.throttle.succeeded(user, address);
    // A login whose user has no role (revoked) is disabled until a role is granted again.
    if (!call.store.mayConfigure(user))
        refuse(MHD_HTTP_FORBIDDEN,
               "'" + user + "' has no role in this store; an admin can grant one");
    call.user = user;
    const SessionSettings &settings = call.accounts.sessions.settings();
    return {{"token", call.accounts.sessions.start(user)},
            {"user", user},
            {"mayConfigure", call.store.mayConfigure(user)},
            {"role", roleText(call.store, user)},
            {"serverKey", call.serverKey},
            {"idleSeconds", settings.idleSeconds},
            {"lifetimeSeconds", settings.lifetimeSeconds}};
}

json addLogin(Service::Call &call, const json &args) {
    const std::string user = userNameOf(args);
    const zclsrv::Role role = roleOfArgs(args);
    const std::string password = checkedPassword(args);
    // The login and its role in one transaction: of two adds at once one wins and the other
    // replaces no password, and no login is ever kept without its role.
    std::string why;
    bool taken = false;
    if (!call.accounts.logins.add(loginStore(call), user, password, role, &taken, &why))
        refuse(taken ? 409 : 422, why);
    return {{"user", user}, {"role", zclsrv::roleName(role)}};
}

// One's own password, changed with the current one: a session alone cannot take a login
// over. A wrong current password counts as a failed login.
json setPassword(Service::Call &call, const json &args) {
    const std::string user = args.contains("user") ? textOf(args, "user") : call.user;
    if (user != call.user)
        refuse(MHD_HTTP_FORBIDDEN,
               "setPassword changes your own password; an admin resets another user's with "
               "resetPassword");
    const std::string current = checkedPassword(args, "currentPassword");
    const std::string password = checkedPassword(args);
    const std::string &address = call.request.address;
    // Counted as a failed login from here on, unless the current password is right.
    const std::int64_t wait = call.accounts.throttle.begin(user, address);
    if (wait > 0) refuseFor(wait, "too many failed logins");
    if (!call.accounts.logins.verify(loginStore(call), user, current))
        refuse(MHD_HTTP_FORBIDDEN, "the current password is wrong; nothing changed");
    call.accounts.throttle.succeeded(user, address);
    std::string why;
    check(call.accounts.logins.set(loginStore(call), user, password, &why), why);
    // The password changed: every other session of the user ends.
    call.accounts.sessions.endAllOf(user, call.token);
    return {{"user", user}};
}

// An admin's reset of another user's password: every session of that user ends.
json resetPassword(Service::Call &call, const json &args) {
    const std::string user = textOf(args, "user");
    if (user == call.user)
        refuse(MHD_HTTP_FORBIDDEN,
               "your own password is changed with the current one (setPassword)");
    if (!call.accounts.logins.exists(loginStore(call), user))
        refuse(MHD_HTTP_NOT_FOUND, "'" + user + "' has no login");
    const std::string password = checkedPassword(args);
    std::string why;
    check(call.accounts.logins.set(loginStore(call), user, password, &why), why);
    call.accounts.sessions.endAllOf(user, "");
    return {{"user", user}};
}

// A user's role in the store is taken away: their sessions end at once, and their login
// stays disabled until a role is granted again.
json revoke(Service::Call &call, const json &args) {
    const std::string user = textOf(args, "user");
    std::string why;
    checkAdminChange(call.store, call.store.revoke(user, &why), why);
    call.accounts.sessions.endAllOf(user, "");
    return {{"revoked", true}};
}

// A login deleted with the user's role, in one transaction: nothing of the user is left
// to log in with.
json deleteLogin(Service::Call &call, const json &args) {
    const std::string user = textOf(args, "user");
    zclsrv::Registry &logins = loginStore(call);
    if (!call.accounts.logins.exists(logins, user))
        refuse(MHD_HTTP_NOT_FOUND, "'" + user + "' has no login");
    std::string why;
    check(call.accounts.logins.remove(logins, user, &why), why);
    call.accounts.sessions.endAllOf(user, "");
    return {{"user", user}, {"deleted", true}};
}

// The answer of one JSON API operation: its result, or the refusal it threw.
HttpResponse outcome(const std::string &operation, const std::function<json()> &run) {
    try {
        return jsonResponse(MHD_HTTP_OK, {{"result", run()}}, operation);
    } catch (const ApiError &error) {
        return refusalOf(error, operation);
    } catch (const json::exception &) {
        return refusal(MHD_HTTP_BAD_REQUEST, "the request's fields have the wrong types",
                       operation);
    }
}

// An import in parts (imports.h): begun by an admin, added to, and committed as one import
// of the store, which checks every system as Store::addSystems does.
json importBegin(Service::Call &call, const json &) {
    std::string why;
    const std::string id = call.imports.begin(call.user, StagedImports::Clock::now(), &why);
    if (id.empty()) refuse(MHD_HTTP_SERVICE_UNAVAILABLE, why);
    return {{"import", id}};
}

json importAdd(Service::Call &call, const json &args) {
    const std::string id = textOf(args, "import");
    std::vector<zclsrv::ManagedSystem> systems;
    for (const json &s : args.value("systems", json::array()))
        systems.push_back(zclwire::systemFromJson(s));
    std::string why;
    check(call.imports.add(id, call.user, std::move(systems),
                           args.value("users", std::vector<std::string>{}),
                           StagedImports::Clock::now(), &why),
          why);
    return {{"import", id}};
}

// {"stored": true, "added", "systems", "unchanged"} (how many systems were added, and each
// as stored, in the order added; how many were registered already as given) or {"stored": false,
// "refusal"} (the first system refused, in the order added), with "why".
json importCommit(Service::Call &call, const json &args) {
    std::string why;
    std::optional<StagedImports::Import> whole =
        call.imports.take(textOf(args, "import"), call.user, &why);
    check(whole.has_value(), why);
    const std::unique_ptr<zclsrv::SystemImport> import = call.store.beginImport(&why);
    check(import != nullptr, why);
    for (const zclsrv::ManagedSystem &system : whole->systems)
        check(import->add(system, &why) != zclsrv::SystemImport::Outcome::kFailed, why);
    for (const std::string &user : whole->users) check(import->grant(user, &why), why);
    json added = json::array();
    why.clear();
    if (import->commit(
            [&](const zclsrv::ManagedSystem &system) { added.push_back(zclwire::toJson(system)); },
            &why))
        return {{"stored", true},
                {"added", added.size()},
                {"systems", added},
                {"unchanged", import->unchanged()},
                {"why", why}};
    check(import->refusal().reason != zclsrv::ImportRefusal::Reason::kNone, why);
    return {{"stored", false}, {"refusal", zclwire::toJson(import->refusal())}, {"why", why}};
}

// A count argument `name` of 0 to `most` ("fallback" when it is not given).
std::size_t countOf(const json &args, const char *name, std::size_t fallback, std::size_t most) {
    if (!args.contains(name)) return fallback;
    const long long count = numberOf(args, name);
    if (count < 0 || static_cast<unsigned long long>(count) > most)
        refuse(MHD_HTTP_BAD_REQUEST,
               std::string("'") + name + "' must be 0 to " + std::to_string(most));
    return static_cast<std::size_t>(count);
}

// A page of the whole store's history, newest first: {"total", "changes": [{"node",
// "version", "time", "user", "action", "source", "added", "changed", "removed"}]}.
json storeHistoryJson(Service::Call &call, const json &args) {
    zclsrv::StoreHistoryPage page;
    const std::size_t offset = countOf(args, "offset", 0, 1000000000);
    if (!zclsrv::storeHistory(call.store, offset, countOf(args, "limit", 50, 500), &page))
        refuse(MHD_HTTP_INTERNAL_SERVER_ERROR, "the store's history cannot be read");
    json changes = json::array();
    for (const zclsrv::StoreChange &c : page.changes) {
        json version = zclwire::toJson(c.version);
        version.erase("entries");
        version["node"] = c.node;
        changes.push_back(std::move(version));
    }
    return {{"total", page.total}, {"offset", offset}, {"changes", std::move(changes)}};
}

// What version "to" of "node" changes against version "from" (0: an empty
// configuration), as a change's result (toJson of a ChangeResult): secret values masked.
json diffVersionsJson(Service::Call &call, const json &args) {
    const std::string node = textOf(args, "node");
    const long long from = numberOf(args, "from"), to = numberOf(args, "to");
    std::optional<zclsrv::ConfigVersion> before;
    if (from != 0) {
        before = call.store.configVersion(node, from);
        if (!before) refuse(MHD_HTTP_NOT_FOUND, node + " has no version " + std::to_string(from));
    }
    zclsrv::ChangeResult result;
    std::optional<zclsrv::ConfigVersion> after = call.store.configVersion(node, to);
    if (!after) refuse(MHD_HTTP_NOT_FOUND, node + " has no version " + std::to_string(to));
    result.diff = zclsrv::diffVersions(before ? &*before : nullptr, *after);
    result.version = std::move(*after);
    json answer = zclwire::toJson(result);
    maskSecrets(&answer);
    return answer;
}

// A rollout operation (rolloutservice.h), a refusal answered with its status.
json rolloutCall(Service::Call &call, const char *name, const json &args) {
    RolloutAnswer answer = rolloutOperation(name, call.store, args);
    if (!answer.ok) refuse(answer.status, answer.why);
    return answer.result;
}

// `table` with the agents' operations (zclwireagents.h), run over the call's store.
std::map<std::string, ApiOperation> withAgentOperations(std::map<std::string, ApiOperation> table) {
    for (const zclwire::AgentOperationName &operation : zclwire::agentOperations()) {
        const std::string name = operation.name;
        auto run = [name](Service::Call &c, const json &a) {
            zclsrv::Registry *registry = registryOf(c.store);
            if (!registry) refuse(MHD_HTTP_INTERNAL_SERVER_ERROR, "this store keeps no agents");
            const zclwire::AgentCall done = zclwire::runAgentOperation(*registry, name, a);
            if (!done.ok) refuse(done.status, done.why);
            return done.result;
        };
        table.emplace(name, ApiOperation(run, operation.admin ? Needs::kAdmin : Needs::kRole));
    }
    return table;
}

// Every operation and who may call it (a session of a user with a role, unless it says
// otherwise). The store checks each change against the role of the session's user too;
// the store's own changes of an admin (systems, grants) are left to it alone, so that
// they are refused as a local store refuses them (checkAdminChange).
const std::map<std::string, ApiOperation> &operations() {
    using Call = Service::Call;
    static const std::map<std::string, ApiOperation> table = withAgentOperations({
        {"serverKey",
         {[](Call &c, const json &) {
              return json{{"serverKey", c.serverKey}};
          },
          Needs::kNothing}},
        {"whoami",
         [](Call &c, const json &) {
             return json{{"user", c.user},
                         {"mayConfigure", c.store.mayConfigure(c.user)},
                         {"role", roleText(c.store, c.user)}};
         }},
        {"logout",
         {[](Call &c, const json &) {
              c.accounts.sessions.end(c.token);
              return json{{"ended", true}};
          },
          Needs::kSession}},
        {"listSystems",
         [](Call &c, const json &) {
             return listedJson([&](const auto &sink) { return c.store.forEachSystem(sink); });
         }},
        {"findSystem",
         [](Call &c, const json &a) {
             return optionalJson(c.store.findSystem(textOf(a, "node")));
         }},
        {"findRemoved",
         [](Call &c, const json &a) {
             return optionalJson(c.store.findRemoved(textOf(a, "node")));
         }},
        {"selectSystems",
         [](Call &c, const json &a) {
             std::string why;
             const auto statement = zclwire::statementFromJson(a.at("statement"), &why);
             if (!statement) refuse(MHD_HTTP_BAD_REQUEST, why);
             json rows = json::array();
             const int status = c.store.selectSystems(
                 *statement,
                 [&](const std::vector<std::string> &values) {
                     rows.push_back(values);
                     return true;
                 },
                 &why);
             return json{{"status", status}, {"why", why}, {"rows", rows}};
         }},
        {"clearedRoutes",
         [](Call &c, const json &a) { return listJson(c.store.clearedRoutes(textOf(a, "node"))); }},
        {"addSystems",
         [](Call &c, const json &a) {
             std::vector<zclsrv::ManagedSystem> systems;
             for (const json &s : a.value("systems", json::array()))
                 systems.push_back(zclwire::systemFromJson(s));
             const auto users = a.value("users", std::vector<std::string>{});
             std::string why;
             checkAdminChange(c.store, c.store.addSystems(systems, users, &why), why);
             return json{{"added", systems.size()}};
         }},
        {"removeSystem",
         [](Call &c, const json &a) {
             std::string why;
             checkAdminChange(c.store,
                              c.store.removeSystem(textOf(a, "node"), flagOf(a, "purge"),
                                                   flagOf(a, "detachDependents"), &why),
                              why);
             return json{{"removed", true}};
         }},
        {"setOnline",
         [](Call &c, const json &a) {
             std::string why;
             checkAdminChange(c.store,
                              c.store.setOnline(textOf(a, "node"), textOf(a, "online"), &why), why);
             return json{{"online", textOf(a, "online")}};
         }},
        {"grant",
         [](Call &c, const json &a) {
             const std::string user = textOf(a, "user");
             const zclsrv::Role role = roleOfArgs(a);
             std::string why;
             checkAdminChange(c.store, c.store.grant(user, role, &why), why,
                              !zclrules::checkUserName(user).empty());
             return json{{"granted", true}};
         }},
        {"revoke", revoke},
        {"users", [](Call &c, const json &) { return listJson(c.store.users()); }},
        {"currentConfig",
         [](Call &c, const json &a) {
             return optionalJson(c.store.currentConfig(textOf(a, "node")));
         }},
        {"history",
         [](Call &c, const json &a) {
             const std::string node = textOf(a, "node");
             return listedJson([&](const auto &sink) {
                 return c.store.forEachVersion(node, zclsrv::VersionParts::kWhole, sink);
             });
         }},
        {"configVersion",
         [](Call &c, const json &a) {
             return optionalJson(c.store.configVersion(textOf(a, "node"), numberOf(a, "number")));
         }},
        {"addConfigVersion",
         [](Call &c, const json &a) {
             zclsrv::ConfigVersion version = zclwire::versionFromJson(a.at("version"));
             version.user = c.user;  // stored in the session user's name, whatever was sent
             std::string why;
             check(c.store.addConfigVersion(textOf(a, "node"), &version, &why), why);
             return zclwire::toJson(version);
         }},
        {"applyChange",
         [](Call &c, const json &a) {
             zclsrv::ConfigVersion change = zclwire::versionFromJson(a.at("change"));
             change.user = c.user;
             return changeJson([&](zclsrv::ChangeResult *result, std::string *why) {
                 return c.store.applyChange(textOf(a, "node"), change, flagOf(a, "dryRun"), result,
                                            why);
             });
         }},
        {"rollback",
         [](Call &c, const json &a) {
             return changeJson([&](zclsrv::ChangeResult *result, std::string *why) {
                 return c.store.rollback(textOf(a, "node"), numberOf(a, "number"),
                                         flagOf(a, "dryRun"), result, why);
             });
         }},
        {"unset",
         [](Call &c, const json &a) {
             std::vector<std::pair<std::string, std::string>> keys;
             for (const json &key : a.value("keys", json::array()))
                 keys.emplace_back(key.at("section").get<std::string>(),
                                   key.at("entry").get<std::string>());
             return changeJson([&](zclsrv::ChangeResult *result, std::string *why) {
                 return c.store.unset(textOf(a, "node"), textOf(a, "instance"), keys,
                                      flagOf(a, "dryRun"), result, why);
             });
         }},
        {"preview", [](Call &c, const json &a) { return deployJson(c, a, true); }},
        // The web console's reads.
        {"storeHistory", storeHistoryJson},
        {"diffVersions", diffVersionsJson},
        {"deploy", [](Call &c, const json &a) { return deployJson(c, a, false); }},
        {"addLogin", {addLogin, Needs::kAdmin}},
        {"setPassword", setPassword},
        {"resetPassword", {resetPassword, Needs::kAdmin}},
        {"deleteLogin", {deleteLogin, Needs::kAdmin}},
        {"importBegin", {importBegin, Needs::kAdmin}},
        {"importAdd", {importAdd, Needs::kAdmin}},
        {"importCommit", {importCommit, Needs::kAdmin}},
        {"rolloutStart", [](Call &c, const json &a) { return rolloutCall(c, "rolloutStart", a); }},
        {"rolloutList", [](Call &c, const json &a) { return rolloutCall(c, "rolloutList", a); }},
        {"rolloutShow", [](Call &c, const json &a) { return rolloutCall(c, "rolloutShow", a); }},
        {"rolloutPause", [](Call &c, const json &a) { return rolloutCall(c, "rolloutPause", a); }},
        {"rolloutResume",
         [](Call &c, const json &a) { return rolloutCall(c, "rolloutResume", a); }},
        {"rolloutAbort", [](Call &c, const json &a) { return rolloutCall(c, "rolloutAbort", a); }},
        {"rolloutHistory",
         [](Call &c, const json &a) { return rolloutCall(c, "rolloutHistory", a); }},
        {"importDrop",
         {[](Call &c, const json &a) {
              c.imports.drop(textOf(a, "import"), c.user);
              return json{{"dropped", true}};
          },
          Needs::kAdmin}},
    });
    return table;
}

// True when a SOAP request's text names the deploy controller's table, as the requests
// that may store a configuration do: those wait for the writer on the change pool. (Where
// a request runs changes nothing of what it does.)
bool namesDeployTable(const std::string &text) {
    static const std::string table = "QARDPLY";
    return std::search(text.begin(), text.end(), table.begin(), table.end(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == b;
           }) != text.end();
}

// The operations that change the store: run on the change pool when the service has one.
const std::set<std::string> kChanges = {"addSystems", "removeSystem", "setOnline",
                                        "grant",      "revoke",       "rollback",
                                        "unset",      "deploy",       "importCommit"};

std::string sessionEndedWithRole(const std::string &user) {
    return "the session ended: '" + user + "' has no role in this store any more";
}

// The role of a session's user. Without one (revoked, through the server or in its store
// file) every session of that user ends.
std::optional<zclsrv::Role> roleOfSession(const std::string &user, zclsrv::Store &store,
                                          Sessions &sessions, StorePool &pool, bool *unavailable) {
    const std::optional<zclsrv::Role> role = store.roleOf(user);
    std::string why;
    // A database that cannot be asked ends no session.
    if (!role && !pool.reachable(&why)) *unavailable = true;
    if (!role && !*unavailable) sessions.endAllOf(user, "");
    return role;
}

// The refusal of a call that needs more than the session of `user` holds, if any.
std::optional<ApiError> refusalOf(Needs needs, const std::string &user, zclsrv::Store &store,
                                  Sessions &sessions, StorePool &pool) {
    if (needs < Needs::kRole) return std::nullopt;
    bool unavailable = false;
    const std::optional<zclsrv::Role> role =
        roleOfSession(user, store, sessions, pool, &unavailable);
    if (unavailable)
        return ApiError{MHD_HTTP_SERVICE_UNAVAILABLE, kDatabaseUnavailable, kRetryUnavailable};
    if (!role) return ApiError{MHD_HTTP_UNAUTHORIZED, sessionEndedWithRole(user)};
    std::string why;
    zclsrv::Registry *registry = registryOf(store);
    if (needs == Needs::kAdmin && *role != zclsrv::Role::kAdmin &&
        !(registry && registry->authorized(zclsrv::Role::kAdmin, &why)))
        return ApiError{MHD_HTTP_FORBIDDEN, why.empty() ? "this needs the admin role" : why};
    return std::nullopt;
}

// The answer `later` gives, passed through `shape` on the thread that gives it.
std::shared_ptr<LaterResponse> reshaped(const std::shared_ptr<LaterResponse> &later,
                                        std::function<HttpResponse(HttpResponse)> shape) {
    auto shaped = std::make_shared<LaterResponse>();
    LaterResponse *given = later.get();  // alive until it has given its answer
    given->whenGiven(
        [given, shaped, shape = std::move(shape)] { shaped->give(shape(given->take())); });
    return shaped;
}

}  // namespace

HttpResponse Service::handle(const HttpRequest &request) {
    HttpResponse response = route(request);
    if (response.later)
        response.later = reshaped(response.later, [](HttpResponse given) {
            Console::secure(&given);
            return given;
        });
    else
        Console::secure(&response);
    return response;
}

HttpResponse Service::route(const HttpRequest &request) {
    if (request.path == Console::kLoginPath) return consoleLogin(request);
    if (Console::serves(request.path)) return console_.handle(request);
    if (request.path == zclwire::kSoapPath) return soap(request);
    if (startsWith(request.path, zclwire::kApiPrefix)) return api(request);
    if (agents_ && startsWith(request.path, AgentService::kPrefix)) return agents_->handle(request);
    return refusal(MHD_HTTP_NOT_FOUND, "no such path: " + request.path.substr(0, 64), "unknown");
}

HttpResponse Service::soap(const HttpRequest &request) {
    if (request.method != "POST") {
        HttpResponse r = refusal(MHD_HTTP_METHOD_NOT_ALLOWED, "use POST", "soap");
        return r;
    }
    if (mediaType(request.contentType) != zclwire::kSoapContentType)
        return soapFault(MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, true, zclsrv::STATUS_REFUSED,
                         std::string("the request must be ") + zclwire::kSoapContentType, "");
    const std::optional<std::string> user =
        accounts_.sessions.check(bearerToken(request.authorization));
    if (!user)
        return soapFault(MHD_HTTP_UNAUTHORIZED, true, ZCL_STATUS_SESSION_REFUSED,
                         "not logged in, or the session ended", "");
    std::string text, why;
    if (!zclwire::readRequestEnvelope(request.body, &text, &why))
        return soapFault(MHD_HTTP_BAD_REQUEST, true, zclsrv::STATUS_REFUSED, why, *user);
    if (!changes_ || !namesDeployTable(text)) return soapCall(text, *user, request.body.size());
    // A deploy request waits for the writer on the change pool, as the API's changes do.
    const std::size_t bytes = request.body.size();
    HttpResponse busy = soapFault(MHD_HTTP_TOO_MANY_REQUESTS, false, zclsrv::STATUS_STORE_UNUSABLE,
                                  "the server is busy with other changes; retry in 1 s", *user);
    busy.retryAfter = "1";
    return onChangeThread(
        [this, text = std::move(text), user = *user, bytes] { return soapCall(text, user, bytes); },
        soapFault(MHD_HTTP_INTERNAL_SERVER_ERROR, false, zclsrv::STATUS_STORE_UNUSABLE,
                  "internal error", *user),
        std::move(busy));
}

HttpResponse Service::onChangeThread(std::function<HttpResponse()> work, HttpResponse failed,
                                     HttpResponse busy) {
    auto later = std::make_shared<LaterResponse>();
    const std::string operation = failed.operation;
    auto fallback = std::make_shared<HttpResponse>(std::move(failed));
    const bool queued = changes_->submit([work = std::move(work), later, fallback] {
        HttpResponse answer;
        try {
            answer = work();
        } catch (...) {
            answer = *fallback;  // answered whatever happened: the connection waits for it
        }
        later->give(std::move(answer));
    });
    if (!queued) return busy;
    HttpResponse response;
    response.later = later;
    response.operation = operation;
    return response;
}

HttpResponse Service::soapCall(const std::string &text, const std::string &user,
                               std::size_t bytes) {
    Lease lease(stores_, user, bytes);
    if (!lease.get())
        return unlessUnavailable(soapFault(MHD_HTTP_INTERNAL_SERVER_ERROR, false,
                                           zclsrv::STATUS_STORE_UNUSABLE, lease.why, user),
                                 true);
    bool unavailable = false;
    if (!roleOfSession(user, *lease.get(), accounts_.sessions, stores_, &unavailable))
        return unavailable ? unlessUnavailable(soapFault(MHD_HTTP_INTERNAL_SERVER_ERROR, false,
                                                         zclsrv::STATUS_STORE_UNUSABLE,
                                                         "the store cannot be read", user),
                                               true)
                           : soapFault(MHD_HTTP_UNAUTHORIZED, true, ZCL_STATUS_SESSION_REFUSED,
                                       sessionEndedWithRole(user), user);
    zclsrv::EmbeddedServer server(*lease.get(), user);
    const zclsrv::Reply reply = server.send(text);
    if (reply.status != 0) {
        const bool sender = reply.status == zclsrv::STATUS_REFUSED;
        return unlessUnavailable(
            soapFault(sender ? MHD_HTTP_BAD_REQUEST : MHD_HTTP_INTERNAL_SERVER_ERROR, sender,
                      reply.status, reply.text, user),
            true);
    }
    HttpResponse response;
    response.contentType = std::string(zclwire::kSoapContentType) + "; charset=utf-8";
    response.body = reply.text;
    response.user = user;
    response.operation = "soap";
    return response;
}

HttpResponse Service::api(const HttpRequest &request) {
    const std::string name = request.path.substr(std::strlen(zclwire::kApiPrefix));
    const auto &table = operations();
    const auto found = table.find(name);
    const bool isLogin = name == "login";  // answered from the hashing pool
    if (!isLogin && found == table.end())
        return refusal(MHD_HTTP_NOT_FOUND, "no such operation: " + name.substr(0, 64), "unknown");
    const std::string operation = "api/" + name;
    // A console session (its cookie) only from the console's origin, with its CSRF token.
    std::string token = bearerToken(request.authorization);
    const bool viaConsole = token.empty() && !Console::sessionToken(request).empty();
    if (viaConsole) {
        token = Console::sessionToken(request);
        const std::string why = console_.refusal(request, token);
        if (!why.empty()) return refusal(MHD_HTTP_FORBIDDEN, why, operation);
    }
    if (request.method != "POST")
        return refusal(MHD_HTTP_METHOD_NOT_ALLOWED, "use POST", operation);
    if (mediaType(request.contentType) != zclwire::kJsonContentType)
        return refusal(MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                       std::string("the request must be ") + zclwire::kJsonContentType, operation);
    json args;
    std::string malformed;
    if (!zclwire::readObject(request.body, &args, &malformed))
        return refusal(MHD_HTTP_BAD_REQUEST, malformed, operation);

    if (isLogin) return startLogin(request, args, operation);
    const ApiOperation &called = found->second;
    std::string user;
    if (called.needs != Needs::kNothing) {
        const std::optional<std::string> session = accounts_.sessions.check(token);
        if (!session)
            return refusal(MHD_HTTP_UNAUTHORIZED, "not logged in, or the session ended", operation);
        user = *session;
    }
    if (!changes_ || !kChanges.count(name))
        return call(request, called, args, token, user, operation);
    // A change waits for the writer's commit on a thread of the change pool, leaving the
    // request thread to the requests of its other connections.
    auto job = std::make_shared<PendingCall>(PendingCall{request, std::move(args), token, user});
    return onChangeThread(
        [this, job, &called, operation] {
            return call(job->request, called, job->args, job->token, job->user, operation);
        },
        refusal(MHD_HTTP_INTERNAL_SERVER_ERROR, "internal error", operation),
        refusalOf(ApiError{429, "the server is busy with other changes; retry in 1 s", "1"},
                  operation));
}

HttpResponse Service::call(const HttpRequest &request, const ApiOperation &called, const json &args,
                           const std::string &token, const std::string &user,
                           const std::string &operation) {
    Lease lease(stores_, user, request.body.size());
    if (!lease.get())
        return unlessUnavailable(refusal(MHD_HTTP_INTERNAL_SERVER_ERROR, lease.why, operation),
                                 false);
    const std::optional<ApiError> refused =
        refusalOf(called.needs, user, *lease.get(), accounts_.sessions, stores_);
    if (refused) {
        HttpResponse response = refusalOf(*refused, operation);
        response.user = user;
        return response;
    }
    Call call{request, token, user, *lease.get(), accounts_, serverKey_, imports_};
    // A console session's answers are masked: a browser never sees a secret's value.
    const bool viaConsole = bearerToken(request.authorization).empty();
    HttpResponse response = outcome(operation, [&] {
        json result = called.run(call, args);
        if (viaConsole) maskSecrets(&result);
        return result;
    });
    response.user = call.user.empty() ? user : call.user;
    return unlessUnavailable(std::move(response), false);
}

HttpResponse Service::unlessUnavailable(HttpResponse failed, bool soap) {
    std::string why;
    if (!mayBeUnavailable(failed.status) || stores_.reachable(&why)) return failed;
    HttpResponse answer =
        soap ? soapFault(MHD_HTTP_SERVICE_UNAVAILABLE, false, zclsrv::STATUS_STORE_UNUSABLE,
                         kDatabaseUnavailable, failed.user)
             : refusal(MHD_HTTP_SERVICE_UNAVAILABLE, kDatabaseUnavailable, failed.operation);
    answer.user = failed.user;
    answer.operation = failed.operation;
    answer.retryAfter = kRetryUnavailable;
    return answer;
}

HttpResponse Service::consoleLogin(const HttpRequest &request) {
    const std::string operation = "console/login";
    if (request.method != "POST")
        return refusal(MHD_HTTP_METHOD_NOT_ALLOWED, "use POST", operation);
    const std::string other = Console::originRefusal(request);
    if (!other.empty()) return refusal(MHD_HTTP_FORBIDDEN, other, operation);
    if (mediaType(request.contentType) != zclwire::kJsonContentType)
        return refusal(MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                       std::string("the request must be ") + zclwire::kJsonContentType, operation);
    json args;
    std::string malformed;
    if (!zclwire::readObject(request.body, &args, &malformed))
        return refusal(MHD_HTTP_BAD_REQUEST, malformed, operation);
    HttpResponse started = startLogin(request, args, operation);
    if (!started.later) return started;
    // The login's answer, once the hashing pool gives it, with its token as the cookie.
    const bool tls = request.tls;
    started.later = reshaped(started.later, [this, tls](HttpResponse given) {
        return console_.loginAnswer(std::move(given), tls);
    });
    return started;
}

HttpResponse Service::startLogin(const HttpRequest &request, const json &args,
                                 const std::string &operation) {
    auto credentials = std::make_shared<Credentials>();
    try {
        readCredentials(args, credentials.get());
        const std::int64_t wait = accounts_.throttle.begin(credentials->user, request.address);
        if (wait > 0) refuseFor(wait, "too many failed logins");
    } catch (const ApiError &error) {
        return refusalOf(error, operation);
    }
    auto later = std::make_shared<LaterResponse>();
    const std::string address = request.address;
    const bool queued = accounts_.hashing.submit([this, address, credentials, later, operation] {
        HttpResponse answer;
        try {
            answer = finishLogin(address, credentials->user, credentials->password, operation);
        } catch (...) {
            // Answered whatever happened: the connection waits for it.
            answer = refusal(MHD_HTTP_INTERNAL_SERVER_ERROR, "internal error", operation);
        }
        later->give(std::move(answer));
    });
    if (!queued) {
        accounts_.throttle.withdraw(credentials->user, address);
        return refusalOf(
            ApiError{429, "the server is busy checking other logins; retry in 1 s", "1"},
            operation);
    }
    HttpResponse response;
    response.later = later;
    response.operation = operation;
    return response;
}

HttpResponse Service::finishLogin(const std::string &address, const std::string &user,
                                  const std::string &password, const std::string &operation) {
    Lease lease(stores_, "", 0);
    if (!lease.get()) {
        accounts_.throttle.withdraw(user, address);
        return unlessUnavailable(refusal(MHD_HTTP_INTERNAL_SERVER_ERROR, lease.why, operation),
                                 false);
    }
    HttpRequest origin;
    origin.address = address;
    const std::string noToken;
    Call call{origin, noToken, "", *lease.get(), accounts_, serverKey_, imports_};
    HttpResponse response = outcome(operation, [&] { return login(call, user, password); });
    response.user = call.user;
    // A password that could not be read from the store is no failed login.
    std::string why;
    if (response.status == MHD_HTTP_UNAUTHORIZED && !stores_.reachable(&why)) {
        accounts_.throttle.withdraw(user, address);
        response.status = MHD_HTTP_INTERNAL_SERVER_ERROR;
    }
    return unlessUnavailable(std::move(response), false);
}

}  // namespace zclnet
