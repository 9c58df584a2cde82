"""Properties across both directions: encoded documents decode to equal documents, and broken
bytes decode to a value or fail with InvalidBSON, never anything else."""

import datetime
import struct
import uuid

import pytest

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import bson
from bson.binary import Binary, UuidRepresentation
from bson.code import Code
from bson.dbref import DBRef
from bson.decimal128 import Decimal128
from bson.errors import InvalidBSON
from bson.int64 import Int64
from bson.max_key import MaxKey
from bson.min_key import MinKey
from bson.objectid import ObjectId
from bson.regex import Regex
from bson.son import SON
from bson.timestamp import Timestamp

from support.bsonbytes import describe
from support.encode import frame

STANDARD = bson.CodecOptions(uuid_representation=UuidRepresentation.STANDARD)
SETTINGS = settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])

keys = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00"), max_size=12)
texts = st.text(st.characters(blacklist_categories=("Cs",)), max_size=40)
uint32 = st.integers(0, 2**32 - 1)

# Datetimes at millisecond precision: BSON keeps no finer grain.
datetimes = st.datetimes(
    min_value=datetime.datetime(1, 1, 1), max_value=datetime.datetime(9999, 12, 31, 23, 59, 59)
).map(lambda d: d.replace(microsecond=d.microsecond // 1000 * 1000))

binaries = st.one_of(
    st.builds(
        Binary,
        st.binary(max_size=40),
        st.integers(1, 255).filter(lambda s: s not in (3, 4)),
    ),
    st.builds(Binary, st.binary(min_size=16, max_size=16), st.sampled_from([3, 4])),
)

scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**31), 2**31 - 1),
    st.integers(-(2**63), 2**63 - 1),
    st.builds(Int64, st.integers(-(2**63), 2**63 - 1)),
    st.floats(allow_nan=True),
    texts,
    st.binary(max_size=40),
    binaries,
    st.uuids(),
    st.builds(ObjectId, st.binary(min_size=12, max_size=12)),
    datetimes,
    st.builds(Regex, texts.filter(lambda t: "\x00" not in t), st.integers(0, 127).map(lambda f: f & ~1)),
    st.builds(Code, texts.filter(lambda t: "\x00" not in t)),
    st.builds(Timestamp, uint32, uint32),
    st.builds(Decimal128.from_bid, st.binary(min_size=16, max_size=16)),
    st.builds(MinKey),
    st.builds(MaxKey),
)


def documents(values):
    return st.dictionaries(keys, values, max_size=6)


values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=5),
        documents(inner).filter(lambda d: not ("$ref" in d and "$id" in d)),
        st.builds(Code, texts.filter(lambda t: "\x00" not in t), documents(inner)),
        st.builds(DBRef, texts, inner, st.none() | texts),
    ),
    max_leaves=20,
)


def expected(value):
    """What decoding under the standard UUID representation gives back for an encoded value:
    Int64 for ints beyond int32, a UUID for subtype-4 binaries, and the rest as it was."""
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, int) and not isinstance(value, Int64) and not -(2**31) <= value < 2**31:
        return Int64(value)
    if isinstance(value, dict):
        return {k: expected(v) for k, v in value.items()}
    if isinstance(value, list):
        return [expected(v) for v in value]
    if isinstance(value, Binary) and value.subtype == 4:
        return uuid.UUID(bytes=bytes(value))  # the standard representation's UUID subtype
    if isinstance(value, DBRef):
        return DBRef(value.collection, expected(value.id), value.database)
    if isinstance(value, Code) and value.scope is not None:
        return Code(str(value), expected(value.scope))
    return value


@SETTINGS
@given(documents(values))
def test_decode_of_encode_gives_back_the_document(document):
    data = bson.encode(document, codec_options=STANDARD)
    # The encoder writes a top-level "_id" first; the other names keep their order.
    want = dict(sorted(expected(document).items(), key=lambda item: item[0] != "_id"))
    assert describe(bson.decode(data, STANDARD)) == describe(want)
    assert describe(bson.decode_all(data * 2, STANDARD)) == describe([want] * 2)
    assert bson.is_valid(data)


@SETTINGS
@given(st.lists(documents(values), max_size=5))
def test_decode_all_of_encode_all_gives_back_the_documents(stream):
    data = bson.encode_all(stream, codec_options=STANDARD)
    assert data == b"".join(bson.encode(d, codec_options=STANDARD) for d in stream)
    want = [dict(sorted(expected(d).items(), key=lambda item: item[0] != "_id")) for d in stream]
    assert describe(bson.decode_all(data, STANDARD)) == describe(want)


