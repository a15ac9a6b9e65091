// group.h - dispatch of a subcommand group ("zcl system", "zcl user", ...).
//
//   const Subcommand kSubcommands[] = {{"list", systemList}, {"add", systemAdd}};
//   return runGroup("system", kSubcommands, args);
#ifndef ZCL_TOOL_GROUP_H
#define ZCL_TOOL_GROUP_H

#include <cstddef>
#include <string>

#include "options.h"

namespace zcltool {

// One subcommand: `run` gets its full name ("zcl system add") and the arguments after it.
struct Subcommand {
    const char *name;
    int (*run)(const std::string &command, const Args &args);
};

int runGroup(const std::string &group, const Subcommand *subcommands, std::size_t count,
             const Args &args);

template <std::size_t N>
int runGroup(const std::string &group, const Subcommand (&subcommands)[N], const Args &args) {
    return runGroup(group, subcommands, N, args);
}

// Parses `options` from `args` and expects `positional` arguments (named `what` in a
// message); returns -1 to go on, else the exit status (help shown, or a usage error).
// The help shown is that of the options' command ("zcl system add" -> "system add").
int prepare(Options &options, const Args &args, std::size_t positional, const char *what);

}  // namespace zcltool

#endif
