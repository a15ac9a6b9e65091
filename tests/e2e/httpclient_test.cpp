// httpclient_test.cpp - zcl's HTTP client (libzclhttp.so) as a server meets it: answers
// in chunks, a redirect it must not follow, servers too slow for ZCL_TIMEOUT, answers
// past the size cap, a kept connection the server closed, an HTTP proxy on the way, and
// the certificates it must refuse, each with the message zcl has always given.
#include <fstream>
#include <set>
#include <sstream>

#include "scripted_server.h"
#include "server_fixture.h"

namespace e2e {
namespace {

using Step = ScriptedServer::Step;

// A public key as a server shows it (any 32 bytes but a weak point).
const char kServerKeyAnswer[] =
    R"({"result":{"serverKey":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="}})";

std::string errorAnswer(const std::string &text) { return R"({"error":")" + text + R"("})"; }

// The first line of a request.
std::string requestLine(const std::string &request) {
    return request.substr(0, request.find("\r\n"));
}

class HttpClientTest : public ServerTest {
protected:
    // `zcl login` to `url` as alice, with `env` besides the fixture's.
    ProcessResult loginTo(const std::string &url, const std::vector<std::string> &env = {},
                          const std::vector<std::string> &extraArgs = {}) {
        std::vector<std::string> args{"login", "--server", url, "--user", "alice"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return zcl(args, "pw-1\n", env);
    }
};

// What the server sends decides what zcl says; the script's every step is used.
TEST_F(HttpClientTest, AnswersAreReadAsTheServerSendsThem) {
    const std::size_t cap = 16 * 1024 * 1024 + 64 * 1024;  // ZCL_RESPONSE_MAX_BYTES + 64 KiB
    const std::string resting = "the scripted server is resting, come back in an hour";
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::vector<std::string> env;
        std::string message;
        bool answered;  // an HTTP answer came, whose text zcl shows
    } cases[] = {
        {"a chunked answer is read whole",
         {{ScriptedServer::chunkedAnswer(503, errorAnswer(resting), 7)}},
         {},
         "the scripted server is resting, come back in an hour",
         true},
        {"an answer without a length ends with its connection",
         {{"HTTP/1.0 503 Scripted\r\nContent-Type: application/json\r\n\r\n" + errorAnswer(resting),
           true}},
         {},
         "the scripted server is resting, come back in an hour",
         true},
        {"a server that never answers is left at ZCL_TIMEOUT",
         {{"", false, true}},
         {"ZCL_TIMEOUT=1"},
         "timed out waiting for the answer (1 s, ZCL_TIMEOUT)",
         false},
        {"an answer that trickles is cut at ZCL_TIMEOUT, not at each byte",
         {{ScriptedServer::answer(200, kServerKeyAnswer), false, false,
           std::chrono::milliseconds(100)}},
         {"ZCL_TIMEOUT=1"},
         "timed out waiting for the answer (1 s, ZCL_TIMEOUT)",
         false},
        {"an answer whose length passes the cap is refused at its head",
         {{"HTTP/1.1 200 Scripted\r\nContent-Length: " + std::to_string(cap + 1) + "\r\n\r\n",
           false, true}},
         {},
         "is larger than " + std::to_string(cap) + " bytes",
         false},
        {"a chunked answer that grows past the cap is refused",
         {{ScriptedServer::chunkedAnswer(200, std::string(cap + 1, 'x'), 1024 * 1024)}},
         {},
         "is larger than " + std::to_string(cap) + " bytes",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.steps);
        ASSERT_TRUE(server.listening());
        const ProcessResult r = loginTo(server.url(), c.env);
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
        // A failed transfer names the URL; an answer's own text is shown as it is.
        EXPECT_EQ(Contains(r.err, server.url() + "/api/serverKey"), !c.answered) << r.err;
        EXPECT_EQ(server.connections(), 1);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(requestLine(server.requests()[0]), "POST /api/serverKey HTTP/1.1");
    }
}

