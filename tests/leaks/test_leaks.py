"""Reference and memory leaks of every public function, on success and on each failure path.

Three measures over one table of calls:
- allocated blocks: warm-up rounds, then measured rounds of many calls with a collection
  around each round; a leak grows the count in every measured round, noise does not;
- reference counts of every object a call is handed or reaches through its arguments (the
  input, its keys and values, the options, the document class, the callables, and the heap
  types of all of them, whose counts also rise with every leaked instance): the same after
  many calls as before;
- resident memory, for large buffers, the buffer unit's included, whose storage the
  interpreter does not count.

Where the interpreter's allocator is plain malloc (the sanitizer run) the block count stays at
zero and resident memory includes the sanitizer's quarantine, so only the reference counts are
checked there.
"""

import array as std_array
import collections.abc
import ctypes
import datetime
import gc
import io
import os
import re
import sys
import uuid
from typing import Any, NamedTuple

import pytest

import bson
import bson._quern as quern
from bson import (
    SON,
    Binary,
    Code,
    CodecOptions,
    DatetimeConversion,
    DatetimeMS,
    DBRef,
    Decimal128,
    Int64,
    MaxKey,
    MinKey,
    ObjectId,
    RawBSONDocument,
    Regex,
    Timestamp,
    TypeCodec,
    TypeRegistry,
    json_util,
    utc,
)
from bson.errors import InvalidBSON, InvalidDocument, InvalidStringData

from support import capi
from support.bsonbytes import array, doc, el, i32, i64, string, u32
from support.encode import Marked
from support.threads import SANITIZED, on_main_thread

PLAIN_MALLOC = sys.getallocatedblocks() == 0


# --- what the calls are made of -----------------------------------------------------------------


class Boom(Exception):
    pass


def boom(*args):
    raise Boom("boom")


class A:
    """A type the codec knows nothing of."""


class B:
    """Another one, for the decoder's side of a codec."""


class Codec(TypeCodec):
    """A codec for A whose transforms the case chooses."""

    def __init__(self, transform_python=None, transform_bson=None, bson_type=int):
        self._python = transform_python or (lambda value: "an A")
        self._bson = transform_bson or (lambda value: B())
        self._bson_type = bson_type

    @property
    def python_type(self):
        return A

    @property
    def bson_type(self):
        return self._bson_type

    def transform_python(self, value):
        return self._python(value)

    def transform_bson(self, value):
        return self._bson(value)


def options(codecs=(), fallback=None, **kwargs):
    return CodecOptions(type_registry=TypeRegistry(codecs, fallback), **kwargs)


class Zone(datetime.tzinfo):
    """A fixed zone an hour east, or one whose utcoffset raises."""

    def __init__(self, fails=False):
        self.fails = fails

    def utcoffset(self, dt):
        if self.fails:
            raise Boom("utcoffset")
        return datetime.timedelta(hours=1)

    def dst(self, dt):
        return datetime.timedelta(0)

    def tzname(self, dt):
        return "X"


class Items:
    """A mapping by registration only, walked through its own protocol."""

    def __init__(self, items, fail_in=None):
        self._items = dict(items)
        self._fail_in = fail_in

    def __iter__(self):
        if self._fail_in == "iter":
            raise Boom("iter")
        return iter(list(self._items))

    def __getitem__(self, key):
        if self._fail_in == "getitem":
            raise Boom("getitem")
        return self._items[key]

    def __len__(self):
        return len(self._items)


collections.abc.Mapping.register(Items)


class Doc(dict):
    """A document class whose steps can be made to fail."""

    fail_in = None

    def __init__(self):
        if type(self).fail_in == "init":
            raise Boom("init")
        super().__init__()

    def __setitem__(self, key, value):
        if type(self).fail_in == "setitem":
            raise Boom("setitem")
        super().__setitem__(key, value)


class InitFails(Doc):
    fail_in = "init"


class SetitemFails(Doc):
    fail_in = "setitem"


class OffsetIsNumber(datetime.datetime):
    def utcoffset(self):
        return 5


class OffsetNotTimedelta(datetime.tzinfo):
    def utcoffset(self, dt):
        return "x"


class AsDocFails:
    _type_marker = 100

    def as_doc(self):
        raise Boom("as_doc")


SELF_NESTED = []
SELF_NESTED.append(SELF_NESTED)

