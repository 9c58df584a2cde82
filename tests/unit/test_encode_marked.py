"""Encoding the package's marked classes, datetimes, compiled patterns and UUIDs."""

import datetime
import re
import uuid

import pytest

import bson
from bson.binary import Binary
from bson.code import Code
from bson.datetime_ms import DatetimeMS
from bson.dbref import DBRef
from bson.decimal128 import Decimal128
from bson.errors import InvalidDocument, InvalidStringData
from bson.int64 import Int64
from bson.max_key import MaxKey
from bson.min_key import MinKey
from bson.objectid import ObjectId
from bson.regex import Regex
from bson.timestamp import Timestamp

from support.encode import Marked, encode, encode_value, frame, h

OID = h("000102030405060708090a0b")
BID = h("0102030405060708090a0b0c0d0e0f10")
U = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
UTC = datetime.timezone.utc
PLUS_ONE = datetime.timezone(datetime.timedelta(hours=1))
MINUS_FIVE = datetime.timezone(datetime.timedelta(hours=-5))


class MarkedBytes(bytes):
    """A bytes value with a marker and a subtype, like the package's binary class."""

    _type_marker = 5

    def __new__(cls, data, subtype):
        self = super().__new__(cls, data)
        self.subtype = subtype
        return self


class WideSubtype(Binary):
    """A binary class whose subtype is not one the constructor would accept."""

    @property
    def subtype(self):
        return 256


class BigMillis:
    """Milliseconds beyond 64 bits."""

    _type_marker = 9

    def __int__(self):
        return 2**63


class MarkedCode(str):
    """Code text with any scope at all."""

    _type_marker = 13

    def __new__(cls, text, scope):
        self = super().__new__(cls, text)
        self.scope = scope
        return self


class MarkedText(bytes):
    """Code whose text is a bytes object."""

    _type_marker = 13
    scope = None


MARKED = [
    pytest.param(Binary(b"abc", 0), "05 7600 03000000 00 616263", id="binary"),
    pytest.param(Binary(b"abc", 2), "05 7600 07000000 02 03000000 616263", id="binary-old"),
    pytest.param(Binary(b"", 2), "05 7600 04000000 02 00000000", id="binary-old-empty"),
    pytest.param(Binary(b"ab", 0x80), "05 7600 02000000 80 6162", id="binary-0x80"),
    pytest.param(Binary(b"ab", 0xFF), "05 7600 02000000 ff 6162", id="binary-0xff"),
    pytest.param(Binary(b"", 5), "05 7600 00000000 05", id="binary-empty"),
    pytest.param(Binary(U.bytes, 4), "05 7600 10000000 04 " + U.hex, id="binary-uuid"),
    pytest.param(Binary(U.bytes, 3), "05 7600 10000000 03 " + U.hex, id="binary-old-uuid"),
    pytest.param(ObjectId(OID), "07 7600 000102030405060708090a0b", id="objectid"),
    pytest.param(
        Marked(7, binary=OID + b"\xff"), "07 7600 000102030405060708090a0b", id="objectid-long"
    ),
    pytest.param(DatetimeMS(0), "09 7600 0000000000000000", id="datetime-ms-0"),
    pytest.param(DatetimeMS(-1), "09 7600 ffffffffffffffff", id="datetime-ms-minus-1"),
    pytest.param(DatetimeMS(2**63 - 1), "09 7600 ffffffffffffff7f", id="datetime-ms-max"),
    pytest.param(Code("x"), "0d 7600 02000000 7800", id="code"),
    pytest.param(Code(""), "0d 7600 01000000 00", id="code-empty"),
    pytest.param(MarkedText(b"ab"), "0d 7600 03000000 616200", id="code-bytes"),
    pytest.param(
        Code("x", {}), "0f 7600 0f000000 02000000 7800 0500000000", id="code-with-empty-scope"
    ),
    pytest.param(
        Code("x", {"a": 1}),
        "0f 7600 16000000 02000000 7800 0c000000 10 6100 01000000 00",
        id="code-with-scope",
    ),
    pytest.param(Timestamp(1, 2), "11 7600 02000000 01000000", id="timestamp"),
    pytest.param(
        Timestamp(4294967295, 4294967295), "11 7600 ffffffff ffffffff", id="timestamp-max"
    ),
    pytest.param(
        Marked(17, time=2**32 + 3, inc=2**33 + 4), "11 7600 04000000 03000000",
        id="timestamp-low-halves",
    ),
    pytest.param(Int64(1), "12 7600 0100000000000000", id="int64-small"),
    pytest.param(Int64(-1), "12 7600 ffffffffffffffff", id="int64-minus-1"),
    pytest.param(Int64(2**63 - 1), "12 7600 ffffffffffffff7f", id="int64-max"),
    pytest.param(Decimal128.from_bid(BID), "13 7600 0102030405060708090a0b0c0d0e0f10",
                 id="decimal128"),
    pytest.param(
        Marked(19, bid=BID + b"\xff"), "13 7600 0102030405060708090a0b0c0d0e0f10",
        id="decimal128-long",
    ),
    pytest.param(
        Marked(100, as_doc=lambda: {"$ref": "c", "$id": 1}),
        "03 7600 1a000000 02 24726566 00 02000000 6300 10 24696400 01000000 00",
        id="dbref",
    ),
    pytest.param(MaxKey(), "7f 7600", id="max-key"),
    pytest.param(MinKey(), "ff 7600", id="min-key"),
]


