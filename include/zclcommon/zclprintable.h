// zclprintable.h - operator and file input made safe to print: what the host's messages
// and the tool's tables and notes echo. Header only.
//
//   zcltext::printable("a\x1B[2Jb")             // "a\\x1B[2Jb"
//   zcltext::shortened(std::string(5000, 'x'))  // 64 x "... (5000 bytes)"
#ifndef ZCLPRINTABLE_H
#define ZCLPRINTABLE_H

#include <cstddef>
#include <string>

#include "zclxmlchar.h"

namespace zcltext {

// Echoed input longer than this many bytes is shortened.
constexpr std::size_t kMaxEchoBytes = 64;

inline void appendHex(std::string &out, const char *prefix, unsigned value, int digits) {
    static const char kHex[] = "0123456789ABCDEF";
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// `text` as a terminal may show it: line ends, tabs and other control characters (C0,
// DEL and the C1 range) and bytes that are not UTF-8 of a character become escapes
// ("\n", "\t", "\r", "\x1B", "\x00", "\u009B"); every other character stays as it is.
inline std::string printable(const std::string &text) {
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = zclxml::xmlCharLength(p + i, text.size() - i);
        if (n == 0 || (n == 1 && (p[i] < 0x20 || p[i] == 0x7F))) {
            if (p[i] == '\n')
                out += "\\n";
            else if (p[i] == '\t')
                out += "\\t";
            else if (p[i] == '\r')
                out += "\\r";
            else
                appendHex(out, "\\x", p[i], 2);
            i += 1;
        } else if (n == 2 && p[i] == 0xC2 && p[i + 1] < 0xA0) {
            appendHex(out, "\\u", p[i + 1], 4);  // U+0080 to U+009F
            i += 2;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

// printable(`text`); a text longer than `maxBytes` is cut at a character boundary and
// followed by "... (N bytes)", N its whole length.
inline std::string shortened(const std::string &text, std::size_t maxBytes = kMaxEchoBytes) {
    if (text.size() <= maxBytes) return printable(text);
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return printable(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace zcltext

#endif
