// httpclient.h - zcl's HTTP client for zcl-server: one POST at a time with a connect and a
// total time limit, no proxy unless ZCL_PROXY names one, the server's certificate always
// verified (against ZCL_CA_FILE, or the CA file of the session, or the system's CAs), and
// an answer size cap. The transfers are made by the plugin libzclhttp.so (httpplugin.h),
// loaded on the first use; when it cannot be, every call fails saying so.
//
//   HttpClient client(HttpClient::Settings::fromEnvironment());
//   HttpAnswer a = client.post("https://zcl.example:8443/api/whoami", "application/json",
//                              "{}", token);
//   if (!a.transferred) ... a.error says why ...   else a.status, a.body
#ifndef ZCL_TOOL_HTTPCLIENT_H
#define ZCL_TOOL_HTTPCLIENT_H

#include <string>

namespace zcltool {

struct HttpAnswer {
    bool transferred = false;  // false: no HTTP answer came (error says why)
    long status = 0;
    std::string body, error;
};

class HttpClient {
public:
    struct Settings {
        long connectSeconds = 10;
        long totalSeconds = 120;  // ZCL_TIMEOUT
        std::string proxy;        // ZCL_PROXY; empty: none, whatever the environment says
        std::string caFile;       // ZCL_CA_FILE, else the session's
        std::size_t maxAnswer = 0;
        // The settings above from the environment, `caFile` when ZCL_CA_FILE is unset.
        static Settings fromEnvironment(const std::string &caFile = "");
    };
    explicit HttpClient(Settings settings);
    ~HttpClient();
    // POSTs `body` to `url` with "Authorization: Bearer TOKEN" when `token` is given.
    // Calls one after the other reuse the connection when the server keeps it open.
    HttpAnswer post(const std::string &url, const char *contentType, const std::string &body,
                    const std::string &token) const;

private:
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;
    Settings settings_;
    void *handle_ = nullptr;  // the plugin's transfer handle, kept for its connection
};

// "" when `url` is one zcl may use: http or https with a host and nothing past the port
// but an optional "/"; plain http to a loopback host only. Otherwise why not.
std::string checkServerUrl(const std::string &url);
// `url` without a trailing '/'.
std::string normalizedServerUrl(const std::string &url);

}  // namespace zcltool

#endif
