"""Decoding BSON datetimes under each conversion mode, zone setting and bound."""

import datetime

import pytest

import bson
import bson._quern as quern
from bson.datetime_ms import _MAX_UTC_MS, _MIN_UTC_MS, DatetimeMS
from bson.errors import InvalidBSON
from bson.tz_util import utc

from support.bsonbytes import doc, el, i64, opts

DATETIME, CLAMP, MS, AUTO = 1, 2, 3, 4
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
EPOCH = datetime.datetime(1970, 1, 1)
HINT = (
    " (Consider Using CodecOptions(datetime_conversion=DATETIME_AUTO) or "
    "TarrowClient(datetime_conversion='DATETIME_AUTO')). See: README.md#out-of-range-datetimes"
)
WEST = datetime.timezone(datetime.timedelta(hours=-5))  # offset -05:00
EAST = datetime.timezone(datetime.timedelta(hours=9))  # offset +09:00
FIVE_HOURS, NINE_HOURS = 5 * 3600 * 1000, 9 * 3600 * 1000


def decode_millis(millis, **options):
    return quern._bson_to_dict(doc(el(0x09, "t", i64(millis))), opts(**options))["t"]


def naive(millis):
    return EPOCH + datetime.timedelta(milliseconds=millis)


def test_the_bounds_are_the_first_and_last_millisecond_of_the_datetime_type():
    assert naive(_MIN_UTC_MS) == datetime.datetime.min
    assert naive(_MAX_UTC_MS) == datetime.datetime.max.replace(microsecond=999000)


@pytest.mark.parametrize(
    ("millis", "expected"),
    [
        (0, datetime.datetime(1970, 1, 1)),
        (1, datetime.datetime(1970, 1, 1, 0, 0, 0, 1000)),
        (-1, datetime.datetime(1969, 12, 31, 23, 59, 59, 999000)),
        (-999, datetime.datetime(1969, 12, 31, 23, 59, 59, 1000)),
        (-1000, datetime.datetime(1969, 12, 31, 23, 59, 59)),
        (-1001, datetime.datetime(1969, 12, 31, 23, 59, 58, 999000)),
        (-86_400_001, datetime.datetime(1969, 12, 30, 23, 59, 59, 999000)),
        (951_782_400_000, datetime.datetime(2000, 2, 29)),
        (-2_203_891_200_000, datetime.datetime(1900, 3, 1)),
        (253_402_300_799_999, datetime.datetime(9999, 12, 31, 23, 59, 59, 999000)),
        (_MIN_UTC_MS, datetime.datetime(1, 1, 1)),
        (_MIN_UTC_MS + 1, datetime.datetime(1, 1, 1, 0, 0, 0, 1000)),
    ],
    ids=lambda v: str(v) if isinstance(v, int) else None,
)
def test_naive_datetimes_in_every_mode_that_builds_them(millis, expected):
    for mode in (DATETIME, CLAMP, AUTO, 0, 200):
        value = decode_millis(millis, datetime_conversion=mode)
        assert type(value) is datetime.datetime and value.tzinfo is None
        assert value == expected == naive(millis)


@pytest.mark.parametrize(
    ("millis", "year"),
    [
        (_MAX_UTC_MS + 1, 10000),
        (_MIN_UTC_MS - 1, 0),
        (INT64_MAX, 292278994),
        (INT64_MIN, -292275055),
    ],
    ids=["max-plus-one", "min-minus-one", "int64-max", "int64-min"],
)
@pytest.mark.parametrize(
    "zone",
    [{}, {"tz_aware": True}, {"tz_aware": True, "tzinfo": EAST}],
    ids=["naive", "aware", "aware-tzinfo"],
)
def test_plain_mode_out_of_range_carries_the_hint(millis, year, zone):
    with pytest.raises(InvalidBSON) as caught:
        decode_millis(millis, **zone)
    assert str(caught.value) == f"year {year} is out of range" + HINT
    assert type(caught.value) is InvalidBSON


@pytest.mark.parametrize("millis", [0, -1, INT64_MIN, INT64_MAX, _MAX_UTC_MS + 1])
@pytest.mark.parametrize(
    "zone",
    [{}, {"tz_aware": True}, {"tz_aware": True, "tzinfo": WEST}],
    ids=["naive", "aware", "aware-tzinfo"],
)
def test_milliseconds_mode_always_gives_datetime_ms(millis, zone):
    value = decode_millis(millis, datetime_conversion=MS, **zone)
    assert type(value) is DatetimeMS and int(value) == millis


@pytest.mark.parametrize(
    ("millis", "kind"),
    [
        (_MAX_UTC_MS, datetime.datetime),
        (_MAX_UTC_MS + 1, DatetimeMS),
        (_MIN_UTC_MS, datetime.datetime),
        (_MIN_UTC_MS - 1, DatetimeMS),
        (INT64_MAX, DatetimeMS),
        (INT64_MIN, DatetimeMS),
    ],
    ids=["max", "max-plus-one", "min", "min-minus-one", "int64-max", "int64-min"],
)
def test_auto_mode_falls_back_outside_the_bounds(millis, kind):
    value = decode_millis(millis, datetime_conversion=AUTO)
    assert type(value) is kind
    if kind is DatetimeMS:
        assert int(value) == millis
    else:
        assert value == naive(millis)


