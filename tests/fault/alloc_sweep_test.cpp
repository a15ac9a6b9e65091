// alloc_sweep_test.cpp - a whole configure run (the store opened, the command's request
// cycle with the embedded server, the store closed) with its k-th allocation failing, for
// every k from the first until a run completes without meeting the failure. Each run must
// end cleanly: the store refused with a reason, the tool's own lack of memory, or the
// command's run ended with a message code (or, for a refused deploy, after showing the
// controller's message); no block allocated during the run is left; and the store holds
// no partial version: a run that reports the configuration applied stored one whole
// version, any other stored at most one (its answer may be what ran out of memory). This program
// replaces malloc, calloc, realloc and free, so it is built without the sanitizers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "cycle.h"
#include "zclhostext.h"
#include "zclserver.h"

extern "C" void *__libc_malloc(std::size_t size);
extern "C" void *__libc_calloc(std::size_t count, std::size_t size);
extern "C" void *__libc_realloc(void *block, std::size_t size);
extern "C" void __libc_free(void *block);

extern "C" int configuresystem(int argc, char **argv, char **pSelectRequest,
                               const char *responseText, int statusCode, int *pContinuation,
                               char *processed, char *sendSoapReq);
extern "C" int m_currentQueryType;

namespace {

// Allocation number g_failAt (counted from 1 while armed) answers null; 0: none fails.
long g_failAt = 0;
long g_count = 0;
bool g_failed = false;

bool failsNow() {
    if (g_failAt == 0 || g_failed) return false;
    if (++g_count < g_failAt) return false;
    g_failed = true;
    return true;
}

// The blocks allocated while armed and not yet freed: an open-addressing set that itself
// allocates nothing.
class LiveBlocks {
public:
    void clear() {
        std::memset(slots_, 0, sizeof slots_);
        live_ = 0;
        overflow_ = false;
    }
    void add(void *block) {
        if (!block) return;
        for (std::size_t i = hash(block), n = 0; n < kSlots; i = (i + 1) % kSlots, ++n) {
            if (slots_[i] == nullptr || slots_[i] == kGone) {
                slots_[i] = block;
                ++live_;
                return;
            }
        }
        overflow_ = true;
    }
    void remove(void *block) {
        if (!block || live_ == 0) return;
        for (std::size_t i = hash(block), n = 0; n < kSlots && slots_[i];
             i = (i + 1) % kSlots, ++n) {
            if (slots_[i] == block) {
                slots_[i] = kGone;
                --live_;
                return;
            }
        }
    }
    std::size_t live() const { return live_; }
    bool overflowed() const { return overflow_; }

private:
    static constexpr std::size_t kSlots = std::size_t(1) << 18;
    static std::size_t hash(void *block) {
        return (reinterpret_cast<std::uintptr_t>(block) >> 4) * 2654435761u % kSlots;
    }
    void *const kGone = reinterpret_cast<void *>(1);
    void *slots_[kSlots] = {};
    std::size_t live_ = 0;
    bool overflow_ = false;
};

LiveBlocks g_blocks;
bool g_tracking = false;

void *track(void *block) {
    if (g_tracking) g_blocks.add(block);
    return block;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void *malloc(std::size_t size) {
    return failsNow() ? nullptr : track(__libc_malloc(size));
}
extern "C" __attribute__((visibility("default"))) void *calloc(std::size_t count,
                                                               std::size_t size) {
    return failsNow() ? nullptr : track(__libc_calloc(count, size));
}
extern "C" __attribute__((visibility("default"))) void *realloc(void *block, std::size_t size) {
    if (failsNow()) return nullptr;
    void *moved = __libc_realloc(block, size);
    if (moved && g_tracking) {
        g_blocks.remove(block);
        g_blocks.add(moved);
    }
    return moved;
}
extern "C" __attribute__((visibility("default"))) void free(void *block) {
    if (g_tracking) g_blocks.remove(block);
    __libc_free(block);
}

namespace {

enum class Ending { kStoreRefused, kToolOutOfMemory, kMessageCode };

// What a run ended with, held in fixed fields: nothing of it is on the heap.
struct RunResult {
    Ending ending = Ending::kMessageCode;
    char text[256] = "";  // the reason (cut short), or the run's final message code
    bool shortText = true;
    char lastLine[256] = "";  // the last line the run showed (cut short)

    void set(Ending how, const std::string &what) {
        ending = how;
        shortText = what.size() < sizeof text;
        std::snprintf(text, sizeof text, "%s", what.c_str());
    }
};

class AllocationSweep : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zcl-alloc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv("QAR_KEYFILE", (dir_ + "/key").c_str(), 1);
        std::string why;
        auto store = zclsrv::Store::open(storePath(), "alice", &why);
        ASSERT_TRUE(store) << why;
        const zclsrv::ManagedSystem systems[] = {
            {"h1:QW", "QW", "ip:#10.0.0.1[1918]<NM>h1</NM>", "Y", "06.30.00", "", ""},
            {"db1:UD", "UD", "ip:#10.0.0.1[1920]<NM>h1</NM>", "Y", "06.10.00", "", ""},
        };
        ASSERT_TRUE(store->addSystems({std::begin(systems), std::end(systems)}, {}, &why)) << why;
    }
    void TearDown() override {
        g_failAt = 0;
        std::filesystem::remove_all(dir_);
        unsetenv("QAR_KEYFILE");
    }

    std::string storePath() const { return dir_ + "/store.db"; }

    // One run with allocation `failAt` failing and standard output going to a file; the
    // run's last line is kept in the result.
    RunResult runFailing(long failAt) {
        std::fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        FILE *capture = std::tmpfile();
        if (!capture) ADD_FAILURE() << "no file for the output";
        if (!capture) return RunResult();
        dup2(fileno(capture), STDOUT_FILENO);
        g_blocks.clear();
        g_count = 0;
        g_failed = false;
        g_tracking = true;
        g_failAt = failAt;
        RunResult result = run();
        g_failAt = 0;
        g_tracking = false;
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        std::rewind(capture);
        char line[sizeof result.lastLine];
        while (std::fgets(line, sizeof line, capture))
            if (line[0] != '\n') std::snprintf(result.lastLine, sizeof line, "%s", line);
        std::fclose(capture);
        return result;
    }

    // One whole run and what it ended with.
    RunResult run() {
        RunResult result;
        try {
            std::string why;
            auto store = zclsrv::Store::open(storePath(), "alice", &why);
            if (!store) {
                result.set(Ending::kStoreRefused, why);
                return result;
            }
            zclsrv::EmbeddedServer server(*store, "alice");
            zclSetSession("alice", store->mayConfigure("alice") ? 1 : 0);
            // Each run sets another port: a run that changes nothing stores no version.
            std::vector<std::string> words = {"zcl",
                                              "configuresystem",
                                              "-m",
                                              "db1:UD",
                                              "-p",
                                              "INSTANCE=prod",
                                              "DB.Port=" + std::to_string(5432 + runs_++),
                                              "DB.Password=pw1",
                                              "-f"};
            std::vector<char *> argv;
            for (std::string &word : words) argv.push_back(&word[0]);
            argv.push_back(nullptr);
            zcltool::OpenGate gate;
            const zcltool::CycleOutcome outcome = zcltool::runCycle(
                zcltool::CommandModule{configuresystem, &m_currentQueryType}, argv, server, gate);
            zclClearSession();
            EXPECT_EQ(outcome.end, zcltool::CycleOutcome::End::kFinished) << outcome.fault;
            result.set(Ending::kMessageCode, outcome.finalText);
        } catch (const std::bad_alloc &) {
            zclClearSession();
            result.set(Ending::kToolOutOfMemory, "");
        }
        return result;
    }

    // The versions stored; each must hold the run's two entries (DB.Port, DB.Password).
    int versionsStored() {
        std::string why;
        auto store = zclsrv::Store::open(storePath(), "alice", &why);
        EXPECT_TRUE(store) << why;
        if (!store) return -1;
        const std::vector<zclsrv::ConfigVersion> versions = store->history("db1:UD");
        for (const zclsrv::ConfigVersion &version : versions)
            EXPECT_EQ(version.entries.size(), 2u) << "version " << version.version;
        return static_cast<int>(versions.size());
    }

    std::string dir_;
    int runs_ = 0;  // runs made, for a value of their own
};

const std::regex kMessageCode("[0-9]{3}[EI]@[A-Z](@[0-9]+(@[^@]*)*)?");
// A message line of a catalog ("QARDP004E The deploy ..."), or what is shown for one whose
// catalog could not be read ("QARDP004E Catalog qar_ctrl_msg.xml cannot be read. ...").
const std::regex kShownMessage("^[A-Z]*[0-9]{3}[EIW] .");

TEST_F(AllocationSweep, EveryAllocationOfAConfigureRunMayFail) {
    // A first run, and a deploy message shown, make what lives as long as the process
    // (SQLite's and the trace's state, the catalogs); the run must apply the
    // configuration.
    const char *none[] = {nullptr};
    displayCliXmlMsg("QARDP000I", const_cast<char **>(none), "qar_ctrl_msg.xml", 0);
    const RunResult first = run();
    ASSERT_EQ(first.ending, Ending::kMessageCode);
    ASSERT_EQ(std::string(first.text).substr(0, 4), "008I") << first.text;
    int versions = versionsStored();
    ASSERT_EQ(versions, 1);

    int refused = 0, toolOutOfMemory = 0, codes = 0;
    for (long k = 1;; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        const RunResult result = runFailing(k);
        const bool met = g_failed;
        ASSERT_FALSE(g_blocks.overflowed());
        EXPECT_EQ(g_blocks.live(), 0u) << "blocks left allocated";
        switch (result.ending) {
            case Ending::kStoreRefused:
                EXPECT_NE(result.text[0], '\0');
                ++refused;
                break;
            case Ending::kToolOutOfMemory:
                ++toolOutOfMemory;
                break;
            case Ending::kMessageCode:
                if (result.text[0] != '\0') {
                    EXPECT_TRUE(result.shortText && std::regex_match(result.text, kMessageCode))
                        << result.text;
                } else {
                    EXPECT_TRUE(std::regex_search(result.lastLine, kShownMessage))
                        << "a run ended without a message: " << result.lastLine;
                }
                ++codes;
                break;
        }
        const bool applied =
            result.ending == Ending::kMessageCode && std::strncmp(result.text, "008I", 4) == 0;
        const int now = versionsStored();
        if (applied) {
            EXPECT_EQ(now, versions + 1);
        } else {
            EXPECT_TRUE(now == versions || now == versions + 1) << now << " " << result.text;
        }
        versions = now;
        if (!met) {
            EXPECT_TRUE(applied) << "a run without a failure applies: " << result.text;
            RecordProperty("allocations", std::to_string(k - 1));
            std::printf(
                "%ld allocations: %d store refusals, %d tool lacks of memory, %d message "
                "codes\n",
                k - 1, refused, toolOutOfMemory, codes);
            break;
        }
        if (::testing::Test::HasFailure()) break;  // the first failing k is the one to read
    }
}

}  // namespace
