// rollout_test.cpp - staged rollouts end to end: zcl configuresystem --batch starts one on a
// real zcl-server on loopback, the server drives it, zcl rollout follows and controls it.
// Waits poll the rollout's state, bounded in count; nothing asserts on time.
#include <signal.h>

#include <fstream>
#include <thread>

#include "server_fixture.h"

namespace e2e {
namespace {

using nlohmann::json;

// Together 60 seconds of sleeping at most, plus the time of the zcl call made in each poll. It is
// a limit for a hanging rollout; a wait ends as soon as its condition holds.
constexpr int kPolls = 600;  // of kPoll each
constexpr std::chrono::milliseconds kPoll(100);

// Runs zcl as a process against a server that drives rollouts on its own ticks. A command that
// starts a rollout returns before it is finished, so the tests poll with waitFor until the state
// they need is there.
class RolloutTest : public ServerTest {
protected:
    // zcl-server with a pass every `tickMs`, alice logged in, and a hub with db1..db6,
    // each an agent UD with its OS agent RD online.
    void startWithSystems(const std::string &tickMs = "50") {
        // The server has to be up before the login, and alice has to be logged in before the
        // import, which is made in her session.
        ASSERT_NO_FATAL_FAILURE(startServer({"--rollout-tick", tickMs}));
        ASSERT_NO_FATAL_FAILURE(loginAs("alice", kAdminPassword));
        json systems = json::array(
            {{{"node", "hub:YB"}, {"product", "YB"}, {"host", "hub"}, {"online", true}}});
        // Adds an RD and a UD node for each of six hosts, 13 systems with the hub. Tests that use
        // fewer rely on db6 or others as systems that must stay untouched.
        for (int i = 1; i <= 6; ++i) {
            const std::string host = "db" + std::to_string(i);
            for (const char *product : {"RD", "UD"})
                systems.push_back({{"node", host + ":" + product},
                                   {"product", product},
                                   {"host", host},
                                   {"online", true},
                                   {"thruNode", "hub:YB"}});
        }
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // when the import reads it.
        std::ofstream(path("topology.json")) << json{{"systems", systems}}.dump();
        ASSERT_NO_FATAL_FAILURE(mustRun({"system", "import", path("topology.json")}));
    }

    static std::string node(int i) { return "db" + std::to_string(i) + ":UD"; }

    // A --systems file naming db1:UD .. db`count`:UD.
    std::string systemsFile(int count) {
        // Rewrites the same file at each call. The stream is closed on return, before the caller
        // can hand the path to zcl.
        std::ofstream file(path("systems.txt"));
        for (int i = 1; i <= count; ++i) file << node(i) << "\n";
        return path("systems.txt");
    }

    // zcl configuresystem on db1..db`count` setting LOG.Level=`level`, with `extra`.
    ProcessResult rollout(int count, const std::string &level,
                          const std::vector<std::string> &extra, const std::string &input = "") {
        // `input` is what zcl reads from its standard input: the answer to the confirmation, or a
        // secret's value. Without -f in `extra` a confirmation has to be answered there.
        std::vector<std::string> args{"configuresystem", "--systems", systemsFile(count), "-p",
                                      "LOG.Level=" + level};
        args.insert(args.end(), extra.begin(), extra.end());
        return zcl(args, input);
    }

    json show(const std::string &id) { return jsonOf({"rollout", "show", id, "--json"}); }

    // The rollout once `done(rollout)` holds, or as it is after kPolls.
    template <class Done>
    json waitFor(const std::string &id, Done done) {
        // The result is the last state seen, whether or not `done` held, so callers have to check
        // it again; they print it when the check fails. The condition is tested before the first
        // sleep, so a rollout that is already there costs no wait.
        json r = show(id);
        for (int i = 0; i < kPolls && !done(r); ++i) {
            std::this_thread::sleep_for(kPoll);
            r = show(id);
        }
        return r;
    }
    json waitForState(const std::string &id, const std::string &state) {
        return waitFor(id, [&](const json &r) { return r.value("state", "") == state; });
    }

