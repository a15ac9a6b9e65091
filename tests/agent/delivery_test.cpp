// delivery_test.cpp - what an agent writes and reports: the files of a standard and of a
// Tessel agent, their modes, the receipts with their hashes, long polls that outlast the
// server's idle and request limits, restarts and checks with their rollback, drift and
// redelivery.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "agent_fixture.h"

namespace agenttest {
namespace {

using nlohmann::json;

// Both instances are configured before the agent first runs, so a single check-in has to carry
// versions 1 and 2 together. The agent fetches only the newest, which holds a file for each
// instance, and version 1 stays at "stored". The password may appear in prod.ini but neither in
// the server's store nor in the agent's applied.json.
TEST_F(AgentTest, StandardAgentGetsOneFilePerInstanceWithItsSecretInClearOnlyThere) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(60));
    ASSERT_NO_FATAL_FAILURE(enrollAgent("db1", "a"));
    // An existing file of a plain instance keeps its mode.
    mkdir((configDir("a") + "/db1:UD").c_str(), 0755);
    const std::string plain = configDir("a") + "/db1:UD/logs.ini";
    std::ofstream(plain) << "old\n";
    // The mode is set explicitly because the one the stream creates the file with depends on the
    // umask. 0640 differs from the 0600 expected of the file with the password, so the two rules
    // can be told apart below.
    chmod(plain.c_str(), 0640);
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=5432",
             "DB.Password=s3cret-value", "LOG.Level=3", "-f"});
    // This second command stores version 2, which still includes the prod instance from version 1.
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=logs", "LOG.Path=/var/x", "-f"});
    const ProcessResult once = agent({"run", "--once"}, "a");
    ASSERT_EQ(once.exitCode, 0) << once.err;

    const std::string secret = configDir("a") + "/db1:UD/prod.ini";
    // The part of a property name before the dot becomes the section and the rest the key:
    // DB.Port=5432 gives "[DB]" and "Port = 5432". INSTANCE names the file and does not appear in
    // it.
    EXPECT_EQ(readFile(secret), "[DB]\nPort = 5432\nPassword = s3cret-value\n[LOG]\nLevel = 3\n");
    EXPECT_EQ(modeOf(secret), 0600u);
    EXPECT_EQ(readFile(plain), "[LOG]\nPath = /var/x\n");
    EXPECT_EQ(modeOf(plain), 0640u);
    EXPECT_EQ(storeBytes().find("s3cret-value"), std::string::npos);
    EXPECT_EQ(readFile(stateDir("a") + "/applied.json").find("s3cret-value"), std::string::npos);

    const json versions = status("db1:UD");
    // This has to be an ASSERT, since versions[1] is indexed further down.
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(stepsOf(versions, 1), std::vector<std::string>{"stored"})
        << "version 1 was never delivered: 2 came first";
    EXPECT_EQ(stepsOf(versions, 2), (std::vector<std::string>{"stored", "fetched", "written"}));
    // The receipts are keyed by path, so the test does not depend on the order in which the agent
    // lists its files. A path that was not reported yields an empty string, which fails the hash
    // comparison.
    std::map<std::string, std::string> hashes;
    for (const json &f : versions[1]["files"]) hashes[f["path"]] = f["hash"];
    EXPECT_EQ(hashes[secret], sha256(readFile(secret)));
    EXPECT_EQ(hashes[plain], sha256(readFile(plain)));
    EXPECT_EQ(versions[1]["drift"], false);

    const ProcessResult shown = agent({"status"}, "a");
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_NE(shown.out.find("db1:UD: version 2, written"), std::string::npos) << shown.out;
}

// The first run only brings web1 online, because a configuration for a Tessel agent is refused
// while its host is offline. The second run fetches the version.
TEST_F(AgentTest, TesselAgentGetsItsConfigScriptAndRestart) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(60));
    ASSERT_NO_FATAL_FAILURE(enrollAgent("web1", "w"));
    ASSERT_EQ(agent({"run", "--once"}, "w").exitCode, 0);  // web1 online: its agent checked in
    mustRun({"configuresystem", "-m", "web1:PG", "-p", "PG.CONFIG=/etc/tessel/web.conf",
             "PG.SCRIPT=/opt/a&b<c>.sh", "PG.RESTART=N", "-f"});
    ASSERT_EQ(agent({"run", "--once"}, "w").exitCode, 0);
    // The script name holds &, < and > so that escaping left over from any stage of the transport
    // would show up in the file.
    EXPECT_EQ(readFile(configDir("w") + "/web1:PG/tessel.ini"),
              "[tessel]\nconfig = /etc/tessel/web.conf\nscript = /opt/a&b<c>.sh\nrestart = N\n");
}

