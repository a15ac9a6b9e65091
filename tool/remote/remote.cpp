// remote.cpp - the remote server's transport and store (remote.h).
#include "remote.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "zclhost.h"
#include "zclwire.h"
#include "zclwirejson.h"

namespace zcltool {

using nlohmann::json;

namespace {

// "the server answered HTTP 503", with the first line of a short plain-text answer.
std::string httpReason(const HttpAnswer &answer) {
    std::string reason = "the server answered HTTP " + std::to_string(answer.status);
    // Without a line break find gives npos, and substr then takes the whole body.
    const std::string line = answer.body.substr(0, answer.body.find('\n'));
    // Refusing '<' and '{' keeps HTML and JSON out of the message, and refusing control and
    // non-ASCII bytes keeps the server's text from upsetting the terminal.
    const bool printable = std::all_of(line.begin(), line.end(), [](unsigned char c) {
        return c >= 0x20 && c < 0x7F && c != '<' && c != '{';
    });
    if (!line.empty() && line.size() <= 120 && printable) reason += ": " + line;
    return reason;
}

}  // namespace

// Posts one JSON operation and sorts the outcome in three: no answer (the status is not set,
// `error` is the transfer's), an answer that is a failure (status set, `ok` left unset), or
// success with the "result" member moved out. Callers such as RemoteImport::failed rely on the
// status to tell the first two apart.
ApiResult RemoteApi::call(const std::string &operation, const json &arguments) const {
    ApiResult out;
    const HttpAnswer answer = client_.post(url_ + zclwire::kApiPrefix + operation,
                                           zclwire::kJsonContentType, arguments.dump(), token_);
    if (!answer.transferred) {
        out.error = answer.error;
        return out;
    }
    out.status = answer.status;
    // The false turns exceptions off, so text that is not JSON gives a discarded value, tested
    // next, instead of throwing out of the call.
    json document = json::parse(answer.body, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        out.error = httpReason(answer) + " (no JSON object)";
        return out;
    }
    // Both conditions count: a 200 without "result" falls through to the failure below and reads
    // "the server answered HTTP 200" unless the document carries an error string.
    if (answer.status == 200 && document.contains("result")) {
        out.ok = true;
        out.result = std::move(document["result"]);  // a listing's answer is not copied
        return out;
    }
    const auto error = document.find("error");
    out.error = error != document.end() && error->is_string()
                    ? error->get<std::string>()
                    : "the server answered HTTP " + std::to_string(answer.status);
    return out;
}

// Sends the request in a SOAP envelope and turns the outcome into a Reply. A 200 hands on the body
// as it came, with status 0. For other answers the HTTP status decides first, then the fault's own
// status, and an answer with neither becomes kStatusBadAnswer.
zclsrv::Reply RemoteApi::soap(const std::string &request) const {
    const HttpAnswer answer = client_.post(url_ + zclwire::kSoapPath, zclwire::kSoapContentType,
                                           zclwire::requestEnvelope(request), token_);
    if (!answer.transferred) return zclsrv::Reply{kStatusUnreachable, answer.error};
    if (answer.status == 200) return zclsrv::Reply{0, answer.body};
    zclwire::Fault fault;
    const bool isFault = zclwire::readFault(answer.body, &fault);
    // 503 and 401 are tested before the fault's status, so these two give the same Reply status
    // whatever number the fault carries. The fault then supplies only the wording.
    if (answer.status == 503)
        return zclsrv::Reply{kStatusUnavailable, isFault ? fault.reason : httpReason(answer)};
    if (answer.status == 401)
        return zclsrv::Reply{ZCL_STATUS_SESSION_REFUSED,
                             isFault ? fault.reason : "not logged in, or the session ended"};
    // A fault with status 0 must not pass as a Reply, because 0 means success there. It falls
    // through to kStatusBadAnswer.
    if (isFault && fault.status != 0) return zclsrv::Reply{fault.status, fault.reason};
    return zclsrv::Reply{kStatusBadAnswer, httpReason(answer)};
}

// Only a refused session gets the URL and the advice to log in. Other errors are passed on in the
// words that RemoteApi::call found.
std::string describeFailure(const ApiResult &result, const std::string &url) {
    if (result.sessionRefused())
        return "the management server " + url + " refused the session (" + result.error +
               "); run zcl login";
    return result.error;
}

// The common path of deploy and preview, which differ in the operation name alone. Unlike soap(),
// the answer is JSON that holds the reply's status and text, and for a change its details too, so
// the caller need not work them out from the text.
zclsrv::Reply RemoteTransport::exchange(const char *operation, const std::string &request,
                                        const zclsrv::RequestNotes &notes,
                                        zclsrv::ChangeResult *change) {
    const ApiResult result =
        api_.call(operation, {{"request", request}, {"secretEntries", notes.secretEntries}});
    if (!result.ok)
        return zclsrv::Reply{result.sessionRefused() ? ZCL_STATUS_SESSION_REFUSED
                             : result.status == 503  ? kStatusUnavailable
                                                     : kStatusBadAnswer,
                             result.error};
    // at() and get() throw on a missing field or a wrong type. The catch below turns that into
    // kStatusBadAnswer, so a malformed answer does not end the run.
    try {
        zclsrv::Reply reply{result.result.at("status").get<int>(),
                            result.result.at("text").get<std::string>()};
        // "change" is required only of a successful answer whose ID is that of a change. For other
        // replies the field may be absent and the caller's `*change` keeps its value.
        if (reply.status == 0 && zclsrv::isChangeAnswerId(zclsrv::deployAnswerId(reply.text)))
            *change = zclwire::changeFromJson(result.result.at("change"));
        return reply;
    } catch (const json::exception &) {
        return zclsrv::Reply{kStatusBadAnswer, std::string("the server's ") + operation +
                                                   " answer has fields of the wrong types"};
    }
}

zclsrv::Reply RemoteTransport::deploy(const std::string &request, const zclsrv::RequestNotes &notes,
                                      zclsrv::ChangeResult *change) {
    return exchange("deploy", request, notes, change);
}

zclsrv::Reply RemoteTransport::preview(const std::string &request,
                                       const zclsrv::RequestNotes &notes,
                                       zclsrv::ChangeResult *change) {
    return exchange("preview", request, notes, change);
}

// For operations where success or failure is all the caller needs: the result's content is
// dropped. `error` may be null.
bool RemoteStore::change(const std::string &operation, const json &arguments, std::string *error) {
    const ApiResult result = api_->call(operation, arguments);
    if (!result.ok && error) *error = describeFailure(result, api_->url());
    return result.ok;
}

// Like change(), but the answer describes the configuration change. The conversion finishes before
// the assignment, so when a field is missing or of the wrong type `*result` keeps its old value.
bool RemoteStore::changeConfig(const std::string &operation, const json &arguments,
                               zclsrv::ChangeResult *result, std::string *error) {
    const ApiResult answer = api_->call(operation, arguments);
    if (!answer.ok) {
        if (error) *error = describeFailure(answer, api_->url());
        return false;
    }
    try {
        *result = zclwire::changeFromJson(answer.result);
        return true;
    } catch (const json::exception &) {
        if (error) *error = "the server's answer has fields of the wrong types";
        return false;
    }
}

// The read operations have no error parameter, so a failure is reported on stderr here and comes
// back as JSON null. optionalOf and listOf turn that null into no record and an empty list, and
// forEachListed turns it into false.
json RemoteStore::read(const std::string &operation, const json &arguments) {
    ApiResult result = api_->call(operation, arguments);
    // The explicit move is needed: a member of a local object is not moved by a plain return, and
    // a long listing would be copied.
    if (result.ok) return std::move(result.result);
    std::fprintf(stderr, "zcl: %s\n", describeFailure(result, api_->url()).c_str());
    return nullptr;
}

namespace {

// Converts a server's answer; a field of the wrong type is reported and gives `empty`.
template <class T, class Convert>
T convert(const json &answer, T empty, Convert how) {
    // Only JSON exceptions are caught, so any other exception from `how` reaches the caller.
    try {
        return how(answer);
    } catch (const json::exception &) {
        std::fprintf(stderr, "zcl: the server's answer has fields of the wrong types\n");
        return empty;
    }
}

// A list of records; empty when the answer is not a list.
template <class T, class FromJson>
std::vector<T> listOf(const json &answer, FromJson from) {
    // The list is built inside the conversion, so it comes back whole or not at all: if the third
    // of five records is malformed, the two already converted are dropped and the result is empty.
    return convert(answer, std::vector<T>{}, [&](const json &result) {
        std::vector<T> items;
        if (result.is_array())
            for (const json &item : result) items.push_back(from(item));
        return items;
    });
}

// One record, or none when the answer is null.
template <class T, class FromJson>
std::optional<T> optionalOf(const json &answer, FromJson from) {
    // Null counts as a normal "no such record". Other values that are not objects also give none,
    // without a message.
    return convert(answer, std::optional<T>{}, [&](const json &result) {
        return result.is_object() ? std::optional<T>(from(result)) : std::optional<T>{};
    });
}

}  // namespace

bool RemoteStore::addSystems(const std::vector<zclsrv::ManagedSystem> &systems,
                             const std::vector<std::string> &users, std::string *error) {
    // Starting from json::array() makes an empty list travel as [], where a default json value
    // would travel as null.
    json list = json::array();
    for (const auto &s : systems) list.push_back(zclwire::toJson(s));
    return change("addSystems", {{"systems", list}, {"users", users}}, error);
}

namespace {

// An import of the server's in parts (POST /api/importBegin, importAdd, importCommit): the
// systems and users go in parts of about kPartBytes of JSON, well inside the server's
// cap on a request, and the commit stores them all in one import of the server's store.
// Systems named twice are found here, as they come, and go to the server all the same,
// whose store refuses them at the commit as a local one does; what else the store refuses,
// at the commit too. One never committed is dropped on the server.
class RemoteImport : public zclsrv::SystemImport {
public:
    // A part goes out once it reaches a quarter of the request cap, so it can exceed that quarter
    // by its last item. The other three quarters leave room for that item and the JSON around it.
    static constexpr std::size_t kPartBytes = zclwire::kMaxRequestBody / 4;

