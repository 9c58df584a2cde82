"""The public functions of the package: encode, decode and the stream readers."""

import errno
import io
import os

import pytest

import bson
from bson import CodecOptions, InvalidBSON, RawBSONDocument, SON

DOCS = [{"a": 1}, {"b": [1, 2, {"c": "d"}]}, {}]
STREAM = b"".join(bson.encode(d) for d in DOCS)


def test_encode_decode_and_options_are_checked():
    assert bson.decode(bson.encode({"x": "y"})) == {"x": "y"}
    assert isinstance(bson.decode(bson.encode({"x": 1}), CodecOptions(document_class=SON)), SON)
    for call in (lambda: bson.decode(b"\x05\0\0\0\0", {}), lambda: bson.encode({}, False, ()),
                 lambda: bson.decode_all(b"", None), lambda: list(bson.decode_iter(b"", 1))):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize(
    "data", [STREAM, bytearray(STREAM), memoryview(STREAM)], ids=["bytes", "bytearray", "view"]
)
def test_stream_readers_agree(data):
    assert bson.decode_all(data) == DOCS
    assert list(bson.decode_iter(data)) == DOCS
    assert list(bson.decode_file_iter(io.BytesIO(bytes(data)))) == DOCS


@pytest.mark.parametrize(
    "data", [STREAM[:-1], STREAM + b"\x01", STREAM + b"\x05\0\0"],
    ids=["truncated", "stray-byte", "short-length"],
)
def test_stream_readers_refuse_broken_tails(data):
    with pytest.raises(InvalidBSON):
        bson.decode_all(data)
    with pytest.raises(InvalidBSON):
        list(bson.decode_iter(data))
    with pytest.raises(InvalidBSON):
        list(bson.decode_file_iter(io.BytesIO(data)))


class CountingReader(io.BytesIO):
    """Records the largest read, and refuses an unbounded one."""

    def __init__(self, data):
        super().__init__(data)
        self.largest = 0

    def read(self, size=-1):
        assert size is not None and size >= 0, "must never read the whole file"
        self.largest = max(self.largest, size)
        return super().read(size)


@pytest.mark.parametrize("copies", [1, 50000], ids=["small", "many-chunks"])
def test_decode_file_iter_reads_in_bounded_chunks(copies):
    reader = CountingReader(STREAM * copies)
    assert sum(1 for _ in bson.decode_file_iter(reader)) == 3 * copies
    assert reader.largest <= 1 << 20


def test_decode_file_iter_document_larger_than_a_chunk():
    big = {"blob": b"x" * (3 << 20), "n": 1}
    reader = CountingReader(bson.encode(big) * 2)
    assert list(bson.decode_file_iter(reader)) == [big, big]
    assert reader.largest <= 1 << 20


def test_decode_file_iter_bogus_length_reads_only_what_is_there():
    reader = CountingReader(b"\xff\xff\xff\x7f" + b"\0" * 100)
    with pytest.raises(InvalidBSON):
        list(bson.decode_file_iter(reader))
    assert reader.largest <= 1 << 20


def test_decode_file_iter_yields_good_documents_before_a_bad_one():
    documents = bson.decode_file_iter(io.BytesIO(STREAM + b"\x06\0\0\0\0\0"))
    assert [next(documents) for _ in DOCS] == DOCS
    with pytest.raises(InvalidBSON):
        next(documents)


class ScriptedReader:
    """A stream whose reads follow a script: None is "no data yet", a number caps one read."""

    def __init__(self, data, script):
        self.data = memoryview(data)
        self.script = list(script)

    def read(self, size):
        step = self.script.pop(0) if self.script else size
        if step is None:
            return None
        if step == "raise":
            raise BlockingIOError(errno.EAGAIN, "no data")
        piece = bytes(self.data[: min(size, step)])
        self.data = self.data[len(piece) :]
        return piece


def collect(documents):
    """Every document, going on after each BlockingIOError; and how many of those there were."""
    found, waits = [], 0
    while True:
        try:
            found.append(next(documents))
        except BlockingIOError:
            waits += 1
        except StopIteration:
            return found, waits


FIRST = len(bson.encode(DOCS[0]))


@pytest.mark.parametrize(
    ("script", "waits"),
    [
        ([1] * len(STREAM), 0),  # a byte a read, as a pipe may give them
        ([3, 2, 5], 0),  # short in the length, then in the body
        ([None], 1),  # nothing yet, before the first document
        ([2, None, None, 2], 2),  # nothing yet, inside the length
        ([4, None, 3, None], 2),  # nothing yet, inside the body
        ([4, FIRST - 4, None], 1),  # nothing yet, between documents
        ([4, "raise", 2, "raise"], 2),  # the stream's own BlockingIOError, kept the same way
    ],
    ids=[
        "trickle",
        "short",
        "none-first",
        "none-in-length",
        "none-in-body",
        "none-between",
        "stream-raises",
    ],
)
def test_decode_file_iter_reads_on_after_short_and_empty_reads(script, waits):
    found = collect(bson.decode_file_iter(ScriptedReader(STREAM, script)))
    assert found == (DOCS, waits)