@pytest.mark.parametrize(
    ("millis", "clamped"),
    [
        (INT64_MAX, _MAX_UTC_MS),
        (_MAX_UTC_MS + 1, _MAX_UTC_MS),
        (INT64_MIN, _MIN_UTC_MS),
        (_MIN_UTC_MS - 1, _MIN_UTC_MS),
        (12345, 12345),
    ],
    ids=["int64-max", "max-plus-one", "int64-min", "min-minus-one", "inside"],
)
def test_clamp_mode_moves_counts_onto_the_bounds(millis, clamped):
    assert decode_millis(millis, datetime_conversion=CLAMP) == naive(clamped)


# Offset-narrowed bounds: (zone, lowest count that converts, highest count that converts).
NARROWED = [
    ("west-05:00", WEST, _MIN_UTC_MS + FIVE_HOURS, _MAX_UTC_MS),
    ("east+09:00", EAST, _MIN_UTC_MS, _MAX_UTC_MS - NINE_HOURS),
    ("utc", datetime.timezone.utc, _MIN_UTC_MS, _MAX_UTC_MS),
    ("bson-utc", utc, _MIN_UTC_MS, _MAX_UTC_MS),
    # -1.5 ms reads as -2 ms: the microseconds of the timedelta are truncated to milliseconds.
    (
        "west-1.5ms",
        datetime.timezone(datetime.timedelta(microseconds=-1500)),
        _MIN_UTC_MS + 2,
        _MAX_UTC_MS,
    ),
    (
        "east+23:59",
        datetime.timezone(datetime.timedelta(hours=23, minutes=59)),
        _MIN_UTC_MS,
        _MAX_UTC_MS - (23 * 60 + 59) * 60_000,
    ),
]


@pytest.mark.parametrize(
    ("zone", "lower", "upper"), [r[1:] for r in NARROWED], ids=[r[0] for r in NARROWED]
)
def test_auto_mode_bounds_narrowed_by_the_zone(zone, lower, upper):
    options = dict(datetime_conversion=AUTO, tz_aware=True, tzinfo=zone)
    for millis in (lower, upper, 0):
        value = decode_millis(millis, **options)
        assert type(value) is datetime.datetime
        assert value == naive(millis).replace(tzinfo=datetime.timezone.utc)
        assert value.utcoffset() == zone.utcoffset(None)
    for millis in (lower - 1, upper + 1):
        value = decode_millis(millis, **options)
        assert type(value) is DatetimeMS and int(value) == millis


@pytest.mark.parametrize(
    ("zone", "lower", "upper"), [r[1:] for r in NARROWED], ids=[r[0] for r in NARROWED]
)
def test_clamp_mode_bounds_narrowed_by_the_zone(zone, lower, upper):
    options = dict(datetime_conversion=CLAMP, tz_aware=True, tzinfo=zone)
    for millis, clamped in ((INT64_MIN, lower), (lower - 1, lower), (INT64_MAX, upper), (upper + 1, upper)):
        value = decode_millis(millis, **options)
        assert value == naive(clamped).replace(tzinfo=datetime.timezone.utc)
        assert value.utcoffset() == zone.utcoffset(None)


def test_aware_without_a_tzinfo_uses_the_package_utc_zone():
    for mode in (DATETIME, CLAMP, AUTO):
        value = decode_millis(-1, tz_aware=True, datetime_conversion=mode)
        assert value.tzinfo is utc
        assert value.replace(tzinfo=None) == naive(-1)


def test_aware_with_a_tzinfo_converts_to_it():
    value = decode_millis(0, tz_aware=True, tzinfo=WEST)
    assert value.tzinfo is WEST
    assert (value.year, value.month, value.day, value.hour) == (1969, 12, 31, 19)


class Unreadable(datetime.tzinfo):
    """A zone whose every method fails: proves it is never consulted."""

    def utcoffset(self, dt):
        raise AssertionError("consulted")

    dst = tzname = fromutc = utcoffset


@pytest.mark.parametrize(
    ("mode", "millis", "expected"),
    [(DATETIME, 5, 5), (CLAMP, INT64_MAX, _MAX_UTC_MS), (AUTO, _MAX_UTC_MS, _MAX_UTC_MS)],
    ids=["plain", "clamp", "auto"],
)
def test_naive_decoding_ignores_tzinfo_entirely(mode, millis, expected):
    value = decode_millis(millis, tzinfo=Unreadable(), datetime_conversion=mode)
    assert value == naive(expected) and value.tzinfo is None


class NumberOffset(datetime.tzinfo):
    def utcoffset(self, dt):
        return 3600


class RaisingOffset(datetime.tzinfo):
    def utcoffset(self, dt):
        raise ZeroDivisionError("offset lookup failed")


class FailsAtMax(datetime.tzinfo):
    def utcoffset(self, dt):
        if dt is not None and dt.year == 9999:
            return "not a timedelta"
        return datetime.timedelta(0)

    def fromutc(self, dt):
        return dt.replace(tzinfo=self)


