"""Decoding: entry points, size checks, every element type, failures, hooks and re-entrancy."""

import array as pyarray
import datetime
import gc
import inspect
import io
import os
import sys
import threading
import uuid

import pytest
from hypothesis import given
from hypothesis import strategies as st

import bson
import bson._quern as quern
from bson.binary import Binary
from bson.code import Code
from bson.dbref import DBRef
from bson.decimal128 import Decimal128
from bson.errors import InvalidBSON
from bson.int64 import Int64
from bson.max_key import MaxKey
from bson.min_key import MinKey
from bson.objectid import ObjectId
from bson.raw_bson import RawBSONDocument
from bson.regex import Regex
from bson.son import SON
from bson.timestamp import Timestamp

from support.bsonbytes import array, code_with_scope, cstring, describe, doc, el, h, i32, i64, opts, string, u32
from support.nesting import below_the_guard

OID = "0102030405060708090a0b0c"
UUID_BYTES = bytes(range(16))
DEC_BID = "01000000000000000000000000004030"  # any 16 bytes: the decoder does not look at them
EMPTY = "0500000000"


def decode(data, options=None):
    return quern._bson_to_dict(data, options or opts())


def value_of(type_code, payload, options=None):
    return decode(doc(el(type_code, "a", payload)), options)["a"]


# --- entry points and top-level sizes -------------------------------------------------------


def test_empty_document_is_a_fresh_instance_of_the_document_class():
    first = decode(h(EMPTY))
    second = decode(h(EMPTY))
    assert first == {} and type(first) is dict and first is not second
    assert type(decode(h(EMPTY), opts(document_class=SON))) is SON


def test_decode_all_of_nothing_and_of_two_documents():
    assert quern._decode_all(b"", opts()) == []
    one = doc(el(0x10, "a", i32(1)))
    two = doc(el(0x10, "b", i32(2)))
    assert quern._decode_all(one + two, opts()) == [{"a": 1}, {"b": 2}]


@pytest.mark.parametrize(
    "exporter",
    [bytes, bytearray, memoryview, lambda b: memoryview(b"xx" + b)[2:]],
    ids=["bytes", "bytearray", "memoryview", "memoryview-slice"],
)
def test_any_contiguous_byte_buffer_is_accepted(exporter):
    data = doc(el(0x02, "s", string("x")))
    assert quern._bson_to_dict(exporter(data), opts()) == {"s": "x"}
    assert quern._decode_all(exporter(data + data), opts()) == [{"s": "x"}] * 2


TOP_LEVEL_FAILURES = [
    ("", "not enough data for a BSON document"),
    ("05000000", "not enough data for a BSON document"),
    ("0400000000", "invalid message size"),
    ("ffffffff00", "invalid message size"),
    ("0000008000", "invalid message size"),
    ("0600000000", "objsize too large"),
    ("ffffff7f00", "objsize too large"),
    ("0500000001", "bad eoo"),
    ("050000000000", "bad eoo"),
]


@pytest.mark.parametrize(
    ("data", "message"),
    TOP_LEVEL_FAILURES,
    ids=[
        "empty",
        "four-bytes",
        "length-4",
        "length-negative",
        "length-most-negative",
        "length-beyond-data",
        "length-int32-max",
        "no-terminator",
        "trailing-byte",
    ],
)
def test_top_level_size_checks(data, message):
    with pytest.raises(InvalidBSON) as caught:
        decode(h(data))
    assert str(caught.value) == message
    assert type(caught.value) is InvalidBSON


@pytest.mark.parametrize(
    ("data", "message"),
    [
        (EMPTY + "00", "not enough data for a BSON document"),
        (EMPTY + "0400000000", "invalid message size"),
        (EMPTY + "0600000000", "objsize too large"),
        (EMPTY + "0500000001", "bad eoo"),
    ],
    ids=["trailing-byte", "second-length-4", "second-too-long", "second-no-terminator"],
)
def test_decode_all_checks_each_document_and_loses_the_list(data, message):
    with pytest.raises(InvalidBSON, match=f"^{message}$"):
        quern._decode_all(h(data), opts())


@pytest.mark.parametrize(
    ("data", "error", "message"),
    [
        (pyarray.array("H", [5, 0, 0]), ValueError, "buffer data must be ascii or utf8"),
        ("\x05\x00\x00\x00\x00", TypeError, None),
        (None, TypeError, None),
        (memoryview(b"\x05\x00\x00\x00\x00\x00" * 2)[::2], BufferError, None),
    ],
    ids=["item-size-2", "str", "none", "non-contiguous"],
)
def test_objects_without_a_usable_byte_buffer(data, error, message):
    for call in (quern._bson_to_dict, quern._decode_all):
        with pytest.raises(error) as caught:
            call(data, opts())
        if message is not None:
            assert str(caught.value) == message


def test_element_to_dict_needs_bytes():
    data = doc(el(0x10, "a", i32(1)))
    with pytest.raises(TypeError, match="^argument to _element_to_dict must be a bytes object$"):
        quern._element_to_dict(bytearray(data), 4, len(data) - 1, opts(), False)


def test_element_to_dict_returns_name_value_and_the_next_offset():
    data = doc(el(0x10, "a", i32(7)), el(0x02, "b", string("x")))
    name, value, position = quern._element_to_dict(data, 4, len(data) - 1, opts(), False)
    assert (name, value) == ("a", 7) and position == 4 + 1 + 2 + 4
    assert quern._element_to_dict(data, position, len(data) - 1, opts(), False) == (
        "b",
        "x",
        len(data) - 1,
    )


def test_element_to_dict_raw_array_gives_the_payload_bytes_and_nested_arrays_stay_lists():
    inner = array((0x10, i32(1)))
    payload = array((0x10, i32(5)), (0x04, inner))
    data = doc(el(0x04, "arr", payload))
    _, value, _ = quern._element_to_dict(data, 4, len(data) - 1, opts(), True)
    assert value == payload
    _, value, _ = quern._element_to_dict(data, 4, len(data) - 1, opts(), False)
    assert value == [5, [1]]
    nested = doc(el(0x03, "d", doc(el(0x04, "arr", payload))))
    _, value, _ = quern._element_to_dict(nested, 4, len(nested) - 1, opts(), True)
    assert value == {"arr": [5, [1]]}


def test_element_to_dict_bound_is_the_callers_max():
    # The value has max minus its offset bytes: an int32 cut short by max is invalid.
    data = doc(el(0x10, "a", i32(7)))
    with pytest.raises(InvalidBSON, match="^invalid length or type code$"):
        quern._element_to_dict(data, 4, len(data) - 2, opts(), False)
    with pytest.raises(InvalidBSON, match="^field name too large$"):
        quern._element_to_dict(data, 4, 6, opts(), False)


@pytest.mark.parametrize(
    ("position", "max_", "message"),
    [
        (4, 4, "element position must be less than max"),
        (9, 4, "element position must be less than max"),
        (2**32 - 1, 2**32 - 1, "element position must be less than max"),
        (4, 100, "max must not be greater than the length of the data"),
        (0, 2**32 - 1, "max must not be greater than the length of the data"),
    ],
    ids=["equal", "past", "both-at-uint32-max", "max-past-data", "max-uint32"],
)
def test_element_to_dict_refuses_offsets_outside_the_data(position, max_, message):
    data = doc(el(0x10, "a", i32(7)))
    with pytest.raises(InvalidBSON) as caught:
        quern._element_to_dict(data, position, max_, opts(), False)
    assert str(caught.value) == message


# --- every element type ---------------------------------------------------------------------

