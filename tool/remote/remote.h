// remote.h - zcl-server as the run's management server: the SOAP transport, the store
// reached through the server's JSON API, and the logins it keeps.
//
//   RemoteApi api(session.server, session.token, HttpClient::Settings::fromEnvironment());
//   ApiResult r = api.call("whoami", {});            // r.ok, r.result or r.status, r.error
//   RemoteTransport transport(api);                   // zclsrv::Transport over POST /soap
//   RemoteStore store(api);                           // zclsrv::Store over POST /api/...
#ifndef ZCL_TOOL_REMOTE_H
#define ZCL_TOOL_REMOTE_H

#include <nlohmann/json.hpp>
#include <string>

#include "httpclient.h"
#include "zclserver.h"

namespace zcltool {

// Transport statuses of the remote server besides those of zclserver.h.
constexpr int kStatusUnreachable = 0x5A430020;  // no answer: unreachable, timeout, TLS
constexpr int kStatusBadAnswer = 0x5A430021;    // an HTTP answer that is no SOAP answer
constexpr int kStatusUnavailable = 0x5A430022;  // 503: the server's database is away; retry

struct ApiResult {
    bool ok = false;
    long status = 0;  // HTTP status, 0 when no answer came
    nlohmann::json result;
    std::string error;
    bool sessionRefused() const { return status == 401; }
};

// The server's JSON API at one URL, in one session.
class RemoteApi {
public:
    RemoteApi(std::string url, std::string token, HttpClient::Settings settings)
        : url_(std::move(url)), token_(std::move(token)), client_(std::move(settings)) {}
    ApiResult call(const std::string &operation, const nlohmann::json &arguments) const;
    // POST /soap: the request in an envelope, the answer as the transport hands it on.
    zclsrv::Reply soap(const std::string &request) const;
    const std::string &url() const { return url_; }

private:
    std::string url_, token_;
    HttpClient client_;
};

class RemoteTransport : public zclsrv::Transport {
public:
    explicit RemoteTransport(const RemoteApi &api) : api_(api) {}
    zclsrv::Reply send(const std::string &request) override { return api_.soap(request); }
    // A configuration request and its notes (POST /api/deploy), and its preview (POST
    // /api/preview): the SOAP answer with the controller's change beside it.
    zclsrv::Reply deploy(const std::string &request, const zclsrv::RequestNotes &notes,
                         zclsrv::ChangeResult *change) override;
    zclsrv::Reply preview(const std::string &request, const zclsrv::RequestNotes &notes,
                          zclsrv::ChangeResult *change) override;

private:
    zclsrv::Reply exchange(const char *operation, const std::string &request,
                           const zclsrv::RequestNotes &notes, zclsrv::ChangeResult *change);
    const RemoteApi &api_;
};

// The logins a server keeps, besides what zclsrv::Store offers.
class ServerLogins {
public:
    virtual ~ServerLogins() = default;
    virtual bool addLogin(const std::string &user, const std::string &role,
                          const std::string &password, std::string *error) = 0;
    // The session user's own password, changed with the current one.
    virtual bool setPassword(const std::string &current, const std::string &password,
                             std::string *error) = 0;
    // An admin's reset of another user's password; that user's sessions end.
    virtual bool resetPassword(const std::string &user, const std::string &password,
                               std::string *error) = 0;
    // Deletes a login and the user's role; the user's sessions end.
    virtual bool deleteLogin(const std::string &user, std::string *error) = 0;
};

// zclsrv::Store over the JSON API: each operation is that of the server's Registry, for
// the session's user, so that it does and refuses what a local store does, in the same
// words (only a ChangeHook runs here, on the newest version read before the change is
// sent). A call that fails without an error channel (the lists, the lookups) says why
// on stderr and answers empty. A listing (forEachSystem, forEachVersion) comes as one
// answer, whose records are converted one at a time. An import travels in parts small
// enough for a request each, and the server stores it whole at its commit, or nothing of
// it.
class RemoteStore : public zclsrv::Store, public ServerLogins {
public:
    // `user`: the session's, as the server confirmed it.
    RemoteStore(std::unique_ptr<RemoteApi> api, std::string user)
        : api_(std::move(api)), user_(std::move(user)) {}

    bool addSystems(const std::vector<zclsrv::ManagedSystem> &systems,
                    const std::vector<std::string> &users, std::string *error) override;
    std::unique_ptr<zclsrv::SystemImport> beginImport(std::string *error) override;
    bool removeSystem(const std::string &node, bool purge, bool detach,
                      std::string *error) override;
    bool setOnline(const std::string &node, const std::string &online, std::string *error) override;
    bool forEachSystem(const SystemSink &sink) override;
    std::optional<zclsrv::ManagedSystem> findSystem(const std::string &node) override;
    // The rows as the server's store gives them: in the order the systems were registered.
    int selectSystems(const zclsrv::SelectStatement &statement, const RowSink &row,
                      std::string *error) override;
    std::optional<zclsrv::RemovedSystem> findRemoved(const std::string &node) override;
    std::vector<zclsrv::ClearedRoute> clearedRoutes(const std::string &node) override;
    bool grant(const std::string &user, zclsrv::Role role, std::string *error) override;
    bool revoke(const std::string &user, std::string *error) override;
    std::vector<zclsrv::UserRight> users() override;
    std::optional<zclsrv::ConfigVersion> currentConfig(const std::string &node) override;
    // Reads whole versions whatever `parts` asks for.
    bool forEachVersion(const std::string &node, zclsrv::VersionParts parts,
                        const VersionSink &sink) override;
    std::optional<zclsrv::ConfigVersion> configVersion(const std::string &node,
                                                       long long number) override;
    bool addConfigVersion(const std::string &node, zclsrv::ConfigVersion *version,
                          std::string *error) override;
    bool applyChange(const std::string &node, const zclsrv::ConfigVersion &change, bool dryRun,
                     zclsrv::ChangeResult *result, std::string *error) override;
    bool rollback(const std::string &node, long long number, bool dryRun,
                  zclsrv::ChangeResult *result, std::string *error) override;
    bool unset(const std::string &node, const std::string &instance,
               const std::vector<std::pair<std::string, std::string>> &keys, bool dryRun,
               zclsrv::ChangeResult *result, std::string *error) override;
    const std::string &user() const override { return user_; }
    const std::string &path() const override { return api_->url(); }
    // The session's API, for calls that are no Store operation (zcl agent).
    const RemoteApi &api() const { return *api_; }

    bool addLogin(const std::string &user, const std::string &role, const std::string &password,
                  std::string *error) override;
    bool setPassword(const std::string &current, const std::string &password,
                     std::string *error) override;
    bool resetPassword(const std::string &user, const std::string &password,
                       std::string *error) override;
    bool deleteLogin(const std::string &user, std::string *error) override;

private:
    bool change(const std::string &operation, const nlohmann::json &arguments, std::string *error);
    // A change of a configuration: its result in `*result`.
    bool changeConfig(const std::string &operation, const nlohmann::json &arguments,
                      zclsrv::ChangeResult *result, std::string *error);
    // The result of a read, or null after a line on stderr.
    nlohmann::json read(const std::string &operation, const nlohmann::json &arguments);
    // Hands each record of a listing's answer, converted by `from`, to `sink`.
    template <class FromJson, class Sink>
    bool forEachListed(const std::string &operation, const nlohmann::json &arguments, FromJson from,
                       const Sink &sink);
    std::unique_ptr<RemoteApi> api_;
    std::string user_;
};

// The one line shown for a failed API call.
std::string describeFailure(const ApiResult &result, const std::string &url);

}  // namespace zcltool

#endif
