// httpd.cpp - HttpServer on libmicrohttpd (httpd.h).
#include "httpd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "zcltime.h"
#include "zclwire.h"

namespace zclnet {

// Runs the HTTP server on libmicrohttpd's threads and logs its requests. connectionEvent enters a
// new socket in the book of connections; answer is then called repeatedly for a request, with the
// headers, with pieces of the body and at its end, when the handler runs; completed logs the
// request and frees its Exchange. Answers go out through queue. A handler may leave a
// LaterResponse instead, whose give resumes the suspended connection. A watchdog thread cuts slow
// connections. For an orderly end call stopAccepting, then drain, then stop: drain can only settle
// once new requests are refused.
HttpResponse jsonResponse(unsigned status, const nlohmann::json &document,
                          const std::string &operation) {
    HttpResponse response;
    response.status = status;
    response.contentType = std::string(zclwire::kJsonContentType) + "; charset=utf-8";
    // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them, and texts
    // here can come from a request's path.
    response.body = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    response.operation = operation;
    return response;
}

using SteadyClock = std::chrono::steady_clock;

// One request as it arrives: what the handler gets, and what the access log says.
struct HttpServer::Exchange {
    // Taken when the Exchange is made, at the first call of answer; the log's milliseconds run
    // from here, not from the connection's start.
    SteadyClock::time_point started = SteadyClock::now();
    SteadyClock::time_point deadline;  // for the whole request, headers included
    // The book's entry, not owned here. It stays null when connectionEvent made none, hence the
    // tests before each use.
    ConnectionBook::Entry *connection = nullptr;
    HttpRequest request;
    std::shared_ptr<LaterResponse> later;  // the handler's answer to come
    // tooLarge drops the rest of the body, responded keeps a second answer from being queued, and
    // admitted says that the request is counted in inFlight_ and must be given back.
    bool tooLarge = false, responded = false, admitted = false;
    bool agentPath = false;  // a request to the agents' endpoints (kAgentPrefix)
    // Stays 0 in the log when no answer was queued, for instance when the client broke off.
    unsigned status = 0;
    std::string user, operation;
};

namespace {

// The agents' endpoints (AgentService::kPrefix): a connection whose request goes there
// counts toward the agents' limit from its headers on, not only from its first signed
// check-in, so that a burst of agents (a restart's) does not fill the room of clients
// without a session. It is closed after any answer that is no agent's.
constexpr char kAgentPrefix[] = "/agent/";

// One line of the access log.
std::string logLine(const std::string &user, const std::string &address,
                    const std::string &operation, unsigned status, double ms) {
    // The milliseconds are cut to one decimal, not rounded: 12.38 becomes 123.8, then 123, then
    // 12.3. The keys come out in alphabetical order, whatever their order here.
    const nlohmann::json line = {{"time", zcltime::utcNow()},
                                 {"user", user},
                                 {"address", address},
                                 {"operation", operation},
                                 {"status", status},
                                 {"ms", static_cast<double>(static_cast<long long>(ms * 10)) / 10}};
    // dump escapes line breaks and other control characters, so a value taken from a request
    // cannot start a second log line.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A missing header and an empty one both give "".
std::string header(MHD_Connection *connection, const char *name) {
    const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? value : "";
}

// The address of the socket's other end, without the port; behind a proxy that is the proxy's.
// Families other than IPv4 and IPv6 give "".
std::string peerAddress(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return "";
    char text[INET6_ADDRSTRLEN] = "";
    const sockaddr *address = info->client_addr;
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text,
                  sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text,
                  sizeof text);
    return text;
}

// True when the request's Content-Length headers differ, or one comes with a
// Transfer-Encoding: where its body ends is unclear, and a proxy before the server may
// read other requests out of it than the server does.
bool ambiguousLength(MHD_Connection *connection) {
    struct Seen {
        const char *length = nullptr;
        bool differ = false, encoded = false;
    } seen;
    // The callback is a plain C function pointer, so the lambda captures nothing and gets its
    // state through `cls`.
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void *cls, MHD_ValueKind, const char *key, const char *value) -> MHD_Result {
            auto *s = static_cast<Seen *>(cls);
            if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
                // Compared as text: "5" and "5" agree, "5" and "05" differ. Once set, differ stays
                // set, whatever later headers say.
                s->differ = s->differ || (s->length && std::strcmp(s->length, value) != 0);
                s->length = value;
            }
            if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) s->encoded = true;
            // MHD_NO would end the walk before the remaining headers are seen.
            return MHD_YES;
        },
        &seen);
    return seen.differ || (seen.length && seen.encoded);
}

