// netserver.cpp - fuzz target: what zcl-server answers to one HTTP request (the routing,
// the JSON API's bodies and fields, logins, the Authorization header and the SOAP
// endpoint), called on the service without the network, against a scratch store with an
// admin, an operator and systems of every kind. Passwords are hashed at the least cost,
// so that a login or a new password costs little.
//
// Input: five NUL-separated words: who ("admin" or "op" for a live session of that user,
// else the Authorization header itself), the method, the path, the Content-Type, the body.
// Every answer is one a client reads: a JSON API answer is a JSON object holding
// "result" (200) or a one-line "error" (a refusal), a SOAP answer is 200 or a SOAP fault
// that carries its status; a refused request leaves the store as it was.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "accounts.h"
#include "fuzzcheck.h"
#include "service.h"
#include "zclwire.h"
#include "zclwirejson.h"

namespace {

using nlohmann::json;

// Adds and removals of systems and logins change the store: it starts afresh now and
// then, so that an input meets much the same store when run again.
constexpr int kInputsPerStore = 4096;

// The server's time stands still: sessions never expire and the slow-down of failed
// logins, once reached, refuses every further login cheaply.
class FixedClock : public zclnet::Clock {
public:
    std::int64_t now() override { return 1700000000; }
};

struct Fixture {
    std::string dir, path;
    FixedClock clock;
    std::unique_ptr<zclsrv::Store> store;  // the fixture's own connection, to compare
    std::unique_ptr<zclnet::StorePool> pool;
    std::unique_ptr<zclnet::Logins> logins;
    std::unique_ptr<zclnet::Sessions> sessions;
    std::unique_ptr<zclnet::Throttle> throttle;
    std::unique_ptr<zclnet::HashingPool> hashing;
    std::unique_ptr<zclnet::Service> service;
    std::string adminToken, opToken;
    int inputs = 0;
    // A connection of its own whose data_version moves when another one commits: the
    // state is read again only then.
    sqlite3 *watch = nullptr;
    sqlite3_stmt *versionQuery = nullptr;
    long long seenVersion = -1;
    std::string known;

