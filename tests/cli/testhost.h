// testhost.h - a fake host for tests of the command library (libconfiguresystem.so).
//
// How it works: the test program itself defines the host functions the library imports
// (testhost.cpp; the program is built with ENABLE_EXPORTS, so they are in its dynamic
// symbol table). The dynamic linker binds the library's references to the program's
// definitions before those of libzclhost.so and libqar.so (symbol interposition), so
// every host call the library makes lands here. Each one records the call in host() and
// then answers as the test says, or forwards to the real implementation
// (dlsym(RTLD_NEXT, ...)).
//
// Interposed, with their defaults after FakeHost::reset():
//   getUserAuthorization            answers host().authorization (1)
//   parseSoapResponseIntoArray      the next scripted answer of host().parseAnswers, else
//                                   the real parser (XML responses: soapRows below)
//   parseChildValueFromSoapResponse the real parser
//   displayMsg, displayCliXmlMsg,   recorded (texts copied at the call); shown through the
//   vOutputResourceData             real display only when host().forwardDisplay is set
//   wrxcnmnt                        recorded, then the real registration (zclFindCommand)
//   CRY_Encrypt, CRY_Decrypt        the next scripted answer of host().encryptAnswers /
//                                   decryptAnswers, else the real service; the program's
//                                   key file is a fresh temporary one (QAR_KEYFILE)
//   CRY_Free                        recorded; frees scripted outputs itself, forwards others
//   TRC1_Sync, TRC1_Event,          the trace facility: flags host().traceFlags (all
//   TRC1_Printf, TRC1_PrintfLevel   levels on), every event and line recorded; the
//                                   generation is libzclhost's TRC1_generation, which
//                                   setTraceFlags bumps. With host().forwardTrace the
//                                   events and lines also go to the real facility,
//                                   which writes them as its settings (ZCL_TRACE...) say
//   QAR::AgentConfig::createInstance throws std::bad_alloc while host().failCreateInstance
//   QAR::ConfigWriter::writeStream  answers false while host().failWriteStream
//
// The program's environment (set once, before the first test): HOME, XDG_CONFIG_HOME,
// XDG_DATA_HOME and QAR_KEYFILE point into a temporary folder removed at the end;
// ZCL_TRACE and ZCL_TRACE_FILE are unset.
//
// Usage:
//   class CommandTest : public zcltest::HostTest {};
//   TEST_F(CommandTest, RefusesUnauthorizedUser) {
//       host().authorization = 0;
//       zcltest::Command cmd;
//       EXPECT_EQ(cmd.start({"-m", "sys1", "-p", "A.B=1"}), 2);
//       EXPECT_EQ(cmd.buffer(), "002E@S");
//       EXPECT_EQ(cmd.processed, 'Y');
//   }
#ifndef ZCL_TESTS_CLI_TESTHOST_H
#define ZCL_TESTS_CLI_TESTHOST_H

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "qarclihelpers.h"
#include "zclhost.h"

namespace zcltest {

// ---- what the fake host records -------------------------------------------------------

struct ParseCall {
    std::string response;
    int columns = 0;
    int rc = 0;
    int rows = 0;
    bool scripted = false;
};

// A scripted parser answer: result `rc`; on 0, `values` row-major (rows = values.size() /
// columns, unless `rows` is set to another count, which then fixes the row count).
// `fillOnFailure` also hands out the rows with a non-zero `rc` (a parser result that a
// caller reads like success, such as 5).
struct ParseAnswer {
    int rc = 0;
    std::vector<std::string> values;
    int rows = -1;
    bool fillOnFailure = false;
};

struct DisplayMsgCall {
    std::string key;
    bool paramsNull = false;
    std::vector<std::string> params;           // paramCount texts, when the list is not null
    std::vector<const char *> paramAddresses;  // where the host found them
    std::string catalog;
    int one = 0;
    int paramCount = 0;
    int displayOption = 0;
};

struct CliXmlMsgCall {
    std::string messageId;
    bool paramsNull = false;
    std::vector<std::string> params;
    std::vector<const char *> paramAddresses;
    std::string catalog;
    int paramCount = 0;
};

struct OutputCall {
    std::string text;  // texts[0]
    int passThrough = 0;
    int one = 0;
    int alsoOne = 0;
    std::string heading;  // headings[0]
    int zero = 0;
};

struct CryCall {
    std::string operation;  // "encrypt" or "decrypt"
    std::string input;      // the input text, inputLength bytes
    int inputLength = 0;
    bool inputNulTerminated = false;
    const char *inputAddress = nullptr;
    int outputLengthBefore = -1;       // *outputLength as the call found it
    bool outputNullBefore = false;     // *output was null
    std::string selector1, selector2;  // encrypt only
    int rc = 0;
    bool scripted = false;
};

// A scripted answer of the encryption service: `rc`; on 0, `output` (any bytes, NULs too),
// with its size as the output length unless `length` gives another (the output is
// NUL-terminated behind its bytes either way).
struct CryAnswer {
    int rc = 0;
    std::string output;
    int length = -1;
};

struct TraceEvent {
    std::string function;
    int kind = 0;    // 0 entry, 1 exit with result, 2 exit
    int result = 0;  // kind 1 only
};

struct TraceLine {
    std::string function;
    std::string text;
    unsigned level = 0;  // 0 for a TRC1_Printf line; the level of a TRC1_PrintfLevel line
};

struct RegistrationCall {
    CNT1_Contents *contents = nullptr;
    int reserved = 0;
};

// ---- the fake host --------------------------------------------------------------------

struct FakeHost {
    // Answers.
    int authorization = 1;
    std::deque<ParseAnswer> parseAnswers;  // consumed in order; empty: the real parser
    std::deque<CryAnswer> encryptAnswers;  // consumed in order; empty: the real service
    std::deque<CryAnswer> decryptAnswers;
    bool forwardDisplay = false;
    bool forwardTrace = false;
    bool failCreateInstance = false;
    bool failWriteStream = false;

