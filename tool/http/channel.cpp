// channel.cpp - one HTTP/1.1 connection on Boost.Beast (channel.h). Each step is an
// asynchronous operation run to its end on the channel's own io_context, so that the
// stream's timer ends it at its deadline; the calls themselves are synchronous.
#include "channel.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

namespace zclhttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// An answer's header may take this much; its body is capped by the caller.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// How long a server on this machine may take to end the connection when zcl is done.
constexpr auto kClosingWait = std::chrono::milliseconds(100);

bool timedOut(const error_code &ec) { return ec == beast::error::timeout; }

// What the certificate check found, in the words zcl has always used for it.
std::string certificateProblem(long verifyResult, const std::string &host) {
    if (verifyResult == X509_V_ERR_HOSTNAME_MISMATCH ||
        verifyResult == X509_V_ERR_IP_ADDRESS_MISMATCH)
        return "SSL: no alternative certificate subject name matches target host name '" + host +
               "'";
    return std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verifyResult);
}

}  // namespace

std::string Origin::key() const {
    return std::string(tls ? "https " : "http ") + authority() + " " + proxyHost + ":" + proxyPort;
}

Channel::Channel() : io_(1) {}

// A server on this machine is given its moment to end the connection: once it has, it is
// done with every request of the connection (zcl-server has logged them), so a script that
// reads its log after zcl has exited finds them all. Over a network that would cost a
// round trip, so the connection is closed at once there.
Channel::~Channel() {
    if ((plain_ || secure_) && loopback_) {
        const int fd = lowest().socket().native_handle();
        const Clock::time_point end = Clock::now() + kClosingWait;
        shutdown(fd, SHUT_WR);
        char discarded[4096];
        for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
            pollfd readable{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
            if (poll(&readable, 1, static_cast<int>(left.count()) + 1) <= 0 ||
                recv(fd, discarded, sizeof discarded, 0) <= 0)
                break;
        }
    }
    close();
}

beast::tcp_stream &Channel::lowest() {
    return secure_ ? beast::get_lowest_layer(*secure_) : *plain_;
}

// Starts one operation with a completion handler `done(error_code, ...)` and runs it to
// its end, which is `deadline` at the latest (beast::error::timeout then).
template <class Start>
error_code Channel::await(beast::tcp_stream &stream, Clock::time_point deadline, Start start) {
    error_code result = asio::error::would_block;
    stream.expires_at(deadline);
    start([&result](error_code ec, auto &&...) { result = ec; });
    io_.restart();
    io_.run();
    return result;
}

bool Channel::isOpenTo(const Origin &origin, const std::string &caFile) {
    if (openKey_.empty() || openKey_ != origin.key() + " " + caFile) return false;
    // A kept connection with bytes waiting (the server's end, or anything it should not
    // have sent) is not used again.
    pollfd idle{lowest().socket().native_handle(), POLLIN, 0};
    if (buffer_.size() == 0 && poll(&idle, 1, 0) == 0) return true;
    close();
    return false;
}

