// agent_fixture.cpp - AgentTest (agent_fixture.h).
#include "agent_fixture.h"

#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace agenttest {

void AgentTest::SetUp() {
    ZclTest::SetUp();
    // Entries are replaced in place and none is added: a variable that env_ lacks stays unset. The
    // counts 10 and 12 are the lengths of the two prefixes with their "=".
    for (std::string &entry : env_) {
        if (entry.compare(0, 10, "ZCL_STORE=") == 0) entry = "ZCL_STORE=" + serverStore();
        if (entry.compare(0, 12, "QAR_KEYFILE=") == 0) entry = "QAR_KEYFILE=" + path("server/key");
    }
    // mkdir makes no parent folders, so this one has to exist before enrollAgent makes
    // agents/NAME.
    ASSERT_EQ(mkdir(path("agents").c_str(), 0700), 0);
}

void AgentTest::startAgentServer(unsigned window, const std::vector<std::string> &extra, bool tls) {
    mkdir(path("server").c_str(), 0700);
    const ProcessResult init =
        server({"init", "--store", serverStore(), "--admin", ZclTest::login()},
               std::string(e2e::kAdminPassword) + "\n");
    // An ASSERT leaves only the function it stands in. Callers therefore wrap this one in
    // ASSERT_NO_FATAL_FAILURE, or a test would go on without a server.
    ASSERT_EQ(init.exitCode, 0) << init.out << init.err;
    initialized_ = true;
    ASSERT_NO_FATAL_FAILURE(importTopology());
    std::vector<std::string> args{"--agent-window", std::to_string(window)};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_NO_FATAL_FAILURE(startServer(args, tls));
}

std::string AgentTest::token(const std::string &host, const std::vector<std::string> &extra) {
    std::vector<std::string> args{"agent", "token", host};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProcessResult r = zcl(args);
    // EXPECT, since ASSERT needs a function that returns void. After a failure the caller still
    // gets whatever was printed, possibly an empty text.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string text = r.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void AgentTest::enrollAgent(const std::string &host, const std::string &name,
                            const std::vector<std::string> &extra) {
    mkdir(path("agents/" + name).c_str(), 0700);
    // Only the configuration folder is made here. The state folder is left to zcl-agent, so its
    // mode is the agent's own doing.
    mkdir(configDir(name).c_str(), 0755);
    const std::string file = path("agents/" + name + "/token");
    {
        // The inner block closes the stream, which puts the token on disk before zcl-agent opens
        // the file.
        std::ofstream out(file);
        out << token(host) << "\n";
    }
    std::vector<std::string> argv{ZCL_AGENT_BINARY, "enroll", "--server", url(),
                                  "--token-file",   file,     "--state",  stateDir(name)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const ProcessResult r = e2e::run(argv, environment({}), "", e2e::kLimit);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
}

ProcessResult AgentTest::agent(std::vector<std::string> args, const std::string &name) {
    std::vector<std::string> argv{ZCL_AGENT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--state", stateDir(name)});
    // args[0] is the subcommand, so args must not be empty.
    if (args[0] == "run") argv.insert(argv.end(), {"--config-dir", configDir(name)});
    return e2e::run(argv, environment({}), "", e2e::kLimit);
}

std::unique_ptr<Process> AgentTest::startAgent(const std::string &name,
                                               const std::vector<std::string> &extra) {
    std::vector<std::string> argv{ZCL_AGENT_BINARY, "run",          "--state",
                                  stateDir(name),   "--config-dir", configDir(name)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The process is handed over still running, unlike agent(), which returns a finished result;
    // the caller owns it and collects its end.
    auto child = std::make_unique<Process>(argv, environment({}));
    std::string why;
    EXPECT_TRUE(child->start(&why)) << why;
    return child;
}

nlohmann::json AgentTest::status(const std::string &node) {
    return jsonOf({"config", "status", node, "--json"});
}

std::vector<std::string> AgentTest::stepsOf(const nlohmann::json &status, long long version) {
    // A version that the status does not hold gives an empty list, not a failure.
    std::vector<std::string> steps;
    for (const nlohmann::json &v : status)
        if (v["version"] == version)
            for (const nlohmann::json &s : v["steps"]) steps.push_back(s["step"]);
    return steps;
}

bool AgentTest::eventually(const std::function<bool()> &done, int seconds) {
    // Ten polls a second: 60 seconds make 600 turns. The time `done` itself takes is not counted,
    // so a slow check waits longer. The call after the loop covers the last sleep.
    for (int i = 0; i < seconds * 10; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

std::string AgentTest::sha256(const std::string &bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    // Two hex digits a byte and the terminating zero: 65 characters for the 32-byte digest.
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

unsigned AgentTest::modeOf(const std::string &file) {
    struct stat st {};
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A
    // file that cannot be examined gives 0, which no expected mode such as 0600 equals.
    return stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace agenttest
