// QAR::Array bounds violations: the line printed on standard output, the exception's
// buffer, and the line of the header they name. Also the fixed layouts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <type_traits>

#include "counted.h"
#include "qararryi"

namespace {

using QAR::IndexOutOfBoundsException;
using Array = QAR::Array<CopyOnly>;

static_assert(!std::is_polymorphic<Array>::value, "no virtual operations");
// Standard layout puts the first field at the object's own address, which the byte-wise reading in
// FieldsAreBlockSizeCapacityInOrder relies on.
static_assert(std::is_standard_layout<Array>::value, "fields only, no base");
// The sum leaves no room for padding or a further field: 16 bytes with 8-byte pointers and 4-byte
// unsigned.
static_assert(sizeof(Array) == sizeof(CopyOnly *) + 2 * sizeof(unsigned), "block, size, capacity");
static_assert(sizeof(IndexOutOfBoundsException) == 512, "one 512-byte buffer");
static_assert(!std::is_polymorphic<IndexOutOfBoundsException>::value, "no virtual operations");

TEST(ArrayLayout, FieldsAreBlockSizeCapacityInOrder) {
    Array a;
    appendAll(a, {"a", "b", "c"});
    // Capacity 11 differs from size 3, so swapped fields would be noticed.
    a.reserveCapacity(11);
    unsigned char raw[sizeof(Array)];
    // Copying the raw bytes shows the field order itself, which the accessors would hide.
    std::memcpy(raw, static_cast<const void *>(&a), sizeof raw);
    const CopyOnly *block;
    unsigned size, capacity;
    std::memcpy(&block, raw, sizeof block);
    std::memcpy(&size, raw + sizeof block, sizeof size);
    std::memcpy(&capacity, raw + sizeof block + sizeof size, sizeof capacity);
    EXPECT_EQ(block, a.getData());
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(capacity, 11u);
}

TEST(IndexOutOfBoundsException, FormatsLineAndFile) {
    // The rows include a negative line, printed with its sign, and a null file, which must format
    // as an empty name.
    struct {
        int line;
        const char *file;
        std::string expected;
    } rows[] = {
        {42, "..//qararryi", "line: 42, file: ..//qararryi"},
        {-1, "x", "line: -1, file: x"},
        {7, nullptr, "line: 7, file: "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.expected);
        // The temporary exception lives until the end of this expression, so its buffer is copied
        // into a string before it goes away.
        EXPECT_EQ(std::string(IndexOutOfBoundsException(row.line, row.file).getBuffer()),
                  row.expected);
    }
}

TEST(IndexOutOfBoundsException, LongPathIsCutToTheBuffer) {
    // The prefix "line: 123, file: " has 17 characters, so the full text would be 617. The buffer
    // keeps 511 and needs its last byte for the terminator.
    const std::string path(600, 'p');
    IndexOutOfBoundsException e(123, path.c_str());
    const std::string text = e.getBuffer();
    EXPECT_EQ(text.size(), 511u);
    EXPECT_EQ(text, ("line: 123, file: " + path).substr(0, 511));
}

// The text of line `n` (from 1) of the array header, or "" past its end.
std::string headerLine(int n) {
    // The file is read from the start on each call. If it cannot be opened, the first getline
    // fails and the result is "", which then fails the tag checks in the caller.
    std::ifstream in(QARARRYI_PATH);
    std::string line;
    for (int k = 0; k < n; ++k) {
        if (!std::getline(in, line)) return "";
    }
    return line;
}

struct BoundsRow {
    const char *name;
    std::function<void(Array &)> violate;
    const char *checkTag;  // the comment on the line of the check
};

TEST(ArrayBounds, PrintsAndThrowsTheLineOfTheFailingCheck) {
    const CopyOnly x("x");
    // Each violation runs on a new array of three elements, so index 3 is the first one refused,
    // although slots exist behind it.
    const BoundsRow rows[] = {
        {"subscript at size", [](Array &a) { a[3]; }, "// check: subscript"},
        {"const subscript at size",
         [](Array &a) {
             const Array &ca = a;
             ca[3];
         },
         "// check: const subscript"},
        {"insert past size", [&x](Array &a) { a.insert(4, x); }, "// check: insert"},
        {"remove run past size", [](Array &a) { a.remove(0, 4); }, "// check: remove"},
        {"remove at size", [](Array &a) { a.remove(3); }, "// check: remove"},
    };
    std::set<int> lines;
    for (const BoundsRow &row : rows) {
        SCOPED_TRACE(row.name);
        Array a;
        appendAll(a, {"a", "b", "c"});
        std::string buffer;
        testing::internal::CaptureStdout();
        try {
            row.violate(a);
            ADD_FAILURE() << "nothing thrown";
        } catch (const IndexOutOfBoundsException &e) {
            buffer = e.getBuffer();
        }
        // This ends the capture, so it has to come before the ASSERT below, which can leave the
        // test early.
        const std::string out = testing::internal::GetCapturedStdout();

        int line = 0;
        // Without a line number the remaining checks mean nothing, so this one stops the test. It
        // matches only the front of the output; the comparison after it rebuilds the whole text
        // and so rules out extra output.
        ASSERT_EQ(std::sscanf(out.c_str(), "IndexOutOfBoundsException ..//qararryi:%d", &line), 1)
            << out;
        EXPECT_EQ(out, "IndexOutOfBoundsException ..//qararryi:" + std::to_string(line) + "\n");
        EXPECT_EQ(buffer, "line: " + std::to_string(line) + ", file: ..//qararryi");
        // Looking the number up in the header proves that it names the check itself and not a
        // shared helper that throws.
        const std::string source = headerLine(line);
        EXPECT_NE(source.find("throwIndexOutOfBounds(__LINE__)"), std::string::npos) << source;
        EXPECT_NE(source.find(row.checkTag), std::string::npos) << source;
        lines.insert(line);
        EXPECT_EQ(inUse(a), (Texts{"a", "b", "c"}));
    }
    // Five rows give four lines because both remove rows fail at the same check.
    EXPECT_EQ(lines.size(), 4u) << "each check site reports its own line";
}

TEST(ArrayBounds, LastElementIsReachableAndPrintsNothing) {
    Array a;
    appendAll(a, {"a", "b"});
    testing::internal::CaptureStdout();
    // Index 1 is size - 1, the highest index the check admits.
    EXPECT_EQ(a[1].text(), "b");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
