// qarcli.h - shared header of the configure-system command library.
//
// The deploy command family's constants, the agent information record, the exported
// functions of the command unit (qarcliconfiguresystem.cpp) and of the deploy utility
// unit (qarcliutil.cpp), and the small helpers both units share: the trace scope, the
// bounded writer into the host's request buffer and the record field copy.
//
// Everything declared QAR_CLI_EXPORT has C linkage and is exported; every other symbol
// of the library is hidden.
#ifndef QARCLI_H
#define QARCLI_H

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "qararryi"
#include "qarexport.h"
#include "qarstring.h"
#include "zclhost.h"

#define QAR_CLI_EXPORT extern "C" QAR_API

// ---------------------------------------------------------------------------------------
// Agent information record: the one managed system a run works on.
// Each text field is NUL-terminated within its width; the online flag is one character.

struct AgentInfo {
    char managedSystemName[65];
    char nodeId[65];
    char hostName[33];
    char spareText[3073];
    char version[13];
    char managedSystemList[6401];
    char productCode[33];
    char onlineFlag;
};

static_assert(offsetof(AgentInfo, managedSystemName) == 0, "AgentInfo layout");
static_assert(offsetof(AgentInfo, nodeId) == 65, "AgentInfo layout");
static_assert(offsetof(AgentInfo, hostName) == 130, "AgentInfo layout");
static_assert(offsetof(AgentInfo, spareText) == 163, "AgentInfo layout");
static_assert(offsetof(AgentInfo, version) == 3236, "AgentInfo layout");
static_assert(offsetof(AgentInfo, managedSystemList) == 3249, "AgentInfo layout");
static_assert(offsetof(AgentInfo, productCode) == 9650, "AgentInfo layout");
static_assert(offsetof(AgentInfo, onlineFlag) == 9683, "AgentInfo layout");
static_assert(sizeof(AgentInfo) == 9684, "AgentInfo layout");

// ---------------------------------------------------------------------------------------
// Shared constants, built at load in this order (qarcliconfiguresystem.cpp). They belong
// to the library's own units and are not exported; no function reads them.

extern const QAR::String DEF_MGMTAGENTTYPES;
extern const QAR::String INSTALL_COMMAND;
extern const QAR::String UNINSTALL_COMMAND;
extern const QAR::String UPGRADE_COMMAND;
extern const QAR::String GETCONFIG_COMMAND;
extern const QAR::String SETCONFIG_COMMAND;
extern const QAR::String REMOVEINSTANCE_COMMAND;
extern const QAR::String START_COMMAND;
extern const QAR::String STOP_COMMAND;
extern const QAR::String RESTART_COMMAND;
extern const QAR::String CREATENODE_COMMAND;
extern const QAR::String PG_INSTANCE_PROD;
extern const QAR::String PG_DP_PROD;
extern const QAR::String PG_INST_PROD;
extern const QAR::String WINDOWS_HOST_TYPE;
extern const QAR::String PARAM_SEP;
extern const QAR::String YES_VALUE;
extern const QAR::String NO_VALUE;
extern const QAR::String WIN32_SP_LOCAL_SYSTEM;
extern const QAR::String WIN32_SP_INTERACT_WITH_DESKTOP;
extern const QAR::String WIN32_SP_USERNAME;
extern const QAR::String WIN32_SP_PASSWORD;

// The command catalog and the deploy controller's catalog.
#define QAR_CLI_CATALOG "zclconfiguresystemErr.xml"
#define QAR_CTRL_CATALOG "qar_ctrl_msg.xml"

// ---------------------------------------------------------------------------------------
// Run state (qarcliconfiguresystem.cpp). Load values: 0 or null.

QAR_CLI_EXPORT int m_currentQueryType;  // request outstanding: 0, 1, 2, 4, 6, 7 or 13
QAR_CLI_EXPORT AgentInfo *m_currentAgentInfo;
QAR_CLI_EXPORT int m_forceFlag;
QAR_CLI_EXPORT char **m_paramList;
QAR_CLI_EXPORT int m_paramCount;
QAR_CLI_EXPORT int m_paramListIndex;

