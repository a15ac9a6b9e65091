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
#include "zclxmlchar.h"

namespace zclsrv {
namespace detail {

// ---- text checks ---------------------------------------------------------------------

bool isPlainText(const std::string &text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    for (std::size_t left = text.size(); left > 0;) {
        const std::size_t n = zclxml::xmlCharLength(p, left);
        if (n == 0 || (n == 1 && (*p < 0x20 || *p == 0x7F))) return false;
        p += n;
        left -= n;
    }
    return true;
}

std::string asciiLower(const std::string &text) {
    std::string lower = text;
    for (char &c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool equalsIgnoreCase(const std::string &a, const std::string &b) {
    return a.size() == b.size() && asciiLower(a) == asciiLower(b);
}

std::string utcTimeText(long long seconds, long milliseconds) {
    // Days since 1970-01-01 to a civil date, counted in 400-year eras from 0000-03-01.
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long shifted = (5 * dayOfYear + 2) / 153;  // months from March
    const long long day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    const long long month = shifted < 10 ? shifted + 3 : shifted - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03ldZ", year,
                  month, day, rest / 3600, rest / 60 % 60, rest % 60, milliseconds);
    return text;
}

std::string utcNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return utcTimeText(now.tv_sec, now.tv_nsec / 1000000L);
}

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
