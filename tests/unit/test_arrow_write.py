"""bson.arrow.write: Arrow columns to BSON documents, compared byte for byte with what
bson.encode writes for the equivalent dicts."""

import datetime
import decimal
import io
import re
import struct
import threading
import uuid

import pytest

import bson
from bson import Binary, BinaryVector, BinaryVectorDtype, Code, Int64, MaxKey, MinKey, Regex
from bson.binary import UuidRepresentation
from bson.codec_options import CodecOptions
from bson.datetime_ms import DatetimeMS
from bson.decimal128 import Decimal128
from bson.errors import InvalidDocument, InvalidStringData
from bson.objectid import ObjectId
from bson.timestamp import Timestamp

pa = pytest.importorskip("pyarrow")

from support.threads import LARGE_STACK, SANITIZED, in_thread  # noqa: E402
from support.hooks import hook  # noqa: E402
from bson.arrow import write  # noqa: E402

OID = ObjectId("65a1b2c3d4e5f60718293a4b")
UUID = uuid.UUID("12345678-9abc-def0-1234-56789abcdef0")
PACKED = Binary.from_vector(BinaryVector([0xF0], BinaryVectorDtype.PACKED_BIT, 4))


def docs_bytes(docs):
    return b"".join(bson.encode(doc) for doc in docs)


def column(values, type_=None, metadata=None, name="v"):
    """A one-column table with the field's metadata."""
    array = pa.array(values, type=type_) if not isinstance(values, pa.Array) else values
    field = pa.field(name, array.type, metadata=metadata)
    return pa.Table.from_arrays([array], schema=pa.schema([field]))


def element(type_byte, payload, key=b"v"):
    """A one-element document built by hand, for types Python values do not keep."""
    body = bytes([type_byte]) + key + b"\x00" + payload
    return struct.pack("<i", len(body) + 5) + body + b"\x00"


def string_payload(text):
    data = text.encode()
    return struct.pack("<i", len(data) + 1) + data + b"\x00"


def ms(dt):
    return DatetimeMS(dt)


