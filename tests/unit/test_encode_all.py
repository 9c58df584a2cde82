"""`encode_all`: the documents of any iterable end to end, each exactly as `encode` writes it,
and a failure that names the failing document without hiding what was raised."""

import collections.abc
import uuid

import pytest

import bson
import bson._quern as quern
from bson import SON, CodecOptions, RawBSONDocument
from bson.errors import InvalidDocument, InvalidStringData

from support.encode import Marked

STANDARD = CodecOptions(uuid_representation=4)
RAW = RawBSONDocument(bson.encode({"r": [1, 2]}))


class Listed(collections.abc.Mapping):
    def __init__(self, items):
        self._items = dict(items)

    def __iter__(self):
        return iter(self._items)

    def __getitem__(self, key):
        return self._items[key]

    def __len__(self):
        return len(self._items)


class RawDict(dict):
    """A dict that announces itself as a raw document: written from `raw`, as encode does."""

    _type_marker = 101
    raw = bson.encode({"from": "raw"})


DOCUMENTS = [
    {"a": 1, "_id": 2},
    {"x": {"a": 1, "_id": 2}, "l": [1, "two", None]},
    {},
    SON([("b", 1), ("_id", "first")]),
    Listed({"m": 1.5, "_id": 3}),
    RAW,
    RawDict(ignored=1),
]


def joined(documents, *args):
    return b"".join(d.raw if isinstance(d, RawBSONDocument) else bson.encode(d, *args)
                    for d in documents)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(list, id="list"),
        pytest.param(tuple, id="tuple"),
        pytest.param(iter, id="iterator"),
        pytest.param(lambda docs: (d for d in docs), id="generator"),
        pytest.param(lambda docs: dict(enumerate(docs)).values(), id="dict-values"),
        pytest.param(lambda docs: collections.deque(docs), id="deque"),
    ],
)
def test_every_iterable_gives_the_documents_as_encode_frames_them(make):
    assert bson.encode_all(make(DOCUMENTS)) == joined(DOCUMENTS)
    assert bson.encode_all(make([])) == b""


def test_flags_and_options_reach_every_document():
    documents = [{"u": uuid.UUID(int=1)}, {"v": [uuid.UUID(int=2)]}]
    assert bson.encode_all(documents, False, STANDARD) == joined(documents, False, STANDARD)
    with pytest.raises(ValueError, match="^document 0: "):
        bson.encode_all(documents)  # the default representation refuses UUIDs
    keyed = [{"a": 1}, {"$b": 1}]
    assert bson.encode_all(keyed) == joined(keyed)
    with pytest.raises(InvalidDocument, match=r"^document 1: key '\$b' must not start with '\$'$"):
        bson.encode_all(keyed, True)
    with pytest.raises(TypeError, match="must be an instance of CodecOptions"):
        bson.encode_all([{}], False, (dict,))


def test_the_stream_decodes_to_the_documents():
    documents = [{"_id": i, "n": [i, {"s": str(i)}]} for i in range(300)]
    assert bson.decode_all(bson.encode_all(documents)) == documents


FAILURES = [
    ([{"a": 1}, {1: 2}], InvalidDocument, "document 1: documents must have only string keys, "
     "key was 1"),
    ([{}, {}, 5], TypeError, "document 2: encoder expected a mapping type but got: 5"),
    ((d for d in [{"v": 2**64}]), OverflowError, "document 0: Tarrow can only handle up to "
     "8-byte ints"),
    ([{}, {"a\x00": 1}], InvalidDocument, "document 1: Key names must not contain the NULL byte"),
    ([{"v": object()}], InvalidDocument, "document 0: cannot encode object: "),
    ([{}, Marked(101, raw=b"")], InvalidDocument, "document 1: raw document must not be empty"),
    ([Marked(101, raw="text")], TypeError, "document 0: expected bytes, str found"),
]


@pytest.mark.parametrize(("documents", "error", "message"), FAILURES)
def test_the_encoders_errors_name_the_document(documents, error, message):
    with pytest.raises(error) as caught:
        bson.encode_all(documents)
    assert type(caught.value) is error
    assert str(caught.value).startswith(message)
    # The error encode raised is kept as the cause, with its own words.
    cause = caught.value.__cause__
    assert type(cause) is error and str(caught.value) == f"{message.split(':')[0]}: {cause}"


class Noted(Exception):
    pass


