// json_test.cpp - the JSON that scripts read: one shape per kind of record, and the
// result of every command that changes something.
#include <sqlite3.h>

#include <fstream>

#include "zcl_fixture.h"

namespace e2e {
namespace {

using nlohmann::json;

class JsonTest : public ZclTest {};

// The fields of a managed system's record, and their types.
void expectSystemRecord(const json &system) {
    SCOPED_TRACE(system.dump());
    ASSERT_TRUE(system.is_object());
    EXPECT_EQ(system.size(), 8u);
    for (const char *text : {"node", "product", "kind", "host", "address", "version"})
        EXPECT_TRUE(system[text].is_string()) << text;
    EXPECT_TRUE(system["online"].is_boolean());
    EXPECT_TRUE(system["thruNode"].is_string() || system["thruNode"].is_null());
}

TEST_F(JsonTest, EveryChangeReportsOneShape) {
    std::ofstream(path("more.json"))
        << R"({"systems": [{"node": "m:YB", "product": "YB"},)"
        << R"( {"node": "a:UD", "product": "UD", "thruNode": "m:YB"}], "users": ["bob"]})";
    std::ofstream(path("none.json")) << "[]";
    const struct {
        std::vector<std::string> args;
        const char *action;
        std::size_t systems, users;
    } cases[] = {
        {{"store", "init", "--json"}, "init", 0, 1},
        {{"system", "add", "n:UD", "--product", "UD", "--json"}, "add", 1, 0},
        {{"system", "import", path("more.json"), "--json"}, "import", 2, 1},
        {{"system", "import", path("none.json"), "--json"}, "import", 0, 0},
        {{"system", "offline", "n:UD", "--json"}, "offline", 1, 0},
        {{"system", "online", "n:UD", "--json"}, "online", 1, 0},
        {{"system", "set", "n:UD", "--offline", "--json"}, "offline", 1, 0},
        {{"user", "grant", "carol", "--role", "admin", "--json"}, "grant", 0, 1},
        {{"user", "revoke", "carol", "--json"}, "revoke", 0, 1},
        {{"system", "remove", "n:UD", "-f", "--json"}, "remove", 1, 0},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.args[0] + " " + row.args[1]);
        const ProcessResult r = zcl(row.args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const json result = json::parse(r.out);  // nothing but the document
        EXPECT_EQ(r.out, result.dump(2) + "\n") << "laid out as every document";
        EXPECT_EQ(result["action"], row.action);
        ASSERT_TRUE(result["systems"].is_array());
        ASSERT_EQ(result["systems"].size(), row.systems);
        for (const json &system : result["systems"]) expectSystemRecord(system);
        ASSERT_EQ(result["users"].size(), row.users);
        for (const json &user : result["users"]) {
            EXPECT_TRUE(user["name"].is_string());
            EXPECT_TRUE(user["role"].is_string() || user["role"].is_null());
        }
    }
    const json imported = json::parse(zcl({"system", "show", "a:UD", "--json"}).out);
    EXPECT_EQ(imported["kind"], "agent");
    EXPECT_EQ(imported["thruNode"], "m:YB");
}

// Records of one kind have one shape wherever they show, and a list is accepted back.
// The commands that print a fact take --json as the others do.
TEST_F(JsonTest, VersionAndStorePathTakeJson) {
    const json version = jsonOf({"version", "--json"});
    EXPECT_TRUE(version["version"].is_string()) << version.dump();
    const json paths = jsonOf({"store", "path", "--json"});
    EXPECT_EQ(paths["store"], path("store/store.db")) << paths.dump();
    EXPECT_EQ(paths["key"], path("key/key")) << paths.dump();
    EXPECT_EQ(zcl({"version", "--jsn"}).exitCode, 1);
}

TEST_F(JsonTest, ListsShowRecordsAsChangesDoAndImportTakesThemBack) {
    importTopology();
    const json systems = jsonOf({"system", "list", "--json"});
    ASSERT_EQ(systems.size(), 5u);
    for (const json &system : systems) expectSystemRecord(system);
    EXPECT_TRUE(jsonOf({"system", "show", "hub:YB", "--json"})["thruNode"].is_null())
        << "no thru node is null, as a Tessel agent's missing script is";
    EXPECT_EQ(jsonOf({"system", "show", "hub:YB", "--json"})["kind"], "management server");

    std::ofstream(path("list.json")) << systems.dump();
    const ProcessResult again =
        zcl({"--store", path("store/copy.db"), "system", "import", path("list.json"), "--json"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(json::parse(again.out)["systems"], systems);

    ASSERT_EQ(zcl({"system", "online", "web1:QW"}).exitCode, 0);
    mustRun({"configuresystem", "-m", "web1:PG", "-p", "PG.CONFIG=c", "PG.RESTART=Y", "-f"});
    const json tessel = jsonOf({"config", "show", "web1:PG", "--json"});
    EXPECT_EQ(tessel["restart"], true) << "a Boolean, as online is";
    EXPECT_TRUE(tessel["pgScript"].is_null());
}

// rollback and unset report the version they stored; a dry run stores none, and shows its
// change on standard error, beside the document.
TEST_F(JsonTest, ConfigurationChangesReportTheVersionStored) {
    importTopology();
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "A.B=1", "A.C=2", "-f"});
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "A.B=3", "-f"});
    const struct {
        std::vector<std::string> args;
        const char *action;
        json version;
    } cases[] = {
        {{"config", "rollback", "db1:UD", "1", "--dry-run", "--json"}, "rollback", nullptr},
        {{"config", "rollback", "db1:UD", "1", "-f", "--json"}, "rollback", 3},
        {{"config", "unset", "db1:UD", "A.C", "--json"}, "unset", 4},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.args[3]);
        const ProcessResult r = zcl(row.args, "y\n");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const json result = json::parse(r.out);
        EXPECT_EQ(result["action"], row.action);
        EXPECT_EQ(result["version"], row.version);
        ASSERT_EQ(result["systems"].size(), 1u);
        expectSystemRecord(result["systems"][0]);
        EXPECT_EQ(result["systems"][0]["node"], "db1:UD");
    }
    EXPECT_TRUE(
        Contains(zcl({"config", "unset", "db1:UD", "A.B", "--json"}, "n\n").err, "Enter Y or N"))
        << "the question goes to standard error";
}

