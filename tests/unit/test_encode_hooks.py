"""Custom and fallback encoders, user code that mutates what is being written, deep nesting."""

import collections.abc
import datetime
import struct
import threading

import pytest

from bson.errors import InvalidDocument
from bson.int64 import Int64

from support import child_env
from support.encode import encode, encode_value, frame
from support.nesting import COUNTED_BUDGET, below_the_guard
from support.threads import SANITIZED, in_thread, on_large_stack, on_main_thread


class A:
    def __init__(self, depth=0):
        self.depth = depth


class B:
    pass


class SubA(A):
    pass


class StrSub(str):
    pass


def cannot_encode(value):
    return f"cannot encode object: {value!r}, of type: {type(value)!r}"


class TestCustomEncoders:
    def test_exact_type_is_used(self):
        assert encode_value(A(), encoders={A: lambda v: 5}) == frame("10 7600 05000000")

    def test_subclass_is_not_searched(self):
        value = SubA()
        with pytest.raises(InvalidDocument) as caught:
            encode_value(value, encoders={A: lambda v: 5})
        assert str(caught.value) == cannot_encode(value)

    def test_builtin_subclasses_never_reach_it(self):
        encoders = {StrSub: lambda v: 5, bool: lambda v: 5, float: lambda v: 5}
        assert encode_value(StrSub("x"), encoders=encoders) == frame("02 7600 02000000 7800")
        assert encode_value(1.5, encoders=encoders) == frame("01 7600 000000000000f83f")

    def test_integer_beyond_64_bits_reaches_it(self):
        assert encode_value(2**64, encoders={int: str}) == frame(
            "02 7600 15000000 3138343436373434303733373039353531363136 00"
        )

    @pytest.mark.parametrize("length", [10, 20000], ids=["short", "long"])
    def test_an_encoding_inside_an_encoding_leaves_the_outer_one_whole(self, length):
        # The encoder runs encode itself while the outer document is half written.
        outer_text, inner_text = "x" * length, "y" * length

        def string(name, text):
            data = text.encode()
            return b"\x02" + name + b"\x00" + struct.pack("<i", len(data) + 1) + data + b"\x00"

        inner = frame(string(b"i", inner_text))
        result = encode(
            {"a": outer_text, "b": A(), "c": outer_text},
            encoders={A: lambda v: encode({"i": inner_text})},
        )
        binary = b"\x05b\x00" + struct.pack("<i", len(inner)) + b"\x00" + inner
        assert result == frame(string(b"a", outer_text) + binary + string(b"c", outer_text))

    def test_failure_stands(self):
        def refuse(value):
            raise RuntimeError("custom")

        with pytest.raises(RuntimeError, match="^custom$"):
            encode_value(A(), encoders={A: refuse})

    def test_replacement_is_not_replaced_again(self):
        value = A()
        with pytest.raises(InvalidDocument) as caught:
            encode_value(A(), encoders={A: lambda v: value})
        assert str(caught.value) == cannot_encode(value)

    def test_nested_values_of_a_replacement_start_afresh(self):
        def unwrap(value):
            return "leaf" if value.depth == 0 else [A(value.depth - 1)]

        assert encode_value(A(1), encoders={A: unwrap}) == frame(
            "04 7600 11000000 02 3000 05000000 6c65616600 00"
        )

    def test_replacement_may_go_to_the_fallback(self):
        result = encode_value(A(), encoders={A: lambda v: B()}, fallback=lambda v: None)
        assert result == frame("0a 7600")


