// zclpgrollouts.cpp - the PostgreSQL engine's rollouts: a rollout, its systems, their
// events and the leases of the drivers, in the tables of schema step 6 (zclpgschema.cpp).
//
//   auto transaction = engine.begin(true, &why);
//   std::optional<RolloutLease> lease = engine.findLease("rollouts");  // locked until commit
//   if (!lease || lease->until < nowMs) engine.putLease({"rollouts", "a", nowMs + 30000}, &why);
//   transaction->commit(&why);
//
// Inside a write transaction what a driver or an operator decides on is locked as it is
// read: a lease and a rollout FOR UPDATE (a lease not there yet under the leases' lock),
// and the list of rollouts, whose length numbers the next one, under the rollouts' lock.
// Of several servers on one database one takes a lease that ran out, and each rollout
// gets a number of its own. SECRETS holds the secret entries' names one a line.
#include "zclpg.h"
#include "zclserverint.h"

namespace zclsrv {
namespace detail {
namespace {

// Names a lock, not a row. Advisory locks of one database share a single key space, so a new lock
// needs a number no other lock uses, or unrelated work would wait on it.
constexpr long long kRolloutsLock = 0x5A434C5300000006LL;
// Goes to readToDecide with the lease's query. FOR UPDATE can lock only rows that exist, so the
// first taking of a lease needs a lock that stands without one.
constexpr long long kLeasesLock = 0x5A434C5300000007LL;

// rolloutOf reads these columns by position, 0 to 12, so a column added or moved here must be
// added or moved there too. The text stops before WHERE so that each caller can append its own
// ending.
const char kRolloutColumns[] =
    "SELECT ID, STATE, USERNAME, CREATED, UPDATED, REASON, MAXFAILURES, WAIT, BATCHTIMEOUT,"
    " ROLLBACKFAILED, HOLDAFTER, BATCHES, SECRETS FROM ZCLROLLOUT";
// Read by position in rolloutSystemOf. REQUEST is column 4 here but comes last in insertRollout's
// column list, so the two orders can't be swapped for each other.
const char kRolloutSystemColumns[] =
    "SELECT ROLLOUT, NODE, BATCH, PLACE, REQUEST, STATE, STEP, VERSION, PREVIOUS,"
    " ROLLBACKVERSION, STOREDAT, REASON FROM ZCLROLLOUTSYSTEM";

// Joins with a newline between names and none at the end: {"a", "b"} becomes "a\nb", and an empty
// list becomes empty text. namesOf gets the same list back as long as no name is empty or holds a
// newline.
std::string lines(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) text += (text.empty() ? "" : "\n") + name;
    return text;
}

// The inverse of lines. Empty text gives no names, not one empty name. For "a\nb" the first pass
// takes "a" and moves start to 2; the second finds no newline, takes "b" and ends the loop.
std::vector<std::string> namesOf(const std::string &text) {
    std::vector<std::string> names;
    for (std::size_t start = 0; !text.empty();) {
        const std::size_t end = text.find('\n', start);
        // For the last name end is npos, and npos - start is still larger than what is left, so
        // substr takes the rest of the text.
        names.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return names;
}

// Turns one row of a kRolloutColumns query into a Rollout. The row must exist; both callers check
// the row count first.
Rollout rolloutOf(const pg::Result &rows, int row) {
    Rollout r;
    r.id = rows.text(row, 0);
    r.state = rows.text(row, 1);
    r.user = rows.text(row, 2);
    r.created = rows.text(row, 3);
    r.updated = rows.text(row, 4);
    r.reason = rows.text(row, 5);
    r.maxFailures = static_cast<int>(rows.integer(row, 6));
    r.wait = rows.text(row, 7);
    r.batchTimeout = rows.integer(row, 8);
    // Kept as a number in the table: rolloutParams writes 1 or 0, and any value but 0 reads as
    // true.
    r.rollbackFailed = rows.integer(row, 9) != 0;
    r.holdAfter = static_cast<int>(rows.integer(row, 10));
    r.batches = static_cast<int>(rows.integer(row, 11));
    r.secretEntries = namesOf(rows.text(row, 12));
    return r;
}

RolloutSystem rolloutSystemOf(const pg::Result &rows, int row) {
    RolloutSystem s;
    s.rollout = rows.text(row, 0);
    s.node = rows.text(row, 1);
    s.batch = static_cast<int>(rows.integer(row, 2));
    s.place = static_cast<int>(rows.integer(row, 3));
    s.request = rows.text(row, 4);
    s.state = rows.text(row, 5);
    s.step = rows.text(row, 6);
    s.version = rows.integer(row, 7);
    s.previous = rows.integer(row, 8);
    s.rollbackVersion = rows.integer(row, 9);
    s.storedAt = rows.integer(row, 10);
    s.reason = rows.text(row, 11);
    return s;
}

// $1 to $13: the rollout's ID and every field insertRollout writes.
pg::Params rolloutParams(const Rollout &r) {
    // This order serves two statements: the column list of insertRollout and the SET list of
    // updateRollout, where $1 is the key in WHERE. A new field belongs at the end, with its number
    // added to both.
    return {r.id,
            r.state,
            r.user,
            r.created,
            r.updated,
            r.reason,
            pg::number(r.maxFailures),
            r.wait,
            pg::number(r.batchTimeout),
            pg::number(r.rollbackFailed ? 1 : 0),
            pg::number(r.holdAfter),
            pg::number(r.batches),
            lines(r.secretEntries)};
}

// $1 to $11: the system's rollout and node and every field but its request.
pg::Params rolloutSystemParams(const RolloutSystem &s) {
    // The rollout and the node come first because updateRolloutSystem finds its row by $1 and $2.
    // The request is left out so that the update can't change it; insertRollout appends it as $12.
    return {s.rollout,
            s.node,
            pg::number(s.batch),
            pg::number(s.place),
            s.state,
            s.step,
            pg::number(s.version),
            pg::number(s.previous),
            pg::number(s.rollbackVersion),
            pg::number(s.storedAt),
            s.reason};
}

}  // namespace

// Writes the rollout's row first, then one row for each system, and stops at the first failure.
// Nothing here takes back the rows already written, so all or nothing rests on the caller's
// transaction.
bool PostgresEngine::insertRollout(const Rollout &rollout,
                                   const std::vector<RolloutSystem> &systems, std::string *why) {
    const pg::Result inserted =
        run("INSERT INTO ZCLROLLOUT (ID, STATE, USERNAME, CREATED, UPDATED, REASON, MAXFAILURES,"
            " WAIT, BATCHTIMEOUT, ROLLBACKFAILED, HOLDAFTER, BATCHES, SECRETS)"
            " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)",
            rolloutParams(rollout));
    if (!inserted.ok()) return failWhy(inserted, why);
    // Copied, since the ID of the rollout just inserted replaces whatever the caller left in the
    // system's own field.
    for (RolloutSystem s : systems) {
        s.rollout = rollout.id;
        pg::Params params = rolloutSystemParams(s);
        params.push_back(s.request);
        const pg::Result row =
            run("INSERT INTO ZCLROLLOUTSYSTEM (ROLLOUT, NODE, BATCH, PLACE, STATE, STEP, VERSION,"
                " PREVIOUS, ROLLBACKVERSION, STOREDAT, REASON, REQUEST)"
                " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
                params);
        if (!row.ok()) return failWhy(row, why);
    }
    return true;
}

// The lock comes before the read, so that in a write transaction the length of the list still
// holds when the next rollout is numbered from it. An empty list also comes back when the lock
// can't be had.
std::vector<Rollout> PostgresEngine::rollouts() {
    std::vector<Rollout> found;
    if (!hold(kRolloutsLock)) return found;
    // SEQ only sorts and isn't selected, so the positions rolloutOf counts on stay as they are.
    const pg::Result list = run(std::string(kRolloutColumns) + " ORDER BY SEQ");
    for (int row = 0; row < list.rows(); ++row) found.push_back(rolloutOf(list, row));
    return found;
}

// In a write transaction the row stays locked until the end, so an updateRollout that follows
// rests on the state read here. Outside one the plain SELECT doesn't wait for a writer.
std::optional<Rollout> PostgresEngine::findRollout(const std::string &id) {
    const pg::Result found = run(
        std::string(kRolloutColumns) + " WHERE ID = $1" + (writing() ? " FOR UPDATE" : ""), {id});
    if (found.rows() != 1) return std::nullopt;
    return rolloutOf(found, 0);
}

// Writes every field of the row, not just the changed ones. Pass a rollout that findRollout filled
// in the same transaction, or fields left at their defaults overwrite the stored ones.
bool PostgresEngine::updateRollout(const Rollout &rollout, std::string *why) {
    const pg::Result updated =
        run("UPDATE ZCLROLLOUT SET STATE = $2, USERNAME = $3, CREATED = $4, UPDATED = $5,"
            " REASON = $6, MAXFAILURES = $7, WAIT = $8, BATCHTIMEOUT = $9, ROLLBACKFAILED = $10,"
            " HOLDAFTER = $11, BATCHES = $12, SECRETS = $13 WHERE ID = $1",
            rolloutParams(rollout));
    if (!updated.ok()) return failWhy(updated, why);
    // PostgreSQL counts the rows matched, not the rows that differ, so writing the same values
    // again still gives 1. A count of 0 means that no rollout has this ID.
    if (updated.affected() == 1) return true;
    setError(why, "no rollout " + rollout.id);
    return false;
}

// Sorted by batch, then by place within the batch. No lock is taken here, even in a write
// transaction; findRollout on the same ID is what locks the rollout.
std::vector<RolloutSystem> PostgresEngine::rolloutSystems(const std::string &id) {
    std::vector<RolloutSystem> found;
    const pg::Result list =
        run(std::string(kRolloutSystemColumns) + " WHERE ROLLOUT = $1 ORDER BY BATCH, PLACE", {id});
    for (int row = 0; row < list.rows(); ++row) found.push_back(rolloutSystemOf(list, row));
    return found;
}

// The rollout and the node together pick the row. The request stays as insertRollout stored it.
bool PostgresEngine::updateRolloutSystem(const RolloutSystem &system, std::string *why) {
    const pg::Result updated =
        run("UPDATE ZCLROLLOUTSYSTEM SET BATCH = $3, PLACE = $4, STATE = $5, STEP = $6,"
            " VERSION = $7, PREVIOUS = $8, ROLLBACKVERSION = $9, STOREDAT = $10, REASON = $11"
            " WHERE ROLLOUT = $1 AND NODE = $2",
            rolloutSystemParams(system));
    if (!updated.ok()) return failWhy(updated, why);
    if (updated.affected() == 1) return true;
    setError(why, "no system " + system.node + " in rollout " + system.rollout);
    return false;
}

// SEQ isn't named in the statement, so the table supplies it; rolloutEvents relies on it for the
// order.
bool PostgresEngine::insertRolloutEvent(const RolloutEvent &e, std::string *why) {
    const pg::Result inserted =
        run("INSERT INTO ZCLROLLOUTEVENT (ROLLOUT, NODE, TIME, USERNAME, ACTION, VERSION, DETAIL)"
            " VALUES ($1, $2, $3, $4, $5, $6, $7)",
            {e.rollout, e.node, e.time, e.user, e.action, pg::number(e.version), e.detail});
    return inserted.ok() || failWhy(inserted, why);
}

// Gives a node's events from all its rollouts together, in the order of SEQ and not of TIME, so
// clocks that differ between servers can't reorder them.
std::vector<RolloutEvent> PostgresEngine::rolloutEvents(const std::string &node) {
    std::vector<RolloutEvent> found;
    const pg::Result list =
        run("SELECT ROLLOUT, NODE, TIME, USERNAME, ACTION, VERSION, DETAIL FROM ZCLROLLOUTEVENT"
            " WHERE NODE = $1 ORDER BY SEQ",
            {node});
    for (int row = 0; row < list.rows(); ++row)
        found.push_back({list.text(row, 0), list.text(row, 1), list.text(row, 2), list.text(row, 3),
                         list.text(row, 4), list.integer(row, 5), list.text(row, 6)});
    return found;
}

// Two servers that both found no lease could both go on to take it, so this read goes through
// readToDecide with the leases' lock and not through a plain run.
std::optional<RolloutLease> PostgresEngine::findLease(const std::string &name) {
    const pg::Result found = readToDecide(
        "SELECT NAME, HOLDER, UNTIL FROM ZCLLEASE WHERE NAME = $1", {name}, kLeasesLock);
    if (found.rows() != 1) return std::nullopt;
    return RolloutLease{found.text(0, 0), found.text(0, 1), found.integer(0, 2)};
}

// Takes the lease whoever holds it: the conflict clause replaces holder and time unasked. The
// caller must first see by findLease, in the same transaction, that the lease ran out. With until
// at 30000 and the test until < nowMs, it is still held at 30000 and free at 30001.
bool PostgresEngine::putLease(const RolloutLease &lease, std::string *why) {
    const pg::Result put =
        run("INSERT INTO ZCLLEASE (NAME, HOLDER, UNTIL) VALUES ($1, $2, $3)"
            " ON CONFLICT (NAME) DO UPDATE SET HOLDER = excluded.HOLDER, UNTIL = excluded.UNTIL",
            {lease.name, lease.holder, pg::number(lease.until)});
    return put.ok() || failWhy(put, why);
}

}  // namespace detail
}  // namespace zclsrv