// A server's address is checked before anything is sent: a URL of http or https with a
// host and nothing past the port, plain http to a loopback address only.
TEST_F(HttpClientTest, ServerAddressesAreCheckedBeforeAnyConnection) {
    struct Case {
        const char *url;
        int exitCode;
        std::string message;
    } cases[] = {
        {"zcl.example:8443", 1, "it is not a URL such as https://host:8443"},
        {"https://zcl example:8443", 1, "it is not a URL such as https://host:8443"},
        {"https://zcl.example:99999", 1, "it is not a URL such as https://host:8443"},
        {"ftp://zcl.example", 1, "it is neither https nor http"},
        {"https://bob@zcl.example:8443", 1, "it holds a user name"},
        {"https://zcl.example:8443/api", 1, "it names a path"},
        {"https://zcl.example:8443/?at=1", 1, "it names a path"},
        {"http://192.0.2.1:8080", 1, "plain http is allowed to a loopback address only"},
        {"http://[::1]:1", 3, "cannot reach http://[::1]:1/api/serverKey: "},
        {"HTTP://127.0.0.1:1/", 3, "cannot reach HTTP://127.0.0.1:1/api/serverKey: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        const ProcessResult r = loginTo(c.url);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    }
}

// The shared objects a run of zcl maps, as the loader reports them (LD_DEBUG=files, which
// dlopen's count too), by file name.
std::set<std::string> loadedObjects(const std::string &loaderReport) {
    std::set<std::string> names;
    std::istringstream lines(loaderReport);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find("file=");
        if (at == std::string::npos || line.find("generating link map") == std::string::npos)
            continue;
        const std::string file = line.substr(at + 5, line.find(' ', at) - at - 5);
        names.insert(file.substr(file.rfind('/') + 1));
    }
    return names;
}

// A remote run loads the plugin and, where OpenSSL is not linked into it, OpenSSL's two
// libraries: nothing else a run over the local store would not load.
TEST_F(HttpClientTest, ARemoteRunLoadsThePluginAndOpenSslOnly) {
    ScriptedServer server({{ScriptedServer::answer(503, errorAnswer("resting"))}});
    ASSERT_TRUE(server.listening());
    ASSERT_NO_FATAL_FAILURE(importTopology());
    const ProcessResult local = zcl({"system", "list"}, "", {"LD_DEBUG=files"});
    ASSERT_EQ(local.exitCode, 0) << local.err;
    const ProcessResult remote = loginTo(server.url(), {"LD_DEBUG=files"});
    EXPECT_EQ(remote.exitCode, 3);
    EXPECT_TRUE(Contains(remote.err, "resting"));
    const std::set<std::string> before = loadedObjects(local.err);
    const std::set<std::string> allowed{"libzclhttp.so", "libssl.so.3", "libcrypto.so.3"};
    ASSERT_TRUE(before.count("libzclhost.so")) << local.err;
    std::set<std::string> added;
    for (const std::string &name : loadedObjects(remote.err))
        if (!before.count(name)) added.insert(name);
    EXPECT_TRUE(added.count("libzclhttp.so")) << remote.err;
    for (const std::string &name : added) EXPECT_TRUE(allowed.count(name)) << name;
}

// A redirect's answer is the answer: zcl never goes where it points.
TEST_F(HttpClientTest, ARedirectIsNotFollowed) {
    ScriptedServer elsewhere({{ScriptedServer::answer(200, kServerKeyAnswer)}});
    ScriptedServer server(
        {{ScriptedServer::answer(302, "", "Location: " + elsewhere.url() + "/api/serverKey\r\n")}});
    ASSERT_TRUE(server.listening() && elsewhere.listening());
    const ProcessResult r = loginTo(server.url());
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_TRUE(Contains(r.err, "the server answered HTTP 302")) << r.err;
    EXPECT_EQ(elsewhere.connections(), 0);
}

// The login's second request goes over the connection of the first; when the server
// closed it without an answer, the request goes again over a new one, once.
TEST_F(HttpClientTest, AKeptConnectionTheServerClosedIsReplacedOnce) {
    const std::string refused = "alice may not log in from the scripted server";
    ScriptedServer server({{ScriptedServer::answer(200, kServerKeyAnswer)},
                           {"", true},
                           {ScriptedServer::answer(403, errorAnswer(refused))}});
    ASSERT_TRUE(server.listening());
    const ProcessResult r = loginTo(server.url());
    EXPECT_NE(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, refused)) << r.err;
    EXPECT_EQ(server.connections(), 2);
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requestLine(requests[1]), "POST /api/login HTTP/1.1");
    EXPECT_EQ(requests[2], requests[1]) << "the same request again";

    // A server that closes the new connection as well is not asked a third time.
    ScriptedServer closing(
        {{ScriptedServer::answer(200, kServerKeyAnswer)}, {"", true}, {"", true}, {"", true}});
    ASSERT_TRUE(closing.listening());
    const ProcessResult twice = loginTo(closing.url());
    EXPECT_EQ(twice.exitCode, 3) << twice.err;
    EXPECT_TRUE(Contains(twice.err, "cannot reach " + closing.url() + "/api/login")) << twice.err;
    EXPECT_EQ(closing.requests().size(), 3u);
}

