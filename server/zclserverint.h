// zclserverint.h - what the units of the embedded server share: SQLite statement and
// transaction holders, the request text (XML references, LIKE patterns), the SOAP
// answer, names of the node-status table and the deploy controller's virtual table.
// Not part of zclserver.h: only the server's own units and its tests get this folder.
#ifndef ZCLSERVERINT_H
#define ZCLSERVERINT_H

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "zclserver.h"

namespace zclsrv {
namespace detail {

// ---- SQLite helpers ----------------------------------------------------------------

// One prepared statement, finalized on destruction. Binding past a failed prepare is a
// no-op; step() then answers the prepare's error code.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql);
    ~Statement();
    bool ok() const { return stmt_ != nullptr; }
    Statement &bind(int index, const std::string &text);
    Statement &bind(int index, long long value);
    Statement &bindNull(int index);
    int step();  // SQLITE_ROW, SQLITE_DONE or an error code
    // Steps to the end; true when the statement ran without error.
    bool run();
    void reset();                        // ready to run again, bindings cleared
    std::string text(int column) const;  // "" for NULL
    bool isNull(int column) const;
    long long integer(int column) const;

private:
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    sqlite3_stmt *stmt_ = nullptr;
    int prepareCode_ = SQLITE_OK;
};

// BEGIN IMMEDIATE on construction; rolled back on destruction unless committed.
class Transaction {
public:
    explicit Transaction(sqlite3 *db);
    ~Transaction();
    bool begun() const { return begun_; }
    bool commit();

private:
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    sqlite3 *db_;
    sqlite3_stmt *rollback_ = nullptr;
    bool begun_ = false;
};

// The connection's last error message, as one line.
std::string lastError(sqlite3 *db);
// True for result codes that mean the store itself cannot be used (cannot open, I/O,
// corrupt, not a database, read-only, disk full, no permission).
bool isStoreFailure(int code);

// ---- text checks ---------------------------------------------------------------------

// True when `text` is UTF-8 of characters an answer can carry (zclxmlchar.h), without
// control characters (below U+0020, or U+007F).
bool isPlainText(const std::string &text);
// Lower-cases ASCII letters.
std::string asciiLower(const std::string &text);
bool equalsIgnoreCase(const std::string &a, const std::string &b);

// ---- node-status table ---------------------------------------------------------------

// The host name between the first "<NM>" and the first "</NM>" behind it, when both are
// there.
std::optional<std::string> hostNameOf(const std::string &hostAddr);
// Product classes of zclrules.h, matched exactly (case-sensitive).
bool isManagementServer(const std::string &product);  // YB, ZN
bool isOsAgent(const std::string &product);           // QW, HV, RD
bool isTesselAgent(const std::string &product);       // PG, TC

// ---- request text --------------------------------------------------------------------

// Decodes what the SOAP layer escapes: the five predefined entities and character
// references (&#N; &#xH;) of characters XML can carry. Anything else that starts with
// '&' stays as it is. One pass: "&amp;lt;" gives "&lt;".
std::string decodeXmlReferences(const std::string &text);
// Rewrites every string literal that follows the keyword LIKE (NOT LIKE included):
// '*' becomes '%', a literal '%', '_' or '\' is escaped with '\', and " ESCAPE '\'" is
// appended behind the literal. String literals, quoted identifiers, comments and blob
// literals are recognised, so a LIKE inside any of them is left alone.
std::string rewriteLikePatterns(const std::string &sql);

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

// The values a deploy request gives for the hidden columns of QAR.QARDPLY.
struct DeployRequest {
    std::optional<std::string> targetMsn, command, context, pgConfig, pgScript, nodeId, product;
    std::string conflict;  // a column given two different values, or ""
    bool operator==(const DeployRequest &other) const;
};

// The one row of the answer.
struct DeployAnswer {
    std::string retval, msgId, msgParm;
};

// Decides deploy requests against a store, in the name of one user. Within one
// request (beginRequest) a repeated identical deploy request is answered from the first
// decision, so a statement that evaluates the table more than once stores one version.
class DeployController {
public:
    DeployController(Store &store, std::string user);
    void beginRequest() { decided_.clear(); }
    DeployAnswer answer(const DeployRequest &request);

private:
    DeployAnswer decide(const DeployRequest &request);
    Store &store_;
    std::string user_;
    std::vector<std::pair<DeployRequest, DeployAnswer>> decided_;
};

// Registers the module "qardply" on `db` and creates the controller's table as
// QAR.QARDPLY (QAR must be attached). The controller must outlive the connection.
int createDeployTable(sqlite3 *db, DeployController *controller, std::string *error);

}  // namespace detail
}  // namespace zclsrv

#endif
