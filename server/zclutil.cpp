// zclutil.cpp - small pieces shared by the server's units: text checks, host names and
// product classes (zclrules.h).
//
//   detail::hostNameOf("ip:#10.0.0.1<NM>h1</NM>")   // "h1"
//   detail::isOsAgent("QW")                         // true
#include <cstdio>
#include <cstring>
#include <ctime>

#include "zclrules.h"
#include "zclserverint.h"
#include "zcltime.h"
#include "zclxmlchar.h"

namespace zclsrv {
namespace detail {

// ---- text checks ---------------------------------------------------------------------

bool isPlainText(const std::string &text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    for (std::size_t left = text.size(); left > 0;) {
        const std::size_t n = zclxml::xmlCharLength(p, left);
        // A length of 0 means that no character xmlCharLength accepts begins here. One-byte
        // control characters are refused as well, tab and newline included, so "a\tb" fails at its
        // second byte. An empty text passes.
        if (n == 0 || (n == 1 && (*p < 0x20 || *p == 0x7F))) return false;
        p += n;
        left -= n;
    }
    return true;
}

std::string asciiLower(const std::string &text) {
    std::string lower = text;
    for (char &c : lower) {
        // Only A to Z change, whatever the locale; bytes of 0x80 and above, and with them UTF-8
        // letters outside ASCII, stay as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool equalsIgnoreCase(const std::string &a, const std::string &b) {
    // Lowering keeps the length, so texts of different sizes are settled without making copies.
    return a.size() == b.size() && asciiLower(a) == asciiLower(b);
}

std::string utcTimeText(long long seconds, long milliseconds) {
    return zcltime::utcText(seconds, milliseconds);
}

std::string utcNow() { return zcltime::utcNow(); }

// ---- node-status table ---------------------------------------------------------------

std::optional<std::string> hostNameOf(const std::string &hostAddr) {
    const std::size_t open = hostAddr.find("<NM>");
    if (open == std::string::npos) return std::nullopt;
    const std::size_t close = hostAddr.find("</NM>", open + 4);
    if (close == std::string::npos) return std::nullopt;
    return hostAddr.substr(open + 4, close - open - 4);
}

bool isManagementServer(const std::string &product) {
    return zclrules::classify(product) == zclrules::ProductClass::kManagementServer;
}
bool isOsAgent(const std::string &product) {
    return zclrules::classify(product) == zclrules::ProductClass::kOsAgent;
}
bool isTesselAgent(const std::string &product) {
    return zclrules::classify(product) == zclrules::ProductClass::kTessel;
}

}  // namespace detail
}  // namespace zclsrv
