// answer_test.cpp - every command of zcl that confirms a change reads the operator's
// answer one way: configuresystem (the command library's question) and config rollback,
// config unset and system remove (the tool's) give the same input the same outcome, and
// every question ends, whatever the input, with bounded output.
#include <sys/stat.h>

#include <filesystem>

#include "zcl_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A command that asks before it changes db1:UD, and a listing that the change alters.
struct Confirming {
    const char *name;
    std::vector<std::string> args;
    const char *question;  // shown once on standard output (standard error with --json)
    std::vector<std::string> probe;
};

const std::vector<std::string> kHistory{"config", "history", "db1:UD", "--json"};

const Confirming kConfirming[] = {
    {"configuresystem",
     {"configuresystem", "-m", "db1:UD", "-p", "DB.Port=3"},
     "ZCLCS007I Configure managed system db1:UD? Enter Y or N: ",
     kHistory},
    {"config rollback",
     {"config", "rollback", "db1:UD", "1"},
     "Roll back db1:UD? Enter Y or N: ",
     kHistory},
    {"config unset",
     {"config", "unset", "db1:UD", "DB.Port"},
     "Unset these entries of db1:UD? Enter Y or N: ",
     kHistory},
    {"system remove",
     {"system", "remove", "db1:UD"},
     "Remove the managed system db1:UD (its 2 configuration versions are kept)? Enter Y or N: ",
     {"system", "list", "--json"}},
};

std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// `piece` repeated to `bytes` bytes or a little more.
std::string repeated(const std::string &piece, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += piece;
    return text;
}

// What a run did, and how much of its input it took.
struct Fed {
    ProcessResult result;
    std::size_t taken = 0;
};

// db1:UD with two versions (DB.Port 1, then 2); each row of a table runs on a copy.
class AnswerTest : public ZclTest {
protected:
    void SetUp() override {
        ZclTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(importTopology());
        ASSERT_NO_FATAL_FAILURE(
            mustRun({"configuresystem", "-m", "db1:UD", "-p", "DB.Port=1", "-f"}));
        ASSERT_NO_FATAL_FAILURE(
            mustRun({"configuresystem", "-m", "db1:UD", "-p", "DB.Port=2", "-f"}));
    }

    // The settings of a fresh copy of the store and its key, as the fixture made them.
    std::vector<std::string> copyOfStore() {
        const std::string copy = path("copy" + std::to_string(++copies_));
        for (const char *folder : {"", "/store", "/key"})
            EXPECT_EQ(mkdir((copy + folder).c_str(), 0700), 0) << copy << folder;
        for (const char *folder : {"store", "key"})
            for (const fs::directory_entry &file : fs::directory_iterator(path(folder)))
                fs::copy_file(file.path(),
                              copy + "/" + folder + "/" + file.path().filename().string());
        return {"ZCL_STORE=" + copy + "/store/store.db", "QAR_KEYFILE=" + copy + "/key/key"};
    }

