// rollout_agents_test.cpp - staged rollouts gated on real agents' receipts: zcl-server
// drives a rollout over systems whose hosts run zcl-agent on loopback, each batch waiting
// for its agents' steps; an agent whose check fails stops the rollout after its batch and
// is rolled back, and a resume after the check is fixed runs it to the end.
// Every wait polls, bounded in count; nothing asserts on time.
#include <signal.h>

#include <fstream>

#include "agent_fixture.h"

namespace agenttest {
namespace {

using nlohmann::json;

constexpr int kHosts = 50;
constexpr int kFailing = 15;  // in the second batch of ten

std::string hostName(int i) { return "roll" + std::to_string(i); }
std::string nodeName(int i) { return hostName(i) + ":UD"; }

class RolloutAgentsTest : public AgentTest {
protected:
    // zcl-server with a rollout pass every 50 ms, `count` hosts each with its OS agent and a
    // standard agent, an enrolled zcl-agent per host checking with `check` (none: ""), and
    // the test's login on the server.
    void startFleet(int count, const std::string &check) {
        ASSERT_NO_FATAL_FAILURE(startAgentServer(60, {"--rollout-tick", "50"}));
        json systems = json::array();
        for (int i = 0; i < count; ++i) {
            systems.push_back({{"node", hostName(i) + ":RD"}, {"product", "RD"}, {"online", true}});
            systems.push_back({{"node", nodeName(i)}, {"product", "UD"}, {"online", true}});
        }
        std::ofstream(path("fleet.json")) << json{{"systems", systems}}.dump();
        mustRun({"system", "import", path("fleet.json")});
        std::ofstream names(path("systems.txt"));
        for (int i = 0; i < count; ++i) {
            names << nodeName(i) << "\n";
            ASSERT_NO_FATAL_FAILURE(enrollAgent(hostName(i), hostName(i)));
            agents_.push_back(runAgent(i, check));
        }
        ASSERT_NO_FATAL_FAILURE(loginAs(ZclTest::login(), e2e::kAdminPassword));
    }

    void TearDown() override {
        for (auto &a : agents_) a->sendSignal(SIGTERM);
        for (auto &a : agents_) a->finish(std::chrono::seconds(20));
        AgentTest::TearDown();
    }

    // Agent `i` run with a local configuration whose check command is `check` (none: "").
    std::unique_ptr<Process> runAgent(int i, const std::string &check) {
        if (check.empty()) return startAgent(hostName(i));
        const std::string ini = path("agents/" + hostName(i) + "/agent.ini");
        std::ofstream(ini) << "[agent]\ncheck_command = " << check << "\n";
        return startAgent(hostName(i), {"--config", ini});
    }

    // Agent `i` stopped and started again with check command `check`.
    void restartAgent(int i, const std::string &check) {
        agents_[i]->sendSignal(SIGTERM);
        agents_[i]->finish(std::chrono::seconds(20));
        agents_[i] = runAgent(i, check);
    }

    std::string fileOf(int i) { return configDir(hostName(i)) + "/" + nodeName(i) + "/main.ini"; }

    // True once the newest version of node `i` is `version` and its agent reported healthy.
    bool healthy(int i, long long version) {
        const std::vector<std::string> steps = stepsOf(status(nodeName(i)), version);
        return std::find(steps.begin(), steps.end(), "healthy") != steps.end();
    }

    json show(const std::string &id) { return jsonOf({"rollout", "show", id, "--json"}); }

    // The rollout once it is in `state`, or as it is when the polls run out.
    json waitForState(const std::string &id, const std::string &state) {
        json r;
        eventually([&] { return (r = show(id)).value("state", "") == state; }, 120);
        return r;
    }

    static json systemOf(const json &rollout, const std::string &node) {
        for (const json &s : rollout.at("systems"))
            if (s.at("node") == node) return s;
        return json();
    }

    json history(int i) { return jsonOf({"config", "history", nodeName(i), "--json"}); }

