"""console_test.py - the web console in a real browser: headless Chromium driven by
Selenium against a real zcl-server on 127.0.0.1 (serverfixture.py).

    ZCL_BINARY=... ZCL_SERVER_BINARY=... ZCL_SOURCE_DIR=... python3 console_test.py
    ZCL_CONSOLE_SCREENSHOTS=docs ... python3 console_test.py   # also saves the two pictures

A machine without Chromium, ChromeDriver or Selenium fails every test with the reason.
"""

import http.server
import json
import os
import threading
import unittest

import serverfixture as fixture

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT = 20  # seconds any one thing in the page may take


def browser():
    """A headless Chromium under ChromeDriver, or an AssertionError that says what is missing."""
    missing = [path for path in (CHROMIUM, CHROMEDRIVER) if not os.access(path, os.X_OK)]
    if missing:
        raise AssertionError("the browser tests need %s (Debian chromium and chromium-driver: "
                             "run scripts/setup)" % " and ".join(missing))
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as error:
        raise AssertionError("the browser tests need Selenium (Debian python3-selenium: run "
                             "scripts/setup): %s" % error)
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1200,800", "--no-first-run", "--disable-extensions"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    return driver


class ConsoleInBrowser(unittest.TestCase):
    def setUp(self):
        self.server = fixture.ConsoleServer(os.environ["ZCL_BINARY"],
                                            os.environ["ZCL_SERVER_BINARY"],
                                            os.environ["ZCL_SOURCE_DIR"])
        self.addCleanup(self.server.stop)
        # Quit first (cleanups run last in, first out): the server then has no browser's
        # connection left to wait for when it stops.
        self.driver = browser()
        self.addCleanup(self.driver.quit)
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select, WebDriverWait
        self.By, self.Select = By, Select
        from selenium.common.exceptions import StaleElementReferenceException
        self.wait = WebDriverWait(self.driver, WAIT,
                                  ignored_exceptions=[StaleElementReferenceException])

    # ---- helpers --------------------------------------------------------------------------

    def find(self, css):
        return self.wait.until(lambda d: d.find_element(self.By.CSS_SELECTOR, css))

    def all(self, css):
        return self.driver.find_elements(self.By.CSS_SELECTOR, css)

    def until_text(self, css, text):
        """The element of `css` once its text holds `text`."""
        def holds(driver):
            found = driver.find_elements(self.By.CSS_SELECTOR, css)
            return found[0] if found and text in found[0].text else False
        try:
            return self.wait.until(holds)
        except Exception:
            shown = self.all(css)
            self.fail("%s never showed %r; it shows %r" % (css, text,
                                                           shown[0].text if shown else None))

    def retype(self, css, text):
        """Replaces the text of the field `css` as typing would (each key an input event)."""
        from selenium.webdriver.common.keys import Keys
        field = self.find(css)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE)
        if text:
            field.send_keys(text)

    def visible(self, css):
        return self.wait.until(lambda d: [e for e in d.find_elements(self.By.CSS_SELECTOR, css)
                                          if e.is_displayed()] or False)[0]

    def login(self, user, password):
        self.driver.get(self.server.url + "/")
        self.find("#user").send_keys(user)
        self.find("#password").send_keys(password)
        self.find("#login").click()
        self.until_text("#who", user)
        self.find("#systems")

    def go(self, route):
        self.driver.get(self.server.url + "/" + route)

    def rows(self, css="#systems"):
        return [r.get_attribute("data-node") for r in self.all(css + " tbody tr")]

    def screenshot(self, name):
        folder = os.environ.get("ZCL_CONSOLE_SCREENSHOTS")
        if folder:
            self.driver.save_screenshot(os.path.join(folder, "console-%s.png" % name))

    # ---- tests ----------------------------------------------------------------------------

    def test_an_admin_filters_opens_diffs_rolls_back_and_logs_out(self):
        self.login("alice", fixture.ADMIN_PASSWORD)
        self.until_text("#counts", "5 of 5 systems: 4 online, 1 offline")
        self.screenshot("systems")
        self.Select(self.find("#filter-product")).select_by_value("UD")
        self.assertEqual(self.rows(), ["db1:UD"])
        self.until_text("#counts", "1 of 5 systems: 1 online, 0 offline")
        self.Select(self.find("#filter-product")).select_by_value("")
        self.find("#filter-host").send_keys("web1")
        self.assertEqual(self.rows(), ["web1:PG", "web1:QW"])
        self.Select(self.find("#filter-online")).select_by_value("offline")
        self.assertEqual(self.rows(), ["web1:QW"])
        self.Select(self.find("#filter-online")).select_by_value("")
        self.retype("#filter-host", "")
        self.retype("#filter-route", "hub")
        self.assertEqual(self.rows(), ["db1:RD", "db1:UD", "web1:PG", "web1:QW"], "routed")
        self.retype("#filter-route", "")
        self.assertEqual(len(self.rows()), 5)
        self.find("#sort-node").click()  # sorted by node already: now the other way
        self.assertEqual(self.rows(), ["web1:QW", "web1:PG", "hub:YB", "db1:UD", "db1:RD"])
        self.find("#sort-online").click()
        self.assertEqual(self.rows(), ["web1:QW", "db1:RD", "db1:UD", "hub:YB", "web1:PG"],
                         "offline first, then by node")

        self.find("tr[data-node='db1:UD'] a").click()
        details = self.until_text("#details", "db1:UD").text
        self.assertIn("UD", details)
        self.assertIn("hub:YB", details)
        self.assertEqual(len(self.all("#recent tbody tr")), 2)
        config = self.find("#config").text
        self.assertIn("***", config)
        self.assertIn("5433", config)
        self.assertNotIn(fixture.SECRET, self.driver.page_source)

        self.find("#all-versions").click()
        self.find("#versions")
        self.find("input[name=from][value='1']").click()
        self.find("input[name=to][value='2']").click()
        self.find("#compare").click()
        diff = self.until_text("#diff", "5433")
        self.screenshot("diff")
        cells = [[c.text for c in row.find_elements(self.By.TAG_NAME, "td")]
                 for row in diff.find_elements(self.By.CSS_SELECTOR, "tbody tr")]
        self.assertIn(["prod / DB.Port", "changed", "5432", "5433"], cells)
        self.assertIn(["prod / LOG.Level", "added", "", fixture.MARKUP], cells)
        self.until_text("#unchanged", "1 entry is the same in both")
        self.Select(self.find("#diff-from")).select_by_value("0")
        self.Select(self.find("#diff-to")).select_by_value("1")
        self.find("#diff-show").click()
        first = self.until_text("#diff", "DB.Password")
        cells = [[c.text for c in row.find_elements(self.By.TAG_NAME, "td")]
                 for row in first.find_elements(self.By.CSS_SELECTOR, "tbody tr")]
        self.assertIn(["prod / DB.Password", "added", "", "***"], cells, "masked by the server")
        self.assertIn(["prod / DB.Port", "added", "", "5432"], cells)
        self.assertNotIn(fixture.SECRET, self.driver.page_source)

        self.go("#/versions/db1%3AUD")
        self.find("#rollback-1").click()
        self.until_text("#confirm-body", "LOG.Level")  # the dry run, shown before it is sent
        self.visible("#confirm-cancel").click()
        self.until_text("#message", "Nothing was sent")
        self.assertEqual(self.server.versions("db1:UD"), [1, 2], "a cancelled rollback")
        self.find("#rollback-1").click()
        self.until_text("#confirm-body", "5433")
        self.visible("#confirm-send").click()
        self.until_text("#message", "Stored version 3.")
        self.until_text("tr[data-version='3']", "rollback to 1")
        self.assertEqual(self.server.versions("db1:UD"), [1, 2, 3])

        self.find("#logout").click()
        self.find("#login-form")
        self.driver.refresh()
        self.find("#login-form")  # the session ended: the cookie gives none
        self.assertFalse(self.all("#systems"))

    def test_an_operator_is_offered_no_admin_action_and_refused_one(self):
        self.login("olga", fixture.OPERATOR_PASSWORD)
        self.until_text("#who", "olga (operator)")
        self.find("tr[data-node='web1:QW'] a").click()
        self.until_text("#details", "offline")
        self.find("#config, #all-versions")
        self.assertFalse(self.all("#set-online"), "no online/offline for an operator")
        # The server refuses it anyway, asked from the console's own page and session.
        status = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch('/console/session').then((r) => r.json()).then((s) => fetch('/api/setOnline', {
              method: 'POST', body: JSON.stringify({node: 'web1:QW', online: 'Y'}),
              headers: {'Content-Type': 'application/json', 'X-CSRF-Token': s.result.csrf}}))
            .then((r) => done(r.status), (e) => done(String(e)));""")
        self.assertEqual(status, 403)
        self.assertFalse(self.server.online("web1:QW"))
        self.go("#/versions/db1%3AUD")
        self.find("#rollback-1")  # a configuration change is an operator's to make

    def test_an_admin_marks_a_system_online_after_being_asked(self):
        self.login("alice", fixture.ADMIN_PASSWORD)
        self.go("#/system/web1%3AQW")
        self.until_text("#set-online", "Mark online").click()
        self.visible("#confirm-send").click()
        self.until_text("#message", "web1:QW is marked online")
        self.until_text("#details", "online")
        self.assertTrue(self.server.online("web1:QW"))

    def test_an_operator_unsets_entries_after_seeing_the_change(self):
        self.login("olga", fixture.OPERATOR_PASSWORD)
        self.go("#/system/db1%3AUD")
        self.find("input[aria-label='unset prod / LOG.Level']").click()
        self.find("input[aria-label='unset prod / DB.Port']").click()
        self.find("#unset").click()
        body = self.until_text("#confirm-body", "LOG.Level").text
        self.assertIn("DB.Port", body)
        self.assertIn("removed", body)
        self.visible("#confirm-send").click()
        self.until_text("#message", "Unset; stored a new version.")
        config = self.until_text("#config", "Password").text
        self.assertNotIn("LOG.Level", config)
        self.assertNotIn("DB.Port", config)
        self.assertEqual(self.server.versions("db1:UD"), [1, 2, 3])
        history = json.loads(self.server.zcl("config", "history", "db1:UD", "--json").stdout)
        self.assertEqual((history[-1]["action"], history[-1]["user"]), ("unset", "olga"))

    def test_the_store_history_is_paged_newest_first(self):
        for port in range(5434, 5456):  # 22 more versions: two pages of 20
            self.server.zcl("configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod",
                            "DB.Port=%d" % port, "-f")
        self.login("alice", fixture.ADMIN_PASSWORD)
        self.find("#nav-history").click()
        self.until_text("#pages", "Page 1 of 2 (24 versions)")
        rows = [[c.text for c in r.find_elements(self.By.TAG_NAME, "td")]
                for r in self.all("#history tbody tr")]
        self.assertEqual(len(rows), 20)
        self.assertEqual([r[2] for r in rows], [str(v) for v in range(24, 4, -1)])
        self.assertEqual(rows[0][1], "db1:UD")
        self.find("#older").click()
        self.until_text("#pages", "Page 2 of 2")
        self.assertEqual([r.find_elements(self.By.TAG_NAME, "td")[2].text
                          for r in self.all("#history tbody tr")], ["4", "3", "2", "1"])
        self.assertFalse(self.all("#older"), "no page after the last")

    def test_a_value_of_markup_is_shown_as_text_and_no_script_runs(self):
        self.login("alice", fixture.ADMIN_PASSWORD)
        self.go("#/system/db1%3AUD")
        self.until_text("#config", fixture.MARKUP)
        self.assertFalse(self.all("main img"), "the value made no element")
        self.go("#/diff/db1%3AUD/1/2")
        self.until_text("#diff", fixture.MARKUP)
        self.assertFalse(self.all("main img"))
        self.assertIsNone(self.driver.execute_script("return window.zclInjected"))
        # The policy holds: an inline script put in the page does not run.
        ran = self.driver.execute_script("""
            const s = document.createElement('script');
            s.textContent = 'window.zclInline = 1';
            document.body.append(s);
            return window.zclInline === 1;""")
        self.assertFalse(ran, "Content-Security-Policy blocks inline scripts")

    def test_a_cross_site_form_post_is_refused(self):
        self.login("alice", fixture.ADMIN_PASSWORD)
        target = self.server.url + "/api/rollback"
        page = ("<!doctype html><body onload='document.forms[0].submit()'>"
                "<form method='post' enctype='text/plain' action='%s'>"
                "<input name='{\"node\":\"db1:UD\",\"number\":1,\"x\":\"' value='\"}'>"
                "</form></body>" % target).encode()

        class Attacker(http.server.BaseHTTPRequestHandler):
            timeout = 5  # a connection the browser opens ahead and leaves idle

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        attacker = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Attacker)
        attacker.daemon_threads = True
        thread = threading.Thread(target=attacker.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(attacker.server_close)
        self.addCleanup(attacker.shutdown)
        self.driver.get("http://127.0.0.1:%d/" % attacker.server_address[1])
        answer = self.until_text("body", "refused").text
        self.assertTrue("another site" in answer or "another origin" in answer, answer)
        self.assertEqual(self.server.versions("db1:UD"), [1, 2], "nothing stored")
        self.go("#/systems")
        self.until_text("#counts", "5 of 5 systems")  # the session goes on


if __name__ == "__main__":
    unittest.main(verbosity=2)
