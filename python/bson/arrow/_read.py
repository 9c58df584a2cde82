"""BSON to Arrow: schema inference, streams of record batches and tables."""

from __future__ import annotations

import importlib
import os
import sys
from collections.abc import Iterator
from typing import Any

from bson import _quern


class SchemaMismatch(ValueError):
    """A value that its column's Arrow type cannot hold."""


_ON_MISMATCH = {"error": False, "null": True}
# Sources of fewer bytes than this per worker are decoded on fewer threads (natively); this
# default is only the machine's core count.
if sys.version_info >= (3, 13):
    _CORES = os.process_cpu_count() or 1
else:  # the cores this process may run on, as process_cpu_count counts them
    _CORES = len(os.sched_getaffinity(0)) or 1


def _extended_json(document: bytes) -> str:
    """Canonical Extended JSON of the value of a document's one field "v", for the rare BSON
    types the reader writes as text. The deprecated types that the decoder reads as other
    values (a symbol as a str, a DBPointer as a DBRef, undefined as None) keep their own forms,
    so that the column's BSON type can be written back."""
    import json

    from bson import decode
    from bson.codec_options import CodecOptions, DatetimeConversion
    from bson.json_util import CANONICAL_JSON_OPTIONS, dumps

    kind = document[4]
    if kind == 0x06:
        return json.dumps({"$undefined": True})
    if kind in (0x0C, 0x0E):
        # The value starts after the type byte and the name "v": a string, then for a
        # DBPointer the ObjectId's twelve bytes.
        length = int.from_bytes(document[7:11], "little")
        text = document[11 : 11 + length - 1].decode()
        if kind == 0x0E:
            return json.dumps({"$symbol": text})
        oid = document[11 + length : 23 + length].hex()
        return json.dumps({"$dbPointer": {"$ref": text, "$id": {"$oid": oid}}})
    options = CodecOptions(datetime_conversion=DatetimeConversion.DATETIME_AUTO)
    return dumps(decode(document, options)["v"], json_options=CANONICAL_JSON_OPTIONS)


class _Schema:
    """An Arrow schema, for consumers of the PyCapsule interface when pyarrow is absent."""

    __slots__ = ("_stream",)

    def __init__(self, stream: object) -> None:
        self._stream = stream

    def __arrow_c_schema__(self) -> object:
        # A capsule is consumed by its importer: each call hands out a fresh copy.
        return _quern._arrow_schema(self._stream)


def _pyarrow_or_none() -> Any:
    try:
        return importlib.import_module("pyarrow")
    except ImportError:
        return None


def _pyarrow() -> Any:
    pyarrow = _pyarrow_or_none()
    if pyarrow is None:
        raise ImportError("this needs pyarrow: pip install 'bson[arrow]'")
    return pyarrow


class ArrowStream:
    """Record batches read from BSON documents.

    An Arrow C stream (`__arrow_c_stream__`) that any Arrow consumer takes without a copy, once;
    or, with pyarrow installed, `read_all()` and iteration of `pyarrow.RecordBatch` objects.
    """

    __slots__ = ("_stream", "_handed_on", "_closed")

    def __init__(self, stream: object) -> None:
        self._stream = stream
        self._handed_on = False
        self._closed = False

    @property
    def schema(self) -> Any:
        """The stream's schema: a `pyarrow.Schema` when pyarrow is installed, else an object
        with `__arrow_c_schema__`."""
        pyarrow = _pyarrow_or_none()
        if pyarrow is None:
            return _Schema(self._stream)
        return pyarrow.schema(_Schema(self._stream))

    def __arrow_c_schema__(self) -> object:
        return _quern._arrow_schema(self._stream)

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        if self._handed_on:
            raise ValueError("the Arrow stream was handed on already: it can be read once")
        if self._closed:
            raise ValueError("the Arrow stream was closed")
        self._handed_on = True
        return self._stream

    def __iter__(self) -> Iterator[Any]:
        pyarrow = _pyarrow()
        if self._handed_on:
            raise ValueError("the Arrow stream was handed on already: it can be read once")
        while (array := _quern._arrow_next(self._stream)) is not None:
            yield pyarrow.RecordBatch._import_from_c_capsule(
                _quern._arrow_schema(self._stream), array
            )

    def read_all(self) -> Any:
        """The stream's remaining batches as one `pyarrow.Table`."""
        pyarrow = _pyarrow()
        schema = self.schema
        return pyarrow.Table.from_batches(list(self), schema=schema)

    def close(self) -> None:
        """Releases the source (its file, or its buffer) now rather than when collected."""
        self._closed = True
        _quern._arrow_close(self._stream)

    def __enter__(self) -> ArrowStream:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def _source(source: Any, offset: int) -> tuple[object, int]:
    if isinstance(source, (str, os.PathLike)):
        return os.fsencode(source), 1
    if isinstance(source, (bytes, bytearray, memoryview)):
        return source, 0
    if hasattr(source, "read"):
        if offset:
            source.seek(offset)
        return source, 2
    try:
        memoryview(source)
    except TypeError:
        raise TypeError(
            "source must be a bytes-like object, a path or a binary file, "
            f"not {type(source).__name__}"
        ) from None
    return source, 0


