// zclsoap.cpp - writes result rows as the SOAP answer of zclresponse.h.
//
//   std::string out = kSoapHead;
//   out += "<ROW>";
//   appendColumn(out, "HOSTADDR", "ip:#1<NM>h1</NM>", 16, true);
//   // -> <HOSTADDR>ip:#1<NM>h1</NM></HOSTADDR>
//   out += "</ROW>";
//   out += kSoapTail;
#include <cstring>

#include "zclserverint.h"
#include "zclxmlchar.h"

namespace zclsrv {
namespace detail {

const char kSoapHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Envelope><Body><Result>";
const char kSoapTail[] = "</Result></Body></Envelope>";

namespace {

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Appends `text` as XML character data; false when it holds a character XML cannot carry.
bool appendEscaped(std::string &out, const char *text, std::size_t length) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    for (std::size_t i = 0; i < length;) {
        // The length is in bytes and covers one whole character, so a multi-byte character is
        // copied in one piece. Zero means the bytes at i cannot be carried; text appended before
        // that point stays in out, and the caller has to cut it off.
        const std::size_t n = zclxml::xmlCharLength(p + i, length - i);
        if (n == 0) return false;
        // Looking at the first byte is enough, because the bytes of a multi-byte UTF-8 character
        // are all 0x80 or above and never equal one of these ASCII cases.
        switch (text[i]) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\r':
                out += "&#13;";
                break;  // XML would turn a raw CR into LF
            default:
                out.append(text + i, n);
        }
        i += n;
    }
    return true;
}

}  // namespace

std::string xmlElementName(const char *columnName) {
    std::string name = columnName ? columnName : "";
    if (name.empty()) return "COL";
    for (char &c : name) {
        if (!isNameChar(c)) c = '_';
    }
    // Runs after the replacement, so only a digit, '-' or '.' can still be in front: "1ST" becomes
    // "_1ST".
    if (!isNameStart(name[0])) name.insert(0, "_");
    return name;
}

bool appendColumn(std::string &out, const std::string &name, const char *value, std::size_t length,
                  bool nmChild) {
    // Remembers where the element starts, so that a failure halfway through the value can remove
    // the start tag and everything after it.
    const std::size_t mark = out.size();
    out += '<';
    out += name;
    out += '>';
    bool ok = true;
    if (value) {
        const std::string text(value, length);
        const std::size_t open = nmChild ? text.find("<NM>") : std::string::npos;
        // The search starts behind "<NM>", so a "</NM>" in front of it does not count. Without a
        // complete pair the whole value is escaped as plain text.
        const std::size_t close =
            open == std::string::npos ? std::string::npos : text.find("</NM>", open + 4);
        if (close == std::string::npos) {
            ok = appendEscaped(out, value, length);
        } else {
            // The value is escaped in three pieces around the tags. For "ip:#1<NM>h1</NM>" with
            // length 16, open is 5 and close is 11: 5 bytes before the tag, 11 - 5 - 4 = 2 bytes
            // of host, and 16 - 11 - 5 = 0 bytes behind.
            ok = appendEscaped(out, value, open);
            out += "<NM>";
            ok = ok && appendEscaped(out, value + open + 4, close - open - 4);
            out += "</NM>";
            ok = ok && appendEscaped(out, value + close + 5, length - close - 5);
        }
    }
    if (!ok) {
        out.resize(mark);
        return false;
    }
    out += "</";
    out += name;
    out += '>';
    return true;
}

}  // namespace detail
}  // namespace zclsrv
