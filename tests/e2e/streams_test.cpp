// streams_test.cpp - what scripts rely on: errors on standard error, results and notes on
// standard output, --quiet, write errors, escaped echoes, suggestions, the trace file.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zcl_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Runs zcl as a child process and checks what a calling script sees: the exit code, standard
// output, standard error and the files left behind. SetUp imports the topology before each test,
// so the tests can name db1:UD and hub:YB at once and count on five systems in the default store.
// Tests go through the fixture's zcl, except where standard output itself must fail; those use
// toFullDevice.
class StreamsTest : public ZclTest {
protected:
    void SetUp() override {
        ZclTest::SetUp();
        // A fatal assertion inside a helper returns only from that helper. The wrapper makes SetUp
        // fail as well, and googletest then skips the test body instead of running it on an empty
        // store.
        ASSERT_NO_FATAL_FAILURE(importTopology());
    }

    // zcl ARGS with standard output on /dev/full.
    ProcessResult toFullDevice(const std::vector<std::string> &args) {
        // After sh -c, the first argument becomes $0 and the rest "$@", so ZCL_BINARY is the
        // program and args follow it. The quotes keep arguments with spaces or no characters
        // intact. exec replaces the shell, so the exit code and standard error collected are those
        // of zcl.
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", ZCL_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, environment({}), "", kLimit);
    }
};

TEST_F(StreamsTest, ErrorsGoToStandardErrorAndTheRestToStandardOutput) {
    const ProcessResult refused = zcl({"configuresystem", "-m", "hub:YB", "-p", "A.B=c", "-f"});
    EXPECT_EQ(refused.exitCode, 9);
    EXPECT_TRUE(Contains(refused.err, "ZCLCS005E"));
    EXPECT_TRUE(Lacks(refused.out, "ZCLCS005E"));

    // The same request against another system succeeds: both notes land on standard output, and
    // standard error must be wholly empty, not just free of error codes.
    const ProcessResult applied = zcl({"configuresystem", "-m", "db1:UD", "-p", "A.B=c", "-f"});
    EXPECT_EQ(applied.exitCode, 0) << applied.err;
    EXPECT_TRUE(Contains(applied.out, "ZCLCS014I"));
    EXPECT_TRUE(Contains(applied.out, "ZCLCS008I"));
    EXPECT_EQ(applied.err, "");
}

// --quiet keeps the notes back, never the errors nor the results asked for.
TEST_F(StreamsTest, QuietKeepsOnlyErrorsAndResults) {
    // The rows run in order against one store: the third adds db9:UD, which the fourth brings
    // online, so they cannot be swapped. The rows also move --quiet about: before the command,
    // right after it, and at the very end.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        bool outEmpty;
        const char *err;  // part of standard error, or null for none
    } cases[] = {
        {{"--quiet", "configuresystem", "-m", "db1:UD", "-p", "A.B=c", "-f"}, 0, true, nullptr},
        {{"configuresystem", "--quiet", "-m", "hub:YB", "-p", "A.B=c", "-f"}, 9, true, "ZCLCS005E"},
        {{"--quiet", "system", "add", "db9:UD", "--product", "UD"}, 0, true, nullptr},
        {{"system", "online", "db9:UD", "--quiet"}, 0, true, nullptr},
        {{"--quiet", "system", "show", "nosuch"}, 4, true, "no managed system named 'nosuch'"},
        {{"--quiet", "system", "list"}, 0, false, nullptr},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.args[1]);
        const ProcessResult r = zcl(row.args);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.out << r.err;
        EXPECT_EQ(r.out.empty(), row.outEmpty) << r.out;
        if (row.err) {
            EXPECT_TRUE(Contains(r.err, row.err));
        } else {
            // A null err demands silence on standard error, so a note that merely moved there from
            // standard output would fail the row.
            EXPECT_EQ(r.err, "");
        }
    }
}

// Opening /dev/full succeeds but every write to it fails with ENOSPC, as on a full disk. Exit code
// 3 must come even when the command's own work went well, or a script would take lost output for
// success.
TEST_F(StreamsTest, OutputThatCannotBeWrittenIsAFailure) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"system", "list"},
          {"system", "list", "--json"},
          {"system", "show", "db1:UD"},
          {"help"},
          {"version"},
          {"configuresystem", "-m", "db1:UD", "-p", "A.B=c", "-f"}}) {
        SCOPED_TRACE(args[0]);
        const ProcessResult r = toFullDevice(args);
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_TRUE(Contains(r.err, "zcl: cannot write the output"));
    }
}

