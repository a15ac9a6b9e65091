// qarcliutil.cpp - the deploy command family's shared utility unit.
//
// Exports (see qarcli.h): command-line extraction (getCmdLineArgs, getCmdLineArgsArray),
// the agent information record (initAgentInfoStruct), node-status request builders and
// their answer handlers, values arrays (deleteValuesArray, doesEntityExist), message
// display, secret encryption (encryptString, decryptString) and the prompt
// confirmCommandExection.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qarclihelpers.h"
#include "qarcry.h"
#include "zclhost.h"

// ==== Section A: extraction, record, values arrays, display, encryption ================
//
// Option values, the record's reset, the release of parsed answers, the message display
// functions and the secret wrappers. The display functions hand the host private heap
// copies of their texts and free them as soon as the host returns; when memory for a
// copy runs out, nothing is shown. The secret wrappers leave their output unchanged on
// any failure and write "099E@S".
//
//   displayOneParamMessage("sys1", "014I", QAR_CLI_CATALOG, 1);
//   QAR::String cipher;
//   if (encryptString(QAR::String("secret"), cipher, pSelectRequest) != 0) return 8;

namespace {
namespace common {

const char kDefaultKeySelector[] = "default";  // the service's default key selection
const int kMaxDeployParams = 5;

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `text` holds `word` (lower case) without regard to ASCII case.
bool containsNoCase(const char *text, const char *word) {
    const std::size_t n = std::strlen(word);
    for (const char *p = text; *p; ++p) {
        std::size_t i = 0;
        while (i < n && p[i] && asciiLower(p[i]) == word[i]) ++i;
        if (i == n) return true;
    }
    return false;
}

// Private heap copies of a message's parameters (at most five), freed in slot order.
class ParamCopies {
public:
    ParamCopies() = default;
    ~ParamCopies() {
        for (int i = 0; i < count_; ++i) std::free(slots_[i]);
    }
    // Adds a copy of `text` (null reads as ""); false when it cannot be made.
    bool add(const char *text) {
        if (count_ == kMaxDeployParams) return false;
        char *copy = strdup(text ? text : "");
        if (!copy) return false;
        slots_[count_++] = copy;
        return true;
    }
    char **list() { return slots_; }
    int count() const { return count_; }

private:
    ParamCopies(const ParamCopies &) = delete;
    ParamCopies &operator=(const ParamCopies &) = delete;
    char *slots_[kMaxDeployParams] = {};
    int count_ = 0;
};

// Shows catalogued message `key` with copies of `count` parameters; the display option
// reaches the host as 0 or 1. Shows nothing when a copy cannot be made.
void showCatalogMessage(const char *const *params, int count, const char *key,
                        const char *catalogFile, char displayOption) {
    ParamCopies copies;
    for (int i = 0; i < count; ++i) {
        if (!copies.add(params[i])) return;
    }
    displayMsg(key, copies.list(), catalogFile, 1, copies.count(), displayOption != 0 ? 1 : 0);
}

// A one-element values array holding a copy of `text`, or null when memory runs out.
char **oneTextArray(const char *text) {
    char **array = static_cast<char **>(std::malloc(sizeof(char *)));
    if (!array) return nullptr;
    array[0] = strdup(text ? text : "");
    if (!array[0]) {
        std::free(array);
        return nullptr;
    }
    return array;
}

// What a call of the encryption service came to: its code, or a lack of memory.
struct ServiceOutcome {
    int rc = 0;
    bool noMemory = false;
    bool ok() const { return rc == 0 && !noMemory; }
};

// Calls the service (`call` takes the text, its length and the output pointer and length)
// on a private copy of `input`'s text; on success takes its output, up to the output
// length or the first NUL, whichever comes first, into `output` and hands the service's
// buffer back with CRY_Free. `output` changes only on success.
template <class Call>
ServiceOutcome throughService(const QAR::String &input, QAR::String &output, Call call) {
    ServiceOutcome outcome;
    char *copy = strdup(input.data() ? input.data() : "");
    if (!copy) {
        outcome.noMemory = true;
        return outcome;
    }
    char *serviceOutput = nullptr;
    int outputLength = 0;
    outcome.rc = call(copy, static_cast<int>(std::strlen(copy)), &serviceOutput, &outputLength);
    std::free(copy);
    if (outcome.rc != 0) return outcome;  // the output is neither read nor released
    try {
        const unsigned length =
            serviceOutput && outputLength > 0 ? static_cast<unsigned>(outputLength) : 0u;
        // The output up to its length or its first NUL, taken as a C text.
        const std::string text(serviceOutput ? serviceOutput : "", length);
        output.assign(text.c_str());
    } catch (const std::bad_alloc &) {
        outcome.noMemory = true;
    }
    if (serviceOutput) CRY_Free(serviceOutput);
    return outcome;
}

// A wrapper's result for its call of `service`: 0, or 8 with "099E@S" in the buffer and
// the reason as an error line (the service's code, or no memory to `verb` the value).
int serviceResult(const ServiceOutcome &outcome, const char *service, const char *verb,
                  char **pSelectRequest, QAR_TRACE_PARAMS) {
    if (outcome.noMemory) QAR_ERROR("ERROR - no memory to %s a value", verb);
    if (outcome.rc != 0) QAR_ERROR("ERROR - %s returned [%d]", service, outcome.rc);
    if (outcome.ok()) return 0;
    qarcli::writeMessageCode(pSelectRequest, QAR_MSG_FAILURE);
    return QAR_RESULT_FAILURE;
}

}  // namespace common
}  // namespace

bool qarcli::isPasswordLike(const char *text) {
    return text && (common::containsNoCase(text, "password") ||
                    common::containsNoCase(text, "snmp_community"));
}

