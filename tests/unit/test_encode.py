"""Encoding documents of built-in values: exact bytes, key rules, the _id rule and refusals."""

import collections
import datetime
import decimal
import enum
import struct
import types
from collections.abc import Mapping

import pytest

import bson
import bson._quern as quern
from bson.errors import InvalidBSON, InvalidDocument
from bson.raw_bson import RawBSONDocument

from support.bsonbytes import plain_element
from support.encode import Marked, encode, encode_value, frame, h, opts


class FloatSub(float):
    pass


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class Colour(enum.IntEnum):
    RED = 7


Point = collections.namedtuple("Point", "x y")

# A NaN with a payload: its bits must come through untouched.
PAYLOAD_NAN = struct.unpack("<d", h("efbeadde0000f87f"))[0]

# (value, the element {"v": value} is written as); key "v" is 76 00.
SCALARS = [
    pytest.param(True, "08 7600 01", id="true"),
    pytest.param(False, "08 7600 00", id="false"),
    pytest.param(None, "0a 7600", id="none"),
    pytest.param(0, "10 7600 00000000", id="int-0"),
    pytest.param(-1, "10 7600 ffffffff", id="int-minus-1"),
    pytest.param(2**30, "10 7600 00000040", id="int-2^30"),
    pytest.param(-(2**30) - 1, "10 7600 ffffffbf", id="int-minus-2^30-1"),
    pytest.param(2147483647, "10 7600 ffffff7f", id="int32-max"),
    pytest.param(-2147483648, "10 7600 00000080", id="int32-min"),
    pytest.param(2147483648, "12 7600 0000008000000000", id="int32-max-plus-1"),
    pytest.param(-2147483649, "12 7600 ffffff7fffffffff", id="int32-min-minus-1"),
    pytest.param(2**60 - 1, "12 7600 ffffffffffffff0f", id="int-2^60-1"),
    pytest.param(-(2**60) + 1, "12 7600 01000000000000f0", id="int-minus-2^60-1"),
    pytest.param(2**60, "12 7600 0000000000000010", id="int-2^60"),
    pytest.param(2**63 - 1, "12 7600 ffffffffffffff7f", id="int64-max"),
    pytest.param(-(2**63), "12 7600 0000000000000080", id="int64-min"),
    pytest.param(Colour.RED, "10 7600 07000000", id="int-enum"),
    pytest.param(1.5, "01 7600 000000000000f83f", id="float"),
    pytest.param(-0.0, "01 7600 0000000000000080", id="minus-zero"),
    pytest.param(float("inf"), "01 7600 000000000000f07f", id="inf"),
    pytest.param(float("-inf"), "01 7600 000000000000f0ff", id="minus-inf"),
    pytest.param(float("nan"), "01 7600 000000000000f87f", id="nan"),
    pytest.param(PAYLOAD_NAN, "01 7600 efbeadde0000f87f", id="nan-payload"),
    pytest.param(FloatSub(2.0), "01 7600 0000000000000040", id="float-subclass"),
    pytest.param("", "02 7600 01000000 00", id="empty-str"),
    pytest.param("a", "02 7600 02000000 61 00", id="str"),
    pytest.param("a\x00b", "02 7600 04000000 610062 00", id="str-with-nul"),
    pytest.param("\u00e9", "02 7600 03000000 c3a9 00", id="str-2-byte"),
    pytest.param("\u20ac", "02 7600 04000000 e282ac 00", id="str-3-byte"),
    pytest.param("\U0001f600", "02 7600 05000000 f09f9880 00", id="str-4-byte"),
    pytest.param(StrSub("x"), "02 7600 02000000 78 00", id="str-subclass"),
    pytest.param(b"", "05 7600 00000000 00", id="empty-bytes"),
    pytest.param(b"abc", "05 7600 03000000 00 616263", id="bytes"),
    pytest.param(BytesSub(b"ab"), "05 7600 02000000 00 6162", id="bytes-subclass"),
    pytest.param({}, "03 7600 05000000 00", id="empty-dict"),
    pytest.param({"a": 1}, "03 7600 0c000000 10 6100 01000000 00", id="dict"),
    pytest.param([], "04 7600 05000000 00", id="empty-list"),
    pytest.param((), "04 7600 05000000 00", id="empty-tuple"),
    pytest.param(
        [1, "a"], "04 7600 15000000 10 3000 01000000 02 3100 02000000 6100 00", id="list"
    ),
    pytest.param(
        (1, "a"), "04 7600 15000000 10 3000 01000000 02 3100 02000000 6100 00", id="tuple"
    ),
    pytest.param(
        Point(1, 2), "04 7600 13000000 10 3000 01000000 10 3100 02000000 00", id="namedtuple"
    ),
    pytest.param(
        [[None]], "04 7600 10000000 04 3000 08000000 0a 3000 00 00", id="nested-list"
    ),
]


