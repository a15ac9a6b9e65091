// zclwireagents.cpp - the agents' operations of the JSON API (zclwireagents.h).
#include "zclwireagents.h"

#include <functional>
#include <map>

#include "zclagents.h"

namespace zclwire {
namespace {

using nlohmann::json;

AgentCall done(json result) { return {true, 200, "", std::move(result)}; }
AgentCall refused(unsigned status, const std::string &why) { return {false, status, why, {}}; }

// The agent's record as zcl shows it.
json agentJson(const zclsrv::AgentRecord &agent, zclsrv::AgentRegistry &agents) {
    const std::vector<zclsrv::OnlineChange> changes = agents.onlineChanges(agent.host);
    return {{"host", agent.host},
            {"enrolled", agent.enrolled},
            {"enrolledBy", agent.user},
            {"revoked", agent.revoked.empty() ? json(nullptr) : json(agent.revoked)},
            {"lastCheckIn", agent.lastCheckIn.empty() ? json(nullptr) : json(agent.lastCheckIn)},
            {"online", agent.revoked.empty() && !changes.empty() && changes.back().online}};
}

// "PATH SHA256" lines of a written step as [{"path", "hash"}].
json filesOf(const std::string &lines) {
    json files = json::array();
    std::size_t start = 0;
    while (start < lines.size()) {
        std::size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        const std::string line = lines.substr(start, end - start);
        const std::size_t space = line.rfind(' ');
        if (space != std::string::npos)
            files.push_back({{"path", line.substr(0, space)}, {"hash", line.substr(space + 1)}});
        start = end + 1;
    }
    return files;
}

json statusJson(const zclsrv::VersionStatus &status) {
    json steps = json::array(), files = json::array();
    for (const zclsrv::AgentReceipt &step : status.steps) {
        json one = {{"step", step.step}, {"time", step.time}};
        if (step.step == "failed") one["reason"] = step.detail;
        if (step.step == "drift") one["hash"] = step.detail;
        if (step.step == "fetched" && !step.detail.empty()) one["note"] = step.detail;
        // A later write of the version replaces what an earlier one wrote.
        if (step.step == "written") files = filesOf(step.detail);
        steps.push_back(std::move(one));
    }
    json out = {{"version", status.version.version},
                {"steps", steps},
                {"files", files},
                {"drift", status.drift}};
    if (!status.reason.empty()) out["reason"] = status.reason;
    return out;
}

std::string text(const json &args, const char *name) {
    const auto it = args.find(name);
    return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

long long number(const json &args, const char *name, long long fallback) {
    const auto it = args.find(name);
    return it != args.end() && it->is_number_integer() ? it->get<long long>() : fallback;
}

using Run = std::function<AgentCall(zclsrv::Registry &, zclsrv::AgentRegistry &, const json &)>;

AgentCall outcome(bool ok, const std::string &why, json result) {
    return ok ? done(std::move(result)) : refused(422, why);
}

const std::map<std::string, Run> &runs() {
    static const std::map<std::string, Run> table = {
        {"agentToken",
         [](zclsrv::Registry &, zclsrv::AgentRegistry &agents, const json &a) {
             std::string token, why;
             const bool ok = agents.issueToken(text(a, "host"), number(a, "ttlSeconds", 3600),
                                               number(a, "uses", 1), &token, &why);
             return outcome(ok, why, {{"token", token}});
         }},
        {"agentTokensRevoke",
         [](zclsrv::Registry &, zclsrv::AgentRegistry &agents, const json &a) {
             std::string why;
             const bool ok = agents.revokeTokens(text(a, "host"), &why);
             return outcome(ok, why, {{"host", text(a, "host")}, {"tokensRevoked", true}});
         }},
        {"agentList",
         [](zclsrv::Registry &registry, zclsrv::AgentRegistry &agents, const json &) {
             std::string why;
             if (!registry.authorized(zclsrv::Role::kAdmin, &why)) return refused(403, why);
             json list = json::array();
             for (const zclsrv::AgentRecord &agent : agents.agents())
                 list.push_back(agentJson(agent, agents));
             return done(list);
         }},
        {"agentRevoke",
         [](zclsrv::Registry &, zclsrv::AgentRegistry &agents, const json &a) {
             std::string why;
             const bool ok = agents.revokeAgent(text(a, "host"), &why);
             return outcome(ok, why, {{"host", text(a, "host")}, {"revoked", true}});
         }},
        {"agentState",
         [](zclsrv::Registry &, zclsrv::AgentRegistry &agents, const json &a) {
             const std::string host = text(a, "host");
             const std::optional<zclsrv::AgentRecord> agent = agents.agentOf(host);
             json changes = json::array();
             for (const zclsrv::OnlineChange &change : agents.onlineChanges(host))
                 changes.push_back(
                     {{"time", change.time}, {"online", change.online}, {"reason", change.reason}});
             return done(
                 {{"lastCheckIn",
                   agent && !agent->lastCheckIn.empty() ? json(agent->lastCheckIn) : json(nullptr)},
                  {"onlineChanges", changes}});
         }},
        {"configStatus",
         [](zclsrv::Registry &registry, zclsrv::AgentRegistry &agents, const json &a) {
             const std::string node = text(a, "node");
             if (!registry.findSystem(node) && !registry.findRemoved(node))
                 return refused(404, "no managed system named '" + node + "'");
             json versions = json::array();
             for (const zclsrv::VersionStatus &status : agents.configStatus(node))
                 versions.push_back(statusJson(status));
             return done(versions);
         }},
        {"configRedeliver",
         [](zclsrv::Registry &registry, zclsrv::AgentRegistry &agents, const json &a) {
             const std::string node = text(a, "node");
             if (!registry.findSystem(node))
                 return refused(404, "no managed system named '" + node + "'");
             std::string why;
             const bool ok = agents.redeliver(node, &why);
             return outcome(ok, why, {{"node", node}, {"redeliver", true}});
         }},
    };
    return table;
}

}  // namespace

const std::vector<AgentOperationName> &agentOperations() {
    static const std::vector<AgentOperationName> names = {
        {"agentToken", true},      {"agentTokensRevoke", true}, {"agentList", true},
        {"agentRevoke", true},     {"agentState", false},       {"configStatus", false},
        {"configRedeliver", false}};
    return names;
}

AgentCall runAgentOperation(zclsrv::Registry &registry, const std::string &name, const json &args) {
    const auto found = runs().find(name);
    if (found == runs().end()) return refused(404, "no such operation: " + name);
    zclsrv::AgentRegistry agents(registry);
    return found->second(registry, agents, args);
}

}  // namespace zclwire