# (id, Arrow values, Arrow type, field metadata, the values bson.encode is given)
TYPE_CASES = [
    ("int8", [1, -2], pa.int8(), None, [1, -2]),
    ("int16", [300, -300], pa.int16(), None, [300, -300]),
    ("int32", [2**31 - 1, -(2**31)], pa.int32(), None, [2**31 - 1, -(2**31)]),
    ("uint8", [255], pa.uint8(), None, [255]),
    ("uint16", [65535], pa.uint16(), None, [65535]),
    ("uint32", [2**32 - 1, 1], pa.uint32(), None, [Int64(2**32 - 1), Int64(1)]),
    ("int64", [2**62, -1], pa.int64(), None, [Int64(2**62), Int64(-1)]),
    ("uint64", [2**63 - 1], pa.uint64(), None, [Int64(2**63 - 1)]),
    ("float16", [1.5], pa.float16(), None, [1.5]),
    ("float32", [0.25], pa.float32(), None, [0.25]),
    ("float64", [1e300, float("-inf")], pa.float64(), None, [1e300, float("-inf")]),
    ("bool", [True, False], pa.bool_(), None, [True, False]),
    ("string", ["a", "é😀", ""], pa.string(), None, ["a", "é😀", ""]),
    ("large_string", ["abc"], pa.large_string(), None, ["abc"]),
    ("string_view", ["short", "a string longer than twelve"], pa.string_view(), None,
     ["short", "a string longer than twelve"]),
    ("string with NUL", ["a\x00b"], pa.string(), None, ["a\x00b"]),
    ("binary", [b"\x00\x01"], pa.binary(), None, [b"\x00\x01"]),
    ("large_binary", [b"xyz"], pa.large_binary(), None, [b"xyz"]),
    ("binary_view", [b"b" * 20], pa.binary_view(), None, [b"b" * 20]),
    ("fixed_size_binary", [b"abc"], pa.binary(3), None, [b"abc"]),
    ("binary subtype 128", [b"q"], pa.binary(), {"bson.subtype": "128"}, [Binary(b"q", 128)]),
    ("binary subtype 2", [b"abc"], pa.binary(), {"bson.subtype": "2"}, [Binary(b"abc", 2)]),
    ("binary subtype 4", [UUID.bytes], pa.binary(16), {"bson.subtype": "4"},
     [Binary(UUID.bytes, 4)]),
    ("date32", [datetime.date(2024, 2, 29), datetime.date(1, 1, 1)], pa.date32(), None,
     [ms(datetime.datetime(2024, 2, 29)), ms(datetime.datetime(1, 1, 1))]),
    ("date64", [86_400_000], pa.date64(), None, [DatetimeMS(86_400_000)]),
    ("timestamp s", [-1, 2**40], pa.timestamp("s"), None,
     [DatetimeMS(-1000), DatetimeMS(2**40 * 1000)]),
    ("timestamp ms", [1_700_000_000_123], pa.timestamp("ms", tz="UTC"), None,
     [DatetimeMS(1_700_000_000_123)]),
    # Sub-millisecond digits round down, before 1970 too.
    ("timestamp us", [1_999, -1], pa.timestamp("us", tz="Europe/Paris"), None,
     [DatetimeMS(1), DatetimeMS(-1)]),
    ("timestamp ns", [1_999_999, -1_000_001], pa.timestamp("ns"), None,
     [DatetimeMS(1), DatetimeMS(-2)]),
    ("decimal128", [decimal.Decimal("1.50"), decimal.Decimal("-0.01")], pa.decimal128(10, 2),
     None, [Decimal128("1.50"), Decimal128("-0.01")]),
    ("decimal128 38 digits with trailing zeros", [decimal.Decimal(10**37)],
     pa.decimal128(38, 0), None, [Decimal128(decimal.Decimal(10**37))]),
    ("decimal128 negative scale", [decimal.Decimal("1.2E+5")], pa.decimal128(5, -4), None,
     [Decimal128("12E+4")]),
    ("decimal32", [decimal.Decimal("12.5")], pa.decimal32(5, 1), None, [Decimal128("12.5")]),
    ("decimal64", [decimal.Decimal("-3")], pa.decimal64(12, 0), None, [Decimal128("-3")]),
    ("decimal256", [decimal.Decimal("123.456")], pa.decimal256(40, 3), None,
     [Decimal128("123.456")]),
    ("struct", [{"x": 1, "y": "a"}], pa.struct([("x", pa.int32()), ("y", pa.string())]), None,
     [{"x": 1, "y": "a"}]),
    ("empty struct row", [{}], pa.struct([]), None, [{}]),
    ("list", [[1, 2], []], pa.list_(pa.int32()), None, [[1, 2], []]),
    ("list with nulls", [[1, None]], pa.list_(pa.int32()), None, [[1, None]]),
    ("large_list", [["a"]], pa.large_list(pa.string()), None, [["a"]]),
    ("fixed_size_list", [[1, 2]], pa.list_(pa.int8(), 2), None, [[1, 2]]),
    ("list_view", [[3], [4, 5]], pa.list_view(pa.int32()), None, [[3], [4, 5]]),
    ("large_list_view", [[3]], pa.large_list_view(pa.int32()), None, [[3]]),
    ("list of 11", [list(range(11))], pa.list_(pa.int32()), None, [list(range(11))]),
    ("map", [[("k", 1), ("j", None)]], pa.map_(pa.string(), pa.int32()), None,
     [{"k": 1}]),
    ("objectId", [OID.binary], pa.binary(12), {"bson.type": "objectId"}, [OID]),
    ("uuid", [UUID.bytes], pa.uuid(), None, [Binary(UUID.bytes, 4)]),
    ("vector float32", [[1.5, -2.0]], pa.list_(pa.float32()), {"bson.type": "vector"},
     [Binary.from_vector([1.5, -2.0], BinaryVectorDtype.FLOAT32)]),
    ("vector int8", [[1, -128]], pa.list_(pa.int8()), {"bson.type": "vector"},
     [Binary.from_vector([1, -128], BinaryVectorDtype.INT8)]),
    ("vector packed_bit", [PACKED], pa.binary(),
     {"bson.type": "vector", "bson.vector_dtype": "packed_bit"}, [PACKED]),
    ("decimal128 text", ["1.10", "-Infinity", "NaN"], pa.string(), {"bson.type": "decimal128"},
     [Decimal128("1.10"), Decimal128("-Infinity"), Decimal128("NaN")]),
    ("timestamp struct", [{"t": 7, "i": 2**32 - 1}],
     pa.struct([("t", pa.uint32()), ("i", pa.uint32())]), {"bson.type": "timestamp"},
     [Timestamp(7, 2**32 - 1)]),
    ("regex", ['{"$regularExpression": {"pattern": "a.b", "options": "im"}}'], pa.string(),
     {"bson.type": "regex"}, [Regex("a.b", "im")]),
    ("javascript", ['{"$code": "f()"}'], pa.string(), {"bson.type": "javascript"},
     [Code("f()")]),
    ("javascriptWithScope", ['{"$code": "f()", "$scope": {"a": {"$numberInt": "1"}}}'],
     pa.string(), {"bson.type": "javascriptWithScope"}, [Code("f()", {"a": 1})]),
    ("minKey", ['{"$minKey": 1}'], pa.string(), {"bson.type": "minKey"}, [MinKey()]),
    ("maxKey", ['{"$maxKey": 1}'], pa.string(), {"bson.type": "maxKey"}, [MaxKey()]),
    ("any", ['{"$numberInt": "5"}', '"text"', '{"$numberLong": "5"}',
             '{"$date": {"$numberLong": "-5"}}', '{"$maxKey": 1}', '[{"$numberDouble": "1.5"}]'],
     pa.string(), {"bson.type": "any"},
     [5, "text", Int64(5), DatetimeMS(-5), MaxKey(), [1.5]]),
    ("dictionary", pa.array(["a", "b", "a"]).dictionary_encode(), None, None, ["a", "b", "a"]),
    ("dictionary of structs", pa.DictionaryArray.from_arrays(
        pa.array([1, 0]), pa.array([{"x": 1}, {"x": 2}], pa.struct([("x", pa.int32())]))), None,
        None, [{"x": 2}, {"x": 1}]),
]


@pytest.mark.parametrize(
    "values, type_, metadata, expected",
    [case[1:] for case in TYPE_CASES],
    ids=[case[0] for case in TYPE_CASES],
)
def test_types_as_encode_writes_them(values, type_, metadata, expected):
    table = column(values, type_, metadata)
    assert write(table) == docs_bytes({"v": value} for value in expected)


# Types that Python values do not keep, compared with documents built by hand.
HAND_CASES = [
    ("symbol", '{"$symbol": "sym"}', "symbol", element(0x0E, string_payload("sym"))),
    ("dbPointer", '{"$dbPointer": {"$ref": "c", "$id": {"$oid": "%s"}}}' % OID, "dbPointer",
     element(0x0C, string_payload("c") + OID.binary)),
    ("undefined", '{"$undefined": true}', "undefined", element(0x06, b"")),
    ("any symbol", '{"$symbol": "s"}', "any", element(0x0E, string_payload("s"))),
]