// A request beyond the request buffer is explained with both sizes.
TEST_F(StreamsTest, RequestTooBigIsExplained) {
    // Twelve values are used because Linux limits a single argument to 128 KiB; one huge value
    // would keep zcl from starting at all. Ten arguments of 100005 bytes and two of 100006 make
    // 1200262, above the 1048576 of the buffer. The expected text stops at "take 1200", which
    // leaves room for the small arguments counted along.
    std::vector<std::string> args{"configuresystem", "-m", "db1:UD", "-p"};
    for (int i = 0; i < 12; ++i)
        args.push_back("A.B" + std::to_string(i) + "=" + std::string(100000, 'v'));
    args.push_back("-f");
    const ProcessResult r = zcl(args);
    EXPECT_EQ(r.exitCode, 8) << r.err;
    EXPECT_TRUE(Contains(r.err, "ZCLCS099E"));
    EXPECT_TRUE(Contains(r.err,
                         "the request does not fit the request buffer: its arguments alone "
                         "take 1200"));
    EXPECT_TRUE(Contains(r.err, "the buffer holds 1048576 bytes"));
}

// Echoed input never reaches the terminal raw, and a long value is shortened.
TEST_F(StreamsTest, EchoedInputIsEscapedAndShortened) {
    // Too long to pass as one command line argument, so this name reaches zcl through a file.
    const std::string huge(200000, 'n');
    // The doubled backslashes put JSON escapes into the file, so the control characters appear
    // only once zcl parses it. The unnamed stream closes at the end of the statement, which
    // flushes the file before zcl reads it.
    std::ofstream(path("odd.json"))
        << "{\"systems\": [{\"node\": \"" << huge << "\", \"product\": \"UD\"}, "
        << "{\"node\": \"a\\u001b[2Jb\\u0000c\", \"product\": \"UD\"}], \"\\u001b]0;\": 1}";
    // The path with the escape character is split into two literals because a hex escape takes
    // every hex digit that follows: written in one piece, the f of "file" would become part of it.
    const struct {
        std::vector<std::string> args;
        std::string shown;
    } cases[] = {
        {{"system", "list", "--fo\x1B[31mo"}, "unknown option '--fo\\x1B[31mo'"},
        {{"system", "lst\x07"}, "unknown subcommand 'lst\\x07'"},
        {{"system", "import", path("odd.json")}, "unknown key \"\\x1B]0;\""},
        {{"system", "show", "x", "y\xFFz"}, "unexpected argument 'y\\xFFz'"},
        {{"system", "import",
          path("no\x1B"
               "file")},
         "cannot read '" + path("no\\x1Bfile") + "'"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.shown);
        const ProcessResult r = zcl(row.args);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_TRUE(Contains(r.err, row.shown));
        // Finding the escaped form is not enough, since the raw bytes could still be printed
        // elsewhere in the same message.
        for (const char *raw : {"\x1B", "\x07", "\xFF"}) EXPECT_TRUE(Lacks(r.err, raw));
    }
    // Without the unknown key, the first system's name is shown cut, with its length.
    std::ofstream(path("long.json"), std::ios::trunc)
        << "[{\"node\": \"" << huge << "\", \"product\": \"UD\"}]";
    const ProcessResult r = zcl({"system", "import", path("long.json")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "system 1 (" + std::string(64, 'n') + "... (200000 bytes))"));
    // The bound catches the full name being echoed a second time, outside the shortened form.
    EXPECT_LT(r.err.size(), 1000u);
    // A NUL in a JSON text is named, not cut off.
    std::ofstream(path("nul.json"), std::ios::trunc)
        << "[{\"node\": \"a\\u0000b\", \"product\": \"UD\"}]";
    // Text handled as a C string would end at the NUL and show only "a".
    const ProcessResult nul = zcl({"system", "import", path("nul.json")});
    EXPECT_EQ(nul.exitCode, 1);
    EXPECT_TRUE(Contains(nul.err, "system 1 (a\\x00b)"));
}

