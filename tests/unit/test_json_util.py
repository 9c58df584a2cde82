"""Extended JSON: both output modes for every modelled type, the refusals of `loads`, and the
options shared with the native encoder and decoder."""

import datetime
import decimal
import json
import math
import re
import uuid

import pytest

import bson
from bson.binary import Binary, UuidRepresentation
from bson.code import Code
from bson.codec_options import CodecOptions, DatetimeConversion, TypeDecoder, TypeEncoder
from bson.codec_options import TypeRegistry
from bson.datetime_ms import DatetimeMS
from bson.dbref import DBRef
from bson.decimal128 import Decimal128
from bson.errors import InvalidDocument, InvalidStringData
from bson.int64 import Int64
from bson.json_util import (
    CANONICAL_JSON_OPTIONS,
    RELAXED_JSON_OPTIONS,
    InvalidExtendedJSON,
    JSONMode,
    JSONOptions,
    dumps,
    loads,
)
from bson.max_key import MaxKey
from bson.min_key import MinKey
from bson.objectid import ObjectId
from bson.raw_bson import RawBSONDocument
from bson.regex import Regex
from bson.son import SON
from bson.timestamp import Timestamp
from bson.tz_util import FixedOffset, utc

OID = ObjectId("5f0c1a2b3c4d5e6f70819203")
UUID = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
MAX_ISO = datetime.datetime(9999, 12, 31, 23, 59, 59, 999000)


def canonical(value):
    return json.loads(dumps({"v": value}, CANONICAL_JSON_OPTIONS))["v"]


def relaxed(value):
    return json.loads(dumps({"v": value}, RELAXED_JSON_OPTIONS))["v"]