// Reads back the pointer that connectionEvent left in the socket's context.
ConnectionBook::Entry *entryOf(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<ConnectionBook::Entry *>(info->socket_context) : nullptr;
}

// Queues `response`; from then on the request's time no longer runs.
bool queue(HttpServer &server, MHD_Connection *connection, HttpServer::Exchange &exchange,
           const HttpResponse &response) {
    if (exchange.connection) server.connections.handling(exchange.connection);
    // The library sends after this function has returned, when the caller's response may be gone,
    // so it must have its own copy of the body.
    MHD_Response *r = MHD_create_response_from_buffer(
        response.body.size(), const_cast<char *>(response.body.data()), MHD_RESPMEM_MUST_COPY);
    // On false, answer returns MHD_NO, and the library closes the connection without an answer.
    if (!r) return false;
    if (!response.contentType.empty())
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
    if (!response.retryAfter.empty())
        MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER, response.retryAfter.c_str());
    const bool agentConnection =
        exchange.agentPath ||
        (exchange.connection && server.connections.isAgent(exchange.connection));
    // An agents' connection stays open only after an answer marked `agent`; an ordinary 404 under
    // the agents' prefix closes it.
    if (response.closeConnection || (agentConnection && !response.agent))
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    for (const auto &[name, value] : response.headers)
        MHD_add_response_header(r, name.c_str(), value.c_str());
    const bool queued = MHD_queue_response(connection, response.status, r) == MHD_YES;
    // Gives up this function's own reference; a queued response is held by the library until it is
    // sent. It is due whether or not the queueing worked.
    MHD_destroy_response(r);
    // The log's fields change only when the answer really goes out. An empty operation keeps the
    // method and path that answer put there.
    if (queued) {
        exchange.responded = true;
        exchange.status = response.status;
        if (!response.user.empty()) exchange.user = response.user;
        if (!response.operation.empty()) exchange.operation = response.operation;
    }
    return queued;
}

HttpResponse plain(unsigned status, const std::string &text, const char *operation) {
    HttpResponse response;
    response.status = status;
    response.contentType = "text/plain; charset=utf-8";
    response.body = text + "\n";
    response.operation = operation;
    return response;
}

// A refusal of the request as it came: the connection is closed after it, since what is
// left of the request is not read.
HttpResponse refusedRequest(unsigned status, const std::string &text) {
    HttpResponse response = plain(status, text, "refused");
    response.closeConnection = true;
    return response;
}

