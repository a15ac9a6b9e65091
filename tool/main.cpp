// main.cpp - zcl, the host command-line tool: its own subcommands (system, config, user,
// store, help) and the commands of the command libraries it loads.
//
//   zcl configuresystem -m db1:UD -p INSTANCE=prod DB.Password=s3cret -f
//   zcl system list
//   zcl help configuresystem
#include <cstdio>
#include <cstring>
#include <new>

#include "tool.h"

namespace {

const struct {
    const char *name;
    int (*run)(const zcltool::Args &args);
} kBuiltins[] = {
    {"system", zcltool::runSystem},
    {"config", zcltool::runConfig},
    {"user", zcltool::runUser},
    {"store", zcltool::runStore},
};

// "zcl help", "zcl help system add", "zcl help configuresystem".
int help(const zcltool::Args &topicWords) {
    std::string topic;
    for (const std::string &word : topicWords) topic += (topic.empty() ? "" : " ") + word;
    return zcltool::runHelp(topic);
}

int dispatch(int argc, char **argv) {
    if (argc < 2) {
        std::fputs(zcltool::helpText("").c_str(), stderr);
        return zcltool::kExitUsage;
    }
    const std::string name = argv[1];
    const zcltool::Args args(argv + 2, argv + argc);
    if (name == "help" || name == "--help" || name == "-h") return help(args);
    if (name == "--version") {
        std::printf("zcl 1.0\n");
        return zcltool::kExitOk;
    }
    if (name.empty() || name[0] == '-') {
        zcltool::complain("unknown option '" + name + "'. Run 'zcl help' for the usage.");
        return zcltool::kExitUsage;
    }
    for (const auto &builtin : kBuiltins)
        if (name == builtin.name) return builtin.run(args);
    return zcltool::runCommand(name, args);
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return dispatch(argc, argv);
    } catch (const std::bad_alloc &) {
        // Whatever ran has released what it held; nothing half-done was kept.
        std::fputs("zcl: out of memory\n", stderr);
        return zcltool::kExitToolFailure;
    }
}
