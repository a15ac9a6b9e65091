// group.cpp - dispatch of a subcommand group (see group.h).
#include "group.h"

#include <cstdio>

#include "tool.h"
#include "zclprintable.h"

namespace zcltool {

// The name must match exactly and the first match in the table runs, with the rest of the
// arguments; its exit status is returned as it is.
int runGroup(const std::string &group, const Subcommand *subcommands, std::size_t count,
             const Args &args) {
    if (args.empty()) {
        std::fprintf(stderr, "zcl %s: which subcommand?\n\n%s", group.c_str(),
                     helpText(group).c_str());
        return kExitUsage;
    }
    // Tested before the table, so a subcommand named "help" would not be reached.
    if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") return runHelp(group);
    for (std::size_t i = 0; i < count; ++i)
        if (args[0] == subcommands[i].name)
            return subcommands[i].run("zcl " + group + " " + args[0],
                                      Args(args.begin() + 1, args.end()));
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back(subcommands[i].name);
    std::fprintf(stderr, "zcl %s: unknown subcommand '%s'%s. Run 'zcl help %s' for the list.\n",
                 group.c_str(), zcltext::shortened(args[0]).c_str(),
                 suggestion(args[0], names).c_str(), group.c_str());
    return kExitUsage;
}

int prepare(Options &options, const Args &args, std::size_t positional, const char *what) {
    if (!options.parse(args)) return options.fail();
    const std::string &command = options.command();
    // Drops the first word: in "zcl system add" the space is at 3, so the topic starts at 4.
    // Without a space, npos + 1 wraps to 0 and the whole command is the topic.
    if (options.wantsHelp()) return runHelp(command.substr(command.find(' ') + 1));
    // Counted after the help test, so that asking for help works without the required arguments.
    if (!options.expectPositional(positional, what)) return options.fail();
    return -1;
}

}  // namespace zcltool
