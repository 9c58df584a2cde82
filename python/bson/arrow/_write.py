"""Arrow to BSON: one document per row."""

from __future__ import annotations

import errno
import io
import json
import os
import struct
from collections.abc import Callable
from typing import IO, Any, Final, overload

import bson
from bson import _quern, json_util
from bson.codec_options import DEFAULT_CODEC_OPTIONS, CodecOptions, DatetimeConversion
from bson.decimal128 import Decimal128
from bson.errors import BSONError, InvalidDocument
from bson.objectid import ObjectId

__all__ = ["write"]

_NULLS: Final = ("omit", "null")
_CAPSULE: Final = type(_quern._C_API)  # types.CapsuleType, which only 3.13 and later name

# Extended JSON of mixed-type columns is read back as it was written: every BSON type kept, and
# datetimes as their millisecond counts so that no year is out of range.
_JSON_OPTIONS: Final = json_util.CANONICAL_JSON_OPTIONS.with_options(
    codec_options=CodecOptions(datetime_conversion=DatetimeConversion.DATETIME_MS)
)


@overload
def write(
    data: Any, sink: None = None, *, nulls: str = ..., codec_options: CodecOptions = ...
) -> bytes: ...
@overload
def write(
    data: Any,
    sink: str | os.PathLike[str] | IO[bytes],
    *,
    nulls: str = ...,
    codec_options: CodecOptions = ...,
) -> None: ...
def write(
    data: Any,
    sink: str | os.PathLike[str] | IO[bytes] | None = None,
    *,
    nulls: str = "omit",
    codec_options: CodecOptions = DEFAULT_CODEC_OPTIONS,
) -> bytes | None:
    """Write every row of Arrow data as one BSON document, its columns as fields in order.

    `data` is anything with ``__arrow_c_stream__`` or ``__arrow_c_array__`` (a pyarrow Table,
    RecordBatch or RecordBatchReader, a polars DataFrame, a DuckDB relation, an ArrowStream).
    Null values are left out of their document (``nulls="omit"``) or written as BSON null
    (``nulls="null"``); items of arrays are always written. Returns the documents end to end
    as bytes, or writes them to `sink` (a path or a binary file object) and returns None.
    """
    if nulls not in _NULLS:
        raise ValueError(f"nulls must be 'omit' or 'null', not {nulls!r}")
    if not isinstance(codec_options, CodecOptions):
        raise TypeError(f"codec_options must be an instance of CodecOptions, not {codec_options!r}")
    _check_names(data)
    source = _source(data)
    uuid_rep = codec_options.uuid_representation
    if sink is None:
        return _quern._arrow_write(source, nulls == "null", uuid_rep, None, _elements)
    if isinstance(sink, (str, os.PathLike)):
        with open(sink, "wb") as stream:
            _quern._arrow_write(source, nulls == "null", uuid_rep, _writer(stream), _elements)
        return None
    if not callable(getattr(sink, "write", None)):
        raise TypeError(f"sink must be a path or a binary file object, not {sink!r}")
    _quern._arrow_write(source, nulls == "null", uuid_rep, _writer(sink), _elements)
    return None


def _source(data: Any) -> Any:
    """The capsules of `data`: a stream, or a schema and an array."""
    if hasattr(data, "__arrow_c_stream__"):
        stream = data.__arrow_c_stream__()
        if not isinstance(stream, _CAPSULE):
            raise TypeError(f"__arrow_c_stream__ must return a capsule, not {type(stream).__name__}")
        return stream
    if hasattr(data, "__arrow_c_array__"):
        pair = data.__arrow_c_array__()
        if (
            not isinstance(pair, tuple)
            or len(pair) != 2
            or not all(isinstance(part, _CAPSULE) for part in pair)
        ):
            raise TypeError("__arrow_c_array__ must return a (schema, array) pair of capsules")
        return tuple(pair)
    raise TypeError(
        "bson.arrow.write takes Arrow data (an object with __arrow_c_stream__ or "
        f"__arrow_c_array__), not {type(data).__name__}"
    )


def _check_names(data: Any) -> None:
    """Refuse column names with a NUL character, which the Arrow C interface cuts short there.

    Only libraries that show their column names can be checked; names reach the native writer
    as C strings.
    """
    names = getattr(data, "column_names", None)
    if names is None:
        names = getattr(data, "columns", None)
    if names is None:
        names = getattr(getattr(data, "schema", None), "names", None)
    if isinstance(names, (list, tuple)):
        for name in names:
            if isinstance(name, str) and "\x00" in name:
                raise InvalidDocument("Key names must not contain the NULL byte")