// The delivered configuration carries only the PG.RESTART flag, while the command itself comes
// from the agent's own command line. Both cases pass the same command, so an empty log for N shows
// that the flag decides whether it runs.
TEST_F(AgentTest, ATesselRestartIsAskedByTheConfigurationAndRunFromTheLocalOne) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(60));
    ASSERT_NO_FATAL_FAILURE(enrollAgent("web1", "w"));
    ASSERT_EQ(agent({"run", "--once"}, "w").exitCode, 0);
    const std::string log = path("agents/w/restarts");
    const std::vector<std::string> commands{"--restart-command",
                                            "/bin/sh -c 'echo restarted >> " + log + "'"};
    // With Y and no check command, a restart that succeeds is enough for the agent to report
    // "healthy" after "restarted".
    const struct {
        const char *restart;
        std::vector<std::string> steps;
        const char *log;
    } cases[] = {
        {"N", {"stored", "fetched", "written"}, ""},
        {"Y", {"stored", "fetched", "written", "restarted", "healthy"}, "restarted\n"},
    };
    long long version = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.restart);
        // The restart command appends, so a log left from the previous case would be counted
        // again. When nothing recreates the file, readFile is expected to give an empty string, as
        // in case N.
        std::remove(log.c_str());
        mustRun({"configuresystem", "-m", "web1:PG", "-p",
                 std::string("PG.CONFIG=/etc/") + c.restart, std::string("PG.RESTART=") + c.restart,
                 "-f"});
        // Each pass stores exactly one version of web1:PG, so this counter follows the server's
        // numbering: 1 for N, 2 for Y.
        ++version;
        std::vector<std::string> args{"run", "--once"};
        args.insert(args.end(), commands.begin(), commands.end());
        ASSERT_EQ(agent(args, "w").exitCode, 0);
        EXPECT_EQ(stepsOf(status("web1:PG"), version), c.steps);
        EXPECT_EQ(readFile(log), c.log);
    }
}

// The server holds version 1 while the agent's state is edited to claim version 9. The agent must
// not treat its higher number as up to date: it has to take the server's version again and mention
// the reset in a step's note.
TEST_F(AgentTest, AnAgentAheadOfTheServerResetsAndSaysSo) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(60));
    ASSERT_NO_FATAL_FAILURE(enrollAgent("db1", "a"));
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=1", "-f"});
    ASSERT_EQ(agent({"run", "--once"}, "a").exitCode, 0);
    // As after a store restored from an older backup: the agent applied a higher version.
    json applied = json::parse(readFile(stateDir("a") + "/applied.json"));
    applied["db1:UD"]["version"] = 9;
    std::ofstream(stateDir("a") + "/applied.json") << applied.dump();
    // The file on disk is changed as well. Otherwise it would already read "Port = 1" from the
    // first run, and the check below would pass without a new write.
    std::ofstream(configDir("a") + "/db1:UD/prod.ini") << "[DB]\nPort = 9\n";
    ASSERT_EQ(agent({"run", "--once"}, "a").exitCode, 0);
    EXPECT_EQ(readFile(configDir("a") + "/db1:UD/prod.ini"), "[DB]\nPort = 1\n");
    std::string note;
    const json versions = status("db1:UD");
    // The notes of all steps are joined because the test does not fix which step carries the word;
    // steps without a note add nothing.
    for (const json &step : versions[0]["steps"]) note += step.value("note", "");
    EXPECT_EQ(versions[0]["files"].size(), 1u) << "the files of the last write";
    EXPECT_NE(note.find("reset"), std::string::npos) << status("db1:UD").dump();
    // The comma ends the number, so "version 1," cannot match a version such as 10. The agent's
    // local state must have come down from 9 too.
    EXPECT_NE(agent({"status"}, "a").out.find("version 1,"), std::string::npos);
}

