// secrets_test.cpp - a secret stays secret for its whole life: given with --secret or a
// property file's "secret" line, it is masked in every view and stored encrypted, as is
// every value a view masks; masking replaces a value, never a part of other text.
#include <fstream>

#include "zcl_fixture.h"

namespace e2e {
namespace {

using nlohmann::json;

class SecretsTest : public ZclTest {
protected:
    void SetUp() override {
        ZclTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(importTopology());
    }

    // The entry `entry` of every version of db1:UD's history, in order.
    std::vector<json> historyOf(const std::string &entry) {
        std::vector<json> found;
        for (const json &version : jsonOf({"config", "history", "db1:UD", "--json"}))
            for (const json &row : version["entries"])
                if (row["entry"] == entry) found.push_back(row);
        return found;
    }

    // Every view of db1:UD's configuration an operator can ask for.
    std::string everyView() {
        std::string all;
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"config", "show", "db1:UD"},
                                                   {"config", "show", "db1:UD", "--json"},
                                                   {"config", "diff", "db1:UD"},
                                                   {"config", "diff", "db1:UD", "--json"},
                                                   {"config", "history", "db1:UD"},
                                                   {"config", "history", "db1:UD", "--json"},
                                                   {"system", "show", "db1:UD", "--json"}}) {
            const ProcessResult r = zcl(args);
            all += r.out + r.err;
        }
        return all;
    }
};

// Each way of giving a secret: the value never shows, the entry is masked and encrypted in
// every version that holds it, and the store's files lack it.
TEST_F(SecretsTest, SecretsGivenAsSuchAreMaskedEverywhereAndStoredEncrypted) {
    std::ofstream(path("props")) << "INSTANCE=prod\nsecret  APP.Key=k3y-SECRET-456\nLOG.Level=x\n";
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string input, value, entry;
    } cases[] = {
        {"--secret from a pipe",
         {"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "--secret", "API.Token", "-f"},
         "tok-SECRET-123\n",
         "tok-SECRET-123",
         "Token"},
        {"a property file's secret line",
         {"configuresystem", "-m", "db1:UD", "--properties-file", path("props"), "-f"},
         "",
         "k3y-SECRET-456",
         "Key"},
        {"a password-like name that the command sends in clear",
         {"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "SNMP.snmp_community=Comm77",
          "-f"},
         "",
         "Comm77",
         "snmp_community"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = zcl(c.args, c.input);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(Lacks(r.out + r.err, c.value));
        const std::vector<json> rows = historyOf(c.entry);
        ASSERT_FALSE(rows.empty());
        for (const json &row : rows) {
            EXPECT_EQ(row["value"], "***") << row.dump();
            EXPECT_EQ(row["masked"], true);
            EXPECT_EQ(row["encrypted"], true);
        }
        EXPECT_TRUE(Lacks(everyView(), c.value));
        EXPECT_TRUE(Lacks(storeBytes(), c.value)) << "stored encrypted";
    }
    EXPECT_EQ(historyOf("Level").back()["value"], "x") << "the file's other lines are plain";
}

// With every trace level on, a secret shows in neither of its forms: as given, nor as the
// request's configuration stream spells its quote, backslash and non-ASCII bytes.
TEST_F(SecretsTest, TheTraceShowsASecretInNoForm) {
    const std::string trace = path("trace.log");
    const ProcessResult r =
        zcl({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "--secret", "API.Key", "-f"},
            "ab\"c\\d\xC3\xA9z<&\n", {"ZCL_TRACE=all", "ZCL_TRACE_FILE=" + trace});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string lines = readFile(trace);
    EXPECT_TRUE(Contains(lines, "CONTEXT")) << "the request is traced";
    for (const char *form : {"ab\"c", "ab\\\"c", "\\u00c3\\u00a9z"})
        EXPECT_TRUE(Lacks(lines, form)) << form;
}

// Once secret, an entry stays secret: set again without --secret its new value is still
// masked and encrypted; the same secret sent again changes nothing.
TEST_F(SecretsTest, SecretEntriesStaySecretAndTheSameValueChangesNothing) {
    const std::vector<std::string> secret{"configuresystem", "-m",       "db1:UD",    "-p",
                                          "INSTANCE=prod",   "--secret", "API.Token", "-f"};
    ASSERT_EQ(zcl(secret, "first-S3cret\n").exitCode, 0);
    const ProcessResult same = zcl(secret, "first-S3cret\n");
    EXPECT_EQ(same.exitCode, 0) << same.out << same.err;
    EXPECT_TRUE(Contains(same.out, "already held these values")) << same.out;
    EXPECT_EQ(jsonOf({"config", "history", "db1:UD", "--json"}).size(), 1u);

    const ProcessResult plain = zcl({"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod",
                                     "API.Token=second-S3cret", "-f"});
    ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;
    const std::vector<json> rows = historyOf("Token");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["value"], "***");
    EXPECT_EQ(rows[1]["encrypted"], true);
    EXPECT_TRUE(Lacks(everyView(), "second-S3cret"));
    EXPECT_TRUE(Lacks(storeBytes(), "second-S3cret"));
    EXPECT_TRUE(Lacks(storeBytes(), "first-S3cret"));
}

