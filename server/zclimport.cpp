// zclimport.cpp - what every store shares for adding systems in one go: the reason a
// store refuses them, and the import that collects systems for Store::addSystems.
//
//   auto import = store.beginImport(&why);
//   import->add(system, &why);                 // SystemImport::Outcome::kAdded
//   import->commit([](const ManagedSystem &s) { ... }, &why);
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "zclrules.h"
#include "zclserverint.h"

namespace zclsrv {
namespace {

// Collects the systems and users; commit() hands them to Store::addSystems, without those
// registered already with the same fields when it refuses a registered one.
class CollectingImport : public SystemImport {
public:
    explicit CollectingImport(Store &store) : store_(store) {}

    // Nothing reaches the store here. A repeated node is not collected again, and the error always
    // describes the first repeated system, even when a later call repeats another one.
    Outcome add(const ManagedSystem &system, std::string *error) override {
        if (!names_.insert(system.node).second) {
            if (twice_.reason == ImportRefusal::Reason::kNone) {
                twice_ = ImportRefusal{ImportRefusal::Reason::kRegistered, system.node, "", ""};
                // A repeat is never pushed, so this is the index at which it would have stood:
                // after A, B, A it is 2, and the systems at 0 and 1 came before it.
                twiceAt_ = systems_.size();
            }
            if (error) *error = detail::describeRefusal(twice_);
            return Outcome::kNamedTwice;
        }
        systems_.push_back(system);
        return Outcome::kAdded;
    }
    // Only collects the user; it takes effect when commit() passes the list to addSystems with the
    // systems.
    bool grant(const std::string &user, std::string *) override {
        users_.push_back(user);
        return true;
    }
    // A repeat noted by add() ends the commit before anything is written. `added` is called only
    // after the store took the systems, and not for those left out as unchanged.
    bool commit(const Added &added, std::string *error) override {
        if (twice_.reason != ImportRefusal::Reason::kNone) return refuseTwice(error);
        if (!store_.addSystems(systems_, users_, error)) {
            // addSystems answers with a text only, so the structured reason is worked out by
            // checking the store again. It stays kNone when none of those checks explains the
            // failure.
            refusal_ = refusalOf(store_, systems_);
            // The order of these tests matters: leaveOutUnchanged() shrinks systems_, so it runs
            // only when the first refused system is registered with equal fields. The second
            // addSystems may get an empty list of systems and still carries the users.
            if (refusal_.reason != ImportRefusal::Reason::kRegistered ||
                !refusal_.difference.empty() || !leaveOutUnchanged() ||
                !store_.addSystems(systems_, users_, error)) {
                // The list may be shorter now and another system the obstacle, so the earlier
                // refusal cannot be reused.
                refusal_ = refusalOf(store_, systems_);
                return false;
            }
            // The retry succeeded, so the refusal of the first attempt must not remain.
            refusal_ = ImportRefusal{};
        }
        for (const ManagedSystem &system : systems_) added(system);
        return true;
    }

private:
    // Leaves out the systems registered already with the same fields; false when there
    // is none (another one is what the store refused).
    bool leaveOutUnchanged() {
        const auto same = [&](const ManagedSystem &system) {
            const std::optional<ManagedSystem> stored = store_.findSystem(system.node);
            return stored && detail::firstDifference(*stored, system).empty();
        };
        const auto kept = std::remove_if(systems_.begin(), systems_.end(), same);
        // Counted before erase(), which moves end(). remove_if keeps the order of the rest, on
        // which the choice of the first refusal depends.
        unchanged_ = static_cast<std::size_t>(systems_.end() - kept);
        systems_.erase(kept, systems_.end());
        return unchanged_ > 0;
    }

    // A system named twice is refused as addSystems refuses it, unless one before it is.
    bool refuseTwice(std::string *error) {
        refusal_ = refusalOf(store_, systems_);
        const auto first =
            std::find_if(systems_.begin(), systems_.end(),
                         [&](const ManagedSystem &s) { return s.node == refusal_.node; });
        // The earlier problem wins. With A, B, A, C collected as A, B, C and twiceAt_ 2, a refusal
        // of B (index 1) stands, while one of C (index 2) gives way to the repeat of A.
        if (refusal_.reason == ImportRefusal::Reason::kNone ||
            static_cast<std::size_t>(first - systems_.begin()) >= twiceAt_)
            refusal_ = twice_;
        if (error) *error = detail::describeRefusal(refusal_);
        return false;
    }

