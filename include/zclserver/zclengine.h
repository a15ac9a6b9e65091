// zclengine.h - a store engine: the rows of a store (systems, removed systems and the
// routes their removal cleared, users and their roles, zcl-server's logins, configuration
// versions and their entries), read and written inside the transactions it exposes. An engine knows
// no user and no rule: which rows may be written, by whom and with which values is the Registry's
// (zclregistry.h), the only caller of an engine outside the tests.
//
//   std::string why;
//   auto engine = zclsrv::openSqliteEngine(path, zclsrv::Access::kWrite, {}, &why);
//   auto transaction = engine->begin(true, &why);
//   engine->insertRemoved({"db1:UD", "UD", "2026-01-02T03:04:05.678Z", "alice"}, &why);
//   transaction->commit(&why);
//
//   auto outer = engine->begin(true, &why);     // a transaction
//   auto inner = engine->begin(true, &why);     // a savepoint inside it
//   inner.reset();                              // rolled back to where it began
//   outer->commit(&why);                        // what was written outside it stays
//
// Every writing call returns false with the engine's own reason in `*why` (the Registry
// names what failed before it); reads that fail give nothing (no row, an empty list).
// An engine is used by one thread at a time.
#ifndef ZCLENGINE_H
#define ZCLENGINE_H

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zclrollout.h"
#include "zclserver.h"

namespace zclsrv {

// ---- the rows of agents (zclagents.h has their rules) ---------------------------------
// An enrollment token of a host: only its hash is kept (hex SHA-256 of the token).
struct AgentToken {
    std::string hash, host, created, expires, user;
    long long usesLeft = 0;
};
// The agent enrolled on a host: its Ed25519 public key (base64), the highest request
// counter it used, and when it was last heard from. `revoked` is the time of a revoke
// ("" while it may check in).
struct AgentRecord {
    std::string host, signKey, enrolled, user, revoked, lastCheckIn;
    long long counter = 0;
};
// One step a delivery of `version` to `node` reached: "fetched", "written", "restarted",
// "healthy", "failed" or "drift"; `detail` the hash written, or the reason of a failure.
struct AgentReceipt {
    std::string node;
    long long version = 0;
    std::string step, time, detail;
};
// A host's agent seen to come online or go offline, and why.
struct OnlineChange {
    std::string host, time;
    bool online = false;
    std::string reason;
};

class StoreEngine {
public:
    virtual ~StoreEngine() = default;

    // ---- transactions ------------------------------------------------------------------
    // One transaction at a time. What is written inside it is seen by the reads inside it
    // and by nobody else until commit; a transaction that ends without commit leaves
    // every row as it was. Calls outside a transaction each stand alone.
    //
    // begin() while a transaction is open gives a savepoint inside it (SAVEPOINT name):
    // its commit() keeps what was written since it began as part of the enclosing
    // transaction (RELEASE name), which alone makes it durable when it commits; one that
    // ends without commit undoes what was written since it began and no more (ROLLBACK TO
    // name, then RELEASE name), and the enclosing transaction goes on. Savepoints nest;
    // each ends before the one it is inside, and `write` of a savepoint is its enclosing
    // transaction's. A savepoint cannot begin once the enclosing transaction has ended
    // (a failed statement may have ended it: then it commits nothing).
    class Transaction {
    public:
        virtual ~Transaction() = default;  // rolls back unless committed
        virtual bool commit(std::string *why) = 0;
    };
    // `write`: the transaction will write and holds the store for it from the start, so
    // that what it reads stays true until it commits. A read-only one takes no lock that
    // keeps a writer out.
    virtual std::unique_ptr<Transaction> begin(bool write, std::string *why) = 0;

