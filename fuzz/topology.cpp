// topology.cpp - fuzz target: "zcl system import FILE" with the input as the file, into
// a store of its own. The import is all or nothing: a run that ends with status 0 added
// its systems, any other (a refused file, a system already there, a store that refused a
// row) left the store as it was; no other status is allowed. A file whose systems were
// added is imported again without a change: its systems are there as it gives them.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fuzzcheck.h"
#include "tool.h"

namespace {

// Imports add systems: the store starts afresh now and then, so that it stays small.
constexpr int kInputsPerStore = 512;

struct Fixture {
    std::string dir, store, file;
    int inputs = 0;
    std::size_t known = 0;  // the systems in the store after the last input

    void reset() {
        for (const char *suffix : {"", "-wal", "-shm"}) std::filesystem::remove(store + suffix);
        inputs = 0;
        known = 0;
    }
    // Systems in the store; 0 before the first import has created it.
    std::size_t systems() const {
        if (!std::filesystem::exists(store)) return 0;
        std::string why;
        auto opened = zclsrv::Store::open(store, "fuzz", zclsrv::Access::kRead, &why);
        FUZZ_CHECK(opened);
        return opened->listSystems().size();
    }
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

Fixture *g_fixture = nullptr;

// Runs `run` with standard error sent to /dev/null (each refusal explains itself there).
template <class Run>
int quietly(Run run) {
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
    const int status = run();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static Fixture fixture;
    std::string pattern =
        std::filesystem::exists("/dev/shm") ? "/dev/shm/zcl-fuzz-XXXXXX" : "/tmp/zcl-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(&pattern[0]));
    fixture.dir = pattern;
    fixture.store = fixture.dir + "/store.db";
    fixture.file = fixture.dir + "/topology.json";
    setenv("ZCL_STORE", fixture.store.c_str(), 1);
    setenv("QAR_KEYFILE", (fixture.dir + "/key").c_str(), 1);
    zclfuzz::quietStandardStreams();
    g_fixture = &fixture;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024) return 0;
    if (++g_fixture->inputs > kInputsPerStore) g_fixture->reset();
    {
        std::ofstream out(g_fixture->file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
        FUZZ_CHECK(out.good());
    }
    const std::size_t before = g_fixture->known;
    const int status = quietly([] { return zcltool::runSystem({"import", g_fixture->file}); });
    const std::size_t after = g_fixture->known = g_fixture->systems();
    std::fflush(stdout);
    FUZZ_CHECK(status == zcltool::kExitOk || status == zcltool::kExitUsage ||
               status == zcltool::kExitNoSuchEntry || status == zcltool::kExitToolFailure);
    // A topology of no systems (only users, or none) is imported too.
    if (status == zcltool::kExitOk) {
        FUZZ_CHECK(after >= before);
    } else {
        FUZZ_CHECK(after == before);
    }
    // Once its systems are in, the same file again succeeds and changes nothing.
    if (status == zcltool::kExitOk && after > before) {
        const int again = quietly([] { return zcltool::runSystem({"import", g_fixture->file}); });
        std::fflush(stdout);
        FUZZ_CHECK(again == zcltool::kExitOk);
        FUZZ_CHECK(g_fixture->systems() == after);
    }
    return 0;
}
