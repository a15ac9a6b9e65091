// main.cpp - zcl, the host command-line tool: its own subcommands (system, config, user,
// store, help) and the commands of the command libraries it loads.
//
//   zcl configuresystem -m db1:UD -p INSTANCE=prod DB.Password=s3cret -f
//   zcl --store /srv/zcl/store.db system list
//   zcl help configuresystem
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qarcry.h"
#include "tool.h"
#include "zclhostext.h"

namespace {

const struct {
    const char *name;
    int (*run)(const zcltool::Args &args);
} kBuiltins[] = {
    {"system", zcltool::runSystem},
    {"config", zcltool::runConfig},
    {"user", zcltool::runUser},
    {"store", zcltool::runStore},
    {"login", zcltool::runLogin},
    {"logout", zcltool::runLogout},
    {"__complete", zcltool::runComplete},  // for the bash completion; in no help
    {"rollout", zcltool::runRollout},
    {"agent", zcltool::runAgent},  // agents of the managed hosts (admin/agent.cpp)
};

// "zcl help", "zcl help system add", "zcl help configuresystem".
int help(const zcltool::Args &topicWords) {
    std::string topic;
    for (const std::string &word : topicWords) topic += (topic.empty() ? "" : " ") + word;
    return zcltool::runHelp(topic);
}

// zcl's own options that name a setting for this run.
const struct {
    const char *option;   // "--store"
    const char *setting;  // the environment variable it sets
    const char *what;     // for the message when the value is missing
} kSettingOptions[] = {
    {"--store", "ZCL_STORE", "a path"},
    {"--server", "ZCL_SERVER", "a URL (https://HOST:PORT)"},
};

// Takes zcl's own options out of `args` (anywhere before "--"): --store PATH (which sets
// ZCL_STORE), --server URL (ZCL_SERVER) and --quiet. False after a message for an option
// without its value.
bool takeGlobalOptions(zcltool::Args &args) {
    zcltool::Args rest;
    bool ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        ended = ended || arg == "--";
        if (!ended && arg == "--quiet") {
            zcltool::setQuiet(true);
            continue;
        }
        bool taken = false;
        for (const auto &o : kSettingOptions) {
            const std::string option = o.option;
            if (ended || (arg != option && arg.compare(0, option.size() + 1, option + "=") != 0))
                continue;
            const bool inlineValue = arg.size() > option.size();
            if (!inlineValue && i + 1 == args.size()) {
                zcltool::complain("option '" + option + "' needs " + o.what +
                                  ". Run 'zcl help' for the usage.");
                return false;
            }
            const std::string value = inlineValue ? arg.substr(option.size() + 1) : args[++i];
            setenv(o.setting, value.c_str(), 1);
            taken = true;
            break;
        }
        if (!taken) rest.push_back(arg);
    }
    args.swap(rest);
    return true;
}

int dispatch(const std::string &name, const zcltool::Args &args) {
    if (name == "help" || name == "--help" || name == "-h") return help(args);
    if (name == "version" || name == "--version") return zcltool::runVersion(args);
    if (name.empty() || name[0] == '-') {
        zcltool::complain(
            "unknown option '" + zcltool::printable(name) + "'" +
            zcltool::suggestion(name, {"--help", "--version", "--store", "--server", "--quiet"}) +
            ". Run 'zcl help' for the usage.");
        return zcltool::kExitUsage;
    }
    for (const auto &builtin : kBuiltins)
        if (name == builtin.name) return builtin.run(args);
    return zcltool::runCommand(name, args);
}

// A run whose output could not be written (a full disk, a closed pipe) did not succeed.
int finish(int status) {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    const int saved = errno;
    zcltool::complain(std::string("cannot write the output: ") +
                      (saved ? std::strerror(saved) : "write error"));
    return status == zcltool::kExitOk ? zcltool::kExitToolFailure : status;
}

int run(int argc, char **argv) {
    zcltool::Args args(argv + 1, argv + argc);
    if (!takeGlobalOptions(args)) return zcltool::kExitUsage;
    if (zcltool::quiet()) zclSetDisplayMode(ZCL_DISPLAY_QUIET);
    // The trace never writes into the store or its key.
    zclProtectFromTrace(zclsrv::Store::defaultPath().c_str());
    zclProtectFromTrace(CRY_KeyFilePath());
    TRC1_Reload();
    if (args.empty()) {
        std::fputs(zcltool::helpText("").c_str(), stderr);
        return zcltool::kExitUsage;
    }
    const std::string name = args[0];
    return finish(dispatch(name, zcltool::Args(args.begin() + 1, args.end())));
}

}  // namespace

int main(int argc, char **argv) {
    zclsrv::Store::setUpProcess();
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        // Whatever ran has released what it held; nothing half-done was kept.
        std::fputs("zcl: out of memory\n", stderr);
        return zcltool::kExitToolFailure;
    }
}
