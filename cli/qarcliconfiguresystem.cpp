// qarcliconfiguresystem.cpp - the configure-system command.
#include "qarclihelpers.h"

// ==== Section A: command entry, requests, answers, registration, constants ==============
//
// configuresystem does one step of a configuration run per host call:
//   first call     -m NAME -p PROPS [-f]: the product lookup (query type 1), or the end of
//                  the run with "001E@S", "010E@S@1@"+name, "004E@S" or "002E@S";
//   second call    the lookup's answer: the SETCONFIG request (query type 13) for a
//                  standard or a Tessel agent, or a refusal;
//   third call     the deploy answer: "008I@S@1@"+name, or the controller's error.
// Every end of a run, whichever call ends it, goes through one place (endRun), which
// raises `processed` and sets the run state back to its load values, so one load serves
// any number of runs.
//
//   char *buffer = (char *)malloc(ZCL_REQUEST_BUFFER_SIZE);
//   char processed = 'N', send = 'N'; int continuation = 0;
//   configuresystem(argc, argv, &buffer, "", 0, &continuation, &processed, &send);
//   // send == 'Y': send buffer, then call again with continuation = 1 and the answer.
//
// Requests are composed whole and placed only when they fit the host's buffer; a
// managed system name over 64 characters or holding a single quote is refused where it
// enters ("010E@S@1@" + name). Trace lines show password-like texts obscured
// (qarcli::traceSafe).
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qarconfig.h"

// Run state shared with the host and the deploy utility unit, at its load values.
extern "C" {
int m_currentQueryType = 0;
AgentInfo *m_currentAgentInfo = nullptr;
int m_forceFlag = 0;
char **m_paramList = nullptr;
int m_paramCount = 0;
int m_paramListIndex = 0;
}

// The deploy command family's shared constants, built at load in this order.
const QAR::String DEF_MGMTAGENTTYPES("QW,HV,RD");
const QAR::String INSTALL_COMMAND("DEPLOY");
const QAR::String UNINSTALL_COMMAND("UNINSTALL");
const QAR::String UPGRADE_COMMAND("MAINT");
const QAR::String GETCONFIG_COMMAND("GETCONFIG");
const QAR::String SETCONFIG_COMMAND("SETCONFIG");
const QAR::String REMOVEINSTANCE_COMMAND("REMOVEINSTANCE");
const QAR::String START_COMMAND("START");
const QAR::String STOP_COMMAND("STOP");
const QAR::String RESTART_COMMAND("RESTART");
const QAR::String CREATENODE_COMMAND("CREATENODE");
const QAR::String PG_INSTANCE_PROD("TC");
const QAR::String PG_DP_PROD("PG");
const QAR::String PG_INST_PROD("TC");
const QAR::String WINDOWS_HOST_TYPE("WINNT");
const QAR::String PARAM_SEP(",");
const QAR::String YES_VALUE("Y");
const QAR::String NO_VALUE("N");
const QAR::String WIN32_SP_LOCAL_SYSTEM("_WIN32_STARTUP_.LocalSystem");
const QAR::String WIN32_SP_INTERACT_WITH_DESKTOP("_WIN32_STARTUP_.InteractWithDesktop");
const QAR::String WIN32_SP_USERNAME("_WIN32_STARTUP_.Username");
const QAR::String WIN32_SP_PASSWORD("_WIN32_STARTUP_.Password");

namespace {

// Registration: the contents record and its one entry, handed to the host by address.
CNT1_Entry CNT1_entryList[] = {{"configuresystem", configuresystem}};
CNT1_Contents CNT1_contents = {"configuresystem", CNT1_entryList, 1u};
[[maybe_unused, gnu::used]] const CNT1_Header *CNT1_ContentsHeader = &wrxcnt1h;

// The option spellings, read by the scans below and listed in the command descriptor.
char kShortSystemOption[] = "-m";
char kLongSystemOption[] = "--system";
char kShortPropertyOption[] = "-p";
char kLongPropertyOption[] = "--property";
char kShortForceOption[] = "-f";
char kLongForceOption[] = "--force";

// The option table handed to getCmdLineArgs.
char *kPropertyOptions[] = {kShortPropertyOption, kLongPropertyOption};
const int kPropertyOptionCount = 2;

const ZCL_CommandOption kCommandOptions[] = {
    {kShortSystemOption, kLongSystemOption, ZCL_OPTION_ONE_VALUE, "NAME",
     "the managed system, as 'zcl system list' shows it"},
    {kShortPropertyOption, kLongPropertyOption, ZCL_OPTION_VALUE_LIST, "PROPERTY",
     "the properties, all after one -p, up to the next argument that starts with '-'"},
    {kShortForceOption, kLongForceOption, ZCL_OPTION_NO_VALUE, nullptr,
     "do not ask for confirmation"},
};

const char kCommandUsage[] = "configuresystem -m NAME -p PROPERTY [PROPERTY ...] [-f]";
const char kCommandHelp[] =
    "Changes the configuration of the agent of managed system NAME. zcl looks the\n"
    "system up, asks you to confirm, and sends the configuration to the deploy\n"
    "controller, which applies and stores it.\n"
    "\n"
    "Options:\n"
    "  -m, --system NAME          the managed system, as 'zcl system list' shows it\n"
    "  -p, --property PROPERTY..  the properties, all after one -p; they run up to\n"
    "                             the next argument that starts with '-'\n"
    "  -f, --force                do not ask for confirmation\n"
    "  -h, --help                 show this help\n"
    "\n"
    "Properties of a standard agent:\n"
    "  SECTION.ENTRY=VALUE        one entry of a section of the agent's configuration;\n"
    "                             an entry whose name holds \"password\" is encrypted\n"
    "                             before it is sent, and stored encrypted\n"
    "  INSTANCE=NAME              the agent instance the entries belong to\n"
    "\n"
    "Properties of a Tessel agent (products PG and TC), exactly these keys:\n"
    "  PG.CONFIG=VALUE            the configuration (required)\n"
    "  PG.SCRIPT=VALUE            a script to run with it (optional)\n"
    "  PG.RESTART=Y|N             restart the agent afterwards (default N)\n"
    "\n"
    "Management servers (YB, ZN) and OS agents (QW, HV, RD) cannot be configured.\n"
    "A key is exactly SECTION.ENTRY; the value is all the text after the '=' that\n"
    "ends the key. A Tessel agent's values may not hold a single quote. A value given\n"
    "on the command line can be seen by other users of this machine while zcl runs.\n"
    "\n"
    "Examples:\n"
    "  zcl configuresystem -m db1:UD -p INSTANCE=prod DB.Port=5432 DB.Password=s3cret\n"
    "  zcl configuresystem --system db1:UD --property LOG.Level=debug --force\n"
    "  zcl configuresystem -m web1:PG -p PG.CONFIG=/etc/tessel/web.conf PG.SCRIPT=reload.sh "
    "PG.RESTART=Y\n"
    "\n";

}  // namespace

