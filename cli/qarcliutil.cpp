// qarcliutil.cpp - the deploy command family's shared utility unit.
//
// Exports (see qarcli.h): command-line extraction (getCmdLineArgs, getCmdLineArgsArray),
// the agent information record (initAgentInfoStruct), node-status request builders and
// their answer handlers, values arrays (deleteValuesArray, doesEntityExist), message
// display, secret encryption (encryptString, decryptString) and the prompt
// confirmCommandExection.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "qarcli.h"
#include "qarcry.h"
#include "zclhost.h"

// ==== Section A: extraction, record, values arrays, display, encryption ================

// ==== end of section A ==================================================================

// ==== Section B: request builders, answer handlers, option lists, prompt ================
//
// Node-status requests and their answers. A request is composed whole in a
// qarcli::RequestText and placed in the host's buffer only when it fits; a value that
// would stand between single quotes and holds one is never inserted. Such a request is
// not composed: the buffer holds "099E@S", no send flag is raised and the query type is
// left as it was (builders that return a result return 8 and raise `processed`).
//
// Values taken from an answer are stored only when every value of the row fits its
// record field (and, where a request reads the field, holds no quote); otherwise the
// answer counts as unreadable and the record keeps what it held.
//
//   if (setupGetManagedSystemInfoQuery(pSelectRequest, sendSoapReq, processed) == 0) ...
//   // next call, query type 1:
//   rc = processGetManagedSystemInfoQuery(responseText, pSelectRequest, sendSoapReq,
//                                         processed);   // leaves GET_MANAGED_OS_INFO

namespace {
namespace deploy {

const char kFailureCode[] = "099E@S";
const char kNotAuthorizedCode[] = "001E@S";
const char kOsAgentProducts[] = "QW,HV,RD";  // the three kinds of OS agent
const char kNmOpen[] = "&lt;NM&gt;";         // the host-name markers inside a request
const char kNmClose[] = "&lt;/NM&gt;";

// Columns of the answers, in the order their requests select them.
enum ManagedSystemColumn { kMsProduct, kMsHostaddr, kMsOnline, kMsVersion, kMsReserved, kMsColumns };
enum AgentColumn { kAgNode, kAgOnline, kAgVersion, kAgColumns };

// A text for a trace line or a comparison: never null.
const char *text(const char *value) { return value ? value : ""; }

// Value `column` of the first row; the parser may leave an element null.
const char *firstRow(char **values, int column) { return text(values[column]); }

// True when `value` may be stored in `field` and later stand between single quotes.
template <std::size_t N>
bool fitsQuoted(const char (&field)[N], const char *value) {
    (void)field;
    return value && std::strlen(value) < N && !qarcli::holdsQuote(value);
}

template <std::size_t N>
bool fits(const char (&field)[N], const char *value) {
    (void)field;
    return value && std::strlen(value) < N;
}

// Obtains the values array of an answer (row count and pointer cleared first).
struct ValuesArray {
    explicit ValuesArray(const char *response, int columnCount) : columns(columnCount) {
        result = parseSoapResponseIntoArray(response, &rows, columns, &values);
    }
    // Releases what the parser handed over, rows x columns elements.
    void release() {
        if (values) deleteValuesArray(values, rows * columns);
        values = nullptr;
    }
    bool hasRows() const { return rows > 0 && values; }
    int columns;
    int rows = 0;
    char **values = nullptr;
    int result = 0;
};

// The first character of an online value, NUL for the empty text.
char onlineFlag(const char *value) { return text(value)[0]; }

// Writes `key` + `separator` + `param` + `tail` as a message code.
void writeKeyCode(char **pSelectRequest, const char *key, const char *separator,
                  const char *param = "", const char *tail = "") {
    const std::string head = std::string(text(key)) + separator;
    qarcli::writeMessageCode(pSelectRequest, head.c_str(), param, tail);
}

// Adds the product condition for a comma-separated list of codes; empty pieces are
// skipped and no piece adds nothing. False when a piece holds a quote.
bool addProductCondition(qarcli::RequestText &request, const char *productCodes) {
    const std::string list = text(productCodes);
    if (qarcli::holdsQuote(list.c_str())) return false;
    bool first = true;
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        if (comma > at) {
            request.add(first ? " AND (PRODUCT = '" : " OR PRODUCT = '")
                .add(list.substr(at, comma - at))
                .add("'");
            first = false;
        }
        at = comma + 1;
    }
    if (!first) request.add(")");
    return true;
}

// appendProductTypesQuery's work, traced under its name: false (with "099E@S" in the
// buffer) when the list holds a quote or the condition does not fit behind the request.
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
    qarcli::writeMessageCode(pSelectRequest, kFailureCode);
    return false;
}

