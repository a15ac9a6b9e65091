// zclstatement.h - a request as the server understands it: the columns asked for, one of
// the two tables it serves and a condition of comparisons. Nothing here knows how a store
// keeps its rows, so any store engine can answer a statement.
//
//   SELECT NODE, Z9ONLINE FROM Z9SRV.INODESTS
//    WHERE HOSTADDR LIKE '*<NM>h1</NM>*' AND (PRODUCT = 'QW' OR PRODUCT = 'HV')
//   -> table nodeStatus, columns {NODE, Z9ONLINE},
//      where all{ HOSTADDR like "*<NM>h1</NM>*", any{ PRODUCT = "QW", PRODUCT = "HV" } }
#ifndef ZCLSTATEMENT_H
#define ZCLSTATEMENT_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace zclsrv {

// The two tables a request may read.
enum class Table {
    nodeStatus,  // Z9SRV.INODESTS: the managed systems
    deploy,      // QAR.QARDPLY: the deploy controller's answer to the request's values
};

// `column = 'value'` (exact text) or `column LIKE 'pattern'`, where '*' in the pattern
// stands for any text and every other character for itself, ASCII letters in either case.
struct Comparison {
    enum class Op { equals, like };
    std::string column;  // as the table spells it
    Op op = Op::equals;
    std::string value;  // XML references decoded, quotes undoubled
};

// A comparison, or all or any of its parts. `all` of no parts (no WHERE) holds always.
struct Condition {
    enum class Kind { comparison, all, any };
    Kind kind = Kind::all;
    Comparison comparison;  // for Kind::comparison
    std::vector<Condition> parts;
};

struct SelectStatement {
    Table table = Table::nodeStatus;
    std::vector<std::string> columns;  // in the order asked, as the table spells them
    Condition where;
};

// The bounds of every statement the server takes, so that it also runs in the SQLite store
// (whose parser and expressions have bounds of their own). ANDs and ORs nest within each
// other at most kMaxLevels deep: each level is a parenthesis of the SQL, whose parser
// takes about 28. A WHERE holds at most kMaxComparisons comparisons: far more than a
// command composes (its longest is one per product code), and few enough that the SQL
// they become stays well inside SQLite's bound on the depth of an expression (1000). A
// LIKE pattern is at most kMaxPatternBytes long; the SQL pattern, with '%', '_' and '\'
// escaped, then stays within SQLite's 50000 bytes.
constexpr int kMaxLevels = 16;
constexpr int kMaxComparisons = 256;
constexpr std::size_t kMaxPatternBytes = 20000;

// The columns of each table, as the table spells them.
const std::vector<std::string> &columnsOf(Table table);

// True when `text` matches a LIKE pattern of the statement form.
bool likeMatches(const std::string &pattern, const std::string &text);
// Evaluates `condition` on one row; `valueOf` gives the row's value of a column.
bool holds(const Condition &condition,
           const std::function<std::string(const std::string &column)> &valueOf);

}  // namespace zclsrv

#endif
