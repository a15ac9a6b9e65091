// zclsqlitesystems.cpp - the SQLite engine's rows of systems, removed systems and the
// routes their removal cleared, users and roles, zcl-server's logins, and the node-status
// lookups compiled to SQL (zclnodequery.cpp).
#include <optional>

#include "zclrules.h"
#include "zclserverint.h"
#include "zclsqlite.h"

namespace zclsrv {
namespace detail {

// Reads and writes the rows of INODESTS, ZCLREMOVED, ZCLDETACHED, ZCLUSERS and ZCLLOGINS, turning
// them into structs and back. Frequent lookups by key borrow a prepared statement through reuse(),
// while scans and rarer writes prepare a Statement of their own. The flags current_, hostIndex_,
// detachments_ and logins_ tell what the opened store holds; readers that check them fall back or
// answer as if nothing were kept. Failed writes report through failWhy, and no method here begins
// a transaction, so a caller that needs several writes to stand or fall together has to hold one
// around them.
const char kSystemColumns[] =
    "SELECT NODE, PRODUCT, HOSTADDR, Z9ONLINE, VERSION, RESERVED, THRUNODE FROM INODESTS";

// The place of a field in the array is its column number, so the array has to follow the order of
// kSystemColumns. A query may add columns after the seventh, as findSystem does with rowid,
// without disturbing this.
void readSystem(const Statement &row, ManagedSystem *system) {
    std::string *fields[] = {&system->node,    &system->product, &system->hostAddr,
                             &system->online,  &system->version, &system->reserved,
                             &system->thruNode};
    for (int i = 0; i < 7; ++i) row.textInto(i, fields[i]);
}

namespace {

ManagedSystem systemOf(const Statement &row) {
    ManagedSystem system;
    readSystem(row, &system);
    return system;
}

}  // namespace

// ---- systems -----------------------------------------------------------------------------

namespace {

// Hands each system row of `list` to `sink` until it returns false; false when the rows
// cannot be read to the end.
bool handSystems(Statement &list, const Store::SystemSink &sink) {
    // One record is filled again for each row, so a sink that wants to keep a system has to copy
    // it before it returns.
    ManagedSystem system;
    int rc;
    while ((rc = list.step()) == SQLITE_ROW) {
        readSystem(list, &system);
        // A stop asked for by the sink is a success, so the result does not tell a caller whether
        // all the rows were handed over.
        if (!sink(system)) return true;
    }
    // An empty table gives SQLITE_DONE at the first step and so counts as read. With any other
    // code the sink may already have received some rows.
    return rc == SQLITE_DONE;
}

}  // namespace

bool SqliteEngine::forEachSystem(const Store::SystemSink &sink) {
    Statement list(db_, (std::string(kSystemColumns) + " ORDER BY NODE").c_str());
    return handSystems(list, sink);
}

std::optional<ManagedSystem> SqliteEngine::findSystem(const std::string &node, long long *order) {
    Reused find = reuse(
        "SELECT NODE, PRODUCT, HOSTADDR, Z9ONLINE, VERSION, RESERVED, THRUNODE, rowid"
        " FROM INODESTS WHERE NODE = ?1");
    // A failed read gives the same empty answer as an unknown node.
    if (find->bind(1, node).step() != SQLITE_ROW) return std::nullopt;
    // Column 7 is the rowid, the same number that insertSystem returns and forEachSystemAdded
    // takes as a bound. It is written only for a system that was found.
    if (order) *order = find->integer(7);
    return systemOf(*find);
}

std::vector<ManagedSystem> SqliteEngine::systemsOnHost(const std::string &host) {
    // The SQL below names HOSTKEY, which is used only where hostIndex_ is set; otherwise the base
    // class does the search.
    if (!hostIndex_) return StoreEngine::systemsOnHost(host);
    std::vector<ManagedSystem> systems;
    // Rows whose HOSTKEY is '*' match every host. The argument is lowered but HOSTKEY is not, so
    // the key must be stored in lower case: 'SysA' finds 'sysa' and '*', but not a key stored as
    // 'SysA'.
    static const std::string sql =
        std::string(kSystemColumns) + " WHERE HOSTKEY IN (lower(?1), '*') ORDER BY NODE";
    Reused list = reuse(sql);
    list->bind(1, host);
    while (list->step() == SQLITE_ROW) systems.push_back(systemOf(*list));
    // The loop ends on an error as it does at the last row, so a read that fails midway returns
    // the systems found so far.
    return systems;
}

// Compiles the statement to SQL, then steps through it with one record of texts. The result is 0
// both when the rows run out and when `row` stops the read; a statement that cannot be compiled is
// refused before anything is prepared.
int SqliteEngine::selectSystems(const SelectStatement &statement, const Store::RowSink &row,
                                std::string *error) {
    CompiledQuery query;
    std::string why;
    if (!compileNodeQuery(statement, hostIndex_, &query, &why)) {
        setError(error, why);
        return STATUS_REFUSED;
    }
    // The lookups of the few shapes that clients send are prepared once; past
    // kPreparedLookups shapes, each other one is prepared for its call alone.
    std::optional<Reused> kept;
    std::unique_ptr<Statement> single;
    // A text already in reused_ takes no new place in the count. With a limit of 2, shapes A and B
    // are kept, C is prepared anew at each call, and A still finds its kept statement afterwards.
    const bool known = reused_.count(query.sql) != 0;
    if (known || preparedLookups_ < kPreparedLookups) {
        if (!known) ++preparedLookups_;
        kept.emplace(reuse(query.sql));
    } else {
        single = std::make_unique<Statement>(db_, query.sql.c_str());
    }
    // Exactly one of `kept` and `single` is filled. Both are declared outside the branches because
    // this reference needs its owner alive until the last row is read.
    Statement &select = kept ? **kept : *single;
    for (std::size_t i = 0; i < query.params.size(); ++i) {
        // SQLite numbers parameters from 1, so params[0] goes to ?1.
        select.bind(static_cast<int>(i + 1), query.params[i]);
    }
    std::vector<std::string> values(statement.columns.size());
    int rc;
    // resultColumn maps each requested column to its place in the SQL result: with {2, 0},
    // values[0] takes column 2 and values[1] column 0. The vector is refilled for each row, so
    // `row` must copy what it keeps.
    while ((rc = select.step()) == SQLITE_ROW) {
        for (std::size_t c = 0; c < values.size(); ++c)
            values[c] = select.text(query.resultColumn[c]);
        if (!row(values)) return 0;
    }
    if (rc == SQLITE_DONE) return 0;
    setError(error, "the lookup failed: " + lastError(db_));
    // The code of the failed step decides whether the store as a whole is reported unusable or
    // just this statement as failed.
    return isStoreFailure(rc) ? STATUS_STORE_UNUSABLE : STATUS_STATEMENT_FAILED;
}

// Adds a system and returns its rowid in `*order`. A node already present gives kExists with
// `*why` untouched, and `*order` is set only for kInserted.
StoreEngine::Insert SqliteEngine::insertSystem(const ManagedSystem &system, long long *order,
                                               std::string *why) {
    Reused insert = reuse(
        "INSERT INTO INODESTS (NODE, PRODUCT, HOSTADDR, Z9ONLINE, VERSION, RESERVED,"
        " THRUNODE) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    const std::string *values[] = {&system.node,    &system.product, &system.hostAddr,
                                   &system.online,  &system.version, &system.reserved,
                                   &system.thruNode};
    // No binding outlives `system`: the holder resets the statement.
    for (int i = 0; i < 7; ++i) insert->bindUnowned(i + 1, *values[i]);
    const int rc = insert->step();
    // This is an extended result code. It can be matched only if step() returns extended codes; a
    // plain SQLITE_CONSTRAINT would fall through to kFailed.
    if (rc == SQLITE_CONSTRAINT_PRIMARYKEY) return Insert::kExists;
    if (rc != SQLITE_DONE) {
        failWhy(why);
        return Insert::kFailed;
    }
    *order = sqlite3_last_insert_rowid(db_);
    return Insert::kInserted;
}

bool SqliteEngine::lastOrder(long long *order, std::string *why) {
    // max() over an empty table is NULL, which coalesce turns into 0, a lower bound that leaves
    // out no system numbered from 1.
    Reused last = reuse("SELECT coalesce(max(rowid), 0) FROM INODESTS");
    if (last->step() != SQLITE_ROW) return failWhy(why);
    *order = last->integer(0);
    return true;
}

// The lower bound is left out and the upper one included: after 5 up to 8 hands over rowids 6, 7
// and 8. A following call from 8 to 10 therefore does not repeat rowid 8.
bool SqliteEngine::forEachSystemAdded(long long after, long long upTo,
                                      const Store::SystemSink &sink) {
    Statement list(
        db_,
        (std::string(kSystemColumns) + " WHERE rowid > ?1 AND rowid <= ?2 ORDER BY rowid").c_str());
    list.bind(1, after).bind(2, upTo);
    return handSystems(list, sink);
}

bool SqliteEngine::deleteSystem(const std::string &node, std::string *why) {
    // Deleting a node that is not there also succeeds. Only the INODESTS row goes; routes through
    // the node and its history are left to detachRoutes and deleteHistory.
    return Statement(db_, "DELETE FROM INODESTS WHERE NODE = ?1").bind(1, node).run() ||
           failWhy(why);
}

// sqlite3_changes counts the rows the WHERE matched, even when the value stays the same, so
// `*found` means that the node exists, not that its status changed. It has to be read before
// another write on this connection, and stays unset on failure.
bool SqliteEngine::setOnline(const std::string &node, const std::string &online, bool *found,
                             std::string *why) {
    Statement update(db_, "UPDATE INODESTS SET Z9ONLINE = ?2 WHERE NODE = ?1");
    if (!update.bind(1, node).bind(2, online).run()) return failWhy(why);
    *found = sqlite3_changes(db_) != 0;
    return true;
}

std::vector<std::string> SqliteEngine::routedThrough(const std::string &node) {
    std::vector<std::string> nodes;
    // An empty THRUNODE means no route, so an empty argument would otherwise list every system
    // that has none.
    if (node.empty()) return nodes;
    Statement list(db_, "SELECT NODE FROM INODESTS WHERE THRUNODE = ?1 ORDER BY NODE");
    list.bind(1, node);
    while (list.step() == SQLITE_ROW) nodes.push_back(list.text(0));
    return nodes;
}

bool SqliteEngine::detachRoutes(const std::string &node, const std::string &time,
                                const std::string &user, std::string *why) {
    // The note must run before the clearing, since its SELECT finds the routes by the THRUNODE
    // that the update empties. If A and B go through HUB, two rows are noted and then both routes
    // become ''. A failed note skips the clearing.
    Statement note(
        db_,
        "INSERT INTO ZCLDETACHED (NODE, THRUNODE, TIME, USERNAME)"
        " SELECT NODE, THRUNODE, ?2, ?3 FROM INODESTS WHERE THRUNODE = ?1 ORDER BY NODE");
    Statement clear(db_, "UPDATE INODESTS SET THRUNODE = '' WHERE THRUNODE = ?1");
    return (note.bind(1, node).bind(2, time).bind(3, user).run() && clear.bind(1, node).run()) ||
           failWhy(why);
}

std::vector<ClearedRoute> SqliteEngine::clearedRoutes(const std::string &node) {
    std::vector<ClearedRoute> routes;
    if (!detachments_) return routes;  // an older store read as it is keeps none
    // Routes cleared by one detachRoutes call share the same TIME; rowid then keeps them in the
    // order they were inserted.
    Statement list(db_,
                   "SELECT NODE, THRUNODE, TIME, USERNAME FROM ZCLDETACHED WHERE NODE = ?1"
                   " ORDER BY TIME, rowid");
    list.bind(1, node);
    while (list.step() == SQLITE_ROW)
        routes.push_back({list.text(0), list.text(1), list.text(2), list.text(3)});
    return routes;
}

// ---- removed systems ---------------------------------------------------------------------

std::optional<RemovedSystem> SqliteEngine::findRemoved(const std::string &node) {
    if (!current_) return std::nullopt;  // an older store keeps no removed system
    Reused find = reuse("SELECT NODE, PRODUCT, TIME, USERNAME FROM ZCLREMOVED WHERE NODE = ?1");
    if (find->bind(1, node).step() != SQLITE_ROW) return std::nullopt;
    return RemovedSystem{find->text(0), find->text(1), find->text(2), find->text(3)};
}

bool SqliteEngine::anyRemoved(bool *any, std::string *why) {
    // EXISTS gives one row holding 0 or 1 even for an empty table, so anything but SQLITE_ROW is a
    // failure and not a "none".
    Statement exists(db_, "SELECT EXISTS (SELECT 1 FROM ZCLREMOVED)");
    if (exists.step() != SQLITE_ROW) return failWhy(why);
    *any = exists.integer(0) != 0;
    return true;
}

bool SqliteEngine::insertRemoved(const RemovedSystem &removed, std::string *why) {
    Statement keep(
        db_, "INSERT INTO ZCLREMOVED (NODE, PRODUCT, TIME, USERNAME) VALUES (?1, ?2, ?3, ?4)");
    return keep.bind(1, removed.node)
               .bind(2, removed.product)
               .bind(3, removed.time)
               .bind(4, removed.user)
               .run() ||
           failWhy(why);
}

bool SqliteEngine::deleteRemoved(const std::string &node, std::string *why) {
    Reused forget = reuse("DELETE FROM ZCLREMOVED WHERE NODE = ?1");
    return forget->bind(1, node).run() || failWhy(why);
}

bool SqliteEngine::deleteHistory(const std::string &node, std::string *why) {
    // Entries go before their versions, so a stop between the two leaves no entry without its
    // version. The first failure ends the loop with the earlier deletions already carried out, and
    // the INODESTS row is not touched.
    for (const char *sql :
         {"DELETE FROM ZCLCONFIGENTRY WHERE NODE = ?1", "DELETE FROM ZCLCONFIG WHERE NODE = ?1",
          "DELETE FROM ZCLREMOVED WHERE NODE = ?1", "DELETE FROM ZCLDETACHED WHERE NODE = ?1"}) {
        if (!Statement(db_, sql).bind(1, node).run()) return failWhy(why);
    }
    return true;
}

// ---- for a copy of the store -------------------------------------------------------------

bool SqliteEngine::forEachRemoved(const std::function<bool(const RemovedSystem &)> &sink,
                                  std::string *why) {
    if (!current_) return true;  // an older store keeps no removed system
    Statement list(db_, "SELECT NODE, PRODUCT, TIME, USERNAME FROM ZCLREMOVED ORDER BY NODE");
    int rc;
    while ((rc = list.step()) == SQLITE_ROW) {
        // The braces fill RemovedSystem by position, so the column order of the SELECT must match
        // its fields. A sink that stops early still gives true.
        if (!sink({list.text(0), list.text(1), list.text(2), list.text(3)})) return true;
    }
    return rc == SQLITE_DONE || failWhy(why);
}

// Stores a route with the time and user it already carries, where detachRoutes takes the route
// from INODESTS. Routes with equal times should be passed in their original order, as
// clearedRoutes then sorts them by rowid.
bool SqliteEngine::insertClearedRoute(const ClearedRoute &route, std::string *why) {
    Statement keep(
        db_, "INSERT INTO ZCLDETACHED (NODE, THRUNODE, TIME, USERNAME) VALUES (?1, ?2, ?3, ?4)");
    return keep.bind(1, route.node)
               .bind(2, route.thruNode)
               .bind(3, route.time)
               .bind(4, route.user)
               .run() ||
           failWhy(why);
}

// ---- users -------------------------------------------------------------------------------

std::vector<UserRight> SqliteEngine::users() {
    // Without a ROLE column, the earliest GRANTED makes the admin and the lower rowid settles a
    // tie: for times 5, 3, 3 in rowids 1, 2, 3, rowid 2 is admin and the others are operators. A
    // role text that roleNamed does not know is listed as kOperator.
    std::vector<UserRight> users;
    // An older store's roles are those its update gives them.
    Statement list(db_, current_ ? "SELECT NAME, ROLE FROM ZCLUSERS ORDER BY NAME"
                                 : "SELECT NAME, CASE WHEN rowid = (SELECT rowid FROM ZCLUSERS"
                                   " ORDER BY GRANTED, rowid LIMIT 1) THEN 'admin' ELSE"
                                   " 'operator' END FROM ZCLUSERS ORDER BY NAME");
    while (list.step() == SQLITE_ROW)
        users.push_back(UserRight{list.text(0), roleNamed(list.text(1)).value_or(Role::kOperator)});
    return users;
}

std::optional<Role> SqliteEngine::roleOf(const std::string &user) {
    if (!current_) {
        // An older store read as it is has no ROLE column: its roles come from users().
        for (const UserRight &right : users())
            if (right.name == user) return right.role;
        return std::nullopt;
    }
    Reused find = reuse("SELECT ROLE FROM ZCLUSERS WHERE NAME = ?1");
    // An empty name never has a role, whatever the table holds. A failed read also gives no role.
    if (user.empty() || find->bind(1, user).step() != SQLITE_ROW) return std::nullopt;
    return roleNamed(find->text(0));
}

std::optional<std::string> SqliteEngine::userDifferingInCase(const std::string &user) {
    // NOCASE folds only the ASCII letters, and the second condition keeps a name from being
    // reported as its own twin.
    Statement twin(db_, "SELECT NAME FROM ZCLUSERS WHERE NAME = ?1 COLLATE NOCASE AND NAME <> ?1");
    if (twin.bind(1, user).step() != SQLITE_ROW) return std::nullopt;
    return twin.text(0);
}

bool SqliteEngine::putUser(const std::string &user, Role role, const std::string &time,
                           std::string *why) {
    // For a user already there only ROLE changes: GRANTED keeps its first value and `time` goes
    // unused.
    Statement insert(db_,
                     "INSERT INTO ZCLUSERS (NAME, GRANTED, ROLE) VALUES (?1, ?2, ?3)"
                     " ON CONFLICT (NAME) DO UPDATE SET ROLE = excluded.ROLE");
    return insert.bind(1, user).bind(2, time).bind(3, std::string(roleName(role))).run() ||
           failWhy(why);
}

bool SqliteEngine::addUser(const std::string &user, const std::string &time, std::string *why) {
    // An existing user keeps both role and grant time, and the call still succeeds. A new row
    // names no ROLE, so it gets the column's default.
    Reused grant = reuse("INSERT OR IGNORE INTO ZCLUSERS (NAME, GRANTED) VALUES (?1, ?2)");
    return grant->bind(1, user).bind(2, time).run() || failWhy(why);
}

bool SqliteEngine::deleteUser(const std::string &user, std::string *why) {
    return Statement(db_, "DELETE FROM ZCLUSERS WHERE NAME = ?1").bind(1, user).run() ||
           failWhy(why);
}

int SqliteEngine::adminCount() {
    Statement count(db_, "SELECT count(*) FROM ZCLUSERS WHERE ROLE = 'admin'");
    // count(*) gives a row even for an empty table, so the 0 here stands for a failed read and
    // looks the same as a store without admins.
    return count.step() == SQLITE_ROW ? static_cast<int>(count.integer(0)) : 0;
}

// ---- logins ------------------------------------------------------------------------------

std::optional<StoreEngine::Login> SqliteEngine::findLogin(const std::string &user) {
    // Tested before reuse(), so that no statement is prepared on a table the store may not have.
    if (!logins_) return std::nullopt;
    Reused find = reuse("SELECT NAME, HASH, CHANGED FROM ZCLLOGINS WHERE NAME = ?1");
    if (find->bind(1, user).step() != SQLITE_ROW) return std::nullopt;
    return Login{find->text(0), find->text(1), find->text(2)};
}

std::optional<std::string> SqliteEngine::loginLike(const std::string &user) {
    if (!logins_) return std::nullopt;
    // Unlike userDifferingInCase, this also matches the exact spelling. When several logins differ
    // only in case, the first by name is returned.
    Statement like(db_, "SELECT NAME FROM ZCLLOGINS WHERE NAME = ?1 COLLATE NOCASE ORDER BY NAME");
    if (like.bind(1, user).step() != SQLITE_ROW) return std::nullopt;
    return like.text(0);
}

StoreEngine::Insert SqliteEngine::insertLogin(const Login &login, std::string *why) {
    Statement insert(db_, "INSERT INTO ZCLLOGINS (NAME, HASH, CHANGED) VALUES (?1, ?2, ?3)");
    // step() is used instead of run() because the code itself is needed to tell a taken name from
    // a failure. A taken name leaves the stored hash as it was.
    const int rc = insert.bind(1, login.name).bind(2, login.hash).bind(3, login.changed).step();
    if (rc == SQLITE_DONE) return Insert::kInserted;
    if (rc == SQLITE_CONSTRAINT_PRIMARYKEY) return Insert::kExists;
    failWhy(why);
    return Insert::kFailed;
}

bool SqliteEngine::putLogin(const Login &login, std::string *why) {
    // Replaces HASH and CHANGED together for a name already there, where insertLogin would answer
    // kExists, so the change time stays that of the stored hash.
    Statement upsert(db_,
                     "INSERT INTO ZCLLOGINS (NAME, HASH, CHANGED) VALUES (?1, ?2, ?3)"
                     " ON CONFLICT (NAME) DO UPDATE SET HASH = excluded.HASH,"
                     " CHANGED = excluded.CHANGED");
    return upsert.bind(1, login.name).bind(2, login.hash).bind(3, login.changed).run() ||
           failWhy(why);
}

bool SqliteEngine::forEachLogin(const std::function<bool(const Login &)> &sink, std::string *why) {
    if (!logins_) return true;  // an older store keeps no login
    Statement list(db_, "SELECT NAME, HASH, CHANGED FROM ZCLLOGINS ORDER BY NAME");
    int rc;
    while ((rc = list.step()) == SQLITE_ROW) {
        if (!sink({list.text(0), list.text(1), list.text(2)})) return true;
    }
    // Only a read that breaks off is a failure; an empty table ends with SQLITE_DONE at once.
    return rc == SQLITE_DONE || failWhy(why);
}

bool SqliteEngine::deleteLogin(const std::string &user, std::string *why) {
    // With no logins kept there is nothing to delete, which counts as success just as an unknown
    // name does.
    if (!logins_) return true;
    return Statement(db_, "DELETE FROM ZCLLOGINS WHERE NAME = ?1").bind(1, user).run() ||
           failWhy(why);
}

}  // namespace detail
}  // namespace zclsrv
