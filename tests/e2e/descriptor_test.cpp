// descriptor_test.cpp - what zcl reads from a command's descriptor, with the commands of
// libzcldescribed.so: the help, the argument check against the option table, the request
// it confirms, the force flag and the catalog; and a descriptor it cannot read.
#include "zcl_fixture.h"

namespace e2e {
namespace {

class DescriptorTest : public ZclTest {
protected:
    void SetUp() override {
        ZclTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(mustRun({"store", "init"}));
    }
    ProcessResult described(const std::vector<std::string> &args, const std::string &input = "",
                            std::vector<std::string> env = {}) {
        env.push_back("ZCL_COMMAND_PATH=" + std::string(ZCL_DESCRIBED_COMMAND_DIR));
        return zcl(args, input, env);
    }
};

TEST_F(DescriptorTest, HelpIsTheDescriptorsUsageAndText) {
    for (const std::vector<std::string> &args : {std::vector<std::string>{"fakeask", "--help"},
                                                 std::vector<std::string>{"help", "fakeask"}}) {
        SCOPED_TRACE(args[0]);
        const ProcessResult r = described(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The command confirms its request: zcl's --dry-run joins its usage.
        EXPECT_EQ(r.out.rfind("Usage: zcl fakeask -s NAME [-l ITEM ...] [-y] [--dry-run]\n\n"
                              "Asks before it sends a request of query type 5.\n",
                              0),
                  0u)
            << r.out;
        EXPECT_TRUE(Contains(r.out, "Exit status:"));
    }
    // A command the descriptor does not describe has no help to show.
    const ProcessResult r = described({"fakebare", "--help"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "no help for 'fakebare'"));
    EXPECT_TRUE(Lacks(r.out, "ZCLCS008I")) << "help runs nothing";
}

TEST_F(DescriptorTest, ArgumentsAreCheckedAgainstTheOptionTable) {
    const struct {
        std::vector<std::string> args;
        const char *message;  // "" when the arguments are read as written
    } cases[] = {
        {{"-s", "n1", "-l", "a", "b", "-y"}, ""},
        {{"-S", "n1", "--LIST", "a", "--Yes"}, ""},  // any case, either spelling
        {{"-l", "a", "-s", "n1"}, ""},               // the list ends at the next option
        {{"-s", "n1", "-y", "stray"},
         "unexpected argument 'stray': values follow their options (-s NAME, -l ITEM ...)"},
        {{"n1"}, "unexpected argument 'n1'"},
        {{"-s", "n1", "--bogus"}, "unknown option '--bogus'"},
        {{"-s", "n1", "-l", "a", "--list", "b"},
         "'--list' is given twice; give every item after one -l"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.args[0] + " ... " + row.args.back());
        std::vector<std::string> args{"fakeask"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const ProcessResult r = described(args, "y\n");
        if (*row.message == '\0') {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_TRUE(Contains(r.out, "ZCLCS008I"));
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, std::string("zcl fakeask: ") + row.message)) << r.err;
        EXPECT_TRUE(Contains(r.err, "Run 'zcl fakeask --help'"));
        EXPECT_EQ(r.out, "") << "nothing ran";
    }
    // A command without a descriptor gets its arguments unchecked.
    const ProcessResult r = described({"fakebare", "stray", "--bogus"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// The request of the descriptor's query type is confirmed, others go out unasked; the
// code the command leaves is shown from the catalog the descriptor names (the default
// name, zclfakeaskErr.xml, does not exist).
TEST_F(DescriptorTest, TheDescriptorsQueryTypeIsConfirmed) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        const char *input;
        int exitCode;
        const char *out;  // expected in standard output
        bool asked;
    } cases[] = {
        {"yes",
         {"-s", "n1"},
         "y\n",
         0,
         "fakeask: go ahead? \nZCLCS008I The configuration of managed system n1 was applied.",
         true},
        {"no", {"-s", "n1"}, "n\n", 10, "fakeask: go ahead? \n", true},
        {"end of input", {"-s", "n1"}, "", 10, "fakeask: go ahead? \n", true},
        {"answered in advance", {"-s", "n1", "-y"}, "", 0, "go ahead? ZCLCS008I", true},
        {"another query type", {"-s", "plain"}, "", 0, "ZCLCS008I", false},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"fakeask"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const ProcessResult r = described(args, row.input);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, row.out)) << r.out;
        EXPECT_EQ(Contains(r.out, "go ahead?"), row.asked) << r.out;
        if (row.exitCode == 10) {
            EXPECT_TRUE(
                Contains(r.err, "zcl: the request of fakeask was cancelled; nothing was sent."));
            EXPECT_TRUE(Lacks(r.out, "ZCLCS008I"));
        }
    }
}

// A descriptor of a version zcl does not know could describe any command of its library;
// one of version 1 is read only for the command it names.
TEST_F(DescriptorTest, ADescriptorZclCannotReadIsRefused) {
    const struct {
        const char *env;
        const char *reason;
        bool bareRefused;
    } cases[] = {
        {"ZCLDESCRIBED_VERSION=2",
         "its command descriptor is of version 2, this zcl reads version 1", true},
        {"ZCLDESCRIBED_VERSION=0",
         "its command descriptor is of version 0, this zcl reads version 1", true},
        {"ZCLDESCRIBED_NO_HELP=1",
         "its command descriptor lacks the name, catalog, usage or help text", false},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.env);
        ProcessResult r = described({"fakeask", "-s", "n1", "-y"}, "", {row.env});
        EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, "cannot be used: " + std::string(row.reason))) << r.err;
        EXPECT_EQ(r.out, "") << "nothing ran";
        r = described({"fakebare"}, "", {row.env});
        EXPECT_EQ(r.exitCode, row.bareRefused ? 3 : 0) << r.out << r.err;
        EXPECT_EQ(Contains(r.err, "cannot be used"), row.bareRefused) << r.err;
    }
}

}  // namespace
}  // namespace e2e
