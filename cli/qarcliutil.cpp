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

const char kFailureCode[] = "099E@S";
const char kNotAuthorizedCode[] = "001E@S";
const char kOsAgentProducts[] = "QW,HV,RD";  // the three kinds of OS agent
const char kNmOpen[] = "&lt;NM&gt;";         // the host-name markers inside a request
const char kNmClose[] = "&lt;/NM&gt;";
const int kParseNoResult = 5;  // the parser's "Body without Result", read like a success

// Columns of the answers, in the order their requests select them.
enum ManagedSystemColumn { kMsProduct, kMsHostaddr, kMsOnline, kMsVersion, kMsColumns = 5 };
enum AgentColumn { kAgNode, kAgOnline, kAgVersion, kAgColumns };

// A text for a trace line or a request piece: never null.
const char *text(const char *value) { return value ? value : ""; }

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

// Writes `key` + `separator` + `param` + `tail` as a message code.
void writeKeyCode(char **pSelectRequest, const char *key, const char *separator,
                  const char *param = "", const char *tail = "") {
    const std::string head = std::string(text(key)) + separator;
    qarcli::writeMessageCode(pSelectRequest, head.c_str(), param, tail);
}

// Adds the product condition for a comma-separated list of codes; empty pieces are
// skipped and a list without pieces adds nothing. False when the list holds a quote.
bool addProductCondition(qarcli::RequestText &request, const char *productCodes) {
    const std::string list = text(productCodes);
    if (qarcli::holdsQuote(list.c_str())) return false;
    bool first = true;
    for (std::size_t at = 0; at <= list.size();) {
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
    qarcli::writeMessageCode(pSelectRequest, kFailureCode);
    return false;
}

// Places `request` and, when `products` is given, its product condition behind it.
// False, with "099E@S" in the buffer and an error line naming `label`, when it does not fit.
bool placeRequest(const qarcli::RequestText &request, const char *products,
                  char **pSelectRequest, const char *label, QAR_TRACE_PARAMS) {
    if (request.writeTo(pSelectRequest)) {
        if (!products || appendProductCondition(products, pSelectRequest)) return true;
    } else {
        qarcli::writeMessageCode(pSelectRequest, kFailureCode);
    }
    QAR_ERROR("ERROR - %s request does not fit the request buffer", label);
    return false;
}

// Refuses a request whose quoted value holds a quote: true, with "099E@S" and an error line.
bool refusedForQuote(const char *value, const char *what, char **pSelectRequest,
                     QAR_TRACE_PARAMS) {
    if (!qarcli::holdsQuote(value)) return false;
    QAR_ERROR("ERROR - request not composed: %s [%s] holds a single quote", what, value);
    qarcli::writeMessageCode(pSelectRequest, kFailureCode);
    return true;
}

bool userAuthorized() { return (getUserAuthorization() & 0xFF) != 0; }

// The host name of a managed-system answer: the NM child of its HOSTADDR, else the one
// in the first row's HOSTADDR text. Null when there is none or it is unusable (too long,
// or holding a quote). The caller frees the text.
char *managedSystemHostName(const char *responseText, const char *hostaddr,
                            QAR_TRACE_PARAMS) {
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
int composeManagedOsInfo(const char *responseText, const char *hostaddr,
                         char **pSelectRequest, char *sendSoapReq, QAR_TRACE_PARAMS) {
    char *hostName = managedSystemHostName(responseText, hostaddr, QAR_TRACE_ARGS);
    if (!hostName) {
        QAR_DETAIL("hostname returned NULL");
        return 8;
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
        return 8;
    m_currentQueryType = 2;
    *sendSoapReq = 'Y';
    QAR_DETAIL("GET_MANAGED_OS_INFO QUERY = [%s]", *pSelectRequest);
    return 0;
}

// The host name for GET_NODE_HOSTNAME's answer when the NM child gave none: from the
// first row's HOSTADDR text; null, with the reason traced, when there is none.
char *nodeHostNameFromRows(const char *responseText, char *processed, QAR_TRACE_PARAMS) {
    char *hostName = nullptr;
    qarcli::ParsedAnswer answer(responseText, 1);
    if (answer.rc() != 0) {
        QAR_ERROR("parseSoapResponseIntoArray failed, retCode = [%d]", answer.rc());
    } else if (answer.rows() <= 0) {
        QAR_ERROR("parseSoapResponseIntoArray returned 0 rows");
    } else {
        getHostnameFromHostaddrResponse(answer.value(0, 0), &hostName);
        if (!hostName) {
            QAR_ERROR("parsed host name returned NULL");
            *processed = 'Y';
        }
    }
    return hostName;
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
        deploy::refusedForQuote(info.productCode, "product code", pSelectRequest,
                                QAR_TRACE_ARGS))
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
        qarcli::writeMessageCode(pSelectRequest, deploy::kNotAuthorizedCode);
        result = 2;
    } else if (deploy::refusedForQuote(nodeId, "node ID", pSelectRequest, QAR_TRACE_ARGS)) {
        result = 8;
    } else {
        qarcli::RequestText request;
        request.add("SELECT HOSTADDR FROM Z9SRV.INODESTS").add(" WHERE NODE='").add(nodeId).add("'");
        if (deploy::placeRequest(request, deploy::kOsAgentProducts, pSelectRequest,
                                 "GET_NODE_HOSTNAME", QAR_TRACE_ARGS)) {
            m_currentQueryType = 4;
            *sendSoapReq = 'Y';
        } else {
            result = 8;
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
        qarcli::writeMessageCode(pSelectRequest, deploy::kNotAuthorizedCode);
        result = 2;
    } else if (deploy::refusedForQuote(name, "managed system name", pSelectRequest,
                                       QAR_TRACE_ARGS)) {
        result = 8;
    } else {
        qarcli::RequestText request;
        request.add("SELECT PRODUCT, HOSTADDR, Z9ONLINE, VERSION, RESERVED FROM Z9SRV.INODESTS")
            .add(" WHERE NODE='")
            .add(name)
            .add("'");
        if (deploy::placeRequest(request, nullptr, pSelectRequest, "GET_MANAGED_SYSTEM_INFO",
                                 QAR_TRACE_ARGS)) {
            m_currentQueryType = 1;
            *sendSoapReq = 'Y';
        } else {
            result = 8;
        }
    }
    if (result != 0) *processed = 'Y';
    QAR_RETURN(result);
}

QAR_CLI_EXPORT void setupGetAgentManagedSystemInfoQuery(char **pSelectRequest,
                                                        char *sendSoapReq) {
    QAR_TRACE_FUNCTION();
    const AgentInfo &info = *m_currentAgentInfo;
    if (deploy::refusedForQuote(info.hostName, "host name", pSelectRequest, QAR_TRACE_ARGS) ||
        deploy::refusedForQuote(info.productCode, "product code", pSelectRequest,
                                QAR_TRACE_ARGS))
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
    m_currentQueryType = 6;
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
    m_currentQueryType = 7;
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
        result = 9;
    } else {
        if (!hostName) hostName = deploy::nodeHostNameFromRows(responseText, processed,
                                                               QAR_TRACE_ARGS);
        if (!hostName) {
            QAR_DETAIL("hostname returned NULL");
            result = 8;
        } else if (deploy::fitsQuoted(info.hostName, hostName)) {
            qarcli::copyField(info.hostName, hostName);
        } else {
            QAR_ERROR("ERROR - host name [%s] refused: too long or holds a single quote",
                      hostName);
            result = 9;
        }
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
    int result = 0;
    {
        qarcli::ParsedAnswer answer(responseText, deploy::kMsColumns);
        const char *product = answer.value(0, deploy::kMsProduct);
        const char *version = answer.value(0, deploy::kMsVersion);
        if (answer.rc() != 0) {
            QAR_ERROR("parseSoapResponseIntoArray failed, retCode = [%d]", answer.rc());
            result = 9;
        } else if (answer.rows() <= 0) {
            QAR_ERROR("parseSoapResponseIntoArray returned 0 rows");
            result = 9;
        } else if (!deploy::fitsQuoted(info.productCode, product) ||
                   !deploy::fits(info.version, version)) {
            QAR_ERROR("ERROR - answer refused: product [%s] or version [%s] too long for the "
                      "record, or a single quote in the product",
                      product, version);
            result = 9;
        } else {
            // These keep their new values also when no host name is found.
            qarcli::copyField(info.productCode, product);
            info.onlineFlag = answer.value(0, deploy::kMsOnline)[0];
            qarcli::copyField(info.version, version);
            result = deploy::composeManagedOsInfo(responseText,
                                                  answer.value(0, deploy::kMsHostaddr),
                                                  pSelectRequest, sendSoapReq, QAR_TRACE_ARGS);
        }
    }
    if (result == 9) {
        qarcli::writeMessageCode(pSelectRequest, "005E@S@2@", info.managedSystemName, "@HP");
        *processed = 'Y';
    } else if (result == 8) {
        qarcli::writeMessageCode(pSelectRequest, deploy::kFailureCode);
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
        QAR_ERROR("ERROR - online column [%d] outside the [%d] columns of the answer",
                  onlineColumn, columnCount);
        QAR_RETURN(8);
    }
    int result = 0;
    {
        qarcli::ParsedAnswer answer(responseText, columnCount);
        if (answer.rc() != 0) {
            QAR_ERROR("parseSoapResponseIntoArray failed, retCode = [%d]", answer.rc());
            result = 8;
        } else if (answer.rows() <= 0) {
            QAR_ERROR("NO SYSTEMS RETURNED");
            result = 8;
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
        const char *node = answer.value(0, 0);
        if (answer.rc() != 0 && answer.rc() != deploy::kParseNoResult) {
            QAR_ERROR("parseSoapResponseIntoArray failed, retCode = [%d]", answer.rc());
            result = 8;
        } else if (answer.rows() <= 0) {
            QAR_ERROR("NO OS AGENT RETURNED");
            result = 6;
        } else if (!deploy::fitsQuoted(m_currentAgentInfo->nodeId, node)) {
            QAR_ERROR("ERROR - OS agent node [%s] refused: too long or holds a single quote",
                      node);
            result = 8;
        } else {
            qarcli::copyField(m_currentAgentInfo->nodeId, node);
            result = answer.rc();
        }
    }
    if (result == 8) {
        qarcli::writeMessageCode(pSelectRequest, deploy::kFailureCode);
        *processed = 'Y';
    } else if (result == 6) {
        deploy::writeKeyCode(pSelectRequest, messageKey, "@S");
        *processed = 'Y';
    }
    QAR_RETURN(result);
}

QAR_CLI_EXPORT int processGetAgentManagedSystemInfoQuery(const char *responseText,
                                                         char **pSelectRequest,
                                                         char *sendSoapReq, char *processed) {
    (void)sendSoapReq;
    QAR_TRACE_FUNCTION();
    QAR_DETAIL("SOAP RESPONSE = [%s]", deploy::text(responseText));
    AgentInfo &info = *m_currentAgentInfo;
    int result = 0;
    {
        qarcli::ParsedAnswer answer(responseText, deploy::kAgColumns);
        const char *node = answer.value(0, deploy::kAgNode);
        const char *version = answer.value(0, deploy::kAgVersion);
        if (answer.rc() != 0) {
            QAR_ERROR("parseSoapResponseIntoArray failed, retCode = [%d]", answer.rc());
            QAR_ERROR("NO AGENT RETURNED");
            result = 9;
        } else if (answer.rows() <= 0) {
            QAR_ERROR("NO AGENT RETURNED");
            result = 9;
        } else if (!deploy::fitsQuoted(info.managedSystemName, node) ||
                   !deploy::fits(info.version, version)) {
            QAR_ERROR("ERROR - answer refused: node [%s] or version [%s] too long for the "
                      "record, or a single quote in the node",
                      node, version);
            result = 9;
        } else {
            qarcli::copyField(info.managedSystemName, node);
            info.onlineFlag = answer.value(0, deploy::kAgOnline)[0];
            qarcli::copyField(info.version, version);
        }
    }
    if (result != 0) {
        qarcli::writeMessageCode(pSelectRequest, "013E@S@2@", info.productCode, "@HP");
        *processed = 'Y';
    }
    QAR_RETURN(result);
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

// ---- Prompt ----------------------------------------------------------------------------

QAR_CLI_EXPORT char confirmCommandExection(const char *messageKey, const char *messageFile) {
    QAR_TRACE_FUNCTION();
    int c = std::getchar();
    QAR_DETAIL("Message key: [%s] Message File [%s]", deploy::text(messageKey),
               deploy::text(messageFile));
    // The caller's message is repeated for every other character, line ends included.
    // The end of the input (or a read error) leaves no answer, which counts as no.
    int answer;
    while ((answer = qarcli::confirmationAnswer(c)) < 0 && c != EOF) {
        std::fflush(stdin);
        const char echo[2] = {static_cast<char>(c), '\0'};
        displayOneParamMessage(echo, messageKey, messageFile, 0);
        c = std::getchar();
    }
    QAR_RETURN(answer < 0 ? 0 : answer);
}

// ==== end of section B ==================================================================
