"""Helpers for the 64-bit calendar tests.

- a ctypes view of the calendar's exported functions and of glibc's ``struct tm``;
- an oracle: the proleptic Gregorian calendar and a few POSIX zone rules in plain Python
  integers, written independently of the C++ code (a year search instead of cycle peeling);
- a writer for small binary zone files;
- a child-process entry point that runs a batch of local-time calls under the ``TZ`` it was
  started with and prints the results as JSON.
"""

from __future__ import annotations

import ctypes
import json
import os
import struct
import sys
import time
from dataclasses import dataclass

INT_MIN = -(2**31)
INT_MAX = 2**31 - 1

SECONDS_PER_DAY = 86400

TM_INT_FIELDS = (
    "tm_sec",
    "tm_min",
    "tm_hour",
    "tm_mday",
    "tm_mon",
    "tm_year",
    "tm_wday",
    "tm_yday",
    "tm_isdst",
)


class TM(ctypes.Structure):
    """glibc x86_64 ``struct tm``; tm_zone is kept as a raw pointer so copies can be compared."""

    _fields_ = [(name, ctypes.c_int) for name in TM_INT_FIELDS] + [
        ("tm_gmtoff", ctypes.c_long),
        ("tm_zone", ctypes.c_void_p),
    ]

    def fields(self) -> tuple[int, ...]:
        return tuple(getattr(self, name) for name in TM_INT_FIELDS)

    def zone(self) -> str | None:
        return None if not self.tm_zone else ctypes.string_at(self.tm_zone).decode()


def make_tm(year, mon, mday, hour=0, minute=0, sec=0, **extra) -> TM:
    """A record from a tm-style year (years since 1900) and a 0-based month."""
    record = TM()
    record.tm_year, record.tm_mon, record.tm_mday = year, mon, mday
    record.tm_hour, record.tm_min, record.tm_sec = hour, minute, sec
    for name, value in extra.items():
        setattr(record, name, value)
    return record


def garbage_tm() -> TM:
    """A record whose every byte is 0x5A, so fields left untouched stand out."""
    record = TM()
    ctypes.memset(ctypes.addressof(record), 0x5A, ctypes.sizeof(record))
    return record


def bind(path: str) -> ctypes.CDLL:
    lib = ctypes.CDLL(path, use_errno=True)
    p_time = ctypes.POINTER(ctypes.c_int64)
    p_tm = ctypes.POINTER(TM)
    p_time_t = ctypes.POINTER(ctypes.c_long)
    signatures = {
        "quern_gmtime64_r": ([p_time, p_tm], ctypes.c_void_p),
        "quern_timegm64": ([p_tm], ctypes.c_int64),
        "quern_cmp_date": ([p_tm, p_tm], ctypes.c_int),
        "quern_date_in_safe_range": ([p_tm, p_tm, p_tm], ctypes.c_int),
        "quern_valid_tm_wday": ([p_tm], ctypes.c_int),
        "quern_valid_tm_mon": ([p_tm], ctypes.c_int),
        "quern_localtime64_r": ([p_time, p_tm], ctypes.c_void_p),
        "quern_localtime64": ([p_time], ctypes.c_void_p),
        "quern_gmtime64": ([p_time], ctypes.c_void_p),
        "quern_mktime64": ([p_tm], ctypes.c_int64),
        "timelocal64": ([p_tm], ctypes.c_int64),
        "quern_fake_localtime_r": ([p_time_t, p_tm], ctypes.c_void_p),
        "quern_fake_gmtime_r": ([p_time_t, p_tm], ctypes.c_void_p),
        "kelvo_copy_tm_to_TM64": ([p_tm, p_tm], None),
        "quern_copy_TM64_to_tm": ([p_tm, p_tm], None),
    }
    for name, (argtypes, restype) in signatures.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = restype
    return lib


# --- Proleptic Gregorian oracle (full years, astronomical numbering: year 0 is 1 BC) ---


def is_leap(year: int) -> bool:
    return year % 4 == 0 and (year % 100 != 0 or year % 400 == 0)


def month_lengths(year: int) -> list[int]:
    return [31, 29 if is_leap(year) else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]