@pytest.mark.parametrize("text, kind, expected", [c[1:] for c in HAND_CASES],
                         ids=[c[0] for c in HAND_CASES])
def test_extended_json_types_without_python_values(text, kind, expected):
    assert write(column([text], pa.string(), {"bson.type": kind})) == expected


@pytest.mark.parametrize(
    "representation, subtype, data",
    [
        (UuidRepresentation.UNSPECIFIED, 4, UUID.bytes),
        (UuidRepresentation.STANDARD, 4, UUID.bytes),
        (UuidRepresentation.PYTHON_LEGACY, 3, UUID.bytes),
        (UuidRepresentation.JAVA_LEGACY, 3, UUID.bytes[7::-1] + UUID.bytes[:7:-1]),
        (UuidRepresentation.CSHARP_LEGACY, 3, UUID.bytes_le),
    ],
)
def test_uuid_columns_follow_the_representation(representation, subtype, data):
    options = CodecOptions(uuid_representation=representation)
    out = write(column([UUID.bytes], pa.uuid()), codec_options=options)
    assert out == bson.encode({"v": Binary(data, subtype)})
    # A binary column that bson_types names a UUID, as a DataFrame library leaves one.
    for type_ in (pa.binary(), pa.binary_view(), pa.binary(16)):
        named = write(column([UUID.bytes], type_), codec_options=options, bson_types={"v": "uuid"})
        assert named == out
    if representation != UuidRepresentation.UNSPECIFIED:
        assert out == bson.encode({"v": UUID}, codec_options=options)


def test_rows_keep_column_order_and_nulls():
    # Column order is kept, _id included: a table read from BSON has _id where the documents had it.
    table = pa.table(
        {
            "z": pa.array([1, None], pa.int32()),
            "_id": ["a", "b"],
            "n": pa.nulls(2),
            "s": pa.array([{"x": None}, None], pa.struct([("x", pa.int32())])),
            "l": [[None], None],
        }
    )

    def items(data):
        return [list(doc.items()) for doc in bson.decode_all(data)]

    assert items(write(table)) == [
        [("z", 1), ("_id", "a"), ("s", {}), ("l", [None])],
        [("_id", "b")],
    ]
    assert items(write(table, nulls="null")) == [
        [("z", 1), ("_id", "a"), ("n", None), ("s", {"x": None}), ("l", [None])],
        [("z", None), ("_id", "b"), ("n", None), ("s", None), ("l", None)],
    ]
    assert write(table.select(["_id", "z"])) == docs_bytes([{"_id": "a", "z": 1}, {"_id": "b"}])


def test_slices_batches_and_empty_input():
    table = pa.table({"a": list(range(10)), "s": [str(i) for i in range(10)]})
    sliced = table.slice(3, 4)
    expected = docs_bytes({"a": Int64(i), "s": str(i)} for i in range(3, 7))
    assert write(sliced) == expected
    assert write(sliced.combine_chunks().to_batches()[0]) == expected
    chunked = pa.Table.from_batches(table.to_batches(max_chunksize=3))
    assert write(chunked) == docs_bytes({"a": Int64(i), "s": str(i)} for i in range(10))
    assert write(pa.RecordBatchReader.from_batches(table.schema, table.to_batches(3))) == write(
        table
    )
    assert write(table.slice(0, 0)) == b""
    # A sliced struct column: its children are read at the parent's offset.
    nested = pa.table({"s": pa.array([{"x": i} for i in range(6)])}).slice(2, 2)
    assert write(nested) == docs_bytes([{"s": {"x": Int64(2)}}, {"s": {"x": Int64(3)}}])


def test_polars_duckdb_and_pandas_sources():
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame({"a": [1, None], "s": ["x", "y"], "n": [None, None]})
    expected = docs_bytes([{"a": Int64(1), "s": "x", "n": None}, {"a": None, "s": "y", "n": None}])
    assert write(frame, nulls="null") == expected
    duckdb = pytest.importorskip("duckdb")
    relation = duckdb.sql("select 1::INTEGER as a, 'x' as s union all select 2, 'y' order by a")
    assert write(relation) == docs_bytes([{"a": 1, "s": "x"}, {"a": 2, "s": "y"}])


def test_sinks(tmp_path):
    table = pa.table({"a": list(range(1000))})
    expected = write(table)
    path = tmp_path / "out.bson"
    assert write(table, path) is None
    assert path.read_bytes() == expected
    assert write(table, str(path)) is None and path.read_bytes() == expected
    stream = io.BytesIO()
    assert write(table, stream) is None
    assert stream.getvalue() == expected

    class Short(io.RawIOBase):
        """Writes at most three bytes a call, as a pipe near full may."""

        def __init__(self):
            self.data = bytearray()

        def writable(self):
            return True

        def write(self, b):
            self.data += bytes(b[:3])
            return min(3, len(b))

    short = Short()
    write(pa.table({"a": [1, 2]}), short)
    assert bytes(short.data) == write(pa.table({"a": [1, 2]}))


def test_large_output_reaches_the_sink_in_pieces():
    table = pa.table({"s": ["x" * 1000] * 20_000})
    pieces = []

    class Sink:
        def write(self, chunk):
            pieces.append(bytes(chunk))

    write(table, Sink())
    assert len(pieces) > 1
    assert b"".join(pieces) == write(table)