VALUES = [
    ("double-one", 0x01, "000000000000f03f", 1.0),
    ("double-negative-zero", 0x01, "0000000000000080", -0.0),
    ("double-inf", 0x01, "000000000000f07f", float("inf")),
    ("string-empty", 0x02, "0100000000", ""),
    ("string-ascii", 0x02, string("hello").hex(), "hello"),
    ("string-utf8", 0x02, string("h\u00e9llo \u20ac \U0001f600").hex(), "h\u00e9llo \u20ac \U0001f600"),
    ("string-embedded-nul", 0x02, "020000000000", "\x00"),
    ("string-long-ascii", 0x02, string("x" * 1000).hex(), "x" * 1000),
    ("symbol-empty", 0x0E, "0100000000", ""),
    ("symbol", 0x0E, string("sym").hex(), "sym"),
    ("code-empty", 0x0D, "0100000000", Code("")),
    ("code", 0x0D, string("x = 1").hex(), Code("x = 1")),
    ("document-empty", 0x03, EMPTY, {}),
    ("document-nested", 0x03, doc(el(0x03, "b", doc(el(0x10, "c", i32(3))))).hex(), {"b": {"c": 3}}),
    ("array-empty", 0x04, EMPTY, []),
    ("array-mixed", 0x04, array((0x10, i32(1)), (0x02, string("two")), (0x0A, b"")).hex(), [1, "two", None]),
    ("array-keys-not-read", 0x04, doc(el(0x10, "x", i32(1)), el(0x10, "x", i32(2))).hex(), [1, 2]),
    ("binary-generic", 0x05, "0300000000616263", b"abc"),
    ("binary-generic-empty", 0x05, "0000000000", b""),
    ("binary-function", 0x05, "0200000001abcd", Binary(b"\xab\xcd", 1)),
    ("binary-old", 0x05, "070000000203000000616263", Binary(b"abc", 2)),
    ("binary-old-empty", 0x05, "040000000200000000", Binary(b"", 2)),
    ("binary-user-0x80", 0x05, "0100000080ff", Binary(b"\xff", 0x80)),
    ("binary-subtype-ff", 0x05, "00000000ff", Binary(b"", 0xFF)),
    ("undefined", 0x06, "", None),
    ("objectid", 0x07, OID, ObjectId(h(OID))),
    ("false", 0x08, "00", False),
    ("true", 0x08, "01", True),
    ("null", 0x0A, "", None),
    ("regex", 0x0B, "61006900", Regex("a", 2)),
    ("regex-ixm", 0x0B, cstring("^a.b$").hex() + cstring("ixm").hex(), Regex("^a.b$", 74)),
    ("regex-xi", 0x0B, "6100786900", Regex("a", 66)),
    ("regex-ix", 0x0B, "6100697800", Regex("a", 66)),
    ("regex-all-letters", 0x0B, "6100696c6d73757800", Regex("a", 2 | 4 | 8 | 16 | 32 | 64)),
    ("regex-unknown-letter", 0x0B, "61007100", Regex("a", 0)),
    ("regex-repeated-and-other", 0x0B, "610069695a6900", Regex("a", 2)),
    ("regex-empty", 0x0B, "0000", Regex("", 0)),
    ("regex-utf8-pattern", 0x0B, cstring("\u00e9+").hex() + "00", Regex("\u00e9+", 0)),
    ("dbpointer", 0x0C, string("coll").hex() + OID, DBRef("coll", ObjectId(h(OID)))),
    ("code-with-scope", 0x0F, code_with_scope("f()", doc(el(0x10, "x", i32(1)))).hex(), Code("f()", {"x": 1})),
    ("code-with-empty-scope", 0x0F, code_with_scope("", h(EMPTY)).hex(), Code("", {})),
    ("int32-minus-one", 0x10, "ffffffff", -1),
    ("int32-min", 0x10, "00000080", -(2**31)),
    ("int32-max", 0x10, "ffffff7f", 2**31 - 1),
    ("timestamp", 0x11, "0100000002000000", Timestamp(2, 1)),
    ("timestamp-max", 0x11, "ffffffffffffffff", Timestamp(2**32 - 1, 2**32 - 1)),
    ("int64-minus-one", 0x12, "ffffffffffffffff", Int64(-1)),
    ("int64-min", 0x12, "0000000000000080", Int64(-(2**63))),
    ("decimal128", 0x13, DEC_BID, Decimal128.from_bid(h(DEC_BID))),
    ("max-key", 0x7F, "", MaxKey()),
    ("min-key", 0xFF, "", MinKey()),
]


@pytest.mark.parametrize(("type_code", "payload", "expected"), [r[1:] for r in VALUES], ids=[r[0] for r in VALUES])
def test_value_of_each_type(type_code, payload, expected):
    assert describe(value_of(type_code, payload)) == describe(expected)


def test_int64_is_not_a_plain_int_and_int32_is():
    assert type(value_of(0x12, "ffffffffffffffff")) is Int64
    assert type(value_of(0x10, "ffffffff")) is int


INT32_EDGES = [
    -(2**31), -(2**31) + 1, -(2**30) - 1, -(2**30), -(2**30) + 1, -257, -6, -5, -1, 0, 1,
    256, 257, 2**30 - 1, 2**30, 2**30 + 1, 2**31 - 1,
]


def test_int32_edges_are_the_interpreters_own_ints_in_documents_and_arrays():
    # Every digit count and sign, and both sides of the shared small ints.
    data = doc(*(el(0x10, str(i), i32(n)) for i, n in enumerate(INT32_EDGES)),
               el(0x04, "arr", array(*((0x10, i32(n)) for n in INT32_EDGES))))
    decoded = decode(data)
    values = [decoded[str(i)] for i in range(len(INT32_EDGES))]
    for got in (values, decoded["arr"]):
        assert got == INT32_EDGES
        for value, expected in zip(got, INT32_EDGES):
            assert type(value) is int
            assert hash(value) == hash(expected)
            assert repr(value) == repr(expected)
            assert (value + 0, -value, value.bit_length()) == (expected, -expected, expected.bit_length())
            if -5 <= expected <= 256:
                assert value is expected


def test_arrays_of_every_size_and_depth_keep_their_items_in_order():
    # Sizes on both sides of the room the decoder keeps for items before it grows, and arrays
    # inside arrays whose items lie above those of the arrays around them.
    def array_of(n, depth):
        if depth == 0:
            return [(0x10, i32(i)) if i % 3 else (0x02, string(f"s{i}")) for i in range(n)]
        return [(0x10, i32(-1))] + [(0x04, array(*array_of(n, depth - 1))) for _ in range(2)] + [
            (0x01, "000000000000f03f")
        ]

    def expected(n, depth):
        if depth == 0:
            return [i if i % 3 else f"s{i}" for i in range(n)]
        return [-1, expected(n, depth - 1), expected(n, depth - 1), 1.0]

    for n in [0, 1, 63, 64, 65, 200, 5000]:
        for depth in [0, 1, 3]:
            data = doc(el(0x04, "a", array(*array_of(n, depth))), el(0x04, "e", array()))
            assert decode(data) == {"a": expected(n, depth), "e": []}
            assert quern._decode_all(data + data, opts()) == [decode(data)] * 2


@pytest.mark.parametrize(
    ("type_code", "payload", "value"),
    [(0x10, i32(7), 7), (0x01, "000000000000f03f", 1.0), (0x12, i64(5), Int64(5)),
     (0x09, i64(0), datetime.datetime(1970, 1, 1))],
    ids=["int32", "double", "int64", "datetime"],
)
def test_arrays_led_by_a_number_keep_every_item_after_it(type_code, payload, value):
    # The first item sizes the room made for the rest; items of other sizes follow.
    items = [(type_code, payload)] + [(0x02, string("x" * 500))] * 40 + [(0x10, i32(i)) for i in range(3000)]
    got = decode(doc(el(0x04, "a", array(*items)), el(0x10, "b", i32(1))))
    assert got == {"a": [value] + ["x" * 500] * 40 + list(range(3000)), "b": 1}
    assert type(got["a"][0]) is type(value)
    # Far fewer items than the first one's size foretells, long arrays among them.
    inner = [(0x10, i32(i)) for i in range(1000)]
    items = [(type_code, payload)] + [(0x02, string("y" * 5000))] * 3 + [(0x04, array(*inner))] * 2
    got = decode(doc(el(0x04, "a", array(*items))))
    assert got == {"a": [value] + ["y" * 5000] * 3 + [list(range(1000))] * 2}


