"""User code deep in the encoder's walk of dicts nested in dicts.

The outermost encoding walks nested plain dicts in one loop, keeping each outer level aside
until its nested dict is done, for as many levels as it has room for; an encoding started from
inside a callback has no such room and nests by calls. Callbacks, finalizers of the values a
finished level frees, re-entrant encodings and threads attack the levels kept aside at, below
and past that room: every result must be the bytes of what was read, and every failure must
leave nothing behind.
"""

import collections
import gc
import random
import struct
import sys
import time

import pytest

import bson
from bson.codec_options import CodecOptions, TypeRegistry
from bson.errors import InvalidDocument

from support.bsonbytes import plain_element
from support.threads import SANITIZED, on_main_thread, on_new_thread
from support.workload import run_threads

SIZE_CHANGED = "dictionary changed size during iteration"
# Around the room the walk has for levels kept in its loop (128), and well past it.
DEPTHS = [1, 127, 128, 129, 256]


def reference(document):
    """The BSON of a tree of dicts, lists, str, int, float, bool and None; "_id" first on top."""
    # Python calls Python here without native frames; deep trees need only the higher limit.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20_000))
    try:
        return _document(document, top=True)
    finally:
        sys.setrecursionlimit(limit)


def _document(document, top=False):
    items = list(document.items())
    if top and "_id" in document:
        items = [("_id", document["_id"])] + [(k, v) for k, v in items if k != "_id"]
    body = b"".join([_element(key, value) for key, value in items])
    return struct.pack("<i", len(body) + 5) + body + b"\x00"


def _element(key, value):
    name = key.encode() + b"\x00"
    if isinstance(value, dict):
        return b"\x03" + name + _document(value)
    if isinstance(value, (list, tuple)):
        return b"\x04" + name + _document({str(i): v for i, v in enumerate(value)})
    assert value is None or isinstance(value, (bool, int, float, str))
    return plain_element(key, value)


class Hook:
    """Encoded by the fallback as what its `call` returns."""

    def __init__(self, call):
        self.call = call


def run_hook(value):
    if isinstance(value, Hook):
        return value.call()
    raise TypeError(f"no encoder for {value!r}")


HOOKS = CodecOptions(type_registry=TypeRegistry(fallback_encoder=run_hook))


def chain(depth, bottom):
    """Dicts nested `depth` deep, each with an entry before and after the nested one."""
    levels = [{"x": i, "next": None, "after": i} for i in range(depth)]
    for i, level in enumerate(levels):
        level["next"] = levels[i + 1] if i + 1 < depth else bottom
    return levels


def failure(*args, **kwargs):
    """The class and message of what bson.encode raises here, with nothing of it kept."""
    try:
        on_main_thread(bson.encode, *args, **kwargs)
    except BaseException as error:  # KeyboardInterrupt included
        raised = type(error), str(error)
    else:
        raised = None
    gc.collect()  # an error handed over from another thread holds that thread's frames
    return raised


class Finalizer:
    def __init__(self, call):
        self.call = call

    def __del__(self):
        self.call()


def deep_tree(depth, leaf):
    """A deep tree with lists and tuples between some of its dicts."""
    value = {"leaf": leaf}
    for i in range(depth):
        value = {"a": i, "s": "v" * (i % 5), "n": value if i % 9 else [value], "t": (i, {"i": i})}
    return value