namespace {

// Whether `ref` (just behind a '&') spells the single quote: "apos;" in any case, or a
// character reference "#39;" / "#x27;" with any leading zeros.
bool spellsQuote(const char *ref) {
    if (strncasecmp(ref, "apos;", 5) == 0) return true;
    if (*ref++ != '#') return false;
    const bool hex = *ref == 'x' || *ref == 'X';
    if (hex) ++ref;
    unsigned long value = 0;
    const char *digits = ref;
    for (; hex ? std::isxdigit(static_cast<unsigned char>(*ref))
               : std::isdigit(static_cast<unsigned char>(*ref));
         ++ref) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*ref)));
        value =
            value * (hex ? 16 : 10) + static_cast<unsigned long>(c <= '9' ? c - '0' : c - 'a' + 10);
        if (value > 0x10FFFF) return false;
    }
    return ref != digits && *ref == ';' && value == '\'';
}

}  // namespace

bool qarcli::holdsQuote(const char *text) {
    if (!text) return false;
    for (const char *p = text; *p; ++p) {
        if (*p == '\'' || (*p == '&' && spellsQuote(p + 1))) return true;
    }
    return false;
}

const char *qarcli::traceSafe(const char *text, const char *context) {
    if (isPasswordLike(text) || isPasswordLike(context)) return QAR_OBSCURED_TEXT;
    return text ? text : "";
}

qarcli::AnswerRead qarcli::readAnswer(QAR_TRACE_PARAMS, int line, const ParsedAnswer &answer,
                                      const char *noRowsLine) {
    if (answer.failed()) {
        if (trc1Scope_.error())
            TRC1_Printf(&trc1Block_, line, "parseSoapResponseIntoArray failed, retCode = [%d]",
                        answer.rc());
        return AnswerRead::kParserFailed;
    }
    if (answer.rows() <= 0) {
        if (trc1Scope_.error()) TRC1_Printf(&trc1Block_, line, "%s", noRowsLine);
        return AnswerRead::kNoRows;
    }
    return AnswerRead::kRows;
}

// Sets *count to the number of values after the first of `options` and *values to a
// malloc'ed array of pointers to them (the caller frees it). Without a match, or when
// the array cannot be allocated, *count is 0 and *values is left as it was. Writes no
// trace line, like getCmdLineArgsArray.
QAR_CLI_EXPORT void getCmdLineArgs(int argc, char **argv, char **options, int optionCount,
                                   char ***values, int *count) {
    *count = 0;
    auto isOption = [options, optionCount](const char *arg) {
        for (int i = 0; i < optionCount; ++i) {
            if (options[i] && strcasecmp(arg, options[i]) == 0) return true;
        }
        return false;
    };
    int first = 0, found = 0;
    if (!qarcli::findOptionValues(argc, argv, isOption, &first, &found)) return;
    // At least one slot, so that a match always yields a non-null array.
    char **array = static_cast<char **>(std::malloc(sizeof(char *) * (found > 0 ? found : 1)));
    if (!array) return;
    for (int i = 0; i < found; ++i) array[i] = argv[first + i];
    *values = array;
    *count = found;
}

// Clears the record m_currentAgentInfo points to: every text empty, online flag 'N'.
QAR_CLI_EXPORT void initAgentInfoStruct(void) {
    QAR_TRACE_FUNCTION();
    AgentInfo *info = m_currentAgentInfo;
    if (!info) return;
    std::memset(info->managedSystemName, 0, sizeof info->managedSystemName);
    std::memset(info->nodeId, 0, sizeof info->nodeId);
    std::memset(info->hostName, 0, sizeof info->hostName);
    std::memset(info->spareText, 0, sizeof info->spareText);
    std::memset(info->version, 0, sizeof info->version);
    std::memset(info->managedSystemList, 0, 65);  // the text is empty; the rest is not read
    std::memset(info->productCode, 0, sizeof info->productCode);
    info->onlineFlag = 'N';
}

// Frees elements 0 to count - 1 (null ones skipped, each slot nulled) and the block.
// A null array frees nothing. Returns 0.
QAR_CLI_EXPORT int deleteValuesArray(char **values, int count) {
    QAR_TRACE_FUNCTION();
    QAR_DETAIL("arraySize [%d] elements", count);
    if (values) {
        for (int i = 0; i < count; ++i) {
            if (values[i]) {
                std::free(values[i]);
                values[i] = nullptr;
            }
        }
        QAR_DETAIL("freed [%d] elements", count);
        std::free(values);
        QAR_DETAIL("array ptr freed");
    }
    QAR_RETURN(0);
}

// Returns 1 when the response parses as one column with at least one row, else 0
// (a parser failure also gives 0, with an error line).
QAR_CLI_EXPORT int doesEntityExist(const char *responseText) {
    QAR_TRACE_FUNCTION();
    QAR_DETAIL("RESPONSE = [%s]", responseText ? responseText : "");
    int exists = 0;
    {
        qarcli::ParsedAnswer answer(responseText, 1);
        if (answer.rc() != 0) {
            QAR_ERROR("parseSoapResponseIntoArray failed!");
        } else if (answer.rows() > 0) {
            exists = 1;
        }
    }
    QAR_DETAIL("freeing memory allocated for value array");
    QAR_RETURN(exists);
}

// Prints `text` as one plain line through vOutputResourceData (heading " ").
QAR_CLI_EXPORT void displayUnindentedMessage(char *text, int passThrough) {
    QAR_TRACE_FUNCTION();
    char **texts = common::oneTextArray(text);
    char **headings = common::oneTextArray(" ");
    if (texts && headings) vOutputResourceData(texts, passThrough, 1, 1, headings, 0);
    if (texts) deleteValuesArray(texts, 1);
    if (headings) deleteValuesArray(headings, 1);
}