def test_non_blocking_raw_sink_is_an_error():
    class WouldBlock(io.RawIOBase):
        def writable(self):
            return True

        def write(self, b):
            return None

    with pytest.raises(BlockingIOError):
        write(pa.table({"a": [1]}), WouldBlock())


def test_sink_errors_pass_through_and_stop_the_write():
    class Failing:
        calls = 0

        def write(self, chunk):
            Failing.calls += 1
            raise OSError("disk full")

    with pytest.raises(OSError, match="disk full"):
        write(pa.table({"a": [1]}), Failing())
    assert Failing.calls == 1


ERROR_CASES = [
    ("uint64 beyond int64", column([2**63], pa.uint64()), OverflowError,
     "column 'v': 9223372036854775808 does not fit a BSON int64"),
    ("inexact decimal", column([decimal.Decimal(10**37 + 1)], pa.decimal128(38, 0)),
     InvalidDocument, "more digits than a Decimal128 holds"),
    ("decimal256 beyond 128 bits", column([decimal.Decimal(10**60)], pa.decimal256(70, 0)),
     InvalidDocument, "more digits than a Decimal128 holds"),
    ("time64", column([1], pa.time64("us")), InvalidDocument,
     "the Arrow type time64 has no BSON equivalent"),
    ("duration nested", column([{"d": 1}], pa.struct([("d", pa.duration("s"))])),
     InvalidDocument, "column 'v.d': the Arrow type duration has no BSON equivalent"),
    ("unknown marker", column([1], pa.int32(), {"bson.type": "int32"}), InvalidDocument,
     "the BSON type 'int32' cannot be written from the Arrow type int32"),
    ("objectId of the wrong size", column([b"x"], pa.binary(1), {"bson.type": "objectId"}),
     InvalidDocument, "'objectId' cannot be written"),
    ("bad subtype", column([b"x"], pa.binary(), {"bson.subtype": "256"}), InvalidDocument,
     "the binary subtype '256' is not a number from 0 to 255"),
    ("uuid subtype of the wrong size", column([b"abcd"], pa.large_binary(), {"bson.subtype": "4"}),
     InvalidDocument, "column 'v': binary subtype 4 must hold 16 bytes, not 4"),
    ("timestamp overflow", column([2**62], pa.timestamp("s")), OverflowError,
     "beyond the range of BSON datetimes"),
    ("vector with a null", column([[1.0, None]], pa.list_(pa.float32()), {"bson.type": "vector"}),
     InvalidDocument, "a vector with a null item"),
    ("map with integer keys", column([[(1, 1)]], pa.map_(pa.int32(), pa.int32())),
     InvalidDocument, "a map is written as a document only with string keys"),
    ("map key with NUL", column([[("a\x00", 1)]], pa.map_(pa.string(), pa.int32())),
     InvalidDocument, "Key names must not contain the NULL byte"),
    ("bad Extended JSON", column(["{"], pa.string(), {"bson.type": "regex"}), InvalidDocument,
     "column 'v': value 0 is not canonical Extended JSON of regex"),
    ("bad decimal text", column(["x"], pa.string(), {"bson.type": "decimal128"}),
     InvalidDocument, "value 0 is not a Decimal128"),
    ("column name with NUL", pa.table({"a\x00b": [1]}), InvalidDocument,
     "Key names must not contain the NULL byte"),
    ("column name with NUL in a reader", pa.RecordBatchReader.from_batches(
        pa.schema([("a\x00", pa.int32())]), []), InvalidDocument,
     "Key names must not contain the NULL byte"),
    ("not a table", pa.array([1, 2]), TypeError, "takes tabular data"),
    ("not Arrow", [{"a": 1}], TypeError, "takes Arrow data"),
]


@pytest.mark.parametrize("data, error, message", [c[1:] for c in ERROR_CASES],
                         ids=[c[0] for c in ERROR_CASES])
def test_errors(data, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace("*", r"\*")):
        write(data)


def test_invalid_utf8_in_a_string_column():
    offsets = pa.py_buffer(struct.pack("<3i", 0, 1, 3))
    array = pa.Array.from_buffers(pa.string(), 2, [None, offsets, pa.py_buffer(b"a\xc3\x28")])
    with pytest.raises(InvalidStringData, match="column 'v': value 1 is not valid UTF-8"):
        write(column(array))


def test_option_errors():
    table = pa.table({"a": [1]})
    with pytest.raises(ValueError, match="nulls must be 'omit' or 'null'"):
        write(table, nulls="none")
    with pytest.raises(TypeError, match="codec_options must be an instance of CodecOptions"):
        write(table, codec_options={})
    with pytest.raises(TypeError, match="sink must be a path or a binary file object"):
        write(table, 5)


# ---------------------------------------------------------------------------------------------
# Hostile producers: arrays whose parts disagree get a ValueError, never a crash.


def i32(*values):
    return struct.pack(f"<{len(values)}i", *values)


def field(format_, name="v", children=(), dictionary=None, metadata=None):
    return (format_, name, metadata, list(children), dictionary)


def arr(length, buffers, children=(), null_count=0, offset=0, dictionary=None):
    return (length, null_count, offset, list(buffers), list(children), dictionary)


def raw(fields, arrays, length):
    """A record batch from raw parts, as a producer that checks nothing would hand it over."""
    schema = ("+s", None, None, list(fields), None)
    return Capsules(*hook("_arrow_test_capsules")(schema, arr(length, [None], arrays)))


INT_ITEM = field("i", "item")
ONE_INT = arr(1, [None, i32(1)])
VIEW_BUFFER = b"0123456789abcdef"


