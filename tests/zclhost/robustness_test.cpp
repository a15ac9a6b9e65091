// Bounded robustness runs of libzclhost's readers: the response parsers, the message-code
// renderer and the catalog loader each take a few thousand damaged inputs made from good
// ones (a fixed seed, so every run feeds the same). Each input must give a known result
// with consistent out-parameters; under the sanitizer build any crash, overflow or leak
// fails the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../support/mutate.h"
#include "zclhost_support.h"
#include "zclhostext.h"
#include "zclresponse.h"

namespace {

using zcltest::Mutator;

constexpr int kRounds = 3000;

const std::vector<std::string> kResponseTokens = {
    "<",         ">",    "&",    "&amp;",        "&#0;",       "&#x263A;", "&foo;", "]]>",
    "<![CDATA[", "<!--", "-->",  "<!DOCTYPE x>", "<ROW>",      "</ROW>",   "<NM>",  "</NM>",
    "<Result/>", "\xff", "\xc3", "\xe2\x98",     " a=\"&x;\"", "<?xml?>",  "soap:", "<Fault>"};

TEST(Robustness, ParsersTakeDamagedResponses) {
    Mutator mutate(
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><Envelope><Body><Result><ROW><NODE>n1"
         "</NODE><HOSTADDR>ip:#10.0.0.5<NM>host1</NM></HOSTADDR><V>a&amp;b</V></ROW><ROW>"
         "<NODE>n2</NODE><HOSTADDR>ip:#1&lt;NM&gt;h&lt;/NM&gt;</HOSTADDR><V><![CDATA[x]]></V>"
         "</ROW></Result></Body></Envelope>",
         "<soap:Envelope><soap:Body><Fault><faultstring>refused</faultstring></Fault>"
         "</soap:Body></soap:Envelope>",
         "<Envelope><Body><Result/></Body></Envelope>"},
        kResponseTokens);
    int accepted = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string response = mutate.next();
        SCOPED_TRACE(::testing::PrintToString(response));
        const int columns = 1 + round % 3;
        int rows = -1;
        char **values = nullptr;
        const int status = parseSoapResponseIntoArray(response.c_str(), &rows, columns, &values);
        ASSERT_GE(status, ZCL_PARSE_OK);
        ASSERT_LE(status, ZCL_PARSE_NO_MEMORY);
        if (status == ZCL_PARSE_OK) {
            ++accepted;
            ASSERT_GE(rows, 0);
            ASSERT_EQ(values == nullptr, rows == 0);
            for (int i = 0; i < rows * columns; ++i) {
                ASSERT_NE(values[i], nullptr);
                std::free(values[i]);
            }
            std::free(values);
        } else {
            EXPECT_EQ(values, nullptr);
            EXPECT_EQ(rows, status == ZCL_PARSE_NO_RESULT ? 0 : -1);
        }
        char *value = nullptr;
        const int childStatus =
            parseChildValueFromSoapResponse("HOSTADDR", "NM", response.c_str(), &value);
        // Both parsers load and check a response alike.
        const bool sameLoad = status == childStatus || status == ZCL_PARSE_SHORT_ROW;
        EXPECT_TRUE(sameLoad) << status << " / " << childStatus;
        if (childStatus != ZCL_PARSE_OK) {
            EXPECT_EQ(value, nullptr);
        }
        std::free(value);
    }
    // The mutations must leave some responses whole, or the run tests only refusals.
    EXPECT_GT(accepted, kRounds / 100);
}

class RobustnessWithCatalogs : public ::testing::Test {
protected:
    zcltest::ScopedEnv catalogDir_{"ZCL_CATALOG_DIR", ZCL_TEST_CATALOG_DIR};
};

// Lines of `text`, or -1 when the text does not end with a line end.
int lineCount(const std::string &text) {
    if (text.empty()) return 0;
    if (text.back() != '\n') return -1;
    int count = 0;
    for (char c : text) count += c == '\n';
    return count;
}

TEST_F(RobustnessWithCatalogs, RendererTakesDamagedCodes) {
    Mutator mutate({"005E@S@1@sys1", "003E@S@2@sys1@HP", "014E@C", "099E@S", "008I@S@1@"},
                   {"@", "@1@", "@2@", "@9@", "{1}", "%s%n", "\xff"});
    int rendered = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string code = mutate.next();
        SCOPED_TRACE(::testing::PrintToString(code));
        zcltest::StdoutCapture out;
        const int result = zclRenderMessageCode(code.c_str(), "zclconfiguresystemErr.xml");
        const std::string shown = out.finish();
        ASSERT_TRUE(result == 0 || result == 1) << result;
        if (result != 0) {
            EXPECT_EQ(shown, "");
            continue;
        }
        ++rendered;
        // One line, unless the code itself carries line ends into a parameter.
        if (code.find_first_of("\r\n") == std::string::npos) {
            EXPECT_EQ(lineCount(shown), 1) << shown;
        }
    }
    EXPECT_GT(rendered, kRounds / 20);
}

// Damaged catalogs, each under a name of its own (catalogs are cached by name): whatever
// the file holds, a message is shown as exactly one line.
TEST(Robustness, CatalogLoaderTakesDamagedCatalogs) {
    const std::string good =
        zcltest::readFile(std::string(ZCL_TEST_CATALOG_DIR) + "/zclconfiguresystemErr.xml");
    ASSERT_FALSE(good.empty());
    Mutator mutate({good,
                    "<catalog><message id=\"T005E\" key=\"005E\"><text>a {1}\n b</text>"
                    "</message></catalog>"},
                   {"<", "&", "&#10;", "&#13;", "&#0;", "<!DOCTYPE c>", "<!ENTITY e \"x\">", "&e;",
                    "\xff", "</text>", "<text>", "key=\"005E\"", "\n\n"});
    zcltest::TempDir dir;
    zcltest::ScopedEnv catalogDir("ZCL_CATALOG_DIR", dir.path().c_str());
    char param[] = "p";
    char *params[] = {param};
    const int rounds = kRounds / 6;  // each round writes and parses a whole catalog
    for (int round = 0; round < rounds; ++round) {
        const std::string content = mutate.next();
        const std::string name = "m" + std::to_string(round) + ".xml";
        zcltest::writeFile(dir.file(name), content);
        SCOPED_TRACE(name);
        zcltest::StdoutCapture out;
        displayMsg("005E@S", params, name.c_str(), 1, 1, 1);
        const std::string shown = out.finish();
        EXPECT_EQ(lineCount(shown), 1) << shown;
        EXPECT_EQ(shown.find('\r'), std::string::npos) << shown;
    }
}

}  // namespace
