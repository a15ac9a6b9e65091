"""http_test.py - the console's answers over plain HTTP, without a browser: the pages and
their sizes, the security headers, the session cookie's flags, the CSRF and origin
refusals, the masking of secret values and the reads the pages use.

    ZCL_BINARY=... ZCL_SERVER_BINARY=... ZCL_SOURCE_DIR=... python3 http_test.py
"""

import os
import ssl
import unittest
import http.client
import json

import serverfixture as fixture

CSP = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
       "frame-ancestors 'none'; base-uri 'none'; form-action 'self'")
PAGE_LIMIT = 100 * 1024  # bytes a page may transfer, with every file it loads
FILES = {  # every file of the console, and its media type
    "/": "text/html", "/console/": "text/html", "/console/index.html": "text/html",
    "/console/app.js": "text/javascript", "/console/api.js": "text/javascript",
    "/console/dom.js": "text/javascript", "/console/pages.js": "text/javascript",
    "/console/console.css": "text/css",
}


def json_headers(**extra):
    headers = {"Content-Type": "application/json"}
    headers.update(extra)
    return headers


class ConsoleHttp(unittest.TestCase):
    def setUp(self):
        self.server = fixture.ConsoleServer(os.environ["ZCL_BINARY"],
                                            os.environ["ZCL_SERVER_BINARY"],
                                            os.environ["ZCL_SOURCE_DIR"])
        self.addCleanup(self.server.stop)

    def post(self, path, body, headers):
        return fixture.request(self.server.port, "POST", path, body, headers)

    def login(self, user="alice", password=fixture.ADMIN_PASSWORD):
        """A console login: the cookie ("zcl_session=...") and the CSRF token."""
        answer = self.post("/console/login", {"user": user, "password": password},
                           json_headers(Origin=self.server.url))
        self.assertEqual(answer.status, 200, answer.body)
        return answer.header("set-cookie").split(";")[0], answer.json()["result"]["csrf"]

    def console(self, operation, args, cookie, csrf, **extra):
        return self.post("/api/" + operation, args,
                         json_headers(Cookie=cookie, **{"X-CSRF-Token": csrf}, **extra))

    def assert_secured(self, answer):
        self.assertEqual(answer.header("content-security-policy"), CSP)
        self.assertEqual(answer.header("x-content-type-options"), "nosniff")
        self.assertEqual(answer.header("referrer-policy"), "no-referrer")

    def test_every_file_is_served_with_the_security_headers_and_the_page_is_small(self):
        total = 0
        for path, media in FILES.items():
            with self.subTest(path=path):
                answer = fixture.request(self.server.port, "GET", path)
                self.assertEqual(answer.status, 200)
                self.assertTrue(answer.header("content-type").startswith(media),
                                answer.header("content-type"))
                self.assert_secured(answer)
                if path != "/" and path != "/console/":
                    total += len(answer.body.encode())
        self.assertLess(total, PAGE_LIMIT, "the console's files together")
        index = fixture.request(self.server.port, "GET", "/").body
        self.assertNotIn("<script>", index, "no inline script")
        self.assertNotIn("style=", index, "no inline style")
        for path in (p for p in FILES if p.endswith(".js")):
            script = fixture.request(self.server.port, "GET", path).body
            for sink in ("innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                         "eval(", "new Function"):
                self.assertNotIn(sink, script, "%s puts text in as markup or code" % path)
        missing = fixture.request(self.server.port, "GET", "/console/../store.db")
        self.assertEqual(missing.status, 404)
        self.assert_secured(missing)
        posted = self.post("/console/app.js", "", {})
        self.assertEqual(posted.status, 405)

    def test_login_sets_an_http_only_strict_cookie_and_keeps_the_token_out_of_the_body(self):
        wrong = self.post("/console/login", {"user": "alice", "password": "not-it"},
                          json_headers(Origin=self.server.url))
        self.assertEqual(wrong.status, 401)
        self.assertEqual(wrong.header("set-cookie"), "")
        answer = self.post("/console/login", {"user": "alice", "password": fixture.ADMIN_PASSWORD},
                           json_headers(Origin=self.server.url))
        self.assertEqual(answer.status, 200, answer.body)
        self.assert_secured(answer)
        self.assertEqual(answer.header("cache-control"), "no-store")
        cookie = answer.header("set-cookie")
        flags = [part.strip() for part in cookie.split(";")]
        name, token = flags[0].split("=", 1)
        self.assertEqual(name, "zcl_session")
        self.assertGreater(len(token), 32)
        for flag in ("HttpOnly", "SameSite=Strict", "Path=/"):
            self.assertIn(flag, flags)
        self.assertNotIn("Secure", flags, "plain HTTP")
        self.assertNotIn(token, answer.body)
        result = answer.json()["result"]
        self.assertEqual((result["user"], result["role"]), ("alice", "admin"))
        self.assertNotEqual(result["csrf"], "")
        other = self.post("/console/login", {"user": "alice", "password": fixture.ADMIN_PASSWORD},
                          json_headers(Origin="http://127.0.0.1:1"))
        self.assertEqual(other.status, 403, "a login from another origin")
        self.assertEqual(other.header("set-cookie"), "")

    def test_console_logins_count_toward_the_same_slow_down_as_the_tools(self):
        statuses = []
        for _ in range(8):
            answer = self.post("/console/login", {"user": "olga", "password": "wrong"},
                               json_headers(Origin=self.server.url))
            statuses.append(answer.status)
            if answer.status == 429:
                self.assertNotEqual(answer.header("retry-after"), "")
                break
        self.assertEqual(statuses[-1], 429, statuses)
        self.assertEqual(set(statuses[:-1]), {401}, statuses)
        tool = self.post("/api/login", {"user": "olga", "password": fixture.OPERATOR_PASSWORD},
                         json_headers())
        self.assertEqual(tool.status, 429, "the tool's login of the same user waits too")

    def test_a_cookie_request_needs_the_sessions_csrf_token_and_its_own_origin(self):
        cookie, csrf = self.login()
        _, other_csrf = self.login("olga", fixture.OPERATOR_PASSWORD)
        own = self.server.url
        cases = [  # (what, headers beside the cookie, status; the 200s roll back to 1, then 2)
            ("no token", {}, 403),
            ("a wrong token", {"X-CSRF-Token": csrf[:-2] + "AA"}, 403),
            ("another session's token", {"X-CSRF-Token": other_csrf}, 403),
            ("another port", {"X-CSRF-Token": csrf, "Origin": "http://127.0.0.1:1"}, 403),
            ("another host", {"X-CSRF-Token": csrf, "Origin": "http://localhost:%d" %
                              self.server.port}, 403),
            ("another site", {"X-CSRF-Token": csrf, "Sec-Fetch-Site": "cross-site"}, 403),
            ("a sibling site", {"X-CSRF-Token": csrf, "Sec-Fetch-Site": "same-site"}, 403),
            ("the console", {"X-CSRF-Token": csrf, "Origin": own,
                             "Sec-Fetch-Site": "same-origin"}, 200),
            ("no origin", {"X-CSRF-Token": csrf}, 200),
        ]
        accepted = 0
        for what, headers, status in cases:
            with self.subTest(what):
                accepted += status == 200
                answer = self.post("/api/rollback", {"node": "db1:UD", "number": max(1, accepted)},
                                   json_headers(Cookie=cookie, **headers))
                self.assertEqual(answer.status, status, answer.body)
                self.assertEqual(answer.header("cache-control"), "no-store")
                self.assert_secured(answer)
                if status == 403:
                    self.assertIn("error", answer.json())
                    self.assertEqual(self.server.versions("db1:UD"), [1, 2], "nothing stored")
        self.assertEqual(self.server.versions("db1:UD"), [1, 2, 3, 4],
                         "the two accepted rollbacks stored a version each")
        form = self.post("/api/rollback", "node=db1:UD&number=1",
                         {"Content-Type": "application/x-www-form-urlencoded", "Cookie": cookie,
                          "Origin": "http://attacker.example"})
        self.assertEqual(form.status, 403, "a cross-site form post")
        self.assertEqual(self.server.versions("db1:UD"), [1, 2, 3, 4])

    def test_a_console_session_never_receives_a_secrets_value(self):
        cookie, csrf = self.login()
        reads = [
            ("currentConfig", {"node": "db1:UD"}),
            ("history", {"node": "db1:UD"}),
            ("configVersion", {"node": "db1:UD", "number": 1}),
            ("diffVersions", {"node": "db1:UD", "from": 0, "to": 2}),
            ("rollback", {"node": "db1:UD", "number": 1, "dryRun": True}),
            ("unset", {"node": "db1:UD", "instance": "prod",
                       "keys": [{"section": "DB", "entry": "Password"}], "dryRun": True}),
        ]
        # The stored (encrypted) value, as the tool's bearer session reads it.
        tool_login = self.post("/api/login", {"user": "alice", "password": fixture.ADMIN_PASSWORD},
                               json_headers())
        self.assert_secured(tool_login)  # given later, from the hashing pool
        self.assertEqual(tool_login.header("cache-control"), "no-store")
        bearer = tool_login.json()["result"]["token"]
        stored = self.post("/api/currentConfig", {"node": "db1:UD"},
                           json_headers(Authorization="Bearer " + bearer)).json()["result"]
        sealed = [e["value"] for e in stored["entries"] if e["entry"] == "Password"][0]
        self.assertNotEqual(sealed, "***", "the tool's own reads are as they were")
        for operation, args in reads:
            with self.subTest(operation):
                answer = self.console(operation, args, cookie, csrf)
                self.assertEqual(answer.status, 200, answer.body)
                self.assertNotIn(fixture.SECRET, answer.body)
                self.assertNotIn(sealed, answer.body)
                self.assertIn('"***"', answer.body)
        diff = self.console("diffVersions", {"node": "db1:UD", "from": 1, "to": 2}, cookie,
                            csrf).json()["result"]["diff"]
        changes = {(c["section"], c["entry"]): (c["kind"], c["before"], c["after"])
                   for c in diff["changes"]}
        self.assertEqual(changes, {("DB", "Port"): ("changed", "5432", "5433"),
                                   ("LOG", "Level"): ("added", "", fixture.MARKUP)})
        self.assertEqual(diff["unchanged"], 1, "the password")
        missing = self.console("diffVersions", {"node": "db1:UD", "from": 1, "to": 9}, cookie, csrf)
        self.assertEqual(missing.status, 404)

    def test_the_store_history_comes_newest_first_in_pages(self):
        cookie, csrf = self.login("olga", fixture.OPERATOR_PASSWORD)
        first = self.console("storeHistory", {"offset": 0, "limit": 1}, cookie, csrf)
        self.assertEqual(first.status, 200, first.body)
        page = first.json()["result"]
        self.assertEqual(page["total"], 2)
        self.assertEqual([(c["node"], c["version"]) for c in page["changes"]], [("db1:UD", 2)])
        second = self.console("storeHistory", {"offset": 1, "limit": 1}, cookie,
                              csrf).json()["result"]
        self.assertEqual([(c["node"], c["version"], c["user"]) for c in second["changes"]],
                         [("db1:UD", 1, "alice")])
        for bad in ({"limit": -1}, {"limit": 501}, {"offset": "x"}):
            with self.subTest(bad=bad):
                self.assertEqual(self.console("storeHistory", bad, cookie, csrf).status, 400)

    def test_logout_needs_the_token_and_ends_the_session(self):
        cookie, csrf = self.login()
        refused = self.post("/console/logout", {}, json_headers(Cookie=cookie))
        self.assertEqual(refused.status, 403)
        self.assertEqual(self.console("whoami", {}, cookie, csrf).status, 200, "still logged in")
        ended = self.post("/console/logout", {},
                          json_headers(Cookie=cookie, **{"X-CSRF-Token": csrf}))
        self.assertEqual(ended.status, 200, ended.body)
        self.assertIn("Max-Age=0", ended.header("set-cookie"))
        self.assertEqual(self.console("whoami", {}, cookie, csrf).status, 401)
        session = fixture.request(self.server.port, "GET", "/console/session", None,
                                  {"Cookie": cookie})
        self.assertEqual(session.status, 401)

    def test_an_operator_is_refused_admin_operations(self):
        cookie, csrf = self.login("olga", fixture.OPERATOR_PASSWORD)
        me = self.console("whoami", {}, cookie, csrf).json()["result"]
        self.assertEqual(me["role"], "operator")
        refused = self.console("setOnline", {"node": "web1:QW", "online": "Y"}, cookie, csrf)
        self.assertEqual(refused.status, 403, refused.body)
        listed = self.console("findSystem", {"node": "web1:QW"}, cookie, csrf).json()["result"]
        self.assertEqual(listed["online"], "N")


class ConsoleHttps(unittest.TestCase):
    def test_the_cookie_is_secure_over_tls(self):
        server = fixture.ConsoleServer(os.environ["ZCL_BINARY"], os.environ["ZCL_SERVER_BINARY"],
                                       os.environ["ZCL_SOURCE_DIR"], tls=True)
        self.addCleanup(server.stop)
        context = ssl.create_default_context(cafile=server.cert)
        connection = http.client.HTTPSConnection("127.0.0.1", server.port, context=context,
                                                 timeout=fixture.LIMIT)
        self.addCleanup(connection.close)
        connection.request("POST", "/console/login",
                           json.dumps({"user": "alice", "password": fixture.ADMIN_PASSWORD}),
                           {"Content-Type": "application/json", "Origin": server.url})
        answer = connection.getresponse()
        self.assertEqual(answer.status, 200, answer.read())
        flags = [part.strip() for part in answer.getheader("Set-Cookie").split(";")]
        for flag in ("Secure", "HttpOnly", "SameSite=Strict", "Path=/"):
            self.assertIn(flag, flags)


if __name__ == "__main__":
    unittest.main(verbosity=2)