    RemoteImport(const RemoteApi &api, std::string id) : api_(api), id_(std::move(id)) {}
    ~RemoteImport() override {
        // An import that was neither committed nor ended by the server is dropped there. The
        // outcome is ignored, as a destructor has nobody to report it to.
        if (!ended_) api_.call("importDrop", {{"import", id_}});
    }

    // Queues the system and may send a full part, so an error can concern systems added earlier. A
    // node "db1:UD" added twice gives kAdded, then kNamedTwice, and both are queued. A failed send
    // outranks the duplicate and gives kFailed.
    Outcome add(const zclsrv::ManagedSystem &system, std::string *error) override {
        const bool twice = !names_.insert(system.node).second;
        part_.systems.push_back(zclwire::toJson(system));
        if (!keep(part_.systems.back(), error)) return Outcome::kFailed;
        if (!twice) return Outcome::kAdded;
        // In the words the store's commit will refuse it with.
        if (error) *error = "managed system \"" + system.node + "\" is already registered";
        return Outcome::kNamedTwice;
    }
    // Users share the part, and its byte count, with the systems, so a grant can also trigger a
    // send.
    bool grant(const std::string &user, std::string *error) override {
        part_.users.push_back(user);
        return keep(part_.users.back(), error);
    }
    bool commit(const Added &added, std::string *error) override {
        // The last part is usually not full and still waits here, so it must reach the server
        // before the commit.
        if (!send(error)) return false;
        // Set before the call, so once a commit is sent the destructor sends no importDrop, even
        // if no answer comes and the outcome is unknown.
        ended_ = true;
        const ApiResult result = api_.call("importCommit", {{"import", id_}});
        if (!result.ok) return failed(result, error);
        std::vector<zclsrv::ManagedSystem> stored;
        try {
            // The server's reason is copied before "stored" is looked at, so a refusal returns
            // with its text. Without "why" the text is empty.
            if (error) *error = result.result.value("why", "");
            if (!result.result.at("stored").get<bool>()) {
                // refusal_, like unchanged_ below, is inherited from SystemImport and is how the
                // caller learns the details after commit() returns.
                refusal_ = zclwire::refusalFromJson(result.result.at("refusal"));
                return false;
            }
            // The systems the store added, as stored: not those it had registered already.
            for (const json &system : result.result.at("systems"))
                stored.push_back(zclwire::systemFromJson(system));
            unchanged_ = result.result.at("unchanged").get<std::size_t>();
        } catch (const json::exception &) {
            if (error) *error = "the server's importCommit answer has fields of the wrong types";
            return false;
        }
        // The callback runs only after the whole answer has been converted. A malformed last
        // system therefore means no call at all, not calls for some of the systems followed by a
        // failure.
        for (const zclsrv::ManagedSystem &system : stored) added(system);
        return true;
    }

private:
    struct Part {
        json systems = json::array(), users = json::array();
        std::size_t bytes = 0;
    };
    // Counts `item` into the part, and sends the part once it is full.
    bool keep(const json &item, std::string *error) {
        // The extra byte stands for the comma between items: the user alice dumps with its quotes
        // as 7 bytes and counts as 8. `item` refers into part_, so it must be measured before
        // send() empties the part.
        part_.bytes += item.dump().size() + 1;
        return part_.bytes < kPartBytes || send(error);
    }
    bool send(std::string *error) {
        // Nothing is pending right after a full part went out, or when nothing was added, and then
        // commit() goes on without an importAdd.
        if (part_.bytes == 0) return true;
        const ApiResult result = api_.call(
            "importAdd", {{"import", id_}, {"systems", part_.systems}, {"users", part_.users}});
        // The part is emptied whether or not the call succeeded, so its items are not sent a
        // second time by a later add or commit.
        part_ = Part{};
        return result.ok || failed(result, error);
    }
    // Returns false so that callers can end with it. When no answer came the status is 0 and
    // ended_ stays as it was, so after a lost importAdd the destructor still tries to drop the
    // import.
    bool failed(const ApiResult &result, std::string *error) {
        ended_ = ended_ || result.status != 0;  // an answer from the server ended it there
        if (error) *error = describeFailure(result, api_.url());
        return false;
    }

