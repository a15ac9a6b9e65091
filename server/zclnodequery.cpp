// zclnodequery.cpp - compiles a node-status statement into parameterized SQL over the
// store's fixed column names: every value of the request becomes a bound parameter.
//
//   HOSTADDR LIKE '*<NM>h1</NM>*' AND (PRODUCT = 'QW' OR PRODUCT = 'RD')
//   -> SELECT NODE FROM INODESTS
//       WHERE ((HOSTKEY IN (lower(?), '*') AND HOSTADDR LIKE ? ESCAPE '\')
//              AND (PRODUCT = ? OR PRODUCT = ?)) ORDER BY rowid
//      params "h1", "%<NM>h1</NM>%", "QW", "RD"
//
// A pattern that asks for one host name by its <NM> markers also compares HOSTKEY, the
// store's indexed copy of that name (zclsqliteschema.cpp), so the lookup reads only that host's
// rows. Rows come in the order they were registered. PostgreSQL's SQL (SqlDialect) numbers
// its parameters and compares LIKE over lower() of both sides:
//   ... WHERE ((HOSTKEY IN (lower($1 COLLATE "C"), '*')
//               AND lower(HOSTADDR) LIKE lower($2) ESCAPE '\') ...) ORDER BY ORD
#include <cstring>

#include "zclserverint.h"

namespace zclsrv {
namespace detail {
namespace {

const char kNmOpen[] = "<nm>";
const char kNmClose[] = "</nm>";

// The column as the store spells it, or null when the node-status table has none such.
const char *storeColumn(const std::string &column) {
    for (const std::string &name : columnsOf(Table::nodeStatus)) {
        if (name == column) return name.c_str();
    }
    return nullptr;
}

// A statement pattern as a LIKE pattern with ESCAPE '\'.
std::string sqlLikePattern(const std::string &pattern) {
    std::string out;
    for (const char c : pattern) {
        if (c == '*') {
            out += '%';
        } else {
            if (c == '%' || c == '_' || c == '\\') out += '\\';
            out += c;
        }
    }
    return out;
}

// The host name of a pattern "*<NM>name</NM>*" (markers in any case, no '*' in the name).
std::optional<std::string> hostOfPattern(const std::string &pattern) {
    const std::string lower = asciiLower(pattern);
    const std::size_t head = 1 + std::strlen(kNmOpen), tail = std::strlen(kNmClose) + 1;
    if (lower.size() < head + tail || lower.compare(0, head, std::string("*") + kNmOpen) != 0 ||
        lower.compare(lower.size() - tail, tail, std::string(kNmClose) + "*") != 0) {
        return std::nullopt;
    }
    std::string name = pattern.substr(head, pattern.size() - head - tail);
    if (name.find('*') != std::string::npos) return std::nullopt;
    return name;
}

// How each engine spells what the compiled SQL needs.
struct Spelling {
    bool numbered;                     // parameters $1, $2, ... rather than ?
    const char *order;                 // the column of the order of registration
    const char *never, *always;        // an empty OR, an empty AND
    const char *likeOpen, *likeClose;  // around the column and the pattern of a LIKE
    const char *hostOpen, *hostClose;  // around the host name compared with HOSTKEY
};
const Spelling kSqlite = {false, "rowid", "0", "1", "", "", "lower(", ")"};
const Spelling kPostgres = {true,     "ORD", "FALSE",  "TRUE",
                            "lower(", ")",   "lower(", " COLLATE \"C\")"};

class Compiler {
public:
    Compiler(CompiledQuery *out, bool hostKey, const Spelling &spelling)
        : out_(out), hostKey_(hostKey), spelling_(spelling) {}
    bool condition(const Condition &condition, std::string *sql, std::string *why);

private:
    std::string param(const std::string &value) {
        out_->params.push_back(value);
        return spelling_.numbered ? "$" + std::to_string(out_->params.size()) : "?";
    }
    CompiledQuery *out_;
    bool hostKey_;
    const Spelling &spelling_;
};

bool Compiler::condition(const Condition &condition, std::string *sql, std::string *why) {
    if (condition.kind == Condition::Kind::comparison) {
        const Comparison &c = condition.comparison;
        const char *column = storeColumn(c.column);
        if (!column) {
            *why = c.column + " is not a column of Z9SRV.INODESTS";
            return false;
        }
        if (c.op == Comparison::Op::equals) {
            *sql += std::string(column) + " = " + param(c.value);
            return true;
        }
        const std::optional<std::string> host =
            hostKey_ && std::string(column) == "HOSTADDR" ? hostOfPattern(c.value) : std::nullopt;
        const Spelling &s = spelling_;
        if (host)
            *sql += std::string("(HOSTKEY IN (") + s.hostOpen + param(*host) + s.hostClose +
                    ", '*') AND ";
        *sql += std::string(s.likeOpen) + column + s.likeClose + " LIKE " + s.likeOpen +
                param(sqlLikePattern(c.value)) + s.likeClose + " ESCAPE '\\'";
        if (host) *sql += ")";
        return true;
    }
    const bool all = condition.kind == Condition::Kind::all;
    if (condition.parts.empty()) {
        *sql += all ? spelling_.always : spelling_.never;
        return true;
    }
    *sql += "(";
    for (std::size_t i = 0; i < condition.parts.size(); ++i) {
        if (i > 0) *sql += all ? " AND " : " OR ";
        if (!this->condition(condition.parts[i], sql, why)) return false;
    }
    *sql += ")";
    return true;
}

}  // namespace

bool compileNodeQuery(const SelectStatement &statement, bool hostKey, CompiledQuery *out,
                      std::string *why, SqlDialect dialect) {
    const Spelling &spelling = dialect == SqlDialect::kPostgres ? kPostgres : kSqlite;
    *out = CompiledQuery{};
    if (statement.table != Table::nodeStatus) {
        *why = "only a statement of Z9SRV.INODESTS reads the node-status table";
        return false;
    }
    if (statement.columns.empty()) {
        *why = "a statement names at least one column";
        return false;
    }
    std::vector<const char *> read;
    for (const std::string &name : statement.columns) {
        const char *column = storeColumn(name);
        if (!column) {
            *why = name + " is not a column of Z9SRV.INODESTS";
            return false;
        }
        std::size_t at = 0;
        while (at < read.size() && read[at] != column) ++at;
        if (at == read.size()) read.push_back(column);
        out->resultColumn.push_back(static_cast<int>(at));
    }
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < read.size(); ++i) sql += std::string(i ? ", " : "") + read[i];
    sql += " FROM INODESTS";
    const bool always =
        statement.where.kind == Condition::Kind::all && statement.where.parts.empty();
    if (!always) {
        sql += " WHERE ";
        if (!Compiler(out, hostKey, spelling).condition(statement.where, &sql, why)) return false;
    }
    out->sql = sql + " ORDER BY " + spelling.order;
    return true;
}

}  // namespace detail
}  // namespace zclsrv