def raising(error):
    def fallback(value):
        raise error

    return CodecOptions(type_registry=bson.TypeRegistry(fallback_encoder=fallback))


@pytest.mark.parametrize(
    "error",
    [
        pytest.param(Noted("mine"), id="own-class"),
        pytest.param(KeyError("k"), id="key-error"),
        pytest.param(TypeError("two", "args"), id="not-one-message"),
    ],
)
def test_other_exceptions_stay_themselves_with_a_note(error):
    with pytest.raises(type(error)) as caught:
        bson.encode_all([{}, {"v": object()}], False, raising(error))
    assert caught.value is error
    assert error.__notes__ == ["while encoding document 1"]


@pytest.mark.parametrize(
    "error",
    [pytest.param(KeyboardInterrupt(), id="interrupt"), pytest.param(MemoryError(), id="memory")],
)
def test_interrupts_and_memory_errors_pass_untouched(error):
    with pytest.raises(type(error)) as caught:
        bson.encode_all([{"v": object()}], False, raising(error))
    assert caught.value is error
    assert not hasattr(error, "__notes__") and error.__cause__ is None


def test_an_iterator_that_fails_midway_passes_its_error_unchanged():
    error = RuntimeError("stream broke")

    def documents():
        yield {"a": 1}
        raise error

    with pytest.raises(RuntimeError) as caught:
        bson.encode_all(documents())
    assert caught.value is error and not hasattr(error, "__notes__")
    with pytest.raises(TypeError, match="not iterable"):
        bson.encode_all(5)


@pytest.mark.parametrize("mutation", ["clear", "append", "replace"])
def test_a_list_changed_by_an_encoder_mid_call_is_read_as_it_stands(mutation):
    class Changer:
        pass

    documents = [{"c": Changer()}, {"b": 1}, {"b": 2}]

    def fallback(value):
        if mutation == "clear":
            documents.clear()  # frees the document being written but for the encoder's hold
        elif mutation == "append":
            documents.append({"late": 3})
        else:
            documents[1] = {"other": 4}
        return "changed"

    options = CodecOptions(type_registry=bson.TypeRegistry(fallback_encoder=fallback))
    got = bson.decode_all(bson.encode_all(documents, False, options))
    expected = {
        "clear": [{"c": "changed"}],
        "append": [{"c": "changed"}, {"b": 1}, {"b": 2}, {"late": 3}],
        "replace": [{"c": "changed"}, {"other": 4}, {"b": 2}],
    }
    assert got == expected[mutation]


def test_native_arguments_are_checked():
    options = bson.DEFAULT_CODEC_OPTIONS
    assert quern._encode_all([{"a": 1}], True, options) == bson.encode({"a": 1})
    with pytest.raises(OverflowError):
        quern._encode_all([{}], 256, options)
    with pytest.raises(TypeError):
        quern._encode_all([{}], False)
    with pytest.raises(TypeError, match="keyword"):
        quern._encode_all([{}], False, options, extra=1)


def test_a_stream_past_the_scratch_area_and_documents_within_it():
    # The stream outgrows the static area mid-document; encodings inside callbacks meanwhile
    # start elsewhere and do not disturb it.
    text = "x" * 50_000
    inner = []

    def fallback(value):
        inner.append(bson.encode_all([{"inner": text}]))
        return len(inner)

    options = CodecOptions(type_registry=bson.TypeRegistry(fallback_encoder=fallback))
    documents = [{"t": text, "f": object()} for _ in range(30)]
    data = bson.encode_all(documents, False, options)
    assert bson.decode_all(data) == [{"t": text, "f": i + 1} for i in range(30)]
    assert inner == [bson.encode({"inner": text})] * 30

    def generated():
        # Encodings of its own between the documents, while the stream holds the area.
        for i in range(30):
            inner.append(bson.encode_all([{"inner": text, "i": i}]))
            yield {"t": text, "i": i}

    assert bson.decode_all(bson.encode_all(generated())) == [{"t": text, "i": i} for i in range(30)]
    assert inner[30:] == [bson.encode({"inner": text, "i": i}) for i in range(30)]


def test_a_raw_document_past_the_string_bound_is_refused():
    too_long = "^document 1: String length must be <= 2147483647$"
    with pytest.raises(InvalidStringData, match=too_long):
        bson.encode_all([{}, Marked(101, raw=bytes(2**31))])
