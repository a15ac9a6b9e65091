// The confirmation prompts, fed through a temporary file put in place of standard input.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "test_util_support.h"

namespace utiltest {
namespace {

class PromptTest : public UtilTest {
protected:
    void TearDown() override {
        ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
        if (!path_.empty()) unlink(path_.c_str());
        UtilTest::TearDown();
    }

    // Standard input reads `text` from now on, then reaches its end.
    void feed(const std::string &text) {
        if (path_.empty()) {
            char pattern[] = "/tmp/zcl-prompt-XXXXXX";
            const int fd = mkstemp(pattern);
            ASSERT_GE(fd, 0);
            close(fd);
            path_ = pattern;
        }
        FILE *file = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
        ASSERT_EQ(std::fclose(file), 0);
        ASSERT_NE(std::freopen(path_.c_str(), "r", stdin), nullptr);
    }

    // The parameters of the messages shown, in order, with their keys.
    std::vector<std::string> shown() const {
        std::vector<std::string> texts;
        for (const auto &call : host().displayMsgCalls) {
            texts.push_back(call.key + ":" + (call.params.empty() ? "" : call.params[0]));
        }
        return texts;
    }

    // What standard input holds still, read to its end.
    static std::string unread() {
        std::string rest;
        for (int c = std::getchar(); c != EOF; c = std::getchar())
            rest.push_back(static_cast<char>(c));
        return rest;
    }

private:
    std::string path_;
};

using Texts = std::vector<std::string>;

TEST_F(PromptTest, CommandExectionRepeatsTheCallersMessage) {
    struct {
        const char *name;
        std::string input;
        int answer;
        Texts shown;
        int nextChar;  // what standard input holds afterwards
    } cases[] = {
        {"yes", "y\n", 1, {}, EOF},
        {"no", "N", 0, {}, EOF},
        {"end of input", "", 0, {}, EOF},
        {"whole word, any case", "yEs\n", 1, {}, EOF},
        {"blanks around", "  nO \t\r\n", 0, {}, EOF},
        // An empty line is refused like any other, with its line end as the echo text.
        {"empty line, then yes", "\ny\n", 1, {"031E:\n"}, EOF},
        {"carriage return and line feed", "\r\nY\r\n", 1, {"031E:\r"}, EOF},
        // A line is refused once as a whole, with its first character.
        {"maybe, then yes", "maybe\ny\n", 1, {"031E:m"}, EOF},
        {"two answers on a line", "y n\nn\n", 0, {"031E:y"}, EOF},
        {"blanks only", "   \nn\n", 0, {"031E: "}, EOF},
        {"refused, then end of input", "xx", 0, {"031E:x"}, EOF},
        {"long line", std::string(5000, 'y') + "\nyes\n", 1, {"031E:y"}, EOF},
        // A NUL byte makes no answer of the line it is in.
        {"NUL after y", std::string("y\0\nn\n", 5), 0, {"031E:y"}, EOF},
        {"NUL first", std::string("\0y\ny\n", 5), 1, {"031E:"}, EOF},
        // The line after the answer stays unread.
        {"next line", "n\nrest", 0, {}, 'r'},
        // Three refused lines, empty ones too, answer no; what follows stays unread.
        {"two refused, then yes", "a\n\ny\n", 1, {"031E:a", "031E:\n"}, EOF},
        {"three refused lines", "maybe\nmaybe\nmaybe\ny\n", 0, Texts(3, "031E:m"), 'y'},
        {"three empty lines", "\n\r\n\ny\n", 0, {"031E:\n", "031E:\r", "031E:\n"}, 'y'},
        // One endless line is cut at the question's budget of input.
        {"endless line", std::string(2 * qarcli::kMaxAnswerBytes, 'm'), 0, {"031E:m"}, 'm'},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        fresh();
        feed(row.input);
        EXPECT_EQ(confirmCommandExection("031E", "other.xml"), row.answer);
        EXPECT_EQ(shown(), row.shown);
        for (const auto &call : host().displayMsgCalls) {
            EXPECT_EQ(call.catalog, "other.xml");
            EXPECT_EQ(call.paramCount, 1);
            EXPECT_EQ(call.displayOption, 0);
        }
        EXPECT_EQ(std::getchar(), row.nextChar);
        EXPECT_EQ(host().lines(), Texts{"Message key: [031E] Message File [other.xml]"});
        const auto events = host().eventsOf("confirmCommandExection");
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].kind, 1);
        EXPECT_EQ(events[1].result, row.answer);
    }
}

TEST_F(PromptTest, CommandExectionIgnoresTheForceFlag) {
    m_forceFlag = 1;
    feed("n");
    EXPECT_EQ(confirmCommandExection("031E", "other.xml"), 0);
}

