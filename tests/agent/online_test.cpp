// online_test.cpp - the online state measured by check-ins: each change kept with its time
// and reason, the OS agent's refusal (ZCLCS017E) read from it, `system online/offline`
// refused where an agent reports, and one window of grace after a server start.
#include "agent_fixture.h"

namespace agenttest {
namespace {

using nlohmann::json;

class OnlineTest : public AgentTest {
protected:
    json show(const std::string &node) { return jsonOf({"system", "show", node, "--json"}); }
    ProcessResult configureWeb() {
        return zcl({"configuresystem", "-m", "web1:PG", "-p", "PG.CONFIG=/etc/t.conf",
                    "PG.RESTART=N", "-f"});
    }
};

TEST_F(OnlineTest, CheckInsDecideTheOnlineStateAndTheRefusalReadsIt) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(3));
    // web1:QW is offline in the topology: its Tessel agent is refused.
    const ProcessResult typed = configureWeb();
    EXPECT_EQ(typed.exitCode, 9);
    EXPECT_NE(typed.err.find("ZCLCS017E"), std::string::npos) << typed.err;

    ASSERT_NO_FATAL_FAILURE(enrollAgent("web1", "w"));
    ASSERT_EQ(agent({"run", "--once"}, "w").exitCode, 0);
    json qw = show("web1:QW");
    EXPECT_EQ(qw["online"], true);
    EXPECT_TRUE(qw["lastCheckIn"].is_string());
    ASSERT_EQ(qw["onlineChanges"].size(), 1u);
    EXPECT_EQ(qw["onlineChanges"][0]["online"], true);
    EXPECT_EQ(qw["onlineChanges"][0]["reason"], "the agent checked in");
    EXPECT_EQ(configureWeb().exitCode, 0);

    // Typed states are refused with the reason while an agent reports.
    for (const char *state : {"offline", "online"}) {
        SCOPED_TRACE(state);
        const ProcessResult r = zcl({"system", state, "web1:QW"});
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find("enrolled agent"), std::string::npos) << r.err;
    }
    // Hosts without an agent keep them.
    EXPECT_EQ(zcl({"system", "offline", "db1:RD"}).exitCode, 0);

    // Silent for a window (the server started more than one window ago): offline.
    ASSERT_TRUE(eventually([&] { return show("web1:QW")["online"] == false; }, 30));
    qw = show("web1:QW");
    ASSERT_EQ(qw["onlineChanges"].size(), 2u);
    EXPECT_EQ(qw["onlineChanges"][1]["online"], false);
    EXPECT_EQ(qw["onlineChanges"][1]["reason"], "no check-in for 3 s");
    const ProcessResult refused = configureWeb();
    EXPECT_EQ(refused.exitCode, 9);
    EXPECT_NE(refused.err.find("ZCLCS017E"), std::string::npos) << refused.err;

    ASSERT_EQ(agent({"run", "--once"}, "w").exitCode, 0);
    EXPECT_EQ(show("web1:QW")["online"], true);
    EXPECT_EQ(show("web1:QW")["onlineChanges"].size(), 3u);
}

TEST_F(OnlineTest, ARunningAgentStaysOnlineAndAServerStartGivesAWindowOfGrace) {
    // A window of some seconds: the long poll's wait (shorter than the window) leaves the
    // agent seconds to check in again even on a loaded machine.
    ASSERT_NO_FATAL_FAILURE(startAgentServer(6));
    ASSERT_NO_FATAL_FAILURE(enrollAgent("web1", "w"));
    std::unique_ptr<Process> running = startAgent("w");
    ASSERT_TRUE(eventually([&] { return show("web1:QW")["online"] == true; }, 20));
    // Two windows pass: its long polls keep it online.
    std::this_thread::sleep_for(std::chrono::seconds(13));
    EXPECT_EQ(show("web1:QW")["onlineChanges"].size(), 1u) << show("web1:QW").dump();
    running->sendSignal(SIGKILL);
    running->finish(std::chrono::seconds(10));
    ASSERT_NO_FATAL_FAILURE(stopServer());

    // Stopped for longer than a window, then started again: the agent is still online for
    // the first window after the start, then goes offline.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    ASSERT_NO_FATAL_FAILURE(startServer({"--agent-window", "4"}));
    const json first = show("web1:QW");
    EXPECT_EQ(first["online"], true) << first.dump();
    ASSERT_TRUE(eventually([&] { return show("web1:QW")["online"] == false; }, 30));
    EXPECT_EQ(show("web1:QW")["onlineChanges"].size(), 2u);
}

TEST_F(OnlineTest, FailuresBackOffAndHonourRetryAfter) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(30));
    ASSERT_NO_FATAL_FAILURE(enrollAgent("db1", "a"));
    std::unique_ptr<Process> running = startAgent("a");
    ASSERT_TRUE(eventually([&] { return show("db1:RD")["lastCheckIn"].is_string(); }, 20));
    // The held check-in is answered 503 with Retry-After at the stop; then nothing answers.
    ASSERT_NO_FATAL_FAILURE(stopServer());
    std::this_thread::sleep_for(std::chrono::seconds(9));
    running->sendSignal(SIGTERM);
    const ProcessResult ended = running->finish(std::chrono::seconds(20));
    std::vector<long> waits;
    const std::string marker = "; next in ";
    for (std::size_t at = 0; (at = ended.err.find(marker, at)) != std::string::npos; ++at)
        waits.push_back(std::stol(ended.err.substr(at + marker.size())));
    ASSERT_GE(waits.size(), 2u) << ended.err;
    EXPECT_GE(waits[0], 5) << "the Retry-After of the stop";
    EXPECT_NE(ended.err.find("the server is stopping"), std::string::npos) << ended.err;
    for (std::size_t i = 1; i < waits.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(waits[i], 1) << "an error never makes the agent poll faster";
        EXPECT_LE(waits[i], std::min(300L, 1L << i)) << "exponential, with full jitter";
    }
}

}  // namespace
}  // namespace agenttest