def test_items_decoded_before_a_failing_item_are_released():
    import weakref

    class Seen:
        pass

    made = []

    def track(value):
        obj = Seen()
        made.append(weakref.ref(obj))
        return obj

    # A short array keeps its items on the shared stack, a long one in a room of its own.
    for count in [150, 1500]:
        items = [(0x01, "000000000000f03f")] * count + [(0x08, "02")]
        data = doc(el(0x04, "a", array((0x04, array(*items)))))
        with pytest.raises(InvalidBSON, match="invalid boolean value: 2"):
            decode(data, opts(decoders={float: track}))
        gc.collect()
        assert len(made) == count and all(ref() is None for ref in made)
        made.clear()


def blob(data, subtype=0):
    """A binary array item: (type, payload)."""
    return (0x05, i32(len(data)) + bytes([subtype]) + data)


# Every size class of the copy, and the shared empty and one-byte values.
BLOB_SIZES = [0, 1, 2, 3, 4, 7, 8, 9, 16, 17, 32, 33, 127, 128, 129, 512, 5000]
PLAIN = [blob(bytes((n + i) % 251 for i in range(n))) for n in BLOB_SIZES]
PLAIN_VALUES = [bytes((n + i) % 251 for i in range(n)) for n in BLOB_SIZES]

# Runs of plain bytes among items that leave the run: other subtypes (one of them with an inner
# length, one that may become a UUID), other types, nested arrays of bytes, and the ends.
BYTES_RUNS = [
    ("plain-only", PLAIN, PLAIN_VALUES),
    ("other-subtype-first", [blob(b"ab", 0x80)] + PLAIN, [Binary(b"ab", 0x80)] + PLAIN_VALUES),
    (
        "other-subtypes-between",
        PLAIN[:3] + [(0x05, i32(6) + b"\x02" + i32(2) + b"ab"), blob(UUID_BYTES, 4)] + PLAIN[3:],
        PLAIN_VALUES[:3] + [Binary(b"ab", 2), uuid.UUID(bytes=UUID_BYTES)] + PLAIN_VALUES[3:],
    ),
    (
        "other-types-between",
        [PLAIN[5], (0x10, i32(7)), PLAIN[6], PLAIN[7], (0x02, string("s")),
         (0x04, array(*PLAIN[8:11])), PLAIN[11], (0x0A, b"")],
        [PLAIN_VALUES[5], 7, PLAIN_VALUES[6], PLAIN_VALUES[7], "s", PLAIN_VALUES[8:11],
         PLAIN_VALUES[11], None],
    ),
    ("other-subtype-last", PLAIN + [blob(b"", 1)], PLAIN_VALUES + [Binary(b"", 1)]),
    # Led by a number, a long array keeps its items in a room of its own.
    ("led-by-a-number", [(0x10, i32(1))] + PLAIN * 40, [1] + PLAIN_VALUES * 40),
]


@pytest.mark.parametrize(("items", "expected"), [r[1:] for r in BYTES_RUNS], ids=[r[0] for r in BYTES_RUNS])
def test_runs_of_plain_bytes_in_arrays_keep_every_item_and_its_type(items, expected):
    data = doc(el(0x04, "a", array(*items)), el(0x05, "b", blob(b"xyz")[1]))
    got = decode(data, opts(uuid_rep=4))
    assert describe(got) == describe({"a": expected, "b": b"xyz"})
    # A decoder for bytes sees every plain item, in the run or not.
    def seen(value):
        if isinstance(value, list):
            return [seen(v) for v in value]
        return ("seen", value) if type(value) is bytes else value

    got = decode(data, opts(uuid_rep=4, decoders={bytes: seen}))
    assert got["a"] == seen(expected)


def test_runs_of_plain_bytes_end_at_the_first_item_they_cannot_read():
    good = PLAIN[2:9]
    body = array(*good)[4:-1]  # the items, without the array's frame
    cut_key = bytes([0x05]) + b"99"  # a type and a key that runs into the terminator
    cases = {
        "length-past-terminator": (0x05, i32(10) + b"\x00" + b"abc"),
        "header-cut": (0x05, b"\x03\x00\x00"),
        "old-binary-inner-too-large": (0x05, i32(6) + b"\x02" + i32(9) + b"ab"),
        "uuid-too-short": blob(UUID_BYTES[:15], 4),
        "boolean-2": (0x08, b"\x02"),
    }
    for name, (type_code, payload) in cases.items():
        for before in (b"", body):
            item = el(type_code, str(len(good) if before else 0), payload)
            array_bytes = i32(len(before + item) + 5) + before + item + b"\x00"
            with pytest.raises(InvalidBSON) as caught:
                decode(doc(el(0x04, "a", array_bytes)), opts(uuid_rep=4))
            assert str(caught.value) == ("invalid boolean value: 2" if type_code == 0x08 else INVALID), name
    for before in (b"", body):
        array_bytes = i32(len(before + cut_key) + 5) + before + cut_key + b"\x00"
        with pytest.raises(InvalidBSON, match=f"^{INVALID}$"):
            decode(doc(el(0x04, "a", array_bytes)))


@pytest.mark.parametrize("function", [quern._bson_to_dict, quern._decode_all])
def test_decoding_entry_points_refuse_other_argument_shapes_as_tuple_functions_do(function):
    name = function.__name__
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes no keyword arguments$"):
        function(doc(), opts(), extra=1)
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes no keyword arguments$"):
        function(data=doc(), codec_options=opts())
    for args in [(), (doc(),), (doc(), opts(), 1)]:
        with pytest.raises(TypeError, match=rf"^function takes exactly 2 arguments \({len(args)} given\)$"):
            function(*args)
    assert function(*(doc(), opts()), **{}) in ({}, [{}])


@pytest.mark.parametrize(
    "n", [0, 1, -1, 2**30 - 1, 2**30, -(2**30), 2**31, 2**60 - 1, 2**60 + 7, -(2**60), 2**63 - 1, -(2**63)]
)
def test_int64_values_are_int64_instances_with_the_exact_value(n):
    value = value_of(0x12, n.to_bytes(8, "little", signed=True).hex())
    assert type(value) is Int64
    assert int(value) == n and value == n and hash(value) == hash(n) and repr(value) == f"Int64({n})"
    assert value.bit_length() == n.bit_length() and (value >> 1) == (n >> 1)
    assert gc.is_tracked(value) == gc.is_tracked(Int64(n)) and sys.getsizeof(value) <= sys.getsizeof(Int64(n))


def test_int64_class_given_its_own_construction_is_called():
    calls = []

    def new(cls, number):
        calls.append(("new", number))
        return int.__new__(cls, number + 1)

    def init(self, number):
        calls.append(("init", number))

    payload = (5).to_bytes(8, "little").hex()
    for name, hook in [("__new__", new), ("__init__", init)]:
        setattr(Int64, name, hook)
        try:
            value = value_of(0x12, payload)
        finally:
            delattr(Int64, name)
        assert type(value) is Int64
        assert calls.pop() == (name.strip("_"), 5)
        assert value == (6 if name == "__new__" else 5)
    assert type(value_of(0x12, payload)) is Int64 and not calls


def test_same_name_twice_keeps_the_later_value():
    data = doc(el(0x10, "a", i32(1)), el(0x10, "b", i32(2)), el(0x10, "a", i32(3)))
    assert list(decode(data).items()) == [("a", 3), ("b", 2)]
    assert list(decode(data, opts(document_class=SON)).items()) == [("a", 3), ("b", 2)]