    std::size_t versions(const std::string &n) {
        return jsonOf({"config", "history", n, "--json"}).size();
    }

    static json systemOf(const json &r, const std::string &n) {
        // A null json means that the node is not part of the rollout.
        for (const json &s : r.at("systems"))
            if (s.at("node") == n) return s;
        return json();
    }
};

TEST_F(RolloutTest, ABatchedRolloutRunsToDoneAndStoresEachSystemOnce) {
    ASSERT_NO_FATAL_FAILURE(startWithSystems());
    // Declined: nothing is started.
    ProcessResult r = rollout(5, "debug", {"--batch", "2"}, "n\n");
    // Declining has an exit code of its own, 10, apart from the 1 of a command that is wrong. The
    // question names the systems before anything is sent.
    EXPECT_EQ(r.exitCode, 10) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "5 systems (db1:UD db2:UD db3:UD db4:UD db5:UD)"));
    EXPECT_EQ(jsonOf({"rollout", "list", "--json"}), json::array());
    // A system whose change cannot be composed starts nothing either.
    std::ofstream(path("unknown.txt")) << "db1:UD\nnope:UD\n";
    r = zcl({"configuresystem", "--systems", path("unknown.txt"), "-p", "LOG.Level=debug",
             "--batch", "1", "-f"});
    // db1:UD in the same file is fine, yet it is not sent either: the changes of all systems are
    // composed before a rollout is started.
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "the change of nope:UD cannot be composed"));
    EXPECT_EQ(jsonOf({"rollout", "list", "--json"}), json::array());

    r = rollout(5, "debug", {"--batch", "2"}, "y\n");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The ID is R1 although two attempts came before, so neither of them used one up. Five systems
    // by twos make batches of 2, 2 and 1.
    EXPECT_TRUE(Contains(r.out, "Rollout R1 started: 5 systems in 3 batches"));
    const json done = waitForState("R1", "done");
    ASSERT_EQ(done.value("state", ""), "done") << done.dump(1);
    const int batches[] = {1, 1, 2, 2, 3};
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(node(i));
        const json s = systemOf(done, node(i));
        EXPECT_EQ(s.value("batch", 0), batches[i - 1]);
        EXPECT_EQ(s.value("state", ""), "reached");
        EXPECT_EQ(s.value("step", ""), "stored");
        EXPECT_EQ(s["version"], 1);
        const json history = jsonOf({"config", "history", node(i), "--json"});
        ASSERT_EQ(history.size(), 1u);
        // The versions are stored by the server's driver but belong to the user who started the
        // rollout.
        EXPECT_EQ(history[0].value("user", ""), "alice");
    }
    // db6 is registered and online but not in the systems file.
    EXPECT_EQ(versions(node(6)), 0u);
    EXPECT_EQ(done["totals"].value("reached", 0), 5);
    const json list = jsonOf({"rollout", "list", "--json"});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].value("id", ""), "R1");
    EXPECT_EQ(list[0].value("state", ""), "done");
    r = zcl({"rollout", "show", "R1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "Totals: 5 systems: 5 reached."));
}

TEST_F(RolloutTest, ASecretOfARolloutIsStoredNowhereInClear) {
    ASSERT_NO_FATAL_FAILURE(startWithSystems());
    // With -f there is no question to answer, so the line of input is the value of the secret. It
    // is different from the text of the key's name, which may appear in the output.
    const ProcessResult r = rollout(
        2, "debug", {"--secret", "DB.Token", "--batch", "1", "-f", "--json"}, "Tok-3x9-clear\n");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const json started = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(started.is_discarded()) << r.out;
    EXPECT_EQ(started.value("id", ""), "R1");
    EXPECT_EQ(started.at("systems").size(), 2u);
    // The searches below are made after the rollout is done, when the value has passed through
    // both the kept request and the stored configurations.
    const json done = waitForState("R1", "done");
    ASSERT_EQ(done.value("state", ""), "done") << done.dump(1);
    const ProcessResult shown = zcl({"config", "show", node(2)});
    // The key must be shown and its value must not. Without the first check, an empty output would
    // pass the second.
    EXPECT_TRUE(Contains(shown.out, "Token")) << shown.out;
    EXPECT_TRUE(Lacks(shown.out, "Tok-3x9-clear"));
    EXPECT_TRUE(Lacks(serverBytes(), "Tok-3x9-clear"));
}

TEST_F(RolloutTest, AFailureStopsAfterItsBatchAndAResumeAfterTheFixEndsIt) {
    ASSERT_NO_FATAL_FAILURE(startWithSystems());
    mustRun({"system", "offline", "db2:RD"});  // db2:UD cannot be configured
    const ProcessResult r = rollout(4, "debug", {"--batch", "2", "-f"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The coming refusal of db2:UD is announced when the rollout starts but does not prevent it:
    // the state is checked again when the system's turn comes.
    EXPECT_TRUE(Contains(r.out, "would be refused"));
    const json stopped = waitForState("R1", "stopped");
    ASSERT_EQ(stopped.value("state", ""), "stopped") << stopped.dump(1);
    EXPECT_EQ(systemOf(stopped, node(1)).value("state", ""), "reached");
    const json failed = systemOf(stopped, node(2));
    EXPECT_EQ(failed.value("state", ""), "failed");
    EXPECT_TRUE(Contains(failed.value("reason", ""), "QARDP")) << failed.dump();
    // Null rather than a number, because the change was refused before a version was stored.
    EXPECT_TRUE(failed["version"].is_null());
    for (int i = 3; i <= 4; ++i) {
        EXPECT_EQ(systemOf(stopped, node(i)).value("state", ""), "pending");
        EXPECT_EQ(versions(node(i)), 0u);
    }
    mustRun({"system", "online", "db2:RD"});
    // db2 is tried again by the resume, and db3 and db4 follow. db1, already reached, keeps its
    // single version.
    const ProcessResult resumed = zcl({"rollout", "resume", "R1"});
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_TRUE(Contains(resumed.out, "Rollout R1 is running."));
    const json done = waitForState("R1", "done");
    ASSERT_EQ(done.value("state", ""), "done") << done.dump(1);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(versions(node(i)), 1u) << node(i);
}

TEST_F(RolloutTest, AFailedSystemIsRolledBackToTheVersionItHad) {
    ASSERT_NO_FATAL_FAILURE(startWithSystems());
    // A plain change without --batch, so it stores version 1 on both systems without being a
    // rollout. That is why the rollout below is R1.
    ASSERT_NO_FATAL_FAILURE(
        mustRun({"configuresystem", "--systems", systemsFile(2), "-p", "LOG.Level=info", "-f"}));
    // No agent reports a healthy receipt, so the first batch times out.
    const ProcessResult r = rollout(
        2, "debug",
        {"--batch", "1", "--wait", "healthy", "--batch-timeout", "1s", "--rollback-failed", "-f"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const json stopped = waitForState("R1", "stopped");
    ASSERT_EQ(stopped.value("state", ""), "stopped") << stopped.dump(1);
    const json first = systemOf(stopped, node(1));
    // The sequence on db1 is 1 with "info", 2 with "debug", and after the timeout 3, which holds
    // the content of 1 again. The rollback adds a version and removes none, hence three entries in
    // the history.
    EXPECT_EQ(first.value("state", ""), "rolled back") << first.dump();
    EXPECT_TRUE(Contains(first.value("reason", ""), "timed out waiting for step healthy"));
    EXPECT_EQ(first["version"], 2);
    EXPECT_EQ(first["previous"], 1);
    EXPECT_EQ(first["rollbackVersion"], 3);
    const json history = jsonOf({"config", "history", node(1), "--json"});
    ASSERT_EQ(history.size(), 3u) << history.dump(1);
    const json current = jsonOf({"config", "show", node(1), "--json"});
    EXPECT_TRUE(Contains(current.dump(), "\"info\"")) << current.dump();
    EXPECT_EQ(systemOf(stopped, node(2)).value("state", ""), "pending");
    EXPECT_EQ(versions(node(2)), 1u);  // the later batch is untouched
    // Each action is in the system's rollout history, with the rollout's ID.
    std::vector<std::string> actions;
    for (const json &e : jsonOf({"rollout", "history", node(1), "--json"})) {
        EXPECT_EQ(e.value("rollout", ""), "R1");
        EXPECT_EQ(e.value("user", ""), "alice");
        actions.push_back(e.value("action", "") + " " + e["version"].dump());
    }
    // Version 1 is missing here because it came from the plain change: this history lists the
    // actions of rollouts, while the configuration's history lists all versions.
    EXPECT_EQ(actions, (std::vector<std::string>{"stored 2", "failed 2", "rolled back 3"}));
    // db2 has a stored version but was never sent by the rollout, so it has no entry.
    EXPECT_EQ(jsonOf({"rollout", "history", node(2), "--json"}), json::array());
}

TEST_F(RolloutTest, ACanaryPausesUntilResumed) {
    ASSERT_NO_FATAL_FAILURE(startWithSystems());
    const ProcessResult r = rollout(6, "debug", {"--batch", "2", "--canary", "1", "-f"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // One canary, then the other five by twos: 1, 2, 2 and 1 systems.
    EXPECT_TRUE(Contains(r.out, "6 systems in 4 batches"));
    const json held = waitForState("R1", "paused");
    ASSERT_EQ(held.value("state", ""), "paused") << held.dump(1);
    EXPECT_TRUE(Contains(held.value("reason", ""), "canary"));
    EXPECT_EQ(versions(node(1)), 1u);
    // The hold comes after the canary is finished and before the second batch is begun, so db1
    // alone has a version.
    for (int i = 2; i <= 6; ++i) EXPECT_EQ(versions(node(i)), 0u) << node(i);
    // A paused rollout cannot be paused again; it is said why.
    const ProcessResult again = zcl({"rollout", "pause", "R1"});
    EXPECT_NE(again.exitCode, 0);
    EXPECT_TRUE(Contains(again.err, "is paused, not running"));
    ASSERT_EQ(zcl({"rollout", "resume", "R1"}).exitCode, 0);
    const json done = waitForState("R1", "done");
    ASSERT_EQ(done.value("state", ""), "done") << done.dump(1);
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(versions(node(i)), 1u) << node(i);
}

TEST_F(RolloutTest, PauseResumeAndAbortOfARunningRollout) {
    ASSERT_NO_FATAL_FAILURE(startWithSystems());
    // No agent reports a healthy receipt: the first batch waits until it is aborted.
    const ProcessResult r = rollout(2, "debug", {"--batch", "1", "--wait", "healthy", "-f"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Waits until db1 has been sent. Pausing earlier could catch it before its version is stored,
    // and the check for version 1 at the end would not hold.
    const json waiting = waitFor(
        "R1", [&](const json &x) { return systemOf(x, node(1)).value("state", "") == "waiting"; });
    ASSERT_EQ(systemOf(waiting, node(1)).value("state", ""), "waiting") << waiting.dump(1);
    // The order matters, since each command needs the state the one before it left: a rollout must
    // be paused to be resumed here. The state is checked twice, in the command's own answer and in
    // a fresh query.
    for (const auto &[control, state] : std::vector<std::pair<std::string, std::string>>{
             {"pause", "paused"}, {"resume", "running"}, {"abort", "aborted"}}) {
        SCOPED_TRACE(control);
        const ProcessResult done = zcl({"rollout", control, "R1", "--json"});
        ASSERT_EQ(done.exitCode, 0) << done.err;
        EXPECT_EQ(json::parse(done.out).value("state", ""), state);
        EXPECT_EQ(show("R1").value("state", ""), state);
    }
    const json end = show("R1");
    // An abort undoes nothing: db1 keeps the version it was sent.
    EXPECT_EQ(systemOf(end, node(1))["version"], 1);
    EXPECT_EQ(systemOf(end, node(2)).value("state", ""), "pending");
    EXPECT_EQ(versions(node(2)), 0u);  // never sent
    const ProcessResult again = zcl({"rollout", "resume", "R1"});
    EXPECT_NE(again.exitCode, 0);
    EXPECT_TRUE(Contains(again.err, "is aborted"));
    const ProcessResult missing = zcl({"rollout", "show", "R9"});
    // An unknown rollout has an exit code of its own, 4, while a control refused because of the
    // state is checked just for not being zero.
    EXPECT_EQ(missing.exitCode, 4) << missing.err;
    EXPECT_TRUE(Contains(missing.err, "no rollout R9"));
}

TEST_F(RolloutTest, AServerKilledDuringARolloutResumesItWithoutConfiguringASystemTwice) {
    // A pass a second: six batches take twelve, so that it is killed half-way.
    ASSERT_NO_FATAL_FAILURE(startWithSystems("1000"));
    const ProcessResult r = rollout(6, "debug", {"--batch", "1", "-f"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // At least one system must be through before the kill, so that there is finished work which
    // the second server could wrongly repeat.
    const json underway =
        waitFor("R1", [](const json &x) { return x["totals"].value("reached", 0) >= 1; });
    // Had the rollout already ended, the kill would show nothing.
    ASSERT_EQ(underway.value("state", ""), "running") << underway.dump(1);
    // SIGKILL cannot be handled, so the server gets no chance to tidy up or to give up its lease.
    // What the next server finds is what was already in the store.
    ASSERT_TRUE(server_->sendSignal(SIGKILL));
    // Waits for the process to be gone before the next one is started on the same store.
    server_->finish(std::chrono::seconds(60));
    server_.reset();
    ASSERT_NO_FATAL_FAILURE(startServer({"--rollout-tick", "50"}));
    ASSERT_NO_FATAL_FAILURE(loginAs("alice", kAdminPassword));
    const json done = waitForState("R1", "done");
    ASSERT_EQ(done.value("state", ""), "done") << done.dump(1);
    for (int i = 1; i <= 6; ++i) {
        SCOPED_TRACE(node(i));
        // A system sent by both servers would have a second version. This includes the one that
        // may have been under way when the kill came.
        EXPECT_EQ(versions(node(i)), 1u);
        EXPECT_EQ(systemOf(done, node(i))["version"], 1);
    }
}

TEST_F(RolloutTest, OfTwoServersOnOneStoreOneDrivesARollout) {
    ASSERT_NO_FATAL_FAILURE(startWithSystems());
    // Takes the running server out of the fixture's member, which startServer then fills with the
    // second one. Both stay alive and tick every 50 ms.
    std::unique_ptr<Process> first = std::move(server_);
    ASSERT_NO_FATAL_FAILURE(startServer({"--rollout-tick", "50"}));  // the same store
    const ProcessResult r = rollout(6, "debug", {"--batch", "2", "-f"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const json done = waitForState("R1", "done");
    EXPECT_EQ(done.value("state", ""), "done") << done.dump(1);
    // Each system was sent once (the lease itself is tested in driver_test.cpp).
    for (int i = 1; i <= 6; ++i) {
        SCOPED_TRACE(node(i));
        const json events = jsonOf({"rollout", "history", node(i), "--json"});
        // A single "stored" event for each system is the stricter check: a second sending would
        // show up here as well as in the count of versions.
        ASSERT_EQ(events.size(), 1u) << events.dump(1);
        EXPECT_EQ(events[0].value("action", ""), "stored");
        EXPECT_EQ(versions(node(i)), 1u);
    }
    // The first server is no longer the fixture's, so the test ends it itself. SIGTERM asks for an
    // orderly end, which has to give exit code 0.
    ASSERT_TRUE(first->sendSignal(SIGTERM));
    EXPECT_EQ(first->finish(std::chrono::seconds(60)).exitCode, 0);
}

TEST_F(RolloutTest, AnOperatorMayControlARolloutAndAUserWithoutARoleMayNot) {
    ASSERT_NO_FATAL_FAILURE(startWithSystems("200"));
    // A stopped rollout stays as it is until someone acts, which gives a steady state to control
    // without racing the server's ticks.
    mustRun({"system", "offline", "db1:RD"});  // each rollout stops at its first batch
    ASSERT_EQ(zcl({"user", "add", "bob", "--role", "operator"}, "Bob-pw-2\n").exitCode, 0);
    // bob's session is kept in a folder of his own; the revoke of his role ends it.
    const std::vector<std::string> asBob{"XDG_CONFIG_HOME=" + path("bob")};
    const ProcessResult bobIn =
        zcl({"login", "--server", url(), "--user", "bob"}, "Bob-pw-2\n", asBob);
    ASSERT_EQ(bobIn.exitCode, 0) << bobIn.err;

    ASSERT_EQ(rollout(3, "debug", {"--batch", "1", "-f"}).exitCode, 0);
    ASSERT_EQ(waitForState("R1", "stopped").value("state", ""), "stopped");
    // bob did not start this rollout: the operator role is enough to abort the one of another
    // user. It also shows that a stopped rollout can still be aborted.
    const ProcessResult aborted = zcl({"rollout", "abort", "R1"}, "", asBob);
    EXPECT_EQ(aborted.exitCode, 0) << aborted.err;
    EXPECT_EQ(show("R1").value("state", ""), "aborted");

    ASSERT_EQ(rollout(3, "info", {"--batch", "1", "-f"}).exitCode, 0);
    ASSERT_EQ(waitForState("R2", "stopped").value("state", ""), "stopped");
    // With db1:RD online again a resume would really configure systems, so the unchanged state and
    // the missing version below show that the refusal had its effect.
    mustRun({"system", "online", "db1:RD"});
    mustRun({"user", "revoke", "bob"});
    const ProcessResult refused = zcl({"rollout", "resume", "R2"}, "", asBob);
    EXPECT_NE(refused.exitCode, 0) << refused.out;
    EXPECT_TRUE(Contains(refused.err, "refused the session"));
    EXPECT_EQ(show("R2").value("state", ""), "stopped");
    // Neither rollout got beyond its first batch, which is db1 alone.
    EXPECT_EQ(versions(node(2)), 0u);
}

TEST_F(RolloutTest, ARolloutNeedsAServerAndOptionsThatGoTogether) {
    // No server is started in this test: the commands work on the local store.
    importTopology();
    std::ofstream(path("names.txt")) << "db1:UD\n";
    // The first case is a complete rollout and fails for want of a server. The others combine
    // options wrongly or give one a value it does not take, and the message has to name that
    // option, although there is no server for them either.
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--systems", path("names.txt"), "--batch", "1"}, "driven by zcl-server"},
        {{"--systems", path("names.txt"), "--max-failures", "2"}, "go with --batch"},
        {{"-m", "db1:UD", "--batch", "1"}, "--batch starts a rollout of a set"},
        {{"--systems", path("names.txt"), "--batch", "1", "--wait", "soon"}, "--wait takes"},
        {{"--systems", path("names.txt"), "--batch", "1", "--batch-timeout", "5x"},
         "--batch-timeout takes"},
        {{"--systems", path("names.txt"), "--batch", "1", "--canary", "0"}, "--canary takes"},
        {{"--systems", path("names.txt"), "--batch", "1", "--max-failures", "-1"},
         "--max-failures takes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args{"configuresystem", "-p", "LOG.Level=debug", "-f"};
        // The case's own options go last, after the change and -f, so no case waits for an answer.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = zcl(args);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, c.message));
    }
    // None of the refused commands fell back to configuring the system directly.
    EXPECT_EQ(versions("db1:UD"), 0u);
    // Reading the list needs the server as well, not just starting a rollout.
    const ProcessResult list = zcl({"rollout", "list"});
    EXPECT_NE(list.exitCode, 0);
    EXPECT_TRUE(Contains(list.err, "driven by zcl-server"));
}

}  // namespace
}  // namespace e2e
