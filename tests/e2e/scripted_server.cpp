// scripted_server.cpp - the scripted loopback HTTP server (scripted_server.h).
#include "scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace e2e {
namespace {

// The longest the server waits for a client at any one point.
constexpr auto kWaitLimit = std::chrono::seconds(60);
// Waits on sockets run in slices of this many milliseconds, so the loops look at stopping_ again
// soon after the destructor sets it.
constexpr int kPollMs = 50;

using Clock = std::chrono::steady_clock;

// The Content-Length of a request's head, 0 when it names none.
std::size_t contentLength(const std::string &head) {
    // The leading line break ties the match to the start of a header line, so "X-Content-Length:"
    // is not taken for it.
    const std::string name = "\r\ncontent-length:";
    std::string lower = head;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower.find(name);
    // Lowering works byte for byte, so an offset found in the lowered copy holds in head too.
    // strtoul skips the blank after the colon and stops at the line's end.
    return at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + name.size(), nullptr, 10);
}

// send may take only part of the data, so it loops over the rest. MSG_NOSIGNAL makes a closed peer
// a false return here instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// extraHeaders goes in just before the blank line that ends the head, so each header in it must
// end with its own "\r\n".
std::string ScriptedServer::answer(int status, const std::string &body,
                                   const std::string &extraHeaders) {
    return "HTTP/1.1 " + std::to_string(status) +
           " Scripted\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

// Sizes are written in hexadecimal, as chunked coding requires. A 10-byte body with chunk 4 goes
// out as chunks of 4, 4 and 2 bytes, then the zero-size chunk that ends it. chunk must be at least
// 1, since the loop advances by it.
std::string ScriptedServer::chunkedAnswer(int status, const std::string &body, std::size_t chunk) {
    std::string text = "HTTP/1.1 " + std::to_string(status) +
                       " Scripted\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const std::string part = body.substr(at, chunk);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        text += size + part + "\r\n";
    }
    return text + "0\r\n\r\n";
}

ScriptedServer::ScriptedServer(std::vector<Step> steps) : steps_(std::move(steps)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left 0, so the system picks a free one and getsockname reads it back. On failure
    // port_ stays 0, which listening() reports as false, and no thread starts.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    // Started last, since serve() reads the steps and the listener from its own thread.
    thread_ = std::thread([this] { serve(); });
}

// The join comes before the close, because serve() uses listener_ and may close it itself.
ScriptedServer::~ScriptedServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
}

// Returns a copy made under the lock, as the server's thread may be appending meanwhile.
std::vector<std::string> ScriptedServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void ScriptedServer::serve() {
    std::size_t next = 0;
    const Clock::time_point end = Clock::now() + kWaitLimit;
    while (!stopping_ && next < steps_.size() && Clock::now() < end) {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, kPollMs) <= 0) continue;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        const bool more = serveConnection(fd, &next);
        close(fd);
        if (!more) break;
    }
    // No more connections: the client's next one is refused.
    close(listener_);
    // Tells the destructor that the descriptor is already closed; its number may belong to another
    // file by then.
    listener_ = -1;
}

bool ScriptedServer::serveConnection(int fd, std::size_t *next) {
    while (*next < steps_.size()) {
        std::string request;
        // No step is used up here, so the next connection's first request gets the step this one
        // would have had.
        if (!readRequest(fd, &request)) return true;  // the client went: the next connection
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        const Step &step = steps_[(*next)++];
        perform(fd, step);
        // Without close or hold the loop reads the next request from the same connection, as
        // keep-alive allows.
        if (step.close || step.hold) return *next < steps_.size();
    }
    return false;
}

bool ScriptedServer::readRequest(int fd, std::string *request) {
    const Clock::time_point end = Clock::now() + kWaitLimit;
    std::size_t headEnd = std::string::npos;
    while (!stopping_ && Clock::now() < end) {
        if (headEnd == std::string::npos) headEnd = request->find("\r\n\r\n");
        // Complete once the head, its 4-byte blank line and the announced body are in: a head
        // ending at offset 60 with Content-Length 5 needs 69 bytes.
        if (headEnd != std::string::npos &&
            request->size() >= headEnd + 4 + contentLength(request->substr(0, headEnd + 2)))
            return true;
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, kPollMs) <= 0) continue;
        char buffer[16384];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        request->append(buffer, static_cast<std::size_t>(n));
    }
    return false;
}

void ScriptedServer::perform(int fd, const Step &step) {
    if (step.tunnelTo > 0) return relay(fd, step.tunnelTo);
    if (step.pace.count() == 0) {
        sendAll(fd, step.answer.data(), step.answer.size());
    } else {
        const Clock::time_point end = Clock::now() + kWaitLimit;
        for (std::size_t i = 0; i < step.answer.size() && !stopping_ && Clock::now() < end; ++i) {
            if (!sendAll(fd, &step.answer[i], 1)) return;
            std::this_thread::sleep_for(step.pace);
        }
    }
    // Reached after the answer, if any, has been sent; what the client still sends is read and
    // dropped until it closes.
    if (!step.hold) return;
    const Clock::time_point end = Clock::now() + kWaitLimit;
    char byte;
    while (!stopping_ && Clock::now() < end) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, kPollMs) > 0 && recv(fd, &byte, 1, 0) <= 0) return;
    }
}

void ScriptedServer::relay(int fd, unsigned port) {
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The array's size counts its closing NUL, hence the 1 taken off when it is sent.
    const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (server < 0 || connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) ||
        !sendAll(fd, established, sizeof established - 1)) {
        if (server >= 0) close(server);
        return;
    }
    const Clock::time_point end = Clock::now() + kWaitLimit;
    pollfd ends[2] = {{fd, POLLIN, 0}, {server, POLLIN, 0}};
    bool open = true;
    while (open && !stopping_ && Clock::now() < end) {
        if (poll(ends, 2, kPollMs) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
            // Hang-ups and errors count as readable too, so that recv reports the end and the
            // relay stops.
            if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[16384];
            const ssize_t n = recv(ends[i].fd, buffer, sizeof buffer, 0);
            // Bytes from one end go to the other, index 1 - i. Only the server's socket is closed
            // below; fd stays with the caller.
            open = n > 0 && sendAll(ends[1 - i].fd, buffer, static_cast<std::size_t>(n));
        }
    }
    close(server);
}

}  // namespace e2e
