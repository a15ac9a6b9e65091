// login.cpp - zcl login and zcl logout: a session with a zcl-server, kept in the session
// file, and the server's public key pinned at the first login.
//
//   zcl login --server https://zcl.example:8443 --user alice     (password asked)
//   echo "$PASSWORD" | zcl login --server http://127.0.0.1:8080
//   zcl logout
//
// Exit statuses: 0 done, 1 usage, 2 refused (wrong user or password, too many failed
// logins, a changed server key), 3 the server could not be reached or the session file
// not written, 4 logout without a session.
#include <cstdio>

#include "group.h"
#include "httpclient.h"
#include "options.h"
#include "remote.h"
#include "secretinput.h"
#include "session.h"
#include "tool.h"

namespace zcltool {
namespace {

// Shared by three refusals: status 401, status 429, and a server key that differs from the pinned
// one. Other failures of the exchange or of the local files return kExitToolFailure, so a script
// can tell a refusal from a fault.
constexpr int kExitRefused = 2;

// The server to log in to: --server, else ZCL_SERVER, else that of the session file.
std::string serverToUse(const Options &options) {
    // The URL returned here is also what the session file stores and what the pinned key is looked
    // up by, so both depend on its exact spelling.
    if (options.has("server")) return normalizedServerUrl(options.value("server"));
    return chooseServer().url;
}

// Refuses a key other than the one pinned at the first login; pins a first one.
int checkServerKey(const std::string &command, const std::string &server, const std::string &key) {
    // The result is -1 when the login may go on, otherwise the exit status to return. An empty
    // pinned key means that this server has none yet.
    const std::string pinned = pinnedKey(server);
    if (pinned.empty()) {
        std::string why;
        // A key that cannot be pinned fails the login, because the next login would have nothing
        // to compare with.
        if (!pinKey(server, key, &why)) {
            std::fprintf(stderr, "%s: cannot pin the key of %s: %s\n", command.c_str(),
                         server.c_str(), why.c_str());
            return kExitToolFailure;
        }
        return -1;
    }
    if (pinned == key) return -1;
    std::fprintf(stderr,
                 "%s: the public key of %s has CHANGED since the first login (pinned %s, now "
                 "%s). Somebody may be impersonating the server. If the server's key was "
                 "replaced on purpose, remove its line from %s/known_servers and log in again.\n",
                 command.c_str(), server.c_str(), pinned.c_str(), key.c_str(),
                 configFolder().c_str());
    // The old pin is kept, so later logins are refused as well until the operator removes the
    // line.
    return kExitRefused;
}

// Runs the local checks first, then asks for the password, calls the server, compares its key and
// writes the session file last. A failure at an earlier step therefore leaves an existing session
// file as it was.
int login(const Args &args) {
    const std::string command = "zcl login";
    Options options(command);
    // Zero or more is a final exit status, and 0 counts as one; only a negative result lets the
    // command go on.
    const int early = prepare(options, args, 0, "");
    if (early >= 0) return early;
    const std::string server = serverToUse(options);
    if (server.empty())
        return options.fail("name the server: zcl login --server https://HOST:PORT");
    // Checked before the prompt, so that no password is asked for or sent when the URL is
    // rejected.
    const std::string urlProblem = checkServerUrl(server);
    if (!urlProblem.empty())
        return options.fail("cannot use the server '" + server + "': " + urlProblem + ".");
    const std::string user = options.has("user") ? options.value("user") : currentLogin();
    if (user.empty()) return options.fail("name the user: zcl login --user NAME");

    std::string password;
    const std::string prompt = "Password for " + user + " on " + server + ": ";
    if (!readSecret(prompt.c_str(), &password)) return options.fail("no password given");
    const std::string caFile = options.value("ca-file");
    // The token is empty because there is no session yet; the login answer brings it.
    RemoteApi api(server, "", HttpClient::Settings::fromEnvironment(caFile));
    const ApiResult result = api.call("login", {{"user", user}, {"password", password}});
    // Wiped before the result is looked at, so that none of the returns below can skip it.
    wipe(password);
    if (!result.ok) {
        std::fprintf(stderr, "%s: %s\n", command.c_str(),
                     result.status == 401 ? "wrong user name or password; nothing changed"
                                          : result.error.c_str());
        return result.status == 401 || result.status == 429 ? kExitRefused : kExitToolFailure;
    }
    // The user falls back to the name that was sent. A missing token or key becomes empty and is
    // caught by the next check.
    SessionFile session{server, result.result.value("user", user), result.result.value("token", ""),
                        result.result.value("serverKey", ""), caFile};
    if (session.token.empty() || session.serverKey.empty()) {
        std::fprintf(stderr, "%s: the server's answer holds no session\n", command.c_str());
        return kExitToolFailure;
    }
    // The key arrives in the login answer, so the server has already opened a session by the time
    // the key can be compared.
    const int keyCheck = checkServerKey(command, server, session.serverKey);
    if (keyCheck >= 0) {
        // Ends the session just opened, with its own token, since it will not be kept. The result
        // is ignored: the login fails with keyCheck either way.
        RemoteApi(server, session.token, HttpClient::Settings::fromEnvironment(caFile))
            .call("logout", nlohmann::json::object());
        return keyCheck;
    }
    std::string why;
    if (!writeSession(session, &why)) {
        std::fprintf(stderr, "%s: cannot keep the session: %s\n", command.c_str(), why.c_str());
        return kExitToolFailure;
    }
    // Printed in whole units, rounded down: 1800 idle seconds show as 30 min, a lifetime of 5400
    // seconds as 1 h. A missing value shows as 0.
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
    // An empty reason means there is simply no session; a filled one means the session file could
    // not be used. In that second case the file is removed after the message, and the exit status
    // is the same for both.
    if (!session) {
        std::fprintf(stderr, "%s: not logged in%s%s\n", command.c_str(), why.empty() ? "" : ": ",
                     why.c_str());
        if (!why.empty()) removeSession(&why);
        return kExitNoSuchEntry;
    }
    // Server, token and CA file come from the session file, not from ZCL_SERVER, so the logout
    // reaches the server that issued the token.
    const ApiResult result = RemoteApi(session->server, session->token,
                                       HttpClient::Settings::fromEnvironment(session->caFile))
                                 .call("logout", nlohmann::json::object());
    // The local session is removed whatever the server answered, so logging out also works while
    // the server is unreachable.
    if (!removeSession(&why)) {
        std::fprintf(stderr, "%s: %s\n", command.c_str(), why.c_str());
        return kExitToolFailure;
    }
    // Only a warning: the local session is gone by now and the status stays kExitOk. An answer
    // that refuses the session gets no warning.
    if (!result.ok && !result.sessionRefused())
        std::fprintf(stderr,
                     "%s: the server could not end the session (%s); it ends by itself when it "
                     "expires.\n",
                     command.c_str(), result.error.c_str());
    std::printf("Logged out of %s.\n", session->server.c_str());
    return kExitOk;
}

}  // namespace

// login and logout are local to this file; these two wrappers are what the subcommand table in
// main.cpp points to.
int runLogin(const Args &args) { return login(args); }
int runLogout(const Args &args) { return logout(args); }

}  // namespace zcltool
