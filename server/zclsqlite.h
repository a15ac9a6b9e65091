// zclsqlite.h - the SQLite engine (StoreEngine of zclengine.h) and its pieces: statement
// and transaction holders, the connection's errors, and node-status statements compiled
// to SQL. Only the units of the SQLite engine include it (zclsqlite*.cpp and
// zclnodequery.cpp); the Registry and the request path above it do not.
//
//   detail::Statement find(db, "SELECT PRODUCT FROM INODESTS WHERE NODE = ?1");
//   find.bind(1, node);
//   if (find.step() == SQLITE_ROW) product = find.text(0);
#ifndef ZCLSQLITE_H
#define ZCLSQLITE_H

#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zclengine.h"
#include "zclstatement.h"

namespace zclsrv {
namespace detail {

// ---- SQLite helpers ----------------------------------------------------------------

// One prepared statement, finalized on destruction. Binding past a failed prepare is a
// no-op; step() then answers the prepare's error code.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql);
    ~Statement();
    bool ok() const { return stmt_ != nullptr; }
    Statement &bind(int index, const std::string &text);
    // The same without a copy: `text` must stay as it is until the statement is reset.
    Statement &bindUnowned(int index, const std::string &text);
    Statement &bind(int index, long long value);
    Statement &bindNull(int index);
    int step();  // SQLITE_ROW, SQLITE_DONE or an error code
    // Steps to the end; true when the statement ran without error.
    bool run();
    void reset();                        // ready to run again, bindings cleared
    std::string text(int column) const;  // "" for NULL
    // text(column) into `*out`, whose storage is reused: a row read into the same
    // record each time allocates nothing once the record is large enough.
    void textInto(int column, std::string *out) const;
    bool isNull(int column) const;
    long long integer(int column) const;

private:
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    sqlite3_stmt *stmt_ = nullptr;
    int prepareCode_ = SQLITE_OK;
};

// BEGIN IMMEDIATE on construction (with `write` false a plain BEGIN, whose reads take no
// write lock and work on a read-only connection); rolled back on destruction unless
// committed.
class Transaction {
public:
    explicit Transaction(sqlite3 *db, bool write = true);
    ~Transaction();
    bool begun() const { return begun_; }
    bool commit();

private:
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    sqlite3 *db_;
    sqlite3_stmt *rollback_ = nullptr;
    bool begun_ = false;
};

// SAVEPOINT `name` on construction, inside the connection's open transaction; commit()
// releases it (what it wrote joins the transaction); destruction without commit rolls
// back to it and releases it, leaving the transaction open.
class Savepoint {
public:
    Savepoint(sqlite3 *db, std::string name);
    ~Savepoint();
    bool begun() const { return begun_; }
    bool commit();

private:
    Savepoint(const Savepoint &) = delete;
    Savepoint &operator=(const Savepoint &) = delete;
    sqlite3 *db_;
    sqlite3_stmt *rollback_ = nullptr, *release_ = nullptr;
    bool begun_ = false;
};

// The connection's last error message, as one line.
std::string lastError(sqlite3 *db);
// True for result codes that mean the store itself cannot be used (cannot open, I/O,
// corrupt, not a database, read-only, disk full, no permission).
bool isStoreFailure(int code);

// ---- the engine ----------------------------------------------------------------------

// The SQLite engine: one store file, its schema and migrations (zclsqliteschema.cpp), the
// connection, its pragmas and the key record (zclsqliteopen.cpp), systems, users and
// imports' rows, logins (zclsqlitesystems.cpp), versions (zclsqliteversions.cpp).
class SqliteEngine final : public StoreEngine {
public:
    explicit SqliteEngine(std::string path) : path_(std::move(path)) {}
    ~SqliteEngine() override;

    // ---- opening (zclsqliteopen.cpp, zclsqliteschema.cpp)
    bool connect(Access access, std::string *error);
    // Checks the schema and the key of an existing store, updating an older schema when
    // it is opened for writing (read as it is otherwise); with Access::kCreate it creates
    // the schema (and the key when there is none) in an empty database, with
    // `creation`'s first admin. A database that holds anything else than a store is
    // refused.
    bool ensureSchema(Access access, const NewStore &creation, std::string *error,
                      OpenFailure *failure);
    // Foreign keys are enforced once the schema is current: a schema step rebuilds a
    // table that another refers to.
    bool enforceReferences(std::string *error);
    bool useWal(std::string *error);
    // True when a step of opening failed only because another connection held the file.
    bool busy() const { return busy_; }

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

