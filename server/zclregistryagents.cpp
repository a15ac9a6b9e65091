// zclregistryagents.cpp - the rules of agents over an engine's rows (zclagents.h), and the
// engine's defaults for an engine that keeps no agents.
//
//   zclsrv::AgentRegistry agents(registry);
//   std::vector<zclsrv::Delivery> owed;
//   int status = 0;
//   agents.checkIn("db1", 7, reports, &owed, &status, &why);
#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include "zclagents.h"
#include "zclserverint.h"
#include "zcltime.h"

namespace zclsrv {

using detail::setError;

// ---- engines without agents --------------------------------------------------------------

namespace {
// Each write default below reports through this one refusal. The read defaults answer empty with
// no reason, so on such an engine enroll ends in 401 and checkIn in 403 rather than 500.
bool noAgents(std::string *why) {
    setError(why, "this store engine keeps no agents");
    return false;
}
}  // namespace

bool StoreEngine::putAgentToken(const AgentToken &, std::string *why) { return noAgents(why); }
std::optional<AgentToken> StoreEngine::findAgentToken(const std::string &) { return std::nullopt; }
bool StoreEngine::deleteAgentTokens(const std::string &, std::string *why) { return noAgents(why); }
bool StoreEngine::putAgent(const AgentRecord &, std::string *why) { return noAgents(why); }
std::optional<AgentRecord> StoreEngine::findAgent(const std::string &) { return std::nullopt; }
std::vector<AgentRecord> StoreEngine::agents() { return {}; }
bool StoreEngine::insertReceipt(const AgentReceipt &, std::string *why) { return noAgents(why); }
std::vector<AgentReceipt> StoreEngine::receipts(const std::string &) { return {}; }
bool StoreEngine::insertOnlineChange(const OnlineChange &, std::string *why) {
    return noAgents(why);
}
std::vector<OnlineChange> StoreEngine::onlineChanges(const std::string &) { return {}; }

// ---- helpers -------------------------------------------------------------------------------

std::string hostNameOf(const ManagedSystem &system) {
    // The name between the tags wins: "<NM>db1</NM>" gives open 0 and close 7, so 7 - 0 - 4 = 3
    // characters, "db1". Missing or reversed tags fall through to the node name.
    const std::size_t open = system.hostAddr.find("<NM>");
    const std::size_t close = system.hostAddr.find("</NM>");
    if (open != std::string::npos && close != std::string::npos && close > open)
        return system.hostAddr.substr(open + 4, close - open - 4);
    // "db1:UD" gives "db1". With no colon, find returns npos and the whole node name is the host.
    return system.node.substr(0, system.node.find(':'));
}

// The result is 64 lowercase hex digits. Tokens are stored and looked up under this text, so
// issueToken and enroll must both go through it.
std::string sha256Hex(const std::string &text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    // Two digits for each of the 32 bytes, and one more place for the terminating zero that
    // sodium_bin2hex writes.
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// Takes UTC text such as "1970-01-01T00:00:00" and ignores what follows the seconds. Text that
// does not yield all six numbers gives -1; the ranges of the numbers are not checked.
long long epochSecondsOf(const std::string &time) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(time.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute,
                    &second) != 6)
        return -1;
    // Days from the civil date, counted in 400-year eras from 0000-03-01 (zcltime.h back).
    const long long y = year - (month <= 2 ? 1 : 0);
    // Division truncates toward zero, so a negative year is shifted by 399 first to land in the
    // era below it.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yearOfEra = y - era * 400;
    // Months count from March, which puts the leap day at the end of the year. For 1970-01-01 the
    // year is 1969, so era 4, year of era 369, and the day is (153 * 10 + 2) / 5 + 0 = 306.
    const long long dayOfYear = (153LL * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 is the count of days from 0000-03-01 to 1970-01-01. The example goes on: 369 * 365 +
    // 92 - 3 + 306 = 135080, and 4 * 146097 + 135080 - 719468 = 0.
    const long long days = era * 146097 + dayOfEra - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

namespace {

long long nowSeconds() { return epochSecondsOf(zcltime::utcNow()); }

std::string laterText(long long seconds) { return zcltime::utcText(nowSeconds() + seconds, 0); }

// 32 random bytes become 43 characters of unpadded URL-safe base64, so a token is "zat_" and those
// 43, with nothing in it that needs quoting in a URL.
std::string freshToken() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char text[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(text, sizeof text, bytes, sizeof bytes,
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    sodium_memzero(bytes, sizeof bytes);
    return std::string("zat_") + text;
}

bool failed(std::string *error, const std::string &what, const std::string &why) {
    setError(error, what + ": " + why);
    return false;
}

// Writes through status unchecked, so callers of enroll and checkIn must pass a real int. Success
// never touches it, and a caller should go by the returned bool first.
bool failedWith(int *status, int code, std::string *error, const std::string &why) {
    *status = code;
    setError(error, why);
    return false;
}

// A missing record and a revoked one count the same: the host may enroll, and may not check in.
bool active(const std::optional<AgentRecord> &agent) { return agent && agent->revoked.empty(); }

// True when the host's last online change says online.
bool lastSaysOnline(const std::vector<OnlineChange> &changes) {
    // Relies on the engine listing changes oldest first. A host with no changes yet counts as
    // offline.
    return !changes.empty() && changes.back().online;
}

}  // namespace

// ---- administration ----------------------------------------------------------------------

bool AgentRegistry::issueToken(const std::string &host, long long ttlSeconds, long long uses,
                               std::string *token, std::string *error) {
    // Refused before a transaction is begun, so a zero or negative lifetime or use count never
    // reaches the store.
    if (ttlSeconds <= 0 || uses <= 0) {
        setError(error, "a token needs a lifetime and at least one use");
        return false;
    }
    StoreEngine &engine = registry_.engine();
    std::string why;
    auto transaction = engine.begin(true, &why);
    if (!transaction) return failed(error, "cannot begin", why);
    if (!registry_.authorized(Role::kAdmin, error)) return false;
    bool known = false;
    // The engine's list is narrowed to systems whose own host name equals the argument, ignoring
    // case. An empty list leaves known false, and the token is refused.
    for (const ManagedSystem &system : engine.systemsOnHost(host))
        known = known || detail::equalsIgnoreCase(hostNameOf(system), host);
    if (!known) {
        setError(error, "no managed system is registered on host \"" + host + "\"");
        return false;
    }
    // Only the hash goes into the row. The plain token leaves through *token once the commit has
    // succeeded, and it cannot be read back from the store later.
    const std::string fresh = freshToken();
    const AgentToken row{sha256Hex(fresh), host, zcltime::utcNow(), laterText(ttlSeconds),
                         registry_.user(), uses};
    if (!engine.putAgentToken(row, &why) || !transaction->commit(&why))
        return failed(error, "cannot store the token", why);
    *token = fresh;
    return true;
}

// Removes the host's tokens only. An agent already enrolled keeps checking in, and revokeAgent is
// the call that ends that.
bool AgentRegistry::revokeTokens(const std::string &host, std::string *error) {
    StoreEngine &engine = registry_.engine();
    std::string why;
    auto transaction = engine.begin(true, &why);
    if (!transaction) return failed(error, "cannot begin", why);
    if (!registry_.authorized(Role::kAdmin, error)) return false;
    if (!engine.deleteAgentTokens(host, &why) || !transaction->commit(&why))
        return failed(error, "cannot revoke the tokens of \"" + host + "\"", why);
    return true;
}

bool AgentRegistry::revokeAgent(const std::string &host, std::string *error) {
    StoreEngine &engine = registry_.engine();
    std::string why;
    auto transaction = engine.begin(true, &why);
    if (!transaction) return failed(error, "cannot begin", why);
    if (!registry_.authorized(Role::kAdmin, error)) return false;
    std::optional<AgentRecord> agent = engine.findAgent(host);
    // Revoking twice is an error, which also keeps the time of the first revocation from being
    // overwritten.
    if (!active(agent)) {
        setError(error, "host \"" + host + "\" has no enrolled agent");
        return false;
    }
    // The record is marked, not deleted, so agents() and agentOf still show it while hasAgent
    // turns false.
    agent->revoked = zcltime::utcNow();
    // The tokens go in the same transaction as the mark. A token left with uses on it would let
    // the host enroll again straight away.
    if (!engine.putAgent(*agent, &why) || !engine.deleteAgentTokens(host, &why) ||
        !transaction->commit(&why))
        return failed(error, "cannot revoke the agent of \"" + host + "\"", why);
    return true;
}

std::vector<AgentRecord> AgentRegistry::agents() { return registry_.engine().agents(); }

// Also returns a revoked agent's record; ask hasAgent whether the host has one in force.
std::optional<AgentRecord> AgentRegistry::agentOf(const std::string &host) {
    return registry_.engine().findAgent(host);
}

bool AgentRegistry::hasAgent(const std::string &host) {
    return active(registry_.engine().findAgent(host));
}

// ---- the agents' own -----------------------------------------------------------------------

bool AgentRegistry::enroll(const std::string &token, const std::string &signKey, std::string *host,
                           int *status, std::string *error) {
    StoreEngine &engine = registry_.engine();
    std::string why;
    auto transaction = engine.begin(true, &why);
    if (!transaction) return failedWith(status, 500, error, "cannot begin: " + why);
    // The store holds hashes, so the presented token is hashed and the row is found by that.
    std::optional<AgentToken> row = engine.findAgentToken(sha256Hex(token));
    // Times are compared as text, which works as long as expires and utcNow() share one layout
    // with the largest unit first. A token expiring this very moment is already refused. The three
    // causes share one message, so the caller is not told which applied.
    if (!row || row->usesLeft <= 0 || row->expires <= zcltime::utcNow())
        return failedWith(status, 401, error, "the token is unknown, used up or expired");
    // Checked before usesLeft is lowered, so a refusal here does not cost the token a use.
    if (active(engine.findAgent(row->host)))
        return failedWith(status, 409, error,
                          "host \"" + row->host +
                              "\" has an enrolled agent; an admin must revoke it first "
                              "(zcl agent revoke " +
                              row->host + ")");
    // The lowered count and the new agent are committed together, so a use is spent exactly when
    // an agent is stored.
    --row->usesLeft;
    // The host comes from the token's row, not from the caller, so a token can enroll no other
    // host. The counter starts at 0, which means the first check-in must carry 1 or more.
    const AgentRecord agent{row->host, signKey, zcltime::utcNow(), row->user, "", "", 0};
    if (!engine.putAgentToken(*row, &why) || !engine.putAgent(agent, &why) ||
        !transaction->commit(&why))
        return failedWith(status, 500, error, "cannot store the agent: " + why);
    *host = row->host;
    return true;
}

// Begins no transaction of its own: checkIn and markSilentOffline call it inside theirs, so that
// the systems' flags and the recorded change are committed as one.
bool AgentRegistry::setHostOnline(const std::string &host, bool online, const std::string &reason,
                                  std::string *error) {
    StoreEngine &engine = registry_.engine();
    std::string why;
    for (const ManagedSystem &system : engine.systemsOnHost(host)) {
        if (!detail::equalsIgnoreCase(hostNameOf(system), host)) continue;
        bool found = false;
        if (!engine.setOnline(system.node, online ? "Y" : "N", &found, &why))
            return failed(error, "cannot change \"" + system.node + "\"", why);
    }
    // One change is recorded for the host, however many systems it has. lastSaysOnline reads this
    // row later, so leaving it out would make the next check-in repeat the switch.
    if (!engine.insertOnlineChange({host, zcltime::utcNow(), online, reason}, &why))
        return failed(error, "cannot record the online change", why);
    return true;
}

// Everything up to the commit is one unit: counter, receipts and online change are stored
// together. A refusal at any step returns before the commit.
bool AgentRegistry::checkIn(const std::string &host, long long counter,
                            const std::vector<NodeReport> &nodes, std::vector<Delivery> *owed,
                            int *status, std::string *error) {
    StoreEngine &engine = registry_.engine();
    std::string why;
    auto transaction = engine.begin(true, &why);
    if (!transaction) return failedWith(status, 500, error, "cannot begin: " + why);
    std::optional<AgentRecord> agent = engine.findAgent(host);
    if (!active(agent))
        return failedWith(status, 403, error, "the agent of host \"" + host + "\" is revoked");
    // The counter must grow but may skip: with 7 stored, 8 and 20 pass while 7 and 3 are refused.
    // An agent must therefore never restart its counter while it stays enrolled.
    if (counter <= agent->counter)
        return failedWith(status, 409, error, "a check-in counter used before (a replay)");
    agent->counter = counter;
    agent->lastCheckIn = zcltime::utcNow();
    if (!engine.putAgent(*agent, &why))
        return failedWith(status, 500, error, "cannot record the check-in: " + why);
    for (const NodeReport &report : nodes) {
        const std::optional<ManagedSystem> system = engine.findSystem(report.node);
        // An agent may speak only for systems on its own host. One foreign or unknown node turns
        // down the whole check-in, the other nodes' receipts included.
        if (!system || !detail::equalsIgnoreCase(hostNameOf(*system), host))
            return failedWith(
                status, 403, error,
                "\"" + report.node + "\" is no managed system of host \"" + host + "\"");
        // A step reported again (its answer was lost) is kept once.
        const std::vector<AgentReceipt> kept = engine.receipts(report.node);
        for (AgentReceipt step : report.steps) {
            // The node is taken from the checked report and replaces whatever the step itself
            // named, so a receipt cannot land under another system.
            step.node = report.node;
            // A step is the same one when version, step and time all match. The same step at
            // another time, such as a second fetch, is a new receipt.
            const bool known = std::any_of(kept.begin(), kept.end(), [&](const AgentReceipt &k) {
                return k.version == step.version && k.step == step.step && k.time == step.time;
            });
            if (known) continue;
            if (!engine.insertReceipt(step, &why))
                return failedWith(status, 500, error, "cannot record a receipt: " + why);
        }
    }
    // Only a switch from offline to online is recorded, so regular check-ins do not add a row each
    // time. The first check-in counts as such a switch.
    if (!lastSaysOnline(engine.onlineChanges(host)) &&
        !setHostOnline(host, true, "the agent checked in", error))
        return failedWith(status, 500, error, *error);
    if (!transaction->commit(&why))
        return failedWith(status, 500, error, "cannot record the check-in: " + why);
    *owed = owedTo(host, nodes);
    return true;
}

// Called after the check-in's commit, so steps reported just now already count: a "fetched" in
// this check-in settles an earlier "redeliver".
std::vector<Delivery> AgentRegistry::owedTo(const std::string &host,
                                            const std::vector<NodeReport> &applied) {
    StoreEngine &engine = registry_.engine();
    std::vector<Delivery> owed;
    for (const ManagedSystem &system : engine.systemsOnHost(host)) {
        if (!detail::equalsIgnoreCase(hostNameOf(system), host)) continue;
        std::optional<ConfigVersion> current = engine.currentConfig(system.node);
        if (!current) continue;
        // A system the agent did not report stays at 0, which differs from a current version of 1
        // or more, so its configuration is owed.
        long long have = 0;
        for (const NodeReport &report : applied)
            if (report.node == system.node) have = report.applied;
        // A redelivery asked for after the last fetch of the current version.
        long long lastAsked = -1, lastFetched = -1, index = 0;
        // Positions in the list stand for time, so the engine must return receipts oldest first.
        // Steps of other versions are passed over but still advance the index.
        for (const AgentReceipt &step : engine.receipts(system.node)) {
            if (step.version == current->version && step.step == "redeliver") lastAsked = index;
            if (step.version == current->version && step.step == "fetched") lastFetched = index;
            ++index;
        }
        // With version 5 applied and receipts fetched, redeliver, lastAsked 1 exceeds lastFetched
        // 0 and it is owed again; a further "fetched" at 2 ends that. With neither step present
        // both are -1 and only the version decides.
        if (have != current->version || lastAsked > lastFetched)
            owed.push_back({system, std::move(*current)});
    }
    return owed;
}

// since is in epoch seconds, and a check-in at exactly that second is still in time. Each host has
// its own transaction, so hosts switched before a failure stay switched.
bool AgentRegistry::markSilentOffline(long long since, const std::string &reason,
                                      std::string *error) {
    StoreEngine &engine = registry_.engine();
    std::string why;
    for (const AgentRecord &agent : engine.agents()) {
        // Skipping hosts already offline keeps repeated runs from recording the same change again.
        if (!agent.revoked.empty() || !lastSaysOnline(engine.onlineChanges(agent.host))) continue;
        // A check-in time that cannot be read becomes -1, which counts as silent for any since of
        // 0 or more.
        if (epochSecondsOf(agent.lastCheckIn) >= since) continue;
        auto transaction = engine.begin(true, &why);
        if (!transaction) return failed(error, "cannot begin", why);
        if (!setHostOnline(agent.host, false, reason, error)) return false;
        if (!transaction->commit(&why)) return failed(error, "cannot record it", why);
    }
    return true;
}

// ---- reads ----------------------------------------------------------------------------------

std::vector<VersionStatus> AgentRegistry::configStatus(const std::string &node) {
    StoreEngine &engine = registry_.engine();
    std::vector<VersionStatus> all;
    engine.forEachVersion(node, VersionParts::kSummary, [&](const ConfigVersion &version) {
        VersionStatus status;
        status.version = version;
        // No receipt is needed for "stored": the version's existence proves it, so the step is
        // made up here from the version's own time and comes first.
        status.steps.push_back({node, version.version, "stored", version.time, ""});
        all.push_back(std::move(status));
        return true;
    });
    // Receipts are matched to versions by number, and one whose version is not listed is dropped.
    // With several "failed" steps, the last one's detail stays as the reason.
    for (const AgentReceipt &step : engine.receipts(node)) {
        for (VersionStatus &status : all) {
            if (status.version.version != step.version) continue;
            if (step.step == "failed") status.reason = step.detail;
            if (step.step == "drift") status.drift = true;
            status.steps.push_back(step);
        }
    }
    return all;
}

std::vector<OnlineChange> AgentRegistry::onlineChanges(const std::string &host) {
    return registry_.engine().onlineChanges(host);
}

// Sends nothing itself. It leaves a "redeliver" receipt on the current version, which owedTo finds
// at the agent's next check-in.
bool AgentRegistry::redeliver(const std::string &node, std::string *error) {
    StoreEngine &engine = registry_.engine();
    std::string why;
    auto transaction = engine.begin(true, &why);
    if (!transaction) return failed(error, "cannot begin", why);
    if (!registry_.authorized(Role::kOperator, error)) return false;
    const std::optional<ConfigVersion> current = engine.currentConfig(node);
    if (!current) {
        setError(error, "\"" + node + "\" has no configuration to deliver");
        return false;
    }
    // The request is tied to this version. If a newer one is stored before the agent calls, owedTo
    // ignores it, and the newer version is owed anyway while it is not applied.
    if (!engine.insertReceipt({node, current->version, "redeliver", zcltime::utcNow(), ""}, &why) ||
        !transaction->commit(&why))
        return failed(error, "cannot ask for the redelivery", why);
    return true;
}

}  // namespace zclsrv
