// zclchange.cpp - configurations as changes: the difference between two versions, the
// merge of a deploy request into the newest version, an unset, and the pieces of the
// Store interface that every store shares (roles, routes).
//
//   ConfigDiff diff = diffVersions(&older, newer);     // added, changed, removed entries
//   ConfigVersion next = detail::mergeChange(&current, request);
#include "zclserverint.h"

namespace zclsrv {
namespace {

using Kind = EntryChange::Kind;

// A Tessel version as its entries, in the order PG.CONFIG, PG.SCRIPT, PG.RESTART.
std::vector<ConfigEntry> entriesOf(const ConfigVersion &version) {
    if (version.kind != "tessel") return version.entries;
    std::vector<ConfigEntry> entries{{"", "PG", "CONFIG", version.pgConfig}};
    // A version without a script gets no SCRIPT entry at all, not an empty one, so a diff reports
    // a first script as added and not as changed from "".
    if (version.hasScript) entries.push_back({"", "PG", "SCRIPT", version.pgScript});
    entries.push_back({"", "PG", "RESTART", version.restart});
    return entries;
}

// The value is left out on purpose: two entries with the same key and different values are one
// setting that changed.
bool sameKey(const ConfigEntry &a, const ConfigEntry &b) {
    return a.instance == b.instance && a.section == b.section && a.entry == b.entry;
}

// The pointer leads into the given vector and holds only while that vector lives and is not
// modified. Of duplicate keys the first is found.
const ConfigEntry *findEntry(const std::vector<ConfigEntry> &entries, const ConfigEntry &key) {
    for (const ConfigEntry &entry : entries)
        if (sameKey(entry, key)) return &entry;
    return nullptr;
}

EntryChange changeOf(Kind kind, const ConfigEntry &key, std::string before, std::string after,
                     bool secret) {
    return EntryChange{
        kind, key.instance, key.section, key.entry, std::move(before), std::move(after), secret};
}

}  // namespace

int ConfigDiff::count(EntryChange::Kind kind) const {
    int n = 0;
    for (const EntryChange &change : changes) n += change.kind == kind ? 1 : 0;
    return n;
}

ConfigDiff diffVersions(const ConfigVersion *before, const ConfigVersion &after) {
    const std::vector<ConfigEntry> old = before ? entriesOf(*before) : std::vector<ConfigEntry>{};
    const std::vector<ConfigEntry> now = entriesOf(after);
    ConfigDiff diff;
    for (const ConfigEntry &entry : now) {
        const ConfigEntry *was = findEntry(old, entry);
        if (!was) {
            diff.changes.push_back(changeOf(Kind::kAdded, entry, "", entry.value, entry.secret));
        } else if (was->value != entry.value) {
            diff.changes.push_back(changeOf(Kind::kChanged, entry, was->value, entry.value,
                                            was->secret || entry.secret));
        } else {
            ++diff.unchanged;
            ++diff.unchangedIn[entry.instance];
        }
    }
    for (const ConfigEntry &entry : old)
        if (!findEntry(now, entry))
            diff.changes.push_back(changeOf(Kind::kRemoved, entry, entry.value, "", entry.secret));
    return diff;
}

const char *roleName(Role role) { return role == Role::kAdmin ? "admin" : "operator"; }

// The names must match exactly, including case. An unknown one gives no role, and the caller
// decides what follows, as userFromJson does by throwing.
std::optional<Role> roleNamed(const std::string &name) {
    if (name == "admin") return Role::kAdmin;
    if (name == "operator") return Role::kOperator;
    return std::nullopt;
}

// An empty result means the user is not listed, which differs from having the operator role. The
// user list is fetched anew on each call.
std::optional<Role> Store::roleOf(const std::string &user) {
    for (const UserRight &right : users())
        if (right.name == user) return right.role;
    return std::nullopt;
}

std::vector<std::string> Store::listUsers() {
    std::vector<std::string> names;
    for (const UserRight &right : users()) names.push_back(right.name);
    return names;
}

std::vector<ManagedSystem> Store::listSystems() {
    std::vector<ManagedSystem> systems;
    forEachSystem([&](const ManagedSystem &system) {
        systems.push_back(system);
        return true;
    });
    return systems;
}

std::vector<ConfigVersion> Store::history(const std::string &node) {
    std::vector<ConfigVersion> versions;
    forEachVersion(node, VersionParts::kWhole, [&](const ConfigVersion &version) {
        versions.push_back(version);
        return true;
    });
    return versions;
}

std::vector<std::string> Store::routedThrough(const std::string &node) {
    std::vector<std::string> nodes;
    // A system with an empty thruNode would match an empty node, hence the guard. Only direct
    // routes count: if B goes through A and C through B, asking for A gives B alone.
    for (const ManagedSystem &system : listSystems())
        if (!node.empty() && system.thruNode == node) nodes.push_back(system.node);
    return nodes;
}

bool Store::applyPreparedChange(const std::string &node, const ConfigVersion &change,
                                const ChangeHook &prepare, bool dryRun, ChangeResult *result,
                                std::string *error) {
    ConfigVersion prepared = change;
    std::string why;
    if (!prepare(currentConfig(node), &prepared, &why)) {
        if (error) *error = why;
        return false;
    }
    return applyChange(node, prepared, dryRun, result, error);
}

Reply Transport::deploy(const std::string &request, const RequestNotes &, ChangeResult *) {
    return send(request);
}

Reply Transport::preview(const std::string &, const RequestNotes &, ChangeResult *) {
    return Reply{STATUS_REFUSED, "this management server cannot preview a change"};
}

namespace detail {

ConfigVersion mergeChange(const ConfigVersion *base, const ConfigVersion &change) {
    ConfigVersion merged = change;
    const bool sameKind = base && base->kind == change.kind;
    if (change.kind == "tessel") {
        if (!change.hasScript && sameKind && base->hasScript) {
            merged.hasScript = true;
            merged.pgScript = base->pgScript;
        }
        return merged;
    }
    merged.entries = sameKind ? base->entries : std::vector<ConfigEntry>{};
    for (const ConfigEntry &entry : change.entries) {
        bool replaced = false;
        for (ConfigEntry &kept : merged.entries)
            if (sameKey(kept, entry)) {
                // An entry once secret stays secret.
                const bool secret = kept.secret || entry.secret;
                kept = entry;
                kept.secret = secret;
                replaced = true;
            }
        if (!replaced) merged.entries.push_back(entry);
    }
    return merged;
}

std::optional<ConfigVersion> withoutEntries(
    const ConfigVersion &base, const std::string &instance,
    const std::vector<std::pair<std::string, std::string>> &keys, std::string *missing) {
    // All removals are made on a copy, so base stays as it was and a missing key yields no
    // half-finished version. An empty key list returns a plain copy.
    ConfigVersion result = base;
    for (const auto &key : keys) {
        const ConfigEntry wanted{instance, key.first, key.second, ""};
        const auto before = result.entries.size();
        std::vector<ConfigEntry> kept;
        for (const ConfigEntry &entry : result.entries)
            if (!sameKey(entry, wanted)) kept.push_back(entry);
        // An unchanged size means the key was not there. A key listed twice also ends here, since
        // the first round has already removed it. *missing gets section and entry only, such as
        // "LOG.LEVEL", without the instance.
        if (kept.size() == before) {
            *missing = key.first + "." + key.second;
            return std::nullopt;
        }
        result.entries.swap(kept);
    }
    return result;
}

}  // namespace detail
}  // namespace zclsrv
