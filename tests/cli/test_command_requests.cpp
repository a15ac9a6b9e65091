// The two SETCONFIG requests: property scans, refusals, password encryption, the exact
// request texts, the buffer bound and message code shortening.
#include <cstring>
#include <string>
#include <vector>

#include "command_support.h"

namespace zcltest {
namespace {

// Checks how SETCONFIG requests are composed from command-line properties, for standard agents and
// for Tessel agents. Most tests go through toSetconfig, which leads a run up to the request;
// others call cmd.start and then one of the two setup functions directly, so that result, buffer
// and flag can be seen before the cycle reacts. Result 0 leaves a request in the buffer and query
// type 13, 6 stands for a refused property, and 8 for a request that was not composed. Run state
// lives in globals outside Command, so table loops reset the host before each row and call
// clearRunState after it.
class StandardRequest : public HostTest {};
class TesselRequest : public HostTest {};
class RequestBounds : public HostTest {};

// An accepted standard-agent entry: `encrypted` when its stream value is the service's
// encryption of `value`.
struct Expected {
    // Holds the value as typed, also for encrypted entries: the test decrypts what was sent before
    // it compares.
    StreamEntry entry;
    // These flags are also counted. Their number must equal the calls to the encryption service,
    // so a false flag on PASSWORD.ENTRY=v also proves that the service was not asked.
    bool encrypted;
};

// The checks go from the outside in: the text around the stream, then the instance name and the
// number of entries, then the entries one by one in property order. For "SEC.ENTRY==x" the run of
// '=' ends the key, so the entry read back is SEC, ENTRY, x.
TEST_F(StandardRequest, AcceptedProperties) {
    struct Row {
        const char *label;
        // Matters for the community rows: snmp_community is encrypted for "jx" in either case and
        // sent as given for "KUL".
        const char *product;
        std::vector<std::string> props;
        std::string instance;
        // An INSTANCE property sets the instance name and adds no entry, so {"INSTANCE=a",
        // "A.B=1", "Instance=b"} expects one entry and instance "b". INSTANCE.X=v has a second key
        // piece and is an ordinary entry.
        std::vector<Expected> entries;
    } rows[] = {
        {"plain", "KUL", {"A.B=1"}, "", {{{"A", "B", "1"}, false}}},
        {"instance any case", "KUL", {"instance=db1", "A.B=1"}, "db1", {{{"A", "B", "1"}, false}}},
        {"second instance wins",
         "KUL",
         {"INSTANCE=a", "A.B=1", "Instance=b"},
         "b",
         {{{"A", "B", "1"}, false}}},
        {"only instance", "KUL", {"INSTANCE=x"}, "x", {}},
        {"INSTANCE.X is a key", "KUL", {"INSTANCE.X=v"}, "", {{{"INSTANCE", "X", "v"}, false}}},
        {"no value", "KUL", {"SEC.ENTRY"}, "", {{{"SEC", "ENTRY", ""}, false}}},
        {"empty value", "KUL", {"SEC.ENTRY="}, "", {{{"SEC", "ENTRY", ""}, false}}},
        // The value is the whole text after the run of '=' that ends the key.
        {"value kept whole", "KUL", {"SEC.ENTRY=a=b"}, "", {{{"SEC", "ENTRY", "a=b"}, false}}},
        {"value ends with =", "KUL", {"SEC.ENTRY=x="}, "", {{{"SEC", "ENTRY", "x="}, false}}},
        {"base64 padding", "KUL", {"K.Data=YWI="}, "", {{{"K", "Data", "YWI="}, false}}},
        {"options value", "KUL", {"DB.Opts=k=v;a==b"}, "", {{{"DB", "Opts", "k=v;a==b"}, false}}},
        {"password kept whole",
         "KUL",
         {"DB.Password=ab=cd"},
         "",
         {{{"DB", "Password", "ab=cd"}, true}}},
        {"instance kept whole",
         "KUL",
         {"INSTANCE=a=b", "A.B=1"},
         "a=b",
         {{{"A", "B", "1"}, false}}},
        {"run of =", "KUL", {"SEC.ENTRY==x"}, "", {{{"SEC", "ENTRY", "x"}, false}}},
        {"leading =", "KUL", {"=SEC.ENTRY=x"}, "", {{{"SEC", "ENTRY", "x"}, false}}},
        {"trailing dot: two pieces", "KUL", {"SEC.ENTRY.=v"}, "", {{{"SEC", "ENTRY", "v"}, false}}},
        {"run of dots", "KUL", {"..SEC..ENTRY=v"}, "", {{{"SEC", "ENTRY", "v"}, false}}},
        {"quote in value", "KUL", {"A.B=it's"}, "", {{{"A", "B", "it's"}, false}}},
        {"same section twice",
         "KUL",
         {"S.A=1", "S.B=2"},
         "",
         {{{"S", "A", "1"}, false}, {{"S", "B", "2"}, false}}},
        {"password entry", "KUL", {"SEC.MyPassword=v"}, "", {{{"SEC", "MyPassword", "v"}, true}}},
        {"PASSWORD_OLD", "KUL", {"SEC.PASSWORD_OLD=v"}, "", {{{"SEC", "PASSWORD_OLD", "v"}, true}}},
        {"password section only",
         "KUL",
         {"PASSWORD.ENTRY=v"},
         "",
         {{{"PASSWORD", "ENTRY", "v"}, false}}},
        {"password without value", "KUL", {"SEC.Password"}, "", {{{"SEC", "Password", ""}, false}}},
        {"community on other product",
         "KUL",
         {"SEC.snmp_community=v"},
         "",
         {{{"SEC", "snmp_community", "v"}, false}}},
        {"community on jx",
         "jx",
         {"SEC.snmp_community=v"},
         "",
         {{{"SEC", "snmp_community", "v"}, true}}},
        {"community any case on JX",
         "JX",
         {"SEC.SNMP_COMMUNITY=v"},
         "",
         {{{"SEC", "SNMP_COMMUNITY", "v"}, true}}},
        {"community is the whole entry",
         "jx",
         {"SEC.my_snmp_community=v"},
         "",
         {{{"SEC", "my_snmp_community", "v"}, false}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // The count of encryption calls below is per row, so calls recorded for an earlier row
        // must be gone.
        host().reset();
        Command cmd;
        ASSERT_EQ(toSetconfig(cmd, row.product, row.props), 0);
        EXPECT_EQ(cmd.sendSoapReq, 'Y');
        EXPECT_EQ(m_currentQueryType, 13);
        EXPECT_EQ(m_paramListIndex, m_paramCount);
        const std::string request = cmd.buffer();
        const std::string stream = contextOf(request);
        // The expected text is built around the stream just cut out of this same request, so this
        // proves only what surrounds the stream. The stream's own content is checked further down.
        EXPECT_EQ(request, standardRequest("sys1", stream));
        // This holds for the value "it's" too. That row still reads back with its quote, so the
        // stream has to carry the quote in another form.
        EXPECT_EQ(stream.find('\''), std::string::npos);
        std::size_t encryptions = 0;
        for (const Expected &e : row.entries) encryptions += e.encrypted ? 1 : 0;
        EXPECT_EQ(host().cryCalls.size(), encryptions);
        const ReadStream read = readStream(stream);
        ASSERT_TRUE(read.ok) << stream;
        EXPECT_EQ(read.instance, row.instance);
        // Has to stop the test on a mismatch, since the loop below indexes read.entries by the
        // row's own count.
        ASSERT_EQ(read.entries.size(), row.entries.size());
        std::vector<StreamEntry> plain;
        for (std::size_t i = 0; i < row.entries.size(); ++i) {
            const Expected &e = row.entries[i];
            StreamEntry got = read.entries[i];
            if (e.encrypted) {
                // Without this check a value sent in clear could go unnoticed if decrypting
                // happened to leave it unchanged.
                EXPECT_NE(got.value, e.entry.value);
                got.value = decrypted(got.value);
            }
            EXPECT_EQ(got, e.entry);
            plain.push_back(e.entry);
        }
        // Without encrypted values the stream is exactly the writer's.
        if (encryptions == 0) {
            // Possible only without encryption, because the encrypted text is not known
            // beforehand. Rows with a password rely on the entry comparison above instead.
            EXPECT_EQ(stream, expectedStream(row.instance, plain));
        }
        clearRunState();
    }
}

// Both scans on their own (the first call done): each refusal leaves its code, raises no
// flag and keeps the query type. The standard scan stops at the first refusal and its
// cursor stands behind it; the Tessel scan examines every property and names the last.
TEST_F(StandardRequest, RefusedProperties) {
    // A real cursor is not negative, so -1 cannot be mistaken for a position.
    const int kAll = -1;  // the cursor at m_paramCount
    struct Row {
        const char *label;
        bool tessel;
        std::vector<std::string> props;
        std::string code;
        // Counts properties from the first one and stands one past the refused one: with "A.B=1",
        // "BAD", "C.D=2" the scan ends at 2 of 3.
        int cursor;  // m_paramListIndex after the call
    } rows[] = {
        {"empty text", false, {""}, "018E@S@1@", 1},
        {"lone =", false, {"="}, "018E@S@1@=", 1},
        {"run of =", false, {"==="}, "018E@S@1@===", 1},
        {"INSTANCE without =", false, {"INSTANCE"}, "019E@S", 1},
        {"INSTANCE=", false, {"INSTANCE="}, "019E@S", 1},
        {"unqualified", false, {"ENTRY=v"}, "015E@S@1@ENTRY", 1},
        {"dot without entry", false, {"A.=v"}, "015E@S@1@A", 1},
        {"leading dots", false, {"..A=v"}, "015E@S@1@..A", 1},
        {"only dots", false, {"..=v"}, "015E@S@1@..", 1},
        // The scan stops at the first refusal: C.D=2 is never examined.
        {"stops at the first", false, {"A.B=1", "BAD", "C.D=2"}, "015E@S@1@BAD", 2},
        {"first refusal is kept", false, {"BAD", "="}, "015E@S@1@BAD", 1},
        // A key is never cut: more than two pieces is malformed.
        {"three key pieces", false, {"DB.conn.timeout=5"}, "018E@S@1@DB.conn.timeout=5", 1},
        {"four key pieces", false, {"A.B.C.D"}, "018E@S@1@A.B.C.D", 1},
        {"three pieces, runs of dots", false, {"A..B..C=v"}, "018E@S@1@A..B..C=v", 1},
        {"three pieces stop the scan", false, {"A.B=1", "A.B.C=2", "BAD"}, "018E@S@1@A.B.C=2", 2},
        {"Tessel: lower-case y", true, {"PG.CONFIG=c", "PG.RESTART=y"}, "012E@S", kAll},
        {"Tessel: YES", true, {"PG.CONFIG=c", "PG.RESTART=YES"}, "012E@S", kAll},
        {"Tessel: key in lower case", true, {"pg.config=c"}, "013E@S@1@pg.config", kAll},
        {"Tessel: no value", true, {"PG.CONFIG="}, "013E@S@1@PG.CONFIG", kAll},
        {"Tessel: no =", true, {"PG.CONFIG"}, "013E@S@1@PG.CONFIG", kAll},
        {"Tessel: no key", true, {"==="}, "013E@S@1@===", kAll},
        {"Tessel: quote: whole text", true, {"PG.CONFIG=it's"}, "013E@S@1@PG.CONFIG=it's", kAll},
        {"Tessel: quote as a reference",
         true,
         {"PG.CONFIG=it&#39;s"},
         "013E@S@1@PG.CONFIG=it&#39;s",
         kAll},
        // Every property is examined; the last refused one is named.
        {"Tessel: last refusal named", true, {"FOO=1", "PG.CONFIG=c", "BAR"}, "013E@S@1@BAR", kAll},
        // The restart flag is examined only when the configuration value is there.
        {"Tessel: no config", true, {"PG.RESTART=maybe"}, "011E@S", kAll},
        {"Tessel: script only", true, {"PG.SCRIPT=s"}, "011E@S", kAll},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        host().reset();
        Command cmd;
        std::vector<std::string> args = {"-m", "sys1", "-p"};
        args.insert(args.end(), row.props.begin(), row.props.end());
        ASSERT_EQ(cmd.start(args), 0);
        // A successful first call leaves the flag at 'Y'. It is lowered here so that the 'N'
        // expected below shows that the refusal did not raise it.
        cmd.sendSoapReq = 'N';
        // The row picks the function directly; no product lookup is answered here. That is why the
        // query type can be expected to stay at 1, the value left by the first call.
        EXPECT_EQ(row.tessel ? setupTesselAgentConfigQuery(cmd.slot(), &cmd.sendSoapReq)
                             : setupStandardAgentConfigQuery(cmd.slot(), &cmd.sendSoapReq),
                  6);
        EXPECT_EQ(cmd.buffer(), row.code);
        EXPECT_EQ(cmd.sendSoapReq, 'N');
        EXPECT_EQ(m_currentQueryType, 1);  // unchanged
        EXPECT_EQ(m_paramListIndex, row.cursor == kAll ? m_paramCount : row.cursor);
        clearRunState();
    }
}

// Here the refusal happens while the command handles the product answer. The scan's result 6 comes
// back from the command unchanged, and the code written by the scan is what the ended run leaves
// in the buffer.
TEST_F(StandardRequest, RefusalThroughTheCycleEndsTheRun) {
    Command cmd;
    EXPECT_EQ(toSetconfig(cmd, "KUL", {"A.B=1", "BAD", "C.D=2"}), 6);
    expectRunEnded(cmd, "015E@S@1@BAD");
    EXPECT_TRUE(host().displayMsgCalls.empty());  // no 014I
}

TEST_F(StandardRequest, EncryptionIsAskedWithTheDefaultSelectors) {
    Command cmd;
    ASSERT_EQ(toSetconfig(cmd, "KUL", {"DB.Password=pw"}), 0);
    // Guards the index on the next line: without a recorded call, cryCalls[0] would not exist.
    ASSERT_EQ(host().cryCalls.size(), 1u);
    const CryCall &call = host().cryCalls[0];
    EXPECT_EQ(call.operation, "encrypt");
    EXPECT_EQ(call.input, "pw");
    // The length leaves out the terminator, 2 for "pw", although the text handed over is also
    // NUL-terminated.
    EXPECT_EQ(call.inputLength, 2);
    EXPECT_TRUE(call.inputNulTerminated);
    EXPECT_EQ(call.selector1, "default");
    EXPECT_EQ(call.selector2, "default");
    // One release for one encryption. A count of 0 would mean the result was kept, 2 that it was
    // released twice.
    EXPECT_EQ(host().cryFrees, 1);
}

// No stream and no encryption are involved here, so the whole request can be compared as text. The
// order of the properties does not matter, a repeated key takes its last value, and restart is "N"
// unless PG.RESTART says otherwise.
TEST_F(TesselRequest, AcceptedProperties) {
    struct Row {
        const char *label;
        std::vector<std::string> props;
        std::string config, script, restart;
    } rows[] = {
        {"config only", {"PG.CONFIG=c"}, "c", "", "N"},
        {"all three", {"PG.CONFIG=c", "PG.SCRIPT=s", "PG.RESTART=Y"}, "c", "s", "Y"},
        {"any order", {"PG.RESTART=N", "PG.SCRIPT=s", "PG.CONFIG=c"}, "c", "s", "N"},
        {"second config wins", {"PG.CONFIG=a", "PG.CONFIG=b"}, "b", "", "N"},
        {"value kept whole", {"PG.CONFIG=a=b"}, "a=b", "", "N"},
        {"run of = ends the key", {"PG.CONFIG==x", "PG.SCRIPT=s=="}, "x", "s==", "N"},
        {"restart N", {"PG.CONFIG=c", "PG.RESTART=N"}, "c", "", "N"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        host().reset();
        Command cmd;
        ASSERT_EQ(toSetconfig(cmd, "PG", row.props), 0);
        EXPECT_EQ(cmd.buffer(), tesselRequest("sys1", row.config, row.script, row.restart));
        EXPECT_EQ(cmd.sendSoapReq, 'Y');
        EXPECT_EQ(m_currentQueryType, 13);
        EXPECT_EQ(m_paramListIndex, m_paramCount);
        clearRunState();
    }
}

// Called on their own with a record whose name holds a quote, neither request is composed.
TEST_F(RequestBounds, SetconfigIsNotComposedForANameWithAQuote) {
    for (const bool tessel : {false, true}) {
        SCOPED_TRACE(tessel ? "Tessel" : "standard");
        host().reset();
        Command cmd;
        ASSERT_EQ(cmd.start({"-m", "sys1", "-p", "PG.CONFIG=c"}), 0);
        // The name is put into the record after the first call because that call refuses a quote
        // in -m. It is written as the reference &apos;, so a check that looks only for the bare
        // character would let it through.
        std::strcpy(m_currentAgentInfo->managedSystemName, "sy&apos;s1");
        cmd.sendSoapReq = 'N';
        // Result 8 and not 6: the property is acceptable, and it is the request itself that cannot
        // be built.
        EXPECT_EQ(tessel ? setupTesselAgentConfigQuery(cmd.slot(), &cmd.sendSoapReq)
                         : setupStandardAgentConfigQuery(cmd.slot(), &cmd.sendSoapReq),
                  8);
        EXPECT_EQ(cmd.buffer(), "099E@S");
        EXPECT_EQ(cmd.sendSoapReq, 'N');
        EXPECT_EQ(m_currentQueryType, 1);
        EXPECT_EQ(host().linesHolding("no usable managed system name").size(), 1u);
        clearRunState();
    }
}

// A request that would not fit the host's buffer is not composed and not sent.
TEST_F(RequestBounds, StandardRequestOverTheBufferIsRefused) {
    Command cmd;
    // The value alone is as long as the whole buffer, so the request overflows whatever the length
    // of the text around it.
    const std::string big(ZCL_REQUEST_BUFFER_SIZE, 'v');
    EXPECT_EQ(toSetconfig(cmd, "KUL", {"A.B=" + big}), 8);
    expectRunEnded(cmd, "099E@S");
    EXPECT_TRUE(host().displayMsgCalls.empty());
    EXPECT_FALSE(host().linesHolding("does not fit the request buffer").empty());
}

// The Tessel request's length is known: one byte short of the buffer fits exactly.
TEST_F(RequestBounds, TesselRequestFitsUpToTheLastByte) {
    // Length of the request with an empty configuration, an empty script and the default restart
    // flag. Each 'c' added to the configuration lengthens it by one.
    const std::size_t fixed = tesselRequest("sys1", "", "", "N").size();
    for (std::size_t extra = 0; extra <= 1; ++extra) {
        SCOPED_TRACE(extra);
        host().reset();
        // With extra 0 the request is ZCL_REQUEST_BUFFER_SIZE - 1 long, which leaves one byte for
        // the terminator. With extra 1 it fills the whole buffer, the terminator has no room, and
        // the request must be refused.
        const std::string config(ZCL_REQUEST_BUFFER_SIZE - 1 - fixed + extra, 'c');
        Command cmd;
        ASSERT_EQ(cmd.start({"-m", "sys1", "-p", "PG.CONFIG=" + config}), 0);
        cmd.sendSoapReq = 'N';
        EXPECT_EQ(setupTesselAgentConfigQuery(cmd.slot(), &cmd.sendSoapReq), extra ? 8 : 0);
        if (extra) {
            EXPECT_EQ(cmd.buffer(), "099E@S");
            EXPECT_EQ(cmd.sendSoapReq, 'N');
            EXPECT_EQ(m_currentQueryType, 1);  // unchanged
        } else {
            EXPECT_EQ(cmd.buffer(), tesselRequest("sys1", config, "", "N"));
            EXPECT_EQ(cmd.buffer().size(), static_cast<std::size_t>(ZCL_REQUEST_BUFFER_SIZE - 1));
            EXPECT_EQ(cmd.sendSoapReq, 'Y');
        }
        clearRunState();
    }
}

// A message code whose parameter would not fit has the parameter shortened.
TEST_F(RequestBounds, MessageCodeParametersAreShortened) {
    const std::string huge(2 * ZCL_REQUEST_BUFFER_SIZE, 'p');
    // The code in front is 9 characters, so 9 plus this length plus the terminator fill the buffer
    // exactly. A shorter result would mean that more was cut than needed.
    const std::string cap(ZCL_REQUEST_BUFFER_SIZE - 1 - 9, 'p');  // after "017E@S@1@"
    {
        SCOPED_TRACE("017E with a huge RETMSGPARM");
        Command cmd;
        ASSERT_EQ(toSetconfig(cmd, "KUL", {"A.B=1"}), 0);
        // The parameter comes from the deploy answer, text that arrives from outside the command
        // line, and it is shortened in the same way.
        EXPECT_EQ(cmd.answer(deployAnswer("19", "KDY1", huge)), 9);
        EXPECT_EQ(cmd.buffer(), "017E@S@1@" + cap);
    }
    {
        SCOPED_TRACE("010E with a huge name");
        host().reset();
        Command cmd;
        EXPECT_EQ(cmd.start({"-m", huge, "-p", "A.B=1"}), 1);
        EXPECT_EQ(cmd.buffer(), "010E@S@1@" + cap);
    }
    {
        SCOPED_TRACE("013E with a huge property");
        host().reset();
        Command cmd;
        // The quote makes the Tessel scan name the whole property text instead of the key, which
        // is how the huge value gets into the code.
        EXPECT_EQ(toSetconfig(cmd, "TC", {"X'" + huge}), 6);
        // "X'" takes two characters of the parameter's room, so two fewer 'p' remain and the total
        // length stays the same.
        EXPECT_EQ(cmd.buffer(), "013E@S@1@X'" + cap.substr(2));
    }
}

}  // namespace
}  // namespace zcltest
