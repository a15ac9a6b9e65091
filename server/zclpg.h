// zclpg.h - the PostgreSQL engine (StoreEngine of zclengine.h) and its pieces: a
// connection that runs statements with bound parameters, their results, and the engine's
// units: zclpgopen.cpp (the connection, transactions and retries), zclpgschema.cpp (the
// schema, its steps and the key's record), zclpgsystems.cpp (systems, removed systems,
// users), zclpgversions.cpp (versions and their entries), zclpgagents.cpp (agents, their
// tokens, receipts and online changes), zclpgrollouts.cpp (rollouts, their systems, events
// and the drivers' leases). Only these units include
// <libpq-fe.h>; the Registry above them does not.
//
//   detail::pg::Connection db;
//   db.open("postgresql:///zcl?host=/run/postgresql", &why);
//   detail::pg::Result found = db.run("SELECT PRODUCT FROM INODESTS WHERE NODE = $1", {node});
//   if (found.rows() == 1) product = found.text(0, 0);
#ifndef ZCLPG_H
#define ZCLPG_H

#include <libpq-fe.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zclengine.h"

namespace zclsrv {
namespace detail {
namespace pg {

// One parameter of a statement: a text, or NULL (std::nullopt). Numbers are given as
// their decimal texts (number()).
using Param = std::optional<std::string>;
using Params = std::vector<Param>;
inline Param number(long long value) { return std::to_string(value); }

// The result of one statement, cleared on destruction.
class Result {
public:
    Result() = default;
    explicit Result(PGresult *result) : result_(result) {}
    // A statement not sent, for `why`.
    static Result refused(std::string why);
    Result(Result &&other) noexcept : result_(other.result_), refusal_(std::move(other.refusal_)) {
        other.result_ = nullptr;
    }
    Result &operator=(Result &&other) noexcept;
    ~Result() { PQclear(result_); }
    // The statement ran (with or without rows).
    bool ok() const;
    int rows() const { return result_ ? PQntuples(result_) : 0; }
    std::string text(int row, int column) const;  // "" for NULL
    bool isNull(int row, int column) const { return PQgetisnull(result_, row, column) == 1; }
    long long integer(int row, int column) const;
    // The five-character SQLSTATE of a failure ("" when it ran, or no server answered).
    std::string state() const;
    // The server's message of a failure, as one line.
    std::string message() const;
    // How many rows an INSERT, UPDATE or DELETE touched.
    long long affected() const;
    // The command's tag ("COMMIT", "ROLLBACK", "INSERT 0 1", ...).
    std::string command() const;
    // A BLAKE2b digest of everything the statement answered: its tag and its rows.
    std::string digest() const;

private:
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    PGresult *result_ = nullptr;
    std::string refusal_;  // refused(): why
};

// One connection, closed on destruction. Each distinct statement text is prepared once
// per connection; every value is a parameter ($1, $2, ...), never part of the text.
class Connection {
public:
    Connection() = default;
    ~Connection();
    // Opens `uri` (a libpq connection URI or key=value text); false with the reason. The
    // session's texts are UTF-8 and its time zone UTC.
    bool open(const std::string &uri, std::string *why);
    Result run(const std::string &sql, const Params &params = {});
    // The same without keeping the statement prepared: for texts made per request (a
    // compiled lookup), which would otherwise pile up in the server.
    Result runOnce(const std::string &sql, const Params &params);
    // A statement without parameters and without preparing (BEGIN, SAVEPOINT, DDL).
    Result exec(const std::string &sql);
    // Connects again to the same database after the connection was lost; its prepared
    // statements are prepared again as they are used.
    bool reopen();
    // The connection is there and answers.
    bool good() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }
    // The connection's last error, as one line.
    std::string lastError() const;

private:
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    PGconn *conn_ = nullptr;
    std::map<std::string, std::string> prepared_;  // statement text -> its name
};

// SQLSTATEs the engine acts on.
constexpr const char kUniqueViolation[] = "23505";
constexpr const char kSerializationFailure[] = "40001";
constexpr const char kDeadlock[] = "40P01";
constexpr const char kLockTimeout[] = "55P03";
// A failure that a transaction run again may not meet (a serialization failure or a
// deadlock).
bool retryable(const std::string &state);
// "postgresql database zcl (host /run/postgresql, user zcl)": the database `uri` names, for
// messages; never its password.
std::string storeName(const std::string &uri);

// ---- schema (zclpgschema.cpp) --------------------------------------------------------

// The schema version this build makes and reads.
long long schemaVersion();
// What migrate() found and did.
struct SchemaState {
    bool noStore = false;  // the database holds no store, and none was to be made
    bool created = false;  // this call made the store
};
// Brings the database of `db` to schema version `upTo` (schemaVersion() by default), one
// transaction per step under the schema's transaction-scoped advisory lock, so that
// servers starting at once take each step once and the others wait for it (30 s at
// most). With `creation` an empty database is set up: the key's fingerprint and the first
// admin are recorded with the first step. A database at a newer version, or holding
// tables that are no store's, is refused. False with the reason in `*why`.
bool migrate(Connection &db, const std::string &shown, const NewStore *creation, SchemaState *state,
             std::string *why, long long upTo = 0);
// The tables and their columns of the schema in force, "TABLE.COLUMN" in order of both.
std::vector<std::string> schemaColumns(Connection &db);

}  // namespace pg

// ---- the engine ----------------------------------------------------------------------

class PostgresEngine final : public StoreEngine {
public:
    explicit PostgresEngine(std::string uri);
    ~PostgresEngine() override;