EVERY_TYPE = {
    "_id": ObjectId(b"0123456789ab"),
    "int": 1,
    "int64": 2**40,
    "neg": -(2**62),
    "float": 2.5,
    "text": "text",
    "unicode": "h\u00e9llo \u2603",
    "bytes": b"\x00\x01",
    "none": None,
    "bool": True,
    "list": [1, "two", [3.0, None]],
    "tuple": (1, 2),
    "nested": {"a": {"b": {"c": "d"}}},
    "son": SON([("z", 1), ("y", 2)]),
    "naive": datetime.datetime(2001, 2, 3, 4, 5, 6, 7000),
    "aware": datetime.datetime(2001, 2, 3, 4, 5, 6, tzinfo=utc),
    "zoned": datetime.datetime(2001, 2, 3, 4, 5, 6, tzinfo=Zone()),
    "pattern": re.compile("a.b", re.IGNORECASE | re.MULTILINE),
    "regex": Regex("x+", "ms"),
    "binary": Binary(b"\x01\x02", 128),
    "old_binary": Binary(b"\x01\x02", 2),
    "uuid": uuid.UUID(int=7),
    "oid": ObjectId(b"ba9876543210"),
    "long": Int64(5),
    "decimal": Decimal128("1.5"),
    "code": Code("f()"),
    "scoped": Code("g()", {"s": 1}),
    "timestamp": Timestamp(1, 2),
    "min": MinKey(),
    "max": MaxKey(),
    "ref": DBRef("coll", 1, "db", extra=2),
    "ms": DatetimeMS(10**12),
    "raw": RawBSONDocument(bson.encode({"r": 1})),
}

STANDARD = CodecOptions(uuid_representation=4)
EVERY_TYPE_BYTES = bson.encode(EVERY_TYPE, codec_options=STANDARD)
ONE_DATETIME = doc(el(0x09, "t", i64(10**9)))
DATETIMES = doc(el(0x09, "t", i64(10**9)), el(0x09, "far", i64(2**62)))
TRUNCATED = EVERY_TYPE_BYTES[:-9]  # a length that no longer matches
OTHER_TYPES = doc(
    el(0x0C, "pointer", string("c") + b"1" * 12),
    el(0x0B, "regex", b"a\x00imsx\x00"),
    el(0x05, "old", i32(6) + b"\x02" + i32(2) + b"ab"),
    el(0x05, "uuid", i32(16) + b"\x04" + b"1" * 16),
    el(0x05, "legacy", i32(16) + b"\x03" + b"1" * 16),
    el(0x0E, "symbol", string("s")),
    el(0x06, "undefined"),
)
REFERENCES = doc(
    el(0x03, "full", doc(el(0x02, "$ref", string("c")), el(0x10, "$id", i32(1)),
                         el(0x02, "$db", string("d")), el(0x10, "x", i32(2)))),
    el(0x03, "not-str", doc(el(0x10, "$ref", i32(1)), el(0x10, "$id", i32(1)))),
    el(0x03, "no-id", doc(el(0x02, "$ref", string("c")))),
)
ARRAYS = doc(el(0x04, "l", array((0x10, i32(1)), (0x04, array((0x10, i32(2)), (0x02, string("s")))))))
ARRAY_ITEM_FAILS = doc(el(0x04, "l", array((0x10, i32(1)), (0x08, b"\x05"))))
BYTES_RUNS = doc(el(0x04, "l", array(*[(0x05, i32(n) + b"\x00" + b"b" * n) for n in (0, 1, 40, 300)] * 2,
                                     (0x05, i32(2) + b"\x80ab"), (0x05, i32(3) + b"\x00abc"))))
BYTES_RUN_FAILS = doc(el(0x04, "l", array(*[(0x05, i32(n) + b"\x00" + b"b" * n) for n in (0, 1, 40, 300)],
                                          (0x05, i32(99) + b"\x00ab"))))
BAD_NAME = doc(el(0x03, "d", doc(b"\x10\xff\x00" + i32(1))))
BAD_SCOPE = doc(el(0x0F, "c", u32(15) + string("x") + u32(99) + b"\x00" * 8))
BAD_UUID = doc(el(0x05, "u", i32(3) + b"\x04" + b"123"))
BAD_UTF8 = doc(el(0x02, "s", string(b"a\xffb")))
UNKNOWN_TYPE = doc(el(0x1F, "x"))
BAD_BOOLEAN = doc(el(0x08, "b", b"\x05"))
NESTED_INT = doc(el(0x03, "d", doc(el(0x10, "i", i32(1)))))
REFERENCE = doc(el(0x03, "r", doc(el(0x02, "$ref", string("c")), el(0x10, "$id", i32(1)))))
BIG_TEXT = "y" * 20000
LATE_FAILURE = {"a": [1, {"b": [2, A()]}]}
ARRAY_OF_DOCUMENTS = doc(el(0x03, "0", doc(el(0x10, "a", i32(1)))), el(0x03, "1", doc()))
NOT_DOCUMENTS = doc(el(0x03, "0", doc()), el(0x10, "1", i32(1)))
TWO = bson.encode({"a": 1}) + bson.encode({"b": [2]})

RAW = CodecOptions(document_class=RawBSONDocument)
SON_OPTIONS = CodecOptions(document_class=SON)
ZONED = CodecOptions(tz_aware=True, tzinfo=Zone())
ZONE_FAILS = CodecOptions(tz_aware=True, tzinfo=Zone(fails=True))
AUTO = CodecOptions(datetime_conversion=DatetimeConversion.DATETIME_AUTO)
CLAMP = CodecOptions(datetime_conversion=DatetimeConversion.DATETIME_CLAMP)
MS = CodecOptions(datetime_conversion=DatetimeConversion.DATETIME_MS)
BAD_OFFSET = CodecOptions(tz_aware=True, tzinfo=OffsetNotTimedelta(),
                          datetime_conversion=DatetimeConversion.DATETIME_CLAMP)
