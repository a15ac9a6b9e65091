// httpd.h - the HTTP/1.1 side of zcl-server on GNU libmicrohttpd: a pool of threads on
// epoll, TLS when a certificate is given (kTlsPriorities), the limits on requests and
// connections, and one JSON access-log line per request on standard error.
//
//   HttpServer server(settings, handler);
//   if (!server.start(&why)) ...;
//   std::printf("listening on %u\n", server.port());
//   server.stopAccepting();  server.drain(30);  server.stop();
//
// A request reaches the handler only when its whole body arrived within the limits; the
// server answers itself 400 for a request whose length is ambiguous, 413 for a body over
// the cap, 408 for one that is not whole within the request time, and closes connections
// idle longer than the idle time. The request time runs from the moment a connection
// waits for a request (its start, or the answer before), headers included: a connection
// whose headers are not whole by then is closed. The connections that count toward the
// limits are those their peers keep open (connections.h); a connection that has shown no
// valid session yet gives way to a new one when those are as many as their cap. A
// handler may answer later, from another thread (LaterResponse).
#ifndef ZCLNET_HTTPD_H
#define ZCLNET_HTTPD_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connections.h"

struct MHD_Daemon;

namespace zclnet {

struct HttpRequest {
    std::string method, path, contentType, authorization, address, body;
    // What the web console reads: the Cookie, Origin, Host, Sec-Fetch-Site and
    // X-CSRF-Token headers, and whether the request came over TLS.
    std::string cookie, origin, host, fetchSite, csrfToken;
    bool tls = false;
};

class LaterResponse;

struct HttpResponse {
    unsigned status = 200;
    std::string contentType, body;
    std::string retryAfter;  // seconds, for 429
    bool closeConnection = false;
    // Further headers (name, value), sent as they are: Set-Cookie, the security headers.
    std::vector<std::pair<std::string, std::string>> headers;
    // For the access log: who and what (never a secret or a configuration value). A
    // response in a user's name marks its connection as logged in (connections.h).
    std::string user, operation;
    // An agent's signed check-in: its connection counts toward the agents' limit only; an
    // answer without it on such a connection closes the connection.
    bool agent = false;
    // Set: the answer comes later, from another thread (the rest is not used).
    std::shared_ptr<LaterResponse> later;
};

// A JSON answer: `document` as UTF-8 JSON (an invalid byte replaced), for the access log
// `operation`.
HttpResponse jsonResponse(unsigned status, const nlohmann::json &document,
                          const std::string &operation);

// An answer that another thread gives later. The connection of a handler's response
// with `later` set waits, holding no request thread, until `give` is called (once); the
// server then sends what was given.
class LaterResponse {
public:
    void give(HttpResponse response);
    // Waits until the answer is given and takes it (for a caller without the server).
    HttpResponse wait();
    // The server's side: `wake` runs once the answer is given (at once when it is), on
    // the thread that gives it; `take` then hands the answer over.
    void whenGiven(std::function<void()> wake);
    HttpResponse take();

private:
    std::mutex lock_;
    std::condition_variable given_;
    bool done_ = false;
    HttpResponse response_;
    std::function<void()> wake_;
};

class HttpHandler {
public:
    virtual ~HttpHandler() = default;
    virtual HttpResponse handle(const HttpRequest &request) = 0;
};

// What TLS offers (a GnuTLS priority string): TLS 1.3, and TLS 1.2 with forward secrecy
// (ECDHE) and AEAD ciphers (AES-GCM, ChaCha20-Poly1305) only; no signature over SHA-1.
constexpr char kTlsPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:"
    "+CHACHA20-POLY1305:-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:-SIGN-RSA-SHA1:"
    "-SIGN-ECDSA-SHA1:%SAFE_RENEGOTIATION";

struct HttpSettings {
    std::string address = "127.0.0.1";
    unsigned port = 0;
    std::string certPem, keyPem;  // both empty: plain HTTP
    unsigned threads = 8;
    unsigned maxConnections = 512;
    unsigned maxPerAddress = 64;
    unsigned maxWithoutSession = 256;
    unsigned idleSeconds = 15;
    unsigned requestSeconds = 60;
    std::size_t maxBody = 0;
    unsigned maxAgentConnections = 10000;  // ConnectionLimits::agents
};

// Writes the access log (standard error) one whole line at a time.
class AccessLog {
public:
    void write(const std::string &line);
    // Reopens `file` onto standard error (SIGHUP); false with `*why`.
    bool reopen(const std::string &file, std::string *why);

private:
    std::mutex lock_;
};

class HttpServer {
public:
    HttpServer(HttpSettings settings, HttpHandler &handler, AccessLog &log);
    ~HttpServer();
    bool start(std::string *why);
    unsigned port() const { return port_; }
    // Closes the listening socket; requests already under way go on, and any later one
    // (on a connection kept open) is answered 503 without reaching the handler.
    void stopAccepting();
    // Waits until no request is in flight, at most `seconds`; false when some still are.
    bool drain(unsigned seconds);
    void stop();
    // Counts a new request in flight; false once stopAccepting has begun.
    bool admit();
    void finished() { --inFlight_; }
    // Writes a line of the access log for each connection refused or cut.
    void logCuts(const std::vector<ConnectionBook::Cut> &cuts);

    struct Exchange;  // one request as it arrives (httpd.cpp)
    HttpSettings settings;
    HttpHandler &handler;
    AccessLog &log;
    ConnectionBook connections;

private:
    // Cuts the connections whose request is not whole in time, until stop().
    void watch();

    MHD_Daemon *daemon_ = nullptr;
    unsigned port_ = 0;
    std::mutex gate_;  // admit against stopAccepting
    bool stopping_ = false;
    std::atomic<int> inFlight_{0};
    std::mutex watching_;  // the watchdog's sleep against stop()
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread watchdog_;
};

}  // namespace zclnet

#endif