TEST_F(StreamsTest, MistypedWordsGetASuggestion) {
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"sytem", "list"}, "unknown command 'sytem' (did you mean 'system'?)"},
        {{"configuresytem"}, "(did you mean 'configuresystem'?)"},
        {{"system", "lst"}, "unknown subcommand 'lst' (did you mean 'list'?)"},
        {{"system", "add", "n:UD", "--prodct", "UD"}, "(did you mean '--product'?)"},
        {{"--verison"}, "(did you mean '--version'?)"},
        {{"help", "sytem"}, "no help for 'sytem' (did you mean 'system'?)"},
    };
    // A suggestion does not soften the failure: each row still exits with 1 and the mistyped
    // command is not run.
    for (const auto &row : cases) {
        SCOPED_TRACE(row.message);
        const ProcessResult r = zcl(row.args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(Contains(r.err, row.message));
    }
    // A word far from every command gets none.
    EXPECT_TRUE(Lacks(zcl({"frobnicate"}).err, "did you mean"));
}

TEST_F(StreamsTest, VersionAndStoreOption) {
    const ProcessResult version = zcl({"version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "zcl 1.0\n");
    EXPECT_EQ(zcl({"--version"}).out, "zcl 1.0\n");

    // --store PATH, before or after the subcommand, wins over ZCL_STORE.
    mustRun({"--store", path("store/other.db"), "system", "add", "o1:UD", "--product", "UD"});
    // Here the option and its path are one argument joined by '='; the other calls pass them as
    // two.
    EXPECT_EQ(jsonOf({"system", "list", "--json", "--store=" + path("store/other.db")}).size(), 1u);
    EXPECT_EQ(zcl({"--store", path("store/other.db"), "store", "path"}).out,
              path("store/other.db") + "\n");
    // Had --store been ignored, o1:UD would have landed here and made six.
    EXPECT_EQ(jsonOf({"system", "list", "--json"}).size(), 5u) << "ZCL_STORE is still the default";
    const ProcessResult missing = zcl({"system", "list", "--store"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(Contains(missing.err, "option '--store' needs a path"));
}

// The trace file is never the store, its key, a link or another user's file.
TEST_F(StreamsTest, TraceFileRefusals) {
    fs::create_symlink(path("elsewhere.log"), path("link.log"));
    std::ofstream(path("others.log")) << "theirs\n";
    // Only root can give a file away with chown, so for other users the row with needsRoot is
    // skipped.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path("others.log").c_str(), 65534, 65534), 0);
    }
    const struct {
        std::string file;
        const char *why;
        bool needsRoot;
    } cases[] = {
        {path("store/store.db"), "which the trace must not write into", false},
        {path("key/key"), "which the trace must not write into", false},
        {path("link.log"), "it is a symbolic link", false},
        {path("others.log"), "it belongs to another user", true},
        {path("store"), "Is a directory", false},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.file);
        if (row.needsRoot && !root) continue;
        struct stat before {};
        stat(row.file.c_str(), &before);
        // Follows links, so the dangling link.log and the folder count as not regular and have no
        // content to compare.
        const std::string bytes = fs::is_regular_file(row.file) ? readFile(row.file) : "";
        const ProcessResult r =
            zcl({"system", "list"}, "", {"ZCL_TRACE=all", "ZCL_TRACE_FILE=" + row.file});
        // A refused trace file costs only the trace: the command itself still succeeds and the
        // refusal is reported on standard error.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Contains(r.err, "zcl: trace file " + row.file + " refused ("));
        EXPECT_TRUE(Contains(r.err, row.why));
        if (fs::is_regular_file(row.file)) {
            // The comparison holds for the store too because system list only reads it.
            EXPECT_EQ(readFile(row.file), bytes);
        }
    }
    // Opening link.log for writing through the link would have created its target.
    EXPECT_FALSE(fs::exists(path("elsewhere.log")));

    // A new trace file is the user's alone.
    const ProcessResult r =
        zcl({"system", "list"}, "", {"ZCL_TRACE=all", "ZCL_TRACE_FILE=" + path("trace.log")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    struct stat made {};
    ASSERT_EQ(stat(path("trace.log").c_str(), &made), 0);
    // The mask drops the file type bits, so a regular file with mode 0100600 compares as 0600.
    EXPECT_EQ(made.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace e2e
