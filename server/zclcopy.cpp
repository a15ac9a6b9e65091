// zclcopy.cpp - a store copied onto a new one, from any engine to any other (zclengine.h):
// an SQLite store file to a PostgreSQL database and back, zcl-server's logins with it.
//
//   auto from = zclsrv::openSqliteEngine(file, zclsrv::Access::kWrite, {}, &why);
//   auto to = zclsrv::openPostgresEngine(uri, zclsrv::Access::kCreate, {"alice", check}, &why);
//   zclsrv::copyStore(*from, *to, &why);
#include <set>

#include "zclengine.h"
#include "zclserverint.h"

namespace zclsrv {

bool StoreEngine::forEachRemoved(const std::function<bool(const RemovedSystem &)> &,
                                 std::string *why) {
    detail::setError(why, "the store " + path() + " cannot list its removed systems");
    return false;
}

bool StoreEngine::insertClearedRoute(const ClearedRoute &, std::string *why) {
    detail::setError(why, "the store " + path() + " cannot take cleared routes as they are");
    return false;
}

bool StoreEngine::forEachLogin(const std::function<bool(const Login &)> &, std::string *why) {
    detail::setError(why, "the store " + path() + " cannot list its logins");
    return false;
}

namespace {

using detail::setError;

// `to` is new: no system, no removed system, one user at most (its creator).
bool isNew(StoreEngine &to, std::string *why) {
    long long last = 0;
    bool removed = false;
    if (!to.lastOrder(&last, why) || !to.anyRemoved(&removed, why)) return false;
    if (last == 0 && !removed && to.users().size() <= 1) return true;
    setError(why, "the store " + to.path() + " is not new: a copy goes onto a new store only");
    return false;
}

// Every version and cleared route of `node`.
bool copyHistory(StoreEngine &from, StoreEngine &to, const std::string &node, std::string *why) {
    bool stored = true;
    const bool read = from.forEachVersion(node, VersionParts::kWhole, [&](const ConfigVersion &v) {
        stored = to.insertVersion(node, v, why);
        return stored;
    });
    if (!stored) return false;
    if (!read) {
        setError(why, "cannot read the versions of " + node + " in " + from.path());
        return false;
    }
    for (const ClearedRoute &route : from.clearedRoutes(node)) {
        if (!to.insertClearedRoute(route, why)) return false;
    }
    return true;
}

// A copy carries systems, users, logins, removed systems, versions and cleared routes;
// a store that keeps agents or rollouts is refused rather than copied without them.
bool copyable(StoreEngine &from, std::string *why) {
    const char *kept = !from.agents().empty()     ? "agents"
                       : !from.rollouts().empty() ? "rollouts"
                                                  : nullptr;
    if (!kept) return true;
    setError(why, "the store " + from.path() + " keeps " + kept +
                      ", which a copy does not carry: nothing was copied");
    return false;
}

bool copyRows(StoreEngine &from, StoreEngine &to, std::string *why) {
    if (!copyable(from, why) || !isNew(to, why)) return false;
    const std::vector<UserRight> creators = to.users();
    std::set<std::string> nodes;
    long long last = 0;
    if (!from.lastOrder(&last, why)) return false;
    bool stored = true;
    const bool read = from.forEachSystemAdded(0, last, [&](const ManagedSystem &system) {
        long long order = 0;
        const StoreEngine::Insert done = to.insertSystem(system, &order, why);
        if (done == StoreEngine::Insert::kExists) setError(why, system.node + " came twice");
        stored = done == StoreEngine::Insert::kInserted;
        nodes.insert(system.node);
        return stored;
    });
    if (!stored) return false;
    if (!read) {
        setError(why, "cannot read the systems of " + from.path());
        return false;
    }
    const std::string now = detail::utcNow();
    std::set<std::string> users;
    for (const UserRight &user : from.users()) {
        if (!to.putUser(user.name, user.role, now, why)) return false;
        users.insert(user.name);
    }
    for (const UserRight &creator : creators) {
        if (!users.count(creator.name) && !to.deleteUser(creator.name, why)) return false;
    }
    bool loginsKept = true;
    const bool loginsListed = from.forEachLogin(
        [&](const StoreEngine::Login &login) {
            loginsKept = to.putLogin(login, why);
            return loginsKept;
        },
        why);
    if (!loginsKept || !loginsListed) return false;
    stored = true;
    const bool listed = from.forEachRemoved(
        [&](const RemovedSystem &removed) {
            stored = to.insertRemoved(removed, why);
            nodes.insert(removed.node);
            return stored;
        },
        why);
    if (!stored || !listed) return false;
    for (const std::string &node : nodes) {
        if (!copyHistory(from, to, node, why)) return false;
    }
    return true;
}

}  // namespace

bool copyStore(StoreEngine &from, StoreEngine &to, std::string *why) {
    std::string reason;
    const auto reading = from.begin(false, &reason);  // one state of the source throughout
    const auto writing = reading ? to.begin(true, &reason) : nullptr;
    if (!writing || !copyRows(from, to, &reason) || !writing->commit(&reason)) {
        setError(why, "cannot copy " + from.path() + " to " + to.path() + ": " + reason);
        return false;
    }
    return true;
}

}  // namespace zclsrv