TEST_F(PromptTest, RequestExecutionAsksForTheManagedSystem) {
    struct {
        const char *name;
        std::string input;
        int answer;
        Texts shown;
        int nextChar;
    } cases[] = {
        {"yes", "y\n", 1, {"007I:sys1"}, EOF},
        {"no", "n\n", 0, {"007I:sys1"}, EOF},
        // Nothing proceeds without an answer.
        {"end of input", "", 0, {"007I:sys1"}, EOF},
        {"whole words, blanks and case", " YES \r\n", 1, {"007I:sys1"}, EOF},
        {"empty lines pass silently", "\r\n\nNo", 0, {"007I:sys1"}, EOF},
        // A refused line is never read as the answer its first character would be.
        {"maybe", "maybe\n", 0, {"007I:sys1", "016E:m"}, EOF},
        {"maybe, then yes", "maybe\nyes\n", 1, {"007I:sys1", "016E:m"}, EOF},
        {"yes and no on a line", "yes no\nno\n", 0, {"007I:sys1", "016E:y"}, EOF},
        {"word", "Nope\ny", 1, {"007I:sys1", "016E:N"}, EOF},
        {"NUL after yes", std::string("yes\0\nn\n", 7), 0, {"007I:sys1", "016E:y"}, EOF},
        {"blanks before a refused word", "  x\nn", 0, {"007I:sys1", "016E: "}, EOF},
        {"next line", "y\nn\n", 1, {"007I:sys1"}, 'n'},
        // Empty lines pass silently, but count: the third refused line answers no.
        {"two empty lines, then yes", "\n\r\ny\n", 1, {"007I:sys1"}, EOF},
        {"three empty lines", "\n\r\n\ny\n", 0, {"007I:sys1"}, 'y'},
        {"refused and empty lines alike",
         "maybe\n\nx\nyes\n",
         0,
         {"007I:sys1", "016E:m", "016E:x"},
         'y'},
        {"yes maybe",
         "maybe\nmaybe\nmaybe\nmaybe\n",
         0,
         {"007I:sys1", "016E:m", "016E:m", "016E:m"},
         'm'},
        {"endless line",
         std::string(2 * qarcli::kMaxAnswerBytes, 'y'),
         0,
         {"007I:sys1", "016E:y"},
         'y'},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        fresh();
        feed(row.input);
        EXPECT_EQ(confirmRequestExecution(), row.answer);
        EXPECT_EQ(shown(), row.shown);
        for (const auto &call : host().displayMsgCalls) {
            EXPECT_EQ(call.catalog, "zclconfiguresystemErr.xml");
            EXPECT_EQ(call.displayOption, 0);
        }
        EXPECT_EQ(std::getchar(), row.nextChar);
    }
}

// Both prompts read at most qarcli::kMaxAnswerBytes for one question: a line the budget
// cuts is no answer, whatever its end would say, and no byte past the budget is read.
TEST_F(PromptTest, NoQuestionReadsPastItsBudget) {
    const std::size_t budget = qarcli::kMaxAnswerBytes;
    const struct {
        const char *name;
        std::string input;
        int answer;
        std::string unread;
    } cases[] = {
        {"one endless line", std::string(budget + 100, 'm'), 0, std::string(100, 'm')},
        {"an answer cut from its line end", std::string(budget - 1, ' ') + "y\nrest", 0, "\nrest"},
        {"the budget spent at a line end", std::string(budget - 1, 'x') + "\ny\n", 0, "y\n"},
        {"an answer that ends the budget", std::string(budget - 3, 'x') + "\ny\nrest", 1, "rest"},
    };
    const struct {
        const char *name;
        int (*ask)();
    } prompts[] = {
        {"confirmRequestExecution", [] { return confirmRequestExecution(); }},
        {"confirmCommandExection", [] { return int{confirmCommandExection("031E", "other.xml")}; }},
    };
    for (const auto &prompt : prompts) {
        for (const auto &row : cases) {
            SCOPED_TRACE(std::string(prompt.name) + ": " + row.name);
            fresh();
            feed(row.input);
            EXPECT_EQ(prompt.ask(), row.answer);
            EXPECT_EQ(unread(), row.unread);
            EXPECT_LE(host().displayMsgCalls.size(), 2u) << "the question and one refusal";
        }
    }
}

TEST_F(PromptTest, ForceFlagAnswersYesWithoutReading) {
    m_forceFlag = 1;
    feed("n");
    EXPECT_EQ(confirmRequestExecution(), 1);
    EXPECT_TRUE(host().displayMsgCalls.empty());
    EXPECT_EQ(std::getchar(), 'n');
}

TEST_F(PromptTest, OutsideARunThereIsNothingToConfirm) {
    std::free(m_currentAgentInfo);
    m_currentAgentInfo = nullptr;
    feed("y");
    EXPECT_EQ(confirmRequestExecution(), 0);
    EXPECT_TRUE(host().displayMsgCalls.empty());
    EXPECT_EQ(std::getchar(), 'y');
}

}  // namespace
}  // namespace utiltest
