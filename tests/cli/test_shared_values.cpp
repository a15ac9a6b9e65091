// Option values (getCmdLineArgs), the agent information record, values arrays and the
// masking rule of the trace.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_support.h"

namespace zcltest {
namespace {

// Checks how option values are picked out of an argument vector, how the agent record is cleared,
// how values arrays are released and used to answer an existence question, and which argument
// texts the trace hides. Ownership differs between the groups: getCmdLineArgs yields a block of
// pointers into argv, so the caller frees the block alone, while deleteValuesArray frees the texts
// and their block. The agent record is reached through the global m_currentAgentInfo, which must
// be set before the call. Results are mostly confirmed through the lines and events the host
// collected since its last reset.
class OptionValues : public HostTest {};
class AgentRecord : public HostTest {};
class ValuesArrays : public HostTest {};

// An argument vector {"zcl", "cmd", args...} that stays put.
struct Argv {
    explicit Argv(std::vector<std::string> args) : texts(std::move(args)) {
        // The two leading words go in before the addresses are taken, because inserting moves the
        // strings and would leave earlier pointers dangling. For the same reason texts must not
        // change afterwards, and the object must not be copied: the copy's pointers would still
        // lead into the original.
        texts.insert(texts.begin(), {"zcl", "cmd"});
        for (std::string &t : texts) pointers.push_back(&t[0]);
        // The closing null entry mirrors the argv of main and is not counted by argc().
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(texts.size()); }
    std::vector<std::string> texts;
    std::vector<char *> pointers;
};

TEST_F(OptionValues, ValuesAfterTheFirstOption) {
    struct Row {
        std::vector<std::string> args;
        // An option that is the last argument counts as no match, while "-p" followed by "-f" is a
        // match with zero values. Case is ignored ("-P"), but the whole word must agree, so "-px"
        // does not match.
        bool match;
        // Values run up to the next argument that begins with a dash: "-1" ends the list, "A.B=-1"
        // does not, and an empty argument is a value like any other. Only the first matching
        // option is used, so the "C.D=2" behind the later "--property" is missing.
        std::vector<std::string> values;
        // Counts the two words Argv puts in front: in the first row "-m" is at 2, "s1" at 3, "-p"
        // at 4, and so the first value at 5.
        int first;  // position in argv of the first value
    } rows[] = {
        {{"-m", "s1", "-p", "A.B=1", "C.D=2", "-f"}, true, {"A.B=1", "C.D=2"}, 5},
        {{"-P", "A.B=1"}, true, {"A.B=1"}, 3},
        {{"--PROPERTY", "x"}, true, {"x"}, 3},
        {{"-p", "A.B=1", "--property", "C.D=2"}, true, {"A.B=1"}, 3},
        {{"-m", "s1", "-p"}, false, {}, 0},
        {{"-p", "-f"}, true, {}, 3},
        {{"-p", "A.B=-1"}, true, {"A.B=-1"}, 3},
        {{"-p", "-1"}, true, {}, 3},
        {{"-p", "", "x"}, true, {"", "x"}, 3},
        {{"-px", "a"}, false, {}, 0},
        {{}, false, {}, 0},
    };
    char *options[] = {const_cast<char *>("-p"), const_cast<char *>("--property")};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args.empty() ? "(none)" : row.args[0] + " ...");
        Argv argv(row.args);
        // A non-null start address tells "left alone" apart from "set to null", which a null start
        // could not.
        char *sentinel[1] = {nullptr};
        char **values = sentinel;
        // An impossible count, so the check also proves that count is written, as 0, when no
        // option matches.
        int count = -7;
        getCmdLineArgs(argv.argc(), argv.pointers.data(), options, 2, &values, &count);
        EXPECT_EQ(count, static_cast<int>(row.values.size()));
        if (!row.match) {
            EXPECT_EQ(values, sentinel);  // left as it was
            continue;
        }
        // Holds for zero values too: a match always hands back a block that has to be freed.
        ASSERT_NE(values, sentinel);
        ASSERT_NE(values, nullptr);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(values[i], argv.pointers[row.first + i]);  // pointers into argv
            EXPECT_EQ(std::string(values[i]), row.values[i]);
        }
        // One free is enough, since the entries point at argv's texts and not at copies.
        std::free(values);
    }
}

