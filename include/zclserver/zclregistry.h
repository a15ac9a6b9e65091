// zclregistry.h - the store's rules over an engine's rows: the field checks of systems and
// users, roles and the last-admin rule, configure, rollback and unset, imports and
// removals, and the role each operation needs, checked here for every caller (the deploy
// controller, zcl-server's service and zcl's administration alike).
//
//   std::string why;
//   auto engine = zclsrv::openSqliteEngine(path, zclsrv::Access::kWrite, {}, &why);
//   zclsrv::Registry registry(*engine, "alice");
//   registry.addSystem({"db1:UD", "UD", "", "Y", "", "", ""}, &why);
//
// Store::open gives a Registry over the SQLite engine, which it owns. A Registry is as
// cheap to make as its user name: one per request over an engine kept open is the way to
// act for many users.
#ifndef ZCLREGISTRY_H
#define ZCLREGISTRY_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "zclengine.h"
#include "zclserver.h"

namespace zclsrv {

class Registry final : public Store {
public:
    // Acts for `user` over `engine`, which must outlive the Registry.
    Registry(StoreEngine &engine, std::string user);
    // The same over an engine of its own.
    Registry(std::unique_ptr<StoreEngine> engine, std::string user);
    using Store::grant;
    using Store::removeSystem;

    bool addSystems(const std::vector<ManagedSystem> &systems,
                    const std::vector<std::string> &users, std::string *error) override;
    std::unique_ptr<SystemImport> beginImport(std::string *error) override;
    bool removeSystem(const std::string &node, bool purge, bool detach,
                      std::string *error) override;
    bool setOnline(const std::string &node, const std::string &online, std::string *error) override;
    bool forEachSystem(const SystemSink &sink) override;
    std::optional<ManagedSystem> findSystem(const std::string &node) override;
    std::vector<ManagedSystem> systemsOnHost(const std::string &host) override;
    int selectSystems(const SelectStatement &statement, const RowSink &row,
                      std::string *error) override;
    std::optional<RemovedSystem> findRemoved(const std::string &node) override;
    std::vector<ClearedRoute> clearedRoutes(const std::string &node) override;

    bool grant(const std::string &user, Role role, std::string *error) override;
    bool revoke(const std::string &user, std::string *error) override;
    std::vector<UserRight> users() override;
    std::optional<Role> roleOf(const std::string &user) override;

    std::optional<ConfigVersion> currentConfig(const std::string &node) override;
    bool forEachVersion(const std::string &node, VersionParts parts,
                        const VersionSink &sink) override;
    std::optional<ConfigVersion> configVersion(const std::string &node, long long number) override;
    bool addConfigVersion(const std::string &node, ConfigVersion *version,
                          std::string *error) override;
    bool applyChange(const std::string &node, const ConfigVersion &change, bool dryRun,
                     ChangeResult *result, std::string *error) override;
    bool applyPreparedChange(const std::string &node, const ConfigVersion &change,
                             const ChangeHook &prepare, bool dryRun, ChangeResult *result,
                             std::string *error) override;
    bool rollback(const std::string &node, long long number, bool dryRun, ChangeResult *result,
                  std::string *error) override;
    bool unset(const std::string &node, const std::string &instance,
               const std::vector<std::pair<std::string, std::string>> &keys, bool dryRun,
               ChangeResult *result, std::string *error) override;

    // ---- zcl-server's logins: each a user name and a password hash that the caller makes
    // and checks (kept as the text it is).
    // The hash of `user`'s login; needs no role (a login is checked before its session).
    std::optional<std::string> loginHash(const std::string &user);
    // The login whose name is `user` but for ASCII case (`user` itself included).
    std::optional<std::string> loginLike(const std::string &user);
    // Adds `user`'s login with `hash` and grants the user `role`, in one transaction: both
    // or neither. Needs the admin role and follows grant's rules. Refused with `*taken`
    // set when a login of that name, or of one that differs only by case, is there: of two
    // adds of one name at once one wins and the other changes nothing.
    bool addLogin(const std::string &user, const std::string &hash, Role role, bool *taken,
                  std::string *error);
    // Sets the hash of `user`'s login, adding the login when there is none: the user's own
    // (with a role) or an admin's.
    bool setLogin(const std::string &user, const std::string &hash, std::string *error);
    // Deletes `user`'s login and the user's role in one transaction. Needs the admin role;
    // the last admin's login is kept.
    bool deleteLogin(const std::string &user, std::string *error);