def _schema_capsule(schema: object) -> object:
    if schema is None:
        return None
    export = getattr(type(schema), "__arrow_c_schema__", None)
    if export is None:
        raise TypeError(
            f"schema must have __arrow_c_schema__ (a pyarrow.Schema, say), not {type(schema).__name__}"
        )
    return export(schema)


def _open(
    source: object,
    schema: object,
    threads: int | None,
    batch_size: int,
    infer_documents: int,
    on_mismatch: str,
    offset: int,
    length: int | None,
) -> ArrowStream:
    if on_mismatch not in _ON_MISMATCH:
        raise ValueError(f'on_mismatch must be "error" or "null", not {on_mismatch!r}')
    if threads is None:
        threads = _CORES
    for name, value, least in (
        ("threads", threads, 1),
        ("batch_size", batch_size, 1),
        ("infer_documents", infer_documents, 0),
        ("offset", offset, 0),
    ):
        if not isinstance(value, int) or isinstance(value, bool):
            raise TypeError(f"{name} must be an int, not {type(value).__name__}")
        if value < least:
            raise ValueError(f"{name} must be at least {least}, not {value}")
    if length is not None:
        if not isinstance(length, int) or isinstance(length, bool):
            raise TypeError(f"length must be an int or None, not {type(length).__name__}")
        if length < 0:
            raise ValueError(f"length must be at least 0, not {length}")
    native_source, kind = _source(source, offset)
    stream = _quern._arrow_open(
        native_source,
        kind,
        _schema_capsule(schema),
        threads,
        batch_size,
        infer_documents,
        _ON_MISMATCH[on_mismatch],
        offset,
        -1 if length is None else length,
        _extended_json,
    )
    return ArrowStream(stream)


def open_stream(
    source: object,
    schema: object = None,
    *,
    threads: int | None = None,
    batch_size: int = 65536,
    infer_documents: int = 1000,
    on_mismatch: str = "error",
) -> ArrowStream:
    """Opens BSON documents stored end to end (a bytes-like object, a path or a binary file) as
    a stream of Arrow record batches. A path or file is read a window at a time, in bounded
    memory. Without a `schema` (anything with `__arrow_c_schema__`), the first
    `infer_documents` documents give it. Decoding runs on `threads` workers (default: the
    machine's cores) without the interpreter lock; batches and rows keep the input's order."""
    return _open(source, schema, threads, batch_size, infer_documents, on_mismatch, 0, None)


def read_table(
    source: object,
    schema: object = None,
    *,
    offset: int = 0,
    length: int | None = None,
    threads: int | None = None,
    batch_size: int = 65536,
    infer_documents: int = 1000,
    on_mismatch: str = "error",
) -> Any:
    """Reads BSON documents into a `pyarrow.Table`; `offset` and `length` select one byte range
    that starts and ends on document boundaries (see `partitions`)."""
    _pyarrow()
    with _open(
        source, schema, threads, batch_size, infer_documents, on_mismatch, offset, length
    ) as stream:
        return stream.read_all()


def infer_schema(source: Any, documents: int = 1000) -> Any:
    """The schema `open_stream` infers from the first `documents` documents of `source`. A
    seekable file is left where it was, for the reading that follows."""
    seekable = hasattr(source, "read") and getattr(source, "seekable", lambda: False)()
    position = source.tell() if seekable else None
    try:
        with _open(source, None, 1, 1, documents, "error", 0, None) as stream:
            return stream.schema
    finally:
        if position is not None:
            source.seek(position)


def partitions(path: str | os.PathLike[str], parts: int) -> list[tuple[int, int]]:
    """At most `parts` byte ranges `(offset, length)` of the BSON file at `path`, of about equal
    size and on document boundaries, found by hopping the documents' length prefixes; for
    `read_table(path, offset=..., length=...)` one range per task."""
    if not isinstance(parts, int) or isinstance(parts, bool):
        raise TypeError(f"parts must be an int, not {type(parts).__name__}")
    result: list[tuple[int, int]] = _quern._arrow_partitions(path, parts)
    return result