    // Connects, then checks (or, with Access::kCreate, makes) the schema and the key.
    bool open(Access access, const NewStore &creation, std::string *error, OpenFailure *failure);

    std::unique_ptr<Transaction> begin(bool write, std::string *why) override;

    bool forEachSystem(const Store::SystemSink &sink) override;
    std::optional<ManagedSystem> findSystem(const std::string &node, long long *order) override;
    std::vector<ManagedSystem> systemsOnHost(const std::string &host) override;
    int selectSystems(const SelectStatement &statement, const Store::RowSink &row,
                      std::string *error) override;
    Insert insertSystem(const ManagedSystem &system, long long *order, std::string *why) override;
    bool lastOrder(long long *order, std::string *why) override;
    bool forEachSystemAdded(long long after, long long upTo,
                            const Store::SystemSink &sink) override;
    bool deleteSystem(const std::string &node, std::string *why) override;
    bool setOnline(const std::string &node, const std::string &online, bool *found,
                   std::string *why) override;
    std::vector<std::string> routedThrough(const std::string &node) override;
    bool detachRoutes(const std::string &node, const std::string &time, const std::string &user,
                      std::string *why) override;
    std::vector<ClearedRoute> clearedRoutes(const std::string &node) override;

    std::optional<RemovedSystem> findRemoved(const std::string &node) override;
    bool anyRemoved(bool *any, std::string *why) override;
    bool insertRemoved(const RemovedSystem &removed, std::string *why) override;
    bool deleteRemoved(const std::string &node, std::string *why) override;
    bool deleteHistory(const std::string &node, std::string *why) override;
    bool forEachRemoved(const std::function<bool(const RemovedSystem &)> &sink,
                        std::string *why) override;
    bool insertClearedRoute(const ClearedRoute &route, std::string *why) override;
    bool checkServerKey(const std::string &fingerprint, std::string *why) override;
    bool reachable(std::string *why) override;

    std::vector<UserRight> users() override;
    std::optional<Role> roleOf(const std::string &user) override;
    std::optional<std::string> userDifferingInCase(const std::string &user) override;
    bool putUser(const std::string &user, Role role, const std::string &time,
                 std::string *why) override;
    bool addUser(const std::string &user, const std::string &time, std::string *why) override;
    bool deleteUser(const std::string &user, std::string *why) override;
    int adminCount() override;

    std::optional<Login> findLogin(const std::string &user) override;
    std::optional<std::string> loginLike(const std::string &user) override;
    Insert insertLogin(const Login &login, std::string *why) override;
    bool putLogin(const Login &login, std::string *why) override;
    bool deleteLogin(const std::string &user, std::string *why) override;
    bool forEachLogin(const std::function<bool(const Login &)> &sink, std::string *why) override;

    std::optional<ConfigVersion> currentConfig(const std::string &node) override;
    bool forEachVersion(const std::string &node, VersionParts parts,
                        const Store::VersionSink &sink) override;
    std::optional<ConfigVersion> configVersion(const std::string &node, long long number) override;
    bool insertVersion(const std::string &node, const ConfigVersion &version,
                       std::string *why) override;

