// adminconfig.cpp - "zcl config": the configurations applied to a managed system.
//
//   zcl config show db1:UD [--json]       the current version, entry by entry
//   zcl config history db1:UD [--json]    every version with its time and user
//
// Password values are stored as the command sent them, encrypted. Every value whose
// entry name is password-like (zclrules.h) is shown as "***", in tables and JSON alike.
#include <cstdio>
#include <cstring>

#include "admin.h"
#include "group.h"
#include "table.h"
#include "tool.h"
#include "zclrules.h"

namespace zcltool {
namespace {

using nlohmann::json;

// How a stored entry value may be shown: masked where its name is password-like.
struct ShownValue {
    std::string text;
    // Worked out from the entry's name and the product, not from the text, so it still describes
    // the stored value after the mask has replaced it.
    bool encrypted = false;  // the stored text is encrypted
    bool masked = false;
};

// Decides by the entry's name alone what may be shown. An empty value returns first with both
// flags false, so a password that was never set shows as empty and not as the mask, which would
// suggest that one exists.
ShownValue showValue(const zclsrv::ConfigEntry &entry, const std::string &product) {
    ShownValue shown{entry.value};
    if (entry.value.empty()) return shown;
    // The two tests are independent: one says how the value is stored, the other whether it may be
    // shown, so an entry can have either flag without the other.
    shown.encrypted = zclrules::travelsEncrypted(entry.entry, product);
    shown.masked = zclrules::isPasswordLikeName(entry.entry);
    if (shown.masked) shown.text = zclrules::kMaskedValue;
    return shown;
}

// Gives one of two shapes by the version's kind: "tessel" has pgConfig, pgScript and restart,
// while other kinds have an "entries" array. Both subcommands use it; configShow adds the "node"
// key to the result itself.
json versionToJson(const zclsrv::ConfigVersion &version, const std::string &product) {
    json document{{"version", version.version},
                  {"time", version.time},
                  {"user", version.user},
                  {"kind", version.kind}};
    if (version.kind == "tessel") {
        document["pgConfig"] = version.pgConfig;
        // Null marks a version without a script, which a reader can then tell from one whose
        // script is an empty text.
        document["pgScript"] = version.hasScript ? json(version.pgScript) : json(nullptr);
        document["restart"] = version.restart;
        return document;
    }
    json entries = json::array();
    for (const auto &entry : version.entries) {
        // The row is built from the shown text, not from entry.value; a new field that carries the
        // value must go through showValue too.
        const ShownValue shown = showValue(entry, product);
        json row{{"instance", entry.instance},   {"section", entry.section},
                 {"entry", entry.entry},         {"value", shown.text},
                 {"encrypted", shown.encrypted}, {"masked", shown.masked}};
        entries.push_back(row);
    }
    document["entries"] = entries;
    return document;
}

// The table twin of versionToJson: it branches on the same kind and masks through the same
// showValue, so a change to what may be shown has to reach both.
std::string versionTable(const zclsrv::ConfigVersion &version, const std::string &product) {
    if (version.kind == "tessel") {
        Table table({"KEY", "VALUE"});
        table.add({zclrules::kTesselConfigKey, version.pgConfig});
        table.add({zclrules::kTesselScriptKey, version.hasScript ? version.pgScript : "(none)"});
        table.add({zclrules::kTesselRestartKey, version.restart});
        return table.render();
    }
    // A version without entries gets a line of its own in place of a table that has headings and
    // no rows.
    if (version.entries.empty()) return "(no entries)\n";
    Table table({"INSTANCE", "SECTION", "ENTRY", "VALUE"});
    for (const auto &entry : version.entries) {
        const ShownValue shown = showValue(entry, product);
        table.add({entry.instance, entry.section, entry.entry, shown.text});
    }
    return table.render();
}

// One line that says what a version changed, for the history table.
std::string summary(const zclsrv::ConfigVersion &version) {
    // PG.CONFIG and PG.RESTART are named for each tessel version, PG.SCRIPT just where the version
    // has one.
    if (version.kind == "tessel")
        return std::string("PG.CONFIG") + (version.hasScript ? ", PG.SCRIPT" : "") +
               ", PG.RESTART=" + version.restart;
    std::string instance;
    // The last entry with an instance decides the one that is named: instances "a", "" and "b" in
    // this order give "b".
    for (const auto &entry : version.entries)
        if (!entry.instance.empty()) instance = entry.instance;
    // Three entries with instance db2 give "3 entries, instance db2"; one entry without an
    // instance gives "1 entry".
    const std::size_t count = version.entries.size();
    return std::to_string(count) + (count == 1 ? " entry" : " entries") +
           (instance.empty() ? "" : ", instance " + instance);
}

// Shared start of both subcommands: options, the store and the system.
struct Target {
    // Owned here, so the store stays open for as long as the subcommand's Target lives.
    std::unique_ptr<zclsrv::Store> store;
    zclsrv::ManagedSystem system;
    bool json = false;
};

// Returns -1 when the subcommand may go on; a result of zero or more is an exit status that the
// caller returns at once. `*target` is completely filled only in the first case, as an unknown
// system leaves `system` at its defaults.
int openTarget(const std::string &command, const Args &args, Target *target) {
    Options options(command, {{"json", 0, false}});
    const int early = prepareWithStore(options, args, 1, "the managed system name (NODE)",
                                       zclsrv::Access::kRead, &target->store);
    if (early >= 0) return early;
    target->json = options.has("json");
    const std::string node = options.positional()[0];
    const auto system = target->store->findSystem(node);
    if (!system) return noSuchSystem(command, node, *target->store);
    target->system = *system;
    return -1;
}

// Having no configuration is an ordinary state of a known system, so the message goes to stdout
// and the status is success.
int noConfigurationYet(const Target &target) {
    std::printf("No configuration has been applied to %s yet.\n", target.system.node.c_str());
    return kExitOk;
}

int configShow(const std::string &command, const Args &args) {
    Target target;
    const int early = openTarget(command, args, &target);
    if (early >= 0) return early;
    const auto current = target.store->currentConfig(target.system.node);
    // The JSON branch comes before the check for a missing configuration, so that a script gets
    // the JSON value null and not the sentence meant for people.
    if (target.json) {
        if (!current) {
            printJson(nullptr);
            return kExitOk;
        }
        json document = versionToJson(*current, target.system.product);
        document["node"] = target.system.node;
        printJson(document);
        return kExitOk;
    }
    if (!current) return noConfigurationYet(target);
    std::printf("Configuration of %s, version %lld, applied %s by %s\n\n",
                target.system.node.c_str(), current->version, current->time.c_str(),
                current->user.c_str());
    std::fputs(versionTable(*current, target.system.product).c_str(), stdout);
    return kExitOk;
}

int configHistory(const std::string &command, const Args &args) {
    Target target;
    const int early = openTarget(command, args, &target);
    if (early >= 0) return early;
    const auto versions = target.store->history(target.system.node);
    // Without versions the loop adds nothing and an empty array is printed, where configShow
    // prints null.
    if (target.json) {
        json list = json::array();
        for (const auto &version : versions)
            list.push_back(versionToJson(version, target.system.product));
        printJson(list);
        return kExitOk;
    }
    if (versions.empty()) return noConfigurationYet(target);
    Table table({"VERSION", "TIME", "USER", "KIND", "CHANGES"});
    for (const auto &version : versions)
        table.add({std::to_string(version.version), version.time, version.user, version.kind,
                   summary(version)});
    std::fputs(table.render().c_str(), stdout);
    return kExitOk;
}

const Subcommand kSubcommands[] = {{"show", configShow}, {"history", configHistory}};

}  // namespace

int runConfig(const Args &args) { return runGroup("config", kSubcommands, args); }

}  // namespace zcltool
