// tool_test.cpp - the zcl tool end to end: help, finding command libraries, the host's
// side of the request cycle (with the misbehaving commands of libzclfake.so), and the
// store administration subcommands.
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zcl_fixture.h"

namespace e2e {
namespace {

using nlohmann::json;

// Every test starts with a store made by 'zcl store init'.
class ToolTest : public ZclTest {
protected:
    // The fixture's own SetUp must come first, since mustRun() and path() work on what it
    // prepares. If the init fails, the fatal failure makes GoogleTest skip the test body, so no
    // test runs without its store. The user who runs the tests becomes the store's admin by this
    // init.
    void SetUp() override {
        ZclTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(mustRun({"store", "init"}));
    }
};

// Runs each help form with a command path that holds no library, and looks for a few telling parts
// of each text on stdout rather than comparing it whole, so wording may change around them.
TEST_F(ToolTest, HelpTextsNeedNoLibrary) {
    const struct {
        std::vector<std::string> args;
        std::vector<const char *> parts;
    } cases[] = {
        {{"help"}, {"Usage: zcl COMMAND", "configuresystem", "ZCL_STORE", "Exit status:"}},
        {{"--help"}, {"Usage: zcl COMMAND", "ZCL_COMMAND_PATH"}},
        {{"system", "--help"}, {"zcl system add NODE --product CODE"}},
        {{"system", "add", "--help"}, {"--product CODE", "--thru NODE", "Example:"}},
        {{"help", "system", "import"}, {"\"systems\"", "\"users\""}},
        {{"config", "--help"}, {"zcl config history NODE"}},
        {{"config", "show", "--help"}, {"Usage: zcl config show NODE [--json] [--version N]"}},
        {{"user", "--help"}, {"zcl user grant USER"}},
        {{"store", "--help"}, {"zcl store path"}},
    };
    // No command library can be found: help must not need one.
    mkdir(path("empty").c_str(), 0700);
    for (const auto &row : cases) {
        // The one-word rows such as {"help"} have no second argument, so args[1] is read only
        // after the size is checked.
        SCOPED_TRACE(row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : ""));
        const ProcessResult r = zcl(row.args, "", {"ZCL_COMMAND_PATH=" + path("empty")});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        for (const char *part : row.parts) EXPECT_TRUE(Contains(r.out, part));
    }
}

// A command's help is the usage and help text its library describes it with.
TEST_F(ToolTest, CommandHelpComesFromItsLibrary) {
    const struct {
        std::vector<std::string> args;
        std::vector<const char *> parts;
    } cases[] = {
        {{"configuresystem", "--help"},
         {"Usage: zcl configuresystem -m NAME -p PROPERTY", "INSTANCE=NAME", "PG.CONFIG",
          "PG.SCRIPT", "PG.RESTART", "Examples:", "Exit status:"}},
        {{"help", "configuresystem"}, {"--force", "PG.RESTART=Y|N"}},
        {{"configuresystem", "-m", "db1:UD", "--help"}, {"Usage: zcl configuresystem"}},
    };
    // Each row runs twice: with the fixture's usual settings, where the library is found, then
    // with an empty folder as the command path. From the second row on the folder is there already
    // and mkdir fails, which changes nothing.
    for (const auto &row : cases) {
        SCOPED_TRACE(row.args[0] + " " + row.args[1]);
        ProcessResult r = zcl(row.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        for (const char *part : row.parts) EXPECT_TRUE(Contains(r.out, part));
        // Without the library there is no help to show, and zcl says where it looked.
        mkdir(path("empty").c_str(), 0700);
        r = zcl(row.args, "", {"ZCL_COMMAND_PATH=" + path("empty")});
        EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
        // All three rows name configuresystem, whether as the command itself or after 'help', so
        // one message fits them all.
        EXPECT_TRUE(Contains(r.err, "no command library found for command 'configuresystem'"));
        EXPECT_EQ(r.out, "");
    }
}

// Wrong arguments are told from failures by exit code 1, and are judged before the store is asked:
// 'system show a b' ends with 1 for its extra argument, not with the 4 that an unknown system name
// gives.
TEST_F(ToolTest, UsageErrorsExitWithOne) {
    const struct {
        std::vector<std::string> args;
        const char *message;  // on stderr
    } cases[] = {
        {{}, "Usage: zcl COMMAND"},
        {{"nosuchcommand"}, "zcl: unknown command 'nosuchcommand'"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"help", "nosuch"}, "no help for 'nosuch'"},
        {{"system"}, "which subcommand?"},
        {{"system", "explode"}, "unknown subcommand 'explode'"},
        {{"system", "add", "db1:UD"}, "--product CODE is required"},
        {{"system", "add", "db1:UD", "--product", "U D"}, "the product code is not valid"},
        {{"system", "add", "a'b", "--product", "UD"}, "it holds a single quote"},
        {{"system", "add", "a&apos;b", "--product", "UD"}, "it holds '&'"},
        {{"system", "add", "db1:UD", "--product", "UD", "--host", "a<b"}, "host name is not valid"},
        {{"system", "add", "db1:UD", "--product", "UD", "--online", "--offline"}, "not both"},
        {{"system", "add", "db1:UD", "--product", "UD", "--colour", "red"},
         "unknown option '--colour'"},
        {{"system", "show"}, "missing the managed system name"},
        {{"system", "show", "a", "b"}, "unexpected argument 'b'"},
        {{"system", "set", "db1:UD"}, "exactly one of --online and --offline"},
        {{"user", "grant", "bad name"}, "is not valid"},
        {{"config", "show", "db1:UD", "--json=yes"}, "takes no value"},
    };
    for (const auto &row : cases) {
        // Traced by the message, not by the arguments as elsewhere: the first row has no
        // arguments, and args[0] would read past its end.
        SCOPED_TRACE(row.message);
        const ProcessResult r = zcl(row.args);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, row.message));
    }
}