class TestFallbackEncoder:
    def test_takes_what_nothing_else_takes(self):
        assert encode_value({1}, fallback=lambda v: sorted(v)) == frame(
            "04 7600 0c000000 10 3000 01000000 00"
        )

    def test_integer_beyond_64_bits_reaches_it(self):
        assert encode_value(2**63, fallback=lambda v: -1) == frame("10 7600 ffffffff")

    def test_returned_dict_is_an_embedded_document(self):
        assert encode_value(B(), fallback=lambda v: {"a": 1}) == frame(
            "03 7600 0c000000 10 6100 01000000 00"
        )

    def test_returning_the_value_refuses_it(self):
        value = B()
        with pytest.raises(InvalidDocument) as caught:
            encode_value(value, fallback=lambda v: v)
        assert str(caught.value) == cannot_encode(value)

    def test_refusal_names_the_replacement(self):
        with pytest.raises(InvalidDocument) as caught:
            encode_value(B(), fallback=lambda v: {2})
        assert str(caught.value) == cannot_encode({2})

    def test_too_large_replacement_is_an_overflow(self):
        with pytest.raises(OverflowError, match="^Tarrow can only handle up to 8-byte ints$"):
            encode_value(B(), fallback=lambda v: 2**64)

    def test_replacement_may_go_to_a_custom_encoder(self):
        result = encode_value(B(), encoders={A: lambda v: 7}, fallback=lambda v: A())
        assert result == frame("10 7600 07000000")

    def test_failure_stands(self):
        def refuse(value):
            raise RuntimeError("fallback")

        with pytest.raises(RuntimeError, match="^fallback$"):
            encode_value(B(), fallback=refuse)

    def test_alternating_chain_ends_in_recursion_error(self):
        with pytest.raises(RecursionError):
            deep(encode_value, A(), encoders={A: lambda v: B()}, fallback=lambda v: A())


class Shrinker:
    """Empties `container` when the encoder asks the value whether it is a mapping."""

    def __init__(self, container):
        self.container = container

    @property
    def __class__(self):
        self.container.clear()
        return Shrinker


class Attributes:
    pass


def _str_keys():
    document = {}
    document.update(a=1, b=A(), c=2)
    return None, document


def _str_subclass_keys():
    document = {StrSub("a"): 1, StrSub("b"): A(), StrSub("c"): 2}
    return None, document


def _attributes():
    # An instance's attribute dict, which shares its keys with those of the class.
    holder = Attributes()
    holder.a, holder.b, holder.c = 1, A(), 2
    return holder, holder.__dict__


# Each makes the dict {a: 1, b: A(), c: 2} in the order a, b, c; the holder keeps it alive.
TABLES = [
    pytest.param(_str_keys, id="str-keys"),
    pytest.param(_str_subclass_keys, id="str-subclass-keys"),
    pytest.param(_attributes, id="attributes"),
]


def _refill_other_keys(document, key):
    document.clear()
    document.update({key("p"): 1, key("q"): 2, key("r"): 3})


def _move_to_the_end(document, key):
    value = document.pop(key("b"))
    document[key("b")] = value


def _swap_an_earlier_key(document, key):
    del document[key("a")]
    document[key("d")] = 3


SIZE_CHANGED = "dictionary changed size during iteration"
KEYS_CHANGED = "dictionary keys changed during iteration"

# (mutation of the dict while the value of b is written, message); each would otherwise
# write a key twice, or keys that were never in the dict together.
KEY_CHANGES = [
    pytest.param(lambda d, key: d.clear(), SIZE_CHANGED, id="clear"),
    pytest.param(lambda d, key: d.update({key(f"k{i}"): i for i in range(100)}), SIZE_CHANGED,
                 id="grow-and-move-the-table"),
    pytest.param(lambda d, key: d.pop(key("c")), SIZE_CHANGED, id="delete-a-later-key"),
    pytest.param(_refill_other_keys, KEYS_CHANGED, id="refill-with-other-keys"),
    pytest.param(_move_to_the_end, KEYS_CHANGED, id="move-the-written-key-to-the-end"),
    pytest.param(_swap_an_earlier_key, KEYS_CHANGED, id="delete-a-written-key-add-another"),
]


