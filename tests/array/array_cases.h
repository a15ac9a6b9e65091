// array_cases.h - behaviour of QAR::Array<T> that holds for every element type: growth,
// bounds, insert, remove, copy, clear and sources inside the array. Each test program
// instantiates ArrayCases with its element types (QAR::String, counting elements).
#ifndef ARRAY_CASES_H
#define ARRAY_CASES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "array_support.h"
#include "qararryi"

using QAR::IndexOutOfBoundsException;

template <typename T>
class ArrayCases : public testing::Test {
protected:
    // Each test gets its own fixture object, so this runs before every test body and the element
    // bookkeeping starts afresh, whatever an earlier test left behind.
    ArrayCases() { Element<T>::reset(); }
    // Runs after the test body has destroyed its arrays.
    ~ArrayCases() override { Element<T>::verify(); }
};

// The suite is declared here without element types. The tests below become usable once they are
// registered at the end of the header and a test program instantiates them.
TYPED_TEST_SUITE_P(ArrayCases);

TYPED_TEST_P(ArrayCases, DefaultHasCapacityEightThenGrowsByExactlyOne) {
    QAR::Array<TypeParam> a;
    EXPECT_EQ(a.getSize(), 0u);
    EXPECT_EQ(a.getCapacity(), 8u);
    // The spare slots already hold constructed, empty elements while the size is still 0, so
    // reading them through slots is valid.
    EXPECT_EQ(slots(a, 8), Texts(8, ""));
    const unsigned expectedCapacity[] = {8, 8, 8, 8, 8, 8, 8, 8, 9, 10, 11};
    for (unsigned k = 0; k < 11; ++k) {
        SCOPED_TRACE("append #" + std::to_string(k + 1));
        // The old address is only compared later, not read through, because the append may have
        // released that block. The comparison also needs the old block to be alive while the new
        // one is allocated, or both could get the same address.
        const TypeParam *before = a.getData();
        a.append(TypeParam(std::to_string(k).c_str()));
        EXPECT_EQ(a.getSize(), k + 1);
        EXPECT_EQ(a.getCapacity(), expectedCapacity[k]);
        // Within the capacity the block stays; past it every append replaces it.
        EXPECT_EQ(a.getData() == before, k < 8);
    }
    EXPECT_EQ(inUse(a), (Texts{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
}

TYPED_TEST_P(ArrayCases, SizedConstructorLeavesTenSpareSlots) {
    // The argument is a size, not a capacity: three empty elements count as in use at once, and 3
    // + 10 gives capacity 13.
    QAR::Array<TypeParam> three(3);
    EXPECT_EQ(three.getSize(), 3u);
    EXPECT_EQ(three.getCapacity(), 13u);
    EXPECT_EQ(inUse(three), Texts(3, ""));
    EXPECT_EQ(slots(three, 13), Texts(13, ""));

    // Size 0 follows the same sum and gives 10, not the 8 of the default constructor.
    QAR::Array<TypeParam> none(0);
    EXPECT_EQ(none.getSize(), 0u);
    EXPECT_EQ(none.getCapacity(), 10u);

    // UINT32_MAX - 9 is the smallest size for which adding 10 no longer fits in 32 bits. The sum
    // would wrap to 0, so it has to be refused before anything is allocated.
    EXPECT_THROW(QAR::Array<TypeParam>(UINT32_MAX - 9), std::bad_array_new_length);
}

TYPED_TEST_P(ArrayCases, ReserveCapacityIsExactAndNeverShrinks) {
    QAR::Array<TypeParam> a;
    appendAll(a, {"a", "b"});
    const TypeParam *block = a.getData();
    // Requests equal to or below the current capacity do nothing, so the block address stays the
    // same.
    a.reserveCapacity(8);
    a.reserveCapacity(3);
    EXPECT_EQ(a.getData(), block);
    EXPECT_EQ(a.getCapacity(), 8u);

    // A larger request gives exactly 21 slots with no spare ones added, and the two elements move
    // to the new block.
    a.reserveCapacity(21);
    EXPECT_NE(a.getData(), block);
    EXPECT_EQ(a.getCapacity(), 21u);
    EXPECT_EQ(a.getSize(), 2u);
    Texts expected(21, "");  // the new slots are fresh, empty ones
    expected[0] = "a";
    expected[1] = "b";
    EXPECT_EQ(slots(a, 21), expected);
}

TYPED_TEST_P(ArrayCases, GrowToCapacityKeepsBlockAndExposesOldSlots) {
    QAR::Array<TypeParam> a;
    appendAll(a, {"a", "b", "c"});
    // Removing everything only lowers the size to 0, which lets the grow below bring the old texts
    // back into view.
    a.remove(0, 3);  // the slots keep a, b, c
    const TypeParam *block = a.getData();

    a.grow(8);  // size + n == capacity: no new block
    EXPECT_EQ(a.getData(), block);
    EXPECT_EQ(a.getSize(), 8u);
    EXPECT_EQ(a.getCapacity(), 8u);
    // Slots 3 to 7 were not assigned before, so they are still empty. The first three show that
    // grow does not reset the slots it exposes.
    EXPECT_EQ(inUse(a), (Texts{"a", "b", "c", "", "", "", "", ""}));

    a.grow(1);  // past the capacity: exactly one more slot, a fresh empty one
    EXPECT_EQ(a.getCapacity(), 9u);
    EXPECT_EQ(a.getSize(), 9u);
    EXPECT_EQ(inUse(a)[8], "");
    EXPECT_EQ(inUse(a)[0], "a");

    // 9 + UINT32_MAX wraps to 8 in 32 bits, which would look like a fit within capacity 9. The
    // throw must come before the size changes.
    EXPECT_THROW(a.grow(UINT32_MAX), std::bad_array_new_length);
    EXPECT_EQ(a.getSize(), 9u);
}

TYPED_TEST_P(ArrayCases, SubscriptChecksAgainstSize) {
    QAR::Array<TypeParam> a;
    appendAll(a, {"a", "b", "c"});
    // The const reference selects the const subscript, which has a bounds check of its own.
    const QAR::Array<TypeParam> &ca = a;
    EXPECT_EQ(Element<TypeParam>::text(a[2]), "c");
    EXPECT_EQ(Element<TypeParam>::text(ca[2]), "c");
    a[1] = TypeParam("B");
    EXPECT_EQ(inUse(a), (Texts{"a", "B", "c"}));

    // Slots past the size exist but are not reachable by subscript.
    testing::internal::CaptureStdout();
    // Index 3 equals the size but lies below the capacity of 8, so a check against the capacity
    // would let it through. UINT32_MAX is what -1 becomes as an unsigned index.
    EXPECT_THROW(a[3], IndexOutOfBoundsException);
    EXPECT_THROW(ca[3], IndexOutOfBoundsException);
    EXPECT_THROW(a[UINT32_MAX], IndexOutOfBoundsException);
    // Each violation prints a line. The text is dropped here because its content is checked in the
    // bounds tests; the call is still needed to end the capture.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(inUse(a), (Texts{"a", "B", "c"}));
}

// One insert: an array built from initial receives run at position at, then its elements and
// capacity are compared.
struct InsertRow {
    const char *name;
    unsigned reserve;  // capacity before the insert (0: default)
    std::vector<const char *> initial;
    unsigned at;
    std::vector<const char *> run;
    Texts expected;
    unsigned capacity;  // after
};

TYPED_TEST_P(ArrayCases, InsertPlacesRunAndGrowsExactly) {
    // Capacity grows only as far as needed: 8 elements plus a run of 2 give 10, and 8 plus 1 give
    // 9. If the result fits, the capacity stays at 8, or at the reserved 20.
    const InsertRow rows[] = {
        {"x at 0", 0, {"a", "b"}, 0, {"x"}, {"x", "a", "b"}, 8},
        {"x at size appends", 0, {"a", "b"}, 2, {"x"}, {"a", "b", "x"}, 8},
        {"x in the middle", 0, {"a", "b", "c"}, 1, {"x"}, {"a", "x", "b", "c"}, 8},
        {"run in the middle", 0, {"a", "b", "c"}, 2, {"x", "y"}, {"a", "b", "x", "y", "c"}, 8},
        {"into empty", 0, {}, 0, {"x", "y"}, {"x", "y"}, 8},
        {"empty run", 0, {"a"}, 0, {}, {"a"}, 8},
        {"full, in the middle",
         0,
         {"0", "1", "2", "3", "4", "5", "6", "7"},
         3,
         {"x", "y"},
         {"0", "1", "2", "x", "y", "3", "4", "5", "6", "7"},
         10},
        {"full, at 0",
         0,
         {"0", "1", "2", "3", "4", "5", "6", "7"},
         0,
         {"x"},
         {"x", "0", "1", "2", "3", "4", "5", "6", "7"},
         9},
        {"roomy, at 1", 20, {"a", "b"}, 1, {"x"}, {"a", "x", "b"}, 20},
    };
    for (const InsertRow &row : rows) {
        SCOPED_TRACE(row.name);
        QAR::Array<TypeParam> a;
        // A reserve of 0 is below the default capacity and so leaves it at 8.
        a.reserveCapacity(row.reserve);
        for (const char *t : row.initial) a.append(TypeParam(t));
        std::vector<TypeParam> run(row.run.size());
        for (size_t k = 0; k < run.size(); ++k) run[k] = TypeParam(row.run[k]);
        // For the empty run, data() may be null and the count is 0, so insert must not read
        // through the pointer.
        a.insert(row.at, run.data(), unsigned(run.size()));
        EXPECT_EQ(inUse(a), row.expected);
        EXPECT_EQ(a.getCapacity(), row.capacity);
    }
}

TYPED_TEST_P(ArrayCases, SingleElementFormsInsertAndPrepend) {
    QAR::Array<TypeParam> a;
    appendAll(a, {"a", "b"});
    // The contents go from a b to p a b, then p a i b, then r1 r2 p a i b, and the last append
    // brings them to eight elements. That just fills the default capacity, so no growth is
    // expected.
    a.prepend(TypeParam("p"));
    a.insert(2, TypeParam("i"));
    const TypeParam run[] = {TypeParam("r1"), TypeParam("r2")};
    a.prepend(run, 2);
    a.append(run, 2);
    EXPECT_EQ(inUse(a), (Texts{"r1", "r2", "p", "a", "i", "b", "r1", "r2"}));
    EXPECT_EQ(a.getCapacity(), 8u);
}

TYPED_TEST_P(ArrayCases, InsertPastSizeThrowsAndChangesNothing) {
    QAR::Array<TypeParam> a;
    appendAll(a, {"a", "b"});
    Snapshot<TypeParam> before(a);
    const TypeParam x("x");
    testing::internal::CaptureStdout();
    // With two elements, position 2 would still be a valid append, so 3 is the first position
    // refused.
    EXPECT_THROW(a.insert(3, x), IndexOutOfBoundsException);
    // UINT32_MAX + 1 wraps to 0, so a check on position plus count would pass. The position itself
    // has to be compared with the size.
    EXPECT_THROW(a.insert(UINT32_MAX, &x, 1), IndexOutOfBoundsException);
    testing::internal::GetCapturedStdout();
    expectUnchanged(a, before);
}

struct RemoveRow {
    const char *name;
    std::vector<const char *> initial;
    unsigned at, count;
    Texts expected;
    Texts slots;  // the first initial.size() slots afterwards
};

TYPED_TEST_P(ArrayCases, RemoveMovesTailDownAndKeepsVacatedSlots) {
    // In the middle run, remove(1, 2) on a b c d e copies d and e down to slots 1 and 2. The size
    // becomes 3, while slots 3 and 4 still hold d and e.
    const RemoveRow rows[] = {
        // The tail moves down by assignment; the vacated end slots are not reset.
        {"first of three", {"a", "b", "c"}, 0, 1, {"b", "c"}, {"b", "c", "c"}},
        {"last of three", {"a", "b", "c"}, 2, 1, {"a", "b"}, {"a", "b", "c"}},
        {"whole run", {"a", "b", "c"}, 0, 3, {}, {"a", "b", "c"}},
        {"middle run", {"a", "b", "c", "d", "e"}, 1, 2, {"a", "d", "e"}, {"a", "d", "e", "d", "e"}},
        {"count 0 at 0", {"a", "b"}, 0, 0, {"a", "b"}, {"a", "b"}},
        {"count 0 at size", {"a", "b"}, 2, 0, {"a", "b"}, {"a", "b"}},
    };
    for (const RemoveRow &row : rows) {
        SCOPED_TRACE(row.name);
        QAR::Array<TypeParam> a;
        for (const char *t : row.initial) a.append(TypeParam(t));
        const TypeParam *block = a.getData();
        // Rows with count 1 use the one-argument form, so the table covers both overloads.
        if (row.count == 1) {
            a.remove(row.at);
        } else {
            a.remove(row.at, row.count);
        }
        EXPECT_EQ(inUse(a), row.expected);
        // This reads beyond the size on purpose, to show what the removed positions still hold.
        EXPECT_EQ(slots(a, unsigned(row.initial.size())), row.slots);
        EXPECT_EQ(a.getCapacity(), 8u);
        EXPECT_EQ(a.getData(), block);
    }
}

TYPED_TEST_P(ArrayCases, RemoveOutsideSizeThrowsAndChangesNothing) {
    // Two rows target wrapping sums: 1 + UINT32_MAX gives 0 and UINT32_MAX + 2 gives 1, both
    // within the size of 3. {4, 0} is refused for its position although it removes nothing,
    // whereas count 0 exactly at the size is allowed.
    struct {
        unsigned at, count;
    } rows[] = {{3, 1}, {2, 2}, {0, 4}, {4, 0}, {1, UINT32_MAX}, {UINT32_MAX, 2}};
    // All rows share this array, so each refused call must leave it intact for the next one.
    QAR::Array<TypeParam> a;
    appendAll(a, {"a", "b", "c"});
    Snapshot<TypeParam> before(a);
    for (const auto &row : rows) {
        SCOPED_TRACE("remove(" + std::to_string(row.at) + ", " + std::to_string(row.count) + ")");
        testing::internal::CaptureStdout();
        EXPECT_THROW(a.remove(row.at, row.count), IndexOutOfBoundsException);
        testing::internal::GetCapturedStdout();
        expectUnchanged(a, before);
    }
}

TYPED_TEST_P(ArrayCases, CopyKeepsSourceCapacityAndIsIndependent) {
    QAR::Array<TypeParam> source;
    // Capacity 20 differs from both the default and the size, so the test can tell that the copy
    // takes the capacity along.
    source.reserveCapacity(20);
    appendAll(source, {"a", "b", "c"});

    QAR::Array<TypeParam> copy(source);
    EXPECT_EQ(copy.getCapacity(), 20u);
    EXPECT_EQ(copy.getSize(), 3u);
    EXPECT_EQ(inUse(copy), (Texts{"a", "b", "c"}));
    EXPECT_NE(copy.getData(), source.getData());

    // A write and an append on the copy would show up in the source if the two shared a block.
    copy[0] = TypeParam("z");
    copy.append(TypeParam("d"));
    EXPECT_EQ(inUse(source), (Texts{"a", "b", "c"}));

    QAR::Array<TypeParam> assigned;
    appendAll(assigned, {"old1", "old2", "old3", "old4"});
    // Assignment takes over the capacity of the right-hand side, so it rises from 8 to 20 here
    // although the four elements would have fitted.
    assigned = copy;
    EXPECT_EQ(assigned.getCapacity(), 20u);
    EXPECT_EQ(inUse(assigned), (Texts{"z", "b", "c", "d"}));
    EXPECT_EQ(slots(assigned, 20)[4], "");  // only the elements in use are copied

    QAR::Array<TypeParam> empty;
    // It also goes down: assigning a default array brings 20 back to 8, unlike reserveCapacity,
    // which does not shrink.
    assigned = empty;
    EXPECT_EQ(assigned.getCapacity(), 8u);
    EXPECT_EQ(assigned.getSize(), 0u);
}

TYPED_TEST_P(ArrayCases, SelfAssignmentChangesNothing) {
    QAR::Array<TypeParam> a;
    // Capacity 12 is not the default, so an assignment that started over with a new default block
    // would be noticed.
    a.reserveCapacity(12);
    appendAll(a, {"a", "b"});
    Snapshot<TypeParam> before(a);
    QAR::Array<TypeParam> &same = a;
    // Both sides are the same object. An assignment that released its block before copying would
    // lose a and b. The result must refer to the array itself.
    EXPECT_EQ(&(a = same), &a);
    expectUnchanged(a, before);
}

TYPED_TEST_P(ArrayCases, ClearResetsCapacityToEight) {
    QAR::Array<TypeParam> a;
    a.reserveCapacity(100);
    appendAll(a, {"a", "b", "c"});
    // Unlike remove, clear leaves no old texts in the slots: a hundred slots become eight empty
    // ones.
    a.clear();
    EXPECT_EQ(a.getSize(), 0u);
    EXPECT_EQ(a.getCapacity(), 8u);
    EXPECT_EQ(slots(a, 8), Texts(8, ""));
    // The cleared array must still accept elements.
    a.append(TypeParam("x"));
    EXPECT_EQ(inUse(a), Texts{"x"});
}

// One insert whose source lies in the array itself. The expected result uses the values the run
// had before the call, even where the insert moves or replaces them.
struct SelfRow {
    const char *name;
    unsigned reserve;      // 0: default capacity 8, which the initial run fills
    unsigned at;           // insert position
    unsigned from, count;  // the source run, inside the array
    Texts expected;
};

TYPED_TEST_P(ArrayCases, SourceInsideTheArrayInsertsItsOldValues) {
    // Eight elements fill the default capacity, so with reserve 0 any insert needs a new block.
    // With 16 there is room to shift in place.
    const Texts full = {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7"};
    // In the row that inserts into its own span, s2 s3 s4 go in at position 1. Moving the tail up
    // by three puts s1 into slot 4, where s4 was, so reading the source from its old slots after
    // the shift would give wrong values.
    const SelfRow rows[] = {
        {"append own first, block replaced",
         0,
         8,
         0,
         1,
         {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s0"}},
        {"append own whole run, block replaced",
         0,
         8,
         0,
         8,
         {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s0", "s1", "s2", "s3", "s4", "s5", "s6",
          "s7"}},
        {"insert own tail at 0, block replaced",
         0,
         0,
         6,
         2,
         {"s6", "s7", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7"}},
        {"insert own run into its own span, in place",
         16,
         1,
         2,
         3,
         {"s0", "s2", "s3", "s4", "s1", "s2", "s3", "s4", "s5", "s6", "s7"}},
        {"insert own run before it, in place",
         16,
         0,
         7,
         1,
         {"s7", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7"}},
        {"append own run, in place",
         16,
         8,
         3,
         2,
         {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s3", "s4"}},
    };
    for (const SelfRow &row : rows) {
        SCOPED_TRACE(row.name);
        QAR::Array<TypeParam> a;
        a.reserveCapacity(row.reserve);
        for (const std::string &t : full) a.append(TypeParam(t.c_str()));
        const TypeParam *block = a.getData();
        // The branches cover append and insert by reference and insert by pointer. In each, the
        // source points into the block that the call may replace or shift.
        if (row.count == 1 && row.at == a.getSize()) {
            a.append(a[row.from]);
        } else if (row.count == 1) {
            a.insert(row.at, a[row.from]);
        } else {
            a.insert(row.at, a.getData() + row.from, row.count);
        }
        EXPECT_EQ(inUse(a), row.expected);
        // The block must survive exactly when room was reserved, which confirms that each row took
        // the path its name states.
        EXPECT_EQ(a.getData() == block, row.reserve != 0);
    }
}

TYPED_TEST_P(ArrayCases, CountsPastThirtyTwoBitsAreRefused) {
    QAR::Array<TypeParam> a;
    // With one element present, adding UINT32_MAX gives a sum that wraps to 0 and would seem to
    // fit the capacity. One real element behind x is enough because the call must fail first.
    appendAll(a, {"a"});
    Snapshot<TypeParam> before(a);
    const TypeParam x("x");
    // Never read: the sum is refused before any element is touched.
    EXPECT_THROW(a.append(&x, UINT32_MAX), std::bad_array_new_length);
    EXPECT_THROW(a.insert(0, &x, UINT32_MAX), std::bad_array_new_length);
    expectUnchanged(a, before);
}

// Each TYPED_TEST_P above has to be listed here. GoogleTest reports a test that is missing from
// the list, and a name without a test does not compile.
REGISTER_TYPED_TEST_SUITE_P(
    ArrayCases, DefaultHasCapacityEightThenGrowsByExactlyOne, SizedConstructorLeavesTenSpareSlots,
    ReserveCapacityIsExactAndNeverShrinks, GrowToCapacityKeepsBlockAndExposesOldSlots,
    SubscriptChecksAgainstSize, InsertPlacesRunAndGrowsExactly, SingleElementFormsInsertAndPrepend,
    InsertPastSizeThrowsAndChangesNothing, RemoveMovesTailDownAndKeepsVacatedSlots,
    RemoveOutsideSizeThrowsAndChangesNothing, CopyKeepsSourceCapacityAndIsIndependent,
    SelfAssignmentChangesNothing, ClearResetsCapacityToEight,
    SourceInsideTheArrayInsertsItsOldValues, CountsPastThirtyTwoBitsAreRefused);

#endif
