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

#include "admin.h"
#include "answer.h"
#include "group.h"
#include "table.h"
#include "tool.h"
#include "topology.h"
#include "zclprintable.h"
#include "zclrules.h"

namespace zcltool {
namespace {

using nlohmann::json;

// Only the exact text "Y" counts as online; "N", an empty field or other text reads as "no".
// describe() and writeSystem test the same way, so the table, the notes and the JSON agree.
const char *yesNo(const std::string &online) { return online == "Y" ? "yes" : "no"; }

// "db1:UD (product UD, agent) on host db1, online"
std::string describe(const zclsrv::ManagedSystem &system) {
    return system.node + " (product " + system.product + ", " + productKind(system.product) +
           ") on host " + hostOf(system) + ", " + (system.online == "Y" ? "online" : "offline");
}

// The operator's message for `refusal` on stderr, ending with `nothing` ("Nothing was
// added."): a name registered already (with other fields), or kept for a removed system's
// history of another product, or a --thru that names no management server registered or
// added with it. -1 when there is no refusal (the store failed), else kExitRefused.
int refuse(const std::string &command, const zclsrv::Store &store,
           const zclsrv::ImportRefusal &refusal, const std::string &nothing) {
    using Reason = zclsrv::ImportRefusal::Reason;
    const std::string node = "'" + refusal.node + "'";
    std::string why;
    switch (refusal.reason) {
        // Returns before anything is printed, so the caller can put its own message, through
        // cannot(), in place of this one.
        case Reason::kNone:
            return -1;
        case Reason::kRegistered:
            // The differing fields are named only when there are some; with an empty `difference`
            // the sentence ends after the store's path.
            why = "the managed system " + node + " is already in the store " + store.path() +
                  (refusal.difference.empty() ? "" : ", with other fields: " + refusal.difference);
            break;
        case Reason::kRemoved:
            why = "the managed system " + node + " was removed and its history kept for product " +
                  refusal.keptProduct + "; register it as " + refusal.keptProduct +
                  " to go on with that history, or delete it first with 'zcl system remove " +
                  refusal.node + " --purge'";
            break;
        case Reason::kThruUnknown:
        case Reason::kThruNotServer:
            // Both reasons share one sentence and differ only in the middle: a route that exists
            // but has the wrong product names that product, an unknown one is "not registered".
            why = node + " is reached through '" + refusal.thruNode + "', which is " +
                  (refusal.reason == Reason::kThruNotServer
                       ? "not a management server (product " + refusal.thruProduct + ")"
                       : std::string("not registered")) +
                  "; --thru names a registered management server (zcl system list)";
            break;
    }
    // `why` carries no full stop of its own, since the format adds it; `nothing` must be a whole
    // sentence with its own.
    std::fprintf(stderr, "%s: %s. %s\n", command.c_str(), why.c_str(), nothing.c_str());
    return kExitRefused;
}

// Everything that can be judged from the command line is checked before the store is opened, so a
// usage error never gets as far as openAs(). The store then has the last word: a name already
// taken shows up as a failed addSystem, not as a check made beforehand.
int systemAdd(const std::string &command, const Args &args) {
    Options options(command);
    const int early = prepare(options, args, 1, "the managed system name (NODE)");
    if (early >= 0) return early;
    if (!options.has("product")) return options.fail("--product CODE is required");
    if (options.has("online") && options.has("offline"))
        return options.fail("give either --online or --offline, not both");

    const std::string node = options.positional()[0];
    // Without --host the host comes from the node name: "db1:UD" gives "db1". An explicit --host
    // replaces it even when the two differ.
    const std::string host = options.value("host", defaultHost(node));
    const std::string address = options.value("address");
    // Only --offline changes the online state. A system is online by default, so --online merely
    // states that default.
    const zclsrv::ManagedSystem system =
        makeSystem(node, options.value("product"), host, address, !options.has("offline"),
                   options.value("version"), options.value("thru"));
    std::string why = checkSystem(system, host, address);
    if (!why.empty()) {
        // The hint is added only when the user gave no --host, NODE itself passes its check and
        // the host derived from it does not. Otherwise the message would complain about a host
        // name the user never typed.
        if (!options.has("host") && checkNode(node).empty() && !checkHost(host).empty())
            why += " (it is taken from NODE; give --host NAME)";
        return options.fail(why);
    }

    std::unique_ptr<zclsrv::Store> store;
    const int refused = openAs(command, zclsrv::Access::kCreate, zclsrv::Role::kAdmin, &store);
    if (refused >= 0) return refused;
    // Asked before the add, because the note below speaks of the state the store was in before
    // this command.
    const bool removedBefore = store->findRemoved(node).has_value();
    if (!store->addSystem(system, &why)) {
        // addSystem gives only a text, so the reason is worked out afterwards from the store and
        // the same system. When refusalOf finds none, refuse() answers -1 and the store's own text
        // in `why` is reported instead.
        const int taken =
            refuse(command, *store, zclsrv::refusalOf(*store, {system}), "Nothing was added.");
        return taken >= 0 ? taken : cannot(command, "add '" + node + "'", why);
    }
    note("Added managed system " + describe(system) + "." +
         (removedBefore ? " Its configuration history, kept since its removal, goes on." : ""));
    return reportChange(options, "add", {system});
}

// The cells of `system` in the list's columns, as views of its fields and constants.
void listCells(const zclsrv::ManagedSystem &system, std::vector<std::string_view> *cells) {
    // The cells are views into `system`, so they must be used while that record is unchanged and
    // alive. systemList hands them to the table inside the same callback for this reason.
    std::vector<std::string_view> &row = *cells;
    // Eight cells, one for each heading in systemList; a column added in one place needs its
    // partner in the other. After the first row the vector keeps its size and is only overwritten.
    row.resize(8);
    row[0] = system.node;
    row[1] = system.product;
    row[2] = productKind(system.product);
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
    // No positional argument is accepted, so the text that would describe one is empty.
    const int early = prepareWithStore(options, args, 0, "", zclsrv::Access::kRead, &store);
    if (early >= 0) return early;

    if (options.has("json")) {
        JsonWriter out(stdout);
        out.beginArray();
        // The callback answers true to ask for the next system, so a false result from
        // forEachSystem means the reading stopped early and not that this code ended it.
        const bool whole = store->forEachSystem([&](const zclsrv::ManagedSystem &system) {
            writeSystem(out, system);
            return true;
        });
        // Records may already be on standard output here. The array is deliberately left without
        // endArray(), so that a partial listing is not closed as if it were complete; the exit
        // status and stderr tell the rest.
        if (!whole) return readCutShort(command, "list the systems");
        out.endArray();
        return kExitOk;
    }
    SpooledTable table({"NODE", "PRODUCT", "KIND", "HOST", "ADDRESS", "ONLINE", "VERSION", "THRU"});
    std::vector<std::string_view> cells;
    const bool whole = store->forEachSystem([&](const zclsrv::ManagedSystem &system) {
        listCells(system, &cells);
        table.add(cells);
        return true;
    });
    // Tested before the table is looked at: rows gathered from a broken read are not printed, and
    // an empty table is not mistaken for an empty store.
    if (!whole) return readCutShort(command, "list the systems");
    // An empty store is a normal result with kExitOk. The JSON branch gives an empty array for it
    // instead of this hint.
    if (table.empty()) {
        std::printf(
            "No managed systems in the store %s.\nAdd them with 'zcl system add' or "
            "'zcl system import'.\n",
            store->path().c_str());
        return kExitOk;
    }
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
    // A missing system ends the command here, so `system` can be dereferenced freely below. A
    // removed system is not looked up, unlike in 'zcl config show'.
    if (!system) return noSuchSystem(command, node, *store);
    const auto config = store->currentConfig(node);
    const std::vector<zclsrv::ClearedRoute> routes = store->clearedRoutes(node);

    if (options.has("json")) {
        json document = systemToJson(*system);
        document["kind"] = productKind(system->product);
        // The key is present in either case: a summary of the current version without its entries,
        // or null when no configuration has been applied.
        document["configuration"] = config ? json{{"version", config->version},
                                                  {"time", config->time},
                                                  {"user", config->user},
                                                  {"kind", config->kind}}
                                           : json(nullptr);
        // Set to an array before the loop, so that a system with no cleared route shows [] and not
        // a missing key.
        document["clearedRoutes"] = json::array();
        for (const zclsrv::ClearedRoute &route : routes)
            document["clearedRoutes"].push_back(
                {{"thruNode", route.thruNode}, {"time", route.time}, {"user", route.user}});
        // The agent state is looked up by host name, not by node, so the host is taken out of the
        // system's address field first.
        addAgentState(document, *store, hostOf(*system));
        printJson(document);
        return kExitOk;
    }
    std::string address, host;
    splitHostAddr(system->hostAddr, &address, &host);
    const std::string configuration = config
                                          ? "version " + std::to_string(config->version) +
                                                ", applied " + config->time + " by " + config->user
                                          : "none applied yet";
    // A list of pairs and not a map: the order here is the order handed to renderFields, and
    // "Route cleared" may occur several times, once for each route.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"Node", system->node},
        {"Product", system->product + " (" + productKind(system->product) + ")"},
        {"Host", host},
        {"Address", address},
        {"Online", yesNo(system->online)},
        {"Version", system->version},
        {"Thru node", system->thruNode},
        {"Configuration", configuration}};
    for (const zclsrv::ClearedRoute &route : routes)
        fields.emplace_back("Route cleared", clearedRouteText(route));
    std::fputs(renderFields(fields).c_str(), stdout);
    return kExitOk;
}

// Finds `node` first, so that a missing system gets its own message and status.
template <class Change>
int changeSystem(const Options &options, const std::string &node, Change change, const char *action,
                 const char *done) {
    // The shared course of a change to one registered system: open for writing as an admin, find
    // the node, run `change`, then note and report. `change` takes the store and a place for the
    // reason, and answers false when it fails. `action` goes into the JSON, `done` completes the
    // sentence that starts with the node.
    const std::string &command = options.command();
    std::unique_ptr<zclsrv::Store> store;
    const int refused = openAs(command, zclsrv::Access::kWrite, zclsrv::Role::kAdmin, &store);
    if (refused >= 0) return refused;
    if (!store->findSystem(node)) return noSuchSystem(command, node, *store);
    std::string why;
    if (!change(*store, &why)) return cannot(command, "change '" + node + "'", why);
    note(node + " " + done + ".");
    // Read again, so that the report shows the record as the store now holds it. If the system is
    // gone by then, the report has an empty list and the command still succeeds.
    const std::optional<zclsrv::ManagedSystem> after = store->findSystem(node);
    return reportChange(
        options, action,
        after ? std::vector<zclsrv::ManagedSystem>{*after} : std::vector<zclsrv::ManagedSystem>{});
}

// "a, b and c"
std::string listed(const std::vector<std::string> &names) {
    std::string text;
    // The test for the first name comes before the one for the last, so a single name gets no
    // separator: {"a"} gives "a", {"a", "b"} gives "a and b", and {"a", "b", "c"} gives "a, b and
    // c". An empty list gives "".
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

// The systems reached through a system to remove stop it, unless --detach-dependents
// clears their route; the question names them.
int systemRemove(const std::string &command, const Args &args) {
    Options options(command);
    const int early = prepare(options, args, 1, "the managed system name (NODE)");
    if (early >= 0) return early;
    const std::string node = options.positional()[0];
    const bool purge = options.has("purge"), detach = options.has("detach-dependents");
    std::unique_ptr<zclsrv::Store> store;
    const int refused = openAs(command, zclsrv::Access::kWrite, zclsrv::Role::kAdmin, &store);
    if (refused >= 0) return refused;
    // A copy taken before the removal, because the report at the end needs the record when the
    // store no longer has it.
    const std::optional<zclsrv::ManagedSystem> before = store->findSystem(node);
    const bool registered = before.has_value();
    // A node that is not registered is accepted in one case only: --purge is given and a removed
    // system of that name still has its history kept.
    if (!registered && !(purge && store->findRemoved(node)))
        return noSuchSystem(command, node, *store);
    // Only a registered system is asked for dependants; when just a kept history is purged the
    // list stays empty, and the refusal, the question and the notes skip that part.
    const std::vector<std::string> dependants =
        registered ? store->routedThrough(node) : std::vector<std::string>{};
    // Refused before the question is asked, so --force does not get past it; only
    // --detach-dependents does.
    if (!dependants.empty() && !detach) {
        std::fprintf(stderr,
                     "%s: other systems are reached through '%s' (%s); remove them first, or "
                     "give --detach-dependents to clear their route. Nothing was removed.\n",
                     command.c_str(), node.c_str(), listed(dependants).c_str());
        return kExitRefused;
    }
    const std::size_t versions = store->history(node).size();
    // The question is put together from what will happen. For db1:UD with 3 versions, no
    // dependants and no --purge it reads "Remove the managed system db1:UD (its 3 configuration
    // versions are kept)? Enter Y or N: ".
    const std::string question =
        std::string(registered ? "Remove the managed system " + node
                               : "Purge the kept history of " + node) +
        (purge ? " and delete its " + std::to_string(versions) + " configuration versions"
               : " (its " + std::to_string(versions) + " configuration versions are kept)") +
        (dependants.empty()
             ? ""
             : ", and clear the route of " + listed(dependants) + ", reached through it") +
        "? Enter Y or N: ";
    if (!askFirst(question, options.has("force"))) return declined(command);
    std::string why;
    // `detach` is passed on as well, so clearing the routes is part of the same store operation as
    // the removal and not a second step here.
    if (!store->removeSystem(node, purge, detach, &why))
        return cannot(command, "remove '" + node + "'", why);
    if (purge)
        note(node + " was removed from the store, with its configuration history.");
    else
        note(node + " was removed from the store; 'zcl config history " + node +
             "' still shows its history ('--purge' deletes it).");
    if (!dependants.empty())
        note("The route of " + listed(dependants) + " through " + node +
             " was cleared; 'zcl system show' shows it.");
    // The removed system as it was, then those it was the route of as they are now.
    std::vector<zclsrv::ManagedSystem> changed;
    // Empty when only a kept history was purged, as no registered record existed; the report then
    // lists no systems.
    if (before) changed.push_back(*before);
    for (const std::string &name : dependants)
        if (const std::optional<zclsrv::ManagedSystem> now = store->findSystem(name))
            changed.push_back(*now);
    return reportChange(options, purge ? "purge" : "remove", changed);
}

int setOnline(const Options &options, const std::string &node, bool online) {
    // The lambda holds references to `node` and `online`. That works because changeSystem calls it
    // before returning and does not keep it.
    return changeSystem(
        options, node,
        [&](zclsrv::Store &store, std::string *why) {
            return store.setOnline(node, online ? "Y" : "N", why);
        },
        online ? "online" : "offline", online ? "is now online" : "is now offline");
}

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
    // Equal answers mean both options or neither: true == true and false == false are each
    // refused. Past this line exactly one is given, so --online alone decides the new state.
    if (options.has("online") == options.has("offline"))
        return options.fail("give exactly one of --online and --offline");
    return setOnline(options, options.positional()[0], options.has("online"));
}

// ---- import -------------------------------------------------------------------------------

// Opens `file` ("-": standard input) for reading into `*named`; "" or why it cannot be read.
std::string openInput(const std::string &file, std::ifstream *named) {
    // Nothing is opened for "-": `*named` stays closed and systemImport reads standardInput()
    // instead.
    if (file == "-") return "";
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) return std::strerror(errno);
    // stat follows symbolic links, so a link to a regular file passes, while a directory or a pipe
    // is turned away before the open; opening a pipe could wait for a writer.
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    named->open(file, std::ios::binary);
    return *named ? "" : std::strerror(errno);
}