// Two ways to have no usable library, both ending with 3: none in the folder, then a file with the
// right name that the loader cannot take. The messages must let the user find the place, so the
// folder, the file name and the full path are checked as well.
TEST_F(ToolTest, MissingOrBrokenLibraryIsAToolFailure) {
    mkdir(path("empty").c_str(), 0700);
    ProcessResult r = zcl({"configuresystem", "-m", "db1:UD", "-p", "A.B=c"}, "",
                          {"ZCL_COMMAND_PATH=" + path("empty")});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_TRUE(Contains(r.err, "no command library found for command 'configuresystem'"));
    EXPECT_TRUE(Contains(r.err, path("empty")));
    EXPECT_TRUE(Contains(r.err, "libconfiguresystem.so"));
    EXPECT_TRUE(Lacks(r.out + r.err, "ZCLCS"));

    mkdir(path("broken").c_str(), 0700);
    // The stream is a temporary that ends with this statement, so the text is written and the file
    // closed before zcl looks at it. The same holds for the other one-line writes in these tests.
    std::ofstream(path("broken/libconfiguresystem.so")) << "not a shared object\n";
    r = zcl({"configuresystem", "-m", "db1:UD", "-p", "A.B=c"}, "",
            {"ZCL_COMMAND_PATH=" + path("broken")});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_TRUE(
        Contains(r.err, "libconfiguresystem.so of command 'configuresystem' cannot be loaded"));
    EXPECT_TRUE(Contains(r.err, path("broken/libconfiguresystem.so")));
}

// A folder of other libraries (say, the system's) is searched without running their code;
// one that poses as the command's library is named as no command library.
TEST_F(ToolTest, LibrariesThatAreNoCommandLibrariesAreNeverLoaded) {
    // One and the same foreign library goes into both folders under different names. What differs
    // between the two runs below is thus the file name: libforeign.so is passed over in the
    // search, while libconfiguresystem.so is taken as a candidate and refused by name.
    for (const char *folder : {"others", "posing"}) mkdir(path(folder).c_str(), 0700);
    std::filesystem::copy_file(ZCL_FOREIGN_LIBRARY, path("others/libforeign.so"));
    std::filesystem::copy_file(ZCL_FOREIGN_LIBRARY, path("posing/libconfiguresystem.so"));

    ProcessResult r = zcl({"nosuch"}, "", {"ZCL_COMMAND_PATH=" + path("others")});
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "no command library found for command 'nosuch'"));
    // Loading a shared library runs its initialisers, so this line in the output would show that
    // zcl loaded the file merely to look into it.
    EXPECT_TRUE(Lacks(r.out + r.err, "foreign library initialised"));

    r = zcl({"configuresystem", "-m", "db1:UD", "-p", "A.B=c"}, "",
            {"ZCL_COMMAND_PATH=" + path("posing")});
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, path("posing/libconfiguresystem.so") +
                                    " is not a command library (it offers no cnt1entd)"));
    EXPECT_TRUE(Lacks(r.out + r.err, "foreign library initialised"));

    // Beside a working command library the others change nothing.
    r = zcl({"fakesend", "SELECT NODE FROM Z9SRV.INODESTS"}, "",
            {"ZCL_COMMAND_PATH=" + path("others") + ":" + ZCL_FAKE_COMMAND_DIR});
    // The folder of foreign libraries stands first in the path, so the search has to get past it
    // before it reaches the folder with fakesend.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Lacks(r.out, "foreign library initialised"));
}

