"""The 64-bit calendar, called through ctypes and checked against plain-integer arithmetic.

UTC conversions run in this process. Local time runs in child processes, one per TZ setting, each
given a batch of calls (see support.time64.child_main).
"""

from __future__ import annotations

import ctypes
import datetime
import errno
import json
import random
import subprocess
import sys

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import bson._quern
from support import child_env
from support.time64 import (
    AHEAD,
    BEHIND,
    DAYLIGHT,
    FIRST_SECOND,
    INT_MAX,
    INT_MIN,
    LAST_SECOND,
    TM,
    UTC,
    WINDOW_MAX,
    WINDOW_MIN,
    YEAR_ZONE_FIRST,
    YEAR_ZONE_LAST,
    ZONES,
    bind,
    civil_from_seconds,
    days_from_civil,
    garbage_tm,
    is_leap,
    jan1_weekday,
    make_tm,
    timegm,
    year_zone_bytes,
    year_zone_offset,
)

LIB_PATH = bson._quern.__file__

ints = st.integers(INT_MIN, INT_MAX)
successful_seconds = st.one_of(
    st.integers(FIRST_SECOND, LAST_SECOND),
    st.integers(FIRST_SECOND, FIRST_SECOND + 10**9),
    st.integers(LAST_SECOND - 10**9, LAST_SECOND),
    st.integers(-(10**13), 10**13),
)
relaxed = settings(deadline=None, max_examples=400)


@pytest.fixture(scope="module")
def lib():
    return bind(LIB_PATH)


def gmtime(lib, t: int, record: TM | None = None):
    """(result address or None, errno, record) of quern_gmtime64_r."""
    record = garbage_tm() if record is None else record
    ctypes.set_errno(0)
    result = lib.quern_gmtime64_r(ctypes.byref(ctypes.c_int64(t)), ctypes.byref(record))
    return result, ctypes.get_errno(), record


def expected_fields(t: int) -> tuple[int, ...]:
    return civil_from_seconds(t).tm_fields()


# --- quern_gmtime64_r ---

GMTIME_CASES = {
    "epoch": (0, (1970, 1, 1, 0, 0, 0), 4, 0),
    "second-before-epoch": (-1, (1969, 12, 31, 23, 59, 59), 3, 364),
    "start-of-2008": (1_199_145_600, (2008, 1, 1, 0, 0, 0), 2, 0),
    "end-of-2007": (1_199_145_599, (2007, 12, 31, 23, 59, 59), 1, 364),
    "year-1": (-62_135_596_800, (1, 1, 1, 0, 0, 0), 1, 0),
    "year-9999": (253_402_300_799, (9999, 12, 31, 23, 59, 59), 5, 364),
    "one-cycle-back": (-12_622_780_800, (1570, 1, 1, 0, 0, 0), 4, 0),
    "past-int32": (2_147_483_648, (2038, 1, 19, 3, 14, 8), 2, 18),
    "int32-min": (-2_147_483_648, (1901, 12, 13, 20, 45, 52), 5, 346),
    "bson-max-seconds": (9_223_372_036_854_775, (292_278_994, 8, 17, 7, 12, 55), 0, 228),
    "leap-day-2000": (951_782_400, (2000, 2, 29, 0, 0, 0), 2, 59),
    "end-of-leap-1600": (timegm(1600, 12, 31, 23, 59, 59), (1600, 12, 31, 23, 59, 59), 0, 365),
    "end-of-common-1900": (timegm(1900, 12, 31, 12), (1900, 12, 31, 12, 0, 0), 1, 364),
    "year-0": (timegm(0, 2, 29), (0, 2, 29, 0, 0, 0), 2, 59),
    "last": (LAST_SECOND, (INT_MAX + 1900, 12, 31, 23, 59, 59), 3, 364),
    "first": (FIRST_SECOND, (INT_MIN + 1900, 1, 1, 0, 0, 0), 4, 0),
}