    bool putAgentToken(const AgentToken &token, std::string *why) override;
    std::optional<AgentToken> findAgentToken(const std::string &hash) override;
    bool deleteAgentTokens(const std::string &host, std::string *why) override;
    bool putAgent(const AgentRecord &agent, std::string *why) override;
    std::optional<AgentRecord> findAgent(const std::string &host) override;
    std::vector<AgentRecord> agents() override;
    bool insertReceipt(const AgentReceipt &receipt, std::string *why) override;
    std::vector<AgentReceipt> receipts(const std::string &node) override;
    bool insertOnlineChange(const OnlineChange &change, std::string *why) override;
    std::vector<OnlineChange> onlineChanges(const std::string &host) override;

    bool insertRollout(const Rollout &rollout, const std::vector<RolloutSystem> &systems,
                       std::string *why) override;
    std::vector<Rollout> rollouts() override;
    std::optional<Rollout> findRollout(const std::string &id) override;
    bool updateRollout(const Rollout &rollout, std::string *why) override;
    std::vector<RolloutSystem> rolloutSystems(const std::string &id) override;
    bool updateRolloutSystem(const RolloutSystem &system, std::string *why) override;
    bool insertRolloutEvent(const RolloutEvent &event, std::string *why) override;
    std::vector<RolloutEvent> rolloutEvents(const std::string &node) override;
    std::optional<RolloutLease> findLease(const std::string &name) override;
    bool putLease(const RolloutLease &lease, std::string *why) override;

    const std::string &path() const override { return shown_; }
    bool created() const override { return created_; }

    // ---- for the transaction holders (zclpgopen.cpp)
    pg::Connection &connection() { return db_; }
    // Called as a transaction (depth 1) or a savepoint in it (depth > 1) ends,
    // `rolledBack` or committed.
    void ended(int depth, bool rolledBack = false);
    // The open transaction cannot be committed (see replay()).
    bool poisoned() const { return poisoned_; }

private:
    friend class PostgresTransaction;
    // Runs `sql`. A statement outside a transaction that meets a deadlock or a
    // serialization failure is run again, a bounded number of times; inside one, the
    // transaction is run again up to it (replay()) and then the statement.
    pg::Result run(const std::string &sql, const pg::Params &params = {}, bool prepared = true);
    // A savepoint's statement (SAVEPOINT, RELEASE, ROLLBACK TO), kept for replay().
    pg::Result control(const std::string &sql);
    // After a deadlock or a serialization failure inside a transaction: rolls it back and
    // runs its statements again in a new one. True when every statement answered as it
    // did the first time, so that what the caller decided from them still holds; else
    // the transaction can only be rolled back (poisoned_).
    bool replay();
    // Compares the key in force with the store's record of it, as `access` needs.
    bool checkKey(Access access, std::string *error);
    // False with the result's message in `*why`.
    static bool failWhy(const pg::Result &result, std::string *why);
    // Inside a write transaction: the transaction-scoped lock `key` (the users, the order
    // of registration), taken once per transaction; what the caller reads under it stays
    // true until commit, as a write transaction promises. False with the reason.
    bool hold(long long key, std::string *why = nullptr);
    bool writing() const { return depth_ > 0 && write_; }
    // The row `select` finds (its key a parameter), read as a decision of a write
    // transaction needs it: FOR UPDATE, and when there is none, once more under the lock
    // `key`, so that of two transactions that find no row the second waits for the first
    // and sees what it added. Outside a write transaction a plain read.
    pg::Result readToDecide(const std::string &select, const pg::Params &params, long long key);
    bool readVersions(const std::string &node, const char *where, const pg::Params &params,
                      VersionParts parts, const Store::VersionSink &sink);

    std::string uri_, shown_;
    pg::Connection db_;
    bool created_ = false;
    bool reader_ = false;          // opened to read (Access::kRead, kPreview): no write transaction
    int depth_ = 0;                // 0: no transaction; 1: one; more: its savepoints
    bool write_ = false;           // the open transaction writes
    std::vector<long long> held_;  // the locks of hold() the open transaction has
    std::vector<std::size_t> heldAt_;  // how many it had as each open savepoint began
    // The open transaction's BEGIN and its statements since, each with the digest of its
    // answer (none for a savepoint's), for replay().
    struct Step {
        bool control, prepared;
        std::string sql;
        pg::Params params;
        std::string digest;
    };
    std::string begun_;
    std::vector<Step> steps_;
    bool poisoned_ = false;  // a replay found another answer: only a rollback is left
};

}  // namespace detail
}  // namespace zclsrv

#endif
