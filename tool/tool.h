// tool.h - the pieces of the zcl tool that its main dispatches to.
//
//   zcl configuresystem -m db1:UD -p DB.Port=5432      -> runCommand
//   zcl system list --json                             -> runSystem
//   zcl help system                                    -> runHelp
#ifndef ZCL_TOOL_TOOL_H
#define ZCL_TOOL_TOOL_H

#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "table.h"
#include "zclserver.h"

namespace zcltool {

// Runs command `name` of a command library with the operator's `args`; returns the exit
// status (the command's result, or a status of options.h).
int runCommand(const std::string &name, const Args &args);

// Store administration: `args` follow the subcommand's name ("zcl system" -> list ...).
int runSystem(const Args &args);
int runConfig(const Args &args);
int runUser(const Args &args);
int runStore(const Args &args);
int runAgent(const Args &args);  // admin/agent.cpp

// Sessions with a zcl-server: `zcl login [--server URL] [--user NAME] [--ca-file FILE]`,
// `zcl logout`.
int runLogin(const Args &args);
int runLogout(const Args &args);
// zcl rollout: the rollouts a zcl-server drives (admin/rollout.cpp).
int runRollout(const Args &args);

// Help: `topic` is empty, a subcommand ("system", "system add") or a command name.
// Returns 0, or kExitUsage (message on stderr) for an unknown topic.
int runHelp(const std::string &topic);
// The help text of `topic`, or "" when there is none (a command's: runCommandHelp).
std::string helpText(const std::string &topic);
// The help page of a command from its descriptor's usage line and help text; a command
// that `confirms` a request gets zcl's own --dry-run and what the controller does.
std::string commandHelpText(const std::string &usage, const std::string &help, bool confirms);
// Shows the help of command `name` from its library; the status as runHelp's, or
// kExitToolFailure when no library can be loaded.
int runCommandHelp(const std::string &name);
// True when `args` ask for help: "-h" or "--help" first, or "--help" anywhere.
bool asksForHelp(const Args &args);

// "zcl __complete nodes PREFIX", for the bash completion: the names of the managed systems
// of the local store that start with PREFIX, one a line (complete.cpp).
int runComplete(const Args &args);

// "zcl version": the version of zcl.
int runVersion(const Args &args);
// The words zcl knows first: its subcommands and help, version.
std::vector<std::string> topLevelWords();

// The login name of the effective user ("" when it has none), looked up once per process.
std::string currentLogin();
// Who the store's changes are made as: the session's user with a zcl-server, else
// currentLogin().
std::string actingUser();
// True when the store's users are the logins of this machine (the embedded store).
bool usersAreLocalLogins();

// The store of the chosen server (the session's, through its JSON API), else that of
// ZCL_STORE (or its default) for the current user: read-only for commands that only
// read, creating it (with a note on stderr) for commands that add. Null after a message
// on stderr naming the store and what to do, with `*status` set (kExitNoStore when there
// is none, else kExitToolFailure).
std::unique_ptr<zclsrv::Store> openStore(const std::string &command, zclsrv::Access access,
                                         int *status);

}  // namespace zcltool

#endif
