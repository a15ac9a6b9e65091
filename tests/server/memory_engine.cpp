// memory_engine.cpp - the rows of a store in memory (memory_engine.h). Each call takes
// the store's lock for itself; a transaction keeps it until it ends.
#include "memory_engine.h"

#include <algorithm>
#include <tuple>

namespace servertest {

using zclsrv::ConfigVersion;
using zclsrv::ManagedSystem;
using zclsrv::Role;
using zclsrv::StoreEngine;

namespace {

// Folds only the ASCII letters A to Z, whatever the locale: 'B' becomes 'B' - 'A' + 'a' = 'b', and
// other bytes pass through unchanged. Names that differ in the case of a non-ASCII letter
// therefore stay different.
std::string lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

// Holds the store's lock and a copy of its rows to put back unless committed.
class MemoryTransaction : public StoreEngine::Transaction {
public:
    // The whole of the rows is copied, the order counter included, so a rollback also takes back
    // the order numbers given out meanwhile. The refused role sits in the store rather than in the
    // rows and is not part of the copy.
    MemoryTransaction(std::recursive_mutex &lock, MemoryRows &rows)
        : hold_(lock), rows_(rows), before_(rows) {}
    // The body runs before the members are destroyed, so the old rows go back while the lock is
    // still held and no other thread sees the half-done state. With nested transactions, an outer
    // rollback also undoes what an inner one committed.
    ~MemoryTransaction() override {
        if (!committed_) rows_ = std::move(before_);
    }
    // The engine writes straight into the shared rows, so there is nothing to apply here; the flag
    // just keeps the destructor from restoring the copy. The lock stays held until the transaction
    // object is destroyed.
    bool commit(std::string *) override {
        committed_ = true;
        return true;
    }

private:
    // Must stay declared before the copy: members are initialised in declaration order, so the
    // lock is taken first and the rows cannot change while they are being copied.
    std::unique_lock<std::recursive_mutex> hold_;
    MemoryRows &rows_;
    MemoryRows before_;
    bool committed_ = false;
};

// Keeps no rows of its own, just references into the store, which must outlive it. The mutex is
// recursive so that these calls can lock again on a thread that already holds a transaction; a
// plain mutex would deadlock there.
class MemoryEngine : public StoreEngine {
public:
    explicit MemoryEngine(MemoryStore &store) : store_(store), rows_(store.rows_) {}

    // Blocks while another thread holds the store. The transaction has to be destroyed on the
    // thread that began it, since a recursive mutex may be unlocked only by its owner.
    std::unique_ptr<Transaction> begin(bool, std::string *) override {
        return std::make_unique<MemoryTransaction>(store_.lock_, rows_);
    }