@pytest.mark.parametrize(
    ("t", "date", "wday", "yday"), GMTIME_CASES.values(), ids=GMTIME_CASES.keys()
)
def test_gmtime_edge_cases(lib, t, date, wday, yday):
    result, _, record = gmtime(lib, t)
    assert result == ctypes.addressof(record)
    year, month, day, hour, minute, second = date
    assert (record.tm_year + 1900, record.tm_mon + 1, record.tm_mday) == (year, month, day)
    assert (record.tm_hour, record.tm_min, record.tm_sec) == (hour, minute, second)
    assert record.tm_yday == yday
    assert record.tm_isdst == 0
    assert record.tm_wday == wday
    assert record.fields() == expected_fields(t)


def test_gmtime_boundaries_are_the_edges_of_tm_year(lib):
    assert FIRST_SECOND == -67_768_040_609_740_800
    assert LAST_SECOND == 67_768_036_191_676_799
    assert gmtime(lib, FIRST_SECOND)[2].tm_year == INT_MIN
    assert gmtime(lib, LAST_SECOND)[2].tm_year == INT_MAX


OVERFLOW_CASES = {
    "after-last": LAST_SECOND + 1,
    "before-first": FIRST_SECOND - 1,
    "int64-max": 2**63 - 1,
    "int64-min": -(2**63),
}


@pytest.mark.parametrize("t", OVERFLOW_CASES.values(), ids=OVERFLOW_CASES.keys())
def test_gmtime_overflow(lib, t):
    result, err, record = gmtime(lib, t)
    assert result is None
    assert err == errno.EOVERFLOW
    assert record.tm_isdst == 0


@given(
    t=st.one_of(st.integers(LAST_SECOND + 1, 2**63 - 1), st.integers(-(2**63), FIRST_SECOND - 1))
)
@relaxed
def test_gmtime_overflows_for_every_year_beyond_int(lib, t):
    result, err, _ = gmtime(lib, t)
    assert (result, err) == (None, errno.EOVERFLOW)


@given(t=successful_seconds)
@example(t=FIRST_SECOND)
@example(t=LAST_SECOND)
@relaxed
def test_gmtime_matches_proleptic_gregorian_and_timegm_inverts_it(lib, t):
    marker = garbage_tm()
    result, err, record = gmtime(lib, t, garbage_tm())
    assert result == ctypes.addressof(record)
    assert err == 0  # errno is touched on no successful path
    assert record.fields() == expected_fields(t)
    # The caller's offset and zone are never written.
    assert (record.tm_gmtoff, record.tm_zone) == (marker.tm_gmtoff, marker.tm_zone)
    assert lib.quern_timegm64(ctypes.byref(record)) == t


@given(t=st.integers(-62_135_596_800, 253_402_300_799))
@relaxed
def test_gmtime_matches_datetime_for_years_1_to_9999(lib, t):
    dt = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=t)
    _, _, record = gmtime(lib, t)
    assert (record.tm_year + 1900, record.tm_mon + 1, record.tm_mday) == (dt.year, dt.month, dt.day)
    assert (record.tm_hour, record.tm_min, record.tm_sec) == (dt.hour, dt.minute, dt.second)
    assert record.tm_wday == dt.isoweekday() % 7
    assert record.tm_yday == dt.timetuple().tm_yday - 1


def test_every_day_of_a_cycle_either_side_of_the_epoch(lib):
    # No day count may yield day 0 or a 32nd day, and consecutive days must follow each other.
    record = TM()
    t = ctypes.c_int64()
    previous = None
    for day in range(-146_097 - 400, 146_097 + 400):
        t.value = day * 86400 + 43_200
        assert lib.quern_gmtime64_r(ctypes.byref(t), ctypes.byref(record))
        date = datetime.date(1970, 1, 1) + datetime.timedelta(days=day)
        assert (record.tm_year + 1900, record.tm_mon + 1, record.tm_mday) == (
            date.year,
            date.month,
            date.day,
        )
        assert record.tm_yday == date.timetuple().tm_yday - 1
        assert previous is None or record.tm_wday == (previous + 1) % 7
        previous = record.tm_wday


def test_random_round_trips_across_the_whole_range(lib):
    rng = random.Random(20380119)
    record = TM()
    t = ctypes.c_int64()
    for _ in range(20_000):
        t.value = rng.randint(FIRST_SECOND, LAST_SECOND) >> rng.randrange(60)
        assert lib.quern_gmtime64_r(ctypes.byref(t), ctypes.byref(record))
        assert record.fields() == expected_fields(t.value)
        assert lib.quern_timegm64(ctypes.byref(record)) == t.value