def _writer(stream: IO[bytes]) -> Callable[[bytes], None]:
    """A function that writes all of a chunk to `stream`, however short its writes are."""
    raw = isinstance(stream, io.RawIOBase)

    def write_all(chunk: bytes) -> None:
        view = memoryview(chunk)
        while view:
            count = stream.write(view)
            if count is None:
                if raw:
                    # A raw stream in non-blocking mode that would block: nothing was written.
                    raise BlockingIOError(errno.EAGAIN, "the sink is not ready for writing")
                return  # a file-like object that does not count its writes
            if not isinstance(count, int) or not 0 < count <= len(view):
                raise OSError(f"the sink's write() returned {count!r} for {len(view)} bytes")
            view = view[count:]

    return write_all


# ---------------------------------------------------------------------------------------------
# Text columns marked with a BSON type: back to that type's values


def _cstring(text: str, what: str) -> bytes:
    data = text.encode()
    if b"\x00" in data:
        raise InvalidDocument(f"{what} must not contain the NULL byte")
    return data + b"\x00"


def _string(text: str) -> bytes:
    data = text.encode()
    return struct.pack("<i", len(data) + 1) + data + b"\x00"


def _encoded(value: Any) -> bytes:
    """The element of any value bson.encode writes: its type byte and its bytes."""
    document = bson.encode({"": value})
    return document[4:5] + document[6:-1]


def _special(kind: str, value: Any) -> bytes | None:
    """The element of canonical Extended JSON of a type that Python values do not keep."""
    if not isinstance(value, dict):
        return None
    keys = set(value)
    if kind == "regex" or (kind == "any" and keys == {"$regularExpression"}):
        regex = value["$regularExpression"]
        return (
            b"\x0b"
            + _cstring(regex["pattern"], "regex patterns")
            + _cstring(regex["options"], "regex options")
        )
    if kind == "javascript" or (kind == "any" and keys == {"$code"}):
        return b"\x0d" + _string(value["$code"])
    if kind == "javascriptWithScope" or (kind == "any" and keys == {"$code", "$scope"}):
        code = _string(value["$code"])
        scope_text = json.dumps(value["$scope"])
        scope = bson.encode(json_util.loads(scope_text, json_options=_JSON_OPTIONS))
        return b"\x0f" + struct.pack("<i", 4 + len(code) + len(scope)) + code + scope
    if kind == "symbol" or (kind == "any" and keys == {"$symbol"}):
        return b"\x0e" + _string(value["$symbol"])
    if kind == "dbPointer" or (kind == "any" and keys == {"$dbPointer"}):
        pointer = value["$dbPointer"]
        return b"\x0c" + _string(pointer["$ref"]) + ObjectId(pointer["$id"]["$oid"]).binary
    for name, key, code in (
        ("minKey", "$minKey", b"\xff"),
        ("maxKey", "$maxKey", b"\x7f"),
        ("undefined", "$undefined", b"\x06"),
    ):
        if kind == name or (kind == "any" and keys == {key}):
            if keys != {key}:
                raise ValueError(key)
            return code
    return None


def _element(kind: str, text: str) -> bytes:
    if kind == "decimal128":
        return b"\x13" + Decimal128(text).bid
    value = json.loads(text)
    element = _special(kind, value)
    if element is not None:
        return element
    if kind != "any":
        raise ValueError(kind)
    wrapped = json_util.loads('{"": ' + text + "}", json_options=_JSON_OPTIONS)
    return _encoded(wrapped[""])


def _elements(kind: str, path: str, texts: list[str | None]) -> list[bytes | None]:
    """The elements of a text column whose field metadata names the BSON type `kind`."""
    out: list[bytes | None] = []
    for index, text in enumerate(texts):
        if text is None:
            out.append(None)
            continue
        try:
            out.append(_element(kind, text))
        except InvalidDocument:
            raise
        except (ValueError, TypeError, KeyError, AttributeError, ArithmeticError, RecursionError,
                BSONError) as error:
            what = "a Decimal128" if kind == "decimal128" else f"canonical Extended JSON of {kind}"
            raise InvalidDocument(
                f"column '{path}': value {index} is not {what}: {text[:80]!r}"
            ) from error
    return out