    // The sink runs under the lock and gets the stored row itself. A sink that deletes the system
    // it is being shown would break the loop's iterator, and the recursive lock would not stop it.
    // A sink returning false ends the walk early, which still counts as success.
    bool forEachSystem(const zclsrv::Store::SystemSink &sink) override {
        const Hold hold(store_.lock_);
        for (const auto &[node, row] : rows_.systems)
            if (!sink(row.system)) break;
        return true;
    }
    // The order pointer may be null, and it is left untouched when the node is unknown.
    std::optional<ManagedSystem> findSystem(const std::string &node, long long *order) override {
        const Hold hold(store_.lock_);
        const auto found = rows_.systems.find(node);
        if (found == rows_.systems.end()) return std::nullopt;
        if (order) *order = found->second.order;
        return found->second.system;
    }
    // A node already present keeps its row and uses up no order number. Otherwise the counter is
    // raised first and its new value given out: with a last order of 4, the new system gets 5.
    Insert insertSystem(const ManagedSystem &system, long long *order, std::string *) override {
        const Hold hold(store_.lock_);
        if (rows_.systems.count(system.node)) return Insert::kExists;
        *order = ++rows_.lastOrder;
        rows_.systems[system.node] = {system, *order};
        return Insert::kInserted;
    }
    // This is the highest number given out, not a count of systems: deleting a system does not
    // lower it.
    bool lastOrder(long long *order, std::string *) override {
        const Hold hold(store_.lock_);
        *order = rows_.lastOrder;
        return true;
    }
    // The range excludes its lower end and includes its upper one: after 2 up to 5 covers orders
    // 3, 4 and 5. A caller can thus pass the last bound it read as the next lower one without
    // seeing a system twice.
    bool forEachSystemAdded(long long after, long long upTo,
                            const zclsrv::Store::SystemSink &sink) override {
        const Hold hold(store_.lock_);
        std::vector<const MemoryRows::System *> added;
        for (const auto &[node, row] : rows_.systems)
            if (row.order > after && row.order <= upTo) added.push_back(&row);
        // The rows are held by node, so they must be sorted to come out in the order they were
        // added. Only pointers are sorted, which stay valid as long as the sink deletes none of
        // these systems.
        std::sort(added.begin(), added.end(),
                  [](const auto *a, const auto *b) { return a->order < b->order; });
        for (const MemoryRows::System *row : added)
            if (!sink(row->system)) break;
        return true;
    }
    // Succeeds for an unknown node too. Routes through the node, its versions and its removed
    // record stay; detachRoutes and deleteHistory deal with those.
    bool deleteSystem(const std::string &node, std::string *) override {
        const Hold hold(store_.lock_);
        rows_.systems.erase(node);
        return true;
    }
    // An unknown node is not a failure: the call returns true and reports the miss through the
    // found flag alone.
    bool setOnline(const std::string &node, const std::string &online, bool *found,
                   std::string *) override {
        const Hold hold(store_.lock_);
        const auto row = rows_.systems.find(node);
        *found = row != rows_.systems.end();
        if (*found) row->second.system.online = online;
        return true;
    }
    // An empty node yields nothing; without that test it would match the systems that have no
    // route, whose through-node is empty.
    std::vector<std::string> routedThrough(const std::string &node) override {
        const Hold hold(store_.lock_);
        std::vector<std::string> nodes;
        for (const auto &[name, row] : rows_.systems)
            if (!node.empty() && row.system.thruNode == node) nodes.push_back(name);
        return nodes;
    }
    // Each route cut leaves a record of both names with the time and user given, so that
    // clearedRoutes can still report it once the system's own field is blank.
    bool detachRoutes(const std::string &node, const std::string &time, const std::string &user,
                      std::string *) override {
        const Hold hold(store_.lock_);
        for (auto &[name, row] : rows_.systems) {
            if (row.system.thruNode != node) continue;
            rows_.cleared.push_back({name, node, time, user});
            row.system.thruNode.clear();
        }
        return true;
    }
    std::vector<zclsrv::ClearedRoute> clearedRoutes(const std::string &node) override {
        const Hold hold(store_.lock_);
        std::vector<zclsrv::ClearedRoute> routes;
        for (const zclsrv::ClearedRoute &route : rows_.cleared)
            if (route.node == node) routes.push_back(route);
        return routes;
    }

    std::optional<zclsrv::RemovedSystem> findRemoved(const std::string &node) override {
        const Hold hold(store_.lock_);
        const auto found = rows_.removed.find(node);
        if (found == rows_.removed.end()) return std::nullopt;
        return found->second;
    }
    bool anyRemoved(bool *any, std::string *) override {
        const Hold hold(store_.lock_);
        *any = !rows_.removed.empty();
        return true;
    }
    // An existing record is not overwritten: emplace leaves the first one in place and the call
    // fails. The reason is optional here, so a null pointer is accepted.
    bool insertRemoved(const zclsrv::RemovedSystem &removed, std::string *why) override {
        const Hold hold(store_.lock_);
        if (rows_.removed.emplace(removed.node, removed).second) return true;
        if (why) *why = "a removed system of that name is kept already";
        return false;
    }
    bool deleteRemoved(const std::string &node, std::string *) override {
        const Hold hold(store_.lock_);
        rows_.removed.erase(node);
        return true;
    }
    // Drops the versions, the removed record and the cleared routes filed under the node. The
    // system's own row, its receipts and its rollout rows are not touched.
    bool deleteHistory(const std::string &node, std::string *) override {
        const Hold hold(store_.lock_);
        rows_.versions.erase(node);
        rows_.removed.erase(node);
        auto &cleared = rows_.cleared;
        // remove_if only moves the kept routes to the front, in their old order; the erase then
        // cuts off the leftover tail.
        cleared.erase(std::remove_if(cleared.begin(), cleared.end(),
                                     [&](const auto &route) { return route.node == node; }),
                      cleared.end());
        return true;
    }

