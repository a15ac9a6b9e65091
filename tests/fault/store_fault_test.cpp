// store_fault_test.cpp - the store under failing I/O and killed writers, with the built
// zcl run as a process (the fixture of tests/e2e):
// - every write, every sync and the open for writing of a configure run and of an import
//   fail in turn (libiofault.so: a full disk, EIO, a read-only file system): each run
//   ends with a message and no signal, and the store afterwards passes SQLite's
//   integrity check and holds whole versions and whole imports only; a write failing as
//   the store opens is reported as a failed write;
// - configure and import runs killed (SIGKILL) at delays spread over their run time,
//   a few hundred in all: the store passes the integrity check after each, and holds no
//   partial version and no partial import;
// - every read of a system list and of a history fails in turn (EIO): a run that meets
//   the failure ends with a message, no table and no whole JSON document.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "zcl_fixture.h"

namespace {

using e2e::ProcessResult;
using nlohmann::json;

// The properties of every configure run here: each stored version holds these entries;
// DB.Port differs from run to run, since a run that changes nothing stores no version.
const std::vector<std::string> kProperties = {"INSTANCE=prod", "DB.Host=db1", "DB.Password=pw1"};
constexpr std::size_t kEntries = 3;
// Past this many calls of one kind a sweep stops (a run makes far fewer).
constexpr long kMostCalls = 400;

class StoreFaults : public e2e::ZclTest {
protected:
    void SetUp() override {
        e2e::ZclTest::SetUp();
        if (HasFatalFailure()) return;
        importTopology();
    }

    std::vector<std::string> configureArgs() {
        std::vector<std::string> args{"configuresystem", "-m", "db1:UD", "-p"};
        args.insert(args.end(), kProperties.begin(), kProperties.end());
        args.push_back("DB.Port=" + std::to_string(++runs_));
        args.push_back("-f");
        return args;
    }

    // The environment that makes call `k` of `kind` fail with `error` in the store's folder.
    std::vector<std::string> faultEnv(const std::string &kind, const std::string &error,
                                      long k) const {
        return {"LD_PRELOAD=" ZCL_IOFAULT_LIBRARY,
                "ZCL_IOFAULT=" + kind + ":" + error + ":" + std::to_string(k),
                "ZCL_IOFAULT_DIR=" + path("store"), "ZCL_IOFAULT_REPORT=" + path("report")};
    }
    bool faultMet() const { return std::ifstream(path("report")).good(); }