// ZCL_PROXY: plain HTTP goes to the proxy with the whole URL, HTTPS through a tunnel the
// proxy is asked for, both with the proxy's login when it names one; a proxy that refuses
// the tunnel is named, and a proxy of another kind is refused before any connection.
TEST_F(HttpClientTest, RequestsGoThroughTheProxyZclProxyNames) {
    const std::string answered = "answered by the proxy";
    ScriptedServer proxy({{ScriptedServer::answer(503, errorAnswer(answered))},
                          {ScriptedServer::answer(403, ""), true}});
    ASSERT_TRUE(proxy.listening());
    // Its login travels to the proxy (Basic "bob:secret-1"), and is never shown.
    const std::vector<std::string> env{"ZCL_PROXY=http://bob:secret-1@127.0.0.1:" +
                                       std::to_string(proxy.port())};
    const ProcessResult plain = loginTo("http://127.0.0.1:1", env);
    EXPECT_EQ(plain.exitCode, 3) << plain.err;
    EXPECT_TRUE(Contains(plain.err, answered)) << plain.err;
    const ProcessResult secure = loginTo("https://127.0.0.1:1", env);
    EXPECT_EQ(secure.exitCode, 3) << secure.err;
    EXPECT_TRUE(Contains(secure.err, "the proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                                         " answered HTTP 403 to CONNECT 127.0.0.1:1"))
        << secure.err;
    const std::vector<std::string> requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requestLine(requests[0]), "POST http://127.0.0.1:1/api/serverKey HTTP/1.1");
    EXPECT_EQ(requestLine(requests[1]), "CONNECT 127.0.0.1:1 HTTP/1.1");
    for (const std::string &request : requests)
        EXPECT_TRUE(Contains(request, "\r\nProxy-Authorization: Basic Ym9iOnNlY3JldC0x\r\n"));
    EXPECT_TRUE(Lacks(plain.err + secure.err, "secret-1"));
    EXPECT_TRUE(Lacks(plain.err + secure.err, "Ym9iOnNlY3JldC0x"));

    struct Refused {
        const char *proxy, *message;
    } refused[] = {
        {"socks5://bob:secret-1@127.0.0.1:1", "ZCL_PROXY is not an HTTP proxy"},
        {"https://127.0.0.1:1", "ZCL_PROXY is not an HTTP proxy"},
        {"http://127.0.0.1:99999", "ZCL_PROXY names no port that can be"},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.proxy);
        const ProcessResult other =
            loginTo("http://127.0.0.1:1", {std::string("ZCL_PROXY=") + r.proxy});
        EXPECT_EQ(other.exitCode, 3) << other.err;
        EXPECT_TRUE(Contains(other.err, r.message)) << other.err;
        EXPECT_TRUE(Lacks(other.err, "secret-1")) << other.err;
    }
}

// Through a proxy's tunnel the TLS session is zcl's and the server's: the server's
// certificate is checked as without the proxy, and a whole login and run go through.
TEST_F(HttpClientTest, HttpsGoesThroughTheProxysTunnel) {
    ASSERT_NO_FATAL_FAILURE(startServer({}, true));
    ScriptedServer proxy({{"", false, false, std::chrono::milliseconds(0), port()},
                          {"", false, false, std::chrono::milliseconds(0), port()},
                          {"", false, false, std::chrono::milliseconds(0), port()}});
    ASSERT_TRUE(proxy.listening());
    const std::vector<std::string> env{"ZCL_PROXY=127.0.0.1:" + std::to_string(proxy.port())};
    const ProcessResult untrusted = loginTo(url(), env);
    EXPECT_EQ(untrusted.exitCode, 3) << untrusted.err;
    EXPECT_TRUE(Contains(untrusted.err, "SSL certificate problem: self-signed certificate"))
        << untrusted.err;
    const ProcessResult in =
        zcl({"login", "--server", url(), "--user", "alice", "--ca-file", caFile()},
            std::string(kAdminPassword) + "\n", env);
    ASSERT_EQ(in.exitCode, 0) << in.err;
    const ProcessResult listed = zcl({"system", "list"}, "", env);
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    const std::string authority = "127.0.0.1:" + std::to_string(port());
    const std::vector<std::string> requests = proxy.requests();
    ASSERT_EQ(requests.size(), 3u) << "one tunnel for each zcl run";
    for (const std::string &request : requests) {
        EXPECT_EQ(requestLine(request), "CONNECT " + authority + " HTTP/1.1");
        EXPECT_TRUE(Lacks(request, "Proxy-Authorization")) << "the proxy names no login";
    }
    EXPECT_TRUE(Contains(serverLog(), "api/login"));
}