@pytest.mark.parametrize("value, element", MARKED)
def test_marked_value_bytes(value, element):
    assert encode_value(value) == frame(element)


@pytest.mark.parametrize("value, element", MARKED)
def test_public_encode_gives_the_same_bytes(value, element):
    assert bson.encode({"v": value}) == frame(element)


def test_dbref_is_written_through_as_doc():
    ref = DBRef("c", 1)
    assert encode_value(ref) == encode_value(ref.as_doc())


class MarkedDict(dict):
    _type_marker = 100

    def as_doc(self):
        return {"a": 1}


class UnknownMarkedDict(dict):
    _type_marker = 42


class NegativeMarkedDict(dict):
    _type_marker = -3


class BoolMarkedDict(dict):
    _type_marker = True


class PropertyMarkedDict(dict):
    @property
    def _type_marker(self):
        raise RuntimeError("marker")


@pytest.mark.parametrize(
    "value, element",
    [
        pytest.param(MarkedDict(b=2), "03 7600 0c000000 10 6100 01000000 00", id="marker-first"),
        pytest.param(
            UnknownMarkedDict(b=2), "03 7600 0c000000 10 6200 02000000 00", id="unknown-marker"
        ),
        pytest.param(
            NegativeMarkedDict(b=2), "03 7600 0c000000 10 6200 02000000 00", id="negative-marker"
        ),
        pytest.param(
            BoolMarkedDict(b=2), "03 7600 0c000000 10 6200 02000000 00", id="bool-marker"
        ),
        pytest.param(
            PropertyMarkedDict(b=2), "03 7600 0c000000 10 6200 02000000 00",
            id="failing-marker-lookup",
        ),
    ],
)
def test_marker_decides_before_python_type(value, element):
    assert encode_value(value) == frame(element)


def test_marker_beyond_c_long_fails():
    with pytest.raises(OverflowError):
        encode_value(Marked(2**70))


def test_scope_and_dbref_keys_are_not_checked():
    scope = "0f 7600 14000000 02000000 7800 0a000000 0a 612e6200 00"
    assert encode({"v": Code("x", {"a.b": None})}, True) == frame(scope)
    ref = Marked(100, as_doc=lambda: {"$ref": None, "_id": None})
    assert encode({"v": ref}, True) == frame("03 7600 10000000 0a 2472656600 0a 5f696400 00")


