// Message display functions and the secret wrappers encryptString / decryptString.
#include <string>
#include <vector>

#include "command_support.h"

namespace zcltest {
namespace {

// Drives the message display functions and the encrypt and decrypt wrappers, then checks what the
// test host recorded about the calls they made. The display tests read the recorded message and
// output calls. The secret tests read the recorded CRY calls, the count of releases, the output
// string and the request buffer. A test that needs a given service result queues it in the host
// before the call; the round trip queues none. Loops reset the host at the start of a round, so
// the checks can expect exact call counts and read from index 0.
class Display : public HostTest {};
class Secrets : public HostTest {};

TEST_F(Display, CatalogMessagesPassPrivateCopies) {
    std::string p1 = "one", p2 = "two", p3 = "three";
    // The three calls run before any check, so record i comes from the function that takes i + 1
    // parameters. The tables below are indexed by that same i, and reordering these calls means
    // reordering them too.
    displayOneParamMessage(p1.c_str(), "014I", "cat.xml", 1);
    displayTwoParamMessage(p1.c_str(), p2.c_str(), "007I", "cat.xml", 0);
    displayThreeParamMessage(p1.c_str(), p2.c_str(), p3.c_str(), "016E", "other.xml", 1);
    ASSERT_EQ(host().displayMsgCalls.size(), 3u);
    const std::vector<std::vector<std::string>> params = {
        {"one"}, {"one", "two"}, {"one", "two", "three"}};
    const char *keys[] = {"014I", "007I", "016E"};
    const char *catalogs[] = {"cat.xml", "cat.xml", "other.xml"};
    const int options[] = {1, 0, 1};
    const char *callers[] = {p1.c_str(), p2.c_str(), p3.c_str()};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const DisplayMsgCall &call = host().displayMsgCalls[i];
        EXPECT_EQ(call.key, keys[i]);
        EXPECT_FALSE(call.paramsNull);
        EXPECT_EQ(call.params, params[i]);
        EXPECT_EQ(call.catalog, catalogs[i]);
        EXPECT_EQ(call.one, 1);
        EXPECT_EQ(call.paramCount, static_cast<int>(i + 1));
        EXPECT_EQ(call.displayOption, options[i]);
        // Texts were compared above, so this loop is about addresses: with i = 2 it holds the
        // three recorded pointers against p1, p2 and p3 in turn. Passing the caller's own pointers
        // through would give equal texts and still fail here.
        for (std::size_t j = 0; j < call.paramAddresses.size(); ++j) {
            EXPECT_NE(call.paramAddresses[j], callers[j]);  // a copy, freed after the call
        }
    }
    // One event for entry and one for exit; kind 2 is the exit that carries no result.
    EXPECT_EQ(host().eventsOf("displayTwoParamMessage").size(), 2u);
    EXPECT_EQ(host().eventsOf("displayTwoParamMessage")[1].kind, 2);
}

TEST_F(Display, DisplayOptionReachesTheHostAsZeroOrOne) {
    struct Row {
        // Nonzero values must all arrive as 1. The value 2 has its lowest bit clear, so testing
        // that bit alone would give 0, and 0x80 is negative where char is signed, so a test for
        // "greater than zero" would miss it there.
        char option;
        int shown;
    } rows[] = {{0, 0}, {1, 1}, {2, 1}, {static_cast<char>(-1), 1}, {static_cast<char>(0x80), 1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.option));
        host().reset();
        displayOneParamMessage("p", "014I", "cat.xml", row.option);
        ASSERT_EQ(host().displayMsgCalls.size(), 1u);
        EXPECT_EQ(host().displayMsgCalls[0].displayOption, row.shown);
    }
}