    std::vector<std::unique_ptr<Process>> agents_;
};

TEST_F(RolloutAgentsTest, AFailingCheckStopsTheRolloutAfterItsBatchAndAResumeEndsIt) {
    ASSERT_NO_FATAL_FAILURE(startFleet(kHosts, "/bin/true"));
    for (int i = 0; i < kHosts; ++i)
        mustRun(
            {"configuresystem", "-m", nodeName(i), "-p", "INSTANCE=main", "APP.Level=info", "-f"});
    for (int i = 0; i < kHosts; ++i) {
        SCOPED_TRACE(hostName(i));
        ASSERT_TRUE(eventually([&] { return healthy(i, 1); }, 60));
    }
    ASSERT_NO_FATAL_FAILURE(restartAgent(kFailing, "/bin/false"));

    const ProcessResult started =
        zcl({"configuresystem", "--systems", path("systems.txt"), "-p", "INSTANCE=main",
             "APP.Level=debug", "--batch", "10", "--rollback-failed", "-f"});
    ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
    ASSERT_NE(started.out.find("Rollout R1 started"), std::string::npos) << started.out;
    const json stopped = waitForState("R1", "stopped");
    ASSERT_EQ(stopped.value("state", ""), "stopped") << stopped.dump(1);
    EXPECT_EQ(stopped.value("wait", "x"), "");  // each system's default: healthy with an agent
    for (int i = 0; i < kHosts; ++i) {
        SCOPED_TRACE(nodeName(i));
        const json s = systemOf(stopped, nodeName(i));
        if (i == kFailing) {
            EXPECT_EQ(s.value("state", ""), "rolled back");
            EXPECT_NE(s.value("reason", "").find("check failed"), std::string::npos) << s.dump();
            EXPECT_EQ(s["version"], 2);
            EXPECT_EQ(s["previous"], 1);
            EXPECT_EQ(s["rollbackVersion"], 3);
            const json versions = history(i);
            ASSERT_EQ(versions.size(), 3u) << versions.dump(1);
        } else if (i < 20) {
            EXPECT_EQ(s.value("state", ""), "reached");
            EXPECT_EQ(s.value("step", ""), "healthy");  // its agent's check ran
            EXPECT_EQ(s["version"], 2);
            EXPECT_TRUE(healthy(i, 2));
            EXPECT_EQ(readFile(fileOf(i)), "[APP]\nLevel = debug\n");
        } else {
            EXPECT_EQ(s.value("state", ""), "pending");
            EXPECT_EQ(history(i).size(), 1u);  // no new version
            EXPECT_EQ(readFile(fileOf(i)), "[APP]\nLevel = info\n");
        }
    }
    // The failed agent put its file back; the rollback gives the store the same values.
    EXPECT_EQ(readFile(fileOf(kFailing)), "[APP]\nLevel = info\n");
    const json current = jsonOf({"config", "show", nodeName(kFailing), "--json"});
    EXPECT_NE(current.dump().find("info"), std::string::npos) << current.dump(1);
    EXPECT_EQ(current.dump().find("debug"), std::string::npos) << current.dump(1);

    ASSERT_NO_FATAL_FAILURE(restartAgent(kFailing, "/bin/true"));
    mustRun({"rollout", "resume", "R1"});
    const json done = waitForState("R1", "done");
    ASSERT_EQ(done.value("state", ""), "done") << done.dump(1);
    for (int i = 0; i < kHosts; ++i) {
        SCOPED_TRACE(nodeName(i));
        const json s = systemOf(done, nodeName(i));
        EXPECT_EQ(s.value("state", ""), "reached");
        EXPECT_EQ(s.value("step", ""), "healthy");
        EXPECT_EQ(s["version"], i == kFailing ? 4 : 2);
        EXPECT_TRUE(eventually([&] { return readFile(fileOf(i)) == "[APP]\nLevel = debug\n"; }));
    }
}

// Agents with no check or restart command report "written" last: a rollout waiting for
// "written" ends, one waiting for the default ("healthy") times out at that step.
TEST_F(RolloutAgentsTest, WaitWrittenGatesOnTheWrittenStep) {
    const int count = 3;
    ASSERT_NO_FATAL_FAILURE(startFleet(count, ""));
    std::ofstream(path("two.txt")) << nodeName(0) << "\n" << nodeName(1) << "\n";
    const struct {
        const char *name;
        std::vector<std::string> options;
        const char *state, *step, *reason;
    } cases[] = {
        {"--wait written", {"--wait", "written"}, "done", "written", ""},
        {"the default wait",
         {"--batch-timeout", "3"},
         "stopped",
         "written",
         "timed out waiting for step healthy (reached written)"},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "R" + std::to_string(++round);
        std::vector<std::string> args{"configuresystem",
                                      "--systems",
                                      path("two.txt"),
                                      "-p",
                                      "INSTANCE=main",
                                      "APP.Round=" + std::to_string(round),
                                      "--batch",
                                      "1",
                                      "-f"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult started = zcl(args);
        ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
        const json r = waitForState(id, c.state);
        ASSERT_EQ(r.value("state", ""), c.state) << r.dump(1);
        const json first = systemOf(r, nodeName(0));
        EXPECT_EQ(first.value("step", ""), c.step);
        EXPECT_NE(first.value("reason", "").find(c.reason), std::string::npos) << first.dump();
        EXPECT_EQ(readFile(fileOf(0)), "[APP]\nRound = " + std::to_string(round) + "\n");
        // A stop leaves the next batch unsent.
        EXPECT_EQ(systemOf(r, nodeName(1)).value("state", ""),
                  std::string(c.state) == "done" ? "reached" : "pending");
    }
    EXPECT_EQ(history(2).size(), 0u);  // never in a rollout
}

}  // namespace
}  // namespace agenttest