def wide_fields(count):
    """(name, BSON element, value) of `count` fields whose names repeat as the same short name,
    as long and non-ASCII names given again as equal strs, with values the collector tracks or
    not."""
    fields = []
    for i in range(count):
        name = [f"n{i}", "x" * 70 + str(i), f"\u00e9{i}"][i % 3]
        if i % 7 == 6:
            name = fields[i // 2][0]  # the same name again, later value wins
        if i % 5 == 0:
            fields.append((name, el(0x04, name, array((0x10, i32(i)))), [i]))
        else:
            fields.append((name, el(0x10, name, i32(i)), i))
    return fields


# Tables with one-, two- and four-byte slots, and both sides of the sizes where they widen.
@pytest.mark.parametrize("count", [1, 2, 5, 6, 21, 22, 170, 171, 1000, 45_000])
def test_wide_documents_keep_every_name_value_and_order(count):
    fields = wide_fields(count)
    expected = {}
    for name, _, value in fields:
        expected[name] = value
    got = decode(doc(*(element for _, element, _ in fields)))
    assert list(got.items()) == list(expected.items())
    assert all(got[name] == value for name, value in expected.items())
    assert "absent" not in got
    assert gc.is_tracked(got) == gc.is_tracked(expected)
    assert got.copy() == expected and sys.getsizeof(got.copy()) == sys.getsizeof(got)
    # It grows, shrinks and is copied as any dict does.
    for i in range(50):
        got[f"added{i}"] = expected[f"added{i}"] = i
    del got[fields[0][0]], expected[fields[0][0]]
    assert list(got.items()) == list(expected.items()) and dict(got) == expected


NAMES = st.one_of(
    st.sampled_from(["a", "b", "$ref", "x" * 70, "\u00e9", ""]),
    st.text(st.characters(blacklist_characters="\x00", blacklist_categories=["Cs"]), max_size=9),
)


@given(st.lists(st.tuples(NAMES, st.integers(-(2**31), 2**31 - 1)), max_size=40))
def test_any_names_make_the_dict_that_assigning_them_in_order_makes(pairs):
    expected = {}
    for name, value in pairs:
        expected[name] = value
    got = decode(doc(*(el(0x10, name, i32(value)) for name, value in pairs)))
    assert list(got.items()) == list(expected.items())
    assert all(got[name] == value for name, value in expected.items())


@pytest.mark.parametrize(
    "values",
    [[1, "s", None, 2.5], [1, []], [{}], [{"a": [1]}], [()], [(1, 2)], [frozenset()]],
    ids=["untracked", "list", "empty-dict", "dict", "empty-tuple", "tuple", "frozenset"],
)
def test_decoded_dicts_are_tracked_by_the_collector_as_the_interpreters_own(values):
    # The values go through a decoder so that any object can be a value; a cycle through a dict
    # the collector does not track would never be freed.
    made = iter(values)
    options = opts(decoders={int: lambda _: next(made)})
    got = decode(doc(*(el(0x10, f"k{i}", i32(i)) for i in range(len(values)))), options)
    expected = {}
    for i, value in enumerate(values):
        expected[f"k{i}"] = value
    assert got == expected and gc.is_tracked(got) == gc.is_tracked(expected)


def java_legacy(data):
    return uuid.UUID(bytes=data[0:8][::-1] + data[8:16][::-1])


UUID_CASES = [
    (3, 0, Binary(UUID_BYTES, 3)),
    (3, 3, uuid.UUID(bytes=UUID_BYTES)),
    (3, 4, Binary(UUID_BYTES, 3)),
    (3, 5, java_legacy(UUID_BYTES)),
    (3, 6, uuid.UUID(bytes_le=UUID_BYTES)),
    (4, 0, Binary(UUID_BYTES, 4)),
    (4, 3, Binary(UUID_BYTES, 4)),
    (4, 4, uuid.UUID(bytes=UUID_BYTES)),
    (4, 5, Binary(UUID_BYTES, 4)),
    (4, 6, Binary(UUID_BYTES, 4)),
]


@pytest.mark.parametrize(
    ("subtype", "uuid_rep", "expected"),
    UUID_CASES,
    ids=[f"subtype{s}-rep{r}" for s, r, _ in UUID_CASES],
)
def test_uuid_subtypes_under_each_representation(subtype, uuid_rep, expected):
    payload = i32(16) + bytes([subtype]) + UUID_BYTES
    assert describe(value_of(0x05, payload, opts(uuid_rep=uuid_rep))) == describe(expected)


@pytest.mark.parametrize("uuid_rep", [0, 3, 4, 5, 6])
@pytest.mark.parametrize("subtype", [3, 4])
@pytest.mark.parametrize("length", [15, 17, 0])
def test_uuid_subtypes_must_hold_16_bytes_whatever_the_representation(length, subtype, uuid_rep):
    payload = i32(length) + bytes([subtype]) + bytes(length)
    with pytest.raises(InvalidBSON, match="^invalid length or type code$"):
        value_of(0x05, payload, opts(uuid_rep=uuid_rep))


# --- failures of values ---------------------------------------------------------------------

INVALID = "invalid length or type code"


def short(type_code, payload):
    """A one-element document whose value is the given hex."""
    return doc(el(type_code, "a", payload)).hex()


def inside(type_code, payload):
    """The same element one level down, in an embedded document."""
    return doc(el(0x03, "d", doc(el(type_code, "a", payload)))).hex()


def in_array(type_code, payload):
    return doc(el(0x04, "arr", array((type_code, h(payload) if isinstance(payload, str) else payload)))).hex()


BAD_UTF8 = "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"

FAILURES = [
    # fixed sizes
    ("double-7-bytes", short(0x01, "00" * 7), INVALID),
    ("int32-3-bytes", short(0x10, "000000"), INVALID),
    ("int64-7-bytes", short(0x12, "00" * 7), INVALID),
    ("datetime-7-bytes", short(0x09, "00" * 7), INVALID),
    ("timestamp-7-bytes", short(0x11, "00" * 7), INVALID),
    ("objectid-11-bytes", short(0x07, "00" * 11), INVALID),
    ("decimal128-15-bytes", short(0x13, "00" * 15), INVALID),
    ("boolean-no-byte", short(0x08, ""), INVALID),
    ("boolean-2", short(0x08, "02"), "invalid boolean value: 2"),
    ("boolean-ff", short(0x08, "ff"), "invalid boolean value: ff"),
    ("boolean-10", short(0x08, "10"), "invalid boolean value: 10"),
    # strings, code and symbols
    ("string-no-length", short(0x02, "010000"), INVALID),
    ("string-length-0", short(0x02, "00000000"), INVALID),
    ("string-beyond", short(0x02, "0200000000"), INVALID),
    ("string-length-max", short(0x02, "ffffffff00"), INVALID),
    ("string-length-wraps", short(0x02, "fdffffff00"), INVALID),
    ("string-not-terminated", short(0x02, "020000006162"), INVALID),
    ("string-bad-utf8", short(0x02, "02000000ff00"), BAD_UTF8),
    ("symbol-length-0", short(0x0E, "00000000"), INVALID),
    ("symbol-bad-utf8", short(0x0E, "02000000ff00"), BAD_UTF8),
    ("code-length-0", short(0x0D, "00000000"), INVALID),
    ("code-bad-utf8", short(0x0D, "02000000ff00"), BAD_UTF8),
    # embedded documents and arrays
    ("document-no-length", short(0x03, "0500"), INVALID),
    ("document-size-4", short(0x03, "04000000"), INVALID),
    ("document-beyond", short(0x03, "0600000000"), INVALID),
    ("document-size-max", short(0x03, "ffffffff00"), INVALID),
    ("document-no-terminator", short(0x03, "0500000001"), INVALID),
    ("document-field-name-too-large", short(0x03, "0700000010610000"), "field name too large"),
    ("array-size-4", short(0x04, "04000000"), INVALID),
    ("array-no-terminator", short(0x04, "0500000001"), INVALID),
    ("array-key-into-terminator", short(0x04, "080000000a303000"), INVALID),
    ("array-item-past-terminator", short(0x04, "0b0000001030000100000000"), INVALID),
    ("array-item-type-only", short(0x04, "060000000a00"), INVALID),
    # binary
    ("binary-no-header", short(0x05, "00000000"), INVALID),
    ("binary-beyond", short(0x05, "0100000000"), INVALID),
    ("binary-length-max", short(0x05, "ffffffff00"), INVALID),
    ("binary-length-wraps", short(0x05, "fcffffff00" + "00" * 8), INVALID),
    ("binary-old-short", short(0x05, "0300000002000000"), INVALID),
    ("binary-old-inner-too-small", short(0x05, "070000000202000000616263"), INVALID),
    ("binary-old-inner-too-large", short(0x05, "070000000204000000616263"), INVALID),
    ("binary-old-inner-wraps", short(0x05, "0400000002ffffffff"), INVALID),
    # regular expressions
    ("regex-no-pattern-end", short(0x0B, "6162"), INVALID),
    ("regex-no-options-end", short(0x0B, "610069"), INVALID),
    ("regex-no-options", short(0x0B, "6100"), INVALID),
    ("regex-bad-utf8", short(0x0B, "ff0000"), BAD_UTF8),
    # DBPointer
    ("dbpointer-no-length", short(0x0C, "0100"), INVALID),
    ("dbpointer-length-0", short(0x0C, "00000000" + OID), INVALID),
    ("dbpointer-id-cut", short(0x0C, "0200000063" + "00" + OID[:-2]), INVALID),
    ("dbpointer-not-terminated", short(0x0C, "020000006364" + OID), INVALID),
    ("dbpointer-length-max", short(0x0C, "ffffffff00" + OID), INVALID),
    ("dbpointer-length-wraps", short(0x0C, "f0ffffff00" + OID), INVALID),
    ("dbpointer-bad-utf8", short(0x0C, "02000000ff00" + OID), BAD_UTF8),
    # code with scope
    ("cws-too-short", short(0x0F, "0d000000010000"), INVALID),
    ("cws-total-beyond", short(0x0F, (i32(100) + code_with_scope("", h(EMPTY))[4:]).hex()), INVALID),
    ("cws-total-one-less", short(0x0F, (i32(13) + code_with_scope("", h(EMPTY))[4:]).hex()), INVALID),
    ("cws-total-one-more", short(0x0F, (i32(15) + code_with_scope("", h(EMPTY))[4:] + b"\x00").hex()), INVALID),
    ("cws-code-length-0", short(0x0F, (i32(14) + i32(0) + h(EMPTY) + b"\x00").hex()), INVALID),
    ("cws-code-length-wraps", short(0x0F, (i32(14) + u32(0xFFFFFFF8) + b"\x00" + h(EMPTY)).hex()), INVALID),
    ("cws-code-not-terminated", short(0x0F, (i32(14) + i32(1) + b"x" + h(EMPTY)).hex()), INVALID),
    ("cws-code-bad-utf8", short(0x0F, (i32(15) + string(b"\xff") + h(EMPTY)).hex()), BAD_UTF8),
    ("cws-scope-size-4", short(0x0F, (i32(14) + string("") + h("04000000") + b"\x00").hex()), INVALID),
    ("cws-scope-size-max", short(0x0F, (i32(14) + string("") + h("ffffffff") + b"\x00").hex()), INVALID),
    ("cws-scope-no-terminator", short(0x0F, (i32(14) + string("") + h("0500000001")).hex()), INVALID),
    ("cws-scope-length-wraps", short(0x0F, (i32(0) + string("") + u32(0xFFFFFFF7) + b"\x00").hex()), INVALID),
    ("cws-scope-bad-element", short(0x0F, code_with_scope("", doc(el(0x10, "x", "0000"))).hex()), INVALID),
    # unknown types
    ("unknown-0x14", short(0x14, ""), "Detected unknown BSON type b'\\x14' for fieldname 'a'. Are you using the latest driver version?"),
    ("unknown-0x41", short(0x41, ""), "Detected unknown BSON type b'A' for fieldname 'a'. Are you using the latest driver version?"),
    ("unknown-0x00", short(0x00, ""), "Detected unknown BSON type b'\\x00' for fieldname 'a'. Are you using the latest driver version?"),
    ("unknown-0x80", short(0x80, ""), "Detected unknown BSON type b'\\x80' for fieldname 'a'. Are you using the latest driver version?"),
    ("unknown-in-array", in_array(0x14, ""), "Detected unknown BSON type b'\\x14' for fieldname 'arr'. Are you using the latest driver version?"),
    # names
    ("name-into-terminator", "0800000010616100", "field name too large"),
    ("name-only-type-byte", "060000001000", "field name too large"),
    ("name-bad-utf8", doc(el(0x10, b"\xff", i32(1))).hex(), BAD_UTF8),
    ("name-bad-utf8-nested", doc(el(0x03, "d", doc(el(0x10, b"\xff", i32(1))))).hex(), BAD_UTF8),
    # nested failures come back as InvalidBSON with the same message
    ("nested-invalid", inside(0x10, "0000"), INVALID),
    ("nested-boolean", inside(0x08, "07"), "invalid boolean value: 7"),
    ("nested-unknown", inside(0x20, ""), "Detected unknown BSON type b' ' for fieldname 'a'. Are you using the latest driver version?"),
    ("nested-bad-utf8", inside(0x02, "02000000ff00"), BAD_UTF8),
    ("array-bad-utf8", in_array(0x02, "02000000ff00"), BAD_UTF8),
    ("array-invalid", in_array(0x01, "0000"), INVALID),
]


@pytest.mark.parametrize(("data", "message"), [r[1:] for r in FAILURES], ids=[r[0] for r in FAILURES])
def test_invalid_values(data, message):
    with pytest.raises(InvalidBSON) as caught:
        decode(h(data))
    assert str(caught.value) == message
    assert type(caught.value) is InvalidBSON


def test_names_and_strings_under_a_tolerant_error_handler():
    data = doc(el(0x02, b"k\xff", string(b"v\xfe")), el(0x0B, b"p", b"\xfd\x00\x00"))
    got = decode(data, opts(handler="replace"))
    assert list(got) == ["k\ufffd", "p"] and got["k\ufffd"] == "v\ufffd"
    assert got["p"].pattern == "\ufffd"
    got = decode(data, opts(handler="surrogateescape"))
    assert list(got) == ["k\udcff", "p"] and got["k\udcff"] == "v\udcfe"
    got = decode(data, opts(handler="ignore"))
    assert list(got) == ["k", "p"] and got["k"] == "v"


# Text around the decoder's internal boundaries: every str width, one character (the shared
# one-character strs), eight-byte ASCII runs before and after other characters, and lengths on
# both sides of 256 bytes, where short text and long text take different paths.
UTF8_TEXTS = [
    ("latin1", "h\u00e9llo"),
    ("latin1-one", "\u00e9"),
    ("latin1-top", "\u00ff\u0080"),
    ("two-byte-wide", "\u0100\u07ff"),
    ("bmp", "\u4e2d\u6587 text"),
    ("bmp-edges", "\u0800\ud7ff\ue000\uffff"),
    ("astral", "\U0001f600\U0010ffff"),
    ("astral-one", "\U00010000"),
    ("ascii-run-then-other", "abcdefghijklmnop\u00e9"),
    ("other-then-ascii-run", "\u00e9abcdefghijklmnop"),
    ("mixed", "a\u00e9b\u4e2dc\U0001f600d\u03b1e\u0436"),
    ("short-255-bytes", "\u00e9" * 127 + "a"),
    ("short-256-bytes", "\u00e9" * 128),
    ("long-257-bytes", "\u00e9" * 128 + "a"),
    ("long-latin1", "\u00e9a" * 1000),
    ("long-bmp", "\u4e2d" * 3000),
    ("long-astral", "x\U0001f600" * 700),
]


@pytest.mark.parametrize("text", [t for _, t in UTF8_TEXTS], ids=[i for i, _ in UTF8_TEXTS])
def test_valid_utf8_gives_the_interpreters_own_str(text):
    expected = text.encode().decode()
    for got in (value_of(0x02, string(text)), next(iter(decode(doc(el(0x0A, text)))))):
        assert got == expected
        # The same width too: a str wider than its characters need compares unequal to others.
        assert sys.getsizeof(got) == sys.getsizeof(expected)
    if len(text) == 1 and ord(text) < 256:
        assert value_of(0x02, string(text)) is expected


def assert_decodes_like_the_interpreter(raw, handler):
    """A string value of these bytes is the str, or the error message, of bytes.decode."""
    try:
        expected = raw.decode("utf-8", handler)
    except UnicodeDecodeError as exc:
        with pytest.raises(InvalidBSON) as caught:
            value_of(0x02, string(raw), opts(handler=handler))
        assert str(caught.value) == str(exc)
    else:
        got = value_of(0x02, string(raw), opts(handler=handler))
        assert got == expected and sys.getsizeof(got) == sys.getsizeof(expected)


# Ill-formed sequences, each wrapped in valid text so that every path meets them.
ILL_FORMED = [
    ("lone-continuation", b"\x80"),
    ("overlong-two", b"\xc0\xaf"),
    ("overlong-c1", b"\xc1\xbf"),
    ("overlong-three", b"\xe0\x9f\xbf"),
    ("overlong-four", b"\xf0\x8f\xbf\xbf"),
    ("surrogate-low", b"\xed\xa0\x80"),
    ("surrogate-high", b"\xed\xbf\xbf"),
    ("beyond-unicode", b"\xf4\x90\x80\x80"),
    ("lead-f5", b"\xf5\x80\x80\x80"),
    ("lead-ff", b"\xff"),
    ("cut-two", b"\xc3"),
    ("cut-three", b"\xe4\xb8"),
    ("cut-four", b"\xf0\x9f\x98"),
    ("bad-second", b"\xc3\x41"),
    ("bad-third", b"\xe4\xb8\x41"),
    ("bad-fourth", b"\xf0\x9f\x98\x41"),
]


@pytest.mark.parametrize("bad", [b for _, b in ILL_FORMED], ids=[i for i, _ in ILL_FORMED])
@pytest.mark.parametrize(
    ("before", "after"),
    [(b"", b""), (b"\xc3\xa9", b""), (b"", b"\xe4\xb8\xad"), ("\u00e9".encode() * 200, b"a")],
    ids=["alone", "after-latin1", "before-bmp", "long"],
)
@pytest.mark.parametrize("handler", ["strict", "replace", "surrogateescape", "ignore"])
def test_ill_formed_utf8_is_the_interpreters_business(bad, before, after, handler):
    assert_decodes_like_the_interpreter(before + bad + after, handler)


@given(st.one_of(st.text().map(str.encode), st.binary()), st.sampled_from(["strict", "replace"]))
def test_any_bytes_decode_as_the_interpreter_decodes_them(raw, handler):
    assert_decodes_like_the_interpreter(raw, handler)


def test_unknown_error_handler_fails_as_invalid_bson():
    with pytest.raises(InvalidBSON, match="unknown error handler name 'nope'"):
        decode(doc(el(0x02, "k", string(b"\xff"))), opts(handler="nope"))


def test_name_cache_never_confuses_names_that_share_their_ends():
    # Same length, same first and last eight bytes: only the middle tells them apart.
    names = [f"aaaaaaaa{i:04d}bbbbbbbb" for i in range(300)] + ["ab", "ba", "a", "", "abc", "acb"]
    data = doc(*(el(0x10, n, i32(i)) for i, n in enumerate(names)))
    stream = data * 3
    for got in [decode(data), *quern._decode_all(stream, opts())]:
        assert list(got.items()) == [(n, i) for i, n in enumerate(names)]


def test_name_cache_keeps_names_right_when_its_sets_overflow():
    # More names than the cache has slots, in the same order at every call: every set fills,
    # its names shift and the oldest leave, and each document must still get its own names.
    names = [f"column_{i:05d}" for i in range(6000)]
    data = doc(*(el(0x10, n, i32(i)) for i, n in enumerate(names)))
    first, second = quern._decode_all(data * 2, opts())
    assert list(first.items()) == list(second.items()) == [(n, i) for i, n in enumerate(names)]
    assert list(decode(doc(el(0x10, "column_00007", i32(1))))) == ["column_00007"]


def test_name_cache_gives_equal_results_for_non_ascii_and_ascii_names():
    names = ["caf\u00e9", "cafe", "\u00e9", "e", "\U0001f600"]
    data = doc(*(el(0x10, n, i32(i)) for i, n in enumerate(names)))
    assert quern._decode_all(data * 2, opts()) == [dict((n, i) for i, n in enumerate(names))] * 2


# --- DBRef ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("fields", "expected"),
    [
        ([(0x02, "$ref", string("c")), (0x10, "$id", i32(1))], DBRef("c", 1)),
        (
            [(0x02, "$ref", string("c")), (0x10, "$id", i32(1)), (0x02, "$db", string("d")), (0x10, "x", i32(2))],
            DBRef("c", 1, "d", x=2),
        ),
        ([(0x10, "x", i32(2)), (0x10, "$id", i32(1)), (0x02, "$ref", string("c")), (0x0A, "$db", b"")], DBRef("c", 1, None, x=2)),
        ([(0x10, "$ref", i32(5)), (0x10, "$id", i32(1))], {"$ref": 5, "$id": 1}),
        (
            [(0x02, "$ref", string("c")), (0x10, "$id", i32(1)), (0x10, "$db", i32(7))],
            {"$ref": "c", "$id": 1, "$db": 7},
        ),
        ([(0x02, "$ref", string("c"))], {"$ref": "c"}),
        ([(0x10, "$id", i32(1))], {"$id": 1}),
    ],
    ids=["ref-id", "ref-id-db-extra", "db-none-any-order", "ref-not-str", "db-not-str", "no-id", "no-ref"],
)
def test_embedded_documents_with_ref_and_id_become_dbrefs(fields, expected):
    inner = doc(*(el(t, n, p) for t, n, p in fields))
    for document_class in (dict, SON):
        got = decode(doc(el(0x03, "r", inner)), opts(document_class=document_class))["r"]
        if isinstance(expected, DBRef):
            assert describe(got) == describe(expected)
            assert type(got.as_doc()) is not None
        else:
            assert dict(got) == expected and type(got) is document_class


