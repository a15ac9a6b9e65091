// adminsystem.cpp - "zcl system": the managed systems of the store.
//
//   zcl system add db1:UD --product UD --address ip.pipe:#192.0.2.10[1918]
//   zcl system list [--json]      zcl system show db1:UD [--json]
//   zcl system online web1:QW     zcl system import examples/topology.json
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <unordered_map>

#include "admin.h"
#include "group.h"
#include "table.h"
#include "tool.h"
#include "zclprintable.h"
#include "zclrules.h"

namespace zcltool {
namespace {

using nlohmann::json;

// Anything but exactly "Y" counts as no, an empty text included.
std::string yesNo(const std::string &online) { return online == "Y" ? "yes" : "no"; }

// Checks every field of `system`; "" when all are fine, else the first problem.
std::string checkSystem(const zclsrv::ManagedSystem &system, const std::string &host,
                        const std::string &address) {
    // All the checks run while this array is built; its order decides which problem is reported
    // when several fields are bad. A bad node name therefore hides a bad address until the name is
    // mended. The thru node may be empty, which means that the system is reached directly.
    struct Field {
        const char *name;
        std::string why;
    } fields[] = {{"node name", checkNode(system.node)},
                  {"product code", checkProduct(system.product)},
                  {"host name", checkHost(host)},
                  {"address", checkAddress(address)},
                  {"version", checkVersion(system.version)},
                  {"thru node", system.thruNode.empty() ? "" : checkNode(system.thruNode)}};
    for (const Field &field : fields)
        if (!field.why.empty())
            return std::string("the ") + field.name + " is not valid: " + field.why;
    return "";
}

// "db1:UD (product UD, agent) on host db1, online"
std::string describe(const zclsrv::ManagedSystem &system) {
    return system.node + " (product " + system.product + ", " + productKind(system.product) +
           ") on host " + hostOf(system) + ", " + (system.online == "Y" ? "online" : "offline");
}

// Only assembles the fields; callers pass the result to checkSystem with the same host and
// address, since those two can no longer be checked apart once they are composed. Note that
// composeHostAddr takes the address first, the reverse of the order here.
zclsrv::ManagedSystem makeSystem(const std::string &node, const std::string &product,
                                 const std::string &host, const std::string &address, bool online,
                                 const std::string &version, const std::string &thru) {
    zclsrv::ManagedSystem system;
    system.node = node;
    system.product = product;
    system.hostAddr = composeHostAddr(address, host);
    system.online = online ? "Y" : "N";
    system.version = version;
    system.thruNode = thru;
    return system;
}

// Why the store refused to add `systems`, when it was the state of the store, with its
// own message on stderr: a name registered already, or kept for a removed system's
// history, or a --thru that names no management server registered or added with them.
// -1 when none of these (the store failed), else kExitRefused. `nothing` ends the message
// ("Nothing was added.").
int refuseAdditions(const std::string &command, zclsrv::Store &store,
                    const std::vector<zclsrv::ManagedSystem> &systems, const std::string &nothing) {
    // Prints the reason and yields the status in one step, so that each case below can return it
    // directly.
    auto refuse = [&](const std::string &why) {
        std::fprintf(stderr, "%s: %s. %s\n", command.c_str(), why.c_str(), nothing.c_str());
        return kExitRefused;
    };
    // Filled before the checks begin, so a system may be reached through one that stands later in
    // the same list. The pointers refer into `systems`, which must stay unchanged while the map is
    // in use.
    std::unordered_map<std::string, const zclsrv::ManagedSystem *> added;
    for (const auto &system : systems) added.emplace(system.node, &system);
    // Asks the store again, system by system, instead of reading its error text. The first system
    // at fault in the given order is the one reported.
    for (const auto &system : systems) {
        const std::string node = "'" + system.node + "'";
        if (store.findSystem(system.node))
            return refuse("the managed system " + node + " is already in the store " +
                          store.path());
        if (store.findRemoved(system.node))
            return refuse("the managed system " + node +
                          " was removed and its history kept; 'zcl system remove " + system.node +
                          " --purge' deletes it");
        if (system.thruNode.empty()) continue;
        // A registered system is preferred to one of the same name in the list. For example, when
        // hub and db1 are added together and db1 has hub as its thru node, the store does not know
        // hub, so the entry from `added` is taken and its product is judged.
        std::optional<zclsrv::ManagedSystem> thru = store.findSystem(system.thruNode);
        const auto other = added.find(system.thruNode);
        if (!thru && other != added.end()) thru = *other->second;
        // Two cases share this refusal: the name is found nowhere, or it is found but its product
        // is not a management server. `thru` tells them apart in the message.
        if (!thru || zclrules::classify(thru->product) != zclrules::ProductClass::kManagementServer)
            return refuse(node + " is reached through '" + system.thruNode + "', which is " +
                          (thru ? "not a management server (product " + thru->product + ")"
                                : std::string("not registered")) +
                          "; --thru names a registered management server (zcl system list)");
    }
    // No cause was found in the store's state, so the caller reports the store's own error text.
    return -1;
}

// Checks the command line and the fields before it opens the store, so that a mistyped option or
// name ends the command without touching it.
int systemAdd(const std::string &command, const Args &args) {
    Options options(command);
    const int early = prepare(options, args, 1, "the managed system name (NODE)");
    if (early >= 0) return early;
    if (!options.has("product")) return options.fail("--product CODE is required");
    if (options.has("online") && options.has("offline"))
        return options.fail("give either --online or --offline, not both");

    const std::string node = options.positional()[0];
    // Without --host the host is derived from NODE, so a faulty NODE can also give a faulty host.
    const std::string host = options.value("host", defaultHost(node));
    const std::string address = options.value("address");
    const zclsrv::ManagedSystem system =
        makeSystem(node, options.value("product"), host, address, !options.has("offline"),
                   options.value("version"), options.value("thru"));
    std::string why = checkSystem(system, host, address);
    if (!why.empty()) {
        if (!options.has("host") && checkNode(node).empty() && !checkHost(host).empty())
            why += " (it is taken from NODE; give --host NAME)";
        return options.fail(why);
    }

    std::unique_ptr<zclsrv::Store> store;
    const int refused = openAs(command, zclsrv::Access::kCreate, zclsrv::Role::kAdmin, &store);
    if (refused >= 0) return refused;
    // The add is tried first and its causes are looked up only after a failure. The lookup decides
    // between a refusal, with its own message and status, and a general failure that shows `why`.
    if (!store->addSystem(system, &why)) {
        const int taken = refuseAdditions(command, *store, {system}, "Nothing was added.");
        return taken >= 0 ? taken : cannot(command, "add '" + node + "'", why);
    }
    note("Added managed system " + describe(system) + ".");
    return reportChange(options, "add", {system});
}

// The cells of `system` in the list's columns, into `*cells` (their storage reused).
void listCells(const zclsrv::ManagedSystem &system, std::vector<std::string> *cells) {
    // Overwrites each cell on every call, so nothing of the previous system is left in the reused
    // row.
    std::vector<std::string> &row = *cells;
    // Must equal the number of headings in systemList, and the indexes below must follow their
    // order.
    row.resize(8);
    row[0] = system.node;
    row[1] = system.product;
    row[2] = productKind(system.product);
    // splitHostAddr gives the address first and the host second, while the table shows HOST (3)
    // before ADDRESS (4); hence the crossed indexes.
    splitHostAddr(system.hostAddr, &row[4], &row[3]);
    row[5] = yesNo(system.online);
    row[6] = system.version;
    row[7] = system.thruNode;
}

// The systems as they are read: the JSON array written as they come, or the table's rows
// spooled until its columns are known.
int systemList(const std::string &command, const Args &args) {
    Options options(command);
    std::unique_ptr<zclsrv::Store> store;
    const int early = prepareWithStore(options, args, 0, "", zclsrv::Access::kRead, &store);
    if (early >= 0) return early;

    if (options.has("json")) {
        JsonWriter out(stdout);
        // The array is opened and closed outside the loop, so a store without systems still gives
        // a valid, empty JSON array.
        out.beginArray();
        store->forEachSystem([&](const zclsrv::ManagedSystem &system) {
            writeSystem(out, system);
            return true;
        });
        out.endArray();
        return kExitOk;
    }
    SpooledTable table({"NODE", "PRODUCT", "KIND", "HOST", "ADDRESS", "ONLINE", "VERSION", "THRU"});
    // Kept outside the callback so that one row's strings serve for all systems instead of being
    // allocated anew.
    std::vector<std::string> cells;
    store->forEachSystem([&](const zclsrv::ManagedSystem &system) {
        listCells(system, &cells);
        table.add(cells);
        return true;
    });
    // Known only after the walk, as the systems are not counted beforehand.
    if (table.empty()) {
        std::printf(
            "No managed systems in the store %s.\nAdd them with 'zcl system add' or "
            "'zcl system import'.\n",
            store->path().c_str());
        return kExitOk;
    }
    // Printing can fail because the rows come back from the spool, so its result decides the exit
    // status.
    return table.print(stdout) ? kExitOk : cannot(command, "list the systems", kSpoolFailed);
}

int systemShow(const std::string &command, const Args &args) {
    Options options(command);
    std::unique_ptr<zclsrv::Store> store;
    const int early = prepareWithStore(options, args, 1, "the managed system name (NODE)",
                                       zclsrv::Access::kRead, &store);
    if (early >= 0) return early;
    const std::string node = options.positional()[0];
    const auto system = store->findSystem(node);
    if (!system) return noSuchSystem(command, node, *store);
    // May be empty for a system that has had no configuration applied; that is no error, and shows
    // as null in JSON and as "none applied yet" in the text.
    const auto config = store->currentConfig(node);

    if (options.has("json")) {
        json document = systemToJson(*system);
        document["kind"] = productKind(system->product);
        // Carries just the version's number, time, user and kind; the values themselves are shown
        // by 'zcl config show', which masks passwords.
        document["configuration"] = config ? json{{"version", config->version},
                                                  {"time", config->time},
                                                  {"user", config->user},
                                                  {"kind", config->kind}}
                                           : json(nullptr);
        printJson(document);
        return kExitOk;
    }
    std::string address, host;
    splitHostAddr(system->hostAddr, &address, &host);
    const std::string configuration = config
                                          ? "version " + std::to_string(config->version) +
                                                ", applied " + config->time + " by " + config->user
                                          : "none applied yet";
    std::fputs(
        renderFields({{"Node", system->node},
                      {"Product", system->product + " (" + productKind(system->product) + ")"},
                      {"Host", host},
                      {"Address", address},
                      {"Online", yesNo(system->online)},
                      {"Version", system->version},
                      {"Thru node", system->thruNode},
                      {"Configuration", configuration}})
            .c_str(),
        stdout);
    return kExitOk;
}

// Finds `node` first, so that a missing system gets its own message and status.
template <class Change>
int changeSystem(const Options &options, const std::string &node, Change change, const char *action,
                 const char *done) {
    // The shared course of a change: open the store for writing as an admin, find the system, call
    // `change`, then report. `change` is given the store and a text for the reason, and returns
    // false when it failed. `action` goes to reportChange, while `done` completes the note, as in
    // "db1:UD is now online."
    const std::string &command = options.command();
    std::unique_ptr<zclsrv::Store> store;
    const int refused = openAs(command, zclsrv::Access::kWrite, zclsrv::Role::kAdmin, &store);
    if (refused >= 0) return refused;
    if (!store->findSystem(node)) return noSuchSystem(command, node, *store);
    std::string why;
    if (!change(*store, &why)) return cannot(command, "change '" + node + "'", why);
    note(node + " " + done + ".");
    // Read again after the change, so that the report shows what the store now holds and not what
    // was asked for. If the system cannot be found any more, the report gets an empty list.
    const std::optional<zclsrv::ManagedSystem> after = store->findSystem(node);
    return reportChange(
        options, action,
        after ? std::vector<zclsrv::ManagedSystem>{*after} : std::vector<zclsrv::ManagedSystem>{});
}

// Works in the order existence, dependants, question, removal. Everything up to the answer only
// reads from the store, so each early return leaves it as it was.
int systemRemove(const std::string &command, const Args &args) {
    Options options(command);
    const int early = prepare(options, args, 1, "the managed system name (NODE)");
    if (early >= 0) return early;
    const std::string node = options.positional()[0];
    const bool purge = options.has("purge"), force = options.has("force");
    std::unique_ptr<zclsrv::Store> store;
    const int refused = openAs(command, zclsrv::Access::kWrite, zclsrv::Role::kAdmin, &store);
    if (refused >= 0) return refused;
    // Copied before the removal, because the report at the end needs the fields of a system that
    // is then gone.
    const std::optional<zclsrv::ManagedSystem> before = store->findSystem(node);
    const bool registered = before.has_value();
    // A name that is not registered is accepted in one case: --purge is given and the store has
    // kept the name as removed. Without --purge, a system that was already removed is answered
    // like an unknown one.
    if (!registered && !(purge && store->findRemoved(node)))
        return noSuchSystem(command, node, *store);
    const std::vector<std::string> dependants = store->routedThrough(node);
    // Other systems would lose the one they are reached through. This matters only while the node
    // is registered, so purging a kept history skips it.
    if (registered && !dependants.empty() && !force) {
        std::string names;
        for (const std::string &name : dependants) names += (names.empty() ? "" : ", ") + name;
        std::fprintf(stderr,
                     "%s: other systems are reached through '%s' (%s); remove them first, or "
                     "give --force to remove it anyway. Nothing was removed.\n",
                     command.c_str(), node.c_str(), names.c_str());
        return kExitRefused;
    }
    // Counted for the question alone. With three versions and no --purge it reads "Remove the
    // managed system db1:UD (its 3 configuration versions are kept)? Enter Y or N: ".
    const std::size_t versions = store->history(node).size();
    const std::string question =
        std::string(registered ? "Remove the managed system " + node
                               : "Purge the kept history of " + node) +
        (purge ? " and delete its " + std::to_string(versions) + " configuration versions"
               : " (its " + std::to_string(versions) + " configuration versions are kept)") +
        "? Enter Y or N: ";
    // The last point at which the command can end without a change.
    if (!askFirst(question, options.has("yes"))) return declined(command);
    std::string why;
    // `force` is handed to the store as well, since the check above has only decided whether to go
    // on.
    if (!store->removeSystem(node, purge, force, &why))
        return cannot(command, "remove '" + node + "'", why);
    if (purge)
        note(node + " was removed from the store, with its configuration history.");
    else
        note(node + " was removed from the store; 'zcl config history " + node +
             "' still shows its history ('--purge' deletes it).");
    // `before` is empty when only a kept history was purged; the report then lists no system.
    return reportChange(options, purge ? "purge" : "remove",
                        before ? std::vector<zclsrv::ManagedSystem>{*before}
                               : std::vector<zclsrv::ManagedSystem>{});
}

// Supplies changeSystem with the step that differs. The lambda may capture by reference because
// changeSystem calls it before returning.
int setOnline(const Options &options, const std::string &node, bool online) {
    return changeSystem(
        options, node,
        [&](zclsrv::Store &store, std::string *why) {
            return store.setOnline(node, online ? "Y" : "N", why);
        },
        online ? "online" : "offline", online ? "is now online" : "is now offline");
}

// The body shared by 'zcl system online' and 'zcl system offline', which differ only in the flag
// they pass.
int systemOnlineOrOffline(const std::string &command, const Args &args, bool online) {
    Options options(command);
    const int early = prepare(options, args, 1, "the managed system name (NODE)");
    if (early >= 0) return early;
    return setOnline(options, options.positional()[0], online);
}

int systemOnline(const std::string &command, const Args &args) {
    return systemOnlineOrOffline(command, args, true);
}

int systemOffline(const std::string &command, const Args &args) {
    return systemOnlineOrOffline(command, args, false);
}

int systemSet(const std::string &command, const Args &args) {
    Options options(command);
    const int early = prepare(options, args, 1, "the managed system name (NODE)");
    if (early >= 0) return early;
    // The two are equal both when neither option is given and when both are, so one comparison
    // refuses either mistake. systemAdd differs: there, giving neither means online.
    if (options.has("online") == options.has("offline"))
        return options.fail("give exactly one of --online and --offline");
    return setOnline(options, options.positional()[0], options.has("online"));
}

// ---- import -------------------------------------------------------------------------------

// A topology read from JSON: the systems to add and the users to grant.
struct Topology {
    // In the order of the file and with no name twice, as readTopology refuses a repeated one.
    std::vector<zclsrv::ManagedSystem> systems;
    std::vector<std::string> users;
};

// Reads text field `key` of `object` into `*out`; "" or why not.
std::string readText(const json &object, const char *key, bool required, std::string *out) {
    // When an optional key is absent or null, `*out` is left alone, so the caller's initial value
    // stands.
    auto it = object.find(key);
    // Null counts as absent only for an optional key. A required key that is null goes on to the
    // next test and is refused as not being a text.
    if (it == object.end() || (!required && it->is_null()))
        return required ? std::string("\"") + key + "\" is missing" : "";
    if (!it->is_string()) return std::string("\"") + key + "\" must be a text";
    *out = it->get<std::string>();
    return "";
}

// `*system` is filled once all the keys have been read with the right types, and before the fields
// are checked. The caller relies on this: an empty node after a failure means that the name is not
// known yet.
std::string readSystem(const json &entry, zclsrv::ManagedSystem *system) {
    if (!entry.is_object()) return "it is not an object";
    // "kind" is let through but not read, since the kind that is shown is worked out from the
    // product. A key added here must also be added to the message below.
    static const std::set<std::string> known = {"node",    "product", "kind",    "host",
                                                "address", "online",  "version", "thruNode"};
    // Comes before the required keys, so a misspelt "node" is reported as an unknown key and not
    // as a missing one.
    for (auto it = entry.begin(); it != entry.end(); ++it)
        if (!known.count(it.key()))
            return "unknown key \"" + zcltext::shortened(it.key()) +
                   "\" (known: node, product, kind, host, address, online, version, thruNode)";
    std::string node, product, host, address, version, thru, why;
    for (const auto &field : {std::make_pair("node", &node), std::make_pair("product", &product)})
        if (!(why = readText(entry, field.first, true, field.second)).empty()) return why;
    for (const auto &field :
         {std::make_pair("host", &host), std::make_pair("address", &address),
          std::make_pair("version", &version), std::make_pair("thruNode", &thru)})
        if (!(why = readText(entry, field.first, false, field.second)).empty()) return why;
    // Covers an absent, a null and an empty host alike. It has to follow the reading of "node",
    // from which the host is derived.
    if (host.empty()) host = defaultHost(node);
    bool online = true;
    // Absent means online. Unlike the optional texts, an explicit null is refused here, because it
    // is not a boolean.
    if (entry.contains("online")) {
        if (!entry["online"].is_boolean()) return "\"online\" must be true or false";
        online = entry["online"].get<bool>();
    }
    *system = makeSystem(node, product, host, address, online, version, thru);
    return checkSystem(*system, host, address);
}

// The first key given twice in one object of a JSON text, found by one pass of events
// (a callback of the DOM parser would cost time growing with the square of the systems).
class DuplicateKeys : public nlohmann::json_sax<json> {
public:
    const std::string &twice() const { return twice_; }

