"""write(read_table(data)) == data: BSON through Arrow and back, byte for byte, for documents
whose fields keep one type and one order."""

import datetime
import struct
import uuid

import pytest

import bson
from bson import Binary, BinaryVector, BinaryVectorDtype, Code, Int64, MaxKey, MinKey, Regex
from bson.datetime_ms import DatetimeMS
from bson.decimal128 import Decimal128
from bson.objectid import ObjectId
from bson.timestamp import Timestamp

pytest.importorskip("pyarrow")

from bson.arrow import read_table, write  # noqa: E402


def raw(*elements):
    """A document of hand-made elements (type byte, key, payload), for types Python drops."""
    body = b"".join(bytes([t]) + k.encode() + b"\x00" + p for t, k, p in elements)
    return struct.pack("<i", len(body) + 5) + body + b"\x00"


def string(text):
    data = text.encode()
    return struct.pack("<i", len(data) + 1) + data + b"\x00"


OID = ObjectId("65a1b2c3d4e5f60718293a4b")

# (id, the values of field "v" in successive documents)
VALUES = [
    ("double", [1.5, -0.0, float("inf")]),
    ("string", ["a", "é😀", ""]),
    ("document", [{"x": 1, "y": "a"}, {"x": 2, "y": "b"}]),
    ("array", [[1, 2], [], [3]]),
    ("array of documents", [[{"a": 1}], [{"a": 2}, {"a": 3}]]),
    ("binary", [b"\x00\x01", b""]),
    ("binary subtype 128", [Binary(b"x", 128)]),
    ("uuid subtype 4", [Binary(uuid.UUID(int=7).bytes, 4)]),
    ("vector float32", [Binary.from_vector([1.5, 2.0], BinaryVectorDtype.FLOAT32)]),
    ("vector int8", [Binary.from_vector([1, -1], BinaryVectorDtype.INT8)]),
    ("vector packed_bit",
     [Binary.from_vector(BinaryVector([0xF0], BinaryVectorDtype.PACKED_BIT, 4))]),
    ("objectId", [OID, ObjectId("000000000000000000000000")]),
    ("bool", [True, False]),
    ("datetime", [DatetimeMS(0), DatetimeMS(-1), DatetimeMS(2**50)]),
    ("int32", [1, -(2**31)]),
    ("int64", [Int64(1), Int64(2**62)]),
    ("decimal128", [Decimal128("1.10"), Decimal128("-Infinity")]),
    ("timestamp", [Timestamp(1, 2), Timestamp(2**32 - 1, 0)]),
    ("regex", [Regex("a.b", "im")]),
    ("javascript", [Code("f()")]),
    ("javascriptWithScope", [Code("f()", {"a": 1})]),
    ("minKey", [MinKey()]),
    ("maxKey", [MaxKey()]),
    ("missing fields", [1, None, 3]),
    ("mixed types", [1, "a", Int64(3), [1.5]]),
]


@pytest.mark.parametrize("values", [v for _, v in VALUES], ids=[i for i, _ in VALUES])
def test_round_trip(values):
    data = b"".join(
        bson.encode({"k": index} if value is None else {"k": index, "v": value})
        for index, value in enumerate(values)
    )
    assert write(read_table(data)) == data


# Types Python values do not keep, as documents built by hand.
RAW = [
    ("symbol", [raw((0x0E, "v", string("s")))]),
    ("dbPointer", [raw((0x0C, "v", string("c") + OID.binary))]),
    ("undefined", [raw((0x06, "v", b""))]),
]


@pytest.mark.parametrize("documents", [d for _, d in RAW], ids=[i for i, _ in RAW])
def test_round_trip_of_types_python_drops(documents):
    data = b"".join(documents)
    assert write(read_table(data)) == data


def test_round_trip_of_nulls():
    data = b"".join(bson.encode({"a": None, "b": 1}) for _ in range(3))
    assert write(read_table(data), nulls="null") == data


def test_round_trip_keeps_id_where_it_was():
    data = bson.encode({"_id": 1, "a": "x"}) + bson.encode({"_id": 2, "a": "y"})
    assert write(read_table(data)) == data


