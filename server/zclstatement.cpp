// zclstatement.cpp - the statement form's tables and its meaning on one row, and the
// Store's lookups for an engine that has nothing better: both read listSystems().
//
//   likeMatches("*<nm>H1</NM>*", "ip:#1<NM>h1</NM>")   // true: '*' any text, ASCII case ignored
//   holds(statement.where, [&](const std::string &column) { return row.at(column); })
#include "zclstatement.h"

#include "zclengine.h"
#include "zclserver.h"

namespace zclsrv {

// Answers node-status lookups by walking the systems and testing them one at a time in memory.
// Each public lookup hands a walker to onHost or select, so Store, which walks a list read
// beforehand, and StoreEngine, which walks through forEachSystem, share the same matching rules.
// For a statement, select reads columns through fieldOf and tests the row with holds, which turns
// to likeMatches for patterns. A sink that returns false ends the walk.
const std::vector<std::string> &columnsOf(Table table) {
    static const std::vector<std::string> kNodeStatus = {
        "NODE", "PRODUCT", "HOSTADDR", "Z9ONLINE", "VERSION", "RESERVED", "THRUNODE"};
    // The answer's three columns, then the values a deploy request gives.
    static const std::vector<std::string> kDeploy = {
        "RETVAL",  "RETMSGID", "RETMSGPARM", "TARGETMSN", "COMMAND",
        "CONTEXT", "PGCONFIG", "PGSCRIPT",   "NODEID",    "PRODUCT"};
    return table == Table::nodeStatus ? kNodeStatus : kDeploy;
}

namespace {

// Works on single bytes whatever the locale, so the bytes of a multi-byte UTF-8 character stay as
// they are.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The pattern must cover the whole text, and '*' has no escape. With "a*bc" on "abbc", the first
// 'b' matches but 'c' then meets the second 'b'; the scan returns to just after the '*', lets it
// take one character, and matches "bc".
bool likeMatches(const std::string &pattern, const std::string &text) {
    // Greedy matching with a return point at the last '*': linear in practice, never
    // exponential.
    std::size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The '*' takes nothing at first. It replaces any earlier return point, which loses no
            // match: the part before it already ended as early as it could.
            star = p++;
            resume = t;
        } else if (p < pattern.size() && lowerAscii(pattern[p]) == lowerAscii(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Text is used up, so only trailing stars may remain: "ab*" matches "ab", "abc" does not.
    return p == pattern.size();
}

// Parts are tested in order and the rest skipped once the result is settled, so valueOf may not be
// called for every column.
bool holds(const Condition &condition,
           const std::function<std::string(const std::string &column)> &valueOf) {
    switch (condition.kind) {
        case Condition::Kind::comparison: {
            const Comparison &c = condition.comparison;
            const std::string value = valueOf(c.column);
            // Equality is exact, case included; only the pattern form ignores case.
            return c.op == Comparison::Op::equals ? value == c.value : likeMatches(c.value, value);
        }
        case Condition::Kind::all:
            for (const Condition &part : condition.parts) {
                if (!holds(part, valueOf)) return false;
            }
            // An empty list of parts holds here, while an empty `any` does not.
            return true;
        case Condition::Kind::any:
            for (const Condition &part : condition.parts) {
                if (holds(part, valueOf)) return true;
            }
            return false;
    }
    return false;
}

// ---- the lookups of any store ---------------------------------------------------------

namespace {

// The reference points into `system`, so it must not outlive it. An unknown column reads as empty
// text.
const std::string &fieldOf(const ManagedSystem &system, const std::string &column) {
    static const std::string kNone;
    if (column == "NODE") return system.node;
    if (column == "PRODUCT") return system.product;
    if (column == "HOSTADDR") return system.hostAddr;
    if (column == "Z9ONLINE") return system.online;
    if (column == "VERSION") return system.version;
    if (column == "RESERVED") return system.reserved;
    if (column == "THRUNODE") return system.thruNode;
    return kNone;
}

// The systems of `each` on `host`, and the rows of a node-status statement over them: the
// meaning every store and engine gives them.
template <typename Each>
std::vector<ManagedSystem> onHost(const std::string &host, const Each &each) {
    std::vector<ManagedSystem> found;
    // A '*' inside `host` acts as a wildcard too.
    const std::string marked = "*<NM>" + host + "</NM>*";
    each([&](const ManagedSystem &system) {
        // Copied, because a walker may refill one record for each system, as
        // SqliteStore::forEachSystem does.
        if (likeMatches(marked, system.hostAddr)) found.push_back(system);
        return true;
    });
    return found;
}

template <typename Each>
int select(const SelectStatement &statement, const Store::RowSink &row, std::string *error,
           const Each &each) {
    if (statement.table != Table::nodeStatus) {
        if (error) *error = "only a statement of Z9SRV.INODESTS reads the node-status table";
        return STATUS_REFUSED;
    }
    each([&](const ManagedSystem &system) {
        auto valueOf = [&](const std::string &column) { return fieldOf(system, column); };
        // True here means "go on": the row is skipped, not the walk ended.
        if (!holds(statement.where, valueOf)) return true;
        std::vector<std::string> values;
        for (const std::string &column : statement.columns) values.push_back(valueOf(column));
        // Values follow the statement's column order; the caller's false stops the walk, and the
        // result is still 0.
        return row(values);
    });
    return 0;
}

}  // namespace

std::vector<ManagedSystem> Store::systemsOnHost(const std::string &host) {
    const std::vector<ManagedSystem> all = listSystems();
    return onHost(host, [&](const SystemSink &sink) {
        for (const ManagedSystem &system : all)
            if (!sink(system)) return;
    });
}

int Store::selectSystems(const SelectStatement &statement, const RowSink &row, std::string *error) {
    // The list is complete before the first row is handed on.
    const std::vector<ManagedSystem> all = listSystems();
    return select(statement, row, error, [&](const SystemSink &sink) {
        for (const ManagedSystem &system : all)
            if (!sink(system)) return;
    });
}

std::vector<ManagedSystem> StoreEngine::systemsOnHost(const std::string &host) {
    return onHost(host, [&](const Store::SystemSink &sink) { forEachSystem(sink); });
}

int StoreEngine::selectSystems(const SelectStatement &statement, const Store::RowSink &row,
                               std::string *error) {
    return select(statement, row, error,
                  [&](const Store::SystemSink &sink) { forEachSystem(sink); });
}

}  // namespace zclsrv
