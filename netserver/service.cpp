// service.cpp - the SOAP endpoint and the JSON API of zcl-server (service.h).
#include "service.h"

#include <microhttpd.h>

#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "zclhost.h"
#include "zclwire.h"
#include "zclwirejson.h"

namespace zclnet {

using nlohmann::json;

std::unique_ptr<zclsrv::Store> StorePool::acquire(const std::string &user, std::string *why) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::unique_ptr<zclsrv::Store>> &idle = idle_[user];
        if (!idle.empty()) {
            std::unique_ptr<zclsrv::Store> store = std::move(idle.back());
            idle.pop_back();
            return store;
        }
    }
    return zclsrv::Store::open(path_, user, zclsrv::Access::kWrite, why);
}

void StorePool::release(std::unique_ptr<zclsrv::Store> store) {
    std::lock_guard<std::mutex> guard(lock_);
    idle_[store->user()].push_back(std::move(store));
}

namespace {

// A store connection in `user`'s name for the length of one request.
class Lease {
public:
    Lease(StorePool &pool, const std::string &user)
        : pool_(pool), store_(pool.acquire(user, &why)) {}
    ~Lease() {
        if (store_) pool_.release(std::move(store_));
    }
    zclsrv::Store *get() { return store_.get(); }
    std::string why;

private:
    StorePool &pool_;
    std::unique_ptr<zclsrv::Store> store_;
};

bool startsWith(const std::string &text, const char *prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The media type of a Content-Type header, without parameters, lower case.
std::string mediaType(const std::string &header) {
    std::string type = header.substr(0, header.find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    for (char &c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type;
}

std::string bearerToken(const std::string &authorization) {
    return startsWith(authorization, "Bearer ") ? authorization.substr(7) : "";
}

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

HttpResponse jsonAnswer(unsigned status, const json &document, const std::string &operation) {
    HttpResponse response;
    response.status = status;
    response.contentType = std::string(zclwire::kJsonContentType) + "; charset=utf-8";
    response.body = document.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    response.operation = operation;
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
    return jsonAnswer(status, {{"error", oneLine(why)}}, operation);
}

// A refusal that a JSON API operation throws.
struct ApiError {
    unsigned status;
    std::string why;
};

[[noreturn]] void refuse(unsigned status, const std::string &why) { throw ApiError{status, why}; }

std::string textOf(const json &args, const char *name) {
    const auto it = args.find(name);
    if (it == args.end() || !it->is_string())
        refuse(MHD_HTTP_BAD_REQUEST, std::string("'") + name + "' must be given as a string");
    return it->get<std::string>();
}

// A change the store refused.
void check(bool done, const std::string &why) {
    if (!done) refuse(422, why.empty() ? "the store refused the change" : why);
}

constexpr std::size_t kMaxPasswordBytes = 1024;

std::string checkedPassword(const json &args) {
    const std::string password = textOf(args, "password");
    if (password.empty() || password.size() > kMaxPasswordBytes)
        refuse(MHD_HTTP_BAD_REQUEST, "the password must be 1 to 1024 bytes long");
    return password;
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

    // Logins are the server's own: the store's admins manage them.
    void mustBeAdmin() {
        if (store.roleOf(user) != zclsrv::Role::kAdmin)
            refuse(MHD_HTTP_FORBIDDEN,
                   "this needs the admin role; '" + user + "' is " +
                       (store.mayConfigure(user) ? "an operator" : "no user of this store"));
    }
};

namespace {

using Operation = std::function<json(Service::Call &, const json &)>;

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
    forEach([&](const auto &item) {
        out.push_back(zclwire::toJson(item));
        return true;
    });
    return out;
}

template <class T>
json optionalJson(const std::optional<T> &item) {
    return item ? zclwire::toJson(*item) : json(nullptr);
}

bool flagOf(const json &args, const char *name) {
    const auto it = args.find(name);
    if (it == args.end()) return false;
    if (!it->is_boolean())
        refuse(MHD_HTTP_BAD_REQUEST, std::string("'") + name + "' must be true or false");
    return it->get<bool>();
}

long long numberOf(const json &args, const char *name) {
    const auto it = args.find(name);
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
    const std::optional<zclsrv::Role> role = store.roleOf(user);
    return role ? zclsrv::roleName(*role) : "";
}

// A change of a configuration, or its dry run: the result, or a refusal with the reason.
template <class Change>
json changeJson(Change change) {
    zclsrv::ChangeResult result;
    std::string why;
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

json login(Service::Call &call, const json &args) {
    const std::string user = textOf(args, "user");
    const std::string password = textOf(args, "password");
    const std::string &address = call.request.address;
    const std::int64_t wait = call.accounts.throttle.waitFor(user, address);
    if (wait > 0) throw ApiError{429, std::to_string(wait)};
    if (!call.accounts.logins.verify(user, password)) {
        call.accounts.throttle.failed(user, address);
        refuse(MHD_HTTP_UNAUTHORIZED, "wrong user name or password");
    }
    call.accounts.throttle.succeeded(user, address);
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
    call.mustBeAdmin();
    const std::string user = textOf(args, "user");
    const zclsrv::Role role = roleOfArgs(args);
    const std::string password = checkedPassword(args);
    if (call.accounts.logins.exists(user)) refuse(409, "'" + user + "' has a login already");
    std::string why;
    check(call.store.grant(user, role, &why), why);
    check(call.accounts.logins.set(user, password, &why), why);
    return {{"user", user}, {"role", zclsrv::roleName(role)}};
}

json setPassword(Service::Call &call, const json &args) {
    const std::string user = textOf(args, "user");
    if (user != call.user) call.mustBeAdmin();
    if (!call.accounts.logins.exists(user))
        refuse(MHD_HTTP_NOT_FOUND, "'" + user + "' has no login");
    const std::string password = checkedPassword(args);
    std::string why;
    check(call.accounts.logins.set(user, password, &why), why);
    // The password changed: every other session of the user ends.
    call.accounts.sessions.endAllOf(user, user == call.user ? call.token : "");
    return {{"user", user}};
}

// An import in parts (imports.h): begun by an admin, added to, and committed as one import
// of the store, which checks every system as Store::addSystems does.
json importBegin(Service::Call &call, const json &) {
    call.mustBeAdmin();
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

// {"stored": true, "added"} or {"stored": false, "refusal"} (the first system refused,
// in the order added), with "why".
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
    std::size_t added = 0;
    why.clear();
    if (import->commit([&](const zclsrv::ManagedSystem &) { ++added; }, &why))
        return {{"stored", true}, {"added", added}, {"why", why}};
    check(import->refusal().reason != zclsrv::ImportRefusal::Reason::kNone, why);
    return {{"stored", false}, {"refusal", zclwire::toJson(import->refusal())}, {"why", why}};
}

// The store checks each change against the role of the session's user.
const std::map<std::string, Operation> &operations() {
    using Call = Service::Call;
    static const std::map<std::string, Operation> table = {
        {"whoami",
         [](Call &c, const json &) {
             return json{{"user", c.user},
                         {"mayConfigure", c.store.mayConfigure(c.user)},
                         {"role", roleText(c.store, c.user)}};
         }},
        {"logout",
         [](Call &c, const json &) {
             c.accounts.sessions.end(c.token);
             return json{{"ended", true}};
         }},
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
        {"addSystems",
         [](Call &c, const json &a) {
             std::vector<zclsrv::ManagedSystem> systems;
             for (const json &s : a.value("systems", json::array()))
                 systems.push_back(zclwire::systemFromJson(s));
             const auto users = a.value("users", std::vector<std::string>{});
             std::string why;
             check(c.store.addSystems(systems, users, &why), why);
             return json{{"added", systems.size()}};
         }},
        {"removeSystem",
         [](Call &c, const json &a) {
             std::string why;
             check(c.store.removeSystem(textOf(a, "node"), flagOf(a, "purge"), flagOf(a, "force"),
                                        &why),
                   why);
             return json{{"removed", true}};
         }},
        {"setOnline",
         [](Call &c, const json &a) {
             std::string why;
             check(c.store.setOnline(textOf(a, "node"), textOf(a, "online"), &why), why);
             return json{{"online", textOf(a, "online")}};
         }},
        {"grant",
         [](Call &c, const json &a) {
             std::string why;
             check(c.store.grant(textOf(a, "user"), roleOfArgs(a), &why), why);
             return json{{"granted", true}};
         }},
        {"revoke",
         [](Call &c, const json &a) {
             std::string why;
             check(c.store.revoke(textOf(a, "user"), &why), why);
             return json{{"revoked", true}};
         }},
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
        {"deploy", [](Call &c, const json &a) { return deployJson(c, a, false); }},
        {"addLogin", addLogin},
        {"setPassword", setPassword},
        {"importBegin", importBegin},
        {"importAdd", importAdd},
        {"importCommit", importCommit},
        {"importDrop",
         [](Call &c, const json &a) {
             c.imports.drop(textOf(a, "import"), c.user);
             return json{{"dropped", true}};
         }},
    };
    return table;
}

}  // namespace

HttpResponse Service::handle(const HttpRequest &request) {
    if (request.path == zclwire::kSoapPath) return soap(request);
    if (startsWith(request.path, zclwire::kApiPrefix)) return api(request);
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
    Lease lease(stores_, *user);
    if (!lease.get())
        return soapFault(MHD_HTTP_INTERNAL_SERVER_ERROR, false, zclsrv::STATUS_STORE_UNUSABLE,
                         lease.why, *user);
    zclsrv::EmbeddedServer server(*lease.get(), *user);
    const zclsrv::Reply reply = server.send(text);
    if (reply.status != 0) {
        const bool sender = reply.status == zclsrv::STATUS_REFUSED;
        return soapFault(sender ? MHD_HTTP_BAD_REQUEST : MHD_HTTP_INTERNAL_SERVER_ERROR, sender,
                         reply.status, reply.text, *user);
    }
    HttpResponse response;
    response.contentType = std::string(zclwire::kSoapContentType) + "; charset=utf-8";
    response.body = reply.text;
    response.user = *user;
    response.operation = "soap";
    return response;
}

HttpResponse Service::api(const HttpRequest &request) {
    const std::string name = request.path.substr(std::strlen(zclwire::kApiPrefix));
    const auto &table = operations();
    const auto found = table.find(name);
    const bool isLogin = name == "login";
    if (!isLogin && found == table.end())
        return refusal(MHD_HTTP_NOT_FOUND, "no such operation: " + name.substr(0, 64), "unknown");
    const std::string operation = "api/" + name;
    if (request.method != "POST")
        return refusal(MHD_HTTP_METHOD_NOT_ALLOWED, "use POST", operation);
    if (mediaType(request.contentType) != zclwire::kJsonContentType)
        return refusal(MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                       std::string("the request must be ") + zclwire::kJsonContentType, operation);
    json args;
    std::string malformed;
    if (!zclwire::readObject(request.body, &args, &malformed))
        return refusal(MHD_HTTP_BAD_REQUEST, malformed, operation);

    const std::string token = bearerToken(request.authorization);
    std::string user;
    if (!isLogin) {
        const std::optional<std::string> session = accounts_.sessions.check(token);
        if (!session)
            return refusal(MHD_HTTP_UNAUTHORIZED, "not logged in, or the session ended", operation);
        user = *session;
    }
    Lease lease(stores_, user);
    if (!lease.get()) return refusal(MHD_HTTP_INTERNAL_SERVER_ERROR, lease.why, operation);
    Call call{request, token, user, *lease.get(), accounts_, serverKey_, imports_};
    HttpResponse response;
    try {
        const json result = isLogin ? login(call, args) : found->second(call, args);
        response = jsonAnswer(MHD_HTTP_OK, {{"result", result}}, operation);
    } catch (const ApiError &error) {
        if (error.status == 429) {
            response =
                refusal(429, "too many failed logins; retry in " + error.why + " s", operation);
            response.retryAfter = error.why;
        } else {
            response = refusal(error.status, error.why, operation);
        }
    } catch (const json::exception &) {
        response =
            refusal(MHD_HTTP_BAD_REQUEST, "the request's fields have the wrong types", operation);
    }
    response.user = call.user.empty() ? user : call.user;
    return response;
}

}  // namespace zclnet
