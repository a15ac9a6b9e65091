// adminconfig.cpp - "zcl config": the configurations applied to a managed system.
//
//   zcl config show db1:UD [--version N] [--json]   a version, entry by entry
//   zcl config history db1:UD [--json]    every version: time, user, action, counts
//   zcl config diff db1:UD [V1 [V2]]      what changed between two versions
//   zcl config rollback db1:UD 2 [-f]     store version 2 again as the newest
//   zcl config unset db1:UD [--instance I] DB.Port ... [-f]
//
// Secret values are stored encrypted. Every value of a secret entry (a password-like
// name, or given as a secret: zclrules::isSecretEntry) is shown as "***", in tables and
// JSON alike.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin.h"
#include "answer.h"
#include "change.h"
#include "group.h"
#include "table.h"
#include "tool.h"
#include "zclrules.h"

namespace zcltool {
namespace {

using nlohmann::json;

// How a stored entry value may be shown: masked for a secret entry.
struct ShownValue {
    std::string text;
    bool encrypted = false;  // the stored text is encrypted
    bool masked = false;
};

ShownValue showValue(const zclsrv::ConfigEntry &entry, bool quoteBlanks) {
    ShownValue shown{
        shownValue(entry.section, entry.entry, entry.value, entry.secret, quoteBlanks)};
    shown.encrypted = entry.encrypted;
    shown.masked = zclrules::isSecretEntry(entry.section + "." + entry.entry, entry.secret);
    return shown;
}

// The JSON record of a version, made through `out` (jsonout.h), its keys in order:
// {"action", "added", "changed", "entries" (a "stream" version's), "kind", "pgConfig",
// "pgScript", "removed", "restart" (a "tessel" version's three), "source" (a rollback's),
// "time", "user", "version"}; an entry {"encrypted", "entry", "instance", "masked",
// "section", "value"}.
template <class Out>
void writeVersion(Out &out, const zclsrv::ConfigVersion &version) {
    const bool tessel = version.kind == "tessel";
    out.beginObject();
    out.field("action", version.action);
    out.field("added", version.added);
    out.field("changed", version.changed);
    if (!tessel) {
        out.key("entries");
        out.beginArray();
        for (const auto &entry : version.entries) {
            const ShownValue shown = showValue(entry, false);
            out.beginObject();
            out.field("encrypted", shown.encrypted);
            out.field("entry", entry.entry);
            out.field("instance", entry.instance);
            out.field("masked", shown.masked);
            out.field("section", entry.section);
            out.field("value", shown.text);
            out.endObject();
        }
        out.endArray();
    }
    out.field("kind", version.kind);
    if (tessel) {
        out.field("pgConfig", version.pgConfig);
        if (version.hasScript)
            out.field("pgScript", version.pgScript);
        else
            out.field("pgScript", nullptr);
    }
    out.field("removed", version.removed);
    if (tessel) out.field("restart", version.restart == "Y");
    if (version.action == "rollback") out.field("source", version.source);
    out.field("time", version.time);
    out.field("user", version.user);
    out.field("version", version.version);
    out.endObject();
}

json versionToJson(const zclsrv::ConfigVersion &version) {
    JsonBuilder builder;
    writeVersion(builder, version);
    return builder.document();
}

std::string versionTable(const zclsrv::ConfigVersion &version) {
    if (version.kind == "tessel") {
        Table table({"KEY", "VALUE"});
        table.add({zclrules::kTesselConfigKey, version.pgConfig});
        table.add({zclrules::kTesselScriptKey, version.hasScript ? version.pgScript : "(none)"});
        table.add({zclrules::kTesselRestartKey, version.restart});
        return table.render();
    }
    if (version.entries.empty()) return "(no entries)\n";
    Table table({"INSTANCE", "SECTION", "ENTRY", "VALUE"});
    for (const auto &entry : version.entries) {
        const ShownValue shown = showValue(entry, true);
        table.add({entry.instance, entry.section, entry.entry, shown.text});
    }
    return table.render();
}

// The entry total and what a version changed, for the history table.
std::string entryTotal(const zclsrv::ConfigVersion &version) {
    return std::to_string(version.kind == "tessel" ? (version.hasScript ? 3 : 2)
                                                   : version.entryCount());
}

std::string actionText(const zclsrv::ConfigVersion &version) {
    if (version.action == "rollback") return "rollback to " + std::to_string(version.source);
    return version.action;
}

// Shared start of the subcommands: options, the store and the system (registered, or
// removed with its history kept when `removedToo`).
struct Target {
    std::unique_ptr<zclsrv::Store> store;
    zclsrv::ManagedSystem system;
    std::optional<zclsrv::RemovedSystem> removed;
    Options options;
    bool json = false;
    explicit Target(const std::string &command) : options(command) {}
    const std::string &node() const { return system.node; }
};

// A change's --dry-run stores nothing: the store is opened read-only for it.
int openTarget(Target &target, const Args &args, std::size_t positional, bool removedToo,
               zclsrv::Access access) {
    const std::string &command = target.options.command();
    Options &options = target.options;
    if (!options.parse(args)) return options.fail();
    if (options.wantsHelp()) return runHelp(command.substr(command.find(' ') + 1));
    const std::size_t given = options.positional().size();
    if (given < 1 || given > positional) {
        options.expectPositional(given < 1 ? 1 : positional, "the managed system name (NODE)");
        return options.fail();
    }
    if (access == zclsrv::Access::kWrite && options.has("dry-run")) access = zclsrv::Access::kRead;
    int status = kExitToolFailure;
    target.store = openStore(command, access, &status);
    if (!target.store) return status;
    target.json = options.has("json");
    const std::string node = options.positional()[0];
    const auto system = target.store->findSystem(node);
    if (system) {
        target.system = *system;
        return -1;
    }
    target.removed = removedToo ? target.store->findRemoved(node) : std::nullopt;
    if (!target.removed) return noSuchSystem(command, node, *target.store);
    target.system.node = node;
    target.system.product = target.removed->product;
    return -1;
}

int noConfigurationYet(const Target &target) {
    std::printf("No configuration has been applied to %s yet.\n", target.node().c_str());
    return kExitOk;
}

void sayRemoved(const Target &target) {
    if (target.removed)
        std::printf("%s was removed from the store %s by %s; its history is kept.\n",
                    target.node().c_str(), target.removed->time.c_str(),
                    target.removed->user.c_str());
}

// The routes of the target that removals cleared, a line each.
void sayRoutesCleared(const Target &target) {
    for (const zclsrv::ClearedRoute &route : target.store->clearedRoutes(target.node()))
        std::printf("%s was reached %s; that route was cleared.\n", target.node().c_str(),
                    clearedRouteText(route).c_str());
}

// A version number among the positional arguments: >= 1, or 0 after a usage message.
long long versionNumber(Options &options, const std::string &text) {
    char *end = nullptr;
    errno = 0;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || number < 1 || text[0] == '+') {
        options.fail("the version '" + text + "' is not a version number (1, 2, ...)");
        return 0;
    }
    return number;
}

// The stored version `number` of the target, or none after a message (exit status 4).
std::optional<zclsrv::ConfigVersion> findVersion(const Target &target, long long number) {
    auto version = target.store->configVersion(target.node(), number);
    if (!version)
        std::fprintf(stderr,
                     "%s: %s has no configuration version %lld; 'zcl config history %s' lists "
                     "them.\n",
                     target.options.command().c_str(), target.node().c_str(), number,
                     target.node().c_str());
    return version;
}

int configShow(const std::string &command, const Args &args) {
    Target target(command);
    const int early = openTarget(target, args, 1, true, zclsrv::Access::kRead);
    if (early >= 0) return early;
    std::optional<zclsrv::ConfigVersion> shown;
    if (target.options.has("version")) {
        const long long number = versionNumber(target.options, target.options.value("version"));
        if (number == 0) return kExitUsage;
        shown = findVersion(target, number);
        if (!shown) return kExitNoSuchEntry;
    } else {
        shown = target.store->currentConfig(target.node());
    }
    if (target.json) {
        if (!shown) {
            printJson(nullptr);
            return kExitOk;
        }
        json document = versionToJson(*shown);
        document["node"] = target.node();
        document["systemRemoved"] = target.removed.has_value();
        printJson(document);
        return kExitOk;
    }
    sayRemoved(target);
    if (!shown) return noConfigurationYet(target);
    std::printf("Configuration of %s, version %lld (%s), applied %s by %s\n\n",
                target.node().c_str(), shown->version, actionText(*shown).c_str(),
                shown->time.c_str(), shown->user.c_str());
    std::fputs(versionTable(*shown).c_str(), stdout);
    return kExitOk;
}

// The history's row of `version`, into `*cells` (their storage reused).
void historyCells(const zclsrv::ConfigVersion &version, std::vector<std::string> *cells) {
    std::vector<std::string> &row = *cells;
    row.resize(7);
    row[0] = std::to_string(version.version);
    row[1] = version.time;
    row[2] = version.user;
    row[3] = actionText(version);
    row[4] = version.kind;
    row[5] = entryTotal(version);
    row[6] = countsText(version.added, version.changed, version.removed);
}

// The versions as they are read: the JSON array written as they come, or the table's rows
// (read without their entries) spooled until its columns are known.
int configHistory(const std::string &command, const Args &args) {
    Target target(command);
    const int early = openTarget(target, args, 1, true, zclsrv::Access::kRead);
    if (early >= 0) return early;
    zclsrv::Store &store = *target.store;
    if (target.json) {
        JsonWriter out(stdout);
        out.beginArray();
        const bool whole = store.forEachVersion(target.node(), zclsrv::VersionParts::kWhole,
                                                [&](const zclsrv::ConfigVersion &version) {
                                                    writeVersion(out, version);
                                                    return true;
                                                });
        if (!whole) return readCutShort(command, "show the history");
        out.endArray();
        return kExitOk;
    }
    SpooledTable table({"VERSION", "TIME", "USER", "ACTION", "KIND", "ENTRIES", "CHANGES"});
    std::vector<std::string> cells;
    const bool whole = store.forEachVersion(target.node(), zclsrv::VersionParts::kSummary,
                                            [&](const zclsrv::ConfigVersion &version) {
                                                historyCells(version, &cells);
                                                table.add(cells);
                                                return true;
                                            });
    if (!whole) return readCutShort(command, "show the history");
    sayRemoved(target);
    sayRoutesCleared(target);
    if (table.empty()) return noConfigurationYet(target);
    if (!table.print(stdout)) return cannot(command, "show the history", kSpoolFailed);
    std::printf(
        "CHANGES: entries added (+), changed (~) and removed (-) against the version "
        "before.\n");
    return kExitOk;
}

// zcl config diff NODE [V1 [V2]]: V1 to V2; default the last two versions, or V1 to the
// newest.
int configDiff(const std::string &command, const Args &args) {
    Target target(command);
    const int early = openTarget(target, args, 3, true, zclsrv::Access::kRead);
    if (early >= 0) return early;
    const auto &positional = target.options.positional();
    const auto versions = target.store->history(target.node());
    long long from = 0, to = versions.empty() ? 0 : versions.back().version;
    if (positional.size() > 1 && (from = versionNumber(target.options, positional[1])) == 0)
        return kExitUsage;
    if (positional.size() > 2 && (to = versionNumber(target.options, positional[2])) == 0)
        return kExitUsage;
    if (positional.size() == 1) from = to - 1;
    if (to == 0) return noConfigurationYet(target);
    std::optional<zclsrv::ConfigVersion> older;
    if (from > 0 && !(older = findVersion(target, from))) return kExitNoSuchEntry;
    const auto newer = findVersion(target, to);
    if (!newer) return kExitNoSuchEntry;
    const zclsrv::ConfigDiff diff = zclsrv::diffVersions(older ? &*older : nullptr, *newer);
    if (target.json) {
        json document = changeToJson(diff);
        document["node"] = target.node();
        document["from"] = from;
        document["to"] = to;
        printJson(document);
        return kExitOk;
    }
    std::printf("Changes of %s from %s to version %lld:\n", target.node().c_str(),
                from > 0 ? ("version " + std::to_string(from)).c_str() : "nothing", to);
    std::fputs(renderChange(diff).c_str(), stdout);
    return kExitOk;
}

// The result of rollback or unset for --json: the change's record with the system and
// the version stored (null when none was).
int reportConfigChange(const Target &target, const char *action,
                       const zclsrv::ConfigVersion *stored) {
    if (!target.options.has("json")) return kExitOk;
    printJson({{"action", action},
               {"systems", json::array({systemToJson(target.system)})},
               {"users", json::array()},
               {"version", stored ? json(stored->version) : json(nullptr)}});
    return kExitOk;
}

// The end of rollback and unset: the change shown, asked ("<what> NODE?"), stored;
// `change` runs the store's operation (dry run first).
template <class Change>
int changeConfiguration(Target &target, const char *noun, const char *what, Change change) {
    const std::string &command = target.options.command();
    const int refused = requireRole(command, *target.store, zclsrv::Role::kOperator);
    if (refused >= 0) return refused;
    zclsrv::ChangeResult planned;
    std::string why;
    if (!change(true, &planned, &why)) {
        std::fprintf(stderr, "%s: %s. Nothing was changed.\n", command.c_str(), why.c_str());
        return kExitNoSuchEntry;
    }
    const std::string unchanged =
        "The configuration of " + target.node() + " already is so; no version was stored.";
    if (planned.diff.empty()) {
        note(unchanged);
        return reportConfigChange(target, noun, nullptr);
    }
    // As configuresystem: the change is shown unless forced, and always in a dry run.
    const bool dryRun = target.options.has("dry-run"), forced = target.options.has("force");
    if (dryRun || !forced)
        std::fprintf(promptStream(), "What the %s changes:\n%s", noun,
                     renderChange(planned.diff).c_str());
    if (dryRun) {
        std::fprintf(promptStream(), "Dry run: nothing was stored.\n");
        return reportConfigChange(target, noun, nullptr);
    }
    const std::string question = std::string(what) + " " + target.node() + "? Enter Y or N: ";
    if (!askFirst(question, forced)) return declined(command);
    zclsrv::ChangeResult done;
    if (!change(false, &done, &why)) return cannot(command, "change " + target.node(), why);
    if (!done.stored) {
        note(unchanged);
        return reportConfigChange(target, noun, nullptr);
    }
    note("Stored version " + std::to_string(done.version.version) + " of " + target.node() + ".");
    return reportConfigChange(target, noun, &done.version);
}

int configRollback(const std::string &command, const Args &args) {
    Target target(command);
    const int early = openTarget(target, args, 2, false, zclsrv::Access::kWrite);
    if (early >= 0) return early;
    if (target.options.positional().size() != 2)
        return target.options.fail(
            "give the version to roll back to: zcl config rollback NODE VERSION");
    const long long number = versionNumber(target.options, target.options.positional()[1]);
    if (number == 0) return kExitUsage;
    if (!findVersion(target, number)) return kExitNoSuchEntry;
    return changeConfiguration(target, "rollback", "Roll back",
                               [&](bool dryRun, zclsrv::ChangeResult *r, std::string *why) {
                                   return target.store->rollback(target.node(), number, dryRun, r,
                                                                 why);
                               });
}

int configUnset(const std::string &command, const Args &args) {
    Target target(command);
    const int early = openTarget(target, args, 1000, false, zclsrv::Access::kWrite);
    if (early >= 0) return early;
    const auto &positional = target.options.positional();
    if (positional.size() < 2)
        return target.options.fail(
            "name the entries to unset: zcl config unset NODE SECTION.ENTRY ...");
    std::vector<std::pair<std::string, std::string>> keys;
    for (std::size_t i = 1; i < positional.size(); ++i) {
        const std::string &key = positional[i];
        const std::size_t dot = key.find('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == key.size())
            return target.options.fail("'" + key + "' is not SECTION.ENTRY");
        keys.emplace_back(key.substr(0, dot), key.substr(dot + 1));
    }
    const std::string instance = target.options.value("instance");
    return changeConfiguration(target, "unset", "Unset these entries of",
                               [&](bool dryRun, zclsrv::ChangeResult *r, std::string *why) {
                                   return target.store->unset(target.node(), instance, keys, dryRun,
                                                              r, why);
                               });
}

const Subcommand kSubcommands[] = {{"show", configShow},          {"history", configHistory},
                                   {"diff", configDiff},          {"rollback", configRollback},
                                   {"unset", configUnset},        {"status", configStatus},
                                   {"redeliver", configRedeliver}};

}  // namespace

int runConfig(const Args &args) { return runGroup("config", kSubcommands, args); }

}  // namespace zcltool