def test_decode_file_iter_on_a_non_blocking_pipe():
    reader_fd, writer_fd = os.pipe()
    os.set_blocking(reader_fd, False)
    with open(reader_fd, "rb", buffering=0) as reader, open(writer_fd, "wb", buffering=0) as writer:
        documents = bson.decode_file_iter(reader)
        with pytest.raises(BlockingIOError, match="non-blocking and had no data") as caught:
            next(documents)
        assert caught.value.errno == errno.EAGAIN
        writer.write(STREAM[:FIRST + 6])
        assert next(documents) == DOCS[0]
        with pytest.raises(BlockingIOError):
            next(documents)
        writer.write(STREAM[FIRST + 6 :])
        writer.close()
        assert list(documents) == DOCS[1:]


class GenerousReader(io.BytesIO):
    """Returns more than was asked for."""

    def read(self, size):
        return super().read(size + 3)


def test_decode_file_iter_keeps_what_a_read_gave_beyond_the_ask():
    assert list(bson.decode_file_iter(GenerousReader(STREAM))) == DOCS


def test_decode_file_iter_ends_after_a_bad_frame():
    documents = bson.decode_file_iter(ScriptedReader(b"\x03\0\0\0" + STREAM, []))
    with pytest.raises(InvalidBSON, match="invalid object size"):
        next(documents)
    assert list(documents) == []


def test_is_valid():
    assert bson.is_valid(bson.encode({"a": 1}))
    assert not bson.is_valid(b"\x06\0\0\0\0")
    assert not bson.is_valid(bson.encode({"a": 1})[:-1])
    with pytest.raises(TypeError):
        bson.is_valid(bytearray(b"\x05\0\0\0\0"))


def test_raw_documents_decode_lazily_and_nest():
    inner = bson.encode({"x": 1, "y": {"z": [1, 2]}})
    raw = RawBSONDocument(inner)
    assert raw.raw is inner
    assert raw["x"] == 1 and isinstance(raw["y"], RawBSONDocument)
    assert raw["y"]["z"] == [1, 2] and dict(raw["y"]) == {"z": [1, 2]}
    assert list(raw) == ["x", "y"] and len(raw) == 2
    assert bson.encode(raw) is inner
    assert bson.encode({"outer": raw}) == bson.encode({"outer": {"x": 1, "y": {"z": [1, 2]}}})
    decoded = bson.decode(inner, bson.raw_bson.DEFAULT_RAW_BSON_OPTIONS)
    assert isinstance(decoded, RawBSONDocument) and decoded.raw == inner


def test_raw_document_reports_broken_bytes_on_access():
    broken = RawBSONDocument(b"\x0a\0\0\0\x10a\0\x01\0\0")
    with pytest.raises(InvalidBSON):
        broken["a"]
    with pytest.raises(TypeError):
        RawBSONDocument(b"\x05\0\0\0\0", CodecOptions())


class OptionsSub(CodecOptions):
    pass


@pytest.mark.parametrize(
    "call",
    [
        lambda: bson.encode({"a": 1}),
        lambda: bson.encode({"a": 1}, False),
        lambda: bson.encode({"a": 1}, 0, bson.DEFAULT_CODEC_OPTIONS),
        lambda: bson.encode({"a": 1}, check_keys=True),
        lambda: bson.encode(document={"a": 1}),
        lambda: bson.encode({"a": 1}, codec_options=CodecOptions()),
        lambda: bson.encode({"a": 1}, False, OptionsSub()),
    ],
    ids=["one", "two", "three", "keyword-flag", "keyword-document", "keyword-options", "subclass"],
)
def test_encode_gives_the_same_bytes_however_called(call):
    assert call() == b"\x0c\0\0\0\x10a\0\x01\0\0\0\0"


# The argument errors of encode are those of a Python function with its signature, and the
# options and flags are checked in the same order as before: options first, then the flag.
ENCODE_ARGUMENT_ERRORS = [
    pytest.param((), {}, TypeError, "encode() missing 1 required positional argument: 'document'",
                 id="no-document"),
    pytest.param(({}, 0, bson.DEFAULT_CODEC_OPTIONS, 1), {}, TypeError,
                 "encode() takes from 1 to 3 positional arguments but 4 were given",
                 id="too-many"),
    pytest.param(({},), {"flags": 1}, TypeError,
                 "encode() got an unexpected keyword argument 'flags'", id="unknown-keyword"),
    pytest.param(({},), {"document": {}}, TypeError,
                 "encode() got multiple values for argument 'document'", id="twice"),
    pytest.param(({}, 256), {}, OverflowError, "unsigned byte integer is greater than maximum",
                 id="flag-too-large"),
    pytest.param(({}, "x"), {}, TypeError, "'str' object cannot be interpreted as an integer",
                 id="flag-not-int"),
    pytest.param(({}, 256, ()), {}, TypeError,
                 "codec_options must be an instance of CodecOptions, not ()", id="options-first"),
    pytest.param(({}, False, None), {}, TypeError,
                 "codec_options must be an instance of CodecOptions, not None", id="options-none"),
]


