// state.cpp - the agent's state folder (agent.h): agent.json (server, host, pinned server
// key, counter), key (the Ed25519 key pair) and applied.json (what each node got), all
// 0600 in a folder of mode 0700 that only the agent's user may enter.
//
//   zclagent::State state;
//   if (!zclagent::loadState("/var/lib/zcl-agent", &state, &why)) ...
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent.h"

namespace zclagent {

bool preparePrivateFolder(const std::string &folder, std::string *why) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot make the folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = folder + " is not a folder";
        return false;
    }
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        if (st.st_uid != geteuid() || ::chmod(folder.c_str(), 0700) != 0) {
            *why = "the state folder " + folder + " must be the agent user's own, mode 0700";
            return false;
        }
    }
    return true;
}

bool stateExists(const std::string &folder) {
    struct stat st {};
    return ::stat((folder + "/agent.json").c_str(), &st) == 0;
}

bool loadState(const std::string &folder, State *state, std::string *why) {
    std::string agentText, keyText, appliedText;
    if (!readWhole(folder + "/agent.json", &agentText) || !readWhole(folder + "/key", &keyText)) {
        *why = "no enrolled agent in " + folder + " (run zcl-agent enroll first)";
        return false;
    }
    try {
        const nlohmann::json agent = nlohmann::json::parse(agentText);
        const nlohmann::json key = nlohmann::json::parse(keyText);
        state->folder = folder;
        state->server = agent.at("server").get<std::string>();
        state->host = agent.at("host").get<std::string>();
        state->serverKey = agent.at("serverKey").get<std::string>();
        state->caFile = agent.value("caFile", "");
        state->counter = agent.value("counter", 0LL);
        state->signPublic = key.at("public").get<std::string>();
        state->signSecret = key.at("secret").get<std::string>();
        if (readWhole(folder + "/applied.json", &appliedText) && !appliedText.empty())
            state->applied = nlohmann::json::parse(appliedText);
    } catch (const nlohmann::json::exception &) {
        *why = "the state in " + folder + " is damaged";
        return false;
    }
    return true;
}

bool saveState(const State &state, std::string *why) {
    const nlohmann::json agent = {{"server", state.server},
                                  {"host", state.host},
                                  {"serverKey", state.serverKey},
                                  {"caFile", state.caFile},
                                  {"counter", state.counter}};
    const nlohmann::json key = {{"public", state.signPublic}, {"secret", state.signSecret}};
    return writeWhole(state.folder + "/key", key.dump() + "\n", true, why) &&
           writeWhole(state.folder + "/agent.json", agent.dump(2) + "\n", true, why) &&
           writeWhole(state.folder + "/applied.json", state.applied.dump(2) + "\n", true, why);
}

}  // namespace zclagent
