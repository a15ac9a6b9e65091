// options.h - option parsing for zcl's own subcommands, and the exit statuses of zcl.
//
//   Options opts("zcl system add");                   // the options of commandtable.cpp
//   if (!opts.parse(args)) return opts.fail();        // message on stderr, status 1
//   std::string product = opts.value("product");
//
// "--name VALUE", "--name=VALUE" and "-x VALUE" are accepted; "--" ends the options.
#ifndef ZCL_TOOL_OPTIONS_H
#define ZCL_TOOL_OPTIONS_H

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zcltool {

// Exit statuses of zcl besides the command's own results (2, 5 to 9).
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;          // bad usage: unknown command or option, invalid value
constexpr int kExitNotAuthorized = 2;  // the user lacks the role the subcommand needs
constexpr int kExitToolFailure = 3;    // the tool could not do its work: library, store, fault
constexpr int kExitNoSuchEntry = 4;    // the named system or user is not (or already) there
constexpr int kExitRefused = 4;        // the store's state forbids the change: the last admin,
                                       // systems reached through the one to remove
constexpr int kExitCancelled = 10;     // the operator declined, or there was nobody to ask
constexpr int kExitNoStore = 11;       // there is no store yet: 'zcl store init' makes one
constexpr int kExitChanged = 12;       // --exit-code-on-change: a change was stored (or would be)

using Args = std::vector<std::string>;

struct OptionDef {
    std::string name;  // long name without "--"
    char shortName;    // 0: none
    bool takesValue;
};

class Options {
public:
    Options(std::string command, std::vector<OptionDef> defs)
        : command_(std::move(command)), defs_(std::move(defs)) {}
    // The options of `command` ("zcl system add") as the subcommand table declares them.
    explicit Options(std::string command);

    // Reads `args`; false with a message for fail() on an unknown option or a missing value.
    bool parse(const Args &args);
    bool has(const std::string &name) const { return seen_.count(name) != 0; }
    // The last value given for `name`, or `fallback`.
    std::string value(const std::string &name, const std::string &fallback = "") const;
    const Args &positional() const { return positional_; }
    bool wantsHelp() const { return has("help"); }

    // Checks the number of positional arguments; false with a message otherwise.
    bool expectPositional(std::size_t count, const char *what);
    // Prints "<command>: <message>" and a pointer to the help on stderr; returns kExitUsage.
    int fail() const;
    int fail(const std::string &message);
    const std::string &command() const { return command_; }

private:
    const OptionDef *find(const std::string &longName) const;
    const OptionDef *find(char shortName) const;

    std::string command_;
    std::vector<OptionDef> defs_;
    std::map<std::string, std::string> seen_;
    Args positional_;
    std::string error_;
};

// Prints "zcl: <message>" on stderr.
void complain(const std::string &message);

// --quiet: notes (what a change did) are kept back; results and errors are not.
void setQuiet(bool quiet);
bool quiet();
// Prints a note on stdout unless --quiet; `text` ends without a line end.
void note(const std::string &text);
// --json: standard output carries one document, so notes are kept back and prompts and
// the changes shown before them go to promptStream() (standard error).
void setJsonOutput(bool json);
std::FILE *promptStream();

// One entry of an option list in a help page: `head` ("  --secret SECTION.ENTRY") and
// `text` in a column of its own (from `column`), wrapped to 80 columns.
std::string helpEntry(const std::string &head, const std::string &text, std::size_t column = 29);

// " (did you mean 'X'?)" for the word of `candidates` nearest to `word` when it is near
// enough to be a typing error, else "".
std::string suggestion(const std::string &word, const std::vector<std::string> &candidates);

}  // namespace zcltool

#endif
