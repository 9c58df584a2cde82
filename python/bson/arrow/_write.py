"""Arrow to BSON: one document per row."""

from __future__ import annotations

import base64
import binascii
import decimal
import errno
import io
import json
import os
import re
import struct
from collections.abc import Callable, Iterator, Mapping
from typing import IO, Any, Final, overload

import bson
from bson import _files, _quern, json_util
from bson.codec_options import DEFAULT_CODEC_OPTIONS, CodecOptions, DatetimeConversion
from bson.decimal128 import Decimal128
from bson.errors import BSONError, InvalidDocument
from bson.objectid import ObjectId

__all__ = ["write"]

_NULLS: Final = ("omit", "null")
_CAPSULE: Final = type(_quern._C_API)  # types.CapsuleType, which only 3.13 and later name

# Extended JSON of mixed-type columns is read back as it was written: every BSON type kept, and
# datetimes as their millisecond counts so that no year is out of range.
_MS_OPTIONS: Final = CodecOptions(datetime_conversion=DatetimeConversion.DATETIME_MS)
_JSON_OPTIONS: Final = json_util.CANONICAL_JSON_OPTIONS.with_options(codec_options=_MS_OPTIONS)


# The BSON type names of field metadata `bson.type` (bson.arrow's reader writes them, but for
# "uuid"), which `bson_types` may give a column in its place; and "binary:N", a binary of
# subtype N (0 to 255, in decimal; 9 is "vector"), for what bson.subtype said.
BSON_TYPES: Final = frozenset(
    {
        "objectId", "decimal128", "timestamp", "vector", "regex", "javascript",
        "javascriptWithScope", "symbol", "dbPointer", "minKey", "maxKey", "undefined", "any",
        "uuid",
    }
)
BINARY_TYPE: Final = re.compile(r"binary:([0-9]{1,3})")


@overload
def write(
    data: Any,
    sink: None = None,
    *,
    nulls: str = ...,
    codec_options: CodecOptions[Any] = ...,
    bson_types: Mapping[str, str] | None = ...,
) -> bytes: ...
@overload
def write(
    data: Any,
    sink: str | os.PathLike[str] | IO[bytes],
    *,
    nulls: str = ...,
    codec_options: CodecOptions[Any] = ...,
    bson_types: Mapping[str, str] | None = ...,
) -> None: ...
def write(
    data: Any,
    sink: str | os.PathLike[str] | IO[bytes] | None = None,
    *,
    nulls: str = "omit",
    codec_options: CodecOptions[Any] = DEFAULT_CODEC_OPTIONS,
    bson_types: Mapping[str, str] | None = None,
) -> bytes | None:
    """Write every row of Arrow data as one BSON document, its columns as fields in order.

    `data` is anything with ``__arrow_c_stream__`` or ``__arrow_c_array__`` (a pyarrow Table,
    RecordBatch or RecordBatchReader, a polars DataFrame, a DuckDB relation, an ArrowStream).
    Null values are left out of their document (``nulls="omit"``) or written as BSON null
    (``nulls="null"``); items of arrays are always written. `bson_types` names the BSON type of
    columns by path (``{"_id": "objectId", "order.total": "decimal128"}``: struct fields after a
    dot, the items of a list as ``[]``), as the field metadata ``bson.type`` would and in its
    place, for data that lost its field metadata on the way (a polars frame); ``"uuid"`` writes
    a binary column of 16 bytes a value as an ``arrow.uuid`` column is, and ``"binary:5"`` a
    binary column as subtype 5 (any of 0 to 255 but 9, a ``"vector"``). Returns the
    documents end to end as bytes, or writes them to `sink` (a path or a binary file object)
    and returns None. A path that is a regular file, or new, is written under a temporary name
    beside it and renamed into place once complete: a write that fails leaves it as it was.
    """
    if nulls not in _NULLS:
        raise ValueError(f"nulls must be 'omit' or 'null', not {nulls!r}")
    if not isinstance(codec_options, CodecOptions):
        raise TypeError(f"codec_options must be an instance of CodecOptions, not {codec_options!r}")
    types = _bson_types(bson_types)
    if (
        sink is not None
        and not isinstance(sink, (str, os.PathLike))
        and not callable(getattr(sink, "write", None))
    ):
        raise TypeError(f"sink must be a path or a binary file object, not {sink!r}")
    _check_names(data)
    source = _source(data)
    uuid_rep = codec_options.uuid_representation

    def run(write_chunk: Callable[[bytes], None] | None) -> Any:
        return _quern._arrow_write(source, nulls == "null", uuid_rep, write_chunk, _elements, types)

    if sink is None:
        result: bytes = run(None)
        return result
    if isinstance(sink, (str, os.PathLike)):
        with _files.open_output(sink) as stream:
            run(_writer(stream))
        return None
    run(_writer(sink))
    return None


