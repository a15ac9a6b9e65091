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
        {"yes", "y\n", 1, {}, '\n'},
        {"no", "N", 0, {}, EOF},
        {"end of input", "", 0, {}, EOF},
        // A line end is refused like any other character.
        {"empty line, then yes", "\ny\n", 1, {"031E:\n"}, '\n'},
        {"two refused characters", "x y", 1, {"031E:x", "031E: "}, EOF},
        {"refused, then end of input", "xx", 0, {"031E:x", "031E:x"}, EOF},
        // Only the first accepted character counts; the rest stays unread.
        {"word", "Yes\n", 1, {}, 'e'},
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
        {"yes", "y\n", 1, {"007I:sys1"}, '\n'},
        {"no", "n\n", 0, {"007I:sys1"}, '\n'},
        // Nothing proceeds without an answer.
        {"end of input", "", 0, {"007I:sys1"}, EOF},
        {"line ends pass silently", "\r\n\nY", 1, {"007I:sys1"}, EOF},
        {"two refused characters", "x y\n", 1, {"007I:sys1", "016E:x", "016E: "}, '\n'},
        {"refused, then end of input", "q\n", 0, {"007I:sys1", "016E:q"}, EOF},
        {"word", "Nope", 0, {"007I:sys1"}, 'o'},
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