TEST_F(AgentTest, LongPollOutlastsTheIdleAndRequestLimitsAndDeliversAtOnce) {
    // The wait (two thirds of the window, less a jitter) is far above both limits.
    ASSERT_NO_FATAL_FAILURE(
        startAgentServer(30, {"--idle-timeout", "1", "--request-timeout", "2"}));
    ASSERT_NO_FATAL_FAILURE(enrollAgent("db1", "a"));
    std::unique_ptr<Process> running = startAgent("a");
    const std::string file = configDir("a") + "/db1:UD/prod.ini";
    // Past both limits, the held check-in is still there and answers a new version.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=1", "-f"});
    EXPECT_TRUE(eventually([&] { return readFile(file) == "[DB]\nPort = 1\n"; }, 20));
    // A second change shows that the agent checks in again after an answered poll, rather than
    // delivering just once.
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=2", "-f"});
    EXPECT_TRUE(eventually([&] { return readFile(file) == "[DB]\nPort = 2\n"; }, 20));
    // Its receipts are reported at the next check-in, which comes at once.
    EXPECT_TRUE(eventually(
        [&] {
            return stepsOf(status("db1:UD"), 2) ==
                   std::vector<std::string>{"stored", "fetched", "written"};
        },
        20));
    running->sendSignal(SIGTERM);
    running->finish(std::chrono::seconds(20));
    // 408 is HTTP's Request Timeout. Finding it in the log would mean that the request limit had
    // cut off a held check-in. The log is read after the agent has ended, so its whole run is
    // covered.
    EXPECT_EQ(serverLog().find("\"status\":408"), std::string::npos) << serverLog();
}

// A local configuration whose restart and check commands write a log, so that the test sees
// what ran; `check` is the check command.
std::string localConfig(const std::string &log, const std::string &restart,
                        const std::string &check) {
    // The echo comes before the restart fragment in the same shell, so even a restart that ends
    // with "exit 4" leaves a line in the log. The node section turns restarts on for db1:UD, which
    // is a standard agent and has no PG.RESTART property.
    return "# test\n[agent]\nrestart_command = /bin/sh -c 'echo restart >> " + log + "; " +
           restart + "'\ncheck_command = " + check +
           "\nrestart_timeout = 20\n"
           "[node db1:UD]\nrestart = yes\n";
}

// Each case stores a new port and runs the agent once with its own restart and check commands. On
// a failure the agent puts the previous file back and runs the restart command again, so the
// failing cases expect two restarts and the healthy one expects one.
TEST_F(AgentTest, RestartAndCheckRollBackToThePreviousFileOnFailure) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(60));
    ASSERT_NO_FATAL_FAILURE(enrollAgent("db1", "a"));
    const std::string file = configDir("a") + "/db1:UD/prod.ini";
    // The healthy case must stay first: it writes the file with port 101 that the later cases roll
    // back to. "/bin/sleep 60" outlasts both the 20 s in the local configuration and the 2 s on
    // the command line, so the check is ended by a timeout.
    const struct {
        const char *what;
        std::string restart, check;
        std::vector<std::string> steps;  // of the new version
        const char *reason;              // "" when it stays
        int restarts;
    } cases[] = {
        {"healthy",
         "true",
         "/bin/true",
         {"stored", "fetched", "written", "restarted", "healthy"},
         "",
         1},
        {"the check fails",
         "true",
         "/bin/false",
         {"stored", "fetched", "written", "restarted", "failed"},
         "check failed",
         2},
        {"the restart fails",
         "exit 4",
         "/bin/true",
         {"stored", "fetched", "written", "failed"},
         "restart failed",
         2},
        {"the check hangs",
         "true",
         "/bin/sleep 60",
         {"stored", "fetched", "written", "restarted", "failed"},
         "did not end within",
         2},
    };
    int port = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The port is raised only further down, so the first case logs to restarts-100 and
        // delivers port 101. A log per case keeps the restart counts apart.
        const std::string log = path("agents/a/restarts-" + std::to_string(port));
        std::ofstream(path("agents/a/agent.ini")) << localConfig(log, c.restart, c.check);
        const std::string before = readFile(file);
        mustRun({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod",
                 "DB.Port=" + std::to_string(++port), "-f"});
        const long long version = jsonOf({"config", "show", "db1:UD", "--json"})["version"];
        const ProcessResult once = agent(
            {"run", "--once", "--config", path("agents/a/agent.ini"), "--restart-timeout", "2"},
            "a");
        // A delivery that was rolled back still ends the run with 0; the failure is reported
        // through the steps and the reason on the server.
        ASSERT_EQ(once.exitCode, 0) << once.err;
        const json versions = status("db1:UD");
        EXPECT_EQ(stepsOf(versions, version), c.steps);
        std::string reason;
        for (const json &v : versions)
            if (v["version"] == version) reason = v.value("reason", "");
        // An empty reason marks the case where the new file stays, so testing the first character
        // selects between the two sets of checks.
        if (*c.reason) {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
            EXPECT_NE(reason.find("previous files were restored"), std::string::npos) << reason;
            EXPECT_EQ(readFile(file), before);
        } else {
            EXPECT_EQ(reason, "");
            EXPECT_EQ(readFile(file), "[DB]\nPort = " + std::to_string(port) + "\n");
        }
        std::string ran = readFile(log);
        int restarts = 0;
        // Each match moves the search one character on, so the same one is not found twice. For
        // "restart\nrestart\n" the matches are at 0 and 8, which gives 2.
        for (std::size_t at = 0; (at = ran.find("restart", at)) != std::string::npos; ++at)
            ++restarts;
        EXPECT_EQ(restarts, c.restarts) << ran;
    }
}

