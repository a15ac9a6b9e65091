// commandtable.h - zcl's own subcommands declared once: their arguments, one line of what
// each does, its options with their help, and the longer help; zcl's own options and its
// settings. Parsing (Options), --help, the overview of 'zcl help', the man page and the
// bash completion are made from these tables.
//
//   Options options(command);                      // "zcl system add": its option table
//   const SubcommandEntry *entry = findSubcommand("system add");
//   std::fputs(subcommandHelp(*entry).c_str(), stdout);
#ifndef ZCL_TOOL_COMMANDTABLE_H
#define ZCL_TOOL_COMMANDTABLE_H

#include <string>
#include <vector>

#include "options.h"

namespace zcltool {

// One option with its help: "--product CODE   product code: ...".
struct OptionHelp {
    OptionDef def;
    const char *valueName;  // "" for an option without a value
    const char *help;
    bool required = false;  // shown without brackets in the synopsis
};

struct SubcommandEntry {
    const char *name;       // "system add"
    const char *arguments;  // "NODE", "" for none
    const char *summary;    // one line, no full stop
    std::vector<OptionHelp> options;
    const char *details;  // more help, paragraphs of whole lines ("" for none)
};

// Every subcommand, grouped in the order 'zcl help' lists them.
const std::vector<SubcommandEntry> &subcommandTable();

// zcl's own options, taken anywhere before "--" (main.cpp): --store, --server, --quiet.
const std::vector<OptionHelp> &globalOptions();

// The option zcl adds to each command that confirms its request (runcommand.cpp).
const OptionHelp &dryRunOption();

// A setting zcl reads from its environment: its name, and what it is with its default.
struct Setting {
    const char *name;     // "ZCL_STORE"
    const char *meaning;  // one line, no full stop
};
const std::vector<Setting> &settingsTable();

// The subcommand `command` names ("zcl system add" or "system add"), or null.
const SubcommandEntry *findSubcommand(const std::string &command);

// The option table of `command` (none when it is not in the table).
std::vector<OptionDef> optionDefsOf(const std::string &command);

// "zcl system add NODE --product CODE [--host NAME] ...": required options first.
std::string synopsisOf(const SubcommandEntry &entry);

// One entry per option, for a help page: "  -p, --product CODE   product code: ...".
std::string optionList(const std::vector<OptionHelp> &options);
// The option list of a help page ("Options:" and optionList), or "".
std::string optionsHelp(const std::vector<OptionHelp> &options);

// The help page of one subcommand: usage, summary, details, options.
std::string subcommandHelp(const SubcommandEntry &entry);

// The subcommands of `group` ("system"), one line each: synopsis and summary.
std::string groupList(const std::string &group);

// ---- the man page and the completion --------------------------------------------------

// A command of a command library as its descriptor (and zcl) describe it.
struct CommandDoc {
    std::string name, usage, help;
    std::vector<OptionHelp> options;     // the descriptor's, which its help describes;
                                         // names with their dashes in def.name
    std::vector<OptionHelp> zclOptions;  // those zcl adds to the command (--dry-run too)
    bool confirms = false;               // it asks before its request
};

// "zcl configuresystem -m NAME ... [--dry-run]": a command's usage line with zcl's
// --dry-run when the command `confirms` its request.
std::string commandSynopsis(const std::string &usage, bool confirms);

// zcl(1) in roff, dated `date` (YYYY-MM-DD): the overview, every command of `commands`,
// every subcommand, the exit statuses of `exitStatuses` and the settings. Filled text
// is folded into input lines of at most 80 bytes.
std::string manPage(const std::vector<CommandDoc> &commands, const std::string &version,
                    const std::string &date, const std::string &exitStatuses);

// A bash completion script for zcl (completion.cpp): subcommands, the options of each,
// files, and the names of the managed systems (asked of `zcl __complete`).
std::string bashCompletion(const std::vector<CommandDoc> &commands);

}  // namespace zcltool

#endif
