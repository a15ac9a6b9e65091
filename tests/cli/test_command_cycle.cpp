// The request cycle of configuresystem end to end: first call, product lookup answer,
// deploy answer; refusals, status failures, product classes and repeated runs.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "command_support.h"
#include "zclresponse.h"

namespace zcltest {
namespace {

class CommandCycle : public HostTest {};

TEST_F(CommandCycle, StandardAgentRunFromFirstCallToSuccess) {
    Command cmd;
    ASSERT_EQ(cmd.start({"-m", "sys1", "-p", "DB.Password=s3cret", "APP.Port=8080", "-f"}), 0);
    EXPECT_EQ(cmd.buffer(), lookupRequest("sys1"));
    EXPECT_EQ(cmd.sendSoapReq, 'Y');
    EXPECT_EQ(cmd.processed, 'N');
    EXPECT_EQ(m_currentQueryType, 1);
    ASSERT_NE(m_currentAgentInfo, nullptr);
    EXPECT_STREQ(m_currentAgentInfo->managedSystemName, "sys1");
    EXPECT_EQ(m_currentAgentInfo->onlineFlag, 'N');
    EXPECT_EQ(m_forceFlag, 1);
    ASSERT_EQ(m_paramCount, 2);
    EXPECT_EQ(m_paramList[0], cmd.argv()[5]);  // points into the argument vector
    EXPECT_EQ(host().authorizationCalls, 1);

    ASSERT_EQ(cmd.answer(productAnswer("KUL")), 0);
    EXPECT_EQ(cmd.sendSoapReq, 'Y');
    EXPECT_EQ(cmd.processed, 'N');
    EXPECT_EQ(m_currentQueryType, 13);
    EXPECT_STREQ(m_currentAgentInfo->productCode, "KUL");
    EXPECT_EQ(m_paramListIndex, 2);
    const std::string request = cmd.buffer();
    const std::string stream = contextOf(request);
    EXPECT_EQ(request, standardRequest("sys1", stream));
    const ReadStream read = readStream(stream);
    ASSERT_TRUE(read.ok) << stream;
    EXPECT_EQ(read.instance, "");
    ASSERT_EQ(read.entries.size(), 2u);
    EXPECT_EQ(read.entries[0].section, "DB");
    EXPECT_EQ(read.entries[0].entry, "Password");
    EXPECT_NE(read.entries[0].value, "s3cret");
    EXPECT_EQ(decrypted(read.entries[0].value), "s3cret");
    EXPECT_EQ(read.entries[1], (StreamEntry{"APP", "Port", "8080"}));
    ASSERT_EQ(host().displayMsgCalls.size(), 1u);
    const DisplayMsgCall &shown = host().displayMsgCalls[0];
    EXPECT_EQ(shown.key, "014I");
    EXPECT_EQ(shown.params, std::vector<std::string>{"sys1"});
    EXPECT_EQ(shown.catalog, "zclconfiguresystemErr.xml");
    EXPECT_EQ(shown.one, 1);
    EXPECT_EQ(shown.paramCount, 1);
    EXPECT_EQ(shown.displayOption, 1);

    ASSERT_EQ(cmd.answer(deployAnswer("0")), 0);
    expectRunEnded(cmd, "008I@S@1@sys1");
    EXPECT_TRUE(host().linesHolding("s3cret").empty());
}

TEST_F(CommandCycle, TesselAgentRunFromFirstCallToSuccess) {
    Command cmd;
    ASSERT_EQ(toSetconfig(cmd, "TC", {"PG.CONFIG=c", "PG.SCRIPT=s", "PG.RESTART=Y"}), 0);
    EXPECT_EQ(cmd.buffer(), tesselRequest("sys1", "c", "s", "Y"));
    EXPECT_EQ(cmd.sendSoapReq, 'Y');
    EXPECT_EQ(m_currentQueryType, 13);
    EXPECT_EQ(m_paramListIndex, m_paramCount);
    EXPECT_TRUE(host().cryCalls.empty());
    ASSERT_EQ(host().displayMsgCalls.size(), 1u);
    EXPECT_EQ(host().displayMsgCalls[0].key, "014I");

    ASSERT_EQ(cmd.answer(deployAnswer("0")), 0);
    EXPECT_EQ(cmd.buffer(), "008I@S@1@sys1");
    EXPECT_EQ(cmd.processed, 'Y');
    expectRunStateCleared();
}

// Every first-call refusal ends the run with its code; nothing is sent.
TEST_F(CommandCycle, FirstCallRefusals) {
    const std::string name65(65, 'n');
    struct Row {
        const char *label;
        std::vector<std::string> args;
        int authorization;
        std::string code;
        int result;
        int authorizationCalls;
    } rows[] = {
        {"no arguments", {}, 1, "001E@S", 1, 0},
        {"-m last", {"-p", "a=b", "-m"}, 1, "001E@S", 1, 0},
        {"empty name", {"-m", "", "-p", "a=b"}, 1, "001E@S", 1, 0},
        {"no -p", {"-m", "sys1"}, 1, "004E@S", 1, 0},
        {"-p last", {"-m", "sys1", "-p"}, 1, "004E@S", 1, 0},
        {"-p without values", {"-m", "sys1", "-p", "-f"}, 1, "004E@S", 1, 0},
        {"not authorized", {"-m", "sys1", "-p", "a=b"}, 0, "002E@S", 2, 1},
        {"only the low byte counts", {"-m", "sys1", "-p", "a=b"}, 0x100, "002E@S", 2, 1},
        {"name of 65", {"-m", name65, "-p", "a=b"}, 1, "010E@S@1@" + name65, 1, 0},
        {"name with quote", {"-m", "sy's1", "-p", "a=b"}, 1, "010E@S@1@sy's1", 1, 0},
        // The request travels unescaped in the SOAP envelope: a reference is a quote there.
        {"quote as &apos;",
         {"-m", "x&apos; OR NODE=&apos;hub", "-p", "a=b"},
         1,
         "010E@S@1@x&apos; OR NODE=&apos;hub",
         1,
         0},
        {"quote as &APOS;", {"-m", "x&APOS;", "-p", "a=b"}, 1, "010E@S@1@x&APOS;", 1, 0},
        {"quote as &#39;", {"-m", "x&#39;y", "-p", "a=b"}, 1, "010E@S@1@x&#39;y", 1, 0},
        {"quote as &#x0027;", {"-m", "x&#x0027;", "-p", "a=b"}, 1, "010E@S@1@x&#x0027;", 1, 0},
        // The name is checked where it enters: before the property list and the user.
        {"bad name, no -p", {"-m", "a'b"}, 1, "010E@S@1@a'b", 1, 0},
        {"bad name, not authorized", {"-m", name65, "-p", "a=b"}, 0, "010E@S@1@" + name65, 1, 0},
        {"empty name before no -p", {"-m", ""}, 1, "001E@S", 1, 0},
        // The server decodes references inside the request, and '@' separates the
        // parameters of a message code: names holding them are refused as typed.
        {"reference", {"-m", "&#100;b1:UD", "-p", "a=b"}, 1, "010E@S@1@&#100;b1:UD", 1, 0},
        {"ampersand", {"-m", "a&b", "-p", "a=b"}, 1, "010E@S@1@a&b", 1, 0},
        {"less than", {"-m", "a<b", "-p", "a=b"}, 1, "010E@S@1@a<b", 1, 0},
        {"greater than", {"-m", "a>b", "-p", "a=b"}, 1, "010E@S@1@a>b", 1, 0},
        {"at sign", {"-m", "a@b:UD", "-p", "a=b"}, 1, "010E@S@1@a@b:UD", 1, 0},
        {"at sign, not authorized", {"-m", "a@b", "-p", "a=b"}, 0, "010E@S@1@a@b", 1, 0},
        // A refused name is shown readably: control characters as \xNN.
        {"control characters", {"-m", "a\x1b[1m'b\n"}, 1, "010E@S@1@a\\x1B[1m'b\\x0A", 1, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        host().reset();
        host().authorization = row.authorization;
        Command cmd;
        EXPECT_EQ(cmd.start(row.args), row.result);
        expectRunEnded(cmd, row.code);
        EXPECT_EQ(host().authorizationCalls, row.authorizationCalls);
    }
}

TEST_F(CommandCycle, NamesThatFitAreLookedUpWhole) {
    const std::string name64(64, 'n');
    struct Row {
        std::vector<std::string> args;
        std::string name;
        int force;
    } rows[] = {
        {{"-m", name64, "-p", "a=b"}, name64, 0},
        {{"-M", "sys1", "--SYSTEM", "sys2", "-p", "a=b"}, "sys2", 0},
        {{"-m", std::string(65, 'x'), "-m", "sys2", "-p", "a=b"}, "sys2", 0},  // last wins
        {{"-m", "-f", "-p", "a=b"}, "-f", 1},  // the name is examined in its own turn too
        {{"--system", "s", "--FORCE", "-p", "a=b"}, "s", 1},
        {{"-m", "db-1.x_y:UD#2", "-p", "a=b"}, "db-1.x_y:UD#2", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        clearRunState();
        Command cmd;
        ASSERT_EQ(cmd.start(row.args), 0);
        EXPECT_EQ(cmd.buffer(), lookupRequest(row.name));
        EXPECT_STREQ(m_currentAgentInfo->managedSystemName, row.name.c_str());
        EXPECT_EQ(m_forceFlag, row.force);
    }
}

// A non-zero transport status ends the run before any answer is read.
TEST_F(CommandCycle, RequestStatusFailures) {
    struct Row {
        int status;
        const char *code;
    } rows[] = {
        {0x7C4C804E, "014E@C"},
        {5, "099E@S"},
        {-1, "099E@S"},
        {0x5A430010, "099E@S"},
    };
    for (const Row &row : rows) {
        for (int step = 2; step <= 3; ++step) {
            SCOPED_TRACE(std::string(row.code) + " at call " + std::to_string(step));
            host().reset();
            Command cmd;
            ASSERT_EQ(cmd.start({"-m", "sys1", "-p", "A.B=1"}), 0);
            if (step == 3) {
                ASSERT_EQ(cmd.answer(productAnswer("KUL")), 0);
            }
            const std::size_t parses = host().parseCalls.size();
            EXPECT_EQ(cmd.answer(productAnswer("KUL"), row.status), 8);
            expectRunEnded(cmd, row.code);
            EXPECT_EQ(host().parseCalls.size(), parses);
            EXPECT_FALSE(host()
                             .linesHolding("STATUS CODE RETURNED = " + std::to_string(row.status))
                             .empty());
        }
    }
}

TEST_F(CommandCycle, ContinuationWithoutARunEndsAtOnce) {
    Command cmd;
    EXPECT_EQ(cmd.call("<x/>", 0, 1), 0);
    expectRunEnded(cmd, "");
    EXPECT_TRUE(host().parseCalls.empty());
}

// Product classes, matched as substrings of the class lists, case-sensitively.
TEST_F(CommandCycle, ProductClasses) {
    struct Row {
        const char *product;
        const char *code;  // "" for a composed SETCONFIG request
        int result;
        bool tessel;
    } rows[] = {
        {"ZN", "005E@S@1@sys1", 9, false},
        {"YB", "005E@S@1@sys1", 9, false},
        {"", "005E@S@1@sys1", 9, false},  // the empty text occurs in every list
        {"Y", "005E@S@1@sys1", 9, false},
        {"RD", "009E@S@1@sys1", 9, false},
        {"QW", "009E@S@1@sys1", 9, false},
        {"HV", "009E@S@1@sys1", 9, false},
        {"PG", "", 0, true},
        {"TC", "", 0, true},
        {"qw", "", 0, false},
        {"KUL", "", 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.product);
        host().reset();
        Command cmd;
        const std::vector<std::string> props = row.tessel ? std::vector<std::string>{"PG.CONFIG=c"}
                                                          : std::vector<std::string>{"A.B=1"};
        EXPECT_EQ(toSetconfig(cmd, row.product, props), row.result);
        if (row.result != 0) {
            // Refused before any property is examined.
            expectRunEnded(cmd, row.code);
            EXPECT_TRUE(host().displayMsgCalls.empty());
        } else if (row.tessel) {
            EXPECT_EQ(cmd.buffer(), tesselRequest("sys1", "c", "", "N"));
        } else {
            EXPECT_EQ(cmd.buffer(), standardRequest("sys1", expectedStream("", {{"A", "B", "1"}})));
        }
        clearRunState();
    }
}

// The deploy controller's answer to SETCONFIG, on the third call.
TEST_F(CommandCycle, DeployAnswers) {
    struct Row {
        const char *label;
        std::string response;
        int result;
        std::string code;
        bool errorShown;
        std::vector<std::string> controllerParams;
    } rows[] = {
        {"success", deployAnswer("0"), 0, "008I@S@1@sys1", false, {}},
        {"19", deployAnswer("19", "KDY1", "a,b,c"), 9, "017E@S@1@a,b,c", false, {}},
        {"019", deployAnswer("019", "KDY1", "p"), 9, "017E@S@1@p", false, {}},
        {"19x", deployAnswer("19x", "KDY1", "p"), 9, "017E@S@1@p", false, {}},
        {"blank 19", deployAnswer("  19", "KDY1", "p"), 9, "017E@S@1@p", false, {}},
        {"00", deployAnswer("00", "KDY2", "x,y"), 7, "", true, {"x", "y"}},
        {"blank 0", deployAnswer(" 0", "KDY2", "x"), 7, "", true, {"x"}},
        {"empty", deployAnswer("", "KDY2", ""), 7, "", true, {}},
        {"5", deployAnswer("5", "KDY2", "a,,b"), 7, "", true, {"a", "b"}},
        {"two rows",
         soapRows({"RETVAL", "RETMSGID", "RETMSGPARM"}, {{"0", "", ""}, {"0", "", ""}}),
         8,
         "099E@S",
         false,
         {}},
        {"no rows", soapRows({"RETVAL"}, {}), 8, "099E@S", false, {}},
        {"unparsable", "<Envelope><Body>", 8, "099E@S", false, {}},
        {"short row", soapRows({"RETVAL"}, {{"0"}}), 8, "099E@S", false, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        host().reset();
        Command cmd;
        ASSERT_EQ(toSetconfig(cmd, "KUL", {"A.B=1"}), 0);
        host().displayMsgCalls.clear();
        EXPECT_EQ(cmd.answer(row.response), row.result);
        expectRunEnded(cmd, row.code);
        EXPECT_EQ(host().parseCalls.back().columns, 3);
        if (row.errorShown) {
            ASSERT_EQ(host().displayMsgCalls.size(), 1u);
            const DisplayMsgCall &shown = host().displayMsgCalls[0];
            EXPECT_EQ(shown.key, "020E@S");
            EXPECT_TRUE(shown.paramsNull);
            EXPECT_EQ(shown.catalog, "zclconfiguresystemErr.xml");
            EXPECT_EQ(shown.one, 1);
            EXPECT_EQ(shown.paramCount, 0);
            EXPECT_EQ(shown.displayOption, 1);
            ASSERT_EQ(host().cliXmlMsgCalls.size(), 1u);
            EXPECT_EQ(host().cliXmlMsgCalls[0].messageId, "KDY2");
            EXPECT_EQ(host().cliXmlMsgCalls[0].catalog, "qar_ctrl_msg.xml");
            EXPECT_EQ(host().cliXmlMsgCalls[0].params, row.controllerParams);
        } else {
            EXPECT_TRUE(host().displayMsgCalls.empty());
            EXPECT_TRUE(host().cliXmlMsgCalls.empty());
        }
    }
}

// The product lookup's answer, on the second call.
TEST_F(CommandCycle, ProductLookupAnswers) {
    struct Row {
        const char *label;
        std::string response;
        int result;
        std::string code;  // "" for a composed request
        std::string product;
    } rows[] = {
        {"no rows", soapRows({"PRODUCT"}, {}), 9, "003E@S@2@sys1@HP", ""},
        {"unparsable", "not xml", 9, "099E@S", ""},
        {"server fault",
         "<Envelope><Body><Fault><faultstring>no</faultstring></Fault></Body></Envelope>", 9,
         "099E@S", ""},
        {"33 characters", productAnswer(std::string(33, 'K')), 9, "099E@S", ""},
        {"quote", productAnswer("K'L"), 9, "099E@S", ""},
        {"32 characters", productAnswer(std::string(32, 'K')), 0, "", std::string(32, 'K')},
        {"two rows: the first", soapRows({"PRODUCT"}, {{"KUL"}, {"ZN"}}), 0, "", "KUL"},
        {"lower case kept", productAnswer("kul"), 0, "", "kul"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        host().reset();
        Command cmd;
        ASSERT_EQ(cmd.start({"-m", "sys1", "-p", "A.B=1"}), 0);
        EXPECT_EQ(cmd.answer(row.response), row.result);
        EXPECT_EQ(host().parseCalls.back().columns, 1);
        if (row.result != 0) {
            expectRunEnded(cmd, row.code);
        } else {
            EXPECT_EQ(cmd.sendSoapReq, 'Y');
            EXPECT_STREQ(m_currentAgentInfo->productCode, row.product.c_str());
            EXPECT_EQ(cmd.buffer(), standardRequest("sys1", expectedStream("", {{"A", "B", "1"}})));
        }
        clearRunState();
    }
}

TEST_F(CommandCycle, ParserFailureOfTheLookupNamesTheSystemInTheTrace) {
    host().parseAnswers.push_back({ZCL_PARSE_MALFORMED, {}, -1});
    Command cmd;
    ASSERT_EQ(cmd.start({"-m", "sys1", "-p", "A.B=1"}), 0);
    EXPECT_EQ(cmd.answer("anything"), 9);
    EXPECT_EQ(cmd.buffer(), "099E@S");
    const std::vector<std::string> lines =
        host().linesOf("processGetManagedSystemInfoQueryResponse");
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "parseSoapResponseIntoArray failed, retCode = [2]"),
        lines.end());
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "managed system name [sys1] is probably invalid."),
        lines.end());
}

// One load serves many runs: whatever way a run ends, the next behaves like the first.
TEST_F(CommandCycle, SecondRunAfterEveryKindOfEnd) {
    struct Row {
        const char *label;
        std::vector<std::string> args;
        std::vector<std::string> answers;  // after the first call
        int status;                        // of the last answer
        int result;
    } rows[] = {
        {"001E", {"-f"}, {}, 0, 1},
        {"010E", {"-m", "a'b", "-f", "-p", "X.Y=1"}, {}, 0, 1},
        {"004E", {"-m", "s", "-f"}, {}, 0, 1},
        {"status at second call", {"-m", "s", "-f", "-p", "X.Y=1"}, {productAnswer("KUL")}, 3, 8},
        {"management server", {"-m", "s", "-f", "-p", "X.Y=1"}, {productAnswer("ZN")}, 0, 9},
        {"no rows", {"-m", "s", "-f", "-p", "X.Y=1"}, {soapRows({"PRODUCT"}, {})}, 0, 9},
        {"refused property", {"-m", "s", "-f", "-p", "X.Y=1", "BAD"}, {productAnswer("KUL")}, 0, 6},
        {"Tessel refusal", {"-m", "s", "-f", "-p", "X.Y=1"}, {productAnswer("TC")}, 0, 6},
        {"deploy error",
         {"-m", "s", "-f", "-p", "X.Y=1"},
         {productAnswer("KUL"), deployAnswer("5", "KDY1", "p")},
         0,
         7},
        {"OS agent down",
         {"-m", "s", "-f", "-p", "X.Y=1"},
         {productAnswer("KUL"), deployAnswer("19", "KDY1", "p")},
         0,
         9},
        {"status at third call",
         {"-m", "s", "-f", "-p", "X.Y=1"},
         {productAnswer("KUL"), deployAnswer("0")},
         0x7C4C804E,
         8},
        {"success",
         {"-m", "s", "-f", "-p", "X.Y=1"},
         {productAnswer("KUL"), deployAnswer("0")},
         0,
         0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        host().reset();
        {
            Command first;
            int result = first.start(row.args);
            for (std::size_t i = 0; i < row.answers.size(); ++i) {
                ASSERT_EQ(result, 0);
                const bool last = i + 1 == row.answers.size();
                result = first.answer(row.answers[i], last ? row.status : 0);
            }
            EXPECT_EQ(result, row.result);
            EXPECT_EQ(first.processed, 'Y');
            expectRunStateCleared();
        }
        // The second run: no -f, other name, other property.
        Command second;
        ASSERT_EQ(second.start({"-m", "sys2", "-p", "A.B=2"}), 0);
        EXPECT_EQ(second.buffer(), lookupRequest("sys2"));
        EXPECT_EQ(m_forceFlag, 0);
        EXPECT_EQ(m_paramCount, 1);
        ASSERT_EQ(second.answer(productAnswer("KUL")), 0);
        EXPECT_EQ(second.buffer(), standardRequest("sys2", expectedStream("", {{"A", "B", "2"}})));
        ASSERT_EQ(second.answer(deployAnswer("0")), 0);
        EXPECT_EQ(second.buffer(), "008I@S@1@sys2");
        expectRunStateCleared();
    }
}

// The configuration objects failing for lack of memory end the run cleanly.
TEST_F(CommandCycle, ConfigurationObjectFailuresGive099E) {
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which == 0 ? "createInstance throws" : "writeStream fails");
        host().reset();
        Command cmd;
        ASSERT_EQ(cmd.start({"-m", "sys1", "-p", "A.B=1"}), 0);
        host().failCreateInstance = which == 0;
        host().failWriteStream = which == 1;
        EXPECT_EQ(cmd.answer(productAnswer("KUL")), 8);
        expectRunEnded(cmd, "099E@S");
        EXPECT_TRUE(host().displayMsgCalls.empty());
    }
}

TEST_F(CommandCycle, EncryptionServiceFailureGives099E) {
    host().encryptAnswers.push_back({CRY_ERR_NO_KEY, ""});
    Command cmd;
    EXPECT_EQ(toSetconfig(cmd, "KUL", {"A.B=1", "DB.Password=x", "C.D=2"}), 8);
    expectRunEnded(cmd, "099E@S");
    EXPECT_FALSE(host().linesHolding("ERROR - CRY_Encrypt returned [3]").empty());
}

}  // namespace
}  // namespace zcltest