// The library calls this several times per request and keeps *context between the calls; it is
// null on the first. MHD_YES means go on, MHD_NO closes the connection.
MHD_Result answer(void *cls, MHD_Connection *connection, const char *url, const char *method,
                  const char *, const char *upload, size_t *uploadSize, void **context) {
    auto *server = static_cast<HttpServer *>(cls);
    auto *exchange = static_cast<HttpServer::Exchange *>(*context);
    auto respond = [&](const HttpResponse &response) {
        return queue(*server, connection, *exchange, response) ? MHD_YES : MHD_NO;
    };
    // First call: the headers are there, the body is not. A refusal queued here spares reading the
    // body.
    if (!exchange) {
        exchange = new HttpServer::Exchange;
        *context = exchange;
        exchange->connection = entryOf(connection);
        // Counted from the time the book holds for the connection: with 30 seconds allowed and 10
        // spent on the headers, 20 are left for the body.
        exchange->deadline = (exchange->connection ? server->connections.since(exchange->connection)
                                                   : exchange->started) +
                             std::chrono::seconds(server->settings.requestSeconds);
        // Called before any return, so that completed can tell from `admitted` whether there is a
        // count to give back.
        exchange->admitted = server->admit();
        HttpRequest &request = exchange->request;
        request.method = method ? method : "";
        request.path = url ? url : "";
        request.contentType = header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
        request.authorization = header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
        request.address = peerAddress(connection);
        request.cookie = header(connection, MHD_HTTP_HEADER_COOKIE);
        request.origin = header(connection, "Origin");
        request.host = header(connection, MHD_HTTP_HEADER_HOST);
        request.fetchSite = header(connection, "Sec-Fetch-Site");
        request.csrfToken = header(connection, "X-CSRF-Token");
        request.tls = !server->settings.certPem.empty();
        // A default for the log, cut so that a long path does not swell the line; an answer that
        // names its operation replaces it.
        exchange->operation = request.method + " " + request.path.substr(0, 64);
        exchange->agentPath = request.path.compare(0, std::strlen(kAgentPrefix), kAgentPrefix) == 0;
        if (exchange->agentPath && exchange->connection)
            server->connections.agentConnection(exchange->connection);
        // The refusals come after the fields are filled, so that their log lines have the address
        // and the path.
        if (!exchange->admitted)
            return respond(refusedRequest(MHD_HTTP_SERVICE_UNAVAILABLE, "the server is stopping"));
        if (ambiguousLength(connection))
            return respond(refusedRequest(
                MHD_HTTP_BAD_REQUEST,
                "the request's length is ambiguous: Content-Length headers that differ, or "
                "one with a Transfer-Encoding"));
        const std::string length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
        // A number too large for strtoull gives its maximum and is refused as well. A chunked body
        // has no such header; it is measured below as it arrives.
        if (!length.empty() &&
            std::strtoull(length.c_str(), nullptr, 10) > server->settings.maxBody) {
            exchange->tooLarge = true;
            return respond(refusedRequest(MHD_HTTP_CONTENT_TOO_LARGE, "request body too large"));
        }
        return MHD_YES;
    }
    // Pieces of the body may still arrive after an early answer. They are marked as consumed and
    // dropped, and no second answer is queued.
    if (exchange->responded) {
        *uploadSize = 0;
        return MHD_YES;
    }
    // Stands before the deadline test, so an answer that took the handler long is still sent and
    // not turned into a timeout.
    if (exchange->later) {  // resumed: the answer a handler gave later
        const HttpResponse given = exchange->later->take();
        if (!given.user.empty() && exchange->connection)
            server->connections.loggedIn(exchange->connection);
        return respond(given);
    }
    // Reached only when the library calls, which it does when data arrives. A client that falls
    // silent is left to the watchdog in watch.
    if (SteadyClock::now() > exchange->deadline) {
        exchange->operation = "refused";
        // The library does not accept an answer between two pieces of a body. The status is then
        // set by hand for the log, as queue sets it only on success.
        if (respond(refusedRequest(MHD_HTTP_REQUEST_TIMEOUT, "request took too long")) == MHD_YES)
            return MHD_YES;
        exchange->status = MHD_HTTP_REQUEST_TIMEOUT;
        return MHD_NO;  // in the middle of the body: the connection is closed
    }
    if (*uploadSize != 0) {
        if (!exchange->tooLarge) {
            exchange->request.body.append(upload, *uploadSize);
            // Tested after the append, so the body passes the limit by at most one piece before it
            // is dropped.
            if (exchange->request.body.size() > server->settings.maxBody) {
                exchange->tooLarge = true;
                exchange->request.body.clear();
                // clear alone keeps the capacity; this asks for the memory back while the rest of
                // the body is still coming in.
                exchange->request.body.shrink_to_fit();
            }
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    // The refusal waits for the end of the body, where the library takes an answer again.
    if (exchange->tooLarge)
        return respond(refusedRequest(MHD_HTTP_CONTENT_TOO_LARGE, "request body too large"));
    // The request is complete, so the time the handler takes is not held against the client.
    if (exchange->connection) server->connections.handling(exchange->connection);
    HttpResponse response;
    // An exception must not pass through the library's C code. The client learns no details, and
    // the empty operation leaves the method and path in the log.
    try {
        response = server->handler.handle(exchange->request);
    } catch (const std::exception &) {
        response = plain(MHD_HTTP_INTERNAL_SERVER_ERROR, "internal error", "");
    }
    if (!response.user.empty() && exchange->connection)
        server->connections.loggedIn(exchange->connection);
    if (response.agent && exchange->connection)
        server->connections.agentConnection(exchange->connection);
    if (response.later) {
        // Called again once resumed, with the answer given.
        exchange->later = response.later;
        // Suspended before whenGiven, which calls back at once if the answer is already there: a
        // resume that came before the suspend would be lost and the connection would hang. After
        // whenGiven another thread may be using the exchange, so nothing here touches it again.
        MHD_suspend_connection(connection);
        exchange->later->whenGiven([connection] { MHD_resume_connection(connection); });
        return MHD_YES;
    }
    return respond(response);
}

// A connection's start and end: the book of connections decides whether it may stay.
void connectionEvent(void *cls, MHD_Connection *connection, void **socketContext,
                     MHD_ConnectionNotificationCode code) {
    auto *server = static_cast<HttpServer *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo *socket =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        // The socket's context stays null, and requests on this connection run without an entry in
        // the book.
        if (!socket) return;
        std::vector<ConnectionBook::Cut> cuts;
        *socketContext = server->connections.admit(socket->connect_fd, peerAddress(connection),
                                                   SteadyClock::now(), &cuts);
        // Letting one connection in can cut others; they have no request of their own to be logged
        // with.
        server->logCuts(cuts);
    } else if (*socketContext) {
        // The context is cleared right after, since the entry must not be used once the book has
        // closed it.
        server->connections.closed(static_cast<ConnectionBook::Entry *>(*socketContext));
        *socketContext = nullptr;
    }
}

// Runs at the end of a request whether it was answered or broken off; it is the one place that
// frees the Exchange.
void completed(void *cls, MHD_Connection *, void **context, MHD_RequestTerminationCode) {
    auto *server = static_cast<HttpServer *>(cls);
    auto *exchange = static_cast<HttpServer::Exchange *>(*context);
    if (!exchange) return;
    *context = nullptr;
    const auto now = SteadyClock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - exchange->started).count();
    server->log.write(logLine(exchange->user, exchange->request.address, exchange->operation,
                              exchange->status, ms));
    // Comes after the log line, so once drain sees the count at zero, the lines of those requests
    // are written.
    if (exchange->admitted) server->finished();
    // A connection kept open waits for its next request; its time starts again from now.
    if (exchange->connection) server->connections.waiting(exchange->connection, now);
    delete exchange;
}

}  // namespace