bool Channel::resolve(const std::string &host, const std::string &port, Clock::time_point deadline,
                      tcp::resolver::results_type *endpoints, Failure *failure) {
    tcp::resolver resolver(io_);
    error_code ec;
    // An address needs no lookup, nor the resolver's thread.
    *endpoints = resolver.resolve(host, port,
                                  tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
    if (!ec) return true;
    ec = asio::error::would_block;
    resolver.async_resolve(host, port, [&](error_code e, tcp::resolver::results_type found) {
        ec = e;
        *endpoints = std::move(found);
    });
    io_.restart();
    io_.run_until(deadline);
    if (ec == asio::error::would_block) {
        resolver.cancel();
        io_.restart();
        io_.run();
        failure->timedOut = true;
        failure->why = "timed out resolving " + host;
        return false;
    }
    if (ec) failure->why = "cannot resolve " + host + ": " + ec.message();
    return !ec;
}

bool Channel::resolveAndConnect(const std::string &host, const std::string &port,
                                Clock::time_point deadline, Failure *failure) {
    failure->connecting = true;
    tcp::resolver::results_type endpoints;
    if (!resolve(host, port, deadline, &endpoints, failure)) return false;
    plain_ = std::make_unique<beast::tcp_stream>(io_);
    error_code ec = await(*plain_, deadline, [&](auto done) {
        plain_->async_connect(endpoints, [done](error_code e, const tcp::endpoint &) { done(e); });
    });
    if (!ec) {
        // A request's head and body are TLS records of their own: neither waits for the
        // other's acknowledgement.
        plain_->socket().set_option(tcp::no_delay(true), ec);
        return true;
    }
    failure->timedOut = timedOut(ec);
    failure->refused = !failure->timedOut;
    failure->why = failure->timedOut
                       ? "timed out connecting to " + host + " port " + port
                       : "cannot connect to " + host + " port " + port + ": " + ec.message();
    return false;
}

// Through the proxy, a tunnel to the server (CONNECT host:port).
bool Channel::tunnel(const Origin &origin, Clock::time_point deadline, Failure *failure) {
    http::request<http::empty_body, Fields> connect{http::verb::connect, origin.authority(), 11};
    connect.set(http::field::host, origin.authority());
    if (!origin.proxyLogin.empty())
        connect.set(http::field::proxy_authorization, origin.proxyLogin);
    error_code ec = await(*plain_, deadline, [&](auto done) {
        http::async_write(*plain_, connect, [done](error_code e, std::size_t) { done(e); });
    });
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // an answer to CONNECT has no body
    if (!ec)
        ec = await(*plain_, deadline, [&](auto done) {
            http::async_read(*plain_, buffer_, answer,
                             [done](error_code e, std::size_t) { done(e); });
        });
    const std::string proxy = "the proxy " + origin.proxyHost + ":" + origin.proxyPort;
    failure->timedOut = timedOut(ec);
    if (ec) {
        failure->why = failure->timedOut ? proxy + " timed out" : proxy + ": " + ec.message();
        return false;
    }
    const unsigned status = answer.get().result_int();
    buffer_.consume(buffer_.size());  // the tunnel's bytes from here on are the server's
    if (status / 100 == 2) return true;
    failure->why =
        proxy + " answered HTTP " + std::to_string(status) + " to CONNECT " + origin.authority();
    return false;
}

bool Channel::handshake(const Origin &origin, const std::string &caFile, Clock::time_point deadline,
                        Failure *failure) {
    tlsContext_ = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ec;
    tlsContext_->set_verify_mode(ssl::verify_peer, ec);
    SSL_CTX_set_min_proto_version(tlsContext_->native_handle(), TLS1_2_VERSION);
    if (!caFile.empty()) {
        tlsContext_->load_verify_file(caFile, ec);
        if (ec) {
            failure->why = "error setting certificate file: " + caFile;
            return false;
        }
    } else {
        tlsContext_->set_default_verify_paths(ec);
    }
    secure_ =
        std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(*plain_), *tlsContext_);
    plain_.reset();
    SSL *tls = secure_->native_handle();
    X509_VERIFY_PARAM *check = SSL_get0_param(tls);
    if (origin.hostIsAddress) {
        X509_VERIFY_PARAM_set1_ip_asc(check, origin.address.c_str());
    } else {
        SSL_set_tlsext_host_name(tls, origin.address.c_str());
        X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(check, origin.address.c_str(), 0);
    }
    ec = await(lowest(), deadline,
               [&](auto done) { secure_->async_handshake(ssl::stream_base::client, done); });
    if (!ec) return true;
    const long verified = SSL_get_verify_result(tls);
    failure->timedOut = timedOut(ec);
    if (verified != X509_V_OK) {
        failure->why = certificateProblem(verified, origin.address);
    } else if (failure->timedOut) {
        failure->why = "timed out in the TLS handshake with " + origin.address;
    } else {
        // Cut or refused before the handshake ended: no byte of the request went out.
        failure->refused = true;
        failure->why = "the TLS handshake with " + origin.address + " failed: " + ec.message();
    }
    return false;
}

bool Channel::connect(const Origin &origin, const std::string &caFile, Clock::time_point connectBy,
                      Failure *failure) {
    close();
    const bool proxied = !origin.proxyHost.empty();
    const bool made =
        proxied ? resolveAndConnect(origin.proxyHost, origin.proxyPort, connectBy, failure)
                : resolveAndConnect(origin.address, origin.port, connectBy, failure);
    if (!made || (proxied && origin.tls && !tunnel(origin, connectBy, failure)) ||
        (origin.tls && !handshake(origin, caFile, connectBy, failure))) {
        failure->nothingSent = failure->nothingReceived = true;
        close();
        return false;
    }
    failure->connecting = false;
    openKey_ = origin.key() + " " + caFile;
    error_code ec;
    loopback_ = lowest().socket().remote_endpoint(ec).address().is_loopback() && !ec;
    return true;
}

bool Channel::exchange(Request &request, std::size_t maxAnswer, Clock::time_point doneBy,
                       Answer *answer, Failure *failure) {
    std::size_t sent = 0;
    auto send = [&](auto &stream) {
        return await(lowest(), doneBy, [&](auto done) {
            http::async_write(stream, request, [&sent, done](error_code e, std::size_t n) {
                sent = n;
                done(e);
            });
        });
    };
    error_code ec = secure_ ? send(*secure_) : send(*plain_);
    http::response_parser<http::string_body> parser;
    parser.body_limit(maxAnswer);
    parser.header_limit(kHeaderLimit);
    auto receive = [&](auto &stream) {
        return await(lowest(), doneBy, [&](auto done) {
            http::async_read(stream, buffer_, parser,
                             [done](error_code e, std::size_t) { done(e); });
        });
    };
    if (!ec) ec = secure_ ? receive(*secure_) : receive(*plain_);
    if (ec) {
        failure->timedOut = timedOut(ec);
        failure->nothingSent = sent == 0;
        failure->refused = sent == 0 && !failure->timedOut;
        failure->nothingReceived = !parser.got_some();
        failure->tooLarge = ec == http::error::body_limit;
        failure->why = failure->timedOut ? "timed out waiting for the answer" : ec.message();
        close();
        return false;
    }
    answer->status = parser.get().result_int();
    answer->body = std::move(parser.get().body());
    if (!parser.get().keep_alive()) close();
    return true;
}

void Channel::close() {
    if (plain_ || secure_) {
        error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().socket().close(ignored);
    }
    secure_.reset();
    plain_.reset();
    tlsContext_.reset();
    buffer_.clear();
    openKey_.clear();
}

}  // namespace zclhttp
