"""BSON encoding and decoding, with a native core (bson._quern).

    >>> import bson
    >>> data = bson.encode({"hello": "world"})
    >>> bson.decode(data)
    {'hello': 'world'}
"""

from __future__ import annotations

import errno
import struct
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import IO, TYPE_CHECKING, Any, TypeVar, overload

from bson import _quern
from bson.binary import Binary, BinaryVector, BinaryVectorDtype, UuidRepresentation
from bson.code import Code
from bson.codec_options import (
    DEFAULT_CODEC_OPTIONS,
    CodecOptions,
    DatetimeConversion,
    TypeCodec,
    TypeDecoder,
    TypeEncoder,
    TypeRegistry,
)
from bson.datetime_ms import DatetimeMS
from bson.dbref import DBRef
from bson.decimal128 import Decimal128
from bson.errors import BSONError, InvalidBSON, InvalidDocument, InvalidId, InvalidStringData
from bson.int64 import Int64
from bson.max_key import MaxKey
from bson.min_key import MinKey
from bson.objectid import ObjectId
from bson.raw_bson import RawBSONDocument
from bson.regex import Regex
from bson.son import SON
from bson.timestamp import Timestamp
from bson.tz_util import utc

__all__ = [
    "BSONError",
    "Binary",
    "BinaryVector",
    "BinaryVectorDtype",
    "Code",
    "CodecOptions",
    "DBRef",
    "DEFAULT_CODEC_OPTIONS",
    "DatetimeConversion",
    "DatetimeMS",
    "Decimal128",
    "Int64",
    "InvalidBSON",
    "InvalidDocument",
    "InvalidId",
    "InvalidStringData",
    "MaxKey",
    "MinKey",
    "ObjectId",
    "RawBSONDocument",
    "Regex",
    "SON",
    "Timestamp",
    "TypeCodec",
    "TypeDecoder",
    "TypeEncoder",
    "TypeRegistry",
    "UuidRepresentation",
    "decode",
    "decode_all",
    "decode_file_iter",
    "decode_iter",
    "encode",
    "encode_all",
    "is_valid",
    "utc",
]

# The class of the documents that decoding with given options returns.
_DocumentType = TypeVar("_DocumentType", bound=Mapping[str, Any])

_dict_to_bson = _quern._dict_to_bson
_encode_all = _quern._encode_all
_bson_to_dict = _quern._bson_to_dict
_decode_all = _quern._decode_all


def _check_options(codec_options: Any) -> None:
    if not isinstance(codec_options, CodecOptions):
        raise TypeError(f"codec_options must be an instance of CodecOptions, not {codec_options!r}")


def encode(
    document: Mapping[str, Any],
    check_keys: bool = False,
    codec_options: CodecOptions[Any] = DEFAULT_CODEC_OPTIONS,
) -> bytes:
    """Encode a mapping (or a RawBSONDocument) as BSON bytes.

    With check_keys, keys that start with '$' or contain '.' are refused.
    """
    if codec_options is not DEFAULT_CODEC_OPTIONS:
        _check_options(codec_options)
    return _dict_to_bson(document, check_keys, codec_options)


# The same function in native code: the usual call (positional arguments, default or plain
# CodecOptions) runs with no Python frame, and every other call is handed to the function above.
encode = _quern._native_encode(encode, CodecOptions, DEFAULT_CODEC_OPTIONS)


def encode_all(
    documents: Iterable[Mapping[str, Any]],
    check_keys: bool = False,
    codec_options: CodecOptions[Any] = DEFAULT_CODEC_OPTIONS,
) -> bytes:
    """Encode the documents of an iterable end to end, as `decode_all` reads them back.

    Each document is encoded as `encode` encodes it. A failure raises what `encode` would
    raise for that document, its message starting with "document <index>: "; an exception of
    another kind (a callback's own) is raised as it is, with a note naming the document.
    """
    if codec_options is not DEFAULT_CODEC_OPTIONS:
        _check_options(codec_options)
    return _encode_all(documents, check_keys, codec_options)


@overload
def decode(data: bytes | bytearray | memoryview) -> dict[str, Any]: ...
@overload
def decode(
    data: bytes | bytearray | memoryview, codec_options: CodecOptions[_DocumentType]
) -> _DocumentType: ...
def decode(
    data: bytes | bytearray | memoryview, codec_options: CodecOptions[Any] = DEFAULT_CODEC_OPTIONS
) -> Any:
    """Decode one BSON document into an instance of the options' document class."""
    if codec_options is not DEFAULT_CODEC_OPTIONS:
        _check_options(codec_options)
    return _bson_to_dict(data, codec_options)


@overload
def decode_all(data: bytes | bytearray | memoryview) -> list[dict[str, Any]]: ...
@overload
def decode_all(
    data: bytes | bytearray | memoryview, codec_options: CodecOptions[_DocumentType]
) -> list[_DocumentType]: ...
def decode_all(
    data: bytes | bytearray | memoryview, codec_options: CodecOptions[Any] = DEFAULT_CODEC_OPTIONS
) -> list[Any]:
    """Decode a run of BSON documents laid end to end into a list."""
    if codec_options is not DEFAULT_CODEC_OPTIONS:
        _check_options(codec_options)
    return _decode_all(data, codec_options)


# The same functions in native code: the usual call (positional arguments, default or plain
# CodecOptions) runs with no Python frame, and every other call is handed to the functions above.
decode, decode_all = _quern._native_decode(decode, decode_all, CodecOptions, DEFAULT_CODEC_OPTIONS)