    // ---- rollouts (zclsqliterollouts.cpp): their tables are made by the first write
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
    // ---- agents (zclsqliteagents.cpp)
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
    void deferCheckpoints() override;
    bool checkpoint(std::size_t pages, bool *done, std::string *why) override;

    const std::string &path() const override { return path_; }
    bool created() const override { return created_; }

private:
    // The agents' tables, made at their first write (a store without agents has none,
    // and its readers find nothing).
    bool ensureAgentTables(std::string *why);
    bool agentTables_ = false;

    // False with `what` and the connection's last error in `*error`.
    bool fail(std::string *error, const std::string &what);
    // The connection's last error in `*why`: false.
    bool failWhy(std::string *why);
    // "cannot read the store" or, when the last failure was a write, "cannot write ...".
    bool failAccess(std::string *error);
    // The statement of `sql`, prepared once for this connection (calls made once per row
    // would otherwise parse it again each time); reset when the holder ends, so that no
    // read stays open between calls.
    class Reused {
    public:
        explicit Reused(Statement &statement) : statement_(statement) {}
        ~Reused() { statement_.reset(); }
        Statement *operator->() { return &statement_; }
        Statement &operator*() { return statement_; }

    private:
        Statement &statement_;
    };
    Reused reuse(const std::string &sql);

    // ---- schema (zclsqliteschema.cpp)
    bool openFile(int flags, std::string *error);
    // True when the store has a table of that name.
    bool hasTable(const char *name);
    bool createSchema(const NewStore &creation, std::string *error);
    // Sets `*marked` when the header marks the store as one of the current schema (then
    // its schema and ZCLKEY need no check); false when the header cannot be read.
    bool readMark(bool *marked, std::string *error);
    // The mark of readMark, inside the caller's transaction.
    bool markCurrent(std::string *error);
    // Takes the schema steps after version `from`, inside the caller's transaction.
    bool migrate(long long from, std::string *error);
    // Sets the counts of every stored version against the one before it.
    bool recount(std::string *error);
    bool sealStoredSecrets(std::string *error);
    // Compares the key in force with the store's record of its key, as `access` needs
    // (Access); an older store without one records it when opened for writing.
    // `recorded`: ZCLKEY is known to be there.
    bool checkKey(Access access, bool recorded, std::string *error);

    // ---- versions (zclsqliteversions.cpp)
    // Hands the versions of `node` that `where` selects, oldest first, to `sink` until it
    // returns false; `where` ends the query after "WHERE NODE = ?1", and ?2 is `number`
    // when it uses it. False when the store cannot be read to the end.
    bool readVersions(const std::string &node, const char *where, long long number,
                      VersionParts parts, const Store::VersionSink &sink);
    // The same from one read, without the counts of an older store.
    bool scanVersions(const std::string &node, const char *where, long long number,
                      VersionParts parts, const Store::VersionSink &sink);
    // The one version `where` selects, or none.
    std::optional<ConfigVersion> oneVersion(const std::string &node, const char *where,
                                            long long number);
    const char *entryColumns() const;

    // Makes the rollouts' tables unless they are there.
    bool ensureRolloutTables(std::string *why);

    std::string path_;
    sqlite3 *db_ = nullptr;
    int depth_ = 0;     // transactions and savepoints open, the outermost first
    int walPages_ = 0;  // pages in the WAL after the last commit (deferCheckpoints)
    bool created_ = false;
    bool busy_ = false;
    bool hostIndex_ = false;  // HOSTKEY and its index are there (schema version 2)
    std::unordered_map<std::string, std::unique_ptr<Statement>> reused_;
    static constexpr std::size_t kPreparedLookups = 64;
    std::size_t preparedLookups_ = 0;  // node-status lookups among reused_
    // Roles, what each version did, removed systems (schema version 3); an older store
    // opened read-only is read without them.
    bool current_ = false;
    bool detachments_ = false;  // ZCLDETACHED is there (schema version 4)
    // The entries' SECRET and ENCRYPTED (schema version 5); an older store opened
    // read-only has neither: its entries are secret by their names alone.
    bool entryFlags_ = false;
    // ZCLLOGINS is there (schema version 6, or made by a zcl-server of version 5); an
    // older store read as it is may have none: it has no login.
    bool logins_ = false;
};

// True for an SQLite result code that says a write to the store or its side files failed.
bool writeFailed(int code);
// The side files SQLite keeps beside a WAL database.
extern const char *const kSideFiles[2];
// The columns of a system's row, in the order readSystem takes them.
extern const char kSystemColumns[];
void readSystem(const Statement &row, ManagedSystem *system);

}  // namespace detail
}  // namespace zclsrv

#endif
