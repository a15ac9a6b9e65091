// connection.cpp - the embedded management server as a run's connection (connection.h),
// the store it keeps, and the login the tool runs as.
#include "connection.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>

#include "qarcry.h"
#include "table.h"
#include "tool.h"

namespace zcltool {
namespace {

// Ties together what one run needs: the opened store, the login it acts as and the server working
// on both. It owns the store, so all three end together.
class EmbeddedConnection : public ServerConnection {
public:
    // Members are initialized in the order they are declared, so server_ is built from the store_
    // and user_ members. The parameters have been moved from by then and must not be used for it.
    EmbeddedConnection(std::unique_ptr<zclsrv::Store> store, std::string user)
        : store_(std::move(store)), user_(std::move(user)), server_(*store_, user_) {}

    const std::string &user() const override { return user_; }
    // Asks the store on each call and keeps no copy of the answer.
    bool mayConfigure() override { return store_->mayConfigure(user_); }
    zclsrv::Transport &transport() override { return server_; }

private:
    std::unique_ptr<zclsrv::Store> store_;  // outlives server_
    std::string user_;
    zclsrv::EmbeddedServer server_;
};

}  // namespace

// Uses the effective user ID, so a program started under another identity acts as that one. The
// result is empty when the ID has no passwd entry, which callers must expect. The name is copied
// at once because getpwuid may reuse its buffer.
std::string currentLogin() {
    const passwd *entry = getpwuid(geteuid());
    return entry && entry->pw_name ? entry->pw_name : "";
}

// Opens the store at the default path, or prints the reason and returns null. Test the pointer and
// not *status, which holds kExitToolFailure even after success.
std::unique_ptr<zclsrv::Store> openStore(const std::string &command, zclsrv::Access access,
                                         int *status) {
    *status = kExitToolFailure;
    const std::string path = zclsrv::Store::defaultPath();
    if (path.empty()) {
        std::fprintf(stderr,
                     "%s: no store path: set ZCL_STORE (or XDG_DATA_HOME or HOME) and retry.\n",
                     command.c_str());
        return nullptr;
    }
    std::string why;
    zclsrv::OpenFailure failure = zclsrv::OpenFailure::kNone;
    const std::string login = currentLogin();
    std::unique_ptr<zclsrv::Store> store = zclsrv::Store::open(path, login, access, &why, &failure);
    if (store) {
        // Goes to standard error, so that creating a store does not mix with output such as JSON
        // on standard output.
        if (store->created())
            std::fprintf(stderr, "%s: created the store %s with the key %s.\n", command.c_str(),
                         store->path().c_str(), CRY_KeyFilePath());
        return store;
    }
    if (why.empty()) why = "unknown error";
    // kNoStore has its own exit status and kKey its own message; both return here. Other failures
    // leave the switch for the general message below.
    switch (failure) {
        case zclsrv::OpenFailure::kNoStore:
            *status = kExitNoStore;
            std::fprintf(stderr,
                         "%s: %s. Create it with 'zcl store init', or point ZCL_STORE (or "
                         "--store) at the store you meant.\n",
                         command.c_str(), printable(why).c_str());
            return nullptr;
        case zclsrv::OpenFailure::kKey:
            std::fprintf(stderr, "%s: %s.\n", command.c_str(), printable(why).c_str());
            return nullptr;
        default:
            break;
    }
    // Without a login name the user ID is added to the reason, since the store was asked to open
    // for an empty name.
    if (login.empty())
        why += " (zcl runs as user ID " + std::to_string(geteuid()) +
               ", which has no login name on this machine)";
    std::fprintf(stderr,
                 "%s: cannot open the store %s: %s\nSet ZCL_STORE to a store file you can "
                 "use (and QAR_KEYFILE to its key) and retry.\n",
                 command.c_str(), printable(path).c_str(), printable(why).c_str());
    return nullptr;
}

// Asks for kWrite access. On failure openStore has already printed the message and set *status, so
// the caller only has to return it.
std::unique_ptr<ServerConnection> connectServer(const std::string &command, int *status) {
    std::unique_ptr<zclsrv::Store> store = openStore(command, zclsrv::Access::kWrite, status);
    if (!store) return nullptr;
    return std::make_unique<EmbeddedConnection>(std::move(store), currentLogin());
}

}  // namespace zcltool