    std::vector<zclsrv::UserRight> users() override {
        const Hold hold(store_.lock_);
        std::vector<zclsrv::UserRight> users;
        for (const auto &[name, right] : rows_.users) users.push_back(right);
        return users;
    }
    std::optional<Role> roleOf(const std::string &user) override {
        const Hold hold(store_.lock_);
        const auto found = rows_.users.find(user);
        if (found == rows_.users.end()) return std::nullopt;
        return found->second.role;
    }
    // An exact match is skipped. With "alice" stored, asking for "Alice" gives "alice", while
    // asking for "alice" gives nothing.
    std::optional<std::string> userDifferingInCase(const std::string &user) override {
        const Hold hold(store_.lock_);
        for (const auto &[name, right] : rows_.users)
            if (name != user && lower(name) == lower(user)) return name;
        return std::nullopt;
    }
    // Adds the user or replaces the role, unless refuseRoleOf has named this user; then nothing is
    // written and the call fails, which lets a caller's handling of a failed write be exercised.
    // An empty refused name means that no user is refused.
    bool putUser(const std::string &user, Role role, const std::string &,
                 std::string *why) override {
        const Hold hold(store_.lock_);
        if (!store_.refusedRole_.empty() && user == store_.refusedRole_) {
            if (why) *why = "the role of " + user + " is refused";
            return false;
        }
        rows_.users[user] = {user, role};
        return true;
    }
    // emplace does nothing for a name already there, so an administrator added again keeps that
    // role and is not turned into an operator.
    bool addUser(const std::string &user, const std::string &, std::string *) override {
        const Hold hold(store_.lock_);
        rows_.users.emplace(user, zclsrv::UserRight{user, Role::kOperator});
        return true;
    }
    bool deleteUser(const std::string &user, std::string *) override {
        const Hold hold(store_.lock_);
        rows_.users.erase(user);
        return true;
    }
    int adminCount() override {
        const Hold hold(store_.lock_);
        return static_cast<int>(std::count_if(rows_.users.begin(), rows_.users.end(), [](auto &u) {
            return u.second.role == Role::kAdmin;
        }));
    }

    std::optional<Login> findLogin(const std::string &user) override {
        const Hold hold(store_.lock_);
        const auto found = rows_.logins.find(user);
        if (found == rows_.logins.end()) return std::nullopt;
        return found->second;
    }
    // Unlike userDifferingInCase, this also returns a login spelled exactly as asked.
    std::optional<std::string> loginLike(const std::string &user) override {
        const Hold hold(store_.lock_);
        for (const auto &[name, login] : rows_.logins)
            if (lower(name) == lower(user)) return name;
        return std::nullopt;
    }
    // Never replaces a login: a name already taken is reported as existing and its row stays.
    // putLogin is the call that overwrites.
    Insert insertLogin(const Login &login, std::string *) override {
        const Hold hold(store_.lock_);
        return rows_.logins.emplace(login.name, login).second ? Insert::kInserted : Insert::kExists;
    }
    bool putLogin(const Login &login, std::string *) override {
        const Hold hold(store_.lock_);
        rows_.logins[login.name] = login;
        return true;
    }
    bool deleteLogin(const std::string &user, std::string *) override {
        const Hold hold(store_.lock_);
        rows_.logins.erase(user);
        return true;
    }
    // ---- agents
    bool putAgentToken(const zclsrv::AgentToken &token, std::string *) override {
        const Hold hold(store_.lock_);
        rows_.agentTokens[token.hash] = token;
        return true;
    }
    std::optional<zclsrv::AgentToken> findAgentToken(const std::string &hash) override {
        const Hold hold(store_.lock_);
        const auto found = rows_.agentTokens.find(hash);
        if (found == rows_.agentTokens.end()) return std::nullopt;
        return found->second;
    }
    // Tokens are keyed by their hash, so a host may own several and the whole map has to be
    // searched for them.
    bool deleteAgentTokens(const std::string &host, std::string *) override {
        const Hold hold(store_.lock_);
        // Erasing invalidates the iterator, so the loop steps on with the one erase returns and
        // has no increment in its header.
        for (auto it = rows_.agentTokens.begin(); it != rows_.agentTokens.end();)
            it = it->second.host == host ? rows_.agentTokens.erase(it) : std::next(it);
        return true;
    }
    bool putAgent(const zclsrv::AgentRecord &agent, std::string *) override {
        const Hold hold(store_.lock_);
        rows_.agents[agent.host] = agent;
        return true;
    }
    std::optional<zclsrv::AgentRecord> findAgent(const std::string &host) override {
        const Hold hold(store_.lock_);
        const auto found = rows_.agents.find(host);
        if (found == rows_.agents.end()) return std::nullopt;
        return found->second;
    }
    std::vector<zclsrv::AgentRecord> agents() override {
        const Hold hold(store_.lock_);
        std::vector<zclsrv::AgentRecord> all;
        for (const auto &[host, agent] : rows_.agents) all.push_back(agent);
        return all;
    }
    bool insertReceipt(const zclsrv::AgentReceipt &receipt, std::string *) override {
        const Hold hold(store_.lock_);
        rows_.receipts.push_back(receipt);
        return true;
    }
    std::vector<zclsrv::AgentReceipt> receipts(const std::string &node) override {
        const Hold hold(store_.lock_);
        std::vector<zclsrv::AgentReceipt> all;
        for (const zclsrv::AgentReceipt &receipt : rows_.receipts)
            if (receipt.node == node) all.push_back(receipt);
        return all;
    }
    bool insertOnlineChange(const zclsrv::OnlineChange &change, std::string *) override {
        const Hold hold(store_.lock_);
        rows_.onlineChanges.push_back(change);
        return true;
    }
    std::vector<zclsrv::OnlineChange> onlineChanges(const std::string &host) override {
        const Hold hold(store_.lock_);
        std::vector<zclsrv::OnlineChange> all;
        for (const zclsrv::OnlineChange &change : rows_.onlineChanges)
            if (change.host == host) all.push_back(change);
        return all;
    }