// A Tessel agent keeps its three values without an entry's flags: a secret among them is
// refused, not stored in clear.
TEST_F(SecretsTest, TesselValuesCannotBeSecrets) {
    mustRun({"system", "online", "web1:QW"});
    const ProcessResult r = zcl({"configuresystem", "-m", "web1:PG", "-p", "PG.CONFIG=/etc/x",
                                 "PG.RESTART=Y", "--secret", "PG.SCRIPT", "-f"},
                                "/opt/s3cret-script\n");
    EXPECT_EQ(r.exitCode, 7) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out + r.err, "cannot be given as secrets")) << r.out << r.err;
    EXPECT_TRUE(Lacks(r.out + r.err, "s3cret-script"));
    EXPECT_EQ(jsonOf({"config", "history", "web1:PG", "--json"}).size(), 0u);
}

// An empty secret is refused with a clear message and nothing is sent.
TEST_F(SecretsTest, EmptySecretsAreRefusedAndNothingIsSent) {
    std::ofstream(path("empty.props")) << "secret DB.Password=\n";
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {"an empty line for --secret",
         {"configuresystem", "-m", "db1:UD", "-p", "INSTANCE=prod", "--secret", "DB.Password",
          "-f"},
         "\n"},
        {"an empty secret line",
         {"configuresystem", "-m", "db1:UD", "--properties-file", path("empty.props"), "-f"},
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = zcl(c.args, c.input);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, "the value of secret DB.Password is empty")) << r.err;
        EXPECT_TRUE(Contains(r.err, "zcl config unset")) << r.err;
        EXPECT_TRUE(Contains(r.err, "nothing was sent")) << r.err;
    }
    EXPECT_EQ(jsonOf({"config", "history", "db1:UD", "--json"}).size(), 0u);
}

// A secret's value is masked where it stands as a value, never inside other text that
// happens to hold it: an instance name, another entry's value, a message's words.
TEST_F(SecretsTest, MaskingReplacesTheValueNeverPartOfOtherText) {
    const struct {
        const char *name;
        std::vector<std::string> properties;
        std::string secrets;  // the --secret values, a line each
        std::vector<std::string> secretNames;
        std::vector<std::string> shown;
    } cases[] = {
        {"a secret that is the instance's name",
         {"INSTANCE=prod"},
         "prod\n",
         {"DB.Password"},
         {"Instance prod:", "DB.Password  ***"}},
        {"a password inside another entry's value",
         {"INSTANCE=prod", "DB.User=admin1", "DB.Password=admin"},
         "",
         {},
         {"DB.User      admin1", "DB.Password  ***"}},
        {"one-letter secrets",
         {"INSTANCE=one"},
         "a\nb\n",
         {"S.A", "S.B"},
         {"The configuration of managed system db1:UD was applied.", "S.A    ***"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"configuresystem", "-m", "db1:UD", "-p"};
        args.insert(args.end(), c.properties.begin(), c.properties.end());
        for (const std::string &name : c.secretNames) args.insert(args.end(), {"--secret", name});
        args.push_back("-f");
        const ProcessResult r = zcl(args, c.secrets);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        for (const std::string &text : c.shown) EXPECT_TRUE(Contains(r.out, text)) << r.out;
    }
}

}  // namespace
}  // namespace e2e
