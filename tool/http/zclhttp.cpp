// zclhttp.cpp - libzclhttp.so, zcl's HTTP transfers (httpplugin.h) on Boost.Beast and
// OpenSSL (channel.h), URLs read by Boost.URL: one POST at a time with a connect and a
// total time limit, no proxy unless the settings name one (http://[user:password@]host:port), the
// server's certificate always verified, no redirect followed, and an answer size cap. A
// connection refused or cut before any byte of the request went out is tried once more,
// since the server cannot have acted on that request; so is a kept connection the server
// closed before it answered. Its one export is zclHttpPlugin1.
//
// The plugin links libssl and libcrypto only (the C++ runtime is its own, as every zcl
// library's), so that a remote run loads two system libraries more than a local one.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>  // Boost.URL compiled into this library, its only user
#include <cctype>
#include <thread>

#include "channel.h"
#include "httpplugin.h"

namespace zcltool {
namespace {

using zclhttp::Channel;
using zclhttp::Clock;
using zclhttp::Origin;
namespace http = boost::beast::http;

// The port of a URL, or its scheme's when it names none; "" when it is no port.
std::string portOf(const boost::urls::url_view &url, bool tls) {
    if (!url.has_port() || url.port().empty()) return tls ? "443" : "80";
    const std::string port(url.port());
    const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
                            return std::isdigit(static_cast<unsigned char>(c));
                        });
    return digits && std::stol(port) > 0 && std::stol(port) <= 65535 ? port : "";
}

// The host to resolve: an IPv6 address without its brackets, a name decoded.
std::string addressOf(const boost::urls::url_view &url) {
    return url.host_type() == boost::urls::host_type::name ? std::string(url.host())
                                                           : std::string(url.host_address());
}

std::string lowered(boost::core::string_view text) {
    std::string out(text);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "Basic BASE64(USER:PASSWORD)", a proxy's login as Proxy-Authorization carries it.
std::string basicLogin(std::string userinfo) {
    std::string encoded(4 * ((userinfo.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&encoded[0]),
                                       reinterpret_cast<const unsigned char *>(userinfo.data()),
                                       static_cast<int>(userinfo.size()));
    OPENSSL_cleanse(&userinfo[0], userinfo.size());
    std::string login = "Basic " + encoded.substr(0, static_cast<std::size_t>(length));
    OPENSSL_cleanse(&encoded[0], encoded.size());
    return login;
}

// The proxy of ZCL_PROXY ("http://[USER:PASSWORD@]host:port", or without "http://") into
// `origin`.
bool readProxy(const std::string &proxy, Origin *origin, std::string *why) {
    if (proxy.empty()) return true;
    const std::string text = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed || lowered(parsed->scheme()) != "http" || parsed->encoded_host().empty()) {
        *why = "ZCL_PROXY is not an HTTP proxy such as http://proxy.example:3128";
        return false;
    }
    if (parsed->has_userinfo()) origin->proxyLogin = basicLogin(parsed->userinfo());
    origin->proxyHost = addressOf(*parsed);
    origin->proxyPort = parsed->has_port() ? portOf(*parsed, false) : "1080";
    if (origin->proxyPort.empty()) *why = "ZCL_PROXY names no port that can be";
    return !origin->proxyPort.empty();
}

// The server of `url` and the request's target there.
bool readOrigin(const std::string &url, const std::string &proxy, Origin *origin,
                std::string *target, std::string *why) {
    const auto parsed = boost::urls::parse_uri(url);
    const std::string scheme = parsed ? lowered(parsed->scheme()) : "";
    if (!parsed || (scheme != "https" && scheme != "http") || parsed->encoded_host().empty()) {
        *why = "it is no http or https URL";
        return false;
    }
    origin->tls = scheme == "https";
    origin->host = parsed->encoded_host();
    origin->address = addressOf(*parsed);
    origin->hostIsAddress = parsed->host_type() != boost::urls::host_type::name;
    origin->port = portOf(*parsed, origin->tls);
    if (origin->port.empty()) {
        *why = "it names no port that can be";
        return false;
    }
    origin->hostHeader =
        origin->host + (parsed->has_port() ? ":" + std::string(parsed->port()) : "");
    *target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query()) *target += "?" + std::string(parsed->encoded_query());
    if (!readProxy(proxy, origin, why)) return false;
    // Plain HTTP through a proxy names the whole URL.
    if (!origin->tls && !origin->proxyHost.empty())
        *target = "http://" + origin->hostHeader + *target;
    return true;
}