    // "ok" when SQLite finds the store sound (the WAL is recovered on opening).
    std::string integrity() const {
        sqlite3 *db = nullptr;
        std::string result = "cannot open";
        if (sqlite3_open_v2(path("store/store.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt *check = nullptr;
            sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr);
            result = sqlite3_step(check) == SQLITE_ROW
                         ? reinterpret_cast<const char *>(sqlite3_column_text(check, 0))
                         : sqlite3_errmsg(db);
            sqlite3_finalize(check);
        }
        sqlite3_close(db);
        return result;
    }

    // The versions of db1:UD; each must be whole (every entry of kProperties).
    std::size_t wholeVersions() {
        const json versions = jsonOf({"config", "history", "db1:UD", "--json"});
        for (const json &version : versions)
            EXPECT_EQ(version["entries"].size(), kEntries) << version.dump();
        return versions.size();
    }

    // The imported systems named with `prefix`; an import adds all of its systems or none.
    std::size_t systemsNamed(const std::string &prefix) {
        std::size_t count = 0;
        for (const json &system : jsonOf({"system", "list", "--json"}))
            count += system["node"].get<std::string>().rfind(prefix, 0) == 0;
        return count;
    }

    // A topology of `count` agents named PREFIX-N:UD, on hosts of the demo topology.
    int runs_ = 0;  // configure runs so far

    std::string writeTopology(const std::string &prefix, int count) {
        const std::string file = path(prefix + ".json");
        std::ofstream out(file);
        out << "{\"systems\": [";
        for (int i = 0; i < count; ++i)
            out << (i ? "," : "") << "{\"node\": \"" << prefix << "-" << i
                << ":UD\", \"product\": \"UD\", \"host\": \"db1\"}";
        out << "]}";
        return file;
    }

    // Sweeps call k = 1, 2, ... of `kind` failing with `error` through the run of `args`,
    // until a run does not meet the failure. `check` sees each run's result.
    template <class Check>
    void sweep(const std::string &kind, const std::string &error,
               const std::function<std::vector<std::string>(long)> &args, Check check) {
        for (long k = 1; k <= kMostCalls; ++k) {
            SCOPED_TRACE(kind + " call " + std::to_string(k) + " fails with " + error);
            std::remove(path("report").c_str());
            const ProcessResult result = zcl(args(k), "", faultEnv(kind, error, k));
            const bool met = faultMet();
            ASSERT_EQ(result.signal, 0) << result.err;
            if (result.exitCode != 0) {
                EXPECT_FALSE(result.err.empty() && result.out.empty()) << "a failure unexplained";
            }
            ASSERT_EQ(integrity(), "ok");
            check(result, k);
            if (!met) {
                EXPECT_EQ(result.exitCode, 0) << "a run that met no failure succeeds\n"
                                              << result.out << result.err;
                std::printf("%s %s: %ld runs, each with one more call failing\n", kind.c_str(),
                            error.c_str(), k);
                return;
            }
            if (HasFailure()) return;
        }
        ADD_FAILURE() << "runs still met the failure after " << kMostCalls << " calls";
    }

    // Runs `args` `runs` times, each killed after a delay that steps through the time one
    // whole run takes; `check` sees the store after each kill.
    template <class Args, class Check>
    void killLoop(int runs, Args args, Check check) {
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult whole = zcl(args(-1));
        ASSERT_EQ(whole.exitCode, 0) << whole.err;
        const auto runTime = std::chrono::steady_clock::now() - start;
        for (int i = 0; i < runs; ++i) {
            SCOPED_TRACE("run " + std::to_string(i));
            auto child = startZcl(args(i));
            std::this_thread::sleep_for(runTime * (i % 50) / 50);
            kill(child->pid(), SIGKILL);
            child->finish(e2e::kLimit);
            check(i);
            if (HasFailure()) return;
        }
    }
};

struct Fault {
    const char *kind, *error;
};
const Fault kFaults[] = {{"write", "ENOSPC"}, {"write", "EIO"}, {"sync", "EIO"}, {"open", "EROFS"}};

TEST_F(StoreFaults, ConfigureRunsKeepWholeVersionsWhenStoreIoFails) {
    for (const Fault &fault : kFaults) {
        SCOPED_TRACE(std::string(fault.kind) + " " + fault.error);
        std::size_t versions = wholeVersions();
        sweep(
            fault.kind, fault.error, [&](long) { return configureArgs(); },
            [&](const ProcessResult &result, long) {
                const std::size_t now = wholeVersions();
                if (result.exitCode == 0) {
                    EXPECT_EQ(now, versions + 1) << "applied: one more version";
                    EXPECT_TRUE(e2e::Contains(result.out, "ZCLCS008I"));
                } else {
                    // A failure met after the commit may leave the version stored.
                    EXPECT_TRUE(now == versions || now == versions + 1) << now;
                }
                versions = now;
            });
        if (HasFailure()) return;
    }
}

// The first write of a run is made as the store opens (its WAL index): a full disk or EIO
// there is a failed write, and the message says so.
TEST_F(StoreFaults, AWriteFailingAsTheStoreOpensIsReportedAsAWrite) {
    for (const char *error : {"ENOSPC", "EIO"}) {
        SCOPED_TRACE(error);
        std::remove(path("report").c_str());
        const ProcessResult result = zcl(configureArgs(), "", faultEnv("write", error, 1));
        ASSERT_TRUE(faultMet());
        EXPECT_NE(result.exitCode, 0);
        EXPECT_TRUE(e2e::Contains(result.err, "cannot write the store")) << result.err;
        EXPECT_FALSE(e2e::Contains(result.err, "cannot read the store")) << result.err;
    }
}

TEST_F(StoreFaults, ImportsAreWholeOrAbsentWhenStoreIoFails) {
    constexpr int kSystems = 50;
    for (const Fault &fault : kFaults) {
        SCOPED_TRACE(std::string(fault.kind) + " " + fault.error);
        const std::string base = std::string(fault.kind) + fault.error;
        sweep(
            fault.kind, fault.error,
            [&](long k) {
                return std::vector<std::string>{"system", "import",
                                                writeTopology(base + std::to_string(k), kSystems)};
            },
            [&](const ProcessResult &result, long k) {
                const std::size_t added = systemsNamed(base + std::to_string(k) + "-");
                if (result.exitCode == 0) {
                    EXPECT_EQ(added, static_cast<std::size_t>(kSystems));
                } else {
                    EXPECT_TRUE(added == 0 || added == static_cast<std::size_t>(kSystems)) << added;
                }
            });
        if (HasFailure()) return;
    }
}

TEST_F(StoreFaults, KilledConfigureRunsLeaveNoPartialVersion) {
    killLoop(
        150, [&](int) { return configureArgs(); },
        [&](int) {
            ASSERT_EQ(integrity(), "ok");
            wholeVersions();
        });
}

TEST_F(StoreFaults, KilledImportsLeaveNoPartialImport) {
    constexpr int kSystems = 300;
    killLoop(
        150,
        [&](int i) {
            return std::vector<std::string>{
                "system", "import", writeTopology("kill" + std::to_string(i + 1), kSystems)};
        },
        [&](int i) {
            ASSERT_EQ(integrity(), "ok");
            const std::size_t added = systemsNamed("kill" + std::to_string(i + 1) + "-");
            EXPECT_TRUE(added == 0 || added == static_cast<std::size_t>(kSystems)) << added;
        });
}

// A listing whose store read fails part-way is a failure: the table is not printed and the
// JSON array is left open, so that no reader takes the rows read so far for the answer.
// (A read failing before the listing, in a lookup, may end otherwise.)
TEST_F(StoreFaults, ListingsCutShortByAFailingReadFail) {
    mustRun({"system", "import", writeTopology("many", 300)});
    for (int i = 0; i < 60; ++i) mustRun(configureArgs());
    struct Listing {
        std::vector<std::string> args;
        std::string message, recordKey;  // recordKey: a key of each JSON record
    };
    const std::string cutShort = ": the store could not be read to the end\n";
    const std::string list = "zcl system list: cannot list the systems" + cutShort;
    const std::string history = "zcl config history: cannot show the history" + cutShort;
    const Listing kListings[] = {
        {{"system", "list"}, list, ""},
        {{"system", "list", "--json"}, list, "\"node\""},
        {{"config", "history", "db1:UD"}, history, ""},
        {{"config", "history", "db1:UD", "--json"}, history, "\"entries\""}};
    for (const Listing &listing : kListings) {
        SCOPED_TRACE(listing.args[0] + " " + listing.args[1] + " " + listing.args.back());
        const ProcessResult whole = zcl(listing.args);
        ASSERT_EQ(whole.exitCode, 0) << whole.err;
        int cut = 0, cutAfterRecords = 0;
        sweep(
            "read", "EIO", [&](long) { return listing.args; },
            [&](const ProcessResult &result, long) {
                if (result.exitCode == 0) {
                    EXPECT_TRUE(result.out == whole.out) << "a run that succeeds prints it all";
                    return;
                }
                EXPECT_FALSE(json::accept(result.out)) << result.out;
                if (result.err != listing.message) return;
                ++cut;
                EXPECT_EQ(result.exitCode, 3);
                if (listing.recordKey.empty()) {
                    EXPECT_EQ(result.out, "") << "no table";
                } else {
                    EXPECT_EQ(result.out.rfind("[", 0), 0u) << result.out;
                    cutAfterRecords += e2e::Contains(result.out, listing.recordKey);
                }
            });
        EXPECT_GT(cut, 0) << "no run failed while the listing was read";
        if (!listing.recordKey.empty()) {
            EXPECT_GT(cutAfterRecords, 0) << "no run failed after the first records";
        }
        if (HasFailure()) return;
    }
}

}  // namespace
