// agent.cpp - zcl agent (tokens, the list and revokes of the agents of managed hosts) and
// zcl config status / redeliver (how far each version's delivery got).
//
//   zcl agent token db1 --ttl 10m > token      zcl agent token revoke db1
//   zcl agent list --json                      zcl agent revoke db1
//   zcl config status db1:UD --json            zcl config redeliver db1:UD
//
// Each runs one of the agents' operations (zclwireagents.h): on the store file's Registry,
// or through the JSON API of the zcl-server of the session.
#include <cstdio>

#include "admin.h"
#include "group.h"
#include "remote.h"
#include "table.h"
#include "tool.h"
#include "zclregistry.h"
#include "zclwireagents.h"

namespace zcltool {
namespace {

using nlohmann::json;

// The agents' operation `name` on `store`: the store file's, or the session's server.
zclwire::AgentCall callAgents(zclsrv::Store &store, const std::string &name, const json &args) {
    if (auto *registry = dynamic_cast<zclsrv::Registry *>(&store))
        return zclwire::runAgentOperation(*registry, name, args);
    if (auto *remote = dynamic_cast<RemoteStore *>(&store)) {
        const ApiResult answer = remote->api().call(name, args);
        if (answer.ok) return {true, 200, "", answer.result};
        return {false,
                static_cast<unsigned>(answer.status),
                describeFailure(answer, remote->api().url()),
                {}};
    }
    return {false, 500, "this store keeps no agents", {}};
}

// Opens the store for a user who holds `role` and runs `name`: -1 with `*result` set, else
// the exit status after a message.
int runOperation(const std::string &command, zclsrv::Access access, zclsrv::Role role,
                 const std::string &name, const json &args, const char *action, json *result,
                 std::unique_ptr<zclsrv::Store> *opened = nullptr) {
    std::unique_ptr<zclsrv::Store> store;
    const int refused = openAs(command, access, role, &store);
    if (refused >= 0) return refused;
    const zclwire::AgentCall call = callAgents(*store, name, args);
    if (!call.ok) {
        const int status = cannot(command, action, call.why);
        return call.status == 403 ? kExitNotAuthorized : status;
    }
    *result = call.result;
    if (opened) *opened = std::move(store);
    return -1;
}

// "30s", "10m", "1h", "7d" in seconds; 0 for anything else.
long long durationOf(const std::string &text) {
    static const struct {
        char unit;
        long long seconds;
    } kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    if (text.size() < 2 || text.size() > 8 ||
        text.find_first_not_of("0123456789") != text.size() - 1)
        return 0;
    for (const auto &u : kUnits)
        if (text.back() == u.unit) return std::stoll(text.substr(0, text.size() - 1)) * u.seconds;
    return 0;
}

// Prints `result` with --json, else says `done` as a note.
int report(const Options &options, const json &result, const std::string &done) {
    if (options.has("json")) printJson(result);
    note(done);
    return kExitOk;
}

int agentToken(const std::string &command, const Args &args) {
    Options options(command);
    if (!options.parse(args)) return options.fail();
    if (options.wantsHelp()) return runHelp("agent token");
    const Args &words = options.positional();
    json result;
    if (words.size() == 2 && words[0] == "revoke") {
        const int status =
            runOperation(command, zclsrv::Access::kWrite, zclsrv::Role::kAdmin, "agentTokensRevoke",
                         {{"host", words[1]}}, "revoke the tokens", &result);
        if (status >= 0) return status;
        return report(options, result, "Every token of host " + words[1] + " was revoked.");
    }
    if (words.size() != 1)
        return options.fail("give the host (HOST), or 'revoke HOST' to revoke its tokens");
    const long long ttl = durationOf(options.value("ttl", "1h"));
    if (ttl <= 0) return options.fail("--ttl takes a number and s, m, h or d: 30s, 10m, 1h, 7d");
    const std::string uses = options.value("uses", "1");
    if (uses.empty() || uses.size() > 6 ||
        uses.find_first_not_of("0123456789") != std::string::npos || std::stoll(uses) < 1)
        return options.fail("--uses takes a number from 1 to 999999");
    const int status =
        runOperation(command, zclsrv::Access::kWrite, zclsrv::Role::kAdmin, "agentToken",
                     {{"host", words[0]}, {"ttlSeconds", ttl}, {"uses", std::stoll(uses)}},
                     "make a token", &result);
    if (status >= 0) return status;
    if (options.has("json"))
        printJson(result);
    else
        std::printf("%s\n", result.value("token", "").c_str());
    return kExitOk;
}

int agentList(const std::string &command, const Args &args) {
    Options options(command);
    const int early = prepare(options, args, 0, "");
    if (early >= 0) return early;
    json list;
    const int status = runOperation(command, zclsrv::Access::kRead, zclsrv::Role::kAdmin,
                                    "agentList", json::object(), "list the agents", &list);
    if (status >= 0) return status;
    if (options.has("json")) {
        printJson(list);
        return kExitOk;
    }
    Table table({"HOST", "STATE", "ONLINE", "ENROLLED", "LAST CHECK-IN"});
    for (const json &a : list)
        table.add({a.value("host", ""), a["revoked"].is_null() ? "enrolled" : "revoked",
                   a.value("online", false) ? "yes" : "no", a.value("enrolled", ""),
                   a["lastCheckIn"].is_null() ? "-" : a["lastCheckIn"].get<std::string>()});
    std::fputs(table.render().c_str(), stdout);
    return kExitOk;
}

int agentRevoke(const std::string &command, const Args &args) {
    Options options(command);
    const int early = prepare(options, args, 1, "the host (HOST)");
    if (early >= 0) return early;
    const std::string host = options.positional()[0];
    json result;
    const int status = runOperation(command, zclsrv::Access::kWrite, zclsrv::Role::kAdmin,
                                    "agentRevoke", {{"host", host}}, "revoke the agent", &result);
    if (status >= 0) return status;
    return report(options, result, "The agent of host " + host + " was revoked, with its tokens.");
}

const Subcommand kSubcommands[] = {
    {"token", agentToken}, {"list", agentList}, {"revoke", agentRevoke}};

// -1 when `node` is a system of the store (or one removed, when `removedToo`), else the
// exit status after a message; `*store` is opened with `access` for `role`.
int findNode(const std::string &command, const std::string &node, zclsrv::Access access,
             zclsrv::Role role, bool removedToo, std::unique_ptr<zclsrv::Store> *store) {
    const int refused = openAs(command, access, role, store);
    if (refused >= 0) return refused;
    if ((*store)->findSystem(node) || (removedToo && (*store)->findRemoved(node))) return -1;
    return noSuchSystem(command, node, **store);
}

}  // namespace

int runAgent(const Args &args) { return runGroup("agent", kSubcommands, args); }

void addAgentState(json &document, zclsrv::Store &store, const std::string &host) {
    const zclwire::AgentCall call = callAgents(store, "agentState", {{"host", host}});
    if (!call.ok) return;
    document["lastCheckIn"] = call.result["lastCheckIn"];
    document["onlineChanges"] = call.result["onlineChanges"];
}

// NODE of `args` and the store that holds it, opened for `access` (`reading`: a read
// only); -1 when both are there, else the exit status, its message shown.
static int openNode(const std::string &command, const Args &args, Options &options,
                    zclsrv::Access access, bool reading, std::string *node,
                    std::unique_ptr<zclsrv::Store> *store) {
    const int early = prepare(options, args, 1, "the managed system name (NODE)");
    if (early >= 0) return early;
    *node = options.positional()[0];
    return findNode(command, *node, access, zclsrv::Role::kOperator, reading, store);
}

int configStatus(const std::string &command, const Args &args) {
    Options options(command);
    std::string node;
    std::unique_ptr<zclsrv::Store> store;
    const int missing =
        openNode(command, args, options, zclsrv::Access::kRead, true, &node, &store);
    if (missing >= 0) return missing;
    const zclwire::AgentCall call = callAgents(*store, "configStatus", {{"node", node}});
    if (!call.ok) return cannot(command, "read the receipts", call.why);
    if (options.has("json")) {
        printJson(call.result);
        return kExitOk;
    }
    Table table({"VERSION", "STEP", "TIME", "REASON"});
    for (const json &v : call.result)
        for (const json &step : v["steps"])
            table.add({std::to_string(v["version"].get<long long>()), step.value("step", ""),
                       step.value("time", ""), step.value("reason", "")});
    std::fputs(table.render().c_str(), stdout);
    return kExitOk;
}

int configRedeliver(const std::string &command, const Args &args) {
    Options options(command);
    std::string node;
    std::unique_ptr<zclsrv::Store> store;
    const int missing =
        openNode(command, args, options, zclsrv::Access::kWrite, false, &node, &store);
    if (missing >= 0) return missing;
    const zclwire::AgentCall call = callAgents(*store, "configRedeliver", {{"node", node}});
    if (!call.ok) return cannot(command, "ask for a redelivery", call.why);
    return report(options, call.result,
                  "The newest configuration of " + node + " goes to its host's agent again.");
}

}  // namespace zcltool