    const std::string &user() const override { return user_; }
    const std::string &path() const override { return engine_.path(); }
    bool created() const override { return engine_.created(); }

    // True when the store's user holds `needed` (an admin holds both roles); else false
    // with the reason, naming the role.
    bool authorized(Role needed, std::string *error);
    // The import of beginImport; `sameIsRefused`: a system registered already with the
    // same fields is refused too (addSystems).
    std::unique_ptr<SystemImport> beginImport(bool sameIsRefused, std::string *error);
    StoreEngine &engine() { return engine_; }
    // The configuration versions this process's Registries committed so far (a change of the
    // count: a version may be waiting for the agents its system's host has). A version stored
    // inside a caller's transaction counts at the savepoint's release, before that caller's
    // commit.
    static unsigned long long versionsCommitted() { return versionsCommitted_.load(); }

    // ---- staged rollouts (server/zclregistryrollouts.cpp, zclrollout.h) ----------------
    // Starting, pausing, resuming and aborting need the operator role; reading needs none.
    // Starts a rollout of `plan` in the store user's name, its systems split into batches
    // (a canary batch first); `*started` is the rollout as stored.
    bool startRollout(const RolloutPlan &plan, Rollout *started, std::string *error);
    std::vector<Rollout> rollouts();
    std::optional<Rollout> findRollout(const std::string &id);
    // The systems of a rollout, their requests left out.
    std::vector<RolloutSystem> rolloutSystems(const std::string &id);
    // What rollouts did to `node`, oldest first.
    std::vector<RolloutEvent> rolloutHistory(const std::string &node);
    // Pauses a running rollout, resumes a paused or stopped one (its failed systems are
    // tried again), or aborts one that is not over.
    bool controlRollout(const std::string &id, RolloutControl control, Rollout *changed,
                        std::string *error);
    // Runs `hook` inside the transaction of each version this Registry stores, after the
    // version's row; false (with the reason) stops the change, which stores nothing then.
    using VersionHook = std::function<bool(const std::string &node, const ConfigVersion &version,
                                           std::string *why)>;
    void onVersionStored(VersionHook hook) { versionHook_ = std::move(hook); }

private:
    // The common end of every change: stores `next` (in the caller's transaction) when it
    // differs from `current`, unless `dryRun`; fills `*result`.
    bool storeIfChanged(const std::string &node, const std::optional<ConfigVersion> &current,
                        ConfigVersion next, bool dryRun, ChangeResult *result, std::string *error);
    // Gives `*version` the number after `current`'s, the time, and the counts of `diff`,
    // and stores it.
    bool insertVersion(const std::string &node, const std::optional<ConfigVersion> &current,
                       ConfigVersion *version, const ConfigDiff &diff, std::string *error);
    // Begins a change of `node`'s configuration: the transaction, the system registered.
    std::unique_ptr<StoreEngine::Transaction> beginChange(const std::string &node, bool write,
                                                          std::string *error);
    bool checkNewUser(const std::string &user, std::string *error);
    // Seals the secret entries of `*change` against `current` (detail::sealSecrets), so
    // that every value shown masked is stored encrypted, whoever sends the change.
    bool sealed(const std::string &node, const std::optional<ConfigVersion> &current,
                ConfigVersion *change, std::string *error);
    // Refuses taking the admin role from `user` (`role` the user's now) when it is the last.
    bool keepsAnAdmin(const std::string &user, std::optional<Role> role, std::string *error);

    static std::atomic<unsigned long long> versionsCommitted_;
    std::unique_ptr<StoreEngine> owned_;
    StoreEngine &engine_;
    std::string user_;
    VersionHook versionHook_;
};

// One version in the history of the whole store: the system's node and the version read
// without its entries (VersionParts::kSummary).
struct StoreChange {
    std::string node;
    ConfigVersion version;
};

// A page of the whole store's history: the versions of every registered system, newest
// first (by time, then by node name, then by number, newest first), `limit` of them from
// `offset`, and how many there are in all.
struct StoreHistoryPage {
    std::size_t total = 0;
    std::vector<StoreChange> changes;
};
// Reads a page of the store's history; reads need no role. False when the store cannot be
// read to the end. It holds at most offset + limit versions at a time.
bool storeHistory(Store &store, std::size_t offset, std::size_t limit, StoreHistoryPage *page);

}  // namespace zclsrv

#endif