// A certificate zcl cannot trust for the server it asked for is refused in the handshake,
// before any request, with the words zcl has always used.
TEST_F(HttpClientTest, UntrustedCertificatesAreRefusedWithTheirReason) {
    ASSERT_NO_FATAL_FAILURE(startServer({}, true));
    const std::string good = url();
    const std::string byName = "https://localhost:" + std::to_string(port());
    // A certificate for 127.0.0.1 that ended in 2020, and a zcl-server showing it.
    std::ofstream(path("ca.cnf")) << "[ca]\ndefault_ca = here\n[here]\ndatabase = "
                                  << path("index.txt") << "\nnew_certs_dir = " << path("")
                                  << "\nserial = " << path("serial")
                                  << "\ndefault_md = sha256\npolicy = any\n[any]\n"
                                     "commonName = supplied\n[ext]\nbasicConstraints = "
                                     "critical,CA:TRUE\nsubjectAltName = IP:127.0.0.1\n";
    std::ofstream(path("index.txt")).close();
    std::ofstream(path("serial")) << "01\n";
    const std::vector<std::string> openssl = environment({"OPENSSL_CONF=/dev/null"});
    const ProcessResult request =
        run({"/usr/bin/openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj",
             "/CN=127.0.0.1", "-keyout", path("old.key"), "-out", path("old.csr")},
            openssl, "", kLimit);
    ASSERT_EQ(request.exitCode, 0) << request.err;
    const ProcessResult signedOld = run(
        {"/usr/bin/openssl", "ca", "-selfsign", "-batch", "-notext", "-config", path("ca.cnf"),
         "-extensions", "ext", "-keyfile", path("old.key"), "-in", path("old.csr"), "-startdate",
         "20200101000000Z", "-enddate", "20200102000000Z", "-out", path("old.pem")},
        openssl, "", kLimit);
    ASSERT_EQ(signedOld.exitCode, 0) << signedOld.err;
    const ProcessResult init =
        server({"init", "--store", path("server/old.db"), "--admin", "bob"}, "pw-2\n");
    ASSERT_EQ(init.exitCode, 0) << init.out << init.err;
    std::string expiredUrl;
    {
        Process old({ZCL_SERVER_BINARY, "run", "--store", path("server/old.db"), "--listen",
                     "127.0.0.1:0", "--cert", path("old.pem"), "--key", path("old.key"), "--log",
                     path("server/old-access.log")},
                    environment({"QAR_KEYFILE=" + path("server/key")}));
        std::string why;
        ASSERT_TRUE(old.start(&why)) << why;
        ASSERT_TRUE(old.waitForOutput("\n", std::chrono::seconds(60))) << old.outSoFar();
        const std::string out = old.outSoFar();
        const std::size_t at = out.find("listening on ");
        ASSERT_NE(at, std::string::npos) << out;
        expiredUrl = out.substr(at + 13, out.find('\n', at) - at - 13);
        ASSERT_EQ(expiredUrl.compare(0, 8, "https://"), 0) << expiredUrl;

        struct Case {
            const char *name;
            std::string server;
            std::vector<std::string> args;
            std::string message;
        } cases[] = {
            {"a CA zcl does not know",
             good,
             {},
             "SSL certificate problem: self-signed certificate"},
            {"another name than the certificate's",
             byName,
             {"--ca-file", caFile()},
             "SSL: no alternative certificate subject name matches target host name 'localhost'"},
            {"an expired certificate",
             expiredUrl,
             {"--ca-file", path("old.pem")},
             "SSL certificate problem: certificate has expired"},
            {"a CA file that is none",
             good,
             {"--ca-file", path("missing.pem")},
             "error setting certificate file: " + path("missing.pem")},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const ProcessResult r = loginTo(c.server, {}, c.args);
            EXPECT_EQ(r.exitCode, 3) << r.err;
            EXPECT_TRUE(
                Contains(r.err, "cannot reach " + c.server + "/api/serverKey: " + c.message))
                << r.err;
        }
        old.sendSignal(SIGTERM);
        old.finish(std::chrono::seconds(60));
    }
    // No request came through: neither server logged one.
    EXPECT_TRUE(Lacks(serverLog(), "api/serverKey"));
    EXPECT_TRUE(Lacks(readFile(path("server/old-access.log")), "api/serverKey"));
    // The same server, trusted and by its certificate's address, is reached.
    const ProcessResult trusted = login("alice", kAdminPassword, {"--ca-file", caFile()});
    EXPECT_EQ(trusted.exitCode, 0) << trusted.err;
}

}  // namespace
}  // namespace e2e