    // The current version is the one inserted last, whatever its number. The test for an empty
    // list guards back(), which is undefined on an empty vector.
    std::optional<ConfigVersion> currentConfig(const std::string &node) override {
        const Hold hold(store_.lock_);
        const auto found = rows_.versions.find(node);
        if (found == rows_.versions.end() || found->second.empty()) return std::nullopt;
        return found->second.back();
    }
    // Gives the versions in the order they were inserted. An unknown node is a success with no
    // call to the sink.
    bool forEachVersion(const std::string &node, zclsrv::VersionParts parts,
                        const zclsrv::Store::VersionSink &sink) override {
        const Hold hold(store_.lock_);
        const auto found = rows_.versions.find(node);
        if (found == rows_.versions.end()) return true;
        // Taken by value on purpose: the summary branch empties the entries, and through a
        // reference that would wipe the stored version.
        for (ConfigVersion version : found->second) {
            if (parts == zclsrv::VersionParts::kSummary) {
                // The count must be taken before the clear. A version with 3 entries reaches the
                // sink with 3 unread entries and an empty list.
                version.unreadEntries = version.entries.size();
                version.entries.clear();
            }
            if (!sink(version)) break;
        }
        return true;
    }
    // Searches by the number the version carries, not by its place in the list.
    std::optional<ConfigVersion> configVersion(const std::string &node, long long number) override {
        const Hold hold(store_.lock_);
        const auto found = rows_.versions.find(node);
        if (found == rows_.versions.end()) return std::nullopt;
        for (const ConfigVersion &version : found->second)
            if (version.version == number) return version;
        return std::nullopt;
    }
    // The first version of a node creates its list. The number is taken as given, neither assigned
    // nor checked for duplicates.
    bool insertVersion(const std::string &node, const ConfigVersion &version,
                       std::string *) override {
        const Hold hold(store_.lock_);
        ConfigVersion kept = version;
        // Versions of this kind are stored without their entries, so every later read of one finds
        // an empty list.
        if (kept.kind == "tessel") kept.entries.clear();
        rows_.versions[node].push_back(std::move(kept));
        return true;
    }

