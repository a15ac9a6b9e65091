// zclsqlite.cpp - the SQLite store's statement and transaction holders and its error
// texts (zclsqlite.h).
#include "zclsqlite.h"

namespace zclsrv {
namespace detail {

// ---- SQLite helpers ----------------------------------------------------------------

Statement::Statement(sqlite3 *db, const char *sql) {
    prepareCode_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    if (prepareCode_ != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

namespace {

// A text without a NUL inside is bound with its terminator, so that SQL functions read it
// (HOSTKEY's at each insert) without copying it first to terminate it.
void bindText(sqlite3_stmt *stmt, int index, const std::string &text, sqlite3_destructor_type how) {
    if (!stmt) return;
    const bool terminated = text.find('\0') == std::string::npos;
    sqlite3_bind_text(stmt, index, text.c_str(), terminated ? -1 : static_cast<int>(text.size()),
                      how);
}

}  // namespace

Statement &Statement::bind(int index, const std::string &text) {
    bindText(stmt_, index, text, SQLITE_TRANSIENT);
    return *this;
}

Statement &Statement::bindUnowned(int index, const std::string &text) {
    bindText(stmt_, index, text, SQLITE_STATIC);
    return *this;
}

Statement &Statement::bind(int index, long long value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement &Statement::bindNull(int index) {
    if (stmt_) sqlite3_bind_null(stmt_, index);
    return *this;
}

int Statement::step() { return stmt_ ? sqlite3_step(stmt_) : prepareCode_; }

bool Statement::run() {
    int rc;
    while ((rc = step()) == SQLITE_ROW) {
    }
    return rc == SQLITE_DONE;
}

void Statement::reset() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::string Statement::text(int column) const {
    const unsigned char *text = sqlite3_column_text(stmt_, column);
    if (!text) return std::string();
    return std::string(reinterpret_cast<const char *>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// The column's value is read through one lookup of it (a connection is used by one thread
// at a time, so the value needs no protection).
void Statement::textInto(int column, std::string *out) const {
    sqlite3_value *value = sqlite3_column_value(stmt_, column);
    const unsigned char *text = sqlite3_value_text(value);
    if (!text) {
        out->clear();
        return;
    }
    out->assign(reinterpret_cast<const char *>(text),
                static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

bool Statement::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

long long Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

// The rollback is prepared before the transaction begins: running it needs no memory then,
// so a lack of memory never leaves the transaction (and its write lock) open.
Transaction::Transaction(sqlite3 *db, bool write) : db_(db) {
    if (sqlite3_prepare_v2(db_, "ROLLBACK", -1, &rollback_, nullptr) != SQLITE_OK) return;
    begun_ = sqlite3_exec(db_, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr) ==
             SQLITE_OK;
}

Transaction::~Transaction() {
    if (begun_) sqlite3_step(rollback_);
    sqlite3_finalize(rollback_);
}

bool Transaction::commit() {
    if (!begun_) return false;
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    begun_ = false;
    return true;
}

// The rollback and the release are prepared first, as the transaction's rollback is.
Savepoint::Savepoint(sqlite3 *db, std::string name) : db_(db) {
    const std::string rollback = "ROLLBACK TO " + name, release = "RELEASE " + name;
    if (sqlite3_prepare_v2(db_, rollback.c_str(), -1, &rollback_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, release.c_str(), -1, &release_, nullptr) != SQLITE_OK)
        return;
    begun_ =
        sqlite3_exec(db_, ("SAVEPOINT " + name).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

Savepoint::~Savepoint() {
    if (begun_ && sqlite3_step(rollback_) == SQLITE_DONE) sqlite3_step(release_);
    sqlite3_finalize(rollback_);
    sqlite3_finalize(release_);
}

bool Savepoint::commit() {
    if (!begun_ || sqlite3_step(release_) != SQLITE_DONE) return false;
    begun_ = false;
    return true;
}

std::string lastError(sqlite3 *db) {
    std::string text = db ? sqlite3_errmsg(db) : "out of memory";
    for (char &c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

bool isStoreFailure(int code) {
    switch (code & 0xFF) {
        case SQLITE_CANTOPEN:
        case SQLITE_IOERR:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_READONLY:
        case SQLITE_FULL:
        case SQLITE_PERM:
            return true;
        default:
            return false;
    }
}

}  // namespace detail
}  // namespace zclsrv