// Adds the systems of a topology file to the store as the file is read, in one import. The
// store is opened at the first system, or at the end for a file of none.
class ImportSink : public TopologySink {
public:
    // `options` is kept as a reference, so the caller's Options must outlive the sink; the file
    // name is the sink's own copy and is used in messages only.
    ImportSink(const Options &options, std::string file)
        : options_(options), file_(std::move(file)) {}

    // The returned text is a complaint about the file itself, such as a name given twice. Store
    // trouble is answered with "" and remembered in refused_ or failed_ instead; later systems are
    // then skipped and the error is told once at the end.
    std::string system(const zclsrv::ManagedSystem &system) override {
        if (!ready()) return "";
        const zclsrv::SystemImport::Outcome outcome = import_->add(system, &why_);
        if (outcome == zclsrv::SystemImport::Outcome::kNamedTwice) return "named twice";
        // A plain assignment cannot wipe out an earlier failure, because ready() has already
        // returned false when failed_ was set.
        failed_ = outcome == zclsrv::SystemImport::Outcome::kFailed;
        return "";
    }
    // The name is noted before the grant is tried. If the grant fails, finish() returns before it
    // reads users_, so no grant is announced that did not happen.
    void user(const std::string &name) override {
        users_.push_back(name);
        if (ready() && !import_->grant(name, &why_)) failed_ = true;
    }
    // The exit status when the store could not be opened for the import (its message on
    // stderr), else -1.
    int refused() const { return refused_; }
    // Stores what the file held and reports it; the exit status.
    int finish();

private:
    // Opens the store and begins the import when that is not done yet; true to go on.
    bool ready();
    void report(const zclsrv::ManagedSystem &system);
    // The --json document, begun at the first system handed back or at the end.
    JsonWriter &document();