// Places a composed request; false (with "099E@S" in the buffer) when it does not fit.
bool placeRequest(const qarcli::RequestText &request, char **pSelectRequest) {
    if (request.writeTo(pSelectRequest)) return true;
    qarcli::writeMessageCode(pSelectRequest, kFailureCode);
    return false;
}

bool userAuthorized() { return (getUserAuthorization() & 0xFF) != 0; }

}  // namespace deploy
}  // namespace

// ---- Request builders ------------------------------------------------------------------

QAR_CLI_EXPORT void createDeployTableQuery(char **pSelectRequest, const char *commandText) {
    QAR_TRACE_FUNCTION();
    const AgentInfo &info = *m_currentAgentInfo;
    if (qarcli::holdsQuote(info.managedSystemName) || qarcli::holdsQuote(info.nodeId) ||
        qarcli::holdsQuote(info.productCode)) {
        QAR_ERROR("ERROR - deploy request not composed: a record value holds a single quote");
        qarcli::writeMessageCode(pSelectRequest, deploy::kFailureCode);
        return;
    }
    qarcli::RequestText request;
    request.add("SELECT RETVAL, RETMSGID, RETMSGPARM FROM QAR.QARDPLY WHERE ")
        .add("TARGETMSN = '")
        .add(info.managedSystemName)
        .add("' AND NODEID = '")
        .add(info.nodeId)
        .add("' AND PRODUCT = '")
        .add(info.productCode)
        .add("' AND COMMAND = ")
        .add(commandText);
    if (!deploy::placeRequest(request, pSelectRequest))
        QAR_ERROR("ERROR - deploy request does not fit the request buffer");
}

QAR_CLI_EXPORT int setupGetNodeHostnameQuery(char **pSelectRequest, char *sendSoapReq,
                                             char *processed) {
    QAR_TRACE_FUNCTION();
    int result = 0;
    const char *nodeId = m_currentAgentInfo->nodeId;
    if (!deploy::userAuthorized()) {
        qarcli::writeMessageCode(pSelectRequest, deploy::kNotAuthorizedCode);
        *processed = 'Y';
        result = 2;
    } else if (qarcli::holdsQuote(nodeId)) {
        QAR_ERROR("ERROR - node ID [%s] holds a single quote", nodeId);
        qarcli::writeMessageCode(pSelectRequest, deploy::kFailureCode);
        *processed = 'Y';
        result = 8;
    } else {
        qarcli::RequestText request;
        request.add("SELECT HOSTADDR FROM Z9SRV.INODESTS").add(" WHERE NODE='").add(nodeId).add("'");
        if (deploy::placeRequest(request, pSelectRequest) &&
            deploy::appendProductCondition(deploy::kOsAgentProducts, pSelectRequest)) {
            m_currentQueryType = 4;
            *sendSoapReq = 'Y';
        } else {
            QAR_ERROR("ERROR - GET_NODE_HOSTNAME request does not fit the request buffer");
            *processed = 'Y';
            result = 8;
        }
    }
    QAR_DETAIL("GET_NODE_HOSTNAME QUERY = [%s]", deploy::text(*pSelectRequest));
    QAR_RETURN(result);
}

