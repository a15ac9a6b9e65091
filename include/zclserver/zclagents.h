// zclagents.h - the rules of the agents that deliver configurations to managed hosts:
// enrollment tokens (kept hashed, with a lifetime and a count of uses), one enrolled agent
// per host, check-ins (a counter that only grows, the receipts they report, the online
// state they measure) and what each check-in is owed (the newest version of each node of
// its host).
//
//   zclsrv::Registry registry(*engine, "alice");
//   zclsrv::AgentRegistry agents(registry);
//   std::string token, why;
//   agents.issueToken("db1", 3600, 1, &token, &why);         // admin
//   std::string host;
//   agents.enroll(token, signKeyBase64, &host, &why);        // the token is the right
//
// Administration (tokens, revokes) needs the admin role of the Registry's user; reads
// need none; enroll and check-ins are the agents' own, checked by their token or key.
#ifndef ZCLAGENTS_H
#define ZCLAGENTS_H

#include <optional>
#include <string>
#include <vector>

#include "zclengine.h"
#include "zclregistry.h"

namespace zclsrv {

// The host name between <NM> and </NM> of a HOSTADDR, else the node's name up to its
// first ':'.
std::string hostNameOf(const ManagedSystem &system);
// Hex SHA-256 of `text`.
std::string sha256Hex(const std::string &text);
// Seconds since the epoch of a time text of zcltime.h; -1 when it is none.
long long epochSecondsOf(const std::string &time);

// What an agent reports of one node at a check-in.
struct NodeReport {
    std::string node;
    long long applied = 0;            // the version applied (0: none)
    std::string diskHash;             // SHA-256 of what is on disk now
    std::vector<AgentReceipt> steps;  // steps reached since the last check-in
};

// What a node is owed: its newest version, whole.
struct Delivery {
    ManagedSystem system;
    ConfigVersion version;
};

// One version with the receipts of its delivery (configStatus).
struct VersionStatus {
    ConfigVersion version;
    std::vector<AgentReceipt> steps;  // "stored" first
    std::string reason;               // of a failure
    bool drift = false;
};

class AgentRegistry {
public:
    explicit AgentRegistry(Registry &registry) : registry_(registry) {}

    // ---- administration (admin role)
    // A fresh token for `host`, which must have a registered system; valid `ttlSeconds`
    // for `uses` enrollments. `*token` is the only place it is ever shown.
    bool issueToken(const std::string &host, long long ttlSeconds, long long uses,
                    std::string *token, std::string *error);
    bool revokeTokens(const std::string &host, std::string *error);
    // The host's agent may check in no more; its tokens go too.
    bool revokeAgent(const std::string &host, std::string *error);
    std::vector<AgentRecord> agents();
    std::optional<AgentRecord> agentOf(const std::string &host);

    // ---- the agents' own
    // Uses `token` once to enroll the agent of its host with its public key. Refused: an
    // unknown, spent or expired token, and a host whose agent is enrolled and not revoked
    // (which keeps working). `*status`: 401 for the token, 409 for the host, 500 else.
    bool enroll(const std::string &token, const std::string &signKey, std::string *host,
                int *status, std::string *error);
    // A check-in of the agent of `host`, whose signature the caller checked: its counter
    // must be above every one it used before (replay), it must not be revoked. Records the
    // steps reported, the check-in time and an online change when the host was offline,
    // and gives what its nodes are owed. `*status`: 403 revoked, 409 replay, 500 else.
    bool checkIn(const std::string &host, long long counter, const std::vector<NodeReport> &nodes,
                 std::vector<Delivery> *owed, int *status, std::string *error);
    // What the nodes of `host` are owed given the versions `applied` (by node), read only.
    std::vector<Delivery> owedTo(const std::string &host, const std::vector<NodeReport> &applied);
    // Agents not heard from since `since` (epoch seconds) go offline, with the reason.
    bool markSilentOffline(long long since, const std::string &reason, std::string *error);
    // True when `host` has an agent enrolled and not revoked.
    bool hasAgent(const std::string &host);

    // ---- reads
    // The versions of `node`, newest last, each with its receipts.
    std::vector<VersionStatus> configStatus(const std::string &node);
    std::vector<OnlineChange> onlineChanges(const std::string &host);
    // Asks for the newest version of `node` to be delivered again (operator role).
    bool redeliver(const std::string &node, std::string *error);

private:
    bool setHostOnline(const std::string &host, bool online, const std::string &reason,
                       std::string *error);
    Registry &registry_;
};

}  // namespace zclsrv

#endif