static_assert(sizeof(m_currentQueryType) == 4 && sizeof(m_forceFlag) == 4 &&
                  sizeof(m_paramCount) == 4 && sizeof(m_paramListIndex) == 4,
              "exported counters are 32-bit");

// ---------------------------------------------------------------------------------------
// Command entry, registration, configuration requests and their answers.

// One step of a configuration run; see qarcliconfiguresystem.cpp for the cycle.
QAR_CLI_EXPORT int configuresystem(int argc, char **argv, char **pSelectRequest,
                                   const char *responseText, int statusCode, int *pContinuation,
                                   char *processed, char *sendSoapReq);
// Registers the contents record (entry "configuresystem") with the host.
QAR_CLI_EXPORT void cnt1entd(void);
// Returns 0 with the SETCONFIG request in the buffer, or 6/8 with a message code.
QAR_CLI_EXPORT int setupStandardAgentConfigQuery(char **pSelectRequest, char *sendSoapReq);
QAR_CLI_EXPORT int setupTesselAgentConfigQuery(char **pSelectRequest, char *sendSoapReq);
// Returns 0 with the product code stored, or 9 with a message code and processed 'Y'.
QAR_CLI_EXPORT int processGetManagedSystemInfoQueryResponse(const char *responseText,
                                                            char **pSelectRequest, char *processed);
// Returns 0 (applied; query type 0), 7 (error shown), 8 or 9 (message code).
QAR_CLI_EXPORT int processConfigAgentQueryResponse(const char *responseText, char **pSelectRequest,
                                                   char *processed);

// Confirmation: 1 go ahead, 0 no (also at the end of standard input).
QAR_CLI_EXPORT int confirmRequestExecution(void);
QAR_CLI_EXPORT char confirmCommandExection(const char *messageKey, const char *messageFile);

// ---------------------------------------------------------------------------------------
// Deploy utility unit (qarcliutil.cpp).

// Values after the first of `options` (case-insensitive); *values is malloc'ed (free),
// pointing into argv. *count is 0 and *values untouched without a match.
QAR_CLI_EXPORT void getCmdLineArgs(int argc, char **argv, char **options, int optionCount,
                                   char ***values, int *count);
QAR_CLI_EXPORT void getCmdLineArgsArray(int argc, char **argv, QAR::Array<QAR::String> *options,
                                        QAR::Array<QAR::String> *values, char upperCase);
// Clears the record m_currentAgentInfo points to (must not be null).
QAR_CLI_EXPORT void initAgentInfoStruct(void);

// Request builders.
QAR_CLI_EXPORT void createDeployTableQuery(char **pSelectRequest, const char *commandText);
QAR_CLI_EXPORT int setupGetNodeHostnameQuery(char **pSelectRequest, char *sendSoapReq,
                                             char *processed);
QAR_CLI_EXPORT int setupGetManagedSystemInfoQuery(char **pSelectRequest, char *sendSoapReq,
                                                  char *processed);
QAR_CLI_EXPORT void setupGetAgentManagedSystemInfoQuery(char **pSelectRequest, char *sendSoapReq);
QAR_CLI_EXPORT void setupGetSystemsManagedByAgent(char **pSelectRequest, char *sendSoapReq,
                                                  const char *nodeName);
QAR_CLI_EXPORT void appendProductTypesQuery(const char *productCodes, char **pSelectRequest);

// Values arrays. deleteValuesArray frees count elements and the block; returns 0.
QAR_CLI_EXPORT int deleteValuesArray(char **values, int count);
QAR_CLI_EXPORT int doesEntityExist(const char *responseText);

// Answer handlers of the family.
QAR_CLI_EXPORT int getHostnameFromHostaddrResponse(const char *hostaddr, char **hostName);
QAR_CLI_EXPORT int processGetNodeHostnameQuery(const char *responseText, char **pSelectRequest,
                                               char *sendSoapReq, char *processed,
                                               const char *messageKey);
QAR_CLI_EXPORT int processGetManagedSystemInfoQuery(const char *responseText, char **pSelectRequest,
                                                    char *sendSoapReq, char *processed);
