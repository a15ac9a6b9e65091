// QAR::Array with counting elements: the shared behaviour cases, what each operation
// builds, assigns and destroys, and the state left when an element operation fails.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "array_cases.h"
#include "counted.h"

using ElementTypes = testing::Types<CopyOnly, Movable>;
INSTANTIATE_TYPED_TEST_SUITE_P(Counted, ArrayCases, ElementTypes);

namespace {

template <typename T>
class ArrayCounting : public testing::Test {
protected:
    ArrayCounting() { T::reset(); }
    ~ArrayCounting() override { Element<T>::verify(); }
};
TYPED_TEST_SUITE(ArrayCounting, ElementTypes);

// Whether the array may move this element kind instead of copying it.
template <typename T>
constexpr bool moves() {
    return std::is_nothrow_move_assignable<T>::value;
}

TYPED_TEST(ArrayCounting, ExactFitGrowthRebuildsTheBlockOnEveryAppend) {
    {
        QAR::Array<TypeParam> a;
        const TypeParam x("x");
        for (int k = 0; k < 10; ++k) a.append(x);
        // Blocks of 8, 9 and 10 slots; the 9th and 10th appends transfer 8 and 9 elements.
        EXPECT_EQ(TypeParam::counts().defaulted, 8 + 9 + 10);
        EXPECT_EQ(TypeParam::counts().destroyed, 8 + 9);
        const int transferred = 8 + 9;
        EXPECT_EQ(TypeParam::counts().copyAssigned, 10 + (moves<TypeParam>() ? 0 : transferred));
        EXPECT_EQ(TypeParam::counts().moveAssigned, moves<TypeParam>() ? transferred : 0);
    }
    EXPECT_EQ(TypeParam::counts().destroyed, 8 + 9 + 10 + 1);
}

TYPED_TEST(ArrayCounting, ConstructorsBuildEverySlotAndAssignOnlyWhatIsInUse) {
    const Counts &counts = TypeParam::counts();
    QAR::Array<TypeParam> sized(3);
    EXPECT_EQ(counts.defaulted, 13);
    EXPECT_EQ(counts.copyAssigned + counts.moveAssigned, 0);

    QAR::Array<TypeParam> source;
    source.reserveCapacity(20);
    appendAll(source, {"a", "b", "c"});
    Counts before = counts;
    QAR::Array<TypeParam> copy(source);
    EXPECT_EQ(counts.defaulted - before.defaulted, 20);
    EXPECT_EQ(counts.copyAssigned - before.copyAssigned, 3);

    before = counts;
    sized = copy;  // releases its 13 slots, builds 20 and copies 3
    EXPECT_EQ(counts.destroyed - before.destroyed, 13);
    EXPECT_EQ(counts.defaulted - before.defaulted, 20);
    EXPECT_EQ(counts.copyAssigned - before.copyAssigned, 3);
    EXPECT_EQ(counts.moveAssigned, before.moveAssigned);
}

TYPED_TEST(ArrayCounting, RemoveCopiesSoVacatedSlotsKeepTheirText) {
    QAR::Array<TypeParam> a;
    appendAll(a, {"a", "b", "c"});
    const Counts before = TypeParam::counts();
    a.remove(0);
    EXPECT_EQ(TypeParam::counts().copyAssigned - before.copyAssigned, 2);
    EXPECT_EQ(TypeParam::counts().moveAssigned, before.moveAssigned);
    EXPECT_EQ(slots(a, 3), (Texts{"b", "c", "c"}));
}

TYPED_TEST(ArrayCounting, ClearReleasesEverySlotOnce) {
    QAR::Array<TypeParam> a;
    a.reserveCapacity(100);
    appendAll(a, {"a", "b"});
    const int destroyedBefore = TypeParam::counts().destroyed;
    a.clear();
    EXPECT_EQ(TypeParam::counts().destroyed - destroyedBefore, 100);
    EXPECT_EQ(TypeParam::live(), 8);
}

// ---- failures of element operations ---------------------------------------------------

enum class Guarantee { Strong, Basic };

template <typename T>
struct FailureCase {
    const char *name;
    std::function<void(QAR::Array<T> &)> setup;
    std::function<void(QAR::Array<T> &)> operation;
    Guarantee copyOnly, movable;  // what each element kind is promised
    bool buildsSlots;             // the operation default-constructs slots
    bool onlyTransfers;           // it assigns nothing but the elements already held
};

template <typename T>
void fillWith(QAR::Array<T> &a, unsigned count, unsigned reserve = 0) {
    a.reserveCapacity(reserve);
    for (unsigned k = 0; k < count; ++k) a.append(T(("s" + std::to_string(k)).c_str()));
}

template <typename T>
std::vector<FailureCase<T>> failureCases() {
    using A = QAR::Array<T>;
    const Guarantee S = Guarantee::Strong, B = Guarantee::Basic;
    auto full = [](A &a) { fillWith(a, 8); };
    auto three = [](A &a) { fillWith(a, 3); };
    auto roomy = [](A &a) { fillWith(a, 8, 16); };
    return {
        {"append, block replaced", full, [](A &a) { a.append(T("x")); }, S, S, true, false},
        {"append run, block replaced", full,
         [](A &a) {
             const T run[] = {T("x"), T("y"), T("z")};
             a.append(run, 3);
         },
         S, S, true, false},
        {"append in place", three, [](A &a) { a.append(T("x")); }, S, S, false, false},
        {"append own element, block replaced", full, [](A &a) { a.append(a[2]); }, S, S, true,
         false},
        {"insert run, block replaced", full,
         [](A &a) {
             const T run[] = {T("x"), T("y")};
             a.insert(2, run, 2);
         },
         S, S, true, false},
        {"insert own element, block replaced", full, [](A &a) { a.insert(0, a[5]); }, S, S, true,
         false},
        // In place, the elements move up by assignment: only a non-throwing move makes
        // that step safe, so copy-only elements get the basic guarantee.
        {"insert run in place", three,
         [](A &a) {
             const T run[] = {T("x"), T("y")};
             a.insert(1, run, 2);
         },
         B, S, true, false},
        {"insert own element in place", roomy, [](A &a) { a.insert(1, a[6]); }, B, S, true, false},
        {"reserveCapacity", three, [](A &a) { a.reserveCapacity(30); }, S, S, true, true},
        {"grow past capacity", full, [](A &a) { a.grow(2); }, S, S, true, true},
        {"remove", three, [](A &a) { a.remove(0); }, B, B, false, false},
    };
}

// Runs the case with the k-th armed element operation failing, for k = 1, 2, ... until the
// operation succeeds; checks the state after each failure. Returns the failures seen.
template <typename T>
int failEachStep(const FailureCase<T> &c, void (*arm)(int), Guarantee promised) {
    for (int k = 1; k < 200; ++k) {
        SCOPED_TRACE("failing operation #" + std::to_string(k));
        bool failed = false;
        {
            QAR::Array<T> a;
            c.setup(a);
            Snapshot<T> before(a);
            arm(k);
            try {
                c.operation(a);
            } catch (const ElementFailure &) {
                failed = true;
            }
            T::failConstruction(0);
            T::failAssignment(0);
            if (failed) {
                EXPECT_EQ(a.getSize(), before.size);
                if (promised == Guarantee::Strong) expectUnchanged(a, before);
            }
        }
        EXPECT_EQ(T::live(), 0) << "elements leaked";
        if (!failed) return k - 1;
    }
    ADD_FAILURE() << "the operation never succeeded";
    return -1;
}

TYPED_TEST(ArrayCounting, FailedAssignmentLeavesPromisedState) {
    for (const FailureCase<TypeParam> &c : failureCases<TypeParam>()) {
        SCOPED_TRACE(c.name);
        const Guarantee promised = moves<TypeParam>() ? c.movable : c.copyOnly;
        const int failures = failEachStep(c, &TypeParam::failAssignment, promised);
        // Block replacement moves elements that can move without throwing.
        if (c.onlyTransfers && moves<TypeParam>()) {
            EXPECT_EQ(failures, 0);
        } else {
            EXPECT_GT(failures, 0);
        }
    }
}

TYPED_TEST(ArrayCounting, FailedSlotConstructionLeavesArrayUnchanged) {
    for (const FailureCase<TypeParam> &c : failureCases<TypeParam>()) {
        SCOPED_TRACE(c.name);
        // Slots are built before anything changes, so every case is left unchanged.
        const int failures = failEachStep(c, &TypeParam::failConstruction, Guarantee::Strong);
        if (c.buildsSlots) {
            EXPECT_GT(failures, 0);
        } else {
            EXPECT_EQ(failures, 0);
        }
    }
}

TYPED_TEST(ArrayCounting, FailedCopyConstructionLeaksNothing) {
    QAR::Array<TypeParam> source;
    fillWith(source, 5, 12);
    for (int k = 1; k <= 5; ++k) {
        SCOPED_TRACE(k);
        TypeParam::failAssignment(k);
        EXPECT_THROW(QAR::Array<TypeParam>{source}, ElementFailure);
        TypeParam::failConstruction(12);
        EXPECT_THROW(QAR::Array<TypeParam>{source}, ElementFailure);
        TypeParam::failConstruction(k);
        EXPECT_THROW(QAR::Array<TypeParam>(3), ElementFailure);
    }
    EXPECT_EQ(TypeParam::live(), 12);  // only the source's slots
}

// clear and operator= release the old block first; when the new one cannot be built the
// array is left empty without a block, and stays usable and destructible.
template <typename T>
void expectEmptyWithoutBlock(QAR::Array<T> &a) {
    EXPECT_EQ(a.getData(), nullptr);
    EXPECT_EQ(a.getSize(), 0u);
    EXPECT_EQ(a.getCapacity(), 0u);
    testing::internal::CaptureStdout();
    EXPECT_THROW(a[0], QAR::IndexOutOfBoundsException);
    testing::internal::GetCapturedStdout();
    a.append(T("again"));
    EXPECT_EQ(a.getCapacity(), 1u);
    EXPECT_EQ(inUse(a), Texts{"again"});
}

TYPED_TEST(ArrayCounting, FailedClearLeavesEmptyArrayWithoutBlock) {
    for (int k = 1; k <= 8; ++k) {
        SCOPED_TRACE(k);
        QAR::Array<TypeParam> a;
        fillWith(a, 5);
        TypeParam::failConstruction(k);
        EXPECT_THROW(a.clear(), ElementFailure);
        EXPECT_EQ(TypeParam::live(), 0);
        expectEmptyWithoutBlock(a);
    }
}

TYPED_TEST(ArrayCounting, FailedAssignmentOperatorLeavesEmptyArrayWithoutBlock) {
    QAR::Array<TypeParam> source;
    fillWith(source, 4);
    struct {
        const char *name;
        void (*arm)(int);
        int k;
    } rows[] = {{"slot construction", &TypeParam::failConstruction, 3},
                {"element copy", &TypeParam::failAssignment, 2}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QAR::Array<TypeParam> a;
        fillWith(a, 2);
        row.arm(row.k);
        EXPECT_THROW(a = source, ElementFailure);
        EXPECT_EQ(TypeParam::live(), 8);  // only the source's slots
        expectEmptyWithoutBlock(a);
        EXPECT_EQ(inUse(source), (Texts{"s0", "s1", "s2", "s3"}));
    }
    // An array without a block can be copied and assigned to another one like it.
    QAR::Array<TypeParam> a, b;
    TypeParam::failConstruction(1);
    EXPECT_THROW(a.clear(), ElementFailure);
    TypeParam::failConstruction(1);
    EXPECT_THROW(b.clear(), ElementFailure);
    a = b;
    QAR::Array<TypeParam> c(a);
    EXPECT_EQ(c.getSize(), 0u);
    EXPECT_EQ(c.getCapacity(), 0u);
}

}  // namespace
