// zclregistry.cpp - the Registry: every rule of the store above an engine's rows. Field
// checks of systems and users, the role of each operation, the last-admin rule, imports,
// removals, and configure, rollback and unset as new versions against the newest one,
// each in one transaction of the engine. Store::open gives a Registry over the SQLite
// engine.
//
//   std::string why;
//   auto store = zclsrv::Store::open(zclsrv::Store::defaultPath(), "alice", &why);
//   if (!store) ... why says what went wrong ...
//   store->addSystem({"sys1", "UD", "ip:#10.0.0.5<NM>h1</NM>", "Y", "06.30", "", ""}, &why);
//
// Reads need no role; every write needs the admin role, except the changes of a
// configuration (applyChange, rollback, unset, addConfigVersion), which need a role, and
// a user's own login (setLogin).
#include "zclregistry.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_set>

#include "zclagents.h"
#include "zclrules.h"
#include "zclserverint.h"

namespace zclsrv {

// Counts versions that reached a successful commit. addConfigVersion, applyPreparedChange,
// rollback and unset raise it after their commit, so dry runs, unchanged configurations and failed
// commits leave it as it was. It is one counter for all Registry objects of the process, hence
// atomic.
std::atomic<unsigned long long> Registry::versionsCommitted_{0};
namespace {

using detail::setError;
using detail::utcNow;
using Keys = std::vector<std::pair<std::string, std::string>>;

// `what` and the engine's reason `why`: false.
bool failed(std::string *error, const std::string &what, const std::string &why) {
    // Returns false whatever happens, so that a bool method can set its error and leave in one
    // statement: `return failed(error, what, why);`.
    setError(error, what + ": " + why);
    return false;
}

// ---- input checks --------------------------------------------------------------------

struct FieldRule {
    // Names the field at the start of each message of checkField(), as in "host name ... holds a
    // comma".
    const char *what;
    // Compared with std::string::size(), so the unit is the byte. A value of exactly this length
    // still passes.
    std::size_t maxLength;
    // When false, an empty value passes at once and none of the other checks see it.
    bool required;
    bool noComma;
};

// Checks stop at the first one that fails, and their order matters: the length, quote and comma
// messages repeat the value, so the check for control characters and invalid UTF-8 has to come
// before them. That check's own message leaves the value out for the same reason.
bool checkField(const FieldRule &rule, const std::string &value, std::string *error) {
    if (value.empty()) {
        if (!rule.required) return true;
        setError(error, std::string(rule.what) + " is empty");
        return false;
    }
    if (!detail::isPlainText(value)) {
        setError(error, std::string(rule.what) +
                            " holds a control character, a noncharacter or invalid UTF-8");
        return false;
    }
    // Quotes the value for a message. It is a lambda so that the text is built on failure alone.
    const auto shown = [&] { return "\"" + value + "\""; };
    if (value.size() > rule.maxLength) {
        setError(error, std::string(rule.what) + " " + shown() + " is longer than " +
                            std::to_string(rule.maxLength) + " characters");
        return false;
    }
    if (value.find('\'') != std::string::npos) {
        setError(error, std::string(rule.what) + " " + shown() + " holds a single quote");
        return false;
    }
    if (rule.noComma && value.find(',') != std::string::npos) {
        setError(error, std::string(rule.what) + " " + shown() + " holds a comma");
        return false;
    }
    return true;
}

const FieldRule kNodeRule = {"node name", zclrules::kMaxNodeLength, true, true};
// Looser than checkNewUserOf(): it bounds a name but does not ask whether a new user may have it.
// The methods that take a user name run it before they open a transaction.
const FieldRule kUserRule = {"user name", zclrules::kMaxUserNameLength, true, false};

bool checkProductCode(const std::string &product, std::string *error) {
    if (zclrules::isProductCode(product)) return true;
    setError(error, "product code \"" + product +
                        "\" is not two characters, each an upper-case letter or a digit");
    return false;
}

// An empty state is refused here. checkSystem() lets one through by testing for it before it calls
// this.
bool checkOnline(const std::string &online, std::string *error) {
    if (online == "Y" || online == "N") return true;
    setError(error, "online state \"" + online + "\" is neither Y nor N");
    return false;
}

// Validates the values of one system without touching the engine, so whether the node exists, or
// whether its thruNode is a management server, is not decided here. The first failing field sets
// the error. Empty host address, version, reserved value, thruNode and online state are accepted;
// node and product are not.
bool checkSystem(const ManagedSystem &system, std::string *error) {
    static const FieldRule kProduct = {"product code", zclrules::kProductCodeLength, true, false};
    static const FieldRule kHostAddr = {"host address", zclrules::kMaxHostAddrLength, false, false};
    static const FieldRule kHostName = {"host name", zclrules::kMaxHostNameLength, false, false};
    static const FieldRule kVersion = {"version", zclrules::kMaxVersionLength, false, false};
    static const FieldRule kReserved = {"reserved value", zclrules::kMaxReservedLength, false,
                                        false};
    static const FieldRule kThruNode = {"node reached through", zclrules::kMaxNodeLength, false,
                                        true};
    if (!checkField(kNodeRule, system.node, error) ||
        !checkField(kProduct, system.product, error) || !checkProductCode(system.product, error) ||
        !checkField(kHostAddr, system.hostAddr, error) ||
        !checkField(kVersion, system.version, error) ||
        !checkField(kReserved, system.reserved, error) ||
        !checkField(kThruNode, system.thruNode, error)) {
        return false;
    }
    // Both names are held to the same character rule, since a thruNode is itself the node name of
    // another system. A result of '\0' means that no character was refused.
    for (const std::string *name : {&system.node, &system.thruNode})
        if (const char refused = zclrules::refusedNodeCharacter(*name)) {
            setError(error, "node name \"" + *name + "\" holds '" + std::string(1, refused) +
                                "', which the configuration command refuses in a name");
            return false;
        }
    // A version such as 06.30 is digits in groups with single dots between them; an empty version
    // means none was given and is left alone.
    if (!system.version.empty() && !zclrules::isVersionText(system.version)) {
        setError(error, "version \"" + system.version +
                            "\" is not digits in groups separated by single dots");
        return false;
    }
    // The host name is part of the host address, so it has a limit of its own besides that of the
    // whole address. An address from which no host name can be taken is not refused for that.
    if (const auto host = detail::hostNameOf(system.hostAddr)) {
        if (!checkField(kHostName, *host, error)) return false;
    }
    // An empty state passes here and becomes "N" when RegistryImport::add() builds the row.
    return system.online.empty() || checkOnline(system.online, error);
}

// A user given a role: the user name rule of zclrules.h, and no other user's name but for
// its case. (kUserRule alone takes the names an older store may hold, to revoke them.)
bool checkNewUserOf(StoreEngine &engine, const std::string &user, std::string *error) {
    // checkUserName() gives the reason for a refusal, and an empty string for a valid name.
    const std::string why = zclrules::checkUserName(user);
    if (!why.empty()) {
        setError(error, "user name \"" + user + "\" is not valid: " + why);
        return false;
    }
    // Needs the engine's current users, so callers run this inside their write transaction;
    // otherwise a twin could be added between this check and the write.
    const std::optional<std::string> twin = engine.userDifferingInCase(user);
    if (!twin) return true;
    setError(error, "user name \"" + user + "\" differs only by case from the user \"" + *twin +
                        "\"; use that name");
    return false;
}

// Builds the message for an unset() that named an entry the instance does not hold. `missing` is
// in the form section.entry. The text ends with a hint that depends on who else holds the entry:
// nobody, the entries without an instance, one instance, or several.
std::string noSuchEntry(const std::string &node, const ConfigVersion &current,
                        const std::string &instance, const std::string &missing) {
    std::vector<std::string> holders;
    for (const ConfigEntry &e : current.entries) {
        // The instance that was asked for is skipped, since the entry is known to be missing
        // there, and each other holder is listed once even if it has several matching entries.
        if (e.instance != instance && e.section + "." + e.entry == missing &&
            std::find(holders.begin(), holders.end(), e.instance) == holders.end())
            holders.push_back(e.instance);
    }
    const std::string text = "\"" + node + "\" has no entry " + missing +
                             (instance.empty() ? "" : " in instance " + instance) + "; ";
    if (holders.empty()) return text + "'zcl config show " + node + "' lists its entries";
    // The sole holder is the empty instance, which has no name to give after --instance, so the
    // hint is to leave the option out.
    if (holders == std::vector<std::string>{""})
        return text + "the entries without an instance hold it: give no --instance";
    std::string named;
    // Joins the holders as prose. With the three holders a, b and the empty instance, i = 0 adds
    // "a", i = 1 adds ", b" and i = 2, the last, adds " and (no instance)", giving "a, b and (no
    // instance)".
    for (std::size_t i = 0; i < holders.size(); ++i)
        named += (i == 0                    ? ""
                  : i + 1 == holders.size() ? " and "
                                            : ", ") +
                 (holders[i].empty() ? std::string("(no instance)") : holders[i]);
    return text + (holders.size() == 1
                       ? "instance " + named + " holds it: give --instance " + named
                       : "instances " + named + " hold it: give --instance with one of them");
}

// ---- imports ----------------------------------------------------------------------------

// Adds systems as they come, in one transaction of the engine. The import's rows are
// those placed after the last one there was at its start, in the order added. A node
// registered before is found at its insert: the same system is unchanged (unless
// `sameIsRefused`, as for addSystems), any other refused; a removed node of its kept
// history's product is registered again, its history going on. A thruNode is looked up
// among the systems there so far (the management server found last is kept), and one
// that names none of them yet is looked up again at commit().
class RegistryImport : public SystemImport {
public:
    // Only binds the references. Nothing is usable until begin() has returned true, which
    // beginImport() sees to before it hands the import out.
    RegistryImport(Registry &registry, bool sameIsRefused)
        : registry_(registry), engine_(registry.engine()), sameIsRefused_(sameIsRefused) {}

