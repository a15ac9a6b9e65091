// zclxmlchar.h - the characters an XML 1.0 document may carry, for the code that reads or
// writes one (libzclhost's parsers and catalogs; the embedded server's answers). Header only.
//
//   zclxml::isXmlChar(0x263A)                        // true
//   zclxml::characterReference("#x3C", 4)            // 0x3C; 0 for "#0", "#xD800", "#12a"
//   zclxml::xmlCharLength(bytes, left)               // 1-4, or 0: not UTF-8 of an XML char
#ifndef ZCLXMLCHAR_H
#define ZCLXMLCHAR_H

#include <cstddef>

namespace zclxml {

// True for a code point of XML 1.0's Char production: tab, line feed, carriage return and
// U+0020 upwards, without the surrogates, U+FFFE and U+FFFF.
inline bool isXmlChar(unsigned long cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The code point of a character reference's body between '&' and ';' ("#60", "#x3C"), or
// 0 when the body is no such reference or names no XML character. "#X3C" is none.
inline unsigned long characterReference(const char *body, std::size_t length) {
    if (length < 2 || body[0] != '#') return 0;
    const bool hex = body[1] == 'x';
    std::size_t i = hex ? 2 : 1;
    if (i == length) return 0;
    unsigned long cp = 0;
    for (; i < length; ++i) {
        const char c = body[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return 0;
        }
        cp = cp * (hex ? 16 : 10) + digit;
        if (cp > 0x10FFFF) return 0;  // also keeps a long run of digits from overflowing
    }
    return isXmlChar(cp) ? cp : 0;
}

// The length (1 to 4) of the UTF-8 sequence at `p`, of which `left` (at least 1) bytes are
// readable, when it is the shortest form of an XML character; 0 otherwise.
inline std::size_t xmlCharLength(const unsigned char *p, std::size_t left) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return isXmlChar(lead) ? 1 : 0;
    std::size_t extra;
    unsigned long cp;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        cp = lead & 0x07u;
    } else {
        return 0;
    }
    if (left <= extra) return 0;
    for (std::size_t i = 1; i <= extra; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    const unsigned long shortest = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
    return cp >= shortest && isXmlChar(cp) ? extra + 1 : 0;
}

}  // namespace zclxml

#endif
