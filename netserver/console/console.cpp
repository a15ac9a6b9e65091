// console.cpp - the web console's pages, cookie, CSRF token and headers (console.h).
#include "console.h"

#include <microhttpd.h>
#include <sodium.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "zclrules.h"
#include "zclwire.h"

namespace zclnet {

using nlohmann::json;

namespace {

// Answers the browser side of the console: compiled-in pages, the session query and the logout,
// with handle choosing between them. The session token travels in a cookie; sessionToken reads it
// out, csrfToken derives a second token from it under key_, and refusal compares that with the
// request's header. loginAnswer turns a JSON API login into the same cookie and CSRF token. secure
// belongs last, after an answer's own headers are set, because it looks for a Cache-Control before
// adding one. maskSecrets stands apart and shares no state with the class.
constexpr char kIndex[] = "index.html";
// Ends in a slash, so "/console" alone does not match it and serves tests for that separately.
constexpr char kPrefix[] = "/console/";

// The media type of each kind of file the console holds.
const struct {
    const char *suffix, *type;
} kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
};

// Compares the end of the name, case included: for "app.js" the last 3 of 6 characters are ".js".
// A name that is nothing but a suffix does not match, since it must be longer than the suffix.
const char *typeOf(const std::string &name) {
    for (const auto &t : kTypes) {
        const std::size_t n = std::strlen(t.suffix);
        if (name.size() > n && name.compare(name.size() - n, n, t.suffix) == 0) return t.type;
    }
    // Under the nosniff header browsers refuse a script or style sheet of this type, so a new kind
    // of script or style file needs its row in kTypes.
    return "application/octet-stream";
}

// The security headers of every answer: no script, style or image but the console's own
// files, no framing, no referrer, no sniffing of types.
const std::pair<const char *, const char *> kSecurityHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
     "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
};

HttpResponse refused(unsigned status, const std::string &why, const char *operation) {
    return jsonResponse(status, {{"error", why}}, operation);
}

// The value "abc" on TLS gives "zcl_session=abc; HttpOnly; Secure; SameSite=Strict; Path=/". With
// `ended`, Max-Age=0 makes the browser drop the cookie; name and path must stay the same as at
// login, or it would keep the old one.
std::string cookieOf(const std::string &value, bool tls, bool ended) {
    return std::string(Console::kCookie) + "=" + value + (ended ? "; Max-Age=0" : "") +
           "; HttpOnly" + (tls ? "; Secure" : "") + "; SameSite=Strict; Path=/";
}

std::string lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be.
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string &text) {
    const std::size_t start = text.find_first_not_of(" \t");
    // A text of blanks alone ends here; the substr below would throw on a start of npos.
    if (start == std::string::npos) return "";
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

}  // namespace

Console::Console(Sessions &sessions) : sessions_(sessions) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure. It must come before the key is drawn.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    crypto_generichash_keygen(key_);
}

bool Console::serves(const std::string &path) {
    // A path shorter than the prefix simply compares unequal. "/consoles" matches none of the
    // three tests.
    return path == "/" || path == "/console" || path.compare(0, std::strlen(kPrefix), kPrefix) == 0;
}

HttpResponse Console::handle(const HttpRequest &request) {
    // These two paths lie under kPrefix as well, so they are taken out before the asset search;
    // the logout is a POST, which the method test below would refuse.
    if (request.path == kSessionPath) return session(request);
    if (request.path == kLogoutPath) return logout(request);
    if (request.method != "GET" && request.method != "HEAD")
        return refused(MHD_HTTP_METHOD_NOT_ALLOWED, "use GET", "console");
    // "/", "/console" and "/console/" are no longer than the 9 characters of the prefix and give
    // the index page; "/console/app.js" gives "app.js".
    const std::string name = request.path.size() > std::strlen(kPrefix)
                                 ? request.path.substr(std::strlen(kPrefix))
                                 : std::string(kIndex);
    std::size_t count = 0;
    const ConsoleAsset *assets = consoleAssets(&count);
    for (std::size_t i = 0; i < count; ++i) {
        // The name is matched as a whole against the compiled-in table; no file is opened on disk.
        if (name != assets[i].name) continue;
        HttpResponse response;
        response.contentType = typeOf(name);
        response.body.assign(reinterpret_cast<const char *>(assets[i].bytes), assets[i].size);
        response.operation = "console";
        // Lets the browser keep the file but ask again before using it. Being set here, it also
        // stops secure from adding no-store.
        response.headers.emplace_back("Cache-Control", "no-cache");
        return response;
    }
    // The cut at 64 bytes may split a UTF-8 character; jsonResponse replaces such broken bytes
    // instead of failing.
    return refused(MHD_HTTP_NOT_FOUND, "no such page: " + request.path.substr(0, 64), "console");
}