class TestMutationDuringEncoding:
    """User code may empty the container being written; nothing in use may be freed."""

    @pytest.mark.parametrize("table", TABLES)
    @pytest.mark.parametrize("mutate, message", KEY_CHANGES)
    def test_changing_the_keys_of_the_dict_being_walked_is_refused(self, table, mutate, message):
        holder, document = table()

        def change(value):
            mutate(document, type(next(iter(document))))
            return 5

        with pytest.raises(RuntimeError, match=f"^{message}$"):
            encode(document, encoders={A: change})

    @pytest.mark.parametrize("table", TABLES)
    def test_replacing_values_of_the_dict_being_walked_is_no_change(self, table):
        holder, document = table()

        def replace(value):
            a, b, c = list(document)
            document[a], document[b], document[c] = 7, 8, 9
            return 5

        result = encode(document, encoders={A: replace})
        assert result == frame("10 6100 01000000 10 6200 05000000 10 6300 09000000")

    @pytest.mark.parametrize(
        "change, message",
        [
            pytest.param(lambda h: setattr(h, "d", 3), SIZE_CHANGED, id="new-attribute"),
            pytest.param(lambda h: delattr(h, "a"), SIZE_CHANGED, id="deleted-attribute"),
            pytest.param(lambda h: delattr(h, "b"), SIZE_CHANGED, id="deleted-current-attribute"),
            pytest.param(lambda h: setattr(h, "c", 9), None, id="replaced-attribute"),
        ],
    )
    def test_attribute_stores_of_the_object_whose_dict_is_walked(self, change, message):
        # Stores on the object may reach its attribute table without going through the dict.
        holder, document = _attributes()
        encoders = {A: lambda value: change(holder) or 5}
        if message is None:
            expected = frame("10 6100 01000000 10 6200 05000000 10 6300 09000000")
            assert encode(document, encoders=encoders) == expected
        else:
            with pytest.raises(RuntimeError, match=f"^{message}$"):
                encode(document, encoders=encoders)

    def test_the_fallback_refilling_the_document_is_refused(self):
        document = {}
        document.update(z=B(), a=1)

        def refill(value):
            document.clear()
            document.update(z=1, a=2, b=3)
            return 5

        with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
            encode(document, fallback=refill)

    def test_a_nested_walk_that_changes_the_outer_dict_is_refused(self):
        document = {}
        document.update(a={"x": A()}, b=1)
        with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
            encode(document, encoders={A: lambda v: document.pop("b")})

    def test_instance_check_clears_the_list_holding_the_value(self):
        items = []
        items.append(Shrinker(items))
        with pytest.raises(InvalidDocument, match="^cannot encode object: <"):
            encode_value(items)
        assert items == []

    def test_instance_check_clears_the_dict_holding_the_value(self):
        document = {}
        document["a"] = Shrinker(document)
        with pytest.raises(InvalidDocument, match="^cannot encode object: <"):
            encode(document)
        assert document == {}

    def test_fallback_clears_the_list_and_returns_it(self):
        # The list, empty now, is written inside itself; then its own walk sees it shrunk.
        items = []
        items.extend([B(), B()])
        with pytest.raises(RuntimeError, match=f"^{LIST_CHANGED}$"):
            encode_value(items, fallback=lambda v: items.clear() or items)


LIST_CHANGED = "list changed size during iteration"


class Indexed:
    """An Int64 stand-in whose value the encoder reads through __index__."""

    _type_marker = 18

    def __init__(self, run):
        self.run = run

    def __index__(self):
        self.run()
        return 5


class RunningZone(datetime.tzinfo):
    def __init__(self, run):
        self.run = run

    def utcoffset(self, dt):
        self.run()
        return datetime.timedelta(0)


class RunningMapping(collections.abc.Mapping):
    """The mapping {"k": 1}, whose iteration runs `run`."""

    def __init__(self, run):
        self.run = run

    def __iter__(self):
        self.run()
        return iter(["k"])

    def __getitem__(self, key):
        return 1

    def __len__(self):
        return 1


class LooksUpMarker:
    """A value whose attribute lookups (the encoder's search for a type marker) run `run`."""

    def __init__(self, run):
        self.run = run

    def __getattr__(self, name):
        self.run()
        raise AttributeError(name)


class Dropped:
    def __init__(self, run):
        self.run = run

    def __del__(self):
        self.run()


def _custom(items, position, run):
    items.insert(position, A())
    return 5, {"encoders": {A: lambda v: run() or 5}}


def _fallback(items, position, run):
    items.insert(position, B())
    return 5, {"fallback": lambda v: run() or 5}


def _index(items, position, run):
    items.insert(position, Indexed(run))
    return Int64(5), {}


def _utcoffset(items, position, run):
    items.insert(position, datetime.datetime(1970, 1, 1, tzinfo=RunningZone(run)))
    return datetime.datetime(1970, 1, 1), {}


def _mapping_iteration(items, position, run):
    items.insert(position, RunningMapping(run))
    return {"k": 1}, {}


def _marker_lookup(items, position, run):
    items.insert(position, LooksUpMarker(run))
    return 5, {"fallback": lambda v: 5}


