/* zclhost.h - the host command framework as the command libraries see it.
 *
 * Provided by libzclhost.so. Groups: request buffer, registration, session and
 * responses, display, trace. All functions have C linkage.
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

#ifdef __cplusplus
}
#endif

#endif
