"""serverfixture.py - a real zcl-server on 127.0.0.1 for the console's tests, over a store
of its own, filled with the example topology and two configurations of db1:UD through zcl.

    server = ConsoleServer(zcl, zcl_server, source_dir)   # init, run, fill
    server.url                                           # http://127.0.0.1:PORT
    server.zcl("config", "history", "db1:UD")            # zcl, logged in as alice
    server.stop()

The logins: alice (admin) and olga (operator), passwords ADMIN_PASSWORD and
OPERATOR_PASSWORD. db1:UD has version 1 (DB.Port 5432 and the password SECRET) and
version 2 (DB.Port 5433 and LOG.Level set to MARKUP, a value made of markup).
"""

import http.client
import json
import os
import shutil
import subprocess
import tempfile
import time

ADMIN_PASSWORD = "alice-console-pw-1"
OPERATOR_PASSWORD = "olga-console-pw-2"
SECRET = "s3cret-never-shown"
MARKUP = "<img src=x onerror=window.zclInjected=1>"
LIMIT = 60  # seconds for any one process


class ConsoleServer:
    def __init__(self, zcl, zcl_server, source_dir, tls=False):
        self.zcl_binary, self.server_binary, self.source_dir = zcl, zcl_server, source_dir
        self.root = tempfile.mkdtemp(prefix="zcl-console-")
        self.folder = os.path.join(self.root, "server")
        os.mkdir(self.folder, 0o700)
        self.store = os.path.join(self.folder, "store.db")
        self.env = {
            "PATH": "/usr/bin:/bin",
            "HOME": os.path.join(self.root, "home"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "QAR_KEYFILE": os.path.join(self.folder, "key"),
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):  # a sanitizer build's
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.process = None
        try:
            self._start(tls)
            if not tls:
                self._fill()
        except BaseException:
            self.stop()
            raise

    def _run(self, argv, stdin=""):
        return subprocess.run(argv, input=stdin, capture_output=True, text=True,
                              env=self.env, timeout=LIMIT)

    def _must(self, argv, stdin=""):
        done = self._run(argv, stdin)
        if done.returncode != 0:
            raise AssertionError("%s ended with %d:\n%s%s" % (" ".join(argv), done.returncode,
                                                                done.stdout, done.stderr))
        return done

    def _start(self, tls):
        self._must([self.server_binary, "init", "--store", self.store, "--admin", "alice"],
                   ADMIN_PASSWORD + "\n")
        argv = [self.server_binary, "run", "--store", self.store, "--listen", "127.0.0.1:0",
                "--log", os.path.join(self.folder, "access.log")]
        if tls:
            self.cert = os.path.join(self.folder, "cert.pem")
            key = os.path.join(self.folder, "tls.key")
            self._must(["/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", self.cert])
            argv += ["--cert", self.cert, "--key", key]
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, env=self.env)
        line = self.process.stdout.readline()  # the server prints it once it listens
        marker = "listening on "
        if marker not in line:
            raise AssertionError("zcl-server did not start: " + line)
        self.url = line.split(marker, 1)[1].strip()
        self.port = int(self.url.rsplit(":", 1)[1])

    def zcl(self, *args, stdin=""):
        return self._must([self.zcl_binary] + list(args), stdin)

    def _fill(self):
        self.zcl("login", "--server", self.url, "--user", "alice", stdin=ADMIN_PASSWORD + "\n")
        self.zcl("system", "import", os.path.join(self.source_dir, "examples", "topology.json"))
        self.zcl("configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=5432",
                 "DB.Password=" + SECRET, "-f")
        self.zcl("configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=5433",
                 "LOG.Level=" + MARKUP, "-f")
        self.zcl("user", "add", "olga", "--role", "operator",
                 stdin=OPERATOR_PASSWORD + "\n" + OPERATOR_PASSWORD + "\n")

    def versions(self, node):
        """The numbers of the versions of `node`, through zcl."""
        out = self.zcl("config", "history", node, "--json").stdout
        return [v["version"] for v in json.loads(out)]

    def online(self, node):
        """Whether `node` is marked online, through zcl."""
        return json.loads(self.zcl("system", "show", node, "--json").stdout)["online"]

    def stop(self):
        """Stops the server (SIGTERM); an AssertionError unless it ends with status 0."""
        process, self.process = self.process, None
        try:
            if process:
                process.terminate()
                try:
                    process.wait(LIMIT)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(LIMIT)
                said = process.stdout.read()
                process.stdout.close()
                if process.returncode != 0:
                    raise AssertionError("zcl-server ended with %d:\n%s" % (process.returncode,
                                                                            said))
        finally:
            shutil.rmtree(self.root, ignore_errors=True)


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return self.headers.get(name.lower(), "")

    def json(self):
        return json.loads(self.body)


def request(port, method, path, body=None, headers=None):
    """One HTTP exchange with 127.0.0.1:`port`; the answer's headers by lower-case name
    (Set-Cookie headers joined with newlines)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=LIMIT)
    try:
        data = json.dumps(body) if isinstance(body, (dict, list)) else body
        connection.request(method, path, body=data, headers=headers or {})
        response = connection.getresponse()
        seen = {}
        for name, value in response.getheaders():
            key = name.lower()
            seen[key] = seen[key] + "\n" + value if key in seen else value
        return Answer(response.status, seen, response.read().decode("utf-8", "replace"))
    finally:
        connection.close()


def until(check, seconds=20, step=0.05):
    """Calls `check` until it gives a true value or `seconds` pass; its last value."""
    deadline = time.monotonic() + seconds
    value = check()
    while not value and time.monotonic() < deadline:
        time.sleep(step)
        value = check()
    return value