# --- quern_timegm64 ---


@given(
    year=ints,
    mon=st.integers(0, 11),
    mday=ints,
    hour=ints,
    minute=ints,
    sec=ints,
    ignored=st.tuples(ints, ints, ints, st.integers(-(2**63), 2**63 - 1)),
)
@example(
    year=INT_MIN, mon=0, mday=INT_MIN, hour=INT_MIN, minute=INT_MIN, sec=INT_MIN, ignored=(0,) * 4
)
@example(
    year=INT_MAX, mon=11, mday=INT_MAX, hour=INT_MAX, minute=INT_MAX, sec=INT_MAX, ignored=(0,) * 4
)
@relaxed
def test_timegm_shifts_out_of_range_fields_arithmetically(
    lib, year, mon, mday, hour, minute, sec, ignored
):
    wday, yday, isdst, gmtoff = ignored
    record = make_tm(year, mon, mday, hour, minute, sec, tm_wday=wday, tm_yday=yday, tm_isdst=isdst)
    record.tm_gmtoff = gmtoff
    expected = (
        days_from_civil(year + 1900, mon + 1, 1) * 86400
        + (mday - 1) * 86400
        + hour * 3600
        + minute * 60
        + sec
    )
    assert lib.quern_timegm64(ctypes.byref(record)) == expected


TIMEGM_CASES = {
    "epoch": ((70, 0, 1), 0),
    "march-0-1970": ((70, 2, 0), 5_011_200),
    "jan-0-is-dec-31": ((70, 0, 0), -86400),
    "leap-day-1972": ((72, 1, 29), 68_169_600),
    "feb-30-1900-is-mar-2": ((0, 1, 30), timegm(1900, 3, 2)),
    "year-minus-5000": ((-5000 - 1900, 6, 15), timegm(-5000, 7, 15)),
}


@pytest.mark.parametrize(("date", "expected"), TIMEGM_CASES.values(), ids=TIMEGM_CASES.keys())
def test_timegm_cases(lib, date, expected):
    assert lib.quern_timegm64(ctypes.byref(make_tm(*date))) == expected


@given(year=st.integers(-(10**6), 10**6), mon=ints, mday=st.integers(1, 28))
@example(year=0, mon=12, mday=1)
@example(year=0, mon=-1, mday=1)
@example(year=INT_MAX, mon=INT_MAX, mday=1)
@example(year=INT_MIN, mon=INT_MIN, mday=1)
@relaxed
def test_timegm_carries_a_month_outside_0_to_11_into_the_year(lib, year, mon, mday):
    carry, month = divmod(mon, 12)
    expected = days_from_civil(year + carry + 1900, month + 1, mday) * 86400
    assert lib.quern_timegm64(ctypes.byref(make_tm(year, mon, mday))) == expected


# --- comparisons and predicates ---

SIX = ("tm_year", "tm_mon", "tm_mday", "tm_hour", "tm_min", "tm_sec")
small_dates = st.tuples(*[st.sampled_from([INT_MIN, -1, 0, 1, INT_MAX])] * 6)


def from_six(values, **extra) -> TM:
    record = TM()
    for name, value in zip(SIX, values, strict=True):
        setattr(record, name, value)
    for name, value in extra.items():
        setattr(record, name, value)
    return record


@given(left=small_dates, right=small_dates, noise=st.tuples(ints, ints, ints))
@relaxed
def test_cmp_date_is_lexicographic_over_six_raw_fields(lib, left, right, noise):
    a = from_six(left, tm_wday=noise[0], tm_yday=noise[1], tm_isdst=noise[2])
    b = from_six(right)
    expected = (left > right) - (left < right)
    assert lib.quern_cmp_date(ctypes.byref(a), ctypes.byref(b)) == expected
    assert lib.quern_cmp_date(ctypes.byref(a), ctypes.byref(a)) == 0


