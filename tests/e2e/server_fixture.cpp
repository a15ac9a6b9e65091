// server_fixture.cpp - the zcl-server of the end-to-end tests (server_fixture.h).
#include "server_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace e2e {

// Starts a zcl-server process for a test, talks to it over raw loopback sockets or through zcl,
// and stops it again. startServer makes the store once, launchServer runs the process and reads
// the address it printed into url_ and port_, and the clients take their target from these two, so
// a launch has to come first. stopServer ends the process but leaves the store, so a later
// startServer serves the same data. The socket helpers stand outside the class and need no more
// than a port.
const char kAdminPassword[] = "Admin-pw-1";

// Binding before connecting fixes the client address the server sees; the source port stays 0, so
// the kernel picks one. The caller owns the descriptor and has to close it.
int connectFrom(const std::string &from, unsigned port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{}, server{};
    source.sin_family = server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

namespace {

// True once the server has closed `fd`'s connection (what it sent is appended to
// `*answer`), waiting at most `waitMs`.
bool closedByServer(int fd, int waitMs, std::string *answer) {
    pollfd p{fd, POLLIN, 0};
    // waitMs bounds one poll, not the whole call: while data keeps arriving in time, the loop goes
    // on reading.
    while (poll(&p, 1, waitMs) > 0) {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // 0 is the peer's orderly end, and an error such as a reset counts as closed too.
        // Would-block means that the connection is still open.
        if (n <= 0) return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        answer->append(buffer, static_cast<std::size_t>(n));
    }
    return false;
}

}  // namespace

std::string exchange(unsigned port, const std::string &request, std::chrono::seconds limit,
                     bool *closed, const std::string &from) {
    const int fd = connectFrom(from, port);
    std::string answer;
    // Without a connection *closed keeps the value the caller gave it.
    if (fd < 0) return answer;
    // send may take a part of the request, so the loop goes on at the first byte not taken. A
    // failure ends just the sending: the server may have refused the request early, and its answer
    // is still read below.
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    // Slices of 100 ms let the deadline be checked while the server is silent.
    while (!ended && std::chrono::steady_clock::now() < until)
        ended = closedByServer(fd, 100, &answer);
    close(fd);
    if (closed) *closed = ended;
    return answer;
}

std::size_t trickle(unsigned port, const std::string &request, std::size_t atOnce,
                    std::chrono::milliseconds pause) {
    const int fd = connectFrom("127.0.0.1", port);
    if (fd < 0) return 0;
    std::string answer;
    std::size_t sent = 0;
    // atOnce must not exceed the size of the request, since send reads that many bytes from it.
    if (atOnce > 0 &&
        send(fd, request.data(), atOnce, MSG_NOSIGNAL) == static_cast<ssize_t>(atOnce))
        sent = atOnce;
    while (sent < request.size() && send(fd, &request[sent], 1, MSG_NOSIGNAL) == 1) {
        ++sent;
        // Waiting for the server's close is also the pause between two bytes, so a close is
        // noticed before the next byte goes out.
        if (closedByServer(fd, static_cast<int>(pause.count()), &answer)) break;
    }
    close(fd);
    return sent;
}

std::string post(const std::string &path, const std::string &type, const std::string &token,
                 const std::string &body) {
    // With "Connection: close" exchange() returns once the answer has come, instead of reading up
    // to its limit.
    return "POST " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + type + "\r\n" +
           (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An answer without a CR comes back whole, since npos as a length means the rest.
std::string statusLine(const std::string &answer) { return answer.substr(0, answer.find('\r')); }

ProcessResult ServerTest::server(const std::vector<std::string> &args, const std::string &input) {
    std::vector<std::string> argv{ZCL_SERVER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, environment({"QAR_KEYFILE=" + path("server/key")}), input, kLimit);
}

void ServerTest::startServer(const std::vector<std::string> &extraArgs, bool tls) {
    // Init runs on the first start of a test only, so a restart finds the same store, logins and
    // keys.
    if (!initialized_) {
        mkdir(path("server").c_str(), 0700);
        const ProcessResult init = server({"init", "--store", serverStore(), "--admin", "alice"},
                                          std::string(kAdminPassword) + "\n");
        ASSERT_EQ(init.exitCode, 0) << init.out << init.err;
        initialized_ = true;
    }
    // Port 0 lets the kernel choose a free port; launchServer learns the real one from the output.
    std::vector<std::string> argv{ZCL_SERVER_BINARY,
                                  "run",
                                  "--store",
                                  serverStore(),
                                  "--listen",
                                  "127.0.0.1:0",
                                  "--log",
                                  path("server/access.log"),
                                  "--clock-offset-file",
                                  path("server/clock")};
    if (tls) {
        ASSERT_NO_FATAL_FAILURE(makeCertificate(caFile(), path("server/tls.key")));
        argv.insert(argv.end(), {"--cert", caFile(), "--key", path("server/tls.key")});
    }
    // Extra arguments come last, so a test can give --listen again to get an earlier port back.
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    ASSERT_NO_FATAL_FAILURE(launchServer(argv, environment({"QAR_KEYFILE=" + path("server/key")})));
}

void ServerTest::launchServer(const std::vector<std::string> &argv,
                              const std::vector<std::string> &env) {
    server_ = std::make_unique<Process>(argv, env);
    std::string why;
    ASSERT_TRUE(server_->start(&why)) << why;
    // Waiting for the end of the first line keeps the parsing below from seeing half an address.
    ASSERT_TRUE(server_->waitForOutput("\n", std::chrono::seconds(60)))
        << "zcl-server did not start:\n"
        << server_->outSoFar();
    const std::string out = server_->outSoFar();
    const std::string marker = "listening on ";
    const std::size_t at = out.find(marker);
    ASSERT_NE(at, std::string::npos) << out;
    url_ = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
    port_ = static_cast<unsigned>(std::stoul(url_.substr(url_.rfind(':') + 1)));
    ASSERT_GT(port_, 0u) << url_;
}

void ServerTest::makeCertificate(const std::string &certFile, const std::string &keyFile) {
    // -nodes leaves the key without a passphrase, and the subjectAltName holds the IP address that
    // clients compare with the URL.
    const ProcessResult made =
        run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", keyFile,
             "-out", certFile},
            environment({}), "", kLimit);
    ASSERT_EQ(made.exitCode, 0) << made.err;
}

ProcessResult ServerTest::stopServer() {
    ProcessResult result;
    if (!server_) return result;
    EXPECT_TRUE(server_->sendSignal(SIGTERM));
    result = server_->finish(std::chrono::seconds(60));
    // Reset before the exit status is checked, so that TearDown does not stop the server a second
    // time.
    server_.reset();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    return result;
}

void ServerTest::TearDown() {
    if (server_) stopServer();
    ZclTest::TearDown();
}

ProcessResult ServerTest::login(const std::string &user, const std::string &password,
                                const std::vector<std::string> &extraArgs) {
    std::vector<std::string> args{"login", "--server", url_, "--user", user};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return zcl(args, password + "\n");
}

void ServerTest::loginAs(const std::string &user, const std::string &password) {
    const ProcessResult r = login(user, password);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
}

void ServerTest::advanceServerClock(long long seconds) {
    // The file is replaced, so offsets do not add up: 600 and then 1860 means 1860.
    std::ofstream(path("server/clock")) << seconds << "\n";
}

std::string ServerTest::logOnceItHas(const std::string &file, const std::string &text,
                                     std::size_t from) const {
    std::string log = readFile(file);
    // At most 100 waits of 50 ms, about five seconds; the text may still be missing then, so
    // callers check for it.
    for (int i = 0; i < 100 && log.find(text, from) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = readFile(file);
    }
    return log;
}

std::string ServerTest::serverBytes() const {
    std::string bytes;
    DIR *dir = opendir(path("server").c_str());
    if (!dir) return bytes;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') bytes += readFile(path("server") + "/" + entry->d_name);
    closedir(dir);
    return bytes;
}

}  // namespace e2e
