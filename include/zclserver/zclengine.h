// zclengine.h - a store engine: the rows of a store (systems, removed systems and the
// routes their removal cleared, users and their roles, configuration versions and their
// entries), read and written inside the transactions it exposes. An engine knows no user
// and no rule: which rows may be written, by whom and with which values is the Registry's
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

#include "zclserver.h"

namespace zclsrv {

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

}  // namespace zclsrv

#endif