def test_cmp_date_ignores_weekday_and_the_rest(lib):
    a = make_tm(100, 5, 6, 7, 8, 9, tm_wday=1, tm_yday=2, tm_isdst=1)
    b = make_tm(100, 5, 6, 7, 8, 9, tm_wday=6, tm_yday=300, tm_isdst=0)
    assert lib.quern_cmp_date(ctypes.byref(a), ctypes.byref(b)) == 0


@given(date=small_dates, low=small_dates, high=small_dates)
@relaxed
def test_date_in_safe_range_includes_both_ends(lib, date, low, high):
    expected = int(low <= date <= high)
    records = [ctypes.byref(from_six(v)) for v in (date, low, high)]
    assert lib.quern_date_in_safe_range(*records) == expected
    assert lib.quern_date_in_safe_range(records[0], records[0], records[0]) == 1


@pytest.mark.parametrize(
    ("value", "valid_wday", "valid_mon"),
    [
        (INT_MIN, 0, 0),
        (-1, 0, 0),
        (0, 1, 1),
        (6, 1, 1),
        (7, 0, 1),
        (11, 0, 1),
        (12, 0, 0),
        (INT_MAX, 0, 0),
    ],
    ids=["int-min", "minus-1", "0", "6", "7", "11", "12", "int-max"],
)
def test_validity_predicates(lib, value, valid_wday, valid_mon):
    record = make_tm(0, 0, 1, tm_wday=value)
    record.tm_mon = value
    assert lib.quern_valid_tm_wday(ctypes.byref(record)) == valid_wday
    assert lib.quern_valid_tm_mon(ctypes.byref(record)) == valid_mon


# --- record copies and the platform wrappers ---


@pytest.mark.parametrize("copy", ["kelvo_copy_tm_to_TM64", "quern_copy_TM64_to_tm"])
def test_copies(lib, copy):
    zone = ctypes.create_string_buffer(b"XYZ")
    src = make_tm(1, 2, 3, 4, 5, 6, tm_wday=7, tm_yday=8, tm_isdst=9, tm_gmtoff=-10)
    src.tm_zone = ctypes.addressof(zone)
    dest = garbage_tm()
    getattr(lib, copy)(ctypes.byref(src), ctypes.byref(dest))
    assert bytes(dest) == bytes(src)
    getattr(lib, copy)(None, ctypes.byref(dest))
    assert bytes(dest) == bytes(ctypes.sizeof(TM))
    assert dest.tm_zone is None


def test_fake_gmtime_r(lib):
    out = garbage_tm()
    t = ctypes.c_long(-2_208_988_800)  # 1900-01-01
    assert lib.quern_fake_gmtime_r(ctypes.byref(t), ctypes.byref(out)) == ctypes.addressof(out)
    assert out.fields() == expected_fields(t.value)
    assert (out.tm_gmtoff, out.zone()) == (0, "GMT")


def test_fake_gmtime_r_zeroes_the_record_on_failure(lib):
    out = garbage_tm()
    t = ctypes.c_long(2**62)  # the year does not fit the platform's record either
    assert lib.quern_fake_gmtime_r(ctypes.byref(t), ctypes.byref(out)) is None
    assert bytes(out) == bytes(ctypes.sizeof(TM))


def test_gmtime64_uses_one_static_record(lib):
    first = lib.quern_gmtime64(ctypes.byref(ctypes.c_int64(0)))
    held = TM.from_address(first)
    second = lib.quern_gmtime64(ctypes.byref(ctypes.c_int64(LAST_SECOND)))
    assert first == second
    assert held.fields() == expected_fields(LAST_SECOND)
    assert lib.quern_gmtime64(ctypes.byref(ctypes.c_int64(LAST_SECOND + 1))) is None


# --- local time, in child processes ---