QAR_CLI_EXPORT int setupGetManagedSystemInfoQuery(char **pSelectRequest, char *sendSoapReq,
                                                  char *processed) {
    QAR_TRACE_FUNCTION();
    const char *name = m_currentAgentInfo->managedSystemName;
    if (!deploy::userAuthorized()) {
        qarcli::writeMessageCode(pSelectRequest, deploy::kNotAuthorizedCode);
        *processed = 'Y';
        QAR_RETURN(2);
    }
    if (qarcli::holdsQuote(name)) {
        QAR_ERROR("ERROR - managed system name [%s] holds a single quote", name);
        qarcli::writeMessageCode(pSelectRequest, deploy::kFailureCode);
        *processed = 'Y';
        QAR_RETURN(8);
    }
    qarcli::RequestText request;
    request.add("SELECT PRODUCT, HOSTADDR, Z9ONLINE, VERSION, RESERVED FROM Z9SRV.INODESTS")
        .add(" WHERE NODE='")
        .add(name)
        .add("'");
    if (!deploy::placeRequest(request, pSelectRequest)) {
        QAR_ERROR("ERROR - GET_MANAGED_SYSTEM_INFO request does not fit the request buffer");
        *processed = 'Y';
        QAR_RETURN(8);
    }
    m_currentQueryType = 1;
    *sendSoapReq = 'Y';
    QAR_RETURN(0);
}

QAR_CLI_EXPORT void setupGetAgentManagedSystemInfoQuery(char **pSelectRequest,
                                                        char *sendSoapReq) {
    QAR_TRACE_FUNCTION();
    const AgentInfo &info = *m_currentAgentInfo;
    if (qarcli::holdsQuote(info.hostName) || qarcli::holdsQuote(info.productCode)) {
        QAR_ERROR("ERROR - GET_AGENT_MANAGED_SYSTEM_INFO not composed: host name [%s] or "
                  "product code [%s] holds a single quote",
                  info.hostName, info.productCode);
        qarcli::writeMessageCode(pSelectRequest, deploy::kFailureCode);
        return;
    }
    QAR::String product(info.productCode);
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
    if (!deploy::placeRequest(request, pSelectRequest)) {
        QAR_ERROR("ERROR - GET_AGENT_MANAGED_SYSTEM_INFO request does not fit the request buffer");
        return;
    }
    m_currentQueryType = 6;
    QAR_DETAIL("GET_AGENT_MANAGED_SYSTEM_INFO QUERY = [%s]", *pSelectRequest);
    *sendSoapReq = 'Y';
}

QAR_CLI_EXPORT void setupGetSystemsManagedByAgent(char **pSelectRequest, char *sendSoapReq,
                                                  const char *nodeName) {
    QAR_TRACE_FUNCTION();
    if (qarcli::holdsQuote(nodeName)) {
        QAR_ERROR("ERROR - node name [%s] holds a single quote", nodeName);
        qarcli::writeMessageCode(pSelectRequest, deploy::kFailureCode);
        return;
    }
    qarcli::RequestText request;
    request.add("SELECT NODE FROM Z9SRV.INODESTS")
        .add(" WHERE THRUNODE='")
        .add(deploy::text(nodeName))
        .add("'");
    if (!deploy::placeRequest(request, pSelectRequest)) {
        QAR_ERROR("ERROR - GET_SYSTEMS_MANAGED_BY_AGENT request does not fit the request buffer");
        return;
    }
    m_currentQueryType = 7;
    *sendSoapReq = 'Y';
}

QAR_CLI_EXPORT void appendProductTypesQuery(const char *productCodes, char **pSelectRequest) {
    deploy::appendProductCondition(productCodes, pSelectRequest);
}

// ---- Answer handlers -------------------------------------------------------------------

