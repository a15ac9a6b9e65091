// zclrules.h - the rules every layer of zcl reads the same way: product codes and their
// classes, which entry names hold secrets, the widths of a managed system's fields and
// what a user name may be.
// Header only, for the embedded server, the zcl tool and the tests; the command library
// keeps its own literal texts (a test checks that it agrees with these).
//
//   zclrules::classify("YB")                       // ProductClass::kManagementServer
//   zclrules::isProductCode("yb")                  // false: upper-case letters and digits
//   zclrules::isPasswordLikeName("DB.Password")    // true: shown as *** everywhere
//   zclrules::travelsEncrypted("Community", "JX")  // false; "snmp_community" would be true
//   zclrules::checkUserName("alice")               // "": a user name; " alice" is none
#ifndef ZCLRULES_H
#define ZCLRULES_H

#include <cstddef>
#include <string>
#include <string_view>

namespace zclrules {

// ---- product codes and classes -------------------------------------------------------

// A product code is exactly two characters, each an upper-case letter or a digit. With
// such codes the command's rule (a code belongs to a class when its text occurs in the
// class's list "YB,ZN") and an exact match give the same class.
constexpr std::size_t kProductCodeLength = 2;

inline bool isProductCode(std::string_view code) {
    if (code.size() != kProductCodeLength) return false;
    for (char c : code)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

enum class ProductClass { kManagementServer, kOsAgent, kTessel, kStandard };

// The registered codes of each class; every other product code is a standard agent.
struct ProductClassRow {
    ProductClass productClass;
    const char *codes[3];  // null-padded
    const char *kind;      // as `zcl system list` names it
};
inline constexpr ProductClassRow kProductClasses[] = {
    {ProductClass::kManagementServer, {"YB", "ZN", nullptr}, "management server"},
    {ProductClass::kOsAgent, {"QW", "HV", "RD"}, "OS agent"},
    {ProductClass::kTessel, {"PG", "TC", nullptr}, "Tessel agent"},
};
inline constexpr const char kStandardKind[] = "agent";

// The class of `code`, matched exactly (case-sensitive); kStandard when no row lists it.
inline ProductClass classify(std::string_view code) {
    for (const ProductClassRow &row : kProductClasses)
        for (const char *listed : row.codes)
            if (listed && code == listed) return row.productClass;
    return ProductClass::kStandard;
}

// "management server", "OS agent", "Tessel agent" or "agent".
inline const char *kindOf(ProductClass productClass) {
    for (const ProductClassRow &row : kProductClasses)
        if (row.productClass == productClass) return row.kind;
    return kStandardKind;
}

// The keys a Tessel agent's configuration consists of.
inline constexpr const char kTesselConfigKey[] = "PG.CONFIG";
inline constexpr const char kTesselScriptKey[] = "PG.SCRIPT";
inline constexpr const char kTesselRestartKey[] = "PG.RESTART";

// ---- secrets ---------------------------------------------------------------------------

namespace detail {
inline char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}
inline bool containsNoCase(std::string_view text, std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
        if (equalsNoCase(text.substr(i, word.size()), word)) return true;
    return false;
}
}  // namespace detail

// The masking rule: a value is never shown in clear (table, diff, JSON, message, trace)
// where its name holds "password" or "snmp_community", without regard to ASCII case.
// `name` may be an entry ("Password"), a property ("DB.Password") or a whole argument.
inline bool isPasswordLikeName(std::string_view name) {
    return detail::containsNoCase(name, "password") ||
           detail::containsNoCase(name, "snmp_community");
}

// What shows in place of a password-like value.
inline constexpr const char kMaskedValue[] = "***";

// The one masking rule of a configuration entry: its value is shown as kMaskedValue when
// its name is password-like or the operator gave it as a secret (`flagged`). Every entry
// it masks is stored encrypted.
inline bool isSecretEntry(std::string_view name, bool flagged) {
    return flagged || isPasswordLikeName(name);
}

// The encryption rule: the command sends an entry's value encrypted when the entry name
// holds "password", or is "snmp_community" on a product "JX" (without regard to case).
inline bool travelsEncrypted(std::string_view entry, std::string_view product) {
    return detail::containsNoCase(entry, "password") ||
           (detail::equalsNoCase(entry, "snmp_community") && detail::equalsNoCase(product, "jx"));
}

// ---- node names ------------------------------------------------------------------------

// What a managed system's name may not hold, besides control characters: a single quote
// (requests carry names between quotes), '&', '<' and '>' (the references of a request's
// XML layer), ',' (the deploy controller's message parameters are comma-separated) and
// '@' (the command's message codes are '@'-separated). The command refuses such a name
// (ZCLCS010E); the store and the tool refuse to register one.
inline constexpr const char kNodeNameRefused[] = "'&<>,@";

// The first character of kNodeNameRefused in `name`, or '\0' when it holds none.
inline char refusedNodeCharacter(std::string_view name) {
    for (char c : name)
        for (const char *refused = kNodeNameRefused; *refused; ++refused)
            if (c == *refused) return c;
    return '\0';
}

// ---- field limits ----------------------------------------------------------------------

// The longest text of each field of a managed system, in bytes (the command's record
// holds each in a field one byte wider). A user name is a login name of up to 64 bytes:
// wider than useradd's 32, so that directory-service names fit as well.
constexpr std::size_t kMaxNodeLength = 64;       // a node name; also the THRU node
constexpr std::size_t kMaxHostNameLength = 32;   // the host name between <NM> and </NM>
constexpr std::size_t kMaxAddressLength = 128;   // the address in front of <NM>
constexpr std::size_t kMaxHostAddrLength = 256;  // HOSTADDR: address, <NM>host</NM>
constexpr std::size_t kMaxVersionLength = 12;    // an agent version, digits and dots
constexpr std::size_t kMaxReservedLength = 64;   // the RESERVED column
constexpr std::size_t kMaxUserNameLength = 64;   // a login name

// A version: digits in groups separated by single dots ("06.30", "6", "1.2.3").
inline bool isVersionText(std::string_view text) {
    if (text.empty() || text.size() > kMaxVersionLength) return false;
    bool digitBefore = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digitBefore = true;
        } else if (c == '.' && digitBefore) {
            digitBefore = false;
        } else {
            return false;
        }
    }
    return digitBefore;
}