class TestLevelsLeft:
    """A dict whose level ends may be freed then, and its values' finalizers run user code."""

    @staticmethod
    def orphaned_bottom(levels, finalizer):
        # The bottom dict's value takes it out of its parent, so that the walk's reference is
        # its last one and leaving its level runs `finalizer`.
        bottom = {"take": Hook(lambda: levels[-1].__setitem__("next", 0) or 5), "t": 1}
        fin = Finalizer(finalizer)
        bottom["fin"] = Hook(lambda held=[fin]: 6)
        levels[-1]["next"] = bottom

    @pytest.mark.parametrize("depth", DEPTHS)
    @pytest.mark.parametrize("where", ["top", "middle", "parent"])
    def test_a_value_replaced_then_is_written_as_read(self, depth, where):
        levels = chain(depth, None)
        at = {"top": 0, "middle": depth // 2, "parent": depth - 1}[where]
        self.orphaned_bottom(levels, lambda: levels[at].__setitem__("after", -7))
        expected = chain(depth, {"take": 5, "t": 1, "fin": 6})
        expected[at]["after"] = -7
        assert on_main_thread(bson.encode, levels[0], codec_options=HOOKS) == reference(
            expected[0]
        )

    @pytest.mark.parametrize("depth", DEPTHS)
    @pytest.mark.parametrize("where", ["top", "middle", "parent"])
    def test_a_key_added_then_is_refused(self, depth, where):
        levels = chain(depth, None)
        at = {"top": 0, "middle": depth // 2, "parent": depth - 1}[where]
        self.orphaned_bottom(levels, lambda: levels[at].__setitem__("added", 1))
        counts = [sys.getrefcount(level) for level in levels]
        assert failure(levels[0], codec_options=HOOKS) == (RuntimeError, SIZE_CHANGED)
        assert [sys.getrefcount(level) for level in levels] == counts

    @pytest.mark.parametrize("depth", DEPTHS)
    def test_an_encoding_run_then_is_whole(self, depth):
        inner = deep_tree(300, "inner")
        results = []
        levels = chain(depth, None)
        self.orphaned_bottom(levels, lambda: results.append(bson.encode(inner)))
        outer = on_main_thread(bson.encode, levels[0], codec_options=HOOKS)
        assert outer == reference(chain(depth, {"take": 5, "t": 1, "fin": 6})[0])
        assert results == [reference(inner)]


@pytest.mark.parametrize("depth", DEPTHS)
def test_an_encoding_inside_a_callback_at_depth_is_whole(depth):
    # The inner encoding nests by calls while the outer one keeps its levels in its loop.
    inner = deep_tree(300, "inner")
    levels = chain(depth, {"h": Hook(lambda: bson.encode(inner).hex()), "t": 1})
    expected = chain(depth, {"h": reference(inner).hex(), "t": 1})
    assert on_main_thread(bson.encode, levels[0], codec_options=HOOKS) == reference(expected[0])


@pytest.mark.slow
def test_threads_switching_inside_deep_callbacks_get_their_own_bytes():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)

    def yielding(n):
        time.sleep(0)
        return n

    def work(seed):
        def check():
            for depth in DEPTHS * (1 if SANITIZED else 4):
                value = deep_tree(depth, Hook(lambda: yielding(seed)))
                expected = reference(deep_tree(depth, seed))
                assert bson.encode(value, codec_options=HOOKS) == expected
                plain = deep_tree(depth, -seed)
                assert bson.encode(plain) == reference(plain)

        return check

    try:
        run_threads([work(seed) for seed in range(6)])
    finally:
        sys.setswitchinterval(previous)


class Interrupting:
    pass


def interrupt(value):
    if isinstance(value, Interrupting):
        raise KeyboardInterrupt
    raise ValueError("refused")


# (bottom dict, check_keys, exception class) of failures met at the bottom of a deep walk
FAILURES = [
    pytest.param(lambda: {"v": object()}, False, ValueError, id="fallback-refuses"),
    pytest.param(lambda: {"v": Interrupting()}, False, KeyboardInterrupt, id="interrupt"),
    pytest.param(lambda: {"v": 2**70}, False, ValueError, id="int-beyond-64-bits"),
    pytest.param(lambda: {1: 2}, False, InvalidDocument, id="int-key"),
    pytest.param(lambda: {"a\x00b": 1}, False, InvalidDocument, id="nul-in-key"),
    pytest.param(lambda: {"\ud800": 1}, False, UnicodeEncodeError, id="surrogate-key"),
    pytest.param(lambda: {"v": "\ud800"}, False, UnicodeEncodeError, id="surrogate-value"),
    pytest.param(lambda: {"$set": 1}, True, InvalidDocument, id="checked-key"),
]

INTERRUPTS = CodecOptions(type_registry=TypeRegistry(fallback_encoder=interrupt))


def encodes(depth):
    try:
        bson.encode(chain(depth, 1)[0])
    except RecursionError:
        return False
    return True


DEEPEST = 20_000  # as deep as the search goes: where no count bounds nesting, it stops here


def deepest_encodable():
    """The deepest chain of plain dicts that encodes here, found by bisection."""
    low, high = 1, DEEPEST
    while low < high:
        middle = (low + high + 1) // 2
        low, high = (middle, high) if encodes(middle) else (low, middle - 1)
    return low


# Before 3.12 the native budget is the Python recursion limit, shared with the caller's own
# frames: it is measured from a new thread, whose frames are the same every time.
measured = on_main_thread if sys.version_info >= (3, 12) else on_new_thread


@pytest.fixture(scope="module")
def budget():
    return measured(deepest_encodable)


def deepest_is(depth):
    # Called as deepest_encodable is, so that encodes() runs at the same depth of frames.
    return encodes(depth) and (depth == DEEPEST or not encodes(depth + 1))


def budget_is(depth):
    """Whether the deepest chain that encodes is still `depth` deep."""
    return measured(deepest_is, depth)


@pytest.mark.parametrize("bottom, check_keys, error", FAILURES)
@pytest.mark.parametrize("depth", [127, 128, 129, 1000])
def test_a_failure_at_depth_leaves_nothing_behind(bottom, check_keys, error, depth, budget):
    levels = chain(depth, bottom())
    counts = [sys.getrefcount(level) for level in levels]
    assert failure(levels[0], check_keys, codec_options=INTERRUPTS)[0] is error
    assert [sys.getrefcount(level) for level in levels] == counts
    # Every level given back to the recursion budget, and the walk's own levels empty.
    assert budget_is(budget)
    levels[-1]["next"] = {"fine": [1, {"_id": 2}]}
    assert bson.encode(levels[0]) == reference(levels[0])


def test_a_recursive_document_is_refused_again_and_again(budget):
    document = {"a": 1}
    document["self"] = document
    count = sys.getrefcount(document)
    for _ in range(3):
        assert failure(document)[0] is RecursionError
    assert sys.getrefcount(document) == count
    assert budget_is(budget)


# --- random trees: the outermost walk against the one nested in a callback -------------------


class Attributes:
    pass


class DictSubclass(dict):
    pass


class Meddler:
    """Changes the dicts and lists it is inside of at random when encoded: values, keys or
    items, or the lengths of lists."""

    def __init__(self, rng, outer, result):
        self.rng, self.outer, self.result = rng, outer, result

    def meddle(self):
        rng = self.rng
        for _ in range(rng.randrange(3)):
            if not self.outer:
                break
            # Lists are few among the levels: a third of the changes go to one of them.
            lists = [level for level in self.outer if isinstance(level, list)]
            target = rng.choice(lists if lists and rng.randrange(3) == 0 else self.outer)
            if isinstance(target, list):
                action = rng.randrange(4)
                if action == 0:
                    target.append(1)
                elif action == 1 and target:
                    target.pop()
                elif action == 2 and target:
                    target[rng.randrange(len(target))] = {"fresh": [1]}
                else:
                    self.outer.remove(target)
                continue
            keys = list(target)
            action = rng.randrange(8)
            if action == 0 and keys:
                target[rng.choice(keys)] = rng.randrange(100)
            elif action == 1 and keys:
                del target[rng.choice(keys)]
            elif action == 2:
                target[f"new{rng.randrange(5)}"] = 1
            elif action == 3:
                target.clear()
            elif action == 4 and keys:
                key = rng.choice(keys)
                target[key] = target.pop(key)
            elif action == 5:
                for key in keys:
                    target[key] = None
            elif action == 6:
                self.outer.remove(target)  # the only other reference, for some
            elif keys:
                target[rng.choice(keys)] = {"fresh": [1, {"x": 2}]}
        return self.result


def meddle(value):
    if isinstance(value, Meddler):
        return value.meddle()
    raise TypeError(f"no encoder for {value!r}")


MEDDLING = CodecOptions(type_registry=TypeRegistry(fallback_encoder=meddle))


def random_tree(seed):
    """A tree of dicts of every kind, with lists between, chained to a depth around the walk's
    room, and whether it holds a Meddler; the same for the same seed."""
    rng = random.Random(seed)
    meddling = random.Random(seed + 1)
    budget = [rng.choice([20, 400, 1500])]
    target = rng.choice([3, 20, 126, 127, 128, 129, 130, 255, 256, 257, 300])
    cut = rng.choice([3, 130, 260])
    outer, kept, meddlers = [], [], []

    def value(depth):
        kind = rng.randrange(20)
        budget[0] -= 1
        if budget[0] < 0 or depth > cut or kind < 4:
            return rng.choice([1, "s", None, 2.5, 2**40, True, "é"])
        if kind < 12:
            return mapping(depth)
        if kind < 14:
            items = []
            outer.append(items)
            items.extend([value(depth + 1) for _ in range(rng.randrange(3))])
            outer.pop()
            return items
        if kind < 15:
            return tuple(value(depth + 1) for _ in range(rng.randrange(3)))
        meddlers.append(Meddler(meddling, list(outer), depth))
        return meddlers[-1]

    def mapping(depth):
        kind = rng.randrange(10)
        if kind == 0:
            document = DictSubclass()
        elif kind == 1:
            document = collections.OrderedDict()
        elif kind == 2:
            holder = Attributes()  # an attribute dict: its keys shared with the class's
            kept.append(holder)
            document = holder.__dict__
        else:
            document = {}
        outer.append(document)
        count = rng.randrange(1, 4)
        chained = rng.randrange(count)
        for i in range(count):
            key = rng.choice(["a", "b", "_id", "ké", f"k{i}", "x" * 9])
            budget[0] -= 1
            if i == chained and depth < target:
                document[key] = mapping(depth + 1)
            else:
                document[key] = value(depth + 1)
        outer.pop()
        return document

    return mapping(0), kept, bool(meddlers)


def outcome(call):
    try:
        return "ok", call()
    except RecursionError:
        return ("RecursionError",)
    except (RuntimeError, InvalidDocument) as error:
        return type(error).__name__, str(error)


def outermost(seed):
    document, kept, meddled = random_tree(seed)
    result = outcome(lambda: bson.encode(document, codec_options=MEDDLING))
    if result[0] == "ok" and not meddled:
        assert result[1] == reference(document)
    return result


def inside_a_callback(seed):
    document, kept, _ = random_tree(seed)
    results = []

    def encode_inner(value):
        results.append(outcome(lambda: bson.encode(document, codec_options=MEDDLING)))
        return 1

    options = CodecOptions(type_registry=TypeRegistry(fallback_encoder=encode_inner))
    bson.encode({"t": Attributes()}, codec_options=options)
    return results[0]


@pytest.mark.slow
@pytest.mark.parametrize("first", range(0, 100 if SANITIZED else 200, 25))
def test_random_trees_walk_as_when_nested_in_a_callback(first):
    for seed in range(first, first + 25):
        assert on_main_thread(outermost, seed) == on_main_thread(inside_a_callback, seed), seed
