// connection.h - the management server one command run talks to.
//
//   auto server = zcltool::connectServer("zcl configuresystem", &status);  // message when null
//   zclSetSession(server->user().c_str(), server->mayConfigure());
//   zclsrv::Reply reply = server->transport().send(request);
//
// The session's user and whether the server lets that user configure come from the
// connection, and requests go through its transport only: the embedded server over the
// local store, or a zcl-server reached over HTTP in the session of `zcl login`.
#ifndef ZCL_TOOL_CONNECTION_H
#define ZCL_TOOL_CONNECTION_H

#include <memory>
#include <string>

#include "zclserver.h"

namespace zcltool {

class ServerConnection {
public:
    virtual ~ServerConnection() = default;
    // Who the session runs as.
    virtual const std::string &user() const = 0;
    // Whether the server grants the session's user the right to configure.
    virtual bool mayConfigure() = 0;
    virtual zclsrv::Transport &transport() = 0;
};

// The zcl-server of ZCL_SERVER or the session file (session.h), in the session's name,
// with password values sealed to the server's key; else the embedded server over the
// store of ZCL_STORE, as the effective user's login, opened with `access` (a dry run
// stores nothing: Access::kPreview). Null after a message on stderr (prefixed with
// `command`) when the store cannot be opened or the server's URL is refused, with
// `*status` the exit status for it.
class RemoteApi;
// The JSON API of the zcl-server of ZCL_SERVER or the session file, in the session's
// name; null without a message when no server is chosen (the embedded store), null after
// a message (prefixed with `command`) when the URL is refused or there is no session.
std::unique_ptr<RemoteApi> serverApi(const std::string &command);

std::unique_ptr<ServerConnection> connectServer(const std::string &command, int *status,
                                                zclsrv::Access access = zclsrv::Access::kWrite);

}  // namespace zcltool

#endif
