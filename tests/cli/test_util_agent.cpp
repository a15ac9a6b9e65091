// Agent and system-list answers: the agent on a host becomes the record's managed system;
// the list of systems managed through it.
#include <cstring>

#include "test_util_support.h"

namespace utiltest {
namespace {

using zcltest::ParseAnswer;
using zcltest::soapRows;

// ---- processGetAgentManagedSystemInfoQuery ----------------------------------------------

class AgentInfoTest : public UtilTest {
protected:
    void SetUp() override {
        UtilTest::SetUp();
        // The starting values differ from those the usable answers bring, so a changed field can
        // be told from a kept one. The "ul" comes back in the 013E message, while "old" and 'N'
        // are the version and the online flag.
        fill(Record{"sys1", "os1:LZ", "host1", "ul", "old", 'N'});
    }
    int process(const std::string &response) {
        return processGetAgentManagedSystemInfoQuery(response.c_str(), buffer.slot(), &sendSoapReq,
                                                     &processed);
    }
    // The order of the texts in a row follows these columns: node, online value, version.
    static std::string answer(const std::vector<std::vector<std::string>> &rows) {
        return soapRows({"NODE", "Z9ONLINE", "VERSION"}, rows);
    }
};

TEST_F(AgentInfoTest, FirstRowBecomesTheManagedSystem) {
    // The second row differs in all three columns, so taking any value from the wrong row would
    // fail one of the checks below.
    EXPECT_EQ(process(answer({{"agent1:UL", "Y", "06.30"}, {"agent2:UL", "N", "07.00"}})), 0);
    EXPECT_STREQ(record().managedSystemName, "agent1:UL");
    EXPECT_EQ(record().onlineFlag, 'Y');
    EXPECT_STREQ(record().version, "06.30");
    EXPECT_EQ(buffer.text(), "stale text");
    EXPECT_EQ(processed, 'N');
    EXPECT_EQ(sendSoapReq, 'N');
    ASSERT_EQ(host().parseCalls.size(), 1u);
    EXPECT_EQ(host().parseCalls[0].columns, 3);
    // Two rows of three columns: the unused second row has to be released as well.
    EXPECT_EQ(host().parseCalls[0].rows, 2);  // all six texts are released (leak check)
}

TEST_F(AgentInfoTest, EmptyOnlineValueStoresANulByte) {
    EXPECT_EQ(process(answer({{"agent1:UL", "", "06.30"}})), 0);
    // The flag takes the first character of the value, and for an empty text that is its
    // terminating NUL, not 'N'.
    EXPECT_EQ(record().onlineFlag, '\0');
}

TEST_F(AgentInfoTest, UnusableAnswerLeavesTheRecordAsItWas) {
    // 64 characters is the longest node name accepted; a row below adds one more and is refused,
    // and the end of the test stores exactly 64.
    const std::string node64(64, 'n');
    struct {
        const char *name;
        std::string response;
        // A queued answer replaces what the parser would return for the response, here code 7.
        // With an empty script the response itself is parsed.
        std::vector<ParseAnswer> script;
        // Fragments, in order, that the trace lines must contain, so the remaining wording of
        // those lines is free to change.
        std::vector<std::string> errorLines;
    } cases[] = {
        {"parser failed",
         emptyAnswer(),
         {ParseAnswer{7, {}, -1}},
         {"parseSoapResponseIntoArray failed, retCode = [7]", "NO AGENT RETURNED"}},
        {"no row", emptyAnswer(), {}, {"NO AGENT RETURNED"}},
        {"node too long", answer({{node64 + "n", "Y", "1"}}), {}, {"answer refused"}},
        {"node with a quote", answer({{"a' OR 'x", "Y", "1"}}), {}, {"answer refused"}},
        {"version too long",
         answer({{"agent1", "Y", std::string(13, 'v')}}),
         {},
         {"answer refused"}},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        fresh();
        // Filled again for each case, because the checks below compare with these old values.
        fill(Record{"sys1", "os1:LZ", "host1", "ul", "old", 'N'});
        for (const ParseAnswer &answer : row.script) host().parseAnswers.push_back(answer);
        // The caller gets 9 in every case, also when the parser reported 7; that code is visible
        // only in the trace.
        EXPECT_EQ(process(row.response), 9);
        EXPECT_EQ(buffer.text(), "013E@S@2@ul@HP");
        EXPECT_EQ(processed, 'Y');
        EXPECT_EQ(sendSoapReq, 'N');
        // Nothing may be stored until the whole row has passed. In the "version too long" case the
        // node and the 'Y' are fine by themselves, yet neither may reach the record.
        EXPECT_STREQ(record().managedSystemName, "sys1");
        EXPECT_EQ(record().onlineFlag, 'N');
        EXPECT_STREQ(record().version, "old");
        std::vector<std::string> errors;
        // The response line is skipped because it repeats the whole answer; what remains are the
        // error lines.
        for (const std::string &line : host().linesOf("processGetAgentManagedSystemInfoQuery"))
            if (line.find("RESPONSE") == std::string::npos) errors.push_back(line);
        EXPECT_EQ(errors.size(), row.errorLines.size());
        // The size check above does not stop the test, so the loop is bounded by both lists and
        // cannot run past the shorter one.
        for (std::size_t i = 0; i < errors.size() && i < row.errorLines.size(); ++i)
            EXPECT_NE(errors[i].find(row.errorLines[i]), std::string::npos) << errors[i];
    }
    fresh();
    EXPECT_EQ(process(answer({{node64, "Y", "1"}})), 0);
    EXPECT_EQ(std::string(record().managedSystemName), node64);
}

// ---- processGetSystemsManagedByAgent ----------------------------------------------------

class SystemListTest : public UtilTest {
protected:
    void SetUp() override {
        UtilTest::SetUp();
        // This name heads the list and appears in the trace lines, so it has to be in the record
        // before process() is called.
        qarcli::copyField(record().managedSystemName, "a1");
    }
    int process(const std::string &response) {
        return processGetSystemsManagedByAgent(response.c_str(), buffer.slot(), &sendSoapReq,
                                               &processed);
    }
    static std::string nodes(const std::vector<std::string> &names) {
        std::vector<std::vector<std::string>> rows;
        // Each name becomes a row of its own with a single column.
        for (const std::string &name : names) rows.push_back({name});
        return soapRows({"NODE"}, rows);
    }
    static std::string list() { return record().managedSystemList; }
};

TEST_F(SystemListTest, ListsTheAgentThenEveryNode) {
    const std::string response = nodes({"s1", "s2"});
    EXPECT_EQ(process(response), 0);
    // The separator goes in front of each added name, so nothing trails after the last one.
    EXPECT_EQ(list(), "a1, s1, s2");
    const std::vector<std::string> expected = {
        "GET_SYSTEMS_MANAGED_BY_AGENT QUERY RESPONSE = [" + response + "]",
        "msn = [a1]",
        "appending managed system [a1]",
        "appending managed system [s1]",
        "appending managed system [s2]",
        "managed system list for [a1] = [a1, s1, s2]",
    };
    EXPECT_EQ(host().linesOf("processGetSystemsManagedByAgent"), expected);
    EXPECT_EQ(buffer.text(), "stale text");
    EXPECT_EQ(processed, 'N');
    EXPECT_EQ(sendSoapReq, 'N');
}

TEST_F(SystemListTest, NoNodesLeaveTheAgentAlone) {
    struct {
        const char *name;
        std::vector<ParseAnswer> script;
        std::string failureLine;
    } cases[] = {
        {"no row", {}, ""},
        {"parser failed",
         {ParseAnswer{2, {}, -1}},
         "parseSoapResponseIntoArray failed, retCode = [2]"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        fresh();
        qarcli::copyField(record().managedSystemName, "a1");
        // An older, longer list must be replaced: if the function merely left the field alone,
        // "old1" and "old2" would remain.
        std::strcpy(record().managedSystemList, "a1, old1, old2");
        for (const ParseAnswer &answer : row.script) host().parseAnswers.push_back(answer);
        // Unlike the agent query, a parser failure is no error for the caller here: the result is
        // 0, processed stays 'N' and the list holds just the agent.
        EXPECT_EQ(process(emptyAnswer()), 0);
        EXPECT_EQ(list(), "a1");
        const std::vector<std::string> lines = host().linesOf("processGetSystemsManagedByAgent");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "No managed systems returned for [a1]");
        if (!row.failureLine.empty()) {
            // The failure line comes directly before the closing "No managed systems" line.
            EXPECT_EQ(lines[lines.size() - 2], row.failureLine);
        }
        EXPECT_EQ(processed, 'N');
    }
}

TEST_F(SystemListTest, FailureLinesAreDetailLines) {
    // With only the error flag on, the parser failure must leave no line at all, which shows that
    // it is written at a more detailed level.
    host().setTraceFlags(TRC1_ERROR);
    host().parseAnswers.push_back(ParseAnswer{2, {}, -1});
    EXPECT_EQ(process(emptyAnswer()), 0);
    EXPECT_TRUE(host().lines().empty());
}

TEST_F(SystemListTest, EachCallRebuildsTheList) {
    EXPECT_EQ(process(nodes({"s1", "s2"})), 0);
    EXPECT_EQ(process(nodes({"s3"})), 0);
    // Appending to the earlier list would give "a1, s1, s2, s3".
    EXPECT_EQ(list(), "a1, s3");
    // A node that is the agent itself is listed again, as the answer names it.
    EXPECT_EQ(process(nodes({"a1"})), 0);
    EXPECT_EQ(list(), "a1, a1");
}

TEST_F(SystemListTest, FullListStopsAtTheLastWholeName) {
    // "a1" and 99 names of 62 characters, each behind ", ", take 6338 characters; a name of
    // 60 fills the field's 6400 exactly; the next, however short, no longer fits.
    std::vector<std::string> names(99, std::string(62, 'x'));
    names.push_back(std::string(60, 'y'));
    // At 6400 characters even ", z" needs three more. The trace names this first name that does
    // not fit and counts those behind it, here just "w", hence "[z] and 1 later".
    names.push_back("z");
    names.push_back("w");
    EXPECT_EQ(process(nodes(names)), 0);
    const std::string text = list();
    EXPECT_EQ(text.size(), 6400u);
    // The last 62 characters are the separator and the 60 of the name, so the final entry is whole
    // and not cut.
    EXPECT_EQ(text.substr(text.size() - 62), ", " + std::string(60, 'y'));
    EXPECT_EQ(host().linesHolding("managed system list full: [z] and 1 later").size(), 1u);

    // The line is an error line.
    fresh();
    qarcli::copyField(record().managedSystemName, "a1");
    host().setTraceFlags(TRC1_ERROR);
    EXPECT_EQ(process(nodes(names)), 0);
    // In contrast to the parser failure, this line survives when only errors are traced, and it is
    // the single one.
    EXPECT_EQ(host().lines().size(), 1u);
}

TEST_F(SystemListTest, NameThatWouldPassTheFieldIsLeftOut) {
    // One name longer than the whole field: only the agent stays.
    EXPECT_EQ(process(nodes({std::string(6400, 'x'), "s1"})), 0);
    EXPECT_EQ(list(), "a1");
    EXPECT_EQ(host().linesHolding("managed system list full").size(), 1u);
}

}  // namespace
}  // namespace utiltest
