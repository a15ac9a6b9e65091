// zclserverint.h - what the units of the embedded server share: text checks, host names
// and product classes, the request parser, the SOAP answer and the deploy controller.
// None of it knows a store engine; the SQLite engine's own pieces are in zclsqlite.h.
// Not part of zclserver.h: only the server's own units and its tests get this folder.
#ifndef ZCLSERVERINT_H
#define ZCLSERVERINT_H

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zclserver.h"
#include "zclstatement.h"

namespace zclsrv {
namespace detail {

// ---- text checks ---------------------------------------------------------------------

// True when `text` is UTF-8 of characters an answer can carry (zclxmlchar.h), without
// control characters (below U+0020, or U+007F).
bool isPlainText(const std::string &text);
// Lower-cases ASCII letters.
std::string asciiLower(const std::string &text);
bool equalsIgnoreCase(const std::string &a, const std::string &b);
// The UTC time `seconds` after the epoch with `milliseconds`: "2026-01-02T03:04:05.678Z".
// Computed from the calendar alone: no time zone is loaded.
std::string utcTimeText(long long seconds, long milliseconds);
// Now, as utcTimeText writes it.
std::string utcNow();
// Sets `*error` when it is given.
inline void setError(std::string *error, const std::string &text) {
    if (error) *error = text;
}

// ---- the store's key (zclsqliteopen.cpp; every engine records its fingerprint) -------

// The key path in force, resolved (zclsqliteopen.cpp); false with a message when there is
// none or it is a link that leads nowhere.
bool keyFile(std::string *resolved, std::string *error);
// Creates the installation's encryption key when there is none.
bool ensureKey(std::string *error);

// Marks the secret entries of a change: those flagged already, a password-like name, a
// name in `named` (SECTION.ENTRY), or one that is secret in the `stored` version (the
// newest, as the change's transaction reads it). A secret whose clear text is the stored
// one's takes the stored text (encryption gives another text each time, and sending a
// password again must change nothing); any other that came in clear is encrypted with the
// store's key. False with the reason when that fails.
bool sealSecrets(const std::optional<ConfigVersion> &stored, const std::set<std::string> &named,
                 std::vector<ConfigEntry> *entries, std::string *why);
// The fingerprint of the key in force, or "" with a message naming the `store` (and
// `*code` the encryption service's CRY_ERR_..., when given).
std::string keyFingerprint(const std::string &store, std::string *error, int *code = nullptr);

// ---- node-status table ---------------------------------------------------------------

// The host name between the first "<NM>" and the first "</NM>" behind it, when both are
// there.
std::optional<std::string> hostNameOf(const std::string &hostAddr);
// Product classes of zclrules.h, matched exactly (case-sensitive).
bool isManagementServer(const std::string &product);  // YB, ZN
bool isOsAgent(const std::string &product);           // QW, HV, RD
bool isTesselAgent(const std::string &product);       // PG, TC
// Store::addSystems' reason for `refusal`: "managed system \"db1:UD\" is already
// registered", ...
std::string describeRefusal(const ImportRefusal &refusal);
// The first field in which `given` differs from `stored`, the same system: "product UD, not
// PG", "online state Y, not N" (an empty online state is "N"); "" when none does.
std::string firstDifference(const ManagedSystem &stored, const ManagedSystem &given);

// ---- node-status statements as SQL (zclnodequery.cpp) -------------------------------

// The SQL of an engine: SQLite's (parameters ?, the order of registration rowid, LIKE
// ignores ASCII case) or PostgreSQL's (parameters $1, $2, ..., ORD, LIKE over lower()
// of both sides, the columns' collation "C" folding ASCII letters only).
enum class SqlDialect { kSqlite, kPostgres };
// A node-status statement as SQL over INODESTS, its values as parameters in order. The
// SQL reads each column once; the statement's column i is the SQL's column resultColumn[i].
struct CompiledQuery {
    std::string sql;
    std::vector<std::string> params;
    std::vector<int> resultColumn;
};
// With `hostKey` a host lookup by <NM> name also compares the indexed HOSTKEY column.
// False with the reason for a statement of the other table or of unknown columns.
bool compileNodeQuery(const SelectStatement &statement, bool hostKey, CompiledQuery *out,
                      std::string *why, SqlDialect dialect = SqlDialect::kSqlite);

// ---- configurations as changes -------------------------------------------------------

// The whole configuration that `change` (a deploy request's, see Store::applyChange)
// makes of `base` (null, or of another kind: nothing to keep). Number, time and counts
// are left for the store.
ConfigVersion mergeChange(const ConfigVersion *base, const ConfigVersion &change);
// `base` without the entries `keys` (section, entry) of `instance`; none, with the first
// key that is not there in `*missing` ("SECTION.ENTRY"), when one is missing.
std::optional<ConfigVersion> withoutEntries(
    const ConfigVersion &base, const std::string &instance,
    const std::vector<std::pair<std::string, std::string>> &keys, std::string *missing);

// ---- requests ------------------------------------------------------------------------

// Decodes what the SOAP layer escapes: the five predefined entities and character
// references (&#N; &#xH;) of characters XML can carry. Anything else that starts with
// '&' stays as it is. One pass: "&amp;lt;" gives "&lt;".
std::string decodeXmlReferences(const std::string &text);
// The statement a request asks for, its XML references decoded first; nullopt with the
// reason in `*why` for any text outside the request grammar (zclrequest.cpp).
std::optional<SelectStatement> parseRequest(const std::string &request, std::string *why);

// ---- SOAP answer ---------------------------------------------------------------------

extern const char kSoapHead[];  // up to and including <Result>
extern const char kSoapTail[];  // from </Result>
// A valid XML element name for a result column: letters, digits, '_', '-' and '.',
// beginning with a letter or '_'; anything else becomes '_'. "" gives "COL".
std::string xmlElementName(const char *columnName);
// Appends <name>value</name>, the value escaped; a NULL value gives an empty element.
// With `nmChild`, a value holding "<NM>host</NM>" has NM written as a child element.
// False (nothing appended) when the value holds a character XML cannot carry.
bool appendColumn(std::string &out, const std::string &name, const char *value, std::size_t length,
                  bool nmChild);

// ---- deploy controller ---------------------------------------------------------------

// The values a deploy request gives for the request columns of QAR.QARDPLY.
struct DeployRequest {
    std::optional<std::string> targetMsn, command, context, pgConfig, pgScript, nodeId, product;
    std::string conflict;  // a column given two different values, or ""
};

// The one row of the answer.
struct DeployAnswer {
    std::string retval, msgId, msgParm;
};

// Decides deploy requests against a store, in the name of one user (zcldeploy.cpp).
//
// A request whose change changes nothing stores nothing and is answered "0" QARDP007I.
// In a dry run (setDryRun) nothing is stored: a request that would be applied is
// answered "0" QARDP008I, and decided() holds what it would change.
class DeployController {
public:
    DeployController(Store &store, std::string user);
    void setDryRun(bool dryRun) { dryRun_ = dryRun; }
    // The notes of the requests that follow (the entries given as secrets).
    void setNotes(RequestNotes notes) { notes_ = std::move(notes); }
    // What the last request did (or, in a dry run, would do), when it got that far.
    const std::optional<ChangeResult> &decided() const { return decided_; }
    // decided(), handed over without a copy; none is left.
    std::optional<ChangeResult> takeDecided() { return std::exchange(decided_, std::nullopt); }
    DeployAnswer answer(const DeployRequest &request) {
        decided_.reset();
        return decide(request);
    }

private:
    DeployAnswer decide(const DeployRequest &request);
    Store &store_;
    std::string user_;
    bool dryRun_ = false;
    RequestNotes notes_;
    std::optional<ChangeResult> decided_;
};

}  // namespace detail
}  // namespace zclsrv

#endif