# (value, exception, message); None leaves the interpreter's message unchecked.
MARKED_FAILURES = [
    pytest.param(
        Marked(18), OverflowError, "Tarrow can only handle up to 8-byte ints",
        id="int64-not-integer",
    ),
    pytest.param(
        Marked(7, binary=OID[:11]), InvalidDocument, "ObjectId binary must hold 12 bytes",
        id="objectid-short",
    ),
    pytest.param(
        Marked(7, binary="x" * 12), TypeError, "expected bytes, str found",
        id="objectid-not-bytes",
    ),
    pytest.param(Marked(7), AttributeError, None, id="objectid-no-binary"),
    pytest.param(
        Marked(19, bid=BID[:15]), InvalidDocument, "Decimal128 bid must hold 16 bytes",
        id="decimal128-short",
    ),
    pytest.param(
        Marked(5, subtype=0), TypeError, "expected bytes, Marked found", id="binary-not-bytes",
    ),
    pytest.param(
        MarkedBytes(b"a", "x"), TypeError, "'str' object cannot be interpreted as an integer",
        id="binary-subtype-not-int",
    ),
    # Written, these would read back as another subtype, or not at all.
    pytest.param(
        MarkedBytes(b"a", 0x105), InvalidDocument, "binary subtype must be in [0, 256), not 261",
        id="binary-subtype-above-255",
    ),
    pytest.param(
        WideSubtype(b"a"), InvalidDocument, "binary subtype must be in [0, 256), not 256",
        id="binary-subclass-subtype-256",
    ),
    pytest.param(
        MarkedBytes(b"a", -254), InvalidDocument, "binary subtype must be in [0, 256), not -254",
        id="binary-subtype-negative",
    ),
    pytest.param(
        MarkedBytes(b"a", 2**64 + 2), InvalidDocument,
        "binary subtype must be in [0, 256), not 18446744073709551618",
        id="binary-subtype-beyond-c-long",
    ),
    pytest.param(
        Binary(b"abc", 4), InvalidDocument, "binary subtype 4 must hold 16 bytes, not 3",
        id="binary-uuid-short",
    ),
    pytest.param(
        Binary(b"", 4), InvalidDocument, "binary subtype 4 must hold 16 bytes, not 0",
        id="binary-uuid-empty",
    ),
    pytest.param(
        Binary(b"x" * 17, 3), InvalidDocument, "binary subtype 3 must hold 16 bytes, not 17",
        id="binary-old-uuid-long",
    ),
    pytest.param(
        Marked(13, scope=None), TypeError, "expected bytes, Marked found", id="code-not-text",
    ),
    pytest.param(
        MarkedCode("x", 5), TypeError, "encoder expected a mapping type but got: 5",
        id="scope-not-mapping",
    ),
    pytest.param(
        Marked(100, as_doc=lambda: [1]), TypeError,
        "encoder expected a mapping type but got: [1]", id="as-doc-not-mapping",
    ),
    pytest.param(
        Marked(17, time=1, inc=-1), OverflowError, None, id="timestamp-negative",
    ),
    pytest.param(
        Marked(17, time=2**64, inc=1), OverflowError, None, id="timestamp-beyond-64-bits",
    ),
    pytest.param(Marked(17, time=1, inc="1"), TypeError, None, id="timestamp-not-int"),
    pytest.param(
        BigMillis(), OverflowError, "Tarrow datetimes can only handle up to 8-byte ints",
        id="datetime-ms-beyond-64-bits",
    ),
    pytest.param(Regex("a\x00b"), InvalidDocument,
                 "regex patterns must not contain the NULL byte", id="regex-nul"),
    pytest.param(re.compile("a\x00b"), InvalidDocument,
                 "regex patterns must not contain the NULL byte", id="pattern-nul"),
    pytest.param(Regex(b"\xff"), InvalidStringData, "regex patterns must be valid UTF-8",
                 id="regex-bytes-not-utf8"),
    pytest.param(re.compile(b"\xff"), InvalidStringData, "regex patterns must be valid UTF-8",
                 id="pattern-bytes-not-utf8"),
    pytest.param(Regex(b"\xff\x00"), InvalidDocument,
                 "regex patterns must not contain the NULL byte", id="regex-both-faults"),
    pytest.param(Marked(11, flags=0, pattern=5), TypeError, "expected bytes, int found",
                 id="regex-pattern-not-text"),
    pytest.param(Marked(11, flags="i", pattern="a"), TypeError, None, id="regex-flags-not-int"),
    pytest.param(Marked(100, as_doc=None), TypeError, None, id="as-doc-not-callable"),
]