// A listing is written while it is read, laid out as the whole document would be (two
// blanks of indent, keys sorted), its records as `show` makes them: texts that need
// escapes, other characters and bytes that are no UTF-8 (shown as U+FFFD) alike.
TEST_F(JsonTest, ListingsAreLaidOutAsWholeDocumentsOfTheShownRecords) {
    importTopology();
    mustRun({"system", "online", "web1:QW"});
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=1",
             "DB.Password=secret", "LOG.Note=say \"hi\" \\ \xC3\xA9", "-f"});
    mustRun({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "DB.Port=2", "-f"});
    mustRun({"config", "rollback", "db1:UD", "1", "-f"});
    mustRun({"configuresystem", "-m", "web1:PG", "-p", "PG.CONFIG=c", "PG.RESTART=Y", "-f"});
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path("store/store.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO INODESTS (NODE, PRODUCT, HOSTADDR, Z9ONLINE, VERSION,"
                           " RESERVED, THRUNODE) VALUES ('odd' || char(9, 127), 'UD',"
                           " CAST(X'61FF3C4E4D3E68E282AC3C2F4E4D3E' AS TEXT), 'Y', 'a\\b\"',"
                           " '', '')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    const std::vector<std::string> listings[] = {{"system", "list", "--json"},
                                                 {"config", "history", "db1:UD", "--json"},
                                                 {"config", "history", "web1:PG", "--json"}};
    for (const auto &args : listings) {
        SCOPED_TRACE(args[1]);
        const ProcessResult r = zcl(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const json document = json::parse(r.out);
        EXPECT_EQ(r.out, document.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
    }
    for (const json &system : jsonOf({"system", "list", "--json"})) {
        const std::string node = system["node"];
        SCOPED_TRACE(node);
        json shown = jsonOf({"system", "show", node, "--json"});
        // show adds the configuration state and the routes removals cleared.
        shown.erase("configuration");
        EXPECT_EQ(shown["clearedRoutes"], json::array());
        shown.erase("clearedRoutes");
        // and the measured state of its host's agent: none enrolled here.
        EXPECT_EQ(shown["lastCheckIn"], nullptr);
        EXPECT_EQ(shown["onlineChanges"], json::array());
        shown.erase("lastCheckIn");
        shown.erase("onlineChanges");
        EXPECT_EQ(system, shown);
    }
    const json odd = jsonOf({"system", "show", "odd\t\x7F", "--json"});
    EXPECT_EQ(odd["address"], "a\xEF\xBF\xBD");
    EXPECT_EQ(odd["host"], "h\xE2\x82\xAC");
    EXPECT_EQ(odd["version"], "a\\b\"");

    const json history = jsonOf({"config", "history", "db1:UD", "--json"});
    ASSERT_EQ(history.size(), 3u);
    for (long long number = 1; number <= 3; ++number) {
        SCOPED_TRACE(number);
        json shown =
            jsonOf({"config", "show", "db1:UD", "--version", std::to_string(number), "--json"});
        json listed = history[number - 1];
        // show's own; "removed" is the count of removed entries in both.
        EXPECT_EQ(shown["systemRemoved"], false);
        for (const char *key : {"node", "systemRemoved"}) shown.erase(key);
        EXPECT_EQ(listed, shown);
    }
    EXPECT_EQ(history[2]["source"], 1);
    const json &first = history[0]["entries"];
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[1]["value"], "***");
    EXPECT_EQ(first[1]["masked"], true);
    EXPECT_EQ(first[2]["value"], "say \"hi\" \\ \xC3\xA9");
}

}  // namespace
}  // namespace e2e