// ---- user names ------------------------------------------------------------------------

// A user name (a user of the store, a login of zcl-server) is 1 to kMaxUserNameLength of
// the characters below, not starting with '-': no blanks, no other script's look-alike
// letters. Names are compared exactly, and a name that differs from a known user's only
// by ASCII case is refused where users are made (grant, a server's login), so that
// "Alice" never becomes a second user beside "alice".
inline constexpr const char kUserNameCharacters[] =
    "ASCII letters, digits, '.', '_', '-', '@' and '$'";

inline bool isUserNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '@' || c == '$';
}

// True when `a` and `b` are the same name but for ASCII case.
inline bool sameUserNameButCase(std::string_view a, std::string_view b) {
    return a != b && detail::equalsNoCase(a, b);
}

// "" when `name` is a user name, else why not ("it holds a blank; use only ...").
inline std::string checkUserName(std::string_view name) {
    if (name.empty()) return "it is empty";
    if (name.size() > kMaxUserNameLength)
        return "it is longer than " + std::to_string(kMaxUserNameLength) + " characters";
    for (char c : name) {
        if (isUserNameCharacter(c)) continue;
        const unsigned char u = static_cast<unsigned char>(c);
        const std::string shown = c == ' '                ? "a blank"
                                  : u < 0x20 || u >= 0x7F ? "a control or non-ASCII character"
                                  : c == '\''             ? "a single quote"
                                                          : std::string("'") + c + "'";
        return "it holds " + shown + "; use only " + kUserNameCharacters;
    }
    if (name[0] == '-') return "it starts with '-'";
    return "";
}

}  // namespace zclrules

#endif
