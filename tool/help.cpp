// help.cpp - the help texts of zcl and its subcommands; a command's help is the usage and
// help text of its library's descriptor.
//
//   zcl help | zcl --help            the overview
//   zcl help system add              one subcommand
//   zcl configuresystem --help       a command (its library is loaded for it)
#include <cstdio>

#ifndef ZCL_VERSION
// Used when the build passes no version; runVersion then prints "zcl unknown". A value given by
// the build must be a string literal, because it is printed with %s.
#define ZCL_VERSION "unknown"
#endif
#include <cstring>

#include "tool.h"
#include "zclrules.h"

namespace zcltool {
namespace {

// Shared ending of the overview and of every command's help. The numbers are plain text that
// nothing compares with the kExit constants, so a changed or added status has to be edited here by
// hand.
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
    " 11  there is no store yet: 'zcl store init' creates one\n";

// The text for the empty topic, plain "zcl help". It ends with a blank line because helpText
// appends the exit statuses directly behind it.
const char kOverview[] =
    "Usage: zcl COMMAND [ARGUMENTS]\n"
    "\n"
    "zcl configures the monitoring agents of managed systems through a management\n"
    "server. This zcl carries the management server with it: its store of managed\n"
    "systems and their configurations is a file on this machine.\n"
    "\n"
    "Commands:\n"
    "  configuresystem   change the configuration of an agent\n"
    "  system            add, list, show, remove managed systems; set them online\n"
    "  config            show, compare, roll back and unset configuration versions\n"
    "  user              list users, grant and revoke their roles\n"
    "  store             where the store is; create it\n"
    "  help [COMMAND]    show this help, or the help of COMMAND\n"
    "\n"
    "Examples:\n"
    "  zcl system import examples/topology.json\n"
    "  zcl system list\n"
    "  zcl configuresystem -m db1:UD -p INSTANCE=prod DB.Port=5432 DB.Password=s3cret\n"
    "  zcl configuresystem -m web1:PG -p PG.CONFIG=/etc/tessel/web.conf PG.RESTART=Y -f\n"
    "  zcl configuresystem -m db1:UD -p INSTANCE=prod DB.Port=5433 --dry-run\n"
    "  zcl config show db1:UD\n"
    "  zcl config diff db1:UD\n"
    "  zcl config rollback db1:UD 1\n"
    "\n"
    "Settings (environment):\n"
    "  ZCL_STORE         the store file     (default $XDG_DATA_HOME/zcl/store.db,\n"
    "                                        else ~/.local/share/zcl/store.db)\n"
    "  QAR_KEYFILE       the key that encrypts password values (default\n"
    "                    $XDG_CONFIG_HOME/zcl/key, else ~/.config/zcl/key)\n"
    "  ZCL_TRACE         trace levels: error, detail, flow (comma-separated) or all\n"
    "  ZCL_TRACE_FILE    file for trace lines (default standard error)\n"
    "  ZCL_CATALOG_DIR   folder of the message catalogs (default: next to the\n"
    "                    libraries, ../share/zcl/catalogs)\n"
    "  ZCL_COMMAND_PATH  colon-separated folders of command libraries (default: the\n"
    "                    lib folder next to zcl's bin folder)\n"
    "\n";

// Shown for the topic "system" alone. The subcommands have texts of their own, so a change to one
// usually touches both its line here and its own text.
const char kSystem[] =
    "Usage: zcl system SUBCOMMAND ...\n"
    "\n"
    "The managed systems known to the management server. Every subcommand that\n"
    "changes systems (add, remove, online, offline, import) needs the admin role.\n"
    "\n"
    "  zcl system list [--json]                  all managed systems\n"
    "  zcl system show NODE [--json]             one system and its configuration state\n"
    "  zcl system add NODE --product CODE [...]  register a system\n"
    "  zcl system remove NODE [-f] [--purge]     remove a system (its history is kept)\n"
    "  zcl system online NODE                    mark a system online (its agent runs)\n"
    "  zcl system offline NODE                   mark a system offline\n"
    "  zcl system import FILE                    register the systems of a JSON topology\n"
    "\n"
    "Run 'zcl system SUBCOMMAND --help' for the options of one.\n";

// The words between @ signs are markers that withProductClasses replaces with the registered
// product codes. Users never see them as long as the text is fetched through helpText. The
// inserted list may be longer or shorter than its marker, which shifts the line's width.
const char kSystemAdd[] =
    "Usage: zcl system add NODE --product CODE [--host NAME] [--address ADDR]\n"
    "                      [--online | --offline] [--version V] [--thru NODE]\n"
    "\n"
    "Registers the managed system NODE.\n"
    "\n"
    "  NODE             the managed system name: 1 to 64 characters without blanks,\n"
    "                   single quotes, '&', '<', '>' and ',' (names are case-sensitive)\n"
    "  --product CODE   product code: two upper-case letters or digits, UD, PG, ...\n"
    "                   (@MANAGEMENT@ are management servers, @OSAGENT@ OS agents,\n"
    "                   @TESSEL@ Tessel agents; any other code is a standard agent)\n"
    "  --host NAME      host the system runs on (default: NODE up to its first ':')\n"
    "  --address ADDR   network address of the host, e.g. ip.pipe:#192.0.2.10[1918]\n"
    "  --online         the system is online (default)\n"
    "  --offline        the system is offline\n"
    "  --version V      agent version: digits in groups separated by dots, 06.30.00\n"
    "  --thru NODE      the management server the system is reached through; it\n"
    "                   must be registered already\n"
    "\n"
    "The configuration of an agent can be applied only while the OS agent on its\n"
    "host is online.\n"
    "\n"
    "Example:\n"
    "  zcl system add db1:UD --product UD --address ip.pipe:#192.0.2.10[1918]\n";

const char kSystemList[] =
    "Usage: zcl system list [--json]\n"
    "\n"
    "Lists the managed systems as a table, or as a JSON array with --json.\n";

const char kSystemShow[] =
    "Usage: zcl system show NODE [--json]\n"
    "\n"
    "Shows one managed system: product, host, address, state, and its current\n"
    "configuration version.\n";

const char kSystemRemove[] =
    "Usage: zcl system remove NODE [-f] [--force] [--purge]\n"
    "\n"
    "Removes the managed system NODE from the store, after asking. Its configuration\n"
    "history is kept: 'zcl config history NODE' and 'zcl config show NODE' still\n"
    "show it. The name can be registered again once the history is purged.\n"
    "\n"
    "  -f          do not ask for confirmation\n"
    "  --force     remove it even while other systems are reached through it (THRU)\n"
    "  --purge     delete its configuration history too (also of a system removed\n"
    "              before)\n"
    "\n"
    "Needs the admin role.\n";

// One text for three topics: "system online", "system offline" and "system set" all point to it in
// kTopics, so it has to make sense for each.
const char kSystemOnline[] =
    "Usage: zcl system online NODE\n"
    "       zcl system offline NODE\n"
    "       zcl system set NODE --online | --offline\n"
    "\n"
    "Marks the managed system NODE online or offline.\n";

// The sample is a complete JSON document inside a C++ string, so each quote in it is escaped. Keep
// it valid JSON when editing, since readers will copy it.
const char kSystemImport[] =
    "Usage: zcl system import FILE\n"
    "\n"
    "Registers every system of the JSON topology FILE ('-' reads standard input). The\n"
    "file is checked whole first: if any system is invalid or already registered,\n"
    "nothing is added. Format (the output of 'zcl system list --json' is accepted):\n"
    "\n"
    "  {\n"
    "    \"systems\": [\n"
    "      {\"node\": \"db1:UD\", \"product\": \"UD\", \"host\": \"db1\",\n"
    "       \"address\": \"ip.pipe:#192.0.2.10[1918]\", \"online\": true,\n"
    "       \"version\": \"06.30.00\", \"thruNode\": \"\"}\n"
    "    ],\n"
    "    \"users\": [\"alice\"]\n"
    "  }\n"
    "\n"
    "Only \"node\" and \"product\" are required; \"users\" (optional) are granted the\n"
    "operator role. A key given twice, and a text that holds a NUL character, are\n"
    "refused. Needs the admin role.\n";

// Serves "config" and its five subcommands alike: help for "config diff" prints this whole text.
// Describe a new option here once and each of those topics shows it.
const char kConfig[] =
    "Usage: zcl config show NODE [--version N] [--json]\n"
    "       zcl config history NODE [--json]\n"
    "       zcl config diff NODE [V1 [V2]] [--json]\n"
    "       zcl config rollback NODE VERSION [-f] [--dry-run]\n"
    "       zcl config unset NODE [--instance I] SECTION.ENTRY ... [-f] [--dry-run]\n"
    "\n"
    "show      the configuration last applied to NODE (or version N): instance,\n"
    "          section, entry and value of each entry (a Tessel agent: PG.CONFIG,\n"
    "          PG.SCRIPT, PG.RESTART)\n"
    "history   every version stored for NODE: time (UTC, milliseconds), user, action\n"
    "          (configure, rollback to N, unset), kind, ENTRIES (how many it holds)\n"
    "          and CHANGES (entries added +, changed ~, removed - against the one\n"
    "          before)\n"
    "diff      what changed from version V1 to V2 (default: the last two; V1 alone:\n"
    "          from V1 to the newest)\n"
    "rollback  stores a new version equal to VERSION; its password values are the\n"
    "          stored, encrypted texts, reused as they are\n"
    "unset     stores a new version without the entries named (of instance I, or of\n"
    "          the entries without instance); each must be there\n"
    "\n"
    "rollback and unset show the change and ask first, unless -f; --dry-run shows\n"
    "it and stores nothing. They need the operator (or admin) role. The history of a\n"
    "removed system stays readable until 'zcl system remove NODE --purge'.\n"
    "Values of password-like entries (the name holds \"password\" or\n"
    "\"snmp_community\") are shown as *** everywhere; they are stored encrypted.\n";

const char kUser[] =
    "Usage: zcl user list [--json]\n"
    "       zcl user grant USER [--role operator|admin]\n"
    "       zcl user revoke USER\n"
    "\n"
    "The users of the store and their roles. USER is a login name; zcl runs commands\n"
    "as the login of the effective user.\n"
    "\n"
    "  operator  may configure managed systems, roll back and unset entries\n"
    "  admin     may also manage users, systems and the store\n"
    "\n"
    "The user who creates the store is its first admin. grant gives USER a role\n"
    "(default operator; a listed user gets the new one); revoke removes USER. Both\n"
    "need the admin role, and the last admin can be neither revoked nor made an\n"
    "operator.\n";

// Serves "store", "store path" and "store init". The difference it describes is visible in the
// handlers: path only works out a file name, while init opens the store with the right to create
// it.
const char kStore[] =
    "Usage: zcl store path\n"
    "       zcl store init\n"
    "\n"
    "path  prints the store file in use (ZCL_STORE, or the default)\n"
    "init  creates the store and its key when they are missing (so does the first\n"
    "      command that adds a system or grants a user) and prints where they are.\n"
    "      Commands that only read never create a store. The store records a\n"
    "      fingerprint of its key: a store whose key is missing or replaced is refused.\n";

// One help topic. Both pointers refer to string constants that live as long as the program, so
// entries own nothing and need no cleanup.
struct Topic {
    // The words after "zcl help", joined by single blanks, such as "system add". They are compared
    // whole, so case and spacing matter.
    const char *name;
    // Must not be empty, because helpText returns an empty text to say that a topic is unknown.
    const char *text;
    // Set for the overview alone, so that the long status list does not follow each subcommand's
    // help.
    bool withExitStatuses;
};

// Lookup is by exact name, with no fallback from a subcommand to its group. That is why "user
// grant" has a row of its own although it shares its text with "user"; without the row, runHelp
// would report that there is no help for it.
const Topic kTopics[] = {
    {"", kOverview, true},
    {"system", kSystem, false},
    {"system add", kSystemAdd, false},
    {"system list", kSystemList, false},
    {"system show", kSystemShow, false},
    {"system remove", kSystemRemove, false},
    {"system online", kSystemOnline, false},
    {"system offline", kSystemOnline, false},
    {"system set", kSystemOnline, false},
    {"system import", kSystemImport, false},
    {"config", kConfig, false},
    {"config show", kConfig, false},
    {"config history", kConfig, false},
    {"config diff", kConfig, false},
    {"config rollback", kConfig, false},
    {"config unset", kConfig, false},
    {"user", kUser, false},
    {"user list", kUser, false},
    {"user grant", kUser, false},
    {"user revoke", kUser, false},
    {"store", kStore, false},
    {"store path", kStore, false},
    {"store init", kStore, false},
};

// "YB, ZN": the registered codes of one product class.
std::string codesOf(zclrules::ProductClass productClass) {
    // Stays empty when no row has the class or its rows hold no codes; the marker is then replaced
    // by nothing.
    std::string codes;
    for (const zclrules::ProductClassRow &row : zclrules::kProductClasses)
        if (row.productClass == productClass)
            for (const char *code : row.codes)
                if (code) codes += (codes.empty() ? "" : ", ") + std::string(code);
    return codes;
}

// The help text with the product classes of zclrules.h in place of their markers.
std::string withProductClasses(std::string text) {
    // Pairs each marker with the class whose codes replace it. A new marker in a help text needs
    // an entry here, or it is printed as it stands.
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

}  // namespace

// Finds the text of a built-in topic and fills in the product codes. An empty result means that
// there is no such topic; it is not an error message, and the caller decides what to do next, as
// runHelp does.
std::string helpText(const std::string &topic) {
    for (const Topic &entry : kTopics)
        if (topic == entry.name)
            return withProductClasses(std::string(entry.text) +
                                      (entry.withExitStatuses ? kExitStatuses : ""));
    return "";
}

// What zcl adds to the help of a command that confirms a request.
const char kConfirmedRequest[] =
    "zcl adds an option of its own:\n"
    "  --dry-run                  show what the request would change, and send nothing\n"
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

// Builds the help of a library command from its own usage and help text. Unlike helpText, it does
// not replace product markers, so the library's text appears unchanged.
std::string commandHelpText(const std::string &usage, const std::string &help, bool confirms) {
    // No newline is added between help and the exit statuses, so a library's help text has to end
    // with its own line break, and with a blank line if a gap is wanted.
    if (!confirms) return "Usage: zcl " + usage + "\n\n" + help + kExitStatuses;
    // The section on --dry-run stands between the command's own options and the exit statuses. It
    // is added only for commands that confirm a request, as it would promise the others an option
    // that this text ties to confirmation.
    return "Usage: zcl " + usage + "\n\n" + help + kConfirmedRequest + kExitStatuses;
}

// Tries the built-in topics first, then the command libraries. A built-in topic therefore hides a
// library command of the same name.
int runHelp(const std::string &topic) {
    const std::string text = helpText(topic);
    // Only a single unknown word can name a library command. "configuresystem" has no row in
    // kTopics and goes to runCommandHelp, whereas "system foo" contains a blank and falls through
    // to the complaint below.
    if (text.empty() && !topic.empty() && topic.find(' ') == std::string::npos) {
        return runCommandHelp(topic);
    }
    if (text.empty()) {
        complain("no help for '" + topic + "'. Run 'zcl help' for the commands.");
        // An unknown topic is a usage error, so a script can tell it from help that was printed.
        return kExitUsage;
    }
    std::fputs(text.c_str(), stdout);
    return kExitOk;
}

int runVersion(const Args &args) {
    // Extra arguments are refused and not ignored, so a mistyped command line does not pass as
    // success.
    if (!args.empty()) {
        complain("'zcl version' takes no arguments. Run 'zcl help version' for the usage.");
        return kExitUsage;
    }
    std::printf("zcl %s\n", ZCL_VERSION);
    return kExitOk;
}

// The words that can follow "zcl" directly. The list is kept by hand and is not derived from
// kTopics, which has no rows for "configuresystem" and "version", so a new command has to be added
// here separately.
std::vector<std::string> topLevelWords() {
    return {"configuresystem", "system", "config", "user", "store", "help", "version"};
}

// Treats the two spellings differently. "-h" counts only as the first argument, while "--help"
// counts in any position: {"-h"} and {"add", "--help"} give true, {"add", "-h"} gives false. No
// arguments at all give false.
bool asksForHelp(const Args &args) {
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) return true;
    // Looks at plain words without knowing which options take values, so a "--help" placed where a
    // value belongs, as in {"--host", "--help"}, also asks for help.
    for (const std::string &arg : args)
        if (arg == "--help") return true;
    return false;
}

}  // namespace zcltool
