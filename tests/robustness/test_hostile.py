"""Hostile shapes and hostile user code.

Length fields at the 32-bit edges at every level, nesting at and far past the native recursion
budget in both directions, and callbacks that mutate, clear, re-enter, tamper with the package
or raise KeyboardInterrupt. The promise checked everywhere: a value or the named exception,
never a crash, and the caller's data left as it was.
"""

import codecs
import collections.abc
import datetime
import re
import gc
import struct
import sys
import threading
import uuid

import pytest

import bson
import bson._quern as quern
import bson.errors
from bson.binary import Binary
from bson.code import Code
from bson.dbref import DBRef
from bson.errors import InvalidBSON, InvalidDocument

from support.bsonbytes import array, doc, el, i32, opts, string, u32
from support.encode import encode, encode_value
from support.encode import opts as encode_opts
from support.nesting import COUNTED_BUDGET, depth_of, nested_bytes, nested_value
from support.threads import in_thread, on_main_thread, on_new_thread

try:
    import _testinternalcapi
except ImportError:  # an interpreter built without its test modules
    _testinternalcapi = None

INVALID = "invalid length or type code"


def decode(data, options=None):
    return quern._bson_to_dict(data, options or opts())


WHERE = [
    pytest.param(on_main_thread, id="main-thread"),
    pytest.param(on_new_thread, id="thread"),
]


# --- length fields at the 32-bit edges ---------------------------------------------------------

# Values that are negative as int32, that pass 2^31, and that wrap a 32-bit sum of the length
# and its fixed overhead (4, 5, 12 or 16 bytes) round to a small number.
EDGES = [
    0x7FFFFFFF,
    0x80000000,
    0x80000004,
    0xFFFFFFF0,
    0xFFFFFFF4,
    0xFFFFFFFB,
    0xFFFFFFFC,
    0xFFFFFFFF,
]
EDGE_IDS = [f"{v:#010x}" for v in EDGES]

PAD = b"\x00" * 24  # bytes a wrapped check would wrongly count as room


def with_length(n):
    """Elements (type, payload) whose first length field is `n`, one per kind of length."""
    return {
        "document": (0x03, u32(n) + PAD),
        "array": (0x04, u32(n) + PAD),
        "string": (0x02, u32(n) + PAD),
        "code": (0x0D, u32(n) + PAD),
        "symbol": (0x0E, u32(n) + PAD),
        "binary": (0x05, u32(n) + b"\x80" + PAD),
        "binary-old-inner": (0x05, u32(8) + b"\x02" + u32(n) + b"abcd" + PAD),
        "dbpointer": (0x0C, u32(n) + PAD),
        "code-w-scope-total": (0x0F, u32(n) + string("x") + doc() + PAD),
        "code-w-scope-code": (0x0F, u32(19) + u32(n) + b"x\x00" + doc() + PAD),
        "code-w-scope-scope": (0x0F, u32(15) + string("x") + u32(n) + PAD),
    }


LENGTH_KINDS = list(with_length(0))


def at_level(level, type_code, payload):
    """The element at the top level, inside a document, or inside an array inside a document."""
    if level == "top":
        return doc(el(type_code, "v", payload))
    if level == "in-document":
        return doc(el(0x03, "d", doc(el(type_code, "v", payload))))
    return doc(el(0x03, "d", doc(el(0x04, "l", array((type_code, payload))))))


@pytest.mark.parametrize("level", ["top", "in-document", "in-array"])
@pytest.mark.parametrize("kind", LENGTH_KINDS)
@pytest.mark.parametrize("n", EDGES, ids=EDGE_IDS)
def test_element_lengths_at_the_edges_are_refused(n, kind, level):
    data = at_level(level, *with_length(n)[kind])
    with pytest.raises(InvalidBSON, match=f"^{INVALID}$"):
        decode(data)
    with pytest.raises(InvalidBSON, match=f"^{INVALID}$"):
        quern._decode_all(data + data, opts())


def test_scope_length_that_wraps_the_total_in_32_bits_is_refused():
    # 8 + K + S with K = 2 and S = 2^32 - 1 is 9 in 32-bit arithmetic: exactly the total below.
    payload = u32(9) + u32(2) + b"x\x00" + u32(0xFFFFFFFF) + PAD
    with pytest.raises(InvalidBSON, match=f"^{INVALID}$"):
        decode(doc(el(0x0F, "c", payload)))


