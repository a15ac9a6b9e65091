// fleet_test.cpp - many real agents against one zcl-server: every change reaches every
// agent and comes back acknowledged with the file's hash; and an agent killed with SIGKILL
// in the middle of a delivery leaves the old file or the new one, whole.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "agent_fixture.h"

namespace agenttest {
namespace {

using nlohmann::json;

// Each agent is a process of its own, so this number sets how many run at once beside the server.
constexpr int kAgents = 50;

// The same name serves as the host in the topology and as the agent's directory in the test, which
// is why enrollAgent gets it twice.
std::string hostName(int i) { return "fleet" + std::to_string(i); }
std::string nodeName(int i) { return hostName(i) + ":UD"; }

// A topology of `count` hosts, each with its OS agent (online) and a standard agent.
std::string fleetTopology(int count) {
    // Each host adds two systems, so 50 agents give 100 entries; host 0 becomes fleet0:RD and
    // fleet0:UD.
    json systems = json::array();
    for (int i = 0; i < count; ++i) {
        systems.push_back({{"node", hostName(i) + ":RD"}, {"product", "RD"}, {"online", true}});
        systems.push_back({{"node", nodeName(i)}, {"product", "UD"}, {"online", true}});
    }
    return json{{"systems", systems}}.dump();
}

// The agents are started once and stay up for both rounds. Each round stores one version per node,
// so the round number is also the version that must be acknowledged.
TEST_F(AgentTest, FiftyAgentsEachGetEveryChangeAndAcknowledgeItsHash) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(60));
    std::ofstream(path("fleet.json")) << fleetTopology(kAgents);
    mustRun({"system", "import", path("fleet.json")});
    std::vector<std::unique_ptr<Process>> agents;
    for (int i = 0; i < kAgents; ++i) {
        ASSERT_NO_FATAL_FAILURE(enrollAgent(hostName(i), hostName(i)));
        agents.push_back(startAgent(hostName(i)));
    }
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // All nodes are configured before the first one is checked, so that deliveries to many
        // agents overlap instead of running one after another.
        for (int i = 0; i < kAgents; ++i)
            mustRun({"configuresystem", "-m", nodeName(i), "-p", "INSTANCE=main",
                     "APP.Round=" + std::to_string(round), "APP.Host=" + hostName(i), "-f"});
        for (int i = 0; i < kAgents; ++i) {
            SCOPED_TRACE(hostName(i));
            const std::string file = configDir(hostName(i)) + "/" + nodeName(i) + "/main.ini";
            const std::string expected =
                "[APP]\nRound = " + std::to_string(round) + "\nHost = " + hostName(i) + "\n";
            EXPECT_TRUE(eventually([&] { return readFile(file) == expected; }, 60));
            json acknowledged;
            EXPECT_TRUE(eventually(
                [&] {
                    // The last entry is the newest version. It is kept outside the lambda so that
                    // the checks after the wait use the answer that ended the polling.
                    acknowledged = status(nodeName(i)).back();
                    return acknowledged["version"] == round && !acknowledged["files"].empty();
                },
                60));
            ASSERT_EQ(acknowledged["files"].size(), 1u);
            // The hash is taken from the text the test expects and not from the file on disk, so
            // it ties the agent's receipt to the configured values.
            EXPECT_EQ(acknowledged["files"][0]["hash"], sha256(expected));
        }
    }
    // Signalling all agents before waiting for any lets them shut down side by side, instead of up
    // to 20 s one after another.
    for (auto &a : agents) a->sendSignal(SIGTERM);
    for (auto &a : agents) a->finish(std::chrono::seconds(20));
}