def test_dbref_rest_is_an_instance_of_the_document_class():
    inner = doc(el(0x02, "$ref", string("c")), el(0x10, "$id", i32(1)), el(0x10, "x", i32(2)))
    got = decode(doc(el(0x03, "r", inner)), opts(document_class=SON))["r"]
    assert isinstance(got, DBRef) and got.x == 2


def test_top_level_document_never_becomes_a_dbref():
    data = doc(el(0x02, "$ref", string("c")), el(0x10, "$id", i32(1)))
    assert decode(data) == {"$ref": "c", "$id": 1}
    assert quern._decode_all(data, opts()) == [{"$ref": "c", "$id": 1}]


def test_dbref_items_in_arrays_become_dbrefs():
    inner = doc(el(0x02, "$ref", string("c")), el(0x10, "$id", i32(1)))
    assert decode(doc(el(0x04, "l", array((0x03, inner)))))["l"] == [DBRef("c", 1)]


class LookupFails(dict):
    def __getitem__(self, key):
        if key == "$id":
            raise KeyError("no id for you")
        return super().__getitem__(key)


class DeleteFails(dict):
    def __delitem__(self, key):
        raise RuntimeError(f"cannot delete {key}")


class ContainsFails(dict):
    def __contains__(self, key):
        raise RuntimeError("membership")