// Both option scans are silent: no event, no line, at every trace level.
TEST_F(OptionValues, ScansWriteNoTraceLine) {
    Argv argv({"-m", "s1", "-p", "A.B=1"});
    char *options[] = {const_cast<char *>("-p")};
    char **values = nullptr;
    int count = 0;
    getCmdLineArgs(argv.argc(), argv.pointers.data(), options, 1, &values, &count);
    EXPECT_EQ(count, 1);
    std::free(values);
    QAR::Array<QAR::String> optionList, valueList;
    optionList.append(QAR::String("-p"));
    getCmdLineArgsArray(argv.argc(), argv.pointers.data(), &optionList, &valueList, 0);
    EXPECT_EQ(valueList.getSize(), 1u);
    EXPECT_TRUE(host().traceEvents.empty());
    EXPECT_TRUE(host().traceLines.empty());
}

TEST_F(AgentRecord, InitClearsEveryFieldAndLeavesTheListTail) {
    AgentInfo *record = static_cast<AgentInfo *>(std::malloc(sizeof(AgentInfo)));
    // Filling the block with a visible byte makes any byte that is not cleared stand out; fresh
    // memory might happen to be zero.
    std::memset(record, 'x', sizeof(AgentInfo));
    // initAgentInfoStruct takes no argument and finds its record through this global.
    m_currentAgentInfo = record;
    initAgentInfoStruct();
    EXPECT_STREQ(record->managedSystemName, "");
    EXPECT_STREQ(record->nodeId, "");
    EXPECT_STREQ(record->hostName, "");
    EXPECT_STREQ(record->spareText, "");
    EXPECT_STREQ(record->version, "");
    EXPECT_STREQ(record->managedSystemList, "");
    EXPECT_STREQ(record->productCode, "");
    EXPECT_EQ(record->onlineFlag, 'N');
    // The string comparisons above see no further than the first NUL, so whole fields are compared
    // with zeros as well. This array must be at least as long as the largest length compared,
    // because memcmp reads that many bytes from it.
    const char zeros[3073] = {};
    EXPECT_EQ(std::memcmp(record->spareText, zeros, sizeof record->spareText), 0);
    EXPECT_EQ(std::memcmp(record->productCode, zeros, sizeof record->productCode), 0);
    // Bytes 0 to 64 of the list are cleared; from 65 on the filler stays, as the next checks show.
    EXPECT_EQ(std::memcmp(record->managedSystemList, zeros, 65), 0);
    EXPECT_EQ(record->managedSystemList[65], 'x');  // the list's tail is not touched
    EXPECT_EQ(record->managedSystemList[6400], 'x');
    const std::vector<TraceEvent> events = host().eventsOf("initAgentInfoStruct");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, 2);  // exit without result
}

// A values array as the parser hands it over: a malloc'ed block of malloc'ed texts.
char **valuesArray(const std::vector<const char *> &texts) {
    // The extra slot keeps the size above zero for an empty list. malloc(0) may return null, and
    // deleteValuesArray would then take its null path and write fewer lines.
    char **array = static_cast<char **>(std::malloc(sizeof(char *) * (texts.size() + 1)));
    for (std::size_t i = 0; i < texts.size(); ++i) array[i] = texts[i] ? strdup(texts[i]) : nullptr;
    return array;
}

TEST_F(ValuesArrays, DeleteFreesTheCountAndTheBlock) {
    struct Row {
        std::vector<const char *> texts;
        // The count is echoed as given, even -2, and a null entry counts among the freed ones.
        // With 0 or -2 no text is freed, yet the block itself is.
        int count;
        std::vector<std::string> lines;
    } rows[] = {
        {{"a", "b", "c"}, 3, {"arraySize [3] elements", "freed [3] elements", "array ptr freed"}},
        {{"a", nullptr, "c"},
         3,
         {"arraySize [3] elements", "freed [3] elements", "array ptr freed"}},
        {{}, 0, {"arraySize [0] elements", "freed [0] elements", "array ptr freed"}},
        {{}, -2, {"arraySize [-2] elements", "freed [-2] elements", "array ptr freed"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.count);
        host().reset();
        char **array = valuesArray(row.texts);
        EXPECT_EQ(deleteValuesArray(array, row.count), 0);
        EXPECT_EQ(host().linesOf("deleteValuesArray"), row.lines);
    }
}

TEST_F(ValuesArrays, DeleteOfNullFreesNothing) {
    EXPECT_EQ(deleteValuesArray(nullptr, 3), 0);
    // Only the size line appears: for a null array neither of the "freed" lines is written, and
    // the result is still 0.
    EXPECT_EQ(host().linesOf("deleteValuesArray"),
              std::vector<std::string>{"arraySize [3] elements"});
    const std::vector<TraceEvent> events = host().eventsOf("deleteValuesArray");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, 1);
    EXPECT_EQ(events[1].result, 0);
}

