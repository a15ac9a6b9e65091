// sessionfile.cpp - the session file and the pinned server keys (sessionfile.h).
#include "sessionfile.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "httpclient.h"
#include "qarcry.h"

namespace zcltool {
namespace {

using nlohmann::json;

// Keeps two JSON files in one per-user folder: the login session with its token, and a map from
// server to pinned key. Reads go through readJson, and writes through writeJson, which replaces
// the file as a whole. chooseServer then weighs the saved session against ZCL_SERVER.
std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

std::string knownServersPath() {
    const std::string folder = configFolder();
    return folder.empty() ? "" : folder + "/known_servers";
}

// A file that cannot be opened leaves `*why` untouched, while one that is no JSON object sets it;
// a caller that passes an empty string can tell the two apart.
std::optional<json> readJson(const std::string &path, std::string *why) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return std::nullopt;
    std::string text;
    char block[4096];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;)
        text.append(block, got);
    std::fclose(file);
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        if (why) *why = path + " is not a JSON object";
        return std::nullopt;
    }
    return document;
}

// Writes `document` to `path` with mode 0600 through a new file renamed into place.
bool writeJson(const std::string &path, const json &document, std::string *why) {
    const std::string folder = configFolder();
    if (folder.empty()) {
        *why = "no place for it: set XDG_CONFIG_HOME or HOME";
        return false;
    }
    // For "/home/u/.config/zcl" this is "/home/u/.config". Its mkdir may fail unchecked, since the
    // folder's own mkdir next reports a parent that is still absent.
    const std::string parent = folder.substr(0, folder.rfind('/'));
    if (!parent.empty()) mkdir(parent.c_str(), 0700);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot create " + folder + ": " + std::strerror(errno);
        return false;
    }
    const std::string temporary = path + ".new";
    // A leftover from an interrupted write would make O_EXCL fail below.
    unlink(temporary.c_str());
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *why = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = document.dump(2) + "\n";
    // The umask can take bits from the mode given to open, so fchmod sets it exactly. fsync comes
    // before the rename so that a crash does not put an incomplete file under the final name.
    const bool written = fchmod(fd, 0600) == 0 &&
                         write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         fsync(fd) == 0;
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        *why = "cannot write " + path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string configFolder() {
    const std::string config = environment("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME such as "conf" is passed over and HOME decides.
    if (!config.empty() && config[0] == '/') return config + "/zcl";
    const std::string home = environment("HOME");
    return home.empty() ? "" : home + "/.config/zcl";
}

std::string sessionPath() {
    const std::string folder = configFolder();
    return folder.empty() ? "" : folder + "/session";
}

std::optional<SessionFile> readSession(std::string *why) {
    const std::string path = sessionPath();
    if (path.empty()) return std::nullopt;
    const std::optional<json> document = readJson(path, why);
    if (!document) return std::nullopt;
    SessionFile s;
    // A missing or non-string member reads as "", so only server and token, tested below, are
    // required.
    auto text = [&](const char *name) {
        const auto it = document->find(name);
        return it != document->end() && it->is_string() ? it->get<std::string>() : "";
    };
    s.server = text("server");
    s.user = text("user");
    s.token = text("token");
    s.serverKey = text("serverKey");
    s.caFile = text("caFile");
    if (s.server.empty() || s.token.empty()) {
        if (why) *why = path + " holds no server and token";
        return std::nullopt;
    }
    return s;
}

bool writeSession(const SessionFile &s, std::string *why) {
    json document = {
        {"server", s.server}, {"user", s.user}, {"token", s.token}, {"serverKey", s.serverKey}};
    if (!s.caFile.empty()) document["caFile"] = s.caFile;
    return writeJson(sessionPath(), document, why);
}

bool removeSession(std::string *why) {
    const std::string path = sessionPath();
    // No folder or no file counts as removed, so a repeated call succeeds.
    if (path.empty() || unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    *why = "cannot delete " + path + ": " + std::strerror(errno);
    return false;
}

std::string pinnedKey(const std::string &server) {
    const std::optional<json> known = readJson(knownServersPath(), nullptr);
    if (!known) return "";
    const auto it = known->find(server);
    return it != known->end() && it->is_string() ? it->get<std::string>() : "";
}

bool pinKey(const std::string &server, const std::string &key, std::string *why) {
    json known = readJson(knownServersPath(), nullptr).value_or(json::object());
    // Replaces an earlier pin of this server. Lookup is by exact string, so pinnedKey needs the
    // same spelling.
    known[server] = key;
    return writeJson(knownServersPath(), known, why);
}

bool decodeServerKey(const std::string &text, unsigned char *key) {
    std::size_t length = 0;
    // sodium_init returns 1 when already initialised, hence >= 0. Decoding rejects text too long
    // for `key` but accepts shorter text, which the length test refuses.
    return sodium_init() >= 0 &&
           sodium_base642bin(key, CRY_PUBLIC_KEY_BYTES, text.data(), text.size(), nullptr, &length,
                             nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
           length == CRY_PUBLIC_KEY_BYTES;
}

ServerChoice chooseServer() {
    ServerChoice choice;
    std::optional<SessionFile> session = readSession();
    choice.url = normalizedServerUrl(environment("ZCL_SERVER"));
    if (choice.url.empty() && session) choice.url = normalizedServerUrl(session->server);
    // The session goes along only when its server, normalized, equals the chosen one; with
    // ZCL_SERVER naming another server the token stays out of the choice.
    if (session && normalizedServerUrl(session->server) == choice.url) choice.session = session;
    return choice;
}

}  // namespace zcltool
