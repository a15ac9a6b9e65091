// zclwireagents.h - the operations on agents of zcl-server's JSON API, run over a Registry
// by the same code on both sides: zcl-server for a logged-in client, zcl itself over the
// store file. Their results are the JSON that zcl prints with --json.
//
//   zclwire::AgentCall c = zclwire::runAgentOperation(registry, "agentList", {});
//   if (c.ok) print(c.result); else complain(c.status, c.why);
//
//   agentToken {"host", "ttlSeconds", "uses"}  -> {"token"}              admin
//   agentTokensRevoke {"host"}                 -> {"host", "tokensRevoked"} admin
//   agentList {}                               -> [{"host", "enrolled", "enrolledBy",
//                                                  "revoked", "lastCheckIn", "online"}] admin
//   agentRevoke {"host"}                       -> {"host", "revoked"}    admin
//   agentState {"host"}                        -> {"lastCheckIn", "onlineChanges": [{"time",
//                                                  "online", "reason"}]}
//   configStatus {"node"}                      -> [{"version", "steps": [{"step", "time",
//                                                  "reason"|"hash"|"note"}], "files": [{"path",
//                                                  "hash"}], "reason", "drift"}]
//   configRedeliver {"node"}                   -> {"node", "redeliver"}
#ifndef ZCLWIREAGENTS_H
#define ZCLWIREAGENTS_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zclregistry.h"

namespace zclwire {

struct AgentCall {
    bool ok = false;
    unsigned status = 200;  // of a refusal: 400 (arguments), 404 (no such system), 422
    std::string why;
    nlohmann::json result;
};

struct AgentOperationName {
    const char *name;
    bool admin;  // needs the admin role (else any role)
};
const std::vector<AgentOperationName> &agentOperations();

// Runs operation `name` (one of agentOperations()) for the Registry's user.
AgentCall runAgentOperation(zclsrv::Registry &registry, const std::string &name,
                            const nlohmann::json &args);

}  // namespace zclwire

#endif
