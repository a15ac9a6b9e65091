// commandtable.cpp - the table of zcl's own subcommands (commandtable.h) and the help
// made from it.
#include "commandtable.h"

namespace zcltool {
namespace {

// Built on first use: a run of a command library's command never reads it.
const std::vector<SubcommandEntry> &table() {
    // The inner braces are the OptionDef that Options::parse works with: long name, short name (0
    // for none), whether it takes a value. The value's name and the help text follow, then
    // optionally the mark of a required option. This constant and the next must stand before
    // kTable, whose rows copy them while it is built.
    static const OptionHelp kJson{{"json", 0, false}, "", "print JSON instead of a table"};
    // The same flag as kJson to the parser, with another help text. A row takes one of the two,
    // not both, or its help would show --json twice.
    static const OptionHelp kJsonResult{
        {"json", 0, false},
        "",
        "print the result as JSON: {\"action\", \"systems\", \"users\"} (see the README)"};
    // Each row holds name, arguments, summary, options, details. Text that does not apply is "",
    // not null, because the functions below look at its first character. A summary begins with a
    // lower-case ASCII letter and has no final dot: subcommandHelp turns it into a sentence.
    // Details are printed as they stand, so they bring their own line breaks, the last included.
    // The order of the options is their order in the synopsis and in the option list.
    static const std::vector<SubcommandEntry> kTable = {
        {"system list", "", "list the managed systems", {kJson}, ""},
        {"system show",
         "NODE",
         "show one managed system and its configuration state",
         {kJson},
         "Shows product, host, address, state, and the current configuration version.\n"},
        {"system add",
         "NODE",
         "register a managed system",
         {kJsonResult,
          {{"product", 'p', true},
           "CODE",
           "product code: two upper-case letters or digits, UD, PG, ... (@MANAGEMENT@ are "
           "management servers, @OSAGENT@ OS agents, @TESSEL@ Tessel agents; any other code is "
           "a standard agent)",
           true},
          {{"host", 0, true},
           "NAME",
           "host the system runs on (default: NODE up to its first ':')"},
          {{"address", 'a', true},
           "ADDR",
           "network address of the host, e.g. ip.pipe:#192.0.2.10[1918]"},
          {{"online", 0, false}, "", "the system is online (default)"},
          {{"offline", 0, false}, "", "the system is offline"},
          {{"version", 'v', true},
           "V",
           "agent version: digits in groups separated by dots, 06.30.00"},
          {{"thru", 0, true},
           "NODE",
           "the management server the system is reached through; it must be registered "
           "already"}},
         "NODE is the managed system name: 1 to 64 characters without blanks, single quotes,\n"
         "'&', '<', '>' and ',' (names are case-sensitive). The configuration of an agent can\n"
         "be applied only while the OS agent on its host is online. Needs the admin role.\n"
         "\n"
         "Example:\n"
         "  zcl system add db1:UD --product UD --address ip.pipe:#192.0.2.10[1918]\n"},
        {"system remove",
         "NODE",
         "remove a managed system, after asking (its history is kept)",
         {kJsonResult,
          {{"force", 'f', false}, "", "do not ask for confirmation"},
          {{"detach-dependents", 0, false},
           "",
           "clear the route of the systems reached through it (their THRU), noted in their "
           "history; without it such a system is not removed"},
          {{"purge", 0, false},
           "",
           "delete its configuration history too (also of a system removed before)"}},
         "Its configuration history is kept: 'zcl config history NODE' and 'zcl config show\n"
         "NODE' still show it, and 'zcl system add' registers it again with that history\n"
         "going on (same product). The question names the systems reached through it. Needs\n"
         "the admin role.\n"},
        {"system online",
         "NODE",
         "mark a managed system online (its agent runs)",
         {kJsonResult},
         ""},
        {"system offline", "NODE", "mark a managed system offline", {kJsonResult}, ""},
        {"system set",
         "NODE",
         "mark a managed system online or offline",
         {kJsonResult,
          {{"online", 0, false}, "", "the system is online"},
          {{"offline", 0, false}, "", "the system is offline"}},
         ""},
        {"system import",
         "FILE",
         "register the systems of a JSON topology (all or nothing)",
         {kJsonResult},
         "FILE '-' reads standard input. The file is checked whole first: if any system is\n"
         "invalid or already registered with other fields, nothing is added; one registered\n"
         "already as the file gives it stays as it is (importing a file again changes\n"
         "nothing). Format (the output of 'zcl system list --json' is accepted):\n"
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
         "refused. Needs the admin role.\n"},
        {"config show",
         "NODE",
         "show the configuration last applied to a managed system",
         {kJson, {{"version", 0, true}, "N", "show version N instead of the last"}},
         "Shows instance, section, entry and value of each entry (a Tessel agent: PG.CONFIG,\n"
         "PG.SCRIPT, PG.RESTART). Values of password-like entries (the name holds\n"
         "\"password\" or \"snmp_community\") are shown as ***; they are stored encrypted.\n"},
        {"config history",
         "NODE",
         "list every configuration version stored for a managed system",
         {kJson},
         "Shows time (UTC, milliseconds), user, action (configure, rollback to N, unset),\n"
         "kind, ENTRIES (how many it holds) and CHANGES (entries added +, changed ~,\n"
         "removed - against the one before). The history of a removed system stays\n"
         "readable until 'zcl system remove NODE --purge'.\n"},
        {"config diff",
         "NODE [V1 [V2]]",
         "show what changed between two configuration versions",
         {kJson},
         "The default compares the last two versions; V1 alone compares V1 with the newest.\n"},
        {"config rollback",
         "NODE VERSION",
         "store a new configuration version equal to VERSION",
         {kJsonResult,
          {{"force", 'f', false}, "", "do not ask for confirmation"},
          {{"dry-run", 0, false}, "", "show the change and store nothing"}},
         "Its password values are the stored, encrypted texts, reused as they are. The change\n"
         "is shown and confirmed first, unless -f. Needs the operator (or admin) role.\n"},
        {"config unset",
         "NODE SECTION.ENTRY ...",
         "store a new configuration version without the entries named",
         {kJsonResult,
          {{"force", 'f', false}, "", "do not ask for confirmation"},
          {{"dry-run", 0, false}, "", "show the change and store nothing"},
          {{"instance", 'i', true}, "I", "the entries of instance I (default: those without one)"}},
         "Each entry named must be there. The change is shown and confirmed first, unless\n"
         "-f. Needs the operator (or admin) role.\n"},
        {"user list", "", "list the users of the store and their roles", {kJson}, ""},
        {"user grant",
         "USER",
         "give a user a role",
         {kJsonResult, {{"role", 0, true}, "ROLE", "operator (the default) or admin"}},
         "An operator may configure managed systems, roll back and unset entries; an admin\n"
         "may also manage users, systems and the store. A listed user gets the new role.\n"
         "Needs the admin role; the last admin cannot be made an operator.\n"},
        {"user revoke",
         "USER",
         "remove a user from the store",
         {kJsonResult},
         "Needs the admin role; the last admin cannot be revoked. On a zcl-server the user's\n"
         "sessions end at once, and their login stays disabled until a role is granted\n"
         "again.\n"},
        {"user add",
         "USER",
         "give a user a login with a password on a zcl-server",
         {{{"role", 'r', true}, "ROLE", "operator or admin", true}},
         "The password is asked twice without echo, or read from standard input. Needs the\n"
         "admin role and a session with a zcl-server (zcl login).\n"},
        {"user passwd",
         "USER",
         "change the password of a user's login on a zcl-server",
         {},
         "Changing one's own password needs the current one, asked first; one's other\n"
         "sessions end. An admin resets another user's password without it, which ends all\n"
         "of that user's sessions. The new password is asked twice without echo; from\n"
         "standard input each password is one line.\n"},
        {"user delete",
         "USER",
         "delete a user's login on a zcl-server, with the user's role",
         {kJsonResult},
         "The user's sessions end at once. Needs the admin role; the last admin's login\n"
         "cannot be deleted.\n"},
        {"config status",
         "NODE",
         "show how far each configuration version got on its host (receipts of the agent)",
         {kJson},
         "Each version with the steps its delivery reached and their times: stored, fetched,\n"
         "written (the file's hash), restarted, healthy, or failed with the reason; drift\n"
         "when the file on the host stopped matching what was delivered.\n"},
        {"config redeliver",
         "NODE",
         "deliver the newest configuration version to the host's agent again",
         {kJson},
         "Needs the operator role.\n"},
        {"agent token",
         "HOST",
         "print a token that enrolls the agent of HOST once ('agent token revoke HOST' "
         "revokes every token of HOST)",
         {kJson,
          {{"ttl", 0, true}, "TIME", "how long the token is valid: 30s, 10m, 1h (default), 7d"},
          {{"uses", 0, true}, "N", "how many enrollments it allows (default 1)"}},
         "The token is printed alone on standard output and stored only as a hash; give it\n"
         "to 'zcl-agent enroll' in a file. Needs the admin role.\n"},
        {"agent list", "", "list the enrolled agents", {kJson}, "Needs the admin role.\n"},
        {"agent revoke",
         "HOST",
         "revoke the agent of HOST and its tokens",
         {kJson},
         "Its next check-in is refused; a new token enrolls the host again. Needs the admin\n"
         "role.\n"},
        {"store path",
         "",
         "print the store file in use (ZCL_STORE, or the default)",
         {{{"json", 0, false}, "", "print {\"store\": PATH, \"key\": PATH} instead"}},
         ""},
        {"store init",
         "",
         "create the store and its key when they are missing",
         {kJsonResult},
         "So does the first command that adds a system or grants a user; commands that only\n"
         "read never create a store. The store records a fingerprint of its key: a store\n"
         "whose key is missing or replaced is refused.\n"},
        {"rollout list", "", "list the rollouts of the zcl-server and their states", {kJson}, ""},
        {"rollout show",
         "ID",
         "show a rollout: each system's batch, state, receipt step and version",
         {kJson},
         "A rollout is running, paused (by an operator, or after its canary batch), stopped\n"
         "(more systems failed than it allows), aborted or done. Each system is pending,\n"
         "sending, waiting (stored, its receipt not at the step yet), reached, failed or\n"
         "rolled back.\n"},
        {"rollout history",
         "NODE",
         "show what rollouts did to a managed system: stored, failed, rolled back",
         {kJson},
         "Each row names the rollout, the user it acts for and the version it stored.\n"},
        {"rollout pause", "ID", "hold a running rollout before its next system", {kJson}, ""},
        {"rollout resume",
         "ID",
         "go on with a paused or stopped rollout",
         {kJson},
         "The failed systems of a stopped rollout are sent again.\n"},
        {"rollout abort",
         "ID",
         "end a rollout; the systems not yet sent stay as they are",
         {kJson},
         ""},
        {"login",
         "",
         "start a session with a zcl-server",
         {{{"server", 0, true},
           "URL",
           "the server: https://HOST:PORT (plain http to a loopback "
           "address only); default ZCL_SERVER, else the session's"},
          {{"user", 'u', true}, "NAME", "the user (default: your login name)"},
          {{"ca-file", 0, true},
           "FILE",
           "CA certificates the server's certificate is checked against (kept in the session "
           "as an absolute path)"}},
         "The password is asked without echo, or read from standard input. The session is\n"
         "kept in $XDG_CONFIG_HOME/zcl/session (mode 0600): later commands go to that server\n"
         "until zcl logout. The server's public key is pinned at the first login\n"
         "($XDG_CONFIG_HOME/zcl/known_servers) and compared before the password is asked: a\n"
         "login to a server whose key changed is refused, and the password travels sealed to\n"
         "the pinned key. Password values are sealed to that key before they are sent.\n"
         "\n"
         "Exit status: 0 done, 1 usage, 2 wrong user or password, too many failed logins, a\n"
         "user without a role or a changed server key, 3 the server cannot be reached or the\n"
         "session not kept.\n"},
        {"logout",
         "",
         "end the session with a zcl-server",
         {},
         "Ends the session on the server and deletes the session file. Exit status: 0 done,\n"
         "4 no session to end.\n"},
    };
    // The table lives until the program ends and is never changed, so references and pointers to
    // its rows can be kept.
    return kTable;
}

// Left column of an option's help line, indented by two blanks: "  -p, --product CODE" with a
// short name and a value, "  --json" with neither. synopsisOf spells options by rules of its own,
// so a change of style here does not reach the usage line.
std::string optionHead(const OptionHelp &option) {
    std::string head = "  ";
    // The dash has to be a std::string before the character is added: a literal plus a char would
    // move a pointer instead of joining text.
    if (option.def.shortName) head += std::string("-") + option.def.shortName + ", ";
    head += "--" + option.def.name;
    if (*option.valueName) head += std::string(" ") + option.valueName;
    return head;
}

}  // namespace

// Gives other files the same table object that the functions here search, without opening the
// unnamed namespace. Callers get a reference and should bind it as one; a plain copy would
// duplicate every row.
const std::vector<SubcommandEntry> &subcommandTable() { return table(); }

// Built on first use, as the subcommand table.
const std::vector<OptionHelp> &globalOptions() {
    // Help data only. takeGlobalOptions in main.cpp parses these options from its own list, and
    // dispatch there names them again for its suggestions, so a new global option has to be added
    // in all three places. They are taken out before the subcommand is chosen: in 'zcl login
    // --server URL' the option reaches login as ZCL_SERVER, not as an argument.
    static const std::vector<OptionHelp> kGlobalOptions = {
        {{"store", 0, true}, "PATH", "the store file, instead of ZCL_STORE"},
        {{"server", 0, true}, "URL", "the zcl-server, instead of ZCL_SERVER"},
        {{"quiet", 0, false}, "", "show only errors, prompts and the results asked for"},
    };
    return kGlobalOptions;
}

// The one definition behind the "[--dry-run]" that commandSynopsis adds, so the name is spelled in
// a single place. 'config rollback' and 'config unset' do not use it: their rows carry a --dry-run
// with a text of their own, and a new name here would not change theirs.
const OptionHelp &dryRunOption() {
    static const OptionHelp kDryRun{
        {"dry-run", 0, false}, "", "show what the request would change; send nothing"};
    return kDryRun;
}

const std::vector<Setting> &settingsTable() {
    static const std::vector<Setting> kSettings = {
        {"ZCL_STORE",
         "the store file (default $XDG_DATA_HOME/zcl/store.db, else ~/.local/share/zcl/store.db)"},
        {"QAR_KEYFILE",
         "the key that encrypts password values, mode 0600 (default $XDG_CONFIG_HOME/zcl/key, "
         "else ~/.config/zcl/key)"},
        {"ZCL_TRACE", "trace levels: error, detail, flow (comma-separated) or all"},
        {"ZCL_TRACE_FILE",
         "file for trace lines (default standard error); never a link, the store, its key or "
         "another user's file"},
        {"ZCL_CATALOG_DIR",
         "folder of the message catalogs (default: next to the libraries, ../share/zcl/catalogs)"},
        {"ZCL_COMMAND_PATH",
         "colon-separated folders of command libraries (default: the lib folder next to zcl's "
         "bin folder)"},
        {"ZCL_SERVER",
         "URL of a zcl-server, https://HOST:PORT (default: the session's, else none: the "
         "embedded store)"},
        {"ZCL_CA_FILE",
         "CA certificates the server's certificate is checked against (default: the file given "
         "to zcl login, else the system's)"},
        {"ZCL_PROXY", "HTTP proxy to the server (default: none)"},
        {"ZCL_TIMEOUT", "seconds one request to the server may take (default 120)"},
    };
    return kSettings;
}

// Usage line of a command described by its usage text rather than by a row of the table. With
// usage "configuresystem -m NODE" and confirms true it gives "zcl configuresystem -m NODE
// [--dry-run]"; with confirms false nothing is added.
std::string commandSynopsis(const std::string &usage, bool confirms) {
    return "zcl " + usage + (confirms ? " [--" + dryRunOption().def.name + "]" : "");
}

// Looks a subcommand up by its full name, with or without "zcl " in front, and returns null when
// no row has it. The match is exact: "system" alone, "System add" or a name with two blanks
// between its words finds nothing.
const SubcommandEntry *findSubcommand(const std::string &command) {
    // The comparison includes the blank, so only a whole leading word is cut: "zcl system add"
    // becomes "system add", while "zcl" alone stays. A text shorter than four characters simply
    // compares unequal.
    const std::string name = command.compare(0, 4, "zcl ") == 0 ? command.substr(4) : command;
    // The loop must go by reference: the address returned is that of the row in the static table
    // and stays valid, while the address of a loop copy would dangle.
    for (const SubcommandEntry &entry : table())
        if (name == entry.name) return &entry;
    return nullptr;
}

// Turns a row into the definitions an Options parser matches against, so that what the help shows
// and what is accepted come from the same place. An option added to a row is thereby known to
// both.
std::vector<OptionDef> optionDefsOf(const std::string &command) {
    std::vector<OptionDef> defs;
    // An unknown command gives an empty list, not an error. The mark of a required option is not
    // part of OptionDef and is left behind, so Options::parse cannot notice that --product is
    // missing from 'system add'.
    if (const SubcommandEntry *entry = findSubcommand(command))
        for (const OptionHelp &option : entry->options) defs.push_back(option.def);
    return defs;
}

// Builds the usage line from a row. 'system add' gives "zcl system add NODE --product CODE
// [--json] [--host NAME] [--address ADDR] [--online] [--offline] [--version V] [--thru NODE]":
// --product comes first although --json stands before it in the row.
std::string synopsisOf(const SubcommandEntry &entry) {
    std::string synopsis = std::string("zcl ") + entry.name;
    // Skipped for a command without arguments, so "zcl user list" gets no second blank before its
    // options.
    if (*entry.arguments) synopsis += std::string(" ") + entry.arguments;
    // Two passes over the same options, the required ones first and then the others; within each
    // pass the order of the row is kept.
    for (const bool required : {true, false})
        for (const OptionHelp &option : entry.options) {
            if (option.required != required) continue;
            // A flag with a short name is shown by it: "[-f]".
            std::string word = !*option.valueName && option.def.shortName
                                   ? std::string("-") + option.def.shortName
                                   : "--" + option.def.name;
            // An option with a value keeps its long name even if it has a short one: "--address
            // ADDR", not "-a ADDR". Only flags are shortened, so 'system remove' reads "[--json]
            // [-f] [--detach-dependents] [--purge]".
            if (*option.valueName) word += std::string(" ") + option.valueName;
            synopsis += " " + (required ? word : "[" + word + "]");
        }
    return synopsis;
}

// The option lines without a heading, in the order given; an empty list gives an empty text.
// optionsHelp puts the heading above them, and a caller that has its own heading can use this
// directly.
std::string optionList(const std::vector<OptionHelp> &options) {
    std::string text;
    for (const OptionHelp &option : options) text += helpEntry(optionHead(option), option.help);
    return text;
}

std::string optionsHelp(const std::vector<OptionHelp> &options) {
    // The heading depends on the list, so a command without options, such as 'user passwd', does
    // not end in a bare "Options:".
    return options.empty() ? "" : "Options:\n" + optionList(options);
}

// The help page of one subcommand: usage line, summary as a sentence, then details and options
// where the row has them. Each part after the first is set off by one blank line, which holds only
// because the details end with a line break of their own.
std::string subcommandHelp(const SubcommandEntry &entry) {
    std::string text = "Usage: " + synopsisOf(entry) + "\n\n";
    // Raises the first letter by ASCII arithmetic and adds the dot: "list the managed systems"
    // becomes "List the managed systems." The result is right only for 'a' to 'z'; a summary that
    // began with a capital or a digit would come out with a wrong character, and an empty one
    // would be read past its end.
    text += std::string(1, static_cast<char>(entry.summary[0] - 'a' + 'A')) + (entry.summary + 1) +
            ".\n";
    if (*entry.details) text += std::string("\n") + entry.details;
    // optionsHelp already returns nothing for an empty list; the test is here for the blank line,
    // which would otherwise trail at the end of the page.
    if (!entry.options.empty()) text += "\n" + optionsHelp(entry.options);
    return text;
}

// One entry per subcommand of a group, synopsis and summary, or of the whole table when the group
// is empty. Entries keep the table's order and are not sorted: in the full list 'config status'
// comes after the user commands, apart from the other config rows.
std::string groupList(const std::string &group) {
    std::string text;
    for (const SubcommandEntry &entry : table()) {
        const std::string name = entry.name;
        // The blank after the group makes it match as a whole word: "store" finds "store path" but
        // would not find a command named "storage list". A command of one word has no blank, so
        // group "login" finds nothing and 'login' and 'logout' are listed only with the empty
        // group.
        if (group.empty() || name.compare(0, group.size() + 1, group + " ") == 0)
            text += helpEntry("  " + synopsisOf(entry), entry.summary);
    }
    // Empty when no row belongs to the group, which is how a caller can tell an unknown group from
    // a known one.
    return text;
}

}  // namespace zcltool
