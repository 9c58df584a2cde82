"""Extended JSON text columns (mixed types, bson.type "any", and the rare types) keep every value:
one whose canonical Extended JSON would read back as other bytes is held as the escape
{"$bsonElement": "<base64 of its type byte and value>"}, which write() turns back into exactly
those bytes, and refuses when malformed."""

import base64
import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import bson
from bson import Code, Int64, MaxKey, MinKey, Regex
from bson.binary import Binary, BinaryVectorDtype
from bson.codec_options import CodecOptions, DatetimeConversion
from bson.datetime_ms import DatetimeMS
from bson.decimal128 import Decimal128
from bson.errors import InvalidDocument
from bson.json_util import CANONICAL_JSON_OPTIONS, dumps
from bson.objectid import ObjectId
from bson.timestamp import Timestamp
from support.bsonbytes import array, code_with_scope, cstring, doc, el, i32, string

pa = pytest.importorskip("pyarrow")

from bson.arrow import read_table, write  # noqa: E402

OID = ObjectId("65a1b2c3d4e5f60718293a4b")
DEPRECATED = (0x06, 0x0C, 0x0E)  # undefined, DBPointer, symbol


def value(item):
    """(type byte, payload) of a Python value, as the encoder writes it."""
    data = bson.encode({"": item})
    return data[4], data[6:-1]


def sub(fields):
    """(type byte, payload) of a document with these fields in this order, $-keys and all."""
    return 0x03, bson.encode(fields)


def double(bits):
    return 0x01, struct.pack("<Q", bits)


def decimal(high, low=0):
    return 0x13, struct.pack("<QQ", low, high)


def regex(options):
    return 0x0B, cstring("a.b") + cstring(options)


def escape(type_code, payload):
    return '{"$bsonElement": "' + base64.b64encode(bytes([type_code]) + payload).decode() + '"}'