REPLACE = CodecOptions(unicode_decode_error_handler="replace")
CUSTOM = options([Codec()])
CUSTOM_RAISES = options([Codec(transform_python=boom, transform_bson=boom)])
CUSTOM_UNENCODABLE = options([Codec(transform_python=lambda value: object())])
FALLBACK = options(fallback=lambda value: "fallback")
FALLBACK_RAISES = options(fallback=boom)
FALLBACK_UNENCODABLE = options(fallback=lambda value: object())
RESIZED_ITEMS = (A(), "text", 2**40, [1, "two"])
GROWS_THE_LIST = options([Codec(transform_python=lambda value: RESIZING[0].extend(RESIZED_ITEMS))])
EMPTIES_THE_LIST = options(fallback=lambda value: RESIZING[0].clear())
STR_DECODER = options([Codec(bson_type=str, transform_bson=str.upper)])
UNSPECIFIED = CodecOptions(uuid_representation=0)


class Registry:
    """The three attributes the module reads, with maps of the case's choosing."""

    def __init__(self, encoder_map=None, decoder_map=None):
        self._encoder_map = {} if encoder_map is None else encoder_map
        self._decoder_map = {} if decoder_map is None else decoder_map
        self._fallback_encoder = None


class NoRegistry:
    """A registry without its maps."""


def raw_options(registry):
    return (dict, False, 0, "strict", None, registry, 1)


KEPT_REGISTRY = Registry()


def encode_after_a_map_is_replaced(document, registry, options_obj):
    """A call with options whose conversion is kept, then one after a map stopped being a dict."""
    registry._encoder_map = {}
    quern._dict_to_bson(document, False, options_obj)
    registry._encoder_map = []
    quern._dict_to_bson(document, False, options_obj)


def encode_with_keywords(document, codec_options):
    return bson.encode(document, check_keys=True, codec_options=codec_options)


class OptionsSubclass(CodecOptions):
    pass


def python_function(name):
    """The Python function behind the native bson.`name`, which takes its unusual calls."""
    found = [f for f in gc.get_referents(quern) if getattr(f, "__qualname__", None) == name]
    return found[0] if found else None


PYTHON_ENCODE = python_function("encode")
PYTHON_DECODE = python_function("decode")
PYTHON_DECODE_ALL = python_function("decode_all")


def decode_with_keywords(data, codec_options):
    return bson.decode(data, codec_options=codec_options)


def decode_all_with_keywords(data, codec_options):
    return bson.decode_all(data, codec_options=codec_options)


def decode_iter(data, codec_options=bson.DEFAULT_CODEC_OPTIONS):
    return list(bson.decode_iter(data, codec_options))


def decode_file_iter(data, codec_options=bson.DEFAULT_CODEC_OPTIONS):
    return list(bson.decode_file_iter(io.BytesIO(data), codec_options))


def raw_document(data, codec_options=RAW):
    return dict(RawBSONDocument(data, codec_options).items())


def encode_all_of_iterator(documents, *args):
    return bson.encode_all(iter(documents), *args)


def stream_then_boom():
    yield {"a": 1}
    raise Boom("boom")


def encode_all_of_failing_iterator():
    return bson.encode_all(stream_then_boom())


def encode_deep(document):
    return on_main_thread(bson.encode, document)


RESIZING = [None]  # the list that the callbacks below resize while it is written


def encode_resized_list(codec_options, items):
    RESIZING[0] = resized = [1, *items]
    try:
        return bson.encode({"v": {"w": resized}}, codec_options=codec_options)
    finally:
        RESIZING[0] = None


def convert_options(options_obj):
    """The capsule's conversion and release of codec options, as a sibling module calls them."""
    record = capi.CodecOptionsRecord()
    if not capi.slot(4)(quern, options_obj, ctypes.byref(record)):
        raise AssertionError("conversion failed without an exception")
    capi.slot(5)(ctypes.byref(record))


class Case(NamedTuple):
    id: str
    function: Any
    args: tuple
    raises: type | tuple | None = None
    calls: int = 200  # per measured round

    def run(self):
        """One call; the expected exception, if any, is the only one let through silently."""
        if self.raises is None:
            self.function(*self.args)
            return
        try:
            self.function(*self.args)
        except self.raises:
            return
        raise AssertionError(f"{self.id}: no {self.raises}")


O = bson.DEFAULT_CODEC_OPTIONS
JSON_STANDARD = json_util.JSONOptions(json_util.JSONMode.CANONICAL, STANDARD)
EVERY_TYPE_JSON = json_util.dumps(EVERY_TYPE, JSON_STANDARD)