@pytest.mark.parametrize("value, exception, message", MARKED_FAILURES)
def test_marked_failures(value, exception, message):
    with pytest.raises(exception) as caught:
        encode_value(value)
    if message is not None:
        assert str(caught.value) == message


def test_regex_pattern_with_lone_surrogate_fails_like_the_codec():
    with pytest.raises(UnicodeEncodeError) as expected:
        "\ud800".encode("utf-8")
    with pytest.raises(UnicodeEncodeError) as caught:
        encode_value(Regex("\ud800"))
    assert str(caught.value) == str(expected.value)


# re flag bits: I 2, L 4, M 8, S 16, U 32, X 64; other bits are ignored.
REGEXES = [
    pytest.param(Regex("a.b", 0), "0b 7600 612e6200 00", id="no-flags"),
    pytest.param(Regex("a", 2 | 8), "0b 7600 6100 696d00", id="i-m"),
    pytest.param(Regex("a", 64 | 2), "0b 7600 6100 697800", id="x-i-in-order"),
    pytest.param(
        Regex("", 1 | 2 | 4 | 8 | 16 | 32 | 64 | 128 | 256), "0b 7600 00 696c6d73757800",
        id="all-letters",
    ),
    pytest.param(Regex(b"ab", 16), "0b 7600 616200 7300", id="bytes-pattern"),
    pytest.param(Regex("\u00e9", 0), "0b 7600 c3a900 00", id="non-ascii"),
    pytest.param(re.compile("a", re.I | re.M), "0b 7600 6100 696d7500", id="compiled-text"),
    pytest.param(re.compile(b"a", re.I), "0b 7600 6100 6900", id="compiled-bytes"),
    pytest.param(re.compile("a", re.S | re.X), "0b 7600 6100 73757800", id="compiled-s-x"),
]


@pytest.mark.parametrize("value, element", REGEXES)
def test_regex_bytes(value, element):
    assert encode_value(value) == frame(element)
    assert bson.encode({"v": value}) == frame(element)


class NaiveSub(datetime.datetime):
    pass


class OddSubtraction(datetime.datetime):
    def __sub__(self, other):
        return 5


class HugeOffset(datetime.datetime):
    """Claims the largest offset a timedelta can hold: far beyond a day."""

    def utcoffset(self):
        return datetime.timedelta(days=999999999)


class NumberOffset(datetime.datetime):
    def utcoffset(self):
        return 3600


MICROSECOND = datetime.timedelta(microseconds=1)


class OffsetSub(datetime.datetime):
    """A naive datetime subclass that claims an offset of one hour."""

    def utcoffset(self):
        return datetime.timedelta(hours=1)


