// zclsqliteagents.cpp - the SQLite engine's rows of agents: enrollment tokens (hashes
// only), enrolled agents, the receipts of deliveries and the online changes of hosts.
//
//   ZCLAGENTTOKEN(HASH primary key, HOST, CREATED, EXPIRES, USERNAME, USESLEFT)
//   ZCLAGENT(HOST primary key, SIGNKEY, ENROLLED, USERNAME, REVOKED, LASTCHECKIN, COUNTER)
//   ZCLRECEIPT(NODE, VERSION, STEP, TIME, DETAIL)     in the order the steps were reported
//   ZCLONLINE(HOST, TIME, ONLINE, REASON)             ONLINE 1 or 0
//
// The tables are made at the first write of an agent's row, so a store that never had an
// agent keeps the schema it had; reads on a store without them find nothing.
#include "zclserverint.h"
#include "zclsqlite.h"

namespace zclsrv {
namespace detail {
namespace {

// Every statement carries IF NOT EXISTS, so the batch can run against a store that has some or all
// of these tables without touching their rows. ZCLRECEIPT and ZCLONLINE have no primary key: equal
// rows are all kept, and their implicit rowid is what the reads sort by, so neither may become a
// WITHOUT ROWID table.
const char kAgentTables[] =
    "CREATE TABLE IF NOT EXISTS ZCLAGENTTOKEN (HASH TEXT PRIMARY KEY, HOST TEXT NOT NULL,"
    " CREATED TEXT NOT NULL, EXPIRES TEXT NOT NULL, USERNAME TEXT NOT NULL,"
    " USESLEFT INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS ZCLAGENTTOKEN_HOST ON ZCLAGENTTOKEN (HOST);"
    "CREATE TABLE IF NOT EXISTS ZCLAGENT (HOST TEXT PRIMARY KEY, SIGNKEY TEXT NOT NULL,"
    " ENROLLED TEXT NOT NULL, USERNAME TEXT NOT NULL, REVOKED TEXT NOT NULL DEFAULT '',"
    " LASTCHECKIN TEXT NOT NULL DEFAULT '', COUNTER INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS ZCLRECEIPT (NODE TEXT NOT NULL, VERSION INTEGER NOT NULL,"
    " STEP TEXT NOT NULL, TIME TEXT NOT NULL, DETAIL TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS ZCLRECEIPT_NODE ON ZCLRECEIPT (NODE);"
    "CREATE TABLE IF NOT EXISTS ZCLONLINE (HOST TEXT NOT NULL, TIME TEXT NOT NULL,"
    " ONLINE INTEGER NOT NULL, REASON TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS ZCLONLINE_HOST ON ZCLONLINE (HOST);";

// Stops before WHERE so that the caller appends its own condition. findAgentToken reads the
// columns by position, so a column added or moved here must be moved there too.
const char kTokenColumns[] =
    "SELECT HASH, HOST, CREATED, EXPIRES, USERNAME, USESLEFT FROM ZCLAGENTTOKEN";
const char kAgentColumns[] =
    "SELECT HOST, SIGNKEY, ENROLLED, USERNAME, REVOKED, LASTCHECKIN, COUNTER FROM ZCLAGENT";

// Needs a statement built from kAgentColumns whose last step() answered SQLITE_ROW; it copies the
// row and does not step further.
AgentRecord agentOf(const Statement &row) {
    AgentRecord agent;
    std::string *fields[] = {&agent.host, &agent.signKey, &agent.enrolled,
                             &agent.user, &agent.revoked, &agent.lastCheckIn};
    // Columns 0 to 5 are text in the order of `fields`, which must stay that of kAgentColumns;
    // column 6, COUNTER, is the integer read after the loop.
    for (int i = 0; i < 6; ++i) row.textInto(i, fields[i]);
    agent.counter = row.integer(6);
    return agent;
}

}  // namespace

// Runs the batch at most once per engine after a success. The flag is set only when the batch went
// through, so a failed attempt is repeated by the next write.
bool SqliteEngine::ensureAgentTables(std::string *why) {
    if (agentTables_) return true;
    if (sqlite3_exec(db_, kAgentTables, nullptr, nullptr, nullptr) != SQLITE_OK)
        return failWhy(why);
    agentTables_ = true;
    return true;
}

// A token with a HASH already stored replaces the whole row, USESLEFT included, so a changed count
// is stored by writing the complete token again.
bool SqliteEngine::putAgentToken(const AgentToken &token, std::string *why) {
    if (!ensureAgentTables(why)) return false;
    Statement put(db_,
                  "INSERT OR REPLACE INTO ZCLAGENTTOKEN (HASH, HOST, CREATED, EXPIRES, USERNAME,"
                  " USESLEFT) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    put.bind(1, token.hash).bind(2, token.host).bind(3, token.created).bind(4, token.expires);
    put.bind(5, token.user).bind(6, token.usesLeft);
    // failWhy always returns false, so a failed run both fills `*why` and makes the result false.
    return put.run() || failWhy(why);
}

// Makes no tables: without ZCLAGENTTOKEN the prepare fails, step() answers that error instead of
// SQLITE_ROW, and the result is nullopt. EXPIRES and USESLEFT are returned as stored, not judged
// here.
std::optional<AgentToken> SqliteEngine::findAgentToken(const std::string &hash) {
    Statement find(db_, (std::string(kTokenColumns) + " WHERE HASH = ?1").c_str());
    if (find.bind(1, hash).step() != SQLITE_ROW) return std::nullopt;
    return AgentToken{find.text(0), find.text(1), find.text(2),
                      find.text(3), find.text(4), find.integer(5)};
}

bool SqliteEngine::deleteAgentTokens(const std::string &host, std::string *why) {
    if (!ensureAgentTables(why)) return false;
    // Deleting for a host that has no tokens runs without error and so counts as success.
    return Statement(db_, "DELETE FROM ZCLAGENTTOKEN WHERE HOST = ?1").bind(1, host).run() ||
           failWhy(why);
}

// Replaces every column of the host's row. Storing a record with counter 0 and an empty `revoked`
// over a row with counter 7 and a revocation leaves 0 and no revocation, so a partial change has
// to start from the record findAgent returns.
bool SqliteEngine::putAgent(const AgentRecord &agent, std::string *why) {
    if (!ensureAgentTables(why)) return false;
    Statement put(db_,
                  "INSERT OR REPLACE INTO ZCLAGENT (HOST, SIGNKEY, ENROLLED, USERNAME, REVOKED,"
                  " LASTCHECKIN, COUNTER) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    put.bind(1, agent.host).bind(2, agent.signKey).bind(3, agent.enrolled).bind(4, agent.user);
    put.bind(5, agent.revoked).bind(6, agent.lastCheckIn).bind(7, agent.counter);
    return put.run() || failWhy(why);
}

std::optional<AgentRecord> SqliteEngine::findAgent(const std::string &host) {
    Statement find(db_, (std::string(kAgentColumns) + " WHERE HOST = ?1").c_str());
    if (find.bind(1, host).step() != SQLITE_ROW) return std::nullopt;
    return agentOf(find);
}

std::vector<AgentRecord> SqliteEngine::agents() {
    std::vector<AgentRecord> all;
    // With no ZCLAGENT table the first step() is not SQLITE_ROW, so the list comes back empty.
    Statement list(db_, (std::string(kAgentColumns) + " ORDER BY HOST").c_str());
    while (list.step() == SQLITE_ROW) all.push_back(agentOf(list));
    return all;
}

// A plain insert: reporting the same step twice leaves two rows.
bool SqliteEngine::insertReceipt(const AgentReceipt &receipt, std::string *why) {
    if (!ensureAgentTables(why)) return false;
    Statement insert(db_,
                     "INSERT INTO ZCLRECEIPT (NODE, VERSION, STEP, TIME, DETAIL)"
                     " VALUES (?1, ?2, ?3, ?4, ?5)");
    insert.bind(1, receipt.node).bind(2, receipt.version).bind(3, receipt.step);
    insert.bind(4, receipt.time).bind(5, receipt.detail);
    return insert.run() || failWhy(why);
}

std::vector<AgentReceipt> SqliteEngine::receipts(const std::string &node) {
    std::vector<AgentReceipt> all;
    // Sorted by rowid, the order of insertion, not by TIME, so receipts with equal or backward
    // times keep the order they were reported in.
    Statement list(db_,
                   "SELECT NODE, VERSION, STEP, TIME, DETAIL FROM ZCLRECEIPT WHERE NODE = ?1"
                   " ORDER BY rowid");
    list.bind(1, node);
    while (list.step() == SQLITE_ROW)
        all.push_back({list.text(0), list.integer(1), list.text(2), list.text(3), list.text(4)});
    return all;
}

bool SqliteEngine::insertOnlineChange(const OnlineChange &change, std::string *why) {
    if (!ensureAgentTables(why)) return false;
    Statement insert(db_,
                     "INSERT INTO ZCLONLINE (HOST, TIME, ONLINE, REASON) VALUES (?1, ?2, ?3, ?4)");
    // Stored as 1 or 0; onlineChanges turns it back into a bool by comparing with 0.
    insert.bind(1, change.host).bind(2, change.time).bind(3, change.online ? 1LL : 0LL);
    insert.bind(4, change.reason);
    return insert.run() || failWhy(why);
}

std::vector<OnlineChange> SqliteEngine::onlineChanges(const std::string &host) {
    std::vector<OnlineChange> all;
    Statement list(db_,
                   "SELECT HOST, TIME, ONLINE, REASON FROM ZCLONLINE WHERE HOST = ?1"
                   " ORDER BY rowid");
    list.bind(1, host);
    while (list.step() == SQLITE_ROW)
        all.push_back({list.text(0), list.text(1), list.integer(2) != 0, list.text(3)});
    return all;
}

}  // namespace detail
}  // namespace zclsrv
