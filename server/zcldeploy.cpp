// zcldeploy.cpp - the deploy controller: its decisions on the SETCONFIG requests that
// reach QAR.QARDPLY with the values of the request's WHERE equalities.
//
//   SELECT RETVAL, RETMSGID, RETMSGPARM FROM QAR.QARDPLY
//    WHERE TARGETMSN = 'sys1' AND COMMAND = 'SETCONFIG' AND CONTEXT = '<stream>'
//   -> one row: "0", "QARDP000I", "sys1" once the configuration is stored.
//
// Answers (RETVAL, RETMSGID, RETMSGPARM; parameters comma-separated, never a comma in
// a parameter):
//   "0"  QARDP000I  name           stored as a new version
//   "0"  QARDP007I  name           nothing changed: no version stored
//   "0"  QARDP008I  name           a dry run: it would be stored (nothing was)
//   "4"  QARDP001E  name           no such system in INODESTS
//   "8"  QARDP004E  name,reason    incomplete or unsupported request, user not allowed
//   "8"  QARDP005E  name,product   the system does not take this kind of configuration
//   "8"  QARDP002E  name,reason    the CONTEXT stream cannot be read
//   "8"  QARDP003E  name           a password value does not decrypt with the key
//   "12" QARDP006E  name,reason    the store (or the key) failed
//   "19" QARDP019E  name           the OS agent on the system's host is not online
// A standard agent's request is merged into the newest version of the system, instance
// by instance (Store::applyChange). The version is committed before the answer is
// written, so "0" QARDP000I always means stored.
#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "qarconfig.h"
#include "qarcry.h"
#include "zclrules.h"
#include "zclserverint.h"

