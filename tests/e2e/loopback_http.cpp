// loopback_http.cpp - JSON API calls over a plain loopback socket (loopback_http.h).
#include "loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace e2e {
namespace {

bool connectFrom(int fd, const std::string &from, unsigned port) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0)
        return false;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) == 0;
}

bool sendAll(int fd, const std::string &text) {
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything the server sends until it closes the connection, or until `limit`.
std::string receiveAll(int fd, std::chrono::seconds limit) {
    std::string answer;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}

std::string lowerCase(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

ApiAnswer parse(const std::string &text) {
    ApiAnswer answer;
    const std::size_t end = text.find("\r\n\r\n");
    if (text.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return answer;
    answer.status = std::atoi(text.c_str() + 9);
    for (std::size_t at = text.find("\r\n") + 2; at < end;) {
        const std::size_t next = text.find("\r\n", at);
        const std::string line = text.substr(at, next - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::size_t value = colon + 1;
            while (value < line.size() && line[value] == ' ') ++value;
            answer.headers[lowerCase(line.substr(0, colon))] = line.substr(value);
        }
        at = next + 2;
    }
    answer.body = nlohmann::json::parse(text.substr(end + 4), nullptr, false);
    return answer;
}

}  // namespace

std::string ApiAnswer::header(const std::string &lowerCaseName) const {
    const auto it = headers.find(lowerCaseName);
    return it == headers.end() ? "" : it->second;
}

ApiAnswer callApi(unsigned port, const std::string &operation, const nlohmann::json &args,
                  const std::string &token, const std::string &from, std::chrono::seconds limit) {
    const std::string body = args.dump();
    const std::string request = "POST /api/" + operation +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\n" +
                                (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string text;
    if (fd >= 0 && connectFrom(fd, from, port) && sendAll(fd, request))
        text = receiveAll(fd, limit);
    if (fd >= 0) close(fd);
    return parse(text);
}

std::string clientAddress(unsigned n) {
    return "127.0." + std::to_string(1 + n / 250 % 250) + "." + std::to_string(1 + n % 250);
}

}  // namespace e2e