TEST_F(Display, DeploymentErrorSplitsAtCommas) {
    struct Row {
        std::string params;
        // Empty pieces are dropped, so "a,,b" gives two parameters and ",,," none. Five is the
        // limit: in "a,b,c,d,e,f" the sixth piece is left out without changing the first five.
        std::vector<std::string> shown;
    } rows[] = {
        {"a,b,c", {"a", "b", "c"}},
        {"a,,b", {"a", "b"}},
        {",a", {"a"}},
        {"a,b,c,d,e,f", {"a", "b", "c", "d", "e"}},
        {"", {}},
        {",,,", {}},
        {"one piece", {"one piece"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.params);
        host().reset();
        // The function takes a writable pointer, so it gets a copy and the row stays intact for
        // the checks. For the empty row &text[0] is the address of the terminating NUL, which is
        // still a valid argument.
        std::string text = row.params;
        displayDeploymentErrorMessage("KDY0001E", &text[0]);
        ASSERT_EQ(host().cliXmlMsgCalls.size(), 1u);
        const CliXmlMsgCall &call = host().cliXmlMsgCalls[0];
        EXPECT_EQ(call.messageId, "KDY0001E");
        EXPECT_EQ(call.catalog, "qar_ctrl_msg.xml");
        EXPECT_EQ(call.paramCount, static_cast<int>(row.shown.size()));
        // With no piece left the parameter list is a null pointer with count 0, not an empty
        // array.
        EXPECT_EQ(call.paramsNull, row.shown.empty());
        EXPECT_EQ(call.params, row.shown);
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < row.shown.size(); ++i) {
            // The trace numbers the parameters from 1 and counts the kept pieces: for "a,,b" the
            // text b is param 2.
            lines.push_back("param " + std::to_string(i + 1) + " = [" + row.shown[i] + "]");
        }
        EXPECT_EQ(host().linesOf("displayDeploymentErrorMessage"), lines);
    }
}

TEST_F(Display, UnindentedMessage) {
    // The empty text is a case of its own: it must still lead to one output call.
    for (const char *text : {"hello", ""}) {
        SCOPED_TRACE(text);
        host().reset();
        std::string copy = text;
        displayUnindentedMessage(&copy[0], 7);
        ASSERT_EQ(host().outputCalls.size(), 1u);
        const OutputCall &call = host().outputCalls[0];
        EXPECT_EQ(call.text, text);
        EXPECT_EQ(call.passThrough, 7);
        EXPECT_EQ(call.one, 1);
        EXPECT_EQ(call.alsoOne, 1);
        EXPECT_EQ(call.heading, " ");
        EXPECT_EQ(call.zero, 0);
        // Both lists are released through deleteValuesArray, one element each.
        std::vector<std::string> released;
        for (const std::string &line : host().linesOf("deleteValuesArray")) {
            // Matches "freed" only at the start of the line. A search anywhere in it would also
            // pick up "array ptr freed", which ends the trace of the same function.
            if (line.rfind("freed", 0) == 0) released.push_back(line);
        }
        EXPECT_EQ(released, (std::vector<std::string>{"freed [1] elements", "freed [1] elements"}));
    }
}

TEST_F(Secrets, RoundTripThroughTheRealService) {
    for (const char *plain : {"s3cret", "", "with 'quote' and spaces"}) {
        SCOPED_TRACE(plain);
        host().reset();
        RequestBuffer buffer;
        // A known text in the request buffer shows that success writes no message: it must still
        // be there after both calls.
        buffer.set("untouched");
        // Both outputs start with old content, so an output that was never assigned is noticed.
        // This matters most for the empty plain text, where back has to change from "old" to "".
        QAR::String cipher("old"), back("old");
        ASSERT_EQ(encryptString(QAR::String(plain), cipher, buffer.slot()), 0);
        EXPECT_NE(std::string(cipher.data()), "old");
        // For the empty plain text this also demands a cipher that is not empty.
        EXPECT_NE(std::string(cipher.data()), plain);
        EXPECT_EQ(std::string(cipher.data()).find('\''), std::string::npos);
        ASSERT_EQ(decryptString(cipher, back, buffer.slot()), 0);
        EXPECT_EQ(std::string(back.data()), plain);
        EXPECT_EQ(buffer.text(), "untouched");
        ASSERT_EQ(host().cryCalls.size(), 2u);
        // The length leaves out the terminating NUL: 6 for "s3cret", 0 for the empty text.
        EXPECT_EQ(host().cryCalls[0].inputLength, static_cast<int>(std::strlen(plain)));
        EXPECT_EQ(host().cryCalls[0].selector1, "default");
        EXPECT_EQ(host().cryCalls[0].selector2, "default");
        // One release for the encrypt output and one for the decrypt output.
        EXPECT_EQ(host().cryFrees, 2);
        // The empty text is contained in any line, so the search for leaked plain text makes sense
        // only for the other rows.
        if (*plain) {
            EXPECT_TRUE(host().linesHolding(plain).empty());
        }
    }
}