TEST_F(AgentTest, HeldCheckInsLeaveTheConnectionLimitsToOtherClients) {
    // Twice as many agents as the server takes other connections, all from one address.
    ASSERT_NO_FATAL_FAILURE(startAgentServer(
        60, {"--max-connections", "4", "--max-per-address", "4", "--max-unauthenticated", "2"}));
    // With 8 agents and a limit of 4, the held check-ins alone would exceed the limit if they
    // counted as ordinary connections.
    const int count = 8;
    std::ofstream(path("fleet.json")) << fleetTopology(count);
    mustRun({"system", "import", path("fleet.json")});
    std::vector<std::unique_ptr<Process>> agents;
    for (int i = 0; i < count; ++i) {
        ASSERT_NO_FATAL_FAILURE(enrollAgent(hostName(i), hostName(i)));
        agents.push_back(startAgent(hostName(i)));
        // Its first check-in is held before the next agent starts.
        ASSERT_TRUE(eventually(
            [&] {
                return jsonOf({"system", "show", nodeName(i), "--json"})["lastCheckIn"].is_string();
            },
            30));
    }
    // A client logs in while every check-in is held.
    ASSERT_NO_FATAL_FAILURE(loginAs(ZclTest::login(), e2e::kAdminPassword));
    EXPECT_EQ(jsonOf({"agent", "list", "--json"}).size(), static_cast<std::size_t>(count));
    mustRun({"logout"});
    for (int i = 0; i < count; ++i)
        mustRun({"configuresystem", "-m", nodeName(i), "-p", "INSTANCE=main", "APP.On=1", "-f"});
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(hostName(i));
        const std::string file = configDir(hostName(i)) + "/" + nodeName(i) + "/main.ini";
        EXPECT_TRUE(eventually([&] { return readFile(file) == "[APP]\nOn = 1\n"; }, 30));
    }
    // The deliveries could still succeed after a retry, so the log is searched too for any
    // connection that was turned away.
    EXPECT_EQ(serverLog().find("connection refused"), std::string::npos) << serverLog();
    for (auto &a : agents) a->sendSignal(SIGTERM);
    for (auto &a : agents) a->finish(std::chrono::seconds(20));
}

// Each attempt stores a new version, starts the agent and kills it after a random delay. The file
// must then equal the last one known to be on disk or the new one, byte for byte; a mixed or cut
// file matches neither.
TEST_F(AgentTest, AgentKilledMidDeliveryLeavesTheOldOrTheNewFileWhole) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(60));
    ASSERT_NO_FATAL_FAILURE(enrollAgent("db1", "a"));
    // Large files, so that a write takes a while; each version's file, as it must read.
    auto configure = [&](const std::string &mark) {
        std::ofstream props(path("props"));
        // The expected text is built beside the properties, entry by entry in the same order. With
        // 3000 values of over 200 characters, the file exceeds 600,000 bytes.
        std::string file = "[BIG]\n";
        for (int i = 0; i < 3000; ++i) {
            const std::string value = mark + std::string(200, 'x');
            props << "BIG.Entry" << i << "=" << value << "\n";
            file += "Entry" + std::to_string(i) + " = " + value + "\n";
        }
        // Closing flushes the stream. Without it the command below could read a properties file
        // that lacks its last entries.
        props.close();
        mustRun({"configuresystem", "-m", "db1:UD", "--properties-file", path("props"), "-p",
                 "INSTANCE=big", "-f"});
        return file;
    };
    std::string before = configure("first");
    ASSERT_EQ(agent({"run", "--once"}, "a").exitCode, 0);
    const std::string file = configDir("a") + "/db1:UD/big.ini";
    ASSERT_EQ(readFile(file), before);
    // A fixed seed gives the same sequence of delays in each run of the test.
    std::mt19937 random(7);
    std::string after;
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        after = configure("v" + std::to_string(attempt));
        std::unique_ptr<Process> running = startAgent("a");
        // The delay is 0 to 119 ms, so the kill may come before, during or after the write.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
        running->sendSignal(SIGKILL);
        // The process must be gone before the file is read, or the content could still change
        // under the comparison.
        running->finish(std::chrono::seconds(10));
        const std::string now = readFile(file);
        EXPECT_TRUE(now == before || now == after) << "a file of " << now.size() << " bytes";
        // The next attempt starts from what is really on disk. If the kill for v3 came before its
        // write, the file still holds v2, and the next attempt may leave v2 or v4 but not v3.
        before = now;
    }
    // An undisturbed run must then deliver the last version, whatever state the killed agents left
    // behind.
    ASSERT_EQ(agent({"run", "--once"}, "a").exitCode, 0);
    EXPECT_EQ(readFile(file), after);
}

}  // namespace
}  // namespace agenttest
