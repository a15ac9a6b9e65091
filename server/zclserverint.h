// zclserverint.h - what the units of the embedded server share: SQLite statement and
// transaction holders, the request parser and the node-status lookup's SQL, the SOAP
// answer, and the deploy controller.
// Not part of zclserver.h: only the server's own units and its tests get this folder.
#ifndef ZCLSERVERINT_H
#define ZCLSERVERINT_H

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "zclserver.h"
#include "zclstatement.h"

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

// ---- requests ------------------------------------------------------------------------

// Decodes what the SOAP layer escapes: the five predefined entities and character
// references (&#N; &#xH;) of characters XML can carry. Anything else that starts with
// '&' stays as it is. One pass: "&amp;lt;" gives "&lt;".
std::string decodeXmlReferences(const std::string &text);
// The statement a request asks for, its XML references decoded first; nullopt with the
// reason in `*why` for any text outside the request grammar (zclrequest.cpp).
std::optional<SelectStatement> parseRequest(const std::string &request, std::string *why);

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
                      std::string *why);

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
class DeployController {
public:
    DeployController(Store &store, std::string user);
    DeployAnswer answer(const DeployRequest &request) { return decide(request); }

private:
    DeployAnswer decide(const DeployRequest &request);
    Store &store_;
    std::string user_;
};

}  // namespace detail
}  // namespace zclsrv

#endif