    // Values have no bearing on repeated keys, so these events just return true, which tells the
    // parser to go on.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override {
        // Each object starts with an empty set, so the same key in a nested or neighbouring object
        // is no repeat: {"a": {"a": 1}} passes, while {"a": 1, "a": 2} is noted.
        open_.emplace_back();
        return true;
    }
    bool key(string_t &name) override {
        // insert() reports false in `second` when the name is already in the set of the innermost
        // open object. Testing twice_ keeps the first repeat when more follow. The parse goes on,
        // so that a syntax error further down is still found.
        if (!open_.empty() && !open_.back().insert(name).second && twice_.empty()) twice_ = name;
        return true;
    }
    bool end_object() override {
        // Brings the enclosing object's set back to the top, so its remaining keys are compared
        // with its earlier ones.
        if (!open_.empty()) open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &) override {
        // Ends the parse and makes sax_parse return false, which parseStrictly reports as invalid
        // JSON.
        return false;
    }

private:
    // A stack with one set of keys for each object that is open at the moment, the innermost last.
    std::vector<std::set<std::string>> open_;
    std::string twice_;
};

// Parses JSON text into `*document`; "" or why not. A key given twice in one object is
// refused (the parser would keep the last one silently).
std::string parseStrictly(const std::string &text, json *document) {
    // Goes over the text twice: first for events, to find repeated keys, then to build the
    // document. The event pass is needed because the finished document no longer shows that a key
    // was repeated.
    DuplicateKeys keys;
    if (!json::sax_parse(text, &keys)) return "it is not valid JSON";
    *document = json::parse(text, nullptr, false);
    // With exceptions turned off in the call above, the parser signals a failure by a discarded
    // value instead of throwing.
    if (document->is_discarded()) return "it is not valid JSON";
    if (!keys.twice().empty())
        return "the key \"" + zcltext::shortened(keys.twice()) + "\" is given twice in one object";
    return "";
}

// Parses and checks a whole topology; "" or the first problem, naming where it is.
std::string readTopology(const std::string &text, Topology *topology) {
    json document;
    const std::string invalid = parseStrictly(text, &document);
    if (!invalid.empty()) return invalid;
    // Points at the array to read, so that a bare array and one under "systems" share the loop
    // below. `document` owns it and must outlive the pointer.
    const json *systems = &document;
    if (document.is_object()) {
        // All top-level keys are checked before any content, so an unknown key is reported ahead
        // of a bad user or system.
        for (auto it = document.begin(); it != document.end(); ++it)
            if (it.key() != "systems" && it.key() != "users")
                return "unknown key \"" + zcltext::shortened(it.key()) +
                       "\" (known: systems, users)";
        if (!document.contains("systems")) return "\"systems\" is missing";
        systems = &document["systems"];
        // The users are read before the systems; in a file with faults in both, the bad user is
        // the one reported.
        if (document.contains("users")) {
            const json &users = document["users"];
            if (!users.is_array()) return "\"users\" must be an array of login names";
            for (const json &user : users) {
                if (!user.is_string()) return "\"users\" must be an array of login names";
                const std::string name = user.get<std::string>();
                const std::string why = checkUser(name);
                if (!why.empty())
                    return "user '" + zcltext::shortened(name) + "' is not valid: " + why;
                topology->users.push_back(name);
            }
        }
    }
    // Also catches a document that is neither an object nor an array: the text 5 skips the block
    // above and ends here.
    if (!systems->is_array()) return "\"systems\" must be an array";
    // Names already read from this file. Whether the store knows them is not asked here; that
    // shows when they are added.
    std::set<std::string> seen;
    for (std::size_t i = 0; i < systems->size(); ++i) {
        zclsrv::ManagedSystem system;
        const std::string why = readSystem((*systems)[i], &system);
        // Counts from 1 for the reader: a fault in the third entry starts with "system 3
        // (db1:UD)", or just "system 3" if the entry failed before its node was set.
        const std::string where =
            "system " + std::to_string(i + 1) +
            (system.node.empty() ? "" : " (" + zcltext::shortened(system.node) + ")");
        if (!why.empty()) return where + ": " + why;
        // Tested after the fields, so only valid names enter the set, and it is the second of two
        // equal names that is reported.
        if (!seen.insert(system.node).second) return where + ": named twice";
        topology->systems.push_back(system);
    }
    return "";
}

// Reads `file` ("-": standard input) into `*text`; "" or why it cannot be read.
std::string readInput(const std::string &file, std::string *text) {
    // Standard input skips the file checks below, so piped data can be imported by giving "-".
    if (file == "-") {
        *text = std::string(std::istreambuf_iterator<char>(std::cin), {});
        return std::cin.bad() ? "standard input cannot be read" : "";
    }
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) return std::strerror(errno);
    // Refuses directories, devices and named pipes before opening; opening a pipe without a writer
    // would block the command.
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::strerror(errno);
    std::ostringstream content;
    // An empty file inserts nothing, which sets the fail state of `content` and not the bad state
    // of `in`. The text stays empty and is later refused as invalid JSON.
    content << in.rdbuf();
    *text = content.str();
    return in.bad() ? "reading it failed" : "";
}

