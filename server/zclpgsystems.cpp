// zclpgsystems.cpp - the PostgreSQL engine's rows of systems, removed systems and the
// routes their removal cleared, users and roles (zclpg.h).
//
// Inside a write transaction the rows a decision rests on are locked as they are read:
// a system's row FOR UPDATE (findSystem; a change numbers its version under it), the
// users and the order of registration under transaction-scoped advisory locks, a caller's
// own user row FOR SHARE (roleOf). Several servers on one database decide alike.
#include "zclpg.h"
#include "zclserverint.h"

namespace zclsrv {
namespace detail {
namespace {

// Taken by each method here that lists, counts or changes users, but not by roleOf. A decision on
// the list or on the number of admins thus can't cross with another server's change.
constexpr long long kUsersLock = 0x5A434C5300000002LL;
// Shared by insertSystem and lastOrder, so that numbers become visible in their order. Without it
// one server could draw 7, another draw 8 and commit, and a reader that went on from 8 would miss
// 7 when it was committed later.
constexpr long long kOrderLock = 0x5A434C5300000003LL;
// Apart from the users' lock, so that changes to logins and changes to users don't wait for each
// other.
constexpr long long kLoginsLock = 0x5A434C5300000004LL;

// systemOf takes these by position, 0 to 6. findSystem spells out the same list with ORD behind
// it, so a change here has to be made there as well.
const char kSystemColumns[] =
    "SELECT NODE, PRODUCT, HOSTADDR, Z9ONLINE, VERSION, RESERVED, THRUNODE FROM INODESTS";

// Fills the struct by position, so the order of the columns must also be the order of
// ManagedSystem's fields.
ManagedSystem systemOf(const pg::Result &rows, int row) {
    return ManagedSystem{rows.text(row, 0), rows.text(row, 1), rows.text(row, 2), rows.text(row, 3),
                         rows.text(row, 4), rows.text(row, 5), rows.text(row, 6)};
}

// Hands each system row of `rows` to `sink` until it returns false; false when the
// statement failed.
bool handSystems(const pg::Result &rows, const Store::SystemSink &sink) {
    if (!rows.ok()) return false;
    for (int row = 0; row < rows.rows(); ++row) {
        // A sink that stops early has what it wanted; the result is still true.
        if (!sink(systemOf(rows, row))) break;
    }
    return true;
}

std::vector<std::string> firstColumn(const pg::Result &rows) {
    std::vector<std::string> texts;
    for (int row = 0; row < rows.rows(); ++row) texts.push_back(rows.text(row, 0));
    return texts;
}

}  // namespace

// ---- systems -----------------------------------------------------------------------------

bool PostgresEngine::forEachSystem(const Store::SystemSink &sink) {
    // The result is complete before the first row reaches the sink, so a failed statement hands
    // over nothing.
    return handSystems(run(std::string(kSystemColumns) + " ORDER BY NODE"), sink);
}

// `order` may be null when the caller has no use for the number, and it is left untouched when the
// system isn't found. In a write transaction the row stays locked until the end.
std::optional<ManagedSystem> PostgresEngine::findSystem(const std::string &node, long long *order) {
    const pg::Result found =
        run("SELECT NODE, PRODUCT, HOSTADDR, Z9ONLINE, VERSION, RESERVED, THRUNODE, ORD"
            " FROM INODESTS WHERE NODE = $1" +
                std::string(writing() ? " FOR UPDATE" : ""),
            {node});
    if (found.rows() != 1) return std::nullopt;
    if (order) *order = found.integer(0, 7);
    return systemOf(found, 0);
}

// Matches systems whose HOSTKEY is the host in lower case, and those with '*', which stands for
// every host. The "C" collation folds only the letters A to Z, whatever the database's locale.
// insertSystem doesn't name HOSTKEY; the database fills it. A failed query gives an empty list.
std::vector<ManagedSystem> PostgresEngine::systemsOnHost(const std::string &host) {
    std::vector<ManagedSystem> systems;
    handSystems(run(std::string(kSystemColumns) +
                        " WHERE HOSTKEY IN (lower($1 COLLATE \"C\"), '*') ORDER BY NODE",
                    {host}),
                [&](const ManagedSystem &system) {
                    systems.push_back(system);
                    return true;
                });
    return systems;
}

// The statement compiled to SQL (zclnodequery.cpp), every value a parameter.
int PostgresEngine::selectSystems(const SelectStatement &statement, const Store::RowSink &row,
                                  std::string *error) {
    // Three outcomes: 0 when the rows were handed over, STATUS_REFUSED when the statement can't be
    // compiled and nothing was run, and one of two codes when the database failed it.
    CompiledQuery query;
    std::string why;
    if (!compileNodeQuery(statement, true, &query, &why, SqlDialect::kPostgres)) {
        setError(error, why);
        return STATUS_REFUSED;
    }
    // Each request's statement has its own text: run as it comes, never kept prepared.
    const pg::Result rows =
        run(query.sql, pg::Params(query.params.begin(), query.params.end()), false);
    if (!rows.ok()) {
        setError(error, "the lookup failed: " + rows.message());
        // The state of the connection tells the two failures apart: if it is still good, only this
        // statement failed; if not, the store can't be used.
        return db_.good() ? STATUS_STATEMENT_FAILED : STATUS_STORE_UNUSABLE;
    }
    // One buffer, filled anew for each row, so a sink that keeps the values has to copy them.
    std::vector<std::string> values(statement.columns.size());
    for (int r = 0; r < rows.rows(); ++r) {
        // resultColumn[c] is the place in the SQL result of the statement's column c, so the
        // compiled SQL may select in an order of its own.
        for (std::size_t c = 0; c < values.size(); ++c)
            values[c] = rows.text(r, query.resultColumn[c]);
        // A sink that wants no more rows ends the loop, and the call still counts as a success.
        if (!row(values)) break;
    }
    return 0;
}

// The lock must come before the INSERT, because the database draws ORD while inserting. `order`
// must not be null here, unlike in findSystem, and is set only for kInserted.
StoreEngine::Insert PostgresEngine::insertSystem(const ManagedSystem &system, long long *order,
                                                 std::string *why) {
    if (!hold(kOrderLock, why)) return Insert::kFailed;
    // For a node already there DO NOTHING returns no row and no error. A plain INSERT would raise
    // a unique violation, which makes PostgreSQL refuse every later statement of the transaction.
    const pg::Result added =
        run("INSERT INTO INODESTS (NODE, PRODUCT, HOSTADDR, Z9ONLINE, VERSION, RESERVED, THRUNODE)"
            " VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (NODE) DO NOTHING RETURNING ORD",
            {system.node, system.product, system.hostAddr, system.online, system.version,
             system.reserved, system.thruNode});
    if (!added.ok()) {
        failWhy(added, why);
        return Insert::kFailed;
    }
    // The statement went well but inserted nothing: the node exists and its row is unchanged.
    if (added.rows() == 0) return Insert::kExists;
    *order = added.integer(0, 0);
    return Insert::kInserted;
}

// Gives the highest ORD among the systems still there, or 0 for an empty table. Under the lock no
// insert with a lower number can still be waiting to commit, so the value is fit to be the upper
// bound of forEachSystemAdded.
bool PostgresEngine::lastOrder(long long *order, std::string *why) {
    if (!hold(kOrderLock, why)) return false;
    const pg::Result last = run("SELECT coalesce(max(ORD), 0) FROM INODESTS");
    if (!last.ok() || last.rows() != 1) return failWhy(last, why);
    *order = last.integer(0, 0);
    return true;
}

// The lower bound is left out and the upper one included: after 5 up to 8 gives 6, 7 and 8. A next
// call from 8 then neither repeats a system nor skips one. Gaps in the numbers do no harm.
bool PostgresEngine::forEachSystemAdded(long long after, long long upTo,
                                        const Store::SystemSink &sink) {
    return handSystems(
        run(std::string(kSystemColumns) + " WHERE ORD > $1 AND ORD <= $2 ORDER BY ORD",
            {pg::number(after), pg::number(upTo)}),
        sink);
}

// Also true when there was no such system. The statement names this one row only; routes of other
// systems through the node are cleared by detachRoutes.
bool PostgresEngine::deleteSystem(const std::string &node, std::string *why) {
    const pg::Result deleted = run("DELETE FROM INODESTS WHERE NODE = $1", {node});
    return deleted.ok() || failWhy(deleted, why);
}

// Tells failure and absence apart: false means the statement failed and `found` wasn't set, while
// true with `found` false means there is no such system. Setting the value it already has still
// counts as found.
bool PostgresEngine::setOnline(const std::string &node, const std::string &online, bool *found,
                               std::string *why) {
    const pg::Result updated =
        run("UPDATE INODESTS SET Z9ONLINE = $2 WHERE NODE = $1", {node, online});
    if (!updated.ok()) return failWhy(updated, why);
    *found = updated.affected() != 0;
    return true;
}

// An empty THRUNODE means no route, so asking for an empty node would list every system without
// one.
std::vector<std::string> PostgresEngine::routedThrough(const std::string &node) {
    if (node.empty()) return {};
    return firstColumn(run("SELECT NODE FROM INODESTS WHERE THRUNODE = $1 ORDER BY NODE", {node}));
}

// Notes each route, then clears it. The order matters: the INSERT reads the THRUNODE values that
// the UPDATE wipes. If B and C go through A, two rows (B, A) and (C, A) are noted with the same
// time and user, then both routes become ''. Both statements need one transaction, or a failure of
// the second leaves notes of routes that still stand.
bool PostgresEngine::detachRoutes(const std::string &node, const std::string &time,
                                  const std::string &user, std::string *why) {
    const pg::Result noted =
        run("INSERT INTO ZCLDETACHED (NODE, THRUNODE, TIME, USERNAME)"
            " SELECT NODE, THRUNODE, $2, $3 FROM INODESTS WHERE THRUNODE = $1 ORDER BY NODE",
            {node, time, user});
    if (!noted.ok()) return failWhy(noted, why);
    const pg::Result cleared = run("UPDATE INODESTS SET THRUNODE = '' WHERE THRUNODE = $1", {node});
    return cleared.ok() || failWhy(cleared, why);
}

// `node` is the system that lost its route, not the one whose removal cleared it; that one is in
// THRUNODE. SEQ settles the order of rows with the same time.
std::vector<ClearedRoute> PostgresEngine::clearedRoutes(const std::string &node) {
    std::vector<ClearedRoute> routes;
    const pg::Result list =
        run("SELECT NODE, THRUNODE, TIME, USERNAME FROM ZCLDETACHED WHERE NODE = $1"
            " ORDER BY TIME, SEQ",
            {node});
    for (int row = 0; row < list.rows(); ++row)
        routes.push_back(
            {list.text(row, 0), list.text(row, 1), list.text(row, 2), list.text(row, 3)});
    return routes;
}

// ---- removed systems ---------------------------------------------------------------------

std::optional<RemovedSystem> PostgresEngine::findRemoved(const std::string &node) {
    const pg::Result found =
        run("SELECT NODE, PRODUCT, TIME, USERNAME FROM ZCLREMOVED WHERE NODE = $1", {node});
    if (found.rows() != 1) return std::nullopt;
    return RemovedSystem{found.text(0, 0), found.text(0, 1), found.text(0, 2), found.text(0, 3)};
}

bool PostgresEngine::anyRemoved(bool *any, std::string *why) {
    // EXISTS gives exactly one row, even for an empty table, and PostgreSQL writes a boolean as
    // "t" or "f". `any` is set only on success.
    const pg::Result exists = run("SELECT EXISTS (SELECT 1 FROM ZCLREMOVED)");
    if (!exists.ok() || exists.rows() != 1) return failWhy(exists, why);
    *any = exists.text(0, 0) == "t";
    return true;
}

// findRemoved answers only when exactly one row matches, so an older row of the same node has to
// go by deleteRemoved before a new one is added.
bool PostgresEngine::insertRemoved(const RemovedSystem &removed, std::string *why) {
    const pg::Result kept =
        run("INSERT INTO ZCLREMOVED (NODE, PRODUCT, TIME, USERNAME) VALUES ($1, $2, $3, $4)",
            {removed.node, removed.product, removed.time, removed.user});
    return kept.ok() || failWhy(kept, why);
}

// True as well when nothing was noted for the node.
bool PostgresEngine::deleteRemoved(const std::string &node, std::string *why) {
    const pg::Result forgotten = run("DELETE FROM ZCLREMOVED WHERE NODE = $1", {node});
    return forgotten.ok() || failWhy(forgotten, why);
}

// Deletes the entries before the versions they belong to, and stops at the first failure; the
// caller's transaction has to undo the rest. Of the cleared routes only those the node itself lost
// go. Rows that name it as THRUNODE belong to other systems and stay.
bool PostgresEngine::deleteHistory(const std::string &node, std::string *why) {
    for (const char *sql :
         {"DELETE FROM ZCLCONFIGENTRY WHERE NODE = $1", "DELETE FROM ZCLCONFIG WHERE NODE = $1",
          "DELETE FROM ZCLREMOVED WHERE NODE = $1", "DELETE FROM ZCLDETACHED WHERE NODE = $1"}) {
        const pg::Result deleted = run(sql, {node});
        if (!deleted.ok()) return failWhy(deleted, why);
    }
    return true;
}

// ---- for a copy of the store -------------------------------------------------------------

bool PostgresEngine::forEachRemoved(const std::function<bool(const RemovedSystem &)> &sink,
                                    std::string *why) {
    // A failed read is reported and not passed off as an empty list, so a copy can't end up short
    // without the caller learning of it.
    const pg::Result list =
        run("SELECT NODE, PRODUCT, TIME, USERNAME FROM ZCLREMOVED ORDER BY NODE");
    if (!list.ok()) return failWhy(list, why);
    for (int row = 0; row < list.rows(); ++row) {
        if (!sink({list.text(row, 0), list.text(row, 1), list.text(row, 2), list.text(row, 3)}))
            break;
    }
    return true;
}

// Stores a row as it was noted elsewhere, with its old time and user, and leaves the systems'
// routes alone, unlike detachRoutes. Routes with equal times have to be inserted in the order
// clearedRoutes gave them, since SEQ is drawn anew.
bool PostgresEngine::insertClearedRoute(const ClearedRoute &route, std::string *why) {
    const pg::Result kept =
        run("INSERT INTO ZCLDETACHED (NODE, THRUNODE, TIME, USERNAME) VALUES ($1, $2, $3, $4)",
            {route.node, route.thruNode, route.time, route.user});
    return kept.ok() || failWhy(kept, why);
}

// ---- users -------------------------------------------------------------------------------

std::vector<UserRight> PostgresEngine::users() {
    // The list comes back empty when the lock can't be had, just as when there are no users.
    std::vector<UserRight> users;
    if (!hold(kUsersLock)) return users;
    const pg::Result list = run("SELECT NAME, ROLE FROM ZCLUSERS ORDER BY NAME");
    // A role text that roleNamed doesn't know is listed as operator, so that the user still shows;
    // roleOf gives no role for the same row.
    for (int row = 0; row < list.rows(); ++row)
        users.push_back(
            UserRight{list.text(row, 0), roleNamed(list.text(row, 1)).value_or(Role::kOperator)});
    return users;
}

// FOR SHARE lets many transactions of one user run side by side, while a change or removal of the
// row waits for them. The role thus holds until the commit, without the users' lock that would
// queue every caller. No role comes back for an unknown user or an unknown role text.
std::optional<Role> PostgresEngine::roleOf(const std::string &user) {
    if (user.empty()) return std::nullopt;
    const pg::Result found = run(
        "SELECT ROLE FROM ZCLUSERS WHERE NAME = $1" + std::string(writing() ? " FOR SHARE" : ""),
        {user});
    if (found.rows() != 1) return std::nullopt;
    return roleNamed(found.text(0, 0));
}

// Finds a name that equals this one but for case: with "OPS" stored, "ops" gives "OPS". The same
// spelling is no twin, so an existing user can be granted a new role. The lock keeps another
// server from adding a twin between this check and the putUser or addUser after it.
std::optional<std::string> PostgresEngine::userDifferingInCase(const std::string &user) {
    if (!hold(kUsersLock)) return std::nullopt;
    const pg::Result twin =
        run("SELECT NAME FROM ZCLUSERS WHERE lower(NAME) = lower($1 COLLATE \"C\") AND NAME <> $1"
            " ORDER BY NAME LIMIT 1",
            {user});
    if (twin.rows() != 1) return std::nullopt;
    return twin.text(0, 0);
}

// For a user already there only ROLE changes; GRANTED keeps the time of the first grant.
bool PostgresEngine::putUser(const std::string &user, Role role, const std::string &time,
                             std::string *why) {
    if (!hold(kUsersLock, why)) return false;
    const pg::Result put =
        run("INSERT INTO ZCLUSERS (NAME, GRANTED, ROLE) VALUES ($1, $2, $3)"
            " ON CONFLICT (NAME) DO UPDATE SET ROLE = excluded.ROLE",
            {user, time, std::string(roleName(role))});
    return put.ok() || failWhy(put, why);
}

// Names no ROLE, so a new user gets the table's default. An existing user keeps role and time, and
// the call still returns true.
bool PostgresEngine::addUser(const std::string &user, const std::string &time, std::string *why) {
    if (!hold(kUsersLock, why)) return false;
    const pg::Result added =
        run("INSERT INTO ZCLUSERS (NAME, GRANTED) VALUES ($1, $2) ON CONFLICT (NAME) DO NOTHING",
            {user, time});
    return added.ok() || failWhy(added, why);
}

// Takes the same lock as adminCount, so a count made earlier in the transaction still holds when
// the user goes. An unknown name is no error.
bool PostgresEngine::deleteUser(const std::string &user, std::string *why) {
    if (!hold(kUsersLock, why)) return false;
    const pg::Result deleted = run("DELETE FROM ZCLUSERS WHERE NAME = $1", {user});
    return deleted.ok() || failWhy(deleted, why);
}

// The literal must be the text that roleName gives for the admin role, since putUser stores that
// text. The result is 0 as well when the lock or the count fails.
int PostgresEngine::adminCount() {
    if (!hold(kUsersLock)) return 0;
    const pg::Result count = run("SELECT count(*) FROM ZCLUSERS WHERE ROLE = 'admin'");
    return count.rows() == 1 ? static_cast<int>(count.integer(0, 0)) : 0;
}

// ---- logins ------------------------------------------------------------------------------
// A write transaction holds the logins' lock from its first look at them, so that the
// check of a name differing in case and the add that follows it stay one step.

std::optional<StoreEngine::Login> PostgresEngine::findLogin(const std::string &user) {
    // Matches the name exactly, case included, and takes no lock; loginLike is the look that takes
    // it.
    const pg::Result found =
        run("SELECT NAME, HASH, CHANGED FROM ZCLLOGINS WHERE NAME = $1", {user});
    if (found.rows() != 1) return std::nullopt;
    return Login{found.text(0, 0), found.text(0, 1), found.text(0, 2)};
}

// Unlike userDifferingInCase this also returns the very same spelling, so any result means the
// name is taken in some form. ORDER BY makes the answer the same each time if several match.
std::optional<std::string> PostgresEngine::loginLike(const std::string &user) {
    if (!hold(kLoginsLock)) return std::nullopt;
    const pg::Result like =
        run("SELECT NAME FROM ZCLLOGINS WHERE lower(NAME) = lower($1 COLLATE \"C\")"
            " ORDER BY NAME LIMIT 1",
            {user});
    if (like.rows() != 1) return std::nullopt;
    return like.text(0, 0);
}

// Leaves an existing login and its hash as they are. The conflict is on the exact name only; one
// that differs in case has to be ruled out by loginLike before, in the same transaction.
StoreEngine::Insert PostgresEngine::insertLogin(const Login &login, std::string *why) {
    if (!hold(kLoginsLock, why)) return Insert::kFailed;
    const pg::Result added =
        run("INSERT INTO ZCLLOGINS (NAME, HASH, CHANGED) VALUES ($1, $2, $3)"
            " ON CONFLICT (NAME) DO NOTHING RETURNING NAME",
            {login.name, login.hash, login.changed});
    if (!added.ok()) {
        failWhy(added, why);
        return Insert::kFailed;
    }
    // RETURNING gives a row only for a login really inserted, so no row means the name was there.
    return added.rows() == 1 ? Insert::kInserted : Insert::kExists;
}

// Adds the login or replaces the hash and the time of change of the one there, without telling
// which it did.
bool PostgresEngine::putLogin(const Login &login, std::string *why) {
    if (!hold(kLoginsLock, why)) return false;
    const pg::Result put =
        run("INSERT INTO ZCLLOGINS (NAME, HASH, CHANGED) VALUES ($1, $2, $3)"
            " ON CONFLICT (NAME) DO UPDATE SET HASH = excluded.HASH, CHANGED = excluded.CHANGED",
            {login.name, login.hash, login.changed});
    return put.ok() || failWhy(put, why);
}

// False only when the read failed; a sink that stops early still gives true.
bool PostgresEngine::forEachLogin(const std::function<bool(const Login &)> &sink,
                                  std::string *why) {
    const pg::Result list = run("SELECT NAME, HASH, CHANGED FROM ZCLLOGINS ORDER BY NAME");
    if (!list.ok()) return failWhy(list, why);
    for (int row = 0; row < list.rows(); ++row) {
        if (!sink({list.text(row, 0), list.text(row, 1), list.text(row, 2)})) break;
    }
    return true;
}

// Deletes from the logins only; the user's role is a row of ZCLUSERS, which deleteUser removes.
bool PostgresEngine::deleteLogin(const std::string &user, std::string *why) {
    if (!hold(kLoginsLock, why)) return false;
    const pg::Result deleted = run("DELETE FROM ZCLLOGINS WHERE NAME = $1", {user});
    return deleted.ok() || failWhy(deleted, why);
}

}  // namespace detail
}  // namespace zclsrv
