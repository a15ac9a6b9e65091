// request.cpp - fuzz target: the embedded server's evaluation of a request text (the
// statement check, XML references, LIKE patterns, the node-status table and the deploy
// controller), against a store with systems of every kind. Every answer the server gives
// with status 0 must be one the host's response parser reads.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "fuzzcheck.h"
#include "zclhost.h"
#include "zclresponse.h"
#include "zclserver.h"

namespace {

// Deploy requests store versions: the store starts afresh now and then, so that it does
// not grow without end and an input meets much the same store when run again.
constexpr int kInputsPerStore = 4096;

struct Fixture {
    std::string dir;
    std::unique_ptr<zclsrv::Store> store;
    std::unique_ptr<zclsrv::EmbeddedServer> server;
    int inputs = 0;

    void reset() {
        server.reset();
        store.reset();
        std::filesystem::remove(dir + "/store.db");
        std::filesystem::remove(dir + "/store.db-wal");
        std::filesystem::remove(dir + "/store.db-shm");
        std::string why;
        store = zclsrv::Store::open(dir + "/store.db", "fuzz", &why);
        if (!store) std::fprintf(stderr, "store: %s\n", why.c_str());
        FUZZ_CHECK(store);
        const zclsrv::ManagedSystem systems[] = {
            {"ms1", "YB", "ip:#10.0.0.1[1923]<NM>h1</NM>", "Y", "06.30", "", ""},
            {"h1:QW", "QW", "ip:#10.0.0.1[1918]<NM>h1</NM>", "Y", "06.30.00", "", ""},
            {"sys1", "UD", "ip:#10.0.0.1[1920]<NM>h1</NM>", "Y", "06.10.00", "r1", "ms1"},
            {"pg1", "PG", "ip:#10.0.0.1[1921]<NM>h1</NM>", "Y", "07.00", "", "ms1"},
            {"h2:RD", "RD", "ip:#10.0.0.2<NM>h2</NM>", "N", "06.30.00", "", ""},
            {"sys2", "UD", "ip:#10.0.0.2[1920]<NM>h2</NM>", "Y", "06.10.00", "", "ms1"},
            {"sys3", "UD", "ip:#10.0.0.3[1920]<NM>h3</NM>", "Y", "06.10.00", "", ""},
        };
        FUZZ_CHECK(store->addSystems({std::begin(systems), std::end(systems)}, {}, &why));
        server = std::make_unique<zclsrv::EmbeddedServer>(*store, "fuzz");
        inputs = 0;
    }

    ~Fixture() {
        server.reset();
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

Fixture *g_fixture = nullptr;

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
    if (++g_fixture->inputs > kInputsPerStore) g_fixture->reset();
    const std::string request(reinterpret_cast<const char *>(data), size);
    const zclsrv::Reply reply = g_fixture->server->send(request);
    if (reply.status != 0) {
        FUZZ_CHECK(!reply.text.empty());
        return 0;
    }
    int rows = -1;
    char **values = nullptr;
    const int status = parseSoapResponseIntoArray(reply.text.c_str(), &rows, 1, &values);
    if (status != ZCL_PARSE_OK) std::fprintf(stderr, "answer: %s\n", reply.text.c_str());
    FUZZ_CHECK(status == ZCL_PARSE_OK);
    for (int i = 0; i < rows; ++i) std::free(values[i]);
    std::free(values);
    return 0;
}
