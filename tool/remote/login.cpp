// login.cpp - zcl login and zcl logout: a session with a zcl-server, kept in the session
// file, and the server's public key pinned at the first login. The key is fetched and
// compared before the password is asked, and the password travels sealed to it: a server
// without the pinned key's secret half learns nothing of it.
//
//   zcl login --server https://zcl.example:8443 --user alice     (password asked)
//   echo "$PASSWORD" | zcl login --server http://127.0.0.1:8080
//   zcl logout
//
// Exit statuses: 0 done, 1 usage, 2 refused (wrong user or password, too many failed
// logins, a user without a role, a changed server key), 3 the server could not be reached or the
// session file not written, 4 logout without a session.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "group.h"
#include "httpclient.h"
#include "options.h"
#include "qarcry.h"
#include "remote.h"
#include "secretinput.h"
#include "sessionfile.h"
#include "tool.h"
#include "zclrules.h"

namespace zcltool {
namespace {

constexpr int kExitRefused = 2;

// The server to log in to: --server, else ZCL_SERVER, else that of the session file.
std::string serverToUse(const Options &options) {
    if (options.has("server")) return normalizedServerUrl(options.value("server"));
    return chooseServer().url;
}

// `file` as an absolute path, so that a later command in another folder reads the same.
std::string absolutePath(const std::string &file) {
    if (file.empty() || file[0] == '/') return file;
    char *folder = getcwd(nullptr, 0);
    const std::string path = folder ? std::string(folder) + "/" + file : file;
    std::free(folder);
    return path;
}

// The server's public key, fetched before any password is sent, in `*key`: -1 when it is
// the one pinned at the first login (or none is pinned yet), else the exit status after a
// message.
int fetchServerKey(const std::string &command, const RemoteApi &api, std::string *key) {
    const ApiResult answer = api.call("serverKey", nlohmann::json::object());
    if (!answer.ok) {
        std::fprintf(stderr, "%s: %s\n", command.c_str(), answer.error.c_str());
        return kExitToolFailure;
    }
    *key = answer.result.value("serverKey", "");
    unsigned char bytes[CRY_PUBLIC_KEY_BYTES];
    if (!decodeServerKey(*key, bytes)) {
        std::fprintf(stderr, "%s: %s shows no valid public key\n", command.c_str(),
                     api.url().c_str());
        return kExitToolFailure;
    }
    const std::string pinned = pinnedKey(api.url());
    if (pinned.empty() || pinned == *key) return -1;
    std::fprintf(stderr,
                 "%s: the public key of %s has CHANGED since the first login (pinned %s, now "
                 "%s). Somebody may be impersonating the server. If the server's key was "
                 "replaced on purpose, remove its line from %s/known_servers and log in again. "
                 "No password was sent.\n",
                 command.c_str(), api.url().c_str(), pinned.c_str(), key->c_str(),
                 configFolder().c_str());
    return kExitRefused;
}

// `password` sealed to the server's `key` (base64), as the server's login opens it; "" when
// it cannot be.
std::string sealedTo(const std::string &key, std::string &password) {
    unsigned char bytes[CRY_PUBLIC_KEY_BYTES];
    char *sealed = nullptr;
    int length = 0;
    if (!decodeServerKey(key, bytes) || CRY_SealTo(bytes) != CRY_OK) return "";
    const int rc = CRY_Encrypt(&password[0], static_cast<int>(password.size()), &sealed, &length,
                               "default", "default");
    CRY_SealTo(nullptr);
    if (rc != CRY_OK) return "";
    std::string text(sealed, static_cast<std::size_t>(length));
    CRY_Free(sealed);
    return text;
}

// -1 when the login answered with the key the server showed first, pinned now if it is the
// first login; else the exit status after a message.
int acceptKey(const std::string &command, const std::string &server, const std::string &shown,
              const std::string &answered) {
    if (answered != shown) {
        std::fprintf(stderr,
                     "%s: the server's login names another key than it showed before; not "
                     "logged in.\n",
                     command.c_str());
        return kExitRefused;
    }
    std::string why;
    if (!pinnedKey(server).empty() || pinKey(server, shown, &why)) return -1;
    std::fprintf(stderr, "%s: cannot pin the key of %s: %s\n", command.c_str(), server.c_str(),
                 why.c_str());
    return kExitToolFailure;
}

int login(const Args &args) {
    const std::string command = "zcl login";
    Options options(command);
    const int early = prepare(options, args, 0, "");
    if (early >= 0) return early;
    const std::string server = serverToUse(options);
    if (server.empty())
        return options.fail("name the server: zcl login --server https://HOST:PORT");
    const std::string urlProblem = checkServerUrl(server);
    if (!urlProblem.empty())
        return options.fail("cannot use the server '" + server + "': " + urlProblem + ".");
    const std::string user = options.has("user") ? options.value("user") : currentLogin();
    if (user.empty()) return options.fail("name the user: zcl login --user NAME");
    const std::string nameProblem = zclrules::checkUserName(user);
    if (!nameProblem.empty())
        return options.fail("the user name '" + user + "' is not valid: " + nameProblem);
    const std::string caFile = absolutePath(options.value("ca-file"));
    RemoteApi api(server, "", HttpClient::Settings::fromEnvironment(caFile));
    std::string key;
    const int keyProblem = fetchServerKey(command, api, &key);
    if (keyProblem >= 0) return keyProblem;

    std::string password;
    const std::string prompt = "Password for " + user + " on " + server + ": ";
    if (!readSecret(prompt.c_str(), &password)) return options.fail("no password given");
    const std::string sealed = sealedTo(key, password);
    wipe(password);
    if (sealed.empty()) {
        std::fprintf(stderr, "%s: cannot seal the password to the server's key\n", command.c_str());
        return kExitToolFailure;
    }
    const ApiResult result = api.call("login", {{"user", user}, {"sealedPassword", sealed}});
    if (!result.ok) {
        std::fprintf(stderr, "%s: %s\n", command.c_str(),
                     result.status == 401 ? "wrong user name or password; nothing changed"
                                          : result.error.c_str());
        const bool refused = result.status == 401 || result.status == 403 || result.status == 429;
        return refused ? kExitRefused : kExitToolFailure;
    }
    SessionFile session{server, result.result.value("user", user), result.result.value("token", ""),
                        result.result.value("serverKey", ""), caFile};
    if (session.token.empty() || session.serverKey.empty()) {
        std::fprintf(stderr, "%s: the server's answer holds no session\n", command.c_str());
        return kExitToolFailure;
    }
    const int keyCheck = acceptKey(command, server, key, session.serverKey);
    if (keyCheck >= 0) {
        RemoteApi(server, session.token, HttpClient::Settings::fromEnvironment(caFile))
            .call("logout", nlohmann::json::object());
        return keyCheck;
    }
    std::string why;
    if (!writeSession(session, &why)) {
        std::fprintf(stderr, "%s: cannot keep the session: %s\n", command.c_str(), why.c_str());
        return kExitToolFailure;
    }
    const long long idle = result.result.value("idleSeconds", 0LL);
    const long long lifetime = result.result.value("lifetimeSeconds", 0LL);
    std::printf(
        "Logged in to %s as %s%s. The session ends after %lld min unused, %lld h at "
        "most.\n",
        server.c_str(), session.user.c_str(),
        result.result.value("mayConfigure", false) ? " (may configure)" : "", idle / 60,
        lifetime / 3600);
    return kExitOk;
}

int logout(const Args &args) {
    const std::string command = "zcl logout";
    Options options(command);
    const int early = prepare(options, args, 0, "");
    if (early >= 0) return early;
    std::string why;
    const std::optional<SessionFile> session = readSession(&why);
    if (!session) {
        std::fprintf(stderr, "%s: not logged in%s%s\n", command.c_str(), why.empty() ? "" : ": ",
                     why.c_str());
        if (!why.empty()) removeSession(&why);
        return kExitNoSuchEntry;
    }
    const ApiResult result = RemoteApi(session->server, session->token,
                                       HttpClient::Settings::fromEnvironment(session->caFile))
                                 .call("logout", nlohmann::json::object());
    if (!removeSession(&why)) {
        std::fprintf(stderr, "%s: %s\n", command.c_str(), why.c_str());
        return kExitToolFailure;
    }
    if (!result.ok && !result.sessionRefused())
        std::fprintf(stderr,
                     "%s: the server could not end the session (%s); it ends by itself when it "
                     "expires.\n",
                     command.c_str(), result.error.c_str());
    std::printf("Logged out of %s.\n", session->server.c_str());
    return kExitOk;
}

}  // namespace

int runLogin(const Args &args) { return login(args); }
int runLogout(const Args &args) { return logout(args); }

}  // namespace zcltool