CASES = [
    # Encoding.
    Case("encode", bson.encode, (EVERY_TYPE, False, STANDARD)),
    Case("encode-check-keys", bson.encode, ({"a": {"b": 1}}, True)),
    Case("encode-raw-document", bson.encode, (EVERY_TYPE["raw"],)),
    Case("encode-past-scratch", bson.encode, ({"s": BIG_TEXT, "t": BIG_TEXT},)),
    Case("encode-mapping", bson.encode, (Items({"_id": 1, "a": [Items({"b": 2})]}),)),
    Case("encode-custom-encoder", bson.encode, ({"v": A(), "w": [A()]}, False, CUSTOM)),
    Case("encode-fallback-encoder", bson.encode, ({"v": A(), "w": {"x": A()}}, False, FALLBACK)),
    Case("encode-list-grown-by-encoder", encode_resized_list, (GROWS_THE_LIST, RESIZED_ITEMS),
         RuntimeError),
    Case("encode-list-emptied-by-fallback", encode_resized_list,
         (EMPTIES_THE_LIST, RESIZED_ITEMS), RuntimeError),
    Case("encode-dollar-key", bson.encode, ({"a": 1, "$b": 2}, True), InvalidDocument),
    Case("encode-dotted-key", bson.encode, ({"a": {"b.c": 2}}, True), InvalidDocument),
    Case("encode-non-str-key", bson.encode, ({"a": 1, 2: 3},), InvalidDocument),
    Case("encode-nul-in-key", bson.encode, ({"a\x00b": 1},), InvalidDocument),
    Case("encode-unknown-type", bson.encode, ({"v": A()},), InvalidDocument),
    Case("encode-late-failure", bson.encode, (LATE_FAILURE,), InvalidDocument),
    Case("encode-failure-past-scratch", bson.encode, ({"s": BIG_TEXT, "v": A()},), InvalidDocument),
    Case("encode-int-overflow", bson.encode, ({"v": [1, 2**64]},), OverflowError),
    Case("encode-lone-surrogate", bson.encode, ({"v": "a\ud800"},), UnicodeEncodeError),
    Case("encode-not-a-mapping", bson.encode, ([1, 2],), TypeError),
    Case("encode-custom-encoder-raises", bson.encode, ({"v": A()}, False, CUSTOM_RAISES), Boom),
    Case(
        "encode-custom-encoder-unencodable",
        bson.encode,
        ({"v": A()}, False, CUSTOM_UNENCODABLE),
        InvalidDocument,
    ),
    Case("encode-fallback-raises", bson.encode, ({"v": [A()]}, False, FALLBACK_RAISES), Boom),
    Case(
        "encode-fallback-unencodable",
        bson.encode,
        ({"v": A()}, False, FALLBACK_UNENCODABLE),
        InvalidDocument,
    ),
    Case("encode-iter-raises", bson.encode, ({"m": Items({"a": 1}, "iter")},), Boom),
    Case("encode-getitem-raises", bson.encode, ({"m": Items({"a": 1}, "getitem")},), KeyError),
    Case(
        "encode-utcoffset-raises",
        bson.encode,
        ({"t": datetime.datetime(2000, 1, 1, tzinfo=Zone(fails=True))},),
        Boom,
    ),
    Case("encode-as-doc-raises", bson.encode, ({"d": AsDocFails()},), Boom),
    Case(
        "encode-utcoffset-not-timedelta",
        bson.encode,
        ({"t": datetime.datetime(2000, 1, 1, tzinfo=OffsetNotTimedelta())},),
        TypeError,
    ),
    Case(
        "encode-datetime-offset-not-timedelta",
        bson.encode,
        ({"t": OffsetIsNumber(2000, 1, 1, tzinfo=utc)},),
        TypeError,
    ),
    Case("encode-binary-subtype-not-int", bson.encode, ({"v": Marked(5, subtype="x")},), TypeError),
    Case("encode-object-id-short", bson.encode, ({"v": Marked(7, binary=b"12")},), InvalidDocument),
    Case("encode-decimal-short", bson.encode, ({"v": Marked(19, bid=b"12")},), InvalidDocument),
    Case("encode-int64-not-int", bson.encode, ({"v": Marked(18)},), OverflowError),
    Case("encode-timestamp-negative", bson.encode, ({"v": Marked(17, inc=-1, time=0)},),
         OverflowError),
    Case("encode-datetime-ms-not-int", bson.encode, ({"v": Marked(9)},), TypeError),
    Case("encode-raw-empty", bson.encode, ({"v": Marked(101, raw=b"")},), InvalidDocument),
    Case("encode-regex-nul", bson.encode, ({"v": Regex("a\x00b")},), InvalidDocument),
    Case("encode-regex-bad-utf8", bson.encode, ({"v": re.compile(b"\xff")},), InvalidStringData),
    Case("encode-uuid-unspecified", bson.encode, ({"u": uuid.UUID(int=1)}, False, UNSPECIFIED),
         ValueError),
    Case("encode-recursion", encode_deep, ({"l": SELF_NESTED},), RecursionError, 10),
    Case("encode-keywords", encode_with_keywords, (EVERY_TYPE, STANDARD)),
    Case("encode-options-subclass", bson.encode, ({"a": [1]}, False, OptionsSubclass())),
    Case("encode-options-refused", bson.encode, ({"a": 1}, False, (dict,)), TypeError),
    Case("encode-odd-check-keys", bson.encode, ({"a": 1}, 300), OverflowError),
    Case("encode-all", bson.encode_all, ([EVERY_TYPE, {}, EVERY_TYPE["raw"]], False, STANDARD)),
    Case("encode-all-iterator", encode_all_of_iterator, ((EVERY_TYPE, SON(a=1)), False, STANDARD)),
    Case("encode-all-past-scratch", bson.encode_all, ([{"s": BIG_TEXT}] * 60,), calls=20),
    Case("encode-all-own-error", bson.encode_all, ([{}, {"a": 1, 2: 3}],), InvalidDocument),
    Case("encode-all-noted-error", bson.encode_all, ([{}, {"m": Items({"a": 1}, "getitem")}],),
         KeyError),
    Case("encode-all-fallback-raises", bson.encode_all, ([{"v": [A()]}], False, FALLBACK_RAISES),
         Boom),
    Case("encode-all-iterator-raises", encode_all_of_failing_iterator, (), Boom),
    Case("encode-all-not-iterable", bson.encode_all, (5,), TypeError),
    Case("encode-all-raw-empty", bson.encode_all, ([Marked(101, raw=b"")],), InvalidDocument),
    Case("native-encode-all-bad-arguments", quern._encode_all, ([{}], 300, O), OverflowError),
    Case("encode-set-up", quern._native_encode, (PYTHON_ENCODE, CodecOptions, O)),
    Case("encode-set-up-refused", quern._native_encode, (PYTHON_ENCODE, 1, O), TypeError),
    Case("native-encode-not-top-level", quern._dict_to_bson, ({"_id": 1, "a": 2}, False, O, 0)),
    Case("native-encode-bad-options", quern._dict_to_bson, ({"a": 1}, False, (dict,)), TypeError),
    Case("native-encode-bad-arguments", quern._dict_to_bson, ({"a": 1},), TypeError),
    Case(
        "native-encode-registry-without-maps",
        quern._dict_to_bson,
        ({"a": 1}, False, raw_options(NoRegistry())),
        AttributeError,
    ),
    Case(
        "native-encode-maps-not-dicts",
        quern._dict_to_bson,
        ({"a": 1}, False, raw_options(Registry(encoder_map=[]))),
        TypeError,
    ),
    # Decoding.
    Case("decode", bson.decode, (EVERY_TYPE_BYTES, STANDARD)),
    Case("decode-son", bson.decode, (EVERY_TYPE_BYTES, SON_OPTIONS)),
    Case("decode-raw", bson.decode, (EVERY_TYPE_BYTES, RAW)),
    Case("decode-zoned", bson.decode, (ONE_DATETIME, ZONED)),
    Case("decode-datetime-auto", bson.decode, (DATETIMES, AUTO)),
    Case("decode-datetime-clamp", bson.decode, (DATETIMES, CLAMP)),
    Case("decode-custom-decoder", bson.decode, (NESTED_INT, CUSTOM)),
    Case("decode-str-decoder", bson.decode, (EVERY_TYPE_BYTES, STR_DECODER)),
    Case("decode-reference", bson.decode, (REFERENCE,)),
    Case("decode-references-son", bson.decode, (REFERENCES, SON_OPTIONS)),
    Case("decode-array-custom-decoder", bson.decode, (ARRAYS, CUSTOM)),
    Case("decode-array-item-fails", bson.decode, (ARRAY_ITEM_FAILS,), InvalidBSON),
    Case("decode-bytes-runs", bson.decode, (BYTES_RUNS,)),
    Case("decode-bytes-run-fails", bson.decode, (BYTES_RUN_FAILS,), InvalidBSON),
    Case("decode-datetime-ms", bson.decode, (DATETIMES, MS)),
    Case("decode-datetime-utc", bson.decode, (ONE_DATETIME, CodecOptions(tz_aware=True))),
    Case("decode-datetime-clamp-zoned", bson.decode, (DATETIMES, ZONED.with_options(
        datetime_conversion=DatetimeConversion.DATETIME_CLAMP))),
    Case("decode-datetime-auto-zoned", bson.decode, (DATETIMES, ZONED.with_options(
        datetime_conversion=DatetimeConversion.DATETIME_AUTO))),
    Case("decode-datetime-offset-not-timedelta", bson.decode, (DATETIMES, BAD_OFFSET),
         bson.BSONError),
    Case("decode-replace-handler", bson.decode, (BAD_UTF8, REPLACE)),
    Case("decode-bytearray", bson.decode, (bytearray(EVERY_TYPE_BYTES),)),
    Case("decode-memoryview", bson.decode, (memoryview(EVERY_TYPE_BYTES),)),
    Case("decode-other-types", bson.decode, (OTHER_TYPES, STANDARD)),
    Case("decode-keywords", decode_with_keywords, (EVERY_TYPE_BYTES, STANDARD)),
    Case("decode-options-subclass", bson.decode, (EVERY_TYPE_BYTES, OptionsSubclass())),
    Case("decode-options-refused", bson.decode, (EVERY_TYPE_BYTES, (dict,)), TypeError),
    Case("decode-all-keywords", decode_all_with_keywords, (TWO, SON_OPTIONS)),
    Case("decode-all-options-refused", bson.decode_all, (TWO, (dict,)), TypeError),
    Case("decode-set-up", quern._native_decode, (PYTHON_DECODE, PYTHON_DECODE_ALL, CodecOptions, O)),
    Case("decode-set-up-refused", quern._native_decode, (PYTHON_DECODE, PYTHON_DECODE_ALL, 1, O),
         TypeError),
    Case("decode-truncated", bson.decode, (TRUNCATED,), InvalidBSON),
    Case("decode-bad-name", bson.decode, (BAD_NAME,), InvalidBSON),
    Case("decode-bad-scope", bson.decode, (BAD_SCOPE,), InvalidBSON),
    Case("decode-bad-uuid-length", bson.decode, (BAD_UUID, STANDARD), InvalidBSON),
    Case("decode-truncated-bytearray", bson.decode, (bytearray(TRUNCATED),), InvalidBSON),
    Case("decode-bad-utf8", bson.decode, (BAD_UTF8,), InvalidBSON),
    Case("decode-unknown-type", bson.decode, (UNKNOWN_TYPE,), InvalidBSON),
    Case("decode-bad-boolean", bson.decode, (BAD_BOOLEAN,), InvalidBSON),
    Case("decode-datetime-out-of-range", bson.decode, (DATETIMES,), InvalidBSON),
    Case("decode-not-a-buffer", bson.decode, (12345,), TypeError),
    Case("decode-decoder-raises", bson.decode, (NESTED_INT, CUSTOM_RAISES), InvalidBSON),
    Case("decode-class-init-raises", bson.decode, (NESTED_INT, CodecOptions(InitFails)), Boom),
    Case("decode-setitem-raises", bson.decode, (NESTED_INT, CodecOptions(SetitemFails)),
         InvalidBSON),
    Case("decode-utcoffset-raises", bson.decode, (ONE_DATETIME, ZONE_FAILS), InvalidBSON),
    Case("decode-all", bson.decode_all, (TWO * 3,)),
    Case("decode-all-second-fails", bson.decode_all, (TWO + BAD_UTF8,), InvalidBSON),
    Case("decode-iter", decode_iter, (TWO * 3,)),
    Case("decode-iter-fails", decode_iter, (TWO + TWO[:7],), InvalidBSON),
    Case("decode-file-iter", decode_file_iter, (TWO * 3, SON_OPTIONS)),
    Case("decode-file-iter-fails", decode_file_iter, (TWO + TWO[:7],), InvalidBSON),
    Case("is-valid", bson.is_valid, (EVERY_TYPE_BYTES,)),
    Case("is-valid-refuses", bson.is_valid, (BAD_BOOLEAN,)),
    Case("raw-document", raw_document, (EVERY_TYPE_BYTES,)),
    Case("raw-document-bad", raw_document, (BAD_BOOLEAN,), InvalidBSON),
    Case("native-decode-all-bad-options", quern._decode_all, (TWO, (dict, 1)), TypeError),
    Case("native-element", quern._element_to_dict, (EVERY_TYPE_BYTES, 4, len(EVERY_TYPE_BYTES) - 1,
                                                    O, False)),
    Case("native-element-raw-array", quern._element_to_dict, (TWO, 16, len(TWO) - 1, O, True)),
    Case("native-element-bad-bounds", quern._element_to_dict, (TWO, 9, 9, O, False), InvalidBSON),
    Case("native-element-not-bytes", quern._element_to_dict, (bytearray(TWO), 4, 8, O, False),
         TypeError),
    Case("native-element-bad-value", quern._element_to_dict, (BAD_BOOLEAN, 4, 8, O, False),
         InvalidBSON),
    Case("array-of-documents", quern._array_of_documents_to_buffer, (ARRAY_OF_DOCUMENTS,)),
    Case("array-of-documents-refused", quern._array_of_documents_to_buffer, (NOT_DOCUMENTS,),
         InvalidBSON),
    Case("array-of-documents-not-a-buffer", quern._array_of_documents_to_buffer, (None,),
         TypeError),
    # Codec options through the capsule.
    Case("convert-options", convert_options, (CUSTOM,)),
    Case("convert-options-bad-tuple", convert_options, ((dict, "x"),), TypeError),
    Case("encode-kept-options-map-replaced", encode_after_a_map_is_replaced,
         ({"a": 1}, KEPT_REGISTRY, raw_options(KEPT_REGISTRY)), TypeError),
    Case("convert-options-no-maps", convert_options, (raw_options(NoRegistry()),), AttributeError),
    # Binary vectors.
    Case("vector-from-list", Binary.from_vector, ([0.5] * 64, 0x27)),
    Case("vector-from-buffer", Binary.from_vector, (std_array.array("f", [1.0] * 64), 0x27)),
    Case("vector-pack-bytes", quern._vector_pack, ([1, True, 2**3], 3, 0, bytes)),
    Case("vector-pack-float-for-int8", quern._vector_pack, ([1, 2, 1.0], 3, 0, Binary), TypeError),
    Case("vector-pack-overflow", quern._vector_pack, ([1.0, 1e300], 0x27, 0, Binary),
         OverflowError),
    Case("vector-pack-big-int", quern._vector_pack, ([2**70], 0x10, 0, bytes), ValueError),
    Case("vector-pack-bad-format", quern._vector_pack, (std_array.array("d", [1]), 0x27, 0, bytes),
         TypeError),
    Case("vector-pack-ignored-bits", quern._vector_pack, ([1], 0x10, 1, Binary), ValueError),
    Case("vector-pack-not-a-sequence", quern._vector_pack, (5, 3, 0, bytes), TypeError),
    Case("vector-as-vector", Binary.as_vector, (Binary(b"\x27\x00" + b"\x00\x00\x80\x3f" * 64, 9),)),
    Case("vector-unpack-refused", quern._vector_unpack, (b"\x10\x01\x01",), ValueError),
    Case("vector-header", quern._vector_header, (bytearray(b"\x03\x00\x01"),)),
    # Extended JSON.
    Case("json-dumps", json_util.dumps, (EVERY_TYPE, JSON_STANDARD)),
    Case("json-dumps-refused", json_util.dumps, ({"v": A()},), InvalidDocument),
    Case("json-loads", json_util.loads, (EVERY_TYPE_JSON, JSON_STANDARD)),
    Case("json-loads-refused", json_util.loads, ('{"a": {"$numberInt": "x"}}',),
         json_util.InvalidExtendedJSON),
]

