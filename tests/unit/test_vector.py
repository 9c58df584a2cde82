"""Binary vectors (binary subtype 9): a dtype byte, a padding byte, then the elements packed
little-endian. The payloads below are worked out by hand from that layout."""

import array
import math
import pickle
import struct
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given
from hypothesis import strategies as st

import bson
import bson.binary
from bson import Binary, BinaryVector, BinaryVectorDtype
from bson._quern import _vector_pack, _vector_unpack
from bson.json_util import CANONICAL_JSON_OPTIONS, dumps, loads
from support import PYTHON

try:
    import numpy
except ImportError:  # the numpy cases skip; everything else runs
    numpy = None

needs_numpy = pytest.mark.skipif(numpy is None, reason="numpy is not installed")

INT8 = BinaryVectorDtype.INT8
FLOAT32 = BinaryVectorDtype.FLOAT32
PACKED_BIT = BinaryVectorDtype.PACKED_BIT


class Index:
    """A number known only by __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def float32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


# (items, dtype, padding, payload hex)
PACKED = [
    pytest.param([], INT8, 0, "0300", id="int8-empty"),
    pytest.param([1, -1, 127, -128], INT8, 0, "030001ff7f80", id="int8-bounds"),
    pytest.param([True, False, Index(-2)], INT8, 0, "03000100fe", id="int8-bool-and-index"),
    pytest.param([0.0, 1.0, -2.5], FLOAT32, 0, "2700000000000000803f000020c0", id="float32"),
    pytest.param([1, Fraction(1, 2), Decimal("-2")], FLOAT32, 0, "27000000803f0000003f000000c0",
                 id="float32-other-numbers"),
    pytest.param([0.1], FLOAT32, 0, "2700cdcccc3d", id="float32-rounds"),
    # Halfway between 1 and the next binary32 goes to the even one, either way.
    pytest.param([1 + 2**-24, 1 + 3 * 2**-24], FLOAT32, 0, "27000000803f0200803f", id="ties-even"),
    pytest.param([3.4028234663852886e38, float.fromhex("0x1.fffffefffffffp+127")], FLOAT32, 0,
                 "2700ffff7f7fffff7f7f", id="float32-max"),
    pytest.param([math.inf, -math.inf, math.nan], FLOAT32, 0, "27000000807f000080ff0000c07f",
                 id="float32-specials"),
    pytest.param([1e-45, -0.0], FLOAT32, 0, "27000100000000000080", id="subnormal-and-minus-0"),
    pytest.param([], PACKED_BIT, 0, "1000", id="bits-empty"),
    pytest.param([0b10100000], PACKED_BIT, 5, "1005a0", id="bits-padded"),
    pytest.param([0, 255, 0b00010000], PACKED_BIT, 4, "100400ff10", id="bits-padded-3"),
    pytest.param([255, 128], PACKED_BIT, 7, "1007ff80", id="bits-padding-7"),
]


@pytest.mark.parametrize(("items", "dtype", "padding", "payload"), PACKED)
def test_packs_and_unpacks(items, dtype, padding, payload):
    for vector in (items, tuple(items), iter(items), BinaryVector(items, dtype, padding)):
        binary = Binary.from_vector(vector, dtype, padding)
        assert type(binary) is Binary and binary.subtype == 9
        assert binary.hex() == payload
    assert binary == Binary(bytes.fromhex(payload), 9)
    assert hash(binary) == hash(Binary(bytes.fromhex(payload), 9))
    back = binary.as_vector()
    assert (back.dtype, back.padding) == (dtype, padding) and type(back.dtype) is BinaryVectorDtype
    expected = [float32(x) for x in items] if dtype == FLOAT32 else [int(x) for x in items]
    assert repr(back.data) == repr(expected)
    # What comes out packs to the same bytes.
    assert Binary.from_vector(back) == binary


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        (([1], INT8, 1), ValueError, "padding must be 0 for INT8 vectors, not 1"),
        (([1.0], FLOAT32, 3), ValueError, "padding must be 0 for FLOAT32 vectors, not 3"),
        (([1], PACKED_BIT, 8), ValueError, "padding must be 0 to 7 for PACKED_BIT vectors, not 8"),
        (([1], PACKED_BIT, -1), ValueError, "padding must be 0 to 7 for PACKED_BIT vectors"),
        (([1], PACKED_BIT, 2**70), ValueError, "padding must be 0 to 7 for PACKED_BIT vectors"),
        (([], PACKED_BIT, 1), ValueError, "a non-zero padding needs at least one byte of data"),
        (([1], PACKED_BIT, 1), ValueError, "the 1 ignored bits of the last byte"),
        (([0, 0b1000], PACKED_BIT, 4), ValueError, "the 4 ignored bits of the last byte"),
        (([128], INT8, 0), ValueError, r"INT8 vector items must lie in -128\.\.127, not 128"),
        (([0, -129], INT8, 0), ValueError, r"lie in -128\.\.127, not -129 \(item 1\)"),
        (([2**70], INT8, 0), ValueError, f"not {2**70} "),
        (([Index(300)], INT8, 0), ValueError, "not 300"),
        (([256], PACKED_BIT, 0), ValueError, r"PACKED_BIT vector items must lie in 0\.\.255"),
        (([-1], PACKED_BIT, 0), ValueError, r"lie in 0\.\.255, not -1"),
        (([1, 1.0], INT8, 0), TypeError, r"INT8 vector items must be integers, not float \(item 1"),
        (([1.5], PACKED_BIT, 0), TypeError, "PACKED_BIT vector items must be integers, not float"),
        (([None], INT8, 0), TypeError, "must be integers, not NoneType"),
        ((["1"], FLOAT32, 0), TypeError, "FLOAT32 vector items must be real numbers, not str"),
        (([1e300], FLOAT32, 0), OverflowError, r"too large to pack as FLOAT32 \(item 0\)"),
        (([0, -1e39], FLOAT32, 0), OverflowError, r"\(item 1\)"),
        (([float.fromhex("0x1.ffffffp+127")], FLOAT32, 0), OverflowError, "too large"),
        (([2**1024], FLOAT32, 0), OverflowError, "int too large to convert to float"),
        ((5, INT8, 0), TypeError, "a vector must be a sequence of numbers, .* not int"),
        (([1], 5, 0), ValueError, "unknown vector dtype 5"),
        (([1], 2**70, 0), ValueError, "unknown vector dtype"),
        (([1], "INT8", 0), TypeError, "dtype must be a BinaryVectorDtype, not str"),
        (([1], None, 0), TypeError, "needs a dtype unless the vector is a BinaryVector"),
        (([1], PACKED_BIT, 1.0), TypeError, "padding must be an int, not float"),
        (([1], PACKED_BIT, True), TypeError, "padding must be an int, not bool"),
        ((BinaryVector([1], INT8), FLOAT32, 0), ValueError, "differs from the BinaryVector's"),
        ((BinaryVector([128], PACKED_BIT, 7), None, 3), ValueError, "differs from the"),
        ((BinaryVector([1], INT8, 2), None, 0), ValueError, "padding must be 0 for INT8"),
        ((array.array("d", [1]), FLOAT32, 0), TypeError,
         r"a FLOAT32 vector needs a buffer of 'f' items \(float32\), not of format 'd'"),
        ((array.array("b", [1]), PACKED_BIT, 0), TypeError, "needs a buffer of 'B' items"),
        ((b"\x01", INT8, 0), TypeError, "needs a buffer of 'b' items"),
        ((memoryview(b"\x00" * 8).cast("B", (2, 4)), PACKED_BIT, 0), ValueError,
         "a vector buffer must be one-dimensional, not 2-dimensional"),
    ],
)
def test_refuses_to_make(args, error, message):
    with pytest.raises(error, match=message):
        Binary.from_vector(*args)


@pytest.mark.parametrize("method", ["as_vector", "as_numpy"])
@pytest.mark.parametrize(
    ("payload", "subtype", "message"),
    [
        ("0300", 0, "vector is stored as binary subtype 9; this binary has subtype 0"),
        ("0300", 128, "this binary has subtype 128"),
        ("", 9, r"needs at least 2 bytes \(dtype and padding\), not 0"),
        ("03", 9, "not 1"),
        ("0500", 9, "unknown vector dtype 5"),
        ("0301", 9, "padding must be 0 for INT8 vectors, not 1"),
        ("270200000000", 9, "padding must be 0 for FLOAT32 vectors, not 2"),
        ("1008ff", 9, "padding must be 0 to 7 for PACKED_BIT vectors, not 8"),
        ("1001", 9, "a non-zero padding needs at least one byte of data"),
        ("1003ff", 9, "the 3 ignored bits of the last byte of a PACKED_BIT vector must be zero"),
        ("2700000000", 9, "FLOAT32 vector payload must be a whole number of 4-byte elements"),
    ],
)
def test_refuses_to_read(method, payload, subtype, message):
    if method == "as_numpy" and numpy is None:
        pytest.skip("numpy is not installed")
    binary = Binary(bytes.fromhex(payload), subtype)
    with pytest.raises(ValueError, match=message):
        getattr(binary, method)()


def test_binary_vector_value_class():
    vector = BinaryVector((1, 2), 3)
    assert vector.data == [1, 2] and vector.dtype is INT8 and vector.padding == 0
    assert vector == BinaryVector([1, 2], INT8, 0)
    assert vector != BinaryVector([1, 2], INT8, 1) and vector != BinaryVector([1, 2], PACKED_BIT)
    assert vector != [1, 2]
    assert repr(vector) == "BinaryVector([1, 2], BinaryVectorDtype.INT8, padding=0)"
    names = {"BinaryVector": BinaryVector, "BinaryVectorDtype": BinaryVectorDtype}
    assert eval(repr(vector), names) == vector
    with pytest.raises(TypeError):
        hash(vector)
    with pytest.raises(ValueError):
        BinaryVector([], 5)
    with pytest.raises(TypeError, match="dtype must be a BinaryVectorDtype"):
        BinaryVector([], "INT8")
    with pytest.raises(TypeError, match="padding must be an int"):
        BinaryVector([], INT8, 0.0)
    # The caller's list is not shared.
    items = [1]
    BinaryVector(items, INT8).data.append(2)
    assert items == [1]
    assert [int(d) for d in BinaryVectorDtype] == [0x03, 0x27, 0x10]
    assert bson.BinaryVector is BinaryVector and "BinaryVectorDtype" in bson.__all__


def test_made_binary_is_an_ordinary_binary():
    binary = Binary.from_vector([1.5, -2.0], FLOAT32)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        copied = pickle.loads(pickle.dumps(binary, protocol))
        assert copied == binary and copied.subtype == 9
    assert bytes(binary)[-1:] == b"\xc0" and {binary: 1}[Binary(bytes(binary), 9)] == 1


def test_subclass_gets_its_own_class():
    class Sub(Binary):
        pass

    made = Sub.from_vector([1, 2], INT8)
    assert type(made) is Sub and made.subtype == 9 and made == Binary(b"\x03\x00\x01\x02", 9)


def test_buffers_of_the_standard_library():
    assert Binary.from_vector(array.array("f", [1.0, 0.5]), FLOAT32).hex() == (
        "27000000803f0000003f"
    )
    assert Binary.from_vector(array.array("b", [-1, 2]), INT8).hex() == "0300ff02"
    assert Binary.from_vector(array.array("B", [0xF0]), PACKED_BIT, 4).hex() == "1004f0"
    assert Binary.from_vector(bytearray(b"\x80"), PACKED_BIT, 7).hex() == "100780"
    # Every byte order the format letters name, and a strided view.
    little = memoryview(struct.pack("<2f", 1.0, 2.0)).cast("B").cast("f")
    assert Binary.from_vector(little, FLOAT32).hex() == "27000000803f00000040"
    assert Binary.from_vector(memoryview(array.array("b", [1, 2, 3, 4]))[::2], INT8).hex() == (
        "03000103"
    )
    with pytest.raises(ValueError, match="ignored bits"):
        Binary.from_vector(array.array("B", [0xFF]), PACKED_BIT, 1)


@needs_numpy
def test_numpy_arrays_in_one_copy():
    values = [0.25, -1.0, 3.5, 1e-3]
    expected = Binary.from_vector(values, FLOAT32)
    for array_ in (
        numpy.array(values, dtype=numpy.float32),
        numpy.array(values, dtype=">f4"),
        numpy.repeat(numpy.array(values, dtype=numpy.float32), 2)[::2],
        numpy.array([], dtype=numpy.float32),
    ):
        made = Binary.from_vector(array_, FLOAT32)
        assert made == (expected if len(array_) else Binary(b"\x27\x00", 9))
    bits = numpy.packbits(numpy.array([1, 0, 1, 1, 0, 0, 0, 0, 1], dtype=bool))
    assert Binary.from_vector(bits, PACKED_BIT, 7).hex() == "1007b080"
    assert Binary.from_vector(numpy.array([-3, 4], dtype=numpy.int8), INT8).hex() == "0300fd04"
    with pytest.raises(TypeError, match="not of format 'd'"):
        Binary.from_vector(numpy.array(values), FLOAT32)
    with pytest.raises(TypeError, match="not of format 'B'"):
        Binary.from_vector(numpy.array([1], dtype=numpy.uint8), INT8)
    with pytest.raises(ValueError, match="not 2-dimensional"):
        Binary.from_vector(numpy.zeros((2, 2), dtype=numpy.float32), FLOAT32)
    with pytest.raises(ValueError, match="not 0-dimensional"):
        Binary.from_vector(numpy.array(1.0, dtype=numpy.float32), FLOAT32)


@needs_numpy
@pytest.mark.parametrize(
    ("binary", "dtype", "expected"),
    [
        (Binary.from_vector([1.5, -2.0], FLOAT32), "float32", [1.5, -2.0]),
        (Binary.from_vector([-128, 7], INT8), "int8", [-128, 7]),
        (Binary.from_vector([0xF0], PACKED_BIT, 4), "uint8", [0xF0]),
        (Binary(b"\x27\x00", 9), "float32", []),
    ],
)
def test_as_numpy_is_a_read_only_view_of_the_binary(binary, dtype, expected):
    view = binary.as_numpy()
    assert view.dtype == numpy.dtype(dtype) and view.dtype.byteorder in "=<|"
    assert view.tolist() == expected and not view.flags.writeable
    if expected:
        # The binary's own bytes, two past the header: no copy.
        whole = numpy.frombuffer(binary, numpy.uint8)
        assert view.ctypes.data == whole.ctypes.data + 2
        with pytest.raises(ValueError, match="read-only"):
            view[0] = 0
    del binary
    assert view.tolist() == expected  # the view keeps the bytes alive


def test_as_numpy_without_numpy_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    monkeypatch.setattr(bson.binary, "_numpy_views", None)
    with pytest.raises(ImportError, match=r"pip install numpy .*bson\[numpy\]"):
        Binary.from_vector([1], INT8).as_numpy()


def test_encoding_json_and_back_keep_the_bytes():
    binary = Binary.from_vector([0.5, 2.0], FLOAT32)
    encoded = bson.encode({"v": binary})
    assert encoded[7:11] == struct.pack("<i", 10) and encoded[11] == 9
    assert encoded[12:22] == bytes(binary)
    decoded = bson.decode(encoded)["v"]
    assert decoded == binary and decoded.as_vector() == BinaryVector([0.5, 2.0], FLOAT32)
    for options in (CANONICAL_JSON_OPTIONS, None):
        text = dumps({"v": binary}, *(options,) if options else ())
        assert '"subType": "09"' in text
        again = loads(text)["v"]
        assert again == binary and bson.encode({"v": again}) == encoded


def test_command_line_round_trip(tmp_path):
    data = bson.encode({"v": Binary.from_vector([1, 0b10000000], PACKED_BIT, 7)})
    path = tmp_path / "v.bson"
    path.write_bytes(data)
    run = [*PYTHON, "-m", "bson"]
    dumped = subprocess.run([*run, "dump", "--canonical", path], capture_output=True, timeout=60)
    assert dumped.returncode == 0 and b'"subType": "09"' in dumped.stdout
    loaded = subprocess.run([*run, "load"], input=dumped.stdout, capture_output=True, timeout=60)
    assert loaded.stdout == data


def _finite32(x):
    return abs(x) < 3.4e38


@given(
    st.one_of(
        st.tuples(st.just(INT8), st.lists(st.integers(-128, 127), max_size=40), st.just(0)),
        st.tuples(
            st.just(FLOAT32),
            st.lists(st.floats(allow_nan=False).filter(_finite32), max_size=40),
            st.just(0),
        ),
        st.tuples(st.just(PACKED_BIT), st.lists(st.integers(0, 255), min_size=1, max_size=40),
                  st.integers(0, 7)),
    )
)
def test_random_vectors_round_trip(case):
    dtype, items, padding = case
    if dtype == PACKED_BIT:
        items[-1] &= 0xFF << padding & 0xFF  # the ignored bits are zero
    binary = bson.decode(bson.encode({"v": Binary.from_vector(items, dtype, padding)}))["v"]
    expected = [float32(x) for x in items] if dtype == FLOAT32 else items
    assert binary.as_vector() == BinaryVector(expected, dtype, padding)
    if dtype == FLOAT32:
        assert bytes(binary)[2:] == struct.pack(f"<{len(items)}f", *items)


# --- hostile input ------------------------------------------------------------------------------


class Clears:
    """A number whose conversion empties the list being packed."""

    def __init__(self, victim):
        self.victim = victim

    def __float__(self):
        self.victim.clear()
        return 1.0

    def __index__(self):
        self.victim.clear()
        return 1


@pytest.mark.parametrize("dtype", [FLOAT32, INT8])
def test_list_changed_under_the_packing_is_refused(dtype):
    items = [1, 2, 3]
    items.insert(1, Clears(items))
    with pytest.raises(RuntimeError, match="the vector changed size while it was packed"):
        Binary.from_vector(items, dtype)

    class Grows:
        def __index__(self):
            grows.extend([1] * 100)  # reallocates the list's items
            return 1

    grows = [1, Grows(), 1]
    with pytest.raises(RuntimeError, match="changed size"):
        Binary.from_vector(grows, INT8)


def test_item_dropped_by_its_own_conversion_and_finalized():
    class Drops:
        def __init__(self, victim):
            self.victim = victim

        def __float__(self):
            self.victim[1] = 0.0  # the list lets go of this item; only the packer holds it
            return 1.0

        def __del__(self):
            self.victim.clear()

    items = [1.0, None, 2.0, 3.0]
    items[1] = Drops(items)
    with pytest.raises(RuntimeError, match="changed size"):
        Binary.from_vector(items, FLOAT32)
    assert items == []


def test_conversion_errors_pass_through():
    class Fails:
        def __float__(self):
            raise ZeroDivisionError("from __float__")

        def __index__(self):
            raise KeyError("from __index__")

    with pytest.raises(ZeroDivisionError, match="from __float__"):
        Binary.from_vector([1.0, Fails()], FLOAT32)
    with pytest.raises(KeyError, match="from __index__"):
        Binary.from_vector([Fails()], PACKED_BIT)

    def broken():
        yield 1
        raise TypeError("from the generator")

    with pytest.raises(TypeError, match="from the generator"):
        Binary.from_vector(broken(), INT8)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (([1], 3, 0, int), "cls must be bytes or a subclass of it"),
        (([1], 3, 0, "bytes"), "cls must be bytes"),
        (([1], 3, 0), "takes 4 arguments"),
    ],
)
def test_native_pack_refuses_bad_arguments(args, message):
    with pytest.raises(TypeError, match=message):
        _vector_pack(*args)


def test_native_unpack_reads_any_buffer():
    assert _vector_unpack(bytearray(b"\x03\x00\xff")) == (3, 0, [-1])
    assert _vector_unpack(memoryview(b"\x10\x01\x02")) == (16, 1, [2])
    with pytest.raises(TypeError):
        _vector_unpack(None)
