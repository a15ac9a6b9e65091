// server_fixture.h - a zcl-server started for a test on 127.0.0.1 with port 0, over a
// store of its own (made with `zcl-server init`, admin "alice"), and zcl talking to it.
//
//   TEST_F(ServerTest, Something) {
//       ASSERT_NO_FATAL_FAILURE(startServer());
//       ASSERT_NO_FATAL_FAILURE(loginAs("alice", kAdminPassword));
//       ProcessResult r = zcl({"system", "list"});
//   }
//
// The server's access log goes to a file (serverLog()); the clock offset file lets a
// test move the server's time forward (advanceServerClock).
#ifndef ZCL_E2E_SERVER_FIXTURE_H
#define ZCL_E2E_SERVER_FIXTURE_H

#include "zcl_fixture.h"

namespace e2e {

extern const char kAdminPassword[];

// A TCP connection to 127.0.0.1:`port` from the loopback address `from` (any of
// 127.0.0.0/8), so that a test can be several clients; -1 when none can be made.
int connectFrom(const std::string &from, unsigned port);
// Sends `request` to 127.0.0.1:`port` from `from` and reads until the server closes the
// connection or `limit` passes; `closed` says whether it closed.
std::string exchange(unsigned port, const std::string &request, std::chrono::seconds limit,
                     bool *closed = nullptr, const std::string &from = "127.0.0.1");
// Sends the first `atOnce` bytes of `request`, then one byte per `pause` until the server
// closes the connection; the bytes it took first (all of them when it never closed it).
std::size_t trickle(unsigned port, const std::string &request, std::size_t atOnce,
                    std::chrono::milliseconds pause);
// A POST of `body` with "Connection: close", and the bearer `token` when not empty.
std::string post(const std::string &path, const std::string &type, const std::string &token,
                 const std::string &body);
std::string statusLine(const std::string &answer);

class ServerTest : public ZclTest {
protected:
    void TearDown() override;

    // Runs `zcl-server init` (unless done) and `zcl-server run` with `extraArgs`; url()
    // is the server's afterwards. `tls`: with a certificate made for 127.0.0.1.
    void startServer(const std::vector<std::string> &extraArgs = {}, bool tls = false);
    // Starts `zcl-server run ...` as `argv` says, in `env`, and reads url() from it.
    void launchServer(const std::vector<std::string> &argv, const std::vector<std::string> &env);
    // SIGTERM, and the server's end: exit status 0 within the limit.
    ProcessResult stopServer();
    // `zcl login --server URL --user USER` with the password on standard input.
    ProcessResult login(const std::string &user, const std::string &password,
                        const std::vector<std::string> &extraArgs = {});
    void loginAs(const std::string &user, const std::string &password);
    // A self-signed certificate for 127.0.0.1 and its key, in PEM files.
    void makeCertificate(const std::string &certFile, const std::string &keyFile);
    // zcl-server ARGS, with the server's settings.
    ProcessResult server(const std::vector<std::string> &args, const std::string &input = "");
    void advanceServerClock(long long seconds);
    std::string serverLog() const { return readFile(path("server/access.log")); }
    // The log `file` once it holds `text`, or as it is after a few seconds: a request's
    // line is written when its connection ends, which may be after the client has exited.
    // `from`: the text is looked for past that offset (a line written after it).
    std::string logOnceItHas(const std::string &file, const std::string &text,
                             std::size_t from = 0) const;
    std::string serverStore() const { return path("server/store.db"); }
    // Every byte of the server's folder (store, logins, keys, log).
    std::string serverBytes() const;
    const std::string &url() const { return url_; }
    std::string caFile() const { return path("server/cert.pem"); }
    unsigned port() const { return port_; }

    std::unique_ptr<Process> server_;
    std::string url_;
    unsigned port_ = 0;
    bool initialized_ = false;
};

}  // namespace e2e

#endif
