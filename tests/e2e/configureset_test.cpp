// configureset_test.cpp - configuresystem beyond one command line: secrets read without
// showing them, properties from a file, sets of systems, --dry-run and --json.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "zcl_fixture.h"

namespace e2e {
namespace {

using nlohmann::json;

// Runs the real zcl binary's configuresystem command and judges each run by its exit status, its
// output and the configuration that a separate `config show` reads back afterwards. The fixture
// supplies two UD systems, db1:UD and db2:UD, so a test can compare two single runs or treat both
// as one set. Input reaches zcl through a pipe or, where prompts, echo or progress matter, through
// onTerminal's pseudo-terminal. A null document from current() is the evidence that a refused,
// declined or dry run stored nothing, so those checks have to come before any step that configures
// the same system.
class ConfigureSetTest : public ZclTest {
protected:
    void SetUp() override {
        ZclTest::SetUp();
        // A fatal assertion inside a helper returns only from that helper. This wrapper also ends
        // SetUp, so db2:UD is not added to a topology that failed to import.
        ASSERT_NO_FATAL_FAILURE(importTopology());
        // A second standard agent on db1, whose OS agent is online.
        mustRun({"system", "add", "db2:UD", "--product", "UD", "--host", "db1"});
    }

    // Reads the state through a second zcl process, so a test sees what was stored and not merely
    // what configuresystem reported.
    json current(const std::string &node) { return jsonOf({"config", "show", node, "--json"}); }

