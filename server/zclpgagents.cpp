// zclpgagents.cpp - the PostgreSQL engine's rows of agents: enrollment tokens (hashes
// only), enrolled agents, the receipts of deliveries and the online changes of hosts, in
// the tables of schema step 5 (zclpgschema.cpp).
//
//   auto transaction = engine.begin(true, &why);
//   std::optional<AgentRecord> agent = engine.findAgent("db1");  // locked until commit
//   agent->counter = 8;
//   engine.putAgent(*agent, &why) && transaction->commit(&why);
//
// Inside a write transaction a token and an agent are read to decide (readToDecide): the
// row FOR UPDATE, or, when there is none, under the agents' lock, so that a token's uses,
// an enrollment and a check-in's counter hold across the servers of one database.
#include "zclpg.h"
#include "zclserverint.h"

namespace zclsrv {
namespace detail {
namespace {

constexpr long long kAgentsLock = 0x5A434C5300000005LL;

const char kTokenColumns[] =
    "SELECT HASH, HOST, CREATED, EXPIRES, USERNAME, USESLEFT FROM ZCLAGENTTOKEN";
const char kAgentColumns[] =
    "SELECT HOST, SIGNKEY, ENROLLED, USERNAME, REVOKED, LASTCHECKIN, COUNTER FROM ZCLAGENT";

AgentRecord agentOf(const pg::Result &rows, int row) {
    return AgentRecord{rows.text(row, 0), rows.text(row, 1), rows.text(row, 2),   rows.text(row, 3),
                       rows.text(row, 4), rows.text(row, 5), rows.integer(row, 6)};
}

}  // namespace

bool PostgresEngine::putAgentToken(const AgentToken &token, std::string *why) {
    const pg::Result put =
        run("INSERT INTO ZCLAGENTTOKEN (HASH, HOST, CREATED, EXPIRES, USERNAME, USESLEFT)"
            " VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (HASH) DO UPDATE SET"
            " HOST = excluded.HOST, CREATED = excluded.CREATED, EXPIRES = excluded.EXPIRES,"
            " USERNAME = excluded.USERNAME, USESLEFT = excluded.USESLEFT",
            {token.hash, token.host, token.created, token.expires, token.user,
             pg::number(token.usesLeft)});
    return put.ok() || failWhy(put, why);
}

std::optional<AgentToken> PostgresEngine::findAgentToken(const std::string &hash) {
    const pg::Result found =
        readToDecide(std::string(kTokenColumns) + " WHERE HASH = $1", {hash}, kAgentsLock);
    if (found.rows() != 1) return std::nullopt;
    return AgentToken{found.text(0, 0), found.text(0, 1), found.text(0, 2),
                      found.text(0, 3), found.text(0, 4), found.integer(0, 5)};
}

bool PostgresEngine::deleteAgentTokens(const std::string &host, std::string *why) {
    const pg::Result deleted = run("DELETE FROM ZCLAGENTTOKEN WHERE HOST = $1", {host});
    return deleted.ok() || failWhy(deleted, why);
}

bool PostgresEngine::putAgent(const AgentRecord &agent, std::string *why) {
    const pg::Result put =
        run("INSERT INTO ZCLAGENT (HOST, SIGNKEY, ENROLLED, USERNAME, REVOKED, LASTCHECKIN,"
            " COUNTER) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (HOST) DO UPDATE SET"
            " SIGNKEY = excluded.SIGNKEY, ENROLLED = excluded.ENROLLED,"
            " USERNAME = excluded.USERNAME, REVOKED = excluded.REVOKED,"
            " LASTCHECKIN = excluded.LASTCHECKIN, COUNTER = excluded.COUNTER",
            {agent.host, agent.signKey, agent.enrolled, agent.user, agent.revoked,
             agent.lastCheckIn, pg::number(agent.counter)});
    return put.ok() || failWhy(put, why);
}

std::optional<AgentRecord> PostgresEngine::findAgent(const std::string &host) {
    const pg::Result found =
        readToDecide(std::string(kAgentColumns) + " WHERE HOST = $1", {host}, kAgentsLock);
    if (found.rows() != 1) return std::nullopt;
    return agentOf(found, 0);
}

std::vector<AgentRecord> PostgresEngine::agents() {
    std::vector<AgentRecord> all;
    const pg::Result list = run(std::string(kAgentColumns) + " ORDER BY HOST");
    for (int row = 0; row < list.rows(); ++row) all.push_back(agentOf(list, row));
    return all;
}

bool PostgresEngine::insertReceipt(const AgentReceipt &receipt, std::string *why) {
    const pg::Result inserted = run(
        "INSERT INTO ZCLRECEIPT (NODE, VERSION, STEP, TIME, DETAIL)"
        " VALUES ($1, $2, $3, $4, $5)",
        {receipt.node, pg::number(receipt.version), receipt.step, receipt.time, receipt.detail});
    return inserted.ok() || failWhy(inserted, why);
}

std::vector<AgentReceipt> PostgresEngine::receipts(const std::string &node) {
    std::vector<AgentReceipt> all;
    const pg::Result list =
        run("SELECT NODE, VERSION, STEP, TIME, DETAIL FROM ZCLRECEIPT WHERE NODE = $1 ORDER BY SEQ",
            {node});
    for (int row = 0; row < list.rows(); ++row)
        all.push_back({list.text(row, 0), list.integer(row, 1), list.text(row, 2),
                       list.text(row, 3), list.text(row, 4)});
    return all;
}

bool PostgresEngine::insertOnlineChange(const OnlineChange &change, std::string *why) {
    const pg::Result inserted =
        run("INSERT INTO ZCLONLINE (HOST, TIME, ONLINE, REASON) VALUES ($1, $2, $3, $4)",
            {change.host, change.time, pg::number(change.online ? 1 : 0), change.reason});
    return inserted.ok() || failWhy(inserted, why);
}

std::vector<OnlineChange> PostgresEngine::onlineChanges(const std::string &host) {
    std::vector<OnlineChange> all;
    const pg::Result list = run(
        "SELECT HOST, TIME, ONLINE, REASON FROM ZCLONLINE WHERE HOST = $1 ORDER BY SEQ", {host});
    for (int row = 0; row < list.rows(); ++row)
        all.push_back(
            {list.text(row, 0), list.text(row, 1), list.integer(row, 2) != 0, list.text(row, 3)});
    return all;
}

}  // namespace detail
}  // namespace zclsrv
