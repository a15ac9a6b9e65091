// The command's trace: argument lines with passwords obscured, no password-like value in
// clear on any line, levels, entry and exit events.
#include <algorithm>
#include <string>
#include <vector>

#include "command_support.h"

namespace zcltest {
namespace {

// Compares what the command traces with exact expected lines and events, as the fake host records
// them. A test drives the command with start and answer, or with toSetconfig up to the SETCONFIG
// request, and then reads the lines by function or all together. Resetting the host between two
// calls drops what was recorded but leaves the run going, which lets a test look at one call
// alone. Table loops call clearRunState so that no row inherits a run from the one before.
class CommandTrace : public HostTest {};

// Matches a whole line exactly, unlike linesHolding, which finds a piece of text inside a line. A
// line with anything added to it does not count.
bool holds(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Names are recognised in any case, as SNMP_Community and PASSWORD show, and the whole argument is
// replaced, name included. DB.PASS=w stays readable because PASS alone is not taken for a password
// name.
TEST_F(CommandTrace, ArgumentsAreTracedWithPasswordsObscured) {
    Command cmd;
    ASSERT_EQ(cmd.start({"-m", "sys1", "-p", "DB.Password=x", "SNMP.SNMP_Community=y",
                         "a.PASSWORD=z", "DB.PASS=w"}),
              0);
    const std::vector<std::string> lines = host().linesOf("configuresystem");
    const std::vector<std::string> expected = {
        "cmd line parms:",
        "   arg = [-m]",
        "   arg = [sys1]",
        "   arg = [-p]",
        "   arg = [***password property obscured***]",
        "   arg = [***password property obscured***]",
        "   arg = [***password property obscured***]",
        "   arg = [DB.PASS=w]",
        "current request=[1]",
        "processed=[N]",
        "sendSoapReq=[Y]",
        "pSelectRequest=[SELECT PRODUCT FROM Z9SRV.INODESTS WHERE NODE='sys1']",
    };
    // The full list is compared, so an extra line, a missing one or a changed order fails as well.
    EXPECT_EQ(lines, expected);
}

// Detail and error lines reach the host through TRC1_Printf, the contract's one line
// operation (the fake records the level of a TRC1_PrintfLevel line; a plain line has 0),
// each only while its own level is on.
TEST_F(CommandTrace, LinesGoThroughTRC1PrintfAtTheirLevel) {
    const struct {
        const char *text;
        // The level that must be on for the line to be written. It is not the level recorded with
        // the line, which is expected to be 0 throughout.
        unsigned level;
    } rows[] = {
        {"cmd line parms:", TRC1_DETAIL},
        {"msn [sys1] is a standard agent", TRC1_DETAIL},
        {"key=[A.B]", TRC1_DETAIL},
        {"ERROR - key name [BAD] isn't qualified", TRC1_ERROR},
    };
    // Each level alone, then both together. The single levels show that neither one brings in the
    // lines of the other.
    for (const unsigned flags : {TRC1_DETAIL, TRC1_ERROR, TRC1_DETAIL | TRC1_ERROR}) {
        SCOPED_TRACE(flags);
        host().reset();
        host().setTraceFlags(flags);
        clearRunState();
        Command cmd;
        // "A.B=1" comes first so that its key line is written before "BAD" ends the scan. One run
        // then produces both detail lines and an error line.
        ASSERT_EQ(cmd.start({"-m", "sys1", "-p", "A.B=1", "BAD"}), 0);
        ASSERT_EQ(cmd.answer(productAnswer("UD")), 6);
        for (const auto &row : rows) {
            SCOPED_TRACE(row.text);
            const auto &lines = host().traceLines;
            const auto found = std::find_if(lines.begin(), lines.end(),
                                            [&](const TraceLine &l) { return l.text == row.text; });
            // Works in both directions: with only TRC1_ERROR on, the "isn't qualified" line must
            // be there and the other three must not.
            ASSERT_EQ(found != lines.end(), (flags & row.level) != 0);
        }
        for (const TraceLine &line : host().traceLines) {
            // Covers every recorded line, not just the four in the table, so a single line written
            // through TRC1_PrintfLevel with a level other than 0 fails here.
            EXPECT_EQ(line.level, 0u) << line.text;
        }
    }
}

// A first call that ends the run writes the argument lines and the four closing lines,
// nothing else: the refusals of 001E, 004E and 002E have no line of their own.
TEST_F(CommandTrace, FirstCallRefusalsWriteOnlyTheArgumentAndClosingLines) {
    struct Row {
        std::vector<std::string> args;
        // With 0 the host denies the user, which gives 002E although the arguments are complete.
        // The other two rows keep 1, so their refusals come from the arguments alone.
        int authorization;
        std::string code;
    } rows[] = {
        {{"-p", "a=b"}, 1, "001E@S"},
        {{"-m", "sys1"}, 1, "004E@S"},
        {{"-m", "sys1", "-p", "a=b"}, 0, "002E@S"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.code);
        host().reset();
        host().authorization = row.authorization;
        Command cmd;
        EXPECT_NE(cmd.start(row.args), 0);
        std::vector<std::string> expected = {"cmd line parms:"};
        for (const std::string &arg : row.args) expected.push_back("   arg = [" + arg + "]");
        // The buffer holds the message code once the run has ended, so the line that otherwise
        // shows a request shows the code. The query type is 0, as no request is pending.
        expected.insert(expected.end(), {"current request=[0]", "processed=[Y]", "sendSoapReq=[N]",
                                         "pSelectRequest=[" + row.code + "]"});
        // Takes the lines of all functions, not only those of configuresystem, so a line written
        // by a helper would fail the test too.
        EXPECT_EQ(host().lines(), expected);
    }
}

// Every secret given on the command line, through a whole run of each kind, with every
// property shape that reaches a trace line: no line shows one in clear.
TEST_F(CommandTrace, NoLineShowsAPasswordLikeValueInClear) {
    // Each token is part of a property value in at least one run below. A new property shape needs
    // its token added here, or nothing looks for it.
    const std::vector<std::string> secrets = {"Sekr1t",   "C0mmun1ty", "Pl41nPw",
                                              "Inst4nce", "T3ssel",    "Qu0te"};
    struct Run {
        const char *label;
        const char *product;
        std::vector<std::string> props;
        // Answers given after the SETCONFIG request. The refusal rows have none, since their run
        // already ends inside toSetconfig.
        std::vector<std::string> answers;
    } runs[] = {
        {"standard agent",
         "KUL",
         {"DB.Password=Sekr1t", "SNMP.snmp_community=C0mmun1ty", "PASSWORD.ENTRY=Pl41nPw",
          "INSTANCE=password_Inst4nce", "A.B=1"},
         {deployAnswer("0")}},
        {"standard agent, deploy error",
         "KUL",
         {"DB.Password=Sekr1t"},
         {deployAnswer("5", "K", "p")}},
        {"jx agent", "jx", {"SNMP.snmp_community=C0mmun1ty"}, {deployAnswer("0")}},
        {"standard refusal", "KUL", {"SNMP.snmp_community=C0mmun1ty", "BAD"}, {}},
        {"Tessel agent",
         "TC",
         {"PG.CONFIG=password_T3ssel", "PG.SCRIPT=snmp_community_T3ssel"},
         {deployAnswer("0")}},
        {"Tessel refusals",
         "TC",
         {"PG.CONFIG=c", "PG.Password=T3ssel", "X.password=T3ssel", "PG.CONFIG=password'Qu0te"},
         {}},
    };
    for (const Run &run : runs) {
        SCOPED_TRACE(run.label);
        host().reset();
        Command cmd;
        int result = toSetconfig(cmd, run.product, run.props);
        for (const std::string &answer : run.answers) {
            // Checks the result of the call before, so that an answer goes only to a run that is
            // still open. The last result is left unchecked, because a deploy error rightly gives
            // a nonzero one.
            ASSERT_EQ(result, 0);
            result = cmd.answer(answer);
        }
        // With no lines recorded at all, the search below would find nothing and pass without
        // proving anything.
        EXPECT_FALSE(host().traceLines.empty());
        for (const std::string &secret : secrets) {
            for (const std::string &line : host().linesHolding(secret)) {
                ADD_FAILURE() << "clear secret " << secret << " in: " << line;
            }
        }
        clearRunState();
    }
}

// The SETCONFIG request may carry a community value in clear (not a "jx" agent): the
// request line is then obscured as a whole.
TEST_F(CommandTrace, RequestLineIsObscuredWhenItHoldsAPasswordLikeText) {
    Command cmd;
    ASSERT_EQ(toSetconfig(cmd, "KUL", {"SNMP.snmp_community=public1"}), 0);
    EXPECT_NE(cmd.buffer().find("public1"), std::string::npos);  // sent as given
    const std::vector<std::string> lines = host().linesOf("configuresystem");
    // The request holds the community text, so the line gives up the whole request, harmless parts
    // included, and does not try to cut out the value.
    EXPECT_TRUE(holds(lines, "pSelectRequest=[***password property obscured***]"));
    // The community entry's "added property" line is not written at all.
    EXPECT_TRUE(host().linesHolding("added property [snmp_community").empty());
}

// Looks for single lines only; their order is checked separately by StandardRequestLinesInOrder.
TEST_F(CommandTrace, StandardRequestLines) {
    Command cmd;
    ASSERT_EQ(toSetconfig(cmd, "KUL", {"INSTANCE=db1", "DB.Password=pw", "A.B=1"}), 0);
    const std::vector<std::string> lines = host().linesOf("setupStandardAgentConfigQuery");
    EXPECT_TRUE(holds(lines, "key=[INSTANCE]"));
    EXPECT_TRUE(holds(lines, "instance name set to [db1]"));
    EXPECT_TRUE(holds(lines, "key=[DB.Password]"));
    EXPECT_TRUE(holds(lines, "key name [Password] is a password field, encrypting value"));
    EXPECT_TRUE(holds(lines, "added property [B=1] to config object"));
    const ReadStream read = readStream(contextOf(cmd.buffer()));
    ASSERT_TRUE(read.ok);
    // The password's line shows the encrypted text, as sent.
    EXPECT_TRUE(
        holds(lines, "added property [Password=" + read.entries[0].value + "] to config object"));
}

// An unknown key and a missing value are told apart. PG.X=1 is split, gets its key and value line
// and is then called invalid, while "PG.SCRIPT=" is called malformed and gets no such line. The
// second error also shows that the scan goes on after the first refusal.
TEST_F(CommandTrace, TesselRequestLines) {
    Command cmd;
    EXPECT_EQ(toSetconfig(cmd, "TC", {"PG.CONFIG=c", "PG.X=1", "PG.SCRIPT="}), 6);
    const std::vector<std::string> lines = host().linesOf("setupTesselAgentConfigQuery");
    const std::vector<std::string> expected = {
        "processing parameter [PG.CONFIG=c]",      "key=[PG.CONFIG] value=[c]",
        "processing parameter [PG.X=1]",           "key=[PG.X] value=[1]",
        "ERROR - invalid parameter [PG.X]",        "processing parameter [PG.SCRIPT=]",
        "ERROR - malformed parameter [PG.SCRIPT]",
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(CommandTrace, LevelsSelectTheLines) {
    struct Row {
        unsigned flags;
        // Which of the three kinds must appear. Events follow TRC1_FLOW alone, so neither detail
        // nor error brings them in.
        bool detail, error, events;
    } rows[] = {
        {0u, false, false, false},
        {TRC1_FLOW, false, false, true},
        {TRC1_DETAIL, true, false, false},
        {TRC1_ERROR, false, true, false},
        {TRC1_DETAIL | TRC1_ERROR | TRC1_FLOW, true, true, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.flags);
        host().reset();
        host().setTraceFlags(row.flags);
        Command cmd;
        // A product answer of "ZN" ends the run with an error line, so this short run offers a
        // detail line, an error line and events to select from.
        EXPECT_EQ(toSetconfig(cmd, "ZN", {"A.B=1"}), 9);
        EXPECT_EQ(holds(host().lines(), "cmd line parms:"), row.detail);
        EXPECT_EQ(holds(host().lines(), "msn [sys1] is a VDX (cannot be configured)"), row.error);
        EXPECT_EQ(!host().traceEvents.empty(), row.events);
        if (row.events) {
            const std::vector<TraceEvent> events = host().eventsOf("configuresystem");
            // Each call gives one entry and one exit, hence 2 x 2. The size is asserted because
            // the four events are indexed next.
            ASSERT_EQ(events.size(), 4u);  // two calls
            EXPECT_EQ(events[0].kind, 0);
            EXPECT_EQ(events[1].kind, 1);
            EXPECT_EQ(events[1].result, 0);
            EXPECT_EQ(events[2].kind, 0);
            EXPECT_EQ(events[3].kind, 1);
            // The event carries the value the call returned, the same 9 that toSetconfig gave back
            // above.
            EXPECT_EQ(events[3].result, 9);
        }
        clearRunState();
    }
}

// The fourth line belongs to return value 19. A value of 5 gives the first three only, as the
// "controller error" row of AnswerHandlerLinesInOrder shows.
TEST_F(CommandTrace, DeployErrorLines) {
    Command cmd;
    ASSERT_EQ(toSetconfig(cmd, "KUL", {"A.B=1"}), 0);
    EXPECT_EQ(cmd.answer(deployAnswer("19", "KDY1", "a,b")), 9);
    const std::vector<std::string> lines = host().linesOf("processConfigAgentQueryResponse");
    EXPECT_TRUE(holds(lines, "QARDPLY error code = [19]"));
    EXPECT_TRUE(holds(lines, "QARDPLY msg id = [KDY1]"));
    EXPECT_TRUE(holds(lines, "QARDPLY msg parms = [a,b]"));
    EXPECT_TRUE(holds(lines, "OS Agent that manages [a,b] is not running"));
}

// The events of a call as "function:entry", "function:exit=result" or "function:exit".
std::vector<std::string> eventTexts() {
    std::vector<std::string> texts;
    for (const TraceEvent &e : host().traceEvents) {
        // Kind 0 is an entry, kind 1 an exit with a result, and the rest an exit without one. An
        // event of kind 1 with result 9 from configuresystem becomes "configuresystem:exit=9".
        texts.push_back(e.function + (e.kind == 0   ? ":entry"
                                      : e.kind == 1 ? ":exit=" + std::to_string(e.result)
                                                    : ":exit"));
    }
    return texts;
}

// A whole standard run, call by call: every line of the command entry in its order (the
// step's own lines, then the four closing lines), and every event with its result.
TEST_F(CommandTrace, RunLinesAndEventsInOrder) {
    Command cmd;
    ASSERT_EQ(cmd.start({"-m", "sys1", "-p", "A.B=1"}), 0);
    EXPECT_EQ(eventTexts(),
              (std::vector<std::string>{"configuresystem:entry", "initAgentInfoStruct:entry",
                                        "initAgentInfoStruct:exit", "configuresystem:exit=0"}));

    // Drops the events of the first call, so that the lists below hold the second call alone. The
    // run itself must survive the reset, or the answer would have no run to continue.
    host().reset();
    ASSERT_EQ(cmd.answer(productAnswer("KUL")), 0);
    const std::string request = cmd.buffer();
    EXPECT_EQ(host().linesOf("configuresystem"),
              (std::vector<std::string>{"msn [sys1] is a standard agent", "current request=[13]",
                                        "processed=[N]", "sendSoapReq=[Y]",
                                        "pSelectRequest=[" + request + "]"}));
    // The message is displayed only after setupStandardAgentConfigQuery has returned 0. A refused
    // property therefore shows no message, since the run ends before this step.
    EXPECT_EQ(eventTexts(), (std::vector<std::string>{
                                "configuresystem:entry",
                                "processGetManagedSystemInfoQueryResponse:entry",
                                "deleteValuesArray:entry",
                                "deleteValuesArray:exit=0",
                                "processGetManagedSystemInfoQueryResponse:exit=0",
                                "setupStandardAgentConfigQuery:entry",
                                "setupStandardAgentConfigQuery:exit=0",
                                "displayOneParamMessage:entry",
                                "displayOneParamMessage:exit",
                                "configuresystem:exit=0",
                            }));

    host().reset();
    const std::string answer = deployAnswer("0");
    ASSERT_EQ(cmd.answer(answer), 0);
    // The last call closes the run: the query type is back at 0, nothing more is to be sent, and
    // the buffer carries the success code with the system name as its parameter.
    EXPECT_EQ(host().linesOf("configuresystem"),
              (std::vector<std::string>{"current request=[0]", "processed=[Y]", "sendSoapReq=[N]",
                                        "pSelectRequest=[008I@S@1@sys1]"}));
    EXPECT_EQ(host().linesOf("processConfigAgentQueryResponse"),
              (std::vector<std::string>{"CONFIG_AGENT QUERY RESPONSE = [" + answer + "]",
                                        "QARDPLY reports configuration successful"}));
    EXPECT_EQ(eventTexts(), (std::vector<std::string>{
                                "configuresystem:entry",
                                "processConfigAgentQueryResponse:entry",
                                "deleteValuesArray:entry",
                                "deleteValuesArray:exit=0",
                                "processConfigAgentQueryResponse:exit=0",
                                "configuresystem:exit=0",
                            }));
}

// The answer handlers' lines, in their order, for each outcome.
TEST_F(CommandTrace, AnswerHandlerLinesInOrder) {
    struct Row {
        const char *label;
        bool deploy;  // the deploy answer, else the product lookup
        std::string response;
        // May be empty: for two deploy rows the handler writes nothing beyond the response line,
        // yet the call still fails.
        std::vector<std::string> lines;  // after the response line
    } rows[] = {
        {"lookup without rows",
         false,
         soapRows({"PRODUCT"}, {}),
         {"parseSoapResponseIntoArray returned 0 rows"}},
        {"unreadable lookup",
         false,
         "<<",
         {"parseSoapResponseIntoArray failed, retCode = [2]",
          "managed system name [sys1] is probably invalid."}},
        {"OS agent down",
         true,
         deployAnswer("19", "KDY1", "a,b"),
         {"QARDPLY error code = [19]", "QARDPLY msg id = [KDY1]", "QARDPLY msg parms = [a,b]",
          "OS Agent that manages [a,b] is not running"}},
        {"controller error",
         true,
         deployAnswer("5", "KDY2", "x"),
         {"QARDPLY error code = [5]", "QARDPLY msg id = [KDY2]", "QARDPLY msg parms = [x]"}},
        {"no deploy row",
         true,
         soapRows({"RETVAL"}, {}),
         {"parseSoapResponseIntoArray returned 0 rows"}},
        {"two deploy rows",
         true,
         soapRows({"RETVAL", "RETMSGID", "RETMSGPARM"}, {{"0", "", ""}, {"0", "", ""}}),
         {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        host().reset();
        Command cmd;
        // A deploy answer makes sense only once the SETCONFIG request is out, so those rows go
        // through the product lookup first. The lookup rows stop after the first call, whose
        // answer is the one under test.
        if (row.deploy) {
            ASSERT_EQ(toSetconfig(cmd, "KUL", {"A.B=1"}), 0);
        } else {
            ASSERT_EQ(cmd.start({"-m", "sys1", "-p", "A.B=1"}), 0);
        }
        // Removes the lines of the calls that led here and leaves everything else the host holds
        // as it is, unlike a full reset.
        host().traceLines.clear();
        // The outcomes give different nonzero results, and this test is about their lines, so it
        // asks only that the call fails.
        EXPECT_NE(cmd.answer(row.response), 0);
        const char *handler = row.deploy ? "processConfigAgentQueryResponse"
                                         : "processGetManagedSystemInfoQueryResponse";
        // The handler traces the answer as received before it judges it, so even the unreadable
        // "<<" appears in full on the first line.
        std::vector<std::string> expected = {(row.deploy
                                                  ? "CONFIG_AGENT QUERY RESPONSE = ["
                                                  : "GET_MANAGED_SYSTEM_INFO QUERY RESPONSE = [") +
                                             row.response + "]"};
        expected.insert(expected.end(), row.lines.begin(), row.lines.end());
        EXPECT_EQ(host().linesOf(handler), expected);
        clearRunState();
    }
}

// The standard scan's lines in their order: per property its key line and its own lines,
// then one line per entry added (the password's with its encrypted text).
TEST_F(CommandTrace, StandardRequestLinesInOrder) {
    Command cmd;
    ASSERT_EQ(toSetconfig(cmd, "KUL", {"INSTANCE=db1", "DB.Password=pw", "A.B=1"}), 0);
    const ReadStream read = readStream(contextOf(cmd.buffer()));
    ASSERT_TRUE(read.ok);
    // Three properties give two entries, because INSTANCE is not one. The check also keeps
    // entries[0] below within range.
    ASSERT_EQ(read.entries.size(), 2u);
    EXPECT_EQ(host().linesOf("setupStandardAgentConfigQuery"),
              (std::vector<std::string>{
                  "key=[INSTANCE]",
                  "instance name set to [db1]",
                  "key=[DB.Password]",
                  "key name [Password] is a password field, encrypting value",
                  "key=[A.B]",
                  "added property [Password=" + read.entries[0].value + "] to config object",
                  "added property [B=1] to config object",
              }));
}

}  // namespace
}  // namespace zcltest
