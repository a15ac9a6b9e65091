// service.h - what zcl-server answers: the SOAP endpoint (POST /soap), where each request
// is evaluated by the embedded server's own code in the session user's name, and the
// JSON API (POST /api/OPERATION) for logins and store administration.
//
//   Service service(storePath, accounts, serverKey);
//   HttpServer http(settings, service, log);
//
// Every request but a login carries "Authorization: Bearer TOKEN". SOAP answers: 200
// with the embedded server's SOAP answer, or a SOAP fault whose Detail holds the
// transport status (401 for a refused session, 400 for a malformed envelope or refused
// statement, 500 for a failure of the server). JSON answers: 200 {"result": ...}, else
// {"error": "one line"} with 400, 401, 403, 404, 422 or 429.
#ifndef ZCLNET_SERVICE_H
#define ZCLNET_SERVICE_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accounts.h"
#include "httpd.h"
#include "imports.h"
#include "zclserver.h"

namespace zclnet {

// Store connections for the request threads, opened as needed and kept for reuse.
class StorePool {
public:
    explicit StorePool(std::string path) : path_(std::move(path)) {}
    // A connection acting in `user`'s name ("" for none: a login), or null with `*why`.
    std::unique_ptr<zclsrv::Store> acquire(const std::string &user, std::string *why);
    void release(std::unique_ptr<zclsrv::Store> store);
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::mutex lock_;
    std::map<std::string, std::vector<std::unique_ptr<zclsrv::Store>>> idle_;  // by user
};

struct Accounts {
    Logins &logins;
    Sessions &sessions;
    Throttle &throttle;
};

class Service : public HttpHandler {
public:
    Service(StorePool &stores, Accounts accounts, std::string serverKey)
        : stores_(stores), accounts_(accounts), serverKey_(std::move(serverKey)) {}
    HttpResponse handle(const HttpRequest &request) override;

    struct Call;  // one JSON API call (service.cpp)

private:
    HttpResponse soap(const HttpRequest &request);
    HttpResponse api(const HttpRequest &request);

    StorePool &stores_;
    Accounts accounts_;
    std::string serverKey_;  // base64 of the public key values are sealed to
    StagedImports imports_;  // imports in parts, until their commits
};

}  // namespace zclnet

#endif
