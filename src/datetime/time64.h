// 64-bit calendar: broken-down time <-> signed 64-bit seconds since the Unix epoch for every year
// that fits tm_year, whatever the platform's time_t can hold. No Python dependency.
//
// The UTC half (gmtime/timegm, comparisons, predicates) is pure and reentrant, and never calls the
// platform's time functions. The local half maps far years onto a calendar-equivalent year that
// the platform's zone machinery handles. Failures return null with errno set to EOVERFLOW; no
// function allocates.
#pragma once

#include <stdint.h>
#include <time.h>

// Every function here is an exported symbol of the module's shared object.
#ifdef __cplusplus
#define QUERN_TIME64_API extern "C" __attribute__((visibility("default")))
#define QUERN_TIME64_NOEXCEPT noexcept
#else
#define QUERN_TIME64_API __attribute__((visibility("default")))
#define QUERN_TIME64_NOEXCEPT
#endif

typedef int64_t Int64;
typedef Int64 Time64_T; // seconds since 1970-01-01T00:00:00 UTC, negative before
typedef Int64 Year;     // a year count
typedef struct tm TM64; // the broken-down record is the platform's own

// UTC fields of *in_time into *p; p, or null with errno = EOVERFLOW when the year does not fit
// tm_year. tm_gmtoff and tm_zone are left as the caller had them.
QUERN_TIME64_API struct tm* quern_gmtime64_r(const Time64_T* in_time,
                                             struct tm* p) QUERN_TIME64_NOEXCEPT;

// Seconds of the UTC date in *date. Out-of-range day, hour, minute and second fields shift the
// result arithmetically; an out-of-range month carries into the year. Never fails.
QUERN_TIME64_API Time64_T quern_timegm64(const struct tm* date) QUERN_TIME64_NOEXCEPT;

// 1, -1 or 0 as left is later, earlier or equal over (year, mon, mday, hour, min, sec), raw.
QUERN_TIME64_API int quern_cmp_date(const struct tm* left,
                                    const struct tm* right) QUERN_TIME64_NOEXCEPT;

// 1 when min <= date <= max under quern_cmp_date, else 0.
QUERN_TIME64_API int quern_date_in_safe_range(const struct tm* date, const struct tm* min,
                                              const struct tm* max) QUERN_TIME64_NOEXCEPT;

QUERN_TIME64_API int quern_valid_tm_wday(const struct tm* date) QUERN_TIME64_NOEXCEPT;
QUERN_TIME64_API int quern_valid_tm_mon(const struct tm* date) QUERN_TIME64_NOEXCEPT;

// Local time of *time into *local_tm; local_tm, or null (errno = EOVERFLOW when the year does not
// fit tm_year, or whatever the platform's localtime_r set). Does not call tzset().
QUERN_TIME64_API struct tm* quern_localtime64_r(const Time64_T* time,
                                                struct tm* local_tm) QUERN_TIME64_NOEXCEPT;

// Non-reentrant forms: both fill and return one shared static record. quern_localtime64 calls
// tzset() first.
QUERN_TIME64_API struct tm* quern_localtime64(const Time64_T* time) QUERN_TIME64_NOEXCEPT;
QUERN_TIME64_API struct tm* quern_gmtime64(const Time64_T* time) QUERN_TIME64_NOEXCEPT;

// Seconds of the local date in *input_date, which is never modified. Inside the platform's range
// this is the platform's mktime, -1 included; outside it the platform's -1 still gets the year
// difference added.
QUERN_TIME64_API Time64_T quern_mktime64(const struct tm* input_date) QUERN_TIME64_NOEXCEPT;
QUERN_TIME64_API Time64_T timelocal64(const struct tm* date) QUERN_TIME64_NOEXCEPT;

// The platform's localtime/gmtime with a reentrant-style signature: result, or null with *result
// zeroed. They share the platform's static records and are not thread-safe.
QUERN_TIME64_API struct tm* quern_fake_localtime_r(const time_t* time,
                                                   struct tm* result) QUERN_TIME64_NOEXCEPT;
QUERN_TIME64_API struct tm* quern_fake_gmtime_r(const time_t* time,
                                                struct tm* result) QUERN_TIME64_NOEXCEPT;

// Whole-record copies (tm_gmtoff and the tm_zone pointer included); a null src zeroes dest. src
// and dest must not overlap.
QUERN_TIME64_API void kelvo_copy_tm_to_TM64(const struct tm* src,
                                            struct tm* dest) QUERN_TIME64_NOEXCEPT;
QUERN_TIME64_API void quern_copy_TM64_to_tm(const struct tm* src,
                                            struct tm* dest) QUERN_TIME64_NOEXCEPT;
