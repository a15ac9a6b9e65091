// qarcli.h - shared header of the configure-system command library: its exported C
// interface.
//
// The deploy command family's constants, query types, results and message codes, the
// agent information record, and the exported functions of the command unit
// (qarcliconfiguresystem.cpp) and of the deploy utility unit (qarcliutil.cpp). The run
// state, confirmRequestExecution and the command descriptor are declared in zclhost.h,
// as every command library may export them. The helpers the two units share are in
// qarclihelpers.h.
//
// Everything declared QAR_CLI_EXPORT has C linkage and is exported; every other symbol
// of the library is hidden.
#ifndef QARCLI_H
#define QARCLI_H

#include <cstddef>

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
// Query types: the value of m_currentQueryType, which selects the handler of the next
// answer.

enum QAR_QueryType {
    QAR_QUERY_NONE = 0,                     // no request outstanding
    QAR_QUERY_GET_MANAGED_SYSTEM_INFO = 1,  // also the command's product lookup
    QAR_QUERY_GET_MANAGED_OS_INFO = 2,
    QAR_QUERY_GET_NODE_HOSTNAME = 4,
    QAR_QUERY_GET_AGENT_MANAGED_SYSTEM_INFO = 6,
    QAR_QUERY_GET_SYSTEMS_MANAGED_BY_AGENT = 7,
    QAR_QUERY_SETCONFIG = 13  // the one request the operator confirms
};

// Results of the exported functions: 0 goes on (or ended well), any other ends the run.
enum QAR_Result {
    QAR_RESULT_OK = 0,
    QAR_RESULT_USAGE = 1,               // no managed system name, no property, a bad name
    QAR_RESULT_NOT_AUTHORIZED = 2,      // the user may not configure systems
    QAR_RESULT_PARSER = 5,              // a parser result passed through
    QAR_RESULT_REFUSED_PROPERTY = 6,    // a refused property, or no OS agent found
    QAR_RESULT_DEPLOY_ERROR_SHOWN = 7,  // the deploy controller's error was shown
    QAR_RESULT_FAILURE = 8,             // parser, encryption service, request status, memory
    QAR_RESULT_REFUSED_SYSTEM = 9       // a refused managed system or a failed lookup
};

// ---------------------------------------------------------------------------------------
// Message codes left in the request buffer or shown at once, one constant each. A code
// that ends with '@' is followed by its parameter; QAR_MSG_PARAM_TAIL ends a two-parameter
// code whose second parameter the catalog does not show.

// The command's catalog (QAR_CLI_CATALOG).
constexpr char QAR_MSG_NO_SYSTEM_NAME[] = "001E@S";
constexpr char QAR_MSG_NOT_AUTHORIZED[] = "002E@S";
constexpr char QAR_MSG_SYSTEM_NOT_FOUND[] = "003E@S@2@";
constexpr char QAR_MSG_NO_PROPERTY[] = "004E@S";
constexpr char QAR_MSG_MANAGEMENT_SERVER[] = "005E@S@1@";
constexpr char QAR_MSG_CONFIRM[] = "007I";  // the confirmation prompt's key
constexpr char QAR_MSG_APPLIED[] = "008I@S@1@";
constexpr char QAR_MSG_OS_AGENT[] = "009E@S@1@";
constexpr char QAR_MSG_INVALID_SYSTEM_NAME[] = "010E@S@1@";
constexpr char QAR_MSG_TESSEL_CONFIG_MISSING[] = "011E@S";
constexpr char QAR_MSG_TESSEL_RESTART_INVALID[] = "012E@S";
constexpr char QAR_MSG_TESSEL_PROPERTY_REFUSED[] = "013E@S@1@";
constexpr char QAR_MSG_SESSION_REFUSED[] = "014E@C";
constexpr char QAR_MSG_REQUEST_READY[] = "014I";  // shown with the managed system name
constexpr char QAR_MSG_KEY_NOT_QUALIFIED[] = "015E@S@1@";
constexpr char QAR_MSG_INVALID_ANSWER[] = "016E";  // the prompts' key for a refused answer
constexpr char QAR_MSG_OS_AGENT_NOT_RUNNING[] = "017E@S@1@";
constexpr char QAR_MSG_MALFORMED_PROPERTY[] = "018E@S@1@";
constexpr char QAR_MSG_INSTANCE_WITHOUT_VALUE[] = "019E@S";
constexpr char QAR_MSG_DEPLOY_ERROR[] = "020E@S";
constexpr char QAR_MSG_FAILURE[] = "099E@S";
constexpr char QAR_MSG_PARAM_TAIL[] = "@HP";

// The codes of the family's handlers (qarcliutil.cpp), read in the calling command's catalog.
constexpr char QAR_FAMILY_MSG_NOT_AUTHORIZED[] = "001E@S";
constexpr char QAR_FAMILY_MSG_SYSTEM_NOT_FOUND[] = "005E@S@2@";
constexpr char QAR_FAMILY_MSG_NO_AGENT[] = "013E@S@2@";

// ---------------------------------------------------------------------------------------
// Run state (qarcliconfiguresystem.cpp; declared in zclhost.h). Load values: 0 or null.
// m_currentQueryType holds a QAR_QueryType.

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

// Confirmation (confirmRequestExecution: zclhost.h): 'Y' or 'N'.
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

#endif