// A session file that holds no session is named, and logout removes it; one longer than a
// read's block is read whole.
TEST_F(ToolTest, UnusableSessionFileIsNamedAndRemoved) {
    struct Case {
        std::string content;
        const char *reason;
    };
    // Puts "server" more than 5000 characters into the file. If the read stopped early, the text
    // would end inside the padding string and the reason would be "is not a JSON object"; the
    // expected "holds no server and token" comes only from a complete parse.
    const std::string padding(5000, 'x');
    const Case cases[] = {
        {"{\"server\": ", "is not a JSON object"},
        {"[\"server\", \"token\"]", "is not a JSON object"},
        {"{\"server\": \"http://127.0.0.1:1\"}", "holds no server and token"},
        {"{\"pad\": \"" + padding + "\", \"server\": \"http://127.0.0.1:1\"}",
         "holds no server and token"},
    };
    // mkdir makes only the last folder of a path, so the fixture's config folder must exist by
    // now. Were it missing, the session file could not be written and the checks on the reason
    // would fail.
    mkdir(path("config/zcl").c_str(), 0700);
    const std::string session = path("config/zcl/session");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content.substr(0, 40));
        // Written anew for each case, because the logout of the case before has removed it.
        std::ofstream(session) << c.content;
        const ProcessResult r = zcl({"logout"});
        // Logout still ends with 4, as there was no session to end, even though it removes the
        // file.
        EXPECT_EQ(r.exitCode, 4) << r.err;
        EXPECT_TRUE(Contains(r.err, "not logged in: " + session + " " + c.reason)) << r.err;
        struct stat st {};
        // A stat that fails is the wanted result here: the file is gone, and the next command does
        // not stumble over it.
        EXPECT_NE(stat(session.c_str(), &st), 0) << "the unusable session file is kept";
    }
}

// The network libraries come with the HTTP plugin, which a run over the local store never
// loads; a login loads it. The loader's own account of what it loads (LD_DEBUG) tells.
TEST_F(ToolTest, OnlyRemoteRunsLoadTheHttpPlugin) {
    // The configure run below names db1:UD, which has to be registered for it to end with 0.
    ASSERT_NO_FATAL_FAILURE(importTopology());
    // With this variable the dynamic loader writes each library it searches for and initialises to
    // stderr. That is why stderr is searched for library names here, and is not expected to be
    // empty after a run that succeeds.
    const std::vector<std::string> traced{"LD_DEBUG=libs"};
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"configuresystem", "-m", "db1:UD", "-p", "A.B=c", "-f"},
          {"system", "list"},
          {"--version"}}) {
        SCOPED_TRACE(args.front());
        const ProcessResult r = zcl(args, "", traced);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // Proves that the trace works. Without a library that must appear, the two checks for
        // absent names would also pass on an empty trace.
        EXPECT_TRUE(Contains(r.err, "libzclhost.so"));
        EXPECT_TRUE(Lacks(r.err, "libzclhttp.so"));
        EXPECT_TRUE(Lacks(r.err, "libcurl"));
    }
    // Nothing is expected to listen on port 1 of the local host, so the login gets as far as
    // loading the plugin and building its request, then fails to connect. The tool failure, 3, is
    // therefore the right end, and the password comes from standard input.
    const ProcessResult login =
        zcl({"login", "--server", "http://127.0.0.1:1", "--user", "alice"}, "secret\n", traced);
    EXPECT_EQ(login.exitCode, 3) << login.err;
    EXPECT_TRUE(Contains(login.err, "libzclhttp.so"));
    EXPECT_TRUE(Contains(login.err, "cannot reach http://127.0.0.1:1/api/serverKey"));
}

