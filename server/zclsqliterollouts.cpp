// zclsqliterollouts.cpp - the SQLite engine's rollouts: a rollout, its systems and the
// leases of the drivers, each a row as the Registry and the driver wrote it.
//
//   ZCLROLLOUT(ID primary key, SEQ, STATE, USERNAME, CREATED, UPDATED, REASON, MAXFAILURES,
//              WAIT, BATCHTIMEOUT, ROLLBACKFAILED, HOLDAFTER, BATCHES, SECRETS)
//   ZCLROLLOUTSYSTEM(ROLLOUT, NODE, BATCH, PLACE, REQUEST, STATE, STEP, VERSION, PREVIOUS,
//                    ROLLBACKVERSION, STOREDAT, REASON)  primary key (ROLLOUT, NODE)
//   ZCLROLLOUTEVENT(SEQ primary key, ROLLOUT, NODE, TIME, USERNAME, ACTION, VERSION, DETAIL)
//                                            indexed by NODE
//   ZCLLEASE(NAME primary key, HOLDER, UNTIL)
//
// The tables are made by the first write that needs them, so that a store nobody ran a
// rollout on keeps the schema it had; a read of a store without them finds nothing.
// SECRETS holds the secret entries' names one a line (no name holds a line end).
#include "zclserverint.h"
#include "zclsqlite.h"

