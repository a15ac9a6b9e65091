// httpplugin.h - what zcl's HTTP client (httpclient.cpp) asks of libzclhttp.so, the
// plugin that makes the transfers (Boost.Beast on OpenSSL). zcl loads the plugin on its
// first call to a remote server only, so a run over the local store loads no network
// library.
//
//   const HttpPlugin *plugin = zclHttpPlugin1();     // the one export of libzclhttp.so
//   void *handle = plugin->open();                   // null when none can be made
//   HttpAnswer a = plugin->post(handle, settings, url, "application/json", "{}", token);
//   plugin->close(handle);
//
// Both sides come from one build: the entry's name carries the interface version, so a
// plugin of another version is refused by name.
#ifndef ZCL_TOOL_HTTPPLUGIN_H
#define ZCL_TOOL_HTTPPLUGIN_H

#include <string>

#include "httpclient.h"

namespace zcltool {

// The parts of a URL (the host of an IPv6 address in brackets); `parsed` is false when it
// is none.
struct UrlParts {
    std::string scheme, host, path, query, user;
    bool parsed = false;
};

struct HttpPlugin {
    // A transfer handle that keeps its connection between posts; null when none can be
    // made. The caller releases it with `close`.
    void *(*open)();
    void (*close)(void *handle);
    // As HttpClient::post, through `handle` (not null).
    HttpAnswer (*post)(void *handle, const HttpClient::Settings &settings, const std::string &url,
                       const char *contentType, const std::string &body, const std::string &token);
    UrlParts (*parseUrl)(const std::string &url);
};

}  // namespace zcltool

#define ZCL_HTTP_PLUGIN_FILE "libzclhttp.so"
#define ZCL_HTTP_PLUGIN_ENTRY "zclHttpPlugin1"

#endif