// Shows message `messageKey` of `catalogFile` with one, two or three parameters.
QAR_CLI_EXPORT void displayOneParamMessage(const char *param1, const char *messageKey,
                                           const char *catalogFile, char displayOption) {
    QAR_TRACE_FUNCTION();
    const char *params[] = {param1};
    common::showCatalogMessage(params, 1, messageKey, catalogFile, displayOption);
}

QAR_CLI_EXPORT void displayTwoParamMessage(const char *param1, const char *param2,
                                           const char *messageKey, const char *catalogFile,
                                           char displayOption) {
    QAR_TRACE_FUNCTION();
    const char *params[] = {param1, param2};
    common::showCatalogMessage(params, 2, messageKey, catalogFile, displayOption);
}

QAR_CLI_EXPORT void displayThreeParamMessage(const char *param1, const char *param2,
                                             const char *param3, const char *messageKey,
                                             const char *catalogFile, char displayOption) {
    QAR_TRACE_FUNCTION();
    const char *params[] = {param1, param2, param3};
    common::showCatalogMessage(params, 3, messageKey, catalogFile, displayOption);
}

// Shows the deploy controller's message `messageId` with up to five parameters split
// from `params` at commas (in place; empty pieces skipped).
QAR_CLI_EXPORT void displayDeploymentErrorMessage(const char *messageId, char *params) {
    QAR_TRACE_FUNCTION();
    common::ParamCopies copies;
    char *rest = nullptr;
    char *piece = params ? strtok_r(params, ",", &rest) : nullptr;
    while (piece && copies.count() < common::kMaxDeployParams) {
        if (!copies.add(piece)) return;
        QAR_DETAIL("param %d = [%s]", copies.count(), piece);
        if (copies.count() < common::kMaxDeployParams) piece = strtok_r(nullptr, ",", &rest);
    }
    displayCliXmlMsg(messageId, copies.count() > 0 ? copies.list() : nullptr, QAR_CTRL_CATALOG,
                     copies.count());
}

// Encrypts the text of `input` (up to its NUL) into `output`. Returns 0, or 8 with
// "099E@S" in the buffer and `output` unchanged.
QAR_CLI_EXPORT int encryptString(const QAR::String &input, QAR::String &output,
                                 char **pSelectRequest) {
    QAR_TRACE_FUNCTION();
    auto encrypt = [](char *text, int length, char **out, int *outLength) {
        return CRY_Encrypt(text, length, out, outLength, common::kDefaultKeySelector,
                           common::kDefaultKeySelector);
    };
    QAR_RETURN(common::serviceResult(common::throughService(input, output, encrypt), "CRY_Encrypt",
                                     "encrypt", pSelectRequest, QAR_TRACE_ARGS));
}

// Decrypts the text of `input` into `output`. Returns 0, or 8 with "099E@S" in the buffer
// and `output` unchanged.
QAR_CLI_EXPORT int decryptString(const QAR::String &input, QAR::String &output,
                                 char **pSelectRequest) {
    QAR_TRACE_FUNCTION();
    QAR_RETURN(common::serviceResult(common::throughService(input, output, CRY_Decrypt),
                                     "CRY_Decrypt", "decrypt", pSelectRequest, QAR_TRACE_ARGS));
}

// ==== end of section A ==================================================================

// ==== Section B: request builders, answer handlers, option lists, prompt ================
//
// Node-status requests and their answers. A request is composed whole in a
// qarcli::RequestText and placed in the host's buffer only when it fits; a value that
// would stand between single quotes and holds one is never inserted. Such a request is
// not composed: the buffer holds "099E@S", no send flag is raised and the query type is
// left as it was (the builders that return a result return 8 and raise `processed`).
//
// Values taken from an answer are stored only when every value of the row fits its
// record field (and, where a request reads the field, holds no quote); otherwise the
// answer counts as unreadable and the record keeps what it held.
//
//   if (setupGetManagedSystemInfoQuery(pSelectRequest, sendSoapReq, processed) == 0) ...
//   // next call, query type 1; leaves GET_MANAGED_OS_INFO (query type 2) to send:
//   rc = processGetManagedSystemInfoQuery(responseText, pSelectRequest, sendSoapReq,
//                                         processed);