# (id, (type byte, payload) of the value, whether its own text is the escape)
VALUES = [
    # Documents that canonical Extended JSON would read as other types.
    ("$numberInt", sub({"$numberInt": "5"}), True),
    ("$numberLong", sub({"$numberLong": "5"}), True),
    ("$numberDouble", sub({"$numberDouble": "NaN"}), True),
    ("$numberDecimal", sub({"$numberDecimal": "1"}), True),
    ("$oid", sub({"$oid": str(OID)}), True),
    ("$regex", sub({"$regex": "a", "$options": "i"}), True),
    ("$regularExpression", sub({"$regularExpression": {"pattern": "a", "options": ""}}), True),
    ("$date", sub({"$date": 0}), True),
    ("$date numberLong", sub({"$date": {"$numberLong": "0"}}), True),
    ("$uuid", sub({"$uuid": "00000000-0000-0000-0000-000000000000"}), True),
    ("$binary legacy", sub({"$binary": "AA==", "$type": "00"}), True),
    ("$binary", sub({"$binary": {"base64": "AA==", "subType": "80"}}), True),
    ("$code", sub({"$code": "f()"}), True),
    ("$code $scope", sub({"$code": "f()", "$scope": {}}), True),
    ("$symbol", sub({"$symbol": "s"}), True),
    ("$timestamp", sub({"$timestamp": {"t": 1, "i": 2}}), True),
    ("$minKey", sub({"$minKey": 1}), True),
    ("$maxKey", sub({"$maxKey": 1}), True),
    ("$undefined", sub({"$undefined": True}), True),
    ("$dbPointer", sub({"$dbPointer": {"$ref": "c", "$id": {"$oid": str(OID)}}}), True),
    ("the escape's own form", sub({"$bsonElement": "EAUAAAA="}), True),
    # $-keys that are no wrapper, and DBRef-shaped documents in every order.
    ("query operator", sub({"$gt": 5}), True),
    ("$-key after others", sub({"a": 1, "$b": 2}), True),
    ("bare $", sub({"$": 1}), True),
    ("wrapper of the wrong type", sub({"$numberInt": 5}), True),
    ("DBRef", sub({"$ref": "c", "$id": 1}), True),
    ("DBRef reordered", sub({"$id": 1, "$ref": "c"}), True),
    ("DBRef with $db and extras", sub({"$ref": "c", "$id": 1, "$db": "d", "x": 1}), True),
    ("DBRef after a field", sub({"x": 1, "$ref": "c", "$id": 1}), True),
    ("DBRef of a number", sub({"$ref": 5, "$id": 1}), True),
    # Keys that JSON objects or the decoder do not keep.
    ("repeated key", (0x03, doc(el(0x10, "a", i32(1)), el(0x10, "a", i32(2)))), True),
    ("repeated key among many",
     (0x03, doc(*(el(0x10, k, i32(1)) for k in "abcdefghijb"))), True),
    ("many keys, prefixes of each other",
     (0x03, doc(*(el(0x10, "a" * n, i32(n)) for n in range(1, 12)))), False),
    ("array keys out of order", (0x04, doc(el(0x10, "1", i32(1)), el(0x10, "0", i32(2)))), True),
    ("array key with a leading zero", (0x04, doc(el(0x10, "00", i32(1)))), True),
    ("array key that is a name", (0x04, doc(el(0x10, "x", i32(1)))), True),
    ("$ not leading", sub({"a$": 1, "": "$numberInt"}), False),
    # Doubles: only the canonical NaN is what "NaN" reads back as.
    ("NaN", double(0x7FF8000000000000), False),
    ("NaN with a payload", double(0x7FF8000000000001), True),
    ("negative NaN", double(0xFFF8000000000000), True),
    ("signalling NaN", double(0x7FF0000000000001), True),
    ("-0.0", value(-0.0), False),
    ("-inf", value(float("-inf")), False),
    ("smallest subnormal", double(1), False),
    # Decimal128: NaNs other than the positive quiet one, and non-canonical encodings.
    ("decimal NaN", decimal(0x7C00000000000000), False),
    ("decimal -NaN", decimal(0xFC00000000000000), True),
    ("decimal sNaN", decimal(0x7E00000000000000), True),
    ("decimal -sNaN", decimal(0xFE00000000000000), True),
    ("decimal NaN18", decimal(0x7C00000000000000, 18), True),
    ("decimal NaN, unused bit", decimal(0x7C00400000000000), True),
    ("decimal infinity, unused bit", decimal(0x7800000000000000, 1), True),
    ("decimal coefficient past 34 digits", decimal(0x3041FFFFFFFFFFFF, 2**64 - 1), True),
    ("decimal second form", decimal(0x6C10000000000000, 5), True),
    ("decimal 1.10", value(Decimal128("1.10")), False),
    ("decimal -0E+6111", value(Decimal128("-0E+6111")), False),
    ("decimal 1E+6144", value(Decimal128("1E+6144")), False),
    ("decimal -Infinity", value(Decimal128("-Infinity")), False),
    # Regex options are read as flags and written back sorted.
    ("regex options sorted", regex("ilmsux"), False),
    ("regex without options", regex(""), False),
    ("regex options unsorted", regex("xi"), True),
    ("regex option twice", regex("ii"), True),
    ("regex option unknown", regex("g"), True),
    # The deprecated types keep their own forms at the top, and are read as other types below.
    ("symbol", (0x0E, string("s")), False),
    ("DBPointer", (0x0C, string("c") + OID.binary), False),
    ("undefined", (0x06, b""), False),
    # Every other type, and the numbers and datetimes whose type or range matters.
    ("int32", value(5), False),
    ("int64", value(Int64(5)), False),
    ("int64 min", value(Int64(-(2**63))), False),
    ("datetime far", value(DatetimeMS(2**62)), False),
    ("datetime min", value(DatetimeMS(-(2**63))), False),
    ("datetime max", value(DatetimeMS(2**63 - 1)), False),
    ("string", value("é😀\x00$numberInt"), False),
    ("document", value({"x": 1, "_id": "after"}), False),
    ("array", value([1, [2.5, {"a": None}]]), False),
    ("binary", value(b"\x00\x01"), False),
    ("binary subtype 2", (0x05, i32(7) + b"\x02" + i32(3) + b"abc"), False),
    ("binary subtype 3", value(Binary(b"u" * 16, 3)), False),
    ("binary subtype 4", value(Binary(b"u" * 16, 4)), False),
    ("binary subtype 128", value(Binary(b"x", 128)), False),
    ("vector", value(Binary.from_vector([1.5], BinaryVectorDtype.FLOAT32)), False),
    ("objectId", value(OID), False),
    ("bool", value(True), False),
    ("timestamp", value(Timestamp(2**32 - 1, 7)), False),
    ("javascript", value(Code("f()")), False),
    ("javascriptWithScope", value(Code("f()", {"a": [1]})), False),
    ("javascriptWithScope, $-key in scope", value(Code("f()", {"$numberInt": "5"})), True),
    # A scope is a document of its own: an "_id" after other keys stays where it is.
    (
        "javascriptWithScope, _id after",
        (0x0F, code_with_scope("f()", doc(el(0x10, "a", i32(1)), el(0x10, "_id", i32(2))))),
        False,
    ),
    ("minKey", value(MinKey()), False),
    ("maxKey", value(MaxKey()), False),
]