// A zcl whose HTTP plugin is missing still works over the local store, and says what is
// missing when it is to reach a server.
TEST_F(ToolTest, MissingHttpPluginIsNamedWhenAServerIsUsed) {
    namespace fs = std::filesystem;
    // The build's lib folder lies beside the folder of the binary; the copy made below keeps the
    // same bin and lib layout.
    const fs::path built = fs::path(ZCL_BINARY).parent_path() / ".." / "lib";
    // The order matters: mkdir makes one level at a time, so "copy" has to come before the two
    // folders in it.
    for (const char *folder : {"copy", "copy/bin", "copy/lib"}) mkdir(path(folder).c_str(), 0700);
    // The binary is copied while the libraries are only linked. zcl looks for its plugin relative
    // to where it lies, as copy/bin/../lib in the message below shows, and a link to the binary
    // could lead it back to the build's folder, where the plugin is present.
    fs::copy_file(ZCL_BINARY, path("copy/bin/zcl"));
    // Everything a local run needs, with libzclhttp.so left out on purpose. The link targets are
    // made absolute by canonical(), since a relative one would be resolved from copy/lib.
    for (const char *library : {"libqar.so", "libzclhost.so", "libconfiguresystem.so"})
        fs::create_symlink(fs::canonical(built / library), path("copy/lib/") + library);
    const std::vector<std::string> copy{path("copy/bin/zcl")};
    // Runs the copied binary in the fixture's environment, with a line on standard input for the
    // login's password. The arguments are taken by value because the program's path is inserted
    // before them.
    auto runCopy = [&](std::vector<std::string> args, const std::vector<std::string> &env) {
        args.insert(args.begin(), copy.begin(), copy.end());
        return run(args, environment(env), "secret\n", kLimit);
    };

    ProcessResult r = runCopy({"store", "path"}, {});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = runCopy({"login", "--server", "http://127.0.0.1:1", "--user", "alice"}, {});
    // The same missing plugin ends a login with 1, but the configure run further down with 3.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "zcl's HTTP client libzclhttp.so cannot be loaded"));
    EXPECT_TRUE(Contains(r.err, path("copy/bin/../lib/libzclhttp.so")));
    // In a session, a configure run stops before its command runs.
    mkdir(path("config/zcl").c_str(), 0700);
    // A complete session, with server, user and token, is what turns the configure run below into
    // a remote one. No server has to answer, since the run is to stop when the plugin cannot be
    // loaded.
    std::ofstream(path("config/zcl/session"))
        << json{{"server", "http://127.0.0.1:1"}, {"user", "alice"}, {"token", "t"}}.dump();
    // The stream creates the file with the mode the umask leaves; the token in it calls for one
    // that only the owner can read.
    chmod(path("config/zcl/session").c_str(), 0600);
    r = runCopy({"configuresystem", "-m", "db1:UD", "-p", "A.B=c", "-f"}, {});
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "zcl's HTTP client libzclhttp.so cannot be loaded"));
    EXPECT_TRUE(Lacks(r.out + r.err, "ZCLCS"));
}

// The command libraries of ZCL_COMMAND_PATH are searched folder by folder.
TEST_F(ToolTest, CommandPathListsSeveralFolders) {
    mkdir(path("empty").c_str(), 0700);
    // The path holds an empty folder, an empty entry between the two colons, and the folder with
    // fakesend. Neither of the first two may end the search or count as an error.
    const ProcessResult r =
        zcl({"fakesend", "SELECT NODE FROM Z9SRV.INODESTS"}, "",
            {"ZCL_COMMAND_PATH=" + path("empty") + "::" + std::string(ZCL_FAKE_COMMAND_DIR)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Not a message code: the text the command left is shown as it stands.
    EXPECT_TRUE(Contains(r.out, "fakesend: status=0 bytes="));
}

// The failure is seen from both sides: zcl reports the server's reason on stderr and ends with 8,
// while the command itself gets a status other than 0 back and prints it on stdout.
TEST_F(ToolTest, TransportFailureIsReportedWithTheServersReason) {
    // Fills the store with five systems, so that a DELETE that got through would show in the count
    // at the end.
    ASSERT_NO_FATAL_FAILURE(importTopology());
    const ProcessResult r = zcl({"fakesend", "DELETE FROM Z9SRV.INODESTS"}, "",
                                {"ZCL_COMMAND_PATH=" + std::string(ZCL_FAKE_COMMAND_DIR)});
    EXPECT_EQ(r.exitCode, 8) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "zcl: the management server refused the request: "));
    EXPECT_TRUE(Contains(r.out, "fakesend: status=1514340353"));  // STATUS_REFUSED
    EXPECT_EQ(jsonOf({"system", "list", "--json"}).size(), 5u) << "nothing was deleted";
}