    bool begin(std::string *error);
    Outcome add(const ManagedSystem &system, std::string *error) override;
    bool grant(const std::string &user, std::string *error) override;
    bool commit(const Added &added, std::string *error) override;

private:
    // Keeps `refusal` when it is the first; `bound`: the rows added before it are below.
    Outcome refuse(ImportRefusal refusal, long long bound, std::string *error);
    // A node that is there already: added before in this import, or registered.
    Outcome conflict(const ManagedSystem &system, std::string *error);
    // A removed node added: registered again with its kept history (its removed row
    // deleted) when the product is the history's, else refused.
    Outcome addRemoved(const ManagedSystem &system, std::string *error);
    Outcome checkThru(const ManagedSystem &system, std::string *error);
    // The first system below `bound` whose thruNode names no management server.
    bool findUnresolved(long long bound, std::string *error);
    // Ends the import for good: with over_ set, later add(), grant() and commit() calls fail at
    // once. A refusal does not come this way, as adding may go on after one.
    Outcome fail(std::string *error, const std::string &what, const std::string &why) {
        over_ = true;
        failed(error, what, why);
        return Outcome::kFailed;
    }
    // The first test of add(), grant() and commit(), so that nothing is written or committed after
    // a failure.
    bool over(std::string *error) const {
        if (over_) setError(error, "the import has failed already");
        return over_;
    }