IDS = [case.id for case in CASES]
assert len(set(IDS)) == len(IDS)


# --- allocated blocks ---------------------------------------------------------------------------


@pytest.fixture(autouse=True)
def frozen_heap():
    """What the process held before the test stays out of the measures' collections: in a test
    process that has imported the whole suite, a full collection walks all of it, ten times a
    case. What the calls make (and so every leak) is collected and counted as before."""
    gc.freeze()
    yield
    gc.unfreeze()


WARM_UP_ROUNDS = 3
MEASURED_ROUNDS = 5


def settle():
    """Collect, and empty the interpreter's attribute cache: it keeps the name of each lookup
    it caches, and the names that C code makes afresh for each call (datetime's call of
    tzinfo.utcoffset, for one) would otherwise fill its slots for tens of thousands of calls."""
    gc.collect()
    # 3.13 clears its internal caches, the type cache among them; before, the type cache alone
    getattr(sys, "_clear_internal_caches", sys._clear_type_cache)()


def block_growth(run, calls):
    """The growth of the allocated block count in each measured round of `calls` calls."""
    growth = [0] * MEASURED_ROUNDS
    for _ in range(WARM_UP_ROUNDS * calls):
        run()
    for index in range(MEASURED_ROUNDS):
        settle()
        before = sys.getallocatedblocks()
        for _ in range(calls):
            run()
        settle()
        growth[index] = sys.getallocatedblocks() - before
    return growth