AUTO = CodecOptions(datetime_conversion=DatetimeConversion.DATETIME_AUTO)


def placements(type_code, payload):
    """The value at the top of the column and in each place a value nests."""
    return [
        ("top", type_code, payload),
        ("array", 0x04, array((type_code, payload))),
        ("document", 0x03, doc(el(type_code, "d", payload))),
        ("array of documents", 0x04, array((0x03, doc(el(0x10, "i", i32(1)),
                                                       el(type_code, "d", payload))))),
        ("scope", 0x0F, code_with_scope("f()", doc(el(type_code, "s", payload)))),
    ]


@pytest.mark.parametrize(("item", "escaped"), [c[1:] for c in VALUES], ids=[c[0] for c in VALUES])
def test_mixed_column_keeps_every_value_byte_for_byte(item, escaped):
    type_code, payload = item
    places = placements(type_code, payload)
    data = bson.encode({"v": 1}) + bson.encode({"v": "x"})
    data += b"".join(doc(el(t, "v", p)) for _, t, p in places)
    table = read_table(data)
    assert table.schema.field("v").metadata == {b"bson.type": b"any"}
    assert write(table) == data
    texts = table.column("v").to_pylist()
    assert texts[:2] == ['{"$numberInt": "1"}', '"x"']
    for (place, t, p), text in zip(places, texts[2:]):
        if escaped or (place != "top" and type_code in DEPRECATED):
            assert text == escape(t, p), place
        elif type_code not in DEPRECATED:
            # Ordinary values keep the text they had: json_util's canonical Extended JSON.
            decoded = bson.decode(doc(el(t, "v", p)), AUTO)["v"]
            assert text == dumps(decoded, json_options=CANONICAL_JSON_OPTIONS), place


# Columns of one rare type escape what their type's text would change, and write it back.
TYPED = [
    ("regex", [regex("im"), regex("xi")]),
    ("javascriptWithScope",
     [value(Code("f()", {"a": 1})), value(Code("f()", {"a": {"$numberInt": "1"}}))]),
    ("symbol", [(0x0E, string("s"))]),
]


@pytest.mark.parametrize(("bson_type", "items"), TYPED, ids=[c[0] for c in TYPED])
def test_typed_columns_keep_every_value(bson_type, items):
    data = b"".join(doc(el(t, "v", p)) for t, p in items)
    table = read_table(data)
    assert table.schema.field("v").metadata == {b"bson.type": bson_type.encode()}
    assert write(table) == data


def test_an_escape_in_a_dictionary_column_is_written_back():
    text = escape(*sub({"$numberInt": "5"}))
    field = pa.field("v", pa.dictionary(pa.int8(), pa.string()), metadata={"bson.type": "any"})
    table = pa.table({"v": pa.array([text, None, text]).dictionary_encode()},
                     schema=pa.schema([field]))
    expected = bson.encode({"v": {"$numberInt": "5"}})
    assert write(table) == expected + bson.encode({}) + expected


def b64(data):
    return base64.b64encode(data).decode()


