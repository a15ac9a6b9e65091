// zclpgversions.cpp - the PostgreSQL engine's configuration versions and their entries:
// the versions of a selection and their entries read in two statements and merged by
// version number, and the insert of a version as the Registry made it (zclpg.h).
#include "zclpg.h"
#include "zclserverint.h"

namespace zclsrv {
namespace detail {
namespace {

// The columns of a version's row, in the order versionOf takes them.
const char kVersionColumns[] =
    "SELECT VERSION, TIME, USERNAME, KIND, PGCONFIG, PGSCRIPT, RESTART, ACTION, SOURCE, ADDED,"
    " CHANGED, REMOVED FROM ZCLCONFIG WHERE NODE = $1";
// VERSION comes first for the merge in readVersions, and entryOf starts at column 1. The text ends
// inside the WHERE clause, so what is appended must begin with AND.
const char kEntryColumns[] =
    "SELECT VERSION, INSTANCE, SECTION, ENTRY, VALUE, SECRET, ENCRYPTED FROM ZCLCONFIGENTRY"
    " WHERE NODE = $1";

// Only for rows of kVersionColumns, whose order the positions follow.
ConfigVersion versionOf(const pg::Result &rows, int row) {
    ConfigVersion version;
    version.version = rows.integer(row, 0);
    version.time = rows.text(row, 1);
    version.user = rows.text(row, 2);
    version.kind = rows.text(row, 3);
    version.pgConfig = rows.text(row, 4);
    // Told from NULL and not from the text, so an empty script stays different from no script.
    version.hasScript = !rows.isNull(row, 5);
    version.pgScript = rows.text(row, 5);
    version.restart = rows.text(row, 6);
    version.action = rows.text(row, 7);
    version.source = rows.integer(row, 8);
    version.added = static_cast<int>(rows.integer(row, 9));
    version.changed = static_cast<int>(rows.integer(row, 10));
    version.removed = static_cast<int>(rows.integer(row, 11));
    return version;
}

// Leaves out column 0, the version, which readVersions has used by then to match the entry.
ConfigEntry entryOf(const pg::Result &rows, int row) {
    ConfigEntry entry;
    entry.instance = rows.text(row, 1);
    entry.section = rows.text(row, 2);
    entry.entry = rows.text(row, 3);
    entry.value = rows.text(row, 4);
    entry.secret = rows.integer(row, 5) != 0;
    entry.encrypted = rows.integer(row, 6) != 0;
    return entry;
}

}  // namespace

// `where` follows "WHERE NODE = $1" in both statements; its parameters follow the node's.
bool PostgresEngine::readVersions(const std::string &node, const char *where,
                                  const pg::Params &params, VersionParts parts,
                                  const Store::VersionSink &sink) {
    // The node is $1, so numbers in `where` begin at $2: configVersion passes " AND VERSION = $2"
    // with one parameter.
    pg::Params all{node};
    all.insert(all.end(), params.begin(), params.end());
    const pg::Result versions =
        run(kVersionColumns + std::string(where) + " ORDER BY VERSION", all);
    if (!versions.ok()) return false;
    // No version is a success with nothing to hand over. It must end here, since the next query
    // takes its bounds from the first and last row.
    if (versions.rows() == 0) return true;
    const bool summary = parts == VersionParts::kSummary;
    // Asks for the span between the lowest and highest version found, so `where` needn't be
    // repeated. A higher version added between the two statements falls outside it.
    const pg::Result entries = run(
        kEntryColumns + std::string(" AND VERSION >= $2 AND VERSION <= $3 ORDER BY VERSION, SEQ"),
        {node, pg::number(versions.integer(0, 0)),
         pg::number(versions.integer(versions.rows() - 1, 0))});
    if (!entries.ok()) return false;
    // Both results are sorted by version, so one cursor that only moves forward is enough. With
    // versions 3 and 7 and entries of 3, 3, 5, 7, version 3 takes two, the entry of 5 is skipped
    // and version 7 takes one.
    int entry = 0;
    for (int row = 0; row < versions.rows(); ++row) {
        ConfigVersion version = versionOf(versions, row);
        // Entries of versions that `where` leaves out come before the version's own.
        while (entry < entries.rows() && entries.integer(entry, 0) < version.version) ++entry;
        std::size_t count = 0;
        // Counts in both modes but keeps the entries only for a whole version. A summary then
        // tells in unreadEntries how many it left out.
        for (; entry < entries.rows() && entries.integer(entry, 0) == version.version;
             ++entry, ++count) {
            if (!summary) version.entries.push_back(entryOf(entries, entry));
        }
        version.unreadEntries = summary ? count : 0;
        // A stop by the sink isn't a failure.
        if (!sink(version)) return true;
    }
    return true;
}

// Picks the highest version number; the subquery uses $1, the node, again. Nothing comes back both
// when the node has no version and when the read failed.
std::optional<ConfigVersion> PostgresEngine::currentConfig(const std::string &node) {
    std::optional<ConfigVersion> found;
    readVersions(node, " AND VERSION = (SELECT max(VERSION) FROM ZCLCONFIG WHERE NODE = $1)", {},
                 VersionParts::kWhole, [&](const ConfigVersion &version) {
                     found = version;
                     return false;
                 });
    return found;
}

// An empty `where` selects all versions of the node, oldest number first.
bool PostgresEngine::forEachVersion(const std::string &node, VersionParts parts,
                                    const Store::VersionSink &sink) {
    return readVersions(node, "", {}, parts, sink);
}

std::optional<ConfigVersion> PostgresEngine::configVersion(const std::string &node,
                                                           long long number) {
    std::optional<ConfigVersion> found;
    readVersions(node, " AND VERSION = $2", {pg::number(number)}, VersionParts::kWhole,
                 [&](const ConfigVersion &version) {
                     found = version;
                     return false;
                 });
    return found;
}

// Stores the number the caller chose and doesn't work out the next one, so the caller must keep
// others from choosing the same, as by findSystem's row lock. The version's row goes in before its
// entries.
bool PostgresEngine::insertVersion(const std::string &node, const ConfigVersion &version,
                                   std::string *why) {
    // This kind carries its configuration as texts in the version's row. For the others those
    // columns are NULL and the configuration is in the entries.
    const bool tessel = version.kind == "tessel";
    // Without a value it stands for NULL, which versionOf needs to tell a missing script. A source
    // that isn't above 0 is stored as NULL too.
    const pg::Param none;
    const pg::Result inserted = run(
        "INSERT INTO ZCLCONFIG (NODE, VERSION, TIME, USERNAME, KIND, PGCONFIG, PGSCRIPT, RESTART,"
        " ACTION, SOURCE, ADDED, CHANGED, REMOVED)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)",
        {node, pg::number(version.version), version.time, version.user, version.kind,
         tessel ? pg::Param(version.pgConfig) : none,
         tessel && version.hasScript ? pg::Param(version.pgScript) : none,
         tessel ? pg::Param(version.restart) : none, version.action,
         version.source > 0 ? pg::number(version.source) : none, pg::number(version.added),
         pg::number(version.changed), pg::number(version.removed)});
    if (!inserted.ok()) return failWhy(inserted, why);
    // Entries that such a version might hold aren't stored.
    if (tessel) return true;
    // Numbers the entries from 1 in the order of the list, which is the order readVersions returns
    // them in.
    long long seq = 0;
    for (const ConfigEntry &e : version.entries) {
        const pg::Result entry =
            run("INSERT INTO ZCLCONFIGENTRY (NODE, VERSION, SEQ, INSTANCE, SECTION, ENTRY, VALUE,"
                " SECRET, ENCRYPTED) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
                {node, pg::number(version.version), pg::number(++seq), e.instance, e.section,
                 e.entry, e.value, pg::number(e.secret), pg::number(e.encrypted)});
        // The rows already inserted stay in the transaction, so the caller must roll it back and
        // not commit half a version.
        if (!entry.ok()) return failWhy(entry, why);
    }
    return true;
}

}  // namespace detail
}  // namespace zclsrv