def view(size, index, offset, prefix=b"0123"):
    return struct.pack("<i4sii", size, prefix, index, offset)


HOSTILE = [
    ("list offsets past the child",
     [field("+l", children=[INT_ITEM])], [arr(1, [None, i32(0, 5)], [ONE_INT])], 1),
    ("decreasing string offsets", [field("u")], [arr(2, [None, i32(0, 3, 1), b"abc"])], 2),
    ("negative first offset",
     [field("+l", children=[INT_ITEM])], [arr(1, [None, i32(-1, 0)], [ONE_INT])], 1),
    ("column shorter than the batch", [field("i")], [ONE_INT], 3),
    ("struct child too short",
     [field("+s", children=[field("i", "x")])], [arr(3, [None], [ONE_INT])], 3),
    ("dictionary index out of range", [field("i", dictionary=field("u", None))],
     [arr(1, [None, i32(7)], dictionary=arr(1, [None, i32(0, 1), b"a"]))], 1),
    ("list view past the child", [field("+vl", children=[INT_ITEM])],
     [arr(1, [None, i32(0), i32(4)], [ONE_INT])], 1),
    ("fixed size list child too short", [field("+w:3", children=[INT_ITEM])],
     [arr(2, [None], [ONE_INT])], 2),
    ("negative length", [field("i")], [arr(-1, [None, i32(1)])], 0),
    ("negative offset", [field("i")], [arr(1, [None, i32(1)], offset=-1)], 1),
    ("too few buffers", [field("i")], [arr(1, [None])], 1),
    ("too many buffers", [field("i")], [arr(1, [None, i32(1), None])], 1),
    ("missing child array", [field("+s", children=[field("i", "x")])], [arr(1, [None])], 1),
    ("extra column", [field("i")], [ONE_INT, ONE_INT], 1),
    ("missing dictionary", [field("i", dictionary=field("u", None))], [ONE_INT], 1),
    ("unexpected dictionary", [field("i")],
     [arr(1, [None, i32(0)], dictionary=arr(1, [None, i32(0, 1), b"a"]))], 1),
    ("view in a buffer that is not there", [field("vu")],
     [arr(1, [None, view(13, 1, 0), VIEW_BUFFER, struct.pack("<q", 16)])], 1),
    ("view past its buffer", [field("vz")],
     [arr(1, [None, view(13, 0, 4), VIEW_BUFFER, struct.pack("<q", 16)])], 1),
    ("view of negative size", [field("vu")],
     [arr(1, [None, view(-20, 0, 0), VIEW_BUFFER, struct.pack("<q", 16)])], 1),
    ("view without its sizes", [field("vu")], [arr(1, [None, view(13, 0, 0)])], 1),
    ("invalid format", [field("Q")], [ONE_INT], 1),
    ("large list view whose end overflows", [field("+vL", children=[INT_ITEM])],
     [arr(1, [None, struct.pack("<q", 2**63 - 1), struct.pack("<q", 1)], [ONE_INT])], 1),
]


@pytest.mark.parametrize("fields, arrays, length", [c[1:] for c in HOSTILE],
                         ids=[c[0] for c in HOSTILE])
def test_hostile_arrays_are_refused(fields, arrays, length):
    with pytest.raises(ValueError, match="invalid Arrow"):
        write(raw(fields, arrays, length))


def test_what_a_hostile_array_may_legally_say():
    # A valid view into the variadic buffer.
    data = raw([field("vu")], [arr(1, [None, view(13, 0, 3, b"3456"), VIEW_BUFFER,
                                          struct.pack("<q", 16)])], 1)
    assert write(data) == bson.encode({"v": "3456789abcdef"})
    # Polars' null column: one absent buffer where Arrow has none.
    assert write(raw([field("n")], [arr(2, [None], null_count=2)], 2), nulls="null") == docs_bytes(
        [{"v": None}, {"v": None}]
    )
    # A null count that says 0 while the bitmap has nulls: the bitmap decides.
    lying = raw([field("i")], [arr(2, [b"\x01", i32(5, 6)], null_count=0)], 2)
    assert write(lying) == docs_bytes([{"v": 5}, {}])


class Capsules:
    """Arrow data that hands out the capsules of another object, for producers that lie."""

    def __init__(self, schema, array):
        self.pair = (schema, array)

    def __arrow_c_array__(self, requested_schema=None):
        return self.pair


def test_a_capsule_is_consumed_once():
    batch = pa.record_batch({"a": [1]})
    pair = batch.__arrow_c_array__()
    assert write(Capsules(*pair)) == bson.encode({"a": Int64(1)})
    with pytest.raises(ValueError, match="already been consumed"):
        write(Capsules(*pair))
    stream = pa.table({"a": [1]}).__arrow_c_stream__()

    class Stream:
        def __arrow_c_stream__(self, requested_schema=None):
            return stream

    assert write(Stream()) == bson.encode({"a": Int64(1)})
    with pytest.raises(ValueError, match="already been consumed"):
        write(Stream())


@pytest.mark.parametrize(
    "method, returned, message",
    [
        ("__arrow_c_stream__", 5, "__arrow_c_stream__ must return a capsule, not int"),
        ("__arrow_c_array__", (1, 2), "must return a (schema, array) pair of capsules"),
        ("__arrow_c_array__", None, "must return a (schema, array) pair of capsules"),
    ],
)
def test_producers_that_return_no_capsules(method, returned, message):
    producer = type("Producer", (), {method: lambda self, requested_schema=None: returned})()
    with pytest.raises(TypeError, match=re.escape(message)):
        write(producer)