TEST_F(AgentTest, LocalConfigurationIsCheckedAndNodesOverrideIt) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(60));
    ASSERT_NO_FATAL_FAILURE(enrollAgent("db1", "a"));
    // Each text breaks one rule of the file format. The second is a well-formed option with no
    // section above it.
    const struct {
        const char *text;
        const char *error;
    } bad[] = {
        {"[agnt]\n", "unknown section"},
        {"restart_command = x\n", "expected NAME = VALUE"},
        {"[agent]\nrestart_timeout = soon\n", "bad value"},
        {"[agent]\nshell = yes\n", "unknown option"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.text);
        std::ofstream(path("agents/a/bad.ini")) << c.text;
        const ProcessResult r = agent({"run", "--once", "--config", path("agents/a/bad.ini")}, "a");
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    // [agent] checks with /bin/false, [node db1:UD] with /bin/true: the node's wins.
    std::ofstream(path("agents/a/agent.ini"))
        << "[agent]\ncheck_command = /bin/false\n[node db1:UD]\ncheck_command = /bin/true\n";
    // The bad configurations were tried before anything was stored for db1:UD, so this is version
    // 1.
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=7", "-f"});
    ASSERT_EQ(agent({"run", "--once", "--config", path("agents/a/agent.ini")}, "a").exitCode, 0);
    // There is no "restarted" because no restart command is set. Had the [agent] check been used,
    // /bin/false would have given "failed" instead of "healthy".
    EXPECT_EQ(stepsOf(status("db1:UD"), 1),
              (std::vector<std::string>{"stored", "fetched", "written", "healthy"}));
}

// One running agent goes through two hand edits. The first is undone by a redelivery of the same
// version 1, the second by the delivery of version 2.
TEST_F(AgentTest, DriftIsReportedAndTheNextDeliveryOrARedeliveryOverwritesIt) {
    ASSERT_NO_FATAL_FAILURE(startAgentServer(60));
    ASSERT_NO_FATAL_FAILURE(enrollAgent("db1", "a"));
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=1", "-f"});
    std::unique_ptr<Process> running = startAgent("a");
    const std::string file = configDir("a") + "/db1:UD/prod.ini";
    ASSERT_TRUE(eventually([&] { return readFile(file) == "[DB]\nPort = 1\n"; }, 20));
    // Three steps are stored, fetched and written. Waiting for them ensures that the receipt for
    // the untouched file is in before the file is edited.
    ASSERT_TRUE(eventually([&] { return stepsOf(status("db1:UD"), 1).size() == 3; }, 20));
    // Appending keeps the delivered lines and still changes the file's content, and so its hash.
    std::ofstream(file, std::ios::app) << "Hand = edited\n";
    // Seen within the long poll, which the agent ends to report it.
    EXPECT_TRUE(eventually([&] { return status("db1:UD")[0]["drift"] == true; }, 20));
    mustRun({"config", "redeliver", "db1:UD"});
    EXPECT_TRUE(eventually([&] { return readFile(file) == "[DB]\nPort = 1\n"; }, 20));
    std::ofstream(file, std::ios::app) << "Hand = again\n";
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=2", "-f"});
    EXPECT_TRUE(eventually([&] { return readFile(file) == "[DB]\nPort = 2\n"; }, 20));
    // The file can be in place before its receipts have reached the server, so the steps are
    // awaited before the status is read once for the checks below.
    EXPECT_TRUE(eventually([&] { return stepsOf(status("db1:UD"), 2).size() == 3; }, 20));
    const json versions = status("db1:UD");
    EXPECT_EQ(versions[0]["drift"], true) << "the drift stays recorded";
    EXPECT_EQ(versions[1]["drift"], false);
    running->sendSignal(SIGTERM);
    running->finish(std::chrono::seconds(20));
}

}  // namespace
}  // namespace agenttest