    // Matches on the entry name alone and returns the first hit: pass "Password", not
    // "DB.Password". Two sections holding the same entry name would be ambiguous, so the tests
    // keep entry names distinct within a system.
    static json entryOf(const json &config, const std::string &entry) {
        for (const json &row : config["entries"])
            if (row["entry"] == entry) return row;
        // Becomes a JSON null. Indexing that temporary with ["value"] gives null again, so a
        // missing entry fails the comparison instead of throwing.
        return nullptr;
    }
};

// What a run on a pseudo-terminal showed there, and how it ended.
struct TerminalRun {
    std::string transcript;
    // Stays -1 when the fork fails or the child dies from a signal, which no real exit status (0
    // to 255) can be confused with.
    int exitCode = -1;
};

// Runs zcl ARGS with a pseudo-terminal as its standard input, output and error; each time
// the terminal shows the next of `prompts`, the matching line of `answers` is typed.
TerminalRun onTerminal(const std::vector<std::string> &args, const std::vector<std::string> &env,
                       const std::vector<std::string> &prompts,
                       const std::vector<std::string> &answers) {
    // execve wants writable char pointers, so the arguments are copied into strings owned here.
    // They must outlive the call to execve.
    std::vector<std::string> argv{ZCL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv, cenv;
    // The pointers are taken only once argv is complete; growing the vector afterwards could move
    // the strings and leave the pointers dangling.
    for (std::string &a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (std::string &e : envCopy) cenv.push_back(&e[0]);
    cenv.push_back(nullptr);
    int master = -1;
    // The child gets the terminal as its controlling terminal and as descriptors 0, 1 and 2, while
    // the parent keeps the master end. Both pointer arrays are built before the fork, leaving the
    // child nothing to do but exec.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execve(cargv[0], cargv.data(), cenv.data());
        // _exit skips the exit handlers and buffered output inherited from the test process. A
        // binary that could not be started shows up as exit code 127.
        _exit(127);
    }
    TerminalRun result;
    if (pid < 0) return result;
    // `next` is the prompt awaited, `seenUpTo` the transcript offset after the last one matched.
    // With "Value of DB.Password: " at offset 0, the search for the second prompt starts at 22, so
    // text already answered cannot match again.
    std::size_t next = 0, seenUpTo = 0;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        // Waiting in slices of 200 ms lets the loop recheck the deadline while the child is
        // silent. A timeout (0) and an error (-1) both just go round again.
        if (poll(&fd, 1, 200) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has gone
        result.transcript.append(buffer, static_cast<std::size_t>(n));
        if (next < prompts.size()) {
            // Searches the accumulated transcript, not just the latest buffer, because a prompt
            // may arrive split over two reads.
            const std::size_t at = result.transcript.find(prompts[next], seenUpTo);
            if (at != std::string::npos) {
                seenUpTo = at + prompts[next].size();
                // The newline completes the line for the terminal, as the Enter key would.
                // `answers` needs at least as many elements as `prompts`.
                const std::string line = answers[next] + "\n";
                if (write(master, line.data(), line.size()) < 0) break;
                ++next;
            }
        }
    }
    // Closing the master before waiting hangs up the terminal, so a child still running at the
    // deadline receives SIGHUP, which by default ends it.
    close(master);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

TEST_F(ConfigureSetTest, SecretFromAPipeNeverShowsAnywhere) {
    const std::string trace = path("trace.log");
    std::unique_ptr<Process> child =
        startZcl({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "--secret",
                  "DB.Password", "--secret", "APP.Token"});
    child->write("Hush3d-pw\nTok3n-value\n");
    ASSERT_TRUE(child->waitForOutput("Enter Y or N:", kLimit)) << child->outSoFar();
    // While zcl waits for the answer it holds both values: neither is in its arguments.
    const std::string cmdline = readFile("/proc/" + std::to_string(child->pid()) + "/cmdline");
    EXPECT_TRUE(Contains(cmdline, "--secret"));
    EXPECT_TRUE(Lacks(cmdline, "Hush3d"));
    EXPECT_TRUE(Lacks(cmdline, "Tok3n"));
    child->write("y\n");
    const ProcessResult r = child->finish(kLimit);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Lacks(r.out + r.err, "Hush3d"));
    EXPECT_TRUE(Lacks(r.out + r.err, "Tok3n"));
    const json config = current("db1:UD");
    EXPECT_EQ(entryOf(config, "Password")["encrypted"], true) << config.dump();
    // Not password-like, but given as a secret: masked, and stored encrypted.
    EXPECT_EQ(entryOf(config, "Token")["value"], "***") << config.dump();
    EXPECT_EQ(entryOf(config, "Token")["encrypted"], true) << config.dump();
    EXPECT_TRUE(Lacks(storeBytes(), "Tok3n"));

    // With every trace level on, the trace shows neither value.
    const ProcessResult traced =
        zcl({"configuresystem", "-m", "db2:UD", "--secret", "DB.Password", "--secret", "APP.Token",
             "-f"},
            "Hush3d-pw\nTok3n-value\n", {"ZCL_TRACE=all", "ZCL_TRACE_FILE=" + trace});
    EXPECT_EQ(traced.exitCode, 0) << traced.err;
    const std::string lines = readFile(trace);
    EXPECT_TRUE(Contains(lines, "configuresystem"));
    EXPECT_TRUE(Lacks(lines, "Hush3d"));
    EXPECT_TRUE(Lacks(lines, "Tok3n"));
}

TEST_F(ConfigureSetTest, SecretOnATerminalIsAskedTwiceWithoutEcho) {
    const std::vector<std::string> args{"configuresystem", "-m",          "db1:UD",
                                        "--secret",        "DB.Password", "-f"};
    // With -f no confirmation follows, so the two value prompts are the only ones to answer.
    const TerminalRun same =
        onTerminal(args, environment({}), {"Value of DB.Password: ", "The same value again: "},
                   {"Hush3d-pw", "Hush3d-pw"});
    EXPECT_EQ(same.exitCode, 0) << same.transcript;
    EXPECT_TRUE(Contains(same.transcript, "ZCLCS008I"));
    // A new pseudo-terminal echoes typed input and the master reads that echo back, so the value
    // would be in the transcript unless zcl had switched echo off.
    EXPECT_TRUE(Lacks(same.transcript, "Hush3d")) << "the terminal did not echo the value";
    EXPECT_EQ(entryOf(current("db1:UD"), "Password")["encrypted"], true);

    // Only the second answer differs. The run must end before anything is stored, which the null
    // configuration of db2:UD confirms.
    const TerminalRun differ = onTerminal(
        {"configuresystem", "-m", "db2:UD", "--secret", "DB.Password", "-f"}, environment({}),
        {"Value of DB.Password: ", "The same value again: "}, {"Hush3d-pw", "Hush3d-typo"});
    EXPECT_EQ(differ.exitCode, 1) << differ.transcript;
    EXPECT_TRUE(Contains(differ.transcript, "the two values of DB.Password differ"));
    EXPECT_TRUE(current("db2:UD").is_null());

    // A set shows its progress on a terminal.
    const TerminalRun set =
        onTerminal({"configuresystem", "--where", "product=UD", "-p", "LOG.Level=debug", "-f"},
                   environment({}), {}, {});
    EXPECT_EQ(set.exitCode, 0) << set.transcript;
    EXPECT_TRUE(Contains(set.transcript, "zcl: [1/2] db1:UD"));
    EXPECT_TRUE(Contains(set.transcript, "zcl: [2/2] db2:UD"));

    // A password on the command line still works, with a warning on the terminal.
    const TerminalRun visible =
        onTerminal({"configuresystem", "-m", "db2:UD", "-p", "DB.Password=s3cret", "-f"},
                   environment({}), {}, {});
    EXPECT_EQ(visible.exitCode, 0) << visible.transcript;
    EXPECT_TRUE(Contains(visible.transcript, "'--secret DB.Password' reads it without showing it"));
}

TEST_F(ConfigureSetTest, PropertiesFileTakesOneLineEachWithoutQuoting) {
    std::ofstream(path("db.props")) << "# database settings\n"
                                    << "\n"
                                    << "INSTANCE=prod\n"
                                    << "  LOG.Path=/var/log/my agent/db log.txt  \r\n"
                                    << "LOG.Filter=a|b;c $HOME \"x\"\n";
    // Combines -p with the file: LOG.Level comes from the command line, the other entries from
    // db.props, and all land in one configuration.
    const ProcessResult r = zcl({"configuresystem", "-m", "db1:UD", "-p", "LOG.Level=debug",
                                 "--properties-file", path("db.props"), "-f"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const json config = current("db1:UD");
    EXPECT_EQ(entryOf(config, "Level")["value"], "debug");
    EXPECT_EQ(entryOf(config, "Path")["value"], "/var/log/my agent/db log.txt  ")
        << "a value keeps its trailing blanks; only the line end is not part of it";
    // Shell characters and quotes are plain data in the file, so the quotes around x are part of
    // the stored value.
    EXPECT_EQ(entryOf(config, "Filter")["value"], "a|b;c $HOME \"x\"");
    // INSTANCE has no section of its own in the result; it appears as the instance of the other
    // entries, even though it was set inside the file.
    EXPECT_EQ(entryOf(config, "Path")["instance"], "prod");

    // '-' reads standard input.
    const ProcessResult piped =
        zcl({"configuresystem", "-m", "db2:UD", "--properties-file", "-", "-f"}, "DB.Port=5432\n");
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(entryOf(current("db2:UD"), "Port")["value"], "5432");
}

TEST_F(ConfigureSetTest, BadGatheringIsAUsageErrorAndSendsNothing) {
    // The first line is valid and the second is not. One bad line must reject the whole file, and
    // "-f" there must not be taken as an option.
    std::ofstream(path("dash.props")) << "A.B=1\n-f\n";
    const struct {
        std::vector<std::string> args;
        // Standard input of the run. It is empty in the second row so that the input ends before
        // the secret is read.
        std::string input;
        std::string message;
    } cases[] = {
        {{"--secret", "Password"}, "x\n", "--secret takes SECTION.ENTRY, not 'Password'"},
        {{"--secret", "DB.Password"}, "", "standard input ended before the value of DB.Password"},
        {{"--properties-file", path("missing.props")}, "", "cannot read '" + path("missing.props")},
        {{"--properties-file", path("dash.props")},
         "",
         "'-f' in " + path("dash.props") + " is no property"},
        {{"--properties-file", "-", "--secret", "DB.Password"},
         "A.B=1\n",
         "can read standard input"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.message);
        std::vector<std::string> args{"configuresystem", "-m", "db1:UD", "-f"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const ProcessResult r = zcl(args, row.input);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(Contains(r.err, row.message));
        EXPECT_TRUE(Contains(r.err, "nothing was sent"));
    }
    // One check after the loop covers each row, since they all name db1:UD and none may have
    // configured it.
    EXPECT_TRUE(current("db1:UD").is_null());
}

// Three systems from standard input, one of them a management server: the other two
// are configured, the summary names the refusal, and the status is the refusal's.
TEST_F(ConfigureSetTest, SystemsFromStandardInputEndWithASummary) {
    const ProcessResult r =
        zcl({"configuresystem", "--systems", "-", "-p", "LOG.Level=debug", "-f"},
            "db1:UD\n# not this one\n\nhub:YB\n  db2:UD  \n");
    EXPECT_EQ(r.exitCode, 9) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "SYSTEM  OUTCOME  STATUS  MESSAGE\n"));
    EXPECT_TRUE(Contains(r.out,
                         "db1:UD  applied  0       ZCLCS008I The configuration of managed "
                         "system db1:UD was applied.\n"));
    EXPECT_TRUE(Contains(r.out, "hub:YB  refused  9       ZCLCS005E The managed system hub:YB"));
    EXPECT_TRUE(Contains(r.out, "db2:UD  applied  0       ZCLCS008I"));
    EXPECT_TRUE(Contains(r.out, "\n2 applied, 0 unchanged, 1 refused, 0 failed, 0 not run\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.err, "ZCLCS005E"));
    EXPECT_EQ(entryOf(current("db1:UD"), "Level")["value"], "debug");
    EXPECT_EQ(entryOf(current("db2:UD"), "Level")["value"], "debug");
    EXPECT_TRUE(current("hub:YB").is_null());
}

TEST_F(ConfigureSetTest, WhereSelectsAndJsonReportsEachSystem) {
    const json runs = jsonOf({"configuresystem", "--where", "product=UD", "--where=host=db1", "-p",
                              "LOG.Level=debug", "DB.Password=s3cret", "-f", "--json"});
    ASSERT_TRUE(runs.is_array()) << runs.dump();
    ASSERT_EQ(runs.size(), 2u) << runs.dump();
    for (const json &run : runs) {
        SCOPED_TRACE(run.dump());
        EXPECT_EQ(run.size(), 8u);
        EXPECT_EQ(run["changed"], true);
        EXPECT_EQ(run["outcome"], "applied");
        EXPECT_EQ(run["resultCode"], 0);
        EXPECT_EQ(run["messageId"], "ZCLCS008I");
        EXPECT_TRUE(
            Contains(run["messageText"].get<std::string>(), run["node"].get<std::string>()));
        EXPECT_EQ(run["version"], 1);
        EXPECT_TRUE(Lacks(run.dump(), "s3cret"));
    }
    EXPECT_EQ(runs[0]["node"], "db1:UD");
    EXPECT_EQ(runs[1]["node"], "db2:UD");

    // A refusal: the message, no version.
    const ProcessResult refused =
        zcl({"configuresystem", "--systems", "-", "-p", "A.B=c", "-f", "--json"}, "hub:YB\n");
    EXPECT_EQ(refused.exitCode, 9);
    const json one = json::parse(refused.out);
    EXPECT_EQ(one[0]["outcome"], "refused");
    EXPECT_EQ(one[0]["messageId"], "ZCLCS005E");
    EXPECT_FALSE(one[0].contains("version")) << "no version was stored";

    // Asked, or changing nothing, standard output still holds the document alone.
    for (const char *value : {"warn", "warn"}) {
        const ProcessResult asked = zcl(
            {"configuresystem", "-m", "db1:UD", "-p", std::string("LOG.Level=") + value, "--json"},
            "y\n");
        EXPECT_EQ(asked.exitCode, 0) << asked.err;
        EXPECT_EQ(json::parse(asked.out).size(), 1u) << asked.out;
        EXPECT_TRUE(Contains(asked.err, "Enter Y or N"));
    }

    const ProcessResult none = zcl({"configuresystem", "--where", "thru=nowhere", "-p", "A.B=c"});
    EXPECT_EQ(none.exitCode, 4);
    EXPECT_TRUE(Contains(none.err, "no managed system that can be configured matches"));
    // Management servers and OS agents are left out of a --where set, and said to be.
    const ProcessResult servers =
        zcl({"configuresystem", "--where", "product=YB", "-p", "A.B=c", "-f", "--json"});
    EXPECT_EQ(servers.exitCode, 4);
    EXPECT_EQ(servers.out, "[]\n");
    EXPECT_TRUE(Contains(servers.err, "left out: 1 management server (hub:YB)")) << servers.err;
    const ProcessResult routed =
        zcl({"configuresystem", "--where", "thru=hub:YB", "-p", "A.B=c", "-f", "--json"});
    EXPECT_EQ(routed.exitCode, 6) << "the Tessel agent refuses A.B: " << routed.err;
    EXPECT_TRUE(Contains(routed.err,
                         "left out of the set, since they cannot be configured: 2 "
                         "OS agents (db1:RD web1:QW)"))
        << routed.err;
}

TEST_F(ConfigureSetTest, ASetIsConfirmedOnceAndDryRunSendsNothing) {
    const std::vector<std::string> args{"configuresystem", "--where", "product=UD", "-p",
                                        "LOG.Level=debug"};
    const ProcessResult declined = zcl(args, "n\n");
    EXPECT_EQ(declined.exitCode, 10) << declined.err;
    EXPECT_TRUE(Contains(declined.out,
                         "What the request changes on these 2 managed systems:\n"
                         "2 systems (db1:UD db2:UD):\n"
                         "No instance: 1 added"))
        << declined.out;
    EXPECT_TRUE(Contains(declined.out, "Configure these 2 managed systems? Enter Y or N:"));
    EXPECT_TRUE(current("db1:UD").is_null());

    std::vector<std::string> dry = args;
    dry.insert(dry.end(), {"DB.Password=s3cret", "--dry-run"});
    const ProcessResult checked = zcl(dry);
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
    // Each system's change is shown.
    const std::size_t first = checked.out.find("Dry run: nothing was sent.");
    ASSERT_NE(first, std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("Dry run: nothing was sent.", first + 1), std::string::npos);
    EXPECT_TRUE(Contains(checked.out, "added   DB.Password  ***"));
    EXPECT_TRUE(Contains(checked.out, "db2:UD  checked"));
    EXPECT_TRUE(Lacks(checked.out + checked.err, "s3cret"));
    EXPECT_TRUE(current("db1:UD").is_null());

    const ProcessResult accepted = zcl(args, "y\n");
    EXPECT_EQ(accepted.exitCode, 0) << accepted.err;
    EXPECT_EQ(entryOf(current("db2:UD"), "Level")["value"], "debug");
}

// A --systems file is read and checked whole before anything runs; a name listed twice
// runs once.
TEST_F(ConfigureSetTest, SystemsFilesAreCheckedBeforeTheFirstRun) {
    const struct {
        const char *name;
        std::string input;
        int exitCode;
        const char *shown;
    } cases[] = {
        {"a name the command would refuse", "db1:UD\nbad'name\n", 1,
         "'bad'name' in - is no managed system name"},
        {"a name with a blank", "db1:UD\nbad name\n", 1, "is no managed system name"},
        {"only comments", "# none\n\n", 1, "no system is named in -"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r =
            zcl({"configuresystem", "--systems", "-", "-p", "A.B=c", "-f"}, c.input);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, c.shown)) << r.err;
        EXPECT_TRUE(Contains(r.err, "nothing was sent")) << r.err;
        EXPECT_TRUE(current("db1:UD").is_null()) << "nothing ran";
    }
    const json runs = jsonOf({"configuresystem", "--systems", "-", "-p", "A.B=c", "-f", "--json"},
                             {}, "db1:UD\ndb2:UD\ndb1:UD\n");
    ASSERT_EQ(runs.size(), 2u) << runs.dump();
    EXPECT_EQ(runs[0]["node"], "db1:UD");
    EXPECT_EQ(runs[1]["node"], "db2:UD");
    EXPECT_EQ(jsonOf({"config", "history", "db1:UD", "--json"}).size(), 1u);
}

// Before a set is confirmed, its change is shown grouped: the systems whose change is the
// same share one table, with the names capped; a system that would be refused is named.
TEST_F(ConfigureSetTest, ASetShowsItsChangeGroupedBeforeTheQuestion) {
    for (int i = 0; i < 12; ++i)
        mustRun({"system", "add", "h" + std::to_string(100 + i) + ":UD", "--product", "UD",
                 "--host", "db1"});
    mustRun({"configuresystem", "-m", "db2:UD", "-p", "LOG.Level=x", "-f"});
    std::string names = "db1:UD\ndb2:UD\nweb1:PG\n";
    for (int i = 0; i < 12; ++i) names += "h" + std::to_string(100 + i) + ":UD\n";
    std::ofstream(path("names")) << names;
    const ProcessResult r =
        zcl({"configuresystem", "--systems", path("names"), "-p", "LOG.Level=x"}, "n\n");
    EXPECT_EQ(r.exitCode, 10) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "What the request changes on these 15 managed systems:\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out,
                         "13 systems (db1:UD h100:UD h101:UD h102:UD h103:UD h104:UD "
                         "h105:UD h106:UD h107:UD h108:UD and 3 more):\n"
                         "No instance: 1 added, 0 changed, 0 removed, 0 unchanged\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "1 system (db2:UD):\nNo change.\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "1 system (web1:PG): would be refused: ZCLCS013E\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Configure these 15 managed systems? Enter Y or N:"));
    EXPECT_EQ(jsonOf({"config", "history", "db1:UD", "--json"}).size(), 0u) << "nothing sent";
}

// Ctrl-C during a set stops it after the run under way: the summary names what ran and
// what did not, and the status is 130.
TEST_F(ConfigureSetTest, InterruptStopsASetAfterTheRunUnderWay) {
    std::string names;
    for (int i = 0; i < 60; ++i) {
        const std::string node = "h" + std::to_string(100 + i) + ":UD";
        mustRun({"system", "add", node, "--product", "UD", "--host", "db1"});
        names += node + "\n";
    }
    std::ofstream(path("names")) << names;
    std::unique_ptr<Process> child =
        startZcl({"configuresystem", "--systems", path("names"), "-p", "LOG.Level=x", "-f"});
    ASSERT_TRUE(child->waitForOutput("ZCLCS008I", kLimit)) << child->outSoFar();
    ASSERT_TRUE(child->sendSignal(SIGINT));
    const ProcessResult r = child->finish(kLimit);
    EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "interrupted")) << r.err;
    const std::size_t totals = r.out.rfind(" applied, ");
    ASSERT_NE(totals, std::string::npos) << r.out;
    const int applied = std::stoi(r.out.substr(r.out.rfind('\n', totals) + 1));
    EXPECT_GE(applied, 1);
    EXPECT_LT(applied, 60) << "the set stopped early";
    EXPECT_TRUE(Contains(r.out, std::to_string(60 - applied) + " not run\n")) << r.out;
    int stored = 0;
    for (int i = 0; i < 60; ++i)
        stored +=
            jsonOf({"config", "history", "h" + std::to_string(100 + i) + ":UD", "--json"}).size() ==
            1;
    EXPECT_EQ(stored, applied) << "every run the summary calls applied, and no other, stored";
}

TEST_F(ConfigureSetTest, SetOptionsThatClashAreUsageErrors) {
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-m", "db1:UD", "--systems", "-"}, "-m names one system; --systems and --where a set"},
        {{"--systems", "-", "--where", "product=UD"}, "--systems and --where cannot be combined"},
        {{"--where", "kind=agent"}, "--where takes product=, host= or thru=, not 'kind='"},
        {{"--where", "product"}, "--where takes KEY=VALUE"},
        {{"--secret"}, "option '--secret' needs a value"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.message);
        std::vector<std::string> args{"configuresystem", "-p", "A.B=c", "-f"};
        // The row's arguments go last because the "--secret" row depends on it: with nothing after
        // the option, its value is missing.
        args.insert(args.end(), row.args.begin(), row.args.end());
        const ProcessResult r = zcl(args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(Contains(r.err, row.message));
    }
}

}  // namespace
}  // namespace e2e