def test_capsules_of_the_wrong_kind():
    schema, array = pa.record_batch({"a": [1]}).__arrow_c_array__()
    with pytest.raises(ValueError, match="incorrect name"):
        write(Capsules(array, schema))


def test_a_failing_stream_is_a_value_error():
    def batches():
        yield pa.record_batch({"a": [1]})
        raise RuntimeError("producer broke")

    reader = pa.RecordBatchReader.from_batches(pa.schema([("a", pa.int64())]), batches())
    with pytest.raises(ValueError, match="the Arrow stream failed: .*producer broke"):
        write(reader)


def test_threads_write_the_same_table():
    table = pa.table({"a": list(range(5000)), "s": [f"s{i}" for i in range(5000)]})
    expected = write(table)
    results = []

    def run():
        for _ in range(5):
            results.append(write(table) == expected)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [True] * 20


def test_small_thread_stack_and_deep_nesting():
    def nest(levels):
        type_, value = pa.int32(), 1
        for _ in range(levels):
            type_, value = pa.struct([("x", type_)]), {"x": value}
        return column([value], type_), value

    table, value = nest(99)
    too_deep, _ = nest(101)

    def run():
        try:
            write(too_deep)
        except ValueError as error:
            return write(table), str(error)

    # Sanitizer frames are several times the product's: there, a large stack.
    out, refused = in_thread(run, stack_size=LARGE_STACK if SANITIZED else 256 * 1024)
    assert out == bson.encode({"v": value})
    assert refused == "Arrow schema nested too deeply to write as BSON"


def test_a_null_children_pointer_is_named():
    two_children_no_pointer = (1, 0, 0, [None], 2, None)
    data = raw([field("+s", children=[field("i", "x"), field("i", "y")])],
               [two_children_no_pointer], 1)
    with pytest.raises(ValueError, match="column 'v': invalid Arrow array: a null children "
                                         "pointer for its 2 children"):
        write(data)


def test_an_error_names_the_row_of_a_sliced_table():
    values = [decimal.Decimal(1)] * 5 + [decimal.Decimal(10**37 + 1)]
    table = pa.table({"d": pa.array(values, pa.decimal128(38, 0))})
    with pytest.raises(InvalidDocument, match="column 'd': value 2 has more digits"):
        write(table.slice(3, 3))


# ---------------------------------------------------------------------------------------------
# Field names with a NUL: the C interface cuts them there, so nested ones are refused in Python,
# where the library's schema shows them, before two keys can become one.


def nul_struct():
    return pa.struct([("a\x00b", pa.int32()), ("a\x00c", pa.int32())])


NUL_NAME_CASES = [
    ("struct", pa.array([{"a\x00b": 1, "a\x00c": 2}], nul_struct())),
    ("list of structs", pa.array([[{"a\x00b": 1, "a\x00c": 2}]], pa.list_(nul_struct()))),
    ("struct in a struct", pa.array([{"s": {"a\x00b": 1, "a\x00c": 2}}],
                                    pa.struct([("s", nul_struct())]))),
    ("map of structs", pa.array([[("k", {"a\x00b": 1, "a\x00c": 2})]],
                                pa.map_(pa.string(), nul_struct()))),
    ("dictionary of structs", pa.DictionaryArray.from_arrays(
        pa.array([0]), pa.array([{"a\x00b": 1, "a\x00c": 2}], nul_struct()))),
    ("large list view of structs", pa.array([[{"a\x00b": 1, "a\x00c": 2}]],
                                            pa.large_list_view(nul_struct()))),
]


@pytest.mark.parametrize("values", [c[1] for c in NUL_NAME_CASES], ids=[c[0] for c in NUL_NAME_CASES])
def test_nested_field_names_with_nul_are_refused(values):
    table = column(values)
    for data in (table, table.to_batches()[0], pa.RecordBatchReader.from_batches(
            table.schema, table.to_batches())):
        with pytest.raises(InvalidDocument, match="Key names must not contain the NULL byte"):
            write(data)


def test_nested_field_names_with_nul_from_polars_and_duckdb():
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame({"s": [{"a\x00b": 1, "a\x00c": 2}]})
    with pytest.raises(InvalidDocument, match="NULL byte"):
        write(frame)
    with pytest.raises(InvalidDocument, match="NULL byte"):
        write(pl.DataFrame({"l": [[{"x\x00": 1}]]}))
    duckdb = pytest.importorskip("duckdb")
    try:
        relation = duckdb.sql("select [{'a\x00b': 1}] as l")
    except duckdb.ParserException:
        return  # releases before 2.0 (the newest on 3.10) cannot spell such a name in SQL
    with pytest.raises(InvalidDocument, match="NULL byte"):
        write(relation)


def test_duplicate_field_names_without_nul_are_kept():
    # Legal Arrow: both keys are written, as the table has them.
    values = pa.StructArray.from_arrays([pa.array([1]), pa.array([2])], ["a", "a"])
    body = b"\x12a\x00" + struct.pack("<q", 1) + b"\x12a\x00" + struct.pack("<q", 2)
    inner = struct.pack("<i", len(body) + 5) + body + b"\x00"
    assert write(column(values)) == element(0x03, inner)


# ---------------------------------------------------------------------------------------------
# Paths as sinks: written under a temporary name and renamed into place, so that a refused table
# leaves the file as it was.