// zcl calls a command again and again, and each call has to end with a request or with the end of
// the run. fakesilent does neither; fakeloop never ends its run and is cut off once it has made
// more than 64 calls, so a faulty command cannot hang zcl. Both count as tool failures, and the
// message names the command.
TEST_F(ToolTest, CommandThatBreaksTheContractIsStopped) {
    const struct {
        const char *command;
        const char *message;
    } cases[] = {
        {"fakesilent", "a call ended with neither a request nor the end of its run"},
        {"fakeloop", "it made more than 64 calls without ending its run"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.command);
        const ProcessResult r =
            zcl({row.command}, "", {"ZCL_COMMAND_PATH=" + std::string(ZCL_FAKE_COMMAND_DIR)});
        EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, std::string("the command ") + row.command));
        EXPECT_TRUE(Contains(r.err, row.message));
    }
}

// Follows one system through its life: added with every setting, switched on and off, listed,
// refused a second time, removed, and then unknown to the commands that name it.
TEST_F(ToolTest, SystemsAreAddedListedChangedAndRemoved) {
    // Comes first because db9:UD is reached through it. It is also the one system left after the
    // removal below.
    mustRun({"system", "add", "hub:YB", "--product", "YB"});
    mustRun({"system", "add", "db9:UD", "--product", "UD", "--address", "ip.pipe:#192.0.2.9[1918]",
             "--version", "06.30.00", "--thru", "hub:YB", "--offline"});
    json shown = jsonOf({"system", "show", "db9:UD", "--json"});
    EXPECT_EQ(shown["node"], "db9:UD");
    EXPECT_EQ(shown["product"], "UD");
    EXPECT_EQ(shown["host"], "db9") << "the host defaults to the name up to ':'";
    EXPECT_EQ(shown["address"], "ip.pipe:#192.0.2.9[1918]");
    EXPECT_EQ(shown["online"], false);
    EXPECT_EQ(shown["version"], "06.30.00");
    EXPECT_EQ(shown["thruNode"], "hub:YB");
    // Null rather than an empty object, as no configuration has been applied to the system yet.
    EXPECT_TRUE(shown["configuration"].is_null());

    // The state can be changed in two ways, by 'system online' and by 'system set' with an option;
    // each is read back from the store instead of trusting the exit code.
    mustRun({"system", "online", "db9:UD"});
    EXPECT_EQ(jsonOf({"system", "show", "db9:UD", "--json"})["online"], true);
    mustRun({"system", "set", "db9:UD", "--offline"});
    EXPECT_EQ(jsonOf({"system", "show", "db9:UD", "--json"})["online"], false);

    const ProcessResult table = zcl({"system", "list"});
    // The widths come from the widest cell plus two spaces: NODE takes 8 columns for the 6
    // characters of db9:UD. KIND takes 19, more than "agent" needs, because the row of hub:YB has
    // the longer text.
    EXPECT_TRUE(Contains(table.out, "NODE    PRODUCT  KIND               HOST  ADDRESS"));
    EXPECT_TRUE(Contains(table.out,
                         "db9:UD  UD       agent              db9   ip.pipe:#192.0.2.9[1918]  no"));

    const ProcessResult twice = zcl({"system", "add", "db9:UD", "--product", "UD"});
    EXPECT_EQ(twice.exitCode, 4);
    EXPECT_TRUE(Contains(twice.err, "already in the store"));

    mustRun({"system", "remove", "db9:UD", "-f"});
    EXPECT_EQ(jsonOf({"system", "list", "--json"}).size(), 1u);
    // Every row has the system name as its third argument, which the expected message is built
    // from. A second removal is an error, not a silent success.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"system", "show", "db9:UD"},
          {"system", "remove", "db9:UD", "-f"},
          {"system", "online", "db9:UD"},
          {"config", "show", "nosuch:UD"},
          {"config", "history", "nosuch:UD"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const ProcessResult r = zcl(args);
        EXPECT_EQ(r.exitCode, 4);
        EXPECT_TRUE(Contains(r.err, "no managed system named '" + args[2] + "'"));
    }
    // The removed system's history stays readable.
    const ProcessResult history = zcl({"config", "history", "db9:UD"});
    // History tells a removed system from one that never was: db9:UD still has its entries and
    // ends with 0, while nosuch:UD above ended with 4.
    EXPECT_EQ(history.exitCode, 0) << history.err;
    EXPECT_TRUE(Contains(history.out, "db9:UD was removed from the store"));
}

