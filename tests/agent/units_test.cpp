// units_test.cpp - the agent's own units: whole-file writes and their modes, the split of
// local commands into words, and the local configuration's file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "agent.h"

namespace {

class Folder : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zcl-agent-units-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        const std::string command = "rm -rf -- '" + folder_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static unsigned modeOf(const std::string &file) {
        struct stat st {};
        return stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    std::string folder_;
};

TEST_F(Folder, WholeWritesKeepTheModeExceptForSecrets) {
    const struct {
        const char *what;
        int existing;  // -1: no file yet
        bool secret;
        unsigned mode;
    } cases[] = {
        {"new plain", -1, false, 0644},         {"new secret", -1, true, 0600},
        {"kept 0640", 0640, false, 0640},       {"kept 0600", 0600, false, 0600},
        {"secret into 0644", 0644, true, 0600},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = folder_ + "/f" + std::to_string(n++) + ".ini";
        if (c.existing >= 0) {
            std::ofstream(file) << "before\n";
            chmod(file.c_str(), static_cast<mode_t>(c.existing));
        }
        std::string why, content;
        ASSERT_TRUE(zclagent::writeWhole(file, "after\n", c.secret, &why)) << why;
        ASSERT_TRUE(zclagent::readWhole(file, &content));
        EXPECT_EQ(content, "after\n");
        EXPECT_EQ(modeOf(file), c.mode);
    }
    // No temp file is left beside them.
    const std::string count = "test $(ls -A '" + folder_ + "' | wc -l) -eq 5";
    EXPECT_EQ(std::system(count.c_str()), 0);
    std::string why;
    EXPECT_FALSE(zclagent::writeWhole(folder_ + "/missing/f.ini", "x", false, &why));
    EXPECT_NE(why.find("missing"), std::string::npos) << why;
}

TEST(SplitCommand, WordsAndQuotes) {
    const struct {
        const char *command;
        std::vector<std::string> words;
    } cases[] = {
        {"systemctl restart agent", {"systemctl", "restart", "agent"}},
        {"  /bin/sh  -c 'echo a; echo b'  ", {"/bin/sh", "-c", "echo a; echo b"}},
        {"run \"two words\" ''", {"run", "two words", ""}},
        {"a;b $(x) `y`", {"a;b", "$(x)", "`y`"}},  // no shell: taken as they are
        {"", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(zclagent::splitCommand(c.command), c.words);
    }
}

TEST_F(Folder, LocalConfigurationNodesInheritAndOverride) {
    const std::string file = folder_ + "/agent.ini";
    std::ofstream(file)
        << "; comment\n[agent]\nrestart_command = r0\ncheck_command = c0\n"
           "restart_timeout = 9\n[node db1:UD]\ncheck_command = c1\nrestart = yes\n";
    zclagent::LocalConfig config;
    std::string why;
    ASSERT_TRUE(zclagent::readLocalConfig(file, &config, &why)) << why;
    const zclagent::NodeCommands &node = config.forNode("db1:UD");
    EXPECT_EQ(node.restartCommand, "r0");
    EXPECT_EQ(node.checkCommand, "c1");
    EXPECT_EQ(node.restartTimeout, 9);
    EXPECT_TRUE(node.alwaysRestart);
    const zclagent::NodeCommands &other = config.forNode("web1:PG");
    EXPECT_EQ(other.checkCommand, "c0");
    EXPECT_FALSE(other.alwaysRestart);
    zclagent::overrideLocalConfig({{"--check-command", "c9"}, {"--restart-timeout", "3"}}, &config);
    EXPECT_EQ(config.forNode("db1:UD").checkCommand, "c9");
    EXPECT_EQ(config.forNode("web1:PG").restartTimeout, 3);
    EXPECT_FALSE(zclagent::readLocalConfig(folder_ + "/none.ini", &config, &why));
}

TEST(LocalConfiguration, TheDocumentedFileReads) {
    zclagent::LocalConfig config;
    std::string why;
    ASSERT_TRUE(zclagent::readLocalConfig(ZCL_SOURCE_DIR "/agent/agent.ini", &config, &why)) << why;
    EXPECT_FALSE(config.defaults.restartCommand.empty());
    EXPECT_FALSE(config.defaults.alwaysRestart);
    EXPECT_TRUE(config.forNode("db1:UD").alwaysRestart);
    EXPECT_EQ(config.forNode("db1:UD").checkCommand, config.defaults.checkCommand);
}

}  // namespace