    // The rollout id in each system row is overwritten with that of the rollout, so callers need
    // not fill it in.
    bool insertRollout(const zclsrv::Rollout &rollout,
                       const std::vector<zclsrv::RolloutSystem> &systems, std::string *) override {
        const Hold hold(store_.lock_);
        rows_.rollouts.push_back(rollout);
        for (zclsrv::RolloutSystem system : systems) {
            system.rollout = rollout.id;
            rows_.rolloutSystems.push_back(std::move(system));
        }
        // The list holds the systems of all rollouts and is kept sorted by batch, then place:
        // (2,1), (1,2), (1,1) becomes (1,1), (1,2), (2,1). Being stable, the sort leaves equal
        // pairs in the order they were inserted. rolloutSystems relies on this and does no sorting
        // itself.
        std::stable_sort(rows_.rolloutSystems.begin(), rows_.rolloutSystems.end(),
                         [](const auto &a, const auto &b) {
                             return std::tie(a.batch, a.place) < std::tie(b.batch, b.place);
                         });
        return true;
    }
    std::vector<zclsrv::Rollout> rollouts() override {
        const Hold hold(store_.lock_);
        return rows_.rollouts;
    }
    std::optional<zclsrv::Rollout> findRollout(const std::string &id) override {
        const Hold hold(store_.lock_);
        for (const zclsrv::Rollout &rollout : rows_.rollouts)
            if (rollout.id == id) return rollout;
        return std::nullopt;
    }
    // Replaces the whole record and never adds one. The reason pointer must not be null, as it is
    // written without a test when the id is unknown.
    bool updateRollout(const zclsrv::Rollout &rollout, std::string *why) override {
        const Hold hold(store_.lock_);
        for (zclsrv::Rollout &kept : rows_.rollouts)
            if (kept.id == rollout.id) return kept = rollout, true;
        *why = "no rollout " + rollout.id;
        return false;
    }
    std::vector<zclsrv::RolloutSystem> rolloutSystems(const std::string &id) override {
        const Hold hold(store_.lock_);
        std::vector<zclsrv::RolloutSystem> found;
        for (const zclsrv::RolloutSystem &system : rows_.rolloutSystems)
            if (system.rollout == id) found.push_back(system);
        return found;
    }
    bool updateRolloutSystem(const zclsrv::RolloutSystem &system, std::string *why) override {
        const Hold hold(store_.lock_);
        for (zclsrv::RolloutSystem &kept : rows_.rolloutSystems) {
            if (kept.rollout != system.rollout || kept.node != system.node) continue;
            // The request is fixed when the rollout is inserted. It is saved across the
            // assignment, so whatever the caller passes in that field is ignored.
            const std::string request = kept.request;
            kept = system;
            kept.request = request;
            return true;
        }
        *why = "no system " + system.node + " in rollout " + system.rollout;
        return false;
    }
    bool insertRolloutEvent(const zclsrv::RolloutEvent &event, std::string *) override {
        const Hold hold(store_.lock_);
        rows_.rolloutEvents.push_back(event);
        return true;
    }
    std::vector<zclsrv::RolloutEvent> rolloutEvents(const std::string &node) override {
        const Hold hold(store_.lock_);
        std::vector<zclsrv::RolloutEvent> found;
        for (const zclsrv::RolloutEvent &event : rows_.rolloutEvents)
            if (event.node == node) found.push_back(event);
        return found;
    }
    std::optional<zclsrv::RolloutLease> findLease(const std::string &name) override {
        const Hold hold(store_.lock_);
        const auto found = rows_.leases.find(name);
        if (found == rows_.leases.end()) return std::nullopt;
        return found->second;
    }
    // Overwrites any lease of that name without comparing holders. A caller that must look before
    // it writes needs one transaction around findLease and putLease, or another thread can get in
    // between the two.
    bool putLease(const zclsrv::RolloutLease &lease, std::string *) override {
        const Hold hold(store_.lock_);
        rows_.leases[lease.name] = lease;
        return true;
    }

    const std::string &path() const override { return store_.path_; }

private:
    using Hold = std::lock_guard<std::recursive_mutex>;
    MemoryStore &store_;
    MemoryRows &rows_;
};

// Seeds one administrator before any engine is opened, but creates no login for that name. No lock
// is needed, as no other thread can have the store yet.
MemoryStore::MemoryStore(const std::string &firstAdmin) {
    rows_.users[firstAdmin] = {firstAdmin, Role::kAdmin};
}

// Affects later putUser calls through every engine of this store. One name is held at a time, so a
// second call replaces the first, and an empty name lifts the refusal.
void MemoryStore::refuseRoleOf(const std::string &user) {
    const std::lock_guard<std::recursive_mutex> hold(lock_);
    refusedRole_ = user;
}

// Every engine opened here works on the same rows, so opening again shows what earlier engines
// wrote.
std::unique_ptr<StoreEngine> MemoryStore::open() { return std::make_unique<MemoryEngine>(*this); }

}  // namespace servertest