    // ---- systems -----------------------------------------------------------------------
    // Each registered system, ordered by node name, until `sink` returns false. False
    // when the rows cannot be read to the end.
    virtual bool forEachSystem(const Store::SystemSink &sink) = 0;
    // One system by its exact node name; `*order` (when given) its place in the order of
    // registration (insertSystem).
    virtual std::optional<ManagedSystem> findSystem(const std::string &node,
                                                    long long *order = nullptr) = 0;
    // At least every system whose HOSTADDR names `host` between <NM> and </NM>, perhaps
    // others (the Registry checks each); ordered by name.
    virtual std::vector<ManagedSystem> systemsOnHost(const std::string &host);
    // The node-status lookup (Store::selectSystems). This one evaluates the statement on
    // forEachSystem()'s rows; an engine that can do better overrides it.
    virtual int selectSystems(const SelectStatement &statement, const Store::RowSink &row,
                              std::string *error);
    // Adds the row as given. kExists: a system of that node name is there (nothing
    // added). `*order` is the new row's place in the order of registration: larger than
    // that of every row before it.
    enum class Insert { kInserted, kExists, kFailed };
    virtual Insert insertSystem(const ManagedSystem &system, long long *order,
                                std::string *why) = 0;
    // The largest place in the order of registration there is (0: none).
    virtual bool lastOrder(long long *order, std::string *why) = 0;
    // The systems whose place is above `after` and at most `upTo`, in that order.
    virtual bool forEachSystemAdded(long long after, long long upTo,
                                    const Store::SystemSink &sink) = 0;
    virtual bool deleteSystem(const std::string &node, std::string *why) = 0;
    // Sets Z9ONLINE; `*found` false when no system has that name.
    virtual bool setOnline(const std::string &node, const std::string &online, bool *found,
                           std::string *why) = 0;
    // The systems whose THRUNODE is `node`, ordered by name.
    virtual std::vector<std::string> routedThrough(const std::string &node) = 0;
    // Clears the THRUNODE of every system routed through `node`, and keeps a cleared route
    // of each (node, `node`, `time`, `user`).
    virtual bool detachRoutes(const std::string &node, const std::string &time,
                              const std::string &user, std::string *why) = 0;
    // The cleared routes of `node`, oldest first.
    virtual std::vector<ClearedRoute> clearedRoutes(const std::string &node) = 0;

    // ---- removed systems ---------------------------------------------------------------
    virtual std::optional<RemovedSystem> findRemoved(const std::string &node) = 0;
    virtual bool anyRemoved(bool *any, std::string *why) = 0;
    virtual bool insertRemoved(const RemovedSystem &removed, std::string *why) = 0;
    virtual bool deleteRemoved(const std::string &node, std::string *why) = 0;
    // Deletes every version of `node`, its entries, its removed row and its cleared routes.
    virtual bool deleteHistory(const std::string &node, std::string *why) = 0;

    // ---- users -------------------------------------------------------------------------
    virtual std::vector<UserRight> users() = 0;  // ordered by name
    virtual std::optional<Role> roleOf(const std::string &user) = 0;
    // Another user's name that equals `user` when ASCII case is ignored, if there is one.
    virtual std::optional<std::string> userDifferingInCase(const std::string &user) = 0;
    // Adds `user` with `role` granted at `time`, or gives a user there `role`.
    virtual bool putUser(const std::string &user, Role role, const std::string &time,
                         std::string *why) = 0;
    // Adds `user` as an operator granted at `time`, unless the user is there.
    virtual bool addUser(const std::string &user, const std::string &time, std::string *why) = 0;
    virtual bool deleteUser(const std::string &user, std::string *why) = 0;
    virtual int adminCount() = 0;

    // ---- logins ------------------------------------------------------------------------
    // The password hashes of zcl-server's logins, as the caller made them (an engine keeps
    // the text as it is and checks nothing), with the time each was last set.
    struct Login {
        std::string name, hash, changed;
    };
    virtual std::optional<Login> findLogin(const std::string &user) = 0;
    // The login whose name equals `user` when ASCII case is ignored (`user` itself
    // included), if there is one.
    virtual std::optional<std::string> loginLike(const std::string &user) = 0;
    // Adds `login` in one step: kExists, with nothing changed, when a login of that name is
    // there (of two adds of one name at once, one is kInserted and the other kExists).
    virtual Insert insertLogin(const Login &login, std::string *why) = 0;
    // Sets the hash and the time of `login`'s name, adding it when there is none.
    virtual bool putLogin(const Login &login, std::string *why) = 0;
    // Deletes the login of exactly `user` (none is no failure).
    virtual bool deleteLogin(const std::string &user, std::string *why) = 0;