def _finalizer(items, position, run):
    # The encoder takes the item out of the list, so that the walk holds its last reference
    # and letting go of it runs the finalizer.
    items.insert(position, Dropped(run))
    return 5, {"encoders": {Dropped: lambda v: items.__setitem__(position, 0) or 5}}


def _other_thread(items, position, run):
    def encoder(value):
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        return 5

    items.insert(position, A())
    return 5, {"encoders": {A: encoder}}


# Each puts into `items` at `position` an item whose writing runs `run`, and returns what the
# item is written as when the walk goes on, with the options that make it run.
TRIGGERS = [
    pytest.param(_custom, id="custom-encoder"),
    pytest.param(_fallback, id="fallback-encoder"),
    pytest.param(_index, id="index"),
    pytest.param(_utcoffset, id="utcoffset"),
    pytest.param(_mapping_iteration, id="mapping-iteration"),
    pytest.param(_marker_lookup, id="type-marker-lookup"),
    pytest.param(_finalizer, id="finalizer"),
    pytest.param(_other_thread, id="other-thread"),
]


def _replace_shorter(items):
    items[:] = [0]


def _repeat(items):
    items *= 2


def _refill_longer(items):
    size = len(items)
    items.clear()
    items.extend(range(size + 1))


# Changes of the list's length while one of its items is written.
RESIZES = [
    pytest.param(lambda items: items.append(0), id="append"),
    pytest.param(lambda items: items.extend(range(100)), id="extend-and-move-the-storage"),
    pytest.param(lambda items: items.pop(), id="pop"),
    pytest.param(lambda items: items.clear(), id="clear"),
    pytest.param(lambda items: items.insert(0, 0), id="insert-before"),
    pytest.param(lambda items: items.__delitem__(0), id="delete-a-written-item"),
    pytest.param(lambda items: items.__setitem__(slice(1, 2), [7, 8]), id="slice-longer"),
    pytest.param(_replace_shorter, id="replace-with-a-shorter-list"),
    pytest.param(_repeat, id="repeat-in-place"),
    pytest.param(_refill_longer, id="refill-longer"),
]


def _replace_all(items):
    items[:] = [f"n{i}" for i in range(len(items))]


def _refill_same_length(items):
    size = len(items)
    items.clear()
    items.extend(f"r{i}" for i in range(size))


def _rotate(items):
    items.append(items.pop(0))


# Changes that leave the list's length as it was: the walk goes on, reading each later item as
# it is when reached.
SAME_LENGTH = [
    pytest.param(_replace_all, id="replace-all"),
    pytest.param(lambda items: items.__setitem__(-1, "last"), id="replace-a-later-item"),
    pytest.param(lambda items: items.__setitem__(0, "first"), id="replace-a-written-item"),
    pytest.param(lambda items: items.reverse(), id="reverse"),
    pytest.param(_rotate, id="shrink-then-grow-back"),
    pytest.param(_refill_same_length, id="refill-and-move-the-storage"),
]

AROUND = [1, "s", 2.5, None]  # plain items, written in place before and after the trigger


class ListSub(list):
    pass


