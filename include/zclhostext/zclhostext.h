/* zclhostext.h - what libzclhost.so offers the zcl tool beyond the command contract.
 * Out of a command library's reach: only the host and the tool get include/zclhostext. */
#ifndef ZCLHOSTEXT_H
#define ZCLHOSTEXT_H

#include <stddef.h>

#include "zclhost.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status the tool hands a command for a request it did not send (the operator declined);
 * the command ends its run as for any failed request. */
#define ZCL_STATUS_NOT_SENT 0x5A430010

/* Session: the tool sets who runs the command and whether the server grants that user
 * the right to configure. Until it does, getUserAuthorization answers 0; a session
 * without a user name (null or "") is never authorized. */
QAR_API void zclSetSession(const char *user, int authorized);
QAR_API const char *zclSessionUser(void); /* "" when no session was set */
QAR_API void zclClearSession(void);

/* Registration: the command entry registered under `name` (exact match), or null. */
QAR_API CNT1_CommandFunction zclFindCommand(const char *name);
QAR_API void zclClearRegistrations(void);

/* Catalogs: the folder searched for catalog files. ZCL_CATALOG_DIR when set, else
 * <dir of libzclhost.so>/../share/zcl/catalogs. */
QAR_API const char *zclCatalogDir(void);

/* Shows the catalogued message for a message code left in the request buffer
 * ("005E@S@1@sys1", "003E@S@2@sys1@HP", "014E@C") from `catalogFile`, as one line.
 * Returns 0, or non-zero when `code` is not a message code (nothing shown). */
QAR_API int zclRenderMessageCode(const char *code, const char *catalogFile);

/* Display: messages of severity E go to standard error, the others to standard output.
 * ZCL_DISPLAY_QUIET keeps every message but errors and prompts back; ZCL_DISPLAY_JSON
 * as well, and shows prompts on standard error (standard output carries a document). */
#define ZCL_DISPLAY_NORMAL 0
#define ZCL_DISPLAY_QUIET 1
#define ZCL_DISPLAY_JSON 2
#define ZCL_DISPLAY_SILENT 3 /* nothing is shown, not even errors and prompts */
QAR_API void zclSetDisplayMode(int mode);
/* Ends the line of the last message shown when it was a prompt (a question, or a
 * re-prompt on standard error), on the stream it went to: for an answer that no terminal
 * echoed. Returns 1, or 0 (and writes nothing) when the last message ended its line. */
QAR_API int zclEndPrompt(void);

/* Display: `observer` (null: none) is handed every message line before it is shown or
 * kept back, prompts excepted: the message ID ("" for none) and the line as shown,
 * secrets masked. `context` is passed through. */
typedef void (*ZCL_MessageObserver)(const char *id, const char *line, void *context);
QAR_API void zclObserveMessages(ZCL_MessageObserver observer, void *context);

/* Secrets: `value` is shown as "***" (zclrules::kMaskedValue) until zclClearSecrets,
 * which also wipes the copies: a message parameter that is `value` (or KEY=`value`), and
 * in a trace line each occurrence that stands between delimiters (blanks, quotes,
 * brackets, '=', ',', ';', '&', '|') or at an end; never a part of other text. Empty
 * values are ignored. */
QAR_API void zclAddSecret(const char *value);
QAR_API void zclClearSecrets(void);
/* Writes `text` with those secrets masked as a trace line masks them to `out` (`size` bytes, NUL
 * included, cut when short) and returns the length of the whole masked text, as snprintf does. */
QAR_API size_t zclMaskSecrets(const char *text, char *out, size_t size);

/* Trace: the trace file is refused when it is `path` (the store, its key); call before
 * the first trace line, or call TRC1_Reload after. */
QAR_API void zclProtectFromTrace(const char *path);

/* Trace: re-reads ZCL_TRACE and ZCL_TRACE_FILE and bumps TRC1_generation. */
QAR_API void TRC1_Reload(void);

#ifdef __cplusplus
}
#endif

#endif
