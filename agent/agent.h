// agent.h - the units of zcl-agent, the program on a managed host that receives the
// configurations of the host's nodes from zcl-server, writes them, restarts what it is
// told to by its own local configuration, and reports a receipt for every version.
//
//   zcl-agent enroll --server URL --token-file FILE --state DIR [--ca-file FILE]
//   zcl-agent run --state DIR --config-dir DIR [--once] [--config FILE]
//   zcl-agent status --state DIR
//
// state.cpp: the state folder (0700; its files 0600): the key pair, the pinned server key,
// the counter, what was applied. files.cpp: configuration files written whole (temp file,
// fsync, rename, fsync of the folder). http.cpp: POSTs on libcurl. localconfig.cpp: the
// INI file of restart and check commands. checkin.cpp: the check-in loop.
#ifndef ZCL_AGENT_H
#define ZCL_AGENT_H

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zclagent {

constexpr int kExitOk = 0, kExitUsage = 1, kExitFailure = 2, kExitRevoked = 3;

// ---- state.cpp --------------------------------------------------------------------------
struct State {
    std::string folder;
    std::string server, host, serverKey, caFile;  // serverKey: pinned at enrollment
    std::string signPublic, signSecret;           // base64 Ed25519
    long long counter = 0;
    // By node: {"version", "hash" (of its files), "files": [{"path", "hash"}],
    // "outcome", "steps": [receipts not yet reported]}.
    nlohmann::json applied = nlohmann::json::object();
};
// Makes `folder` (0700) when missing; false with `*why` when it is not a private folder.
bool preparePrivateFolder(const std::string &folder, std::string *why);
bool loadState(const std::string &folder, State *state, std::string *why);
// Writes the state's files whole (0600).
bool saveState(const State &state, std::string *why);
bool stateExists(const std::string &folder);

// ---- files.cpp --------------------------------------------------------------------------
// Writes `content` to `path` whole: a temp file in the same folder, fsync, rename, fsync of
// the folder. An existing file keeps its owner and mode, except that `secret` content goes
// only into a file of mode 0600; a new file gets 0600 when `secret`, else 0644.
bool writeWhole(const std::string &path, const std::string &content, bool secret, std::string *why);
bool readWhole(const std::string &path, std::string *content);
std::string sha256Hex(const std::string &bytes);
// Base64 of bytes, and back (false when it is none).
std::string base64(const std::string &bytes);
bool unbase64(const std::string &text, std::string *bytes);
// A name that may be one part of a path: not empty, no '/', no NUL, not starting with '.'.
bool isSafeName(const std::string &name);

// ---- credentials.cpp --------------------------------------------------------------------
struct SignKeys {
    std::string signPublic, signSecret;  // base64 Ed25519
};
SignKeys newSignKeys();
// `token` sealed to the server's box key (its bytes): base64, for POST /agent/enroll.
std::string sealedToken(const std::string &serverKey, const std::string &token);
// "Bearer zcla1.SIGNATURE" of a check-in's `body`, signed with `signSecret` (base64).
std::string checkInCredential(const std::string &signSecret, const std::string &body);

// ---- http.cpp ---------------------------------------------------------------------------
struct Answer {
    bool transferred = false;
    long status = 0;
    long retryAfter = -1;  // seconds of a Retry-After header, -1 when none
    std::string body, error;
};
struct HttpOptions {
    std::string caFile;
    long totalSeconds = 60;
    // Asked every second or so during a transfer: true stops it (Answer::error "stopped").
    std::function<bool()> stop;
};
Answer post(const std::string &url, const std::string &body, const std::string &authorization,
            const HttpOptions &options);

// ---- localconfig.cpp --------------------------------------------------------------------
struct NodeCommands {
    std::string restartCommand, checkCommand;
    long restartTimeout = 60;  // seconds
    bool alwaysRestart = false;
};
struct LocalConfig {
    NodeCommands defaults;
    std::map<std::string, NodeCommands> nodes;  // [node NAME] sections over the defaults
    const NodeCommands &forNode(const std::string &node) const;
};
// Reads the INI file: [agent] and [node NAME] with restart_command, check_command,
// restart_timeout, restart (yes/no). False with `*why` (file and line).
bool readLocalConfig(const std::string &path, LocalConfig *config, std::string *why);
// Applies "--restart-command", ... given on the command line over every node's values.
void overrideLocalConfig(const std::map<std::string, std::string> &options, LocalConfig *config);
// `command` split into words at blanks ('...' and "..." keep blanks), for execvp.
std::vector<std::string> splitCommand(const std::string &command);

// ---- checkin.cpp ------------------------------------------------------------------------
struct RunSettings {
    std::string configDir;
    bool once = false;
    LocalConfig local;
};
int enroll(const std::string &server, const std::string &tokenFile, const std::string &stateDir,
           const std::string &caFile);
int run(State &state, const RunSettings &settings);
int printStatus(const State &state);

}  // namespace zclagent

#endif