def _nothing():
    pass


# The measure's own bookkeeping (the integers it keeps across a round) shows as a constant.
BASELINE = None


def baseline():
    global BASELINE
    if BASELINE is None:
        BASELINE = max(block_growth(_nothing, 200))
    return BASELINE


@pytest.mark.skipif(PLAIN_MALLOC, reason="no block count where the allocator is plain malloc")
@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_no_block_grows_in_every_round(case):
    case.run()
    growth = block_growth(case.run, case.calls)
    assert min(growth) <= baseline(), f"blocks grew in every round: {growth}"


# --- reference counts ---------------------------------------------------------------------------

HEAP_TYPE = 1 << 9


def is_immortal(obj):
    if sys.version_info < (3, 12):
        # Before 3.12 the interpreter's shared objects are counted like any other, and whatever
        # else runs moves their counts: the singletons and the cached small ints.
        shared = obj is None or obj is True or obj is False or obj is Ellipsis
        return shared or (type(obj) is int and -5 <= obj <= 256)
    return sys.getrefcount(obj) >= 1 << 29


def reached(roots):
    """Every non-immortal object the call is given or reaches through its arguments."""
    found = {}
    stack = list(roots)
    while stack:
        obj = stack.pop()
        if id(obj) in found or is_immortal(obj):
            continue
        found[id(obj)] = obj
        if isinstance(obj, (tuple, list)):
            stack.extend(obj)
        elif isinstance(obj, dict):
            stack.extend(obj.keys())
            stack.extend(obj.values())
        elif isinstance(obj, Items):
            stack.append(obj._items)
        elif isinstance(obj, (TypeRegistry, Registry)):
            stack += [obj._encoder_map, obj._decoder_map, obj._fallback_encoder]
        elif isinstance(obj, Code) and obj.scope is not None:
            stack.append(obj.scope)
        elif isinstance(obj, datetime.datetime) and obj.tzinfo is not None:
            stack.append(obj.tzinfo)
        elif isinstance(obj, (Codec,)):
            stack += [obj._python, obj._bson]
        if type(obj).__flags__ & HEAP_TYPE:
            stack.append(type(obj))
    return list(found.values())


