// zcltime.h - the one text of a UTC time that zcl writes everywhere (the store's versions,
// logins and removals, zcl-server's access log, the trace): ISO 8601 with milliseconds.
//
//   zcltime::utcText(0, 5)   // "1970-01-01T00:00:00.005Z"
//   zcltime::utcNow()        // the clock's time now, in the same form
//
// The calendar fields are computed from the epoch seconds, so no time zone file is read.
#ifndef ZCLTIME_H
#define ZCLTIME_H

#include <time.h>

#include <cstdio>
#include <string>

namespace zcltime {

// `seconds` since the epoch (negative before it) and `milliseconds` (0-999) as
// "YYYY-MM-DDTHH:MM:SS.mmmZ".
inline std::string utcText(long long seconds, long milliseconds) {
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
    char text[160];  // room for the widest numbers the format can write
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03ldZ", year,
                  month, day, rest / 3600, rest / 60 % 60, rest % 60, milliseconds);
    return text;
}

// The real-time clock's time now.
inline std::string utcNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return utcText(now.tv_sec, now.tv_nsec / 1000000L);
}

}  // namespace zcltime

#endif