    // Borrowed from the RemoteStore that began the import, which must therefore outlive it: even
    // the destructor may call through it.
    const RemoteApi &api_;
    const std::string id_;
    bool ended_ = false;  // committed, or refused by the server
    std::unordered_set<std::string> names_;
    Part part_;
};

}  // namespace

std::unique_ptr<zclsrv::SystemImport> RemoteStore::beginImport(std::string *error) {
    const ApiResult result = api_->call("importBegin", json::object());
    // The order matters: `result` is const, and operator[] on a const object must not be asked for
    // a missing key, so contains() comes first. The type test keeps get<std::string>() below from
    // throwing.
    if (!result.ok || !result.result.contains("import") || !result.result["import"].is_string()) {
        if (error)
            *error = result.ok ? "the server's importBegin answer has no import"
                               : describeFailure(result, api_->url());
        return nullptr;
    }
    return std::make_unique<RemoteImport>(*api_, result.result["import"].get<std::string>());
}

bool RemoteStore::removeSystem(const std::string &node, bool purge, bool detach,
                               std::string *error) {
    // The three settings go to the server as given, and whether the removal is allowed is decided
    // there.
    return change("removeSystem", {{"node", node}, {"purge", purge}, {"detachDependents", detach}},
                  error);
}

bool RemoteStore::setOnline(const std::string &node, const std::string &online,
                            std::string *error) {
    return change("setOnline", {{"node", node}, {"online", online}}, error);
}

// Converts and hands over one record at a time from an answer already held in memory. Unlike with
// listOf, records before a malformed one have reached the sink: if the third of five is malformed,
// the sink sees two and the result is false. A sink that stops early still gives true, and so does
// an answer that is not an array.
template <class FromJson, class Sink>
bool RemoteStore::forEachListed(const std::string &operation, const json &arguments, FromJson from,
                                const Sink &sink) {
    const json answer = read(operation, arguments);
    if (answer.is_null()) return false;
    return convert(answer, false, [&](const json &result) {
        if (!result.is_array()) return true;
        for (const json &item : result)
            if (!sink(from(item))) break;
        return true;
    });
}

bool RemoteStore::forEachSystem(const SystemSink &sink) {
    return forEachListed("listSystems", json::object(), zclwire::systemFromJson, sink);
}

std::optional<zclsrv::ManagedSystem> RemoteStore::findSystem(const std::string &node) {
    return optionalOf<zclsrv::ManagedSystem>(read("findSystem", {{"node", node}}),
                                             zclwire::systemFromJson);
}

// Failures arrive at two levels. When the call itself fails, HTTP 400 means the statement was
// refused and anything else counts as an unusable store. When it succeeds, the answer carries the
// select's own status, and a nonzero one is returned unchanged with its "why".
int RemoteStore::selectSystems(const zclsrv::SelectStatement &statement, const RowSink &row,
                               std::string *error) {
    const ApiResult answer =
        api_->call("selectSystems", {{"statement", zclwire::toJson(statement)}});
    if (!answer.ok) {
        if (error) *error = describeFailure(answer, api_->url());
        return answer.status == 400 ? zclsrv::STATUS_REFUSED : zclsrv::STATUS_STORE_UNUSABLE;
    }
    try {
        const int status = answer.result.at("status").get<int>();
        if (status != 0) {
            if (error) *error = answer.result.value("why", "");
            return status;
        }
        // Each row is a list of strings, converted just before it is handed over, so rows ahead of
        // a malformed one have already been delivered when the error is returned. A `row` that
        // returns false ends the loop, and the status is still 0.
        for (const json &values : answer.result.at("rows"))
            if (!row(values.get<std::vector<std::string>>())) break;
        return 0;
    } catch (const json::exception &) {
        if (error) *error = "the server's answer has fields of the wrong types";
        return zclsrv::STATUS_STORE_UNUSABLE;
    }
}

std::optional<zclsrv::RemovedSystem> RemoteStore::findRemoved(const std::string &node) {
    return optionalOf<zclsrv::RemovedSystem>(read("findRemoved", {{"node", node}}),
                                             zclwire::removedFromJson);
}

std::vector<zclsrv::ClearedRoute> RemoteStore::clearedRoutes(const std::string &node) {
    return listOf<zclsrv::ClearedRoute>(read("clearedRoutes", {{"node", node}}),
                                        zclwire::clearedRouteFromJson);
}

bool RemoteStore::grant(const std::string &user, zclsrv::Role role, std::string *error) {
    // The role travels by its name, not as the enum's number.
    return change("grant", {{"user", user}, {"role", zclsrv::roleName(role)}}, error);
}

bool RemoteStore::revoke(const std::string &user, std::string *error) {
    return change("revoke", {{"user", user}}, error);
}

std::vector<zclsrv::UserRight> RemoteStore::users() {
    return listOf<zclsrv::UserRight>(read("users", json::object()), zclwire::userFromJson);
}

std::optional<zclsrv::ConfigVersion> RemoteStore::currentConfig(const std::string &node) {
    return optionalOf<zclsrv::ConfigVersion>(read("currentConfig", {{"node", node}}),
                                             zclwire::versionFromJson);
}

// The choice of version parts is not sent, so the request is the same whatever the caller asked
// for, and the sink gets each version as the server's answer describes it.
bool RemoteStore::forEachVersion(const std::string &node, zclsrv::VersionParts,
                                 const VersionSink &sink) {
    return forEachListed("history", {{"node", node}}, zclwire::versionFromJson, sink);
}

std::optional<zclsrv::ConfigVersion> RemoteStore::configVersion(const std::string &node,
                                                                long long number) {
    return optionalOf<zclsrv::ConfigVersion>(
        read("configVersion", {{"node", node}, {"number", number}}), zclwire::versionFromJson);
}

// `version` goes both ways: it is sent as the caller filled it and, on success, replaced by the
// version in the server's answer. On failure it keeps the caller's values.
bool RemoteStore::addConfigVersion(const std::string &node, zclsrv::ConfigVersion *version,
                                   std::string *error) {
    const ApiResult answer =
        api_->call("addConfigVersion", {{"node", node}, {"version", zclwire::toJson(*version)}});
    if (!answer.ok) {
        if (error) *error = describeFailure(answer, api_->url());
        return false;
    }
    try {
        *version = zclwire::versionFromJson(answer.result);
        return true;
    } catch (const json::exception &) {
        if (error) *error = "the server's answer has fields of the wrong types";
        return false;
    }
}

// A dry run takes the same path as a real change: the flag travels with the request, and the
// answer is converted into `*result` in the same way.
bool RemoteStore::applyChange(const std::string &node, const zclsrv::ConfigVersion &change,
                              bool dryRun, zclsrv::ChangeResult *result, std::string *error) {
    return changeConfig("applyChange",
                        {{"node", node}, {"change", zclwire::toJson(change)}, {"dryRun", dryRun}},
                        result, error);
}

bool RemoteStore::rollback(const std::string &node, long long number, bool dryRun,
                           zclsrv::ChangeResult *result, std::string *error) {
    return changeConfig("rollback", {{"node", node}, {"number", number}, {"dryRun", dryRun}},
                        result, error);
}

bool RemoteStore::unset(const std::string &node, const std::string &instance,
                        const std::vector<std::pair<std::string, std::string>> &keys, bool dryRun,
                        zclsrv::ChangeResult *result, std::string *error) {
    // Each pair becomes an object with named members, so ("A", "B") travels as section A and entry
    // B. No keys at all travel as [].
    json list = json::array();
    for (const auto &key : keys) list.push_back({{"section", key.first}, {"entry", key.second}});
    return changeConfig(
        "unset", {{"node", node}, {"instance", instance}, {"keys", list}, {"dryRun", dryRun}},
        result, error);
}

bool RemoteStore::addLogin(const std::string &user, const std::string &role,
                           const std::string &password, std::string *error) {
    return change("addLogin", {{"user", user}, {"role", role}, {"password", password}}, error);
}

// No user is named in the request: the session token that api_ sends is all that says whose
// password this is. resetPassword, by contrast, names the user and sends no current password.
bool RemoteStore::setPassword(const std::string &current, const std::string &password,
                              std::string *error) {
    return change("setPassword", {{"currentPassword", current}, {"password", password}}, error);
}

bool RemoteStore::resetPassword(const std::string &user, const std::string &password,
                                std::string *error) {
    return change("resetPassword", {{"user", user}, {"password", password}}, error);
}

bool RemoteStore::deleteLogin(const std::string &user, std::string *error) {
    return change("deleteLogin", {{"user", user}}, error);
}

}  // namespace zcltool