@pytest.mark.parametrize(
    ("document_class", "message"),
    [(LookupFails, "'no id for you'"), (DeleteFails, "cannot delete $ref")],
    ids=["lookup", "deletion"],
)
def test_dbref_hook_failures_become_invalid_bson(document_class, message):
    inner = doc(el(0x02, "$ref", string("c")), el(0x10, "$id", i32(1)))
    with pytest.raises(InvalidBSON) as caught:
        decode(doc(el(0x03, "r", inner)), opts(document_class=document_class))
    assert str(caught.value) == message


def test_dbref_membership_errors_count_as_absence():
    inner = doc(el(0x02, "$ref", string("c")), el(0x10, "$id", i32(1)))
    got = decode(doc(el(0x03, "r", inner)), opts(document_class=ContainsFails))["r"]
    assert type(got) is ContainsFails and dict(got) == {"$ref": "c", "$id": 1}


# --- raw documents --------------------------------------------------------------------------


def test_raw_document_class_gets_a_copy_of_the_whole_input_and_the_options():
    seen = []

    class Raw:
        _type_marker = 101

        def __init__(self, data, options):
            seen.append((type(data), data, options))

    data = bytearray(doc(el(0x14, "ignored", b"garbage")))
    options = opts(document_class=Raw)
    got = quern._bson_to_dict(data, options)
    assert type(got) is Raw
    assert seen == [(bytes, bytes(data), options)]


def test_raw_bson_document_embedded_documents_and_scopes_are_raw():
    inner = doc(el(0x02, "$ref", string("c")), el(0x10, "$id", i32(1)))
    scope = doc(el(0x10, "x", i32(1)))
    data = doc(el(0x03, "r", inner), el(0x0F, "f", code_with_scope("f", scope)), el(0x04, "l", array((0x03, inner))))
    options = bson.CodecOptions(document_class=RawBSONDocument)
    top = quern._bson_to_dict(data, options)
    assert type(top) is RawBSONDocument and top.raw == data
    _, value, _ = quern._element_to_dict(data, 4, len(data) - 1, options, False)
    assert type(value) is RawBSONDocument and value.raw == inner
    assert dict(value) == {"$ref": "c", "$id": 1}
    got = quern._decode_all(data * 2, options)
    assert [d.raw for d in got] == [data, data]


