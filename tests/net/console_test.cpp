// Tests of the web console's unit: the cookie read from a request, the CSRF token and the
// origin checks, the security headers and the masking of secret values.
#include "console.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using zclnet::Console;
using zclnet::HttpRequest;

// Time stands still at one value for the Sessions built on this clock, so no result here depends
// on how long a test takes to run.
class FixedClock : public zclnet::Clock {
public:
    std::int64_t now() override { return 1'000'000; }
};

// Every field but the cookie keeps its default; a test that needs a method, path or CSRF token
// sets it on the returned request.
HttpRequest withCookie(const std::string &cookie) {
    HttpRequest request;
    request.cookie = cookie;
    return request;
}

// The name has to match whole: one extra letter before or after it, as in xzcl_session or
// zcl_sessions, gives the empty string, and so does the name without an equals sign. Spaces around
// a pair and after a semicolon are optional.
TEST(ConsoleCookie, TheSessionTokenIsReadFromAnyPlaceOfTheHeader) {
    const struct {
        const char *header, *token;
    } rows[] = {
        {"zcl_session=abc", "abc"},
        {"theme=dark; zcl_session=abc; lang=en", "abc"},
        {"theme=dark;zcl_session=abc", "abc"},
        {"  zcl_session=abc  ", "abc"},
        {"xzcl_session=abc", ""},
        {"zcl_sessions=abc", ""},
        {"zcl_session", ""},
        {"", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.header);
        EXPECT_EQ(Console::sessionToken(withCookie(row.header)), row.token);
    }
}

// The order of the members matters: they are constructed top to bottom, sessions is built from
// clock and console from sessions, so each must be declared before the one that takes it.
class ConsoleChecks : public ::testing::Test {
protected:
    FixedClock clock;
    zclnet::Sessions sessions{clock, zclnet::SessionSettings{}};
    Console console{sessions};
};

TEST_F(ConsoleChecks, TheCsrfTokenBelongsToOneSessionAndOneServer) {
    // Both sessions are of the same user, so a difference between their CSRF tokens can only come
    // from the session, not from the user's name.
    const std::string a = sessions.start("alice"), b = sessions.start("alice");
    EXPECT_EQ(console.csrfToken(a), console.csrfToken(a));
    EXPECT_NE(console.csrfToken(a), console.csrfToken(b));
    EXPECT_EQ(console.csrfToken(a).find(a), std::string::npos) << "no part of the token";
    // It shares the sessions object with the fixture's console, so the session token is the same
    // and only the console differs.
    Console restarted(sessions);  // another key
    EXPECT_NE(restarted.csrfToken(a), console.csrfToken(a));
}

