// channel.h - one HTTP/1.1 connection of libzclhttp.so to a server, on Boost.Beast over
// Asio (TLS through OpenSSL): straight or through an HTTP proxy (CONNECT for https), the
// server's certificate verified against the CA file or the system's CAs and its name or
// address checked, every step ended at its deadline. A channel stays open between
// exchanges while the server keeps the connection and the same origin is asked for.
//
//   Channel channel;
//   Channel::Failure failure;
//   Channel::Answer answer;
//   if (!channel.isOpenTo(origin, caFile) &&
//       !channel.connect(origin, caFile, connectBy, &failure)) ... failure.why
//   if (!channel.exchange(request, maxAnswer, doneBy, &answer, &failure)) ... failure.why
//   else answer.status, answer.body
#ifndef ZCL_HTTP_CHANNEL_H
#define ZCL_HTTP_CHANNEL_H

#include <openssl/crypto.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace zclhttp {

using Clock = std::chrono::steady_clock;

// Frees what it allocated wiped: the header fields, which carry the bearer token.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U> &) noexcept {}
    T *allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T *p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U> &) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const WipingAllocator<U> &) const noexcept {
        return false;
    }
};

using Fields = boost::beast::http::basic_fields<WipingAllocator<char>>;
using Request = boost::beast::http::request<boost::beast::http::span_body<const char>, Fields>;

// Where a request goes: the server, and the proxy on the way when there is one.
struct Origin {
    bool tls = false;
    std::string host;     // as in the URL: an IPv6 address in brackets
    std::string address;  // what is resolved and checked in the certificate: no brackets
    std::string port;     // never empty
    bool hostIsAddress = false;
    std::string hostHeader;            // the host, and the port when the URL names one
    std::string proxyHost, proxyPort;  // empty: straight to the server
    std::string proxyLogin;            // the proxy's Proxy-Authorization, or ""
    Origin() = default;
    Origin(const Origin &) = delete;
    Origin &operator=(const Origin &) = delete;
    ~Origin() { OPENSSL_cleanse(&proxyLogin[0], proxyLogin.size()); }
    // The Host header's and a CONNECT's "host:port".
    std::string authority() const { return host + ":" + port; }
    // Two origins that one connection serves alike.
    std::string key() const;
};

class Channel {
public:
    // Why an exchange failed, for the caller to know whether the server can have seen
    // the request at all.
    struct Failure {
        bool connecting = false;       // before the connection was made (and its TLS)
        bool timedOut = false;         // a deadline passed
        bool refused = false;          // refused or cut before any byte of the request
        bool nothingSent = false;      // no byte of the request went out
        bool nothingReceived = false;  // no byte of an answer came
        bool tooLarge = false;         // the answer passed the cap
        std::string why;
    };
    struct Answer {
        long status = 0;
        std::string body;
    };

    Channel();
    ~Channel();
    // True when an open connection to `origin` (with the same CA file) is still there.
    bool isOpenTo(const Origin &origin, const std::string &caFile);
    // A new connection (the open one closed), made by `connectBy` or not at all.
    bool connect(const Origin &origin, const std::string &caFile, Clock::time_point connectBy,
                 Failure *failure);
    // Sends `request` and reads its answer, whose body may hold `maxAnswer` bytes.
    bool exchange(Request &request, std::size_t maxAnswer, Clock::time_point doneBy, Answer *answer,
                  Failure *failure);
    void close();

private:
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
    template <class Start>
    boost::system::error_code await(boost::beast::tcp_stream &stream, Clock::time_point deadline,
                                    Start start);
    bool resolve(const std::string &host, const std::string &port, Clock::time_point deadline,
                 boost::asio::ip::tcp::resolver::results_type *endpoints, Failure *failure);
    bool resolveAndConnect(const std::string &host, const std::string &port,
                           Clock::time_point deadline, Failure *failure);
    bool tunnel(const Origin &origin, Clock::time_point deadline, Failure *failure);
    bool handshake(const Origin &origin, const std::string &caFile, Clock::time_point deadline,
                   Failure *failure);
    boost::beast::tcp_stream &lowest();

    boost::asio::io_context io_;
    std::unique_ptr<boost::beast::tcp_stream> plain_;
    std::unique_ptr<boost::asio::ssl::context> tlsContext_;
    std::unique_ptr<boost::beast::ssl_stream<boost::beast::tcp_stream>> secure_;
    boost::beast::flat_buffer buffer_;
    std::string openKey_;    // the origin and CA file of the open connection; "" when none
    bool loopback_ = false;  // the open connection's peer is on this machine
};

}  // namespace zclhttp

#endif