    // zcl ARGS with `input` fed to it while its output is read.
    Fed fed(const std::vector<std::string> &args, const std::string &input,
            const std::vector<std::string> &extraEnv) {
        std::vector<std::string> argv{ZCL_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        Process child(argv, environment(extraEnv));
        Fed run;
        std::string why;
        if (!child.start(&why)) {
            ADD_FAILURE() << "cannot start zcl: " << why;
            return run;
        }
        run.taken = child.feed(input, kLimit);
        run.result = child.finish(kLimit);
        EXPECT_FALSE(run.result.timedOut) << "zcl did not end in time";
        EXPECT_EQ(run.result.signal, 0) << run.result.err;
        return run;
    }

    std::string probe(const Confirming &command, const std::vector<std::string> &extraEnv) {
        const ProcessResult shown = zcl(command.probe, "", extraEnv);
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        return shown.out;
    }

private:
    int copies_ = 0;
};

// Each answer to each command: yes (exit status 0, the store changed) or cancelled (10,
// unchanged); a refused line re-prompted with ZCLCS016E, the question never asked again;
// three refused lines, or input that never answers, are no; nothing after stays unread.
TEST_F(AnswerTest, EveryCommandReadsTheSameAnswerAlike) {
    const std::size_t kBudget = 64 * 1024;  // what one question reads at most
    const std::size_t kEndless = 2u << 20;  // far more than that
    const struct {
        const char *name;
        std::string input;
        bool yes;
        std::size_t reprompts;
        bool endless;  // the question must stop reading before the input's end
    } answers[] = {
        {"y", "y\n", true, 0, false},
        {"yes", "yes\n", true, 0, false},
        {"YES", "YES\n", true, 0, false},
        {"Y and a blank", "Y \n", true, 0, false},
        {"n", "n\n", false, 0, false},
        {"no", "no\n", false, 0, false},
        {"two refused, then yes", "maybe\n\nyes\n", true, 1, false},
        {"three refused lines", "maybe\nmaybe\nmaybe\n", false, 3, false},
        {"three refused lines, then yes", "maybe\nmaybe\nmaybe\ny\n", false, 3, false},
        {"three empty lines", "\n\n\n", false, 0, false},
        {"three empty lines, then yes", "\n\r\n\ny\n", false, 0, false},
        {"endless maybe lines", repeated("maybe\n", kEndless), false, 3, true},
        {"endless empty lines", std::string(kEndless, '\n'), false, 0, true},
        {"one endless line", repeated("maybe", kEndless), false, 1, true},
        // The two readers draw the budget's line alike.
        {"an answer cut from its line end", std::string(kBudget - 1, ' ') + "y\n", false, 1, false},
        {"an answer that ends the budget", std::string(kBudget - 3, 'x') + "\ny\n", true, 1, false},
        {"empty input", "", false, 0, false},
    };
    for (const Confirming &command : kConfirming) {
        const std::string before = probe(command, copyOfStore());
        for (const auto &answer : answers) {
            SCOPED_TRACE(std::string(command.name) + ", " + answer.name);
            const std::vector<std::string> store = copyOfStore();
            const Fed run = fed(command.args, answer.input, store);
            const ProcessResult &r = run.result;
            EXPECT_EQ(r.exitCode, answer.yes ? 0 : 10) << r.out << r.err;
            EXPECT_EQ(occurrences(r.out, command.question), 1u) << r.out;
            EXPECT_EQ(occurrences(r.err, "ZCLCS016E '"), answer.reprompts) << r.err;
            EXPECT_LT(r.out.size() + r.err.size(), 4096u) << "the output is bounded";
            if (answer.endless) {
                EXPECT_LT(run.taken, answer.input.size()) << "the question stopped reading";
            }
            EXPECT_EQ(probe(command, store) != before, answer.yes);
        }
    }
}

// With --json the question and its re-prompts go to standard error: standard output
// holds the JSON document alone.
TEST_F(AnswerTest, WithJsonTheQuestionGoesToStandardError) {
    for (const Confirming &command : kConfirming) {
        SCOPED_TRACE(command.name);
        std::vector<std::string> args = command.args;
        args.push_back("--json");
        const Fed run = fed(args, "maybe\nyes\n", copyOfStore());
        const ProcessResult &r = run.result;
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_FALSE(nlohmann::json::parse(r.out, nullptr, false).is_discarded()) << r.out;
        EXPECT_EQ(occurrences(r.err, command.question), 1u) << r.err;
        EXPECT_EQ(occurrences(r.err, "ZCLCS016E 'm' is not a valid answer. Enter Y or N: "), 1u)
            << r.err;
    }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// An answer read from a pipe is not echoed: the line of the last prompt is ended on the
// stream it went to, so that the next message starts a line of its own.
TEST_F(AnswerTest, ThePromptsLineEndsOnItsOwnStream) {
    const ProcessResult refused =
        zcl({"configuresystem", "-m", "db1:UD", "-p", "DB.Port=3"}, "x\nn\n");
    EXPECT_EQ(refused.exitCode, 10) << refused.err;
    EXPECT_TRUE(Contains(refused.err,
                         "not a valid answer. Enter Y or N: \nzcl: configuration of "
                         "db1:UD cancelled"))
        << refused.err;
    const std::string question = "Enter Y or N: ";
    EXPECT_EQ(refused.out.substr(refused.out.size() - question.size()), question)
        << "the re-prompt followed the question on standard error: " << refused.out;
    const ProcessResult declined =
        zcl({"configuresystem", "-m", "db1:UD", "-p", "DB.Port=3"}, "n\n");
    EXPECT_TRUE(Contains(declined.out, "Enter Y or N: \n")) << declined.out;
}

}  // namespace
}  // namespace e2e