MALFORMED = [
    ("another key beside it", '{"$bsonElement": "EAUAAAA=", "x": 1}', "alone"),
    ("not a string", '{"$bsonElement": 5}', "alone"),
    ("key twice", '{"$bsonElement": "EAUAAAA=", "$bsonElement": "EAUAAAA="}', "alone"),
    ("not base64", '{"$bsonElement": "!!!!"}', "alone"),
    ("stray bits", '{"$bsonElement": "EAUAAAB="}', "not the base64"),
    ("unpadded", '{"$bsonElement": "EAUAAAA"}', "not the base64"),
    ("empty", '{"$bsonElement": ""}', "not the base64"),
    ("type 0", '{"$bsonElement": "%s"}' % b64(b"\x00"), "no BSON type 0x00"),
    ("unknown type", '{"$bsonElement": "%s"}' % b64(b"\x14" + i32(1)), "no BSON type 0x14"),
    ("int32 short", '{"$bsonElement": "%s"}' % b64(b"\x10\x05\x00\x00"), "framing"),
    ("int32 long", '{"$bsonElement": "%s"}' % b64(b"\x10" + i32(5) + b"\x00"), "framing"),
    ("a second element smuggled in",
     '{"$bsonElement": "%s"}' % b64(b"\x10" + i32(5) + b"\x10x\x00" + i32(1)), "framing"),
    ("string not UTF-8", '{"$bsonElement": "%s"}' % b64(b"\x02" + string(b"\xff")), "not valid"),
    ("string length lies", '{"$bsonElement": "%s"}' % b64(b"\x02" + i32(9) + b"ab\x00"),
     "framing"),
    ("document length lies",
     '{"$bsonElement": "%s"}' % b64(b"\x03" + i32(12) + b"\x10a\x00" + i32(1) + b"\x00\x00"),
     "not valid"),
    ("bool 2", '{"$bsonElement": "%s"}' % b64(b"\x08\x02"), "not valid"),
    ("regex cut short", '{"$bsonElement": "%s"}' % b64(b"\x0ba\x00"), "not valid"),
]


@pytest.mark.parametrize(("text", "why"), [c[1:] for c in MALFORMED], ids=[c[0] for c in MALFORMED])
def test_malformed_escapes_are_refused_naming_column_and_row(text, why):
    table = pa.table({"v": pa.array(['{"$numberInt": "1"}', text])},
                     schema=pa.schema([pa.field("v", pa.string(), metadata={"bson.type": "any"})]))
    with pytest.raises(InvalidDocument, match=r"column 'v': value 1 is a malformed \$bsonElement "
                                              r"escape \(.*" + why):
        write(table)


def test_an_escape_in_a_typed_column_must_hold_its_type():
    field = pa.field("v", pa.string(), metadata={"bson.type": "regex"})
    text = escape(*value(5))
    with pytest.raises(InvalidDocument, match="type 0x10, not one of regex"):
        write(pa.table({"v": [text]}, schema=pa.schema([field])))


def test_escaped_values_nested_past_any_parser_depth_are_read():
    # The decision walks the bytes without recursion: a deep value with a $-key at the bottom is
    # escaped as a whole, not refused or crashed on.
    inner = bson.encode({"$x": 1})
    depth = 100_000
    # Each level is its length, the element's type byte and name "a", the level below, a 0x00.
    heads = (i32(len(inner) + 8 * level) + b"\x03a\x00" for level in range(depth, 0, -1))
    payload = b"".join(heads) + inner + b"\x00" * depth
    data = bson.encode({"v": 1}) + doc(el(0x03, "v", payload))
    assert read_table(data).column("v").to_pylist()[1] == escape(0x03, payload)



