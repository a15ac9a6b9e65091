// qarstring.cpp - QAR::String and QAR::CharStar.
//
// A String owns a heap copy of its bytes plus a closing NUL, except the empty text, which
// points at one shared static NUL byte. That byte is constant-initialised, so a String
// (and a global String constant) can be built before any other global, and the default
// constructor and the move operations never allocate. Allocation failure, and a text that
// would reach NPOS bytes, throw std::bad_alloc and leave the string as it was.
#include "qarstring.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace QAR {

namespace {

char emptyText[1] = {'\0'};

// Bytes of `text` before its first NUL, looking at no more than `limit` bytes.
std::size_t boundedLength(const char *text, std::size_t limit) {
    const void *nul = std::memchr(text, '\0', limit);
    return nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - text) : limit;
}

// Length of a C text as a String length; null is the empty text.
unsigned textLength(const char *text) {
    if (text == nullptr) return 0;
    std::size_t length = std::strlen(text);
    if (length >= String::NPOS) throw std::bad_alloc();
    return static_cast<unsigned>(length);
}

// A fresh NUL-terminated heap buffer holding `first` then `second`.
char *joinBytes(const char *first, unsigned firstLength, const char *second,
                unsigned secondLength) {
    std::size_t total = static_cast<std::size_t>(firstLength) + secondLength;
    if (total >= String::NPOS) throw std::bad_alloc();
    char *buffer = static_cast<char *>(std::malloc(total + 1));
    if (buffer == nullptr) throw std::bad_alloc();
    if (firstLength) std::memcpy(buffer, first, firstLength);
    if (secondLength) std::memcpy(buffer + firstLength, second, secondLength);
    buffer[total] = '\0';
    return buffer;
}

void release(char *data) {
    if (data != emptyText) std::free(data);
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// ---- CharStar ----

CharStar::CharStar(const char *text, unsigned length)
    : text_(joinBytes(text, text ? length : 0, nullptr, 0)) {}

CharStar::CharStar(const CharStar &other)
    : text_(joinBytes(other.text_, textLength(other.text_), nullptr, 0)) {}

CharStar &CharStar::operator=(const CharStar &other) {
    if (this != &other) {
        char *copy = joinBytes(other.text_, textLength(other.text_), nullptr, 0);
        std::free(text_);
        text_ = copy;
    }
    return *this;
}

CharStar::~CharStar() { std::free(text_); }

// ---- String ----

String::String() : data_(emptyText), length_(0) {}

String::String(const char *text) : data_(emptyText), length_(0) { reset(text, textLength(text)); }

String::String(const char *bytes, unsigned length) : data_(emptyText), length_(0) {
    if (bytes != nullptr) reset(bytes, static_cast<unsigned>(boundedLength(bytes, length)));
}

String::String(const String &other) : data_(emptyText), length_(0) {
    reset(other.data_, other.length_);
}

String::String(String &&other) noexcept : data_(other.data_), length_(other.length_) {
    other.data_ = emptyText;
    other.length_ = 0;
}

String::~String() { release(data_); }

// Replaces the text with `length` bytes at `bytes` (which may lie inside this string).
void String::reset(const char *bytes, unsigned length) {
    char *fresh = length ? joinBytes(bytes, length, nullptr, 0) : emptyText;
    release(data_);
    data_ = fresh;
    length_ = length;
}

String &String::assign(const char *text) {
    reset(text, textLength(text));
    return *this;
}

String &String::assign(const String &other) {
    if (this != &other) reset(other.data_, other.length_);
    return *this;
}

String &String::operator=(const String &other) { return assign(other); }

// Appends `count` bytes at `bytes` (which may lie inside this string).
void String::appendBytes(const char *bytes, unsigned count) {
    if (count == 0) return;
    char *joined = joinBytes(data_, length_, bytes, count);
    release(data_);
    data_ = joined;
    length_ += count;
}

String &String::append(const char *text) {
    appendBytes(text, textLength(text));
    return *this;
}

String &String::append(const String &other) {
    appendBytes(other.data_, other.length_);
    return *this;
}

unsigned String::find(const String &needle, unsigned from) const {
    if (from > length_ || needle.length_ > length_ - from) return NPOS;
    if (needle.length_ == 0) return from;
    const char *last = data_ + (length_ - needle.length_);
    for (const char *p = data_ + from; p <= last; ++p) {
        p = static_cast<const char *>(std::memchr(p, needle.data_[0], last - p + 1));
        if (p == nullptr) break;
        if (std::memcmp(p, needle.data_, needle.length_) == 0)
            return static_cast<unsigned>(p - data_);
    }
    return NPOS;
}

String String::substr(unsigned from, unsigned count) const {
    if (from >= length_) return String();
    unsigned available = length_ - from;
    return String(data_ + from, count < available ? count : available);
}

String &String::toLower() {
    for (unsigned i = 0; i < length_; ++i) data_[i] = asciiLower(data_[i]);
    return *this;
}

String &String::toUpper() {
    for (unsigned i = 0; i < length_; ++i) data_[i] = asciiUpper(data_[i]);
    return *this;
}

CharStar String::c_str() const { return CharStar(data_, length_); }

bool operator==(const String &a, const char *b) {
    if (b == nullptr) return a.empty();
    std::size_t n = boundedLength(b, a.length());  // reads no further than b's NUL
    return n == a.length() && b[n] == '\0' && std::memcmp(a.data(), b, n) == 0;
}

bool operator==(const String &a, const String &b) {
    return a.length() == b.length() && std::memcmp(a.data(), b.data(), a.length()) == 0;
}

}  // namespace QAR