zclhttp::Request makeRequest(const Origin &origin, const std::string &target,
                             const char *contentType, const std::string &body,
                             const std::string &token) {
    zclhttp::Request request{http::verb::post, target, 11};
    request.set(http::field::host, origin.hostHeader);
    request.set(http::field::accept, "*/*");
    request.set(http::field::content_type, contentType);
    if (!origin.tls && !origin.proxyLogin.empty())
        request.set(http::field::proxy_authorization, origin.proxyLogin);
    if (!token.empty()) {
        std::string bearer = "Bearer " + token;
        request.set(http::field::authorization, bearer);  // its fields free it wiped
        OPENSSL_cleanse(&bearer[0], bearer.size());
    }
    request.body() = {body.data(), body.size()};
    request.prepare_payload();
    return request;
}

// One exchange: over the kept connection when it is open, else (or when the server had
// closed it before it took the request) over a new one.
bool exchangeOnce(Channel &channel, const Origin &origin, const HttpClient::Settings &settings,
                  zclhttp::Request &request, Clock::time_point doneBy, Channel::Answer *answer,
                  Channel::Failure *failure) {
    if (channel.isOpenTo(origin, settings.caFile)) {
        if (channel.exchange(request, settings.maxAnswer, doneBy, answer, failure)) return true;
        if (!failure->nothingReceived || failure->timedOut || failure->tooLarge) return false;
        *failure = Channel::Failure{};
    }
    const Clock::time_point connectBy =
        std::min(Clock::now() + std::chrono::seconds(settings.connectSeconds), doneBy);
    return channel.connect(origin, settings.caFile, connectBy, failure) &&
           channel.exchange(request, settings.maxAnswer, doneBy, answer, failure);
}

std::string describe(const Channel::Failure &failure, const HttpClient::Settings &settings) {
    if (!failure.timedOut) return failure.why;
    if (failure.connecting)
        return failure.why + " (no connection within " + std::to_string(settings.connectSeconds) +
               " s)";
    return failure.why + " (" + std::to_string(settings.totalSeconds) + " s, ZCL_TIMEOUT)";
}

HttpAnswer transfer(Channel &channel, const HttpClient::Settings &settings, const std::string &url,
                    const char *contentType, const std::string &body, const std::string &token) {
    HttpAnswer answer;
    Origin origin;
    std::string target, why;
    if (!readOrigin(url, settings.proxy, &origin, &target, &why)) {
        answer.error = "cannot reach " + url + ": " + why;
        return answer;
    }
    const Clock::time_point doneBy = Clock::now() + std::chrono::seconds(settings.totalSeconds);
    zclhttp::Request request = makeRequest(origin, target, contentType, body, token);
    Channel::Answer got;
    Channel::Failure failure;
    bool done = exchangeOnce(channel, origin, settings, request, doneBy, &got, &failure);
    if (!done && failure.refused) {
        // Once more, after a moment in which the server's other connections may end.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        failure = Channel::Failure{};
        done = exchangeOnce(channel, origin, settings, request, doneBy, &got, &failure);
    }
    if (done) {
        answer.transferred = true;
        answer.status = static_cast<long>(got.status);
        answer.body = std::move(got.body);
    } else if (failure.tooLarge) {
        answer.error = "the answer of " + url + " is larger than " +
                       std::to_string(settings.maxAnswer) + " bytes";
    } else {
        answer.error = "cannot reach " + url + ": " + describe(failure, settings);
    }
    return answer;
}

void *openHandle() { return new (std::nothrow) Channel(); }

void closeHandle(void *handle) { delete static_cast<Channel *>(handle); }

HttpAnswer post(void *handle, const HttpClient::Settings &settings, const std::string &url,
                const char *contentType, const std::string &body, const std::string &token) {
    Channel &channel = *static_cast<Channel *>(handle);
    try {
        return transfer(channel, settings, url, contentType, body, token);
    } catch (const std::exception &e) {
        channel.close();
        HttpAnswer answer;
        answer.error = "cannot reach " + url + ": " + e.what();
        return answer;
    }
}

UrlParts parseUrl(const std::string &url) {
    UrlParts parts;
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return parts;
    parts.scheme = lowered(parsed->scheme());
    parts.host = parsed->encoded_host();
    parts.path = parsed->encoded_path();
    parts.query = parsed->encoded_query();
    if (parsed->has_userinfo()) parts.user = parsed->encoded_userinfo();
    parts.parsed = !parsed->has_port() || !portOf(*parsed, false).empty();
    return parts;
}

// Filled by position, so the order has to follow the fields of HttpPlugin.
const HttpPlugin kPlugin{openHandle, closeHandle, post, parseUrl};

}  // namespace
}  // namespace zcltool

// The plugin's operations; zcl finds them by this name (ZCL_HTTP_PLUGIN_ENTRY).
extern "C" __attribute__((visibility("default"))) const zcltool::HttpPlugin *zclHttpPlugin1() {
    return &zcltool::kPlugin;
}
