// Allocation failures inside the command library. This program replaces malloc (so it is
// built without the sanitizers, which bring their own): while armed, the next malloc of
// one exact size answers null. Each case picks a size that only the allocation under
// test has (a record, a property text of unusual length) and checks that the failure was
// hit and answered cleanly.
#include <cstddef>
#include <string>
#include <vector>

#include "command_support.h"

extern "C" void *__libc_malloc(std::size_t size);

namespace {
std::size_t g_failSize = 0;
int g_failuresLeft = 0;
int g_failed = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) void *malloc(std::size_t size) {
    if (g_failuresLeft > 0 && size == g_failSize) {
        --g_failuresLeft;
        ++g_failed;
        return nullptr;
    }
    return __libc_malloc(size);
}

namespace zcltest {
namespace {

class AllocationFailure : public HostTest {
protected:
    void arm(std::size_t size) {
        g_failSize = size;
        g_failuresLeft = 1;
        g_failed = 0;
    }
    void TearDown() override {
        g_failuresLeft = 0;
        HostTest::TearDown();
    }
};

TEST_F(AllocationFailure, RecordGives001E) {
    Command cmd;
    arm(sizeof(AgentInfo));
    EXPECT_EQ(cmd.start({"-m", "sys1", "-p", "A.B=1"}), 1);
    EXPECT_EQ(g_failed, 1);
    expectRunEnded(cmd, "001E@S");
    EXPECT_EQ(host().authorizationCalls, 0);
}

// The property list cannot be made: reported as a failure, not as "no property value".
TEST_F(AllocationFailure, PropertyListGives099E) {
    std::vector<std::string> args = {"-m", "sys1", "-p"};
    for (int i = 0; i < 37; ++i) args.push_back("A.B" + std::to_string(i) + "=1");
    Command cmd;
    arm(37 * sizeof(char *));
    EXPECT_EQ(cmd.start(args), 8);
    EXPECT_EQ(g_failed, 1);
    expectRunEnded(cmd, "099E@S");
}

TEST_F(AllocationFailure, PropertyCopyGives099E) {
    for (const char *product : {"KUL", "TC"}) {
        SCOPED_TRACE(product);
        host().reset();
        const std::string property = "PG.CONFIG=" + std::string(323, 'v');  // 333 characters
        Command cmd;
        ASSERT_EQ(cmd.start({"-m", "sys1", "-p", property}), 0);
        arm(property.size() + 1);
        EXPECT_EQ(cmd.answer(productAnswer(product)), 8);
        EXPECT_EQ(g_failed, 1);
        expectRunEnded(cmd, "099E@S");
        EXPECT_TRUE(host().displayMsgCalls.empty());
    }
}

TEST_F(AllocationFailure, SecretCopyGives099E) {
    const std::string secret(500, 's');
    RequestBuffer buffer;
    QAR::String output("keep");
    const QAR::String input(secret.c_str());
    arm(secret.size() + 1);
    EXPECT_EQ(encryptString(input, output, buffer.slot()), 8);
    EXPECT_EQ(g_failed, 1);
    EXPECT_EQ(buffer.text(), "099E@S");
    EXPECT_EQ(std::string(output.data()), "keep");
    EXPECT_TRUE(host().cryCalls.empty());
}

TEST_F(AllocationFailure, DisplayShowsNothingWithoutItsCopies) {
    const std::string param(400, 'p');
    arm(param.size() + 1);
    displayTwoParamMessage("first", param.c_str(), "014I", "cat.xml", 1);
    EXPECT_EQ(g_failed, 1);
    EXPECT_TRUE(host().displayMsgCalls.empty());

    const std::string text(450, 't');
    std::string copy = text;
    arm(text.size() + 1);
    displayUnindentedMessage(&copy[0], 0);
    EXPECT_EQ(g_failed, 1);
    EXPECT_TRUE(host().outputCalls.empty());
}

}  // namespace
}  // namespace zcltest