    Registry &registry_;
    StoreEngine &engine_;
    const bool sameIsRefused_;
    // Held from begin() to commit(). An import that is dropped before commit() takes its
    // transaction with it uncommitted.
    std::unique_ptr<StoreEngine::Transaction> transaction_;
    // Also tells a row of this import from one registered before: an order above first_ is the
    // import's own.
    long long first_ = 0;  // the import's rows are above it
    long long last_ = 0;   // the last row added
    long long bound_ = 0;  // the rows added before the first refusal are below it
    // Read once in begin(). When the store has no removed systems, add() skips the lookup among
    // them for each new row.
    bool anyRemoved_ = false;
    // Lets commit() skip the second pass over the added rows when no thruNode was left open.
    bool unresolved_ = false;  // a thruNode named no system when its system came
    bool over_ = false;
    // Holds names of systems registered before the import, not of those it adds, which their order
    // gives away. conflict() uses it to notice the second mention of such a node.
    std::unordered_set<std::string> registeredMet_;  // registered nodes given in this import
    // Spares a lookup when many systems in a row are reached through the same server.
    std::string server_;                             // the management server a thruNode named last
    // Taken once in begin(), so all users granted by one import carry the same time.
    std::string now_;
};

// The write transaction is opened before the role is read, so the role, the last order and the
// rows added later all belong to the same state of the store.
bool RegistryImport::begin(std::string *error) {
    const std::string what = "cannot add managed systems";
    std::string why;
    transaction_ = engine_.begin(true, &why);
    if (!transaction_) return failed(error, what, why);
    if (!registry_.authorized(Role::kAdmin, error)) return false;
    if (!engine_.lastOrder(&first_, &why) || !engine_.anyRemoved(&anyRemoved_, &why))
        return failed(error, what, why);
    // Makes the range above first_ up to last_ empty, so an import that adds nothing has no rows
    // to check or to hand out.
    last_ = first_;
    now_ = utcNow();
    return true;
}

// Tries the insert first and lets its result tell whether the node exists, rather than looking the
// node up beforehand. A new row then passes addRemoved() and checkThru(). A row refused by either
// stays in the transaction, but the refusal keeps commit() from committing it.
SystemImport::Outcome RegistryImport::add(const ManagedSystem &system, std::string *error) {
    if (over(error)) return Outcome::kFailed;
    if (!checkSystem(system, error)) {
        // An invalid value ends the whole import, unlike a refused system, after which the caller
        // may go on adding.
        over_ = true;
        return Outcome::kFailed;
    }
    // The default state goes into a copy; conflict() is given the caller's own system, in which an
    // online state that was not given is still empty.
    ManagedSystem row = system;
    if (row.online.empty()) row.online = "N";
    std::string why;
    long long order = 0;
    switch (engine_.insertSystem(row, &order, &why)) {
        case StoreEngine::Insert::kFailed:
            return fail(error, "cannot add \"" + system.node + "\"", why);
        case StoreEngine::Insert::kExists:
            return conflict(system, error);
        case StoreEngine::Insert::kInserted:
            break;
    }
    // Set before the checks below, because their refusals use last_ as the order of this very row.
    last_ = order;
    if (anyRemoved_) {
        const Outcome outcome = addRemoved(system, error);
        // A refused row gets no thruNode check: its first refusal is the one to report.
        if (outcome != Outcome::kAdded) return outcome;
    }
    return checkThru(system, error);
}

SystemImport::Outcome RegistryImport::addRemoved(const ManagedSystem &system, std::string *error) {
    const std::optional<RemovedSystem> removed = engine_.findRemoved(system.node);
    if (!removed) return Outcome::kAdded;
    // The kept history belongs to the old product, so another product must not continue it. The
    // refusal carries the history's product for the message.
    if (removed->product != system.product) {
        ImportRefusal refusal{ImportRefusal::Reason::kRemoved, system.node, "", ""};
        refusal.keptProduct = removed->product;
        // last_ is the order of the row just inserted, so the bound leaves this row out and keeps
        // those before it.
        return refuse(std::move(refusal), last_, error);
    }
    std::string why;
    if (!engine_.deleteRemoved(system.node, &why))
        return fail(error, "cannot add \"" + system.node + "\"", why);
    return Outcome::kAdded;
}

// Called when the insert found the node present. It decides between three outcomes: unchanged,
// named twice in this import, or refused as registered with other values.
SystemImport::Outcome RegistryImport::conflict(const ManagedSystem &system, std::string *error) {
    long long order = 0;
    const std::optional<ManagedSystem> stored = engine_.findSystem(system.node, &order);
    if (!stored)
        return fail(error, "cannot add \"" + system.node + "\"", "it can no longer be read");
    const std::string difference = detail::firstDifference(*stored, system);
    // True when the import has met this node before. With first_ = 10, a stored order of 12 means
    // this import added it. An order of 4 means it was registered earlier; its first mention
    // enters the set and gives false, a second finds it there and gives true. The set is not
    // touched for the import's own rows.
    const bool again = order > first_ || !registeredMet_.insert(system.node).second;
    if (!again && difference.empty() && !sameIsRefused_) {
        ++unchanged_;
        return Outcome::kUnchanged;
    }
    // The difference is filled in for a first mention alone. For a repeated node the point is the
    // repetition, not how the values differ.
    ImportRefusal registered{ImportRefusal::Reason::kRegistered, system.node, "", ""};
    if (!again) registered.difference = difference;
    // Nothing was inserted for this system, so all rows up to and including last_ came before it.
    // With last_ = 12 the bound is 13 and row 12 is still checked.
    refuse(std::move(registered), last_ + 1, error);
    return again ? Outcome::kNamedTwice : Outcome::kRefused;
}

// Checks the route of a row just inserted. Since the lookup runs inside the transaction, servers
// added earlier in the same import are found as well as those registered before.
SystemImport::Outcome RegistryImport::checkThru(const ManagedSystem &system, std::string *error) {
    // server_ is set only after its product was checked, so a match needs no lookup. It starts out
    // empty, but an empty thruNode has already returned by then.
    if (system.thruNode.empty() || system.thruNode == server_) return Outcome::kAdded;
    const std::optional<ManagedSystem> thru = engine_.findSystem(system.thruNode);
    if (!thru) {
        unresolved_ = true;  // perhaps added later
        return Outcome::kAdded;
    }
    if (detail::isManagementServer(thru->product)) {
        server_ = system.thruNode;
        return Outcome::kAdded;
    }
    // The bound is this row's own order: the row is already refused, and a later pass needs to
    // look at those before it alone.
    return refuse(
        {ImportRefusal::Reason::kThruNotServer, system.node, system.thruNode, thru->product}, last_,
        error);
}

// Sets the error for each refusal but keeps the first one, with its bound, for commit() to report.
// It leaves over_ alone, so the caller can go on and learn the outcome of the remaining systems.
SystemImport::Outcome RegistryImport::refuse(ImportRefusal refusal, long long bound,
                                             std::string *error) {
    setError(error, detail::describeRefusal(refusal));
    if (refusal_.reason == ImportRefusal::Reason::kNone) {
        refusal_ = std::move(refusal);
        bound_ = bound;
    }
    return Outcome::kRefused;
}

// Second pass over the import's rows, now that all systems are in. Returning true means the rows
// could be read, not that all routes are good: a bad one is left in refusal_, which the caller has
// to test. It replaces a refusal kept earlier, because the row it names came before that one.
bool RegistryImport::findUnresolved(long long bound, std::string *error) {
    using Reason = ImportRefusal::Reason;
    // The range ends at bound - 1, so a bound of last_ + 1 covers all added rows and a refused
    // row's own order leaves that row out.
    const bool read = engine_.forEachSystemAdded(first_, bound - 1, [&](const ManagedSystem &s) {
        if (s.thruNode.empty()) return true;
        const std::optional<ManagedSystem> thru = engine_.findSystem(s.thruNode);
        if (thru && detail::isManagementServer(thru->product)) return true;
        // A thruNode found with the wrong product and one not found at all are different refusals;
        // the product is empty in the second case.
        refusal_ = ImportRefusal{thru ? Reason::kThruNotServer : Reason::kThruUnknown, s.node,
                                 s.thruNode, thru ? thru->product : std::string()};
        return false;
    });
    return read || failed(error, "cannot add managed systems", "the added systems cannot be read");
}

// A bad user name returns false without ending the import, while an engine failure ends it through
// fail(). The grant is part of the import's transaction and takes effect with its commit.
bool RegistryImport::grant(const std::string &user, std::string *error) {
    if (over(error)) return false;
    if (!checkNewUserOf(engine_, user, error)) return false;
    std::string why;
    if (engine_.addUser(user, now_, &why)) return true;
    fail(error, "cannot grant \"" + user + "\"", why);
    return false;
}

// Settles the open routes, then reports the first refusal or commits. A single refused system
// keeps the whole import, grants included, from being stored.
bool RegistryImport::commit(const Added &added, std::string *error) {
    if (over(error)) return false;
    const bool refused = refusal_.reason != ImportRefusal::Reason::kNone;
    // With a refusal at hand, only rows before it can change which system is named first, so the
    // search stops at bound_. Without one it covers all rows added.
    if (unresolved_ && !findUnresolved(refused ? bound_ : last_ + 1, error)) return false;
    // Tested afresh instead of using `refused`, since findUnresolved() may have set a refusal just
    // now.
    if (refusal_.reason != ImportRefusal::Reason::kNone) {
        setError(error, detail::describeRefusal(refusal_));
        return false;
    }
    std::string why;
    if (!transaction_->commit(&why)) return failed(error, "cannot add managed systems", why);
    // The added systems are handed out after the commit, so the caller never acts on rows that are
    // not stored. If they cannot be read back the result is still true, because the systems are in
    // the store; the error text is then a notice.
    if (!engine_.forEachSystemAdded(first_, last_, [&](const ManagedSystem &system) {
            added(system);
            return true;
        }))
        setError(error, "the systems were added but cannot be read back");
    return true;
}

}  // namespace

// ---- the Registry -----------------------------------------------------------------------

Registry::Registry(StoreEngine &engine, std::string user)
    : engine_(engine), user_(std::move(user)) {}

// engine_ is bound to the object that owned_ holds, so owned_ has to be declared before engine_ in
// the class: members are initialized in the order of their declaration.
Registry::Registry(std::unique_ptr<StoreEngine> engine, std::string user)
    : owned_(std::move(engine)), engine_(*owned_), user_(std::move(user)) {}

// The role is read from the engine at each call, not kept, so a grant or revoke counts from the
// next operation on. An admin passes for either role, an operator only when kOperator is needed,
// and a user without a role fails both.
bool Registry::authorized(Role needed, std::string *error) {
    const std::optional<Role> role = engine_.roleOf(user_);
    if (role == Role::kAdmin || (role && needed == Role::kOperator)) return true;
    setError(error, std::string("this needs the ") + roleName(needed) + " role; user \"" + user_ +
                        "\" " + (role ? "is an operator" : "has no role in this store") +
                        " (an admin can grant it: zcl user grant " + user_ + " --role " +
                        roleName(needed) + ")");
    return false;
}

bool Registry::checkNewUser(const std::string &user, std::string *error) {
    return checkNewUserOf(engine_, user, error);
}

// ---- systems ------------------------------------------------------------------------------

bool Registry::addSystems(const std::vector<ManagedSystem> &systems,
                          const std::vector<std::string> &users, std::string *error) {
    // Every value is checked before the role, as one system's add checks them.
    for (const ManagedSystem &system : systems) {
        // Done for the whole list before a transaction is opened, so a bad value in the last
        // system costs no insert of the first.
        if (!checkSystem(system, error)) return false;
    }
    for (const std::string &user : users) {
        if (!checkField(kUserRule, user, error)) return false;
    }
    // With true, a node that is registered already is refused even if its values are the same; the
    // other beginImport() counts such a node as unchanged.
    const std::unique_ptr<SystemImport> import = beginImport(true, error);
    if (!import) return false;
    // A refused system is not the end: commit() names the first refused, in order.
    for (const ManagedSystem &system : systems) {
        // Only kFailed stops the loop. kRefused and kNamedTwice go on to the next system, and
        // commit() turns them into the failure of the whole call.
        if (import->add(system, error) == SystemImport::Outcome::kFailed) return false;
    }
    for (const std::string &user : users) {
        if (!import->grant(user, error)) return false;
    }
    return import->commit([](const ManagedSystem &) {}, error);
}

std::unique_ptr<SystemImport> Registry::beginImport(std::string *error) {
    return beginImport(false, error);
}

// When begin() fails, the import goes out of scope here, and with it the transaction it may have
// opened.
std::unique_ptr<SystemImport> Registry::beginImport(bool sameIsRefused, std::string *error) {
    auto import = std::make_unique<RegistryImport>(*this, sameIsRefused);
    if (!import->begin(error)) return nullptr;
    return import;
}

// Without `purge` the node's history is kept under a row among the removed systems, by which a
// later import can register it again; with `purge` the history is deleted. Systems routed through
// the node block the removal unless `detach` allows clearing their routes.
bool Registry::removeSystem(const std::string &node, bool purge, bool detach, std::string *error) {
    if (!checkField(kNodeRule, node, error)) return false;
    const std::string what = "cannot remove \"" + node + "\"";
    std::string why;
    const auto transaction = engine_.begin(true, &why);
    if (!transaction) return failed(error, what, why);
    if (!authorized(Role::kAdmin, error)) return false;
    const std::optional<ManagedSystem> system = engine_.findSystem(node);
    // A node that was removed before can still be purged, to delete the history it left. Without
    // purge such a node counts as not registered.
    if (!system && !(purge && engine_.findRemoved(node))) {
        setError(error, "managed system \"" + node + "\" is not registered");
        return false;
    }
    // A node that is no longer registered is given no dependants, so purging its history is not
    // held up by routes.
    const std::vector<std::string> dependants =
        system ? engine_.routedThrough(node) : std::vector<std::string>{};
    if (!dependants.empty() && !detach) {
        std::string names;
        for (const std::string &name : dependants) names += (names.empty() ? "" : ", ") + name;
        setError(error, "other systems are reached through \"" + node + "\" (" + names +
                            "); remove them first, or detach them (their route cleared)");
        return false;
    }
    const std::string now = utcNow();
    // The steps run in this order and the first failure skips the rest, commit included, so a
    // removal is stored whole or not at all. Reading system-> is sound in the branch without
    // purge, because a missing system has already returned above unless purge was set. Cleared
    // routes and the removed row share one time and user.
    if ((!dependants.empty() && !engine_.detachRoutes(node, now, user_, &why)) ||
        !(purge ? engine_.deleteHistory(node, &why)
                : engine_.insertRemoved({system->node, system->product, now, user_}, &why)) ||
        !engine_.deleteSystem(node, &why) || !transaction->commit(&why))
        return failed(error, what, why);
    return true;
}

bool Registry::setOnline(const std::string &node, const std::string &online, std::string *error) {
    if (!checkField(kNodeRule, node, error) || !checkOnline(online, error)) return false;
    if (!authorized(Role::kAdmin, error)) return false;
    // A host whose agent checks in has its state measured, not typed.
    const std::optional<ManagedSystem> system = engine_.findSystem(node);
    // An unknown node has no host to look up; it goes on without an agent and is reported as not
    // registered by the `found` test below.
    const std::optional<AgentRecord> agent =
        system ? engine_.findAgent(zclsrv::hostNameOf(*system)) : std::nullopt;
    // An agent whose enrolment was revoked no longer measures the state, so it may be set by hand
    // again.
    if (agent && agent->revoked.empty()) {
        setError(error, "host \"" + agent->host +
                            "\" has an enrolled agent, whose check-ins "
                            "decide whether \"" +
                            node + "\" is online");
        return false;
    }
    // Separates an engine failure from a change that matched no system; each has its own message.
    bool found = false;
    std::string why;
    if (!engine_.setOnline(node, online, &found, &why))
        return failed(error, "cannot change \"" + node + "\"", why);
    if (!found) {
        setError(error, "managed system \"" + node + "\" is not registered");
        return false;
    }
    return true;
}

bool Registry::forEachSystem(const SystemSink &sink) { return engine_.forEachSystem(sink); }

std::optional<ManagedSystem> Registry::findSystem(const std::string &node) {
    return engine_.findSystem(node);
}

std::vector<ManagedSystem> Registry::systemsOnHost(const std::string &host) {
    return engine_.systemsOnHost(host);
}

int Registry::selectSystems(const SelectStatement &statement, const RowSink &row,
                            std::string *error) {
    return engine_.selectSystems(statement, row, error);
}

std::optional<RemovedSystem> Registry::findRemoved(const std::string &node) {
    return engine_.findRemoved(node);
}

std::vector<ClearedRoute> Registry::clearedRoutes(const std::string &node) {
    return engine_.clearedRoutes(node);
}

// ---- users --------------------------------------------------------------------------------

bool Registry::grant(const std::string &user, Role role, std::string *error) {
    if (!checkField(kUserRule, user, error)) return false;
    const std::string what = "cannot grant \"" + user + "\"";
    std::string why;
    const auto transaction = engine_.begin(true, &why);
    if (!transaction) return failed(error, what, why);
    // The name check reads the other users, so it runs within the write transaction that also
    // stores the new one.
    if (!authorized(Role::kAdmin, error) || !checkNewUser(user, error)) return false;
    // Granting the operator role to an admin takes the admin role away, so it falls under the
    // last-admin rule just as a revoke does. Granting admin cannot lower the number of admins. A
    // user without a role passes.
    if (role == Role::kOperator && !keepsAnAdmin(user, engine_.roleOf(user), error)) return false;
    if (!engine_.putUser(user, role, utcNow(), &why) || !transaction->commit(&why))
        return failed(error, what, why);
    return true;
}

bool Registry::revoke(const std::string &user, std::string *error) {
    if (!checkField(kUserRule, user, error)) return false;
    const std::string what = "cannot revoke \"" + user + "\"";
    std::string why;
    const auto transaction = engine_.begin(true, &why);
    if (!transaction) return failed(error, what, why);
    if (!authorized(Role::kAdmin, error)) return false;
    // Read before the deletion, as both the message for an unknown user and keepsAnAdmin() depend
    // on it.
    const std::optional<Role> role = engine_.roleOf(user);
    if (!role) {
        setError(error, "user \"" + user + "\" has no role in this store already");
        return false;
    }
    if (!keepsAnAdmin(user, role, error)) return false;
    if (!engine_.deleteUser(user, &why) || !transaction->commit(&why))
        return failed(error, what, why);
    return true;
}

// Asks whether an admin remains once `user` loses the role given. If alice is the one admin, the
// count is 1 and her removal is refused; with bob as a second admin it is 2 and she may go. Any
// other role passes without counting. Callers ask inside the write transaction that makes the
// change, so the count still holds when they write.
bool Registry::keepsAnAdmin(const std::string &user, std::optional<Role> role, std::string *error) {
    if (role != Role::kAdmin || engine_.adminCount() > 1) return true;
    setError(error, "user \"" + user + "\" is the last admin; make another user an admin first");
    return false;
}

std::vector<UserRight> Registry::users() { return engine_.users(); }

std::optional<Role> Registry::roleOf(const std::string &user) { return engine_.roleOf(user); }

// ---- logins -------------------------------------------------------------------------------

std::optional<std::string> Registry::loginHash(const std::string &user) {
    const std::optional<StoreEngine::Login> login = engine_.findLogin(user);
    // No login gives nullopt, which the caller can tell from a login whatever hash it holds.
    if (!login) return std::nullopt;
    return login->hash;
}

std::optional<std::string> Registry::loginLike(const std::string &user) {
    return engine_.loginLike(user);
}

bool Registry::addLogin(const std::string &user, const std::string &hash, Role role, bool *taken,
                        std::string *error) {
    *taken = false;
    // Creates the login and the role of a user in one transaction, so neither is stored without
    // the other. `taken` becomes true when the failure is that the name, or one differing by case,
    // has a login already; other failures leave it false.
    if (!checkField(kUserRule, user, error)) return false;
    const std::string what = "cannot add the login of \"" + user + "\"";
    std::string why;
    const auto transaction = engine_.begin(true, &why);
    if (!transaction) return failed(error, what, why);
    if (!authorized(Role::kAdmin, error)) return false;
    // Comes before checkNewUser() so that a name in use by a login is reported through `taken`.
    // The login found may have the very same name or one of another case, hence two messages.
    if (const std::optional<std::string> known = engine_.loginLike(user)) {
        *taken = true;
        setError(error, *known == user ? "'" + user + "' has a login already"
                                       : "'" + user + "' differs only by case from the login '" +
                                             *known + "'; use that name");
        return false;
    }
    if (!checkNewUser(user, error)) return false;
    // The user may have a role already, without a login. Adding the login as an operator would
    // then demote an admin, so the last-admin rule applies here too.
    if (role == Role::kOperator && !keepsAnAdmin(user, engine_.roleOf(user), error)) return false;
    const std::string now = utcNow();
    // An insert rather than a put: a login that exists is reported as taken and its hash is not
    // replaced.
    switch (engine_.insertLogin({user, hash, now}, &why)) {
        case StoreEngine::Insert::kExists:
            *taken = true;
            setError(error, "'" + user + "' has a login already");
            return false;
        case StoreEngine::Insert::kFailed:
            return failed(error, what, why);
        case StoreEngine::Insert::kInserted:
            break;
    }
    if (!engine_.putUser(user, role, now, &why) || !transaction->commit(&why))
        return failed(error, what, why);
    return true;
}

bool Registry::setLogin(const std::string &user, const std::string &hash, std::string *error) {
    if (!checkField(kUserRule, user, error)) return false;
    const std::string what = "cannot store the password of \"" + user + "\"";
    std::string why;
    const auto transaction = engine_.begin(true, &why);
    if (!transaction) return failed(error, what, why);
    // For the user's own login either role will do; for another user's the admin role is needed. A
    // user without a role is refused even for their own.
    if (!authorized(user == user_ ? Role::kOperator : Role::kAdmin, error)) return false;
    if (!engine_.putLogin({user, hash, utcNow()}, &why) || !transaction->commit(&why))
        return failed(error, what, why);
    return true;
}

// Takes away the login and the role together, so the last admin cannot be deleted this way either.
bool Registry::deleteLogin(const std::string &user, std::string *error) {
    if (!checkField(kUserRule, user, error)) return false;
    const std::string what = "cannot delete the login of \"" + user + "\"";
    std::string why;
    const auto transaction = engine_.begin(true, &why);
    if (!transaction) return failed(error, what, why);
    if (!authorized(Role::kAdmin, error)) return false;
    const std::optional<Role> role = engine_.roleOf(user);
    if (!keepsAnAdmin(user, role, error)) return false;
    // A login may exist for a user without a role; then there is no user row to delete, and the
    // login alone goes.
    if ((role && !engine_.deleteUser(user, &why)) || !engine_.deleteLogin(user, &why) ||
        !transaction->commit(&why))
        return failed(error, what, why);
    return true;
}

// ---- versions -----------------------------------------------------------------------------

std::optional<ConfigVersion> Registry::currentConfig(const std::string &node) {
    return engine_.currentConfig(node);
}

bool Registry::forEachVersion(const std::string &node, VersionParts parts,
                              const VersionSink &sink) {
    return engine_.forEachVersion(node, parts, sink);
}

std::optional<ConfigVersion> Registry::configVersion(const std::string &node, long long number) {
    return engine_.configVersion(node, number);
}

// Stores `version` as the newest of the node and fills in its number, time and change counts for
// the caller. It neither opens nor commits a transaction: the caller must hold a write transaction
// in which `current` was read, and commit afterwards.
bool Registry::insertVersion(const std::string &node, const std::optional<ConfigVersion> &current,
                             ConfigVersion *version, const ConfigDiff &diff, std::string *error) {
    if (version->kind != "stream" && version->kind != "tessel") {
        setError(error, "unknown configuration kind \"" + version->kind + "\"");
        return false;
    }
    if (!checkField(kUserRule, version->user, error)) return false;
    // Numbers go up by one per node: after version 7 comes 8, and a node without a version starts
    // at 1. Two changes would claim the same number if `current` were read outside the
    // transaction.
    version->version = current ? current->version + 1 : 1;
    version->time = utcNow();
    version->added = diff.count(EntryChange::Kind::kAdded);
    version->changed = diff.count(EntryChange::Kind::kChanged);
    version->removed = diff.count(EntryChange::Kind::kRemoved);
    std::string why;
    if (!engine_.insertVersion(node, *version, &why))
        return failed(error, "cannot store the configuration", why);
    // The hook runs after the insert and before the caller's commit, so by returning false it can
    // still stop the version from being stored. Its reason is passed on as it is, without a
    // prefix.
    if (versionHook_ && !versionHook_(node, *version, &why)) {
        setError(error, why);
        return false;
    }
    return true;
}

// Common start of the configuration changes: opens the transaction and checks that the node is
// registered. Null means the error is set. The callers check the role afterwards, so an unknown
// node is reported ahead of a missing role.
std::unique_ptr<StoreEngine::Transaction> Registry::beginChange(const std::string &node, bool write,
                                                                std::string *error) {
    std::string why;
    auto transaction = engine_.begin(write, &why);
    if (!transaction) {
        failed(error, "cannot store the configuration", why);
        return nullptr;
    }
    if (!engine_.findSystem(node)) {
        setError(error, "managed system \"" + node + "\" is not registered");
        return nullptr;
    }
    return transaction;
}

// Passes the entries of `change` through detail::sealSecrets(), which edits them in place. Callers
// do this before they compare or merge, so the diff and the stored version are made from the same
// sealed entries.
bool Registry::sealed(const std::string &node, const std::optional<ConfigVersion> &current,
                      ConfigVersion *change, std::string *error) {
    if (change->kind == "tessel") return true;  // a Tessel version keeps no entries
    std::string why;
    if (detail::sealSecrets(current, {}, &change->entries, &why)) return true;
    return failed(error, "cannot store the configuration of " + node, why);
}

// Stores a complete version as given: it is not merged into the current one, and it becomes a new
// version even when the diff is empty. applyChange() is the call that merges a partial change and
// skips one without effect. On success `version` holds the number and time it was given.
bool Registry::addConfigVersion(const std::string &node, ConfigVersion *version,
                                std::string *error) {
    const auto transaction = beginChange(node, true, error);
    if (!transaction || !authorized(Role::kOperator, error)) return false;
    const std::optional<ConfigVersion> current = engine_.currentConfig(node);
    if (!sealed(node, current, version, error)) return false;
    const ConfigDiff diff = diffVersions(current ? &*current : nullptr, *version);
    if (!insertVersion(node, current, version, diff, error)) return false;
    std::string why;
    if (!transaction->commit(&why)) return failed(error, "cannot store the configuration", why);
    ++versionsCommitted_;
    return true;
}

// Last step shared by configure, rollback and unset, with three ways to succeed: no difference
// gives back the current version, a dry run gives back `next` unstored, and otherwise `next` is
// inserted. It does not commit; the caller does so when result->stored is true.
bool Registry::storeIfChanged(const std::string &node, const std::optional<ConfigVersion> &current,
                              ConfigVersion next, bool dryRun, ChangeResult *result,
                              std::string *error) {
    result->diff = diffVersions(current ? &*current : nullptr, next);
    // Set before the insert is tried, so it is to be read only when the method returns true.
    result->stored = !result->diff.empty() && !dryRun;
    if (result->diff.empty()) {
        // If the node has no version and the change is empty, the result is a default-constructed
        // version.
        result->version = current.value_or(ConfigVersion{});
        return true;
    }
    if (dryRun) {
        // insertVersion() has not run, so the number, time and counts in this result are not those
        // of a new version.
        result->version = std::move(next);
        return true;
    }
    if (!insertVersion(node, current, &next, result->diff, error)) return false;
    result->version = std::move(next);
    return true;
}

bool Registry::applyChange(const std::string &node, const ConfigVersion &change, bool dryRun,
                           ChangeResult *result, std::string *error) {
    return applyPreparedChange(node, change, nullptr, dryRun, result, error);
}

// Reads the current version, lets `prepare` adjust a copy of the change, seals it, merges it into
// the current version and stores the result if it differs. All of it happens in one transaction,
// so what `prepare` decided from the current version still holds at the commit.
bool Registry::applyPreparedChange(const std::string &node, const ConfigVersion &change,
                                   const ChangeHook &prepare, bool dryRun, ChangeResult *result,
                                   std::string *error) {
    const auto transaction = beginChange(node, !dryRun, error);  // a dry run only reads
    if (!transaction || !authorized(Role::kOperator, error)) return false;
    const std::optional<ConfigVersion> current = engine_.currentConfig(node);
    ConfigVersion prepared = change;
    std::string why;
    // The hook may be empty, as applyChange() passes none. A false from it ends the change with
    // the hook's own reason.
    if (prepare && !prepare(current, &prepared, &why)) {
        setError(error, why);
        return false;
    }
    if (!sealed(node, current, &prepared, error)) return false;
    // The stored version is the merged whole, not the change alone, so a version can be read or
    // rolled back to without its predecessors.
    ConfigVersion next = detail::mergeChange(current ? &*current : nullptr, prepared);
    next.action = "configure";
    next.source = 0;
    if (!storeIfChanged(node, current, std::move(next), dryRun, result, error)) return false;
    // Without a new version there is nothing to commit, and the transaction simply ends. This
    // covers both the dry run and the change without effect.
    if (result->stored && !transaction->commit(&why))
        return failed(error, "cannot store the configuration", why);
    if (result->stored) ++versionsCommitted_;
    return true;
}

// Goes back by going forward: the old version is stored again as a new one and the versions in
// between stay. With 7 as the newest, a rollback to 3 stores version 8 with source 3. If version 3
// does not differ from 7, nothing is stored.
bool Registry::rollback(const std::string &node, long long number, bool dryRun,
                        ChangeResult *result, std::string *error) {
    const auto transaction = beginChange(node, !dryRun, error);
    if (!transaction || !authorized(Role::kOperator, error)) return false;
    std::optional<ConfigVersion> old = engine_.configVersion(node, number);
    if (!old) {
        setError(error, "\"" + node + "\" has no version " + std::to_string(number));
        return false;
    }
    // The copy still carries who made the old version and how, so the user, action and source are
    // replaced before it is stored. insertVersion() replaces its number, time and counts.
    old->user = user_;
    old->action = "rollback";
    old->source = number;
    const std::optional<ConfigVersion> current = engine_.currentConfig(node);
    if (!storeIfChanged(node, current, std::move(*old), dryRun, result, error)) return false;
    std::string why;
    if (result->stored && !transaction->commit(&why))
        return failed(error, "cannot store the configuration", why);
    if (result->stored) ++versionsCommitted_;
    return true;
}

// Stores the current version without the named entries of one instance. The keys are pairs of
// strings, handed on to detail::withoutEntries() to be matched.
bool Registry::unset(const std::string &node, const std::string &instance, const Keys &keys,
                     bool dryRun, ChangeResult *result, std::string *error) {
    const auto transaction = beginChange(node, !dryRun, error);
    if (!transaction || !authorized(Role::kOperator, error)) return false;
    const std::optional<ConfigVersion> current = engine_.currentConfig(node);
    // A Tessel version keeps no entries, so there is nothing to take out of it, just as for a node
    // without a version.
    if (!current || current->kind != "stream") {
        setError(error, "\"" + node + "\" has no stored entries to unset");
        return false;
    }
    std::string missing;
    // One key without a match refuses the whole call, and `missing` names it for the message; the
    // other keys are not removed either.
    std::optional<ConfigVersion> next = detail::withoutEntries(*current, instance, keys, &missing);
    if (!next) {
        setError(error, noSuchEntry(node, *current, instance, missing));
        return false;
    }
    next->user = user_;
    next->action = "unset";
    next->source = 0;
    if (!storeIfChanged(node, current, std::move(*next), dryRun, result, error)) return false;
    std::string why;
    if (result->stored && !transaction->commit(&why))
        return failed(error, "cannot store the configuration", why);
    if (result->stored) ++versionsCommitted_;
    return true;
}

// ---- opening ------------------------------------------------------------------------------

std::string Store::defaultPath() {
    const char *store = std::getenv("ZCL_STORE");
    // A variable that is set but empty counts as not set, here and for HOME below.
    if (store && *store) return store;
    const char *data = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask. With /data the
    // result is /data/zcl/store.db; with data it falls through to HOME.
    if (data && data[0] == '/') return std::string(data) + "/zcl/store.db";
    const char *home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.local/share/zcl/store.db";
    // An empty path means that no variable gave a place for the store; the caller has to deal with
    // it.
    return std::string();
}

// ---- engines by scheme ---------------------------------------------------------------

namespace {

struct ServedSchemes {
    // Guards `opens`, which serveScheme() may change while another thread opens a store.
    std::mutex lock;
    // Looked up by what schemeOf() returns, which is in lower case, while serveScheme() keeps its
    // key as given. A scheme therefore has to be registered in lower case to be found.
    std::map<std::string, EngineOpen> opens;
};

// The static is created on the first call, so schemes can be registered from the static
// initializers of other files, whatever order those run in.
ServedSchemes &servedSchemes() {
    static ServedSchemes served;
    return served;
}

}  // namespace

// The engine that `path`'s scheme names (SQLite for a file path).
std::unique_ptr<StoreEngine> openStoreEngine(const std::string &path, Access access,
                                             const NewStore &creation, std::string *error,
                                             OpenFailure *failure) {
    const std::string scheme = schemeOf(path);
    if (scheme.empty()) return openSqliteEngine(path, access, creation, error, failure);
    EngineOpen open = nullptr;
    {
        // The lock covers the lookup alone. The opener is copied out and called after its release,
        // so a slow open does not hold up others, and an opener may itself call serveScheme().
        ServedSchemes &served = servedSchemes();
        std::lock_guard<std::mutex> hold(served.lock);
        const auto found = served.opens.find(scheme);
        if (found != served.opens.end()) open = found->second;
    }
    // Set ahead of time for the unserved scheme and as the starting value for the opener, which
    // receives the same pointer and can store a more exact reason.
    if (failure) *failure = OpenFailure::kUnusable;
    if (!open) {
        setError(error, "the store path names a " + scheme +
                            ":// store, which this program does not serve (a store file is "
                            "a path without a scheme)");
        return nullptr;
    }
    // The path is passed with its scheme still in front.
    return open(path, access, creation, error, failure);
}

void serveScheme(const std::string &scheme, EngineOpen open) {
    ServedSchemes &served = servedSchemes();
    std::lock_guard<std::mutex> hold(served.lock);
    // Registering a scheme again replaces its opener.
    served.opens[scheme] = open;
}

// RFC 3986's scheme ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), followed by "://".
std::string schemeOf(const std::string &path) {
    const std::size_t end = path.find("://");
    if (end == std::string::npos || end == 0) return "";
    if (!std::isalpha(static_cast<unsigned char>(path[0]))) return "";
    for (std::size_t i = 1; i < end; ++i) {
        // The cast is needed because the <cctype> functions are undefined for negative values,
        // which a plain char can hold for bytes above 127.
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
    }
    return detail::asciiLower(path.substr(0, end));
}

std::unique_ptr<Store> Store::open(const std::string &path, const std::string &user,
                                   std::string *error) {
    return open(path, user, Access::kCreate, error);
}

std::unique_ptr<Store> Store::open(const std::string &path, const std::string &user, Access access,
                                   std::string *error, OpenFailure *failure) {
    // The creator of a store is its first admin.
    const NewStore creation{user, [](const std::string &admin) -> std::string {
                                // Judges the name of the first admin: an empty result accepts it,
                                // any other text is the reason for refusing. The empty name is
                                // caught first to give a message that says what the name is for,
                                // instead of "user name is empty".
                                if (admin.empty())
                                    return "a new store needs the login name of the user who "
                                           "creates it";
                                std::string why;
                                return checkField(kUserRule, admin, &why) ? "" : why;
                            }};
    std::unique_ptr<StoreEngine> engine = openStoreEngine(path, access, creation, error, failure);
    if (!engine) return nullptr;
    // The Registry takes over the engine, which lives as long as the store returned here.
    return std::make_unique<Registry>(std::move(engine), user);
}

// ---- the store's history ----------------------------------------------------------------

namespace {

// True when `a` comes before `b` in the store's history: newer first.
bool newerFirst(const StoreChange &a, const StoreChange &b) {
    // Equal times are settled by node name and then by the higher version number, so versions of
    // different nodes or numbers never tie. Without that, two pages read one after the other could
    // show the same change twice or miss one.
    if (a.version.time != b.version.time) return a.version.time > b.version.time;
    if (a.node != b.node) return a.node < b.node;
    return a.version.version > b.version.version;
}

}  // namespace

// Fills one page of the changes of all registered systems, newest first, and counts them all in
// page->total. It goes through every version once but holds only offset + limit of them at a time.
// Systems that were removed are not listed, so their kept history does not appear.
bool storeHistory(Store &store, std::size_t offset, std::size_t limit, StoreHistoryPage *page) {
    page->total = 0;
    page->changes.clear();
    // The page cannot be cut before the order is known, so the skipped versions are kept too. For
    // offset 20 and limit 10 the newest 30 are kept, and the last 10 of them in order make the
    // page.
    const std::size_t kept = offset + limit;
    // A heap of the `kept` newest versions seen so far, the oldest of them on top.
    std::vector<StoreChange> newest;
    std::vector<std::string> nodes;
    // The names are gathered first, so that the versions are read after the walk over the systems
    // has ended and not from within it.
    const bool listed = store.forEachSystem([&](const ManagedSystem &system) {
        nodes.push_back(system.node);
        return true;
    });
    // Counts each version, kept or not, so the total does not depend on the page asked for. It
    // returns true in all cases, to have the walk go on.
    auto keep = [&](const std::string &node, const ConfigVersion &version) {
        ++page->total;
        StoreChange change{node, version};
        if (newest.size() < kept) {
            // Filling phase: until `kept` versions are held, each one goes in without a
            // comparison.
            newest.push_back(std::move(change));
            std::push_heap(newest.begin(), newest.end(), newerFirst);
        } else if (kept > 0 && newerFirst(change, newest.front())) {
            // The heap is ordered by newerFirst, so its front is the version that would come last,
            // the oldest one held. pop_heap moves it to the back, where the newer change takes its
            // place. With kept = 0 this branch is not reached, as the heap has no front to look
            // at.
            std::pop_heap(newest.begin(), newest.end(), newerFirst);
            newest.back() = std::move(change);
            std::push_heap(newest.begin(), newest.end(), newerFirst);
        }
        return true;
    };
    // Stays true only while all reads succeed. In the loop below the call stands before `&&
    // whole`, so the remaining nodes are still read after one has failed.
    bool whole = listed;
    for (const std::string &node : nodes)
        whole = store.forEachVersion(node, VersionParts::kSummary, [&](const ConfigVersion &v) {
            return keep(node, v);
        }) && whole;
    // sort_heap sorts in the order of newerFirst, which puts the newest change at the front.
    std::sort_heap(newest.begin(), newest.end(), newerFirst);
    // An offset at or past the number of changes leaves the page empty, while the total is still
    // right.
    if (offset < newest.size())
        page->changes.assign(std::make_move_iterator(newest.begin() + offset),
                             std::make_move_iterator(newest.end()));
    // False means that something could not be read: the page and total then cover what was read
    // and may be short.
    return whole;
}

}  // namespace zclsrv
