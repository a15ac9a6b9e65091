/* zclhost.h - the host command framework as the command libraries see it.
 *
 * Provided by libzclhost.so. Groups: request buffer, registration, session and
 * responses, display, trace; the last group declares what a command library may export
 * for its host. All functions have C linkage.
 *
 * Message codes left in the request buffer:
 *   NNNX@S[@n@p1[@p2]]   three digits, severity 'E' or 'I', selector 'S'
 *   014E@C               the session was refused by the server
 * zclRenderMessageCode (zclhostext.h) turns one into the catalogued message. */
#ifndef ZCLHOST_H
#define ZCLHOST_H

#include "qarexport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Request buffer: bytes, NUL included, behind *pSelectRequest for a whole run. */
#define ZCL_REQUEST_BUFFER_SIZE (1024 * 1024)

/* Transport status handed to a command for the request just sent. */
#define ZCL_STATUS_OK 0
#define ZCL_STATUS_SESSION_REFUSED 0x7C4C804E /* not logged in, or the session expired */

/* Registration */
typedef int (*CNT1_CommandFunction)(int argc, char **argv, char **pSelectRequest,
                                    const char *responseText, int statusCode, int *pContinuation,
                                    char *processed, char *sendSoapReq);
typedef struct CNT1_Entry {
    char name[36];
    CNT1_CommandFunction function;
} CNT1_Entry;
typedef struct CNT1_Contents {
    char name[256];
    CNT1_Entry *entries;
    unsigned int entryCount;
} CNT1_Contents;
typedef struct CNT1_Header {
    unsigned int version;
} CNT1_Header;
QAR_API extern const CNT1_Header wrxcnt1h;
/* Registers the contents record (kept by address, never copied or written). Returns 0,
 * or non-zero for a null record. */
QAR_API int wrxcnmnt(CNT1_Contents *contents, int reserved);
/* Every command library exports cnt1entd, which registers its contents record. */
QAR_API void cnt1entd(void);

/* Session and responses */
/* Non-zero when the host's session user may configure systems; 0 when the host set nothing. */
QAR_API int getUserAuthorization(void);
/* Parses a response into a values array (see zclresponse.h for the layout and codes).
 * Returns 0 and sets *rowCount and *values (rows x columnCount heap texts in a heap
 * block, released with free, element by element; null with 0 rows); on failure sets
 * nothing, except ZCL_PARSE_NO_RESULT (5), which sets *rowCount to 0. */
QAR_API int parseSoapResponseIntoArray(const char *response, int *rowCount, int columnCount,
                                       char ***values);
/* Returns 0 and sets *value to a heap copy (free) of the text of element `child` of the
 * first row's `column`, or leaves it null when that column has no such child. */
QAR_API int parseChildValueFromSoapResponse(const char *column, const char *child,
                                            const char *response, char **value);

/* Display */
/* Shows message `key` ("014I" or "014I@S") of `catalogFile` with paramCount (0-3)
 * parameters. displayOption 0: a prompt, no line end, flushed; 1: a line.
 * The message goes to standard output as "<message ID> <text>", e.g.
 *   ZCLCS005E The managed system sys1 is a management server and cannot be configured.
 * A message missing from the catalog still shows its key and parameters. `catalogFile`
 * is a file name in zclCatalogDir() (zclhostext.h); names with '/' or ".." are refused. */
QAR_API void displayMsg(const char *key, char **params, const char *catalogFile, int one,
                        int paramCount, int displayOption);
/* Shows the deploy controller's message `messageId` with paramCount (0-5) parameters. */
QAR_API void displayCliXmlMsg(const char *messageId, char **params, const char *catalogFile,
                              int paramCount);
/* Prints texts[0] as one line; the other arguments are not read. */
QAR_API void vOutputResourceData(char **texts, int passThrough, int one, int alsoOne,
                                 char **headings, int zero);

