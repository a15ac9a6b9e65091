// help.cpp - the help texts of zcl and its subcommands; a command's help is the usage and
// help text of its library's descriptor.
//
//   zcl help | zcl --help            the overview
//   zcl help system add              one subcommand
//   zcl COMMAND --help               a command (its library is loaded for it)
#include <cstdio>

#ifndef ZCL_VERSION
#define ZCL_VERSION "unknown"
#endif
// The date of zcl(1), set by the build (tool/CMakeLists.txt): never the time of a build.
#ifndef ZCL_MAN_DATE
#define ZCL_MAN_DATE ""
#endif
#include <cstring>

#include "admin.h"
#include "commandtable.h"
#include "runcommand.h"
#include "tool.h"
#include "zclrules.h"

namespace zcltool {
namespace {

const char kExitStatuses[] =
    "Exit status:\n"
    "  0  success\n"
    "  1  usage error: unknown command or option, missing or invalid value\n"
    "  2  you are not authorized: you may not configure managed systems, or the\n"
    "     subcommand needs a role you do not hold (the message names it)\n"
    "  3  zcl could not do its work: command library missing or broken, store\n"
    "     unusable, or the command misbehaved\n"
    "  4  the store refused the change: the named system, user or version is not\n"
    "     there (or is there already), the last admin, systems reached through it\n"
    "  5  an answer of the management server could not be read\n"
    "  6  a configuration property was refused\n"
    "  7  the deploy controller reported an error (its message is shown)\n"
    "  8  the request failed or was refused by the server\n"
    "  9  the managed system cannot be configured: not found, a management\n"
    "     server or an OS agent, or its OS agent is not running\n"
    " 10  cancelled: you declined at the prompt, or there was nobody to ask\n"
    " 11  there is no store yet: 'zcl store init' creates one\n"
    " 12  with --exit-code-on-change: every run succeeded and one stored a change\n"
    "130  interrupted (Ctrl-C): a set of systems stopped after the run under way\n";

const char kOverview[] =
    "Usage: zcl COMMAND [ARGUMENTS]\n"
    "\n"
    "zcl configures the monitoring agents of managed systems through a management\n"
    "server: the one zcl carries with it, whose store is a file on this machine, or a\n"
    "shared zcl-server named by --server URL, ZCL_SERVER or the session of zcl login.\n"
    "\n"
    "Commands:\n"
    "@SHIPPED@"
    "@COMMANDS@"
    "  zcl help [TOPIC]           show this help, or the help of a command\n"
    "  zcl version                show the version of zcl\n"
    "\n"
    "Options of zcl (anywhere before '--'):\n"
    "@OPTIONS@"
    "\n"
    "Examples:\n"
    "  zcl system import examples/topology.json\n"
    "  zcl system list\n"
    "@EXAMPLES@"
    "  zcl config show db1:UD\n"
    "  zcl config diff db1:UD\n"
    "  zcl config rollback db1:UD 1\n"
    "\n"
    "Settings (environment):\n"
    "@SETTINGS@"
    "\n";

// The groups of subcommands, with what they have in common.
const struct Group {
    const char *name;
    const char *intro;
} kGroups[] = {
    {"system",
     "The managed systems known to the management server. Every subcommand that\n"
     "changes systems (add, remove, online, offline, set, import) needs the admin role.\n"},
    {"config",
     "The configuration versions stored for each managed system. Values of\n"
     "password-like entries (the name holds \"password\" or \"snmp_community\") are\n"
     "shown as *** everywhere; they are stored encrypted.\n"},
    {"user",
     "The users of the store and their roles. USER is a login name; zcl runs commands\n"
     "as the login of the effective user, or as the user of the session with a\n"
     "zcl-server. The user who creates the store is its first admin.\n"},
    {"store", "The store of the embedded management server.\n"},
    {"rollout",
     "The rollouts a zcl-server drives: one change sent to a set of systems in batches,\n"
     "started by 'zcl configuresystem --systems FILE --batch N ...'. Pausing, resuming\n"
     "and aborting need the operator role.\n"},
    {"agent",
     "The agents that deliver configurations to the managed hosts (zcl-agent): their\n"
     "enrollment tokens and their revokes. Every subcommand needs the admin role.\n"},
};

std::string groupHelp(const Group &group) {
    return std::string("Usage: zcl ") + group.name + " SUBCOMMAND ...\n\n" + group.intro + "\n" +
           groupList(group.name) + "\nRun 'zcl help " + group.name +
           " SUBCOMMAND' for the options of one.\n";
}

// "YB, ZN": the registered codes of one product class.
std::string codesOf(zclrules::ProductClass productClass) {
    std::string codes;
    for (const zclrules::ProductClassRow &row : zclrules::kProductClasses)
        if (row.productClass == productClass)
            for (const char *code : row.codes)
                if (code) codes += (codes.empty() ? "" : ", ") + std::string(code);
    return codes;
}

// The help text with the product classes of zclrules.h in place of their markers.
std::string withProductClasses(std::string text) {
    const struct {
        const char *marker;
        zclrules::ProductClass productClass;
    } markers[] = {{"@MANAGEMENT@", zclrules::ProductClass::kManagementServer},
                   {"@OSAGENT@", zclrules::ProductClass::kOsAgent},
                   {"@TESSEL@", zclrules::ProductClass::kTessel}};
    for (const auto &m : markers)
        for (std::size_t at; (at = text.find(m.marker)) != std::string::npos;)
            text.replace(at, std::strlen(m.marker), codesOf(m.productClass));
    return text;
}

void replaceMarker(std::string &text, const std::string &marker, const std::string &by) {
    text.replace(text.find(marker), marker.size(), by);
}

// The overview: the commands zcl ships, as their extensions put them, then its own; its
// options and settings.
std::string overview() {
    std::string shipped, examples, settings;
    for (const std::string &name : shippedCommands()) {
        const CommandExtension *extension = extensionOf(name);
        shipped += extension->overview;
        examples += extension->examples;
    }
    constexpr std::size_t kSettingColumn = 20;
    for (const Setting &setting : settingsTable())
        settings += helpEntry(std::string("  ") + setting.name, setting.meaning, kSettingColumn);
    std::string text = std::string(kOverview) + kExitStatuses;
    replaceMarker(text, "@SHIPPED@", shipped);
    replaceMarker(text, "@COMMANDS@", groupList(""));
    replaceMarker(text, "@OPTIONS@", optionList(globalOptions()));
    replaceMarker(text, "@EXAMPLES@", examples);
    replaceMarker(text, "@SETTINGS@", settings);
    return withProductClasses(text);
}

}  // namespace

std::string helpText(const std::string &topic) {
    if (topic.empty()) return overview();
    if (topic == "help")
        return "Usage: zcl help [TOPIC]\n\nShows the help of zcl, of a command or subcommand\n"
               "('zcl help system add'). 'zcl help --man' prints the man page zcl(1), and\n"
               "'zcl help --completion' the bash completion of zcl.\n";
    if (topic == "version")
        return "Usage: zcl version [--json]\n\nShows the version of zcl ({\"version\": ...} "
               "with --json).\n";
    if (const SubcommandEntry *entry = findSubcommand(topic))
        return withProductClasses(subcommandHelp(*entry));
    for (const Group &group : kGroups)
        if (topic == group.name) return groupHelp(group);
    return "";
}

// What zcl adds to the help of a command that confirms a request, after its --dry-run.
const char kConfirmedRequest[] =
    "Before it asks (not when the command is forced, as with -f), zcl shows what the\n"
    "request changes: per instance, the entries added, changed (old -> new) and\n"
    "removed, and how many stay; values of password-like entries (the name holds\n"
    "\"password\" or \"snmp_community\") as ***.\n"
    "\n"
    "The deploy controller merges a configuration into the one stored for its instance:\n"
    "the entries named are set (added or replaced; a repeated one keeps its last value),\n"
    "every other entry and every other instance stays, and a Tessel agent keeps its\n"
    "stored PG.SCRIPT when none is given. A request that changes nothing stores no new\n"
    "version. 'zcl config unset' removes entries; 'zcl config rollback' restores a version.\n"
    "\n";

std::string commandHelpText(const std::string &usage, const std::string &help, bool confirms) {
    const std::string text = "Usage: " + commandSynopsis(usage, confirms) + "\n\n" + help;
    if (!confirms) return text + kExitStatuses;
    return text + "zcl adds an option of its own:\n" + optionList({dryRunOption()}) +
           kConfirmedRequest + kExitStatuses;
}

// "zcl help --man" and "zcl help --completion": made from the subcommand table and the
// descriptors of the commands zcl ships, those whose library can be loaded.
static int runDocs(bool man) {
    std::vector<CommandDoc> docs;
    for (const std::string &name : shippedCommands()) {
        int status = kExitToolFailure;
        const std::unique_ptr<CommandRunner> runner = CommandRunner::load(name, &status);
        CommandDoc doc;
        if (runner && runner->describe(&doc)) docs.push_back(std::move(doc));
    }
    const std::string text =
        man ? manPage(docs, ZCL_VERSION, ZCL_MAN_DATE, kExitStatuses) : bashCompletion(docs);
    std::fputs(withProductClasses(text).c_str(), stdout);
    return kExitOk;
}

int runHelp(const std::string &topic) {
    if (topic == "--man" || topic == "--completion") return runDocs(topic == "--man");
    const std::string text = helpText(topic);
    if (text.empty() && !topic.empty() && topic.find(' ') == std::string::npos) {
        return runCommandHelp(topic);
    }
    if (text.empty()) {
        complain("no help for '" + topic + "'. Run 'zcl help' for the commands.");
        return kExitUsage;
    }
    std::fputs(text.c_str(), stdout);
    return kExitOk;
}

int runVersion(const Args &args) {
    const bool json = args.size() == 1 && args[0] == "--json";
    if (!args.empty() && !json) {
        complain(
            "'zcl version' takes no arguments but --json. Run 'zcl help version' for the "
            "usage.");
        return kExitUsage;
    }
    if (json) {
        printJson({{"version", ZCL_VERSION}});
        return kExitOk;
    }
    std::printf("zcl %s\n", ZCL_VERSION);
    return kExitOk;
}

std::vector<std::string> topLevelWords() {
    std::vector<std::string> words = shippedCommands();
    words.insert(words.end(),
                 {"system", "config", "user", "store", "rollout", "agent", "help", "version"});
    return words;
}

bool asksForHelp(const Args &args) {
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) return true;
    for (const std::string &arg : args)
        if (arg == "--help") return true;
    return false;
}

}  // namespace zcltool