    // ---- configuration versions --------------------------------------------------------
    // The newest version of `node` (registered or removed), entries and all.
    virtual std::optional<ConfigVersion> currentConfig(const std::string &node) = 0;
    // Each version of `node`, oldest first, until `sink` returns false. False when the
    // rows cannot be read to the end.
    virtual bool forEachVersion(const std::string &node, VersionParts parts,
                                const Store::VersionSink &sink) = 0;
    virtual std::optional<ConfigVersion> configVersion(const std::string &node,
                                                       long long number) = 0;
    // Stores `version` as it is: number, time, user, counts and entries (a "tessel"
    // version's entries are not kept).
    virtual bool insertVersion(const std::string &node, const ConfigVersion &version,
                               std::string *why) = 0;

    // ---- rollouts (zclrollout.h) ---------------------------------------------------------
    // A rollout, its systems and the leases of its drivers. These defaults keep none:
    // every write fails and every read finds nothing; an engine that keeps rollouts
    // overrides them all.
    virtual bool insertRollout(const Rollout &rollout, const std::vector<RolloutSystem> &systems,
                               std::string *why);
    virtual std::vector<Rollout> rollouts();  // in the order inserted
    virtual std::optional<Rollout> findRollout(const std::string &id);
    // Writes every field of the rollout `rollout.id` that insertRollout wrote.
    virtual bool updateRollout(const Rollout &rollout, std::string *why);
    // The systems of rollout `id`, by batch, then by place.
    virtual std::vector<RolloutSystem> rolloutSystems(const std::string &id);
    // Writes every field of the row (system.rollout, system.node) but its request.
    virtual bool updateRolloutSystem(const RolloutSystem &system, std::string *why);
    virtual bool insertRolloutEvent(const RolloutEvent &event, std::string *why);
    // The events of `node`, oldest first.
    virtual std::vector<RolloutEvent> rolloutEvents(const std::string &node);
    virtual std::optional<RolloutLease> findLease(const std::string &name);
    // Adds the lease `lease.name`, or replaces it.
    virtual bool putLease(const RolloutLease &lease, std::string *why);
    // ---- for a copy of the store (copyStore) ---------------------------------------------
    // Each removed system, ordered by node name. False when the rows cannot be read, or
    // the engine cannot list them (this default).
    virtual bool forEachRemoved(const std::function<bool(const RemovedSystem &)> &sink,
                                std::string *why);
    // Keeps `route` as it is given (a copy's; detachRoutes makes the engine's own). False
    // with the reason; this default cannot.
    virtual bool insertClearedRoute(const ClearedRoute &route, std::string *why);
    // Each login, ordered by name. False when the rows cannot be read, or the engine
    // cannot list them (this default).
    virtual bool forEachLogin(const std::function<bool(const Login &)> &sink, std::string *why);

    // ---- the servers of a shared store ---------------------------------------------------
    // `fingerprint` names the sealing key of the server that opens the store: the first
    // server records it, and a later one whose key is another is refused, with the reason.
    // An engine whose store one server serves keeps none (this default: true).
    virtual bool checkServerKey(const std::string &fingerprint, std::string *why) {
        (void)fingerprint;
        (void)why;
        return true;
    }

    // ---- the store's server --------------------------------------------------------------
    // False with `*why` when the store's database server cannot be reached now; an engine
    // whose connection was lost connects again here. A store in a file answers true (this
    // default). Called between transactions only.
    virtual bool reachable(std::string *why) {
        (void)why;
        return true;
    }

    // ---- agents ------------------------------------------------------------------------
    // An engine that keeps no agents fails each write saying so and reads nothing.
    // Tokens by hash (insert or replace), and every token of `host` deleted.
    virtual bool putAgentToken(const AgentToken &token, std::string *why);
    virtual std::optional<AgentToken> findAgentToken(const std::string &hash);
    virtual bool deleteAgentTokens(const std::string &host, std::string *why);
    // Agents by host (insert or replace); agents() ordered by host.
    virtual bool putAgent(const AgentRecord &agent, std::string *why);
    virtual std::optional<AgentRecord> findAgent(const std::string &host);
    virtual std::vector<AgentRecord> agents();
    // Receipts of `node`, in the order inserted; online changes of `host`, oldest first.
    virtual bool insertReceipt(const AgentReceipt &receipt, std::string *why);
    virtual std::vector<AgentReceipt> receipts(const std::string &node);
    virtual bool insertOnlineChange(const OnlineChange &change, std::string *why);
    virtual std::vector<OnlineChange> onlineChanges(const std::string &host);
    // ---- checkpoints -------------------------------------------------------------------
    // For a caller that makes many commits one after the other (zcl-server's writer): its
    // commits stop copying the journal into the store file by themselves (SQLite: the
    // checkpoint of its write-ahead log), and checkpoint() does it once the journal holds
    // at least `pages` pages not copied yet, when the caller chooses. Engines without such
    // a journal have nothing to put off.
    virtual void deferCheckpoints() {}
    virtual bool checkpoint(std::size_t pages, bool *done, std::string *why) {
        (void)pages;
        (void)why;
        *done = false;
        return true;
    }