namespace zclsrv {
namespace detail {
namespace {

// The order here is the order readRollout reads by number: ID is column 0, SECRETS column 12.
// Moving or adding a name means changing readRollout with it. SEQ is left out because it only
// orders the rows and has no field in Rollout.
const char kRolloutColumns[] =
    "ID, STATE, USERNAME, CREATED, UPDATED, REASON, MAXFAILURES, WAIT, BATCHTIMEOUT,"
    " ROLLBACKFAILED, HOLDAFTER, BATCHES, SECRETS";
// readRolloutSystem reads these by position, ROLLOUT as 0 to REASON as 11, so the two change
// together.
const char kRolloutSystemColumns[] =
    "ROLLOUT, NODE, BATCH, PLACE, REQUEST, STATE, STEP, VERSION, PREVIOUS, ROLLBACKVERSION,"
    " STOREDAT, REASON";

// Puts the line end before each name once there is text, so {"a", "b"} gives "a\nb" with none at
// the end. An empty list gives an empty text, which splitLines turns back into an empty list.
std::string joinLines(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) text += (text.empty() ? "" : "\n") + name;
    return text;
}

// The reverse of joinLines. For "a\nb" the first pass finds the line end at 1, takes "a" and moves
// start to 2; the second finds none, takes "b" and stops.
std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // Without the test for an empty text, a rollout with no secret entries would come back with
    // one empty name.
    while (!text.empty() && start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        // For the last name end is npos, and the huge count that results makes substr take the
        // rest of the text.
        names.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return names;
}

// The statement must stand on a row that selected kRolloutColumns; the numbers are places in that
// list.
Rollout readRollout(const Statement &row) {
    Rollout r;
    r.id = row.text(0);
    r.state = row.text(1);
    r.user = row.text(2);
    r.created = row.text(3);
    r.updated = row.text(4);
    r.reason = row.text(5);
    r.maxFailures = static_cast<int>(row.integer(6));
    r.wait = row.text(7);
    r.batchTimeout = row.integer(8);
    r.rollbackFailed = row.integer(9) != 0;
    r.holdAfter = static_cast<int>(row.integer(10));
    r.batches = static_cast<int>(row.integer(11));
    r.secretEntries = splitLines(row.text(12));
    return r;
}

// As readRollout, for a row that selected kRolloutSystemColumns.
RolloutSystem readRolloutSystem(const Statement &row) {
    RolloutSystem s;
    s.rollout = row.text(0);
    s.node = row.text(1);
    s.batch = static_cast<int>(row.integer(2));
    s.place = static_cast<int>(row.integer(3));
    s.request = row.text(4);
    s.state = row.text(5);
    s.step = row.text(6);
    s.version = row.integer(7);
    s.previous = row.integer(8);
    s.rollbackVersion = row.integer(9);
    s.storedAt = row.integer(10);
    s.reason = row.text(11);
    return s;
}

// Binds the fields of `r` after its ID (?2 to ?13).
void bindRollout(Statement &statement, const Rollout &r) {
    // The ID goes to ?1. insertRollout and updateRollout both bind through here, so their SQL must
    // give each column the same number: STATE is ?2 in both, SECRETS ?13.
    statement.bind(1, r.id).bind(2, r.state).bind(3, r.user).bind(4, r.created);
    statement.bind(5, r.updated).bind(6, r.reason).bind(7, static_cast<long long>(r.maxFailures));
    statement.bind(8, r.wait).bind(9, r.batchTimeout);
    statement.bind(10, static_cast<long long>(r.rollbackFailed));
    statement.bind(11, static_cast<long long>(r.holdAfter));
    statement.bind(12, static_cast<long long>(r.batches)).bind(13, joinLines(r.secretEntries));
}

}  // namespace

// Each statement says IF NOT EXISTS, so calling this before every insert is harmless and leaves
// existing rows alone. The inserts call it before they prepare their own statement, since SQLite
// cannot prepare one that names a missing table. The updates do not call it: they need a row that
// an insert has already made.
bool SqliteEngine::ensureRolloutTables(std::string *why) {
    Statement make(
        db_,
        "CREATE TABLE IF NOT EXISTS ZCLROLLOUT (ID TEXT PRIMARY KEY, SEQ INTEGER NOT NULL,"
        " STATE TEXT NOT NULL, USERNAME TEXT NOT NULL, CREATED TEXT NOT NULL,"
        " UPDATED TEXT NOT NULL, REASON TEXT NOT NULL, MAXFAILURES INTEGER NOT NULL,"
        " WAIT TEXT NOT NULL, BATCHTIMEOUT INTEGER NOT NULL,"
        " ROLLBACKFAILED INTEGER NOT NULL, HOLDAFTER INTEGER NOT NULL,"
        " BATCHES INTEGER NOT NULL, SECRETS TEXT NOT NULL)");
    // The primary key lets a node stand only once in a rollout; a second row for it makes
    // insertRollout fail.
    Statement systems(db_,
                      "CREATE TABLE IF NOT EXISTS ZCLROLLOUTSYSTEM (ROLLOUT TEXT NOT NULL,"
                      " NODE TEXT NOT NULL, BATCH INTEGER NOT NULL, PLACE INTEGER NOT NULL,"
                      " REQUEST TEXT NOT NULL, STATE TEXT NOT NULL, STEP TEXT NOT NULL,"
                      " VERSION INTEGER NOT NULL, PREVIOUS INTEGER NOT NULL,"
                      " ROLLBACKVERSION INTEGER NOT NULL, STOREDAT INTEGER NOT NULL,"
                      " REASON TEXT NOT NULL, PRIMARY KEY (ROLLOUT, NODE))");
    Statement leases(db_,
                     "CREATE TABLE IF NOT EXISTS ZCLLEASE (NAME TEXT PRIMARY KEY,"
                     " HOLDER TEXT NOT NULL, UNTIL INTEGER NOT NULL)");
    // An INTEGER PRIMARY KEY is SQLite's rowid, so insertRolloutEvent leaves SEQ out and SQLite
    // numbers the event itself.
    Statement events(db_,
                     "CREATE TABLE IF NOT EXISTS ZCLROLLOUTEVENT (SEQ INTEGER PRIMARY KEY,"
                     " ROLLOUT TEXT NOT NULL, NODE TEXT NOT NULL, TIME TEXT NOT NULL,"
                     " USERNAME TEXT NOT NULL, ACTION TEXT NOT NULL, VERSION INTEGER NOT NULL,"
                     " DETAIL TEXT NOT NULL)");
    for (Statement *statement : {&make, &systems, &leases, &events})
        if (!statement->run()) return failWhy(why);
    // Prepared only after the loop has run, because CREATE INDEX needs its table to exist already.
    Statement index(db_,
                    "CREATE INDEX IF NOT EXISTS ZCLROLLOUTEVENT_NODE ON ZCLROLLOUTEVENT (NODE)");
    return index.run() || failWhy(why);
}

// Writes the rollout first, then one row for each system, and stops at the first failure. It
// begins no transaction itself, so undoing the rows written before a failure is up to a
// transaction of the caller.
bool SqliteEngine::insertRollout(const Rollout &rollout, const std::vector<RolloutSystem> &systems,
                                 std::string *why) {
    if (!ensureRolloutTables(why)) return false;
    // SEQ becomes the highest so far plus one: after 1, 2 and 3 it is 4. In an empty table max
    // gives NULL, which coalesce turns into 0, so the first rollout gets 1. SEQ stands last to
    // keep ?1 to ?13 as bindRollout numbers them.
    Statement insert(db_,
                     "INSERT INTO ZCLROLLOUT (ID, STATE, USERNAME, CREATED, UPDATED, REASON,"
                     " MAXFAILURES, WAIT, BATCHTIMEOUT, ROLLBACKFAILED, HOLDAFTER, BATCHES,"
                     " SECRETS, SEQ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12,"
                     " ?13, (SELECT coalesce(max(SEQ), 0) + 1 FROM ZCLROLLOUT))");
    bindRollout(insert, rollout);
    if (!insert.run()) return failWhy(why);
    Statement row(db_,
                  "INSERT INTO ZCLROLLOUTSYSTEM (ROLLOUT, NODE, BATCH, PLACE, REQUEST, STATE, STEP,"
                  " VERSION, PREVIOUS, ROLLBACKVERSION, STOREDAT, REASON)"
                  " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    for (const RolloutSystem &s : systems) {
        // The ID comes from the rollout being inserted, not from s.rollout, so the rows belong to
        // it whatever the systems carry.
        row.bind(1, rollout.id).bind(2, s.node).bind(3, static_cast<long long>(s.batch));
        row.bind(4, static_cast<long long>(s.place)).bind(5, s.request).bind(6, s.state);
        row.bind(7, s.step).bind(8, s.version).bind(9, s.previous).bind(10, s.rollbackVersion);
        row.bind(11, s.storedAt).bind(12, s.reason);
        if (!row.run()) return failWhy(why);
        // SQLite refuses new values on a statement that has run until it is reset.
        row.reset();
    }
    return true;
}

// Lists the rollouts in the order they were inserted. The loop ends at any result other than a
// row, so a failed read looks the same as an empty table.
std::vector<Rollout> SqliteEngine::rollouts() {
    std::vector<Rollout> found;
    Statement list(
        db_, (std::string("SELECT ") + kRolloutColumns + " FROM ZCLROLLOUT ORDER BY SEQ").c_str());
    while (list.step() == SQLITE_ROW) found.push_back(readRollout(list));
    return found;
}

std::optional<Rollout> SqliteEngine::findRollout(const std::string &id) {
    Statement find(
        db_, (std::string("SELECT ") + kRolloutColumns + " FROM ZCLROLLOUT WHERE ID = ?1").c_str());
    find.bind(1, id);
    // ID is the primary key, so one step is enough: there is one row or none.
    if (find.step() != SQLITE_ROW) return std::nullopt;
    return readRollout(find);
}

// Overwrites every column except ID and SEQ, so the caller passes a complete rollout, not just the
// changed fields. As SEQ stays, the rollout keeps its place in rollouts().
bool SqliteEngine::updateRollout(const Rollout &rollout, std::string *why) {
    Statement update(db_,
                     "UPDATE ZCLROLLOUT SET STATE = ?2, USERNAME = ?3, CREATED = ?4, UPDATED = ?5,"
                     " REASON = ?6, MAXFAILURES = ?7, WAIT = ?8, BATCHTIMEOUT = ?9,"
                     " ROLLBACKFAILED = ?10, HOLDAFTER = ?11, BATCHES = ?12, SECRETS = ?13"
                     " WHERE ID = ?1");
    bindRollout(update, rollout);
    if (!update.run()) return failWhy(why);
    // An UPDATE that matches no row still succeeds in SQLite, so the count of changed rows is what
    // tells an unknown ID. A matched row counts even when its values stay the same.
    if (sqlite3_changes(db_) == 1) return true;
    setError(why, "no rollout " + rollout.id);
    return false;
}

// Sorted by batch, then by place within it: batch 1 place 2 comes before batch 2 place 1. An
// unknown ID gives an empty list.
std::vector<RolloutSystem> SqliteEngine::rolloutSystems(const std::string &id) {
    std::vector<RolloutSystem> found;
    Statement list(db_, (std::string("SELECT ") + kRolloutSystemColumns +
                         " FROM ZCLROLLOUTSYSTEM WHERE ROLLOUT = ?1 ORDER BY BATCH, PLACE")
                            .c_str());
    list.bind(1, id);
    while (list.step() == SQLITE_ROW) found.push_back(readRolloutSystem(list));
    return found;
}

// REQUEST is not among the columns set, so it stays as insertRollout wrote it, and a changed
// s.request is not stored. Without it the numbers differ from the insert's: STATE is ?5 here and
// ?6 there.
bool SqliteEngine::updateRolloutSystem(const RolloutSystem &s, std::string *why) {
    Statement update(db_,
                     "UPDATE ZCLROLLOUTSYSTEM SET BATCH = ?3, PLACE = ?4, STATE = ?5, STEP = ?6,"
                     " VERSION = ?7, PREVIOUS = ?8, ROLLBACKVERSION = ?9, STOREDAT = ?10,"
                     " REASON = ?11 WHERE ROLLOUT = ?1 AND NODE = ?2");
    update.bind(1, s.rollout).bind(2, s.node).bind(3, static_cast<long long>(s.batch));
    update.bind(4, static_cast<long long>(s.place)).bind(5, s.state).bind(6, s.step);
    update.bind(7, s.version).bind(8, s.previous).bind(9, s.rollbackVersion);
    update.bind(10, s.storedAt).bind(11, s.reason);
    if (!update.run()) return failWhy(why);
    // ROLLOUT and NODE together are the primary key, so the count is 1, or 0 when the rollout has
    // no such node.
    if (sqlite3_changes(db_) == 1) return true;
    setError(why, "no system " + s.node + " in rollout " + s.rollout);
    return false;
}

bool SqliteEngine::insertRolloutEvent(const RolloutEvent &e, std::string *why) {
    if (!ensureRolloutTables(why)) return false;
    Statement insert(db_,
                     "INSERT INTO ZCLROLLOUTEVENT (ROLLOUT, NODE, TIME, USERNAME, ACTION, VERSION,"
                     " DETAIL) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.bind(1, e.rollout).bind(2, e.node).bind(3, e.time).bind(4, e.user).bind(5, e.action);
    insert.bind(6, e.version).bind(7, e.detail);
    return insert.run() || failWhy(why);
}

// Returns the node's events from all rollouts, oldest first, found through the index on NODE.
std::vector<RolloutEvent> SqliteEngine::rolloutEvents(const std::string &node) {
    std::vector<RolloutEvent> found;
    Statement list(db_,
                   "SELECT ROLLOUT, NODE, TIME, USERNAME, ACTION, VERSION, DETAIL"
                   " FROM ZCLROLLOUTEVENT WHERE NODE = ?1 ORDER BY SEQ");
    list.bind(1, node);
    // The braces fill RolloutEvent by position, so the SELECT's columns must keep the order of its
    // members.
    while (list.step() == SQLITE_ROW)
        found.push_back({list.text(0), list.text(1), list.text(2), list.text(3), list.text(4),
                         list.integer(5), list.text(6)});
    return found;
}

// Returns the lease as stored and does not compare UNTIL with the clock; whether it still holds is
// for the caller to judge.
std::optional<RolloutLease> SqliteEngine::findLease(const std::string &name) {
    Statement find(db_, "SELECT NAME, HOLDER, UNTIL FROM ZCLLEASE WHERE NAME = ?1");
    find.bind(1, name);
    if (find.step() != SQLITE_ROW) return std::nullopt;
    return RolloutLease{find.text(0), find.text(1), find.integer(2)};
}

// Makes the lease or replaces it, so each name has one row: putting holder "b" until 160 over
// holder "a" until 100 leaves only "b" and 160. The former holder is not looked at, so the caller
// decides beforehand whether the lease may be taken.
bool SqliteEngine::putLease(const RolloutLease &lease, std::string *why) {
    if (!ensureRolloutTables(why)) return false;
    Statement put(db_,
                  "INSERT INTO ZCLLEASE (NAME, HOLDER, UNTIL) VALUES (?1, ?2, ?3)"
                  " ON CONFLICT (NAME) DO UPDATE SET HOLDER = excluded.HOLDER,"
                  " UNTIL = excluded.UNTIL");
    put.bind(1, lease.name).bind(2, lease.holder).bind(3, lease.until);
    return put.run() || failWhy(why);
}

}  // namespace detail
}  // namespace zclsrv