// give and whenGiven may come in either order from different threads: the later of the two finds
// the other's mark under the lock and runs the callback, so it runs once.
void LaterResponse::give(HttpResponse response) {
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> guard(lock_);
        response_ = std::move(response);
        done_ = true;
        wake = std::move(wake_);
    }
    given_.notify_all();
    // Called without the lock, because it sets off take, which wants the same lock.
    if (wake) wake();
}

HttpResponse LaterResponse::wait() {
    std::unique_lock<std::mutex> guard(lock_);
    // The condition is tested first, so an answer given before the wait is not missed.
    given_.wait(guard, [this] { return done_; });
    // Moves the answer out, as take does, so one of the two is to be called, and once.
    return std::move(response_);
}

void LaterResponse::whenGiven(std::function<void()> wake) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!done_) {
            wake_ = std::move(wake);
            return;
        }
    }
    // The answer was there already: the callback runs at once, on the caller's thread and outside
    // the lock.
    wake();
}

// Does not wait: it is for use after the callback of whenGiven has run, and before that gives an
// empty answer.
HttpResponse LaterResponse::take() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::move(response_);
}

void AccessLog::write(const std::string &line) {
    // Shared with reopen, so a line goes wholly to the old log or wholly to the new one.
    std::lock_guard<std::mutex> guard(lock_);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// Puts the new file in place of descriptor 2, so stderr keeps working and later lines land in the
// file. If the open fails, the old log stays in use.
bool AccessLog::reopen(const std::string &file, std::string *why) {
    std::lock_guard<std::mutex> guard(lock_);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) {
        *why = "cannot open the log " + file + ": " + std::strerror(errno);
        // Closed only after the message is made, since close may change errno.
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
}

// The limits are read from the member `settings`, as `s` has been moved from by then. Nothing
// listens until start.
HttpServer::HttpServer(HttpSettings s, HttpHandler &h, AccessLog &l)
    : settings(std::move(s)),
      handler(h),
      log(l),
      connections(ConnectionLimits{settings.maxConnections, settings.maxPerAddress,
                                   settings.maxWithoutSession, settings.requestSeconds,
                                   settings.maxAgentConnections}) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(std::string *why) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool ipv6 = false;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    // Takes numeric addresses only; a host name such as "localhost" fails both conversions and is
    // reported.
    if (inet_pton(AF_INET, settings.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(settings.port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, settings.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(settings.port));
        length = sizeof *v6;
        ipv6 = true;
    } else {
        *why = "'" + settings.address + "' is not an IPv4 or IPv6 address";
        return false;
    }
    (void)length;
    // Suspending must be switched on here for answers given later, and the inter-thread channel
    // lets other threads wake the library's own, as on a resume or when listening stops.
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME;
    if (ipv6) flags |= MHD_USE_IPv6;
    const bool tls = !settings.certPem.empty();
    if (tls) flags |= MHD_USE_TLS;
    // The book of connections keeps the limits on the connections that count; the library's
    // own limit leaves room for those it has not released yet although their peers closed
    // them or the book cut them.
    const unsigned held =
        settings.maxConnections + settings.maxConnections / 2 + 8 + settings.maxAgentConnections;
    // The list is read up to the first MHD_OPTION_END. Without TLS that is the entry where the key
    // would stand, so the three TLS options after it are ignored; an option for both cases belongs
    // above it. As for `held`, limits of 100 connections and 50 agents give 100 + 50 + 8 + 50 =
    // 208.
    MHD_OptionItem options[] = {
        {MHD_OPTION_SOCK_ADDR, 0, &storage},
        {MHD_OPTION_THREAD_POOL_SIZE, settings.threads, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, held, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, settings.idleSeconds, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(completed), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(connectionEvent), this},
        {tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0,
         const_cast<char *>(settings.keyPem.c_str())},
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(settings.certPem.c_str())},
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>(kTlsPriorities)},
        {MHD_OPTION_END, 0, nullptr},
    };
    // The port argument is 0 because the socket address among the options carries the port.
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, answer, this, MHD_OPTION_ARRAY, options,
                               MHD_OPTION_END);
    if (!daemon_) {
        *why = "cannot listen on " + settings.address + " port " + std::to_string(settings.port) +
               (tls ? " (or the certificate and key do not fit together)" : "");
        return false;
    }
    // With port 0 in the settings the system picks a free one; this asks which.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : settings.port;
    // Started last, so a failed start leaves no thread behind.
    watchdog_ = std::thread([this] { watch(); });
    return true;
}

