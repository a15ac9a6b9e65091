// counted.h - Counted<Movable>, an element type for QAR::Array tests that counts its
// constructions, assignments and destructions, can be told to fail on the k-th default
// construction or copy assignment, and notices a slot destroyed twice.
//
// Copy construction is deleted: the array must never copy-construct an element.
// Counted<true> also has a non-throwing move assignment; Counted<false> has only the
// (possibly throwing) copy assignment, so the array must copy it.
#ifndef COUNTED_H
#define COUNTED_H

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "array_support.h"

// What a failing element operation throws.
struct ElementFailure {};

struct Counts {
    int constructed = 0;  // every constructor
    int defaulted = 0;    // default constructions (the slots of blocks)
    int destroyed = 0;
    int copyAssigned = 0;  // successful copy assignments
    int moveAssigned = 0;
};

template <bool Movable>
class Counted {
public:
    Counted() {
        fail(constructionsUntilFailure_);
        ++counts_.constructed;
        ++counts_.defaulted;
    }
    explicit Counted(const char *text) : text_(text) { ++counts_.constructed; }
    Counted(const Counted &) = delete;
    ~Counted() {
        if (state_ != kAlive) ADD_FAILURE() << "element destroyed twice or never built";
        state_ = kDead;
        ++counts_.destroyed;
    }

    Counted &operator=(const Counted &other) {
        expectAlive();
        other.expectAlive();
        fail(assignmentsUntilFailure_);
        text_ = other.text_;
        ++counts_.copyAssigned;
        return *this;
    }

    // Present only in Counted<true>; a template is never the implicit move assignment,
    // so Counted<false> keeps copy assignment as its only one.
    template <bool M = Movable, typename = std::enable_if_t<M>>
    Counted &operator=(Counted &&other) noexcept {
        expectAlive();
        text_ = std::move(other.text_);
        other.text_ = "<moved>";
        ++counts_.moveAssigned;
        return *this;
    }

    const std::string &text() const { return text_; }

    static const Counts &counts() { return counts_; }
    static int live() { return counts_.constructed - counts_.destroyed; }
    static void reset() {
        counts_ = Counts();
        constructionsUntilFailure_ = 0;
        assignmentsUntilFailure_ = 0;
    }
    // The k-th default construction (copy assignment) from now throws ElementFailure,
    // once; 0 disarms.
    static void failConstruction(int k) { constructionsUntilFailure_ = k; }
    static void failAssignment(int k) { assignmentsUntilFailure_ = k; }

private:
    static constexpr unsigned kAlive = 0xA11FE;
    static constexpr unsigned kDead = 0xDEAD;

    static void fail(int &countdown) {
        if (countdown > 0 && --countdown == 0) throw ElementFailure();
    }
    void expectAlive() const {
        if (state_ != kAlive) ADD_FAILURE() << "assignment to or from a dead element";
    }

    std::string text_;
    unsigned state_ = kAlive;

    static inline Counts counts_;
    static inline int constructionsUntilFailure_ = 0;
    static inline int assignmentsUntilFailure_ = 0;
};

using CopyOnly = Counted<false>;
using Movable = Counted<true>;

static_assert(!std::is_nothrow_move_assignable<CopyOnly>::value, "copy is its only assignment");
static_assert(std::is_nothrow_move_assignable<Movable>::value, "moves without throwing");
static_assert(!std::is_copy_constructible<CopyOnly>::value, "never copy-constructed");

template <bool M>
struct Element<Counted<M>> {
    static std::string text(const Counted<M> &c) { return c.text(); }
    static void reset() { Counted<M>::reset(); }
    // Every element built was destroyed exactly once (doubles are caught by the dtor).
    static void verify() {
        EXPECT_EQ(Counted<M>::live(), 0) << "elements leaked";
        EXPECT_EQ(Counted<M>::counts().constructed, Counted<M>::counts().destroyed);
    }
};

#endif
