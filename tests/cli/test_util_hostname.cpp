// Host-name and managed-system answers: the host-name extraction, the node's host name,
// the managed-system lookup with its GET_MANAGED_OS_INFO follow-up, the online test and
// the OS agent of a host.
#include <cstdlib>

#include "test_util_support.h"

namespace utiltest {
namespace {

using zcltest::ParseAnswer;
using zcltest::soapRows;

const std::string kLong33(33, 'h');  // one more than a host name or product code holds
const std::string kLong13(13, 'v');  // one more than a version holds
const std::string kLong65(65, 'n');  // one more than a node name holds

// ---- getHostnameFromHostaddrResponse ----------------------------------------------------

class HostnameExtractionTest : public UtilTest {};

TEST_F(HostnameExtractionTest, TakesTheTextBetweenTheFirstMarkers) {
    const std::string name32(32, 'h');
    struct {
        std::string hostaddr;
        // Says whether the caller gets a text. For "</NM>x<NM>h1</NM>" the first end marker is at
        // index 0 and the start marker at index 6, so the end precedes the start and nothing is
        // found.
        bool found;
        std::string hostName;
        std::string stored;  // the record's host name afterwards (it held "old")
    } cases[] = {
        {"ip:#10.0.0.5[1918]<NM>h1</NM>", true, "h1", "h1"},
        {"<NM>a</NM>x<NM>b</NM>", true, "a", "a"},
        // An empty host name counts as found.
        {"ip:#1<NM></NM>", true, "", ""},
        {"ip:#10.0.0.5", false, "", "old"},
        {"", false, "", "old"},
        {"ip:#1<NM>h1", false, "", "old"},
        // The end marker is searched from the start of the text, not behind "<NM>".
        {"</NM>x<NM>h1</NM>", false, "", "old"},
        {"<NM>" + name32 + "</NM>", true, name32, name32},
        // Unusable for the record: the caller gets the text, the record keeps its own.
        {"<NM>" + kLong33 + "</NM>", true, kLong33, "old"},
        {"<NM>h'1</NM>", true, "h'1", "old"},
    };
    for (const auto &row : cases) {
        const std::string &hostaddr = row.hostaddr;
        SCOPED_TRACE(hostaddr);
        fresh();
        // Set after fresh(), so that a name the function leaves alone can be told from one it
        // stores.
        qarcli::copyField(record().hostName, "old");
        char *hostName = nullptr;
        // The result is 0 whether or not a name was found; only the pointer tells the two apart. A
        // caller must test it for null.
        EXPECT_EQ(getHostnameFromHostaddrResponse(hostaddr.c_str(), &hostName), 0);
        if (row.found) {
            ASSERT_NE(hostName, nullptr);
            // The caller's text is not limited to what the record can hold: the name of 33
            // characters arrives complete although the record refuses it.
            EXPECT_EQ(std::string(hostName), row.hostName);
            EXPECT_EQ(host().linesHolding("Hostname = [").size(), 1u);
        } else {
            EXPECT_EQ(hostName, nullptr);
        }
        EXPECT_EQ(std::string(record().hostName), row.stored);
        EXPECT_EQ(host().lines().front(), "hostaddr string = [" + hostaddr + "]");
        // The extracted text is allocated for the caller, who frees it. Rows without a name pass
        // null here, which free() accepts.
        std::free(hostName);
    }
}

// ---- processGetNodeHostnameQuery --------------------------------------------------------

class NodeHostnameTest : public UtilTest {
protected:
    // The last argument is the message code that a failure puts at the front of the key code.
    int process(const std::string &response) {
        return processGetNodeHostnameQuery(response.c_str(), buffer.slot(), &sendSoapReq,
                                           &processed, "020E");
    }
    // The code handed over by process() followed by the key fields, among them the node ID of the
    // fixture's record.
    const std::string keyCode = "020E@S@2@os1:LZ@HP";
};

// The name is looked up by two routes. The NM child of HOSTADDR comes first, and when it gives a
// name the values array is never requested, hence no parse call.
TEST_F(NodeHostnameTest, ChildValueNeedsNoValuesArray) {
    EXPECT_EQ(process(rawRows("<ROW><HOSTADDR>ip:#1<NM>h1</NM></HOSTADDR></ROW>")), 0);
    EXPECT_STREQ(record().hostName, "h1");
    EXPECT_TRUE(host().parseCalls.empty());
    EXPECT_EQ(buffer.text(), "stale text");
    EXPECT_EQ(processed, 'N');
    EXPECT_EQ(sendSoapReq, 'N');
}

TEST_F(NodeHostnameTest, FallsBackOnTheHostaddrText) {
    // soapRows escapes the markers: no NM child, only the text of HOSTADDR holds them.
    EXPECT_EQ(process(soapRows({"HOSTADDR"}, {{"ip:#1<NM>h2</NM>"}, {"ip:#2<NM>h3</NM>"}})), 0);
    // Both rows hold a name; the one of the first row is stored.
    EXPECT_STREQ(record().hostName, "h2");
    ASSERT_EQ(host().parseCalls.size(), 1u);
    EXPECT_EQ(host().parseCalls[0].columns, 1);
    EXPECT_EQ(processed, 'N');
}

// Result 8 means that neither route gave a name. Result 9 means that the child-value parser failed
// or that a name was found but the record cannot hold it. Either way the run ends with the same
// key code and the record keeps its host name.
TEST_F(NodeHostnameTest, FailuresLeaveTheKeyCode) {
    struct {
        const char *name;
        std::string response;
        // Answers queued for the values parser in place of its own. With an empty script the
        // response itself is parsed, as in the rows that use real XML.
        std::vector<ParseAnswer> script;
        int result;
        std::vector<std::string> errorLines;
    } cases[] = {
        {"child-value parser failed",
         "not a response",
         {},
         9,
         {"parseChildValueFromSoapResponse failed, rc=2"}},
        {"values parser failed",
         emptyAnswer(),
         {ParseAnswer{7, {}, -1}},
         8,
         {"parseSoapResponseIntoArray failed, retCode = [7]"}},
        {"no row", emptyAnswer(), {}, 8, {"parseSoapResponseIntoArray returned 0 rows"}},
        {"no host name in the row",
         soapRows({"HOSTADDR"}, {{"ip:#1"}}),
         {},
         8,
         {"parsed host name returned NULL"}},
        {"host name too long",
         rawRows("<ROW><HOSTADDR><NM>" + kLong33 + "</NM></HOSTADDR></ROW>"),
         {},
         9,
         {}},
        {"host name with a quote", soapRows({"HOSTADDR"}, {{"<NM>h'1</NM>"}}), {}, 9, {}},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        fresh();
        // Queued after fresh(), so the answers belong to this row's call.
        for (const ParseAnswer &answer : row.script) host().parseAnswers.push_back(answer);
        EXPECT_EQ(process(row.response), row.result);
        EXPECT_EQ(buffer.text(), keyCode);
        EXPECT_EQ(processed, 'Y');
        EXPECT_EQ(sendSoapReq, 'N');
        EXPECT_STREQ(record().hostName, "host1");
        for (const std::string &line : row.errorLines)
            EXPECT_EQ(host().linesHolding(line).size(), 1u) << line;
        // Result 8 is "no host name by either route", traced as such.
        EXPECT_EQ(host().linesHolding("hostname returned NULL").size(), row.result == 8 ? 1u : 0u);
    }
}

// The counterpart of the row with 33 characters above: 32 is the longest host name that the record
// accepts.
TEST_F(NodeHostnameTest, HostNameOfThirtyTwoCharactersFits) {
    const std::string name(32, 'h');
    EXPECT_EQ(process(rawRows("<ROW><HOSTADDR><NM>" + name + "</NM></HOSTADDR></ROW>")), 0);
    EXPECT_EQ(std::string(record().hostName), name);
}

// ---- processGetManagedSystemInfoQuery ---------------------------------------------------

class ManagedSystemInfoTest : public UtilTest {
protected:
    void SetUp() override {
        UtilTest::SetUp();
        // The "old" values and 'N' differ from those in the answers, so a stored field can be told
        // from one left alone. The node ID is empty because this query has not found the OS agent
        // yet.
        fill(Record{"sys1", "", "old", "old", "old", 'N'});
    }
    int process(const std::string &response) {
        return processGetManagedSystemInfoQuery(response.c_str(), buffer.slot(), &sendSoapReq,
                                                &processed);
    }
    // One row with the five columns in the order of the request. RESERVED gets a filler, as no
    // check depends on it. The host name comes as escaped text, so it is found through the
    // HOSTADDR value and not as an NM child.
    static std::string answer(const std::string &product, const std::string &hostaddr,
                              const std::string &online, const std::string &version) {
        return soapRows({"PRODUCT", "HOSTADDR", "Z9ONLINE", "VERSION", "RESERVED"},
                        {{product, hostaddr, online, version, "r"}});
    }
    // Checks the four fields together, since the tests differ in which of them an answer may
    // change.
    void expectRecord(const char *product, char online, const char *version, const char *hostName) {
        EXPECT_STREQ(record().productCode, product);
        EXPECT_EQ(record().onlineFlag, online);
        EXPECT_STREQ(record().version, version);
        EXPECT_STREQ(record().hostName, hostName);
    }
};

// The host name in the pattern comes from the answer just read and not from the record's earlier
// "old". Its markers are escaped because the request travels inside XML.
const char kOsInfoRequest[] =
    "SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;host1&lt;/NM&gt;*' AND "
    "(PRODUCT = 'QW' OR PRODUCT = 'HV' OR PRODUCT = 'RD')";

// The first answer leads to the host name through the HOSTADDR text, the second through the NM
// child. The second also has another row, with product XX and host h2, which must not show up in
// the record or in the request.
TEST_F(ManagedSystemInfoTest, StoresTheRowAndLeavesTheOsAgentLookup) {
    const std::string responses[] = {
        answer("UL", "ip:#10.0.0.5<NM>host1</NM>", "Y", "06.30"),
        // The NM child of HOSTADDR is taken first.
        rawRows("<ROW><PRODUCT>UL</PRODUCT><HOSTADDR>ip:#1<NM>host1</NM></HOSTADDR>"
                "<Z9ONLINE>Y</Z9ONLINE><VERSION>06.30</VERSION><RESERVED/></ROW>"
                "<ROW><PRODUCT>XX</PRODUCT><HOSTADDR>ip:#2<NM>h2</NM></HOSTADDR>"
                "<Z9ONLINE>N</Z9ONLINE><VERSION>1</VERSION><RESERVED/></ROW>"),
    };
    for (const std::string &response : responses) {
        SCOPED_TRACE(response);
        fresh();
        // Repeats the record of SetUp(), which runs once per test and not once per row.
        fill(Record{"sys1", "", "old", "old", "old", 'N'});
        EXPECT_EQ(process(response), 0);
        expectRecord("UL", 'Y', "06.30", "host1");
        EXPECT_EQ(buffer.text(), kOsInfoRequest);
        EXPECT_EQ(m_currentQueryType, 2);
        // 'Y' together with processed 'N' tells the caller that the run goes on: the buffer now
        // holds the follow-up request, which is to be sent next.
        EXPECT_EQ(sendSoapReq, 'Y');
        EXPECT_EQ(processed, 'N');
        EXPECT_EQ(host().linesHolding("GET_MANAGED_OS_INFO QUERY = [").size(), 1u);
        // Five columns, as many as the request selects. at() throws when there was no parse call,
        // so a missing call fails the test and does not read past the end.
        EXPECT_EQ(host().parseCalls.at(0).columns, 5);
    }
}

TEST_F(ManagedSystemInfoTest, TraceLinesComeInOrder) {
    const std::string response = answer("UL", "<NM>host1</NM>", "Y", "06.30");
    ASSERT_EQ(process(response), 0);
    const std::vector<std::string> expected = {
        "GET_MANAGED_SYSTEM_INFO QUERY RESPONSE = [" + response + "]",
        std::string("GET_MANAGED_OS_INFO QUERY = [") + kOsInfoRequest + "]",
    };
    // linesOf picks the lines written by this function alone, so those of the host-name extraction
    // in between do not disturb the comparison.
    EXPECT_EQ(host().linesOf("processGetManagedSystemInfoQuery"), expected);
    // The answer is released before the exit event.
    const auto &events = host().traceEvents;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().function, "processGetManagedSystemInfoQuery");
    EXPECT_EQ(events[events.size() - 3].function, "deleteValuesArray");
}

// The answer is stored as a whole or not at all. In the row with the long version the product UL
// is usable, yet the record keeps "old"; so both must be checked before either is written.
TEST_F(ManagedSystemInfoTest, UnreadableAnswerLeavesTheRecordAsItWas) {
    struct {
        const char *name;
        std::string response;
        std::vector<ParseAnswer> script;
        std::string errorLine;
    } cases[] = {
        {"parser failed",
         emptyAnswer(),
         {ParseAnswer{6, {}, -1}},
         "parseSoapResponseIntoArray failed, retCode = [6]"},
        {"no row", emptyAnswer(), {}, "parseSoapResponseIntoArray returned 0 rows"},
        {"product too long", answer(kLong33, "<NM>h9</NM>", "Y", "1"), {}, "answer refused"},
        {"product with a quote", answer("U'L", "<NM>h9</NM>", "Y", "1"), {}, "answer refused"},
        {"version too long", answer("UL", "<NM>h9</NM>", "Y", kLong13), {}, "answer refused"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        fresh();
        fill(Record{"sys1", "", "old", "old", "old", 'N'});
        for (const ParseAnswer &answer : row.script) host().parseAnswers.push_back(answer);
        // 9 stands for an answer that could not be used at all, against 8 in the next test, where
        // only the host name is missing.
        EXPECT_EQ(process(row.response), 9);
        EXPECT_EQ(buffer.text(), "005E@S@2@sys1@HP");
        EXPECT_EQ(processed, 'Y');
        EXPECT_EQ(sendSoapReq, 'N');
        // The follow-up request was not prepared, so the query type must not move on to it.
        EXPECT_EQ(m_currentQueryType, kUntouchedQueryType);
        expectRecord("old", 'N', "old", "old");
        EXPECT_EQ(host().linesHolding(row.errorLine).size(), 1u);
    }
}

// The host name is handled after the other fields are stored, so its failure does not undo them.
// It still ends the run, because the follow-up request cannot be built without a host name.
TEST_F(ManagedSystemInfoTest, WithoutAUsableHostNameTheRowStillCounts) {
    struct {
        const char *name;
        std::string hostaddr;
    } cases[] = {
        {"no markers", "ip:#10.0.0.5"},
        {"host name with a quote", "<NM>h'1</NM>"},
        {"host name too long", "<NM>" + kLong33 + "</NM>"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        fresh();
        fill(Record{"sys1", "", "old", "old", "old", 'N'});
        EXPECT_EQ(process(answer("UL", row.hostaddr, "Y", "06.30")), 8);
        EXPECT_EQ(buffer.text(), "099E@S");
        EXPECT_EQ(processed, 'Y');
        EXPECT_EQ(sendSoapReq, 'N');
        EXPECT_EQ(m_currentQueryType, kUntouchedQueryType);
        // Product, online flag and version keep their new values; the host name its old one.
        expectRecord("UL", 'Y', "06.30", "old");
        EXPECT_EQ(host().linesHolding("hostname returned NULL").size(), 1u);
    }
}

TEST_F(ManagedSystemInfoTest, EmptyOnlineValueStoresANulByte) {
    // Starts from 'Y', so that the NUL byte is seen to replace the old flag. The flag is the first
    // character of the value, which for an empty text is its terminator.
    fill(Record{"sys1", "", "old", "old", "old", 'Y'});
    EXPECT_EQ(process(answer("UL", "<NM>host1</NM>", "", "06.30")), 0);
    EXPECT_EQ(record().onlineFlag, '\0');
}

// ---- isManagedSystemOnline --------------------------------------------------------------

class OnlineTest : public UtilTest {
protected:
    // Neither 0 nor 1, so a check of the answer also proves that the function wrote it.
    int online = 7;
    // The defaults fit a row of NODE, Z9ONLINE and VERSION, where index 1, counted from 0, is the
    // online column.
    int check(const std::string &response, int columns = 3, int column = 1) {
        return isManagedSystemOnline(response.c_str(), &online, columns, column);
    }
};

// Only the first character of the value is compared, and with regard to case: "YES" counts as
// online and "y" does not. The second row always says "Y", so the offline rows also show that just
// the first row is read.
TEST_F(OnlineTest, OnlyAnUpperCaseYCountsAsOnline) {
    struct {
        const char *value;
        int online;
    } cases[] = {{"Y", 1}, {"YES", 1}, {"y", 0}, {"N", 0}, {"", 0}};
    for (const auto &row : cases) {
        SCOPED_TRACE(row.value);
        fresh();
        // The variable belongs to this fixture and is set again by hand, or the answer of the row
        // before would still be in it.
        online = 7;
        EXPECT_EQ(check(soapRows({"NODE", "Z9ONLINE", "VERSION"},
                                 {{"n1", row.value, "1"}, {"n2", "Y", "1"}})),
                  0);
        EXPECT_EQ(online, row.online);
        EXPECT_EQ(host().parseCalls.at(0).columns, 3);
    }
}

TEST_F(OnlineTest, FailuresAnswerOffline) {
    struct {
        const char *name;
        std::string response;
        std::vector<ParseAnswer> script;
        // A column index must lie from 0 to columns - 1. With 3 columns the last valid index is 2,
        // so 3 is refused, and with 0 columns no index is valid, not even 0.
        int columns, column;
        // False where the index is outside the row: it is checked before the response is parsed,
        // so no values array is requested.
        bool parsed;
        std::string errorLine;
    } cases[] = {
        {"parser failed",
         emptyAnswer(),
         {ParseAnswer{2, {}, -1}},
         3,
         1,
         true,
         "parseSoapResponseIntoArray failed, retCode = [2]"},
        {"no row", emptyAnswer(), {}, 3, 1, true, "NO SYSTEMS RETURNED"},
        {"negative index",
         soapRows({"A", "B", "C"}, {{"Y", "Y", "Y"}}),
         {},
         3,
         -1,
         false,
         "outside"},
        {"index past the row",
         soapRows({"A", "B", "C"}, {{"Y", "Y", "Y"}}),
         {},
         3,
         3,
         false,
         "outside"},
        {"no columns", soapRows({"A"}, {{"Y"}}), {}, 0, 0, false, "outside"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        fresh();
        online = 7;
        for (const ParseAnswer &answer : row.script) host().parseAnswers.push_back(answer);
        EXPECT_EQ(check(row.response, row.columns, row.column), 8);
        // The answer is set to 0 on failure too, so a caller that ignores the result treats the
        // system as offline.
        EXPECT_EQ(online, 0);
        EXPECT_EQ(host().parseCalls.size(), row.parsed ? 1u : 0u);
        EXPECT_EQ(host().linesHolding(row.errorLine).size(), 1u);
        EXPECT_EQ(buffer.text(), "stale text");  // no message code
    }
}

// ---- processGetManagedOSInfoQuery -------------------------------------------------------

class ManagedOsInfoTest : public UtilTest {
protected:
    // The last argument is the code reported when no agent is found; other failures use a general
    // code.
    int process(const std::string &response) {
        return processGetManagedOSInfoQuery(response.c_str(), buffer.slot(), &sendSoapReq,
                                            &processed, "010E");
    }
};

// Two agents come back and the first becomes the record's node ID. On success the buffer and both
// flags stay as they were, since nothing more is sent from here.
TEST_F(ManagedOsInfoTest, StoresTheFirstNode) {
    EXPECT_EQ(process(soapRows({"NODE"}, {{"os2:LZ"}, {"os3:LZ"}})), 0);
    EXPECT_STREQ(record().nodeId, "os2:LZ");
    EXPECT_EQ(buffer.text(), "stale text");
    EXPECT_EQ(processed, 'N');
    EXPECT_EQ(sendSoapReq, 'N');
}

TEST_F(ManagedOsInfoTest, ParserResultFiveIsNoFailure) {
    // A Body without Result: the real parser answers 5 with no rows.
    EXPECT_EQ(process("<Envelope><Body/></Envelope>"), 6);
    EXPECT_EQ(host().parseCalls.at(0).rc, 5);
    EXPECT_EQ(buffer.text(), "010E@S");
    EXPECT_EQ(processed, 'Y');
    EXPECT_EQ(host().linesHolding("NO OS AGENT RETURNED").size(), 1u);

    // With a row the node is taken and the result is the parser's.
    fresh();
    // The row comes from this queued answer and not from the response text.
    host().parseAnswers.push_back(ParseAnswer{5, {"os4:LZ"}, -1, true});
    // A result other than 0 does not always mean that the run has ended: 5 is handed on although
    // the node was stored. It is the processed flag, still 'N', that tells.
    EXPECT_EQ(process("ignored"), 5);
    EXPECT_STREQ(record().nodeId, "os4:LZ");
    EXPECT_EQ(processed, 'N');
}

TEST_F(ManagedOsInfoTest, FailuresEndTheRun) {
    // The longest node name that the record holds; kLong65 in the table is one character more and
    // is refused.
    const std::string node64(64, 'n');
    struct {
        const char *name;
        std::string response;
        std::vector<ParseAnswer> script;
        // 6 is reserved for a readable answer without an agent and goes with the caller's code
        // "010E". An unreadable answer or an unusable node gives 8 and "099E".
        int result;
        std::string code;
        std::string errorLine;
    } cases[] = {
        {"parser failed",
         emptyAnswer(),
         {ParseAnswer{3, {}, -1}},
         8,
         "099E@S",
         "parseSoapResponseIntoArray failed, retCode = [3]"},
        {"no row", emptyAnswer(), {}, 6, "010E@S", "NO OS AGENT RETURNED"},
        {"node too long", soapRows({"NODE"}, {{kLong65}}), {}, 8, "099E@S", "refused"},
        {"node with a quote", soapRows({"NODE"}, {{"os'1"}}), {}, 8, "099E@S", "refused"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        fresh();
        for (const ParseAnswer &answer : row.script) host().parseAnswers.push_back(answer);
        EXPECT_EQ(process(row.response), row.result);
        EXPECT_EQ(buffer.text(), row.code);
        EXPECT_EQ(processed, 'Y');
        // A refused node leaves the earlier one in place; it is not cut to fit.
        EXPECT_STREQ(record().nodeId, "os1:LZ");
        EXPECT_EQ(host().linesHolding(row.errorLine).size(), 1u);
    }
    // Starts anew, so that the success below owes nothing to the state left by the last failing
    // row.
    fresh();
    EXPECT_EQ(process(soapRows({"NODE"}, {{node64}})), 0);
    EXPECT_EQ(std::string(record().nodeId), node64);
}

}  // namespace
}  // namespace utiltest
