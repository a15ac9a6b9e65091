// zclsqliteversions.cpp - the SQLite engine's configuration versions and their entries:
// reads in one pass over both tables, and the insert of a version as the Registry made it.
#include <cstring>

#include "zclserverint.h"
#include "zclsqlite.h"

namespace zclsrv {
namespace detail {
namespace {

// The columns of a version's row, in the order readVersionRow takes them.
const char kVersionColumns[] =
    "VERSION, TIME, USERNAME, KIND, PGCONFIG, PGSCRIPT, RESTART, ACTION, SOURCE, ADDED, CHANGED,"
    " REMOVED";

// An entry (columns `first` to `first` + 5 of `row`) into `*entry`, its texts' storage
// reused.
void readEntry(const Statement &row, int first, ConfigEntry *entry) {
    row.textInto(first, &entry->instance);
    row.textInto(first + 1, &entry->section);
    row.textInto(first + 2, &entry->entry);
    row.textInto(first + 3, &entry->value);
    entry->secret = row.integer(first + 4) != 0;
    entry->encrypted = row.integer(first + 5) != 0;
}

// A version's row (columns 0 to 11 of `row`) into `*version`, its texts' storage reused.
void readVersionRow(const Statement &row, ConfigVersion *version) {
    version->version = row.integer(0);
    row.textInto(1, &version->time);
    row.textInto(2, &version->user);
    row.textInto(3, &version->kind);
    row.textInto(4, &version->pgConfig);
    version->hasScript = !row.isNull(5);
    row.textInto(5, &version->pgScript);
    row.textInto(6, &version->restart);
    row.textInto(7, &version->action);
    version->source = row.integer(8);
    version->added = static_cast<int>(row.integer(9));
    version->changed = static_cast<int>(row.integer(10));
    version->removed = static_cast<int>(row.integer(11));
}

}  // namespace

bool SqliteEngine::readVersions(const std::string &node, const char *where, long long number,
                                VersionParts parts, const Store::VersionSink &sink) {
    if (current_) return scanVersions(node, where, number, parts, sink);
    // An older store has no counts: each version is compared, entries and all, with the
    // one before, which is most often the one handed just before.
    std::optional<ConfigVersion> before;
    return scanVersions(node, where, number, VersionParts::kWhole, [&](const ConfigVersion &found) {
        ConfigVersion version = found;
        if (!before || before->version != version.version - 1) {
            before.reset();
            scanVersions(node, " AND VERSION = ?2", version.version - 1, VersionParts::kWhole,
                         [&](const ConfigVersion &older) {
                             before = older;
                             return false;
                         });
        }
        const ConfigDiff diff = diffVersions(before ? &*before : nullptr, version);
        version.added = diff.count(EntryChange::Kind::kAdded);
        version.changed = diff.count(EntryChange::Kind::kChanged);
        version.removed = diff.count(EntryChange::Kind::kRemoved);
        const bool more = sink(version);
        before = std::move(version);
        return more;
    });
}

// An entry's columns, in the order readEntry takes them. An older store read as it is
// has no flags: its entries are secret by their names (zclrules::isSecretEntry), and
// encrypted where the name holds "password".
const char *SqliteEngine::entryColumns() const {
    return entryFlags_ ? "INSTANCE, SECTION, ENTRY, VALUE, SECRET, ENCRYPTED"
                       : "INSTANCE, SECTION, ENTRY, VALUE, 0,"
                         " VALUE <> '' AND ENTRY LIKE '%password%'";
}

// Two statements of one read: the versions in order, and beside them the entries of the
// node from the first version on, in the same order; merged by version number (one pass
// over each instead of a lookup of the entries of each version). A summary reads only
// the entries' version numbers, from their index.
bool SqliteEngine::scanVersions(const std::string &node, const char *where, long long number,
                                VersionParts parts, const Store::VersionSink &sink) {
    const bool summary = parts == VersionParts::kSummary;
    const std::string sql =
        std::string("SELECT * FROM (") +
        (current_ ? std::string("SELECT ") + kVersionColumns
                  : "SELECT VERSION, TIME, USERNAME, KIND, PGCONFIG, PGSCRIPT, RESTART,"
                    " 'configure', NULL, 0, 0, 0") +
        " FROM ZCLCONFIG WHERE NODE = ?1" + where + ") ORDER BY VERSION";
    Statement versions(db_, sql.c_str());
    versions.bind(1, node);
    if (std::strstr(where, "?2")) versions.bind(2, number);
    int rc = versions.step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE;
    Statement entries(db_, summary ? "SELECT VERSION FROM ZCLCONFIGENTRY"
                                     " WHERE NODE = ?1 AND VERSION >= ?2 ORDER BY VERSION, SEQ"
                                   : (std::string("SELECT VERSION, ") + entryColumns() +
                                      " FROM ZCLCONFIGENTRY WHERE NODE = ?1 AND VERSION >= ?2"
                                      " ORDER BY VERSION, SEQ")
                                         .c_str());
    entries.bind(1, node).bind(2, versions.integer(0));
    int entry = entries.step();
    // One record is filled again for each version, its texts' storage reused.
    ConfigVersion version;
    for (; rc == SQLITE_ROW; rc = versions.step()) {
        readVersionRow(versions, &version);
        // Entries of versions that `where` leaves out come before the version's own.
        while (entry == SQLITE_ROW && entries.integer(0) < version.version) entry = entries.step();
        std::size_t count = 0;
        for (; entry == SQLITE_ROW && entries.integer(0) == version.version;
             entry = entries.step(), ++count) {
            if (summary) continue;
            if (count == version.entries.size()) version.entries.emplace_back();
            readEntry(entries, 1, &version.entries[count]);
        }
        if (entry != SQLITE_ROW && entry != SQLITE_DONE) return false;
        version.entries.resize(summary ? 0 : count);
        version.unreadEntries = summary ? count : 0;
        if (!sink(version)) return true;
    }
    return rc == SQLITE_DONE;
}

std::optional<ConfigVersion> SqliteEngine::oneVersion(const std::string &node, const char *where,
                                                      long long number) {
    std::optional<ConfigVersion> found;
    readVersions(node, where, number, VersionParts::kWhole, [&](const ConfigVersion &version) {
        found = version;
        return false;
    });
    return found;
}

// The newest version, its row and then its entries: plain statements, which cost less to
// prepare than scanVersions' ordered read of a selection, and are prepared once. The row's
// statement stays open until the entries are read, so that both are read from the same state of the
// store.
std::optional<ConfigVersion> SqliteEngine::currentConfig(const std::string &node) {
    if (!current_) return oneVersion(node, " ORDER BY VERSION DESC LIMIT 1", 0);
    static const std::string headSql = std::string("SELECT ") + kVersionColumns +
                                       " FROM ZCLCONFIG WHERE NODE = ?1 ORDER BY VERSION DESC"
                                       " LIMIT 1";
    Reused head = reuse(headSql);
    if (head->bind(1, node).step() != SQLITE_ROW) return std::nullopt;
    ConfigVersion version;
    readVersionRow(*head, &version);
    Reused entries = reuse(std::string("SELECT ") + entryColumns() +
                           " FROM ZCLCONFIGENTRY WHERE NODE = ?1 AND VERSION = ?2 ORDER BY SEQ");
    entries->bind(1, node).bind(2, version.version);
    int rc;
    while ((rc = entries->step()) == SQLITE_ROW)
        readEntry(*entries, 0, &version.entries.emplace_back());
    if (rc != SQLITE_DONE) return std::nullopt;
    return version;
}

bool SqliteEngine::forEachVersion(const std::string &node, VersionParts parts,
                                  const Store::VersionSink &sink) {
    return readVersions(node, "", 0, parts, sink);
}

std::optional<ConfigVersion> SqliteEngine::configVersion(const std::string &node,
                                                         long long number) {
    return oneVersion(node, " AND VERSION = ?2", number);
}

bool SqliteEngine::insertVersion(const std::string &node, const ConfigVersion &version,
                                 std::string *why) {
    const bool tessel = version.kind == "tessel";
    Reused insert = reuse(
        "INSERT INTO ZCLCONFIG (NODE, VERSION, TIME, USERNAME, KIND, PGCONFIG,"
        " PGSCRIPT, RESTART, ACTION, SOURCE, ADDED, CHANGED, REMOVED)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    insert->bind(1, node).bind(2, version.version).bind(3, version.time).bind(4, version.user);
    insert->bind(5, version.kind).bind(9, version.action);
    if (version.source > 0) insert->bind(10, version.source);
    insert->bind(11, static_cast<long long>(version.added));
    insert->bind(12, static_cast<long long>(version.changed));
    insert->bind(13, static_cast<long long>(version.removed));
    if (tessel) {
        insert->bind(6, version.pgConfig).bind(8, version.restart);
        if (version.hasScript) insert->bind(7, version.pgScript);
    }
    if (!insert->run()) return failWhy(why);
    Reused entry = reuse(
        "INSERT INTO ZCLCONFIGENTRY (NODE, VERSION, SEQ, INSTANCE, SECTION, ENTRY,"
        " VALUE, SECRET, ENCRYPTED) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    // The texts are bound without copies: each entry stays as it is until its row is in.
    long long seq = 0;
    for (const ConfigEntry &e : tessel ? std::vector<ConfigEntry>{} : version.entries) {
        entry->bindUnowned(1, node).bind(2, version.version).bind(3, ++seq);
        entry->bindUnowned(4, e.instance).bindUnowned(5, e.section).bindUnowned(6, e.entry);
        entry->bindUnowned(7, e.value);
        entry->bind(8, static_cast<long long>(e.secret))
            .bind(9, static_cast<long long>(e.encrypted));
        if (!entry->run()) return failWhy(why);
        entry->reset();
    }
    return true;
}

}  // namespace detail
}  // namespace zclsrv
