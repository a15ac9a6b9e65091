// rules_test.cpp - every layer reads the rules of zclrules.h the same way: the tool (its
// kinds and masks), the command library (what it refuses, encrypts and hides in its
// trace) and the embedded server (what it stores and accepts), each seen through zcl.
#include <fstream>

#include "zcl_fixture.h"
#include "zclrules.h"

namespace e2e {
namespace {

using nlohmann::json;
using zclrules::ProductClass;

class RulesTest : public ZclTest {
protected:
    // An OS agent on host h, online, so that every agent on h may be configured.
    void SetUp() override {
        ZclTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(
            mustRun({"system", "add", "h:QW", "--product", "QW", "--host", "h"}));
    }

    json current(const std::string &node) { return jsonOf({"config", "show", node, "--json"}); }
};

// Every registered code, and standard ones, through the tool's kind and the command's run
// (the command refuses, or sends a request the server stores as its kind of version).
TEST_F(RulesTest, EveryLayerClassifiesEveryProductCodeAlike) {
    std::vector<std::string> codes = {"UD", "JX", "B1", "9Z"};
    for (const zclrules::ProductClassRow &row : zclrules::kProductClasses)
        for (const char *code : row.codes)
            if (code) codes.push_back(code);
    for (const std::string &code : codes) {
        SCOPED_TRACE(code);
        const std::string node = "n" + code;
        mustRun({"system", "add", node, "--product", code, "--host", "h"});
        const ProductClass expected = zclrules::classify(code);
        EXPECT_EQ(jsonOf({"system", "show", node, "--json"})["kind"], zclrules::kindOf(expected));

        const ProcessResult r =
            zcl({"configuresystem", "-m", node, "-p", "PG.CONFIG=c", "PG.RESTART=Y", "-f"});
        switch (expected) {
            case ProductClass::kManagementServer:
                EXPECT_EQ(r.exitCode, 9) << r.out;
                EXPECT_TRUE(Contains(r.err, "ZCLCS005E"));
                EXPECT_TRUE(current(node).is_null());
                break;
            case ProductClass::kOsAgent:
                EXPECT_EQ(r.exitCode, 9) << r.out;
                EXPECT_TRUE(Contains(r.err, "ZCLCS009E"));
                EXPECT_TRUE(current(node).is_null());
                break;
            case ProductClass::kTessel:
                EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
                EXPECT_EQ(current(node)["kind"], "tessel");
                break;
            case ProductClass::kStandard:
                EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
                EXPECT_EQ(current(node)["kind"], "stream");
                break;
        }
    }
}

// Codes that are not two upper-case letters or digits never get registered, so no layer
// has to guess their class ("yb" would be a standard agent to an exact match, "B" a
// management server to the command's list text "YB,ZN").
TEST_F(RulesTest, OnlyTwoUpperCaseLettersOrDigitsAreProductCodes) {
    for (const char *code : {"yb", "Yb", "B", "G", "UDX", "U-", "U D", ""}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(zclrules::isProductCode(code));
        const ProcessResult r = zcl({"system", "add", "x:1", "--product", code, "--host", "h"});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, "the product code is not valid"));
    }
    EXPECT_EQ(zcl({"system", "show", "x:1"}).exitCode, 4) << "nothing was registered";
}

// Entry names, password-like or not, on a "JX" agent and another: the command hides the
// value in its trace exactly where the name is password-like, the tool masks exactly
// those, and every value it masks is stored encrypted (where the command sent it in
// clear, the server encrypts it), so that no masked value is found in the store's files.
TEST_F(RulesTest, EveryLayerTreatsEveryPasswordLikeNameAlike) {
    mustRun({"system", "add", "nUD", "--product", "UD", "--host", "h"});
    mustRun({"system", "add", "nJX", "--product", "JX", "--host", "h"});
    const char *const names[] = {
        "Password",           "dbPassWord", "PASSWORD_OLD", "snmp_community", "SNMP_Community",
        "old_snmp_community", "Port",       "pass",         "community",      "snmp"};
    int serial = 0;
    for (const char *product : {"UD", "JX"}) {
        for (const char *name : names) {
            SCOPED_TRACE(std::string(product) + " " + name);
            const std::string node = std::string("n") + product;
            const std::string value = "V4lue-" + std::to_string(++serial) + "-x";
            const std::string trace = path("trace" + std::to_string(serial));
            const ProcessResult r = zcl(
                {"configuresystem", "-m", node, "-p", std::string("S.") + name + "=" + value, "-f"},
                "", {"ZCL_TRACE=all", "ZCL_TRACE_FILE=" + trace});
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

            const bool masked = zclrules::isPasswordLikeName(name);
            const bool encrypted = masked;
            EXPECT_EQ(Lacks(readFile(trace), value), masked) << "the command's trace";
            EXPECT_EQ(Lacks(storeBytes(), value), encrypted) << "what the store keeps";
            const json config = current(node);
            json shown;
            for (const json &entry : config["entries"])
                if (entry["entry"] == name) shown = entry;
            ASSERT_TRUE(shown.is_object()) << config.dump(2);
            EXPECT_EQ(shown["masked"], masked);
            EXPECT_EQ(shown["encrypted"], encrypted);
            EXPECT_EQ(shown["value"], masked ? zclrules::kMaskedValue : value);
            const ProcessResult table = zcl({"config", "show", node});
            EXPECT_EQ(Lacks(table.out, value), masked) << table.out;
        }
    }
}

