"""The fuzz targets: what each one hands the codec, and what it accepts back.

Shared by the fuzzer (fuzz_quern.py) and by the corpus replay in the test suite, so that a saved
input is judged the same way in both. Every target takes one bytes input and either returns
(the codec behaved) or raises: an exception the codec should not have raised, or an
AssertionError naming the broken promise.

Input layout: a header, then the payload. The decoding targets but `array_of_documents` read two
bytes of codec options and flags (see decode_options; `element_to_dict` also takes raw_array and
its bound from the second), `array_of_documents` and `encode` one. For the decoding targets the payload is BSON; for `encode` it is
a recipe from which `Builder` makes a Python value.
"""

from __future__ import annotations

import array
import contextlib
import ctypes
import datetime
import functools
import os
import re
import struct
import sys
import uuid
from collections.abc import Mapping, MutableMapping

import bson
import bson._quern as quern
from bson.arrow import _inputs
from bson.binary import Binary, BinaryVectorDtype
from bson.code import Code
from bson.codec_options import CodecOptions, TypeDecoder, TypeEncoder, TypeRegistry
from bson.datetime_ms import DatetimeMS
from bson.dbref import DBRef
from bson.decimal128 import Decimal128
from bson.errors import InvalidBSON, InvalidDocument, InvalidStringData
from bson.int64 import Int64
from bson.max_key import MaxKey
from bson.min_key import MinKey
from bson.objectid import ObjectId
from bson.raw_bson import RawBSONDocument
from bson.regex import Regex
from bson.son import SON
from bson.timestamp import Timestamp

# The stand-in for package types with a type marker, shared with the encoder tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from support.encode import Marked  # noqa: E402

# Values nested past this are encoded and decoded, but not walked and compared: that is slow.
NESTING_LOW = 500
# The interpreter's recursion guard (about 10,000 levels in 3.13, whatever the Python limit
# says) is reached by an encoding made with little of that budget left (with_c_budget), not
# by values ten thousand levels deep, which the sanitizers make slow to walk. Within this many
# levels of the budget, succeeding and refusing are both right.
GUARD_MARGIN = 64
# 3.14 and later bound native nesting by the stack alone, with no count to spend: there an
# encoding is never made short of budget (the input still reads the same).
COUNTED_BUDGET = sys.version_info < (3, 14)

# The most values the encoder's recipe makes for one input.
VALUE_BUDGET = 120


C_BUDGET = None  # the levels a call of with_c_budget has, measured once


class Bottom:
    """Makes a call from the bottom of a deep comparison, where the recursion budget is spent."""

    def __init__(self):
        self.call = None
        self.outcome = None

    def __eq__(self, other):
        try:
            self.outcome = (True, self.call())
        except BaseException as error:  # handed to the caller of with_c_budget
            self.outcome = (False, error)
        return True

    __hash__ = None


# Two towers of one-item lists over two Bottoms: comparing the towers from level k down takes
# k levels of the interpreter's C recursion budget (one per list), and nothing is allocated.
TOWER_HEIGHT = 20_000
BOTTOM = Bottom()
TOWERS = ([BOTTOM], [Bottom()])
for tower in TOWERS:
    for _ in range(TOWER_HEIGHT):
        tower.append([tower[-1]])


def spend_c_budget(levels, call):
    """call()'s outcome, made under `levels` levels of list comparison; None if the comparison
    itself ran out of budget."""
    BOTTOM.call, BOTTOM.outcome = call, None
    try:
        TOWERS[0][levels] == TOWERS[1][levels]  # noqa: B015 (only its recursion counts)
    except RecursionError:
        return None
    finally:
        BOTTOM.call = None
    return BOTTOM.outcome


def measure_c_budget():
    low, high = 0, TOWER_HEIGHT
    while low < high:
        middle = (low + high + 1) // 2
        if spend_c_budget(middle, lambda: None) is None:
            high = middle - 1
        else:
            low = middle
    return low


def with_c_budget(left, call):
    """call() with about `left` levels of the interpreter's C recursion budget left.

    The budget is measured at the first call: later ones come from the same place."""
    global C_BUDGET
    if C_BUDGET is None:
        C_BUDGET = measure_c_budget()
    outcome = spend_c_budget(max(C_BUDGET - left, 0), call)
    assert outcome is not None, "the recursion budget was spent before the call"
    ok, result = outcome
    if not ok:
        raise result
    return result


class Bag(MutableMapping):
    """A mapping that is not a dict, so the codec takes its generic mapping paths."""

    def __init__(self, *args, **kwargs):
        self._items = dict(*args, **kwargs)

    def __getitem__(self, key):
        return self._items[key]

    def __setitem__(self, key, value):
        self._items[key] = value

    def __delitem__(self, key):
        del self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


PLUS_0530 = datetime.timezone(datetime.timedelta(hours=5, minutes=30))
DOCUMENT_CLASSES = [dict, SON, RawBSONDocument, Bag]
UUID_REPRESENTATIONS = [0, 4, 3, 5, 6]


class Planted(Exception):
    """Raised by the fuzzer's own callbacks; the codec must pass it on (or wrap it) as named."""


def decoder(decoded_type, transform):
    class Decoder(TypeDecoder):
        bson_type = decoded_type

        def transform_bson(self, value):
            return transform(value)

    return Decoder()


def planted(value):
    raise Planted(type(value).__name__)


# Custom decoders: none; ones whose output comes back the same through an encode and a decode;
# ones that raise (the exception itself for a top-level field, InvalidBSON deeper down).
DECODERS = [
    [],
    [decoder(int, Int64), decoder(dict, SON)],
    [decoder(list, tuple), decoder(Decimal128, lambda d: Decimal128.from_bid(d.bid))],
    [decoder(float, planted), decoder(Timestamp, planted)],
]


def decode_options(selector, extras=0):
    """Codec options for decoding from one byte: every field of it takes part.

    Bits 0-1 the document class, 2-3 the datetime conversion, 4 tz_aware (with a +05:30 zone
    when bit 2 is set too), 5 the "replace" error handler, 6-7 the UUID representation; bits 0-1
    of `extras` the custom decoders (its bit 2 picks the entry point, in the targets).
    """
    tz_aware = bool(selector & 0x10)
    uuid_index = selector >> 6
    if uuid_index == 3 and tz_aware:
        uuid_index = 4
    return CodecOptions(
        document_class=DOCUMENT_CLASSES[selector & 3],
        tz_aware=tz_aware,
        tzinfo=PLUS_0530 if tz_aware and selector & 0x04 else None,
        uuid_representation=UUID_REPRESENTATIONS[uuid_index],
        unicode_decode_error_handler="replace" if selector & 0x20 else "strict",
        datetime_conversion=((selector >> 2) & 3) + 1,
        type_registry=TypeRegistry(DECODERS[extras & 3]),
    )


def split(data, header=1):
    if len(data) < header:
        return None, b""
    return data[:header], data[header:]


# --- a comparable picture of decoded values ------------------------------------------------------


# Exact types whose value says all: one lookup instead of the chain of instance tests, which
# dominated the time of inputs with long arrays.
PLAIN_TYPES = {int, str, bool, bytes, type(None), Int64, ObjectId, MinKey, MaxKey, Timestamp}