def test_a_refused_write_leaves_an_existing_file_untouched(tmp_path):
    path = tmp_path / "out.bson"
    path.write_bytes(b"keep me")
    path.chmod(0o640)
    refused = column([1], pa.time64("us"))
    for sink in (path, str(path)):
        with pytest.raises(InvalidDocument, match="time64"):
            write(refused, sink)
        assert path.read_bytes() == b"keep me"
    # A failure in the middle of the rows, after bytes were written, too.
    with pytest.raises(OverflowError):
        write(pa.table({"a": pa.array([1] * 300_000 + [2**63], pa.uint64())}), path)
    assert path.read_bytes() == b"keep me"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.bson"]  # no temporary file
    new = tmp_path / "new.bson"
    with pytest.raises(InvalidDocument):
        write(refused, new)
    assert not new.exists()
    # A write that succeeds replaces the file, keeping its mode.
    write(pa.table({"a": [1]}), path)
    assert path.read_bytes() == bson.encode({"a": Int64(1)})
    assert path.stat().st_mode & 0o777 == 0o640


def test_a_path_through_a_symlink_replaces_its_target(tmp_path):
    target = tmp_path / "target.bson"
    target.write_bytes(b"old")
    link = tmp_path / "link.bson"
    link.symlink_to(target)
    write(pa.table({"a": [1]}), link)
    assert link.is_symlink()
    assert target.read_bytes() == bson.encode({"a": Int64(1)})


def test_a_path_in_a_missing_folder_is_the_open_error(tmp_path):
    with pytest.raises(FileNotFoundError) as error:
        write(pa.table({"a": [1]}), tmp_path / "none" / "out.bson")
    assert error.value.filename == str(tmp_path / "none" / "out.bson")


# ---------------------------------------------------------------------------------------------
# Binary payloads written as vectors (subtype 9) follow the rules of Binary.from_vector.

VECTOR_META = {"bson.type": "vector", "bson.vector_dtype": "packed_bit"}

BAD_VECTORS = [
    ("padding 9", bytes([0x10, 9, 0xFF]), "padding must be 0 to 7 for PACKED_BIT vectors, not 9"),
    ("float32 dtype", bytes([0x27, 0]) + struct.pack("<f", 1.0),
     "of the column's dtype: its dtype byte is 0x27, not 0x10"),
    ("empty payload", b"", "a vector payload needs at least 2 bytes"),
    ("unknown dtype", bytes([0x05, 0]), "unknown vector dtype 5"),
    ("bits under the padding", bytes([0x10, 3, 0xFF]),
     "the 3 ignored bits of the last byte of a PACKED_BIT vector must be zero"),
    ("padding without data", bytes([0x10, 1]), "a non-zero padding needs at least one byte"),
]


@pytest.mark.parametrize("payload, message", [c[1:] for c in BAD_VECTORS],
                         ids=[c[0] for c in BAD_VECTORS])
@pytest.mark.parametrize("type_", [pa.binary(), pa.large_binary(), pa.binary_view()])
def test_binary_vector_payloads_follow_the_vector_rules(type_, payload, message):
    table = column([bytes(PACKED), payload], type_, VECTOR_META)
    with pytest.raises(ValueError, match=rf"column 'v': value 1 is not a vector\b.*{re.escape(message)}"):
        write(table)
    # The same rules as from_vector and as_vector.
    if "dtype byte" not in message:
        with pytest.raises(ValueError, match=re.escape(message)):
            Binary(payload, 9).as_vector()


def test_binary_vector_payloads_of_any_dtype_without_a_dtype_named():
    float_vector = Binary.from_vector([1.5], BinaryVectorDtype.FLOAT32)
    table = column([bytes(float_vector), bytes(PACKED)], pa.binary(), {"bson.type": "vector"})
    assert write(table) == docs_bytes([{"v": float_vector}, {"v": PACKED}])
    with pytest.raises(InvalidDocument, match="the vector dtype 'bits' is not"):
        write(column([bytes(PACKED)], pa.binary(),
                     {"bson.type": "vector", "bson.vector_dtype": "bits"}))


# ---------------------------------------------------------------------------------------------
# bson_types: the BSON type of a column by its path, in place of field metadata that was lost.


def test_bson_types_bring_back_what_a_polars_frame_lost():
    pl = pytest.importorskip("polars")
    from bson.arrow import read_table

    original = docs_bytes([
        {"_id": OID, "total": Decimal128("12.50"),
         "order": {"placed": Timestamp(5, 1), "tax": Decimal128("-0.10"),
                   "digest": Binary(b"\x01" * 16, 5), "mine": Binary(b"x", 128)},
         "lines": [{"price": Decimal128("1E+3")}], "key": Binary(UUID.bytes, 4)},
        {"_id": ObjectId("65a1b2c3d4e5f60718293a4c"), "total": Decimal128("NaN"),
         "order": {"placed": Timestamp(6, 2), "tax": Decimal128("0"),
                   "digest": Binary(b"\x02" * 16, 5), "mine": Binary(b"", 128)},
         "lines": [], "key": Binary(uuid.UUID(int=1).bytes, 4)},
    ])
    frame = pl.from_arrow(read_table(original))
    assert write(frame) != original  # _id as bytes, the decimals as text, binaries of subtype 0
    types = {"_id": "objectId", "total": "decimal128", "order.placed": "timestamp",
             "order.tax": "decimal128", "lines[].price": "decimal128", "key": "uuid",
             "order.digest": "binary:5", "order.mine": "binary:128"}
    assert write(frame, bson_types=types) == original


