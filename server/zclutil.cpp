// zclutil.cpp - small pieces shared by the server's units: SQLite statement and
// transaction holders, text checks, host names and product classes (zclrules.h).
//
//   detail::Statement find(db, "SELECT PRODUCT FROM INODESTS WHERE NODE = ?1");
//   find.bind(1, node);
//   if (find.step() == SQLITE_ROW) product = find.text(0);
#include <cstring>

#include "zclrules.h"
#include "zclserverint.h"
#include "zclxmlchar.h"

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

Statement &Statement::bind(int index, const std::string &text) {
    if (stmt_) {
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }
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

bool Statement::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

long long Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

// The rollback is prepared before the transaction begins: running it needs no memory then,
// so a lack of memory never leaves the transaction (and its write lock) open.
Transaction::Transaction(sqlite3 *db) : db_(db) {
    if (sqlite3_prepare_v2(db_, "ROLLBACK", -1, &rollback_, nullptr) != SQLITE_OK) return;
    begun_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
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

// ---- text checks ---------------------------------------------------------------------

bool isPlainText(const std::string &text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    for (std::size_t left = text.size(); left > 0;) {
        const std::size_t n = zclxml::xmlCharLength(p, left);
        if (n == 0 || (n == 1 && (*p < 0x20 || *p == 0x7F))) return false;
        p += n;
        left -= n;
    }
    return true;
}

std::string asciiLower(const std::string &text) {
    std::string lower = text;
    for (char &c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool equalsIgnoreCase(const std::string &a, const std::string &b) {
    return a.size() == b.size() && asciiLower(a) == asciiLower(b);
}

// ---- node-status table ---------------------------------------------------------------

std::optional<std::string> hostNameOf(const std::string &hostAddr) {
    const std::size_t open = hostAddr.find("<NM>");
    if (open == std::string::npos) return std::nullopt;
    const std::size_t close = hostAddr.find("</NM>", open + 4);
    if (close == std::string::npos) return std::nullopt;
    return hostAddr.substr(open + 4, close - open - 4);
}

bool isManagementServer(const std::string &product) {
    return zclrules::classify(product) == zclrules::ProductClass::kManagementServer;
}
bool isOsAgent(const std::string &product) {
    return zclrules::classify(product) == zclrules::ProductClass::kOsAgent;
}
bool isTesselAgent(const std::string &product) {
    return zclrules::classify(product) == zclrules::ProductClass::kTessel;
}

}  // namespace detail
}  // namespace zclsrv