namespace {
namespace deploy {

const char kOsAgentProducts[] = "QW,HV,RD";  // the three kinds of OS agent
const char kNmOpen[] = "&lt;NM&gt;";         // the host-name markers inside a request
const char kNmClose[] = "&lt;/NM&gt;";
const int kParseNoResult = 5;  // the parser's "Body without Result", read like a success

// Columns of the answers, in the order their requests select them.
enum ManagedSystemColumn { kMsProduct, kMsHostaddr, kMsOnline, kMsVersion, kMsColumns = 5 };
enum AgentColumn { kAgNode, kAgOnline, kAgVersion, kAgColumns };

// A text for a trace line or a request piece: never null.
const char *text(const char *value) { return value ? value : ""; }

// Column `column` of an answer's first row; "" when it has no row.
const char *firstRow(const qarcli::ParsedAnswer &answer, int column) {
    return answer.rows() > 0 ? answer.value(0, column) : "";
}

// True when `value` fits record field `field` with its NUL.
template <std::size_t N>
bool fits(const char (&)[N], const char *value) {
    return value && std::strlen(value) < N;
}

// True when `value` fits `field` and may later stand between single quotes.
template <std::size_t N>
bool fitsQuoted(const char (&field)[N], const char *value) {
    return fits(field, value) && !qarcli::holdsQuote(value);
}

// Writes `key` + `separator` + `param` + `tail` as a message code ("099E@S" when the
// head cannot be composed).
void writeKeyCode(char **pSelectRequest, const char *key, const char *separator,
                  const char *param = "", const char *tail = "") {
    qarcli::RequestText head;
    head.add(text(key)).add(separator);
    if (head.ok())
        qarcli::writeMessageCode(pSelectRequest, head.text().c_str(), param, tail);
    else
        qarcli::writeMessageCode(pSelectRequest, QAR_MSG_FAILURE);
}

// Adds the product condition for a comma-separated list of codes; empty pieces are
// skipped and a list without pieces adds nothing. False when the list holds a quote.
bool addProductCondition(qarcli::RequestText &request, const char *productCodes) {
    const char *list = text(productCodes);
    if (qarcli::holdsQuote(list)) return false;
    bool first = true;
    for (const char *piece = list; *piece;) {
        const std::size_t length = std::strcspn(piece, ",");
        if (length > 0) {
            request.add(first ? " AND (PRODUCT = '" : " OR PRODUCT = '")
                .add(piece, length)
                .add("'");
            first = false;
        }
        piece += length;
        if (*piece == ',') ++piece;
    }
    if (!first) request.add(")");
    return true;
}

// appendProductTypesQuery's work, traced under its name: false, with "099E@S" in the
// buffer, when the list holds a quote or the condition does not fit behind the request.
bool appendProductCondition(const char *productCodes, char **pSelectRequest) {
    QAR_TRACE_FUNCTION_AS("appendProductTypesQuery");
    qarcli::RequestText condition;
    if (!addProductCondition(condition, productCodes)) {
        QAR_ERROR("ERROR - product code list [%s] holds a single quote", text(productCodes));
    } else if (condition.appendTo(pSelectRequest)) {
        return true;
    } else {
        QAR_ERROR("ERROR - product condition does not fit the request buffer");
    }
    qarcli::writeMessageCode(pSelectRequest, QAR_MSG_FAILURE);
    return false;
}

// Places `request` and, when `products` is given, its product condition behind it.
// False, with "099E@S" in the buffer and an error line naming `label`, when it does not fit.
bool placeRequest(const qarcli::RequestText &request, const char *products, char **pSelectRequest,
                  const char *label, QAR_TRACE_PARAMS) {
    if (request.writeTo(pSelectRequest)) {
        if (!products || appendProductCondition(products, pSelectRequest)) return true;
    } else {
        qarcli::writeMessageCode(pSelectRequest, QAR_MSG_FAILURE);
    }
    QAR_ERROR("ERROR - %s request does not fit the request buffer", label);
    return false;
}

// Refuses a request whose quoted value holds a quote: true, with "099E@S" and an error line.
bool refusedForQuote(const char *value, const char *what, char **pSelectRequest, QAR_TRACE_PARAMS) {
    if (!qarcli::holdsQuote(value)) return false;
    QAR_ERROR("ERROR - request not composed: %s [%s] holds a single quote", what, value);
    qarcli::writeMessageCode(pSelectRequest, QAR_MSG_FAILURE);
    return true;
}

bool userAuthorized() { return (getUserAuthorization() & 0xFF) != 0; }

// The host name of a managed-system answer: the NM child of its HOSTADDR, else the one
// in the first row's HOSTADDR text. Null when there is none or it is unusable (too long,
// or holding a quote). The caller frees the text.
char *managedSystemHostName(const char *responseText, const char *hostaddr, QAR_TRACE_PARAMS) {
    char *hostName = nullptr;
    parseChildValueFromSoapResponse("HOSTADDR", "NM", responseText, &hostName);
    if (!hostName) getHostnameFromHostaddrResponse(hostaddr, &hostName);
    if (hostName && !fitsQuoted(m_currentAgentInfo->hostName, hostName)) {
        QAR_ERROR("ERROR - host name [%s] refused: too long or holds a single quote", hostName);
        std::free(hostName);
        hostName = nullptr;
    }
    return hostName;
}

// Stores the host name of a managed-system answer and leaves GET_MANAGED_OS_INFO to send
// (query type 2): 0, or 8 without a usable host name or when the request does not fit.
int composeManagedOsInfo(const char *responseText, const char *hostaddr, char **pSelectRequest,
                         char *sendSoapReq, QAR_TRACE_PARAMS) {
    char *hostName = managedSystemHostName(responseText, hostaddr, QAR_TRACE_ARGS);
    if (!hostName) {
        QAR_DETAIL("hostname returned NULL");
        return QAR_RESULT_FAILURE;
    }
    AgentInfo &info = *m_currentAgentInfo;
    qarcli::copyField(info.hostName, hostName);
    std::free(hostName);
    qarcli::RequestText request;
    request.add("SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*")
        .add(kNmOpen)
        .add(info.hostName)
        .add(kNmClose)
        .add("*'");
    if (!placeRequest(request, kOsAgentProducts, pSelectRequest, "GET_MANAGED_OS_INFO",
                      QAR_TRACE_ARGS))
        return QAR_RESULT_FAILURE;
    m_currentQueryType = QAR_QUERY_GET_MANAGED_OS_INFO;
    *sendSoapReq = 'Y';
    QAR_DETAIL("GET_MANAGED_OS_INFO QUERY = [%s]", *pSelectRequest);
    return 0;
}

// The host name for GET_NODE_HOSTNAME's answer when the NM child gave none: from the
// first row's HOSTADDR text; null, with the reason traced, when there is none.
char *nodeHostNameFromRows(const char *responseText, char *processed, QAR_TRACE_PARAMS) {
    char *hostName = nullptr;
    qarcli::ParsedAnswer answer(responseText, 1);
    if (QAR_READ_ANSWER(answer, QAR_NO_ROWS_LINE) == qarcli::AnswerRead::kRows) {
        getHostnameFromHostaddrResponse(answer.value(0, 0), &hostName);
        if (!hostName) {
            QAR_ERROR("parsed host name returned NULL");
            *processed = 'Y';
        }
    }
    return hostName;
}

// Stores the first row of an answer in the record, in this order: `value` into `field`
// (a field whose text may later stand between quotes), the first character of `online`
// into the online flag (a NUL byte when it is empty) and `version` into the version.
// False, with an error line naming `what`, when `value` or `version` does not fit its
// field or `value` holds a quote; the record is then unchanged.
template <std::size_t N>
bool storeFirstRow(char (&field)[N], const char *what, const char *value, const char *online,
                   const char *version, QAR_TRACE_PARAMS) {
    AgentInfo &info = *m_currentAgentInfo;
    if (!fitsQuoted(field, value) || !fits(info.version, version)) {
        QAR_ERROR(
            "ERROR - answer refused: %s [%s] or version [%s] too long for the record, or a "
            "single quote in the %s",
            what, value, version, what);
        return false;
    }
    qarcli::copyField(field, value);
    info.onlineFlag = online[0];
    qarcli::copyField(info.version, version);
    return true;
}

// Appends `node` to the managed-system list when the whole name fits; false otherwise.
bool appendToList(AgentInfo &info, std::size_t &length, const char *node) {
    const std::size_t nodeLength = std::strlen(node);
    if (length + 2 + nodeLength > sizeof(info.managedSystemList) - 1) return false;
    char *end = info.managedSystemList + length;
    std::memcpy(end, ", ", 2);
    std::memcpy(end + 2, node, nodeLength + 1);
    length += 2 + nodeLength;
    return true;
}

}  // namespace deploy
}  // namespace