def test_raw_bson_document_decodes_lazily_through_the_module():
    data = doc(el(0x10, "a", i32(1)), el(0x14, "b", b""))
    raw = bson.decode(data, bson.CodecOptions(document_class=RawBSONDocument))
    assert raw.raw == data  # nothing decoded yet, so the unknown type has not been seen
    with pytest.raises(InvalidBSON, match="unknown BSON type"):
        raw["a"]


# --- custom type decoders -------------------------------------------------------------------


def test_decoders_apply_by_exact_type():
    data = doc(
        el(0x10, "i", i32(1)),
        el(0x12, "l", "0100000000000000"),
        el(0x08, "b", "01"),
        el(0x03, "d", doc(el(0x10, "x", i32(2)))),
        el(0x04, "a", array((0x10, i32(3)))),
    )
    got = decode(data, opts(decoders={int: lambda v: ("int", v)}))
    assert got == {"i": ("int", 1), "l": 1, "b": True, "d": {"x": ("int", 2)}, "a": [("int", 3)]}
    assert type(got["l"]) is Int64


def test_document_decoder_sees_embedded_documents_but_not_the_top_level_or_scopes():
    scope = doc(el(0x10, "x", i32(1)))
    data = doc(el(0x03, "d", doc(el(0x03, "e", h(EMPTY)))), el(0x0F, "f", code_with_scope("f", scope)))
    got = decode(data, opts(decoders={dict: lambda v: ("dict", v)}))
    assert type(got) is dict
    assert got["d"] == ("dict", {"e": ("dict", {})})
    assert got["f"].scope == {"x": 1}
    got = decode(data, opts(decoders={Code: lambda v: ("code", v.scope)}))
    assert got["f"] == ("code", {"x": 1})


def test_list_and_dbref_decoders_see_their_values_after_their_items():
    inner = doc(el(0x02, "$ref", string("c")), el(0x10, "$id", i32(1)))
    data = doc(el(0x04, "l", array((0x10, i32(1)), (0x04, array((0x10, i32(2)))))), el(0x03, "r", inner))
    decoders = {list: lambda v: tuple(v), int: lambda v: -v, DBRef: lambda v: v.collection}
    assert decode(data, opts(decoders=decoders)) == {"l": (-1, (-2,)), "r": "c"}


def test_decoder_exception_is_unchanged_at_top_level_and_wrapped_when_nested():
    def boom(value):
        raise ValueError(f"no {value}")

    options = opts(decoders={int: boom})
    with pytest.raises(ValueError, match="^no 1$"):
        decode(doc(el(0x10, "i", i32(1))), options)
    with pytest.raises(InvalidBSON, match="^no 2$") as caught:
        decode(doc(el(0x03, "d", doc(el(0x10, "x", i32(2))))), options)
    assert type(caught.value) is InvalidBSON
    with pytest.raises(InvalidBSON, match="^no 3$"):
        decode(doc(el(0x04, "l", array((0x10, i32(3))))), options)


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_non_exceptions_pass_through_unwrapped(error):
    def stop(value):
        raise error("stop")

    with pytest.raises(error):
        decode(doc(el(0x03, "d", doc(el(0x10, "x", i32(2))))), opts(decoders={int: stop}))

    class Document(dict):
        def __setitem__(self, key, value):
            raise error("stop")

    with pytest.raises(error):
        decode(doc(el(0x03, "d", doc(el(0x10, "x", i32(2))))), opts(document_class=Document))


def test_already_invalid_bson_subclasses_are_kept():
    class Special(InvalidBSON):
        pass

    def special(value):
        raise Special("special")

    with pytest.raises(Special):
        decode(doc(el(0x03, "d", doc(el(0x10, "x", i32(2))))), opts(decoders={int: special}))


def _break(monkeypatch, cls, name, error):
    """Make one method of a value class raise; the module holds the class, not the method."""

    def fail(*args, **kwargs):
        raise error

    if isinstance(inspect.getattr_static(cls, name), classmethod):
        fail = classmethod(fail)
    monkeypatch.setattr(cls, name, fail)


UUID4 = i32(16) + b"\x04" + UUID_BYTES

VALUE_CLASS_FAILURES = [
    (ObjectId, "__init__", 0x07, OID, opts()),
    (Code, "__init__", 0x0D, string("x"), opts()),
    (Code, "__init__", 0x0F, code_with_scope("x", h(EMPTY)), opts()),
    (Regex, "__init__", 0x0B, "610000", opts()),
    (Timestamp, "__init__", 0x11, "00" * 8, opts()),
    (Int64, "__init__", 0x12, "00" * 8, opts()),
    (MinKey, "__init__", 0xFF, "", opts()),
    (MaxKey, "__init__", 0x7F, "", opts()),
    (Binary, "__init__", 0x05, "0100000001ff", opts()),
    (DBRef, "__init__", 0x0C, string("c").hex() + OID, opts()),
    (Decimal128, "from_bid", 0x13, DEC_BID, opts()),
    (Binary, "as_uuid", 0x05, UUID4, opts(uuid_rep=4)),
]


@pytest.mark.parametrize("nested", [False, True], ids=["top", "nested"])
@pytest.mark.parametrize(
    ("cls", "method", "type_code", "payload", "options"),
    VALUE_CLASS_FAILURES,
    ids=[f"{c.__name__}-{m}-{t:#04x}" for c, m, t, _, _ in VALUE_CLASS_FAILURES],
)
def test_failing_value_classes_become_invalid_bson(
    monkeypatch, cls, method, type_code, payload, options, nested
):
    _break(monkeypatch, cls, method, LookupError("constructor says no"))
    data = doc(el(type_code, "a", payload))
    if nested:
        data = doc(el(0x03, "d", data))
    with pytest.raises(InvalidBSON) as caught:
        decode(data, options)
    assert str(caught.value) == "constructor says no"
    assert type(caught.value) is InvalidBSON


def test_dbref_class_failure_in_the_hook_becomes_invalid_bson(monkeypatch):
    _break(monkeypatch, DBRef, "__init__", ValueError("no refs"))
    inner = doc(el(0x02, "$ref", string("c")), el(0x10, "$id", i32(1)))
    with pytest.raises(InvalidBSON, match="^no refs$"):
        decode(doc(el(0x03, "r", inner)))


def test_failing_document_class_at_top_level_is_unchanged_and_nested_is_wrapped():
    calls = []

    class Picky(dict):
        def __init__(self):
            calls.append(1)
            if len(calls) > 1:
                raise ZeroDivisionError("second document")

    with pytest.raises(ZeroDivisionError):

        class Never(dict):
            def __init__(self):
                raise ZeroDivisionError("top")

        decode(h(EMPTY), opts(document_class=Never))
    with pytest.raises(InvalidBSON, match="^second document$"):
        decode(doc(el(0x03, "d", h(EMPTY))), opts(document_class=Picky))


def test_failing_item_assignment_at_top_level_is_unchanged():
    class ReadOnly(dict):
        def __setitem__(self, key, value):
            raise TypeError("read-only")

    with pytest.raises(TypeError, match="^read-only$"):
        decode(doc(el(0x10, "x", i32(1))), opts(document_class=ReadOnly))


# --- re-entrancy, nesting, resources --------------------------------------------------------


def test_reentrant_decoding_from_a_document_class_and_a_decoder():
    inner_data = doc(el(0x02, "inner", string("yes")), el(0x03, "n", doc(el(0x10, "z", i32(9)))))

    class Reentrant(dict):
        def __setitem__(self, key, value):
            # A whole decode, of a different buffer, in the middle of this one.
            super().__setitem__(key, (value, quern._bson_to_dict(inner_data, opts())))

    data = doc(el(0x10, "a", i32(1)), el(0x03, "b", doc(el(0x10, "c", i32(2)))))
    got = decode(data, opts(document_class=Reentrant))
    nested = {"inner": "yes", "n": {"z": 9}}
    assert got == {"a": (1, nested), "b": ({"c": (2, nested)}, nested)}

    def via_decoder(value):
        return quern._decode_all(inner_data * value, opts())

    got = decode(doc(el(0x04, "l", array((0x10, i32(1)), (0x10, i32(2))))), opts(decoders={int: via_decoder}))
    assert got == {"l": [[nested], [nested, nested]]}


