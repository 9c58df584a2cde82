"""bson.arrow's reading: BSON documents into Arrow tables and streams."""

import datetime
import io
import pickle
import re
import struct
import threading
import uuid
import warnings

import pytest

import bson
from bson.arrow import (
    MismatchWarning,
    SchemaMismatch,
    infer_schema,
    open_stream,
    partitions,
    read_table,
    scan,
)
from bson.binary import Binary, BinaryVectorDtype
from bson.code import Code
from bson.datetime_ms import DatetimeMS
from bson.decimal128 import Decimal128
from bson.errors import InvalidBSON
from bson.int64 import Int64
from bson.json_util import CANONICAL_JSON_OPTIONS, dumps
from bson.max_key import MaxKey
from bson.min_key import MinKey
from bson.objectid import ObjectId
from bson.regex import Regex
from bson.timestamp import Timestamp

pa = pytest.importorskip("pyarrow")

UTC = datetime.timezone.utc
OID = ObjectId("65f0a1b2c3d4e5f601234567")
UUID = uuid.UUID("12345678-1234-5678-1234-567812345678")


def stream_of(*docs):
    return b"".join(bson.encode(d) for d in docs)


def column(value, **kwargs):
    """The column `v` of a table read from documents holding `value`, and then a missing one."""
    table = read_table(stream_of({"v": value}, {}), **kwargs)
    return table.schema.field("v"), table.column("v").to_pylist()