// Every user name, through each place of the embedded mode that takes one (a grant, an
// import's users): accepted exactly where the rule accepts it, and a name that differs from
// a user's only by case is no second user.
// A name the command refuses (ZCLCS010E) is registered by no layer: not by system add, not
// by an import (as the JSON API's addSystems imports), as a system or as a route.
TEST_F(RulesTest, NoLayerRegistersANameTheCommandRefuses) {
    std::ofstream(path("hub.json")) << R"([{"node": "hub:YB", "product": "YB", "host": "hub"}])";
    mustRun({"system", "import", path("hub.json")});
    const char *const names[] = {"a@b:UD", "a <b>&c:UD", "a&b:UD", "a<b:UD", "a,b:UD", "a'b:UD"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        const ProcessResult command = zcl({"configuresystem", "-m", name, "-p", "A.B=c", "-f"});
        EXPECT_NE(command.exitCode, 0) << "the command refuses it";
        const ProcessResult added = zcl({"system", "add", name, "--product", "UD", "--host", "h"});
        EXPECT_EQ(added.exitCode, 1) << added.out << added.err;
        const json system{{"node", name}, {"product", "UD"}, {"host", "h"}};
        std::ofstream(path("bad.json")) << json::array({system}).dump();
        const ProcessResult imported = zcl({"system", "import", path("bad.json")});
        EXPECT_NE(imported.exitCode, 0) << imported.out;
        EXPECT_TRUE(Contains(imported.err, "node name")) << imported.err;
        const json routed{{"node", "r:UD"}, {"product", "UD"}, {"host", "h"}, {"thruNode", name}};
        std::ofstream(path("route.json")) << json::array({routed}).dump();
        EXPECT_NE(zcl({"system", "import", path("route.json")}).exitCode, 0);
    }
    for (const json &system : jsonOf({"system", "list", "--json"}))
        EXPECT_EQ(zclrules::refusedNodeCharacter(system["node"].get<std::string>()), '\0')
            << system.dump();
}

TEST_F(RulesTest, EveryLayerAppliesTheUserNameRuleAlike) {
    const std::string names[] = {"bob",
                                 "b.o_b-1",
                                 "svc@example.org",
                                 "host$",
                                 "B0B",
                                 " bob",
                                 "bob ",
                                 "b ob",
                                 "b\tob",
                                 "bo'b",
                                 "-bob",
                                 "\xd0\xb0lice",
                                 "b\xc3\xb6"
                                 "b",
                                 "",
                                 std::string(64, 'u'),
                                 std::string(65, 'u')};
    int serial = 0;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const bool valid = zclrules::checkUserName(name).empty();
        const ProcessResult grant = zcl({"user", "grant", "--", name});
        EXPECT_EQ(grant.exitCode, valid ? 0 : 1) << grant.out << grant.err;
        const std::string topology = path("users" + std::to_string(++serial) + ".json");
        std::ofstream(topology) << json{{"systems", json::array()}, {"users", {name}}}.dump();
        const ProcessResult import = zcl({"system", "import", topology});
        EXPECT_EQ(import.exitCode == 0, valid) << import.out << import.err;
        bool listed = false;
        for (const json &user : jsonOf({"user", "list", "--json"}))
            listed = listed || user["name"] == name;
        EXPECT_EQ(listed, valid);
    }
    const ProcessResult twin = zcl({"user", "grant", "BOB"});
    EXPECT_EQ(twin.exitCode, 3) << twin.out;
    EXPECT_TRUE(Contains(twin.err, "differs only by case from the user \"bob\""));
    std::ofstream(path("twin.json")) << R"({"systems": [], "users": ["Bob"]})";
    EXPECT_NE(zcl({"system", "import", path("twin.json")}).exitCode, 0);
    EXPECT_TRUE(Lacks(jsonOf({"user", "list", "--json"}).dump(), "\"Bob\""));
}

}  // namespace
}  // namespace e2e
