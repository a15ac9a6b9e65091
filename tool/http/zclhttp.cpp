// zclhttp.cpp - libzclhttp.so, zcl's HTTP transfers on libcurl (httpplugin.h): one POST
// at a time with a connect and a total time limit, no proxy unless the settings name one,
// the server's certificate always verified, and an answer size cap. A connection refused
// or reset before any byte of the request's body went out is tried once more, since the
// server cannot have acted on that request. Its one export is zclHttpPlugin1.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "httpplugin.h"

namespace zcltool {
namespace {

void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::string *body;
    std::size_t cap;
    bool overflow = false;
};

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

// True when the transfer that ended with `rc` failed at the connection before any byte of
// the body was sent and any byte of an answer came: a server that refused the connection,
// or reset it at its start (as one at its limit of connections does).
bool refusedBeforeSending(CURL *c, CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            break;
        default:
            return false;
    }
    curl_off_t sent = 0;
    long answered = 0;
    return curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent == 0 &&
           curl_easy_getinfo(c, CURLINFO_HEADER_SIZE, &answered) == CURLE_OK && answered == 0;
}

void *openHandle() {
    initCurl();
    return curl_easy_init();
}

void closeHandle(void *handle) { curl_easy_cleanup(static_cast<CURL *>(handle)); }

HttpAnswer post(void *handle, const HttpClient::Settings &settings, const std::string &url,
                const char *contentType, const std::string &body, const std::string &token) {
    HttpAnswer answer;
    CURL *c = static_cast<CURL *>(handle);
    curl_easy_reset(c);
    char error[CURL_ERROR_SIZE] = "";
    Sink sink{&answer.body, settings.maxAnswer};
    std::string typeHeader = std::string("Content-Type: ") + contentType;
    std::string authHeader = "Authorization: Bearer " + token;
    curl_slist *headers = curl_slist_append(nullptr, typeHeader.c_str());
    if (!token.empty()) headers = curl_slist_append(headers, authHeader.c_str());
    headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, void (*)(curl_slist *)> headerList(headers, curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, settings.connectSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, settings.totalSeconds);
    curl_easy_setopt(c, CURLOPT_PROXY, settings.proxy.c_str());  // "": no proxy at all
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK && !sink.overflow && refusedBeforeSending(c, rc)) {
        // Once more, after a moment in which the server's other connections may end.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        error[0] = '\0';
        rc = curl_easy_perform(c);
    }
    // The token is in the header list only; wipe the copy before it is freed.
    std::fill(authHeader.begin(), authHeader.end(), '\0');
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
    answer.transferred = true;
    return answer;
}

UrlParts parseUrl(const std::string &url) {
    initCurl();
    UrlParts parts;
    std::unique_ptr<CURLU, void (*)(CURLU *)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return parts;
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

const HttpPlugin kPlugin{openHandle, closeHandle, post, parseUrl};

}  // namespace
}  // namespace zcltool

// The plugin's operations; zcl finds them by this name (ZCL_HTTP_PLUGIN_ENTRY).
extern "C" __attribute__((visibility("default"))) const zcltool::HttpPlugin *zclHttpPlugin1() {
    return &zcltool::kPlugin;
}