    const Options &options_;
    std::string file_;
    // import_ is made by store_ and declared after it, so it is destroyed first, while the store
    // still exists.
    std::unique_ptr<zclsrv::Store> store_;
    std::unique_ptr<zclsrv::SystemImport> import_;
    // opened_ says that opening was tried, not that it worked; the outcome is in refused_ and
    // failed_.
    bool opened_ = false, failed_ = false;
    int refused_ = -1;
    // The latest reason from beginning, adding, granting or committing. After a failure ready()
    // stops further adds and grants, so the text stays until finish() reports it.
    std::string why_;
    std::vector<std::string> users_;
    // Counts the systems the commit hands back, not those read from the file; the unchanged ones
    // are counted by the import itself.
    std::size_t added_ = 0;
    std::unique_ptr<JsonWriter> json_;
};

bool ImportSink::ready() {
    if (!opened_) {
        // Set before the attempt, so a store that could not be opened is not tried again for each
        // further system, and its message appears once.
        opened_ = true;
        refused_ =
            openAs(options_.command(), zclsrv::Access::kCreate, zclsrv::Role::kAdmin, &store_);
        if (refused_ < 0) {
            // A null import counts as a failure with its reason in why_. The store is open in that
            // case, so refused_ stays -1 and finish() words the message.
            import_ = store_->beginImport(&why_);
            failed_ = !import_;
        }
    }
    return refused_ < 0 && !failed_;
}

