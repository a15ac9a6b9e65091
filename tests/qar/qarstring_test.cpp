// Tests of QAR::String and QAR::CharStar.
#include "qarstring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace {

// Built during the test program's static initialisation, as callers' constants are.
const QAR::String kGlobalConstant("Password");
const QAR::String kGlobalEmpty;

// Takes the size from length() instead of looking for a NUL, so a wrong length or a stray byte
// fails the comparison instead of being cut off.
std::string bytesOf(const QAR::String &s) { return std::string(s.data(), s.length()); }

TEST(String, GlobalConstantsAreBuiltAtLoad) {
    EXPECT_EQ(bytesOf(kGlobalConstant), "Password");
    EXPECT_TRUE(kGlobalEmpty.empty());
    EXPECT_STREQ(kGlobalEmpty.data(), "");
}

TEST(String, NposIsAllBitsAndNegativeWhenReadSigned) {
    EXPECT_EQ(QAR::String::NPOS, 0xFFFFFFFFu);
    // A miss gives NPOS, 0xFFFFFFFF, which becomes -1 as a 32-bit int, so a caller that keeps the
    // result in an int can test for -1.
    EXPECT_EQ(static_cast<int>(QAR::String("abc").find("x", 0)), -1);
}

TEST(String, Construction) {
    EXPECT_EQ(bytesOf(QAR::String()), "");
    EXPECT_EQ(bytesOf(QAR::String(static_cast<const char *>(nullptr))), "");
    EXPECT_EQ(bytesOf(QAR::String("a=b.c")), "a=b.c");
    EXPECT_EQ(bytesOf(QAR::String("abcdef", 3)), "abc");
    // The text never holds a NUL: construction from bytes stops at the first one.
    EXPECT_EQ(bytesOf(QAR::String("ab\0cd", 5)), "ab");
    // The count must not be trusted when the pointer is null: reading 4 bytes here would crash.
    EXPECT_EQ(bytesOf(QAR::String(nullptr, 4)), "");
    // Bytes from 0x80 up are negative where char is signed; they have to pass through unchanged.
    const char high[] = "\x80\xff\xc3";
    EXPECT_EQ(bytesOf(QAR::String(high)), std::string(high));
    // Index 3 is one past the text of length 3, so the terminator must be stored and readable
    // through data().
    EXPECT_EQ(QAR::String("xyz").data()[3], '\0');
}

TEST(String, CopyAndMoveLeaveIndependentValidStrings) {
    QAR::String original("value");
    QAR::String copy(original);
    // Changes the copy in place; if the two strings shared a buffer, the original would turn to
    // upper case as well.
    copy.toUpper();
    EXPECT_EQ(bytesOf(original), "value");
    EXPECT_EQ(bytesOf(copy), "VALUE");

    QAR::String moved(std::move(copy));
    EXPECT_EQ(bytesOf(moved), "VALUE");
    EXPECT_TRUE(copy.empty());  // moved-from: empty and usable
    copy.append("again");
    EXPECT_EQ(bytesOf(copy), "again");

    QAR::String target("old");
    target = std::move(moved);
    EXPECT_EQ(bytesOf(target), "VALUE");
    EXPECT_TRUE(moved.empty());
    target = original;
    EXPECT_EQ(bytesOf(target), "value");
    target = target;  // self-assignment keeps the text
    EXPECT_EQ(bytesOf(target), "value");
    target = "plain";
    EXPECT_EQ(bytesOf(target), "plain");
}

TEST(String, AssignAndAppendReturnTheString) {
    QAR::String s;
    // Comparing addresses shows that the result is the string itself and not a copy, which chained
    // calls depend on.
    EXPECT_EQ(&s.assign("abc"), &s);
    EXPECT_EQ(&s.append("def"), &s);
    EXPECT_EQ(bytesOf(s), "abcdef");
    EXPECT_EQ(bytesOf(s.append(QAR::String("!"))), "abcdef!");
    // Null counts as empty text: appending it changes nothing, while assigning it on the next line
    // clears the string.
    EXPECT_EQ(bytesOf(s.append(static_cast<const char *>(nullptr))), "abcdef!");
    EXPECT_EQ(bytesOf(s.assign(static_cast<const char *>(nullptr))), "");
    EXPECT_EQ(bytesOf(s.assign(QAR::String("x"))), "x");
}

TEST(String, AppendAndAssignFromItself) {
    QAR::String s("ab");
    // Source and target are one object, so the old text must stay readable until it has been
    // copied, even if the buffer grows.
    s.append(s);
    EXPECT_EQ(bytesOf(s), "abab");
    // The argument points into the string's own buffer: "abab" from offset 1 is "bab", which makes
    // 4 + 3 = 7 characters.
    s.append(s.data() + 1);
    EXPECT_EQ(bytesOf(s),
              "abab"
              "bab");
    // Offset 4 of "ababbab" is the tail "bab", so the source lies inside the text being replaced.
    s.assign(s.data() + 4);
    EXPECT_EQ(bytesOf(s), "bab");
    s.assign(s);
    EXPECT_EQ(bytesOf(s), "bab");
}