QAR_CLI_EXPORT int isManagedSystemOnline(const char *responseText, int *online, int columnCount,
                                         int onlineColumn);
QAR_CLI_EXPORT int processGetManagedOSInfoQuery(const char *responseText, char **pSelectRequest,
                                                char *sendSoapReq, char *processed,
                                                const char *messageKey);
QAR_CLI_EXPORT int processGetAgentManagedSystemInfoQuery(const char *responseText,
                                                         char **pSelectRequest, char *sendSoapReq,
                                                         char *processed);
QAR_CLI_EXPORT int processGetSystemsManagedByAgent(const char *responseText, char **pSelectRequest,
                                                   char *sendSoapReq, char *processed);

// Message display: private copies of the texts are handed to the host and freed.
QAR_CLI_EXPORT void displayUnindentedMessage(char *text, int passThrough);
QAR_CLI_EXPORT void displayOneParamMessage(const char *param1, const char *messageKey,
                                           const char *catalogFile, char displayOption);
QAR_CLI_EXPORT void displayTwoParamMessage(const char *param1, const char *param2,
                                           const char *messageKey, const char *catalogFile,
                                           char displayOption);
QAR_CLI_EXPORT void displayThreeParamMessage(const char *param1, const char *param2,
                                             const char *param3, const char *messageKey,
                                             const char *catalogFile, char displayOption);
QAR_CLI_EXPORT void displayDeploymentErrorMessage(const char *messageId, char *params);

// Secret values: 0 and `output` set, or 8 with "099E@S" in the buffer.
QAR_CLI_EXPORT int encryptString(const QAR::String &input, QAR::String &output,
                                 char **pSelectRequest);
QAR_CLI_EXPORT int decryptString(const QAR::String &input, QAR::String &output,
                                 char **pSelectRequest);

// ---------------------------------------------------------------------------------------
// Helpers shared by the two units (hidden).