@SETTINGS
@given(documents(values))
def test_document_classes_keep_items_and_order(document):
    data = bson.encode(document, codec_options=STANDARD)
    son = bson.decode(data, bson.CodecOptions(document_class=SON, uuid_representation=4))
    # The encoder writes a top-level "_id" first.
    assert type(son) is SON and list(son) == sorted(document, key=lambda key: key != "_id")


@st.composite
def broken(draw):
    data = bytearray(bson.encode(draw(documents(values)), codec_options=STANDARD))
    for _ in range(draw(st.integers(1, 4))):
        kind = draw(st.sampled_from(["flip", "set", "cut", "insert"]))
        if kind == "cut" and len(data) > 1:
            del data[draw(st.integers(0, len(data) - 1)) :]
            continue
        at = draw(st.integers(0, max(len(data) - 1, 0)))
        byte = draw(st.integers(0, 255))
        if kind == "insert" or not data:
            data.insert(at, byte)
        elif kind == "flip":
            data[at] ^= 1 << draw(st.integers(0, 7))
        else:
            data[at] = byte
    return bytes(data)


# 300 examples for each set of options (600 in all), in two tests that can run side by side.
@pytest.mark.parametrize("options", [bson.DEFAULT_CODEC_OPTIONS, STANDARD], ids=["default", "standard"])
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(broken())
def test_broken_bytes_give_a_value_or_invalid_bson(options, data):
    for call in (bson.decode, bson.decode_all):
        try:
            call(data, options)
        except InvalidBSON:
            pass


def test_uuid_round_trips_under_the_standard_representation():
    value = uuid.UUID(int=0x0123456789ABCDEF0123456789ABCDEF)
    assert bson.decode(bson.encode({"u": value}, codec_options=STANDARD), STANDARD) == {"u": value}


# Characters of each UTF-8 width, no two neighbours alike, so that a byte moved one place off
# shows.
WIDTHS = {
    "ascii": "abcdefghijklmnopqrstuvw",
    "2-byte": "\u00e9\u00f1\u00f8\u00df\u00e7\u0101\u03bb",
    "3-byte": "\u20ac\u4e2d\u6587\u5b57\u65e5\u672c\u8a9e",
    "4-byte": "\U0001f600\U0001f601\U0001f602\U0001f923\U00010348",
}


def text_of(n, width):
    """A new str of exactly n bytes of UTF-8: characters of the width, after ASCII to make up
    the bytes that they do not fill."""
    chars = WIDTHS[width]
    size = len(chars[0].encode())
    ascii_part = "".join(WIDTHS["ascii"][i % 23] for i in range(n % size))
    return ascii_part + "".join(chars[i % len(chars)] for i in range(n // size))


def string_element(code, name, text):
    data = text.encode()
    key = bytes([code]) + name.encode() + b"\x00"
    return key + struct.pack("<i", len(data) + 1) + data + b"\x00"


# Every length the copies and scans of either direction treat differently, and well past them:
# each text is its own allocation that ends with it, so a memory checker sees a read beyond it.
@pytest.mark.parametrize("width", WIDTHS)
def test_texts_of_every_length_round_trip_as_names_values_and_items(width):
    for n in range(301):
        text = text_of(n, width)
        assert len(text.encode()) == n
        items = string_element(0x02, "0", text) + string_element(0x02, "1", text)
        cases = [
            ({text: None}, b"\x0a" + text.encode() + b"\x00"),
            ({"v": text}, string_element(0x02, "v", text)),
            ({"v": [text, text]}, b"\x04v\x00" + frame(items)),
            ({"v": text.encode()}, b"\x05v\x00" + struct.pack("<i", n) + b"\x00" + text.encode()),
        ]
        for document, element in cases:
            # The first encoding of a text other than ASCII makes its UTF-8, which the second
            # writes in place; the third goes through the writer that checks names.
            for check_keys in (False, False, True):
                data = bson.encode(document, check_keys)
                assert data == frame(element), (n, document)
            assert bson.decode(data) == document, n
            son = bson.decode(data, bson.CodecOptions(document_class=SON))
            assert son.to_dict() == document, n
            assert bson.decode_all(data) == [document], n