@pytest.mark.parametrize("value, element", SCALARS)
def test_value_bytes(value, element):
    assert encode_value(value) == frame(element)


@pytest.mark.parametrize("value, element", SCALARS)
def test_public_encode_gives_the_same_bytes(value, element):
    assert bson.encode({"v": value}) == frame(element)


def test_empty_document():
    assert encode({}) == h("05000000 00")


def _text(n):
    # No two neighbouring bytes alike, so a byte written one place off shows.
    return "".join(chr(97 + i % 23) for i in range(n))


# Whole-document sizes on both sides of every capacity the output passes while it grows.
SIZES = [2**k + d for k in range(8, 22) for d in (-1, 0, 1)]


@pytest.mark.parametrize("size", SIZES, ids=str)
@pytest.mark.parametrize("part", ["value", "key"])
def test_documents_of_every_size_keep_every_byte(size, part):
    if part == "value":
        text = _text(size - 13)
        document = {"v": text}
        element = b"\x02v\x00" + struct.pack("<i", len(text) + 1) + text.encode() + b"\x00"
    else:
        key = _text(size - 7)
        document = {key: None}
        element = b"\x0a" + key.encode() + b"\x00"
    result = encode(document)
    assert len(result) == size
    assert result == frame(element)




# Texts of every length around the widths their copies switch at, ASCII and not (the latter
# once before and then after their UTF-8 is cached), among ints of every width, floats, bools
# and None.
PLAIN_RUN = (
    [_text(n) for n in range(131)]
    + ["\u00e9" * n for n in (1, 31, 32, 33, 63, 64, 65)]
    + [0, -1, 2**31 - 1, -(2**31), 2**31, 2**59, -(2**62), 1.5, True, False, None]
)


@pytest.mark.parametrize("container", ["array", "document"])
def test_runs_of_plain_values_keep_every_byte_where_the_output_grows(container):
    names = [str(i) if container == "array" else f"k{i}" for i in range(len(PLAIN_RUN))]
    run = b"".join(plain_element(name, value) for name, value in zip(names, PLAIN_RUN))
    if container == "array":
        run = b"\x04v\x00" + frame(run)
    # A leading text that puts the run at every few bytes across the first growth of the
    # output, where the room left runs out in the middle of an element.
    for lead in [0, 1, 2, 3] + list(range(2**20 - len(run) - 64, 2**20 + 8, 61)):
        document = {"a": "x" * lead}
        if container == "array":
            document["v"] = list(PLAIN_RUN)
        else:
            document.update(zip(names, PLAIN_RUN))
        assert encode(document) == frame(plain_element("a", "x" * lead) + run), lead


@pytest.mark.parametrize("count", [11, 101, 1001, 100001])
def test_array_keys_are_decimal_indexes(count):
    expected = b"".join(b"\x0a" + str(i).encode() + b"\x00" for i in range(count))
    assert encode_value([None] * count) == frame(h("04 7600") + frame(expected))


class ListSub(list):
    def __iter__(self):
        return iter([9])

    def __getitem__(self, index):
        return 9

    def __len__(self):
        return 5


class DictSub(dict):
    def __iter__(self):
        return iter(["b", "a"])

    def keys(self):
        return ["b", "a"]

    def items(self):
        return [("b", 9), ("a", 9)]

    def __getitem__(self, key):
        return 9


class MissingId(dict):
    def __missing__(self, key):
        return 9


class OwnHash(str):
    def __hash__(self):
        return 7