namespace qarcli {

// Entry and exit trace events of one function, with the flags cached in its block.
class TraceScope {
public:
    TraceScope(TRC1_Block &block, int line)
        : block_(block),
          flags_(block.generation == TRC1_generation ? block.flags : TRC1_Sync(&block)),
          line_(line) {
        if (flags_ & TRC1_FLOW) TRC1_Event(&block_, line, 0);
    }
    ~TraceScope() {
        if (!exited_ && (flags_ & TRC1_FLOW)) TRC1_Event(&block_, line_, 2);
    }
    // Exit event carrying the result; returns it.
    int exit(int line, int result) {
        if (flags_ & TRC1_FLOW) TRC1_Event(&block_, line, 1, result);
        exited_ = true;
        return result;
    }
    bool detail() const { return (flags_ & TRC1_DETAIL) != 0; }
    bool error() const { return (flags_ & TRC1_ERROR) != 0; }

private:
    TraceScope(const TraceScope &) = delete;
    TraceScope &operator=(const TraceScope &) = delete;
    TRC1_Block &block_;
    unsigned flags_;
    int line_;
    bool exited_ = false;
};

// Composes a request or message code piece by piece; nothing reaches the host's buffer
// unless the whole text fits in it (ZCL_REQUEST_BUFFER_SIZE bytes, NUL included).
class RequestText {
public:
    RequestText &add(const char *piece) {
        if (ok_ && piece) {
            try {
                text_.append(piece);
            } catch (const std::bad_alloc &) {
                ok_ = false;
            }
        }
        return *this;
    }
    RequestText &add(const std::string &piece) { return add(piece.c_str()); }
    // Adds the first `length` bytes of `piece`.
    RequestText &add(const char *piece, std::size_t length) {
        if (ok_ && piece) {
            try {
                text_.append(piece, length);
            } catch (const std::bad_alloc &) {
                ok_ = false;
            }
        }
        return *this;
    }
    bool ok() const { return ok_; }
    const std::string &text() const { return text_; }
    // Writes the text from the start of the buffer; false (buffer untouched) if it does
    // not fit or could not be composed.
    bool writeTo(char **pSelectRequest) const { return place(pSelectRequest, 0); }
    // Appends the text to what the buffer holds; false (buffer untouched) if it does not fit.
    bool appendTo(char **pSelectRequest) const {
        return pSelectRequest && *pSelectRequest &&
               place(pSelectRequest, std::strlen(*pSelectRequest));
    }

private:
    bool place(char **pSelectRequest, std::size_t at) const {
        if (!ok_ || !pSelectRequest || !*pSelectRequest) return false;
        if (at + text_.size() + 1 > static_cast<std::size_t>(ZCL_REQUEST_BUFFER_SIZE)) return false;
        std::memcpy(*pSelectRequest + at, text_.c_str(), text_.size() + 1);
        return true;
    }
    std::string text_;
    bool ok_ = true;
};

// Writes a message code: `head` (such as "017E@S@1@"), `param` shortened as needed so
// that the code and `tail` fit the buffer, then `tail` (such as "@HP").
inline void writeMessageCode(char **pSelectRequest, const char *head, const char *param = "",
                             const char *tail = "") {
    if (!pSelectRequest || !*pSelectRequest) return;
    char *buffer = *pSelectRequest;
    const std::size_t cap = ZCL_REQUEST_BUFFER_SIZE - 1;
    const std::size_t headLen = std::strlen(head), tailLen = std::strlen(tail);
    std::size_t paramLen = param ? std::strlen(param) : 0;
    if (headLen + tailLen > cap) {
        buffer[0] = '\0';
        return;
    }
    if (headLen + paramLen + tailLen > cap) paramLen = cap - headLen - tailLen;
    std::memcpy(buffer, head, headLen);
    if (paramLen) std::memcpy(buffer + headLen, param, paramLen);
    std::memcpy(buffer + headLen + paramLen, tail, tailLen);
    buffer[headLen + paramLen + tailLen] = '\0';
}

// Copies `value` into a record field if it fits with its NUL; false (field unchanged)
// when it is too long or null.
template <std::size_t N>
inline bool copyField(char (&field)[N], const char *value) {
    if (!value) return false;
    const std::size_t len = std::strlen(value);
    if (len >= N) return false;
    std::memcpy(field, value, len + 1);
    return true;
}

// True when the text holds a single quote, raw or spelt as an XML reference ("&apos;",
// "&#39;", "&#x27;"): a request travels unescaped inside the SOAP envelope, so the
// server reads such a reference as the quote itself.
bool holdsQuote(const char *text);

// One parsed answer: parseSoapResponseIntoArray with `columns` columns, the row count and
// the array pointer cleared first; the array is released with deleteValuesArray
// (rows x columns elements) when the holder goes. After a parser failure (rc() != 0)
// it holds no rows and releases nothing.
class ParsedAnswer {
public:
    // `alsoOk`: a parser result the caller takes like 0 (rows and array kept).
    ParsedAnswer(const char *response, int columns, int alsoOk = 0) : columns_(columns) {
        rc_ = parseSoapResponseIntoArray(response, &rows_, columns_, &values_);
        failed_ = rc_ != 0 && rc_ != alsoOk;
        if (failed_) {
            rows_ = 0;
            values_ = nullptr;
        }
    }
    ~ParsedAnswer() {
        if (values_) deleteValuesArray(values_, rows_ > 0 ? rows_ * columns_ : 0);
    }
    int rc() const { return rc_; }
    // The parser failed: a result other than 0 and `alsoOk`.
    bool failed() const { return failed_; }
    int rows() const { return rows_; }
    // Column `column` of row `row` (both from 0, row below rows()); "" for a null element.
    char *value(int row, int column) const {
        static char empty[1] = "";
        char *v = values_ ? values_[row * columns_ + column] : nullptr;
        return v ? v : empty;
    }

private:
    ParsedAnswer(const ParsedAnswer &) = delete;
    ParsedAnswer &operator=(const ParsedAnswer &) = delete;
    int columns_;
    int rows_ = 0;
    char **values_ = nullptr;
    int rc_ = 0;
    bool failed_ = false;
};

// The one scan of the option-value extractors: looks at positions 2 to argc - 2 for the
// first argument that isOption(text) accepts; the values are the arguments after it up
// to the first that starts with '-'. Returns true with the position of the first value
// and the number of values; false when no option matched.
template <class IsOption>
bool findOptionValues(int argc, char **argv, IsOption isOption, int *first, int *count) {
    for (int i = 2; i <= argc - 2; ++i) {
        if (!argv[i] || !isOption(argv[i])) continue;
        int n = 0;
        while (i + 1 + n < argc && argv[i + 1 + n] && argv[i + 1 + n][0] != '-') ++n;
        *first = i + 1;
        *count = n;
        return true;
    }
    return false;
}

// A confirmation answer read with getchar: 1 for 'Y' or 'y', 0 for 'N' or 'n', -1 for
// any other character or EOF.
inline int confirmationAnswer(int c) {
    if (c == 'Y' || c == 'y') return 1;
    if (c == 'N' || c == 'n') return 0;
    return -1;
}

// True when the text, without regard to case, holds "password" or "snmp_community".
bool isPasswordLike(const char *text);

// What trace lines show in place of a password-like value.
#define QAR_OBSCURED_TEXT "***password property obscured***"

// The one masking rule of every trace line: what a line may show for `text`, which is
// `text` itself, or QAR_OBSCURED_TEXT when `text` or `context` (the property the text
// comes from) is password-like. A null text reads as "". Never allocates or throws.
const char *traceSafe(const char *text, const char *context = nullptr);

}  // namespace qarcli