    // ---- the store as a whole ----------------------------------------------------------
    virtual const std::string &path() const = 0;
    // True when this open created the store.
    virtual bool created() const { return false; }
};

// What a store created by an open gets: its first admin, and the check that the name may
// be one ("" when it may, else why not). Only an open that creates the store uses it.
struct NewStore {
    std::string firstAdmin;
    std::function<std::string(const std::string &admin)> refusal;
};

// The SQLite engine over the store file at `path` (Store::open says what `access` means,
// and what an open does to the file, its side files and the key). Null with `*error` and
// `*failure` set when it cannot be opened.
std::unique_ptr<StoreEngine> openSqliteEngine(const std::string &path, Access access,
                                              const NewStore &creation, std::string *error,
                                              OpenFailure *failure = nullptr);

// Copies every row of `from` onto `to` in one transaction of `to` (all or nothing): the
// systems in their order of registration, the users and their roles (granted at the
// copy's time), the removed systems, every version of each system and the routes their
// removals cleared. Secret values are copied as their stored texts, so both stores are
// opened with the same key. `to` must be new: no system, no removed system and no user
// but the one it was created with, which the copy drops unless `from` has it too. False
// with the reason, `to` left as it was.
bool copyStore(StoreEngine &from, StoreEngine &to, std::string *why);

// ---- engines chosen by the store path's scheme ----------------------------------------
// Store::open gives a path "SCHEME://..." to the engine served for SCHEME, and refuses a
// scheme that no engine of this program serves; any other path is an SQLite store file.
using EngineOpen = std::unique_ptr<StoreEngine> (*)(const std::string &path, Access access,
                                                    const NewStore &creation, std::string *error,
                                                    OpenFailure *failure);
// The engine of the store at `path`, as Store::open chooses it (Store::open's Access).
std::unique_ptr<StoreEngine> openStoreEngine(const std::string &path, Access access,
                                             const NewStore &creation, std::string *error,
                                             OpenFailure *failure = nullptr);
// Serves `scheme` with `open`; called from a program's main before any store is opened.
void serveScheme(const std::string &scheme, EngineOpen open);
// The scheme of `path` ("postgresql" of "postgresql:///zcl?host=/run/postgresql"), or ""
// for a file path.
std::string schemeOf(const std::string &path);

// ---- the PostgreSQL engine (library zclpg) -------------------------------------------
// The engine over the database that `uri` names (a libpq connection URI, "postgresql://"
// or "postgres://"). Several processes may use one database at once. With
// Access::kCreate an empty database gets the schema, `creation`'s first admin and the
// fingerprint of the key in force; other opens need the schema (OpenFailure::kNoStore
// without it), bring an older one up to date unless they only read, and need the key the
// store recorded (Access says when). In a write transaction the system findSystem
// returns stays as it was read until commit: its row is locked, so that a change numbers
// its version against the newest one whichever server writes. A statement that meets a
// deadlock outside a transaction runs again; a connection lost between transactions is
// opened again at the next begin.
std::unique_ptr<StoreEngine> openPostgresEngine(const std::string &uri, Access access,
                                                const NewStore &creation, std::string *error,
                                                OpenFailure *failure = nullptr);
// "postgresql database zcl (host /run/postgresql, user zcl)": what a message names for the
// store at `uri` (its name, host, port and user; never a password).
std::string postgresStoreName(const std::string &uri);
// Serves "postgresql" and "postgres" with openPostgresEngine.
void servePostgres();

}  // namespace zclsrv

#endif
