// array_support.h - helpers shared by the QAR::Array tests: the element hooks every test
// element type provides, and readers that turn an array into texts for comparison.
#ifndef ARRAY_SUPPORT_H
#define ARRAY_SUPPORT_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "qararryi"

// Per element type: `text` reads an element's value; `reset` and `verify` bracket a test
// (element types that count their lives check the balance in `verify`).
template <typename T>
struct Element;

using Texts = std::vector<std::string>;

// Appends one element per text.
template <typename T>
void appendAll(QAR::Array<T> &a, std::initializer_list<const char *> texts) {
    for (const char *t : texts) a.append(T(t));
}

// The elements in use, read through the checked const subscript.
template <typename T>
Texts inUse(const QAR::Array<T> &a) {
    Texts out;
    for (unsigned i = 0; i < a.getSize(); ++i) out.push_back(Element<T>::text(a[i]));
    return out;
}

// The first `count` slots of the block, in use or not.
template <typename T>
Texts slots(const QAR::Array<T> &a, unsigned count) {
    Texts out;
    for (unsigned i = 0; i < count; ++i) out.push_back(Element<T>::text(a.getData()[i]));
    return out;
}

// Everything observable about an array's use: block, size, capacity, elements in use.
template <typename T>
struct Snapshot {
    explicit Snapshot(const QAR::Array<T> &a)
        : data(a.getData()), size(a.getSize()), capacity(a.getCapacity()), texts(inUse(a)) {}
    const T *data;
    unsigned size;
    unsigned capacity;
    Texts texts;
};

template <typename T>
void expectUnchanged(const QAR::Array<T> &a, const Snapshot<T> &before) {
    EXPECT_EQ(a.getData(), before.data);
    EXPECT_EQ(a.getSize(), before.size);
    EXPECT_EQ(a.getCapacity(), before.capacity);
    EXPECT_EQ(inUse(a), before.texts);
}

#endif