// One static trace block per function and its scope; QAR_RETURN gives the exit event
// with the result, a function without result gets its exit event at scope end.
#define QAR_TRACE_FUNCTION()                                     \
    static TRC1_Block trc1Block_ = {0u, 0u, __func__, __FILE__}; \
    ::qarcli::TraceScope trc1Scope_(trc1Block_, __LINE__)
// As QAR_TRACE_FUNCTION, for a helper that traces under the name of the export it serves.
#define QAR_TRACE_FUNCTION_AS(name)                          \
    static TRC1_Block trc1Block_ = {0u, 0u, name, __FILE__}; \
    ::qarcli::TraceScope trc1Scope_(trc1Block_, __LINE__)
// A helper that writes detail or error lines for its caller takes QAR_TRACE_PARAMS and is
// called with QAR_TRACE_ARGS; its lines go to the caller's block, without events.
#define QAR_TRACE_PARAMS TRC1_Block &trc1Block_, const ::qarcli::TraceScope &trc1Scope_
#define QAR_TRACE_ARGS trc1Block_, trc1Scope_
#define QAR_RETURN(result) return trc1Scope_.exit(__LINE__, (result))
#define QAR_DETAIL(...)                                                        \
    do {                                                                       \
        if (trc1Scope_.detail())                                               \
            TRC1_PrintfLevel(&trc1Block_, __LINE__, TRC1_DETAIL, __VA_ARGS__); \
    } while (0)
#define QAR_ERROR(...)                                                                            \
    do {                                                                                          \
        if (trc1Scope_.error()) TRC1_PrintfLevel(&trc1Block_, __LINE__, TRC1_ERROR, __VA_ARGS__); \
    } while (0)

namespace qarcli {

// How a parsed answer reads. A parser failure writes the error line
// "parseSoapResponseIntoArray failed, retCode = [%d]", an answer without rows the error
// line `noRowsLine`; both at `line`, in the caller's trace block.
enum class AnswerRead { kParserFailed, kNoRows, kRows };
AnswerRead readAnswer(QAR_TRACE_PARAMS, int line, const ParsedAnswer &answer,
                      const char *noRowsLine);

}  // namespace qarcli

// The usual line of an answer without rows.
#define QAR_NO_ROWS_LINE "parseSoapResponseIntoArray returned 0 rows"
// readAnswer for the calling function, its lines numbered where it is called.
#define QAR_READ_ANSWER(answer, noRowsLine) \
    ::qarcli::readAnswer(QAR_TRACE_ARGS, __LINE__, (answer), (noRowsLine))

#endif