class NeverEqual(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return False


class RaisesOnEq(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise RuntimeError("compared")


class PlainMapping(Mapping):
    def __init__(self, *pairs):
        self._pairs = dict(pairs)
        self.lookups = []

    def __getitem__(self, key):
        self.lookups.append(key)
        return self._pairs[key]

    def __iter__(self):
        return iter(self._pairs)

    def __len__(self):
        return len(self._pairs)


class FlakyId(PlainMapping):
    """Says its "_id" is missing the first time it is asked for it."""

    def __getitem__(self, key):
        if key == "_id" and "_id" not in self.lookups:
            self.lookups.append(key)
            raise KeyError(key)
        return super().__getitem__(key)


class Registered:
    """Not derived from Mapping but registered with it."""

    def __init__(self, pairs):
        self._pairs = pairs

    def __getitem__(self, key):
        return self._pairs[key]

    def __iter__(self):
        return iter(self._pairs)

    def __len__(self):
        return len(self._pairs)


Mapping.register(Registered)


@pytest.mark.parametrize(
    "value, element",
    [
        pytest.param(
            ListSub([1]), "04 7600 0c000000 10 3000 01000000 00", id="list-subclass-storage"
        ),
        pytest.param(
            DictSub(a=1, b=2),
            "03 7600 13000000 10 6100 01000000 10 6200 02000000 00",
            id="dict-subclass-storage",
        ),
        pytest.param(
            collections.OrderedDict([("b", 1), ("a", 2)]),
            "03 7600 13000000 10 6200 01000000 10 6100 02000000 00",
            id="ordered-dict",
        ),
        pytest.param(
            PlainMapping(("a", 1)), "03 7600 0c000000 10 6100 01000000 00", id="mapping"
        ),
        pytest.param(
            types.MappingProxyType({"a": 1}),
            "03 7600 0c000000 10 6100 01000000 00",
            id="mappingproxy",
        ),
        pytest.param(
            Registered({"a": 1}), "03 7600 0c000000 10 6100 01000000 00", id="registered"
        ),
    ],
)
def test_containers_use_their_storage_or_mapping_protocol(value, element):
    assert encode_value(value) == frame(element)


class TestIdFirst:
    def test_top_level_id_is_written_first_once(self):
        assert encode({"a": 1, "_id": 2}) == frame("10 5f696400 02000000 10 6100 01000000")

    def test_not_top_level_keeps_order(self):
        assert encode({"a": 1, "_id": 2}, top_level=0) == frame(
            "10 6100 01000000 10 5f696400 02000000"
        )

    def test_three_arguments_mean_top_level(self):
        assert encode({"a": 1, "_id": 2}) == encode({"a": 1, "_id": 2}, top_level=1)

    def test_embedded_documents_keep_order(self):
        inner = "15000000 10 6100 01000000 10 5f696400 02000000 00"
        assert encode({"x": {"a": 1, "_id": 2}}) == frame("03 7800 " + inner)

    def test_no_id_no_element(self):
        assert encode({"a": 1}) == frame("10 6100 01000000")

    def test_dict_subclass_id_comes_from_storage(self):
        assert encode(DictSub(_id=1)) == frame("10 5f696400 01000000")
        assert encode(MissingId(a=1)) == frame("10 6100 01000000")

    def test_mapping_id_through_item_access(self):
        mapping = PlainMapping(("a", 1), ("_id", 2))
        assert encode(mapping) == frame("10 5f696400 02000000 10 6100 01000000")

    @pytest.mark.parametrize(
        "document",
        [
            pytest.param(lambda: {"x": 2, OwnHash("_id"): 1}, id="key-with-its-own-hash"),
            pytest.param(lambda: {"x": 2, NeverEqual("_id"): 1}, id="key-never-equal"),
            pytest.param(lambda: FlakyId(("x", 2), ("_id", 1)), id="mapping-first-lookup-fails"),
        ],
    )
    def test_id_the_lookup_misses_is_written_where_the_walk_meets_it(self, document):
        assert encode(document()) == frame("10 7800 02000000 10 5f696400 01000000")

    def test_only_the_id_written_first_is_skipped(self):
        # Two keys that spell "_id" (one hashes on its own): neither value is lost.
        document = {OwnHash("_id"): 1, "_id": 2}
        assert encode(document) == frame("10 5f696400 02000000 10 5f696400 01000000")

    def test_mapping_whose_probe_raises_fails(self):
        class Refusing(PlainMapping):
            def __getitem__(self, key):
                if key == "_id":
                    raise RuntimeError("probe")
                return super().__getitem__(key)

        with pytest.raises(RuntimeError, match="^probe$"):
            encode(Refusing(("a", 1)))

    def test_dict_whose_probe_raises_fails(self):
        with pytest.raises(RuntimeError, match="^compared$"):
            encode({RaisesOnEq("_id"): 1})


class _Attrs:
    pass


def _table(shape, size):
    """A dict of `size` keys besides `_id`, holding its items the way `shape` says."""
    key_id = "".join(["_", "id"])  # equal to the interned name, not the same object
    if shape == "attributes":  # an instance dict, sharing its keys with the class
        holder = _Attrs()
        for i in range(size):
            setattr(holder, f"k{i}", i)
        setattr(holder, key_id, -1)
        return holder.__dict__
    make = StrSub if shape == "str subclass keys" else str
    table = {make(f"k{i}"): i for i in range(size + size // 2)}
    table[make(key_id)] = -1
    if shape == "with holes":
        for i in range(0, size + size // 2, 3):
            del table[make(f"k{i}")]
    return table


@pytest.mark.parametrize("shape", ["str keys", "with holes", "str subclass keys", "attributes"])
@pytest.mark.parametrize("size", [0, 1, 4, 5, 11, 40, 200, 700])
def test_top_level_id_is_found_in_every_table(shape, size):
    table = _table(shape, size)
    expected = [("_id", -1)] + [(k, v) for k, v in table.items() if k != "_id"]
    assert list(bson.decode(encode(table)).items()) == expected


class StrRaw(RawBSONDocument):
    @property
    def raw(self):
        return "x"


class TestRawDocuments:
    def test_top_level_returns_raw_itself(self):
        raw = h("0500000000")
        assert encode(Marked(101, raw=raw)) is raw

    @pytest.mark.parametrize(
        "raw_document, exception, message",
        [
            pytest.param(Marked(101, raw=42), TypeError, "expected bytes, int found", id="int"),
            pytest.param(Marked(101, raw=None), TypeError, "expected bytes, NoneType found",
                         id="none"),
            pytest.param(StrRaw(h("0500000000")), TypeError, "expected bytes, str found",
                         id="raw-class-subclass-str"),
            pytest.param(Marked(101, raw=b""), InvalidDocument, "raw document must not be empty",
                         id="empty"),
        ],
    )
    @pytest.mark.parametrize("where", ["top-level", "nested"])
    def test_raw_that_is_no_bytes_is_refused_everywhere(
        self, raw_document, exception, message, where
    ):
        with pytest.raises(exception) as caught:
            encode(raw_document) if where == "top-level" else encode_value(raw_document)
        assert str(caught.value) == message

    @pytest.mark.parametrize(
        "data, message",
        [
            pytest.param(b"", "invalid object length", id="empty"),
            pytest.param(b"\x01", "invalid object length", id="one-byte"),
            pytest.param(h("04000000"), "invalid object length", id="four-bytes"),
            pytest.param(h("0600000000"), "invalid object length", id="prefix-too-large"),
            pytest.param(h("050000000000"), "invalid object length", id="prefix-too-small"),
            pytest.param(h("0500000001"), "bad eoo", id="no-terminator"),
        ],
    )
    def test_raw_document_class_refuses_bad_frames(self, data, message):
        with pytest.raises(InvalidBSON, match=f"^{message}$"):
            RawBSONDocument(data)

    def test_raw_document_class_frames_the_stored_bytes(self):
        class Lying(bytes):
            def __len__(self):
                return 5

            def __getitem__(self, index):
                return h("0500000000")[index]

        with pytest.raises(InvalidBSON, match="^invalid object length$"):
            RawBSONDocument(Lying(b"\x01"))
        with pytest.raises(InvalidBSON, match="^bad eoo$"):
            RawBSONDocument(Lying(h("0600000000ff")))

    def test_raw_document_class_reads_the_stored_bytes(self):
        class Lying(bytes):
            def __len__(self):
                return 1000

        raw = RawBSONDocument(Lying(h("0c000000 10 6100 01000000 00")))
        assert dict(raw) == {"a": 1} and encode(raw) == h("0c000000 10 6100 01000000 00")

    def test_nested_raw_is_copied(self):
        raw = Marked(101, raw=h("0c000000 10 6100 01000000 00"))
        assert encode_value(raw) == frame("03 7600 0c000000 10 6100 01000000 00")

    def test_nested_raw_content_is_not_validated(self):
        assert encode_value(Marked(101, raw=b"\x01")) == frame("03 7600 01")

    def test_raw_document_class_nests(self):
        raw = RawBSONDocument(h("0500000000"))
        assert encode({"a": raw, "b": [raw]}) == frame(
            "03 6100 0500000000 04 6200 0d000000 03 3000 0500000000 00"
        )


# (document, check_keys, exception, message)
KEY_FAILURES = [
    pytest.param(
        {b"a": 1}, False, InvalidDocument,
        "documents must have only string keys, key was b'a'", id="bytes-key",
    ),
    pytest.param(
        {1: 1}, False, InvalidDocument, "documents must have only string keys, key was 1",
        id="int-key",
    ),
    pytest.param(
        {"a\x00b": 1}, False, InvalidDocument, "Key names must not contain the NULL byte",
        id="nul-key",
    ),
    pytest.param(
        {"a\x00b": 1}, True, InvalidDocument, "Key names must not contain the NULL byte",
        id="nul-key-checked",
    ),
    pytest.param(
        {"$set": 1}, True, InvalidDocument, "key '$set' must not start with '$'", id="dollar",
    ),
    pytest.param(
        {"a.b": 1}, True, InvalidDocument, "key 'a.b' must not contain '.'", id="dot",
    ),
    pytest.param(
        {"$a.b": 1}, True, InvalidDocument, "key '$a.b' must not start with '$'",
        id="dollar-and-dot",
    ),
    pytest.param(
        {"\u00e9.x": 1}, True, InvalidDocument, "key '\u00e9.x' must not contain '.'",
        id="dot-non-ascii",
    ),
    pytest.param(
        {"x": {"$a": 1}}, True, InvalidDocument, "key '$a' must not start with '$'",
        id="nested-document",
    ),
    pytest.param(
        {"x": [{"a.b": 1}]}, True, InvalidDocument, "key 'a.b' must not contain '.'",
        id="array-item",
    ),
    pytest.param(
        {"x": PlainMapping(("a.b", 1))}, True, InvalidDocument,
        "key 'a.b' must not contain '.'", id="mapping",
    ),
    pytest.param(
        {"_id": 1, "$x": 1}, True, InvalidDocument, "key '$x' must not start with '$'",
        id="after-id",
    ),
]


@pytest.mark.parametrize("document, check_keys, exception, message", KEY_FAILURES)
def test_key_failures(document, check_keys, exception, message):
    with pytest.raises(exception) as caught:
        encode(document, check_keys)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "key, element",
    [
        pytest.param("a$", "10 612400 01000000", id="dollar-later"),
        pytest.param("", "10 00 01000000", id="empty"),
        pytest.param("_id", "10 5f696400 01000000", id="id"),
        pytest.param(StrSub("k"), "10 6b00 01000000", id="str-subclass"),
        pytest.param("\u00e9", "10 c3a900 01000000", id="non-ascii"),
    ],
)
def test_keys_that_pass_checks(key, element):
    assert encode({key: 1}, True) == frame(element)


@pytest.mark.parametrize("key", ["$set", "a.b", "$a.b"])
def test_unchecked_keys_are_written_unchanged(key):
    assert encode({key: None}) == frame(h("0a") + key.encode() + b"\x00")


def test_keys_of_every_short_length_are_copied_whole_and_nul_anywhere_refused():
    # Short keys are copied and checked by overlapping words: every length up to past the
    # longest word, with the NUL at every place, and after a key that filled its words.
    for n in range(1, 41):
        key = "".join(chr(ord("a") + i % 26) for i in range(n))
        document = {"z" * 16: 0, key: 1}
        first = h("10") + b"z" * 16 + h("00 00000000")
        elements = first + h("10") + key.encode() + h("00 01000000")
        assert encode(document) == frame(elements), n
        for at in range(n):
            bad = key[:at] + "\x00" + key[at + 1 :]
            with pytest.raises(InvalidDocument, match="NULL byte"):
                encode({"z" * 16: 0, bad: 1})


def test_key_with_lone_surrogate_fails_like_the_codec():
    with pytest.raises(UnicodeEncodeError) as expected:
        "\ud800".encode("utf-8")
    with pytest.raises(UnicodeEncodeError) as caught:
        encode({"\ud800": 1})
    assert str(caught.value) == str(expected.value)


def test_key_whose_repr_fails_reports_the_repr_failure():
    class Key:
        def __repr__(self):
            raise ValueError("no repr")

    with pytest.raises(ValueError, match="^no repr$"):
        encode({Key(): 1})


class BadRepr:
    def __repr__(self):
        raise ValueError("no repr")


class TestRefusals:
    @pytest.mark.parametrize(
        "value, text",
        [
            pytest.param({1}, "{1}, of type: <class 'set'>", id="set"),
            pytest.param(bytearray(b"a"), "bytearray(b'a'), of type: <class 'bytearray'>",
                         id="bytearray"),
            pytest.param(datetime.date(2020, 1, 2),
                         "datetime.date(2020, 1, 2), of type: <class 'datetime.date'>", id="date"),
            pytest.param(decimal.Decimal("1.5"),
                         "Decimal('1.5'), of type: <class 'decimal.Decimal'>", id="decimal"),
            pytest.param(1j, "1j, of type: <class 'complex'>", id="complex"),
            pytest.param(Marked(-1), "Marked(-1), of type: <class 'support.encode.Marked'>",
                         id="negative-marker"),
            pytest.param(Marked(42), "Marked(42), of type: <class 'support.encode.Marked'>",
                         id="unknown-marker"),
        ],
    )
    def test_unencodable_value(self, value, text):
        with pytest.raises(InvalidDocument) as caught:
            encode_value(value)
        assert str(caught.value) == "cannot encode object: " + text

    def test_memoryview_is_refused(self):
        view = memoryview(b"a")
        with pytest.raises(InvalidDocument) as caught:
            encode_value(view)
        assert str(caught.value) == f"cannot encode object: {view!r}, of type: <class 'memoryview'>"

    @pytest.mark.parametrize("value", [2**63, -(2**63) - 1, 2**100], ids=str)
    def test_integer_beyond_64_bits(self, value):
        with pytest.raises(OverflowError, match="^Tarrow can only handle up to 8-byte ints$"):
            encode_value(value)

    def test_repr_failure_of_refused_value_stands(self):
        with pytest.raises(ValueError, match="^no repr$"):
            encode_value(BadRepr())

    def test_document_must_be_a_mapping(self):
        with pytest.raises(TypeError) as caught:
            encode([1])
        assert str(caught.value) == "encoder expected a mapping type but got: [1]"

    def test_document_whose_repr_fails(self):
        with pytest.raises(TypeError) as caught:
            encode(BadRepr())
        assert str(caught.value) == "encoder expected a mapping type"

    @pytest.mark.parametrize("key", ["a", ("t", 1)], ids=["str", "tuple"])
    def test_mapping_item_access_failure_becomes_key_error(self, key):
        class Lying(PlainMapping):
            def __iter__(self):
                return iter([key])

            def __getitem__(self, item):
                raise ValueError("whatever")

        with pytest.raises(KeyError) as caught:
            encode({"x": Lying()})
        assert caught.value.args == (key,)

    def test_mapping_iterator_failure_stands(self):
        class Broken(PlainMapping):
            def __iter__(self):
                yield "a"
                raise RuntimeError("iteration")

        with pytest.raises(RuntimeError, match="^iteration$"):
            encode({"x": Broken(("a", 1))})

    def test_instance_check_failure_stands(self):
        class Odd:
            @property
            def __class__(self):
                raise RuntimeError("class")

        with pytest.raises(RuntimeError, match="^class$"):
            encode_value(Odd())


class TestArguments:
    def test_check_keys_accepts_bool_and_small_int(self):
        assert encode({"a.b": 1}, 0) == frame("10 612e6200 01000000")
        with pytest.raises(InvalidDocument):
            encode({"a.b": 1}, 1)

    @pytest.mark.parametrize("check_keys", [256, -1])
    def test_check_keys_out_of_range(self, check_keys):
        with pytest.raises(OverflowError):
            quern._dict_to_bson({}, check_keys, ("not", "options"))

    def test_top_level_out_of_range(self):
        with pytest.raises(OverflowError):
            quern._dict_to_bson({}, 0, opts(), 256)

    def test_non_integer_check_keys(self):
        with pytest.raises(TypeError):
            quern._dict_to_bson({}, 1.0, opts())

    @pytest.mark.parametrize(
        "args", [(), ({}, 0), ({}, 0, opts(), 1, 2)], ids=["none", "two", "five"]
    )
    def test_argument_count(self, args):
        with pytest.raises(TypeError):
            quern._dict_to_bson(*args)

    def test_bad_options_fail_before_encoding(self):
        with pytest.raises(TypeError):
            quern._dict_to_bson({"a": {1}}, 0, (dict,))
