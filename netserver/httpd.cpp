// httpd.cpp - HttpServer on libmicrohttpd (httpd.h).
#include "httpd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

namespace zclnet {

using SteadyClock = std::chrono::steady_clock;

// One request as it arrives: what the handler gets, and what the access log says.
struct HttpServer::Exchange {
    SteadyClock::time_point started = SteadyClock::now();
    HttpRequest request;
    std::shared_ptr<LaterResponse> later;  // the handler's answer to come
    bool tooLarge = false, responded = false, admitted = false;
    unsigned status = 0;
    std::string user, operation;
};

namespace {

std::string utcNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis));
    return text;
}

std::string header(MHD_Connection *connection, const char *name) {
    const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? value : "";
}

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

bool queue(MHD_Connection *connection, HttpServer::Exchange &exchange,
           const HttpResponse &response) {
    MHD_Response *r = MHD_create_response_from_buffer(
        response.body.size(), const_cast<char *>(response.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!r) return false;
    if (!response.contentType.empty())
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
    if (!response.retryAfter.empty())
        MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER, response.retryAfter.c_str());
    if (response.closeConnection) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    const bool queued = MHD_queue_response(connection, response.status, r) == MHD_YES;
    MHD_destroy_response(r);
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

MHD_Result answer(void *cls, MHD_Connection *connection, const char *url, const char *method,
                  const char *, const char *upload, size_t *uploadSize, void **context) {
    auto *server = static_cast<HttpServer *>(cls);
    auto *exchange = static_cast<HttpServer::Exchange *>(*context);
    if (!exchange) {
        exchange = new HttpServer::Exchange;
        *context = exchange;
        exchange->admitted = server->admit();
        HttpRequest &request = exchange->request;
        request.method = method ? method : "";
        request.path = url ? url : "";
        request.contentType = header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
        request.authorization = header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
        request.address = peerAddress(connection);
        exchange->operation = request.method + " " + request.path.substr(0, 64);
        if (!exchange->admitted) {
            HttpResponse stopping =
                plain(MHD_HTTP_SERVICE_UNAVAILABLE, "the server is stopping", "refused");
            stopping.closeConnection = true;
            return queue(connection, *exchange, stopping) ? MHD_YES : MHD_NO;
        }
        const std::string length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (!length.empty() &&
            std::strtoull(length.c_str(), nullptr, 10) > server->settings.maxBody) {
            exchange->tooLarge = true;
            return queue(connection, *exchange,
                         plain(MHD_HTTP_CONTENT_TOO_LARGE, "request body too large", "refused"))
                       ? MHD_YES
                       : MHD_NO;
        }
        return MHD_YES;
    }
    const auto elapsed = SteadyClock::now() - exchange->started;
    if (elapsed > std::chrono::seconds(server->settings.requestSeconds)) {
        exchange->operation = "refused";
        if (queue(connection, *exchange,
                  plain(MHD_HTTP_REQUEST_TIMEOUT, "request took too long", "refused")))
            return MHD_YES;
        exchange->status = MHD_HTTP_REQUEST_TIMEOUT;
        return MHD_NO;  // in the middle of the body: the connection is closed
    }
    if (*uploadSize != 0) {
        if (!exchange->tooLarge && exchange->admitted) {
            exchange->request.body.append(upload, *uploadSize);
            if (exchange->request.body.size() > server->settings.maxBody) {
                exchange->tooLarge = true;
                exchange->request.body.clear();
                exchange->request.body.shrink_to_fit();
            }
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    if (exchange->responded) return MHD_YES;
    if (exchange->tooLarge)
        return queue(connection, *exchange,
                     plain(MHD_HTTP_CONTENT_TOO_LARGE, "request body too large", "refused"))
                   ? MHD_YES
                   : MHD_NO;
    if (exchange->later)
        return queue(connection, *exchange, exchange->later->take()) ? MHD_YES : MHD_NO;
    HttpResponse response;
    try {
        response = server->handler.handle(exchange->request);
    } catch (const std::exception &) {
        response = plain(MHD_HTTP_INTERNAL_SERVER_ERROR, "internal error", "");
    }
    if (response.later) {
        // Called again once resumed, with the answer given.
        exchange->later = response.later;
        MHD_suspend_connection(connection);
        exchange->later->whenGiven([connection] { MHD_resume_connection(connection); });
        return MHD_YES;
    }
    return queue(connection, *exchange, response) ? MHD_YES : MHD_NO;
}

void completed(void *cls, MHD_Connection *, void **context, MHD_RequestTerminationCode) {
    auto *server = static_cast<HttpServer *>(cls);
    auto *exchange = static_cast<HttpServer::Exchange *>(*context);
    if (!exchange) return;
    *context = nullptr;
    const double ms =
        std::chrono::duration<double, std::milli>(SteadyClock::now() - exchange->started).count();
    nlohmann::json line = {{"time", utcNow()},
                           {"user", exchange->user},
                           {"address", exchange->request.address},
                           {"operation", exchange->operation},
                           {"status", exchange->status},
                           {"ms", static_cast<double>(static_cast<long long>(ms * 10)) / 10}};
    server->log.write(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (exchange->admitted) server->finished();
    delete exchange;
}

}  // namespace

void LaterResponse::give(HttpResponse response) {
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> guard(lock_);
        response_ = std::move(response);
        done_ = true;
        wake = std::move(wake_);
    }
    given_.notify_all();
    if (wake) wake();
}

HttpResponse LaterResponse::wait() {
    std::unique_lock<std::mutex> guard(lock_);
    given_.wait(guard, [this] { return done_; });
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
    wake();
}

HttpResponse LaterResponse::take() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::move(response_);
}

void AccessLog::write(const std::string &line) {
    std::lock_guard<std::mutex> guard(lock_);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

bool AccessLog::reopen(const std::string &file, std::string *why) {
    std::lock_guard<std::mutex> guard(lock_);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) {
        *why = "cannot open the log " + file + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
}

HttpServer::HttpServer(HttpSettings s, HttpHandler &h, AccessLog &l)
    : settings(std::move(s)), handler(h), log(l) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(std::string *why) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool ipv6 = false;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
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
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME;
    if (ipv6) flags |= MHD_USE_IPv6;
    const bool tls = !settings.certPem.empty();
    if (tls) flags |= MHD_USE_TLS;
    MHD_OptionItem options[] = {
        {MHD_OPTION_SOCK_ADDR, 0, &storage},
        {MHD_OPTION_THREAD_POOL_SIZE, settings.threads, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, settings.maxConnections, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, settings.maxPerAddress, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, settings.idleSeconds, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(completed), this},
        {tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0,
         const_cast<char *>(settings.keyPem.c_str())},
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(settings.certPem.c_str())},
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>(kTlsPriorities)},
        {MHD_OPTION_END, 0, nullptr},
    };
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, answer, this, MHD_OPTION_ARRAY, options,
                               MHD_OPTION_END);
    if (!daemon_) {
        *why = "cannot listen on " + settings.address + " port " + std::to_string(settings.port) +
               (tls ? " (or the certificate and key do not fit together)" : "");
        return false;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : settings.port;
    return true;
}

bool HttpServer::admit() {
    std::lock_guard<std::mutex> guard(gate_);
    if (stopping_) return false;
    ++inFlight_;
    return true;
}

void HttpServer::stopAccepting() {
    {
        std::lock_guard<std::mutex> guard(gate_);
        stopping_ = true;
    }
    if (!daemon_) return;
    const MHD_socket socket = MHD_quiesce_daemon(daemon_);
    if (socket != MHD_INVALID_SOCKET) close(socket);
}

bool HttpServer::drain(unsigned seconds) {
    const auto until = SteadyClock::now() + std::chrono::seconds(seconds);
    while (inFlight_.load() > 0) {
        if (SteadyClock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void HttpServer::stop() {
    if (daemon_) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

}  // namespace zclnet