TOP_LENGTHS = [
    (0x7FFFFFFF, "objsize too large"),
    (0x80000000, "invalid message size"),
    (0xFFFFFFFB, "invalid message size"),
    (0xFFFFFFFF, "invalid message size"),
    (4, "invalid message size"),
    (9, "objsize too large"),
]


@pytest.mark.parametrize(("n", "message"), TOP_LENGTHS, ids=[f"{n:#x}" for n, _ in TOP_LENGTHS])
def test_top_level_lengths_at_the_edges(n, message):
    data = u32(n) + b"\x0aa\x00\x00"
    with pytest.raises(InvalidBSON, match=f"^{message}$"):
        decode(data)
    with pytest.raises(InvalidBSON, match=f"^{message}$"):
        quern._decode_all(data, opts())
    with pytest.raises(InvalidBSON, match="^objsize too large$"):
        quern._array_of_documents_to_buffer(data)


@pytest.mark.parametrize("n", [0, 4, *EDGES], ids=["0", "4", *EDGE_IDS])
def test_array_of_documents_lengths_at_the_edges(n):
    # The second embedded document's length claims n bytes; only 4 + PAD are there.
    data = doc(el(0x03, "0", doc()), el(0x03, "1", u32(n) + PAD))
    message = "invalid message size" if n <= 4 else "bad object or element length"
    with pytest.raises(InvalidBSON, match=f"^{message}$"):
        quern._array_of_documents_to_buffer(data)


ONE = doc(el(0x10, "a", i32(7)))


@pytest.mark.parametrize(
    ("position", "limit"),
    [
        (2**32 - 1, 2**32 - 1),
        (2**32 - 2, 2**32 - 1),
        (0, 2**32 - 1),
        (4, len(ONE) + 1),
        (len(ONE) - 1, len(ONE) - 1),
        (-1, -1),
    ],
    ids=["both-max", "max-1", "max-beyond-data", "max-past-len", "empty", "minus-1"],
)
def test_element_bounds_that_leave_the_data_are_refused(position, limit):
    with pytest.raises(InvalidBSON):
        quern._element_to_dict(ONE, position, limit, opts(), False)


def test_element_bounds_are_taken_modulo_2_to_the_32():
    # The unsigned conversion keeps the low 32 bits, whatever the integer.
    got = quern._element_to_dict(ONE, 2**32 + 4, 2**33 + len(ONE) - 1, opts(), False)
    assert got == ("a", 7, len(ONE) - 1)


# --- nesting at and past the native recursion budget ---------------------------------------------


def remaining_budget():
    return _testinternalcapi.get_c_recursion_remaining()


NEST_KINDS = ["documents", "arrays", "code-scopes"]
needs_budget = pytest.mark.skipif(
    not hasattr(_testinternalcapi, "get_c_recursion_remaining") or not COUNTED_BUDGET,
    reason="a native budget of levels, read through 3.13's _testinternalcapi",
)


def test_nested_builders_agree_with_the_encoder():
    # The byte builder is the encoder's own output for the same value, so the two directions
    # below meet the same shapes.
    for kind in NEST_KINDS:
        assert encode(nested_value(40, kind)) == nested_bytes(40, kind), kind
        assert depth_of(decode(nested_bytes(40, kind))) == 40, kind


@needs_budget
@pytest.mark.slow
@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("kind", NEST_KINDS)
def test_nesting_just_below_the_budget_round_trips_and_just_past_is_refused(kind, where):
    def run():
        # Each level takes one unit of the native budget in either direction.
        below = remaining_budget() - 10
        data = nested_bytes(below, kind)
        assert depth_of(decode(data)) == below
        assert encode(nested_value(below, kind)) == data

        past = remaining_budget() + 10
        with pytest.raises(InvalidBSON, match="maximum recursion depth exceeded while decoding"):
            decode(nested_bytes(past, kind))
        with pytest.raises(RecursionError, match="^maximum recursion depth exceeded"):
            encode(nested_value(past, kind))
        return True

    assert where(run)


