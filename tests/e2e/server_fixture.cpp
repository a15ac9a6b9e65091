// server_fixture.cpp - the zcl-server of the end-to-end tests (server_fixture.h).
#include "server_fixture.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace e2e {

const char kAdminPassword[] = "Admin-pw-1";

ProcessResult ServerTest::server(const std::vector<std::string> &args, const std::string &input) {
    std::vector<std::string> argv{ZCL_SERVER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, environment({"QAR_KEYFILE=" + path("server/key")}), input, kLimit);
}

void ServerTest::startServer(const std::vector<std::string> &extraArgs, bool tls) {
    if (!initialized_) {
        mkdir(path("server").c_str(), 0700);
        const ProcessResult init = server({"init", "--store", serverStore(), "--admin", "alice"},
                                          std::string(kAdminPassword) + "\n");
        ASSERT_EQ(init.exitCode, 0) << init.out << init.err;
        initialized_ = true;
    }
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
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    ASSERT_NO_FATAL_FAILURE(launchServer(argv, environment({"QAR_KEYFILE=" + path("server/key")})));
}

void ServerTest::launchServer(const std::vector<std::string> &argv,
                              const std::vector<std::string> &env) {
    server_ = std::make_unique<Process>(argv, env);
    std::string why;
    ASSERT_TRUE(server_->start(&why)) << why;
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
    std::ofstream(path("server/clock")) << seconds << "\n";
}

std::string ServerTest::logOnceItHas(const std::string &file, const std::string &text) const {
    std::string log = readFile(file);
    for (int i = 0; i < 100 && log.find(text) == std::string::npos; ++i) {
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