TEST(String, Find) {
    const unsigned NPOS = QAR::String::NPOS;
    struct Row {
        const char *text;
        const char *needle;
        // The search starts here, but the expected index counts from the start of the text: "abc"
        // in "abcabc" from 1 is found at 3.
        unsigned from;
        unsigned expected;
    } rows[] = {
        {"Db.Password", "Password", 0, 3},
        {"Db.Password", "password", 0, NPOS},  // case-sensitive
        {"abcabc", "abc", 1, 3},
        {"abcabc", "abc", 3, 3},
        {"abcabc", "abc", 4, NPOS},
        {"aaab", "aab", 0, 1},  // partial match first
        {"abc", "c", 2, 2},     // match at the very end
        {"abc", "abcd", 0, NPOS},
        {"abc", "", 0, 0},
        {"abc", "", 3, 3},  // empty needle at the end
        {"abc", "", 4, NPOS},
        {"abc", "a", NPOS, NPOS},
        {"", "", 0, 0},
        {"", "a", 0, NPOS},
        {"x\xff"
         "y",
         "\xff", 0, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.text) + " / " + row.needle + " @" + std::to_string(row.from));
        EXPECT_EQ(QAR::String(row.text).find(row.needle, row.from), row.expected);
    }
}

TEST(String, Substr) {
    // A start at or past the end gives empty text, and a count too large is cut: 4 and 10 on six
    // characters leave "ef". Adding start and count could wrap, as 4 + NPOS is 3 in 32 bits.
    struct Row {
        unsigned from;
        unsigned count;
        const char *expected;
    } rows[] = {
        {0, 3, "abc"}, {2, 2, "cd"}, {4, 10, "ef"}, {0, QAR::String::NPOS, "abcdef"},
        {6, 1, ""},    {7, 1, ""},   {3, 0, ""},    {QAR::String::NPOS, QAR::String::NPOS, ""},
    };
    const QAR::String text("abcdef");
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.from) + "," + std::to_string(row.count));
        EXPECT_EQ(bytesOf(text.substr(row.from, row.count)), row.expected);
    }
    EXPECT_EQ(bytesOf(text), "abcdef");
}

TEST(String, CaseChangesTheStringItselfAsciiOnly) {
    // The last two bytes are one UTF-8 letter, a capital with an accent; both conversions must
    // leave them alone.
    QAR::String s("Mixed-Case_1\xc3\x89");
    QAR::String &lowered = s.toLower();
    EXPECT_EQ(&lowered, &s);
    EXPECT_EQ(bytesOf(s), "mixed-case_1\xc3\x89");
    EXPECT_EQ(&s.toUpper(), &s);
    EXPECT_EQ(bytesOf(s), "MIXED-CASE_1\xc3\x89");
    QAR::String empty;
    EXPECT_TRUE(empty.toLower().toUpper().empty());
}

TEST(String, CStrIsAnIndependentNulTerminatedCopy) {
    QAR::String s("text");
    QAR::CharStar held = s.c_str();
    s.assign("changed");
    EXPECT_STREQ(static_cast<char *>(held), "text");

    QAR::CharStar copy(held);
    // Different addresses prove that the copy owns a buffer apart from the one it was made from.
    EXPECT_NE(static_cast<char *>(copy), static_cast<char *>(held));
    EXPECT_STREQ(static_cast<char *>(copy), "text");
    QAR::CharStar other("zz", 2);
    other = copy;
    EXPECT_STREQ(static_cast<char *>(other), "text");
    // Self-assignment must not release the buffer before its text has been read.
    other = other;
    EXPECT_STREQ(static_cast<char *>(other), "text");
    EXPECT_STREQ(static_cast<char *>(QAR::String().c_str()), "");
    EXPECT_STREQ(static_cast<char *>(QAR::CharStar(nullptr, 3)), "");
    EXPECT_STREQ(static_cast<char *>(QAR::CharStar("abcdef", 2)), "ab");
}

TEST(String, Equality) {
    // The prefix pairs stand in both directions, so a comparison that stops at the end of the
    // shorter text fails one of them.
    struct Row {
        const char *a;
        const char *b;
        bool equal;
    } rows[] = {
        {"abc", "abc", true}, {"abc", "ABC", false}, {"abc", "ab", false}, {"ab", "abc", false},
        {"", "", true},       {"", "a", false},      {"a", "", false},     {"\xff", "\xff", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.a) + " == " + row.b);
        QAR::String a(row.a);
        EXPECT_EQ(a == row.b, row.equal);
        EXPECT_EQ(a != row.b, !row.equal);
        EXPECT_EQ(a == QAR::String(row.b), row.equal);
    }
    // A null text compares as the empty text.
    EXPECT_TRUE(QAR::String() == static_cast<const char *>(nullptr));
    EXPECT_FALSE(QAR::String("a") == static_cast<const char *>(nullptr));
}

}  // namespace