def run_child(tz: str, calls: list) -> list:
    """Runs `calls` in a fresh process whose TZ is `tz`; returns their JSON results."""
    request = json.dumps({"lib": LIB_PATH, "calls": calls})
    done = subprocess.run(
        [sys.executable, "-m", "support.time64"],
        input=request,
        env=child_env(TZ=tz),
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def local_expectation(zone, t: int) -> list:
    fields, offset, name = zone.local(t)
    return [list(fields), offset, name]


FAR_YEARS = (-5000, -1, 0, 1, 1600, 1900, 1901, 2038, 2099, 2100, 2101, 2400, 3000, 292_278_994)


def far_instants(rng: random.Random) -> list[int]:
    """Instants outside the platform window, near its edges, at far year boundaries and at
    random across the whole successful range."""
    instants = [
        WINDOW_MIN - 1,
        WINDOW_MAX + 1,
        WINDOW_MIN - 86400,
        WINDOW_MAX + 86400,
        2**31 + 3600,
    ]
    for year in FAR_YEARS:
        instants += [
            timegm(year, 1, 1, 0, 30),
            timegm(year, 12, 31, 23, 30),
            timegm(year, 7, 1, 12),
        ]
    instants += [FIRST_SECOND + 10 * 86400, LAST_SECOND - 10 * 86400]
    instants += [rng.randint(FIRST_SECOND, LAST_SECOND) >> rng.randrange(40) for _ in range(300)]
    return [t for t in instants if not WINDOW_MIN <= t <= WINDOW_MAX]


@pytest.mark.parametrize("zone", ZONES, ids=lambda z: z.tz)
def test_localtime_inside_the_window_is_the_platforms(zone):
    rng = random.Random(1)
    instants = [WINDOW_MIN, WINDOW_MAX, 0, -1, 1_199_145_600]
    instants += [rng.randint(WINDOW_MIN, WINDOW_MAX) for _ in range(300)]
    calls = [[op, t] for t in instants for op in ("localtime64_r", "platform_localtime_r")]
    results = run_child(zone.tz, calls)
    for t, ours, platform in zip(instants, results[::2], results[1::2], strict=True):
        assert ours == platform, t
        assert ours == local_expectation(zone, t), t


@pytest.mark.parametrize("zone", ZONES, ids=lambda z: z.tz)
def test_localtime_outside_the_window(zone):
    instants = far_instants(random.Random(2))
    results = run_child(zone.tz, [["localtime64_r", t] for t in instants])
    for t, ours in zip(instants, results, strict=True):
        assert ours == local_expectation(zone, t), t


LOCALTIME_CASES = {
    "utc-past-int32": (UTC, 2_147_483_648, (2038, 1, 19, 3, 14, 8)),
    "behind-into-2099": (BEHIND, timegm(2100, 1, 1, 0, 30), (2099, 12, 31, 21, 30, 0)),
    "ahead-into-2101": (AHEAD, timegm(2100, 12, 31, 23, 30), (2101, 1, 1, 8, 30, 0)),
    "daylight-far-summer": (DAYLIGHT, timegm(3000, 7, 4, 12), (3000, 7, 4, 8, 0, 0)),
    "daylight-far-winter": (DAYLIGHT, timegm(-3000, 1, 4, 12), (-3000, 1, 4, 7, 0, 0)),
}


@pytest.mark.parametrize(
    ("zone", "t", "local"), LOCALTIME_CASES.values(), ids=LOCALTIME_CASES.keys()
)
def test_localtime_cases(zone, t, local):
    [(fields, _, _)] = run_child(zone.tz, [["localtime64_r", t]])
    sec, minute, hour, mday, mon, year = fields[:6]
    assert (year + 1900, mon + 1, mday, hour, minute, sec) == local


EXTREME_CASES = {
    # The local date would fall in a year that tm_year cannot hold.
    "first-behind": (BEHIND, FIRST_SECOND, None),
    "last-ahead": (AHEAD, LAST_SECOND, None),
    "first-ahead": (AHEAD, FIRST_SECOND, INT_MIN),
    "last-behind": (BEHIND, LAST_SECOND, INT_MAX),
    "after-last": (UTC, LAST_SECOND + 1, None),
    "before-first": (UTC, FIRST_SECOND - 1, None),
}


@pytest.mark.parametrize(("zone", "t", "tm_year"), EXTREME_CASES.values(), ids=EXTREME_CASES.keys())
def test_localtime_at_the_ends_of_tm_year(zone, t, tm_year):
    [result] = run_child(zone.tz, [["localtime64_r", t]])
    if tm_year is None:
        assert result == {"null": True, "errno": errno.EOVERFLOW}
    else:
        assert result[0][5] == tm_year
        assert result == local_expectation(zone, t)


def mktime_cases(rng: random.Random) -> list[tuple[int, ...]]:
    """Normalised local records (full year, month, day, hour, minute, second), away from the
    daylight-saving switches, in and far outside the platform's range."""
    years = [rng.randint(1902, 2037) for _ in range(100)]
    years += [rng.randint(-(10**4), 10**4) for _ in range(100)]
    years += [rng.randint(INT_MIN + 1900, INT_MAX + 1900) for _ in range(50)]
    years += [INT_MIN + 1901, INT_MAX + 1899, 1000, 3000, -5000, 1600, 1900, 2100, 2400]
    cases = []
    for year in years:
        month = rng.randint(1, 12)
        day = rng.randint(1, 29 if month == 2 and is_leap(year) else 28)
        cases.append((year, month, day, rng.randint(4, 23), rng.randint(0, 59), rng.randint(0, 59)))
    return cases


def tm_fields_of(year, month, day, hour, minute, second, isdst=-1):
    return [second, minute, hour, day, month - 1, year - 1900, 0, 0, isdst]


@pytest.mark.parametrize("zone", ZONES, ids=lambda z: z.tz)
def test_mktime(zone):
    cases = mktime_cases(random.Random(3))
    calls = [[op, tm_fields_of(*case)] for case in cases for op in ("mktime64", "timelocal64")]
    results = run_child(zone.tz, calls)
    for case, ours, alias in zip(cases, results[::2], results[1::2], strict=True):
        assert ours == alias
        assert ours == {"time": zone.mktime(*case), "unchanged": True}, case


def test_mktime_at_utc_equals_timegm(lib):
    cases = mktime_cases(random.Random(4))
    results = run_child("UTC0", [["mktime64", tm_fields_of(*case)] for case in cases])
    for case, result in zip(cases, results, strict=True):
        record = make_tm(case[0] - 1900, case[1] - 1, *case[2:])
        assert result["time"] == lib.quern_timegm64(ctypes.byref(record)), case


def test_mktime_leaves_an_unnormalised_record_unchanged():
    # Inside the platform's range, and far outside it.
    records = [[100, -5, 30, 40, 0, 100, 9, 9, -1], [100, -5, 30, 40, 0, 2000, 9, 9, -1]]
    results = run_child("UTC0", [["mktime64", fields] for fields in records])
    assert results[0] == {"time": timegm(2000, 1, 40, 30, -5, 100), "unchanged": True}
    assert results[1]["unchanged"]
    assert results[1]["time"] == timegm(3900, 1, 40, 30, -5, 100)


def test_mktime_with_fields_carrying_centuries_returns_within_its_own_year():
    # The platform carries the copy hundreds of years past its safe year; the distance is measured
    # from the year it lands in, so the carried years are not added.
    fields = [0, 0, 12, 219_000, 0, 3000 - 1900, 0, 0, 0]
    [result] = run_child("UTC0", [["mktime64", fields]])
    assert civil_from_seconds(result["time"]).year == 3000


# --- the safe-year mapping, observed through a zone whose offset names the year ---


@pytest.fixture(scope="module")
def year_zone(tmp_path_factory) -> str:
    path = tmp_path_factory.mktemp("zone") / "Years"
    path.write_bytes(year_zone_bytes())
    return str(path)


def year_in_force(result) -> int:
    """The year whose rules the platform applied, read back from the zone offset."""
    _, gmtoff, name = result
    year = gmtoff // 60 + 1900
    assert name == "YRS"
    return year


SAFE_YEARS = {
    1900: 1979,
    1901: 1974,
    1600: 1972,
    2038: 2010,
    2100: 2027,
    2101: 2022,
    2400: 2028,
    1: 1973,
    0: 1972,
    -1: 1971,
}


def test_safe_years_keep_leap_status_and_weekday(year_zone):
    years = [y for y in range(-3000, 6001) if not YEAR_ZONE_FIRST < y < YEAR_ZONE_LAST]
    rng = random.Random(5)
    years += [rng.randint(INT_MIN + 1901, INT_MAX + 1899) for _ in range(500)]
    results = run_child(year_zone, [["localtime64_r", timegm(year, 7, 1, 12)] for year in years])
    for year, result in zip(years, results, strict=True):
        safe = year_in_force(result)
        assert 1971 <= safe <= 2037, year
        assert (is_leap(safe), jan1_weekday(safe)) == (is_leap(year), jan1_weekday(year)), year
        assert SAFE_YEARS.get(year, safe) == safe, year
        # The fields themselves are those of the real year shifted by the safe year's offset.
        shifted = civil_from_seconds(timegm(year, 7, 1, 12) + year_zone_offset(safe))
        assert result[0] == list(shifted.tm_fields()), year


def test_mktime_uses_the_same_safe_years(year_zone):
    years = [*SAFE_YEARS, 1000, 3000, -5000, INT_MIN + 1900, INT_MAX + 1900]
    results = run_child(
        year_zone, [["mktime64", tm_fields_of(y, 7, 1, 12, 0, 0, 0)] for y in years]
    )
    for year, result in zip(years, results, strict=True):
        safe = (timegm(year, 7, 1, 12) - result["time"]) // 60 + 1900
        assert (is_leap(safe), jan1_weekday(safe)) == (is_leap(year), jan1_weekday(year)), year
        assert SAFE_YEARS.get(year, safe) == safe, year


def test_window_edges_of_localtime(year_zone):
    instants = [WINDOW_MIN, WINDOW_MIN - 1, WINDOW_MAX, WINDOW_MAX + 1]
    results = run_child(year_zone, [["localtime64_r", t] for t in instants])
    # Inside: the platform's own rules for 1901 and 2038; outside: those of the safe years.
    assert [year_in_force(r) for r in results] == [1901, 1974, 2038, 2010]


MKTIME_EDGES = {
    # Local records at and just beyond the two ends of the range trusted to the platform.
    "min": ((1901, 12, 13, 12, 45, 52), 1901),
    "before-min": ((1901, 12, 13, 12, 45, 51), 1974),
    "max": ((2038, 1, 18, 19, 14, 7), 2038),
    "after-max": ((2038, 1, 18, 19, 14, 8), 2010),
    "unnormalised-inside": ((2038, 1, 18, 19, 14, -1000), 2038),
}


@pytest.mark.parametrize(("date", "rules_of"), MKTIME_EDGES.values(), ids=MKTIME_EDGES.keys())
def test_mktime_range_edges(year_zone, date, rules_of):
    [result] = run_child(year_zone, [["mktime64", tm_fields_of(*date, isdst=0)]])
    assert result == {"time": timegm(*date) - year_zone_offset(rules_of), "unchanged": True}


# --- the static record, tzset and the localtime wrapper ---


def test_localtime64_and_gmtime64_share_one_record():
    calls = [["localtime64", 0], ["gmtime64", LAST_SECOND], ["localtime64", WINDOW_MAX + 1]]
    local_first, gm, local_again = run_child("JST-9", calls)
    assert local_first["address"] == gm["address"] == local_again["address"]
    assert local_first["record"] == local_expectation(AHEAD, 0)
    assert local_again["record"] == local_expectation(AHEAD, WINDOW_MAX + 1)
    assert gm["record"][0] == list(expected_fields(LAST_SECOND))


def test_localtime64_rereads_the_zone():
    far = timegm(2500, 7, 1, 12)
    calls = [["localtime64", far], ["set_tz", "<-03>3"], ["localtime64", far], ["localtime64", 0]]
    before, _, after, inside = run_child("JST-9", calls)
    assert before["record"] == local_expectation(AHEAD, far)
    assert after["record"] == local_expectation(BEHIND, far)
    assert inside["record"] == local_expectation(BEHIND, 0)


def test_fake_localtime_r():
    calls = [
        ["fake_localtime_r", 0],
        ["fake_localtime_r", -2_208_988_800],
        ["fake_localtime_r", 2**62],
    ]
    epoch, year_1900, failed = run_child("<-03>3", calls)
    assert epoch == local_expectation(BEHIND, 0)
    assert year_1900 == local_expectation(BEHIND, -2_208_988_800)
    assert failed == {"null": True, "zeroed": True}