// Callers always pass rows x columns; a smaller count frees only the leading texts.
TEST_F(ValuesArrays, SmallerCountLeavesTheOtherTexts) {
    char **array = valuesArray({"a", "b", "c"});
    // Must be read before the call, since the block that holds this pointer is freed by it.
    char *third = array[2];
    EXPECT_EQ(deleteValuesArray(array, 2), 0);
    std::free(third);  // still the caller's
}

TEST_F(ValuesArrays, OneElementArrayOfTheCaller) {
    char **array = valuesArray({"only"});
    EXPECT_EQ(deleteValuesArray(array, 1), 0);
    EXPECT_EQ(host().linesOf("deleteValuesArray").size(), 3u);
}

TEST_F(ValuesArrays, DoesEntityExist) {
    struct Row {
        const char *label;
        std::string response;
        // A yes or no, not a row count: three rows give 1. No rows and an unusable response both
        // give 0, and only the failure line tells them apart.
        int answer;
        bool failureLine;
        bool released;
    } rows[] = {
        {"three rows", soapRows({"NODE"}, {{"a"}, {"b"}, {"c"}}), 1, false, true},
        {"no rows", soapRows({"NODE"}, {}), 0, false, false},
        {"parser failure", "<<", 0, true, false},
        {"fault", "<Envelope><Body><Fault><faultstring>x</faultstring></Fault></Body></Envelope>",
         0, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        host().reset();
        EXPECT_EQ(doesEntityExist(row.response.c_str()), row.answer);
        ASSERT_EQ(host().parseCalls.size(), 1u);
        EXPECT_EQ(host().parseCalls[0].columns, 1);
        const std::vector<std::string> lines = host().linesOf("doesEntityExist");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "RESPONSE = [" + row.response + "]");
        // Written on every path in the table, even where deleteValuesArray is not called
        // afterwards.
        EXPECT_EQ(lines.back(), "freeing memory allocated for value array");
        EXPECT_EQ(lines.size(), row.failureLine ? 3u : 2u);
        if (row.failureLine) {
            EXPECT_EQ(lines[1], "parseSoapResponseIntoArray failed!");
        }
        EXPECT_EQ(host().linesOf("deleteValuesArray").empty(), !row.released);
        if (row.released) {
            // Three rows of one column make three elements; index 1 is the line after the size
            // line.
            EXPECT_EQ(host().linesOf("deleteValuesArray")[1], "freed [3] elements");
        }
        const std::vector<TraceEvent> events = host().eventsOf("doesEntityExist");
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].result, row.answer);
    }
}

// The masking rule, as the argument lines show it.
class TraceMasking : public HostTest {};

TEST_F(TraceMasking, PasswordLikeTextsAreObscured) {
    struct Row {
        const char *text;
        // The match ignores case and may sit anywhere in the text, but needs "password" or
        // "snmp_community" in full: "PASS", "pass word" and the form with a hyphen stay readable.
        bool obscured;
    } rows[] = {
        {"DB.Password=x", true},
        {"xPASSWORDx", true},
        {"SNMP_Community", true},
        {"a.snmp_community=b", true},
        {"DB.PASS=x", false},
        {"snmp-community", false},
        {"", false},
        {"pass word", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        host().reset();
        Command cmd;
        cmd.start({row.text});
        const std::vector<std::string> lines = host().linesOf("configuresystem");
        ASSERT_GE(lines.size(), 2u);
        // The whole argument is replaced, so for "DB.Password=x" the property name disappears
        // along with the value.
        EXPECT_EQ(lines[1], std::string("   arg = [") +
                                (row.obscured ? "***password property obscured***" : row.text) +
                                "]");
    }
}

}  // namespace
}  // namespace zcltest
