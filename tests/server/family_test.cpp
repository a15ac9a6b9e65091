// family_test.cpp - the deploy family's requests, composed by the real builders and
// handlers of libconfiguresystem.so, answered by the embedded server: each answer goes to
// the handler that reads it, and the handler composes the next request, as in a run.
#include <cstdlib>

#include "qarcli.h"
#include "server_support.h"
#include "zclhostext.h"

namespace servertest {
namespace {

class Family : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        zclSetSession("alice", 1);
        m_currentAgentInfo = &record_;
        m_currentQueryType = QAR_QUERY_NONE;
        server_ = std::make_unique<zclsrv::EmbeddedServer>(*store, "alice");
    }
    void TearDown() override {
        m_currentAgentInfo = nullptr;
        m_currentQueryType = QAR_QUERY_NONE;
        zclClearSession();
    }

    // Starts a step: both flags down.
    void step() { send_ = processed_ = 'N'; }
    // Sends what the builder left, which must be a request of `queryType`; the answer.
    std::string sent(int queryType) {
        EXPECT_EQ(send_, 'Y') << text();
        EXPECT_EQ(processed_, 'N') << text();
        EXPECT_EQ(m_currentQueryType, queryType) << text();
        const zclsrv::Reply reply = server_->send(text());
        EXPECT_EQ(reply.status, 0) << text() << ": " << reply.text;
        return reply.text;
    }
    std::string text() const { return buffer_.data(); }

    AgentInfo record_{};
    std::vector<char> buffer_ = std::vector<char>(ZCL_REQUEST_BUFFER_SIZE, '\0');
    char *slot_ = buffer_.data();
    char send_ = 'N', processed_ = 'N';
    std::unique_ptr<zclsrv::EmbeddedServer> server_;
};

TEST_F(Family, EveryRequestOfTheFamilyIsServedAndRead) {
    std::strcpy(record_.managedSystemName, "sys1");

    step();
    ASSERT_EQ(setupGetManagedSystemInfoQuery(&slot_, &send_, &processed_), 0);
    std::string answer = sent(QAR_QUERY_GET_MANAGED_SYSTEM_INFO);
    step();
    ASSERT_EQ(processGetManagedSystemInfoQuery(answer.c_str(), &slot_, &send_, &processed_), 0)
        << text();
    EXPECT_STREQ(record_.productCode, "UD");
    EXPECT_STREQ(record_.hostName, "h1");
    EXPECT_EQ(record_.onlineFlag, 'Y');

    answer = sent(QAR_QUERY_GET_MANAGED_OS_INFO);
    step();
    ASSERT_EQ(processGetManagedOSInfoQuery(answer.c_str(), &slot_, &send_, &processed_, "013E"), 0)
        << text();
    EXPECT_STREQ(record_.nodeId, "h1:QW");

    std::strcpy(record_.hostName, "");
    step();
    ASSERT_EQ(setupGetNodeHostnameQuery(&slot_, &send_, &processed_), 0);
    answer = sent(QAR_QUERY_GET_NODE_HOSTNAME);
    step();
    ASSERT_EQ(processGetNodeHostnameQuery(answer.c_str(), &slot_, &send_, &processed_, "005E"), 0)
        << text();
    EXPECT_STREQ(record_.hostName, "h1");

    std::strcpy(record_.managedSystemName, "");
    step();
    setupGetAgentManagedSystemInfoQuery(&slot_, &send_);
    answer = sent(QAR_QUERY_GET_AGENT_MANAGED_SYSTEM_INFO);
    step();
    ASSERT_EQ(processGetAgentManagedSystemInfoQuery(answer.c_str(), &slot_, &send_, &processed_), 0)
        << text();
    EXPECT_STREQ(record_.managedSystemName, "sys1");

    step();
    setupGetSystemsManagedByAgent(&slot_, &send_, "ms1");
    answer = sent(QAR_QUERY_GET_SYSTEMS_MANAGED_BY_AGENT);
    ASSERT_EQ(processGetSystemsManagedByAgent(answer.c_str(), &slot_, &send_, &processed_), 0);
    EXPECT_STREQ(record_.managedSystemList, "sys1, sys1, pg1, jx1, sys2");

    // The deploy head alone names no configuration: the controller answers with its
    // refusal row, which the command's handler shows.
    createDeployTableQuery(&slot_, "'SETCONFIG'");
    const zclsrv::Reply reply = server_->send(text());
    ASSERT_EQ(reply.status, 0) << reply.text;
    const Parsed parsed = parse(reply.text, 3);
    ASSERT_EQ(parsed.rc, ZCL_PARSE_OK);
    ASSERT_EQ(parsed.rows.size(), 1u);
    EXPECT_NE(parsed.rows[0][0], "0");
    EXPECT_EQ(parsed.rows[0][1], "QARDP004E");
}

// The answers that end a run: the handlers read the server's empty answers as the
// refusals they are.
TEST_F(Family, EmptyAnswersEndTheRunWithTheFamilysCodes) {
    std::strcpy(record_.managedSystemName, "nosuch");
    step();
    ASSERT_EQ(setupGetManagedSystemInfoQuery(&slot_, &send_, &processed_), 0);
    std::string answer = sent(QAR_QUERY_GET_MANAGED_SYSTEM_INFO);
    step();
    EXPECT_EQ(processGetManagedSystemInfoQuery(answer.c_str(), &slot_, &send_, &processed_),
              QAR_RESULT_REFUSED_SYSTEM);
    EXPECT_EQ(text(), "005E@S@2@nosuch@HP");
    EXPECT_EQ(processed_, 'Y');

    // sys3's host has no OS agent.
    std::strcpy(record_.managedSystemName, "sys3");
    step();
    ASSERT_EQ(setupGetManagedSystemInfoQuery(&slot_, &send_, &processed_), 0);
    answer = sent(QAR_QUERY_GET_MANAGED_SYSTEM_INFO);
    step();
    ASSERT_EQ(processGetManagedSystemInfoQuery(answer.c_str(), &slot_, &send_, &processed_), 0);
    answer = sent(QAR_QUERY_GET_MANAGED_OS_INFO);
    step();
    EXPECT_EQ(processGetManagedOSInfoQuery(answer.c_str(), &slot_, &send_, &processed_, "013E"),
              QAR_RESULT_REFUSED_PROPERTY);
    EXPECT_EQ(text(), "013E@S");
}

}  // namespace
}  // namespace servertest
