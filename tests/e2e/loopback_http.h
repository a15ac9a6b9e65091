// loopback_http.h - one JSON API call to a zcl-server on 127.0.0.1 over a plain socket,
// from a source address of the caller's choosing (any of 127.0.0.0/8: each its own
// client to the server), with the answer's status, headers and JSON body.
//
//   ApiAnswer a = callApi(port, "login", {{"user", "alice"}, {"password", "pw"}}, "",
//                         "127.0.3.7");
//   if (a.status == 429) wait(a.header("retry-after"));
#ifndef ZCL_E2E_LOOPBACK_HTTP_H
#define ZCL_E2E_LOOPBACK_HTTP_H

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace e2e {

struct ApiAnswer {
    int status = 0;                              // 0: no answer (no connection, or none in time)
    std::map<std::string, std::string> headers;  // by lower-case name
    nlohmann::json body;                         // discarded when not JSON
    std::string header(const std::string &lowerCaseName) const;
    std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
};

// POST /api/OPERATION with `args`, the bearer `token` when not empty, from `from`.
ApiAnswer callApi(unsigned port, const std::string &operation, const nlohmann::json &args,
                  const std::string &token = "", const std::string &from = "127.0.0.1",
                  std::chrono::seconds limit = std::chrono::seconds(120));

// The address of client `n` (0 to 62499): 127.0.X.Y with X and Y from 1 to 250, so
// never 127.0.0.1, the address of the clients that name none.
std::string clientAddress(unsigned n);

}  // namespace e2e

#endif