// The document is the one reportChange prints, written a system at a time.
JsonWriter &ImportSink::document() {
    // Leaves the "systems" array open for report() to fill; finish() closes it and adds the
    // remaining keys. Starting this late keeps standard output empty when the import fails before
    // any system is handed back.
    if (!json_) {
        json_ = std::make_unique<JsonWriter>(stdout);
        json_->beginObject();
        json_->field("action", "import");
        json_->key("systems");
        json_->beginArray();
    }
    return *json_;
}

// Each system as it is handed back: its note, or its record in the --json document.
void ImportSink::report(const zclsrv::ManagedSystem &system) {
    if (options_.has("json"))
        writeSystem(document(), system);
    else
        note("Added " + describe(system));
    ++added_;
}

int ImportSink::finish() {
    const std::string &command = options_.command();
    const std::string nothing = "Nothing was imported";
    // For a file that named no system and no user this call is the first, and opens the store.
    // Otherwise it only answers whether an earlier step failed.
    if (!ready()) {
        if (refused_ >= 0) return refused_;
        return cannot(command, "import " + file_, why_ + ". " + nothing);
    }
    // Cleared because text still in why_ after a successful commit is passed on as a complaint
    // below; an older text must not be taken for one.
    why_.clear();
    if (!import_->commit([this](const zclsrv::ManagedSystem &s) { report(s); }, &why_)) {
        // A refusal names the file to mend, since its cause lies in the topology; for other
        // failures refuse() gives -1 and the store's reason is shown.
        const int taken = refuse(command, *store_, import_->refusal(),
                                 nothing + "; mend " + file_ + " and retry.");
        return taken >= 0 ? taken : cannot(command, "import " + file_, why_ + ". " + nothing);
    }
    // The commit succeeded yet left a text: it is passed on, but the exit status stays kExitOk.
    if (!why_.empty()) complain(why_);
    for (const auto &user : users_) note("Granted " + user + " the operator role");
    const std::size_t unchanged = import_->unchanged();
    // With 3 systems handed back and 2 already there the note reads "Imported 3 managed systems
    // from FILE; 2 unchanged (registered already with the same fields)."; with none unchanged that
    // part is dropped.
    note("Imported " + std::to_string(added_) + " managed systems from " + printable(file_) +
         (unchanged ? "; " + std::to_string(unchanged) +
                          " unchanged (registered already with the same fields)"
                    : "") +
         ".");
    if (options_.has("json")) {
        // Goes through document() and not json_, because a commit that handed back no system has
        // not begun the document yet; the result then has an empty "systems" array.
        JsonWriter &out = document();
        out.endArray();
        out.field("unchanged", static_cast<long long>(unchanged));
        out.key("users");
        out.beginArray();
        for (const auto &user : users_) {
            out.beginObject();
            out.field("name", user);
            out.field("role", "operator");
            out.endObject();
        }
        out.endArray();
        out.endObject();
        out.flush();
    }
    return kExitOk;
}

