// console.h - the web console of zcl-server: its pages and scripts (compiled into the
// binary), the session cookie that carries a JSON API session to the browser, the CSRF
// token bound to it, the security headers of every answer, and the masking of secret
// values in what a console session reads.
//
//   Console console(sessions);
//   if (Console::serves(request.path)) return console.handle(request);    // GET /, assets
//   const std::string token = Console::sessionToken(request);           // from the cookie
//   const std::string why = console.refusal(request, token);            // "" when allowed
//   Console::secure(&response);                                         // CSP and others
//
// The console changes nothing itself: its scripts call the JSON API (/api/...) with the
// cookie and the header X-CSRF-Token. The cookie is HttpOnly, SameSite=Strict, Path=/,
// and Secure on TLS. The CSRF token is a keyed BLAKE2b hash of the session's token under
// a key made when the server starts (sessions end with a restart too). A request with the
// cookie is refused unless it comes from the console's own origin and carries the token.
#ifndef ZCLNET_CONSOLE_H
#define ZCLNET_CONSOLE_H

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "accounts.h"
#include "httpd.h"

namespace zclnet {

// One file of the console as the build compiled it in (consoleassets.cpp, generated).
struct ConsoleAsset {
    const char *name;  // its file name: "index.html", "app.js"
    const unsigned char *bytes;
    std::size_t size;
};
// Every file of the console; `*count` says how many.
const ConsoleAsset *consoleAssets(std::size_t *count);

class Console {
public:
    static constexpr char kCookie[] = "zcl_session";
    static constexpr char kLoginPath[] = "/console/login";
    static constexpr char kSessionPath[] = "/console/session";
    static constexpr char kLogoutPath[] = "/console/logout";

    explicit Console(Sessions &sessions);
    // True for the paths the console answers: "/" and "/console/...".
    static bool serves(const std::string &path);
    // A page or file (GET), the session's user and CSRF token (GET /console/session), or
    // a logout (POST /console/logout). The login is the service's (kLoginPath).
    HttpResponse handle(const HttpRequest &request);

    // The session token the request's cookie carries, "" for none.
    static std::string sessionToken(const HttpRequest &request);
    std::string csrfToken(const std::string &sessionToken) const;
    // Why a request with the session cookie `token` is refused ("" when it is not): it
    // comes from another origin or site, or lacks the session's CSRF token.
    std::string refusal(const HttpRequest &request, const std::string &token) const;
    // Why a login from the console is refused: another origin or site ("" when it is not).
    static std::string originRefusal(const HttpRequest &request);
    // The JSON API's answer to a login made as the console's: the token moves from the
    // body into the cookie, and the body says the user, the role and the CSRF token.
    HttpResponse loginAnswer(HttpResponse apiAnswer, bool tls) const;

    // The security headers every answer gets (Content-Security-Policy and others).
    static void secure(HttpResponse *response);

private:
    HttpResponse session(const HttpRequest &request);
    HttpResponse logout(const HttpRequest &request);

    Sessions &sessions_;
    unsigned char key_[32];  // of the CSRF tokens
};

// Replaces the value of every secret entry in an API answer with the one mask of
// zclrules::isSecretEntry: the "value" of each entry ({"section", "entry", "value",
// "secret"}) and the "before" and "after" of each change, at any depth.
void maskSecrets(nlohmann::json *answer);

}  // namespace zclnet

#endif