@pytest.mark.slow
@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("kind", NEST_KINDS)
def test_nesting_far_past_the_budget_is_refused(kind, where):
    data = nested_bytes(200_000, kind)
    value = nested_value(200_000, kind)

    def run():
        with pytest.raises(InvalidBSON, match="maximum recursion depth exceeded"):
            decode(data)
        with pytest.raises(InvalidBSON, match="maximum recursion depth exceeded"):
            quern._decode_all(data, opts())
        with pytest.raises(RecursionError):
            encode(value)
        with pytest.raises(RecursionError):
            bson.encode_all([{}, value])
        return True

    assert where(run)


@pytest.mark.slow
@pytest.mark.skipif(sys.version_info < (3, 12), reason="before 3.12 the limit is the budget")
@pytest.mark.parametrize("limit", [60, 10**6], ids=["low", "high"])
def test_the_python_recursion_limit_does_not_move_the_native_budget(limit):
    data = nested_bytes(50_000, "documents")
    value = nested_value(50_000, "documents")
    previous = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, _python_depth() + 20))
    try:
        with pytest.raises(InvalidBSON, match="maximum recursion depth exceeded"):
            on_main_thread(decode, data)
        with pytest.raises(RecursionError):
            on_main_thread(encode, value)
        assert decode(nested_bytes(500, "documents"))
    finally:
        sys.setrecursionlimit(previous)


def _python_depth():
    depth = 0
    frame = sys._getframe()
    while frame is not None:
        depth += 1
        frame = frame.f_back
    return depth


def mixed_value(depth):
    """Array, document and scope levels taking turns, so every recursion path meets the others."""
    wraps = [lambda v: [v], lambda v: {"d": v}, lambda v: {"s": Code("x", v)}]
    value = {}
    for level in range(depth):
        value = wraps[level % 3](value)
    return {"top": value}


@pytest.mark.slow
@pytest.mark.parametrize("where", WHERE)
def test_mixed_nesting_far_past_the_budget_is_refused(where):
    value = mixed_value(60_000)
    with pytest.raises(RecursionError):
        where(encode, value)
    data = encode(mixed_value(300))
    assert encode(decode(data)) == data


# --- callbacks that re-enter, mutate, tamper or interrupt ---------------------------------------


class A:
    pass


class Stop(KeyboardInterrupt):
    """A KeyboardInterrupt the tests can tell from a real one."""


def stop(*args):
    raise Stop()


class InterruptingZone(datetime.tzinfo):
    def utcoffset(self, dt):
        raise Stop()


class Items:
    """A mapping only by registration with the abstract class, so the encoder walks it through
    its own protocol; `fail_in` makes one of its methods stop."""


    def __init__(self, items, fail_in=None):
        self._items = dict(items)
        self._fail_in = fail_in

    def __iter__(self):
        if self._fail_in == "iter":
            raise Stop()
        return iter(list(self._items))

    def __getitem__(self, key):
        if self._fail_in == "getitem":
            raise Stop()
        return self._items[key]

    def __len__(self):
        return len(self._items)


collections.abc.Mapping.register(Items)


class EmptiesRegistry(type):
    """A metaclass whose hash, asked for by the exact-type lookup, empties the encoder map."""

    registry = {}

    def __hash__(cls):
        EmptiesRegistry.registry.clear()
        return id(cls) >> 4

    def __eq__(cls, other):
        return cls is other


class Emptier(metaclass=EmptiesRegistry):
    pass


class StopDoc:
    _type_marker = 100

    def as_doc(self):
        raise Stop()


ENCODER_INTERRUPTS = [
    pytest.param(lambda: encode_value(A(), encoders={A: stop}), id="custom-encoder"),
    pytest.param(lambda: encode_value(A(), fallback=stop), id="fallback-encoder"),
    pytest.param(lambda: encode_value(Items({"a": 1}, "iter")), id="mapping-iter"),
    pytest.param(lambda: encode(Items({"_id": 1}, "iter")), id="top-level-mapping-iter"),
    pytest.param(
        lambda: encode_value(datetime.datetime(2000, 1, 1, tzinfo=InterruptingZone())),
        id="utcoffset",
    ),
    pytest.param(lambda: encode_value(StopDoc()), id="as-doc"),
    pytest.param(lambda: encode_value([1, {"x": A()}], fallback=stop), id="nested-fallback"),
    pytest.param(lambda: quern._encode_all([{}, {"x": A()}], 0, encode_opts(fallback=stop)),
                 id="stream-fallback"),
    pytest.param(lambda: bson.encode_all(map(stop, [{}])), id="stream-iterator"),
]