TEST_F(Secrets, ServiceFailureLeavesTheOutputAndWrites099E) {
    struct Row {
        bool encrypt;
        int rc;
        const char *line;
    } rows[] = {
        {true, 3, "ERROR - CRY_Encrypt returned [3]"},
        {true, -5, "ERROR - CRY_Encrypt returned [-5]"},
        {false, 9, "ERROR - CRY_Decrypt returned [9]"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        host().reset();
        (row.encrypt ? host().encryptAnswers : host().decryptAnswers).push_back({row.rc, ""});
        RequestBuffer buffer;
        // Longer than "099E@S" on purpose: if the message were copied without its end, the rest of
        // this text would show up in the comparison below.
        buffer.set("SELECT something much longer than the code");
        QAR::String output("keep");
        const int result = row.encrypt ? encryptString(QAR::String("x"), output, buffer.slot())
                                       : decryptString(QAR::String("x"), output, buffer.slot());
        // The service's own code, positive or negative, goes into the trace line; the caller gets
        // 8 in each row.
        EXPECT_EQ(result, 8);
        EXPECT_EQ(std::string(output.data()), "keep");
        EXPECT_EQ(buffer.text(), "099E@S");
        EXPECT_EQ(host().cryFrees, 0);  // a failed call's output is not released
        EXPECT_EQ(host().lines(), std::vector<std::string>{row.line});
        const std::vector<TraceEvent> events =
            host().eventsOf(row.encrypt ? "encryptString" : "decryptString");
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].result, 8);
    }
}

// The service's output is taken up to its output length or its first NUL, whichever
// comes first, however long its text runs on; then handed back with CRY_Free.
TEST_F(Secrets, OutputIsTakenUpToItsLengthOrFirstNul) {
    struct Row {
        const char *label;
        // The explicit size 7 keeps the NUL and the "def" behind it. Built from the literal alone,
        // the string would end after "abc" and the row would test nothing.
        std::string output;
        int length;  // -1: the output's size
        std::string taken;
    } rows[] = {
        {"NUL inside", std::string("abc\0def", 7), -1, "abc"},
        {"whole", "abcdef", -1, "abcdef"},
        {"length shorter than the text", "abcdef", 3, "abc"},
        {"length 0", "abcdef", 0, ""},
    };
    for (const Row &row : rows) {
        for (bool encrypt : {true, false}) {
            SCOPED_TRACE(std::string(row.label) + (encrypt ? ", encrypt" : ", decrypt"));
            host().reset();
            (encrypt ? host().encryptAnswers : host().decryptAnswers)
                .push_back({0, row.output, row.length});
            RequestBuffer buffer;
            QAR::String output("old");
            const int result = encrypt ? encryptString(QAR::String("x"), output, buffer.slot())
                                       : decryptString(QAR::String("x"), output, buffer.slot());
            EXPECT_EQ(result, 0);
            // Built from data and length together, so the string's own length is checked as well:
            // for "abc\0def" it must be 3, not 7. In the length 0 row the earlier "old" must give
            // way to an empty string.
            EXPECT_EQ(std::string(output.data(), output.length()), row.taken);
            // The release does not depend on how much was taken; the length 0 row expects one too.
            EXPECT_EQ(host().cryFrees, 1);
        }
    }
}

// The service gets a private, NUL-terminated copy of the text and cleared out-parameters.
TEST_F(Secrets, ServiceGetsAPrivateCopyAndClearedOutputs) {
    for (bool encrypt : {true, false}) {
        SCOPED_TRACE(encrypt ? "encrypt" : "decrypt");
        host().reset();
        (encrypt ? host().encryptAnswers : host().decryptAnswers).push_back({0, "out"});
        RequestBuffer buffer;
        const QAR::String input("text");
        QAR::String output;
        const int result = encrypt ? encryptString(input, output, buffer.slot())
                                   : decryptString(input, output, buffer.slot());
        EXPECT_EQ(result, 0);
        ASSERT_EQ(host().cryCalls.size(), 1u);
        const CryCall &call = host().cryCalls[0];
        EXPECT_EQ(call.operation, encrypt ? "encrypt" : "decrypt");
        EXPECT_EQ(call.input, "text");
        EXPECT_EQ(call.inputLength, 4);
        EXPECT_TRUE(call.inputNulTerminated);
        // Equal text at another address proves the copy; input itself is never handed to the
        // service.
        EXPECT_NE(call.inputAddress, input.data());
        // The out-parameters are recorded as they stood before the service filled them, so
        // leftovers in the wrapper's locals would be seen here.
        EXPECT_EQ(call.outputLengthBefore, 0);
        EXPECT_TRUE(call.outputNullBefore);
        if (encrypt) {
            EXPECT_EQ(call.selector1, "default");
            EXPECT_EQ(call.selector2, "default");
        }
    }
}

}  // namespace
}  // namespace zcltest
