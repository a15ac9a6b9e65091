// runcommand.h - runs of one command library's command over one session on the
// management server, each run shown to the operator as it ends.
//
//   int status = 0;
//   auto runner = zcltool::CommandRunner::load("configuresystem", &status);  // null: message shown
//   if (!runner->check(args).empty() || !runner->connect(&status)) ...
//   RunSettings settings;
//   settings.system = "db1:UD";
//   int exitStatus = runner->run({"-m", "db1:UD", "-p", "A.B=c"}, settings);
#ifndef ZCL_TOOL_RUNCOMMAND_H
#define ZCL_TOOL_RUNCOMMAND_H

#include <memory>
#include <string>
#include <vector>

#include "commandtable.h"
#include "options.h"
#include "zclserver.h"

namespace zcltool {

class LoadedCommand;
class ServerConnection;
struct CycleOutcome;

struct RunSettings {
    std::string system;          // named in the message of a cancelled run, when known
    bool force = false;          // the run's arguments hold -f: the command does not ask
    bool dryRun = false;         // the configuration request is composed, never sent
    bool json = false;           // standard output carries a document: prompts end on stderr
    zclsrv::RequestNotes notes;  // beside the request the command's descriptor confirms
    // Nothing is shown (the message observer still sees each message): a dry run that
    // only asks what a request would change.
    bool silent = false;
    bool showChange = true;  // a forced run shows what it changed
};

// What a run did, beside its exit status.
struct RunOutcome {
    // What the deploy controller did with the confirmed request: the version it stored
    // (change->stored), the newest one it found unchanged, or in a dry run what it would
    // store. None when the request was not decided (refused, cancelled, not sent).
    std::optional<zclsrv::ChangeResult> change;
    // The request the command's descriptor confirms, as composed (a dry run's too), or "".
    std::string request;
};

class CommandRunner {
public:
    // Loads command `name`; null after a message on stderr, with `*status` the exit status.
    static std::unique_ptr<CommandRunner> load(const std::string &name, int *status);
    ~CommandRunner();  // ends the session

    // Shows the command's help; returns the exit status.
    int showHelp() const;
    // The command as its descriptor and zcl describe it (for the man page and the
    // completion); its texts live as long as this runner. False without a descriptor.
    bool describe(CommandDoc *doc) const;
    // Whether the command asks before a request (and so knows a dry run).
    bool confirms() const;
    // Why the command would not read `args` as they were meant (its descriptor's option
    // table; `alsoKnown` are further option names to suggest), or "".
    std::string check(const Args &args, const std::vector<std::string> &alsoKnown = {}) const;
    // Opens the session on the management server (for runs that store nothing when
    // `dryRun`); false after a message on stderr.
    bool connect(int *status, bool dryRun = false);
    // One run of the command with `args` (what follows its name) after connect(); shows
    // the outcome and returns the run's exit status, with what it did in `*outcome` when
    // given. A dry run the command would send ends with 0. A forced run shows what it
    // changed on standard output (not with --quiet or --json).
    int run(const Args &args, const RunSettings &settings, RunOutcome *outcome = nullptr);

private:
    CommandRunner(std::string name, std::unique_ptr<LoadedCommand> command);

    std::string name_;
    std::unique_ptr<LoadedCommand> command_;
    std::unique_ptr<ServerConnection> server_;
};

// What zcl adds around a command it knows beyond the command's descriptor. The one such
// command is configuresystem (configuresystem.cpp, the one place of the tool that knows
// it); every other command is run from its descriptor alone.
struct CommandExtension {
    // Runs the command, loaded in `runner`, with the operator's `args` (its own options
    // and those zcl adds); returns the exit status.
    int (*run)(CommandRunner &runner, const Args &args);
    // The help of the options zcl adds, shown after the descriptor's help text.
    std::string (*help)();
    // After a finished run: explains on stderr what the command's final text leaves
    // unsaid; `argumentBytes` is the size of the arguments it was given.
    void (*explain)(const CycleOutcome &outcome, std::size_t argumentBytes);
    // The options zcl adds, for the man page and the completion.
    std::vector<OptionHelp> (*options)();
    // The command's lines among the commands of zcl's overview, and its examples there.
    const char *overview;
    const char *examples;
};
// The extension of command `name`, or null.
const CommandExtension *extensionOf(const std::string &name);
// The commands zcl ships beside its own subcommands, each with an extension.
const std::vector<std::string> &shippedCommands();

}  // namespace zcltool

#endif
