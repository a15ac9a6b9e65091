// scripted_server.h - an HTTP server on 127.0.0.1 for the tests of zcl's HTTP client,
// which meets each request it reads with the next step of its script: an answer (all at
// once, or a byte at a time), a close without an answer, silence until the client goes,
// or, as a proxy, a tunnel to another loopback server. It records the requests and counts its
// connections; after the last step it closes and takes no more. Each wait is bounded, so a client
// that misbehaves cannot hold a test.
//
//   ScriptedServer server({{ScriptedServer::answer(200, "{\"result\":{}}")}});
//   zcl({"login", "--server", server.url(), "--user", "alice"}, "pw\n");
//   EXPECT_EQ(server.connections(), 1);
#ifndef ZCL_E2E_SCRIPTED_SERVER_H
#define ZCL_E2E_SCRIPTED_SERVER_H

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class ScriptedServer {
public:
    struct Step {
        std::string answer;                 // the bytes sent; "" sends none
        bool close = false;                 // closes the connection after the step
        bool hold = false;                  // sends nothing until the client closes the connection
        std::chrono::milliseconds pace{0};  // > 0: the answer a byte at a time, this apart
        // > 0: a proxy's CONNECT taken (200) and the connection relayed to 127.0.0.1 at
        // this port until either side closes it; `answer` is not sent.
        unsigned tunnelTo = 0;
    };
    // An answer with a Content-Length, kept open ("Connection: keep-alive").
    static std::string answer(int status, const std::string &body,
                              const std::string &extraHeaders = "");
    // The same body in chunks of `chunk` bytes (Transfer-Encoding: chunked).
    static std::string chunkedAnswer(int status, const std::string &body, std::size_t chunk);

    explicit ScriptedServer(std::vector<Step> steps);
    ~ScriptedServer();
    bool listening() const { return port_ > 0; }
    unsigned port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }
    // Each request read, its head and body as they came.
    std::vector<std::string> requests() const;

private:
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;
    void serve();
    // One connection's steps from `next` on; false when the script is done.
    bool serveConnection(int fd, std::size_t *next);
    bool readRequest(int fd, std::string *request);
    void perform(int fd, const Step &step);
    void relay(int fd, unsigned port);

    std::vector<Step> steps_;
    int listener_ = -1;
    unsigned port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace e2e

#endif