// ---- Request builders ------------------------------------------------------------------

QAR_CLI_EXPORT void createDeployTableQuery(char **pSelectRequest, const char *commandText) {
    QAR_TRACE_FUNCTION();
    const AgentInfo &info = *m_currentAgentInfo;
    if (deploy::refusedForQuote(info.managedSystemName, "managed system name", pSelectRequest,
                                QAR_TRACE_ARGS) ||
        deploy::refusedForQuote(info.nodeId, "node ID", pSelectRequest, QAR_TRACE_ARGS) ||
        deploy::refusedForQuote(info.productCode, "product code", pSelectRequest, QAR_TRACE_ARGS))
        return;
    qarcli::RequestText request;
    request.add("SELECT RETVAL, RETMSGID, RETMSGPARM FROM QAR.QARDPLY WHERE ")
        .add("TARGETMSN = '")
        .add(info.managedSystemName)
        .add("' AND NODEID = '")
        .add(info.nodeId)
        .add("' AND PRODUCT = '")
        .add(info.productCode)
        .add("' AND COMMAND = ")
        .add(deploy::text(commandText));
    deploy::placeRequest(request, nullptr, pSelectRequest, "deploy", QAR_TRACE_ARGS);
}

QAR_CLI_EXPORT int setupGetNodeHostnameQuery(char **pSelectRequest, char *sendSoapReq,
                                             char *processed) {
    QAR_TRACE_FUNCTION();
    const char *nodeId = m_currentAgentInfo->nodeId;
    int result = 0;
    if (!deploy::userAuthorized()) {
        qarcli::writeMessageCode(pSelectRequest, QAR_FAMILY_MSG_NOT_AUTHORIZED);
        result = QAR_RESULT_NOT_AUTHORIZED;
    } else if (deploy::refusedForQuote(nodeId, "node ID", pSelectRequest, QAR_TRACE_ARGS)) {
        result = QAR_RESULT_FAILURE;
    } else {
        qarcli::RequestText request;
        request.add("SELECT HOSTADDR FROM Z9SRV.INODESTS")
            .add(" WHERE NODE='")
            .add(nodeId)
            .add("'");
        if (deploy::placeRequest(request, deploy::kOsAgentProducts, pSelectRequest,
                                 "GET_NODE_HOSTNAME", QAR_TRACE_ARGS)) {
            m_currentQueryType = QAR_QUERY_GET_NODE_HOSTNAME;
            *sendSoapReq = 'Y';
        } else {
            result = QAR_RESULT_FAILURE;
        }
    }
    if (result != 0) *processed = 'Y';
    QAR_DETAIL("GET_NODE_HOSTNAME QUERY = [%s]", deploy::text(*pSelectRequest));
    QAR_RETURN(result);
}

QAR_CLI_EXPORT int setupGetManagedSystemInfoQuery(char **pSelectRequest, char *sendSoapReq,
                                                  char *processed) {
    QAR_TRACE_FUNCTION();
    const char *name = m_currentAgentInfo->managedSystemName;
    int result = 0;
    if (!deploy::userAuthorized()) {
        qarcli::writeMessageCode(pSelectRequest, QAR_FAMILY_MSG_NOT_AUTHORIZED);
        result = QAR_RESULT_NOT_AUTHORIZED;
    } else if (deploy::refusedForQuote(name, "managed system name", pSelectRequest,
                                       QAR_TRACE_ARGS)) {
        result = QAR_RESULT_FAILURE;
    } else {
        qarcli::RequestText request;
        request.add("SELECT PRODUCT, HOSTADDR, Z9ONLINE, VERSION, RESERVED FROM Z9SRV.INODESTS")
            .add(" WHERE NODE='")
            .add(name)
            .add("'");
        if (deploy::placeRequest(request, nullptr, pSelectRequest, "GET_MANAGED_SYSTEM_INFO",
                                 QAR_TRACE_ARGS)) {
            m_currentQueryType = QAR_QUERY_GET_MANAGED_SYSTEM_INFO;
            *sendSoapReq = 'Y';
        } else {
            result = QAR_RESULT_FAILURE;
        }
    }
    if (result != 0) *processed = 'Y';
    QAR_RETURN(result);
}