def same(a, b):
    """Equal values of exactly the same types, all the way down; NaN equals NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, Binary):
        return bytes(a) == bytes(b) and a.subtype == b.subtype
    if isinstance(a, Code):
        return str(a) == str(b) and same(a.scope, b.scope)
    if isinstance(a, DBRef):
        return same(a.as_doc(), b.as_doc())
    if isinstance(a, Regex):
        return (a.pattern, a.flags) == (b.pattern, b.flags)
    if isinstance(a, Decimal128):
        return a.bid == b.bid
    return a == b


# Every value in both modes: (value, canonical form, relaxed form).
FORMS = [
    pytest.param(1, {"$numberInt": "1"}, 1, id="int32"),
    pytest.param(-(2**31), {"$numberInt": "-2147483648"}, -(2**31), id="int32-min"),
    pytest.param(2**31, {"$numberLong": "2147483648"}, 2**31, id="int-beyond-int32"),
    pytest.param(Int64(1), {"$numberLong": "1"}, 1, id="int64"),
    pytest.param(Int64(-(2**63)), {"$numberLong": str(-(2**63))}, -(2**63), id="int64-min"),
    pytest.param(1.5, {"$numberDouble": "1.5"}, 1.5, id="double"),
    pytest.param(1.0, {"$numberDouble": "1.0"}, 1.0, id="whole-double"),
    pytest.param(-0.0, {"$numberDouble": "-0.0"}, -0.0, id="negative-zero"),
    pytest.param(1e300, {"$numberDouble": "1e+300"}, 1e300, id="big-double"),
    pytest.param(
        float("inf"), {"$numberDouble": "Infinity"}, {"$numberDouble": "Infinity"}, id="inf"
    ),
    pytest.param(
        float("-inf"), {"$numberDouble": "-Infinity"}, {"$numberDouble": "-Infinity"}, id="-inf"
    ),
    pytest.param(float("nan"), {"$numberDouble": "NaN"}, {"$numberDouble": "NaN"}, id="nan"),
    pytest.param(
        Decimal128("1.10"), {"$numberDecimal": "1.10"}, {"$numberDecimal": "1.10"}, id="decimal"
    ),
    pytest.param(
        Decimal128("-Infinity"),
        {"$numberDecimal": "-Infinity"},
        {"$numberDecimal": "-Infinity"},
        id="decimal-inf",
    ),
    pytest.param("é", "é", "é", id="string"),
    pytest.param(True, True, True, id="true"),
    pytest.param(None, None, None, id="null"),
    pytest.param(
        b"abc",
        {"$binary": {"base64": "YWJj", "subType": "00"}},
        {"$binary": {"base64": "YWJj", "subType": "00"}},
        id="bytes",
    ),
    pytest.param(
        Binary(b"abc", 0x80),
        {"$binary": {"base64": "YWJj", "subType": "80"}},
        {"$binary": {"base64": "YWJj", "subType": "80"}},
        id="binary-user-subtype",
    ),
    pytest.param(
        Binary(UUID.bytes, 4),
        {"$binary": {"base64": "ABEiM0RVZneImaq7zN3u/w==", "subType": "04"}},
        {"$binary": {"base64": "ABEiM0RVZneImaq7zN3u/w==", "subType": "04"}},
        id="binary-uuid",
    ),
    pytest.param(OID, {"$oid": str(OID)}, {"$oid": str(OID)}, id="objectid"),
    pytest.param(Code("f()"), {"$code": "f()"}, {"$code": "f()"}, id="code"),
    pytest.param(
        Code("f(x)", {"x": 1}),
        {"$code": "f(x)", "$scope": {"x": {"$numberInt": "1"}}},
        {"$code": "f(x)", "$scope": {"x": 1}},
        id="code-with-scope",
    ),
    pytest.param(
        Timestamp(4294967295, 2),
        {"$timestamp": {"t": 4294967295, "i": 2}},
        {"$timestamp": {"t": 4294967295, "i": 2}},
        id="timestamp",
    ),
    pytest.param(
        Regex("a+", re.IGNORECASE | re.VERBOSE | re.MULTILINE),
        {"$regularExpression": {"pattern": "a+", "options": "imx"}},
        {"$regularExpression": {"pattern": "a+", "options": "imx"}},
        id="regex",
    ),
    pytest.param(
        re.compile("a+", re.DOTALL),
        {"$regularExpression": {"pattern": "a+", "options": "su"}},
        {"$regularExpression": {"pattern": "a+", "options": "su"}},
        id="compiled-pattern",
    ),
    pytest.param(
        datetime.datetime(1970, 1, 1),
        {"$date": {"$numberLong": "0"}},
        {"$date": "1970-01-01T00:00:00Z"},
        id="datetime-epoch",
    ),
    pytest.param(
        datetime.datetime(2024, 5, 17, 9, 30, 12, 345678),
        {"$date": {"$numberLong": "1715938212345"}},
        {"$date": "2024-05-17T09:30:12.345Z"},
        id="datetime-drops-microseconds",
    ),
    pytest.param(
        datetime.datetime(2024, 5, 17, 10, 30, tzinfo=FixedOffset(60, "+01")),
        {"$date": {"$numberLong": "1715938200000"}},
        {"$date": "2024-05-17T09:30:00Z"},
        id="datetime-aware",
    ),
    pytest.param(
        datetime.datetime(1969, 12, 31, 23, 59, 59, 999000),
        {"$date": {"$numberLong": "-1"}},
        {"$date": {"$numberLong": "-1"}},
        id="datetime-before-1970",
    ),
    pytest.param(
        MAX_ISO,
        {"$date": {"$numberLong": "253402300799999"}},
        {"$date": "9999-12-31T23:59:59.999Z"},
        id="datetime-last-iso",
    ),
    pytest.param(
        DatetimeMS(253402300800000),
        {"$date": {"$numberLong": "253402300800000"}},
        {"$date": {"$numberLong": "253402300800000"}},
        id="datetime-ms-beyond-9999",
    ),
    pytest.param(MinKey(), {"$minKey": 1}, {"$minKey": 1}, id="minkey"),
    pytest.param(MaxKey(), {"$maxKey": 1}, {"$maxKey": 1}, id="maxkey"),
    pytest.param(
        DBRef("c", OID, "d", x=1),
        {"$ref": "c", "$id": {"$oid": str(OID)}, "$db": "d", "x": {"$numberInt": "1"}},
        {"$ref": "c", "$id": {"$oid": str(OID)}, "$db": "d", "x": 1},
        id="dbref",
    ),
    pytest.param(
        (1, [2.5]),
        [{"$numberInt": "1"}, [{"$numberDouble": "2.5"}]],
        [1, [2.5]],
        id="tuple-and-list",
    ),
    pytest.param(
        SON([("b", 1), ("a", 2)]),
        {"b": {"$numberInt": "1"}, "a": {"$numberInt": "2"}},
        {"b": 1, "a": 2},
        id="ordered-document",
    ),
]


@pytest.mark.parametrize(("value", "canonical_form", "relaxed_form"), FORMS)
def test_dumps_in_both_modes(value, canonical_form, relaxed_form):
    assert canonical(value) == canonical_form
    assert relaxed(value) == relaxed_form


@pytest.mark.parametrize(
    "bid",
    [
        "0000000000000000000000000000007c",  # NaN
        "000000000000000000000000000000fc",  # -NaN
        "0000000000000000000000000000007e",  # sNaN
        "070000000000000000000000000000fe",  # -sNaN7
        "0c00000000000000000000000000007c",  # NaN12
        "ffffffffffffffffffffffffff3f007c",  # a payload above 33 digits, read as none
        "0000000000000000000000000000007f",  # sNaN with the bits below the signalling bit set
    ],
)
def test_every_decimal_nan_is_written_as_nan(bid):
    value = Decimal128.from_bid(bytes.fromhex(bid))
    assert canonical(value) == relaxed(value) == {"$numberDecimal": "NaN"}
    assert loads(dumps({"d": value})) == {"d": Decimal128("NaN")}
    # Only the JSON loses the sign, the signalling bit and the payload.
    assert "NaN" in str(value) and Decimal128.from_bid(value.bid) == value


def test_relaxed_keeps_the_point_of_whole_doubles():
    assert dumps({"a": 1.0, "b": 1}) == '{"a": 1.0, "b": 1}'


def test_relaxed_is_the_default():
    assert dumps({"a": 1}) == dumps({"a": 1}, RELAXED_JSON_OPTIONS) == '{"a": 1}'


def test_dumps_passes_on_json_formatting():
    assert dumps({"b": "é", "a": [1]}, indent=1, sort_keys=True, ensure_ascii=False) == (
        '{\n "a": [\n  1\n ],\n "b": "é"\n}'
    )


# What loads builds: (text, value), with exact types.
VALUES = [
    pytest.param('{"$numberInt": "-7"}', -7, id="int32"),
    pytest.param("7", 7, id="relaxed-int32"),
    pytest.param('{"$numberLong": "7"}', Int64(7), id="int64"),
    pytest.param(
        '{"$numberLong": "-%s1"}' % ("0" * 5000), Int64(-1), id="int64-with-leading-zeros"
    ),
    pytest.param("-9223372036854775808", Int64(-(2**63)), id="relaxed-int64-min"),
    pytest.param("4294967296", Int64(2**32), id="relaxed-int-beyond-int32"),
    pytest.param('{"$numberDouble": "1"}', 1.0, id="double-without-point"),
    pytest.param('{"$numberDouble": "-1.5e-3"}', -1.5e-3, id="double-exponent"),
    pytest.param('{"$numberDouble": "NaN"}', float("nan"), id="nan"),
    pytest.param('{"$numberDouble": "-Infinity"}', float("-inf"), id="-inf"),
    pytest.param("2.0", 2.0, id="relaxed-double"),
    pytest.param('{"$numberDecimal": "-0.00"}', Decimal128("-0.00"), id="decimal"),
    pytest.param('{"$oid": "5F0C1A2B3C4D5E6F70819203"}', OID, id="objectid-upper-case"),
    pytest.param('{"$symbol": "s"}', "s", id="symbol-is-a-string"),
    pytest.param('{"$binary": {"base64": "", "subType": "0"}}', b"", id="binary-subtype-0"),
    pytest.param(
        '{"$binary": {"subType": "2", "base64": "YWJj"}}',
        Binary(b"abc", 2),
        id="binary-keys-any-order",
    ),
    pytest.param(
        '{"$binary": "YWJj", "$type": "80"}', Binary(b"abc", 0x80), id="binary-older-form"
    ),
    pytest.param(
        '{"$uuid": "00112233-4455-6677-8899-aabbccddeeff"}', Binary(UUID.bytes, 4), id="uuid-form"
    ),
    pytest.param('{"$code": "f()"}', Code("f()"), id="code"),
    pytest.param(
        '{"$scope": {"x": 1}, "$code": "f(x)"}', Code("f(x)", {"x": 1}), id="code-with-scope"
    ),
    pytest.param('{"$timestamp": {"i": 1, "t": 2}}', Timestamp(2, 1), id="timestamp"),
    pytest.param(
        '{"$regularExpression": {"pattern": "^a", "options": "xi"}}',
        Regex("^a", re.IGNORECASE | re.VERBOSE),
        id="regex",
    ),
    pytest.param(
        '{"$regex": "^a", "$options": "m"}', Regex("^a", re.MULTILINE), id="regex-older-form"
    ),
    pytest.param(
        '{"$dbPointer": {"$ref": "db.c", "$id": {"$oid": "5f0c1a2b3c4d5e6f70819203"}}}',
        DBRef("db.c", OID),
        id="dbpointer-is-a-dbref",
    ),
    pytest.param(
        '{"$date": {"$numberLong": "-1"}}',
        datetime.datetime(1969, 12, 31, 23, 59, 59, 999000),
        id="date-canonical",
    ),
    pytest.param(
        '{"$date": "1970-01-01T00:00:00Z"}', datetime.datetime(1970, 1, 1), id="date-relaxed"
    ),
    pytest.param(
        '{"$date": "1970-01-01T01:00:00.5+01:00"}',
        datetime.datetime(1970, 1, 1, 0, 0, 0, 500000),
        id="date-offset-and-fraction",
    ),
    pytest.param(
        '{"$date": "1970-01-01T00:00:00.120000-0130"}',
        datetime.datetime(1970, 1, 1, 1, 30, 0, 120000),
        id="date-offset-without-colon",
    ),
    pytest.param('{"$minKey": 1}', MinKey(), id="minkey"),
    pytest.param('{"$maxKey": 1}', MaxKey(), id="maxkey"),
    pytest.param('{"$undefined": true}', None, id="undefined-is-none"),
    pytest.param(
        '{"a": {"$ref": "c", "$id": 1, "$db": "d", "x": 2}}',
        {"a": DBRef("c", 1, "d", {"x": 2})},
        id="dbref",
    ),
    pytest.param('{"a": {"$ref": 5, "$id": 1}}', {"a": {"$ref": 5, "$id": 1}}, id="not-a-dbref"),
    pytest.param('{"$ref": "c", "$id": 1}', {"$ref": "c", "$id": 1}, id="top-level-is-no-dbref"),
    pytest.param('{"a": {"$gt": 1}}', {"a": {"$gt": 1}}, id="query-operator"),
    pytest.param('{"a": {"$regex": "^a"}}', {"a": {"$regex": "^a"}}, id="regex-query-operator"),
    pytest.param(
        '{"a": {"$type": "string"}}', {"a": {"$type": "string"}}, id="type-query-operator"
    ),
    pytest.param('[{"$numberInt": "1"}, [null]]', [1, [None]], id="arrays"),
]


@pytest.mark.parametrize(("text", "expected"), VALUES)
def test_loads_builds_the_decoders_values(text, expected):
    assert same(loads(text), expected)


def test_loads_takes_bytes():
    assert loads(b'{"a": {"$numberLong": "1"}}') == {"a": Int64(1)}


# Refusals: (text, the key named, the path to it).
HUGE = "9" * 5000  # past the interpreter's 4,300 digits for int()
REFUSALS = [
    pytest.param('{"$numberInt": 1}', "$numberInt", (), id="int32-not-a-string"),
    pytest.param('{"$numberInt": "2147483648"}', "$numberInt", (), id="int32-out-of-range"),
    pytest.param('{"$numberInt": "1.0"}', "$numberInt", (), id="int32-with-point"),
    pytest.param('{"$numberInt": " 1"}', "$numberInt", (), id="int32-with-space"),
    pytest.param(
        '{"$numberLong": "9223372036854775808"}', "$numberLong", (), id="int64-out-of-range"
    ),
    pytest.param('{"$numberDouble": "1e400"}', "$numberDouble", (), id="double-out-of-range"),
    pytest.param('{"$numberDouble": "inf"}', "$numberDouble", (), id="double-bad-special"),
    pytest.param('{"$numberDouble": 1.5}', "$numberDouble", (), id="double-not-a-string"),
    pytest.param('{"$numberDecimal": "1_000"}', "$numberDecimal", (), id="decimal-underscore"),
    pytest.param('{"$numberDecimal": "1e9999"}', "$numberDecimal", (), id="decimal-out-of-range"),
    pytest.param('{"$oid": "5f0c"}', "$oid", (), id="oid-short"),
    pytest.param('{"$oid": "5f0c1a2b3c4d5e6f70819203", "x": 1}', "x", (), id="oid-extra-key"),
    pytest.param(
        '{"$binary": {"base64": "YWJj", "subType": "100"}}', "subType", (), id="subtype-long"
    ),
    pytest.param(
        '{"$binary": {"base64": "YWJ", "subType": "00"}}', "base64", (), id="base64-padding"
    ),
    pytest.param(
        '{"$binary": {"base64": "YW Jj", "subType": "00"}}', "base64", (), id="base64-space"
    ),
    pytest.param(
        '{"$binary": {"base64": "YWJk=", "subType": "00"}}', "base64", (), id="base64-stray-pad"
    ),
    pytest.param(
        '{"$binary": {"base64": "YR==", "subType": "00"}}', "base64", (), id="base64-stray-bits"
    ),
    pytest.param('{"$binary": {"base64": "YWJj"}}', "$binary", (), id="binary-no-subtype"),
    pytest.param('{"$binary": {"base64": "", "subType": "0", "x": 1}}', "x", (), id="binary-extra"),
    pytest.param('{"$binary": "YWJj"}', "$binary", (), id="binary-older-form-no-type"),
    pytest.param(
        '{"$binary": {"base64": "YWJj", "subType": "04"}}', "$binary", (), id="uuid-length"
    ),
    pytest.param('{"$uuid": "0011223344556677"}', "$uuid", (), id="uuid-text"),
    pytest.param('{"$date": 5}', "$date", (), id="date-number"),
    pytest.param('{"$date": "2024-13-01T00:00:00Z"}', "$date", (), id="date-month-13"),
    pytest.param('{"$date": "2024-01-01T00:00:00"}', "$date", (), id="date-no-zone"),
    pytest.param('{"$date": "2024-01-01T00:00:00.0001Z"}', "$date", (), id="date-sub-millisecond"),
    pytest.param('{"$date": "2024-01-01T00:00:00+24:00"}', "$date", (), id="date-bad-offset"),
    pytest.param('{"$date": {"$numberLong": 5}}', "$numberLong", ("$date",), id="date-long-number"),
    pytest.param('{"$timestamp": {"t": -1, "i": 0}}', "t", (), id="timestamp-negative"),
    pytest.param('{"$timestamp": {"t": 1, "i": 4294967296}}', "i", (), id="timestamp-too-big"),
    pytest.param('{"$timestamp": {"t": 1.0, "i": 1}}', "t", (), id="timestamp-float"),
    pytest.param('{"$timestamp": {"t": true, "i": 1}}', "t", (), id="timestamp-bool"),
    pytest.param('{"$timestamp": {"t": 1}}', "$timestamp", (), id="timestamp-no-increment"),
    pytest.param(
        '{"$regularExpression": {"pattern": "a", "options": "q"}}', "options", (), id="regex-option"
    ),
    pytest.param(
        '{"$regularExpression": {"pattern": 1, "options": ""}}', "pattern", (), id="regex-pattern"
    ),
    pytest.param('{"$minKey": 2}', "$minKey", (), id="minkey-2"),
    pytest.param('{"$maxKey": true}', "$maxKey", (), id="maxkey-true"),
    pytest.param('{"$undefined": 1}', "$undefined", (), id="undefined-1"),
    pytest.param('{"$code": 1}', "$code", (), id="code-number"),
    pytest.param('{"$scope": {}}', "$scope", (), id="scope-alone"),
    pytest.param('{"$code": "f", "$scope": 1}', "$scope", (), id="scope-number"),
    pytest.param('{"$dbPointer": {"$ref": "c", "$id": 1}}', "$id", (), id="dbpointer-id"),
    pytest.param(
        '{"$symbol": "s", "$oid": "5f0c1a2b3c4d5e6f70819203"}', "$oid", (), id="two-wrappers"
    ),
    pytest.param('{"a": 1, "a": 2}', "a", (), id="duplicate-key"),
    pytest.param(
        '{"$oid": "5f0c1a2b3c4d5e6f70819203", "$oid": "x"}', "$oid", (), id="duplicate-wrapper"
    ),
    pytest.param("NaN", "NaN", (), id="nan-constant"),
    pytest.param('{"a": -Infinity}', "-Infinity", (), id="infinity-constant"),
    pytest.param('{"a": 1e400}', "1e400", ("a",), id="number-beyond-double"),
    pytest.param('{"a": 18446744073709551616}', "18446744073709551616", ("a",), id="int-beyond-64"),
    pytest.param('{"a": %s}' % HUGE, HUGE, ("a",), id="int-past-the-digit-limit"),
    pytest.param('[1, {"a": -%s}]' % HUGE, "-" + HUGE, (1, "a"), id="negative-past-the-limit"),
    pytest.param('{"$numberLong": "%s"}' % HUGE, "$numberLong", (), id="int64-past-the-limit"),
    pytest.param('{"$numberInt": "-%s"}' % HUGE, "$numberInt", (), id="int32-past-the-limit"),
    pytest.param(
        '{"$date": {"$numberLong": "%s"}}' % HUGE, "$numberLong", ("$date",), id="date-past-limit"
    ),
    pytest.param('{"$timestamp": {"t": 1, "i": %s}}' % HUGE, "i", (), id="timestamp-past-limit"),
    pytest.param('{"$minKey": %s}' % HUGE, "$minKey", (), id="minkey-past-the-limit"),
    pytest.param('{"a\\u0000b": 1}', "a\x00b", (), id="key-with-nul"),
    pytest.param('{"a": [{"\\u0000": 1}]}', "\x00", ("a", 0), id="nested-key-with-nul"),
    pytest.param(
        '{"$code": "f", "$scope": {"\\u0000": 1}}', "\x00", ("$scope",), id="scope-key-with-nul"
    ),
    pytest.param(
        '{"$regularExpression": {"pattern": "a\\u0000", "options": ""}}',
        "pattern",
        (),
        id="regex-with-nul",
    ),
    pytest.param(
        '{"$regex": "\\u0000", "$options": "i"}', "$regex", (), id="regex-older-form-with-nul"
    ),
    pytest.param(
        '{"a": {"b": [0, {"$numberInt": "x"}]}}', "$numberInt", ("a", "b", 1), id="nested-path"
    ),
    pytest.param(
        '{"c": {"$code": "f", "$scope": {"x": {"$minKey": 0}}}}',
        "$minKey",
        ("c", "$scope", "x"),
        id="path-through-scope",
    ),
]


@pytest.mark.parametrize(("text", "key", "path"), REFUSALS)
def test_loads_refuses_malformed_extended_json(text, key, path):
    with pytest.raises(InvalidExtendedJSON) as caught:
        loads(text)
    assert isinstance(caught.value, ValueError)
    assert (caught.value.key, caught.value.path) == (key, path)
    assert json.dumps(key) in str(caught.value)


def test_refusal_message_reads_as_one_sentence():
    with pytest.raises(ValueError) as caught:
        loads('{"a": {"b": [0, {"$numberInt": "x"}]}}')
    assert str(caught.value) == (
        'at a.b[1]: "$numberInt" must be a string holding a 32-bit integer, not "x"'
    )


def test_text_that_is_not_json_is_a_json_error():
    with pytest.raises(json.JSONDecodeError):
        loads('{"a": }')


# Text nested deeper than json's native scanner is trusted with is read by its pure-Python one,
# which must read it alike; brackets inside strings, escaped or not, do not count as nesting.
DEEP_TEXTS = [
    pytest.param("[" * 300 + "]" * 300, id="arrays"),
    pytest.param('{"a": ' * 250 + "1" + "}" * 250, id="documents"),
    pytest.param("[" + '"]]]]", ' * 300 + "[" * 150 + "]" * 150 + "]", id="closers-in-strings"),
    pytest.param("[" + '"\\\\", "\\"[[", ' * 300 + "[" * 150 + "]" * 150 + "]", id="escapes"),
    pytest.param("[" * 300 + "]" * 299, id="unclosed"),
    pytest.param("[" * 300 + "}" * 300, id="mismatched"),
]


@pytest.mark.parametrize("text", DEEP_TEXTS)
def test_deep_text_reads_as_json_reads_it(text):
    try:
        expected = json.loads(text)
    except json.JSONDecodeError as error:
        with pytest.raises(json.JSONDecodeError, match=re.escape(str(error))):
            loads(text)
    else:
        assert loads(text) == expected
        assert loads(text.encode()) == expected


# Codec options reach both directions.


def test_document_class():
    options = JSONOptions(codec_options=CodecOptions(document_class=SON))
    value = loads('{"b": {"y": 1, "x": 2}, "a": [{"z": 3}]}', options)
    assert type(value) is SON and type(value["b"]) is SON and type(value["a"][0]) is SON
    assert list(value) == ["b", "a"] and list(value["b"]) == ["y", "x"]


def test_raw_document_class():
    options = JSONOptions(codec_options=CodecOptions(document_class=RawBSONDocument))
    value = loads('{"a": {"$numberLong": "1"}, "b": {"c": "d"}}', options)
    assert isinstance(value, RawBSONDocument)
    assert value.raw == bson.encode({"a": Int64(1), "b": {"c": "d"}})


@pytest.mark.parametrize(
    ("representation", "subtype", "expected"),
    [
        pytest.param(UuidRepresentation.STANDARD, 4, UUID, id="standard-subtype-4"),
        pytest.param(
            UuidRepresentation.STANDARD, 3, Binary(UUID.bytes, 3), id="standard-subtype-3"
        ),
        pytest.param(UuidRepresentation.UNSPECIFIED, 4, Binary(UUID.bytes, 4), id="unspecified"),
        pytest.param(UuidRepresentation.PYTHON_LEGACY, 3, UUID, id="python-legacy-subtype-3"),
    ],
)
def test_uuid_subtypes_decode_as_the_decoder_does(representation, subtype, expected):
    options = JSONOptions(codec_options=CodecOptions(uuid_representation=representation))
    text = dumps({"u": Binary(UUID.bytes, subtype)})
    assert same(loads(text, options)["u"], expected)
    raw = bson.encode({"u": Binary(UUID.bytes, subtype)})
    assert same(bson.decode(raw, options.codec_options)["u"], expected)


@pytest.mark.parametrize(
    "representation",
    [UuidRepresentation.STANDARD, UuidRepresentation.PYTHON_LEGACY, UuidRepresentation.JAVA_LEGACY],
    ids=["standard", "python-legacy", "java-legacy"],
)
def test_uuid_values_encode_as_the_encoder_does(representation):
    codec = CodecOptions(uuid_representation=representation)
    text = dumps({"u": UUID}, JSONOptions(codec_options=codec))
    expected = bson.decode(bson.encode({"u": UUID}, codec_options=codec))["u"]
    assert same(loads(text)["u"], expected)


def test_uuid_value_with_unspecified_representation_is_refused():
    with pytest.raises(ValueError):
        dumps({"u": UUID})


def test_datetime_options_follow_the_decoder():
    late = '{"$date": {"$numberLong": "253402300800000"}}'
    with pytest.raises(InvalidExtendedJSON) as caught:
        loads(late)
    assert caught.value.key == "$date"
    auto = CodecOptions(datetime_conversion=DatetimeConversion.DATETIME_AUTO)
    assert loads(late, JSONOptions(codec_options=auto)) == DatetimeMS(253402300800000)
    aware = CodecOptions(tz_aware=True, tzinfo=FixedOffset(-60, "-01"))
    value = loads('{"$date": "1970-01-01T00:00:00Z"}', JSONOptions(codec_options=aware))
    assert value == datetime.datetime(1970, 1, 1, tzinfo=utc)
    assert value.utcoffset() == datetime.timedelta(hours=-1)


def test_type_registry_reaches_both_directions():
    class DecimalCodec(TypeEncoder, TypeDecoder):
        python_type = decimal.Decimal
        bson_type = Decimal128

        def transform_python(self, value):
            return Decimal128(value)

        def transform_bson(self, value):
            return value.to_decimal()

    codec = CodecOptions(type_registry=TypeRegistry([DecimalCodec()]))
    options = JSONOptions(JSONMode.CANONICAL, codec)
    text = dumps({"d": decimal.Decimal("1.5")}, options)
    assert json.loads(text) == {"d": {"$numberDecimal": "1.5"}}
    assert loads(text, options) == {"d": decimal.Decimal("1.5")}


def test_fallback_encoder_takes_what_nothing_else_does():
    codec = CodecOptions(type_registry=TypeRegistry(fallback_encoder=sorted))
    assert dumps({"s": {2, 1}}, JSONOptions(codec_options=codec)) == '{"s": [1, 2]}'


DUMPS_REFUSALS = [
    pytest.param(
        {1: "a"}, InvalidDocument, "documents must have only string keys, key was 1", id="int-key"
    ),
    pytest.param(
        {"s": {1}}, InvalidDocument, "cannot encode object: {1}, of type: <class 'set'>", id="set"
    ),
    pytest.param({"n": 2**64}, OverflowError, "64-bit", id="int-beyond-64-bits"),
    pytest.param({"n": Int64(2**64)}, OverflowError, "64-bit", id="int64-beyond-64-bits"),
    pytest.param({"n": -(10**5000)}, OverflowError, "an integer of 16610 bits", id="huge-int"),
    pytest.param(
        {"r": Regex(b"\xff")}, InvalidStringData, "regex patterns must be valid UTF-8", id="regex"
    ),
]


@pytest.mark.parametrize(("value", "error", "words"), DUMPS_REFUSALS)
def test_dumps_refuses_what_bson_cannot_hold(value, error, words):
    with pytest.raises(error, match=re.escape(words)):
        dumps(value)
    with pytest.raises(error):
        bson.encode(value)


@pytest.mark.parametrize(
    "changes",
    [{"json_mode": 1}, {"codec_options": (dict, False, 0, "strict", None, None, 1)}],
    ids=["mode-as-int", "options-as-tuple"],
)
def test_json_options_refuse_loose_fields(changes):
    with pytest.raises(TypeError):
        JSONOptions(**changes)
