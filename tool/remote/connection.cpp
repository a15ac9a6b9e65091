// connection.cpp - the run's management server (connection.h): the embedded server
// over the local store, or the zcl-server of --server, ZCL_SERVER or the session file;
// the store either keeps; and the login the tool runs as.
#include "connection.h"

#include <pwd.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>

#include "qarcry.h"
#include "remote.h"
#include "sessionfile.h"
#include "table.h"
#include "tool.h"

namespace zcltool {
namespace {

class EmbeddedConnection : public ServerConnection {
public:
    EmbeddedConnection(std::unique_ptr<zclsrv::Store> store, std::string user)
        : store_(std::move(store)), user_(std::move(user)), server_(*store_, user_) {}

    const std::string &user() const override { return user_; }
    bool mayConfigure() override { return store_->mayConfigure(user_); }
    zclsrv::Transport &transport() override { return server_; }

private:
    std::unique_ptr<zclsrv::Store> store_;  // outlives server_
    std::string user_;
    zclsrv::EmbeddedServer server_;
};

// The server's session: requests go out through the SOAP transport, sealed to the
// server's public key.
class RemoteConnection : public ServerConnection {
public:
    RemoteConnection(std::unique_ptr<RemoteApi> api, std::string user)
        : api_(std::move(api)), user_(std::move(user)), transport_(*api_) {}

    const std::string &user() const override { return user_; }
    // A session the server refuses, or a server out of reach, lets the run go on: its
    // first request then fails with the status that says so (0x7C4C804E: run zcl login).
    bool mayConfigure() override {
        const ApiResult who = api_->call("whoami", nlohmann::json::object());
        return !who.ok || who.result.value("mayConfigure", false);
    }
    zclsrv::Transport &transport() override { return transport_; }

private:
    std::unique_ptr<RemoteApi> api_;
    std::string user_;
    RemoteTransport transport_;
};

// CRY_Encrypt seals to the session's server key; without a session to a key nobody
// holds (the run's first request is refused anyway).
bool sealToServer(const ServerChoice &choice, std::string *why) {
    unsigned char key[CRY_PUBLIC_KEY_BYTES];
    if (choice.session && !choice.session->serverKey.empty()) {
        if (!decodeServerKey(choice.session->serverKey, key)) {
            *why = "the session file " + sessionPath() +
                   " holds no valid server key; run zcl login again";
            return false;
        }
    } else {
        unsigned char secret[crypto_box_SECRETKEYBYTES];
        crypto_box_keypair(key, secret);
        sodium_memzero(secret, sizeof secret);
    }
    return CRY_SealTo(key) == CRY_OK;
}

// The API of the chosen server, or null after a message (prefixed with `command`).
std::unique_ptr<RemoteApi> remoteApi(const std::string &command, const ServerChoice &choice) {
    const std::string why = checkServerUrl(choice.url);
    if (!why.empty()) {
        std::fprintf(stderr, "%s: cannot use the server '%s': %s.\n", command.c_str(),
                     choice.url.c_str(), why.c_str());
        return nullptr;
    }
    const std::string token = choice.session ? choice.session->token : "";
    const std::string caFile = choice.session ? choice.session->caFile : "";
    return std::make_unique<RemoteApi>(choice.url, token,
                                       HttpClient::Settings::fromEnvironment(caFile));
}

// The remote store, once the server confirms the session; null after a message.
std::unique_ptr<zclsrv::Store> openRemoteStore(const std::string &command,
                                               const ServerChoice &choice) {
    if (!choice.session) {
        std::fprintf(stderr, "%s: not logged in to %s; run zcl login.\n", command.c_str(),
                     choice.url.c_str());
        return nullptr;
    }
    std::unique_ptr<RemoteApi> api = remoteApi(command, choice);
    if (!api) return nullptr;
    const ApiResult who = api->call("whoami", nlohmann::json::object());
    if (!who.ok) {
        std::fprintf(stderr, "%s: %s\n", command.c_str(), describeFailure(who, choice.url).c_str());
        return nullptr;
    }
    return std::make_unique<RemoteStore>(std::move(api), who.result.value("user", ""));
}

}  // namespace

std::string currentLogin() {
    // Looked up once: the user a zcl process runs as does not change.
    static const std::string login = [] {
        const passwd *entry = getpwuid(geteuid());
        return std::string(entry && entry->pw_name ? entry->pw_name : "");
    }();
    return login;
}

std::string actingUser() {
    const ServerChoice choice = chooseServer();
    if (!choice.remote()) return currentLogin();
    return choice.session ? choice.session->user : "";
}

bool usersAreLocalLogins() { return !chooseServer().remote(); }

namespace {

// The store on this machine (the choice of server names none).
std::unique_ptr<zclsrv::Store> openLocalStore(const std::string &command, zclsrv::Access access,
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
        if (store->created())
            std::fprintf(stderr, "%s: created the store %s with the key %s.\n", command.c_str(),
                         store->path().c_str(), CRY_KeyFilePath());
        return store;
    }
    if (why.empty()) why = "unknown error";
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
    if (login.empty())
        why += " (zcl runs as user ID " + std::to_string(geteuid()) +
               ", which has no login name on this machine)";
    // The store's reason names the store.
    std::fprintf(stderr,
                 "%s: %s\nSet ZCL_STORE to a store file you can use (and QAR_KEYFILE to its "
                 "key) and retry.\n",
                 command.c_str(), printable(why).c_str());
    return nullptr;
}

}  // namespace

std::unique_ptr<zclsrv::Store> openStore(const std::string &command, zclsrv::Access access,
                                         int *status) {
    *status = kExitToolFailure;
    const ServerChoice choice = chooseServer();
    if (choice.remote()) return openRemoteStore(command, choice);
    return openLocalStore(command, access, status);
}

std::unique_ptr<RemoteApi> serverApi(const std::string &command) {
    const ServerChoice choice = chooseServer();
    if (!choice.remote()) return nullptr;
    if (!choice.session) {
        std::fprintf(stderr, "%s: not logged in to %s; run zcl login.\n", command.c_str(),
                     choice.url.c_str());
        return nullptr;
    }
    return remoteApi(command, choice);
}

std::unique_ptr<ServerConnection> connectServer(const std::string &command, int *status,
                                                zclsrv::Access access) {
    *status = kExitToolFailure;
    const ServerChoice choice = chooseServer();
    if (choice.remote()) {
        std::unique_ptr<RemoteApi> api = remoteApi(command, choice);
        if (!api) return nullptr;
        std::string why;
        if (sodium_init() < 0 || !sealToServer(choice, &why)) {
            std::fprintf(stderr, "%s: %s\n", command.c_str(),
                         why.empty() ? "the crypto library could not start" : why.c_str());
            return nullptr;
        }
        const std::string user = choice.session ? choice.session->user : currentLogin();
        return std::make_unique<RemoteConnection>(std::move(api), user);
    }
    std::unique_ptr<zclsrv::Store> store = openLocalStore(command, access, status);
    if (!store) return nullptr;
    return std::make_unique<EmbeddedConnection>(std::move(store), currentLogin());
}

}  // namespace zcltool