TEST_F(ConsoleChecks, ARequestWithTheCookieNeedsItsOwnOriginAndTheToken) {
    const std::string token = sessions.start("alice");
    const std::string csrf = console.csrfToken(token);
    // Each refused row spoils one thing and leaves the rest acceptable, so the row's name tells
    // which check failed. The wrong token drops the first character and adds one at the end: it
    // keeps the right length and must fail by its content, while the shorter one fails with its
    // length changed as well.
    const struct {
        const char *what, *origin, *host, *fetchSite;
        std::string csrf;
        bool tls, allowed;
    } rows[] = {
        {"the console", "http://127.0.0.1:8080", "127.0.0.1:8080", "same-origin", csrf, false,
         true},
        {"no origin sent", "", "127.0.0.1:8080", "", csrf, false, true},
        {"host in another case", "http://LOCALHOST:8080", "localhost:8080", "", csrf, false, true},
        {"over TLS", "https://zcl.example", "zcl.example", "same-origin", csrf, true, true},
        {"no token", "http://127.0.0.1:8080", "127.0.0.1:8080", "same-origin", "", false, false},
        {"a wrong token", "", "127.0.0.1:8080", "", csrf.substr(1) + "x", false, false},
        {"a shorter token", "", "127.0.0.1:8080", "", csrf.substr(1), false, false},
        {"another port", "http://127.0.0.1:9", "127.0.0.1:8080", "", csrf, false, false},
        {"http for https", "http://zcl.example", "zcl.example", "", csrf, true, false},
        {"another site", "", "127.0.0.1:8080", "cross-site", csrf, false, false},
        {"a sibling site", "", "127.0.0.1:8080", "same-site", csrf, false, false},
        {"a null origin", "null", "127.0.0.1:8080", "", csrf, false, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        HttpRequest request;
        request.origin = row.origin;
        request.host = row.host;
        request.fetchSite = row.fetchSite;
        request.csrfToken = row.csrf;
        request.tls = row.tls;
        // An empty string means the request is allowed; otherwise the text is the reason, which is
        // printed when the row fails.
        EXPECT_EQ(console.refusal(request, token).empty(), row.allowed)
            << console.refusal(request, token);
    }
}

// The steps build on each other: the page answers 200, a logout without the token gets 403 and
// leaves the session alive, the same logout with the token ends it, and the first request, sent
// again unchanged, then gets 401.
TEST_F(ConsoleChecks, TheSessionPageNeedsALiveSessionAndLogoutEndsIt) {
    const std::string token = sessions.start("alice");
    HttpRequest request = withCookie(std::string(Console::kCookie) + "=" + token);
    request.method = "GET";
    request.path = Console::kSessionPath;
    const zclnet::HttpResponse session = console.handle(request);
    ASSERT_EQ(session.status, 200u) << session.body;
    EXPECT_EQ(json::parse(session.body)["result"]["csrf"], console.csrfToken(token));
    // The page hands out the CSRF token but must not repeat the session token that came in the
    // cookie.
    EXPECT_EQ(session.body.find(token), std::string::npos);

    // The copy carries the cookie along and has no CSRF token yet, so the 403 below is due to the
    // token and not to a lacking session.
    HttpRequest logout = request;
    logout.method = "POST";
    logout.path = Console::kLogoutPath;
    EXPECT_EQ(console.handle(logout).status, 403u) << "no CSRF token";
    EXPECT_TRUE(sessions.check(token));
    logout.csrfToken = console.csrfToken(token);
    const zclnet::HttpResponse ended = console.handle(logout);
    EXPECT_EQ(ended.status, 200u) << ended.body;
    EXPECT_FALSE(sessions.check(token));
    EXPECT_EQ(console.handle(request).status, 401u);
}

TEST(ConsoleHeaders, EveryAnswerGetsThePolicyAndAnswersAreNotStored) {
    zclnet::HttpResponse response;
    Console::secure(&response);
    // A map makes lookups easy, and a header that is absent reads as an empty string and fails its
    // comparison. It also folds repeated names into one, so it could not show a duplicate.
    std::map<std::string, std::string> headers(response.headers.begin(), response.headers.end());
    EXPECT_EQ(headers["Content-Security-Policy"],
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
              "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
    EXPECT_EQ(headers["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(headers["Referrer-Policy"], "no-referrer");
    EXPECT_EQ(headers["Cache-Control"], "no-store");
    zclnet::HttpResponse page;
    // The page sets its own caching rule before the call, since secure looks at the headers
    // already there.
    page.headers.emplace_back("Cache-Control", "no-cache");
    Console::secure(&page);
    int caching = 0;
    // Counts over the list itself, where a second Cache-Control would still show; each match adds
    // 1.
    for (const auto &header : page.headers) caching += header.first == "Cache-Control";
    EXPECT_EQ(caching, 1) << "a page keeps its own";
}

TEST(ConsoleMask, SecretValuesAreMaskedWhereverTheyAre) {
    // Two shapes are covered: entries with a single value, and changes nested deeper that have a
    // before and an after. The last entry and the last change have no secret field at all, so
    // masking has to cope with its absence. In nlohmann's braces, a list made up only of pairs
    // that start with a string becomes an object; other lists become arrays.
    json answer = {
        {"entries",
         {{{"section", "DB"}, {"entry", "Password"}, {"value", "sealed"}, {"secret", true}},
          {{"section", "DB"}, {"entry", "Password"}, {"value", "clear"}, {"secret", false}},
          {{"section", "APP"}, {"entry", "Token"}, {"value", "given"}, {"secret", true}},
          {{"section", "DB"}, {"entry", "Port"}, {"value", "5432"}, {"secret", false}},
          {{"section", "DB"}, {"entry", "Password"}, {"value", ""}}}},
        {"change",
         {{"diff",
           {{"changes",
             {{{"section", "DB"},
               {"entry", "Password"},
               {"before", "old"},
               {"after", "new"},
               {"secret", true}},
              {{"section", "LOG"}, {"entry", "Level"}, {"before", "1"}, {"after", "2"}}}}}}}},
    };
    // The answer is changed in place, so the references taken below see the masked values.
    zclnet::maskSecrets(&answer);
    const json &entries = answer["entries"];
    EXPECT_EQ(entries[0]["value"], "***");
    EXPECT_EQ(entries[1]["value"], "***") << "a password-like name, flagged or not";
    EXPECT_EQ(entries[2]["value"], "***") << "given as a secret";
    EXPECT_EQ(entries[3]["value"], "5432");
    EXPECT_EQ(entries[4]["value"], "") << "no value shows as none";
    const json &changes = answer["change"]["diff"]["changes"];
    EXPECT_EQ(changes[0]["before"], "***");
    EXPECT_EQ(changes[0]["after"], "***");
    EXPECT_EQ(changes[1]["before"], "1");
    EXPECT_EQ(changes[1]["after"], "2");
}

}  // namespace
