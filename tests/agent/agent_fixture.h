// agent_fixture.h - a zcl-server on loopback over a store of its own, zcl working on that
// store file (as an admin on the server's host does), and zcl-agent processes enrolled
// with tokens of it, each with its own state and configuration folders.
//
//   TEST_F(AgentTest, Something) {
//       ASSERT_NO_FATAL_FAILURE(startAgentServer(6));   // --agent-window 6
//       ASSERT_NO_FATAL_FAILURE(enrollAgent("db1", "a"));
//       ProcessResult r = agent({"run", "--once"}, "a");
//   }
#ifndef ZCL_AGENT_FIXTURE_H
#define ZCL_AGENT_FIXTURE_H

#include <functional>
#include <thread>

#include "server_fixture.h"

namespace agenttest {

using e2e::Process;
using e2e::ProcessResult;

class AgentTest : public e2e::ServerTest {
protected:
    void SetUp() override;

    // zcl-server init with the test's own login as the admin, zcl's store made the server's,
    // examples/topology.json imported, and zcl-server run with --agent-window `window` and
    // `extra` options.
    void startAgentServer(unsigned window, const std::vector<std::string> &extra = {},
                          bool tls = false);
    // `zcl agent token HOST ...`'s token.
    std::string token(const std::string &host, const std::vector<std::string> &extra = {});
    // zcl-agent enroll of agent `name` (its folders agents/NAME/state and .../config) with a
    // fresh token of `host`, which must succeed; `extra` options added.
    void enrollAgent(const std::string &host, const std::string &name,
                     const std::vector<std::string> &extra = {});
    // zcl-agent ARGS for agent `name`: "--state" added, and "--config-dir" for run.
    ProcessResult agent(std::vector<std::string> args, const std::string &name);
    std::unique_ptr<Process> startAgent(const std::string &name,
                                        const std::vector<std::string> &extra = {});
    std::string stateDir(const std::string &name) const {
        return path("agents/" + name + "/state");
    }
    std::string configDir(const std::string &name) const {
        return path("agents/" + name + "/config");
    }
    // `zcl config status NODE --json`.
    nlohmann::json status(const std::string &node);
    // The step names of `version` in a status.
    static std::vector<std::string> stepsOf(const nlohmann::json &status, long long version);
    // Polls `done` every 100 ms for up to `seconds`; its last answer.
    static bool eventually(const std::function<bool()> &done, int seconds = 60);
    static std::string sha256(const std::string &bytes);
    static unsigned modeOf(const std::string &file);
};

}  // namespace agenttest

#endif