// Walks the pairs between semicolons: in "a=1; zcl_session=abc" the first pair does not match, the
// second is trimmed of its blank and yields "abc". When the name occurs twice, the first one
// counts.
std::string Console::sessionToken(const HttpRequest &request) {
    // With the "=" in the comparison, a cookie called "zcl_session2" is not taken for this one.
    const std::string name = std::string(kCookie) + "=";
    std::size_t at = 0;
    while (at < request.cookie.size()) {
        std::size_t end = request.cookie.find(';', at);
        if (end == std::string::npos) end = request.cookie.size();
        const std::string pair = trimmed(request.cookie.substr(at, end - at));
        if (pair.compare(0, name.size(), name) == 0) return pair.substr(name.size());
        at = end + 1;
    }
    return "";
}

// The same session token gives the same result as long as key_ lives, so nothing is stored per
// session and a reloaded page can get its token again.
std::string Console::csrfToken(const std::string &sessionToken) const {
    unsigned char hash[32];
    crypto_generichash(hash, sizeof hash,
                       reinterpret_cast<const unsigned char *>(sessionToken.data()),
                       sessionToken.size(), key_, sizeof key_);
    // 32 bytes become 43 characters without padding; the macro's length also counts the closing
    // zero that the return relies on.
    char text[sodium_base64_ENCODED_LEN(sizeof hash, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(text, sizeof text, hash, sizeof hash,
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return text;
}

std::string Console::originRefusal(const HttpRequest &request) {
    // An absent header is no refusal, as not every client sends it; any value but "same-origin" is
    // one, "same-site" and "none" included.
    if (!request.fetchSite.empty() && request.fetchSite != "same-origin")
        return "a request from another site is refused (Sec-Fetch-Site: " +
               request.fetchSite.substr(0, 32) + ")";
    if (request.origin.empty()) return "";
    const std::string own = std::string(request.tls ? "https://" : "http://") + lower(request.host);
    if (lower(request.origin) != own)
        return "a request from another origin is refused (" + request.origin.substr(0, 64) + ")";
    return "";
}

std::string Console::refusal(const HttpRequest &request, const std::string &token) const {
    const std::string other = originRefusal(request);
    if (!other.empty()) return other;
    if (request.csrfToken.empty()) return "the request lacks the session's X-CSRF-Token header";
    const std::string expected = csrfToken(token);
    // sodium_memcmp needs equal lengths, so the sizes are compared first. Its time does not depend
    // on where the bytes differ, so it does not tell how much of a guess was right.
    if (request.csrfToken.size() != expected.size() ||
        sodium_memcmp(request.csrfToken.data(), expected.data(), expected.size()) != 0)
        return "the X-CSRF-Token header is not the session's";
    return "";
}

HttpResponse Console::loginAnswer(HttpResponse apiAnswer, bool tls) const {
    if (apiAnswer.status != MHD_HTTP_OK) return apiAnswer;
    // The `false` makes a parse error yield a discarded value instead of an exception; such an
    // answer is passed on unchanged.
    json answer = json::parse(apiAnswer.body, nullptr, false);
    if (answer.is_discarded() || !answer.contains("result") || !answer["result"].contains("token"))
        return apiAnswer;
    json &result = answer["result"];
    const std::string token = result["token"].get<std::string>();
    // Built anew rather than edited, so that the session token and any other field of the API's
    // result stay out of the body that scripts can read.
    HttpResponse response = jsonResponse(MHD_HTTP_OK,
                                         {{"result",
                                           {{"user", result.value("user", "")},
                                            {"role", result.value("role", "")},
                                            {"csrf", csrfToken(token)}}}},
                                         "console/login");
    response.user = apiAnswer.user;
    response.headers.emplace_back(MHD_HTTP_HEADER_SET_COOKIE, cookieOf(token, tls, false));
    return response;
}

// Gives a page that was reloaded its CSRF token back; none is asked for here, because the page may
// not have it yet.
HttpResponse Console::session(const HttpRequest &request) {
    if (request.method != "GET") return refused(MHD_HTTP_METHOD_NOT_ALLOWED, "use GET", "console");
    const std::string token = sessionToken(request);
    const std::optional<std::string> user = sessions_.check(token);
    if (!user)
        return refused(MHD_HTTP_UNAUTHORIZED, "not logged in, or the session ended",
                       "console/session");
    HttpResponse response =
        jsonResponse(MHD_HTTP_OK, {{"result", {{"user", *user}, {"csrf", csrfToken(token)}}}},
                     "console/session");
    response.user = *user;
    return response;
}

HttpResponse Console::logout(const HttpRequest &request) {
    if (request.method != "POST")
        return refused(MHD_HTTP_METHOD_NOT_ALLOWED, "use POST", "console/logout");
    const std::string token = sessionToken(request);
    // Tested before the session is touched, so that a page of another site cannot log the user
    // out.
    const std::string why = refusal(request, token);
    if (!why.empty()) return refused(MHD_HTTP_FORBIDDEN, why, "console/logout");
    // Asked before the session ends, since the name is wanted for the log. If the session was over
    // already, the user stays empty and the browser is still told to drop the cookie.
    const std::optional<std::string> user = sessions_.check(token);
    sessions_.end(token);
    HttpResponse response =
        jsonResponse(MHD_HTTP_OK, {{"result", {{"ended", true}}}}, "console/logout");
    response.user = user.value_or("");
    response.headers.emplace_back(MHD_HTTP_HEADER_SET_COOKIE, cookieOf("", request.tls, true));
    return response;
}

// Appends without looking for headers of the same name, so it is to run once per answer.
void Console::secure(HttpResponse *response) {
    for (const auto &[name, value] : kSecurityHeaders) response->headers.emplace_back(name, value);
    bool cached = false;
    // The name is compared with its case: a header added as "cache-control" would not be seen, and
    // no-store would be added beside it.
    for (const auto &header : response->headers) cached = cached || header.first == "Cache-Control";
    if (!cached) response->headers.emplace_back("Cache-Control", "no-store");
}

// Works in place and walks arrays and objects by recursion; plain values end it. An object that is
// no entry is still searched, so {"result": {"entries": [...]}} is covered.
void maskSecrets(json *answer) {
    if (answer->is_array()) {
        for (json &item : *answer) maskSecrets(&item);
        return;
    }
    if (!answer->is_object()) return;
    const auto section = answer->find("section"), entry = answer->find("entry");
    if (section != answer->end() && entry != answer->end() && section->is_string() &&
        entry->is_string()) {
        const auto flag = answer->find("secret");
        // A missing flag, or one that is not a boolean, counts as false; the decision then rests
        // on the name, such as "mail.password".
        const bool flagged = flag != answer->end() && flag->is_boolean() && flag->get<bool>();
        if (zclrules::isSecretEntry(section->get<std::string>() + "." + entry->get<std::string>(),
                                    flagged))
            for (const char *field : {"value", "before", "after"}) {
                const auto value = answer->find(field);
                // Empty strings stay, so a reader can still tell that nothing is set; nulls and
                // numbers are left alone too.
                if (value != answer->end() && value->is_string() &&
                    !value->get<std::string>().empty())
                    *value = zclrules::kMaskedValue;
            }
    }
    for (json &item : *answer) maskSecrets(&item);
}

}  // namespace zclnet
