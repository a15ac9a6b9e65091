// complete.cpp - what the bash completion of zcl (zcl help --completion) asks zcl while
// the operator types; a subcommand of its own, left out of the help and the man page.
//
//   zcl __complete nodes db     the managed systems whose names start with "db", one a line
//
// The store is opened once, read-only: a missing store is not created (nor its key),
// and a store that cannot be opened gives no names. With a zcl-server in force
// (--server, ZCL_SERVER or a session) there are none either: a completion does not wait
// for the network. No message but for a usage error: the completion shows none.
#include <cstdio>

#include "sessionfile.h"
#include "tool.h"

namespace zcltool {
namespace {

// The names of the local store's systems that start with `prefix`; the exit status.
int completeNodes(const std::string &prefix) {
    if (chooseServer().remote()) return kExitOk;
    const std::string path = zclsrv::Store::defaultPath();
    std::string why;
    zclsrv::OpenFailure failure = zclsrv::OpenFailure::kNone;
    const std::unique_ptr<zclsrv::Store> store =
        path.empty()
            ? nullptr
            : zclsrv::Store::open(path, currentLogin(), zclsrv::Access::kRead, &why, &failure);
    if (!store) return failure == zclsrv::OpenFailure::kNoStore ? kExitNoStore : kExitToolFailure;
    // The systems come ordered by name: those with the prefix are one run of them.
    const bool whole = store->forEachSystem([&](const zclsrv::ManagedSystem &system) {
        const int order = system.node.compare(0, prefix.size(), prefix);
        if (order == 0) std::printf("%s\n", system.node.c_str());
        return order <= 0;
    });
    return whole ? kExitOk : kExitToolFailure;  // read short: the names read so far
}

}  // namespace

int runComplete(const Args &args) {
    if (args.size() == 2 && args[0] == "nodes") return completeNodes(args[1]);
    complain("usage: zcl __complete nodes PREFIX (for the bash completion of zcl)");
    return kExitUsage;
}

}  // namespace zcltool