@pytest.mark.parametrize("mode", [CLAMP, AUTO])
@pytest.mark.parametrize(
    ("zone", "message"),
    [
        (NumberOffset(), "tzinfo.utcoffset() did not return a datetime.timedelta"),
        (FailsAtMax(), "tzinfo.utcoffset() did not return a datetime.timedelta"),
        (RaisingOffset(), "offset lookup failed"),
    ],
    ids=["number", "bad-at-upper-bound", "raises"],
)
def test_bound_offsets_that_fail(mode, zone, message):
    with pytest.raises(InvalidBSON) as caught:
        decode_millis(0, tz_aware=True, tzinfo=zone, datetime_conversion=mode)
    assert str(caught.value) == message
    assert type(caught.value) is InvalidBSON


def test_timedelta_subclass_offsets_are_accepted():
    class Delta(datetime.timedelta):
        pass

    class Zone(datetime.tzinfo):
        def utcoffset(self, dt):
            return Delta(hours=-5)

        def fromutc(self, dt):
            return (dt + Delta(hours=-5)).replace(tzinfo=self)

    value = decode_millis(_MIN_UTC_MS + FIVE_HOURS - 1, tz_aware=True, tzinfo=Zone(), datetime_conversion=AUTO)
    assert type(value) is DatetimeMS


def test_plain_mode_makes_no_bound_call():
    # Plain mode never asks the zone about the bounds, so a zone that answers nonsense there
    # decodes as long as converting to it works.
    value = decode_millis(0, tz_aware=True, tzinfo=FailsAtMax())
    assert value.replace(tzinfo=None) == EPOCH


def test_bounds_are_asked_for_every_datetime():
    asked = []

    class Counting(datetime.tzinfo):
        def utcoffset(self, dt):
            asked.append(dt)
            return datetime.timedelta(0)

        def fromutc(self, dt):
            return dt.replace(tzinfo=self)

    data = doc(*(el(0x09, f"t{i}", i64(i)) for i in range(3)))
    options = opts(tz_aware=True, tzinfo=Counting(), datetime_conversion=AUTO)
    quern._bson_to_dict(data, options)
    quern._bson_to_dict(data, options)
    bounds = [dt for dt in asked if dt.year in (1, 9999)]
    assert len(bounds) == 12


def test_failing_datetime_ms_constructor_becomes_invalid_bson(monkeypatch):
    def fail(self, *args):
        raise RuntimeError("no millis")

    monkeypatch.setattr(DatetimeMS, "__init__", fail)
    with pytest.raises(InvalidBSON, match="^no millis$"):
        decode_millis(0, datetime_conversion=MS)
    with pytest.raises(InvalidBSON, match="^no millis$"):
        decode_millis(INT64_MAX, datetime_conversion=AUTO)


def test_datetimes_nested_in_arrays_and_documents():
    inner = doc(el(0x09, "0", i64(-1)), el(0x09, "1", i64(INT64_MAX)))
    data = doc(el(0x04, "l", inner), el(0x03, "d", doc(el(0x09, "t", i64(1)))))
    got = quern._bson_to_dict(data, opts(datetime_conversion=AUTO))
    assert got["l"][0] == naive(-1) and got["l"][1] == DatetimeMS(INT64_MAX)
    assert got["d"] == {"t": naive(1)}
    with pytest.raises(InvalidBSON, match="^year 292278994 is out of range"):
        quern._bson_to_dict(data, opts())


FIVE_EAST = datetime.timezone(datetime.timedelta(hours=5))

# Aware datetimes whose UTC instant no datetime can hold, with that instant in milliseconds.
BEYOND_THE_UTC_RANGE = [
    pytest.param(datetime.datetime(9999, 12, 31, 23, tzinfo=WEST), _MAX_UTC_MS + 1 + 4 * 3600000,
                 id="past-year-9999"),
    pytest.param(datetime.datetime.max.replace(tzinfo=datetime.timezone.min),
                 _MAX_UTC_MS + 1 + 24 * 3600000 - 60000 - 1, id="latest-wall-time-latest-zone"),
    pytest.param(datetime.datetime(1, 1, 1, 4, tzinfo=FIVE_EAST), _MIN_UTC_MS - 3600000,
                 id="before-year-1"),
]


@pytest.mark.parametrize("value, millis", BEYOND_THE_UTC_RANGE)
def test_aware_datetimes_beyond_the_utc_range_round_trip_as_milliseconds(value, millis):
    data = bson.encode({"t": value})
    assert data == bson.encode({"t": DatetimeMS(millis)})
    for mode in (MS, AUTO):
        decoded = quern._bson_to_dict(data, opts(datetime_conversion=mode))
        assert decoded == {"t": DatetimeMS(millis)}
    # Clamped, the same instant reads back as the nearest datetime.
    nearest = naive(_MAX_UTC_MS if millis > 0 else _MIN_UTC_MS)
    assert quern._bson_to_dict(data, opts(datetime_conversion=CLAMP)) == {"t": nearest}
