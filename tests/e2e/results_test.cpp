// results_test.cpp - what a configure run reports to a script: whether it changed
// anything, the version it stored (its own, also while others run), the change itself,
// and an exit status that tells "changed" from "nothing to do" when asked.
#include <map>
#include <thread>

#include "zcl_fixture.h"

namespace e2e {
namespace {

using nlohmann::json;

class ResultsTest : public ZclTest {
protected:
    void SetUp() override {
        ZclTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(importTopology());
    }

    json configure(const std::vector<std::string> &properties,
                   const std::vector<std::string> &options = {"-f"}) {
        std::vector<std::string> args{"configuresystem", "-m", "db1:UD", "-p"};
        args.insert(args.end(), properties.begin(), properties.end());
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("--json");
        const json runs = jsonOf(args);
        return runs.is_array() && runs.size() == 1 ? runs[0] : json(nullptr);
    }
};

// The same run twice: the first stores version 1 and says what it added; the second
// stores nothing, says so, and names no version. A dry run says whether it would change.
TEST_F(ResultsTest, JsonSaysWhetherARunChangedAndNamesOnlyAStoredVersion) {
    const std::vector<std::string> change{"INSTANCE=prod", "DB.Port=5432", "DB.Password=s3cret"};
    const struct {
        const char *name;
        std::vector<std::string> options;
        const char *outcome;
        bool changed;
        int version;  // 0: none named
        int added;
    } cases[] = {
        {"dry run of a new configuration", {"--dry-run"}, "checked", true, 0, 2},
        {"first run", {"-f"}, "applied", true, 1, 2},
        {"the same run again", {"-f"}, "unchanged", false, 0, 0},
        {"dry run of what is stored", {"--dry-run"}, "checked", false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const json run = configure(change, c.options);
        ASSERT_TRUE(run.is_object()) << run.dump();
        EXPECT_EQ(run["node"], "db1:UD");
        EXPECT_EQ(run["outcome"], c.outcome);
        EXPECT_EQ(run["changed"], c.changed);
        EXPECT_EQ(run["resultCode"], 0);
        if (c.version)
            EXPECT_EQ(run["version"], c.version) << run.dump();
        else
            EXPECT_FALSE(run.contains("version")) << run.dump();
        ASSERT_TRUE(run["change"].is_object()) << run.dump();
        EXPECT_EQ(run["change"]["added"], c.added);
        EXPECT_TRUE(Lacks(run.dump(), "s3cret"));
    }
    const json run = configure({"INSTANCE=prod", "DB.Port=5433"});
    const json &changed = run["change"]["changes"];
    ASSERT_EQ(changed.size(), 1u) << run.dump();
    EXPECT_EQ(changed[0]["change"], "changed");
    EXPECT_EQ(changed[0]["before"], "5432");
    EXPECT_EQ(changed[0]["after"], "5433");
    EXPECT_EQ(run["change"]["unchanged"], 1);
}

// --exit-code-on-change: 12 when a run stored a change (or a dry run would), 0 when there
// was nothing to do; a failure keeps its own status.
TEST_F(ResultsTest, ExitCodeOnChangeTellsChangedFromNothingToDo) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {"would change", {"-m", "db1:UD", "-p", "A.B=1", "--dry-run"}, 12},
        {"changes", {"-m", "db1:UD", "-p", "A.B=1", "-f"}, 12},
        {"nothing to do", {"-m", "db1:UD", "-p", "A.B=1", "-f"}, 0},
        {"nothing would change", {"-m", "db1:UD", "-p", "A.B=1", "--dry-run"}, 0},
        {"refused", {"-m", "hub:YB", "-p", "A.B=1", "-f"}, 9},
        {"without the option", {"-m", "db1:UD", "-p", "A.B=2", "-f"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"configuresystem"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (std::string(c.name) != "without the option") args.push_back("--exit-code-on-change");
        const ProcessResult r = zcl(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    }
}

// A forced run shows what it changed on standard output, as the question would have;
// --quiet keeps it back. Values with blanks at an end, or empty, are shown quoted.
TEST_F(ResultsTest, ForcedRunsShowTheChangeWithBlanksQuoted) {
    ASSERT_EQ(zcl({"configuresystem", "-m", "db1:UD", "-p", "DB.Port=5432", "-f"}).exitCode, 0);
    const ProcessResult r =
        zcl({"configuresystem", "-m", "db1:UD", "-p", "DB.Port=5432 ", "DB.Host=", "-f"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "What the request changed:\nNo instance: 1 added, 1 changed"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "5432 -> \"5432 \"")) << r.out;
    EXPECT_TRUE(Contains(r.out, "DB.Host  \"\"")) << r.out;
    const ProcessResult shown = zcl({"config", "show", "db1:UD"});
    EXPECT_TRUE(Contains(shown.out, "\"5432 \"")) << shown.out;

    const ProcessResult quiet =
        zcl({"--quiet", "configuresystem", "-m", "db1:UD", "-p", "DB.Port=1", "-f"});
    ASSERT_EQ(quiet.exitCode, 0) << quiet.out << quiet.err;
    EXPECT_TRUE(Lacks(quiet.out, "What the request changed")) << quiet.out;
}

// Runs that overlap on one node each report the version that holds their own change.
TEST_F(ResultsTest, OverlappingRunsEachReportTheirOwnVersion) {
    constexpr int kClients = 8, kRuns = 4;
    const auto results = configureAtOnce("db1:UD", kClients, kRuns);
    auto entriesOf = entriesByVersion("db1:UD");
    ASSERT_EQ(entriesOf.size(), static_cast<std::size_t>(kClients * kRuns));
    ASSERT_NO_FATAL_FAILURE(expectOwnVersions(results, entriesOf));
}

}  // namespace
}  // namespace e2e