void HttpServer::watch() {
    std::unique_lock<std::mutex> lock(watching_);
    // The wait gives up the lock and ends early only when stopped_ is set; otherwise a round runs
    // about every 250 ms, so a connection may outlive its time by about that much.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopped_; }))
        logCuts(connections.cutSlow(SteadyClock::now()));
}

void HttpServer::logCuts(const std::vector<ConnectionBook::Cut> &cuts) {
    // A cut is no request, so its line has no user and 0 for status and time.
    for (const ConnectionBook::Cut &cut : cuts)
        log.write(logLine("", cut.address, ConnectionBook::describe(cut.why), 0, 0));
}

bool HttpServer::admit() {
    // Test and count happen under one lock: once stopAccepting has set the flag, no further
    // request is counted in.
    std::lock_guard<std::mutex> guard(gate_);
    if (stopping_) return false;
    ++inFlight_;
    return true;
}

void HttpServer::stopAccepting() {
    {
        // The flag goes up before the socket closes, so requests on connections still open get the
        // 503 from answer.
        std::lock_guard<std::mutex> guard(gate_);
        stopping_ = true;
    }
    if (!daemon_) return;
    // Stops listening but leaves open connections running. The library hands the listening socket
    // back, and closing it is then up to the caller.
    const MHD_socket socket = MHD_quiesce_daemon(daemon_);
    if (socket != MHD_INVALID_SOCKET) close(socket);
}

// The count is looked at before the clock, so with 0 seconds it still returns true when nothing is
// in flight. On false, requests are still running.
bool HttpServer::drain(unsigned seconds) {
    const auto until = SteadyClock::now() + std::chrono::seconds(seconds);
    while (inFlight_.load() > 0) {
        if (SteadyClock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void HttpServer::stop() {
    // The watchdog is joined before the daemon stops, so no round of cuts runs while the library
    // closes its connections. A second call, as from the destructor, finds nothing to join and a
    // null daemon_.
    if (watchdog_.joinable()) {
        {
            std::lock_guard<std::mutex> guard(watching_);
            // Set under the watchdog's lock, so the change cannot fall between its test and its
            // wait and go unnoticed.
            stopped_ = true;
        }
        wake_.notify_all();
        watchdog_.join();
    }
    if (daemon_) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

}  // namespace zclnet