def read_nulled(*args, **kwargs):
    """read_table(..., on_mismatch="null") and the count of its one MismatchWarning (0: none)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        table = read_table(*args, on_mismatch="null", **kwargs)
    assert [w.category for w in caught] in ([], [MismatchWarning])
    return table, caught[0].message.count if caught else 0


def meta(field):
    return {k.decode(): v.decode() for k, v in (field.metadata or {}).items()}


# BSON value, Arrow type, the metadata the field carries, the value read back.
TYPE_TABLE = [
    (1.5, pa.float64(), {}, 1.5),
    ("héllo", pa.string(), {}, "héllo"),
    ({"a": 1}, pa.struct([("a", pa.int32())]), {}, {"a": 1}),
    ([1, 2], pa.list_(pa.int32()), {}, [1, 2]),
    (b"\x00\x01", pa.binary(), {}, b"\x00\x01"),
    (Binary(b"abc", 0x80), pa.binary(), {"bson.subtype": "128"}, b"abc"),
    (Binary(b"old", 2), pa.binary(), {"bson.subtype": "2"}, b"old"),
    (OID, pa.binary(12), {"bson.type": "objectId"}, OID.binary),
    (True, pa.bool_(), {}, True),
    (
        datetime.datetime(2024, 5, 6, 7, 8, 9, 123000, tzinfo=UTC),
        pa.timestamp("ms", tz="UTC"),
        {},
        datetime.datetime(2024, 5, 6, 7, 8, 9, 123000, tzinfo=UTC),
    ),
    (None, pa.null(), {}, None),
    (7, pa.int32(), {}, 7),
    (Int64(2**40), pa.int64(), {}, 2**40),
    (Decimal128("-1.50E+3"), pa.string(), {"bson.type": "decimal128"}, "-1.50E+3"),
    (Timestamp(1700000000, 9), pa.struct([pa.field("t", pa.uint32(), False),
                                          pa.field("i", pa.uint32(), False)]),
     {"bson.type": "timestamp"}, {"t": 1700000000, "i": 9}),
    (Binary.from_vector([1.5, -2.0], BinaryVectorDtype.FLOAT32),
     pa.list_(pa.field("item", pa.float32(), False)),
     {"bson.type": "vector", "bson.vector_dtype": "float32"}, [1.5, -2.0]),
    (Binary.from_vector([1, -2, 3], BinaryVectorDtype.INT8),
     pa.list_(pa.field("item", pa.int8(), False)),
     {"bson.type": "vector", "bson.vector_dtype": "int8"}, [1, -2, 3]),
    (Binary.from_vector([0b10100000], BinaryVectorDtype.PACKED_BIT, padding=5), pa.binary(),
     {"bson.type": "vector", "bson.vector_dtype": "packed_bit"}, b"\x10\x05\xa0"),
]


@pytest.mark.parametrize(("value", "arrow_type", "metadata", "expected"), TYPE_TABLE)
def test_each_bson_type_maps_to_its_arrow_type(value, arrow_type, metadata, expected):
    field, values = column(value)
    assert field.type == arrow_type
    assert meta(field) == metadata
    assert field.nullable
    assert values == [expected, None]


# Subtype-9 payloads that are no vector by the codec's rules (Binary.as_vector refuses them).
NOT_VECTORS = [
    b"\x27\x00abc",  # float32: not whole 4-byte elements
    b"\x10\x03\xff",  # packed_bit: bits set under the padding
    b"\x10\x03",  # packed_bit: padding with no byte to pad
    b"\x03\x01\x05",  # int8 with padding
    b"\x99\x00\x01",  # no such dtype
    b"\x27",  # no padding byte
]


@pytest.mark.parametrize("payload", NOT_VECTORS)
@pytest.mark.parametrize("where", ["alone", "after a vector", "before a vector"])
def test_a_subtype_9_payload_that_is_no_vector_makes_a_binary_column(payload, where):
    # A vector column was inferred for it, then the reading refused its own schema.
    vector = Binary.from_vector([1.5], BinaryVectorDtype.FLOAT32)
    values = {"alone": [payload], "after a vector": [vector, payload],
              "before a vector": [payload, vector]}[where]
    data = stream_of(*({"u": Binary(v, 9)} for v in values))
    schema = infer_schema(data)
    assert schema.field("u").type == pa.binary() and meta(schema.field("u")) == {"bson.subtype": "9"}
    for table in (read_table(data), read_table(data, schema)):
        assert table.column("u").to_pylist() == [bytes(v) for v in values]


@pytest.mark.parametrize("dtype", [BinaryVectorDtype.FLOAT32, BinaryVectorDtype.INT8])
def test_empty_vectors_are_empty_lists(dtype):
    # Empty first: the items' buffer has no memory yet when nothing is copied into it.
    empty, one = Binary.from_vector([], dtype), Binary.from_vector([1], dtype)
    table = read_table(stream_of({"v": empty}, {"v": one}, {"v": empty}))
    assert table.column("v").to_pylist() == [[], [1], []]


def test_uuid_is_fixed_size_binary_with_the_uuid_extension():
    table = read_table(stream_of({"v": Binary(UUID.bytes, 4)}, {}))
    field = table.schema.field("v")
    storage = table.column("v").combine_chunks()
    if isinstance(field.type, pa.BaseExtensionType):
        assert field.type.extension_name == "arrow.uuid"
        storage = storage.storage
    else:  # a pyarrow that does not know the extension keeps its field metadata
        assert meta(field)["ARROW:extension:name"] == "arrow.uuid"
    assert storage.type == pa.binary(16)
    assert storage.to_pylist() == [UUID.bytes, None]


# Values whose column is canonical Extended JSON text, with the BSON type in the metadata.
EXTENDED_JSON_TABLE = [
    (Regex("a+b", "im"), "regex"),
    (Code("x = 1"), "javascript"),
    (Code("x = y", {"y": 2}), "javascriptWithScope"),
    (MinKey(), "minKey"),
    (MaxKey(), "maxKey"),
]


@pytest.mark.parametrize(("value", "bson_type"), EXTENDED_JSON_TABLE)
def test_rare_types_are_canonical_extended_json(value, bson_type):
    field, values = column(value)
    assert field.type == pa.string()
    assert meta(field) == {"bson.type": bson_type}
    assert values == [dumps(value, json_options=CANONICAL_JSON_OPTIONS), None]


def raw_element(type_code, payload):
    """A document {"v": <raw value>} for types the encoder does not write."""
    body = bytes([type_code]) + b"v\x00" + payload
    return struct.pack("<i", len(body) + 5) + body + b"\x00"


@pytest.mark.parametrize(
    ("type_code", "payload", "bson_type", "text"),
    [
        (0x06, b"", "undefined", '{"$undefined": true}'),
        (0x0E, struct.pack("<i", 5) + "sÿm\x00".encode(), "symbol", '{"$symbol": "s\\u00ffm"}'),
        (0x0C, struct.pack("<i", 3) + b"db\x00" + OID.binary, "dbPointer",
         '{"$dbPointer": {"$ref": "db", "$id": {"$oid": "65f0a1b2c3d4e5f601234567"}}}'),
    ],
)
def test_deprecated_types_keep_their_own_extended_json(type_code, payload, bson_type, text):
    # The decoder reads these as a str, a DBRef and None; their text keeps the BSON type.
    data = raw_element(type_code, payload)
    table = read_table(data)
    assert meta(table.schema.field("v")) == {"bson.type": bson_type}
    assert table.column("v").to_pylist() == [text]


def test_mixed_types_are_extended_json_text_of_any_type():
    values = [1, "two", {"three": 3}, [4], None, 5.5]
    table = read_table(stream_of(*({"v": v} for v in values)))
    assert meta(table.schema.field("v")) == {"bson.type": "any"}
    assert table.column("v").to_pylist() == [
        None if v is None else dumps(v, json_options=CANONICAL_JSON_OPTIONS) for v in values
    ]


def test_datetimes_outside_pythons_range_are_kept():
    far = DatetimeMS(2**62)
    table = read_table(bson.encode({"t": far}))
    assert table.column("t").cast(pa.int64()).to_pylist() == [2**62]


# Decimal128 text: the decoder's str() of every form, including NaN payloads and the edges
# of the exponent.
DECIMALS = [
    "0", "-0", "1.23", "-1.23", "0E+3", "0E-6176", "-0E+6111", "1E+6144", "9.999999999999999999999999999999999E+6144",
    "1E-6176", "123456789012345678901234567890.1234", "0.000001", "0.0000001", "1.000000",
    "12345E-10", "Infinity", "-Infinity", "NaN", "-NaN", "1E+2", "100",
    "-0.00", "5E-7", "7.5E+10",
]


def test_decimal128_text_is_the_decoders():
    values = [Decimal128(text) for text in DECIMALS]
    # NaNs with a payload come only from raw bits.
    values.append(Decimal128.from_bid(struct.pack("<QQ", 42, 0x7C00_0000_0000_0000)))
    values.append(Decimal128.from_bid(struct.pack("<QQ", 7, 0xFE00_0000_0000_0000)))
    values.append(Decimal128.from_bid(struct.pack("<QQ", 0, 0x7E00_0000_0000_0000)))
    # A coefficient past 34 digits reads as zero; so does the second combination form.
    values.append(Decimal128.from_bid(struct.pack("<QQ", 2**64 - 1, 0x3041_FFFF_FFFF_FFFF)))
    values.append(Decimal128.from_bid(struct.pack("<QQ", 5, 0x6C10_0000_0000_0000)))
    table = read_table(stream_of(*({"d": v} for v in values)))
    assert table.column("d").to_pylist() == [str(v) for v in values]


@pytest.mark.parametrize(
    ("text", "precision", "scale", "expected"),
    [
        ("1.5", 10, 2, "1.50"),
        ("-123", 5, 0, "-123"),
        ("1.50E+3", 6, 1, "1500.0"),
        ("0E-6176", 3, 2, "0.00"),
        ("99999", 5, 0, "99999"),
        ("1.234", 10, 2, None),
        ("100000", 5, 0, None),
        ("NaN", 10, 2, None),
        ("Infinity", 10, 2, None),
        ("1E+40", 38, 0, None),
    ],
)
def test_decimal128_into_an_arrow_decimal_only_when_exact(text, precision, scale, expected):
    import decimal

    schema = pa.schema([("d", pa.decimal128(precision, scale))])
    data = bson.encode({"d": Decimal128(text)})
    table, nulled = read_nulled(data, schema)
    got = table.column("d").to_pylist()[0]
    assert got == (None if expected is None else decimal.Decimal(expected))
    assert nulled == (expected is None)
    if expected is None:
        with pytest.raises(SchemaMismatch, match="decimal128"):
            read_table(data, schema)


def test_inference_unions_fields_in_first_seen_order_and_widens():
    data = stream_of(
        {"a": 1, "n": None, "s": {"x": 1}, "l": [1]},
        {"b": "x", "a": Int64(5), "s": {"y": "z", "x": 2.5}, "l": [2.5, None]},
        {"a": 3, "c": 1.0, "l": []},
        {"c": 4},
    )
    schema = infer_schema(data)
    assert schema == pa.schema([
        ("a", pa.int64()),
        ("n", pa.null()),
        ("s", pa.struct([("x", pa.float64()), ("y", pa.string())])),
        ("l", pa.list_(pa.float64())),
        ("b", pa.string()),
        ("c", pa.float64()),
    ])
    assert read_table(data).to_pylist() == [
        {"a": 1, "n": None, "s": {"x": 1.0, "y": None}, "l": [1.0], "b": None, "c": None},
        {"a": 5, "n": None, "s": {"x": 2.5, "y": "z"}, "l": [2.5, None], "b": "x", "c": None},
        {"a": 3, "n": None, "s": None, "l": [], "b": None, "c": 1.0},
        {"a": None, "n": None, "s": None, "l": None, "b": None, "c": 4.0},
    ]


def test_inference_reads_only_the_first_documents():
    data = stream_of({"a": 1}, {"a": 2, "b": 1}, {"a": 2**40})
    assert infer_schema(data, documents=1) == pa.schema([("a", pa.int32())])
    # A later field outside the inferred schema is an error, or left out when asked; a later
    # value the column cannot hold follows on_mismatch.
    with pytest.raises(SchemaMismatch, match="'b' of document 1"):
        read_table(data, infer_documents=1)
    with pytest.raises(SchemaMismatch, match="'a' of document 2"):
        read_table(data, infer_documents=1, unexpected_field="ignore")
    table, nulled = read_nulled(data, infer_documents=1, unexpected_field="ignore")
    assert table.to_pylist() == [{"a": 1}, {"a": 2}, {"a": None}] and nulled == 1


def test_deep_nesting_past_the_schema_limit_becomes_extended_json():
    value = 1
    for _ in range(60):
        value = {"d": value}
    table = read_table(bson.encode({"v": value}))
    field = table.schema.field("v")
    depth = 0
    t = field.type
    while pa.types.is_struct(t):
        t = t.field(0).type
        depth += 1
    assert t == pa.string() and depth < 60
    leaf = table.to_pylist()[0]["v"]
    for _ in range(depth):
        leaf = leaf["d"]
    inner = value
    for _ in range(depth):
        inner = inner["d"]
    assert leaf == dumps(inner, json_options=CANONICAL_JSON_OPTIONS)


def nested_type(levels, leaf):
    for _ in range(levels):
        leaf = pa.struct([("a", leaf)])
    return leaf


@pytest.mark.parametrize("levels", [1, 47, 48, 49, 50, 200])
def test_every_inferred_schema_is_taken_back_however_deep_the_documents(levels):
    # One level more than a given schema might have was inferred, and refused when handed
    # back, as a schema inferred once and read by part is.
    value = 1
    for _ in range(levels):
        value = {"a": value}
    data = bson.encode({"a": value})
    schema = infer_schema(data)
    assert read_table(data, schema).equals(read_table(data))
    # Beyond the deepest schema that inference makes, a given one is refused, by name.
    with pytest.raises(TypeError, match="'a' .*nests too deeply"):
        read_table(b"", pa.schema([("a", nested_type(49, pa.string()))]))
    assert read_table(b"", pa.schema([("a", nested_type(48, pa.string()))])).num_rows == 0


def test_mismatch_names_path_document_offset_column_type_and_bson_type():
    docs = [{"a": {"b": [1, 2]}}, {"a": {"b": [3, "x"]}}]
    data = stream_of(*docs)
    schema = pa.schema([("a", pa.struct([("b", pa.list_(pa.int32()))]))])
    offset = len(bson.encode(docs[0]))
    with pytest.raises(SchemaMismatch) as info:
        read_table(data, schema)
    message = str(info.value)
    assert isinstance(info.value, ValueError)
    for part in ("'a.b[1]'", "document 1", f"byte {offset}", "int32", "string",
                 'on_mismatch="null"'):
        assert part in message
    facts = {"path": "a.b[1]", "document_index": 1, "offset": offset, "column_type": "int32",
             "bson_type": "string"}
    assert vars(info.value) == facts
    again = pickle.loads(pickle.dumps(info.value))
    assert str(again) == message and vars(again) == facts
    table, nulled = read_nulled(data, schema)
    assert table.to_pylist() == [{"a": {"b": [1, 2]}}, {"a": {"b": [3, None]}}] and nulled == 1


@pytest.mark.parametrize(
    ("arrow_type", "good", "bad"),
    [
        (pa.int8(), [-128, 127], [128, -129]),
        (pa.uint16(), [0, 65535], [-1, 65536]),
        (pa.int32(), [Int64(2**31 - 1)], [Int64(2**31), 1.0]),
        (pa.uint64(), [Int64(2**63 - 1)], [-1]),
        (pa.float32(), [1.5, 2, Int64(3)], ["x"]),
        (pa.bool_(), [True], [1]),
        (pa.string(), ["x"], [b"x", Regex("x")]),
        (pa.binary(), [b"x"], ["x", Binary(b"x", 5)]),
        (pa.binary(12), [OID], [b"x" * 12]),
        (pa.timestamp("s", tz="UTC"), [datetime.datetime(2020, 1, 1, tzinfo=UTC)],
         [datetime.datetime(2020, 1, 1, 0, 0, 0, 1000, tzinfo=UTC)]),
        (pa.timestamp("ns"), [datetime.datetime(2020, 1, 1, tzinfo=UTC)], [DatetimeMS(2**62)]),
        (pa.large_string(), ["big"], [1]),
        (pa.large_list(pa.int64()), [[1, Int64(2)]], [{"0": 1}]),
        (pa.null(), [None], [0]),
    ],
)
def test_a_user_schema_converts_what_its_type_holds(arrow_type, good, bad):
    schema = pa.schema([("v", arrow_type)])
    data = stream_of(*({"v": v} for v in good))
    table = read_table(data, schema)
    assert table.schema.field("v").type.id == arrow_type.id
    assert len(table) == len(good) and table.column("v").null_count == 0 or arrow_type == pa.null()
    for value in bad:
        with pytest.raises(SchemaMismatch):
            read_table(bson.encode({"v": value}), schema)
        table, nulled = read_nulled(bson.encode({"v": value}), schema)
        assert table.column("v").to_pylist() == [None] and nulled == 1


def test_a_user_schema_selects_and_orders_columns():
    data = stream_of({"a": 1, "b": "x", "c": True}, {"c": False, "a": 2})
    table = read_table(data, pa.schema([("c", pa.bool_()), ("a", pa.int64())]))
    assert table.to_pylist() == [{"c": True, "a": 1}, {"c": False, "a": 2}]


def test_unsupported_schemas_are_refused():
    with pytest.raises(TypeError, match="cannot read into the field 'v'"):
        read_table(b"", pa.schema([("v", pa.date32())]))
    with pytest.raises(TypeError, match="__arrow_c_schema__"):
        read_table(b"", {"v": "int32"})


class CapsuleOnly:
    """A schema that shows nothing but its C interface."""

    def __init__(self, schema):
        self.schema = schema

    def __arrow_c_schema__(self):
        return self.schema.__arrow_c_schema__()


def struct_of(*fields):
    return pa.struct([pa.field(name, type_) for name, type_ in fields])


# A schema with sibling fields of one name (one cut short at a NUL by the C interface is
# another's), and the path the refusal names.
REPEATED_FIELDS = [
    (pa.schema([("a", pa.int32()), ("a", pa.int64())]), "'a'"),
    (pa.schema([("b", pa.int32()), ("s", struct_of(("x", pa.int32()), ("x", pa.string())))]),
     "'s.x'"),
    (pa.schema([("l", pa.list_(struct_of(("y", pa.int32()), ("z", pa.int32()), ("y", pa.int32()))))]),
     r"'l\[\].y'"),
    (CapsuleOnly(pa.schema([("a\0note", pa.int32()), ("a", pa.int64())])), "'a'"),
]


@pytest.mark.parametrize(("schema", "path"), REPEATED_FIELDS)
def test_sibling_fields_of_one_name_are_refused(schema, path):
    # The values went to the first such column and the other was all null, without a word.
    data = stream_of({"a": 1, "s": {"x": 1}, "l": [{"y": 1}]})
    with pytest.raises(ValueError, match=f"two fields at {path}"):
        read_table(data, schema)
    with pytest.raises(ValueError, match=f"two fields at {path}"):
        scan(data, schema)


@pytest.mark.parametrize(
    "schema",
    [
        pa.schema([("a\0note", pa.int32()), ("a", pa.int64())]),
        pa.schema([("a\0", pa.int32())]),
        pa.schema([("s", struct_of(("x\0y", pa.int32())))]),
        pa.schema([("l", pa.list_(struct_of(("x", struct_of(("\0", pa.int32()))))))]),
    ],
)
def test_a_field_name_with_a_nul_is_refused_where_the_schema_shows_it(schema):
    with pytest.raises(ValueError, match="holds a NUL character"):
        read_table(stream_of({"a": 1}), schema)


def test_a_repeated_name_keeps_its_first_value():
    # {"a": 1, "a": "x"} as raw bytes: the second value is checked, not kept.
    body = b"\x10a\x00" + struct.pack("<i", 1) + b"\x02a\x00" + struct.pack("<i", 2) + b"x\x00"
    data = struct.pack("<i", len(body) + 5) + body + b"\x00"
    assert read_table(data, pa.schema([("a", pa.int32())])).to_pylist() == [{"a": 1}]


FLOAT32_MAX = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0]


def float32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


# A value, and what a float32 column makes of it (None: it cannot hold it).
FLOAT32_TABLE = [
    (1.1, float32(1.1)),  # rounded to the nearest float, as asked for
    (float("inf"), float("inf")),
    (float("-inf"), float("-inf")),
    (-0.0, -0.0),
    (FLOAT32_MAX, FLOAT32_MAX),
    (float.fromhex("0x1.fffffefffffffp127"), FLOAT32_MAX),  # just under halfway to 2^128
    (float.fromhex("0x1.ffffffp127"), None),  # halfway: rounds to infinity
    (1e300, None),
    (-1e300, None),
    (1e-40, float32(1e-40)),  # a subnormal float
    (float.fromhex("0x1.0000000000001p-150"), 2.0**-149),
    (2.0**-150, None),  # halfway to the least subnormal: rounds to zero
    (1e-50, None),
    (-1e-50, None),
    (2**24, 2.0**24),
    (Int64(-(2**24)), -(2.0**24)),
    (2**24 + 1, None),
    (Int64(2**62), 2.0**62),
    (Int64(-(2**63)), -(2.0**63)),
    (Int64(2**63 - 1), None),
]
# The same for a float64 column: integers kept exactly or refused.
FLOAT64_TABLE = [
    (2**31 - 1, 2.0**31 - 1),
    (-(2**31), -(2.0**31)),
    (Int64(2**53), 2.0**53),
    (Int64(-(2**53)), -(2.0**53)),
    (Int64(2**53 + 1), None),
    (Int64(-(2**53) - 1), None),
    (Int64(2**63 - 1), None),  # rounds to 2^63, which no int64 is
    (Int64(-(2**63)), -(2.0**63)),
    (Int64((2**53 - 1) * 2**10), float((2**53 - 1) * 2**10)),
]


@pytest.mark.parametrize(
    ("arrow_type", "value", "expected"),
    [(pa.float32(), v, e) for v, e in FLOAT32_TABLE] + [(pa.float64(), v, e) for v, e in FLOAT64_TABLE],
    ids=lambda x: repr(x),
)
def test_a_float_column_holds_a_value_or_refuses_it(arrow_type, value, expected):
    schema = pa.schema([("v", arrow_type)])
    data = bson.encode({"v": value})
    if expected is None:
        text = repr(value) if isinstance(value, float) else str(int(value))
        with pytest.raises(SchemaMismatch, match=re.escape(f"value {text}; ")) as info:
            read_table(data, schema)
        assert info.value.bson_type == ("double" if isinstance(value, float) else
                                        "int64" if isinstance(value, Int64) else "int32")
        table, nulled = read_nulled(data, schema)
        assert table.column("v").to_pylist() == [None] and nulled == 1
    else:
        got = read_table(data, schema).column("v").to_pylist()[0]
        assert got == expected and str(got) == str(expected)  # the sign of zero too


def test_a_float32_column_keeps_nan():
    got = read_table(bson.encode({"v": float("nan")}), pa.schema([("v", pa.float32())]))
    assert got.column("v").to_pylist()[0] != got.column("v").to_pylist()[0]


BIG = Int64(2**53 + 1)


@pytest.mark.parametrize(
    "values",
    [[1.5, BIG], [BIG, 1.5], [BIG, 1, 2.5], [1, 2.5, Int64(-(2**53) - 1)], [2.5, Int64(2**63 - 1)]],
    ids=repr,
)
def test_integers_a_double_cannot_hold_beside_doubles_are_kept_as_text(values):
    for docs in ([{"v": v} for v in values], [{"l": values}]):
        data = stream_of(*docs)
        table = read_table(data)
        field = table.schema.field(0)
        column_type = field.type if field.name == "v" else field.type.value_type
        assert column_type == pa.string()
        assert bson.arrow.write(table) == data


def test_integers_a_double_holds_beside_doubles_are_doubles():
    data = stream_of({"v": 1.5}, {"v": Int64(2**53)}, {"v": Int64(-(2**63))}, {"v": 7})
    table = read_table(data)
    assert table.schema.field("v").type == pa.float64()
    assert table.column("v").to_pylist() == [1.5, 2.0**53, -(2.0**63), 7.0]
    # Inferred from fewer documents, the double column refuses an integer it cannot hold.
    data += bson.encode({"v": BIG})
    with pytest.raises(SchemaMismatch, match="document 4"):
        read_table(data, infer_documents=4)


OUTSIDE = [
    # Documents (the schema inferred from the first), the field path found outside it.
    ([{"a": 1}, {"a": 2, "b": "x"}], "b", "string"),
    ([{"a": {"x": 1}}, {"a": {"x": 2, "y": 3}}], "a.y", "int32"),
    ([{"l": [{"x": 1}]}, {"l": [{"x": 1}, {"x": 2, "z": [1]}]}], "l[1].z", "array"),
    ([{"s": {"l": [[{"x": 1}]]}}, {"s": {"l": [[], [{"x": 1, "é": None}]]}}], "s.l[1][0].é",
     "null"),
]


@pytest.mark.parametrize(("docs", "path", "bson_type"), OUTSIDE, ids=[p for _, p, _ in OUTSIDE])
def test_a_field_outside_an_inferred_schema_is_an_error_or_left_out(docs, path, bson_type):
    data = stream_of(*docs)
    offset = len(bson.encode(docs[0]))
    facts = {"path": path, "document_index": 1, "offset": offset, "column_type": None,
             "bson_type": bson_type}
    for read in (lambda **kw: read_table(data, infer_documents=1, **kw),
                 lambda **kw: open_stream(data, infer_documents=1, batch_size=1, **kw).read_all()):
        with pytest.raises(SchemaMismatch, match="unexpected_field") as info:
            read()
        assert vars(info.value) == facts
        assert f"'{path}' of document 1 at byte {offset}" in str(info.value)
        got = read(unexpected_field="ignore").to_pylist()
        assert got == read_table(data, infer_schema(data, documents=1)).to_pylist()
    # A schema given selects its fields, unless asked to refuse the others.
    schema = infer_schema(data, documents=1)
    assert read_table(data, schema).num_rows == 2
    with pytest.raises(SchemaMismatch) as info:
        read_table(data, schema, unexpected_field="error")
    assert vars(info.value) == facts


def test_unexpected_field_is_checked():
    with pytest.raises(ValueError, match="unexpected_field"):
        open_stream(b"", unexpected_field="skip")
    with pytest.raises(ValueError, match="unexpected_field"):
        read_table(b"", unexpected_field=False)


# Names whose path passes the 512 bytes a message holds, cut at each place within a character.
LONG_NAMES = ["é" * 600, "a" + "é" * 600, "😀" * 200, "ab" + "😀" * 200, "abc" + "😀" * 200]


@pytest.mark.parametrize("name", LONG_NAMES, ids=lambda n: f"{len(n.encode())} bytes")
def test_a_long_path_is_cut_on_a_character_boundary(name):
    data = bson.encode({name: {name: "x"}})
    schema = pa.schema([(name, pa.struct([(name, pa.int32())]))])
    with pytest.raises(SchemaMismatch) as mismatch:
        read_table(data, schema)
    with pytest.raises(SchemaMismatch) as outside:
        read_table(bson.encode({"a": 1}) + data, infer_documents=1)
    for error in (mismatch.value, outside.value):
        assert error.path.endswith("...") and len(error.path.encode()) < 512
        assert name.startswith(error.path[:-3])
        assert f"'{error.path}' of document" in str(error)
    _, nulled = read_nulled(data, schema)
    assert nulled == 1


def test_counts_of_nulled_values_as_batches_are_read():
    # Batches of one document; the values nulled are in documents 3 (two) and 4.
    docs = [{"a": 1}, {"b": "x"}, {"a": 2}, {"a": "y", "b": 3}, {"b": 4.5}]
    schema = pa.schema([("a", pa.int32()), ("b", pa.string())])
    for threads in (1, 4):
        stream = open_stream(stream_of(*docs), schema, batch_size=1, threads=threads,
                             on_mismatch="null")
        assert stream.mismatches == 0
        counts = []
        with pytest.warns(MismatchWarning) as caught:
            for _ in stream:
                counts.append(stream.mismatches)
                assert not caught  # only once the stream is exhausted
        assert counts == [0, 0, 0, 2, 3]
        assert len(caught) == 1 and caught[0].filename == __file__
        assert (caught[0].message.count, caught[0].message.path) == (3, "a")
        assert "3 values" in str(caught[0].message) and "'a'" in str(caught[0].message)
    with pytest.warns(MismatchWarning, match="1 value that its column") as caught:
        read_table(stream_of(*docs[:2], docs[4]), schema, on_mismatch="null")
    assert caught[0].filename == __file__ and caught[0].message.path == "b"
    # Nothing nulled, nothing told (the suite's warnings are errors).
    stream = open_stream(stream_of({"a": 1}), schema, on_mismatch="null")
    assert stream.read_all().num_rows == 1 and stream.mismatches == 0
    # A stream handed on counts what was read before and what its consumer read.
    stream = open_stream(stream_of(*docs), schema, batch_size=1, threads=1, on_mismatch="null")
    batches = iter(stream)
    for _ in range(4):
        next(batches)
    assert stream.mismatches == 2
    with pytest.warns(MismatchWarning, match="3 values"):
        assert pa.table(stream).num_rows == 1
    assert stream.mismatches == 3


def _polars(stream):
    polars = pytest.importorskip("polars")
    return polars.DataFrame(stream).height


def _duckdb(stream):
    duckdb = pytest.importorskip("duckdb")
    return duckdb.sql("SELECT count(*) FROM stream").fetchall()[0][0]


# Consumers of the C stream, each giving the rows it read.
CONSUMERS = {
    "pa.table": lambda stream: pa.table(stream).num_rows,
    "RecordBatchReader": lambda stream: pa.RecordBatchReader.from_stream(stream).read_all().num_rows,
    "polars": _polars,
    "duckdb": _duckdb,
}


@pytest.mark.parametrize("consume", list(CONSUMERS.values()), ids=list(CONSUMERS))
def test_a_consumer_of_the_c_stream_is_told_of_nulled_values(consume):
    # Values nulled through the PyCapsule interface vanished: no count, no warning.
    docs = [{"a": i} for i in range(10)] + [{"a": "x"}, {"a": "y"}]
    schema = pa.schema([("a", pa.int32())])
    stream = open_stream(stream_of(*docs), schema, batch_size=4, on_mismatch="null")
    with pytest.warns(MismatchWarning, match="2 values that their columns") as caught:
        assert consume(stream) == 12
    assert len(caught) == 1 and (caught[0].message.count, caught[0].message.path) == (2, "a")
    assert stream.mismatches == 2
    # Warnings raised as errors: the consumer's read fails with the warning's text.
    stream = open_stream(stream_of(*docs), schema, batch_size=4, on_mismatch="null")
    with pytest.raises(Exception, match="2 values that their columns") as failed:
        consume(stream)
    assert not isinstance(failed.value, MismatchWarning) or failed.value.count == 2
    assert stream.mismatches == 2
    # Nothing nulled, nothing told.
    assert consume(open_stream(stream_of(*docs[:10]), schema, on_mismatch="null")) == 10


def test_a_consumer_that_stops_early_is_told_at_release():
    stream = open_stream(stream_of({"a": "x"}, {"a": 1}), pa.schema([("a", pa.int32())]),
                         batch_size=1, on_mismatch="null")
    reader = pa.RecordBatchReader.from_stream(stream)
    assert reader.read_next_batch().num_rows == 1
    with pytest.warns(MismatchWarning, match="1 value that its column"):
        reader.close()
    assert stream.mismatches == 1


def test_a_scan_read_by_duckdb_tells_of_nulled_values():
    duckdb = pytest.importorskip("duckdb")
    source = scan(stream_of({"a": 1}, {"a": "x"}), pa.schema([("a", pa.int32())]),
                  on_mismatch="null")
    with pytest.warns(MismatchWarning, match="1 value"):
        assert duckdb.sql("SELECT count(a) FROM source").fetchall() == [(1,)]


def good_and_bad(bad_tail):
    good = stream_of(*({"i": i, "s": "x" * i} for i in range(5)))
    return good, good + bad_tail


# Inputs that the decoder refuses; the reader refuses them the same way, at the byte of the
# document at fault.
def _doc(body):
    return struct.pack("<i", len(body) + 5) + body + b"\x00"


HOSTILE = [
    ("truncated length", b"\x05\x00"),
    ("truncated document", _doc(b"\x10i\x00\x01\x00\x00\x00")[:-2]),
    ("length below five", struct.pack("<i", 4) + b"\x00" * 8),
    ("no terminator", _doc(b"\x10i\x00\x01\x00\x00\x00")[:-1] + b"\x01"),
    ("bad utf-8 string", _doc(b"\x02s\x00" + struct.pack("<i", 2) + b"\xff\x00")),
    ("bad utf-8 name", _doc(b"\x10\xc3\x28\x00" + b"\x01\x00\x00\x00")),
    ("surrogate in string", _doc(b"\x02s\x00" + struct.pack("<i", 4) + b"\xed\xa0\x80\x00")),
    ("string length past end", _doc(b"\x02s\x00" + struct.pack("<i", 99) + b"x\x00")),
    ("string without nul", _doc(b"\x02s\x00" + struct.pack("<i", 2) + b"xy")),
    ("bad boolean", _doc(b"\x08b\x00\x02")),
    ("unknown type", _doc(b"\x20z\x00")),
    ("nested length lies", _doc(b"\x03d\x00" + struct.pack("<i", 200) + b"\x00")),
    ("nested length below five", _doc(b"\x03d\x00" + struct.pack("<i", 4) + b"\x00")),
    ("nested without terminator", _doc(b"\x03d\x00" + struct.pack("<i", 5) + b"\x01")),
    ("nested length cut short", _doc(b"\x04a\x00" + b"\x05\x00")),
    ("uuid of 15 bytes", _doc(b"\x05u\x00" + struct.pack("<i", 15) + b"\x04" + b"u" * 15)),
    ("old binary inner length", _doc(b"\x05o\x00" + struct.pack("<i", 6) + b"\x02"
                                     + struct.pack("<i", 9) + b"ab")),
    ("bad utf-8 in a skipped nested field", _doc(
        b"\x03zz\x00" + _doc(b"\x02s\x00" + struct.pack("<i", 2) + b"\xff\x00"))),
    ("code with scope lies", _doc(b"\x0fc\x00" + struct.pack("<i", 13) + struct.pack("<i", 1)
                                  + b"\x00" + _doc(b""))),
]


@pytest.mark.parametrize(("name", "tail"), HOSTILE, ids=[n for n, _ in HOSTILE])
def test_invalid_bson_is_invalid_bson_at_its_offset(name, tail):
    good, data = good_and_bad(tail)
    with pytest.raises(InvalidBSON) as info:
        bson.decode_all(data)
    with pytest.raises(InvalidBSON, match=f"document 5 at byte {len(good)}"):
        read_table(data, schema=pa.schema([("i", pa.int32())]))
    with pytest.raises(InvalidBSON, match=f"at byte {len(good)}"):
        read_table(data)
    # Inference reads the fault too, and says so at once.
    with pytest.raises(InvalidBSON, match=f"document 5 at byte {len(good)}"):
        open_stream(data)
    # Batches handed on before the fault are whole and unchanged.
    stream = open_stream(data, infer_schema(good), batch_size=2)
    got = []
    with pytest.raises(InvalidBSON):
        for batch in stream:
            got.append(batch)
    kept = pa.Table.from_batches(got).select(["i", "s"])
    assert kept.to_pylist() == read_table(good).to_pylist()[: len(got) * 2]
    assert info.value  # the decoder agreed the input is invalid


def test_an_invalid_document_the_schema_skips_is_still_refused():
    data = _doc(b"\x03zz\x00" + _doc(b"\x08b\x00\x07"))
    with pytest.raises(InvalidBSON, match="invalid boolean"):
        read_table(data, pa.schema([("a", pa.int32())]))


def many_records(count):
    return [
        {"i": i, "s": f"text {i} " * (i % 7), "f": i / 3, "l": list(range(i % 5)),
         "d": {"x": i, "y": [str(i)] * (i % 3)}, "o": ObjectId(OID.binary[:8] + struct.pack(">I", i))}
        for i in range(count)
    ]


@pytest.fixture(scope="module")
def big_input():
    # Several MiB, so that the reader splits it across workers.
    return b"".join(bson.encode(r) for r in many_records(40_000))


def test_threads_keep_batch_and_row_order(big_input):
    one = read_table(big_input, threads=1)
    many = read_table(big_input, threads=6)
    small = read_table(big_input, threads=3, batch_size=1000)
    assert len(many.to_batches()) > 1 and len(small.to_batches()) > 3
    assert one.equals(many) and one.equals(small)
    assert one.column("i").to_pylist() == list(range(40_000))


def test_threads_run_the_extended_json_path_together():
    docs = [{"r": Regex(f"p{i}", "i"), "pad": "x" * 200} for i in range(20_000)]
    data = stream_of(*docs)
    table = read_table(data, threads=4)
    assert table.column("r").to_pylist() == [
        dumps(d["r"], json_options=CANONICAL_JSON_OPTIONS) for d in docs]


@pytest.fixture
def bson_file(tmp_path, big_input):
    path = tmp_path / "records.bson"
    path.write_bytes(big_input)
    return path


def test_sources_paths_files_and_buffers_read_alike(bson_file, big_input):
    expected = read_table(big_input, threads=1)
    for source in (str(bson_file), bson_file, bytearray(big_input), memoryview(big_input)):
        assert read_table(source, batch_size=5000).equals(expected)
    with open(bson_file, "rb") as f:
        assert read_table(f, batch_size=5000).equals(expected)
    with open(bson_file, "rb", buffering=0) as f:
        schema = infer_schema(f)
        assert read_table(f, schema).equals(expected)


def test_partitions_cover_the_file_on_document_boundaries(bson_file, big_input):
    ranges = partitions(bson_file, 7)
    assert 1 < len(ranges) <= 7
    assert ranges[0][0] == 0 and sum(n for _, n in ranges) == len(big_input)
    assert all(a + n == b for (a, n), (b, _) in zip(ranges, ranges[1:]))
    schema = infer_schema(big_input)
    parts = [read_table(bson_file, schema, offset=o, length=n) for o, n in ranges]
    assert pa.concat_tables(parts).equals(read_table(big_input, schema))
    # The same ranges over a buffer and a file object.
    o, n = ranges[2]
    with open(bson_file, "rb") as f:
        assert read_table(f, schema, offset=o, length=n).equals(parts[2])
    assert read_table(big_input, schema, offset=o, length=n).equals(parts[2])


def test_partitions_of_small_and_empty_files(tmp_path):
    empty = tmp_path / "empty.bson"
    empty.write_bytes(b"")
    assert partitions(empty, 4) == []
    one = tmp_path / "one.bson"
    one.write_bytes(bson.encode({"a": 1}))
    assert partitions(one, 4) == [(0, len(bson.encode({"a": 1})))]
    bad = tmp_path / "bad.bson"
    bad.write_bytes(bson.encode({"a": 1}) + b"\xff\x00\x00\x00")
    with pytest.raises(InvalidBSON, match="document 1 at byte 12"):
        partitions(bad, 2)
    with pytest.raises(FileNotFoundError):
        partitions(tmp_path / "missing", 2)


def test_offset_and_length_are_checked():
    data = stream_of({"a": 1}, {"a": 2})
    with pytest.raises(ValueError, match="within the source"):
        read_table(data, offset=len(data) + 1)
    with pytest.raises(ValueError, match="at least 0"):
        read_table(data, length=-1)
    with pytest.raises(InvalidBSON, match="at byte 3"):
        read_table(data, offset=3)
    assert read_table(data, offset=len(data) // 2).to_pylist() == [{"a": 2}]


def test_empty_input_gives_an_empty_table():
    assert read_table(b"").num_rows == 0
    assert read_table(b"", pa.schema([("a", pa.int32())])).schema == pa.schema([("a", pa.int32())])


def test_missing_path_and_directory_are_os_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        open_stream(tmp_path / "nope.bson")
    with pytest.raises(IsADirectoryError):
        read_table(tmp_path)


class NonBlocking(io.RawIOBase):
    def readable(self):
        return True

    def read(self, n=-1):
        return None


class Liar(io.RawIOBase):
    def __init__(self, chunk):
        self.chunk = chunk

    def readable(self):
        return True

    def read(self, n=-1):
        return self.chunk


def test_hostile_file_objects_get_clear_errors():
    with pytest.raises(BlockingIOError, match="blocking mode"):
        read_table(NonBlocking())
    with pytest.raises(TypeError, match="not bytes"):
        read_table(Liar("text"))
    with pytest.raises(ValueError, match="more bytes than asked"):
        read_table(Liar(b"x" * (4 << 20)))


def test_a_file_that_fails_mid_stream_raises_its_own_error():
    class Failing(io.RawIOBase):
        def __init__(self):
            self.data = io.BytesIO(stream_of(*({"a": i} for i in range(10))))

        def readable(self):
            return True

        def read(self, n=-1):
            if self.data.tell() > 0:
                raise OSError(5, "the disk is gone")
            return self.data.read(40)

    with pytest.raises(OSError, match="the disk is gone"):
        read_table(Failing(), pa.schema([("a", pa.int32())]))


def test_the_stream_is_consumed_once_by_any_arrow_consumer():
    data = stream_of({"a": 1}, {"a": 2})
    stream = open_stream(data)
    assert pa.table(stream).to_pylist() == [{"a": 1}, {"a": 2}]
    with pytest.raises(ValueError, match="handed on"):
        pa.table(stream)
    reader = pa.RecordBatchReader.from_stream(open_stream(data))
    assert reader.read_all().num_rows == 2
    assert pa.schema(open_stream(data)) == pa.schema([("a", pa.int32())])


def test_a_closed_stream_refuses_to_read():
    stream = open_stream(stream_of({"a": 1}))
    stream.close()
    with pytest.raises(ValueError, match="closed"):
        stream.read_all()
    stream.close()


def test_closing_while_another_thread_reads(bson_file):
    stream = open_stream(bson_file, batch_size=100, threads=2)
    seen = []
    errors = []

    def read():
        try:
            for batch in stream:
                seen.append(batch.num_rows)
        except ValueError as exc:
            errors.append(str(exc))

    t = threading.Thread(target=read)
    t.start()
    while not seen and t.is_alive():
        pass
    stream.close()
    t.join()
    assert errors == ["the Arrow stream was closed"] or sum(seen) == 40_000


def test_a_consumer_on_another_thread_gets_our_messages():
    data = stream_of({"a": 1}, {"a": "x"})
    stream = open_stream(data, infer_documents=1, batch_size=1)
    reader = pa.RecordBatchReader.from_stream(stream)
    caught = []

    def consume():
        try:
            reader.read_all()
        except pa.ArrowInvalid as exc:
            caught.append(str(exc))

    t = threading.Thread(target=consume)
    t.start()
    t.join()
    assert caught and "field 'a' of document 1" in caught[0]


def test_parallel_readers_of_one_stream_share_it_safely(big_input):
    stream = open_stream(big_input, batch_size=500, threads=2)
    batches = []

    def take():
        for batch in stream:
            batches.append(batch)

    workers = [threading.Thread(target=take) for _ in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert sum(b.num_rows for b in batches) == 40_000
    ids = sorted(i for b in batches for i in b.column("i").to_pylist())
    assert ids == list(range(40_000))


def test_reading_on_a_small_thread_stack():
    result = []
    old = threading.stack_size(256 * 1024)
    try:
        # As deep as a schema may nest, so that the native walk recurses all the way.
        value = 1
        for _ in range(23):
            value = {"d": [value]}
        data = bson.encode({"v": value}) + stream_of(*many_records(300))

        def run():
            result.append(read_table(data, threads=1, on_mismatch="null").num_rows)

        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert result and result[0] > 1
    assert infer_schema(data).field("v").type.num_fields == 1


def test_argument_checks():
    with pytest.raises(ValueError, match="on_mismatch"):
        open_stream(b"", on_mismatch="skip")
    with pytest.raises(ValueError, match="threads"):
        open_stream(b"", threads=0)
    with pytest.raises(ValueError, match="batch_size"):
        open_stream(b"", batch_size=0)
    with pytest.raises(TypeError, match="source"):
        open_stream(12)
    # The native entry point names each argument at fault in its own words.
    from bson import _quern

    good = {"source": b"", "kind": 0, "schema": None, "threads": 1, "batch_size": 1, "infer": 0,
            "null": False, "offset": 0, "length": -1, "extended_json": None, "unexpected": True}
    for name, value, message in [("threads", 0, "threads must be at least 1"),
                                 ("batch_size", 0, "batch_size must be at least 1"),
                                 ("infer", -2, "infer_documents must be at least 0"),
                                 ("offset", -1, "offset must be at least 0"),
                                 ("kind", 3, "kind must be 0")]:
        with pytest.raises(ValueError, match=f"^{message}"):
            _quern._arrow_open(*{**good, name: value}.values())


# Every type of the mapping, each in a column of its own whose values keep that type.
ROUND_TRIP = (
    [value for value, *_ in TYPE_TABLE if value is not None]
    + [value for value, _ in EXTENDED_JSON_TABLE]
    + [Binary(UUID.bytes, 4)]
)


@pytest.mark.parametrize("value", ROUND_TRIP, ids=lambda v: type(v).__name__)
def test_write_gives_back_the_bson_read(value):
    from bson.arrow import write

    data = stream_of({"n": 1, "v": value}, {"n": 2, "v": value})
    assert write(read_table(data)) == data


@pytest.mark.parametrize(
    ("type_code", "payload"),
    [(0x06, b""), (0x0E, struct.pack("<i", 4) + b"sym\x00"),
     (0x0C, struct.pack("<i", 3) + b"db\x00" + OID.binary)],
)
def test_write_gives_back_the_deprecated_types_read(type_code, payload):
    from bson.arrow import write

    data = raw_element(type_code, payload) * 2
    assert write(read_table(data)) == data


def test_to_pandas_and_polars():
    data = stream_of({"a": 1, "s": "x"}, {"a": 2})
    pandas = pytest.importorskip("pandas")
    frame = read_table(data).to_pandas(types_mapper=pandas.ArrowDtype)
    assert list(frame["a"]) == [1, 2]
    polars = pytest.importorskip("polars")
    assert polars.DataFrame(open_stream(data))["a"].to_list() == [1, 2]


def test_rows_match_the_decoded_documents():
    docs = many_records(300)
    table = read_table(stream_of(*docs))
    for row, doc in zip(table.to_pylist(), docs, strict=True):
        assert row["i"] == doc["i"] and row["s"] == doc["s"] and row["l"] == doc["l"]
        assert row["d"] == doc["d"] and row["o"] == doc["o"].binary


def test_a_buffer_source_is_held_and_cannot_be_resized():
    data = bytearray(stream_of({"a": 1}))
    stream = open_stream(data)
    with pytest.raises(BufferError):
        data.extend(b"x")
    stream.close()
    data.extend(b"x")


def test_a_buffer_rewritten_by_another_thread_while_read():
    # The reader runs without the interpreter lock: a thread that rewrites the bytes meanwhile
    # may get any outcome but a crash or a read past the buffer.
    import random

    docs = [{"s": "x" * (i % 40), "b": Binary(b"y" * (i % 9), 2), "d": {"l": [i, str(i)]},
             "c": Code("f", {"i": i})} for i in range(3000)]
    data = bytearray(stream_of(*docs))
    stop = threading.Event()

    def scribble():
        rng = random.Random(5)
        while not stop.is_set():
            at = rng.randrange(len(data))
            data[at] = rng.randrange(256)

    t = threading.Thread(target=scribble)
    t.start()
    try:
        for _ in range(20):
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", MismatchWarning)
                    read_table(data, threads=2, on_mismatch="null")
            except (InvalidBSON, SchemaMismatch):
                pass
    finally:
        stop.set()
        t.join()
