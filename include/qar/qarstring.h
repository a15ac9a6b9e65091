// qarstring.h - QAR::String, the in-house byte string, and QAR::CharStar, a C-text holder.
//
// Provided by libqar.so. A String holds a byte text without NUL (construction from a
// C text stops at its NUL). Positions and counts are unsigned 32-bit; NPOS (all bits set)
// means "not found". Global String constants are safe to build at load: the empty text
// needs no allocation and no other global. Operations that allocate throw std::bad_alloc
// when memory runs out (or a text would reach NPOS bytes) and then leave the string as it
// was. A null C text counts as the empty text everywhere.
//
//   QAR::String s("Db.Password");
//   if (s.toLower().find("password", 0) != QAR::String::NPOS) ...
//   QAR::CharStar text = s.c_str();   // valid while `text` lives
//   printf("%s\n", static_cast<char *>(text));
#ifndef QARSTRING_H
#define QARSTRING_H

#include "qarexport.h"

namespace QAR {

// A NUL-terminated copy of a String's text, owned by the holder.
class QAR_API CharStar {
public:
    explicit CharStar(const char *text, unsigned length);
    CharStar(const CharStar &other);
    CharStar &operator=(const CharStar &other);
    ~CharStar();
    // The text, valid until this holder is destroyed; callers copy it to keep it.
    operator char *() const { return text_; }

private:
    char *text_;
};

class QAR_API String {
public:
    static constexpr unsigned NPOS = 0xFFFFFFFFu;  // inline: usable by reference too

    String();                                    // empty text
    String(const char *text);                    // copy of C text; null gives the empty text
    String(const char *bytes, unsigned length);  // up to `length` bytes, stopping at a NUL
    String(const String &other);
    String(String &&other) noexcept;
    virtual ~String();

    String &assign(const char *text);
    String &assign(const String &other);
    String &operator=(const String &other);
    // Takes the other's text and leaves it empty. Inline, so that a user of the string
    // needs only the constructors, the destructor and the copy operations from the library.
    String &operator=(String &&other) noexcept {
        if (this != &other) {
            String emptied;  // takes this string's text and releases it at the end
            swapText(emptied);
            swapText(other);
        }
        return *this;
    }
    String &operator=(const char *text) { return assign(text); }
    String &append(const char *text);
    String &append(const String &other);

    // Position of the first match at or after `from`, or NPOS. An empty needle matches
    // at `from` when from <= length().
    unsigned find(const String &needle, unsigned from) const;
    // `count` characters from `from` (fewer at the end of the text; empty past it).
    String substr(unsigned from, unsigned count) const;
    String &toLower();  // ASCII letters only; returns *this
    String &toUpper();

    CharStar c_str() const;
    const char *data() const { return data_; }  // NUL-terminated, valid until changed
    unsigned length() const { return length_; }
    bool empty() const { return length_ == 0; }

private:
    void reset(const char *bytes, unsigned length);
    void swapText(String &other) noexcept {
        char *data = data_;
        data_ = other.data_;
        other.data_ = data;
        const unsigned length = length_;
        length_ = other.length_;
        other.length_ = length;
    }
    void appendBytes(const char *bytes, unsigned count);
    char *data_;
    unsigned length_;
};

QAR_API bool operator==(const String &a, const char *b);  // exact, case-sensitive
QAR_API bool operator==(const String &a, const String &b);
inline bool operator!=(const String &a, const char *b) { return !(a == b); }

}  // namespace QAR

#endif
