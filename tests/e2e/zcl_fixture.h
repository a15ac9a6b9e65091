// zcl_fixture.h - the built zcl run as a process against a store of its own.
//
// Every test gets a fresh folder with HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME, ZCL_STORE and QAR_KEYFILE inside it, so no test reads or writes the
// real store, key or home. ZCL_BINARY, ZCL_SOURCE_DIR and ZCL_FAKE_COMMAND_DIR come from
// the build.
//
//   TEST_F(ZclTest, Something) {
//       importTopology();
//       ProcessResult r = zcl({"configuresystem", "-m", "db1:UD", "-p", "A.B=c", "-f"});
//       EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
//   }
#ifndef ZCL_E2E_FIXTURE_H
#define ZCL_E2E_FIXTURE_H

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "process.h"

namespace e2e {

// Seconds a zcl process may take before it is killed (sanitizer builds are slow).
constexpr std::chrono::seconds kLimit(120);

class ZclTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs zcl with `args`, `input` on its standard input, and the fixture's settings
    // overridden by `extraEnv` ("NAME=VALUE"; "NAME=" sets it empty).
    ProcessResult zcl(const std::vector<std::string> &args, const std::string &input = "",
                      const std::vector<std::string> &extraEnv = {});
    // zcl started, for a test that talks to it while it runs.
    std::unique_ptr<Process> startZcl(const std::vector<std::string> &args);

    // Imports examples/topology.json: hub:YB (management server), db1:UD (agent) with
    // its OS agent db1:RD online, web1:PG (Tessel agent) with its OS agent web1:QW
    // offline. Fails the test when zcl does.
    void importTopology();
    // zcl ARGS must succeed; fails the test otherwise.
    void mustRun(const std::vector<std::string> &args,
                 const std::vector<std::string> &extraEnv = {});
    // Standard output of zcl ARGS (`input` on its standard input) as JSON (fails the test
    // when it is not, or zcl fails).
    nlohmann::json jsonOf(const std::vector<std::string> &args,
                          const std::vector<std::string> &extraEnv = {},
                          const std::string &input = "");

    // `clients` zcl processes at once, each making `runs` configure runs of `node` one after
    // the other, run i of client c adding its own entry Cc.Ri with --json: each run's
    // record, by client and run (null where the output was no one-record document).
    std::vector<std::vector<nlohmann::json>> configureAtOnce(const std::string &node, int clients,
                                                             int runs);
    // The SECTION.ENTRY names of each stored version of `node`, by version number.
    std::map<long long, std::set<std::string>> entriesByVersion(const std::string &node);
    // Each run of configureAtOnce reported a version that holds its entry, which the version
    // before does not.
    static void expectOwnVersions(const std::vector<std::vector<nlohmann::json>> &results,
                                  std::map<long long, std::set<std::string>> &entriesOf);

    // A path inside the test's folder.
    std::string path(const std::string &name) const { return root_ + "/" + name; }
    // Every byte of every file in the store's folder and the key's folder.
    std::string storeBytes() const;
    static std::string readFile(const std::string &file);
    static std::string login();  // the effective user's login name

    std::vector<std::string> environment(const std::vector<std::string> &extraEnv) const;

    std::string root_;
    std::vector<std::string> env_;
    // The user zcl runs as: -1 for the test's own.
    uid_t runAsUid_ = static_cast<uid_t>(-1);
    gid_t runAsGid_ = static_cast<gid_t>(-1);
};

// True when `text` contains `part` (for EXPECT_TRUE with a readable failure).
::testing::AssertionResult Contains(const std::string &text, const std::string &part);
::testing::AssertionResult Lacks(const std::string &text, const std::string &part);

}  // namespace e2e

#endif
