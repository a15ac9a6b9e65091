// Trace facility of libzclhost: level settings, line shape, generations, output target.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "zclhost_support.h"
#include "zclhostext.h"
#include "zclresponse.h"

namespace {

using zcltest::ScopedEnv;
using zcltest::TempDir;

// Drives the trace functions through the environment: ZCL_TRACE names the levels, ZCL_TRACE_FILE
// the target, and TRC1_Reload makes the library read its settings again. A test then calls the
// writers with a TRC1_Block, which caches the flags and the generation they belong to, and
// compares the text that reaches the file or standard error. The settings are shared by the whole
// process, so the fixture restores the level and reloads after each test.
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Traces go to a file of a temporary folder with the given levels.
class TraceToFile : public ::testing::Test {
protected:
    // Can be called repeatedly within a test. emplace destroys the earlier ScopedEnv first, which
    // puts the outer value back, and only then builds the new one; after use("flow") and
    // use("detail") the saved value is therefore still the outer one, not "flow".
    void use(const char *levels) {
        level_.emplace("ZCL_TRACE", levels);
        TRC1_Reload();
    }
    // The level is restored before the reload, or the reload would read the test's level again and
    // leave tracing on for the next test.
    void TearDown() override {
        level_.reset();
        TRC1_Reload();
    }
    std::vector<std::string> lines() const { return linesOf(zcltest::readFile(path_)); }

    // The order of these members matters: path_ is built from dir_, and file_ from path_.
    // Destruction runs backwards, so the environment stops naming the file before its folder is
    // removed.
    TempDir dir_;
    std::string path_ = dir_.file("trace.log");
    ScopedEnv file_{"ZCL_TRACE_FILE", path_.c_str()};
    std::optional<ScopedEnv> level_;
    // Generation 0 marks a block that has not been synced yet. The name has folders in it because
    // the expected lines show only its last part, qarcliconfiguresystem.cpp.
    TRC1_Block block_ = {0u, 0u, "configuresystem", "/src/cli/qarcliconfiguresystem.cpp"};
};

TEST(Trace, LevelWords) {
    const struct {
        const char *setting;
        unsigned flags;
    } cases[] = {
        {nullptr, 0u},
        {"", 0u},
        {"error", TRC1_ERROR},
        {"DETAIL", TRC1_DETAIL},
        {"Flow", TRC1_FLOW},
        {"error,flow", TRC1_ERROR | TRC1_FLOW},
        {" detail , error ", TRC1_DETAIL | TRC1_ERROR},
        {"all", TRC1_ERROR | TRC1_DETAIL | TRC1_FLOW},
        {"ALL", TRC1_ERROR | TRC1_DETAIL | TRC1_FLOW},
        {"verbose", 0u},
        {"detail,verbose,,", TRC1_DETAIL},
        {"errors", 0u},  // whole words only
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.setting ? row.setting : "(unset)");
        ScopedEnv level("ZCL_TRACE", row.setting);
        // Without this reload the row would be judged by the flags of the row before it, because
        // changing the environment alone has no effect.
        TRC1_Reload();
        TRC1_Block block = {0u, 0u, "f", "f.cpp"};
        EXPECT_EQ(TRC1_Sync(&block), row.flags);
        EXPECT_EQ(block.flags, row.flags);
        EXPECT_EQ(block.generation, TRC1_generation);
    }
    // The ScopedEnv of the last row has ended by now, so this reload reads the outer setting.
    TRC1_Reload();
}