BSON_TYPE_CASES = [
    ("objectId on fixed_size_binary(12)", [OID.binary], pa.binary(12), "objectId", OID),
    ("objectId on binary", [OID.binary], pa.binary(), "objectId", OID),
    ("objectId on binary_view", [OID.binary], pa.binary_view(), "objectId", OID),
    ("decimal128 on string_view", ["1.5"], pa.string_view(), "decimal128", Decimal128("1.5")),
    ("javascript", ['{"$code": "f()"}'], pa.string(), "javascript", Code("f()")),
    ("vector", [[1.5]], pa.list_(pa.float32()), "vector",
     Binary.from_vector([1.5], BinaryVectorDtype.FLOAT32)),
    ("any on a dictionary", pa.array(['{"$numberLong": "7"}']).dictionary_encode(), None, "any",
     Int64(7)),
    ("uuid on an arrow.uuid column", [UUID.bytes], pa.uuid(), "uuid", Binary(UUID.bytes, 4)),
    ("binary:5", [b"\x01" * 16], pa.binary(), "binary:5", Binary(b"\x01" * 16, 5)),
    ("binary:128 on large_binary", [b"x"], pa.large_binary(), "binary:128", Binary(b"x", 128)),
    ("binary:255 on fixed_size_binary", [b"xy"], pa.binary(2), "binary:255", Binary(b"xy", 255)),
    ("binary:0", [b"x"], pa.binary_view(), "binary:0", b"x"),
    ("binary:2, old binary", [b"xy"], pa.binary(), "binary:2", Binary(b"xy", 2)),
    ("binary:4 keeps the bytes", [UUID.bytes], pa.binary(), "binary:4", Binary(UUID.bytes, 4)),
]


@pytest.mark.parametrize("values, type_, name, expected", [c[1:] for c in BSON_TYPE_CASES],
                         ids=[c[0] for c in BSON_TYPE_CASES])
def test_bson_types_on_columns_without_metadata(values, type_, name, expected):
    assert write(column(values, type_), bson_types={"v": name}) == bson.encode({"v": expected})


def test_bson_types_name_a_column_named_by_the_empty_string():
    # A name Arrow and BSON allow: "" is that column, not the row; its fields are ".x".
    table = pa.table({"": [OID.binary], "x": [{"x": OID.binary, "": OID.binary}]})
    types = {"": "objectId", "x.x": "objectId", "x.": "objectId"}
    assert write(table, bson_types=types) == bson.encode({"": OID, "x": {"x": OID, "": OID}})
    nested = pa.table({"": [{"x": OID.binary}], "x": [OID.binary]})
    assert write(nested, bson_types={".x": "objectId"}) == bson.encode(
        {"": {"x": OID}, "x": OID.binary})
    with pytest.raises(KeyError, match=re.escape("bson_types names no column ''")):
        write(column([1]), bson_types={"": "objectId"})


def test_bson_types_override_the_field_metadata():
    table = column(["1.5"], pa.string(), {"bson.type": "symbol"})
    assert write(table, bson_types={"v": "decimal128"}) == bson.encode({"v": Decimal128("1.5")})


@pytest.mark.parametrize(
    "table, types, error, message",
    [
        (column([1]), {"v": "int32"}, ValueError,
         "bson_types: 'int32' (for column 'v') is not a BSON type name"),
        (column([1]), {"w": "objectId"}, KeyError, "bson_types names no column 'w'"),
        (column([{"x": 1}], pa.struct([("x", pa.int32())])), {"v.y": "objectId"}, KeyError,
         "no column 'v.y'"),
        (column([1]), {"v": 5}, TypeError, "bson_types maps column paths to BSON type names"),
        (column([1]), [("v", "objectId")], TypeError, "bson_types must be a mapping"),
        # What the field metadata gets for the same mistake.
        (column([1], pa.int64()), {"v": "objectId"}, InvalidDocument,
         "column 'v': the BSON type 'objectId' cannot be written from the Arrow type int64"),
        (column([b"abc"], pa.binary()), {"v": "objectId"}, InvalidDocument,
         "column 'v': value 0 is not an ObjectId: 3 bytes, not 12"),
        (column([b"x"]), {"v": "binary:9"}, ValueError,
         "bson_types: 'binary:9' (for column 'v'): binary subtype 9 is a vector; name it 'vector'"),
        (column([b"x"]), {"v": "binary:256"}, ValueError, "'binary:256' (for column 'v') is not a"),
        (column([b"x"]), {"v": "binary:"}, ValueError, "'binary:' (for column 'v') is not a"),
        (column([b"x"]), {"v": "binary:-1"}, ValueError, "'binary:-1' (for column 'v') is not a"),
        (column([b"abc"], pa.binary()), {"v": "uuid"}, InvalidDocument,
         "column 'v': value 0 is not a UUID: 3 bytes, not 16"),
        (column([b"abc"], pa.binary(3)), {"v": "uuid"}, InvalidDocument,
         "column 'v': the BSON type 'uuid' cannot be written from the Arrow type fixed_size_binary"),
        (column(["x"]), {"v": "binary:5"}, InvalidDocument,
         "column 'v': the BSON type 'binary:5' cannot be written from the Arrow type string"),
        (column([b"abc"], pa.binary()), {"v": "binary:4"}, InvalidDocument,
         "column 'v': binary subtype 4 must hold 16 bytes, not 3"),
    ],
)
def test_bson_types_errors(table, types, error, message):
    with pytest.raises(error, match=re.escape(message)):
        write(table, bson_types=types)
    if error is InvalidDocument:
        field = table.schema.field(0).with_metadata({"bson.type": types["v"]})
        with pytest.raises(error, match=re.escape(message)):
            write(table.cast(pa.schema([field])))