class TestListChangedWhileWritten:
    """User code that changes the length of a list while its items are written is refused, as
    a change of a dict's keys is; replaced items are written as they are when reached."""

    @staticmethod
    def once(mutation, items):
        """`mutation` of `items` the first time it is called, then nothing."""
        ran = []

        def run():
            if not ran:
                ran.append(True)
                mutation(items)

        return run

    def resized(self, trigger, mutation, position=2, make=list):
        items = make(AROUND)
        _, options = trigger(items, position, self.once(mutation, items))
        return items, options

    @pytest.mark.parametrize("mutation", RESIZES)
    @pytest.mark.parametrize("trigger", TRIGGERS)
    def test_a_resize_is_refused(self, trigger, mutation):
        items, options = self.resized(trigger, mutation)
        with pytest.raises(RuntimeError, match=f"^{LIST_CHANGED}$"):
            encode_value(items, **options)

    @pytest.mark.parametrize("mutation", RESIZES)
    @pytest.mark.parametrize("position", [0, 4], ids=["first", "last"])
    def test_a_resize_is_refused_at_either_end(self, mutation, position):
        # Items added while the last one is written would otherwise be left out silently.
        items, options = self.resized(_custom, mutation, position)
        with pytest.raises(RuntimeError, match=f"^{LIST_CHANGED}$"):
            encode_value(items, **options)

    @pytest.mark.parametrize(
        "place",
        [
            pytest.param(lambda items: {"a": 1, "d": {"x": items, "y": 2}}, id="in-a-dict"),
            pytest.param(lambda items: {"v": [1, items, 2]}, id="in-a-list"),
            pytest.param(lambda items: {"v": ({"t": items},)}, id="in-a-tuple"),
            pytest.param(lambda items: chain(300, {"v": items})[0], id="deep-in-dicts"),
            pytest.param(lambda items: chain(300, {"v": items}, 7)[0], id="deep-in-lists"),
        ],
    )
    @pytest.mark.parametrize("make", [list, ListSub], ids=["list", "list-subclass"])
    @pytest.mark.parametrize("mutation", RESIZES[:4])
    def test_a_resize_is_refused_wherever_the_list_is(self, place, make, mutation):
        items, options = self.resized(_custom, mutation, make=make)
        with pytest.raises(RuntimeError, match=f"^{LIST_CHANGED}$"):
            deep(encode, place(items), **options)

    @pytest.mark.parametrize("mutation", SAME_LENGTH)
    @pytest.mark.parametrize("trigger", TRIGGERS)
    @pytest.mark.parametrize("position", [0, 2, 4], ids=["first", "middle", "last"])
    @pytest.mark.parametrize("make", [list, ListSub], ids=["list", "list-subclass"])
    def test_replaced_items_are_written_as_read(self, trigger, mutation, position, make):
        items = make(AROUND)
        before = list(items)
        written, options = trigger(items, position, self.once(mutation, items))
        result = encode_value(items, **options)
        # The items before the trigger as they were, the trigger as it ran, the rest as now
        # (the trigger moved there, if it was, written again without running anything).
        expected = before[:position] + [written] + items[position + 1 :]
        assert result == encode_value(expected, **options)

    def test_a_tuple_of_the_list_is_not_the_list(self):
        # A tuple cannot change; a list it holds may, and only that list's walk refuses.
        items = [A()]
        holder = (items, 1)
        with pytest.raises(RuntimeError, match=f"^{LIST_CHANGED}$"):
            encode_value(holder, encoders={A: lambda v: items.append(1) or 5})


def chain(depth, bottom, list_every=0):
    """Dicts nested `depth` deep, each with an entry before and after the nested one (every
    `list_every`-th level nests through a one-item list); the top and every level's dict."""
    levels = [{"x": i, "next": None, "after": i} for i in range(depth)]
    for i, level in enumerate(levels):
        below = levels[i + 1] if i + 1 < depth else bottom
        level["next"] = [below] if list_every and i % list_every == 0 else below
    return levels[0], levels


def _replace_values(level):
    level["after"] = -1
    level["next"] = None


# (change to one level's dict while the deepest value is written, message or None)
DEEP_CHANGES = [
    pytest.param(_replace_values, None, id="replace-values"),
    pytest.param(lambda level: level.pop("after"), SIZE_CHANGED, id="delete-a-later-key"),
    pytest.param(lambda level: level.update(y=1), SIZE_CHANGED, id="add-a-key"),
]


class TestMutationDeepInTheWalk:
    """Every level of a deep walk goes on after the value nested in it as the outermost does,
    however deep, through lists or not, and holds the dicts it is inside of."""

    @pytest.mark.parametrize("change, message", DEEP_CHANGES)
    @pytest.mark.parametrize("depth, at", [(3, 1), (300, 0), (300, 150), (300, 299)])
    @pytest.mark.parametrize("list_every", [0, 7])
    def test_a_change_to_an_outer_level(self, change, message, depth, at, list_every):
        top, levels = chain(depth, {"v": A()}, list_every)

        def at_the_bottom(value):
            change(levels[at])
            return 5

        if message is not None:
            with pytest.raises(RuntimeError, match=f"^{message}$"):
                deep(encode, top, encoders={A: at_the_bottom})
            return
        expected_top, expected_levels = chain(depth, {"v": 5}, list_every)
        expected_levels[at]["after"] = -1
        assert deep(encode, top, encoders={A: at_the_bottom}) == deep(encode, expected_top)

    @pytest.mark.parametrize(
        "change, message",
        [
            pytest.param(lambda one: one.append(1), LIST_CHANGED, id="append"),
            pytest.param(lambda one: one.clear(), LIST_CHANGED, id="clear"),
            pytest.param(lambda one: one.__setitem__(0, None), None, id="replace-the-item"),
        ],
    )
    @pytest.mark.parametrize("at", [0, 147, 294])
    def test_a_change_to_a_list_between_levels(self, change, message, at):
        # Every seventh level nests through a one-item list, whose item is being written.
        top, levels = chain(300, {"v": A()}, 7)
        between = levels[at]["next"]

        def at_the_bottom(value):
            change(between)
            return 5

        if message is not None:
            with pytest.raises(RuntimeError, match=f"^{message}$"):
                deep(encode, top, encoders={A: at_the_bottom})
            return
        # The item was held while it was written, and is written as it was read.
        expected_top, _ = chain(300, {"v": 5}, 7)
        assert deep(encode, top, encoders={A: at_the_bottom}) == deep(encode, expected_top)

    @pytest.mark.parametrize("list_every", [0, 7])
    def test_dropping_every_outer_dict_frees_nothing_in_use(self, list_every):
        top, levels = chain(300, {"v": A()}, list_every)

        def drop_all(value):
            levels[0].clear()
            levels.clear()
            return 5

        with pytest.raises(RuntimeError, match=f"^{SIZE_CHANGED}$"):
            deep(encode, top, encoders={A: drop_all})


