// agent.cpp - zcl agent (tokens, the list and revokes of the agents of managed hosts) and
// zcl config status / redeliver (how far each version's delivery got).
//
//   zcl agent token db1 --ttl 10m > token      zcl agent token revoke db1
//   zcl agent list --json                      zcl agent revoke db1
//   zcl config status db1:UD --json            zcl config redeliver db1:UD
//
// They work on the store file (ZCL_STORE or --store), the one zcl-server serves.
#include <cstdio>

#include "admin.h"
#include "group.h"
#include "table.h"
#include "tool.h"
#include "zclagents.h"
#include "zclregistry.h"

namespace zcltool {
namespace {

using nlohmann::json;

// The store as a Registry, opened for a user who holds `role`: -1 with `*store` and
// `*registry` set, else the exit status after a message.
int openRegistry(const std::string &command, zclsrv::Access access, zclsrv::Role role,
                 std::unique_ptr<zclsrv::Store> *store, zclsrv::Registry **registry) {
    const int refused = openAs(command, access, role, store);
    if (refused >= 0) return refused;
    *registry = dynamic_cast<zclsrv::Registry *>(store->get());
    if (*registry) return -1;
    std::fprintf(stderr,
                 "%s: agents are kept in the store file; run this where the store is, with "
                 "--store PATH and no zcl-server session\n",
                 command.c_str());
    return kExitUsage;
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

int tokenRevoke(Options &options, const std::string &host) {
    std::unique_ptr<zclsrv::Store> store;
    zclsrv::Registry *registry = nullptr;
    const int refused = openRegistry(options.command(), zclsrv::Access::kWrite,
                                     zclsrv::Role::kAdmin, &store, &registry);
    if (refused >= 0) return refused;
    std::string why;
    if (!zclsrv::AgentRegistry(*registry).revokeTokens(host, &why))
        return cannot(options.command(), "revoke the tokens", why);
    if (options.has("json")) printJson({{"host", host}, {"tokensRevoked", true}});
    note("Every token of host " + host + " was revoked.");
    return kExitOk;
}

int agentToken(const std::string &command, const Args &args) {
    Options options(command);
    if (!options.parse(args)) return options.fail();
    if (options.wantsHelp()) return runHelp("agent token");
    const Args &words = options.positional();
    if (words.size() == 2 && words[0] == "revoke") return tokenRevoke(options, words[1]);
    if (words.size() != 1)
        return options.fail("give the host (HOST), or 'revoke HOST' to revoke its tokens");
    const long long ttl = durationOf(options.value("ttl", "1h"));
    if (ttl <= 0) return options.fail("--ttl takes a number and s, m, h or d: 30s, 10m, 1h, 7d");
    const std::string usesText = options.value("uses", "1");
    if (usesText.empty() || usesText.size() > 6 ||
        usesText.find_first_not_of("0123456789") != std::string::npos || std::stoll(usesText) < 1)
        return options.fail("--uses takes a number from 1 to 999999");
    std::unique_ptr<zclsrv::Store> store;
    zclsrv::Registry *registry = nullptr;
    const int refused =
        openRegistry(command, zclsrv::Access::kWrite, zclsrv::Role::kAdmin, &store, &registry);
    if (refused >= 0) return refused;
    std::string token, why;
    if (!zclsrv::AgentRegistry(*registry).issueToken(words[0], ttl, std::stoll(usesText), &token,
                                                     &why))
        return cannot(command, "make a token", why);
    if (options.has("json"))
        printJson({{"token", token}});
    else
        std::printf("%s\n", token.c_str());
    return kExitOk;
}

json agentJson(const zclsrv::AgentRecord &agent, zclsrv::AgentRegistry &agents) {
    const std::vector<zclsrv::OnlineChange> changes = agents.onlineChanges(agent.host);
    return {{"host", agent.host},
            {"enrolled", agent.enrolled},
            {"enrolledBy", agent.user},
            {"revoked", agent.revoked.empty() ? json(nullptr) : json(agent.revoked)},
            {"lastCheckIn", agent.lastCheckIn.empty() ? json(nullptr) : json(agent.lastCheckIn)},
            {"online", agent.revoked.empty() && !changes.empty() && changes.back().online}};
}

int agentList(const std::string &command, const Args &args) {
    Options options(command);
    const int early = prepare(options, args, 0, "");
    if (early >= 0) return early;
    std::unique_ptr<zclsrv::Store> store;
    zclsrv::Registry *registry = nullptr;
    const int refused =
        openRegistry(command, zclsrv::Access::kRead, zclsrv::Role::kAdmin, &store, &registry);
    if (refused >= 0) return refused;
    zclsrv::AgentRegistry agents(*registry);
    json list = json::array();
    for (const zclsrv::AgentRecord &agent : agents.agents())
        list.push_back(agentJson(agent, agents));
    if (options.has("json")) {
        printJson(list);
        return kExitOk;
    }
    Table table({"HOST", "STATE", "ONLINE", "ENROLLED", "LAST CHECK-IN"});
    for (const json &a : list)
        table.add({a["host"].get<std::string>(), a["revoked"].is_null() ? "enrolled" : "revoked",
                   a["online"].get<bool>() ? "yes" : "no", a["enrolled"].get<std::string>(),
                   a["lastCheckIn"].is_null() ? "-" : a["lastCheckIn"].get<std::string>()});
    std::fputs(table.render().c_str(), stdout);
    return kExitOk;
}

int agentRevoke(const std::string &command, const Args &args) {
    Options options(command);
    const int early = prepare(options, args, 1, "the host (HOST)");
    if (early >= 0) return early;
    const std::string host = options.positional()[0];
    std::unique_ptr<zclsrv::Store> store;
    zclsrv::Registry *registry = nullptr;
    const int refused =
        openRegistry(command, zclsrv::Access::kWrite, zclsrv::Role::kAdmin, &store, &registry);
    if (refused >= 0) return refused;
    std::string why;
    if (!zclsrv::AgentRegistry(*registry).revokeAgent(host, &why))
        return cannot(command, "revoke the agent", why);
    if (options.has("json")) printJson({{"host", host}, {"revoked", true}});
    note("The agent of host " + host + " was revoked, with its tokens.");
    return kExitOk;
}

const Subcommand kSubcommands[] = {
    {"token", agentToken}, {"list", agentList}, {"revoke", agentRevoke}};

json statusJson(const zclsrv::VersionStatus &status) {
    json steps = json::array(), files = json::array();
    for (const zclsrv::AgentReceipt &step : status.steps) {
        json one = {{"step", step.step}, {"time", step.time}};
        if (step.step == "failed") one["reason"] = step.detail;
        if (step.step == "drift") one["hash"] = step.detail;
        if (step.step == "fetched" && !step.detail.empty()) one["note"] = step.detail;
        if (step.step == "written") {
            // "PATH SHA256" per file, one per line; a later write of the version replaces
            // what an earlier one wrote.
            files = json::array();
            std::size_t start = 0;
            while (start < step.detail.size()) {
                std::size_t end = step.detail.find('\n', start);
                if (end == std::string::npos) end = step.detail.size();
                const std::string line = step.detail.substr(start, end - start);
                const std::size_t space = line.rfind(' ');
                if (space != std::string::npos)
                    files.push_back(
                        {{"path", line.substr(0, space)}, {"hash", line.substr(space + 1)}});
                start = end + 1;
            }
        }
        steps.push_back(std::move(one));
    }
    json out = {{"version", status.version.version},
                {"steps", steps},
                {"files", files},
                {"drift", status.drift}};
    if (!status.reason.empty()) out["reason"] = status.reason;
    return out;
}

}  // namespace

int runAgent(const Args &args) { return runGroup("agent", kSubcommands, args); }

void addAgentState(json &document, zclsrv::Store &store, const std::string &host) {
    auto *registry = dynamic_cast<zclsrv::Registry *>(&store);
    if (!registry) return;
    zclsrv::AgentRegistry agents(*registry);
    const std::optional<zclsrv::AgentRecord> agent = agents.agentOf(host);
    document["lastCheckIn"] =
        agent && !agent->lastCheckIn.empty() ? json(agent->lastCheckIn) : json(nullptr);
    json changes = json::array();
    for (const zclsrv::OnlineChange &change : agents.onlineChanges(host))
        changes.push_back(
            {{"time", change.time}, {"online", change.online}, {"reason", change.reason}});
    document["onlineChanges"] = changes;
}

int configStatus(const std::string &command, const Args &args) {
    Options options(command);
    const int early = prepare(options, args, 1, "the managed system name (NODE)");
    if (early >= 0) return early;
    const std::string node = options.positional()[0];
    std::unique_ptr<zclsrv::Store> store;
    zclsrv::Registry *registry = nullptr;
    const int refused =
        openRegistry(command, zclsrv::Access::kRead, zclsrv::Role::kOperator, &store, &registry);
    if (refused >= 0) return refused;
    if (!store->findSystem(node) && !store->findRemoved(node))
        return noSuchSystem(command, node, *store);
    json versions = json::array();
    for (const zclsrv::VersionStatus &status : zclsrv::AgentRegistry(*registry).configStatus(node))
        versions.push_back(statusJson(status));
    if (options.has("json")) {
        printJson(versions);
        return kExitOk;
    }
    Table table({"VERSION", "STEP", "TIME", "REASON"});
    for (const json &v : versions)
        for (const json &step : v["steps"])
            table.add({std::to_string(v["version"].get<long long>()),
                       step["step"].get<std::string>(), step["time"].get<std::string>(),
                       step.value("reason", "")});
    std::fputs(table.render().c_str(), stdout);
    return kExitOk;
}

int configRedeliver(const std::string &command, const Args &args) {
    Options options(command);
    const int early = prepare(options, args, 1, "the managed system name (NODE)");
    if (early >= 0) return early;
    const std::string node = options.positional()[0];
    std::unique_ptr<zclsrv::Store> store;
    zclsrv::Registry *registry = nullptr;
    const int refused =
        openRegistry(command, zclsrv::Access::kWrite, zclsrv::Role::kOperator, &store, &registry);
    if (refused >= 0) return refused;
    if (!store->findSystem(node)) return noSuchSystem(command, node, *store);
    std::string why;
    if (!zclsrv::AgentRegistry(*registry).redeliver(node, &why))
        return cannot(command, "ask for a redelivery", why);
    if (options.has("json")) printJson({{"node", node}, {"redeliver", true}});
    note("The newest configuration of " + node + " goes to its host's agent again.");
    return kExitOk;
}

}  // namespace zcltool
