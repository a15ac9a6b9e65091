// zclsqlite.h - the SQLite store's own pieces (zclstore.cpp): statement and transaction
// holders, the connection's errors, and node-status statements compiled to SQL. Only the
// units of the SQLite engine include it; the request path above the Store interface
// does not.
//
//   detail::Statement find(db, "SELECT PRODUCT FROM INODESTS WHERE NODE = ?1");
//   find.bind(1, node);
//   if (find.step() == SQLITE_ROW) product = find.text(0);
#ifndef ZCLSQLITE_H
#define ZCLSQLITE_H

#include <sqlite3.h>

#include <string>
#include <vector>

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
    // The same without a copy: `text` must stay as it is until the statement is reset.
    Statement &bindUnowned(int index, const std::string &text);
    Statement &bind(int index, long long value);
    Statement &bindNull(int index);
    int step();  // SQLITE_ROW, SQLITE_DONE or an error code
    // Steps to the end; true when the statement ran without error.
    bool run();
    void reset();                        // ready to run again, bindings cleared
    std::string text(int column) const;  // "" for NULL
    // text(column) into `*out`, whose storage is reused: a row read into the same
    // record each time allocates nothing once the record is large enough.
    void textInto(int column, std::string *out) const;
    bool isNull(int column) const;
    long long integer(int column) const;

private:
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    sqlite3_stmt *stmt_ = nullptr;
    int prepareCode_ = SQLITE_OK;
};

// BEGIN IMMEDIATE on construction (with `write` false a plain BEGIN, whose reads take no
// write lock and work on a read-only connection); rolled back on destruction unless
// committed.
class Transaction {
public:
    explicit Transaction(sqlite3 *db, bool write = true);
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

// ---- node-status statements as SQL ---------------------------------------------------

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

}  // namespace detail
}  // namespace zclsrv

#endif