def nested_dicts(depth):
    document = {}
    for _ in range(depth):
        document = {"a": document}
    return document


def nested_lists(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


# Every level of nesting adds: type byte, key and terminator (3), length and terminator (5).
NESTINGS = [
    pytest.param(nested_dicts, id="dicts"),
    pytest.param(nested_lists, id="lists"),
]


# Sanitizer frames outgrow a default stack, so there the deep cases run on a large one.
deep = on_main_thread


def directly(function, *args):
    return function(*args)


SANITIZER_FRAMES = pytest.mark.skipif(SANITIZED, reason="sanitizer frames outgrow the stack")
RUNNERS = [
    pytest.param(directly, id="main-thread", marks=SANITIZER_FRAMES),
    pytest.param(in_thread, id="thread", marks=SANITIZER_FRAMES),
] + ([pytest.param(on_large_stack, id="large-stack")] if SANITIZED else [])


@pytest.mark.slow
class TestDeepNesting:
    @pytest.mark.parametrize("build", NESTINGS)
    @pytest.mark.parametrize("runner", RUNNERS)
    def test_below_the_guard_encodes(self, build, runner):
        depth = below_the_guard(9500)
        value = build(depth)
        document = value if isinstance(value, dict) else {"a": value}
        encoded = runner(encode, document)
        assert len(encoded) == 5 + 8 * (depth if isinstance(value, dict) else depth + 1)

    @pytest.mark.parametrize("build", NESTINGS)
    @pytest.mark.parametrize("runner", RUNNERS)
    # Where only the stack bounds nesting (3.14 on), 12,000 levels fit the default stacks.
    @pytest.mark.parametrize("depth", [12000, 100000] if COUNTED_BUDGET else [100000])
    def test_beyond_the_guard_is_a_recursion_error(self, build, runner, depth):
        document = {"a": build(depth)}
        with pytest.raises(RecursionError) as caught:
            runner(encode, document)
        assert str(caught.value).endswith(" while encoding an object to BSON ")

    def test_replacements_count_towards_the_guard(self):
        def wrap(value):
            return [A(value.depth - 1)] if value.depth else None

        with pytest.raises(RecursionError):
            deep(encode_value, A(20000 if COUNTED_BUDGET else 10**6), encoders={A: wrap})


def test_from_uuid_returning_a_uuid_again_ends_in_recursion_error():
    # A native callable as from_uuid leaves no Python frame between the levels, so only the
    # encoder's own guard can stop the loop.
    import subprocess
    import sys
    import textwrap

    # Sanitizer frames are several times the product's: there the loop runs on a large stack.
    code = textwrap.dedent(
        """
        import uuid
        import bson
        from bson.binary import Binary
        from support.threads import on_main_thread
        value = uuid.UUID(int=7)
        Binary.from_uuid = staticmethod({value: value}.get)
        def run():
            try:
                bson.encode({"u": value}, codec_options=bson.CodecOptions(uuid_representation=4))
            except RecursionError:
                print("RecursionError")
        on_main_thread(run)
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=120, env=child_env())
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "RecursionError"
