// test_util_support.h - fixture of the deploy utility tests: the fake host of testhost.h,
// a fresh agent information record and a request buffer of the host's size.
#ifndef ZCL_TESTS_CLI_TEST_UTIL_SUPPORT_H
#define ZCL_TESTS_CLI_TEST_UTIL_SUPPORT_H

#include <cstdlib>
#include <string>

#include "testhost.h"

namespace utiltest {

using zcltest::host;

// The record's fields a test sets up; values are copied whole (tests keep them short).
struct Record {
    std::string managedSystemName = "sys1";
    std::string nodeId = "os1:LZ";
    std::string hostName = "host1";
    std::string productCode = "ul";
    std::string version = "06.30";
    char onlineFlag = 'N';
};

class UtilTest : public zcltest::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        m_currentAgentInfo = static_cast<AgentInfo *>(std::malloc(sizeof(AgentInfo)));
        ASSERT_NE(m_currentAgentInfo, nullptr);
        fresh();
    }

    // A clean start for the next case of a table: a reset host, the default record, the
    // untouched query type, stale text in the buffer and both flags 'N'.
    void fresh() {
        EXPECT_TRUE(host().parseAnswers.empty()) << "scripted parser answers left unused";
        host().reset();
        initAgentInfoStruct();
        fill(Record());
        m_currentQueryType = kUntouchedQueryType;
        buffer.set("stale text");
        sendSoapReq = 'N';
        processed = 'N';
        host().traceEvents.clear();
        host().traceLines.clear();
    }

    static void fill(const Record &record) {
        AgentInfo &info = *m_currentAgentInfo;
        ASSERT_TRUE(qarcli::copyField(info.managedSystemName, record.managedSystemName.c_str()));
        ASSERT_TRUE(qarcli::copyField(info.nodeId, record.nodeId.c_str()));
        ASSERT_TRUE(qarcli::copyField(info.hostName, record.hostName.c_str()));
        ASSERT_TRUE(qarcli::copyField(info.productCode, record.productCode.c_str()));
        ASSERT_TRUE(qarcli::copyField(info.version, record.version.c_str()));
        info.onlineFlag = record.onlineFlag;
    }

    static AgentInfo &record() { return *m_currentAgentInfo; }

    // A query type no builder or handler sets, to show that one was left alone.
    static constexpr int kUntouchedQueryType = 3;

    zcltest::RequestBuffer buffer;
    char sendSoapReq = 'N';
    char processed = 'N';
};

// A response whose rows are given as raw XML (so that <NM> stays a child element).
inline std::string rawRows(const std::string &rowsXml) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Envelope><Body><Result>" + rowsXml +
           "</Result></Body></Envelope>";
}

inline std::string emptyAnswer() { return rawRows(""); }

}  // namespace utiltest

#endif