def _bson_types(bson_types: Mapping[str, str] | None) -> dict[str, str] | None:
    """`bson_types` checked: column paths to known BSON type names, or None for none."""
    if bson_types is None:
        return None
    if not isinstance(bson_types, Mapping):
        raise TypeError(
            "bson_types must be a mapping of column paths to BSON type names, not "
            f"{type(bson_types).__name__}"
        )
    types: dict[str, str] = {}
    for path, name in bson_types.items():
        if not isinstance(path, str) or not isinstance(name, str):
            raise TypeError(
                f"bson_types maps column paths to BSON type names, both str, not {path!r}: {name!r}"
            )
        # Exact str, so that a subclass's own hash or equality cannot move a check or a lookup.
        path, name = str.__str__(path), str.__str__(name)
        binary = BINARY_TYPE.fullmatch(name)
        if binary is not None and int(binary[1]) == 9:
            raise ValueError(
                f"bson_types: {name!r} (for column {path!r}): binary subtype 9 is a vector; name "
                "it 'vector'"
            )
        if name not in BSON_TYPES and (binary is None or int(binary[1]) > 255):
            raise ValueError(
                f"bson_types: {name!r} (for column {path!r}) is not a BSON type name; the names "
                f"are {', '.join(sorted(BSON_TYPES))}, and binary:N for a binary of subtype N "
                "(0 to 255)"
            )
        types[path] = name
    return types or None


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
    """Refuse field names with a NUL character, at any depth: the Arrow C interface cuts them
    short there, so that two keys could become one and a value be lost.

    Only libraries that show their schema can be checked (pyarrow, polars, DuckDB, and the top
    level of others); names reach the native writer as C strings.
    """
    for name in _field_names(data):
        if isinstance(name, str) and "\x00" in name:
            raise InvalidDocument("Key names must not contain the NULL byte")


def _field_names(data: Any) -> Iterator[Any]:
    """The names of the fields of `data` and of the structs nested in them, where its library
    shows them."""
    schema: Any = getattr(data, "schema", None)
    library = type(schema).__module__.partition(".")[0]
    if library == "pyarrow":
        yield from _arrow_names([field.type for field in schema], schema.names)
        return
    if library == "polars":
        yield from _polars_names(list(schema.values()), list(schema.keys()))
        return
    names = getattr(data, "column_names", None)
    if names is None:
        names = getattr(data, "columns", None)
    if names is None:
        names = getattr(schema, "names", None)
    if isinstance(names, (list, tuple)):
        yield from names
    if type(data).__module__.partition(".")[0] == "duckdb":
        yield from _duckdb_names(list(getattr(data, "types", ())))


def _arrow_names(types: list[Any], names: list[str]) -> Iterator[str]:
    import pyarrow as pa

    yield from names
    while types:
        type_ = types.pop()
        if isinstance(type_, pa.StructType):
            for k in range(type_.num_fields):
                field = type_.field(k)
                yield field.name
                types.append(field.type)
        elif isinstance(type_, pa.MapType):
            types += [type_.key_type, type_.item_type]
        elif isinstance(type_, pa.DictionaryType):
            types.append(type_.value_type)
        elif isinstance(type_, pa.ExtensionType):
            types.append(type_.storage_type)
        elif isinstance(type_, pa.RunEndEncodedType):
            types.append(type_.value_type)
        elif hasattr(type_, "value_type"):  # the list forms
            types.append(type_.value_type)


def _polars_names(types: list[Any], names: list[str]) -> Iterator[str]:
    yield from names
    while types:
        type_ = types.pop()
        for field in getattr(type_, "fields", None) or ():  # a struct
            yield field.name
            types.append(field.dtype)
        inner = getattr(type_, "inner", None)  # a list or an array
        if inner is not None:
            types.append(inner)


def _duckdb_names(types: list[Any]) -> Iterator[str]:
    while types:
        type_ = types.pop()
        kind = getattr(type_, "id", "")
        if kind in ("struct", "list", "array", "map", "union"):
            for name, child in type_.children:
                if kind == "struct":
                    yield name
                if hasattr(child, "id"):
                    types.append(child)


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
        # Encoded as a nested document, whose keys keep their order: at the top level the
        # encoder would move an "_id" first.
        element = _encoded(json_util.loads(scope_text, json_options=_JSON_OPTIONS))
        if element[:1] != b"\x03":
            raise ValueError("$scope")
        scope = element[1:]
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


