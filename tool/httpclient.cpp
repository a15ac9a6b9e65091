// httpclient.cpp - HttpClient on libcurl (httpclient.h).
#include "httpclient.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "zclresponse.h"
#include "zclwire.h"

namespace zcltool {
namespace {

// Runs libcurl's process-wide setup once, however many clients and URL checks ask for it; a second
// thread arriving meanwhile waits until it is done.
void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared by post and collect for one transfer. The overflow flag is needed because libcurl reports
// a refused chunk only as a general write error.
struct Sink {
    std::string *body;
    std::size_t cap;
    bool overflow = false;
};

// libcurl calls this for each piece of the body and takes a return value other than n as failure.
// A chunk is kept whole or not at all: with a cap of 100 and 90 bytes held, 10 more fit, while 11
// end the transfer.
std::size_t collect(char *data, std::size_t size, std::size_t count, void *context) {
    auto *sink = static_cast<Sink *>(context);
    const std::size_t n = size * count;
    if (sink->body->size() + n > sink->cap) {
        sink->overflow = true;
        return 0;  // stops the transfer
    }
    sink->body->append(data, n);
    return n;
}

// An unset variable and an empty one look the same to the callers.
std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

struct UrlParts {
    std::string scheme, host, path, query, user;
    bool parsed = false;
};

UrlParts parseUrl(const std::string &url) {
    UrlParts parts;
    std::unique_ptr<CURLU, void (*)(CURLU *)> handle(curl_url(), curl_url_cleanup);
    // With flags 0 libcurl supplies no default scheme, so a bare host name fails here and parsed
    // stays false.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return parts;
    // A part the URL lacks leaves its string empty. The value is libcurl's allocation, hence
    // curl_free, which accepts null.
    auto get = [&](CURLUPart part, std::string *into) {
        char *value = nullptr;
        if (curl_url_get(handle.get(), part, &value, 0) == CURLUE_OK && value) *into = value;
        curl_free(value);
    };
    get(CURLUPART_SCHEME, &parts.scheme);
    get(CURLUPART_HOST, &parts.host);
    get(CURLUPART_PATH, &parts.path);
    get(CURLUPART_QUERY, &parts.query);
    get(CURLUPART_USER, &parts.user);
    parts.parsed = true;
    return parts;
}

}  // namespace

HttpClient::Settings HttpClient::Settings::fromEnvironment(const std::string &caFile) {
    Settings s;
    const std::string timeout = environment("ZCL_TIMEOUT");
    // Text without a leading number gives 0, so it keeps the default total, as do -5 and 3601;
    // "90s" counts as 90.
    const long seconds = std::strtol(timeout.c_str(), nullptr, 10);
    if (seconds > 0 && seconds <= 3600) s.totalSeconds = seconds;
    s.proxy = environment("ZCL_PROXY");
    s.caFile = environment("ZCL_CA_FILE");
    // The environment's CA file wins over the caller's.
    if (s.caFile.empty()) s.caFile = caFile;
    s.maxAnswer = ZCL_RESPONSE_MAX_BYTES + 64 * 1024;
    return s;
}

HttpClient::HttpClient(Settings settings) : settings_(std::move(settings)) {
    initCurl();
    // A null handle is not reported here; post checks for it and returns an error.
    curl_ = curl_easy_init();
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL *>(curl_)); }

HttpAnswer HttpClient::post(const std::string &url, const char *contentType,
                            const std::string &body, const std::string &token) const {
    HttpAnswer answer;
    CURL *c = static_cast<CURL *>(curl_);
    if (!c) {
        answer.error = "cannot start the HTTP client";
        return answer;
    }
    // Drops the options of the previous post, whose pointers led to that call's locals, but keeps
    // live connections for reuse.
    curl_easy_reset(c);
    char error[CURL_ERROR_SIZE] = "";
    // A maxAnswer of 0 means the default cap, not unlimited. Bytes go straight into answer.body,
    // which is why the failure paths below clear it.
    Sink sink{&answer.body, settings_.maxAnswer ? settings_.maxAnswer : ZCL_RESPONSE_MAX_BYTES};
    std::string typeHeader = std::string("Content-Type: ") + contentType;
    std::string authHeader = "Authorization: Bearer " + token;
    curl_slist *headers = curl_slist_append(nullptr, typeHeader.c_str());
    if (!token.empty()) headers = curl_slist_append(headers, authHeader.c_str());
    // A header name with no value removes that header, so libcurl does not hold a larger body back
    // waiting for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, void (*)(curl_slist *)> headerList(headers, curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which would be unsuitable in a threaded
    // process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, settings_.connectSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, settings_.totalSeconds);
    curl_easy_setopt(c, CURLOPT_PROXY, settings_.proxy.c_str());  // "": no proxy at all
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings_.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying, so body must outlive the transfer. The explicit
    // size below lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    const CURLcode rc = curl_easy_perform(c);
    // The token is in the header list only; wipe the copy before it is freed.
    std::fill(authHeader.begin(), authHeader.end(), '\0');
    // Tested before rc, since a stop by collect also makes rc an error and would otherwise be
    // reported as an unreachable server.
    if (sink.overflow) {
        answer.error =
            "the answer of " + url + " is larger than " + std::to_string(sink.cap) + " bytes";
        answer.body.clear();
        return answer;
    }
    if (rc != CURLE_OK) {
        answer.error = "cannot reach " + url + ": " + (error[0] ? error : curl_easy_strerror(rc));
        answer.body.clear();
        return answer;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    // Set for any HTTP status, 404 or 500 included; the caller must look at status too.
    answer.transferred = true;
    return answer;
}

// Returns "" for an acceptable URL, otherwise a phrase saying what is wrong with it.
std::string checkServerUrl(const std::string &url) {
    initCurl();
    const UrlParts parts = parseUrl(url);
    if (!parts.parsed || parts.host.empty()) return "it is not a URL such as https://host:8443";
    if (parts.scheme != "https" && parts.scheme != "http") return "it is neither https nor http";
    if (!parts.user.empty()) return "it holds a user name; log in with zcl login --user NAME";
    // A lone "/" passes because libcurl reports that path even when the URL has none.
    if ((parts.path != "/" && !parts.path.empty()) || !parts.query.empty())
        return "it names a path; give the server's address only (https://host:port)";
    if (parts.scheme == "http" && !zclwire::isLoopbackHost(parts.host))
        return "plain http is allowed to a loopback address only (127.0.0.1, ::1, localhost); "
               "use https";
    return "";
}

std::string normalizedServerUrl(const std::string &url) {
    std::string out = url;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace zcltool