def shape(value):
    """A structure that tells apart every type and field the codec sets; NaN equals itself."""
    kind = type(value)
    if kind in PLAIN_TYPES:
        return (kind.__name__, value)
    if kind is list:
        return ("list", [shape(v) for v in value])
    if kind is dict:
        return ("dict", [(k, shape(v)) for k, v in value.items()])
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, RawBSONDocument):
        return ("raw", value.raw)
    if isinstance(value, Binary):
        return ("Binary", bytes(value), value.subtype)
    if isinstance(value, Code):
        return ("Code", str(value), shape(value.scope))
    if isinstance(value, Regex):
        return ("Regex", value.pattern, value.flags)
    if isinstance(value, Decimal128):
        return ("Decimal128", value.bid)
    if isinstance(value, DBRef):
        return ("DBRef", shape(value.as_doc()))
    if isinstance(value, datetime.datetime):
        return ("datetime", value.replace(tzinfo=None), value.utcoffset())
    if isinstance(value, Mapping):
        return (type(value).__name__, [(k, shape(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [shape(v) for v in value])
    return (type(value).__name__, value)


def shape_id_first(document):
    """The shape of a top-level document in the order the encoder writes it: "_id" first."""
    name, items = shape(document)
    return name, sorted(items, key=lambda item: item[0] != "_id")


def inflate(value):
    """Read every field of raw documents, as a user walking the result would."""
    if isinstance(value, Mapping):
        for item in value.values():
            inflate(item)
    elif isinstance(value, list):
        for item in value:
            inflate(item)
    elif isinstance(value, Code) and value.scope is not None:
        inflate(value.scope)
    elif isinstance(value, DBRef):
        inflate(value.as_doc())


def check_decoded(document, payload, options):
    """A decoded document encodes back to bytes that decode to the same thing."""
    if options.document_class is RawBSONDocument:
        assert quern._dict_to_bson(document, False, options) == document.raw
        try:
            inflate(document)
        except (InvalidBSON, Planted):
            pass
        return
    assert type(document) is options.document_class
    encoded = quern._dict_to_bson(document, False, options)
    again = quern._bson_to_dict(encoded, options)
    assert shape(again) == shape_id_first(document), (document, again)


# --- decoding targets ----------------------------------------------------------------------------


def bson_to_dict(data):
    head, payload = split(data, 2)
    if head is None:
        return
    options = decode_options(head[0], head[1])
    # Bit 2: through the package's own decode, which takes a native path of its own.
    decode = bson.decode if head[1] & 4 else quern._bson_to_dict
    try:
        document = decode(payload, options)
    except (InvalidBSON, Planted):
        return
    check_decoded(document, payload, options)


def decode_all(data):
    head, payload = split(data, 2)
    if head is None:
        return
    options = decode_options(head[0], head[1])
    # A bytearray, so the caller's data can be checked unchanged afterwards.
    buffer = bytearray(payload)
    decode = bson.decode_all if head[1] & 4 else quern._decode_all
    try:
        documents = decode(buffer, options)
    except (InvalidBSON, Planted):
        assert buffer == payload
        return
    assert buffer == payload
    assert isinstance(documents, list)
    for document in documents[:4]:
        check_decoded(document, payload, options)


def element_to_dict(data):
    """Walk a document element by element, as a raw document does when it is read."""
    head, payload = split(data, 2)
    if head is None or len(payload) < 6:
        return
    options = decode_options(head[0], head[1] >> 2)
    raw_array = bool(head[1] & 1)
    # Within the caller's promise: position < end <= len(payload).
    end = len(payload) if head[1] & 2 else len(payload) - 1
    position = 4
    try:
        while position < end:
            name, value, new_position = quern._element_to_dict(
                payload, position, end, options, raw_array
            )
            assert isinstance(name, str)
            assert position < new_position <= end, (position, new_position, end)
            if raw_array and payload[position] == 0x04:
                assert isinstance(value, bytes) and payload.endswith(value, 0, new_position)
                assert int.from_bytes(value[:4], "little") == len(value) and value[-1] == 0
            position = new_position
            inflate(value)
    except (InvalidBSON, Planted):
        pass


class Refused(Exception):
    pass


def array_reference(data):
    """The documents of an array laid end to end, walked here in Python as the module should."""

    def refuse(message):
        raise Refused(message)

    if len(data) < 5:
        refuse("not enough data for a BSON document")
    size = int.from_bytes(data[:4], "little", signed=True)
    if size != len(data):
        refuse("objsize too large")
    if data[size - 1] != 0:
        refuse("bad eoo")
    out = bytearray()
    position = 4
    while position < size - 1:
        if data[position] != 0x03:
            refuse("array element was not an object")
        position = data.index(0, position) + 1
        if position >= size or size - position <= 4:
            refuse("invalid array content")
        length = int.from_bytes(data[position : position + 4], "little")
        if length <= 4:
            refuse("invalid message size")
        if length > (size - 1) - position:
            refuse("bad object or element length")
        out += data[position : position + length]
        position += length
    if position != size - 1:
        refuse("bad object or element length")
    return bytes(out)


def array_of_documents(data):
    head, payload = split(data)
    if head is None:
        return
    # Bytes, a bytearray, or a view into the middle of a larger buffer.
    kind = head[0] % 3
    if kind == 0:
        argument = payload
    elif kind == 1:
        argument = bytearray(payload)
    else:
        argument = memoryview(b"\xff" + payload + b"\xff")[1:-1]
    try:
        expected = array_reference(payload)
    except Refused as refusal:
        expected = refusal
    try:
        result = quern._array_of_documents_to_buffer(argument)
    except InvalidBSON as error:
        assert isinstance(expected, Refused) and str(error) == str(expected), (error, expected)
        return
    assert bytes(argument) == payload
    assert result == expected, (result, expected)


# --- the encoder -----------------------------------------------------------------------------


class Custom:
    """A type only a custom encoder knows."""

    def __init__(self, value):
        self.value = value


class CustomEncoder(TypeEncoder):
    python_type = Custom

    def transform_python(self, value):
        # What it returns is written with the custom step off: a Custom in it would be refused.
        return {"custom": value.value} if isinstance(value.value, Custom) else value.value


class Opaque:
    """A type nothing encodes unless a fallback encoder takes it."""

    def __repr__(self):
        return "Opaque()"


class RaisingOffset(datetime.tzinfo):
    def utcoffset(self, dt):
        raise Planted("utcoffset")


class WrongOffset(datetime.tzinfo):
    def utcoffset(self, dt):
        return 5  # not a timedelta: the interpreter's TypeError


# How many actions Meddler.meddle knows (a dict's are the first five).
MEDDLER_ACTIONS = 9


class Meddler:
    """A value whose encoder changes the container being encoded, then gives an int."""

    def __init__(self, container, action, replacement):
        self.container = container
        self.action = action
        self.replacement = replacement
        # Whether it changed the length of a list, which the encoder must then refuse.
        self.resized = False

    def meddle(self):
        container, action = self.container, self.action
        if isinstance(container, list):
            size = len(container)
            if action == 0:
                container.extend(range(40))  # past the list's storage
            elif action == 1:
                del container[-1:]
            elif action == 2:
                container.clear()
            elif action == 3:
                container.insert(0, "first")
            elif action == 4:
                container[:] = [None] * len(container)
            elif action == 5:
                container.append("last")
            elif action == 6:
                container[:1] = [1, 2]
            elif action == 7:
                container.reverse()
            else:  # the same length in new storage
                items = container[:]
                container.clear()
                container.extend(items)
            self.resized = len(container) != size
        else:
            action %= 5
            keys = list(container)
            if action == 0:
                for i in range(40):  # past the next resize of a dict
                    container[f"m{i}"] = i
            elif action == 1 and keys:
                del container[keys[-1]]
            elif action == 2:
                container.clear()
            elif action == 3:
                for key in keys:
                    container[key] = None
            else:
                for key in keys:  # the same keys, in another order
                    container[key] = container.pop(key)
        return self.replacement


class FallbackMeddler(Meddler):
    """A Meddler that no custom encoder takes: only the fallback encoder meddles."""


class MeddlerEncoder(TypeEncoder):
    python_type = Meddler

    def transform_python(self, value):
        return value.meddle()


def fallback_repr(value):
    if isinstance(value, FallbackMeddler):
        return value.meddle()
    return float(value) if isinstance(value, int) else repr(value)


def fallback_raise(value):
    raise Planted("fallback")


# Registry mode: (custom encoder, fallback)
REGISTRIES = [
    TypeRegistry(),
    TypeRegistry([CustomEncoder(), MeddlerEncoder()]),
    TypeRegistry([CustomEncoder(), MeddlerEncoder()], fallback_encoder=fallback_repr),
    TypeRegistry([CustomEncoder(), MeddlerEncoder()], fallback_encoder=fallback_raise),
]


class Probing(Bag):
    """A mapping whose item access fails for "_id": always, or only the first time (a probe).

    `error` is KeyError or Planted."""

    def __init__(self, items, error, flaky):
        super().__init__(items)
        self.error = error
        self.flaky = flaky
        self.failed = False

    def __getitem__(self, key):
        if key == "_id" and not (self.flaky and self.failed):
            self.failed = True
            raise self.error("_id")
        return super().__getitem__(key)


class AlwaysUnequal(str):
    """A key that no other object equals, itself included, with one hash for all."""

    def __hash__(self):
        return 1

    def __eq__(self, other):
        return False

    def __ne__(self, other):
        return True


class Folded(str):
    """A key that equals any text of the same letters in another case."""

    def __hash__(self):
        return hash(self.lower())

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()

    def __ne__(self, other):
        return not self == other


class PlainKey(str):
    pass


KEY_CLASSES = (AlwaysUnequal, Folded, PlainKey)


class Bytes(bytes):
    pass


# What a stand-in with broken attributes may get: its own attribute errors, or the codec's.
LOOSE = (AttributeError, TypeError, ValueError, OverflowError, InvalidDocument, InvalidStringData)


class Recipe:
    """Reads numbers from the payload; past its end every read is zero."""

    def __init__(self, data):
        self.data = data
        self.at = 0

    def byte(self):
        if self.at >= len(self.data):
            return 0
        self.at += 1
        return self.data[self.at - 1]

    def take(self, count):
        chunk = self.data[self.at : self.at + count]
        self.at += count
        return chunk.ljust(count, b"\x00")

    def number(self, size, signed=True):
        return int.from_bytes(self.take(size), "little", signed=signed)

    def text(self, limit=12):
        return self.take(self.byte() % (limit + 1)).decode("utf-8", "replace")


SURROGATE = re.compile("[\ud800-\udfff]")


def key_errors(key, checked):
    """What the encoder raises for a key, in the order it checks."""
    if not isinstance(key, str):
        return {InvalidDocument}
    if not key.isascii() and SURROGATE.search(key):
        return {UnicodeEncodeError}
    if "\x00" in key:
        return {InvalidDocument}
    if checked and (key.startswith("$") or "." in key):
        return {InvalidDocument}
    return set()


NO_RAW = object()


@functools.cache
def encode_options(uuid_representation, registry_mode):
    """The options to encode with, and to decode the result with (datetimes as DatetimeMS)."""
    options = CodecOptions(
        uuid_representation=uuid_representation, type_registry=REGISTRIES[registry_mode]
    )
    return options, options.with_options(datetime_conversion=4)


class Builder:
    """Makes a value from a recipe, keeping the exceptions the encoder may raise for it.

    Each part returns (value, errors): errors empty means it must encode; otherwise encoding
    must fail with one of those classes. `loose` and `deep` relax what a whole input may give.
    """

    def __init__(self, recipe, selector):
        self.r = recipe
        self.registry_mode = selector & 3
        self.check_keys = bool(selector & 4)
        self.uuid_rep = UUID_REPRESENTATIONS[((selector >> 3) & 7) % 5]
        # Off: a top-level "_id" is written where it stands, like any other key.
        self.top_level = ((selector >> 3) & 7) < 5
        self.options, self.decode_with = encode_options(self.uuid_rep, self.registry_mode)
        self.budget = VALUE_BUDGET
        self.loose = False
        self.deep = False
        # The levels of the recursion budget the encoding gets (None: all), and the deepest
        # nesting of the value.
        self.c_budget = None
        self.deepest = 0
        self.decode_may_fail = False
        # A callback may change a container while it is written: failing or not, either is
        # right, as long as what is written is sound; but for a list whose length it changed,
        # only failing is (the Meddlers made tell which did).
        self.mutated = False
        self.meddlers = []
        # A raw document at the top, whose `raw` the encoder hands back.
        self.top_raw = NO_RAW
        # The text of a top-level key of another case that the lookup of "_id" finds (a Folded
        # "_ID"): its pair is written first, as "_id".
        self.id_text = None
        # A top-level key "_id" that the lookup of "_id" cannot find (an AlwaysUnequal): it is
        # written where the walk meets it.
        self.id_in_place = False
        # A mapping other than a dict was changed while it was walked: the encoder sees only
        # what its iterator gives, which may be a key twice.
        self.may_repeat_names = False

    def unencodable(self):
        """What a value no rule takes gets: the fallback's verdict, or InvalidDocument."""
        if self.registry_mode == 2:
            return set()
        if self.registry_mode == 3:
            return {Planted}
        return {InvalidDocument}

    def key(self, checked):
        kind = self.r.byte() % 16
        text = self.r.text(6)
        key = {
            0: lambda: self.r.number(1),
            1: lambda: text + "\x00" + text,
            2: lambda: "$" + text,
            3: lambda: text + "." + text,
            4: lambda: "\ud800" + text,
            5: lambda: "_id",
        }.get(kind, lambda: text)()
        return key, key_errors(key, checked)

    def mapping(self, depth, checked, kind=None):
        items, errors = {}, set()
        for _ in range(self.r.byte() % 5):
            key, key_errors = self.key(checked)
            deepest = self.deepest
            value, value_errors = self.value(depth + 1, checked)
            if key in items:
                self.deepest = deepest  # a value left out does not count
                continue
            items[key] = value
            errors |= key_errors | value_errors
        kind = self.r.byte() % 3 if kind is None else kind
        return (items, SON(items), Bag(items))[kind], errors

    def nested(self, depth):
        r = self.r
        # Deeper, and encoded with little of the recursion budget left, only now and then.
        guarded = r.byte() == 0xFF
        levels = r.number(2, signed=False) % (NESTING_LOW + 100 if guarded else 48)
        if guarded and self.c_budget is None:
            budget = r.number(2, signed=False) % (NESTING_LOW + 200)
            self.c_budget = budget if COUNTED_BUDGET else None
        # Now and then the bottom of the chain changes one of the levels above it, which the
        # walk must find when it goes back up through them.
        meddler = None
        if levels and self.registry_mode != 0 and r.byte() % 8 == 0:
            meddler = Meddler(None, r.byte() % MEDDLER_ACTIONS, r.number(1))
            self.meddlers.append(meddler)
            value = {"m": meddler}
        else:
            value = {} if r.byte() & 1 else []
        chain = []
        for _ in range(levels):
            value = {"a": value} if r.byte() & 1 else [value]
            chain.append(value)
        if levels > NESTING_LOW:
            self.deep = True
        self.deepest = max(self.deepest, depth + levels + (1 if meddler is None else 2))
        if meddler is None:
            return value, set()
        meddler.container = chain[r.byte() % levels]
        self.mutated = True
        return value, {RuntimeError, KeyError}

    def value(self, depth, checked=True):
        r = self.r
        kind = r.byte() % 40
        # A bound on the values of one input, which would otherwise grow as a tree of DBRefs
        # and documents does: the cost of an input stays within a few hundred values.
        self.budget -= 1
        if self.budget < 0:
            return None, set()
        self.deepest = max(self.deepest, depth + 1)
        if depth > 6 and kind in (9, 10, 11, 22, 26, 30, 38, 39):
            kind = 0
        if kind == 0:
            return None, set()
        if kind == 1:
            return bool(r.byte() & 1), set()
        if kind == 2:
            return r.number(4), set()
        if kind == 3:
            return r.number(8), set()
        if kind == 4:
            big = (1 << 63) + r.number(2, signed=False)
            return (big if r.byte() & 1 else -big - 1), self.unencodable_int()
        if kind == 5:
            return struct.unpack("<d", r.take(8))[0], set()
        if kind == 6:
            return r.text(40), set()
        if kind == 7:
            return r.text(4) + "\udfff", {UnicodeEncodeError}
        if kind == 8:
            return r.take(r.byte() % 24), set()
        if kind == 9:
            return self.mapping(depth, checked)
        if kind in (10, 11):
            items, errors = [], set()
            for _ in range(r.byte() % 5):
                item, item_errors = self.value(depth + 1, checked)
                items.append(item)
                errors |= item_errors
            return (items if kind == 10 else tuple(items)), errors
        if kind == 12:
            return self.datetime(), set()
        if kind == 13:
            zone = PLUS_0530 if r.byte() & 1 else datetime.timezone.utc
            # An instant before year 1 in UTC is written too; it reads back as a DatetimeMS.
            return self.datetime().replace(tzinfo=zone), set()
        if kind == 14:
            if r.byte() & 1:
                return datetime.datetime(2000, 1, 1, tzinfo=WrongOffset()), {TypeError}
            return datetime.datetime(2000, 1, 1, tzinfo=RaisingOffset()), {Planted}
        if kind == 15:
            return self.regex()
        if kind == 16:
            return ObjectId(r.take(12)), set()
        if kind == 17:
            value = Binary(r.take(r.byte() % 20), r.byte())
            if value.subtype in (3, 4) and len(value) != 16:
                return value, {InvalidDocument}  # the decoder could not read it back
            return value, set()
        if kind == 18:
            return Code(r.text(20)), set()
        if kind == 19:
            return Timestamp(r.number(4, signed=False), r.number(4, signed=False)), set()
        if kind == 20:
            return Int64(r.number(8)), set()
        if kind == 21:
            return Decimal128.from_bid(r.take(16)), set()
        if kind == 22:
            scope, errors = self.mapping(depth, checked=False)
            return Code(r.text(20), scope), errors
        if kind == 23:
            return (MinKey() if r.byte() & 1 else MaxKey()), set()
        if kind == 24:
            return uuid.UUID(bytes=r.take(16)), ({ValueError} if self.uuid_rep == 0 else set())
        if kind == 25:
            return DatetimeMS(r.number(8)), set()
        if kind == 26:
            return self.dbref(depth)
        if kind == 27:
            return self.raw(depth)
        if kind == 28:
            return Opaque(), self.unencodable()
        if kind == 29:
            inner, errors = self.value(depth + 1, checked)
            if self.registry_mode == 0:
                return Custom(inner), {InvalidDocument}
            return Custom(inner), errors
        if kind == 30:
            return self.nested(depth)
        if kind == 31:
            return self.marked()
        if kind == 32:
            pattern = re.compile(re.escape(r.text(8)), r.byte() & (re.I | re.M | re.S | re.X))
            return pattern, {InvalidDocument} if "\x00" in pattern.pattern else set()
        if kind == 33:
            return r.text(3) + "\x00" + r.text(3), set()
        if kind == 34:
            return 2**31 - 1 + r.byte() - 128, set()
        if kind == 35:
            return Binary(r.take(r.byte() % 20), 2), set()
        if kind == 36:
            return Binary(r.take(16), 3 + (r.byte() & 1)), set()
        if kind == 37:
            return float("nan") if r.byte() & 1 else float("-inf"), set()
        if kind == 38:
            return self.mapping(depth, checked, kind=r.byte() % 3)
        return self.rare(depth, checked)

    def bulk(self):
        """Values past the encoder's first buffer, and arrays whose keys carry into more digits.

        Bounded, so that they cost the fuzzer little: up to 16 KiB, and arrays to three-digit
        keys. When a 0xFF byte asks for it, up to 2 MiB, past the hint for large documents and
        the encoder's first area; when two do, arrays to four-digit keys."""
        r = self.r
        choice = r.byte() % 4
        if choice == 0:
            large = r.byte() == 0xFF
            return b"\xab" * ((r.number(2, signed=False) % (32_768 if large else 256)) * 64), set()
        many = r.byte() == 0xFF and r.byte() == 0xFF
        count = r.number(2, signed=False) % (1_100 if many else 150)
        item = (None, r.byte(), "x")[choice - 1]
        return [item] * count, set()

    def rare(self, depth, checked):
        """The families that take one more byte to reach: bulk values, and hostile mappings,
        keys, callbacks and raw documents."""
        choice = self.r.byte() % 6
        if choice < 2:
            return self.bulk()
        if choice == 2:
            return self.probing(depth, checked)
        if choice == 3:
            return self.odd_keys(depth, checked)
        if choice == 4:
            return self.meddling(depth, checked)
        return self.odd_raw(depth)

    def probing(self, depth, checked):
        r = self.r
        items, errors = self.mapping(depth, checked, kind=0)
        error = KeyError if r.byte() & 1 else Planted
        flaky = bool(r.byte() & 1)
        if "_id" not in items:
            items = {"_id": r.number(1), **items}
        # The first access of "_id" is the probe of a top-level document (whose failure means
        # "no _id"); anywhere else it is the walk's, which reports it as a KeyError.
        at_top = depth == 0 and self.top_level
        if not (flaky and at_top):
            errors = errors | {KeyError, error}
        elif error is not KeyError:
            # Only KeyError means "no _id"; any other failure of the probe fails the document.
            errors = errors | {error}
        else:
            self.id_in_place = True  # "no _id" at the probe: written where the walk meets it
        return Probing(items, error, flaky), errors

    def odd_keys(self, depth, checked):
        r = self.r
        items, errors, texts = {}, set(), set()
        for _ in range(r.byte() % 5):
            key, key_errors = self.key(checked)
            if key == "_id" and r.byte() & 1:
                key = "_ID"  # a Folded key of this text equals "_id"
            deepest = self.deepest
            value, value_errors = self.value(depth + 1, checked)
            # Texts that one of the classes would take for the same key are left out.
            if not isinstance(key, str) or key.lower() in texts:
                self.deepest = deepest
                continue
            texts.add(key.lower())
            key_class = KEY_CLASSES[r.byte() % 3]
            if depth == 0 and self.top_level:
                if key_class is Folded and key == "_ID":
                    self.id_text = key
                elif key_class is AlwaysUnequal and key == "_id":
                    self.id_in_place = True
            items[key_class(key)] = value
            errors |= key_errors | value_errors
        kind = r.byte() % 3
        return (items, SON(items), Bag(items))[kind], errors

    def meddling(self, depth, checked):
        r = self.r
        as_list = bool(r.byte() & 1)
        if as_list:
            container, errors = self.value_list(depth, checked)
        else:
            container, errors = self.mapping(depth, checked)
        via_fallback = bool(r.byte() & 1)
        meddler = (FallbackMeddler if via_fallback else Meddler)(
            container, r.byte() % MEDDLER_ACTIONS, r.number(1)
        )
        self.meddlers.append(meddler)
        if via_fallback:
            taken = self.registry_mode == 2
            refusal = {Planted} if self.registry_mode == 3 else {InvalidDocument}
        else:
            taken = self.registry_mode != 0
            refusal = {InvalidDocument}
        # The meddler goes in first, last or in the middle.
        position = r.byte() % 3
        if as_list:
            container.insert((0, len(container), len(container) // 2)[position], meddler)
        else:
            keys = list(container)
            container["meddler"] = meddler  # longer than any key the recipe makes
            if position == 0:
                for key in keys:  # behind it
                    container[key] = container.pop(key)
        if not taken:
            return container, errors | refusal
        self.mutated = True
        if not as_list and not isinstance(container, dict):
            self.may_repeat_names = True
        # Keys taken away under the walk, or an iterator that sees its dict change.
        return container, errors | {RuntimeError, KeyError}

    def value_list(self, depth, checked):
        items, errors = [], set()
        for _ in range(self.r.byte() % 5):
            item, item_errors = self.value(depth + 1, checked)
            items.append(item)
            errors |= item_errors
        return items, errors

    def odd_raw(self, depth):
        r = self.r
        choice = r.byte() % 8
        good = quern._dict_to_bson({"a": r.number(1)}, False, self.options)
        raw = (
            lambda: good,
            lambda: Bytes(good),
            lambda: r.take(r.byte() % 5),  # empty or too short for a document
            lambda: struct.pack("<i", r.number(4)) + good[4:],  # a length that lies
            lambda: good[:-1] + bytes([r.byte() | 1]),  # no terminator
            lambda: good.decode("latin-1"),
            lambda: bytearray(good),
            lambda: (None, 12, memoryview(good))[r.byte() % 3],
        )[choice]()
        if depth == 0:
            self.top_raw = raw
            if not isinstance(raw, bytes):
                return Marked(101, raw=raw), {TypeError}
            return Marked(101, raw=raw), set() if raw else {InvalidDocument}
        if not isinstance(raw, bytes):
            return Marked(101, raw=raw), {TypeError}
        if not raw:
            return Marked(101, raw=raw), {InvalidDocument}
        if choice >= 2:
            self.decode_may_fail = True
        return Marked(101, raw=raw), set()

    def unencodable_int(self):
        errors = self.unencodable()
        return {OverflowError} if errors == {InvalidDocument} else errors

    def datetime(self):
        # Within datetime's range, at millisecond precision, so it comes back equal.
        span = (datetime.datetime.max - datetime.datetime.min) // datetime.timedelta(milliseconds=1)
        offset = self.r.number(8, signed=False) % span
        return datetime.datetime.min + datetime.timedelta(milliseconds=offset)

    def regex(self):
        r = self.r
        flags = r.byte() & 0x7E
        if r.byte() & 1:
            pattern = r.take(r.byte() % 8)
            if b"\x00" in pattern:
                return Regex(pattern, flags), {InvalidDocument}
            try:
                pattern.decode()
            except UnicodeDecodeError:
                return Regex(pattern, flags), {InvalidStringData}
            return Regex(pattern, flags), set()
        pattern = r.text(8)
        if "\x00" in pattern:
            return Regex(pattern, flags), {InvalidDocument}
        return Regex(pattern, flags), set()

    def dbref(self, depth):
        r = self.r
        target, errors = self.value(depth + 1, checked=False)
        database = r.text(6) if r.byte() & 1 else None
        extra = {}
        for _ in range(r.byte() % 3):
            deepest = self.deepest
            value, value_errors = self.value(depth + 1, checked=False)
            name = "x" + r.text(4)
            if name in extra:
                self.deepest = deepest
                continue
            extra[name] = value
            errors |= value_errors | key_errors(name, False)
        return DBRef(r.text(8), target, database, **extra), errors

    def raw(self, depth):
        r = self.r
        if r.byte() & 1:
            self.decode_may_fail = True
            # Any bytes inside a document's frame (the frame itself is checked when the raw
            # document is made).
            body = r.take(r.byte() % 16)
            data = struct.pack("<i", len(body) + 5) + body + b"\x00"
            return RawBSONDocument(data, self.raw_options()), set()
        deepest = self.deepest
        inner, errors = self.mapping(depth, checked=False)
        self.deepest = deepest  # written as bytes: the encoder does not walk its nesting
        if errors or self.deep:
            return None, set()
        # Raw documents are written unchanged, so the key rules do not reach inside them.
        try:
            data = quern._dict_to_bson(inner, False, self.options)
        except RecursionError:
            return None, set()
        except LOOSE:
            if not self.loose:
                raise
            return None, set()
        return RawBSONDocument(data, self.raw_options()), set()

    def raw_options(self):
        return RAW_DOCUMENT_OPTIONS

    def marked(self):
        r = self.r
        self.loose = True
        marker = (5, 7, 9, 11, 13, 17, 18, 19, 100, 101, 127, 255)[r.byte() % 12]
        junk = (None, b"ab", "text", 2**70, -1, [1], {})[r.byte() % 7]
        names = ("subtype", "binary", "flags", "pattern", "scope", "inc", "time", "bid", "raw")
        attributes = {name: junk for name in names if r.byte() & 1}
        return Marked(marker, **attributes), set()


def encode(data):
    head, payload = split(data)
    if head is None:
        return
    builder = Builder(Recipe(payload), head[0])
    top = head[0] >> 6
    if top == 3:
        document, errors = builder.value(0, builder.check_keys)
        if isinstance(document, RawBSONDocument):
            errors = set()  # handed back as it is, whatever its bytes
        elif not isinstance(document, (Mapping, Marked)):
            errors = {TypeError} | errors
    else:
        document, errors = builder.mapping(0, builder.check_keys, kind=top % 3)
    # The names the top level must have, when they are sure to be written as they are.
    names = None
    if isinstance(document, Mapping) and not isinstance(document, RawBSONDocument):
        if not builder.mutated and all(isinstance(k, str) for k in document):
            names = [str.__str__(k) for k in document]
    may_recurse = False
    if builder.c_budget is not None:
        spare = builder.c_budget - builder.deepest
        if spare < -GUARD_MARGIN:
            errors = errors | {RecursionError, KeyError}
        may_recurse = spare <= GUARD_MARGIN
    expected = tuple(errors)

    def run():
        if builder.top_level:  # the package's encode, with its native path
            return bson.encode(document, builder.check_keys, builder.options)
        return quern._dict_to_bson(document, builder.check_keys, builder.options, False)

    try:
        encoded = run() if builder.c_budget is None else with_c_budget(builder.c_budget, run)
    except expected:
        return
    except (RecursionError, KeyError):
        # Short of budget, a mapping's own item access fails too, which the encoder reports as
        # a KeyError.
        assert may_recurse, "RecursionError with the recursion budget to spare"
        return
    except LOOSE:
        if not builder.loose:
            raise
        return
    if builder.top_raw is not NO_RAW:
        raw = builder.top_raw
        assert isinstance(raw, bytes) and encoded is raw, (
            f"a top-level raw document of {type(raw).__name__} gave {encoded!r}"
        )
        return
    relaxed = builder.loose or builder.mutated
    assert not errors or relaxed, f"encoded, but expected one of {errors}"
    # A Meddler only runs while the list it changes is written.
    assert not any(m.resized for m in builder.meddlers), "encoded a list that changed length"
    if builder.loose or isinstance(document, RawBSONDocument):
        return
    assert isinstance(encoded, bytes)
    assert int.from_bytes(encoded[:4], "little") == len(encoded) and encoded[-1] == 0
    decode_with = builder.decode_with
    try:
        decoded = quern._bson_to_dict(encoded, decode_with)
    except InvalidBSON:
        if builder.decode_may_fail or builder.deep:
            return
        raise
    if builder.deep:
        return
    written = check_names(encoded, unique=not builder.may_repeat_names)
    if names is not None:
        written = [name.decode() for name in written]
        id_first = builder.top_level and not builder.id_in_place
        check_top_names(written, names, id_first, builder.id_text)
    if len(encoded) > LARGE_OUTPUT:
        # Megabytes of bulk values, read back once: more round trips of them under the
        # sanitizers took most of the fuzzer's time and check nothing the small ones do not.
        return
    again = quern._dict_to_bson(decoded, False, decode_with)
    decoded_again = quern._bson_to_dict(again, decode_with)
    assert shape(decoded_again) == shape_id_first(decoded)
    assert quern._dict_to_bson(decoded_again, False, decode_with) == again


LARGE_OUTPUT = 256 << 10


def check_top_names(written, names, id_first, id_text):
    """The top level holds the mapping's keys in its order, "_id" first when it is special."""
    if id_first:
        names = ["_id" if name == id_text else name for name in names]
        names = sorted(names, key=lambda name: name != "_id")
    if written != names:
        raise AssertionError(f"wrote the names {written}, not {names}")


RAW_DOCUMENT_OPTIONS = CodecOptions(document_class=RawBSONDocument)


# What follows an element's name, by type: a fixed size, or a length to read.
FIXED_SIZES = {0x01: 8, 0x06: 0, 0x07: 12, 0x08: 1, 0x09: 8, 0x0A: 0, 0x10: 4, 0x11: 8, 0x12: 8}
FIXED_SIZES |= {0x13: 16, 0x7F: 0, 0xFF: 0}
INT32 = struct.Struct("<i")
ARRAY_KEYS = [str(index).encode() + b"\x00" for index in range(1_200)]


def check_names(data, start=0, in_array=False, unique=True):
    """The names of a document's elements, checked at every level: array items are keyed "0",
    "1", ... in order (the decoder ignores them), and no document has a name twice.

    A walk of its own over the bytes, apart from the codec's, which has read them already."""
    end = start + INT32.unpack_from(data, start)[0] - 1
    position, names, count = start + 4, [], 0
    while position < end:
        kind = data[position]
        if in_array:
            key = ARRAY_KEYS[count] if count < len(ARRAY_KEYS) else b"%d\x00" % count
            assert data.startswith(key, position + 1), (data[position + 1 : position + 9], count)
            position += 1 + len(key)
        else:
            name_end = data.index(0, position + 1)
            names.append(data[position + 1 : name_end])
            position = name_end + 1
        count += 1
        size = FIXED_SIZES.get(kind)
        if size is not None:
            position += size
        elif kind in (0x02, 0x0D, 0x0E):  # string, code, symbol
            position += 4 + INT32.unpack_from(data, position)[0]
        elif kind in (0x03, 0x04):
            check_names(data, position, kind == 0x04, unique)
            position += INT32.unpack_from(data, position)[0]
        elif kind == 0x05:  # binary: length, subtype, bytes
            position += 5 + INT32.unpack_from(data, position)[0]
        elif kind == 0x0B:  # regex: pattern and options, two C strings
            position = data.index(0, data.index(0, position) + 1) + 1
        elif kind == 0x0C:  # DBPointer: string, then 12 bytes
            position += 16 + INT32.unpack_from(data, position)[0]
        elif kind == 0x0F:  # code with scope: its length counts itself
            position += INT32.unpack_from(data, position)[0]
        else:
            raise AssertionError(f"element type {kind:#04x} at {position}")
    assert position == end and data[end] == 0, (position, end)
    assert not unique or len(set(names)) == len(names), f"names written twice: {names}"
    return names


_VECTOR_LETTERS = {
    BinaryVectorDtype.INT8: "b",
    BinaryVectorDtype.FLOAT32: "f",
    BinaryVectorDtype.PACKED_BIT: "B",
}
_QUIET_BIT = 0x0040_0000
_FLOAT32_EXPONENT = 0x7F80_0000


def vector(data):
    """A binary vector payload read and stored again, from its list and from a typed buffer of
    its items: the same bytes, but for a signalling FLOAT32 NaN, which the list brings back
    quieted (binary32 to double and back). The host is little-endian, as the fuzzer's is."""
    binary = Binary(data, 9)
    try:
        header = quern._vector_header(data)
    except ValueError:
        header = None
    try:
        vector = binary.as_vector()
    except ValueError:
        assert header is None, "the header check accepts what as_vector refuses"
        return
    assert header == (vector.dtype, vector.padding), f"header {header} for {vector!r}"
    items = array.array(_VECTOR_LETTERS[vector.dtype], data[2:])
    stored = Binary.from_vector(items, vector.dtype, vector.padding)
    assert stored == binary, "a typed buffer of the items does not store the same bytes"
    again = Binary.from_vector(vector)
    if vector.dtype != BinaryVectorDtype.FLOAT32:
        assert again == binary, "the unpacked list does not store the same bytes"
        assert vector.data == items.tolist(), "as_vector and array disagree"
        return
    assert len(again) == len(binary)
    pairs = zip(struct.iter_unpack("<I", data[2:]), struct.iter_unpack("<I", again[2:]))
    for before, after in pairs:
        nan = before[0] & _FLOAT32_EXPONENT == _FLOAT32_EXPONENT and before[0] & 0x7F_FFFF
        expected = before[0] | _QUIET_BIT if nan else before[0]
        assert after[0] == expected, f"float32 {before[0]:#010x} came back as {after[0]:#010x}"


def arrow_read(data):
    """BSON documents into Arrow record batches by the native reader, without pyarrow: every
    batch passes nanoarrow's full validation, the reader refuses what the decoder refuses and
    nothing else, and the caller's bytes are unchanged.

    Header: bit 0 of the first byte picks one or three threads, bits 1-3 the batch size, bits
    4-6 how many documents the schema is inferred from; bit 0 of the second nulls mismatches.
    """
    head, payload = split(data, 2)
    if head is None:
        return
    null = bool(head[1] & 1)
    try:
        compressed = _inputs.compression(bytes(payload[: _inputs._HEAD]), len(payload))
    except ValueError:
        compressed = "neither gzip nor BSON"
    if compressed is not None:
        # Read as the compressed stream it begins as (or refused as neither): the decoder's
        # verdict on these bytes does not apply, but the reading ends in batches or a clear error.
        with contextlib.suppress(EOFError, ValueError):
            read_arrow(payload, head[0], null)
        return
    outcome, rows = read_arrow(payload, head[0], null)
    if outcome == "mismatch":
        assert not null
        # A mismatch stops the reading: read it all again to judge the rest.
        outcome, rows = read_arrow(payload, head[0], True)
    try:
        documents = bson.decode_all(payload, ARROW_DECODE_OPTIONS)
    except InvalidBSON:
        assert outcome == "invalid", "the decoder refuses input the Arrow reader took"
        return
    assert outcome is None, "the Arrow reader refuses input the decoder takes"
    assert rows == len(documents)


def read_arrow(payload, selector, null):
    """(None, "invalid" or "mismatch"; the rows of the batches read)."""
    from bson.arrow._read import SchemaMismatch, _open

    buffer = bytearray(payload)
    outcome = None
    rows = 0
    # The second reading leaves fields out that the first found outside the inferred schema.
    # Inference reports invalid BSON in the documents it reads, as the reading would.
    try:
        stream = _open(buffer, None, 1 + (selector & 1) * 2, 1 + ((selector >> 1) & 7),
                       (selector >> 4) & 7, "null" if null else "error", 0, None,
                       "ignore" if null else "error")
    except InvalidBSON:
        assert buffer == payload
        return "invalid", 0
    native = stream._stream
    try:
        while (array := quern._arrow_next(native)) is not None:
            rows += quern._arrow_validate(quern._arrow_schema(native), array)
    except InvalidBSON:
        outcome = "invalid"
    except SchemaMismatch:
        outcome = "mismatch"
    stream.close()
    assert buffer == payload
    return outcome, rows


# The decoder's reading of any datetime, as the Arrow reader takes them all.
ARROW_DECODE_OPTIONS = CodecOptions(datetime_conversion=4)
# --- Arrow to BSON ------------------------------------------------------------------------------
#
# The payload describes a record batch, field by field, as a producer that checks nothing could
# hand it over: lengths, offsets, null counts, child counts, buffer counts, list offsets and view
# fields are the input's. What the C interface cannot tell a consumer, the sizes of the buffers,
# is made honest: every buffer holds at least the bytes its array's offset and length (and its
# offsets' values) imply, so a read past one is the writer's fault and the sanitizer's finding.

ARROW_MAX_BYTES = 1 << 20

# (format, kind): how the buffers of each format are laid out.
ARROW_FORMATS = [
    ("n", "null"), ("b", "bits"), ("c", 1), ("C", 1), ("s", 2), ("S", 2), ("i", 4), ("I", 4),
    ("l", 8), ("L", 8), ("e", 2), ("f", 4), ("g", 8), ("tdD", 4), ("tdm", 8), ("tss:", 8),
    ("tsm:UTC", 8), ("tsu:", 8), ("tsn:Europe/Paris", 8), ("ttm", 4), ("d:10,2", 16),
    ("d:38,0", 16), ("d:40,3,256", 32), ("d:5,1,32", 4), ("d:12,0,64", 8), ("w:12", "w12"),
    ("w:16", "w16"), ("u", "utf8"), ("U", "large_utf8"), ("z", "utf8"), ("Z", "large_utf8"),
    ("vu", "view"), ("vz", "view"), ("+s", "struct"), ("+l", "list"), ("+L", "large_list"),
    ("+w:2", "fixed_list"), ("+vl", "list_view"), ("+vL", "large_list_view"), ("+m", "map"),
]
ARROW_MARKERS = [
    None, None, None, b"objectId", b"decimal128", b"timestamp", b"vector", b"regex", b"javascript",
    b"javascriptWithScope", b"symbol", b"dbPointer", b"minKey", b"maxKey", b"undefined", b"any",
    b"int32",
]
ARROW_TEXTS = [
    b'{"$numberInt": "1"}', b'"x"', b"1.5",
    b'{"$regularExpression": {"pattern": "a", "options": "i"}}',
    b'{"$code": "f"}', b'{"$code": "f", "$scope": {}}', b'{"$symbol": "s"}', b'{"$minKey": 1}',
    b'{"$dbPointer": {"$ref": "c", "$id": {"$oid": "65a1b2c3d4e5f60718293a4b"}}}',
    b'{"$undefined": true}', b'{"$date": {"$numberLong": "1"}}', b"[[[[[[[[[[]]]]]]]]]]", b"NaN",
    b'{"$binary": {"base64": "AA==", "subType": "80"}}', b"{", b"\xff",
]


class ArrowRecipe:
    """Reads the payload; past its end every read is 0."""

    def __init__(self, data):
        self.data = data
        self.at = 0

    def byte(self):
        value = self.data[self.at] if self.at < len(self.data) else 0
        self.at += 1
        return value

    def pick(self, items):
        return items[self.byte() % len(items)]

    def small(self, low, high):
        return low + self.byte() % (high - low + 1)

    def int32(self):
        return struct.unpack("<i", bytes(self.byte() for _ in range(4)))[0]

    def take(self, n):
        return bytes(self.byte() for _ in range(n))


def arrow_offsets(r, count, large):
    """Offsets as the input gives them: mostly rising by small steps, sometimes any value."""
    values, at = [], r.small(0, 3) if r.byte() & 7 == 0 else 0
    for _ in range(count):
        values.append(at)
        mode = r.byte()
        at = r.int32() if mode == 0xFF else at + (mode % 9) - (1 if mode % 31 == 0 else 0)
        at = (at + 2**31) % 2**32 - 2**31  # an int32, as the buffer stores it
    return values, struct.pack(f"<{count}{'q' if large else 'i'}", *values)


def arrow_field(r, depth):
    """(schema, array builder) of one field; the builder makes the array once its length is
    known, so that a parent can hand its children lengths that agree with it, or not."""
    format_, kind = r.pick(ARROW_FORMATS)
    if depth >= 3 and format_.startswith("+"):
        format_, kind = "i", 4
    fitting = {
        "utf8": ARROW_MARKERS[4:16], "large_utf8": ARROW_MARKERS[4:16], "view": ARROW_MARKERS[4:16],
        "w12": [b"objectId"], "struct": [b"timestamp"], "list": [b"vector"],
        "fixed_list": [b"vector"], "list_view": [b"vector"],
    }
    choice = r.byte()
    marker = None
    if choice % 3 == 0:
        marker = r.pick(fitting.get(kind, [None]))
    elif choice % 17 == 1:
        marker = r.pick(ARROW_MARKERS)
    metadata = []
    if marker is not None:
        metadata.append((b"bson.type", marker))
    extra = r.byte()
    if extra % 5 == 0:
        metadata.append((b"bson.subtype", str(r.small(0, 260)).encode()))
    if kind == "w16" and extra % 3 == 0:
        metadata.append((b"ARROW:extension:name", b"arrow.uuid"))
        metadata.append((b"ARROW:extension:metadata", b""))
    children = []
    if kind == "struct":
        names = ["t", "i"] if marker == b"timestamp" else ["a", "b", "\u00e9", ""]
        children = [arrow_field(r, depth + 1) for _ in range(r.small(0, 2))]
        children = [
            ((f[0][0], names[k % len(names)], *f[0][2:]), f[1]) for k, f in enumerate(children)
        ]
    elif kind in ("list", "large_list", "fixed_list", "list_view", "large_list_view"):
        children = [arrow_field(r, depth + 1)]
    elif kind == "map":
        key = (("u", "key", None, [], None), lambda n, r=r: arrow_array(r, "utf8", n, [], None))
        value = arrow_field(r, depth + 1)
        entries = ("+s", "entries", None, [key[0], value[0]], None)
        kids = [key, value]
        children = [(entries, lambda n, r=r, kids=kids: arrow_array(r, "struct", n, kids, None))]
    dictionary = None
    if r.byte() % 9 == 8 and depth < 3 and not format_.startswith("+"):
        values_schema, values_build = arrow_field(r, depth + 1)
        dictionary = (values_schema, values_build)
        format_, kind = r.pick([("c", 1), ("s", 2), ("i", 4), ("l", 8), ("C", 1)]), None
        format_, kind = format_
    schema = (
        format_, "v", metadata or None, [c[0] for c in children],
        dictionary[0] if dictionary else None,
    )
    return schema, lambda n: arrow_array(r, kind, n, children, dictionary)


def arrow_array(r, kind, parent_length, children, dictionary):
    # Usually the length the parent implies; sometimes another, negative ones included.
    length = parent_length if r.byte() % 6 else r.small(-2, 40)
    offset = 0 if r.byte() % 5 else r.small(-1, 6)
    null_count = r.pick([0, 0, -1, 1, 5, length])
    span = max(0, offset + length)
    if span > 4096:
        raise OverflowError("too large an array for the fuzzer")
    validity = None
    if r.byte() % 3 == 0:
        validity = r.take((span + 7) // 8)
    buffers, kids = [validity], []
    child_length = span
    if kind == "null":
        buffers = [] if r.byte() % 2 else [None]  # Polars has one
    elif kind == "bits":
        buffers.append(r.take((span + 7) // 8))
    elif isinstance(kind, int):
        buffers.append(r.take(kind * span))
    elif kind in ("w12", "w16"):
        buffers.append(r.take((12 if kind == "w12" else 16) * span))
    elif kind in ("utf8", "large_utf8"):
        values, packed = arrow_offsets(r, span + 1, kind == "large_utf8")
        size = max([0, *values])
        if size > ARROW_MAX_BYTES:
            raise OverflowError("too large a string buffer for the fuzzer")
        text = r.pick(ARROW_TEXTS) if r.byte() % 2 else b""
        data = (text * (size // max(len(text), 1) + 1))[:size] if text else r.take(size)
        buffers += [packed, data]
    elif kind == "view":
        variadic = [r.take(r.small(0, 40)) for _ in range(r.small(0, 2))]
        views = b""
        for _ in range(span):
            size = r.pick([0, 3, 12, 13, 20, r.int32()])
            if 0 <= size <= 12:
                views += struct.pack("<i", size) + r.take(12)
            else:
                prefix = r.take(4)
                where = r.small(-1, 2), r.pick([0, 1, r.int32()])  # buffer index, offset
                views += struct.pack("<i4sii", size, prefix, *where)
        buffers += [views, *variadic, struct.pack(f"<{len(variadic)}q", *map(len, variadic))]
        if r.byte() == 1 and variadic:
            # One variadic buffer fewer, its sizes honest still: what the views point at is gone.
            buffers[2 + len(variadic) - 1 : -1] = []
            buffers[-1] = struct.pack(f"<{len(variadic) - 1}q", *map(len, variadic[:-1]))
    elif kind in ("list", "large_list", "map"):
        values, packed = arrow_offsets(r, span + 1, kind == "large_list")
        buffers.append(packed)
        child_length = max([0, *values])
    elif kind in ("list_view", "large_list_view"):
        starts, packed = arrow_offsets(r, span, kind == "large_list_view")
        sizes, packed_sizes = arrow_offsets(r, span, kind == "large_list_view")
        buffers += [packed, packed_sizes]
        child_length = max([0, *(a + abs(b) for a, b in zip(starts, sizes))])
    elif kind == "fixed_list":
        child_length = 2 * span
    # Buffers the input drops or adds: the writer must see the count is wrong.
    twist = r.byte()
    if twist == 1 and buffers and kind != "view":
        # (A view's last buffer holds the sizes of the others: the C interface's only word on
        # them, which must stay honest.)
        buffers.pop()
    elif twist == 2:
        buffers.append(None)
    if child_length > 4096:
        raise OverflowError("too large a child for the fuzzer")
    kids = [build(child_length) for _, build in children]
    if twist == 3 and kids:
        kids.pop()
    dictionary_array = None
    if dictionary is not None and twist != 4:
        dictionary_array = dictionary[1](r.small(0, 6))
    return (length, null_count, offset, buffers, kids, dictionary_array)


ARROW_DECODE = CodecOptions(datetime_conversion=bson.codec_options.DatetimeConversion.DATETIME_MS)


class ArrowCapsules:
    def __init__(self, pair):
        self.pair = pair

    def __arrow_c_array__(self, requested_schema=None):
        return self.pair


class MutatingSink:
    """A sink whose write() rewrites the buffers of the batch being written, as the input says:
    the walk has validated them, and must still read nothing out of bounds nor skip a rule."""

    EXTREMES = [b"\xff\xff\xff\x7f", b"\x00\x00\x00\x80", b"\xff\xff\xff\xff", b"\x00\xff"]

    def __init__(self, r, addresses):
        self.r = r
        self.addresses = addresses
        self.chunks = []

    def write(self, chunk):
        self.chunks.append(bytes(chunk))
        for _ in range(self.r.small(0, 3)):
            if not self.addresses:
                return
            address, size = self.r.pick(self.addresses)
            if size == 0:
                continue
            at = (self.r.byte() | self.r.byte() << 8) % size
            value = self.r.pick(self.EXTREMES) if self.r.byte() & 1 else self.r.take(4)
            value = value[: size - at]
            ctypes.memmove(address + at, value, len(value))


def arrow_write(data):
    """bson.arrow.write of a hostile record batch: a clean error, or BSON decode_all accepts.
    With selector bit 16, a sink called after every few bytes changes the batch's buffers."""
    import bson.arrow
    from bson.arrow import _write

    if not data:
        return
    r = ArrowRecipe(data[1:])
    selector = data[0]
    try:
        fields = [arrow_field(r, 1) for _ in range(r.small(0, 3))]
        length = r.small(0, 6)
        schema = ("+s", None, None, [f[0] for f in fields], None)
        top = (length, 0, 0, [None], [build(length) for _, build in fields], None)
    except OverflowError:
        return  # the recipe asked for more memory than a fuzz input deserves
    addresses = []
    pair = quern._arrow_test_capsules(schema, top, addresses)
    options = CodecOptions(uuid_representation=UUID_REPRESENTATIONS[selector % 5])
    nulls = "null" if selector & 8 else "omit"
    try:
        if selector & 16:
            sink = MutatingSink(r, addresses)
            quern._arrow_write(
                pair, nulls == "null", options.uuid_representation, sink.write, _write._elements,
                None, r.small(1, 64),
            )
            out = b"".join(sink.chunks)
        else:
            out = bson.arrow.write(ArrowCapsules(pair), nulls=nulls, codec_options=options)
    except (ValueError, TypeError, OverflowError, InvalidDocument, InvalidStringData):
        return
    documents = bson.decode_all(out, ARROW_DECODE)
    assert len(documents) == length, f"{len(documents)} documents for {length} rows"


TARGETS = {
    "bson_to_dict": bson_to_dict,
    "decode_all": decode_all,
    "element_to_dict": element_to_dict,
    "array_of_documents": array_of_documents,
    "encode": encode,
    "vector": vector,
    "arrow_read": arrow_read,
    "arrow_write": arrow_write,
}

# The test hooks of bson._quern each target calls: the test builds have them, the wheel not.
HOOKS = {"arrow_read": "_arrow_validate", "arrow_write": "_arrow_test_capsules"}

# Deep values are built and walked by Python code too.
sys.setrecursionlimit(max(sys.getrecursionlimit(), 5000))
