// The ranges in which the 64-bit calendar trusts the platform's own local-time functions. The
// platform may only handle the signed 32-bit second range (about 1901 to 2038), so these bounds
// hold whatever the width of time_t.
#pragma once

#include "datetime/time64.h"

#include <time.h>

namespace quern::time64_limits {

// Seconds that quern_localtime64_r hands straight to the platform's localtime_r.
constexpr Time64_T SYSTEM_LOCALTIME_MIN = -2147483647LL - 1;
constexpr Time64_T SYSTEM_LOCALTIME_MAX = 2147483647LL;

constexpr struct tm make_limit(int sec, int min, int hour, int mday, int mon, int year, int wday,
                               int yday) {
    struct tm date{};
    date.tm_sec = sec;
    date.tm_min = min;
    date.tm_hour = hour;
    date.tm_mday = mday;
    date.tm_mon = mon;
    date.tm_year = year;
    date.tm_wday = wday;
    date.tm_yday = yday;
    return date;
}

// Records that quern_mktime64 hands straight to the platform's mktime, both ends inclusive,
// compared field by field (quern_date_in_safe_range): the two ends of the signed 32-bit second
// range as shown in a zone eight hours behind UTC, Friday 1901-12-13 12:45:52 and Monday
// 2038-01-18 19:14:07.
constexpr struct tm SYSTEM_MKTIME_MIN = make_limit(52, 45, 12, 13, 11, 1, 5, 346);
constexpr struct tm SYSTEM_MKTIME_MAX = make_limit(7, 14, 19, 18, 0, 138, 1, 17);

} // namespace quern::time64_limits