QAR_CLI_EXPORT int getHostnameFromHostaddrResponse(const char *hostaddr, char **hostName) {
    QAR_TRACE_FUNCTION();
    QAR_DETAIL("hostaddr string = [%s]", deploy::text(hostaddr));
    const QAR::String address(hostaddr);
    // Both markers are searched from the start; a missing one reads as -1.
    const int start = static_cast<int>(address.find("<NM>", 0));
    const int end = static_cast<int>(address.find("</NM>", 0));
    if (start >= 0 && end > start && end - start >= 4) {
        const QAR::String name = address.substr(start + 4, end - start - 4);
        const QAR::CharStar nameText = name.c_str();
        char *copy = strdup(nameText);
        if (copy) {
            *hostName = copy;
            // The caller gets the text in any case; the record only a usable one.
            if (!deploy::fitsQuoted(m_currentAgentInfo->hostName, copy))
                QAR_ERROR("ERROR - host name [%s] not stored: too long or holds a single quote",
                          copy);
            else
                qarcli::copyField(m_currentAgentInfo->hostName, copy);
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
        result = 9;
    } else if (!hostName) {
        deploy::ValuesArray answer(responseText, 1);
        if (answer.result != 0) {
            QAR_ERROR("parseSoapResponseIntoArray failed, retCode = [%d]", answer.result);
        } else if (!answer.hasRows()) {
            QAR_ERROR("parseSoapResponseIntoArray returned 0 rows");
        } else {
            getHostnameFromHostaddrResponse(deploy::firstRow(answer.values, 0), &hostName);
            if (!hostName) {
                QAR_ERROR("parsed host name returned NULL");
                *processed = 'Y';
            }
        }
        if (answer.result == 0) answer.release();
    }
    if (result == 0 && hostName) {
        if (deploy::fitsQuoted(info.hostName, hostName)) {
            qarcli::copyField(info.hostName, hostName);
        } else {
            QAR_ERROR("ERROR - host name [%s] refused: too long or holds a single quote",
                      hostName);
            result = 9;
        }
    } else if (result == 0) {
        QAR_DETAIL("hostname returned NULL");
        result = 8;
    }
    std::free(hostName);
    if (result != 0) {
        deploy::writeKeyCode(pSelectRequest, messageKey, "@S@2@", info.nodeId, "@HP");
        *processed = 'Y';
    }
    QAR_RETURN(result);
}

QAR_CLI_EXPORT int processGetManagedSystemInfoQuery(const char *responseText,
                                                    char **pSelectRequest, char *sendSoapReq,
                                                    char *processed) {
    QAR_TRACE_FUNCTION();
    QAR_DETAIL("GET_MANAGED_SYSTEM_INFO QUERY RESPONSE = [%s]", deploy::text(responseText));
    AgentInfo &info = *m_currentAgentInfo;
    deploy::ValuesArray answer(responseText, deploy::kMsColumns);
    if (answer.result != 0 || !answer.hasRows()) {
        if (answer.result != 0) {
            QAR_ERROR("parseSoapResponseIntoArray failed, retCode = [%d]", answer.result);
        } else {
            QAR_ERROR("parseSoapResponseIntoArray returned 0 rows");
            answer.release();
        }
        qarcli::writeMessageCode(pSelectRequest, "005E@S@2@", info.managedSystemName, "@HP");
        *processed = 'Y';
        QAR_RETURN(9);
    }
    const char *product = deploy::firstRow(answer.values, deploy::kMsProduct);
    const char *version = deploy::firstRow(answer.values, deploy::kMsVersion);
    if (!deploy::fitsQuoted(info.productCode, product) || !deploy::fits(info.version, version)) {
        QAR_ERROR("ERROR - answer refused: product [%s] or version [%s] does not fit the record "
                  "or holds a single quote",
                  product, version);
        answer.release();
        qarcli::writeMessageCode(pSelectRequest, "005E@S@2@", info.managedSystemName, "@HP");
        *processed = 'Y';
        QAR_RETURN(9);
    }
    qarcli::copyField(info.productCode, product);
    info.onlineFlag = deploy::onlineFlag(answer.values[deploy::kMsOnline]);
    qarcli::copyField(info.version, version);

    char *hostName = nullptr;
    parseChildValueFromSoapResponse("HOSTADDR", "NM", responseText, &hostName);
    if (!hostName)
        getHostnameFromHostaddrResponse(deploy::firstRow(answer.values, deploy::kMsHostaddr),
                                        &hostName);
    if (hostName && !deploy::fitsQuoted(info.hostName, hostName)) {
        QAR_ERROR("ERROR - host name [%s] refused: too long or holds a single quote", hostName);
        std::free(hostName);
        hostName = nullptr;
    }
    int result = 0;
    if (!hostName) {
        QAR_DETAIL("hostname returned NULL");
        result = 8;
    } else {
        qarcli::copyField(info.hostName, hostName);
        std::free(hostName);
        qarcli::RequestText request;
        request.add("SELECT NODE FROM Z9SRV.INODESTS WHERE HOSTADDR LIKE '*")
            .add(deploy::kNmOpen)
            .add(info.hostName)
            .add(deploy::kNmClose)
            .add("*'");
        if (deploy::placeRequest(request, pSelectRequest) &&
            deploy::appendProductCondition(deploy::kOsAgentProducts, pSelectRequest)) {
            m_currentQueryType = 2;
            *sendSoapReq = 'Y';
            QAR_DETAIL("GET_MANAGED_OS_INFO QUERY = [%s]", *pSelectRequest);
        } else {
            QAR_ERROR("ERROR - GET_MANAGED_OS_INFO request does not fit the request buffer");
            result = 8;
        }
    }
    if (result != 0) {
        qarcli::writeMessageCode(pSelectRequest, deploy::kFailureCode);
        *processed = 'Y';
    }
    answer.release();
    QAR_RETURN(result);
}

QAR_CLI_EXPORT int isManagedSystemOnline(const char *responseText, int *online, int columnCount,
                                         int onlineColumn) {
    QAR_TRACE_FUNCTION();
    QAR_DETAIL("SOAP RESPONSE = [%s]", deploy::text(responseText));
    *online = 0;
    if (onlineColumn < 0 || onlineColumn >= columnCount) {
        QAR_ERROR("ERROR - online column [%d] outside the [%d] columns of the answer",
                  onlineColumn, columnCount);
        QAR_RETURN(8);
    }
    deploy::ValuesArray answer(responseText, columnCount);
    if (answer.result != 0) {
        QAR_ERROR("parseSoapResponseIntoArray failed, retCode = [%d]", answer.result);
        QAR_RETURN(8);
    }
    if (!answer.hasRows()) {
        QAR_ERROR("NO SYSTEMS RETURNED");
        answer.release();
        QAR_RETURN(8);
    }
    *online = deploy::firstRow(answer.values, onlineColumn)[0] == 'Y' ? 1 : 0;
    answer.release();
    QAR_RETURN(0);
}

QAR_CLI_EXPORT int processGetManagedOSInfoQuery(const char *responseText, char **pSelectRequest,
                                                char *sendSoapReq, char *processed,
                                                const char *messageKey) {
    (void)sendSoapReq;
    QAR_TRACE_FUNCTION();
    QAR_DETAIL("SOAP RESPONSE = [%s]", deploy::text(responseText));
    deploy::ValuesArray answer(responseText, 1);
    // The parser's 5 (a Body without Result) counts as an answer without rows.
    if (answer.result != 0 && answer.result != 5) {
        QAR_ERROR("parseSoapResponseIntoArray failed, retCode = [%d]", answer.result);
        qarcli::writeMessageCode(pSelectRequest, deploy::kFailureCode);
        *processed = 'Y';
        QAR_RETURN(8);
    }
    if (!answer.hasRows()) {
        QAR_ERROR("NO OS AGENT RETURNED");
        answer.release();
        deploy::writeKeyCode(pSelectRequest, messageKey, "@S");
        *processed = 'Y';
        QAR_RETURN(6);
    }
    const char *node = deploy::firstRow(answer.values, 0);
    if (!deploy::fitsQuoted(m_currentAgentInfo->nodeId, node)) {
        QAR_ERROR("ERROR - OS agent node [%s] refused: too long or holds a single quote", node);
        answer.release();
        qarcli::writeMessageCode(pSelectRequest, deploy::kFailureCode);
        *processed = 'Y';
        QAR_RETURN(8);
    }
    qarcli::copyField(m_currentAgentInfo->nodeId, node);
    answer.release();
    QAR_RETURN(answer.result);
}

QAR_CLI_EXPORT int processGetAgentManagedSystemInfoQuery(const char *responseText,
                                                         char **pSelectRequest,
                                                         char *sendSoapReq, char *processed) {
    (void)sendSoapReq;
    QAR_TRACE_FUNCTION();
    QAR_DETAIL("SOAP RESPONSE = [%s]", deploy::text(responseText));
    AgentInfo &info = *m_currentAgentInfo;
    deploy::ValuesArray answer(responseText, deploy::kAgColumns);
    bool usable = false;
    if (answer.result != 0) {
        QAR_ERROR("parseSoapResponseIntoArray failed, retCode = [%d]", answer.result);
        QAR_ERROR("NO AGENT RETURNED");
    } else if (!answer.hasRows()) {
        QAR_ERROR("NO AGENT RETURNED");
    } else {
        const char *node = deploy::firstRow(answer.values, deploy::kAgNode);
        const char *version = deploy::firstRow(answer.values, deploy::kAgVersion);
        usable = deploy::fitsQuoted(info.managedSystemName, node) &&
                 deploy::fits(info.version, version);
        if (usable) {
            qarcli::copyField(info.managedSystemName, node);
            info.onlineFlag = deploy::onlineFlag(answer.values[deploy::kAgOnline]);
            qarcli::copyField(info.version, version);
        } else {
            QAR_ERROR("ERROR - answer refused: node [%s] or version [%s] does not fit the record "
                      "or holds a single quote",
                      node, version);
        }
    }
    if (answer.result == 0) answer.release();
    if (!usable) {
        qarcli::writeMessageCode(pSelectRequest, "013E@S@2@", info.productCode, "@HP");
        *processed = 'Y';
        QAR_RETURN(9);
    }
    QAR_RETURN(0);
}

QAR_CLI_EXPORT int processGetSystemsManagedByAgent(const char *responseText,
                                                   char **pSelectRequest, char *sendSoapReq,
                                                   char *processed) {
    (void)pSelectRequest;
    (void)sendSoapReq;
    (void)processed;
    QAR_TRACE_FUNCTION();
    QAR_DETAIL("GET_SYSTEMS_MANAGED_BY_AGENT QUERY RESPONSE = [%s]", deploy::text(responseText));
    AgentInfo &info = *m_currentAgentInfo;
    const char *name = info.managedSystemName;
    QAR_DETAIL("msn = [%s]", name);
    char *list = info.managedSystemList;
    const std::size_t capacity = sizeof(info.managedSystemList) - 1;
    std::size_t length = strnlen(name, sizeof(info.managedSystemName) - 1);
    std::memcpy(list, name, length);
    list[length] = '\0';
    QAR_DETAIL("appending managed system [%s]", list);

    deploy::ValuesArray answer(responseText, 1);
    if (answer.result != 0) {
        QAR_DETAIL("parseSoapResponseIntoArray failed, retCode = [%d]", answer.result);
        QAR_DETAIL("No managed systems returned for [%s]", name);
        QAR_RETURN(0);
    }
    for (int row = 0; row < answer.rows && answer.values; ++row) {
        const char *node = deploy::firstRow(answer.values, row);
        const std::size_t nodeLength = std::strlen(node);
        // Only whole names enter the list; the first that does not fit ends it.
        if (length + 2 + nodeLength > capacity) {
            QAR_ERROR("ERROR - managed system list full: [%s] and %d later systems left out",
                      node, answer.rows - row - 1);
            break;
        }
        QAR_DETAIL("appending managed system [%s]", node);
        std::memcpy(list + length, ", ", 2);
        std::memcpy(list + length + 2, node, nodeLength + 1);
        length += 2 + nodeLength;
    }
    if (answer.hasRows()) {
        QAR_DETAIL("managed system list for [%s] = [%s]", name, list);
    } else {
        QAR_DETAIL("No managed systems returned for [%s]", name);
    }
    answer.release();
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

// ---- Prompt ----------------------------------------------------------------------------

QAR_CLI_EXPORT char confirmCommandExection(const char *messageKey, const char *messageFile) {
    QAR_TRACE_FUNCTION();
    int c = std::getchar();
    QAR_DETAIL("Message key: [%s] Message File [%s]", deploy::text(messageKey),
               deploy::text(messageFile));
    // The caller's message is repeated for every other character; at the end of the
    // input (or on a read error) there is no answer, which counts as no.
    int answer;
    while ((answer = qarcli::confirmationAnswer(c)) < 0 && c != EOF) {
        std::fflush(stdin);
        const char echo[2] = {static_cast<char>(c), '\0'};
        displayOneParamMessage(echo, messageKey, messageFile, 0);
        c = std::getchar();
    }
    if (answer < 0) answer = 0;
    QAR_RETURN(answer);
}

// ==== end of section B ==================================================================
