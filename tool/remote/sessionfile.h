// sessionfile.h - where zcl finds its management server: the server named by --server or
// ZCL_SERVER, the session file that `zcl login` writes ($XDG_CONFIG_HOME/zcl/session,
// mode 0600), and the servers' public keys pinned at their first login
// ($XDG_CONFIG_HOME/zcl/known_servers), as SSH pins host keys.
//
//   ServerChoice choice = chooseServer();
//   if (!choice.remote()) ... the embedded store ...
//   if (!choice.session) ... not logged in to choice.url ...
#ifndef ZCL_TOOL_SESSIONFILE_H
#define ZCL_TOOL_SESSIONFILE_H

#include <optional>
#include <string>

namespace zcltool {

struct SessionFile {
    std::string server, user, token, serverKey, caFile;
};

// $XDG_CONFIG_HOME/zcl (when absolute), else $HOME/.config/zcl; "" when neither is set.
std::string configFolder();
std::string sessionPath();

// The session file, when there is a readable one.
std::optional<SessionFile> readSession(std::string *why = nullptr);
// Writes the session file with mode 0600 (its folder 0700), replacing any other.
bool writeSession(const SessionFile &session, std::string *why);
// Deletes the session file; true when there is none afterwards.
bool removeSession(std::string *why);

// The public key pinned for `server`, or "".
std::string pinnedKey(const std::string &server);
bool pinKey(const std::string &server, const std::string &key, std::string *why);
// The bytes of a server's public key from its text (base64, as the server shows it) into
// `key` (CRY_PUBLIC_KEY_BYTES); false when the text is no such key.
bool decodeServerKey(const std::string &text, unsigned char *key);

struct ServerChoice {
    std::string url;                     // "" for the embedded store
    std::optional<SessionFile> session;  // the session with `url`, when logged in to it
    bool remote() const { return !url.empty(); }
};

// ZCL_SERVER (which --server sets), else the server of the session file, else none.
ServerChoice chooseServer();

}  // namespace zcltool

#endif