int systemImport(const std::string &command, const Args &args) {
    Options options(command);
    const int early = prepare(options, args, 1, "the topology file (FILE)");
    if (early >= 0) return early;
    const std::string file = options.positional()[0];
    auto unreadable = [&](const std::string &why) {
        std::fprintf(stderr, "%s: cannot read '%s': %s. Nothing was imported.\n", command.c_str(),
                     zcltext::shortened(file).c_str(), why.c_str());
        return kExitUsage;
    };
    std::ifstream named;
    const std::string closed = openInput(file, &named);
    if (!closed.empty()) return unreadable(closed);
    // `in` refers to the stream and owns nothing, so `named` is declared in this scope and stays
    // open through the reading.
    std::istream &in = file == "-" ? standardInput() : named;

    ImportSink sink(options, file);
    const std::string why = readTopology(in, sink);
    // Tested first, since a read that breaks off can also leave the parser with a complaint about
    // the text; the failed read is the real cause and is the one reported.
    if (in.bad())
        return unreadable(file == "-" ? "standard input cannot be read" : "reading it failed");
    // openAs has already printed its message, so only the status is passed on. It comes before the
    // parser's complaint, so that one run does not report two errors.
    if (sink.refused() >= 0) return sink.refused();
    // Systems before the faulty place may already have been handed to the import, but without
    // finish() there is no commit, and so none of them is reported as added.
    if (!why.empty()) {
        std::fprintf(stderr, "%s: %s: %s. Nothing was imported.\n", command.c_str(),
                     zcltext::shortened(file).c_str(), why.c_str());
        return kExitUsage;
    }
    return sink.finish();
}

const Subcommand kSubcommands[] = {
    {"list", systemList},     {"show", systemShow},     {"add", systemAdd},
    {"remove", systemRemove}, {"online", systemOnline}, {"offline", systemOffline},
    {"set", systemSet},       {"import", systemImport},
};

}  // namespace

int runSystem(const Args &args) { return runGroup("system", kSubcommands, args); }

}  // namespace zcltool