# The reader's escape of a value that its canonical Extended JSON would not bring back: the
# base64 of its type byte and value bytes, as the one key of an object.
_ESCAPE: Final = "$bsonElement"
_ESCAPE_TEXT: Final = re.compile(r'\{\s*"\$bsonElement"\s*:\s*"([A-Za-z0-9+/]*={0,2})"\s*\}')
# The type byte of each column type that holds one BSON type.
_TYPE_CODES: Final = {
    "regex": 0x0B,
    "javascript": 0x0D,
    "javascriptWithScope": 0x0F,
    "symbol": 0x0E,
    "dbPointer": 0x0C,
    "minKey": 0xFF,
    "maxKey": 0x7F,
    "undefined": 0x06,
}
_FIXED_SIZES: Final = {
    0x01: 8, 0x06: 0, 0x07: 12, 0x08: 1, 0x09: 8, 0x0A: 0, 0x10: 4, 0x11: 8, 0x12: 8, 0x13: 16,
    0x7F: 0, 0xFF: 0,
}
# The types framed by a leading int32 length, and what their size has beside it.
_LENGTH_PREFIXED: Final = {0x02: 4, 0x03: 0, 0x04: 0, 0x05: 5, 0x0C: 16, 0x0D: 4, 0x0E: 4, 0x0F: 0}


def _value_size(code: int, value: bytes) -> int:
    """The size of a BSON value of type `code` at the start of `value`, by its framing."""
    size = _FIXED_SIZES.get(code)
    if size is not None:
        return size
    if code == 0x0B:  # a pattern and options, two C strings
        pattern_end = value.find(b"\x00")
        options_end = value.find(b"\x00", pattern_end + 1) if pattern_end >= 0 else -1
        if options_end < 0:
            raise ValueError("a regex without its two terminators")
        return options_end + 1
    beside = _LENGTH_PREFIXED.get(code)
    if beside is None:
        raise ValueError(f"no BSON type 0x{code:02x}")
    if len(value) < 4:
        raise ValueError("a value shorter than its length")
    return beside + int.from_bytes(value[:4], "little")


class _BadEscape(ValueError):
    pass


def _escaped(kind: str, text: str) -> bytes:
    """The element of an escape, checked: one whole value of a BSON type the column may hold."""
    match = _ESCAPE_TEXT.fullmatch(text)
    if match is None:
        raise _BadEscape(f'its object must hold "{_ESCAPE}" alone, with base64 text')
    try:
        data = base64.b64decode(match[1], validate=True)
    except binascii.Error:
        data = b""
    if not data or base64.b64encode(data).decode() != match[1]:
        raise _BadEscape("its text is not the base64 of a type byte and a value")
    code, value = data[0], data[1:]
    wanted = _TYPE_CODES.get(kind)
    if wanted is not None and code != wanted:
        raise _BadEscape(f"it holds a BSON value of type 0x{code:02x}, not one of {kind}")
    try:
        if _value_size(code, value) != len(value):
            raise ValueError("its value's framing does not span its bytes")
        # The decoder checks the rest: the strings' UTF-8, nested documents, and so on.
        document = struct.pack("<iB", len(value) + 8, code) + b"v\x00" + value + b"\x00"
        bson.decode(document, _MS_OPTIONS)
    except (ValueError, BSONError) as error:
        raise _BadEscape(f"its value is not valid BSON: {error}") from None
    return data


# The NaN forms that the reader writes for Decimal128 (decimal's text of them) and that the
# format's own text grammar, which Decimal128(str) follows, leaves out: signalling NaNs and
# payloads.
_DECIMAL_NAN: Final = re.compile(r"[+-]?s?nan[0-9]*", re.IGNORECASE | re.ASCII)


def _decimal128(text: str) -> bytes:
    if _DECIMAL_NAN.fullmatch(text) is not None:
        return Decimal128(decimal.Decimal(text)).bid
    return Decimal128(text).bid


def _element(kind: str, text: str) -> bytes:
    if kind == "decimal128":
        return b"\x13" + _decimal128(text)
    value = json.loads(text)
    if type(value) is dict and _ESCAPE in value:
        return _escaped(kind, text)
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
        except _BadEscape as error:
            raise InvalidDocument(
                f"column '{path}': value {index} is a malformed {_ESCAPE} escape ({error}): "
                f"{text[:80]!r}"
            ) from None
        except (ValueError, TypeError, KeyError, AttributeError, ArithmeticError, RecursionError,
                BSONError) as error:
            what = "a Decimal128" if kind == "decimal128" else f"canonical Extended JSON of {kind}"
            raise InvalidDocument(
                f"column '{path}': value {index} is not {what}: {text[:80]!r}"
            ) from error
    return out