def test_round_trip_of_a_large_table():
    start = datetime.datetime(2024, 1, 1)
    data = b"".join(
        bson.encode({"i": i, "s": f"row {i}", "t": start + datetime.timedelta(seconds=i)})
        for i in range(70_000)
    )
    assert write(read_table(data)) == data


NAN = 0x7C00_0000_0000_0000
SNAN = 0x7E00_0000_0000_0000
SIGN = 1 << 63
MAX_PAYLOAD = 10**33 - 1


def bid(high, low=0):
    return Decimal128.from_bid(struct.pack("<QQ", low, high))


# Decimal128 text columns carry every canonical encoding bit for bit: (value, its text).
DECIMALS = [
    (bid(SNAN), "sNaN"),
    (bid(SIGN | SNAN), "-sNaN"),
    (bid(SNAN, 18), "sNaN18"),
    (bid(SIGN | SNAN, 7), "-sNaN7"),
    (bid(SIGN | NAN), "-NaN"),
    (bid(NAN | MAX_PAYLOAD >> 64, MAX_PAYLOAD & (2**64 - 1)), "NaN" + "9" * 33),
    (Decimal128("NaN"), "NaN"),
    (Decimal128("-Infinity"), "-Infinity"),
    (Decimal128("-0"), "-0"),
    (Decimal128("1.10"), "1.10"),
    (Decimal128("0E-6176"), "0E-6176"),
    (Decimal128("-0E+6111"), "-0E+6111"),
    (Decimal128("1E+6144"), "1.000000000000000000000000000000000E+6144"),
    (Decimal128("9.999999999999999999999999999999999E+6144"),
     "9.999999999999999999999999999999999E+6144"),
    (Decimal128("-1E-6176"), "-1E-6176"),
    (Decimal128("123456789012345678901234567890.1234"), "123456789012345678901234567890.1234"),
]


def test_round_trip_of_every_decimal128_form():
    data = b"".join(bson.encode({"d": value}) for value, _ in DECIMALS)
    table = read_table(data)
    assert table.column("d").to_pylist() == [text for _, text in DECIMALS]
    assert write(table) == data


@pytest.mark.parametrize(
    "value",
    [
        bid(0x3041_FFFF_FFFF_FFFF, 2**64 - 1),  # a coefficient past 34 digits
        bid(0x6C10_0000_0000_0000, 5),  # the second combination form
        bid(NAN | (MAX_PAYLOAD + 1) >> 64, (MAX_PAYLOAD + 1) & (2**64 - 1)),  # a payload too long
        bid(SNAN | 1 << 46),  # a bit that a NaN leaves unused
        bid(0x7800_0000_0000_0000, 1),  # a bit that an infinity leaves unused
    ],
    ids=["coefficient", "second form", "payload", "NaN bit", "infinity bit"],
)
def test_non_canonical_decimal128_comes_back_as_the_value_the_format_reads(value):
    # The format reads these as zero, a NaN without payload or a plain infinity; the text holds
    # that value, and writing it gives the value's canonical encoding. A mixed-type column keeps
    # their bits (test_arrow_mixed).
    table = read_table(bson.encode({"d": value}))
    assert table.column("d").to_pylist() == [str(value)]
    canonical = Decimal128(value.to_decimal())
    assert canonical != value
    assert write(table) == bson.encode({"d": canonical})


def test_decimal128_text_columns_read_the_nan_forms_and_no_others():
    import pyarrow as pa

    from bson.errors import InvalidDocument

    field = pa.field("d", pa.string(), metadata={"bson.type": "decimal128"})

    def written(texts):
        return write(pa.table({"d": texts}, schema=pa.schema([field])))

    texts = ["sNaN", "-sNaN7", "nan", "+NaN12", "-SNAN"]
    assert written(texts) == b"".join(
        bson.encode({"d": value})
        for value in (bid(SNAN), bid(SIGN | SNAN, 7), bid(NAN), bid(NAN, 12), bid(SIGN | SNAN))
    )
    for bad in ["sNaN" + "1" * 34, "sNaN-1", "s NaN", "NaN1.5", "sInfinity"]:
        with pytest.raises(InvalidDocument, match="value 0 is not a Decimal128"):
            written([bad])
    # Decimal128's own text grammar stays the format's.
    with pytest.raises(ValueError):
        Decimal128("sNaN")