TEST(Trace, OffWritesNothing) {
    ScopedEnv level("ZCL_TRACE", nullptr);
    ScopedEnv file("ZCL_TRACE_FILE", nullptr);
    TRC1_Reload();
    TRC1_Block block = {0u, 0u, "f", "f.cpp"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(TRC1_Sync(&block), 0u);
    TRC1_Event(&block, 1, 0);
    TRC1_Printf(&block, 2, "text %d", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Trace, ReloadBumpsGenerationSoCachedBlocksRefresh) {
    ScopedEnv level("ZCL_TRACE", "flow");
    TRC1_Reload();
    TRC1_Block block = {0u, 0u, "f", "f.cpp"};
    ASSERT_EQ(TRC1_Sync(&block), TRC1_FLOW);
    const unsigned before = TRC1_generation;
    EXPECT_NE(before, 0u);
    EXPECT_EQ(block.generation, before);

    setenv("ZCL_TRACE", "error", 1);
    // A fresh block has nothing cached, so the flow flag it receives must come from the library's
    // own stored settings and not from the environment, which already says "error".
    TRC1_Block other = {0u, 0u, "g", "g.cpp"};
    EXPECT_EQ(TRC1_Sync(&other), TRC1_FLOW) << "settings are read only on reload";

    TRC1_Reload();
    EXPECT_EQ(TRC1_generation, before + 1);
    EXPECT_NE(block.generation, TRC1_generation) << "the cached block is now stale";
    EXPECT_EQ(TRC1_Sync(&block), TRC1_ERROR);
    EXPECT_EQ(block.flags, TRC1_ERROR);
    EXPECT_EQ(block.generation, TRC1_generation);
    TRC1_Reload();
}

// "2026-12-22T15:40:01.123Z ": digits where the pattern has 'd'.
bool startsWithUtcStamp(const std::string &line) {
    const std::string pattern = "dddd-dd-ddTdd:dd:dd.dddZ ";
    // The loop reads line at each position of the 25-character pattern, so a shorter line has to
    // be refused first.
    if (line.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (pattern[i] == 'd' ? !digit : line[i] != pattern[i]) return false;
    }
    return true;
}

TEST_F(TraceToFile, LineShape) {
    use("all");
    TRC1_Sync(&block_);
    // The third argument picks the wording: 0 writes "entry", 1 writes "exit" with the result that
    // follows, and 2 writes "exit" without a result.
    TRC1_Event(&block_, 120, 0);
    TRC1_Printf(&block_, 121, "current request=[%d]", 13);
    TRC1_Event(&block_, 160, 1, -7);
    TRC1_Event(&block_, 161, 2);
    const std::string where = "configuresystem qarcliconfiguresystem.cpp:";
    // FLOW is padded to the width of TRACE, hence its two blanks. The printf line is marked TRACE
    // because detail and error are both on and the call names neither.
    const std::vector<std::string> expected = {
        "FLOW  " + where + "120 entry",
        "TRACE " + where + "121 current request=[13]",
        "FLOW  " + where + "160 exit result=-7",
        "FLOW  " + where + "161 exit",
    };
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), expected.size());
    // The stamp changes with each run, so its shape is checked separately and only the rest of the
    // line is compared exactly.
    const std::size_t stampLength = std::string("2026-12-22T15:40:01.123Z ").size();
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(got[i]);
        EXPECT_TRUE(startsWithUtcStamp(got[i]));
        EXPECT_EQ(got[i].substr(stampLength), expected[i]);
    }
}

TEST_F(TraceToFile, PrintfLevelNamedWhenOnlyOneIsOn) {
    const struct {
        const char *levels;
        const char *mark;
    } cases[] = {{"detail", " DETAIL "}, {"error", " ERROR "}, {"detail,error", " TRACE "}};
    for (const auto &row : cases) {
        SCOPED_TRACE(row.levels);
        use(row.levels);
        // No TRC1_Sync comes first: block_ still carries the previous row's levels, and
        // TRC1_Printf has to notice the new generation and refresh it.
        TRC1_Printf(&block_, 5, "line of %s", row.levels);
        const std::vector<std::string> got = lines();
        ASSERT_FALSE(got.empty());
        // The file keeps the lines of earlier rows, so only the last one belongs to this row.
        EXPECT_NE(got.back().find(row.mark), std::string::npos) << got.back();
        EXPECT_NE(got.back().find(std::string("line of ") + row.levels), std::string::npos);
    }
}

TEST_F(TraceToFile, PrintfLevelCarriesTheLevelItIsGiven) {
    const struct {
        const char *levels;
        unsigned level;
        const char *mark;  // null: nothing written
    } cases[] = {
        {"detail,error", TRC1_DETAIL, " DETAIL "},
        {"detail,error", TRC1_ERROR, " ERROR "},
        {"all", TRC1_ERROR, " ERROR "},
        {"detail", TRC1_DETAIL, " DETAIL "},
        {"detail", TRC1_ERROR, nullptr},
        {"error", TRC1_ERROR, " ERROR "},
        {"error", TRC1_DETAIL, nullptr},
        {"flow", TRC1_DETAIL, nullptr},
        // Only the two printf levels name a line.
        {"all", TRC1_FLOW, nullptr},
        {"all", TRC1_DETAIL | TRC1_ERROR, nullptr},
        {"all", 0u, nullptr},
    };
    // Lines of earlier rows stay in the file, so the total tells whether a row wrote anything.
    // After the first four rows it is 4, and the row with levels "detail" and level TRC1_ERROR
    // must leave it at 4.
    std::size_t written = 0;
    for (const auto &row : cases) {
        SCOPED_TRACE(std::string(row.levels) + " / level " + std::to_string(row.level));
        use(row.levels);
        TRC1_PrintfLevel(&block_, 9, row.level, "value [%d]", 42);
        const std::vector<std::string> got = lines();
        ASSERT_EQ(got.size(), written + (row.mark ? 1 : 0));
        if (!row.mark) continue;
        ++written;
        EXPECT_NE(got.back().find(row.mark), std::string::npos) << got.back();
        EXPECT_NE(got.back().find("qarcliconfiguresystem.cpp:9 value [42]"), std::string::npos)
            << got.back();
    }
}