def test_input_stays_exported_and_unchanged_while_user_code_runs():
    data = bytearray(doc(el(0x10, "a", i32(1)), el(0x10, "b", i32(2))))
    outcomes = []

    class Grabby(dict):
        def __setitem__(self, key, value):
            try:
                data.extend(b"\x00" * 64)  # would move the bytes under the decoder
            except BufferError as exc:
                outcomes.append(type(exc))
            super().__setitem__(key, value)

    assert quern._bson_to_dict(data, opts(document_class=Grabby)) == {"a": 1, "b": 2}
    assert outcomes == [BufferError, BufferError]
    data.extend(b"\x00")  # released once the call returned


def test_in_place_mutation_by_user_code_never_reads_outside_the_input():
    # A writable buffer may be changed in place under the decoder; the result may change, the
    # bounds may not.
    payload = array(*[(0x02, string("x" * 10))] * 5)
    data = bytearray(doc(el(0x04, "l", payload), el(0x02, "s", string("y"))))

    def scribble(value):
        data[4:] = b"\xff" * (len(data) - 4)
        return value

    try:
        result = quern._bson_to_dict(data, opts(decoders={str: scribble}))
    except InvalidBSON:
        pass
    else:
        assert isinstance(result, dict)


def nested(depth, type_code, name, core=h(EMPTY)):
    """`depth` levels of one-element documents (type 0x03) or arrays (0x04) around `core` (an
    empty one by default), built in linear time: each level adds a length, a type byte, a name
    and a terminator."""
    head = bytes([type_code]) + cstring(name)
    size = len(core)
    prefixes = []
    for _ in range(depth):
        size += 4 + len(head) + 1
        prefixes.append(i32(size) + head)
    return b"".join(reversed(prefixes)) + core + b"\x00" * depth


def nested_documents(depth):
    return nested(depth, 0x03, "d")


def nested_arrays(depth):
    # The array "l" holds an array, which holds an array, ... `depth` times, then the empty one.
    return doc(el(0x04, "l", nested(depth, 0x04, "0")))


def test_moderate_nesting_decodes():
    got = decode(nested_documents(500))
    for _ in range(500):
        got = got["d"]
    assert got == {}
    got = decode(nested_arrays(500))["l"]
    for _ in range(500):
        got = got[0]
    assert got == []


# Sanitizer builds have frames several times larger, so the interpreter's ~10,000 levels need
# more than a default thread stack there; the release and development builds must fit.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="sanitizer frames outgrow a default stack")
@pytest.mark.parametrize(
    ("builder", "where"),
    [
        (nested_documents, " while decoding a BSON document"),
        (nested_arrays, " while decoding a list value"),
    ],
    ids=["documents", "arrays"],
)
def test_deep_nesting_is_refused_cleanly_on_the_main_thread_and_in_a_thread(builder, where):
    data = builder(100_000)
    with pytest.raises(InvalidBSON) as caught:
        decode(data)
    assert str(caught.value).endswith(where)

    outcome = []

    def run():
        try:
            decode(data)
        except InvalidBSON as exc:
            outcome.append(str(exc))

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    assert len(outcome) == 1 and outcome[0].endswith(where)


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="sanitizer frames outgrow a default stack")
@pytest.mark.parametrize(
    ("type_code", "payload"),
    [
        (0x10, i32(7)),
        (0x01, "000000000000f83f"),
        (0x02, string("s")),
        (0x02, string("\u00e9")),
        (0x05, "010000000078"),
        (0x08, "01"),
    ],
    ids=["int32", "double", "ascii", "utf8", "bytes", "boolean"],
)
def test_every_array_item_takes_the_recursion_guard(type_code, payload):
    # Items are built in a quicker way when the guard has room; at the very limit, an item must
    # still need its level, whatever its type.
    def arrays(depth, core):
        return doc(el(0x04, "l", nested(depth, 0x04, "0", core)))

    # The decoded value or the error. Every call is made from the test itself, so that the
    # Python frames under each decode (which count against the budget before 3.12) are the same.
    def attempt(depth, core):
        try:
            return decode(arrays(depth, core))
        except InvalidBSON as error:
            return error

    low, high = 1, 1
    while not isinstance(attempt(high, h(EMPTY)), InvalidBSON):
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        fits = not isinstance(attempt(middle, h(EMPTY)), InvalidBSON)
        low, high = (middle, high) if fits else (low, middle)
    one_item = array((type_code, h(payload) if isinstance(payload, str) else payload))
    inner = attempt(low - 1, one_item)["l"]
    for _ in range(low - 1):
        inner = inner[0]
    assert len(inner) == 1
    refused = attempt(low, one_item)
    assert isinstance(refused, InvalidBSON)
    assert str(refused).endswith(" while decoding a list value")


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="sanitizer frames outgrow a default stack")
def test_nesting_just_below_the_guard_decodes_whole():
    got = decode(nested_documents(below_the_guard(9000)))
    depth = 0
    while got:
        got = got["d"]
        depth += 1
    assert depth == below_the_guard(9000)


def test_failures_release_what_they_built():
    big = doc(*(el(0x02, f"k{i}", string("v" * 50)) for i in range(50)))
    broken = doc(el(0x03, "ok", big), el(0x04, "l", array((0x02, string("x")), (0x08, "05"))))
    decode(doc(el(0x03, "ok", big)))

    def fail(rounds):
        for _ in range(rounds):
            with pytest.raises(InvalidBSON):
                decode(broken)
            with pytest.raises(InvalidBSON):
                quern._decode_all(big + broken, opts())
        # The interpreter's attribute cache keeps the names it caches; the counts are ours alone.
        gc.collect()
        # 3.13 clears its internal caches, the type cache among them; before, the type cache alone
        getattr(sys, "_clear_internal_caches", sys._clear_type_cache)()

    fail(3)  # what the first failures make once (lazy imports, caches) is not a leak
    before = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None
    blocks = sys.getallocatedblocks()
    fail(200)
    assert sys.getallocatedblocks() - blocks < 200
    if before is not None:
        assert sys.gettotalrefcount() - before < 200


# --- the package's entry points -------------------------------------------------------------


def records(n):
    return [doc(el(0x10, "i", i32(i)), el(0x02, "s", string(str(i)))) for i in range(n)]


def test_package_decode_functions():
    parts = records(3)
    assert bson.decode(parts[0]) == {"i": 0, "s": "0"}
    assert bson.decode_all(b"".join(parts)) == [{"i": i, "s": str(i)} for i in range(3)]
    assert list(bson.decode_iter(b"".join(parts))) == [{"i": i, "s": str(i)} for i in range(3)]
    assert list(bson.decode_file_iter(io.BytesIO(b"".join(parts)))) == [
        {"i": i, "s": str(i)} for i in range(3)
    ]
    assert bson.is_valid(parts[0]) is True
    assert bson.is_valid(parts[0][:-1]) is False
    assert bson.is_valid(doc(el(0x08, "b", "02"))) is False


def test_decode_file_iter_reads_one_document_at_a_time():
    parts = records(1000)

    class Counting(io.BytesIO):
        largest = 0

        def read(self, n=-1):
            Counting.largest = max(Counting.largest, n if n is not None and n >= 0 else 1 << 62)
            return super().read(n)

    stream = Counting(b"".join(parts))
    iterator = bson.decode_file_iter(stream)
    assert next(iterator) == {"i": 0, "s": "0"}
    assert stream.tell() < 200
    assert sum(1 for _ in iterator) == 999
    assert Counting.largest < 200


def test_decode_file_iter_refuses_a_truncated_file():
    data = b"".join(records(2))
    with pytest.raises(InvalidBSON):
        list(bson.decode_file_iter(io.BytesIO(data[:-3])))
