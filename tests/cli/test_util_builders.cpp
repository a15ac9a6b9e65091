// Node-status request builders: exact request texts, query types, flags, the
// authorization check, values holding quotes and requests too long for the buffer.
#include <functional>

#include "test_util_support.h"

namespace utiltest {
namespace {

// Starts with " AND " because it is appended to a request that already has a WHERE condition. The
// parentheses keep the OR terms together, as AND binds tighter than OR.
const char kOsCondition[] = " AND (PRODUCT = 'QW' OR PRODUCT = 'HV' OR PRODUCT = 'RD')";

// One builder call; returns its result, or -1 for the builders without one.
using Build = std::function<int(char **slot, char *send, char *processed)>;

// Adapts a builder without a result to Build. The -1 comes from the adapter alone, and the two
// flags are not passed on, so they must keep their starting values.
int deployHead(char **slot, char *, char *) {
    createDeployTableQuery(slot, "'SETCONFIG'");
    return -1;
}
int nodeHostname(char **slot, char *send, char *processed) {
    return setupGetNodeHostnameQuery(slot, send, processed);
}
int managedSystemInfo(char **slot, char *send, char *processed) {
    return setupGetManagedSystemInfoQuery(slot, send, processed);
}
// This builder takes the send flag but no processed flag, so it can withhold the request but
// cannot report that the run is over.
int agentManagedSystemInfo(char **slot, char *send, char *) {
    setupGetAgentManagedSystemInfoQuery(slot, send);
    return -1;
}
// The node is an argument of the builder and not a record field, so the adapter supplies a fixed
// one that the expected request repeats.
int systemsManagedByAgent(char **slot, char *send, char *) {
    setupGetSystemsManagedByAgent(slot, send, "agent1:UL");
    return -1;
}

class BuilderTest : public UtilTest {
protected:
    // Hands every builder the same fixture buffer and flags, so one loop can check builders with
    // different signatures in the same way.
    int run(const Build &build) { return build(buffer.slot(), &sendSoapReq, &processed); }
};

TEST_F(BuilderTest, ComposesEachRequestExactly) {
    struct {
        const char *name;
        Build build;
        int result;
        std::string request;
        // The deploy head expects kUntouchedQueryType: it composes a text but leaves
        // m_currentQueryType alone, unlike the four builders that also set the send flag to 'Y'.
        int queryType;
        char send;
    } cases[] = {
        {"deploy head", deployHead, -1,
         "SELECT RETVAL, RETMSGID, RETMSGPARM FROM QAR.QARDPLY WHERE TARGETMSN = 'sys1' AND "
         "NODEID = 'os1:LZ' AND PRODUCT = 'ul' AND COMMAND = 'SETCONFIG'",
         kUntouchedQueryType, 'N'},
        {"GET_NODE_HOSTNAME", nodeHostname, 0,
         std::string("SELECT HOSTADDR FROM Z9SRV.INODESTS WHERE NODE='os1:LZ'") + kOsCondition, 4,
         'Y'},
        {"GET_MANAGED_SYSTEM_INFO", managedSystemInfo, 0,
         "SELECT PRODUCT, HOSTADDR, Z9ONLINE, VERSION, RESERVED FROM Z9SRV.INODESTS WHERE "
         "NODE='sys1'",
         1, 'Y'},
        {"GET_AGENT_MANAGED_SYSTEM_INFO", agentManagedSystemInfo, -1,
         "SELECT NODE, Z9ONLINE, VERSION FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE "
         "'*&lt;NM&gt;host1&lt;/NM&gt;*' AND PRODUCT = 'UL'",
         6, 'Y'},
        {"GET_SYSTEMS_MANAGED_BY_AGENT", systemsManagedByAgent, -1,
         "SELECT NODE FROM Z9SRV.INODESTS WHERE THRUNODE='agent1:UL'", 7, 'Y'},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        // Restores the starting state for each row. Without it a 'Y' or a query type left by the
        // row before could satisfy the checks of this one.
        fresh();
        EXPECT_EQ(run(row.build), row.result);
        EXPECT_EQ(buffer.text(), row.request);  // the stale text is replaced
        EXPECT_EQ(m_currentQueryType, row.queryType);
        EXPECT_EQ(sendSoapReq, row.send);
        EXPECT_EQ(processed, 'N');
        // The product code goes upper case into the request only.
        EXPECT_STREQ(record().productCode, "ul");
    }
}

// The list is split at commas and empty pieces are dropped. "QW,,HV" gives QW, an empty piece and
// HV, hence two terms joined by one OR; ",,," gives no term, and then not even " AND (" is
// written.
TEST_F(BuilderTest, ProductConditionSkipsEmptyPieces) {
    struct {
        const char *codes;
        const char *appended;
    } cases[] = {
        {"QW,HV,RD", kOsCondition},
        {"UL", " AND (PRODUCT = 'UL')"},
        {"QW,,HV", " AND (PRODUCT = 'QW' OR PRODUCT = 'HV')"},
        {",QW,", " AND (PRODUCT = 'QW')"},
        {"", ""},
        {",,,", ""},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.codes);
        // A known head shows that the function appends and keeps what the buffer holds, whereas
        // the request builders replace it.
        buffer.set("HEAD");
        appendProductTypesQuery(row.codes, buffer.slot());
        EXPECT_EQ(buffer.text(), std::string("HEAD") + row.appended);
        EXPECT_EQ(m_currentQueryType, kUntouchedQueryType);
    }
}

TEST_F(BuilderTest, NodeHostnameTracesItsRequestAndTheNestedCondition) {
    ASSERT_EQ(setupGetNodeHostnameQuery(buffer.slot(), &sendSoapReq, &processed), 0);
    EXPECT_EQ(host().linesOf("setupGetNodeHostnameQuery"),
              std::vector<std::string>{"GET_NODE_HOSTNAME QUERY = [" + buffer.text() + "]"});
    const auto &events = host().traceEvents;
    // An ASSERT, because the checks below index the events directly. The pair of the nested
    // condition builder lies between the first and the last event of the outer one.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].function, "setupGetNodeHostnameQuery");
    EXPECT_EQ(events[1].function, "appendProductTypesQuery");
    EXPECT_EQ(events[1].kind, 0);
    EXPECT_EQ(events[2].function, "appendProductTypesQuery");
    EXPECT_EQ(events[2].kind, 2);
    EXPECT_EQ(events[3].kind, 1);
    EXPECT_EQ(events[3].result, 0);
}

TEST_F(BuilderTest, AgentRequestIsTracedAndOthersWriteNoLine) {
    setupGetAgentManagedSystemInfoQuery(buffer.slot(), &sendSoapReq);
    EXPECT_EQ(host().lines(), std::vector<std::string>{"GET_AGENT_MANAGED_SYSTEM_INFO QUERY = [" +
                                                       buffer.text() + "]"});
    // Drops the line just checked, so the final check speaks only of the three builders called
    // after this point.
    host().traceLines.clear();
    EXPECT_EQ(setupGetManagedSystemInfoQuery(buffer.slot(), &sendSoapReq, &processed), 0);
    setupGetSystemsManagedByAgent(buffer.slot(), &sendSoapReq, "a1");
    createDeployTableQuery(buffer.slot(), "'X'");
    EXPECT_TRUE(host().lines().empty());
}

TEST_F(BuilderTest, UnauthorizedUserGetsOnlyTheCode) {
    struct {
        const char *name;
        Build build;
        // The stubbed answer of the authorization check. 0x100 is 256 and thus non-zero as an int,
        // but its lowest byte is 0, so it must refuse just as a plain 0 does.
        int authorization;
    } cases[] = {
        {"GET_NODE_HOSTNAME", nodeHostname, 0},
        {"GET_MANAGED_SYSTEM_INFO", managedSystemInfo, 0},
        // Only the lowest byte of the answer counts.
        {"GET_NODE_HOSTNAME, low byte 0", nodeHostname, 0x100},
        {"GET_MANAGED_SYSTEM_INFO, low byte 0", managedSystemInfo, 0x200},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        fresh();
        host().authorization = row.authorization;
        // Result 2 belongs to a refused user and differs from 8, which the same builders return
        // for a value they cannot insert.
        EXPECT_EQ(run(row.build), 2);
        EXPECT_EQ(buffer.text(), "001E@S");
        EXPECT_EQ(processed, 'Y');
        EXPECT_EQ(sendSoapReq, 'N');
        EXPECT_EQ(m_currentQueryType, kUntouchedQueryType);
        // One call per builder run; the count is checked for each row, so it relies on the reset
        // by fresh().
        EXPECT_EQ(host().authorizationCalls, 1);
    }
}

// The trace line shows the buffer as it is left, so after a refusal it holds the message code in
// place of a request.
TEST_F(BuilderTest, NodeHostnameTracesTheCodeWhenUnauthorized) {
    host().authorization = 0;
    ASSERT_EQ(setupGetNodeHostnameQuery(buffer.slot(), &sendSoapReq, &processed), 2);
    EXPECT_EQ(host().lines(), std::vector<std::string>{"GET_NODE_HOSTNAME QUERY = [001E@S]"});
}

TEST_F(BuilderTest, ValueHoldingAQuoteIsNeverInserted) {
    // Each record spoils a single field and keeps the defaults elsewhere, so a refusal can be put
    // down to that field.
    Record quotedName, quotedNode, quotedHost, quotedProduct;
    quotedName.managedSystemName = "sys'1";
    quotedNode.nodeId = "os'1";
    quotedHost.hostName = "h'1";
    quotedProduct.productCode = "u'l";
    auto quotedNodeArgument = [](char **slot, char *send, char *) {
        setupGetSystemsManagedByAgent(slot, send, "agent' OR 'x'='x");
        return -1;
    };
    // The first piece is usable and the second is not. The expected buffer is the bare code, so a
    // condition begun with QW must not be left behind.
    auto quotedProductList = [](char **slot, char *, char *) {
        appendProductTypesQuery("QW,H'V", slot);
        return -1;
    };
    struct {
        const char *name;
        Record record;
        Build build;
        int result;
    } cases[] = {
        {"deploy head, name", quotedName, deployHead, -1},
        {"deploy head, node ID", quotedNode, deployHead, -1},
        {"deploy head, product", quotedProduct, deployHead, -1},
        {"GET_NODE_HOSTNAME, node ID", quotedNode, nodeHostname, 8},
        {"GET_MANAGED_SYSTEM_INFO, name", quotedName, managedSystemInfo, 8},
        {"GET_AGENT_MANAGED_SYSTEM_INFO, host", quotedHost, agentManagedSystemInfo, -1},
        {"GET_AGENT_MANAGED_SYSTEM_INFO, product", quotedProduct, agentManagedSystemInfo, -1},
        {"GET_SYSTEMS_MANAGED_BY_AGENT, node argument", Record(), quotedNodeArgument, -1},
        {"product condition", Record(), quotedProductList, -1},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        fresh();
        // Must follow fresh() and precede the builder, which reads its values from the record.
        fill(row.record);
        EXPECT_EQ(run(row.build), row.result);
        EXPECT_EQ(buffer.text(), "099E@S");
        EXPECT_EQ(sendSoapReq, 'N');
        // Builders with a result end the run; the others cannot say so.
        EXPECT_EQ(processed, row.result == 8 ? 'Y' : 'N');
        EXPECT_EQ(m_currentQueryType, kUntouchedQueryType);
        EXPECT_EQ(host().linesHolding("single quote").size(), 1u);
    }
}

TEST_F(BuilderTest, RequestTooLongForTheBufferIsNotComposed) {
    // As long as the whole buffer, so the value alone leaves no room for its NUL, let alone for
    // the fixed text around it.
    const std::string huge(ZCL_REQUEST_BUFFER_SIZE, 'n');
    setupGetSystemsManagedByAgent(buffer.slot(), &sendSoapReq, huge.c_str());
    EXPECT_EQ(buffer.text(), "099E@S");
    EXPECT_EQ(sendSoapReq, 'N');
    EXPECT_EQ(m_currentQueryType, kUntouchedQueryType);
    EXPECT_EQ(host().linesHolding("does not fit").size(), 1u);

    // Removes the code left by the first builder; otherwise the last check could pass without the
    // second builder writing anything.
    buffer.set("stale text");
    createDeployTableQuery(buffer.slot(), huge.c_str());
    EXPECT_EQ(buffer.text(), "099E@S");
}

TEST_F(BuilderTest, ProductConditionFitsUpToTheLastByte) {
    // These are 21 characters. The head below therefore has ZCL_REQUEST_BUFFER_SIZE - 22, and both
    // together ZCL_REQUEST_BUFFER_SIZE - 1, which leaves one byte for the NUL.
    const std::string condition = " AND (PRODUCT = 'UL')";
    // Exactly full: the text and its NUL take the whole buffer.
    const std::string head(ZCL_REQUEST_BUFFER_SIZE - 1 - condition.size(), 'h');
    buffer.set(head);
    appendProductTypesQuery("UL", buffer.slot());
    EXPECT_EQ(buffer.text(), head + condition);

    // One byte more does not fit: the request is unusable and replaced by the code.
    buffer.set(head + "h");
    appendProductTypesQuery("UL", buffer.slot());
    EXPECT_EQ(buffer.text(), "099E@S");
    EXPECT_EQ(host().linesHolding("does not fit").size(), 1u);
}

// Empty is not treated as unusable: the request is composed and sent with nothing between the
// host-name markers and an empty product literal.
TEST_F(BuilderTest, EmptyRecordFieldsAreInsertedAsEmptyTexts) {
    fill(Record{"", "", "", "", "", 'N'});
    setupGetAgentManagedSystemInfoQuery(buffer.slot(), &sendSoapReq);
    EXPECT_EQ(buffer.text(),
              "SELECT NODE, Z9ONLINE, VERSION FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE "
              "'*&lt;NM&gt;&lt;/NM&gt;*' AND PRODUCT = ''");
    EXPECT_EQ(sendSoapReq, 'Y');
}

}  // namespace
}  // namespace utiltest