    void close() {
        sqlite3_finalize(versionQuery);
        versionQuery = nullptr;
        sqlite3_close_v2(watch);
        watch = nullptr;
        service.reset();
        hashing.reset();
        throttle.reset();
        sessions.reset();
        logins.reset();
        pool.reset();
        store.reset();
        for (const char *suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    }

    void reset() {
        close();
        path = dir + "/store.db";
        std::string why;
        store = zclsrv::Store::open(path, "admin", &why);
        if (!store) std::fprintf(stderr, "store: %s\n", why.c_str());
        FUZZ_CHECK(store);
        const zclsrv::ManagedSystem systems[] = {
            {"ms1", "YB", "ip:#10.0.0.1[1923]<NM>h1</NM>", "Y", "06.30", "", ""},
            {"h1:QW", "QW", "ip:#10.0.0.1[1918]<NM>h1</NM>", "Y", "06.30.00", "", ""},
            {"sys1", "UD", "ip:#10.0.0.1[1920]<NM>h1</NM>", "Y", "06.10.00", "r1", "ms1"},
            {"pg1", "PG", "ip:#10.0.0.1[1921]<NM>h1</NM>", "Y", "07.00", "", "ms1"},
            {"sys2", "UD", "ip:#10.0.0.2[1920]<NM>h2</NM>", "Y", "06.10.00", "", "ms1"},
        };
        FUZZ_CHECK(store->addSystems({std::begin(systems), std::end(systems)}, {}, &why));
        FUZZ_CHECK(store->grant("op", zclsrv::Role::kOperator, &why));
        logins = zclnet::Logins::make(&why, zclnet::PasswordCost::least());
        FUZZ_CHECK(logins);
        FUZZ_CHECK(logins->set(*zclnet::registryOf(*store), "admin", "fuzz-admin", &why));
        pool = std::make_unique<zclnet::StorePool>(path);
        sessions = std::make_unique<zclnet::Sessions>(clock, zclnet::SessionSettings{});
        throttle = std::make_unique<zclnet::Throttle>(clock);
        hashing = std::make_unique<zclnet::HashingPool>(1, 1);
        service = std::make_unique<zclnet::Service>(
            *pool, zclnet::Accounts{*logins, *sessions, *throttle, *hashing}, "ZnV6eg==");
        adminToken.clear();
        opToken.clear();
        inputs = 0;
        FUZZ_CHECK(sqlite3_open_v2(path.c_str(), &watch, SQLITE_OPEN_READONLY, nullptr) ==
                   SQLITE_OK);
        FUZZ_CHECK(sqlite3_prepare_v2(watch, "PRAGMA data_version", -1, &versionQuery, nullptr) ==
                   SQLITE_OK);
        seenVersion = dataVersion();
        known = state();
    }

    long long dataVersion() {
        FUZZ_CHECK(sqlite3_step(versionQuery) == SQLITE_ROW);
        const long long version = sqlite3_column_int64(versionQuery, 0);
        sqlite3_reset(versionQuery);
        return version;
    }

    // Reads the state again when the store has changed since the last look; after a
    // refusal it must be the state seen before.
    void look(bool refused) {
        const long long version = dataVersion();
        if (version == seenVersion) return;
        seenVersion = version;
        const std::string now = state();
        if (refused) FUZZ_CHECK(now == known);
        known = now;
    }

    // A live session of `user` (a logout or a new password may have ended the last one).
    const std::string &tokenOf(const std::string &user, std::string *token) {
        if (token->empty() || sessions->check(*token) != user) *token = sessions->start(user);
        return *token;
    }

    // What the JSON API can change in the store, as text.
    std::string state() {
        json out = json::array();
        for (const zclsrv::ManagedSystem &system : store->listSystems()) {
            json versions = json::array();
            for (const zclsrv::ConfigVersion &v : store->history(system.node))
                versions.push_back(zclwire::toJson(v));
            out.push_back({zclwire::toJson(system), versions});
        }
        for (const zclsrv::UserRight &user : store->users()) out.push_back(zclwire::toJson(user));
        return out.dump();
    }

    ~Fixture() {
        close();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

Fixture *g_fixture = nullptr;

bool startsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

void checkJsonAnswer(const zclnet::HttpResponse &response) {
    FUZZ_CHECK(startsWith(response.contentType, zclwire::kJsonContentType));
    const json answer = json::parse(response.body, nullptr, false);
    if (!answer.is_object()) std::fprintf(stderr, "answer: %s\n", response.body.c_str());
    FUZZ_CHECK(answer.is_object() && answer.size() == 1);
    if (response.status == 200) {
        FUZZ_CHECK(answer.contains("result"));
        return;
    }
    const unsigned refusals[] = {400, 401, 403, 404, 405, 409, 415, 422, 429};
    FUZZ_CHECK(std::find(std::begin(refusals), std::end(refusals), response.status) !=
               std::end(refusals));
    const auto error = answer.find("error");
    FUZZ_CHECK(error != answer.end() && error->is_string() && !error->empty());
    for (const char c : error->get<std::string>())
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    FUZZ_CHECK((response.status == 429) == !response.retryAfter.empty());
}

void checkSoapAnswer(const zclnet::HttpResponse &response) {
    if (response.status == 405) return checkJsonAnswer(response);
    FUZZ_CHECK(startsWith(response.contentType, zclwire::kSoapContentType));
    if (response.status == 200) {
        FUZZ_CHECK(!response.body.empty());
        return;
    }
    zclwire::Fault fault;
    FUZZ_CHECK(zclwire::readFault(response.body, &fault));
    FUZZ_CHECK(fault.status != 0);
    FUZZ_CHECK(fault.sender == (response.status < 500));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static Fixture fixture;
    fixture.dir = zclfuzz::scratchFolder();
    setenv("QAR_KEYFILE", (fixture.dir + "/key").c_str(), 1);
    fixture.reset();
    g_fixture = &fixture;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024) return 0;
    Fixture &f = *g_fixture;
    if (++f.inputs > kInputsPerStore) f.reset();
    const std::vector<std::string> w = zclfuzz::words(data, size, 5);
    if (w.size() < 5) return 0;
    zclnet::HttpRequest request;
    if (w[0] == "admin") {
        request.authorization = "Bearer " + f.tokenOf("admin", &f.adminToken);
    } else if (w[0] == "op") {
        request.authorization = "Bearer " + f.tokenOf("op", &f.opToken);
    } else {
        request.authorization = w[0];
    }
    request.method = w[1];
    request.path = w[2];
    request.contentType = w[3];
    request.body = w[4];
    request.address = "192.0.2.1";

    zclnet::HttpResponse response = f.service->handle(request);
    // A login answers from the hashing pool; one at a time, it always finds room there.
    if (response.later) response = response.later->wait();
    const bool soap = request.path == zclwire::kSoapPath;
    if (soap) {
        checkSoapAnswer(response);
    } else {
        checkJsonAnswer(response);
    }
    f.look(!soap && response.status != 200);
    return 0;
}