@pytest.mark.parametrize("call", ENCODER_INTERRUPTS)
def test_keyboard_interrupt_from_encoder_callbacks_passes_through(call):
    with pytest.raises(Stop):
        call()


def colliding_class(with_hash):
    """A fresh class whose hash is `with_hash` and which stops when compared with any other
    class, so that an exact-type registry lookup that meets it runs user code."""

    class StopsOnCompare(type):
        def __hash__(cls):
            return with_hash

        def __eq__(cls, other):
            if cls is other:
                return True
            raise Stop()

    return StopsOnCompare("Colliding", (), {})


def encoder_lookup_meets_a_collision():
    key, value_type = colliding_class(12345), colliding_class(12345)
    encode_value(value_type(), encoders={key: str}, fallback=str)


def decoder_lookup_meets_a_collision():
    decode(doc(el(0x10, "i", i32(1))), opts(decoders={colliding_class(hash(int)): str}))


class StopsOnEq(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Stop()


class ReprStops:
    """Stops the first time it is shown (and only then, so a failure report can show it)."""

    shown = False

    def __repr__(self):
        if not self.shown:
            self.shown = True
            raise Stop()
        return "ReprStops()"


class Int64Stops:
    _type_marker = 18

    def __index__(self):
        raise Stop()


class MarkerStops:
    @property
    def _type_marker(self):
        raise Stop()


# Probes and conversions whose errors the codec counts as "absent" or replaces by its own
# message: an interrupt raised there must still reach the caller.
PROBE_INTERRUPTS = [
    pytest.param(lambda: encode_value(Items({"a": 1}, "getitem")), id="mapping-item-access"),
    pytest.param(lambda: encode(Items({"a": 1}, "getitem")), id="mapping-id-probe"),
    pytest.param(lambda: encode({StopsOnEq("_id"): 1}), id="dict-id-lookup"),
    pytest.param(lambda: encode(ReprStops()), id="not-a-mapping-repr"),
    pytest.param(lambda: encode_value(Int64Stops()), id="int64-conversion"),
    pytest.param(lambda: encode_value(MarkerStops()), id="type-marker-lookup"),
    pytest.param(encoder_lookup_meets_a_collision, id="encoder-map-lookup"),
    pytest.param(decoder_lookup_meets_a_collision, id="decoder-map-lookup"),
]


@pytest.mark.parametrize("call", PROBE_INTERRUPTS)
def test_keyboard_interrupt_in_a_probe_is_not_swallowed(call):
    with pytest.raises(Stop):
        call()


class StopsOnContains(dict):
    def __contains__(self, key):
        raise Stop()


def test_keyboard_interrupt_in_the_reference_probe_is_not_swallowed():
    data = doc(el(0x03, "r", doc(el(0x02, "$ref", string("c")), el(0x10, "$id", i32(1)))))
    with pytest.raises(Stop):
        decode(data, opts(document_class=StopsOnContains))


def test_exceptions_in_the_marker_probe_still_count_as_absent():
    class MarkerFails:
        @property
        def _type_marker(self):
            raise RuntimeError("probe")

    with pytest.raises(InvalidDocument, match="^cannot encode object"):
        encode_value(MarkerFails())


# Found by the encoder's fuzzer: the top-level "_id" was skipped in the walk by its text,
# whatever the probe had found.
def test_a_probe_that_fails_fails_the_document():
    class FailsOnce(Items):
        probed = False

        def __getitem__(self, key):
            if key == "_id" and not self.probed:
                self.probed = True
                raise RuntimeError("probe")
            return super().__getitem__(key)

    # Only KeyError means "no _id": nothing is written as if the document had none.
    with pytest.raises(RuntimeError, match="^probe$"):
        encode(FailsOnce({"_id": 1, "a": 2}))


def test_a_key_that_equals_id_is_written_once():
    class Folded(str):
        def __hash__(self):
            return hash(self.lower())

        def __eq__(self, other):
            return isinstance(other, str) and self.lower() == other.lower()

    for document in ({Folded("_ID"): 1, "b": 2}, Items({Folded("_ID"): 1, "b": 2})):
        assert list(decode(encode(document)).items()) == [("_id", 1), ("b", 2)]


def test_keyboard_interrupt_from_from_uuid_passes_through(monkeypatch):
    monkeypatch.setattr(Binary, "from_uuid", classmethod(stop))
    with pytest.raises(Stop):
        encode_value(uuid.UUID(int=1))


def test_a_registry_emptied_by_its_own_lookup_is_still_safe(monkeypatch):
    encoders = {Emptier: lambda v: "custom", A: stop}
    options = encode_opts(encoders=encoders, fallback=lambda v: 5)
    monkeypatch.setattr(EmptiesRegistry, "registry", options[5]._encoder_map)
    got = quern._dict_to_bson({"v": Emptier()}, False, options)
    assert decode(got) == {"v": 5}


class Doc(dict):
    """A document class whose steps can be made to stop."""

    fail_in = None

    def __init__(self):
        if Doc.fail_in == "init":
            raise Stop()
        super().__init__()

    def __setitem__(self, key, value):
        if Doc.fail_in == "setitem":
            raise Stop()
        super().__setitem__(key, value)


NESTED_INT = doc(el(0x03, "d", doc(el(0x04, "l", array((0x10, i32(1)))))))


@pytest.mark.parametrize("step", ["init", "setitem"])
def test_keyboard_interrupt_from_a_nested_document_class_passes_through(step, monkeypatch):
    monkeypatch.setattr(Doc, "fail_in", step)
    with pytest.raises(Stop):
        decode(NESTED_INT, opts(document_class=Doc))


def test_keyboard_interrupt_from_utcoffset_of_the_decoding_zone_passes_through():
    data = doc(el(0x03, "d", doc(el(0x09, "t", struct.pack("<q", 0)))))
    with pytest.raises(Stop):
        decode(data, opts(tz_aware=True, tzinfo=InterruptingZone(), datetime_conversion=2))


@pytest.fixture
def error_handler():
    """A registered decode error handler that runs the function the test puts in it."""
    calls = []
    codecs.register_error("quern-hostile-test", lambda error: calls[-1](error))
    return calls


BAD_NAME = doc(el(0x03, "d", doc(b"\x10\xff\x00" + i32(1))))
BAD_TEXT = doc(el(0x03, "d", doc(el(0x02, "s", string(b"a\xffb")))))
BAD_UTF8 = [
    pytest.param(BAD_NAME, {"d": {"?": 1}}, id="name"),
    pytest.param(BAD_TEXT, {"d": {"s": "a?b"}}, id="string"),
]


@pytest.mark.parametrize(("data", "expected"), BAD_UTF8)
def test_keyboard_interrupt_from_a_decode_error_handler_passes_through(
    data, expected, error_handler
):
    error_handler.append(stop)
    with pytest.raises(Stop):
        decode(data, opts(handler="quern-hostile-test"))


@pytest.mark.parametrize(("data", "expected"), BAD_UTF8)
def test_decode_error_handler_may_re_enter_and_resize(data, expected, error_handler):
    buffer = bytearray(data)
    seen = []

    def handler(error):
        seen.append(decode(ONE))
        try:
            buffer.extend(b"\x00" * 100)
        except BufferError:
            seen.append("refused")
        return ("?", error.end)

    error_handler.append(handler)
    got = decode(buffer, opts(handler="quern-hostile-test"))
    assert got == expected
    assert seen == [{"a": 7}, "refused"]
    assert bytes(buffer) == data


# Every kind of user code that runs while the input is exported tries to resize it.
def grow(buffer):
    try:
        buffer.extend(b"\x00" * 4096)
    except BufferError:
        return "refused"
    return "grew"


class GrowingDoc(dict):
    buffer = None
    outcomes = []

    def __setitem__(self, key, value):
        GrowingDoc.outcomes.append(grow(GrowingDoc.buffer))
        super().__setitem__(key, value)


class GrowingZone(datetime.tzinfo):
    buffer = None
    outcomes = []

    def utcoffset(self, dt):
        GrowingZone.outcomes.append(grow(GrowingZone.buffer))
        return datetime.timedelta(0)

    def dst(self, dt):
        return datetime.timedelta(0)


RESIZE_DATA = doc(
    el(0x10, "i", i32(1)),
    el(0x03, "d", doc(el(0x09, "t", struct.pack("<q", 0)))),
    el(0x04, "l", array((0x02, string("x")))),
)


@pytest.mark.parametrize("callback", ["decoder", "document-class", "utcoffset"])
def test_resizing_the_input_from_a_callback_is_refused(callback, monkeypatch):
    buffer = bytearray(RESIZE_DATA)
    outcomes = []
    if callback == "decoder":

        def via_decoder(value):
            outcomes.append(grow(buffer))
            return value

        options = opts(decoders={int: via_decoder, str: via_decoder})
    elif callback == "document-class":
        monkeypatch.setattr(GrowingDoc, "buffer", buffer)
        monkeypatch.setattr(GrowingDoc, "outcomes", outcomes)
        options = opts(document_class=GrowingDoc)
    else:
        monkeypatch.setattr(GrowingZone, "buffer", buffer)
        monkeypatch.setattr(GrowingZone, "outcomes", outcomes)
        options = opts(tz_aware=True, tzinfo=GrowingZone(), datetime_conversion=2)
    got = decode(buffer, options)
    assert got["i"] == 1 and got["l"] == ["x"]
    assert outcomes and set(outcomes) == {"refused"}
    assert bytes(buffer) == RESIZE_DATA
    buffer.extend(b"\x00")  # the export ends with the call


def test_releasing_the_callers_memoryview_from_a_callback_is_refused():
    view = memoryview(bytearray(RESIZE_DATA))
    outcomes = []

    def release(value):
        try:
            view.release()
        except BufferError:
            outcomes.append("refused")
        return value

    assert decode(view, opts(decoders={int: release}))["i"] == 1
    assert outcomes == ["refused"]
    view.release()


@pytest.mark.parametrize("name", ["a", "x" * 100, "\u00e9"], ids=["cached", "long", "non-ascii"])
def test_a_document_repeating_one_name_keeps_no_room_for_the_repeats(name):
    # 100,000 elements of 3 bytes or more make one item; the dict must not keep a table sized
    # for the elements.
    got = decode(doc(*[el(0x0A, name)] * 100_000))
    assert got == {name: None} and sys.getsizeof(got) == sys.getsizeof({name: None})


def test_a_replaced_value_may_run_code_while_its_document_is_being_made():
    # A name given twice drops the first value while the dict is still being filled; its
    # release may decode again and collect garbage.
    seen = []

    class Reenters:
        def __del__(self):
            seen.append(decode(doc(el(0x10, "a", i32(7)), el(0x10, "a", i32(8)))))
            gc.collect()

    def values():
        yield Reenters()  # held by nothing but the document being made
        yield 2
        yield 3

    made = values()
    options = opts(decoders={int: lambda _: next(made)})
    data = doc(el(0x10, "a", i32(0)), el(0x10, "b", i32(0)), el(0x10, "a", i32(0)))
    assert decode(data, options) == {"a": 3, "b": 2}
    assert seen == [{"a": 8}]


def test_displaced_cached_names_may_run_code_that_empties_the_cache():
    # The decoder keeps recent field names in a list held by the module; anything reachable
    # through the collector can be reached by user code, so a displaced entry whose release
    # empties the list must not leave the decoder writing into freed storage.
    cache = [
        x for x in gc.get_referents(quern)
        if type(x) is list and len(x) >= 256 and all(type(name) is str for name in x)
    ]
    if not cache:
        pytest.skip("no name cache in this build")
    cache = cache[0]
    saved = list(cache)

    class Empties:
        def __del__(self):
            cache.clear()

    try:
        cache[:] = [Empties() for _ in saved]
        data = doc(*(el(0x10, name, i32(n)) for n, name in enumerate(["abc", "de", "f", "ghij"])))
        assert decode(data) == {"abc": 0, "de": 1, "f": 2, "ghij": 3}
        assert decode(data) == {"abc": 0, "de": 1, "f": 2, "ghij": 3}
    finally:
        cache[:] = saved


@pytest.mark.parametrize("name", ["InvalidBSON", "InvalidDocument", "InvalidStringData"])
def test_a_missing_error_class_gives_the_lookup_failure(name, monkeypatch):
    # Error classes are looked up when raised; a package that lost one fails with the lookup's
    # own error instead.
    monkeypatch.delattr(bson.errors, name)
    failures = {
        "InvalidBSON": [
            lambda: decode(doc(el(0x08, "b", b"\x05"))),
            lambda: decode(doc(el(0x03, "d", doc(el(0x02, "s", u32(0xFFFFFFFF)))))),
            lambda: decode(b"\x04\x00\x00\x00"),
            lambda: quern._array_of_documents_to_buffer(doc(el(0x10, "0", i32(1)))),
        ],
        "InvalidDocument": [
            lambda: encode({1: 2}),
            lambda: encode_value(A()),
            lambda: encode({"a\x00": 1}),
        ],
        "InvalidStringData": [
            lambda: encode_value(re.compile(b"\xff")),
        ],
    }[name]
    for fail in failures:
        with pytest.raises(AttributeError, match=name):
            fail()


def test_re_entrant_decoding_from_every_decoding_callback():
    inner = doc(el(0x02, "k", string("v")))

    class Reentrant(dict):
        def __setitem__(self, key, value):
            super().__setitem__(key, (value, decode(inner)))

    def decoder(value):
        return (value, quern._decode_all(inner * 2, opts()))

    data = doc(el(0x10, "a", i32(1)), el(0x03, "d", inner))
    got = decode(data, opts(document_class=Reentrant))
    assert got["a"] == (1, {"k": "v"})
    got = decode(data, opts(decoders={int: decoder}))
    assert got["a"] == (1, [{"k": "v"}, {"k": "v"}])


def test_re_entrant_encoding_from_every_encoding_callback():
    class Zone(datetime.tzinfo):
        def utcoffset(self, dt):
            encode({"nested": [1, {"x": "y"}]})
            return datetime.timedelta(hours=1)

    class Mapping(Items):
        def __getitem__(self, key):
            encode({"k": key})
            return super().__getitem__(key)

    value = {
        "custom": A(),
        "zone": datetime.datetime(1970, 1, 1, 1, tzinfo=Zone()),
        "mapping": Mapping({"a": 1}),
        "ref": DBRef("c", 1),
    }
    got = encode(value, encoders={A: lambda v: encode({"inside": 1})})
    back = decode(got)
    assert back["custom"] == encode({"inside": 1})
    assert back["zone"] == datetime.datetime(1970, 1, 1)
    assert back["mapping"] == {"a": 1}


def test_a_mapping_that_encodes_itself_from_getitem_ends_at_the_guard():
    # The guard's RecursionError rises through the item access, which the encoder reports as
    # the missing key.
    class Selfish(Items):
        def __getitem__(self, key):
            return 1 if key == "_id" else encode(self)

    with pytest.raises(KeyError, match="^'a'$"):
        on_main_thread(encode, Selfish({"_id": 1, "a": 1}))


def test_encoding_leaves_the_callers_values_as_they_were():
    inner = {"b": [1, 2, (3, 4)], "_id": 5}
    value = {"a": inner, "_id": 1, "t": (1, [2])}
    snapshot = repr(value)
    encode(value)
    encode(value, check_keys=True)
    with pytest.raises(InvalidDocument):
        encode({**value, "bad": A()})
    assert repr(value) == snapshot


def test_decoding_leaves_the_callers_bytes_as_they_were():
    data = bytearray(RESIZE_DATA)
    for call in (
        lambda d: quern._bson_to_dict(d, opts()),
        lambda d: quern._decode_all(d, opts()),
        quern._array_of_documents_to_buffer,
    ):
        try:
            call(data)
        except InvalidBSON:
            pass
        assert data == RESIZE_DATA



# The native bson.encode/decode keep what the module holds for them (the default options and
# the Python functions) alive through the call, though user code sets them up again mid-call.
# In a child process, so that the package the other tests use is left as imported.
RESET_MID_CALL = r"""
import importlib, sys
import bson, bson._quern as quern
from bson.codec_options import CodecOptions, DEFAULT_CODEC_OPTIONS

def python_encode(document, check_keys=False, codec_options=DEFAULT_CODEC_OPTIONS):
    return bson._dict_to_bson(document, check_keys, codec_options)

def python_decode(data, codec_options=DEFAULT_CODEC_OPTIONS):
    return bson._bson_to_dict(data, codec_options)

def python_decode_all(data, codec_options=DEFAULT_CODEC_OPTIONS):
    return bson._decode_all(data, codec_options)

armed = []

class Meta(type):
    # Read as the options are converted: the moment the default options are in use.
    def __getattr__(cls, name):
        if armed:
            armed.pop()()
        raise AttributeError(name)

class Doc(dict, metaclass=Meta):
    pass

def set_up_encode():
    return quern._native_encode(python_encode, CodecOptions, CodecOptions(document_class=Doc))

def set_up_decode():
    return quern._native_decode(python_decode, python_decode_all, CodecOptions,
                                CodecOptions(document_class=Doc))

data = bson.encode({"a": 1})
encode = set_up_encode()
for step in (set_up_encode, lambda: importlib.reload(bson)):
    armed.append(step)
    assert encode({"a": 1}) == data
    encode = set_up_encode()
decode, decode_all = set_up_decode()
for step in (set_up_decode, lambda: importlib.reload(bson)):
    armed.append(step)
    assert decode(data) == {"a": 1}
    decode, decode_all = set_up_decode()
    armed.append(step)
    assert decode_all(data + data) == [{"a": 1}] * 2
    decode, decode_all = set_up_decode()

# A fallback that replaces itself while it runs.
class Fallback:
    def __call__(self, *args, **kwargs):
        quern._native_encode(python_encode, CodecOptions, DEFAULT_CODEC_OPTIONS)
        return python_encode(*args, **kwargs)

encode = quern._native_encode(Fallback(), CodecOptions, DEFAULT_CODEC_OPTIONS)
encode.__module__  # noqa: B018
assert encode({"a": 1}, codec_options=DEFAULT_CODEC_OPTIONS) == data
importlib.reload(bson)
assert bson.decode(bson.encode({"_id": 1, "a": [1]})) == {"_id": 1, "a": [1]}
print("ok")
"""


def assert_child_prints_ok(code):
    """Runs the code in a new interpreter, where a crash fails only the test."""
    import subprocess

    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_setting_up_again_mid_call_frees_nothing_in_use():
    assert_child_prints_ok(RESET_MID_CALL)


# --- input that ends where readable memory ends ---------------------------------------------------

# Documents placed so that their last byte is the last readable byte, before a page that may not
# be read: a scan or copy that loads a word past the caller's bytes faults the child.
BEFORE_A_GUARD_PAGE = r"""
import ctypes, mmap, struct
import bson
from bson.errors import InvalidBSON

PAGE = mmap.PAGESIZE
area = mmap.mmap(-1, 2 * PAGE)
libc = ctypes.CDLL(None, use_errno=True)
libc.mprotect.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int)
guard = ctypes.addressof(ctypes.c_char.from_buffer(area)) + PAGE
assert libc.mprotect(guard, PAGE, 0) == 0, ctypes.get_errno()  # PROT_NONE
view = memoryview(area)


def at_end(data):
    view[PAGE - len(data) : PAGE] = data
    return view[PAGE - len(data) : PAGE]


chars = [
    "abcdefghijklmnopqrstuvw",
    "\u00e9\u00f1\u00f8\u03bb",
    "\u20ac\u4e2d\u6587",
    "\U0001f600\U00010348",
]
for width, alphabet in enumerate(chars, 1):
    for n in range(0, 301, width):
        text = "".join(alphabet[i % len(alphabet)] for i in range(n // width))
        for document in ({text: None}, {"v": text}, {"v": [text]}, {text: {text: text}}):
            data = bson.encode(document)
            assert bson.decode(at_end(data)) == document, (width, n)
            assert bson.decode_all(at_end(data)) == [document], (width, n)
        # A name or text whose terminator is missing: the scan stops at the document's end.
        name = text.encode()
        for body in (b"\x0a" + name, b"\x02v\x00" + struct.pack("<i", len(name) + 1) + name):
            data = struct.pack("<i", len(body) + 5) + body + b"\x00"
            try:
                bson.decode(at_end(data))
            except InvalidBSON:
                pass
            else:
                raise AssertionError((width, n, data))
print("ok")
"""


def test_input_that_ends_before_unreadable_memory_is_read_only_within_its_bytes():
    assert_child_prints_ok(BEFORE_A_GUARD_PAGE)