def changed_counts(touched, run, calls):
    """(object, before, after) for each of `touched` whose count `calls` runs changed."""
    for _ in range(3):
        run()
    settle()
    before = [sys.getrefcount(obj) for obj in touched]
    for _ in range(calls):
        run()
    settle()
    after = [sys.getrefcount(obj) for obj in touched]
    return [(repr(obj)[:60], b, a) for obj, b, a in zip(touched, before, after) if a != b]


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_reference_counts_are_unchanged(case):
    touched = reached([case.function, *case.args])
    assert not changed_counts(touched, case.run, min(case.calls, 50))


# --- resident memory ----------------------------------------------------------------------------

PAGE = os.sysconf("SC_PAGE_SIZE")
MIB = 1 << 20


def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def resident_growth(run):
    """The growth of resident memory in each measured round of RESIDENT_CALLS calls."""
    run()
    run()
    growth = []
    for _ in range(RESIDENT_ROUNDS):
        gc.collect()
        before = resident()
        for _ in range(RESIDENT_CALLS):
            run()
        gc.collect()
        growth.append(resident() - before)
    return growth


def large(fails):
    """About 4 MiB in pieces of 64 KiB, with a value that fails at the very end if asked."""
    document = {f"k{i}": chr(97 + i % 26) * 65536 for i in range(64)}
    if fails:
        document["zz"] = A()
    return document


