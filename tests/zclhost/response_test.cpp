// Response parsers of libzclhost: parseSoapResponseIntoArray and
// parseChildValueFromSoapResponse on good, refused and hostile responses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zclhost.h"
#include "zclresponse.h"

namespace {

// Body goes in as raw markup, so a caller can plant broken or hostile XML. The text starts with
// the XML declaration, which means that anything a test puts in front of it stands ahead of the
// declaration as well as the root.
std::string envelope(const std::string &body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Envelope>\n  <Body>\n" + body +
           "\n  </Body>\n</Envelope>\n";
}

// Rows are placed directly inside Result with no added blanks, so result("") yields a Result
// element that is truly empty.
std::string result(const std::string &rows) { return envelope("<Result>" + rows + "</Result>"); }

// Parses and copies the values out, releasing the array as a command does.
struct Parsed {
    // Not a parser result: it holds until parse() stores the real status.
    int status = -1;
    // Handed to the parser as its row count. It stays 0 when a response is refused, because
    // refusals leave the count alone.
    int rows = 0;
    // Flat copy of the array, row after row, holding rows * columns strings. Empty on a refusal or
    // when there are no rows.
    std::vector<std::string> values;
};

// Runs the parser with a null array pointer and turns its C result into owned strings, so tests
// need not free anything. It also checks the pointer contract: an array exists only on success
// with at least one row. Use it where a null start is enough; tests that must prove the pointer
// was left alone call the parser directly with a marker.
Parsed parse(const std::string &response, int columns) {
    Parsed parsed;
    char **values = nullptr;
    parsed.status = parseSoapResponseIntoArray(response.c_str(), &parsed.rows, columns, &values);
    // Success alone does not promise an array: a Result without rows gives ZCL_PARSE_OK, 0 rows
    // and a null pointer.
    if (parsed.status == ZCL_PARSE_OK && parsed.rows > 0) {
        EXPECT_NE(values, nullptr);
        // The value of row r and column c sits at index r * columns + c. With 2 rows of 3 columns
        // the loop runs over 0 to 5, and the second value of the second row is at 4.
        for (int i = 0; i < parsed.rows * columns; ++i) {
            // The copy has to come before the free on the next line, since each value is a
            // separate malloc-style allocation that the caller owns.
            parsed.values.emplace_back(values[i]);
            std::free(values[i]);
        }
        // The array itself is a further allocation and goes last, because the loop still reads the
        // pointers out of it.
        std::free(values);
    } else {
        EXPECT_EQ(values, nullptr);
    }
    return parsed;
}

// Two rows of three columns must come out as six values in reading order. The newline between the
// rows must not count as a row or value, and the comma in the last parameter must not split it.
TEST(ParseArray, RowsInOrderWithColumnsInDocumentOrder) {
    const Parsed parsed = parse(result("<ROW><RETVAL>0</RETVAL><RETMSGID>QARDP000I</RETMSGID>"
                                       "<RETMSGPARM>sys1</RETMSGPARM></ROW>\n"
                                       "<ROW><RETVAL>6</RETVAL><RETMSGID>QARDP006E</RETMSGID>"
                                       "<RETMSGPARM>sys2,disk full</RETMSGPARM></ROW>"),
                                3);
    ASSERT_EQ(parsed.status, ZCL_PARSE_OK);
    EXPECT_EQ(parsed.rows, 2);
    const std::vector<std::string> expected = {"0", "QARDP000I", "sys1",
                                               "6", "QARDP006E", "sys2,disk full"};
    EXPECT_EQ(parsed.values, expected);
}

TEST(ParseArray, ColumnsAreTakenByPositionNotName) {
    // Extra columns beyond the count are ignored; names are not matched.
    const Parsed parsed =
        parse(result("<ROW><B>second-named</B><A>first-named</A><C>extra</C></ROW>"), 2);
    // Asking for 2 of the 3 columns gives B's text, then A's, so the order in the document decides
    // and C is dropped without an error.
    ASSERT_EQ(parsed.status, ZCL_PARSE_OK);
    EXPECT_EQ(parsed.values, (std::vector<std::string>{"second-named", "first-named"}));
}

// A column's content is flattened to text. Child elements are written back as tags without their
// attributes, an empty element becomes an open and close pair, references are decoded, CDATA is
// taken literally and blanks are kept. Real and escaped NM markup therefore give the same string
// here, while parseChildValueFromSoapResponse tells them apart.
TEST(ParseArray, ValuesReadAsText) {
    const struct {
        // Markup of one whole column, placed alone in a single row.
        const char *column;
        const char *value;
    } cases[] = {
        {"<HOSTADDR>ip:#10.0.0.5<NM>host1</NM></HOSTADDR>", "ip:#10.0.0.5<NM>host1</NM>"},
        {"<HOSTADDR>ip:#10.0.0.5&lt;NM&gt;host1&lt;/NM&gt;</HOSTADDR>",
         "ip:#10.0.0.5<NM>host1</NM>"},
        {"<HOSTADDR><NM attr=\"dropped\">h<I>x</I></NM>tail</HOSTADDR>", "<NM>h<I>x</I></NM>tail"},
        {"<V><NM/></V>", "<NM></NM>"},
        {"<V></V>", ""},
        {"<V/>", ""},
        {"<V>  </V>", "  "},
        {"<V> a b </V>", " a b "},
        {"<V>&amp;&apos;&quot;&#65;&#x263A;</V>", "&'\"A\xE2\x98\xBA"},
        {"<V><![CDATA[<NM>raw & kept</NM>]]></V>", "<NM>raw & kept</NM>"},
        {"<V>caf\xC3\xA9</V>", "caf\xC3\xA9"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.column);
        const Parsed parsed = parse(result(std::string("<ROW>") + row.column + "</ROW>"), 1);
        ASSERT_EQ(parsed.status, ZCL_PARSE_OK);
        // Must be an assertion that stops the test, since the next line indexes the first value.
        ASSERT_EQ(parsed.rows, 1);
        EXPECT_EQ(parsed.values[0], row.value);
    }
}

// Each character and reference put at every position of the blocks the parser reads the
// text in, so that some run from one block into the next.
TEST(ParseArray, CharactersAndReferencesAtEveryPosition) {
    // Malformed covers bad bytes and impossible character numbers. A well-formed reference to a
    // name that XML does not predefine, such as &nbsp;, is forbidden instead. In the 0x7F 0x01
    // case the second byte causes the refusal, as XML 1.0 permits 0x7F.
    const struct {
        const char *value;
        const char *read;  // null: refused
        int status;
    } cases[] = {
        {"\xC3\xA9", "\xC3\xA9", ZCL_PARSE_OK},
        {"\xE2\x98\xBA", "\xE2\x98\xBA", ZCL_PARSE_OK},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", ZCL_PARSE_OK},
        {"&lt;&#x263A;&amp;", "<\xE2\x98\xBA&", ZCL_PARSE_OK},
        {"\xC3\xA9\xA9", nullptr, ZCL_PARSE_MALFORMED},  // a continuation byte too many
        {"\xF0\x9F\x98", nullptr, ZCL_PARSE_MALFORMED},  // cut
        {"\xED\xA0\x80", nullptr, ZCL_PARSE_MALFORMED},  // a surrogate
        {"\x7F\x01", nullptr, ZCL_PARSE_MALFORMED},
        {"&#0;", nullptr, ZCL_PARSE_MALFORMED},
        {"&nbsp;", nullptr, ZCL_PARSE_FORBIDDEN},
    };
    for (const auto &row : cases) {
        // Each pad letter is one byte, so the tested bytes shift by one per round. Forty
        // consecutive offsets reach each position of a block of up to 40 bytes; a longer block
        // would need a higher bound.
        for (std::size_t pad = 0; pad < 40; ++pad) {
            SCOPED_TRACE(std::string(row.value) + " after " + std::to_string(pad) + " letters");
            const std::string before(pad, 'a');
            // The trailing b shows that reading resumes correctly after the sequence. For the cut
            // case it also supplies an ordinary letter where a continuation byte is due.
            const Parsed parsed = parse(result("<ROW><V>" + before + row.value + "b</V></ROW>"), 1);
            ASSERT_EQ(parsed.status, row.status);
            // Refused cases have no expected text, and building a string from their null pointer
            // would be invalid.
            if (row.read) {
                EXPECT_EQ(parsed.values, (std::vector<std::string>{before + row.read + "b"}));
            }
        }
    }
}

// An element under Result that is not a ROW is skipped, not counted and not refused, so Other
// gives the same outcome as an empty Result.
TEST(ParseArray, EmptyResultIsSuccessWithoutRows) {
    for (const std::string &response :
         {result(""), result("\n   \n"), envelope("<Result/>"), result("<Other>x</Other>")}) {
        SCOPED_TRACE(response);
        // Starts at a value the parser cannot report, so that the 0 below proves it was written.
        int rows = -1;
        char **values = nullptr;
        EXPECT_EQ(parseSoapResponseIntoArray(response.c_str(), &rows, 1, &values), ZCL_PARSE_OK);
        EXPECT_EQ(rows, 0);
        EXPECT_EQ(values, nullptr);
    }
}

// Documents that read as the plain layout: prefixed names, another declared encoding.
TEST(ParseArray, OtherSpellingsOfTheLayout) {
    // These are written out in full because envelope() fixes the declaration and the element
    // names. The single Latin-1 byte E9 must arrive as the two bytes C3 A9. A bare ampersand and
    // &nbsp; are refused in text, yet both must pass inside comments.
    const struct {
        const char *name;
        const char *response;
        const char *value;
    } cases[] = {
        {"namespace prefixes are ignored",
         "<soap:Envelope xmlns:soap=\"http://example.invalid/soap\"><soap:Body><Result><ROW>"
         "<PRODUCT>KUL</PRODUCT></ROW></Result></soap:Body></soap:Envelope>",
         "KUL"},
        {"ISO-8859-1 is read as UTF-8",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Envelope><Body><Result><ROW>"
         "<V>caf\xe9</V></ROW></Result></Body></Envelope>",
         "caf\xc3\xa9"},
        {"no reference is looked for in comments, around a byte order mark and blank lines",
         "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- a & b -->\n<Envelope><Body><Result><ROW>"
         "<V a=\"&lt;\">x<!-- &nbsp; --></V></ROW></Result></Body></Envelope>\n",
         "x"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        const Parsed parsed = parse(row.response, 1);
        ASSERT_EQ(parsed.status, ZCL_PARSE_OK);
        EXPECT_EQ(parsed.values, (std::vector<std::string>{row.value}));
    }
}

// A missing Result differs from an empty one: it has its own status, but still sets the count to
// 0. It also differs from the refusals tested below, which leave the count untouched.
TEST(ParseArray, BodyWithoutResultSetsNoRows) {
    char *marker = nullptr;
    char **values = &marker;  // must stay as it was
    int rows = 7;
    EXPECT_EQ(parseSoapResponseIntoArray(envelope("<Other/>").c_str(), &rows, 1, &values),
              ZCL_PARSE_NO_RESULT);
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(values, &marker);
}

// Every refusal leaves both out-parameters as they were; ASan shows that nothing leaks.
TEST(ParseArray, RefusedResponses) {
    // Expanded, lol3 would be ten lol2 of ten lol each, that is 100 copies or 300 letters. That is
    // small, so the expected status depends on the declarations being refused and not on the
    // output growing large.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
        "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>"
        "<Envelope><Body><Result><ROW><V>&lol3;</V></ROW></Result></Body></Envelope>";
    // A row with fewer child elements than columns refuses the whole response, even when an
    // earlier row was complete. C0 AF is a slash spelled in two bytes, and 110000 hex is one past
    // the last Unicode code point. In the external entity case the doctype stands before the XML
    // declaration, so it has to be refused before that misplaced declaration is judged malformed.
    const struct {
        const char *name;
        std::string response;
        // Column count passed to the parser. It matters for the short row and for the last two
        // cases, where 0 and -3 are refused although the response is good.
        int columns;
        int status;
    } cases[] = {
        {"not xml", "this is not xml", 1, ZCL_PARSE_MALFORMED},
        {"empty text", "", 1, ZCL_PARSE_MALFORMED},
        {"unclosed", "<Envelope><Body><Result><ROW><V>x</V></ROW>", 1, ZCL_PARSE_MALFORMED},
        {"mismatched tags", result("<ROW><V>x</W></ROW>"), 1, ZCL_PARSE_MALFORMED},
        {"wrong root", "<Answer><Body><Result/></Body></Answer>", 1, ZCL_PARSE_MALFORMED},
        {"no body", "<Envelope><Result/></Envelope>", 1, ZCL_PARSE_MALFORMED},
        {"two roots", result("") + "<Envelope/>", 1, ZCL_PARSE_MALFORMED},
        {"text before the root", "junk" + result(""), 1, ZCL_PARSE_MALFORMED},
        {"text after the root", result("") + "junk", 1, ZCL_PARSE_MALFORMED},
        {"CDATA after the root", result("") + "<![CDATA[x]]>", 1, ZCL_PARSE_MALFORMED},
        {"one letter after the root", result("") + "\nx", 1, ZCL_PARSE_MALFORMED},
        {"a reference to a blank after the root", result("") + "&#32;", 1, ZCL_PARSE_MALFORMED},
        {"a stray '<' after the root", result("") + " <", 1, ZCL_PARSE_MALFORMED},
        {"invalid UTF-8", result("<ROW><V>\xff\xfe</V></ROW>"), 1, ZCL_PARSE_MALFORMED},
        {"overlong UTF-8", result("<ROW><V>\xc0\xaf</V></ROW>"), 1, ZCL_PARSE_MALFORMED},
        {"UTF-8 surrogate", result("<ROW><V>\xed\xa0\x80</V></ROW>"), 1, ZCL_PARSE_MALFORMED},
        {"U+FFFE", result("<ROW><V>\xef\xbf\xbe</V></ROW>"), 1, ZCL_PARSE_MALFORMED},
        {"cut UTF-8 sequence", result("<ROW><V>\xe2\x98</V></ROW>"), 1, ZCL_PARSE_MALFORMED},
        {"raw control character", result("<ROW><V>a\x01b</V></ROW>"), 1, ZCL_PARSE_MALFORMED},
        {"invalid UTF-8 in a name", result("<ROW><V\xff>a</V\xff></ROW>"), 1, ZCL_PARSE_MALFORMED},
        {"invalid UTF-8 in an attribute", result("<ROW><V a=\"\xff\">a</V></ROW>"), 1,
         ZCL_PARSE_MALFORMED},
        {"invalid UTF-8 in a comment", result("<ROW><!--\xff--><V>a</V></ROW>"), 1,
         ZCL_PARSE_MALFORMED},
        {"bare ampersand", result("<ROW><V>a & b</V></ROW>"), 1, ZCL_PARSE_MALFORMED},
        {"reference to NUL", result("<ROW><V>a&#0;b</V></ROW>"), 1, ZCL_PARSE_MALFORMED},
        {"reference past Unicode", result("<ROW><V>&#x110000;</V></ROW>"), 1, ZCL_PARSE_MALFORMED},
        {"billion laughs", laughs, 1, ZCL_PARSE_FORBIDDEN},
        {"plain doctype", "<!DOCTYPE Envelope><Envelope><Body><Result/></Body></Envelope>", 1,
         ZCL_PARSE_FORBIDDEN},
        {"external entity",
         "<!DOCTYPE Envelope [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>" +
             result("<ROW><V>&xxe;</V></ROW>"),
         1, ZCL_PARSE_FORBIDDEN},
        {"entity declaration without doctype", "<!ENTITY x \"y\">" + result(""), 1,
         ZCL_PARSE_FORBIDDEN},
        {"undefined entity in text", result("<ROW><V>&nbsp;</V></ROW>"), 1, ZCL_PARSE_FORBIDDEN},
        {"undefined entity in attribute", result("<ROW><V a=\"&foo;\">x</V></ROW>"), 1,
         ZCL_PARSE_FORBIDDEN},
        {"short row", result("<ROW><A>1</A><B>2</B></ROW><ROW><A>3</A></ROW>"), 2,
         ZCL_PARSE_SHORT_ROW},
        {"row of text only", result("<ROW>just text</ROW>"), 1, ZCL_PARSE_SHORT_ROW},
        {"fault",
         envelope("<Fault><faultcode>Server</faultcode><faultstring>statement refused"
                  "</faultstring></Fault>"),
         1, ZCL_PARSE_FAULT},
        {"column count 0", result("<ROW><A>1</A></ROW>"), 0, ZCL_PARSE_ARGUMENT},
        {"column count negative", result("<ROW><A>1</A></ROW>"), -3, ZCL_PARSE_ARGUMENT},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        // Its address is a recognisable non-null start value, so both overwriting the pointer and
        // resetting it to null would show. The 7 does the same for the row count.
        char *marker = nullptr;
        char **values = &marker;
        int rows = 7;
        EXPECT_EQ(parseSoapResponseIntoArray(row.response.c_str(), &rows, row.columns, &values),
                  row.status);
        EXPECT_EQ(rows, 7);
        EXPECT_EQ(values, &marker);
    }
}

// Each call passes one null and keeps the other arguments valid, so the status can only come from
// that null.
TEST(ParseArray, NullArguments) {
    const std::string good = result("<ROW><A>1</A></ROW>");
    int rows = 0;
    char **values = nullptr;
    EXPECT_EQ(parseSoapResponseIntoArray(nullptr, &rows, 1, &values), ZCL_PARSE_ARGUMENT);
    EXPECT_EQ(parseSoapResponseIntoArray(good.c_str(), nullptr, 1, &values), ZCL_PARSE_ARGUMENT);
    EXPECT_EQ(parseSoapResponseIntoArray(good.c_str(), &rows, 1, nullptr), ZCL_PARSE_ARGUMENT);
    EXPECT_EQ(values, nullptr);
}

TEST(ParseArray, SizeLimit) {
    // A well-formed response of exactly the limit is read; one byte more is refused unread.
    const std::string head = "<Envelope><Body><Result><ROW><V>";
    const std::string tail = "</V></ROW></Result></Body></Envelope>";
    std::string response = head;
    // Head is 32 bytes and tail 37, so the filler is the limit less 69. The sizes leave out the
    // terminating NUL, which does not count towards the limit.
    response.append(ZCL_RESPONSE_MAX_BYTES - head.size() - tail.size(), 'x').append(tail);
    ASSERT_EQ(response.size(), static_cast<std::size_t>(ZCL_RESPONSE_MAX_BYTES));
    const Parsed parsed = parse(response, 1);
    ASSERT_EQ(parsed.status, ZCL_PARSE_OK);
    EXPECT_EQ(parsed.values[0].size(), ZCL_RESPONSE_MAX_BYTES - head.size() - tail.size());

    // The extra byte lands inside V, so the response stays well formed and its size is the only
    // reason left to refuse it.
    response.insert(head.size(), "y");
    int rows = 7;
    char **values = nullptr;
    EXPECT_EQ(parseSoapResponseIntoArray(response.c_str(), &rows, 1, &values), ZCL_PARSE_TOO_LARGE);
    EXPECT_EQ(rows, 7);
}

TEST(ParseArray, DeepNestingInAValueDoesNotExhaustTheStack) {
    // Each level costs 3 bytes to open and 4 to close, so the nested text is 700,001 bytes. A
    // higher depth must keep the response within ZCL_RESPONSE_MAX_BYTES, or it would be refused
    // for size instead.
    const int depth = 100000;
    std::string nested;
    for (int i = 0; i < depth; ++i) nested += "<a>";
    nested += "x";
    for (int i = 0; i < depth; ++i) nested += "</a>";
    const Parsed parsed = parse(result("<ROW><V>" + nested + "</V></ROW>"), 1);
    ASSERT_EQ(parsed.status, ZCL_PARSE_OK);
    // The markup has no attributes, references or empty elements, so writing it back must
    // reproduce the input exactly.
    EXPECT_EQ(parsed.values[0], nested);
}

// ---- parseChildValueFromSoapResponse ---------------------------------------------------

TEST(ParseChildValue, FindsTheChildOfTheFirstRowsColumn) {
    const struct {
        const char *name;
        std::string response;
        const char *value;
    } cases[] = {
        {"first row only",
         result("<ROW><PRODUCT>KUL</PRODUCT><HOSTADDR>ip:#10.0.0.5<NM>host1</NM></HOSTADDR></ROW>"
                "<ROW><PRODUCT>KUL</PRODUCT><HOSTADDR>ip:#1<NM>host2</NM></HOSTADDR></ROW>"),
         "host1"},
        {"empty child gives an empty text",
         result("<ROW><HOSTADDR>ip:#1<NM></NM></HOSTADDR></ROW>"), ""},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        char *value = nullptr;
        ASSERT_EQ(parseChildValueFromSoapResponse("HOSTADDR", "NM", row.response.c_str(), &value),
                  ZCL_PARSE_OK);
        // Separates an empty child, which gives an allocated empty string, from a child that is
        // absent, which gives null.
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, row.value);
        // The returned text belongs to the caller and is released with free.
        std::free(value);
    }
}

// Finding nothing is not an error: the status is still ZCL_PARSE_OK. A caller therefore has to
// test the pointer as well as the status before using the value.
TEST(ParseChildValue, NothingFoundLeavesThePointerNull) {
    const struct {
        const char *name;
        std::string response;
    } cases[] = {
        {"escaped markers are text, not a child",
         result("<ROW><HOSTADDR>ip:#1&lt;NM&gt;h1&lt;/NM&gt;</HOSTADDR></ROW>")},
        {"no such column", result("<ROW><NODE>n1</NODE></ROW>")},
        {"no such child", result("<ROW><HOSTADDR>ip:#1<IP>1</IP></HOSTADDR></ROW>")},
        {"no rows", result("")},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        char *value = nullptr;
        EXPECT_EQ(parseChildValueFromSoapResponse("HOSTADDR", "NM", row.response.c_str(), &value),
                  ZCL_PARSE_OK);
        EXPECT_EQ(value, nullptr);
    }
}

// On failure the pointer keeps what the caller had in it, so it must not be read or freed as a
// result unless the status is ZCL_PARSE_OK. A missing Result counts as a failure here, whereas a
// Result without rows does not.
TEST(ParseChildValue, FailuresLeaveThePointerAlone) {
    const struct {
        const char *name;
        std::string response;
        int status;
    } cases[] = {
        {"malformed", "<Envelope><Body>", ZCL_PARSE_MALFORMED},
        {"undefined entity", result("<ROW><HOSTADDR><NM>&x;</NM></HOSTADDR></ROW>"),
         ZCL_PARSE_FORBIDDEN},
        {"fault", envelope("<Fault><faultstring>no</faultstring></Fault>"), ZCL_PARSE_FAULT},
        {"no result", envelope(""), ZCL_PARSE_NO_RESULT},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        char marker = 0;
        // Points at a local variable, so a parser that replaced the pointer or set it to null
        // would fail the comparison below.
        char *value = &marker;
        EXPECT_EQ(parseChildValueFromSoapResponse("HOSTADDR", "NM", row.response.c_str(), &value),
                  row.status);
        EXPECT_EQ(value, &marker);
    }
    // The remaining calls null one argument at a time against a response that would otherwise
    // yield h, so a skipped check would show as a wrong status or as a value left behind.
    char *value = nullptr;
    const std::string good = result("<ROW><HOSTADDR><NM>h</NM></HOSTADDR></ROW>");
    EXPECT_EQ(parseChildValueFromSoapResponse(nullptr, "NM", good.c_str(), &value),
              ZCL_PARSE_ARGUMENT);
    EXPECT_EQ(parseChildValueFromSoapResponse("HOSTADDR", nullptr, good.c_str(), &value),
              ZCL_PARSE_ARGUMENT);
    EXPECT_EQ(parseChildValueFromSoapResponse("HOSTADDR", "NM", nullptr, &value),
              ZCL_PARSE_ARGUMENT);
    EXPECT_EQ(parseChildValueFromSoapResponse("HOSTADDR", "NM", good.c_str(), nullptr),
              ZCL_PARSE_ARGUMENT);
    EXPECT_EQ(value, nullptr);
}

}  // namespace
