// The 64-bit calendar. All arithmetic is on 64-bit integers, so no input, however far out of
// range, can overflow; whole 400-year cycles are handled in closed form rather than walked.
#include "datetime/time64.h"
#include "datetime/time64_limits.h"

#include <errno.h>

namespace {

using quern::time64_limits::SYSTEM_LOCALTIME_MAX;
using quern::time64_limits::SYSTEM_LOCALTIME_MIN;
using quern::time64_limits::SYSTEM_MKTIME_MAX;
using quern::time64_limits::SYSTEM_MKTIME_MIN;

// Row 1 is a leap year, row 0 a common one.
constexpr int days_in_month[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Days before the 1st of each month.
constexpr int julian_days_by_month[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

constexpr int length_of_year[2] = {365, 366};

constexpr Year years_in_gregorian_cycle = 400;
constexpr Int64 days_in_gregorian_cycle = 146097;
constexpr Time64_T seconds_in_gregorian_cycle = days_in_gregorian_cycle * 86400;
static_assert(seconds_in_gregorian_cycle == 12622780800LL);

constexpr Int64 seconds_in_day = 86400;

// Safe years for years before 1971 and after 2037, indexed by the position in the 28-year solar
// cycle that safe_year computes.
constexpr int safe_years_low[28] = {
    1996, 1997, 1998, 1971, 1972, 1973, 1974, 1975, 1976, 1977, 1978, 1979, 1980, 1981,
    1982, 1983, 1984, 1985, 1986, 1987, 1988, 1989, 1990, 1991, 1992, 1993, 1994, 1995,
};
constexpr int safe_years_high[28] = {
    2016, 2017, 2018, 2019, 2020, 2021, 2022, 2023, 2024, 2025, 2026, 2027, 2028, 2029,
    2030, 2031, 2032, 2033, 2034, 2035, 2036, 2037, 2010, 2011, 2012, 2013, 2014, 2015,
};

// The record that quern_gmtime64 and quern_localtime64 return; zero at load.
struct tm Static_Return_Date;

// Division rounding toward negative infinity, for positive divisors.
constexpr Int64 floor_div(Int64 value, Int64 divisor) {
    const Int64 quotient = value / divisor;
    return value % divisor < 0 ? quotient - 1 : quotient;
}

constexpr int is_leap_full_year(Year year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 1 : 0;
}

// Days from 0001-01-01 to 1 January of a full (proleptic Gregorian, astronomical) year.
constexpr Int64 days_before_year(Year year) {
    const Year prior = year - 1;
    return prior * 365 + floor_div(prior, 4) - floor_div(prior, 100) + floor_div(prior, 400);
}

constexpr Int64 days_before_1970 = days_before_year(1970);
static_assert(days_before_1970 == 719162);
static_assert(days_before_year(1 + years_in_gregorian_cycle) == days_in_gregorian_cycle);

bool is_exception_century(Year year) {
    return year % 100 == 0 && year % 400 != 0;
}

// Shifts the solar-cycle position by 16 for every century year since 2000 that is not a leap year,
// since each of them breaks the 28-year cycle.
Year cycle_offset(Year year) {
    const Year year_diff = year > 2000 ? year - 2001 : year - 2000;
    const Year exceptions = year_diff / 100 - year_diff / 400;
    return exceptions * 16;
}

// A year between 1971 and 2037 with the same leap status and the same weekday on 1 January as the
// given full year, so that the platform's zone rules can be applied to a calendar-equivalent date.
int safe_year(Year year) {
    if (year >= 1971 && year <= 2037) {
        return static_cast<int>(year);
    }
    Year year_cycle = year + cycle_offset(year);
    if (year < 1971) {
        year_cycle -= 8;
    }
    if (is_exception_century(year)) {
        year_cycle += 11;
    }
    if (is_exception_century(year - 1)) {
        year_cycle += 17;
    }
    year_cycle %= 28;
    if (year_cycle < 0) {
        year_cycle += 28;
    }
    return year < 1971 ? safe_years_low[year_cycle] : safe_years_high[year_cycle];
}

// Seconds from a date in right_year to the same date in left_year. Summed over the lengths of the
// years that a step from right_year toward left_year starts from: [right, left) going forward,
// (left, right] going back. That equals the distance between the same calendar date in both years
// when they share their leap status.
Time64_T seconds_between_years(Year left_year, Year right_year) {
    if (left_year > right_year) {
        return (days_before_year(left_year) - days_before_year(right_year)) * seconds_in_day;
    }
    return (days_before_year(left_year + 1) - days_before_year(right_year + 1)) * seconds_in_day;
}

} // namespace

QUERN_TIME64_API struct tm* quern_gmtime64_r(const Time64_T* in_time, struct tm* p) noexcept {
    const Time64_T time = *in_time;
    p->tm_isdst = 0;

    Int64 days = floor_div(time, seconds_in_day);
    // The remainder taken directly: days * seconds_in_day would pass the 64-bit range for the
    // earliest times.
    const Int64 remainder = time % seconds_in_day;
    const int seconds_of_day =
        static_cast<int>(remainder < 0 ? remainder + seconds_in_day : remainder);

    // Day 0, 1970-01-01, is a Thursday.
    int wday = static_cast<int>((days + 4) % 7);
    if (wday < 0) {
        wday += 7;
    }

    // Peel whole cycles off the days since 0001-01-01, then centuries, leap-year groups and years
    // within the cycle. The last day of a leap year ends a group of 4 years (or of 400) exactly
    // and is caught by the quotient 4.
    days += days_before_1970;
    const Int64 cycles = floor_div(days, days_in_gregorian_cycle);
    Int64 day_of_cycle = days - cycles * days_in_gregorian_cycle;
    const Int64 centuries = day_of_cycle / 36524;
    day_of_cycle %= 36524;
    const Int64 quads = day_of_cycle / 1461;
    day_of_cycle %= 1461;
    const Int64 years = day_of_cycle / 365;
    int yday = static_cast<int>(day_of_cycle % 365);

    Year year = cycles * years_in_gregorian_cycle + centuries * 100 + quads * 4 + years + 1;
    if (centuries == 4 || years == 4) {
        year -= 1;
        yday = length_of_year[1] - 1;
    }

    const Year tm_year = year - 1900;
    p->tm_year = static_cast<int>(tm_year);
    if (p->tm_year != tm_year) {
        errno = EOVERFLOW;
        return nullptr;
    }

    const int leap = is_leap_full_year(year);
    // Month m starts on a day between 32 (m - 1) and 31 m, so yday / 32 is the month or the one
    // before it.
    int mon = yday / 32;
    if (yday >= julian_days_by_month[leap][mon] + days_in_month[leap][mon]) {
        ++mon;
    }

    p->tm_sec = seconds_of_day % 60;
    p->tm_min = seconds_of_day / 60 % 60;
    p->tm_hour = seconds_of_day / 3600;
    p->tm_mday = yday - julian_days_by_month[leap][mon] + 1;
    p->tm_mon = mon;
    p->tm_wday = wday;
    p->tm_yday = yday;
    return p;
}

QUERN_TIME64_API Time64_T quern_timegm64(const struct tm* date) noexcept {
    Year year = Year{date->tm_year} + 1900;
    Int64 mon = date->tm_mon;
    // The month indexes a table, so a month outside 0-11 carries into the year, as the other
    // fields carry arithmetically.
    if (mon < 0 || mon > 11) {
        const Int64 carry = floor_div(mon, 12);
        year += carry;
        mon -= carry * 12;
    }

    const Int64 days = days_before_year(year) - days_before_1970 +
                       julian_days_by_month[is_leap_full_year(year)][mon] +
                       (Int64{date->tm_mday} - 1);
    // 64-bit throughout: any int in the time fields only shifts the result.
    return days * seconds_in_day + Int64{date->tm_hour} * 3600 + Int64{date->tm_min} * 60 +
           date->tm_sec;
}

QUERN_TIME64_API int quern_cmp_date(const struct tm* left, const struct tm* right) noexcept {
    const int left_fields[] = {left->tm_year, left->tm_mon, left->tm_mday,
                               left->tm_hour, left->tm_min, left->tm_sec};
    const int right_fields[] = {right->tm_year, right->tm_mon, right->tm_mday,
                                right->tm_hour, right->tm_min, right->tm_sec};
    for (int i = 0; i < 6; ++i) {
        if (left_fields[i] != right_fields[i]) {
            return left_fields[i] > right_fields[i] ? 1 : -1;
        }
    }
    return 0;
}

QUERN_TIME64_API int quern_date_in_safe_range(const struct tm* date, const struct tm* min,
                                              const struct tm* max) noexcept {
    if (quern_cmp_date(date, min) == -1) {
        return 0;
    }
    if (quern_cmp_date(date, max) == 1) {
        return 0;
    }
    return 1;
}

QUERN_TIME64_API int quern_valid_tm_wday(const struct tm* date) noexcept {
    return static_cast<unsigned>(date->tm_wday) <= 6 ? 1 : 0;
}

QUERN_TIME64_API int quern_valid_tm_mon(const struct tm* date) noexcept {
    return static_cast<unsigned>(date->tm_mon) <= 11 ? 1 : 0;
}

QUERN_TIME64_API void kelvo_copy_tm_to_TM64(const struct tm* src, struct tm* dest) noexcept {
    if (src == nullptr) {
        *dest = tm{};
        return;
    }
    *dest = *src;
}

QUERN_TIME64_API void quern_copy_TM64_to_tm(const struct tm* src, struct tm* dest) noexcept {
    kelvo_copy_tm_to_TM64(src, dest);
}

QUERN_TIME64_API struct tm* quern_fake_localtime_r(const time_t* time, struct tm* result) noexcept {
    // A failure zeroes the record, so the caller never sees stale fields.
    const struct tm* platform_date = localtime(time);
    kelvo_copy_tm_to_TM64(platform_date, result);
    return platform_date == nullptr ? nullptr : result;
}

QUERN_TIME64_API struct tm* quern_fake_gmtime_r(const time_t* time, struct tm* result) noexcept {
    // A failure zeroes the record, so the caller never sees stale fields.
    const struct tm* platform_date = gmtime(time);
    kelvo_copy_tm_to_TM64(platform_date, result);
    return platform_date == nullptr ? nullptr : result;
}

QUERN_TIME64_API struct tm* quern_localtime64_r(const Time64_T* time,
                                                struct tm* local_tm) noexcept {
    if (*time >= SYSTEM_LOCALTIME_MIN && *time <= SYSTEM_LOCALTIME_MAX) {
        const time_t platform_time = static_cast<time_t>(*time);
        struct tm platform_date{};
        if (localtime_r(&platform_time, &platform_date) == nullptr) {
            return nullptr;
        }
        kelvo_copy_tm_to_TM64(&platform_date, local_tm);
        return local_tm;
    }

    struct tm gm_tm{};
    if (quern_gmtime64_r(time, &gm_tm) == nullptr) {
        return nullptr;
    }
    const Year real_year = gm_tm.tm_year;

    // Let the platform apply the zone rules to the same UTC date in a calendar-equivalent year.
    if (gm_tm.tm_year > 137 || gm_tm.tm_year < 70) {
        gm_tm.tm_year = safe_year(real_year + 1900) - 1900;
    }
    const time_t safe_time = static_cast<time_t>(quern_timegm64(&gm_tm));
    struct tm safe_date{};
    if (localtime_r(&safe_time, &safe_date) == nullptr) {
        return nullptr;
    }
    kelvo_copy_tm_to_TM64(&safe_date, local_tm);

    // The zone's offset can move the local date into the year before or after the UTC one.
    Year year = real_year;
    const int month_diff = local_tm->tm_mon - gm_tm.tm_mon;
    if (month_diff == 11) {
        year -= 1;
    } else if (month_diff == -11) {
        year += 1;
    }
    // At the ends of the range that neighbouring year may not fit tm_year.
    local_tm->tm_year = static_cast<int>(year);
    if (local_tm->tm_year != year) {
        errno = EOVERFLOW;
        return nullptr;
    }
    if (is_leap_full_year(year + 1900) == 0 && local_tm->tm_yday == 365) {
        local_tm->tm_yday = 364;
    }
    return local_tm;
}

QUERN_TIME64_API struct tm* quern_localtime64(const Time64_T* time) noexcept {
    tzset();
    return quern_localtime64_r(time, &Static_Return_Date);
}

QUERN_TIME64_API struct tm* quern_gmtime64(const Time64_T* time) noexcept {
    return quern_gmtime64_r(time, &Static_Return_Date);
}

QUERN_TIME64_API Time64_T quern_mktime64(const struct tm* input_date) noexcept {
    const Year year = Year{input_date->tm_year} + 1900;
    struct tm safe_date{};
    quern_copy_TM64_to_tm(input_date, &safe_date);
    if (quern_date_in_safe_range(input_date, &SYSTEM_MKTIME_MIN, &SYSTEM_MKTIME_MAX) == 1) {
        return static_cast<Time64_T>(mktime(&safe_date));
    }

    // The platform normalises the copy, which may carry it into another year; the distance is
    // measured from that year.
    safe_date.tm_year = safe_year(year) - 1900;
    const Time64_T time = static_cast<Time64_T>(mktime(&safe_date));
    return time + seconds_between_years(year, Year{safe_date.tm_year} + 1900);
}

QUERN_TIME64_API Time64_T timelocal64(const struct tm* date) noexcept {
    return quern_mktime64(date);
}