// What the host must know of the command (zclhost.h).
const ZCL_CommandDescriptor zclCommandDescriptor = {
    ZCL_COMMAND_DESCRIPTOR_VERSION,
    "configuresystem",
    QAR_CLI_CATALOG,
    kCommandUsage,
    kCommandHelp,
    kCommandOptions,
    sizeof kCommandOptions / sizeof kCommandOptions[0],
    QAR_QUERY_SETCONFIG,
};

namespace {

namespace command {

const std::size_t kMaxNameLength = sizeof(AgentInfo::managedSystemName) - 1;

// Product classes, tested in this order: a code belongs to a class when its text occurs
// anywhere in the list text (so the empty code is a management server).
enum class ProductClass { kManagementServer, kOsAgent, kTessel, kStandard };
struct ProductClassRow {
    const char *list;
    ProductClass productClass;
};
const ProductClassRow kProductClasses[] = {
    {"YB,ZN", ProductClass::kManagementServer},
    {"QW,HV,RD", ProductClass::kOsAgent},
    {"PG,TC", ProductClass::kTessel},
};

ProductClass classify(const char *productCode) {
    for (const ProductClassRow &row : kProductClasses) {
        if (std::strstr(row.list, productCode)) return row.productClass;
    }
    return ProductClass::kStandard;
}

// The keys a Tessel agent takes, matched exactly.
enum TesselSlot { kTesselConfig, kTesselScript, kTesselRestart, kTesselSlots };
const char *const kTesselKeys[kTesselSlots] = {"PG.CONFIG", "PG.SCRIPT", "PG.RESTART"};

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

const char *textOf(const char *text) { return text ? text : ""; }

// The run's managed system name; "" while no run holds a record.
const char *currentName() {
    return m_currentAgentInfo ? m_currentAgentInfo->managedSystemName : "";
}

// Sets the run state back to its load values and raises `processed`: the one end of
// every run.
void endRun(char *processed) {
    if (processed) *processed = 'Y';
    std::free(m_currentAgentInfo);
    m_currentAgentInfo = nullptr;
    std::free(m_paramList);
    m_paramList = nullptr;
    m_paramCount = 0;
    m_paramListIndex = 0;
    m_forceFlag = 0;
    m_currentQueryType = QAR_QUERY_NONE;
}

// Splits a property text in place into its key and its value: leading '=' are skipped,
// the key runs up to the next '=', and the value is the whole text after the run of '='
// that ends the key ("A.B=x=y" has the value "x=y", "A.B==x" the value "x"). Each is
// null when absent or empty.
void splitProperty(char *text, char **key, char **value) {
    text += std::strspn(text, "=");
    *key = *text ? text : nullptr;
    *value = nullptr;
    char *end = text + std::strcspn(text, "=");
    if (!*end) return;
    *end = '\0';
    char *rest = end + 1 + std::strspn(end + 1, "=");
    if (*rest) *value = rest;
}

// Splits a key in place at runs of '.' (leading ones skipped): the section and the
// entry, each null when absent. False when the key has more than these two pieces.
bool splitKey(char *key, char **section, char **entry) {
    char *rest = nullptr;
    *section = strtok_r(key, ".", &rest);
    *entry = *section ? strtok_r(nullptr, ".", &rest) : nullptr;
    return !*entry || !strtok_r(nullptr, ".", &rest);
}

// A text as a message code shows what the operator typed: control characters written as
// \xNN, the rest as typed.
std::string readableText(const char *text) {
    std::string shown;
    for (const char *p = textOf(text); *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            shown += escape;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

// A property as a message code may echo it: the text, or its key and "***" in place of
// the value when the property is password-like (its key or its value holds a
// password-like name, qarcli::isPasswordLike); readable as readableText gives it.
std::string shownProperty(const char *text) {
    const std::string property = textOf(text);
    if (!qarcli::isPasswordLike(text)) return readableText(property.c_str());
    const std::size_t keyStart = property.find_first_not_of('=');
    const std::size_t keyEnd = property.find('=', keyStart);
    const std::size_t valueStart = property.find_first_not_of('=', keyEnd);
    if (valueStart == std::string::npos) return readableText(property.c_str());  // no value
    return readableText(property.substr(0, valueStart).c_str()) + "***";
}

// Writes a message code that echoes a property (013E, 015E, 018E): `head` and the
// property as shownProperty gives it.
void writePropertyCode(char **pSelectRequest, const char *head, const char *text) {
    qarcli::writeMessageCode(pSelectRequest, head, shownProperty(text).c_str());
}

// A managed system name a request and a message code can carry: at most 64 characters,
// no single quote (also none spelt as a reference), and none of '&', '<', '>' (the
// request travels inside XML, where the server decodes references) and '@' (it
// separates the parameters of a message code).
bool isUsableName(const char *name) {
    return std::strlen(name) <= kMaxNameLength && !qarcli::holdsQuote(name) &&
           !std::strpbrk(name, "&<>@");
}

// Places a composed request and marks it outstanding (`queryType`, send flag); when it
// does not fit the buffer, or could not be composed, "099E@S" and 8 with nothing sent.
int placeRequest(QAR_TRACE_PARAMS, const qarcli::RequestText &request, int queryType,
                 char **pSelectRequest, char *sendSoapReq) {
    if (!request.writeTo(pSelectRequest)) {
        if (request.ok()) {
            QAR_ERROR("ERROR - request of %zu bytes does not fit the request buffer of %d bytes",
                      request.text().size() + 1, ZCL_REQUEST_BUFFER_SIZE);
        } else {
            QAR_ERROR("ERROR - no memory to compose the request");
        }
        qarcli::writeMessageCode(pSelectRequest, QAR_MSG_FAILURE);
        return QAR_RESULT_FAILURE;
    }
    m_currentQueryType = queryType;
    *sendSoapReq = 'Y';
    return 0;
}

// A SETCONFIG request begins with the head both agent kinds share: the deploy table, the
// target and the command. The caller adds its conditions and places it with placeSetconfig.
qarcli::RequestText setconfigHead() {
    qarcli::RequestText request;
    request.add("SELECT RETVAL, RETMSGID, RETMSGPARM FROM QAR.QARDPLY WHERE ")
        .add("TARGETMSN = '")
        .add(currentName())
        .add("' AND COMMAND = ")
        .add("'SETCONFIG'");
    return request;
}

// Places a SETCONFIG request (query type 13) as placeRequest does, once the managed system
// name is known to hold no quote: 8 with "099E@S" otherwise.
int placeSetconfig(QAR_TRACE_PARAMS, const qarcli::RequestText &request, char **pSelectRequest,
                   char *sendSoapReq) {
    if (!m_currentAgentInfo || !isUsableName(currentName())) {
        QAR_ERROR("ERROR - no usable managed system name for the request");
        qarcli::writeMessageCode(pSelectRequest, QAR_MSG_FAILURE);
        return QAR_RESULT_FAILURE;
    }
    return placeRequest(QAR_TRACE_ARGS, request, QAR_QUERY_SETCONFIG, pSelectRequest, sendSoapReq);
}

// ---- first call -------------------------------------------------------------------------

bool isOption(const char *arg, const char *shortName, const char *longName) {
    return strcasecmp(arg, shortName) == 0 || strcasecmp(arg, longName) == 0;
}

bool isPropertyOption(const char *arg) {
    return isOption(arg, kShortPropertyOption, kLongPropertyOption);
}

// Scans -m/--system (the last one named wins; the value is examined in its own turn too)
// and -f/--force. Returns the name argument, or null when none was given.
const char *scanNameAndForce(int argc, char **argv) {
    const char *name = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (!argv[i]) continue;
        if (isOption(argv[i], kShortSystemOption, kLongSystemOption)) {
            if (i + 1 < argc) name = argv[i + 1];
        } else if (isOption(argv[i], kShortForceOption, kLongForceOption)) {
            m_forceFlag = 1;
        }
    }
    return name;
}

int firstCall(QAR_TRACE_PARAMS, int argc, char **argv, char **pSelectRequest, char *sendSoapReq) {
    QAR_DETAIL("cmd line parms:");
    for (int i = 2; i < argc; ++i) QAR_DETAIL("   arg = [%s]", qarcli::traceSafe(argv[i]));

    m_currentAgentInfo = static_cast<AgentInfo *>(std::malloc(sizeof(AgentInfo)));
    const char *name = nullptr;
    if (m_currentAgentInfo) {
        initAgentInfoStruct();
        name = scanNameAndForce(argc, argv);
        if (name && isUsableName(name)) {
            qarcli::copyField(m_currentAgentInfo->managedSystemName, name);
        }
        getCmdLineArgs(argc, argv, kPropertyOptions, kPropertyOptionCount, &m_paramList,
                       &m_paramCount);
    }

    if (!m_currentAgentInfo || !name || !*name) {
        qarcli::writeMessageCode(pSelectRequest, QAR_MSG_NO_SYSTEM_NAME);
        return QAR_RESULT_USAGE;
    }
    if (!isUsableName(name)) {
        QAR_ERROR(
            "ERROR - managed system name is longer than %zu characters or holds a quote, "
            "'&', '<', '>' or '@'",
            kMaxNameLength);
        qarcli::writeMessageCode(pSelectRequest, QAR_MSG_INVALID_SYSTEM_NAME,
                                 readableText(name).c_str());
        return QAR_RESULT_USAGE;
    }
    if (m_paramCount == 0) {
        int first = 0, values = 0;
        // A list that could not be allocated is a failure, not a missing property.
        if (!m_paramList &&
            qarcli::findOptionValues(argc, argv, isPropertyOption, &first, &values) && values > 0) {
            QAR_ERROR("ERROR - no memory for the property list");
            qarcli::writeMessageCode(pSelectRequest, QAR_MSG_FAILURE);
            return QAR_RESULT_FAILURE;
        }
        qarcli::writeMessageCode(pSelectRequest, QAR_MSG_NO_PROPERTY);
        return QAR_RESULT_USAGE;
    }
    if ((getUserAuthorization() & 0xFF) == 0) {
        qarcli::writeMessageCode(pSelectRequest, QAR_MSG_NOT_AUTHORIZED);
        return QAR_RESULT_NOT_AUTHORIZED;
    }
    qarcli::RequestText lookup;
    lookup.add("SELECT PRODUCT FROM Z9SRV.INODESTS")
        .add(" WHERE NODE='")
        .add(currentName())
        .add("'");
    return placeRequest(QAR_TRACE_ARGS, lookup, QAR_QUERY_GET_MANAGED_SYSTEM_INFO, pSelectRequest,
                        sendSoapReq);
}

// ---- continuation calls -----------------------------------------------------------------

int afterProductLookup(QAR_TRACE_PARAMS, const char *responseText, char **pSelectRequest,
                       char *processed, char *sendSoapReq) {
    int result = processGetManagedSystemInfoQueryResponse(responseText, pSelectRequest, processed);
    if (result != 0) return result;
    const char *name = currentName();
    switch (classify(m_currentAgentInfo->productCode)) {
        case ProductClass::kManagementServer:
            QAR_ERROR("msn [%s] is a VDX (cannot be configured)", name);
            qarcli::writeMessageCode(pSelectRequest, QAR_MSG_MANAGEMENT_SERVER, name);
            return QAR_RESULT_REFUSED_SYSTEM;
        case ProductClass::kOsAgent:
            QAR_ERROR("msn [%s] is an OS Agent (cannot be configured)", name);
            qarcli::writeMessageCode(pSelectRequest, QAR_MSG_OS_AGENT, name);
            return QAR_RESULT_REFUSED_SYSTEM;
        case ProductClass::kTessel:
            QAR_DETAIL("msn [%s] is a Tessel Agent", name);
            result = setupTesselAgentConfigQuery(pSelectRequest, sendSoapReq);
            break;
        case ProductClass::kStandard:
            QAR_DETAIL("msn [%s] is a standard agent", name);
            result = setupStandardAgentConfigQuery(pSelectRequest, sendSoapReq);
            break;
    }
    if (result == 0) displayOneParamMessage(name, QAR_MSG_REQUEST_READY, QAR_CLI_CATALOG, 1);
    return result;
}

int afterDeployAnswer(const char *responseText, char **pSelectRequest, char *processed) {
    const int result = processConfigAgentQueryResponse(responseText, pSelectRequest, processed);
    if (result == 0) qarcli::writeMessageCode(pSelectRequest, QAR_MSG_APPLIED, currentName());
    return result;
}

int continuationCall(QAR_TRACE_PARAMS, const char *responseText, int statusCode,
                     char **pSelectRequest, char *processed, char *sendSoapReq) {
    if (statusCode != 0) {
        QAR_ERROR("STATUS CODE RETURNED = %d", statusCode);
        qarcli::writeMessageCode(pSelectRequest, statusCode == ZCL_STATUS_SESSION_REFUSED
                                                     ? QAR_MSG_SESSION_REFUSED
                                                     : QAR_MSG_FAILURE);
        return QAR_RESULT_FAILURE;
    }
    switch (m_currentQueryType) {
        case QAR_QUERY_GET_MANAGED_SYSTEM_INFO:
            return afterProductLookup(QAR_TRACE_ARGS, responseText, pSelectRequest, processed,
                                      sendSoapReq);
        case QAR_QUERY_SETCONFIG:
            return afterDeployAnswer(responseText, pSelectRequest, processed);
        default:
            return 0;
    }
}

// ---- standard agent request -------------------------------------------------------------

// The three parallel lists of accepted properties: section, entry, value at each position.
struct PropertyLists {
    QAR::Array<QAR::String> sections;
    QAR::Array<QAR::String> entries;
    QAR::Array<QAR::String> values;
    std::size_t requestBytes = 0;  // the request's head and the properties' own bytes

    // Room for `count` properties, taken once.
    void reserve(unsigned count) {
        sections.reserveCapacity(count);
        entries.reserveCapacity(count);
        values.reserveCapacity(count);
    }
};

// An entry whose value is encrypted: its name holds "password", or it is
// "snmp_community" on a "jx" agent (all without regard to case).
bool isPasswordField(const char *entry) {
    QAR::String lower(entry);
    lower.toLower();
    if (lower.find("password", 0) != QAR::String::NPOS) return true;
    return lower == "snmp_community" && m_currentAgentInfo &&
           strcasecmp(m_currentAgentInfo->productCode, "jx") == 0;
}

// Refuses a property that has no key, or a key of more than two pieces: "018E@S@1@" with
// the property (its value hidden when password-like), result 6.
int refuseMalformed(QAR_TRACE_PARAMS, const char *text, char **pSelectRequest) {
    QAR_ERROR("ERROR - malformed parameter [%s]", qarcli::traceSafe(text));
    writePropertyCode(pSelectRequest, QAR_MSG_MALFORMED_PROPERTY, text);
    return QAR_RESULT_REFUSED_PROPERTY;
}

// Examines one property: 0 (accepted into `lists` or naming the instance), 6 with its
// message code, or 8 ("099E@S"). Stops with 8 and "099E@S", before any
// encryption, once the accepted properties cannot fit the request buffer.
int scanStandardProperty(QAR_TRACE_PARAMS, const char *text, QAR::String &instance,
                         PropertyLists &lists, char **pSelectRequest) {
    HeapText copy(strdup(textOf(text)));
    if (!copy) {
        QAR_ERROR("ERROR - no memory for a property");
        qarcli::writeMessageCode(pSelectRequest, QAR_MSG_FAILURE);
        return QAR_RESULT_FAILURE;
    }
    char *key = nullptr, *value = nullptr;
    splitProperty(copy.get(), &key, &value);
    if (!key) return refuseMalformed(QAR_TRACE_ARGS, text, pSelectRequest);
    QAR_DETAIL("key=[%s]", key);
    if (strcasecmp(key, "INSTANCE") == 0) {
        if (!value) {
            QAR_ERROR("ERROR, user entered null value for INSTANCE key");
            qarcli::writeMessageCode(pSelectRequest, QAR_MSG_INSTANCE_WITHOUT_VALUE);
            return QAR_RESULT_REFUSED_PROPERTY;
        }
        instance.assign(value);
        QAR_DETAIL("instance name set to [%s]", qarcli::traceSafe(value, text));
        return 0;
    }
    char *section = nullptr, *entry = nullptr;
    if (!splitKey(key, &section, &entry))
        return refuseMalformed(QAR_TRACE_ARGS, text, pSelectRequest);
    if (!entry) {
        // `key` now ends with its first piece.
        QAR_ERROR("ERROR - key name [%s] isn't qualified", key);
        writePropertyCode(pSelectRequest, QAR_MSG_KEY_NOT_QUALIFIED, key);
        return QAR_RESULT_REFUSED_PROPERTY;
    }
    // Each accepted property takes at least its names and its value in the request: when
    // these alone cannot fit, nothing is encrypted or written.
    lists.requestBytes += std::strlen(section) + std::strlen(entry) + std::strlen(textOf(value));
    if (lists.requestBytes >= static_cast<std::size_t>(ZCL_REQUEST_BUFFER_SIZE)) {
        QAR_ERROR(
            "ERROR - request of at least %zu bytes does not fit the request buffer of %d bytes",
            lists.requestBytes + 1, ZCL_REQUEST_BUFFER_SIZE);
        qarcli::writeMessageCode(pSelectRequest, QAR_MSG_FAILURE);
        return QAR_RESULT_FAILURE;
    }
    QAR::String entryValue(value ? value : "");
    if (value && isPasswordField(entry)) {
        QAR_DETAIL("key name [%s] is a password field, encrypting value", entry);
        QAR::String encrypted;
        const int rc = encryptString(entryValue, encrypted, pSelectRequest);
        if (rc != 0) return rc;
        entryValue = encrypted;
    }
    lists.sections.append(QAR::String(section));
    lists.entries.append(QAR::String(entry));
    lists.values.append(entryValue);
    return 0;
}

// Writes the accepted properties into the configuration and the configuration out as a
// stream. False when the writer fails (out of memory).
bool writeConfiguration(QAR_TRACE_PARAMS, const QAR::String &instanceName,
                        const PropertyLists &lists, QAR::String &stream) {
    QAR::AgentConfig config;
    QAR::InstanceConfig *instance = config.createInstance(instanceName);
    for (unsigned i = 0; i < lists.sections.getSize(); ++i) {
        instance->addSection(lists.sections[i])->writeEntry(lists.entries[i], lists.values[i]);
        const char *entry = lists.entries[i].data();
        const char *value = lists.values[i].data();
        if (!lists.values[i].empty() && isPasswordField(entry)) {
            QAR_DETAIL("added property [%s=%s] to config object", entry, value);  // encrypted
        } else if (strcasecmp(entry, "snmp_community") != 0) {
            const std::string property = std::string(lists.sections[i].data()) + "." + entry;
            QAR_DETAIL("added property [%s=%s] to config object", entry,
                       qarcli::traceSafe(value, property.c_str()));
        }
    }
    return QAR::ConfigWriter(true).writeStream(&config, stream);
}

int standardRequest(QAR_TRACE_PARAMS, char **pSelectRequest, char *sendSoapReq) {
    QAR::String instanceName;
    PropertyLists lists;
    if (m_paramListIndex < m_paramCount)
        lists.reserve(static_cast<unsigned>(m_paramCount - m_paramListIndex));
    lists.requestBytes = setconfigHead().text().size() + std::strlen(" AND CONTEXT = ''");
    int result = 0;
    while (result == 0 && m_paramListIndex < m_paramCount) {
        result = scanStandardProperty(QAR_TRACE_ARGS, m_paramList[m_paramListIndex], instanceName,
                                      lists, pSelectRequest);
        ++m_paramListIndex;
    }
    if (result != 0) return result;

    QAR::String stream;
    if (!writeConfiguration(QAR_TRACE_ARGS, instanceName, lists, stream) ||
        qarcli::holdsQuote(stream.data())) {
        QAR_ERROR("ERROR - the configuration stream could not be written");
        qarcli::writeMessageCode(pSelectRequest, QAR_MSG_FAILURE);
        return QAR_RESULT_FAILURE;
    }
    qarcli::RequestText request = setconfigHead();
    request.add(" AND CONTEXT = '").add(stream.data()).add("'");
    return placeSetconfig(QAR_TRACE_ARGS, request, pSelectRequest, sendSoapReq);
}

// ---- Tessel agent request ---------------------------------------------------------------

// Examines one Tessel property: 0 (its value kept in `values`), 6 with "013E@S@1@", or 8.
int scanTesselProperty(QAR_TRACE_PARAMS, const char *text, std::string (&values)[kTesselSlots],
                       char **pSelectRequest) {
    HeapText copy(strdup(textOf(text)));
    if (!copy) {
        QAR_ERROR("ERROR - no memory for a property");
        qarcli::writeMessageCode(pSelectRequest, QAR_MSG_FAILURE);
        return QAR_RESULT_FAILURE;
    }
    QAR_DETAIL("processing parameter [%s]", qarcli::traceSafe(text));
    if (qarcli::holdsQuote(text)) {
        QAR_ERROR("ERROR - malformed parameter [%s]", qarcli::traceSafe(text));
        writePropertyCode(pSelectRequest, QAR_MSG_TESSEL_PROPERTY_REFUSED, text);
        return QAR_RESULT_REFUSED_PROPERTY;
    }
    char *key = nullptr, *value = nullptr;
    splitProperty(copy.get(), &key, &value);
    // From here on the copy reads as the property text cut after its key.
    if (!key || !value) {
        QAR_ERROR("ERROR - malformed parameter [%s]", qarcli::traceSafe(copy.get()));
        writePropertyCode(pSelectRequest, QAR_MSG_TESSEL_PROPERTY_REFUSED, copy.get());
        return QAR_RESULT_REFUSED_PROPERTY;
    }
    QAR_DETAIL("key=[%s] value=[%s]", key, qarcli::traceSafe(value, text));
    for (int slot = 0; slot < kTesselSlots; ++slot) {
        if (std::strcmp(key, kTesselKeys[slot]) == 0) {
            values[slot] = value;
            return 0;
        }
    }
    QAR_ERROR("ERROR - invalid parameter [%s]", qarcli::traceSafe(copy.get()));
    writePropertyCode(pSelectRequest, QAR_MSG_TESSEL_PROPERTY_REFUSED, copy.get());
    return QAR_RESULT_REFUSED_PROPERTY;
}

// A value as the request carries it inside XML: '&', '<' and '>' written as references,
// so that the server, which decodes them, reads the operator's own text.
std::string xmlEscaped(const std::string &value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

int tesselRequest(QAR_TRACE_PARAMS, char **pSelectRequest, char *sendSoapReq) {
    std::string values[kTesselSlots];  // empty: the key did not occur (values are never empty)
    int result = 0;
    for (; m_paramListIndex < m_paramCount; ++m_paramListIndex) {
        const int rc = scanTesselProperty(QAR_TRACE_ARGS, m_paramList[m_paramListIndex], values,
                                          pSelectRequest);
        if (rc == QAR_RESULT_FAILURE) {
            m_paramListIndex = m_paramCount;
            return rc;
        }
        if (rc != 0) result = rc;
    }
    if (result != 0) return result;

    const std::string &restart = values[kTesselRestart];
    if (values[kTesselConfig].empty()) {
        QAR_ERROR("ERROR - PGCONFIG param required but not found");
        qarcli::writeMessageCode(pSelectRequest, QAR_MSG_TESSEL_CONFIG_MISSING);
        return QAR_RESULT_REFUSED_PROPERTY;
    }
    if (!restart.empty() && restart != "Y" && restart != "N") {
        QAR_ERROR("ERROR - RESTART param value is not 'Y' or 'N'");
        qarcli::writeMessageCode(pSelectRequest, QAR_MSG_TESSEL_RESTART_INVALID);
        return QAR_RESULT_REFUSED_PROPERTY;
    }
    qarcli::RequestText request = setconfigHead();
    request.add(" AND PGCONFIG = '").add(xmlEscaped(values[kTesselConfig]));
    if (!values[kTesselScript].empty()) {
        request.add("' AND PGSCRIPT = '").add(xmlEscaped(values[kTesselScript]));
    }
    request.add("' AND CONTEXT = 'RESTART=").add(restart.empty() ? "N" : restart.c_str()).add("'");
    return placeSetconfig(QAR_TRACE_ARGS, request, pSelectRequest, sendSoapReq);
}

// Runs one request composition; a lack of memory on the way gives "099E@S" and 8.
template <class Compose>
int composeOrFail(QAR_TRACE_PARAMS, char **pSelectRequest, Compose compose) {
    try {
        return compose();
    } catch (const std::bad_alloc &) {
        QAR_ERROR("ERROR - no memory to compose the request");
        qarcli::writeMessageCode(pSelectRequest, QAR_MSG_FAILURE);
        return QAR_RESULT_FAILURE;
    }
}

// ---- deploy answer ----------------------------------------------------------------------

// The deploy controller's row: 0 for RETVAL "0", 9 ("017E@S@1@" + parameters) for code 19,
// else 7 after showing "020E@S" and the controller's message.
int deployOutcome(QAR_TRACE_PARAMS, const char *retval, const char *messageId, char *messageParams,
                  char **pSelectRequest) {
    if (std::strcmp(retval, "0") == 0) {
        QAR_DETAIL("QARDPLY reports configuration successful");
        return 0;
    }
    QAR_ERROR("QARDPLY error code = [%s]", retval);
    QAR_ERROR("QARDPLY msg id = [%s]", messageId);
    QAR_ERROR("QARDPLY msg parms = [%s]", messageParams);
    if (std::strtol(retval, nullptr, 10) == 19) {
        QAR_ERROR("OS Agent that manages [%s] is not running", messageParams);
        qarcli::writeMessageCode(pSelectRequest, QAR_MSG_OS_AGENT_NOT_RUNNING, messageParams);
        return QAR_RESULT_REFUSED_SYSTEM;
    }
    displayMsg(QAR_MSG_DEPLOY_ERROR, nullptr, QAR_CLI_CATALOG, 1, 0, 1);
    displayDeploymentErrorMessage(messageId, messageParams);
    return QAR_RESULT_DEPLOY_ERROR_SHOWN;
}

}  // namespace command
}  // namespace

// One step of a configuration run (see the top of this section). Returns 0 while the run
// goes on or when it ended well; any other result ends the run (processed 'Y').
QAR_CLI_EXPORT int configuresystem(int argc, char **argv, char **pSelectRequest,
                                   const char *responseText, int statusCode, int *pContinuation,
                                   char *processed, char *sendSoapReq) {
    QAR_TRACE_FUNCTION();
    if (pSelectRequest && *pSelectRequest) (*pSelectRequest)[0] = '\0';
    int result = 0;
    try {
        if ((!pContinuation || *pContinuation == 0) && m_currentQueryType == QAR_QUERY_NONE) {
            result = command::firstCall(QAR_TRACE_ARGS, argc, argv, pSelectRequest, sendSoapReq);
        } else {
            result = command::continuationCall(QAR_TRACE_ARGS, responseText, statusCode,
                                               pSelectRequest, processed, sendSoapReq);
        }
    } catch (...) {
        QAR_ERROR("ERROR - the step failed (out of memory)");
        qarcli::writeMessageCode(pSelectRequest, QAR_MSG_FAILURE);
        result = QAR_RESULT_FAILURE;
    }
    if (result != 0 || m_currentQueryType == QAR_QUERY_NONE) command::endRun(processed);

    QAR_DETAIL("current request=[%d]", m_currentQueryType);
    QAR_DETAIL("processed=[%c]", *processed);
    QAR_DETAIL("sendSoapReq=[%c]", *sendSoapReq);
    if (pSelectRequest && *pSelectRequest && **pSelectRequest) {
        QAR_DETAIL("pSelectRequest=[%s]", qarcli::traceSafe(*pSelectRequest));
    }
    QAR_RETURN(result);
}

// Registers the contents record with the host; the host's answer is not read.
QAR_CLI_EXPORT void cnt1entd(void) {
    QAR_TRACE_FUNCTION();
    (void)wrxcnmnt(&CNT1_contents, 0);
}

// Composes the SETCONFIG request of a standard agent from the properties from the cursor
// on. Returns 0 (request in the buffer, query type 13, send flag 'Y'), 6 (a property
// refused; its message code in the buffer) or 8 ("099E@S").
QAR_CLI_EXPORT int setupStandardAgentConfigQuery(char **pSelectRequest, char *sendSoapReq) {
    QAR_TRACE_FUNCTION();
    QAR_RETURN(command::composeOrFail(QAR_TRACE_ARGS, pSelectRequest, [&] {
        return command::standardRequest(QAR_TRACE_ARGS, pSelectRequest, sendSoapReq);
    }));
}

// Composes the SETCONFIG request of a Tessel agent (PG.CONFIG, PG.SCRIPT, PG.RESTART).
// Returns 0 (request in the buffer, query type 13, send flag 'Y'), 6 (the last refused
// property's code, "011E@S" or "012E@S") or 8 ("099E@S"). The cursor ends at the count.
QAR_CLI_EXPORT int setupTesselAgentConfigQuery(char **pSelectRequest, char *sendSoapReq) {
    QAR_TRACE_FUNCTION();
    const int result = command::composeOrFail(QAR_TRACE_ARGS, pSelectRequest, [&] {
        return command::tesselRequest(QAR_TRACE_ARGS, pSelectRequest, sendSoapReq);
    });
    m_paramListIndex = m_paramCount;  // whatever the result, also after a lack of memory
    QAR_RETURN(result);
}

// Reads the product lookup's answer into the record. Returns 0, or 9 with "099E@S"
// (parser failure, or a PRODUCT over 32 characters or holding a quote) or
// "003E@S@2@" + name + "@HP" (no row), and processed 'Y'.
QAR_CLI_EXPORT int processGetManagedSystemInfoQueryResponse(const char *responseText,
                                                            char **pSelectRequest,
                                                            char *processed) {
    QAR_TRACE_FUNCTION();
    QAR_DETAIL("GET_MANAGED_SYSTEM_INFO QUERY RESPONSE = [%s]", command::textOf(responseText));
    const char *name = command::currentName();
    int result = 0;
    {
        qarcli::ParsedAnswer answer(responseText, 1);
        const qarcli::AnswerRead read = QAR_READ_ANSWER(answer, QAR_NO_ROWS_LINE);
        if (read == qarcli::AnswerRead::kParserFailed) {
            QAR_ERROR("managed system name [%s] is probably invalid.", name);
            qarcli::writeMessageCode(pSelectRequest, QAR_MSG_FAILURE);
            result = QAR_RESULT_REFUSED_SYSTEM;
        } else if (read == qarcli::AnswerRead::kNoRows) {
            qarcli::writeMessageCode(pSelectRequest, QAR_MSG_SYSTEM_NOT_FOUND, name,
                                     QAR_MSG_PARAM_TAIL);
            result = QAR_RESULT_REFUSED_SYSTEM;
        } else {
            const char *product = answer.value(0, 0);
            if (!m_currentAgentInfo || qarcli::holdsQuote(product) ||
                !qarcli::copyField(m_currentAgentInfo->productCode, product)) {
                QAR_ERROR(
                    "ERROR - PRODUCT value [%s] is longer than 32 characters or holds a quote",
                    product);
                qarcli::writeMessageCode(pSelectRequest, QAR_MSG_FAILURE);
                result = QAR_RESULT_REFUSED_SYSTEM;
            }
        }
    }
    if (result != 0) *processed = 'Y';
    QAR_RETURN(result);
}

// Reads the deploy controller's answer to a SETCONFIG request. Returns 0 (applied; query
// type 0), 7 (the controller's error shown), 8 ("099E@S": unreadable, or not one row) or
// 9 ("017E@S@1@" + parameters: the OS agent is not running); processed 'Y' unless 0.
QAR_CLI_EXPORT int processConfigAgentQueryResponse(const char *responseText, char **pSelectRequest,
                                                   char *processed) {
    QAR_TRACE_FUNCTION();
    QAR_DETAIL("CONFIG_AGENT QUERY RESPONSE = [%s]", command::textOf(responseText));
    int result = 0;
    {
        qarcli::ParsedAnswer answer(responseText, 3);
        // Two rows or more are as unreadable as none, without a line of their own.
        if (QAR_READ_ANSWER(answer, QAR_NO_ROWS_LINE) != qarcli::AnswerRead::kRows ||
            answer.rows() > 1) {
            result = QAR_RESULT_FAILURE;
        } else {
            result = command::deployOutcome(QAR_TRACE_ARGS, answer.value(0, 0), answer.value(0, 1),
                                            answer.value(0, 2), pSelectRequest);
        }
        if (result == QAR_RESULT_FAILURE) qarcli::writeMessageCode(pSelectRequest, QAR_MSG_FAILURE);
    }
    if (result == 0) {
        m_currentQueryType = QAR_QUERY_NONE;
    } else {
        *processed = 'Y';
    }
    QAR_RETURN(result);
}

// ==== end of section A ==================================================================

// ==== Section B: confirmation prompt ====================================================
//
// confirmRequestExecution asks "007I" with the run's managed system name and reads the
// answer a line at a time (qarcli::readAnswer) until one says yes or no; empty lines
// pass silently, any other line is refused once with "016E" and its first character.
// The end of standard input (or a read error) answers no, and so does the third refused
// line (empty ones count) or the 64 KiB read without an answer: input that never answers
// ends the question. Outside a run (no record) it answers no without asking; -f answers
// yes at once.

QAR_CLI_EXPORT int confirmRequestExecution(void) {
    QAR_TRACE_FUNCTION();
    if (m_forceFlag != 0) QAR_RETURN(1);
    if (!m_currentAgentInfo) {
        QAR_ERROR("ERROR - no run under way, nothing to confirm");
        QAR_RETURN(0);
    }
    displayOneParamMessage(m_currentAgentInfo->managedSystemName, QAR_MSG_CONFIRM, QAR_CLI_CATALOG,
                           0);
    QAR_RETURN(qarcli::readAnswer([](const qarcli::AnswerLine &line) {
        if (line.kind == qarcli::AnswerLine::kEmpty) return;
        const char echo[2] = {line.first, '\0'};
        displayOneParamMessage(echo, QAR_MSG_INVALID_ANSWER, QAR_CLI_CATALOG, 0);
    }));
}

// ==== end of section B ==================================================================
