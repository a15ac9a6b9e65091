// No trace line shows a password-like value in clear, on any path of a run: every way a
// run can end, with password-like properties of every shape on its command line, at all
// trace levels. The lines are scanned as the fake host records them and as the real
// trace facility writes them with ZCL_TRACE=all.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "command_support.h"
#include "zclhostext.h"
#include "zclresponse.h"

namespace zcltest {
namespace {

// One token per password-like property; none may reach a trace line. Each holds a '_',
// which the encrypted texts (base64) never do, so a token cannot turn up in one by chance.
const std::vector<std::string> kSecrets = {"Sekr1t_", "C0mmun1ty_", "Pl41nPw_", "Inst4nce_",
                                           "Cmty2_",  "T3ssel_",    "Qu0te_",   "Hug3_"};

// A standard agent's properties: a password field (encrypted), a community entry on an
// agent that is not "jx" (sent in clear), a password section, a password-like instance
// name and entry name, and an ordinary property last.
const std::vector<std::string> kStandard = {
    "DB.Password=Sekr1t_",         "SNMP.snmp_community=C0mmun1ty_", "PASSWORD.ENTRY=Pl41nPw_",
    "INSTANCE=password_Inst4nce_", "X.my_snmp_community=Cmty2_",     "A.B=1"};
const std::vector<std::string> kTessel = {"PG.CONFIG=password_T3ssel_",
                                          "PG.SCRIPT=snmp_community_T3ssel_"};

std::vector<std::string> concat(std::vector<std::string> head,
                                const std::vector<std::string> &tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

std::vector<std::string> run(const std::vector<std::string> &props) {
    return concat({"-m", "sys1", "-f", "-p"}, props);
}

const std::string kHuge(ZCL_REQUEST_BUFFER_SIZE, 'h');

// The first call, then the answers in order, each after a call that asked for one. The
// SETCONFIG request is confirmed before it goes, as the tool does (-f answers).
void drive(Command &cmd, const std::vector<std::string> &args,
           const std::vector<std::pair<std::string, int>> &answers = {}) {
    int result = cmd.start(args);
    for (const auto &answer : answers) {
        if (result != 0 || cmd.processed == 'Y') return;
        if (m_currentQueryType == 13) {
            EXPECT_EQ(confirmRequestExecution(), 1);
        }
        result = cmd.answer(answer.first, answer.second);
    }
}

std::pair<std::string, int> ok(const std::string &response) { return {response, 0}; }

class TraceSecrets : public HostTest {
protected:
    void TearDown() override {
        unsetenv("ZCL_TRACE");
        unsetenv("ZCL_TRACE_FILE");
        TRC1_Reload();
        if (!dir_.empty()) {
            unlink(file_.c_str());
            rmdir(dir_.c_str());
        }
        HostTest::TearDown();
    }
    // Sends the trace to a fresh file through the real facility, all levels on.
    void traceToFile() {
        char pattern[] = "/tmp/zcl-trace-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        file_ = dir_ + "/trace.log";
        setenv("ZCL_TRACE", "all", 1);
        setenv("ZCL_TRACE_FILE", file_.c_str(), 1);
        TRC1_Reload();
    }
    std::string fileText() const {
        std::ifstream in(file_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string dir_, file_;
};

TEST_F(TraceSecrets, NoPathShowsAPasswordLikeValueInClear) {
    struct Path {
        const char *label;
        std::function<void(Command &)> drive;
    } paths[] = {
        // First call.
        {"001E",
         [](Command &c) {
             drive(c, concat({"-f", "-p"}, kStandard));
         }},
        {"010E",
         [](Command &c) {
             drive(c, concat({"-m", "a'b", "-p"}, kStandard));
         }},
        {"004E",
         [](Command &c) {
             drive(c, concat({"-m", "sys1"}, kStandard));
         }},
        {"002E",
         [](Command &c) {
             host().authorization = 0;
             drive(c, run(kStandard));
         }},
        // Failed requests.
        {"014E at the second call",
         [](Command &c) {
             drive(c, run(kStandard), {{productAnswer("KUL"), 0x7C4C804E}});
         }},
        {"099E at the second call",
         [](Command &c) {
             drive(c, run(kStandard), {{productAnswer("KUL"), -1}});
         }},
        {"status at the third call",
         [](Command &c) {
             drive(c, run(kStandard), {ok(productAnswer("KUL")), {deployAnswer("0"), 7}});
         }},
        // Product lookup answers.
        {"management server",
         [](Command &c) { drive(c, run(kStandard), {ok(productAnswer("ZN"))}); }},
        {"OS agent", [](Command &c) { drive(c, run(kStandard), {ok(productAnswer("RD"))}); }},
        {"no rows", [](Command &c) { drive(c, run(kStandard), {ok(soapRows({"PRODUCT"}, {}))}); }},
        {"unparsable lookup", [](Command &c) { drive(c, run(kStandard), {ok("<<")}); }},
        {"long product",
         [](Command &c) { drive(c, run(kStandard), {ok(productAnswer(std::string(33, 'K')))}); }},
        // Standard agent.
        {"applied",
         [](Command &c) {
             drive(c, run(kStandard), {ok(productAnswer("KUL")), ok(deployAnswer("0"))});
         }},
        {"jx agent, community encrypted",
         [](Command &c) {
             drive(c, run({"SNMP.snmp_community=C0mmun1ty_", "DB.Password=Sekr1t_"}),
                   {ok(productAnswer("jx")), ok(deployAnswer("0"))});
         }},
        {"OS agent not running",
         [](Command &c) {
             drive(c, run(kStandard),
                   {ok(productAnswer("KUL")), ok(deployAnswer("19", "KDY1", "sys1"))});
         }},
        {"controller error",
         [](Command &c) {
             drive(c, run(kStandard),
                   {ok(productAnswer("KUL")), ok(deployAnswer("5", "KDY2", "a,b"))});
         }},
        {"two deploy rows",
         [](Command &c) {
             drive(c, run(kStandard),
                   {ok(productAnswer("KUL")), ok(soapRows({"RETVAL", "RETMSGID", "RETMSGPARM"},
                                                          {{"0", "", ""}, {"0", "", ""}}))});
         }},
        {"unparsable deploy answer",
         [](Command &c) {
             drive(c, run(kStandard), {ok(productAnswer("KUL")), ok("<<")});
         }},
        {"015E after the secrets",
         [](Command &c) { drive(c, run(concat(kStandard, {"BAD"})), {ok(productAnswer("KUL"))}); }},
        {"019E after the secrets",
         [](Command &c) {
             drive(c, run(concat(kStandard, {"INSTANCE"})), {ok(productAnswer("KUL"))});
         }},
        {"018E after the secrets",
         [](Command &c) { drive(c, run(concat(kStandard, {"=="})), {ok(productAnswer("KUL"))}); }},
        {"encryption service failure",
         [](Command &c) {
             host().encryptAnswers.push_back({CRY_ERR_NO_KEY, ""});
             drive(c, run(kStandard), {ok(productAnswer("KUL"))});
         }},
        {"createInstance throws",
         [](Command &c) {
             host().failCreateInstance = true;
             drive(c, run(kStandard), {ok(productAnswer("KUL"))});
         }},
        {"writeStream fails",
         [](Command &c) {
             host().failWriteStream = true;
             drive(c, run(kStandard), {ok(productAnswer("KUL"))});
         }},
        {"request over the buffer",
         [](Command &c) {
             drive(c, run(concat(kStandard, {"DB.Password=Hug3_" + kHuge})),
                   {ok(productAnswer("KUL"))});
         }},
        // Tessel agent.
        {"Tessel applied",
         [](Command &c) {
             drive(c, run(kTessel), {ok(productAnswer("TC")), ok(deployAnswer("0"))});
         }},
        {"Tessel refusals",
         [](Command &c) {
             drive(c,
                   run({"PG.CONFIG=c", "PG.Password=T3ssel_", "X.password=T3ssel_",
                        "PG.CONFIG=password'Qu0te_", "PG.CONFIG=password&apos;Qu0te_",
                        "DB.Password=T3ssel_=Qu0te_"}),
                   {ok(productAnswer("PG"))});
         }},
        {"Tessel 011E",
         [](Command &c) {
             drive(c, run({"PG.SCRIPT=snmp_community_T3ssel_"}), {ok(productAnswer("PG"))});
         }},
        {"Tessel 012E",
         [](Command &c) {
             drive(c, run({"PG.CONFIG=password_T3ssel_", "PG.RESTART=x"}),
                   {ok(productAnswer("PG"))});
         }},
        {"Tessel over the buffer",
         [](Command &c) {
             drive(c, run({"PG.CONFIG=password_Hug3_" + kHuge}), {ok(productAnswer("PG"))});
         }},
        // Outside a run.
        {"continuation without a run", [](Command &c) { c.call("<x/>", 0, 1); }},
    };

    traceToFile();
    for (const Path &path : paths) {
        SCOPED_TRACE(path.label);
        host().reset();
        host().forwardTrace = true;
        {
            Command cmd;
            path.drive(cmd);
            EXPECT_EQ(cmd.processed, 'Y');  // every path ends its run
        }
        EXPECT_FALSE(host().traceLines.empty());
        EXPECT_FALSE(host().traceEvents.empty());
        for (const std::string &secret : kSecrets) {
            for (const std::string &line : host().linesHolding(secret))
                ADD_FAILURE() << "clear " << secret << " in: " << line.substr(0, 200);
        }
        clearRunState();
    }

    const std::string text = fileText();
    EXPECT_NE(text.find("FLOW  configuresystem qarcliconfiguresystem.cpp"), std::string::npos);
    EXPECT_NE(text.find("confirmRequestExecution"), std::string::npos);
    EXPECT_NE(text.find("cmd line parms:"), std::string::npos);
    EXPECT_NE(text.find("***password property obscured***"), std::string::npos);
    for (const std::string &secret : kSecrets) {
        const std::size_t at = text.find(secret);
        EXPECT_EQ(at, std::string::npos)
            << "clear " << secret << " in the trace file near: "
            << text.substr(at == std::string::npos ? 0 : (at > 100 ? at - 100 : 0), 200);
    }
}

}  // namespace
}  // namespace zcltest
