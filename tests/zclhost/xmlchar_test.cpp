// zclxmlchar.h: XML characters, character references and UTF-8 sequences.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zclxmlchar.h"

namespace {

// Runs two tables through the header's functions: characterReference turns the text between '&'
// and ';' into a code point, and xmlCharLength gives the byte length of the character at the start
// of a buffer. Both answer 0 for input that is not an XML character.
TEST(XmlChar, CharacterReferences) {
    const struct {
        const char *body;
        unsigned long expected;
    } rows[] = {
        {"#65", 65},
        {"#x41", 0x41},
        {"#xA", 0xA},
        {"#x263a", 0x263A},
        {"#x10FFFF", 0x10FFFF},
        {"#x110000", 0},
        {"#0", 0},
        {"#x1", 0},
        {"#xD800", 0},
        {"#xFFFE", 0},
        {"#X41", 0},
        {"#x", 0},
        {"#", 0},
        {"65", 0},
        {"#6a", 0},
        {"#x4g", 0},
        {"#-1", 0},
        {"#99999999999999999999999", 0},
        {"#0000000000000065", 65},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.body);
        // The value counts, not the number of digits: the zero-padded row still gives 65, while
        // the long row of nines must give 0 and not wrap round to some valid character.
        EXPECT_EQ(zclxml::characterReference(row.body, std::strlen(row.body)), row.expected);
    }
}

TEST(XmlChar, Utf8SequenceLengths) {
    const struct {
        std::string bytes;
        std::size_t expected;
    } rows[] = {
        {"a", 1},
        {"\t", 1},
        {"\x01", 0},
        {"\x7f", 1},  // DEL is an XML character
        {"\xc3\xa9", 2},
        {"\xe2\x98\xba", 3},
        {"\xf0\x9f\x98\x80", 4},
        {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
        {"\xf4\x90\x80\x80", 0},  // past Unicode
        {"\xc0\xaf", 0},          // overlong
        {"\xe0\x80\xaf", 0},      // overlong
        {"\xed\xa0\x80", 0},      // surrogate
        {"\xef\xbf\xbe", 0},      // U+FFFE
        {"\x80", 0},
        {"\xff", 0},
        {"\xc3", 0},  // cut: no byte follows
        {"\xe2\x98", 0},
        {"\xc3\x41", 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.bytes));
        // The size limits what may be read: "\xe2\x98" announces three bytes but brings two, so it
        // gives 0.
        EXPECT_EQ(zclxml::xmlCharLength(reinterpret_cast<const unsigned char *>(row.bytes.data()),
                                        row.bytes.size()),
                  row.expected);
    }
}

}  // namespace