LARGE = large(False)
LARGE_FAILS = large(True)
LARGE_BYTES = bson.encode(LARGE)
LARGE_BAD_END = LARGE_BYTES[:-1] + b"\x01"
LARGE_ARRAY_BAD_END = doc(*(el(0x03, str(i), bson.encode({"v": "x" * 65536})) for i in range(64)),
                          el(0x10, "64", i32(0)))

RESIDENT_CASES = [
    ("encode", lambda s: bson.encode(LARGE), None),
    ("encode-fails-at-the-end", lambda s: bson.encode(LARGE_FAILS), InvalidDocument),
    ("encode-all", lambda s: bson.encode_all([LARGE, LARGE]), None),
    ("encode-all-fails-at-the-end", lambda s: bson.encode_all([LARGE, LARGE_FAILS]),
     InvalidDocument),
    ("buffer-unit-encode", lambda s: s.encode(LARGE, O), None),
    ("buffer-unit-encode-fails-at-the-end", lambda s: s.encode(LARGE_FAILS, O), InvalidDocument),
    ("decode", lambda s: bson.decode(bytearray(LARGE_BYTES)), None),
    ("decode-fails-at-the-end", lambda s: bson.decode_all(LARGE_BYTES + LARGE_BAD_END), InvalidBSON),
    ("array-of-documents-fails-at-the-end",
     lambda s: quern._array_of_documents_to_buffer(LARGE_ARRAY_BAD_END), InvalidBSON),
]

RESIDENT_ROUNDS = 4
RESIDENT_CALLS = 16  # of about 4 MiB each: a leak grows a round by some 64 MiB
RESIDENT_NOISE = 4 * MIB


@pytest.mark.skipif(SANITIZED or PLAIN_MALLOC, reason="the sanitizer keeps freed memory")
@pytest.mark.parametrize(("call", "raises"), [c[1:] for c in RESIDENT_CASES],
                         ids=[c[0] for c in RESIDENT_CASES])
def test_large_buffers_are_given_back(call, raises, sibling):
    growth = resident_growth(Case("resident", call, (sibling,), raises).run)
    assert min(growth) <= RESIDENT_NOISE, f"resident memory grew in every round: {growth}"


# --- the measures themselves --------------------------------------------------------------------


@pytest.mark.skipif(SANITIZED or PLAIN_MALLOC, reason="as the measures")
def test_each_measure_sees_a_leak_of_one_thing_per_call():
    kept = []
    assert min(block_growth(lambda: kept.append(A()), 200)) > baseline()
    kept.clear()

    held = {"k": A()}
    touched = reached([held])
    leak = ctypes.pythonapi.Py_IncRef
    leak.argtypes = [ctypes.py_object]
    changed = changed_counts(touched, lambda: leak(held["k"]), 10)
    assert [(b + 10, a) for _, b, a in changed] == [(a, a) for _, _, a in changed]
    assert [what for what, _, _ in changed] == [repr(held["k"])[:60]]

    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.memset.restype = ctypes.c_void_p
    libc.memset.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    blocks = []
    growth = resident_growth(lambda: blocks.append(libc.memset(libc.malloc(4 * MIB), 1, 4 * MIB)))
    for block in blocks:
        libc.free(block)
    assert min(growth) > RESIDENT_NOISE