    Store &store_;
    ImportRefusal twice_;      // the first system named twice
    std::size_t twiceAt_ = 0;  // the systems added before it
    std::unordered_set<std::string> names_;
    std::vector<ManagedSystem> systems_;
    std::vector<std::string> users_;
};

}  // namespace

// The import keeps a reference to this store, which must outlive it.
std::unique_ptr<SystemImport> Store::beginImport(std::string *) {
    return std::make_unique<CollectingImport>(*this);
}

// Returns the first refusal in the order of `systems`, or kNone. It only reads the store, and for
// each system a registered node outranks a removed one, which outranks a bad route.
ImportRefusal refusalOf(Store &store, const std::vector<ManagedSystem> &systems) {
    using Reason = ImportRefusal::Reason;
    std::unordered_map<std::string, const ManagedSystem *> added;
    // Holds pointers into `systems`, so that a route may lead through a system anywhere in the
    // same list, even a later one.
    for (const ManagedSystem &system : systems) added.emplace(system.node, &system);
    for (const ManagedSystem &system : systems) {
        ImportRefusal refusal;
        refusal.node = system.node;
        refusal.thruNode = system.thruNode;
        const std::optional<RemovedSystem> removed = store.findRemoved(system.node);
        if (const std::optional<ManagedSystem> stored = store.findSystem(system.node)) {
            refusal.reason = Reason::kRegistered;
            refusal.difference = detail::firstDifference(*stored, system);
        } else if (removed && removed->product != system.product) {
            // A removed node may return under the product its history was kept for; only another
            // product is refused.
            refusal.reason = Reason::kRemoved;
            refusal.keptProduct = removed->product;
        } else if (!system.thruNode.empty()) {
            std::optional<ManagedSystem> thru = store.findSystem(system.thruNode);
            const auto other = added.find(system.thruNode);
            // A registered system takes precedence over one of the same name in the list.
            if (!thru && other != added.end()) thru = *other->second;
            if (!thru) {
                refusal.reason = Reason::kThruUnknown;
            } else if (!detail::isManagementServer(thru->product)) {
                refusal.reason = Reason::kThruNotServer;
                refusal.thruProduct = thru->product;
            }
        }
        if (refusal.reason != Reason::kNone) return refusal;
    }
    return ImportRefusal{};
}

namespace detail {

std::string describeRefusal(const ImportRefusal &refusal) {
    using Reason = ImportRefusal::Reason;
    const std::string node = "\"" + refusal.node + "\"";
    const std::string through = node + " is reached through \"" + refusal.thruNode + "\", which ";
    switch (refusal.reason) {
        case Reason::kRegistered:
            return "managed system " + node + " is already registered" +
                   (refusal.difference.empty() ? "" : " with other fields: " + refusal.difference);
        case Reason::kRemoved:
            return "managed system " + node + " was removed and its history kept for product " +
                   refusal.keptProduct + "; register it as " + refusal.keptProduct +
                   ", or purge the history first (zcl system remove " + refusal.node + " --purge)";
        case Reason::kThruUnknown:
            return through + "is not registered; register that management server first";
        case Reason::kThruNotServer:
            return through + "is no management server (product " + refusal.thruProduct + ")";
        case Reason::kNone:
            break;
    }
    return "";
}

// Returns the first differing field as text, such as "product QW, not RD", or "" when all compared
// fields agree, which the import takes as unchanged. The node is not compared: callers look the
// stored system up by it.
std::string firstDifference(const ManagedSystem &stored, const ManagedSystem &given) {
    // An empty online state counts as "N", so leaving it out does not differ from a stored "N".
    const auto online = [](const ManagedSystem &s) { return s.online.empty() ? "N" : s.online; };
    const struct {
        const char *what;
        std::string before, after;
    } fields[] = {
        {"product", stored.product, given.product},
        {"host address", stored.hostAddr, given.hostAddr},
        {"online state", online(stored), online(given)},
        {"version", stored.version, given.version},
        {"reserved value", stored.reserved, given.reserved},
        {"node reached through", stored.thruNode, given.thruNode},
    };
    // Makes an empty value visible in the message, as in "version none, not 2".
    const auto shown = [](const std::string &text) { return text.empty() ? "none" : text; };
    for (const auto &field : fields) {
        if (field.before != field.after)
            return std::string(field.what) + " " + shown(field.before) + ", not " +
                   shown(field.after);
    }
    return "";
}

}  // namespace detail
}  // namespace zclsrv
