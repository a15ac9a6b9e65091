// http.cpp - the agent's POSTs on libcurl (agent.h): JSON bodies, a total time limit, the
// server's certificate verified (the CA file of the enrollment, else the system's), no
// proxy, the Retry-After header read, and one connection kept open between them.
//
//   zclagent::Answer a = zclagent::post(url, body, "Bearer zcla1.SIG", {caFile, 200, {}});
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agent.h"

namespace zclagent {
namespace {

constexpr std::size_t kMaxAnswer = 64 << 20;

struct Transfer {
    std::string body;
    long retryAfter = -1;
    const HttpOptions *options;
    bool stopped = false;
};

size_t onBody(char *data, size_t size, size_t count, void *user) {
    auto *t = static_cast<Transfer *>(user);
    if (t->body.size() + size * count > kMaxAnswer) return 0;
    t->body.append(data, size * count);
    return size * count;
}

size_t onHeader(char *data, size_t size, size_t count, void *user) {
    auto *t = static_cast<Transfer *>(user);
    const std::string line(data, size * count);
    constexpr char kName[] = "retry-after:";
    if (line.size() > std::strlen(kName) &&
        strncasecmp(line.c_str(), kName, std::strlen(kName)) == 0)
        t->retryAfter = std::strtol(line.c_str() + std::strlen(kName), nullptr, 10);
    return size * count;
}

int onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *t = static_cast<Transfer *>(user);
    if (t->options->stop && t->options->stop()) {
        t->stopped = true;
        return 1;
    }
    return 0;
}

}  // namespace

Answer post(const std::string &url, const std::string &body, const std::string &authorization,
            const HttpOptions &options) {
    static std::once_flag started;
    std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Answer answer;
    // One handle for the process, so that its connection is kept from check-in to
    // check-in: the server counts it as an agent's once its first one is checked.
    static CURL *const curl = curl_easy_init();
    if (!curl) {
        answer.error = "libcurl cannot start";
        return answer;
    }
    Transfer transfer;
    transfer.options = &options;
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    const std::string auth = "Authorization: " + authorization;
    if (!authorization.empty()) headers = curl_slist_append(headers, auth.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.totalSeconds);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
        answer.transferred = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        answer.body = std::move(transfer.body);
        answer.retryAfter = transfer.retryAfter;
    } else {
        answer.error = transfer.stopped ? "stopped" : curl_easy_strerror(rc);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    return answer;
}

}  // namespace zclagent
