// main.cpp - zcl-agent: the agent on a managed host that delivers the configurations of
// the host's nodes from zcl-server (agent.h).
//
//   zcl-agent enroll --server https://zcl.example:8443 --token-file /root/token
//       --state /var/lib/zcl-agent [--ca-file /etc/zcl/ca.pem]
//   zcl-agent run --state /var/lib/zcl-agent --config-dir /etc/zcl-agent/nodes
//       [--config /etc/zcl-agent/agent.ini] [--once] [--restart-command CMD]
//       [--check-command CMD] [--restart-timeout SECONDS]
//   zcl-agent status --state /var/lib/zcl-agent
//
// Exit statuses: 0 done, 1 usage, 2 failure, 3 the agent is revoked (its files kept).
#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "agent.h"

namespace {

const char kDefaultState[] = "/var/lib/zcl-agent";  // the state folder of the systemd unit

const char kUsage[] =
    "usage: zcl-agent enroll --server URL --token-file FILE --state DIR [--ca-file FILE]\n"
    "       zcl-agent run --state DIR --config-dir DIR [--once] [--config FILE]\n"
    "                 [--restart-command CMD] [--check-command CMD]\n"
    "                 [--restart-timeout SECONDS]\n"
    "       zcl-agent status [--state DIR]     (default /var/lib/zcl-agent)\n"
    "The token is read from its file, never from the command line.\n";

int usage(const std::string &why) {
    std::fprintf(stderr, "zcl-agent: %s\n%s", why.c_str(), kUsage);
    return zclagent::kExitUsage;
}

// "--name VALUE" pairs and the flags named in `flags`; false with `*why` for anything else.
bool readOptions(int argc, char **argv, const std::vector<std::string> &known,
                 const std::vector<std::string> &flags, std::map<std::string, std::string> *values,
                 std::string *why) {
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        bool isFlag = false, isKnown = false;
        for (const std::string &f : flags) isFlag = isFlag || name == "--" + f;
        for (const std::string &k : known) isKnown = isKnown || name == "--" + k;
        if (isFlag) {
            (*values)[name] = "yes";
            continue;
        }
        if (!isKnown) {
            *why = "unknown option '" + name + "'";
            return false;
        }
        if (i + 1 == argc) {
            *why = "'" + name + "' needs a value";
            return false;
        }
        (*values)[name] = argv[++i];
    }
    return true;
}

int runAgent(std::map<std::string, std::string> &o) {
    if (!o.count("--state") || !o.count("--config-dir"))
        return usage("run needs --state and --config-dir");
    std::string why;
    zclagent::State state;
    if (!zclagent::preparePrivateFolder(o["--state"], &why) ||
        !zclagent::loadState(o["--state"], &state, &why)) {
        std::fprintf(stderr, "zcl-agent: %s\n", why.c_str());
        return zclagent::kExitFailure;
    }
    zclagent::RunSettings settings;
    settings.configDir = o["--config-dir"];
    settings.once = o.count("--once") != 0;
    if (o.count("--config") && !zclagent::readLocalConfig(o["--config"], &settings.local, &why))
        return usage(why);
    zclagent::overrideLocalConfig(o, &settings.local);
    struct stat st {};
    if (stat(settings.configDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return usage("--config-dir " + settings.configDir + " is no folder");
    return zclagent::run(state, settings);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage("no subcommand");
    if (sodium_init() < 0) {
        std::fprintf(stderr, "zcl-agent: libsodium cannot start\n");
        return zclagent::kExitFailure;
    }
    umask(022);
    const std::string command = argv[1];
    std::map<std::string, std::string> o;
    std::string why;
    if (command == "enroll") {
        if (!readOptions(argc, argv, {"server", "token-file", "state", "ca-file"}, {}, &o, &why))
            return usage(why);
        if (!o.count("--server") || !o.count("--token-file") || !o.count("--state"))
            return usage("enroll needs --server, --token-file and --state");
        std::string server = o["--server"];
        while (!server.empty() && server.back() == '/') server.pop_back();
        return zclagent::enroll(server, o["--token-file"], o["--state"], o["--ca-file"]);
    }
    if (command == "run") {
        if (!readOptions(argc, argv,
                         {"state", "config-dir", "config", "restart-command", "check-command",
                          "restart-timeout"},
                         {"once"}, &o, &why))
            return usage(why);
        return runAgent(o);
    }
    if (command == "status") {
        if (!readOptions(argc, argv, {"state"}, {}, &o, &why)) return usage(why);
        if (!o.count("--state")) o["--state"] = kDefaultState;
        zclagent::State state;
        if (!zclagent::loadState(o["--state"], &state, &why)) {
            std::fprintf(stderr, "zcl-agent: %s\n", why.c_str());
            return zclagent::kExitFailure;
        }
        return zclagent::printStatus(state);
    }
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return zclagent::kExitOk;
    }
    return usage("unknown subcommand '" + command + "'");
}