    // Records.
    int authorizationCalls = 0;
    std::vector<ParseCall> parseCalls;
    std::vector<DisplayMsgCall> displayMsgCalls;
    std::vector<CliXmlMsgCall> cliXmlMsgCalls;
    std::vector<OutputCall> outputCalls;
    std::vector<CryCall> cryCalls;
    int cryFrees = 0;
    std::set<const char *> cryOutstanding;  // service outputs handed out, not yet freed
    std::vector<RegistrationCall> registrations;
    std::vector<TraceEvent> traceEvents;
    std::vector<TraceLine> traceLines;
    int createInstanceCalls = 0;

    // Forgets all records and scripts and restores the defaults above.
    void reset();
    // Trace levels from now on (TRC1_DETAIL | TRC1_FLOW | TRC1_ERROR by default); bumps
    // TRC1_generation so that every block refreshes its cached flags.
    void setTraceFlags(unsigned flags);
    unsigned traceFlags() const { return traceFlags_; }

    // Texts of the recorded lines, all or those of one function.
    std::vector<std::string> lines() const;
    std::vector<std::string> linesOf(const std::string &function) const;
    // The recorded lines that hold `needle`.
    std::vector<std::string> linesHolding(const std::string &needle) const;
    // The recorded events of one function.
    std::vector<TraceEvent> eventsOf(const std::string &function) const;

private:
    unsigned traceFlags_ = TRC1_DETAIL | TRC1_FLOW | TRC1_ERROR;
};

FakeHost &host();

// Frees and clears the command's run state (record, property list) and puts every
// exported global back to its load value; for a clean start whatever an earlier test did.
void clearRunState();

// Fixture: a reset host and a clean run state before each test; after it, fails the test
// when a scripted answer was left unused or a service output was never freed.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    FakeHost &fake() { return host(); }
};

// ---- driving the command --------------------------------------------------------------

// One configuration run driven as the host drives it: a real ZCL_REQUEST_BUFFER_SIZE
// heap buffer, the argument vector {"zcl", "configuresystem", args...} kept for the
// whole run, and both flags set to 'N' before each call (so they show what the call
// raised). Before each call the buffer starts with "stale text" to show that the
// command writes from its start.
class Command {
public:
    Command();
    ~Command();
    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;

    // First call (continuation word 0).
    int start(const std::vector<std::string> &args);
    // A continuation call with the answer and the transport status.
    int answer(const std::string &response, int status = 0);
    // Any call.
    int call(const char *response, int status, int continuation);

    std::string buffer() const { return buffer_; }
    char *rawBuffer() { return buffer_; }
    char **slot() { return &buffer_; }
    char **argv() { return argv_.data(); }
    int argc() const { return static_cast<int>(argv_.size()) - 1; }

    char processed = 'N';
    char sendSoapReq = 'N';
    int result = -1;

private:
    char *buffer_;
    std::vector<std::string> args_;
    std::vector<char *> argv_;  // null-terminated
};

// A management server's answer with the given rows, each with one value per column,
// in the layout of zclresponse.h (values XML-escaped).
std::string soapRows(const std::vector<std::string> &columns,
                     const std::vector<std::vector<std::string>> &rows);
// The deploy controller's one-row answer.
std::string deployAnswer(const std::string &retval, const std::string &msgId = "",
                         const std::string &msgParms = "");
// The product lookup's one-row answer.
std::string productAnswer(const std::string &product);

// A heap buffer of ZCL_REQUEST_BUFFER_SIZE bytes for calling functions directly.
class RequestBuffer {
public:
    RequestBuffer();
    ~RequestBuffer();
    RequestBuffer(const RequestBuffer &) = delete;
    RequestBuffer &operator=(const RequestBuffer &) = delete;
    char **slot() { return &buffer_; }
    std::string text() const { return buffer_; }
    void set(const std::string &text);

private:
    char *buffer_;
};

}  // namespace zcltest

#endif