/* Trace */
#define TRC1_DETAIL 0x01u
#define TRC1_FLOW 0x40u
#define TRC1_ERROR 0x80u
typedef struct TRC1_Block {
    unsigned int flags;
    unsigned int generation;
    const char *function;
    const char *file;
} TRC1_Block;
QAR_API extern unsigned int TRC1_generation;       /* the facility's current generation, never 0 */
QAR_API unsigned int TRC1_Sync(TRC1_Block *block); /* refreshes the block, returns its flags */
/* kind 0: entry; 1: exit, followed by the int result; 2: exit without a result */
QAR_API void TRC1_Event(TRC1_Block *block, int line, int kind, ...);
QAR_API void TRC1_Printf(TRC1_Block *block, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* A TRC1_Printf line of a known level, TRC1_DETAIL or TRC1_ERROR: written only while that
 * level is on, and marked DETAIL or ERROR. Another level value writes nothing. */
QAR_API void TRC1_PrintfLevel(TRC1_Block *block, int line, unsigned int level, const char *format,
                              ...) __attribute__((format(printf, 4, 5)));
/* Settings (ZCL_TRACE, ZCL_TRACE_FILE), line format and levels: host/zclhost/trace.cpp.
 * TRC1_Event writes only while flow tracing is on, TRC1_Printf only while the detail or
 * the error level is; callers still check their level first. */

/* Optional exports of a command library
 *
 * A host finds these with dlsym and does without any that a library does not export.
 *
 * zclCommandDescriptor tells the host what it must know of the command before and around
 * a run, so that the host carries nothing command-specific:
 *   version           ZCL_COMMAND_DESCRIPTOR_VERSION; a host reads no field of a version
 *                     it does not know
 *   name              the command, as registered through cnt1entd
 *   catalogFile       the command's message catalog, a file name in the catalog folder;
 *                     the message codes the command leaves are looked up there
 *   usage             one line: the command and its arguments, without the tool's name
 *                     ("configuresystem -m NAME -p PROPERTY [PROPERTY ...] [-f]")
 *   help              the help page shown after the usage line and a blank line
 *   options, optionCount
 *                     the options the command reads, in the order the help lists them.
 *                     Spellings match without regard to case. An argument that is neither
 *                     an option of the table nor a value one of them takes is ignored by
 *                     the command, so a host may refuse it before the run.
 *   confirmQueryType  the query type (m_currentQueryType) of the request the operator
 *                     confirms before it is sent (through confirmRequestExecution); 0: none
 * Every text is NUL-terminated and lives as long as the library is loaded. */
#define ZCL_COMMAND_DESCRIPTOR_VERSION 1u

/* What an option takes. */
typedef enum ZCL_OptionValues {
    ZCL_OPTION_NO_VALUE = 0, /* a flag; an argument after it that is not an option is no value */
    /* The next argument, whatever it holds; an option as value is also read as that option.
     * Given twice, the last wins. */
    ZCL_OPTION_ONE_VALUE = 1,
    /* The arguments after it up to the next one that starts with '-'. The command reads the
     * list of the first such option only, so a second one is an error of the operator. */
    ZCL_OPTION_VALUE_LIST = 2
} ZCL_OptionValues;

typedef struct ZCL_CommandOption {
    const char *shortName; /* "-m", or null */
    const char *longName;  /* "--system", or null */
    ZCL_OptionValues values;
    const char *valueName; /* the value's name in usage and help ("NAME"); null without value */
    const char *help;      /* one line, without line end */
} ZCL_CommandOption;

typedef struct ZCL_CommandDescriptor {
    unsigned int version;
    const char *name;
    const char *catalogFile;
    const char *usage;
    const char *help;
    const ZCL_CommandOption *options;
    unsigned int optionCount;
    int confirmQueryType;
} ZCL_CommandDescriptor;

QAR_API extern const ZCL_CommandDescriptor zclCommandDescriptor;

/* Asks the operator to confirm the outstanding request: 1 go ahead, 0 no (also at the end
 * of standard input). The host calls it before it sends a request of confirmQueryType. */
QAR_API int confirmRequestExecution(void);

/* Run state, kept by the command between its calls. The host may read it, never write it.
 * m_currentQueryType is the request outstanding (0: none); m_currentAgentInfo the record of
 * the system the run works on (the command's own layout, null outside a run); the force
 * flag is non-zero when the operator answered the confirmation in advance; m_paramList
 * holds m_paramCount texts of the host's argument vector, m_paramListIndex the next one
 * the command reads. */
struct AgentInfo;
QAR_API extern int m_currentQueryType;
QAR_API extern struct AgentInfo *m_currentAgentInfo;
QAR_API extern int m_forceFlag;
QAR_API extern char **m_paramList;
QAR_API extern int m_paramCount;
QAR_API extern int m_paramListIndex;

#ifdef __cplusplus
}
#endif

#endif