namespace zclsrv {
namespace detail {
namespace {

// ---- the answers ---------------------------------------------------------------------

// A text fit to be one message parameter: commas and control characters replaced.
std::string param(const std::string &text) {
    std::string out = text;
    for (char &c : out) {
        if (c == ',') c = ';';
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return out;
}

DeployAnswer applied(const std::string &name) { return {"0", "QARDP000I", param(name)}; }
DeployAnswer unchanged(const std::string &name) { return {"0", "QARDP007I", param(name)}; }
DeployAnswer wouldApply(const std::string &name) { return {"0", "QARDP008I", param(name)}; }
DeployAnswer unknownSystem(const std::string &name) { return {"4", "QARDP001E", param(name)}; }
DeployAnswer badRequest(const std::string &name, const std::string &reason) {
    return {"8", "QARDP004E", param(name) + "," + param(reason)};
}
DeployAnswer wrongKind(const std::string &name, const std::string &product) {
    return {"8", "QARDP005E", param(name) + "," + param(product)};
}
DeployAnswer unreadableStream(const std::string &name, const std::string &reason) {
    return {"8", "QARDP002E", param(name) + "," + param(reason)};
}
DeployAnswer badPassword(const std::string &name) { return {"8", "QARDP003E", param(name)}; }
DeployAnswer storeFailed(const std::string &name, const std::string &reason) {
    return {"12", "QARDP006E", param(name) + "," + param(reason)};
}
DeployAnswer osAgentDown(const std::string &name) { return {"19", "QARDP019E", param(name)}; }

// ---- the decisions -------------------------------------------------------------------

bool isRestartFlag(const std::string &context) {
    return context == "RESTART=Y" || context == "RESTART=N";
}

bool isOnline(const ManagedSystem &system) {
    return !system.online.empty() && system.online[0] == 'Y';
}

// The OS agents on the host of `target`: nodes of product QW, HV or RD whose HOSTADDR
// names the same host (compared without regard to ASCII case, as LIKE does).
std::vector<ManagedSystem> osAgentsOf(Store &store, const ManagedSystem &target) {
    std::vector<ManagedSystem> agents;
    const auto host = hostNameOf(target.hostAddr);
    if (!host) return agents;
    for (ManagedSystem &system : store.systemsOnHost(*host)) {
        const auto other = hostNameOf(system.hostAddr);
        if (isOsAgent(system.product) && other && equalsIgnoreCase(*other, *host)) {
            agents.push_back(std::move(system));
        }
    }
    return agents;
}

// Checks every value that came encrypted against the installation key; the decrypted
// text is wiped at once. nullopt when all decrypt.
std::optional<DeployAnswer> checkPasswords(const std::string &name,
                                           const std::vector<ConfigEntry> &entries) {
    for (const ConfigEntry &e : entries) {
        if (!e.encrypted) continue;
        std::vector<char> input(e.value.begin(), e.value.end());
        char *plain = nullptr;
        int plainLength = 0;
        const int rc =
            CRY_Decrypt(input.data(), static_cast<int>(input.size()), &plain, &plainLength);
        if (plain) {
            explicit_bzero(plain, static_cast<std::size_t>(plainLength));
            CRY_Free(plain);
        }
        if (rc == CRY_OK) continue;
        if (rc == CRY_ERR_MALFORMED || rc == CRY_ERR_AUTH || rc == CRY_ERR_ARGUMENT) {
            return badPassword(name);
        }
        return storeFailed(name, std::string("cannot check password values: ") + CRY_ErrorText(rc));
    }
    return std::nullopt;
}

// The entries of a configuration stream in order, or the reader's reason.
bool readEntries(const std::string &stream, std::vector<ConfigEntry> *entries, std::string *why) {
    QAR::AgentConfig config;
    QAR::String reason;
    const QAR::String text(stream.data(), static_cast<unsigned>(stream.size()));
    if (!QAR::ConfigReader().readStream(text, config, &reason)) {
        *why = reason.empty() ? std::string("not a configuration stream")
                              : std::string(reason.data(), reason.length());
        return false;
    }
    auto str = [](const QAR::String &s) { return std::string(s.data(), s.length()); };
    for (unsigned i = 0; i < config.instanceCount(); ++i) {
        const QAR::InstanceConfig &instance = config.instance(i);
        for (unsigned s = 0; s < instance.sectionCount(); ++s) {
            const QAR::ConfigSection &section = instance.section(s);
            for (unsigned e = 0; e < section.entryCount(); ++e) {
                entries->push_back(ConfigEntry{str(instance.name()), str(section.name()),
                                               str(section.entryName(e)),
                                               str(section.entryValue(e))});
            }
        }
    }
    return true;
}

}  // namespace

DeployController::DeployController(Store &store, std::string user)
    : store_(store), user_(std::move(user)) {}

DeployAnswer DeployController::decide(const DeployRequest &r) {
    const std::string name = r.targetMsn.value_or("");
    if (!r.conflict.empty()) return badRequest(name, r.conflict + " is given twice");
    if (name.empty()) return badRequest(name, "no target system (TARGETMSN) given");
    if (!r.command || r.command->empty()) return badRequest(name, "no COMMAND given");
    if (*r.command != "SETCONFIG") return badRequest(name, "only SETCONFIG is supported");
    if (!store_.mayConfigure(user_)) {
        return badRequest(name, "user " + user_ + " may not configure systems");
    }

    const std::optional<ManagedSystem> target = store_.findSystem(name);
    if (!target) return unknownSystem(name);
    const std::string &product = target->product;
    const bool tessel = isTesselAgent(product);
    // A code the rules refuse (an older store may hold one) is no kind of agent.
    if (!zclrules::isProductCode(product) || isManagementServer(product) || isOsAgent(product) ||
        (r.product && *r.product != product)) {
        return wrongKind(name, product);
    }
    if (tessel) {
        if (r.context && !isRestartFlag(*r.context)) return wrongKind(name, product);
        // Its three values are kept without an entry's flags: none can be kept secret.
        if (!notes_.secretEntries.empty())
            return badRequest(name, "a Tessel agent's values cannot be given as secrets");
        if (!r.pgConfig) return badRequest(name, "no PGCONFIG value given");
        if (!r.context) return badRequest(name, "no restart flag (CONTEXT) given");
    } else {
        if (r.pgConfig || r.pgScript) return wrongKind(name, product);
        if (!r.context) return badRequest(name, "no configuration stream (CONTEXT) given");
    }

    std::vector<ManagedSystem> agents = osAgentsOf(store_, *target);
    if (r.nodeId) {
        std::vector<ManagedSystem> named;
        for (ManagedSystem &agent : agents) {
            if (agent.node == *r.nodeId) named.push_back(std::move(agent));
        }
        if (named.empty()) return badRequest(name, "NODEID is not the OS agent of its host");
        agents.swap(named);
    }
    bool online = false;
    for (const ManagedSystem &agent : agents) online = online || isOnline(agent);
    if (!online) return osAgentDown(name);

    ConfigVersion version;
    version.user = user_;
    std::string why;
    if (tessel) {
        version.kind = "tessel";
        version.pgConfig = *r.pgConfig;
        version.hasScript = r.pgScript.has_value();
        version.pgScript = r.pgScript.value_or("");
        version.restart = r.context->substr(std::strlen("RESTART="));
    } else {
        version.kind = "stream";
        if (!readEntries(*r.context, &version.entries, &why)) {
            return unreadableStream(name, why);
        }
        for (ConfigEntry &e : version.entries)
            e.encrypted = !e.value.empty() && zclrules::travelsEncrypted(e.entry, product);
        if (auto refused = checkPasswords(name, version.entries)) return *refused;
    }
    // Secrets are sealed against the stored version inside the change's transaction, so
    // that a change stored meanwhile cannot make one of them lose its secrecy.
    const auto seal = [&](const std::optional<ConfigVersion> &stored, ConfigVersion *change,
                          std::string *reason) {
        return tessel ||
               sealSecrets(stored, {notes_.secretEntries.begin(), notes_.secretEntries.end()},
                           &change->entries, reason);
    };
    ChangeResult result;
    if (!store_.applyPreparedChange(name, version, seal, dryRun_, &result, &why))
        return storeFailed(name, why);
    const bool changes = dryRun_ ? !result.diff.empty() : result.stored;
    decided_ = std::move(result);
    if (!changes) return unchanged(name);
    return dryRun_ ? wouldApply(name) : applied(name);
}

}  // namespace detail
}  // namespace zclsrv