@overload
def decode_iter(data: bytes | bytearray | memoryview) -> Iterator[dict[str, Any]]: ...
@overload
def decode_iter(
    data: bytes | bytearray | memoryview, codec_options: CodecOptions[_DocumentType]
) -> Iterator[_DocumentType]: ...
def decode_iter(
    data: bytes | bytearray | memoryview, codec_options: CodecOptions[Any] = DEFAULT_CODEC_OPTIONS
) -> Iterator[Any]:
    """Decode a run of BSON documents one at a time."""
    _check_options(codec_options)
    view = memoryview(data).cast("B")
    position = 0
    end = len(view)
    while position < end:
        if end - position < 4:
            raise InvalidBSON("not enough data for a BSON document length")
        size = int.from_bytes(view[position : position + 4], "little", signed=True)
        if size < 5 or size > end - position:
            raise InvalidBSON("invalid object size")
        yield _bson_to_dict(view[position : position + size], codec_options)
        position += size


_READ_CHUNK = 1 << 20
_read_int32 = struct.Struct("<i").unpack_from


@overload
def decode_file_iter(file_obj: IO[bytes]) -> Iterator[dict[str, Any]]: ...
@overload
def decode_file_iter(
    file_obj: IO[bytes], codec_options: CodecOptions[_DocumentType]
) -> Iterator[_DocumentType]: ...
def decode_file_iter(
    file_obj: IO[bytes], codec_options: CodecOptions[Any] = DEFAULT_CODEC_OPTIONS
) -> Iterator[Any]:
    """Decode the BSON documents of a binary file one at a time.

    Each document is read when it is asked for, so a live stream yields documents as they
    arrive and memory stays bounded by the largest document. The body is read in pieces of at
    most 1 MiB, so a length field that claims more bytes than the file holds costs no more
    than the bytes that are really there. Short reads are read on from; only an empty read is
    the end of the file.

    On a non-blocking stream with no data ready (a read that returns None), `next` raises
    `BlockingIOError`; the bytes already read are kept, and the next `next` goes on from them.
    Any other error ends the iteration.
    """
    _check_options(codec_options)
    return _FileDocuments(file_obj.read, codec_options)


class _FileDocuments:
    """The iterator of `decode_file_iter`: a generator could not go on after BlockingIOError."""

    __slots__ = ("_read", "_options", "_pending")

    def __init__(
        self, read: Callable[[int], bytes | None], codec_options: CodecOptions[Any]
    ) -> None:
        self._read: Callable[[int], bytes | None] | None = read
        self._options = codec_options
        # The bytes of a document read in part, when a read came up short.
        self._pending = bytearray()

    def __iter__(self) -> _FileDocuments:
        return self

    def __next__(self) -> Any:
        read = self._read
        if read is None:
            raise StopIteration
        try:
            if not self._pending:
                # The usual case, whole reads: two reads and one copy.
                head = read(4)
                if head is not None and len(head) == 4:
                    size = _read_int32(head)[0]
                    if size >= 5:
                        try:
                            rest = read(min(size - 4, _READ_CHUNK))
                        except BlockingIOError:  # a buffered non-blocking stream's own
                            self._pending += head
                            raise
                        if rest is not None and len(rest) == size - 4:
                            return _bson_to_dict(head + rest, self._options)
                        self._pending += head
                        self._pending += _ready(rest)
                    else:
                        self._pending += head
                elif head == b"":
                    raise StopIteration
                else:
                    self._pending += _ready(head)
            return _bson_to_dict(self._rest_of_document(read), self._options)
        except BlockingIOError:
            raise
        except BaseException:
            self._read = None
            raise

    def _rest_of_document(self, read: Callable[[int], bytes | None]) -> bytes:
        """The next document's bytes, after a read that came up short."""
        pending = self._pending
        if not self._fill(read, 4):
            if pending:
                raise InvalidBSON("cut off in middle of objsize")
            raise StopIteration
        size = _read_int32(pending)[0]
        if size < 5:
            raise InvalidBSON("invalid object size")
        if not self._fill(read, size):
            raise InvalidBSON("cut off in middle of document")
        # A stream that returned more than was asked keeps the rest for the next document.
        data = bytes(pending[:size])
        del pending[:size]
        return data

    def _fill(self, read: Callable[[int], bytes | None], count: int) -> bool:
        """Read until `count` bytes are pending; False if the file ends first."""
        pending = self._pending
        while (missing := count - len(pending)) > 0:
            piece = _ready(read(min(missing, _READ_CHUNK)))
            if not piece:
                return False
            pending += piece
        return True


def _ready(piece: bytes | None) -> bytes:
    """What a read returned; None, a non-blocking stream's "no data yet", is BlockingIOError."""
    if piece is None:
        raise BlockingIOError(
            errno.EAGAIN, "the stream is non-blocking and had no data ready; call next() again"
        )
    return piece


def is_valid(bson: bytes) -> bool:
    """True when `bson` holds exactly one valid BSON document."""
    if not isinstance(bson, bytes):
        raise TypeError("BSON data must be an instance of a subclass of bytes")
    try:
        _bson_to_dict(bson, DEFAULT_CODEC_OPTIONS)
    except (InvalidBSON, InvalidDocument, InvalidStringData):
        return False
    return True


def _installed_version() -> str:
    from importlib import metadata

    try:
        return metadata.version("bson")
    except metadata.PackageNotFoundError:
        # A package directory put on the path by hand has no metadata; say so in a form that
        # version parsers still accept.
        return "0+unknown"


if TYPE_CHECKING:
    __version__: str
else:

    def __getattr__(name):
        # The version is read from the package metadata on first use and then kept: importing
        # importlib.metadata costs about as much as importing the rest of the package.
        if name == "__version__":
            global __version__
            __version__ = _installed_version()
            return __version__
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

    def __dir__():
        return sorted({*globals(), "__version__"})
