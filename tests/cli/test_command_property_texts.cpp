// What the command does with the texts of properties beyond their shape: Tessel values
// written for the request's XML layer, secrets kept out of the message codes that echo a
// refused property, control characters shown readably, and a request too large for the host's
// buffer found before the work.
#include <string>
#include <vector>

#include "command_support.h"

namespace zcltest {
namespace {

class PropertyTexts : public HostTest {};

// The text the server reads from an XML text node: its references decoded.
std::string xmlDecoded(const std::string &text) {
    const struct {
        const char *reference;
        char character;
    } references[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool decoded = false;
        for (const auto &r : references) {
            const std::string reference = r.reference;
            if (text.compare(i, reference.size(), reference) == 0) {
                out += r.character;
                i += reference.size();
                decoded = true;
                break;
            }
        }
        if (!decoded) out += text[i++];
    }
    return out;
}

TEST_F(PropertyTexts, TesselValuesReachTheServerAsTyped) {
    struct Row {
        const char *label;
        std::string config, script;
        std::string configSent, scriptSent;  // as they stand in the request
    } rows[] = {
        {"reference as typed", "/etc/a&amp;b", "", "/etc/a&amp;amp;b", ""},
        {"ampersand", "a&b", "x&&y", "a&amp;b", "x&amp;&amp;y"},
        {"angle brackets", "<c>", "run >log <in", "&lt;c&gt;", "run &gt;log &lt;in"},
        {"plain text unchanged", "/etc/tessel/web.conf", "reload.sh", "/etc/tessel/web.conf",
         "reload.sh"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        clearRunState();
        Command cmd;
        std::vector<std::string> props = {"PG.CONFIG=" + row.config};
        if (!row.script.empty()) props.push_back("PG.SCRIPT=" + row.script);
        ASSERT_EQ(toSetconfig(cmd, "PG", props), 0);
        EXPECT_EQ(cmd.buffer(), tesselRequest("sys1", row.configSent, row.scriptSent, "N"));
        EXPECT_EQ(xmlDecoded(row.configSent), row.config);
        EXPECT_EQ(xmlDecoded(row.scriptSent), row.script);
    }
}

// A refused property is echoed with the value of a password-like property as ***; the
// command keeps its literal rule: "password" anywhere, or "snmp_community".
TEST_F(PropertyTexts, RefusedPropertiesKeepTheirSecretsOutOfTheMessageCode) {
    struct Row {
        const char *label;
        const char *product;
        std::string property;
        std::string code;
        std::string secret;  // never in the buffer ("" when nothing is secret)
    } rows[] = {
        {"three pieces, password", "KUL", "DB.Password.old=s3cret-1",
         "018E@S@1@DB.Password.old=***", "s3cret-1"},
        {"three pieces, community", "KUL", "A.SNMP_Community.x=pub-1",
         "018E@S@1@A.SNMP_Community.x=***", "pub-1"},
        {"run of =", "KUL", "A.b.Password==s3cret-2=", "018E@S@1@A.b.Password==***", "s3cret-2"},
        {"password-like value", "KUL", "A.B.C=my-password-3", "018E@S@1@A.B.C=***",
         "my-password-3"},
        {"unqualified: only the key", "KUL", "Password=s3cret-4", "015E@S@1@Password", "s3cret-4"},
        {"not secret: whole", "KUL", "A.B.C=v", "018E@S@1@A.B.C=v", ""},
        {"Tessel quote, password key", "PG", "DB.Password=it's-5", "013E@S@1@DB.Password=***",
         "it's-5"},
        {"Tessel quote, password in value", "PG", "PG.SCRIPT=login --password=x'6",
         "013E@S@1@PG.SCRIPT=***", "x'6"},
        {"Tessel community", "TC", "snmp_community=pub'7", "013E@S@1@snmp_community=***", "pub'7"},
        {"Tessel invalid key: cut after the key", "PG", "PG.Password=s3cret-8",
         "013E@S@1@PG.Password", "s3cret-8"},
        {"Tessel not secret: whole", "PG", "PG.SCRIPT=it's", "013E@S@1@PG.SCRIPT=it's", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        host().reset();
        clearRunState();
        Command cmd;
        const std::vector<std::string> props = {row.property};
        ASSERT_EQ(toSetconfig(cmd, row.product, props), 6);
        expectRunEnded(cmd, row.code);
        if (!row.secret.empty()) {
            EXPECT_EQ(cmd.buffer().find(row.secret), std::string::npos);
            for (const std::string &line : host().lines()) {
                EXPECT_EQ(line.find(row.secret), std::string::npos) << line;
            }
        }
    }
}

// A refused property is echoed with its control characters as \xNN, so the message
// shows what was typed and cannot move the terminal's cursor or colour.
TEST_F(PropertyTexts, RefusedPropertiesAreEchoedReadably) {
    struct Row {
        const char *label;
        const char *product;
        std::string property;
        std::string code;
    } rows[] = {
        {"escape and line end", "KUL", "A.B.C=x\x1b[2Jy\nz", "018E@S@1@A.B.C=x\\x1B[2Jy\\x0Az"},
        {"tab in an unqualified key", "KUL", "A\tB=v", "015E@S@1@A\\x09B"},
        {"masked and readable", "KUL", "A.B\r.Password=s3cret", "018E@S@1@A.B\\x0D.Password=***"},
        {"delete, Tessel quote", "PG", "PG.CONFIG=a'\x7f", "013E@S@1@PG.CONFIG=a'\\x7F"},
        {"Tessel invalid key, cut", "PG", "PG.X\x01=1", "013E@S@1@PG.X\\x01"},
        {"printable and non-ASCII as typed", "KUL", "A.B.C=\xc3\xa9 ~",
         "018E@S@1@A.B.C=\xc3\xa9 ~"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        host().reset();
        clearRunState();
        Command cmd;
        const std::vector<std::string> props = {row.property};
        ASSERT_EQ(toSetconfig(cmd, row.product, props), 6);
        expectRunEnded(cmd, row.code);
    }
}

// Properties whose own bytes cannot fit the host's buffer are refused before any value is
// encrypted or the configuration is written.
TEST_F(PropertyTexts, RequestTooLargeIsFoundBeforeTheWork) {
    const std::size_t half = ZCL_REQUEST_BUFFER_SIZE / 2;
    struct Row {
        const char *label;
        std::vector<std::string> props;
        std::size_t encryptions;
        int cursor;  // m_paramListIndex after the scan
    } rows[] = {
        {"one password value", {"A.Password=" + std::string(ZCL_REQUEST_BUFFER_SIZE, 'p')}, 0, 1},
        {"names alone", {"A." + std::string(ZCL_REQUEST_BUFFER_SIZE, 'e')}, 0, 1},
        {"the sum of two",
         {"A.B=" + std::string(half, 'v'), "C.Password=" + std::string(half, 'p'), "E.F=1"},
         0,
         2},
        {"a password before the sum overflows",
         {"A.Password=pw", "B.C=" + std::string(half, 'v'), "D.E=" + std::string(half, 'v')},
         1,
         3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        host().reset();
        clearRunState();
        Command cmd;
        std::vector<std::string> args = {"-m", "sys1", "-p"};
        args.insert(args.end(), row.props.begin(), row.props.end());
        ASSERT_EQ(cmd.start(args), 0);
        cmd.sendSoapReq = 'N';
        EXPECT_EQ(setupStandardAgentConfigQuery(cmd.slot(), &cmd.sendSoapReq), 8);
        EXPECT_EQ(cmd.buffer(), "099E@S");
        EXPECT_EQ(cmd.sendSoapReq, 'N');
        EXPECT_EQ(host().cryCalls.size(), row.encryptions);
        EXPECT_EQ(m_paramListIndex, row.cursor);
        EXPECT_EQ(host().linesHolding("does not fit the request buffer").size(), 1u);
        EXPECT_TRUE(host().linesHolding("added property").empty()) << "nothing was written";
    }
}

}  // namespace
}  // namespace zcltest