TEST_F(TraceToFile, HostsOwnLinesCarryTheirLevel) {
    // Flow stays off, so entry and exit events cannot add to the two lines counted below.
    use("detail,error");
    int rows = 0;
    char **values = nullptr;
    EXPECT_EQ(parseSoapResponseIntoArray("not xml", &rows, 1, &values), ZCL_PARSE_MALFORMED);
    EXPECT_EQ(parseSoapResponseIntoArray("<Envelope><Body/></Envelope>", &rows, 1, &values),
              ZCL_PARSE_NO_RESULT);
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u);
    // A response that cannot be parsed is traced as an error, while a well-formed one without a
    // result is traced only as detail.
    EXPECT_NE(got[0].find(" ERROR openResult response.cpp:"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find("response refused"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find(" DETAIL openResult response.cpp:"), std::string::npos) << got[1];
}

TEST_F(TraceToFile, EventsNeedFlowAndPrintfNeedsDetailOrError) {
    use("flow");
    TRC1_Printf(&block_, 1, "not written");
    TRC1_Event(&block_, 2, 0);
    use("detail");
    TRC1_Event(&block_, 3, 0);
    TRC1_Printf(&block_, 4, "written");
    const std::vector<std::string> got = lines();
    // Of the four calls only those numbered 2 and 4 match the level in force. The reload between
    // the two halves must also keep the line already written.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(":2 entry"), std::string::npos);
    EXPECT_NE(got[1].find(":4 written"), std::string::npos);
}

TEST_F(TraceToFile, AppendsToAnExistingFile) {
    zcltest::writeFile(path_, "earlier line\n");
    use("detail");
    TRC1_Printf(&block_, 1, "new line");
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "earlier line");
}

TEST_F(TraceToFile, LongTextIsCutAndMarked) {
    use("detail");
    // 200 KiB is well past the cut, which the checks below place at about 64 KiB: the whole line
    // must have 65536 to 65736 bytes, the extra 200 leaving room for the stamp, the names and the
    // marker.
    const std::string longText(200 * 1024, 'x');
    TRC1_Printf(&block_, 1, "%s", longText.c_str());
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 1u);
    const std::string marker = "...[truncated]";
    ASSERT_GT(got[0].size(), marker.size());
    EXPECT_EQ(got[0].substr(got[0].size() - marker.size()), marker);
    EXPECT_LE(got[0].size(), 64u * 1024u + 200u);
    EXPECT_GE(got[0].size(), 64u * 1024u);
}

TEST_F(TraceToFile, LineEndsInTextKeepOneLinePerPrintf) {
    use("detail");
    TRC1_Printf(&block_, 1, "RESPONSE = [%s]", "<a>\r\n<b/>\n</a>");
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 1u);
    // Each carriage return and line feed is written as a backslash and a letter, so readers of the
    // file can take one line as one record.
    EXPECT_NE(got[0].find("RESPONSE = [<a>\\r\\n<b/>\\n</a>]"), std::string::npos) << got[0];
}

TEST_F(TraceToFile, NullBlockAndFormatAreHarmless) {
    use("all");
    TRC1_Event(nullptr, 1, 0);
    TRC1_Printf(nullptr, 2, "no block");
    TRC1_Printf(&block_, 3, nullptr);
    // The null format writes nothing, which leaves two lines. A null block does not silence a
    // call: its two names are shown as question marks.
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(" ? ?:1 entry"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find(" ? ?:2 no block"), std::string::npos) << got[1];
}

TEST(Trace, UnopenableFileFallsBackToStderrWithOneWarning) {
    TempDir dir;
    // Opening a file for appending can create the file but not its folder, so this path cannot be
    // opened.
    const std::string path = dir.file("missing-folder/trace.log");
    ScopedEnv file("ZCL_TRACE_FILE", path.c_str());
    ScopedEnv level("ZCL_TRACE", "detail");
    // Capture starts before the reload, so the warning is caught whether it is written at the
    // reload or at the first trace line.
    testing::internal::CaptureStderr();
    TRC1_Reload();
    TRC1_Block block = {0u, 0u, "f", "f.cpp"};
    TRC1_Printf(&block, 1, "first");
    TRC1_Printf(&block, 2, "second");
    const std::vector<std::string> got = linesOf(testing::internal::GetCapturedStderr());
    // The scoped level is still in force here, so it is removed by hand before the reload;
    // otherwise detail would stay on for later tests. Both steps precede the assertions because a
    // failing ASSERT leaves the function at once.
    unsetenv("ZCL_TRACE");
    TRC1_Reload();
    // One warning and two trace lines: the second printf must not repeat the warning.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find(path), std::string::npos) << got[0];
    EXPECT_NE(got[0].find("standard error"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("f.cpp:1 first"), std::string::npos);
    EXPECT_NE(got[2].find("f.cpp:2 second"), std::string::npos);
}

}  // namespace