# (datetime, milliseconds since the epoch as int64 hex)
DATETIMES = [
    pytest.param(datetime.datetime(1970, 1, 1), "0000000000000000", id="epoch"),
    pytest.param(datetime.datetime(1970, 1, 1, 0, 0, 0, 1999), "0100000000000000",
                 id="sub-millisecond-dropped"),
    pytest.param(datetime.datetime(1969, 12, 31, 23, 59, 59, 999000), "ffffffffffffffff",
                 id="minus-1ms"),
    pytest.param(datetime.datetime(1969, 12, 31, 23, 59, 59, 999999), "ffffffffffffffff",
                 id="minus-1us-is-minus-1ms"),
    pytest.param(datetime.datetime(2000, 1, 1), "00accf6adc000000", id="y2k"),
    pytest.param(datetime.datetime(1, 1, 1), "0028d3ed7cc7ffff", id="year-1"),
    pytest.param(datetime.datetime(9999, 12, 31, 23, 59, 59, 999999), "ffdb1fd277e60000",
                 id="year-9999"),
    pytest.param(datetime.datetime(1970, 1, 1, tzinfo=UTC), "0000000000000000", id="utc"),
    pytest.param(datetime.datetime(1970, 1, 1, tzinfo=PLUS_ONE), "8011c9ffffffffff",
                 id="plus-one-hour"),
    pytest.param(datetime.datetime(1970, 1, 1, tzinfo=MINUS_FIVE), "80a8120100000000",
                 id="minus-five-hours"),
    pytest.param(NaiveSub(1970, 1, 1, 0, 0, 1), "e803000000000000", id="naive-subclass"),
    pytest.param(OffsetSub(1970, 1, 1), "8011c9ffffffffff", id="subclass-utcoffset"),
    # Instants whose UTC date no datetime can hold.
    pytest.param(datetime.datetime(9999, 12, 31, 23, tzinfo=MINUS_FIVE), "0096fbd277e60000",
                 id="utc-past-year-9999"),
    pytest.param(datetime.datetime(1, 1, 1, tzinfo=PLUS_ONE), "80399ced7cc7ffff",
                 id="utc-before-year-1"),
    # Offsets with microseconds: the instant is still rounded down to the millisecond.
    pytest.param(datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone(MICROSECOND)),
                 "ffffffffffffffff", id="offset-plus-1us"),
    pytest.param(datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone(-MICROSECOND)),
                 "0000000000000000", id="offset-minus-1us"),
    pytest.param(HugeOffset(1970, 1, 1), "005c8e68a80bcdfe", id="subclass-offset-of-1e9-days"),
    pytest.param(OddSubtraction(2000, 1, 1, tzinfo=UTC), "00accf6adc000000",
                 id="subclass-subtraction-unused"),
]


@pytest.mark.parametrize("value, millis", DATETIMES)
def test_datetime_bytes(value, millis):
    assert encode_value(value) == frame("09 7600 " + millis)
    assert bson.encode({"v": value}) == frame("09 7600 " + millis)


class FailingZone(datetime.tzinfo):
    def utcoffset(self, dt):
        raise RuntimeError("offset")


class TestDatetimeFailures:
    def test_utcoffset_failure_stands(self):
        with pytest.raises(RuntimeError, match="^offset$"):
            encode_value(datetime.datetime(2000, 1, 1, tzinfo=FailingZone()))

    def test_offset_that_is_not_a_timedelta_is_refused(self):
        with pytest.raises(TypeError) as caught:
            encode_value(NumberOffset(2000, 1, 1))
        assert str(caught.value) == "utcoffset() must return a timedelta or None, not int"



class TestUuid:
    def test_written_as_what_from_uuid_returns(self):
        expected = encode_value(Binary.from_uuid(U, 4))
        assert encode_value(U, uuid_rep=4) == expected
        assert expected == frame("05 7600 10000000 04 00112233445566778899aabbccddeeff")

    def test_from_uuid_refusal_stands(self):
        with pytest.raises(Exception) as expected:
            Binary.from_uuid(U, 0)
        with pytest.raises(type(expected.value)) as caught:
            encode_value(U, uuid_rep=0)
        assert str(caught.value) == str(expected.value)

    def test_any_returned_value_is_written(self, monkeypatch):
        calls = []

        def from_uuid(value, rep):
            calls.append((value, rep))
            return "u"

        monkeypatch.setattr(Binary, "from_uuid", staticmethod(from_uuid))
        assert encode_value(U, uuid_rep=3) == frame("02 7600 02000000 7500")
        assert calls == [(U, 3)]

    def test_uuid_subclass_counts(self):
        class MyUuid(uuid.UUID):
            pass

        assert encode_value(MyUuid(int=U.int), uuid_rep=4) == encode_value(U, uuid_rep=4)