QAR_CLI_EXPORT void setupGetAgentManagedSystemInfoQuery(char **pSelectRequest, char *sendSoapReq) {
    QAR_TRACE_FUNCTION();
    const AgentInfo &info = *m_currentAgentInfo;
    if (deploy::refusedForQuote(info.hostName, "host name", pSelectRequest, QAR_TRACE_ARGS) ||
        deploy::refusedForQuote(info.productCode, "product code", pSelectRequest, QAR_TRACE_ARGS))
        return;
    QAR::String product(info.productCode);  // upper case in the request only
    product.toUpper();
    const QAR::CharStar upperProduct = product.c_str();
    qarcli::RequestText request;
    request.add("SELECT NODE, Z9ONLINE, VERSION FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*")
        .add(deploy::kNmOpen)
        .add(info.hostName)
        .add(deploy::kNmClose)
        .add("*'")
        .add(" AND PRODUCT = '")
        .add(static_cast<char *>(upperProduct))
        .add("'");
    if (!deploy::placeRequest(request, nullptr, pSelectRequest, "GET_AGENT_MANAGED_SYSTEM_INFO",
                              QAR_TRACE_ARGS))
        return;
    m_currentQueryType = QAR_QUERY_GET_AGENT_MANAGED_SYSTEM_INFO;
    QAR_DETAIL("GET_AGENT_MANAGED_SYSTEM_INFO QUERY = [%s]", *pSelectRequest);
    *sendSoapReq = 'Y';
}

QAR_CLI_EXPORT void setupGetSystemsManagedByAgent(char **pSelectRequest, char *sendSoapReq,
                                                  const char *nodeName) {
    QAR_TRACE_FUNCTION();
    if (deploy::refusedForQuote(nodeName, "node name", pSelectRequest, QAR_TRACE_ARGS)) return;
    qarcli::RequestText request;
    request.add("SELECT NODE FROM Z9SRV.INODESTS")
        .add(" WHERE THRUNODE='")
        .add(deploy::text(nodeName))
        .add("'");
    if (!deploy::placeRequest(request, nullptr, pSelectRequest, "GET_SYSTEMS_MANAGED_BY_AGENT",
                              QAR_TRACE_ARGS))
        return;
    m_currentQueryType = QAR_QUERY_GET_SYSTEMS_MANAGED_BY_AGENT;
    *sendSoapReq = 'Y';
}

QAR_CLI_EXPORT void appendProductTypesQuery(const char *productCodes, char **pSelectRequest) {
    deploy::appendProductCondition(productCodes, pSelectRequest);
}

// ---- Answer handlers -------------------------------------------------------------------
//
// Each parsed answer lives in a block or helper of its own, so that it is released
// before the handler's exit event.

QAR_CLI_EXPORT int getHostnameFromHostaddrResponse(const char *hostaddr, char **hostName) {
    QAR_TRACE_FUNCTION();
    QAR_DETAIL("hostaddr string = [%s]", deploy::text(hostaddr));
    const QAR::String address(hostaddr);
    // Both markers are searched from the start; a missing one reads as -1.
    const int start = static_cast<int>(address.find("<NM>", 0));
    const int end = static_cast<int>(address.find("</NM>", 0));
    if (start >= 0 && end - start >= 4) {
        const QAR::CharStar name = address.substr(start + 4, end - start - 4).c_str();
        char *copy = strdup(name);
        if (copy) {
            *hostName = copy;
            // The caller gets the text in any case; the record only a usable one.
            if (deploy::fitsQuoted(m_currentAgentInfo->hostName, copy))
                qarcli::copyField(m_currentAgentInfo->hostName, copy);
            else
                QAR_ERROR("ERROR - host name [%s] not stored: too long or holds a single quote",
                          copy);
            QAR_DETAIL("Hostname = [%s]", copy);
        }
    }
    QAR_RETURN(0);
}

QAR_CLI_EXPORT int processGetNodeHostnameQuery(const char *responseText, char **pSelectRequest,
                                               char *sendSoapReq, char *processed,
                                               const char *messageKey) {
    (void)sendSoapReq;
    QAR_TRACE_FUNCTION();
    QAR_DETAIL("GET_NODE_HOSTNAME QUERY RESPONSE = [%s]", deploy::text(responseText));
    AgentInfo &info = *m_currentAgentInfo;
    char *hostName = nullptr;
    const int rc = parseChildValueFromSoapResponse("HOSTADDR", "NM", responseText, &hostName);
    int result = 0;
    if (rc != 0) {
        QAR_ERROR("parseChildValueFromSoapResponse failed, rc=%d", rc);
        result = QAR_RESULT_REFUSED_SYSTEM;
    } else {
        if (!hostName)
            hostName = deploy::nodeHostNameFromRows(responseText, processed, QAR_TRACE_ARGS);
        if (!hostName) {
            QAR_DETAIL("hostname returned NULL");
            result = QAR_RESULT_FAILURE;
        } else if (deploy::fitsQuoted(info.hostName, hostName)) {
            qarcli::copyField(info.hostName, hostName);
        } else {
            QAR_ERROR("ERROR - host name [%s] refused: too long or holds a single quote", hostName);
            result = QAR_RESULT_REFUSED_SYSTEM;
        }
    }
    std::free(hostName);
    if (result != 0) {
        deploy::writeKeyCode(pSelectRequest, messageKey, "@S@2@", info.nodeId, QAR_MSG_PARAM_TAIL);
        *processed = 'Y';
    }
    QAR_RETURN(result);
}

