// QAR::Array<QAR::String>, the array's one element type in the product: the shared
// behaviour cases, and what the move of QAR::String must not change.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "array_cases.h"
#include "qarstring.h"

template <>
struct Element<QAR::String> {
    static std::string text(const QAR::String &s) { return std::string(s.data(), s.length()); }
    static void reset() {}
    static void verify() {}
};

INSTANTIATE_TYPED_TEST_SUITE_P(String, ArrayCases, QAR::String);

namespace {

// QAR::String moves without throwing, so block replacement moves its elements; the
// results must be those of copying.
static_assert(std::is_nothrow_move_assignable<QAR::String>::value, "");

TEST(ArrayOfString, RemoveKeepsVacatedSlotTextDespiteMovableElements) {
    QAR::Array<QAR::String> a;
    a.append(QAR::String("a"));
    a.append(QAR::String("b"));
    a.append(QAR::String("c"));
    a.remove(0);
    EXPECT_TRUE(a.getData()[2] == "c");
    a.grow(1);  // exposes the vacated slot
    EXPECT_TRUE(a[2] == "c");
}

TEST(ArrayOfString, ElementsChangedInPlaceStayChanged) {
    QAR::Array<QAR::String> a;
    a.append(QAR::String("sec.Entry=Value"));
    a[0].toUpper();
    for (int k = 0; k < 9; ++k) a.append(a[0]);  // across two block replacements
    for (unsigned k = 0; k < a.getSize(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(a[k] == "SEC.ENTRY=VALUE");
    }
}

}  // namespace