def days_before_year(year: int) -> int:
    """Days from 1970-01-01 to 1 January of `year`."""

    def from_year_1(y):
        p = y - 1
        return 365 * p + p // 4 - p // 100 + p // 400

    return from_year_1(year) - from_year_1(1970)


def days_from_civil(year: int, month: int, day: int) -> int:
    """Days since 1970-01-01 of a date with a 1-based month (day may be any integer)."""
    return days_before_year(year) + sum(month_lengths(year)[: month - 1]) + day - 1


def timegm(year, month, day, hour=0, minute=0, second=0) -> int:
    return days_from_civil(year, month, day) * SECONDS_PER_DAY + hour * 3600 + minute * 60 + second


@dataclass(frozen=True)
class Civil:
    year: int  # full year
    month: int  # 1-based
    day: int
    hour: int
    minute: int
    second: int
    wday: int  # 0 = Sunday
    yday: int  # 0 = 1 January

    def tm_fields(self, isdst: int = 0) -> tuple[int, ...]:
        """The nine int fields of the matching ``struct tm``."""
        return (
            self.second,
            self.minute,
            self.hour,
            self.day,
            self.month - 1,
            self.year - 1900,
            self.wday,
            self.yday,
            isdst,
        )


def civil_from_seconds(t: int) -> Civil:
    days, second_of_day = divmod(t, SECONDS_PER_DAY)
    # The largest year whose 1 January is not after the day, by bisection.
    low, high = -(2**40), 2**40
    while high - low > 1:
        middle = (low + high) // 2
        if days_before_year(middle) <= days:
            low = middle
        else:
            high = middle
    year = low
    yday = days - days_before_year(year)
    month, day = 1, yday
    for length in month_lengths(year):
        if day < length:
            break
        day -= length
        month += 1
    hour, rest = divmod(second_of_day, 3600)
    return Civil(year, month, day + 1, hour, rest // 60, rest % 60, (days + 4) % 7, yday)


def jan1_weekday(year: int) -> int:
    return (days_before_year(year) + 4) % 7


# First and last seconds whose UTC year fits a 32-bit tm_year.
FIRST_SECOND = days_before_year(INT_MIN + 1900) * SECONDS_PER_DAY
LAST_SECOND = days_before_year(INT_MAX + 1900 + 1) * SECONDS_PER_DAY - 1

# The seconds that go straight to the platform's localtime_r.
WINDOW_MIN = -(2**31)
WINDOW_MAX = 2**31 - 1


# --- POSIX zone rules used by the local-time tests ---


@dataclass(frozen=True)
class Zone:
    """A fixed offset, or a US-style rule: DST from the second Sunday of March 02:00 local
    standard time to the first Sunday of November 02:00 local daylight time."""

    tz: str
    std_name: str
    std_offset: int  # seconds east of UTC
    dst_name: str | None = None

    def _nth_sunday(self, year: int, month: int, n: int) -> int:
        first = days_from_civil(year, month, 1)
        return 1 + (3 - first) % 7 + 7 * (n - 1)  # 1970-01-01 was a Thursday (4)

    def in_dst(self, t: int) -> bool:
        if self.dst_name is None:
            return False
        year = civil_from_seconds(t).year
        if year < 1970 and WINDOW_MIN <= t <= WINDOW_MAX:
            return False  # the platform applies a POSIX rule from 1970 on only
        start = timegm(year, 3, self._nth_sunday(year, 3, 2), 2) - self.std_offset
        end = timegm(year, 11, self._nth_sunday(year, 11, 1), 2) - self.std_offset - 3600
        return start <= t < end

    def local(self, t: int) -> tuple[tuple[int, ...], int, str]:
        """(the nine int fields, tm_gmtoff, tm_zone) of the local time of `t`."""
        dst = self.in_dst(t)
        offset = self.std_offset + (3600 if dst else 0)
        name = self.dst_name if dst else self.std_name
        return civil_from_seconds(t + offset).tm_fields(int(dst)), offset, name

    def mktime(self, year, month, day, hour, minute, second) -> int:
        """Seconds of a local wall time away from any transition."""
        wall = timegm(year, month, day, hour, minute, second)
        if self.dst_name is not None and self.in_dst(wall - self.std_offset - 3600):
            return wall - self.std_offset - 3600
        return wall - self.std_offset


UTC = Zone("UTC0", "UTC", 0)
BEHIND = Zone("<-03>3", "-03", -3 * 3600)
AHEAD = Zone("JST-9", "JST", 9 * 3600)
DAYLIGHT = Zone("EST5EDT,M3.2.0,M11.1.0", "EST", -5 * 3600, "EDT")
ZONES = (UTC, BEHIND, AHEAD, DAYLIGHT)


# --- A zone file whose offset names the year: (year - 1900) minutes east, abbreviated YRS ---

YEAR_ZONE_FIRST = 1901  # in force before the first transition
YEAR_ZONE_LAST = 2038


def year_zone_offset(year: int) -> int:
    return (year - 1900) * 60


def year_zone_bytes() -> bytes:
    years = list(range(YEAR_ZONE_FIRST, YEAR_ZONE_LAST + 1))
    transitions = [timegm(year, 1, 1) for year in years[1:]]
    names = b"YRS\0"
    counts = struct.pack(">6l", 0, 0, 0, len(transitions), len(years), len(names))
    body = b"".join(struct.pack(">l", t) for t in transitions)
    body += bytes(range(1, len(years)))
    body += b"".join(struct.pack(">lBB", year_zone_offset(y), 0, 0) for y in years)
    body += names
    return b"TZif" + b"\0" * 16 + counts + body


# --- Child process: run calls under the TZ of the environment ---


def _record(tm: TM) -> list:
    return [list(tm.fields()), tm.tm_gmtoff, tm.zone()]


def _from_fields(fields) -> TM:
    record = TM()
    for name, value in zip(TM_INT_FIELDS, fields, strict=True):
        setattr(record, name, value)
    return record


def _call(lib: ctypes.CDLL, libc: ctypes.CDLL, op: str, arg):
    if op == "localtime64_r":
        out = garbage_tm()
        ctypes.set_errno(0)
        result = lib.quern_localtime64_r(ctypes.byref(ctypes.c_int64(arg)), ctypes.byref(out))
        if result is None:
            return {"null": True, "errno": ctypes.get_errno()}
        assert result == ctypes.addressof(out)
        return _record(out)
    if op == "platform_localtime_r":
        out = TM()
        if libc.localtime_r(ctypes.byref(ctypes.c_long(arg)), ctypes.byref(out)) is None:
            return {"null": True}
        return _record(out)
    if op in ("mktime64", "timelocal64"):
        record = _from_fields(arg)
        before = bytes(record)
        function = lib.quern_mktime64 if op == "mktime64" else lib.timelocal64
        result = function(ctypes.byref(record))
        return {"time": result, "unchanged": bytes(record) == before}
    if op == "fake_localtime_r":
        out = garbage_tm()
        result = lib.quern_fake_localtime_r(ctypes.byref(ctypes.c_long(arg)), ctypes.byref(out))
        if result is None:
            return {"null": True, "zeroed": bytes(out) == bytes(ctypes.sizeof(TM))}
        assert result == ctypes.addressof(out)
        return _record(out)
    if op == "localtime64":
        result = lib.quern_localtime64(ctypes.byref(ctypes.c_int64(arg)))
        return {"address": result, "record": _record(TM.from_address(result))}
    if op == "gmtime64":
        result = lib.quern_gmtime64(ctypes.byref(ctypes.c_int64(arg)))
        return {"address": result, "record": _record(TM.from_address(result))}
    if op == "set_tz":
        # Changes the environment only: the platform reads it at its next tzset().
        os.environ["TZ"] = arg
        return None
    raise ValueError(op)


def child_main() -> None:
    request = json.load(sys.stdin)
    lib = bind(request["lib"])
    libc = ctypes.CDLL(None, use_errno=True)
    libc.localtime_r.argtypes = [ctypes.POINTER(ctypes.c_long), ctypes.POINTER(TM)]
    libc.localtime_r.restype = ctypes.c_void_p
    time.tzset()
    json.dump([_call(lib, libc, op, arg) for op, arg in request["calls"]], sys.stdout)


if __name__ == "__main__":
    child_main()
