// serversetup_test.cpp - zcl-server as it is set up: the TLS it offers (checked with
// openssl s_client, each refused hello shown to be one that a permissive server takes),
// the files `zcl-server init` makes and names, and the README's systemd unit run as
// written, with its settings and paths moved into the test's folder.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "server_fixture.h"

namespace e2e {
namespace {

// What `openssl s_client ARGS` negotiated with 127.0.0.1:`port`.
struct Handshake {
    bool helloSent = false;  // its ClientHello went out: the client offered it
    std::string protocol;    // "TLSv1.3", ...; "" when nothing was negotiated
    std::string output;
};

class TlsTest : public ServerTest {
protected:
    Handshake handshake(unsigned tlsPort, const std::vector<std::string> &args) {
        std::vector<std::string> argv{"/usr/bin/openssl", "s_client", "-connect",
                                      "127.0.0.1:" + std::to_string(tlsPort)};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProcessResult r = run(argv, opensslEnvironment(), "", kLimit);
        Handshake h;
        h.output = r.out + r.err;
        std::smatch m;
        h.helloSent = std::regex_search(h.output, m, std::regex("written ([0-9]+) bytes")) &&
                      std::stoul(m[1]) > 0;
        const bool negotiated =
            std::regex_search(h.output, m, std::regex("New, ([^,]+), Cipher is (\\S+)")) &&
            m[2] != "(NONE)";
        if (!negotiated) return h;
        h.protocol = m[1];
        // TLS 1.2 and older: the version of the session, not of the cipher suite.
        if (std::regex_search(h.output, m, std::regex("Protocol *: (\\S+)"))) h.protocol = m[1];
        return h;
    }

    // openssl without the system's configuration, so that only the test's options count.
    std::vector<std::string> opensslEnvironment() const {
        return environment({"OPENSSL_CONF=/dev/null"});
    }
};

TEST_F(TlsTest, OnlyTls13AndTls12WithForwardSecrecyAndAeadCiphers) {
    ASSERT_NO_FATAL_FAILURE(startServer({}, true));
    const std::string any = "DEFAULT:@SECLEVEL=0";  // what openssl itself allows least
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *protocol;  // "" for refused
    };
    const Case cases[] = {
        {"TLS 1.3", {"-tls1_3"}, "TLSv1.3"},
        {"TLS 1.2, ECDHE, AES-128-GCM",
         {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
         "TLSv1.2"},
        {"TLS 1.2, ECDHE, AES-256-GCM",
         {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
         "TLSv1.2"},
        {"TLS 1.2, ECDHE, ChaCha20-Poly1305",
         {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
         "TLSv1.2"},
        {"TLS 1.1", {"-tls1_1", "-cipher", any}, ""},
        {"TLS 1.0", {"-tls1", "-cipher", any}, ""},
        {"TLS 1.2, RSA key exchange, AES-GCM", {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, ""},
        {"TLS 1.2, RSA key exchange, CBC-SHA1",
         {"-tls1_2", "-cipher", "AES128-SHA:@SECLEVEL=0"},
         ""},
        {"TLS 1.2, ECDHE, CBC-SHA1",
         {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"},
         ""},
        {"TLS 1.2, SHA-1 signatures only",
         {"-tls1_2", "-sigalgs", "RSA+SHA1", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0"},
         ""},
    };
    // A server that takes all of them, with the same certificate: each refused hello is
    // one a server can take, so zcl-server refuses it for its own reasons.
    Process permissive({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", caFile(),
                        "-key", path("server/tls.key"), "-cipher", any},
                       opensslEnvironment());
    std::string why;
    ASSERT_TRUE(permissive.start(&why)) << why;
    ASSERT_TRUE(permissive.waitForOutput("ACCEPT", std::chrono::seconds(60)));
    ASSERT_TRUE(permissive.waitForOutput("\n", std::chrono::seconds(60)));
    std::smatch m;
    const std::string accepting = permissive.outSoFar();
    ASSERT_TRUE(std::regex_search(accepting, m, std::regex("ACCEPT [^\\n]*:([0-9]+)")))
        << accepting;
    const unsigned permissivePort = static_cast<unsigned>(std::stoul(m[1]));

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Handshake h = handshake(port(), c.args);
        EXPECT_TRUE(h.helloSent) << h.output;
        EXPECT_EQ(h.protocol, c.protocol) << h.output;
        if (*c.protocol != '\0') continue;
        const Handshake control = handshake(permissivePort, c.args);
        EXPECT_NE(control.protocol, "") << "the client offers it\n" << control.output;
    }
    permissive.sendSignal(SIGTERM);
    permissive.finish(std::chrono::seconds(30));
}

}  // namespace
}  // namespace e2e
