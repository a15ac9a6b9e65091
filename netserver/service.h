// service.h - what zcl-server answers: the SOAP endpoint (POST /soap), where each request
// is evaluated by the embedded server's own code in the session user's name, and the
// JSON API (POST /api/OPERATION) for logins and store administration.
//
//   Service service(storePath, accounts, serverKey);
//   HttpServer http(settings, service, log);
//
// Every request but a login and the server's key carries "Authorization: Bearer TOKEN"
// (the scheme in any case). A session lives while its user holds a role in the store: a
// revoked user's sessions end at their next request, if the revoke did not end them. A
// login's password is checked on the hashing pool; when its queue is full the login is
// answered 429. SOAP answers: 200 with the embedded server's SOAP answer, or a SOAP fault
// whose Detail holds the transport status (401 for a refused session, 400 for a malformed
// envelope or refused
// statement, 500 for a failure of the server). JSON answers: 200 {"result": ...}, else
// {"error": "one line"} with 400, 401 (no session), 403 (a role or password the call
// needs), 404, 409, 422 (a change the store refused) or 429. A request that failed while
// the store's database could not be reached is answered 503 with a Retry-After, the JSON
// API's as {"error": ...}, SOAP's as a fault; its sessions stay.
#ifndef ZCLNET_SERVICE_H
#define ZCLNET_SERVICE_H

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "accounts.h"
#include "console.h"
#include "hashingpool.h"
#include "httpd.h"
#include "imports.h"
#include "writer.h"
#include "zclengine.h"
#include "zclserver.h"

namespace zclnet {

// The store's engines for the request threads: opened as needed, reused by any user (a
// Registry made per request over a leased engine acts in that request's user's name), at
// most `maxIdle` kept open while idle; one released beyond that is closed. Every change
// of the store goes to the pool's one writer (writer.h), opened with the first lease.
class StorePool {
public:
    static constexpr std::size_t kDefaultMaxIdle = 16;
    explicit StorePool(std::string path, std::size_t maxIdle = kDefaultMaxIdle,
                       Writer::Limits groups = {})
        : path_(std::move(path)), maxIdle_(maxIdle), groups_(groups) {}
    // An engine over the store, or null with `*why`.
    std::unique_ptr<zclsrv::StoreEngine> acquire(std::string *why);
    void release(std::unique_ptr<zclsrv::StoreEngine> engine);
    // The writer of the store, or null with `*why` when its engine cannot be opened.
    Writer *writer(std::string *why);
    const std::string &path() const { return path_; }
    // False with `*why` when the store's database cannot be reached now (an engine of the
    // pool asked; one whose connection was lost connects again).
    bool reachable(std::string *why);
    std::size_t idle();           // engines kept open for reuse
    Writer::Counters counters();  // the writer's, none before it opened

private:
    std::string path_;
    std::size_t maxIdle_;
    Writer::Limits groups_;
    std::mutex lock_;
    std::vector<std::unique_ptr<zclsrv::StoreEngine>> idle_;
    std::unique_ptr<Writer> writer_;
};

class AgentService;

struct Accounts {
    Logins &logins;
    Sessions &sessions;
    Throttle &throttle;
    HashingPool &hashing;  // where logins' passwords are checked
};

class Service : public HttpHandler {
public:
    Service(StorePool &stores, Accounts accounts, std::string serverKey)
        : stores_(stores),
          accounts_(accounts),
          serverKey_(std::move(serverKey)),
          console_(accounts.sessions) {}
    // Every answer gets the console's security headers (Console::secure).
    HttpResponse handle(const HttpRequest &request) override;
    // The agents' requests ("/agent/...") go to `agents` (agentservice.h).
    void attachAgents(AgentService *agents) { agents_ = agents; }
    // The JSON API's changes of the store then wait for the writer on `changes`' threads
    // and are answered from there (a LaterResponse; 429 when its queue is full). Without
    // it they wait on the request thread.
    void runChangesOn(HashingPool &changes) { changes_ = &changes; }

    struct Call;          // one JSON API call (service.cpp)
    struct ApiOperation;  // what a call runs, and who may make it (service.cpp)

private:
    HttpResponse route(const HttpRequest &request);
    // The console's login: the JSON API's login, its token handed over as the cookie.
    HttpResponse consoleLogin(const HttpRequest &request);
    HttpResponse soap(const HttpRequest &request);
    HttpResponse api(const HttpRequest &request);
    // A login: its fields and its count of failures checked on the request thread, its
    // password on the hashing pool, which answers it (a LaterResponse).
    HttpResponse startLogin(const HttpRequest &request, const nlohmann::json &args,
                            const std::string &operation);
    HttpResponse finishLogin(const std::string &address, const std::string &user,
                             const std::string &password, const std::string &operation);
    // A SOAP request's statement `text` run in the name of `user`, whose session is live.
    HttpResponse soapCall(const std::string &text, const std::string &user, std::size_t bytes);
    // A JSON API call of `user`'s session: its store leased, the role checked, `called` run.
    HttpResponse call(const HttpRequest &request, const ApiOperation &called,
                      const nlohmann::json &args, const std::string &token, const std::string &user,
                      const std::string &operation);
    // `work` run on the change pool and answered from there (a LaterResponse); `failed`
    // when it throws, `busy` at once when the pool's queue is full.
    HttpResponse onChangeThread(std::function<HttpResponse()> work, HttpResponse failed,
                                HttpResponse busy);
    // What a call answered later keeps of its request.
    struct PendingCall;
    // `failed` as it is, or 503 when the store's database cannot be reached now.
    HttpResponse unlessUnavailable(HttpResponse failed, bool soap);

    StorePool &stores_;
    Accounts accounts_;
    std::string serverKey_;  // base64 of the public key values are sealed to
    StagedImports imports_;  // imports in parts, until their commits
    Console console_;        // the web console's pages, cookie and CSRF tokens
    AgentService *agents_ = nullptr;
    HashingPool *changes_ = nullptr;
};

}  // namespace zclnet

#endif