QAR_CLI_EXPORT int processGetManagedSystemInfoQuery(const char *responseText, char **pSelectRequest,
                                                    char *sendSoapReq, char *processed) {
    QAR_TRACE_FUNCTION();
    QAR_DETAIL("GET_MANAGED_SYSTEM_INFO QUERY RESPONSE = [%s]", deploy::text(responseText));
    AgentInfo &info = *m_currentAgentInfo;
    int result = 0;
    {
        qarcli::ParsedAnswer answer(responseText, deploy::kMsColumns);
        if (QAR_READ_ANSWER(answer, QAR_NO_ROWS_LINE) != qarcli::AnswerRead::kRows ||
            !deploy::storeFirstRow(info.productCode, "product", answer.value(0, deploy::kMsProduct),
                                   answer.value(0, deploy::kMsOnline),
                                   answer.value(0, deploy::kMsVersion), QAR_TRACE_ARGS)) {
            result = QAR_RESULT_REFUSED_SYSTEM;
        } else {
            // The stored values stay also when no host name is found.
            result =
                deploy::composeManagedOsInfo(responseText, answer.value(0, deploy::kMsHostaddr),
                                             pSelectRequest, sendSoapReq, QAR_TRACE_ARGS);
        }
    }
    if (result == QAR_RESULT_REFUSED_SYSTEM) {
        qarcli::writeMessageCode(pSelectRequest, QAR_FAMILY_MSG_SYSTEM_NOT_FOUND,
                                 info.managedSystemName, QAR_MSG_PARAM_TAIL);
        *processed = 'Y';
    } else if (result == QAR_RESULT_FAILURE) {
        qarcli::writeMessageCode(pSelectRequest, QAR_MSG_FAILURE);
        *processed = 'Y';
    }
    QAR_RETURN(result);
}

QAR_CLI_EXPORT int isManagedSystemOnline(const char *responseText, int *online, int columnCount,
                                         int onlineColumn) {
    QAR_TRACE_FUNCTION();
    QAR_DETAIL("SOAP RESPONSE = [%s]", deploy::text(responseText));
    *online = 0;
    // An index outside the row is refused before anything is parsed.
    if (onlineColumn < 0 || onlineColumn >= columnCount) {
        QAR_ERROR("ERROR - online column [%d] outside the [%d] columns of the answer", onlineColumn,
                  columnCount);
        QAR_RETURN(QAR_RESULT_FAILURE);
    }
    int result = 0;
    {
        qarcli::ParsedAnswer answer(responseText, columnCount);
        if (QAR_READ_ANSWER(answer, "NO SYSTEMS RETURNED") != qarcli::AnswerRead::kRows) {
            result = QAR_RESULT_FAILURE;
        } else {
            *online = answer.value(0, onlineColumn)[0] == 'Y' ? 1 : 0;
        }
    }
    QAR_RETURN(result);
}

QAR_CLI_EXPORT int processGetManagedOSInfoQuery(const char *responseText, char **pSelectRequest,
                                                char *sendSoapReq, char *processed,
                                                const char *messageKey) {
    (void)sendSoapReq;
    QAR_TRACE_FUNCTION();
    QAR_DETAIL("SOAP RESPONSE = [%s]", deploy::text(responseText));
    int result = 0;
    {
        qarcli::ParsedAnswer answer(responseText, 1, deploy::kParseNoResult);
        const char *node = deploy::firstRow(answer, 0);
        const qarcli::AnswerRead read = QAR_READ_ANSWER(answer, "NO OS AGENT RETURNED");
        if (read == qarcli::AnswerRead::kParserFailed) {
            result = QAR_RESULT_FAILURE;
        } else if (read == qarcli::AnswerRead::kNoRows) {
            result = QAR_RESULT_REFUSED_PROPERTY;
        } else if (!deploy::fitsQuoted(m_currentAgentInfo->nodeId, node)) {
            QAR_ERROR("ERROR - OS agent node [%s] refused: too long or holds a single quote", node);
            result = QAR_RESULT_FAILURE;
        } else {
            qarcli::copyField(m_currentAgentInfo->nodeId, node);
            result = answer.rc();
        }
    }
    if (result == QAR_RESULT_FAILURE) {
        qarcli::writeMessageCode(pSelectRequest, QAR_MSG_FAILURE);
        *processed = 'Y';
    } else if (result == QAR_RESULT_REFUSED_PROPERTY) {
        deploy::writeKeyCode(pSelectRequest, messageKey, "@S");
        *processed = 'Y';
    }
    QAR_RETURN(result);
}

QAR_CLI_EXPORT int processGetAgentManagedSystemInfoQuery(const char *responseText,
                                                         char **pSelectRequest, char *sendSoapReq,
                                                         char *processed) {
    (void)sendSoapReq;
    QAR_TRACE_FUNCTION();
    QAR_DETAIL("SOAP RESPONSE = [%s]", deploy::text(responseText));
    AgentInfo &info = *m_currentAgentInfo;
    int result = 0;
    {
        qarcli::ParsedAnswer answer(responseText, deploy::kAgColumns);
        const qarcli::AnswerRead read = QAR_READ_ANSWER(answer, "NO AGENT RETURNED");
        // A parser failure is reported as no agent, too.
        if (read == qarcli::AnswerRead::kParserFailed) QAR_ERROR("NO AGENT RETURNED");
        if (read != qarcli::AnswerRead::kRows ||
            !deploy::storeFirstRow(info.managedSystemName, "node", answer.value(0, deploy::kAgNode),
                                   answer.value(0, deploy::kAgOnline),
                                   answer.value(0, deploy::kAgVersion), QAR_TRACE_ARGS)) {
            result = QAR_RESULT_REFUSED_SYSTEM;
        }
    }
    if (result != 0) {
        qarcli::writeMessageCode(pSelectRequest, QAR_FAMILY_MSG_NO_AGENT, info.productCode,
                                 QAR_MSG_PARAM_TAIL);
        *processed = 'Y';
    }
    QAR_RETURN(result);
}