def test_a_source_changed_while_it_is_read_gives_one_of_its_states():
    # Another thread flips, in the source being read, a key between "$numberInt" and
    # "anumberInt" and a NaN between a payload and none. Each value is decided on one copy of
    # its bytes, so its text is that of one state or the other, never a misread of a mix.
    import random
    import threading

    wrapper = doc(el(0x02, "$numberInt", string("5")))
    nan = struct.pack("<Q", 0x7FF8000000000001)
    rows = [doc(el(0x10, "v", i32(5))), doc(el(0x03, "v", wrapper)), doc(el(0x01, "v", nan))]
    allowed = [
        {'{"$numberInt": "5"}'},
        {escape(0x03, wrapper), '{"anumberInt": "5"}'},
        {escape(0x01, nan), '{"$numberDouble": "NaN"}'},
    ]
    source = bytearray(b"".join(rows * 500))
    period = sum(map(len, rows))
    flips = []
    for start in range(0, len(source), period):
        wrapper_at = start + len(rows[0])
        # The key's first byte: past the length, type and "v" of the row, the inner length and
        # type; the NaN's lowest byte: past the length, type and "v".
        flips.append((wrapper_at + 12, b"$a"))
        flips.append((wrapper_at + len(rows[1]) + 7, b"\x01\x00"))
    stop = threading.Event()

    def meddle():
        rng = random.Random(7)
        while not stop.is_set():
            position, (one, other) = rng.choice(flips)
            source[position] = other if source[position] == one else one

    thread = threading.Thread(target=meddle)
    thread.start()
    try:
        for _ in range(20):
            texts = read_table(source, threads=2, batch_size=64).column("v").to_pylist()
            for index, text in enumerate(texts):
                assert text in allowed[index % 3]
    finally:
        stop.set()
        thread.join()


# Values of every type as bytes, with the bits and keys that canonical Extended JSON might not keep.
text = st.text(st.characters(codec="utf-8", exclude_characters="\x00"), max_size=4)
key = st.one_of(st.sampled_from(["$numberInt", "$ref", "$id", "$db", "$oid", "$regex", "$options",
                                 "$bsonElement", "_id", "a", "", "0"]), text)
leaf = st.one_of(
    st.integers(0, 2**64 - 1).map(lambda bits: double(bits)),
    st.sampled_from([0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001]).map(double),
    st.tuples(st.sampled_from([0x3040000000000000, 0x7C00000000000000, 0x7E00000000000000,
                               0xFC00000000000000, 0x7800000000000000, 0x6C10000000000000]),
              st.sampled_from([0, 1, 18, 2**64 - 1])).map(lambda t: decimal(*t)),
    st.binary(min_size=16, max_size=16).map(lambda bid: (0x13, bid)),
    text.map(lambda t: (0x02, string(t))),
    text.map(lambda t: (0x0D, string(t))),
    text.map(lambda t: (0x0E, string(t))),
    text.map(lambda t: (0x0C, string(t) + OID.binary)),
    st.text("ilmsuxg", max_size=4).map(regex),
    st.integers(-(2**31), 2**31 - 1).map(lambda n: (0x10, i32(n))),
    st.integers(-(2**63), 2**63 - 1).map(lambda n: (0x12, struct.pack("<q", n))),
    st.integers(-(2**63), 2**63 - 1).map(lambda n: (0x09, struct.pack("<q", n))),
    st.binary(min_size=8, max_size=8).map(lambda b: (0x11, b)),
    st.binary(min_size=12, max_size=12).map(lambda b: (0x07, b)),
    st.booleans().map(lambda b: (0x08, bytes([b]))),
    st.sampled_from([(0x0A, b""), (0x06, b""), (0xFF, b""), (0x7F, b"")]),
    st.tuples(st.binary(max_size=6), st.sampled_from([0, 2, 0x80])).map(
        lambda t: (0x05, i32(len(t[0]) + 4) + b"\x02" + i32(len(t[0])) + t[0]) if t[1] == 2
        else (0x05, i32(len(t[0])) + bytes([t[1]]) + t[0])),
)


def containers(children):
    fields = st.lists(st.tuples(key, children), max_size=4)
    as_doc = fields.map(lambda f: doc(*(el(t, k, p) for k, (t, p) in f)))
    return st.one_of(
        as_doc.map(lambda d: (0x03, d)),
        st.lists(children, max_size=4).map(lambda items: (0x04, array(*items))),
        fields.map(lambda f: (0x04, doc(*(el(t, k, p) for k, (t, p) in f)))),  # any keys
        as_doc.map(lambda d: (0x0F, code_with_scope("f()", d))),
    )


@settings(deadline=None, max_examples=300, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.recursive(leaf, containers, max_leaves=12), min_size=1, max_size=6))
def test_any_values_round_trip_through_a_mixed_column(items):
    data = bson.encode({"v": 1}) + bson.encode({"v": "x"})
    data += b"".join(doc(el(t, "v", p)) for t, p in items)
    assert write(read_table(data), nulls="null") == data