@pytest.mark.parametrize("args, kwargs, error, message", ENCODE_ARGUMENT_ERRORS)
def test_encode_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as caught:
        bson.encode(*args, **kwargs)
    assert type(caught.value) is error and str(caught.value) == message


def test_encode_keeps_its_names():
    assert bson.encode.__name__ == "encode" and bson.encode.__module__ == "bson"
    assert bson.encode.__doc__.startswith("Encode a mapping (or a RawBSONDocument) as BSON bytes.")


DOC = b"\x0c\0\0\0\x10a\0\x01\0\0\0\0"


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: bson.decode(DOC), {"a": 1}),
        (lambda: bson.decode(bytearray(DOC), bson.DEFAULT_CODEC_OPTIONS), {"a": 1}),
        (lambda: bson.decode(memoryview(DOC), CodecOptions(tz_aware=True)), {"a": 1}),
        (lambda: bson.decode(DOC, OptionsSub()), {"a": 1}),
        (lambda: bson.decode(data=DOC), {"a": 1}),
        (lambda: bson.decode(DOC, codec_options=CodecOptions()), {"a": 1}),
        (lambda: bson.decode(DOC, CodecOptions(document_class=SON)), SON([("a", 1)])),
        (lambda: bson.decode_all(DOC + DOC), [{"a": 1}, {"a": 1}]),
        (lambda: bson.decode_all(b""), []),
        (lambda: bson.decode_all(DOC, OptionsSub()), [{"a": 1}]),
        (lambda: bson.decode_all(data=DOC, codec_options=CodecOptions()), [{"a": 1}]),
    ],
    ids=["one", "default", "aware", "subclass", "keyword-data", "keyword-options", "son",
         "all-two", "all-empty", "all-subclass", "all-keywords"],
)
def test_decode_gives_the_same_values_however_called(call, expected):
    value = call()
    assert value == expected and type(value) is type(expected)


# The argument errors of decode and decode_all are those of Python functions with their
# signatures; bad data fails in the decoder whichever way the call went.
DECODE_ARGUMENT_ERRORS = [
    pytest.param((), {}, TypeError, "{}() missing 1 required positional argument: 'data'",
                 id="no-data"),
    pytest.param((DOC, bson.DEFAULT_CODEC_OPTIONS, 1), {}, TypeError,
                 "{}() takes from 1 to 2 positional arguments but 3 were given", id="too-many"),
    pytest.param((DOC,), {"options": 1}, TypeError,
                 "{}() got an unexpected keyword argument 'options'", id="unknown-keyword"),
    pytest.param((DOC,), {"data": DOC}, TypeError,
                 "{}() got multiple values for argument 'data'", id="twice"),
    pytest.param((DOC, None), {}, TypeError,
                 "codec_options must be an instance of CodecOptions, not None", id="options-none"),
    pytest.param((DOC, ()), {}, TypeError,
                 "codec_options must be an instance of CodecOptions, not ()", id="options-tuple"),
    pytest.param(("x",), {}, TypeError, "a bytes-like object is required, not 'str'",
                 id="data-str"),
    pytest.param((b"\x04\0\0\0",), {}, bson.InvalidBSON,
                 "not enough data for a BSON document", id="data-short"),
    pytest.param((b"\x04\0\0\0",), {"codec_options": CodecOptions()}, bson.InvalidBSON,
                 "not enough data for a BSON document", id="data-short-keyword"),
]


@pytest.mark.parametrize("function", [bson.decode, bson.decode_all], ids=["decode", "decode_all"])
@pytest.mark.parametrize("args, kwargs, error, message", DECODE_ARGUMENT_ERRORS)
def test_decode_argument_errors(function, args, kwargs, error, message):
    with pytest.raises(error) as caught:
        function(*args, **kwargs)
    assert type(caught.value) is error and str(caught.value) == message.format(function.__name__)


def test_decode_functions_keep_their_names():
    assert (bson.decode.__name__, bson.decode_all.__name__) == ("decode", "decode_all")
    assert bson.decode.__module__ == bson.decode_all.__module__ == "bson"
    assert bson.decode.__doc__ == (
        "Decode one BSON document into an instance of the options' document class."
    )
    assert bson.decode_all.__doc__ == "Decode a run of BSON documents laid end to end into a list."