QAR_CLI_EXPORT int processGetSystemsManagedByAgent(const char *responseText, char **pSelectRequest,
                                                   char *sendSoapReq, char *processed) {
    (void)pSelectRequest;
    (void)sendSoapReq;
    (void)processed;
    QAR_TRACE_FUNCTION();
    QAR_DETAIL("GET_SYSTEMS_MANAGED_BY_AGENT QUERY RESPONSE = [%s]", deploy::text(responseText));
    AgentInfo &info = *m_currentAgentInfo;
    const char *name = info.managedSystemName;
    QAR_DETAIL("msn = [%s]", name);
    qarcli::copyField(info.managedSystemList, name);  // the list starts afresh
    std::size_t length = std::strlen(info.managedSystemList);
    QAR_DETAIL("appending managed system [%s]", info.managedSystemList);
    {
        qarcli::ParsedAnswer answer(responseText, 1);
        if (answer.rc() != 0)
            QAR_DETAIL("parseSoapResponseIntoArray failed, retCode = [%d]", answer.rc());
        for (int row = 0; row < answer.rows(); ++row) {
            const char *node = answer.value(row, 0);
            // Only whole names enter the list; the first that does not fit ends it.
            if (!deploy::appendToList(info, length, node)) {
                QAR_ERROR("ERROR - managed system list full: [%s] and %d later systems left out",
                          node, answer.rows() - row - 1);
                break;
            }
            QAR_DETAIL("appending managed system [%s]", node);
        }
        if (answer.rows() > 0)
            QAR_DETAIL("managed system list for [%s] = [%s]", name, info.managedSystemList);
        else
            QAR_DETAIL("No managed systems returned for [%s]", name);
    }
    QAR_RETURN(0);
}

// ---- Option values as string lists -----------------------------------------------------

QAR_CLI_EXPORT void getCmdLineArgsArray(int argc, char **argv, QAR::Array<QAR::String> *options,
                                        QAR::Array<QAR::String> *values, char upperCase) {
    if (!options || !values) return;
    auto isOption = [options](const char *argument) {
        for (unsigned i = 0; i < options->getSize(); ++i) {
            const QAR::CharStar option = (*options)[i].c_str();
            if (strcasecmp(argument, option) == 0) return true;
        }
        return false;
    };
    int first = 0, count = 0;
    if (!qarcli::findOptionValues(argc, argv, isOption, &first, &count)) return;
    for (int n = 0; n < count; ++n) {
        QAR::String value(argv[first + n]);
        if (upperCase == 1) value.toUpper();
        values->append(value);
    }
}

// ---- Prompts ---------------------------------------------------------------------------

namespace {
namespace prompt {

// Blanks around an answer; a carriage return before the line feed is one too.
bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\r'; }

// What a line's text, blanks around it removed, answers.
qarcli::AnswerLine::Kind kindOf(const char *answer) {
    if (strcasecmp(answer, "y") == 0 || strcasecmp(answer, "yes") == 0)
        return qarcli::AnswerLine::kYes;
    if (strcasecmp(answer, "n") == 0 || strcasecmp(answer, "no") == 0)
        return qarcli::AnswerLine::kNo;
    return qarcli::AnswerLine::kOther;
}

}  // namespace prompt
}  // namespace

qarcli::AnswerLine qarcli::readAnswerLine(std::size_t *budget) {
    AnswerLine line;
    if (*budget == 0) return line;
    int c = std::getchar();
    if (c == EOF) return line;
    line.first = static_cast<char>(c);
    char answer[4] = "";  // the longest answer, "yes", and its NUL
    std::size_t length = 0;
    bool text = false;        // a character other than a carriage return
    bool tooMuch = false;     // more than one answer and the blanks around it
    bool blankAfter = false;  // a blank after the answer's first character
    for (; c != EOF && c != '\n'; c = std::getchar()) {
        --*budget;
        if (c != '\r') text = true;
        if (prompt::isBlank(c)) {
            blankAfter = length > 0;
        } else if (blankAfter || c == '\0' || length + 1 >= sizeof answer) {
            // A NUL byte is no part of an answer: "y" and a NUL is no "y".
            tooMuch = true;
        } else {
            answer[length++] = static_cast<char>(c);
        }
        if (*budget == 0) {
            tooMuch = true;  // cut short: what the line goes on to say is unknown
            break;
        }
    }
    if (c == '\n') --*budget;
    if (!text) {
        line.kind = AnswerLine::kEmpty;
    } else if (tooMuch || length == 0) {
        line.kind = AnswerLine::kOther;
    } else {
        line.kind = prompt::kindOf(answer);
    }
    return line;
}

// The caller has shown its prompt; every refused line (an empty one too) repeats the
// caller's message once, with the line's first character. End of input answers no, and
// so does the question that read kMaxRefusedAnswers refused lines or kMaxAnswerBytes.
QAR_CLI_EXPORT char confirmCommandExection(const char *messageKey, const char *messageFile) {
    QAR_TRACE_FUNCTION();
    QAR_DETAIL("Message key: [%s] Message File [%s]", deploy::text(messageKey),
               deploy::text(messageFile));
    const int answer = qarcli::readAnswer([&](const qarcli::AnswerLine &line) {
        const char echo[2] = {line.first, '\0'};
        displayOneParamMessage(echo, messageKey, messageFile, 0);
    });
    QAR_RETURN(answer);
}

// ==== end of section B ==================================================================
