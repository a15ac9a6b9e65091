// httpclient.cpp - HttpClient (httpclient.h) over libzclhttp.so (httpplugin.h), loaded
// from the project's library folders on first use.
#include "httpclient.h"

#include <dlfcn.h>

#include <cstdlib>

#include "httpplugin.h"
#include "loader.h"
#include "zclresponse.h"
#include "zclwire.h"

namespace zcltool {
namespace {

// An unset variable and one set to nothing both read as "", so callers test for emptiness alone.
std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

struct LoadedPlugin {
    const HttpPlugin *plugin = nullptr;
    std::string why;  // when plugin is null
};

// The plugin of the first library folder that holds a working one; it stays loaded.
LoadedPlugin loadPlugin() {
    LoadedPlugin loaded;
    std::string errors;
    for (const std::string &folder : libraryFolders()) {
        const std::string path = folder + "/" ZCL_HTTP_PLUGIN_FILE;
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        // dlerror is read right after the failed dlopen, before another dl call can replace its
        // text. When the library opens but lacks the entry, `error` stays null and the message
        // below names the missing entry instead.
        const char *error = handle ? nullptr : dlerror();
        auto entry =
            handle ? reinterpret_cast<const HttpPlugin *(*)()>(dlsym(handle, ZCL_HTTP_PLUGIN_ENTRY))
                   : nullptr;
        // The handle is deliberately left open on success, because the function pointers in the
        // plugin's table point into the loaded library. Errors gathered from earlier folders are
        // dropped.
        if (entry) {
            loaded.plugin = entry();
            return loaded;
        }
        if (handle) dlclose(handle);
        errors += std::string(errors.empty() ? "" : "; ") +
                  (error ? error : path + " offers no " ZCL_HTTP_PLUGIN_ENTRY);
    }
    // Each folder that fails adds its text, so no text here means that libraryFolders() named no
    // folder.
    if (errors.empty()) errors = "the folder of the zcl executable is unknown";
    loaded.why = "zcl's HTTP client " ZCL_HTTP_PLUGIN_FILE " cannot be loaded (" + errors +
                 "); reinstall zcl, or rebuild it (cmake --build build)";
    return loaded;
}

const LoadedPlugin &plugin() {
    // The static makes one attempt per process and keeps a failure too, so later calls report the
    // same reason without searching again.
    static const LoadedPlugin loaded = loadPlugin();
    return loaded;
}

}  // namespace

HttpClient::Settings HttpClient::Settings::fromEnvironment(const std::string &caFile) {
    Settings s;
    const std::string timeout = environment("ZCL_TIMEOUT");
    const long seconds = std::strtol(timeout.c_str(), nullptr, 10);
    // strtol gives 0 for an empty or non-numeric text, so the default stays. "30" gives 30
    // seconds, while "7200" is out of range and leaves 120.
    if (seconds > 0 && seconds <= 3600) s.totalSeconds = seconds;
    s.proxy = environment("ZCL_PROXY");
    s.caFile = environment("ZCL_CA_FILE");
    if (s.caFile.empty()) s.caFile = caFile;
    s.maxAnswer = ZCL_RESPONSE_MAX_BYTES + 64 * 1024;
    return s;
}

HttpClient::HttpClient(Settings settings) : settings_(std::move(settings)) {
    if (!settings_.maxAnswer) settings_.maxAnswer = ZCL_RESPONSE_MAX_BYTES;
    if (const HttpPlugin *p = plugin().plugin) handle_ = p->open();
}

HttpClient::~HttpClient() {
    // A handle exists only when the plugin loaded, so the plugin pointer needs no test here.
    if (handle_) plugin().plugin->close(handle_);
}

HttpAnswer HttpClient::post(const std::string &url, const char *contentType,
                            const std::string &body, const std::string &token) const {
    if (!handle_) {
        HttpAnswer answer;
        // Without a handle either the plugin did not load, and its reason is given, or its open()
        // returned null.
        answer.error = plugin().plugin ? "cannot start the HTTP client" : plugin().why;
        return answer;
    }
    return plugin().plugin->post(handle_, settings_, url, contentType, body, token);
}

std::string checkServerUrl(const std::string &url) {
    // Parsing is the plugin's work, so a plugin that cannot load shows up here as the reason to
    // refuse the URL.
    if (!plugin().plugin) return plugin().why;
    const UrlParts parts = plugin().plugin->parseUrl(url);
    if (!parts.parsed || parts.host.empty()) return "it is not a URL such as https://host:8443";
    if (parts.scheme != "https" && parts.scheme != "http") return "it is neither https nor http";
    if (!parts.user.empty()) return "it holds a user name; log in with zcl login --user NAME";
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
