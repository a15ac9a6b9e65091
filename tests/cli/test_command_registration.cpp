// The contents registration and the answer handlers called on their own.
#include <cstring>
#include <string>

#include "command_support.h"
#include "zclhostext.h"

namespace zcltest {
namespace {

// Tests two entry points without the usual full run around them. The registration half calls
// cnt1entd and looks at both the call the host recorded and the lookup by name that results from
// it. The answer half passes an answer text straight to a handler, with a request buffer and a
// processed flag. In these cases a good deploy answer leaves both alone, while a refused answer
// puts a message code in the buffer and sets the flag to 'Y'. Handlers also use the m_ variables,
// so tests set those up by hand or by starting a Command.
class Registration : public HostTest {};
class AnswerHandlers : public HostTest {};

// `field` holds `text` followed by NUL bytes to its end.
template <std::size_t N>
void expectNulPadded(const char (&field)[N], const std::string &text) {
    // Leaves room for at least one NUL, so building a string from the field cannot run past its
    // end.
    ASSERT_LT(text.size(), N);
    EXPECT_EQ(std::string(field), text);
    // For the 15 characters of configuresystem in a 36-byte field, this checks bytes 15 to 35.
    for (std::size_t i = text.size(); i < N; ++i) {
        ASSERT_EQ(field[i], '\0') << "byte " << i;
    }
}

TEST_F(Registration, RegistersOneEntryNamedConfiguresystem) {
    zclClearRegistrations();
    cnt1entd();
    ASSERT_EQ(host().registrations.size(), 1u);
    const RegistrationCall &call = host().registrations[0];
    EXPECT_EQ(call.reserved, 0);
    ASSERT_NE(call.contents, nullptr);
    // The widths are part of the layout shared with the host, so a change stops the build instead
    // of failing at run time.
    static_assert(sizeof(call.contents->name) == 256, "contents name width");
    static_assert(sizeof(call.contents->entries[0].name) == 36, "entry name width");
    expectNulPadded(call.contents->name, "configuresystem");
    EXPECT_EQ(call.contents->entryCount, 1u);
    ASSERT_NE(call.contents->entries, nullptr);
    expectNulPadded(call.contents->entries[0].name, "configuresystem");
    EXPECT_EQ(call.contents->entries[0].function, &configuresystem);
    // The real registration finds it by name.
    EXPECT_EQ(zclFindCommand("configuresystem"), &configuresystem);
    zclClearRegistrations();
}

TEST_F(AnswerHandlers, SuccessfulDeployAnswerLeavesBufferAndFlagUntouched) {
    RequestBuffer buffer;
    buffer.set("keep");
    // No request went out here, so the type is set by hand; a nonzero start makes the reset to 0
    // visible.
    m_currentQueryType = 13;
    char processed = 'N';
    EXPECT_EQ(processConfigAgentQueryResponse(deployAnswer("0").c_str(), buffer.slot(), &processed),
              0);
    EXPECT_EQ(buffer.text(), "keep");
    EXPECT_EQ(processed, 'N');
    EXPECT_EQ(m_currentQueryType, 0);
    const std::vector<TraceEvent> events = host().eventsOf("processConfigAgentQueryResponse");
    // Fatal because events[1] is read next; that second event must carry the handler's return
    // value.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, 1);
    EXPECT_EQ(events[1].result, 0);
}

TEST_F(AnswerHandlers, FailedDeployAnswerLeavesTheQueryType) {
    RequestBuffer buffer;
    m_currentQueryType = 13;
    char processed = 'N';
    EXPECT_EQ(processConfigAgentQueryResponse(deployAnswer("19", "K", "p").c_str(), buffer.slot(),
                                              &processed),
              9);
    EXPECT_EQ(buffer.text(), "017E@S@1@p");
    EXPECT_EQ(processed, 'Y');
    // Unlike the successful answer, a failed one keeps the type it started with.
    EXPECT_EQ(m_currentQueryType, 13);
}

TEST_F(AnswerHandlers, TwoRowDeployAnswerIsReleasedWhole) {
    // Six scripted texts: ASan's leak check sees any that is not released.
    host().parseAnswers.push_back({0, {"0", "a", "b", "0", "c", "d"}, -1});
    RequestBuffer buffer;
    char processed = 'N';
    EXPECT_EQ(processConfigAgentQueryResponse("two rows", buffer.slot(), &processed), 8);
    EXPECT_EQ(buffer.text(), "099E@S");
    EXPECT_EQ(processed, 'Y');
    EXPECT_TRUE(host().linesHolding("returned 0 rows").empty());
    // All 2 x 3 texts must be released, not just the three of the first row.
    EXPECT_FALSE(host().linesHolding("freed [6] elements").empty());
}

TEST_F(AnswerHandlers, ProductLookupWithoutARecordIsUnreadable) {
    RequestBuffer buffer;
    char processed = 'N';
    // No Command was started, so there is no agent record to take the product, and even a
    // well-formed answer ends in 9.
    EXPECT_EQ(processGetManagedSystemInfoQueryResponse(productAnswer("KUL").c_str(), buffer.slot(),
                                                       &processed),
              9);
    EXPECT_EQ(buffer.text(), "099E@S");
    EXPECT_EQ(processed, 'Y');
}

TEST_F(AnswerHandlers, LongProductKeepsTheRecordField) {
    Command cmd;
    // Starting the run provides the record that m_currentAgentInfo points to, which the next line
    // writes into.
    ASSERT_EQ(cmd.start({"-m", "sys1", "-p", "A.B=1"}), 0);
    std::strcpy(m_currentAgentInfo->productCode, "OLD");
    char processed = 'N';
    RequestBuffer buffer;
    EXPECT_EQ(processGetManagedSystemInfoQueryResponse(productAnswer(std::string(33, 'P')).c_str(),
                                                       buffer.slot(), &processed),
              9);
    // OLD still standing shows that the 33-character product was refused before any copy, not cut
    // to fit.
    EXPECT_STREQ(m_currentAgentInfo->productCode, "OLD");
    EXPECT_EQ(buffer.text(), "099E@S");
}

}  // namespace
}  // namespace zcltest