// Reads and checks the whole file before it opens the store, so a fault anywhere in it ends the
// command with nothing added. Such faults give kExitUsage, while a conflict with the systems in
// the store gives kExitRefused.
int systemImport(const std::string &command, const Args &args) {
    Options options(command);
    const int early = prepare(options, args, 1, "the topology file (FILE)");
    if (early >= 0) return early;
    const std::string file = options.positional()[0];
    std::string text;
    const std::string unreadable = readInput(file, &text);
    if (!unreadable.empty()) {
        std::fprintf(stderr, "%s: cannot read '%s': %s. Nothing was imported.\n", command.c_str(),
                     zcltext::shortened(file).c_str(), unreadable.c_str());
        return kExitUsage;
    }
    Topology topology;
    std::string why = readTopology(text, &topology);
    if (!why.empty()) {
        std::fprintf(stderr, "%s: %s: %s. Nothing was imported.\n", command.c_str(),
                     zcltext::shortened(file).c_str(), why.c_str());
        return kExitUsage;
    }

    std::unique_ptr<zclsrv::Store> store;
    const int refused = openAs(command, zclsrv::Access::kCreate, zclsrv::Role::kAdmin, &store);
    if (refused >= 0) return refused;
    // Systems and users go to the store in one call, not one by one, and the messages for a
    // failure rest on nothing of the file having been stored by then.
    if (!store->addSystems(topology.systems, topology.users, &why)) {
        const int taken = refuseAdditions(command, *store, topology.systems,
                                          "Nothing was imported; mend " + file + " and retry.");
        return taken >= 0 ? taken
                          : cannot(command, "import " + file, why + ". Nothing was imported");
    }
    // Written only once the store has accepted the whole import, so no line speaks of an addition
    // that was then refused.
    for (const auto &system : topology.systems) note("Added " + describe(system));
    for (const auto &user : topology.users) note("Granted " + user + " the operator role");
    note("Imported " + std::to_string(topology.systems.size()) + " managed systems from " +
         printable(file) + ".");
    // Built even when the file names no users; the report then gets an empty array.
    json users = json::array();
    for (const auto &user : topology.users) users.push_back(userToJson(user, "operator"));
    return reportChange(options, "import", topology.systems, users);
}

// Maps the word after "zcl system" to its handler; runGroup gets this table from runSystem, so a
// new subcommand has to be entered here to be reached.
const Subcommand kSubcommands[] = {
    {"list", systemList},     {"show", systemShow},     {"add", systemAdd},
    {"remove", systemRemove}, {"online", systemOnline}, {"offline", systemOffline},
    {"set", systemSet},       {"import", systemImport},
};

}  // namespace

int runSystem(const Args &args) { return runGroup("system", kSubcommands, args); }

}  // namespace zcltool