// The columns fit the widest cell of any row, as the terminal shows it, even when that
// row comes last, after more lines than one piece of output holds.
TEST_F(ToolTest, SystemListColumnsFitEveryRow) {
    std::ofstream topology(path("many.json"));
    topology << R"({"systems": [)";
    // Enough rows for the listing to be written in several pieces, while its widths must already
    // allow for the row that comes last.
    constexpr int kSystems = 1500;
    for (int i = 0; i < kSystems; ++i) {
        char node[16];
        // The number is padded to four digits so that order by name is order by number, which the
        // checks on single lines rely on. The longest name, n1499:UD, has 8 characters and fits
        // the buffer with its end mark.
        std::snprintf(node, sizeof node, "n%04d:UD", i);
        topology << (i ? "," : "") << R"({"node": ")" << node
                 << R"(", "product": "UD", "host": "h", "address": "a"})";
    }
    topology << "]}";
    // Flushes the buffered text; the import would otherwise read a file cut short.
    topology.close();
    mustRun({"system", "import", path("many.json")});
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path("store/store.db").c_str(), &db), SQLITE_OK);
    // Goes straight into the table, past zcl's own checks on names. The name is ten z's, a tab and
    // twice the letter e with an acute accent, and sorts after every n. The host lies inside the
    // address column between NM tags, and the listing shows it under HOST, apart from the address
    // "a".
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO INODESTS (NODE, PRODUCT, HOSTADDR, Z9ONLINE, VERSION,"
                           " RESERVED, THRUNODE) VALUES ('zzzzzzzzzz' || char(9, 233, 233),"
                           " 'UD', 'a<NM>h' || char(233) || '</NM>', 'Y', '1', '', '')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    const ProcessResult r = zcl({"system", "list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream text(r.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // 1500 imported systems, the heading and the row inserted by hand make 1502 lines.
    ASSERT_EQ(lines.size(), kSystems + 2u);
    // The last name takes 14 columns: ten z's, two for the tab shown as \t, and one for each
    // accented letter. With two spaces after it PRODUCT starts at column 17. Counting bytes would
    // give 16 for the name, since UTF-8 needs two for each accented letter.
    EXPECT_EQ(lines.front(),
              "NODE            PRODUCT  KIND   HOST  ADDRESS  ONLINE  VERSION  THRU");
    // The version and the system it is reached through are empty here, and the line ends after
    // "yes" with no padding behind it.
    EXPECT_EQ(lines[1], "n0000:UD        UD       agent  h     a        yes");
    EXPECT_EQ(lines[kSystems], "n1499:UD        UD       agent  h     a        yes");
    EXPECT_EQ(lines.back(),
              "zzzzzzzzzz\\t\xC3\xA9\xC3\xA9  UD       agent  h\xC3\xA9    a        yes     1")
        << "a tab shown as \\t; a character one column wide";
}

TEST_F(ToolTest, TopologyImportIsAllOrNothing) {
    ASSERT_NO_FATAL_FAILURE(importTopology());
    const json systems = jsonOf({"system", "list", "--json"});
    ASSERT_EQ(systems.size(), 5u);
    EXPECT_EQ(systems[0]["node"], "db1:RD") << "listed by name";

    // A listing imports into another store as it stands.
    std::ofstream(path("listed.json")) << systems.dump();
    // No store has been made at this path, so the import creates it. The listing is a bare array,
    // not an object with "systems", and the import takes both forms.
    const std::vector<std::string> copy{"ZCL_STORE=" + path("store/copy.db")};
    const ProcessResult copied = zcl({"system", "import", path("listed.json")}, "", copy);
    EXPECT_EQ(copied.exitCode, 0) << copied.err;
    EXPECT_EQ(jsonOf({"system", "list", "--json"}, copy), systems);

    // Exit code 1 stands for a fault in the file itself, 4 for a sound file whose systems do not
    // fit: already registered, or reached through a system that cannot serve. Where a file has
    // both, the fault in the file wins. In "a bad system before one already there" the first
    // entry, db1:UD, would give 4, yet the product code "ud" of the second gives 1. Broken JSON in
    // turn comes before the missing product of an earlier entry.
    const struct {
        const char *name;
        std::string text;
        int exitCode;
        const char *message;
    } cases[] = {
        {"not JSON", "{", 1, "it is not valid JSON"},
        {"unknown key", R"({"systems": [{"node": "n1", "product": "UD", "prodcut": "x"}]})", 1,
         "unknown key \"prodcut\""},
        {"missing product", R"({"systems": [{"node": "n1"}]})", 1, "\"product\" is missing"},
        {"bad online", R"([{"node": "n1", "product": "UD", "online": "yes"}])", 1,
         "\"online\" must be true or false"},
        {"named twice", R"([{"node": "n1", "product": "UD"}, {"node": "n1", "product": "UD"}])", 1,
         "named twice"},
        {"already there",
         R"([{"node": "n1", "product": "UD"}, {"node": "db1:UD", "product": "UD"}])", 4,
         "'db1:UD' is already in the store"},
        // The file is read as it comes, yet its own problems come first, in one order.
        {"not JSON further on", R"([{"node": "n1"}, {"node": "n2", "product": "UD"})", 1,
         "it is not valid JSON"},
        {"a key twice further on",
         R"([{"node": "n1"}, {"node": "n2", "product": "UD", "node": "n3"}])", 1,
         "the key \"node\" is given twice in one object"},
        {"the least unknown key at the top", R"({"systems": 5, "zz": 1, "aa": 2})", 1,
         "unknown key \"aa\""},
        {"no systems", R"({"users": ["bob"]})", 1, "\"systems\" is missing"},
        {"users before systems", R"({"systems": [{"node": "n1"}], "users": ["bob", "-x"]})", 1,
         "user '-x' is not valid"},
        {"a bad system before one already there",
         R"([{"node": "db1:UD", "product": "UD"}, {"node": "n2", "product": "ud"}])", 1,
         "system 2 (n2): the product code is not valid"},
        {"named twice after one already there",
         R"([{"node": "db1:UD", "product": "UD"}, {"node": "db1:UD", "product": "UD"}])", 1,
         "system 2 (db1:UD): named twice"},
        {"not an object", R"([{"node": "n1", "product": "UD"}, 7])", 1,
         "system 2: it is not an object"},
        {"reached through a later agent",
         R"([{"node": "n1", "product": "UD", "thruNode": "n2"}, {"node": "n2", "product": "UD"}])",
         4, "'n1' is reached through 'n2', which is not a management server (product UD)"},
        {"reached through nothing, before one already there",
         R"([{"node": "n1", "product": "UD", "thruNode": "n9"}, {"node": "db1:UD", "product": "UD"}])",
         4, "'n1' is reached through 'n9', which is not registered"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        std::ofstream(path("bad.json"), std::ios::trunc) << row.text;
        const ProcessResult r = zcl({"system", "import", path("bad.json")});
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        EXPECT_TRUE(Contains(r.err, row.message));
        EXPECT_TRUE(Contains(r.err, "Nothing was imported"));
        // Still the five systems of the first import. In "already there" n1 is valid and stands
        // before the refused db1:UD, so an import that stored entry by entry would leave six.
        EXPECT_EQ(jsonOf({"system", "list", "--json"}).size(), 5u);
    }

    // Files that cannot be read at all: one does not exist, the other exists but is no regular
    // file. Both count as wrong arguments and end with 1, with the same closing assurance as
    // above.
    const struct {
        std::string file;
        const char *reason;
    } unreadable[] = {
        {path("missing.json"), "No such file or directory"},
        {path("home"), "it is not a regular file"},
    };
    for (const auto &row : unreadable) {
        SCOPED_TRACE(row.file);
        const ProcessResult r = zcl({"system", "import", row.file});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(Contains(
            r.err, "cannot read '" + row.file + "': " + row.reason + ". Nothing was imported."));
    }
}

TEST_F(ToolTest, UsersAreGrantedAndRevoked) {
    const std::string me = login();
    // The user who creates the store is its first admin.
    EXPECT_EQ(jsonOf({"user", "list", "--json"}),
              (json{{{"name", me}, {"role", "admin"}, {"current", true}}}));

    // The tester is the sole admin, so the revoke is refused; otherwise nobody would be left with
    // that role.
    const ProcessResult last = zcl({"user", "revoke", me});
    EXPECT_EQ(last.exitCode, 4);
    EXPECT_TRUE(Contains(last.err, "is the last admin"));

    mustRun({"user", "grant", "zz-operator"});
    // Granting a role twice is harmless: it ends with 0, says so, and the count below shows no
    // second entry. Revoking twice is an error, as the 4 further down shows.
    const ProcessResult again = zcl({"user", "grant", "zz-operator"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_TRUE(Contains(again.out, "zz-operator is already an operator"));
    EXPECT_EQ(jsonOf({"user", "list", "--json"}).size(), 2u);

    mustRun({"user", "revoke", "zz-operator"});
    const ProcessResult gone = zcl({"user", "revoke", "zz-operator"});
    EXPECT_EQ(gone.exitCode, 4);
    EXPECT_TRUE(Contains(gone.err, "has no role in this store"));
    // "(you)" is the text form of "current": true in the JSON listing.
    EXPECT_TRUE(Contains(zcl({"user", "list"}).out, me + " (you)  admin"));
}

TEST_F(ToolTest, StoreFollowsItsSetting) {
    ProcessResult r = zcl({"store", "path"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, path("store/store.db") + "\n");

    // Without ZCL_STORE the store lies under XDG_DATA_HOME.
    r = zcl({"store", "path"}, "", {"ZCL_STORE="});
    EXPECT_EQ(r.out, path("data") + "/zcl/store.db\n");

    // SetUp has made this store already, so this is a second init. It succeeds on a store that
    // exists with its own key, and names both paths again.
    r = zcl({"store", "init"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, path("store/store.db")));
    EXPECT_TRUE(Contains(r.out, path("key/key")));
    struct stat key {};
    ASSERT_EQ(stat(path("key/key").c_str(), &key), 0);
    // The key is for its owner alone: the mask keeps all nine permission bits, so any right for
    // the group or others would fail the check.
    EXPECT_EQ(key.st_mode & 0777, 0600u);
}

// A store that cannot be used stops every subcommand with the reason, and is left as it
// was: zcl never writes over a file that is not its store.
TEST_F(ToolTest, UnusableStoreIsAToolFailureAndKeptAsItWas) {
    mkdir(path("store/dir.db").c_str(), 0700);  // a folder where the file should be
    // As long as a usual database page, but without the header that every SQLite file starts with,
    // so SQLite refuses it as no database.
    const std::string garbage(4096, '\x5A');
    std::ofstream(path("store/garbage.db"), std::ios::binary) << garbage;
    std::ofstream(path("store/afile")) << "a file where a folder should be\n";
    const struct {
        std::string store;
        const char *reason;
    } cases[] = {
        {path("store/dir.db"), "is not a regular file"},
        {path("store/garbage.db"), "file is not a database"},
        {path("store/afile/store.db"), "Not a directory"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.store);
        // Each store is tried by a command that reads, one that adds and a configure run. The
        // adding one matters most, as it creates a store where none exists and must not do so over
        // something else.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"system", "list"},
              {"system", "add", "n1:UD", "--product", "UD"},
              {"configuresystem", "-m", "n1:UD", "-p", "A.B=c", "-f"}}) {
            SCOPED_TRACE(args[0] + " " + args[1]);
            const ProcessResult r = zcl(args, "", {"ZCL_STORE=" + row.store});
            EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
            EXPECT_TRUE(Contains(r.err, row.store));
            EXPECT_TRUE(Contains(r.err, row.reason));
            // The reason has to follow the path directly; a second "cannot" after the first would
            // mean that one error text was wrapped in another.
            EXPECT_TRUE(Lacks(r.err, "cannot open the store " + row.store + ": cannot"));
            EXPECT_TRUE(Lacks(r.out + r.err, "ZCLCS"));
        }
    }
    // Checked after all the commands have run, the adding ones included, and byte for byte.
    EXPECT_EQ(readFile(path("store/garbage.db")), garbage);
}

}  // namespace
}  // namespace e2e
