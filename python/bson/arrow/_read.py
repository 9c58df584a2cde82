"""BSON to Arrow: schema inference, streams of record batches and tables."""

from __future__ import annotations

import importlib
import os
import stat
import sys
import threading
import warnings
from collections.abc import Iterator, Sequence
from typing import Any

from bson import _quern
from bson.arrow import _inputs


class SchemaMismatch(ValueError):
    """A value that its column's Arrow type cannot hold, or a field that the schema lacks
    (under `unexpected_field="error"`).

    Its facts: `path` (the field's dotted path, list items as `[i]`), `document_index`,
    `offset` (the document's byte offset in the input), `column_type` (the column's Arrow type
    as text; None for a field that the schema lacks) and `bson_type` (the BSON type found, such
    as "int64" or "string")."""

    def __init__(
        self,
        message: str,
        *,
        path: str | None = None,
        document_index: int | None = None,
        offset: int | None = None,
        column_type: str | None = None,
        bson_type: str | None = None,
    ) -> None:
        super().__init__(message)
        self.path = path
        self.document_index = document_index
        self.offset = offset
        self.column_type = column_type
        self.bson_type = bson_type


class MismatchWarning(UserWarning):
    """Values that `on_mismatch="null"` made null: `count` of them, the first in the field at
    `path`."""

    def __init__(self, message: str, *, count: int | None = None, path: str | None = None) -> None:
        super().__init__(message)
        self.count = count
        self.path = path


_ON_MISMATCH = {"error": False, "null": True}
# Bytes no file or buffer can hold (a file's offsets are signed 64-bit).
_NO_SOURCE_SIZE = 2**63
_UNEXPECTED_FIELD = {"error": True, "ignore": False}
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
    so that the column's BSON type can be written back. Values whose text would read back as
    other bytes never come here: the reader escapes them natively (src/arrow/extended_json.h)."""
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
    """An Arrow schema, for consumers of the PyCapsule interface when pyarrow is absent: that of
    a native stream, or a native copy of a schema capsule."""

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


def _warn_mismatches(count: int, path: str | None, stacklevel: int = 1) -> None:
    """The MismatchWarning of `count` values nulled, the first in the field at `path`; also
    given natively to a consumer of the C stream at its end."""
    values = f"{count} values that their columns" if count > 1 else "1 value that its column"
    message = f'on_mismatch="null" made {values} cannot hold null; the first in field {path!r}'
    warnings.warn(MismatchWarning(message, count=count, path=path), stacklevel=stacklevel + 1)


class ArrowStream:
    """Record batches read from BSON documents.

    An Arrow C stream (`__arrow_c_stream__`) that any Arrow consumer takes without a copy, once;
    or, with pyarrow installed, `read_all()` and iteration of `pyarrow.RecordBatch` objects.
    """

    __slots__ = ("_stream", "_handed_on", "_closed", "_warned", "_reader")

    def __init__(self, stream: object, reader: Any = None) -> None:
        self._stream = stream
        # What reads a compressed, remote or counted source for the native side: closed with
        # the stream (and, handed on, when its consumer lets the stream go).
        self._reader = reader
        self._handed_on = False
        self._closed = False
        self._warned = False

    @property
    def mismatches(self) -> int:
        """The values that `on_mismatch="null"` made null in the batches read so far, also by
        a consumer that the stream was handed on to (`__arrow_c_stream__`)."""
        count: int = _quern._arrow_mismatches(self._stream)[0]
        return count

    def _warn_nulled(self, stacklevel: int) -> None:
        """One MismatchWarning, once the stream is exhausted, if it nulled anything."""
        count, path = _quern._arrow_mismatches(self._stream)
        if count and not self._warned:
            self._warned = True
            _warn_mismatches(count, path, stacklevel + 1)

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

    def _batches(self) -> Iterator[Any]:
        pyarrow = _pyarrow()
        if self._handed_on:
            raise ValueError("the Arrow stream was handed on already: it can be read once")
        while (array := _quern._arrow_next(self._stream)) is not None:
            yield pyarrow.RecordBatch._import_from_c_capsule(
                _quern._arrow_schema(self._stream), array
            )

    def __iter__(self) -> Iterator[Any]:
        yield from self._batches()
        self._warn_nulled(2)

    def _read_all(self, stacklevel: int) -> Any:
        pyarrow = _pyarrow()
        schema = self.schema
        table = pyarrow.Table.from_batches(list(self._batches()), schema=schema)
        self._warn_nulled(stacklevel + 1)
        return table

    def read_all(self) -> Any:
        """The stream's remaining batches as one `pyarrow.Table`."""
        return self._read_all(2)

    def close(self) -> None:
        """Releases the source (its file, or its buffer) now rather than when collected."""
        self._closed = True
        _quern._arrow_close(self._stream)
        if self._reader is not None and not self._handed_on:
            # A stream handed on is its consumer's, reader and all, until it lets it go.
            self._reader.close()

    def __enter__(self) -> ArrowStream:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def _source(source: Any, offset: int) -> tuple[object, int]:
    if isinstance(source, (str, os.PathLike)):
        path = os.fsencode(source)
        if b"\0" in path:
            # The native side would open the file named by the part before the NUL.
            raise ValueError("embedded null byte")
        return path, 1
    if isinstance(source, (bytes, bytearray, memoryview)):
        return source, 0
    if hasattr(source, "read"):
        if offset:
            # Past the end a file object would read nothing: refused, as for bytes and paths.
            # A length past the end is found natively, where the file ends short of it.
            source.seek(0, os.SEEK_END)
            if offset > source.tell():
                raise ValueError("offset and length must lie within the source")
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
    _check_schema_names(schema)
    return export(schema)


def _check_schema_names(schema: Any) -> None:
    """Refuse a field name with a NUL character, at any depth, where the schema shows its names
    (a pyarrow Schema): the Arrow C interface cuts it short there, so that its values could go
    to another field. Sibling fields of one name are refused natively."""
    if type(schema).__module__.partition(".")[0] != "pyarrow" or not hasattr(schema, "types"):
        return
    from bson.arrow._write import _arrow_names

    for name in _arrow_names(list(schema.types), list(schema.names)):
        if isinstance(name, str) and "\x00" in name:
            raise ValueError(
                f"the schema's field {name!r} holds a NUL character, where the Arrow C "
                "interface would cut its name short"
            )


def _document_count(name: str, value: int | None) -> int:
    """A count of documents for the native side: -1 for None, all of them."""
    if value is None:
        return -1
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} must be an int or None, not {type(value).__name__}")
    if value < 0:
        raise ValueError(f"{name} must be at least 0, not {value}")
    return value


def _open(
    source: object,
    schema: object,
    threads: int | None,
    batch_size: int,
    infer_documents: int | None,
    on_mismatch: str,
    offset: int,
    length: int | None,
    unexpected_field: str | None = None,
    storage_options: dict[str, Any] | None = None,
    progress: bool = False,
) -> ArrowStream:
    if on_mismatch not in _ON_MISMATCH:
        raise ValueError(f'on_mismatch must be "error" or "null", not {on_mismatch!r}')
    if unexpected_field is None:
        # A schema that was inferred is fixed once the stream opens: a later field is news.
        unexpected_field = "error" if schema is None else "ignore"
    if unexpected_field not in _UNEXPECTED_FIELD:
        raise ValueError(
            f'unexpected_field must be "error", "ignore" or None, not {unexpected_field!r}'
        )
    if threads is None:
        threads = _CORES
    for name, value, least in (
        ("threads", threads, 1),
        ("batch_size", batch_size, 1),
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
    if offset >= _NO_SOURCE_SIZE or (length is not None and length >= _NO_SOURCE_SIZE):
        # Past the end of every source, which the native side cannot even count to.
        raise ValueError("offset and length must lie within the source")
    infer = _document_count("infer_documents", infer_documents)
    capsule = _schema_capsule(schema)
    resolved = _inputs.resolve(
        source,
        storage_options=storage_options,
        progress=progress,
        ranged=offset != 0 or length is not None,
    )
    reader = None
    if resolved is None:
        native_source, kind = _source(source, offset)
    else:
        if capsule is None and infer == -1 and resolved.reopenable:
            # Read twice rather than kept: a compressed file's content can be many times its
            # size, and a remote one's reading is its cost either way.
            capsule = _infer(resolved, -1, " (schema)")
        reader = native_source = resolved.open()
        kind = 2
    try:
        stream = _quern._arrow_open(
            native_source,
            kind,
            capsule,
            threads,
            batch_size,
            infer,
            _ON_MISMATCH[on_mismatch],
            offset,
            -1 if length is None else length,
            _extended_json,
            _UNEXPECTED_FIELD[unexpected_field],
        )
    except BaseException:
        if reader is not None:
            reader.close()
        raise
    return ArrowStream(stream, reader)


def _infer(resolved: _inputs.Source, count: int, stage: str = "") -> object:
    """The schema capsule inferred from one reading of a source that Python reads."""
    reader = resolved.open(stage)
    try:
        return _quern._arrow_schema(_quern._arrow_infer(reader, 2, count))
    finally:
        reader.close()
        resolved.restore()


def open_stream(
    source: object,
    schema: object = None,
    *,
    threads: int | None = None,
    batch_size: int = 65536,
    infer_documents: int | None = 1000,
    on_mismatch: str = "error",
    unexpected_field: str | None = None,
    storage_options: dict[str, Any] | None = None,
    progress: bool = False,
) -> ArrowStream:
    """Opens BSON documents stored end to end (a bytes-like object, a path, a URL or a binary
    file) as a stream of Arrow record batches. A path or file is read a window at a time, in
    bounded memory; gzip, zstd, bz2 or xz content, told by its first bytes, is decompressed as
    it is read, on a thread of its own. A URL with a scheme (s3://, https://, memory://, ...)
    opens through fsspec, with its `storage_options`. `progress=True` shows the input bytes
    read on a progress bar, as the command does (long inputs of known size, on a terminal, with
    tqdm installed). Without a `schema` (anything with `__arrow_c_schema__`), the first
    `infer_documents` documents give it (None: all of them, the source read through first; one
    that cannot seek is kept in a temporary file for the reading). Decoding runs on `threads`
    workers (default: the machine's cores) without the interpreter lock; batches and rows keep
    the input's order.

    A value that its column cannot hold raises `SchemaMismatch`, or with `on_mismatch="null"`
    becomes null (counted in `mismatches`, and told in one `MismatchWarning` at the end). A
    field that the schema lacks raises `SchemaMismatch` with `unexpected_field="error"` (the
    default when the schema is inferred) and is left out with "ignore" (the default when a
    schema is given)."""
    return _open(
        source,
        schema,
        threads,
        batch_size,
        infer_documents,
        on_mismatch,
        0,
        None,
        unexpected_field,
        storage_options,
        progress,
    )


def read_table(
    source: object,
    schema: object = None,
    *,
    offset: int = 0,
    length: int | None = None,
    threads: int | None = None,
    batch_size: int = 65536,
    infer_documents: int | None = None,
    on_mismatch: str = "error",
    unexpected_field: str | None = None,
    storage_options: dict[str, Any] | None = None,
    progress: bool = False,
) -> Any:
    """Reads BSON documents into a `pyarrow.Table`; `offset` and `length` select one byte range
    that starts and ends on document boundaries (see `partitions`) of an uncompressed local
    file or buffer. Without a `schema`, every document of the range gives it, unless
    `infer_documents` bounds them: a source that can be read again (a path, a URL, a seekable
    file, compressed or not) is read twice, and a compressed one that cannot is kept
    decompressed in a temporary file for the reading. The other options are `open_stream`'s."""
    _pyarrow()
    with _open(
        source,
        schema,
        threads,
        batch_size,
        infer_documents,
        on_mismatch,
        offset,
        length,
        unexpected_field,
        storage_options,
        progress,
    ) as stream:
        return stream._read_all(2)


def infer_schema(
    source: Any, documents: int | None = None, *, storage_options: dict[str, Any] | None = None
) -> Any:
    """The schema inferred from the first `documents` documents of `source`, or from all of
    them (None, as `read_table` does): a `pyarrow.Schema` when pyarrow is installed, else an
    object with `__arrow_c_schema__`. Sources are those of `open_stream`. A seekable file is
    left where it was, for the reading that follows; what is read from one that cannot seek is
    gone."""
    count = _document_count("documents", documents)
    resolved = _inputs.resolve(source, storage_options=storage_options)
    if resolved is not None:
        schema = _Schema(_infer(resolved, count))
    else:
        native_source, kind = _source(source, 0)
        seekable = kind == 2 and getattr(source, "seekable", lambda: False)()
        position = source.tell() if seekable else None
        try:
            schema = _Schema(_quern._arrow_infer(native_source, kind, count))
        finally:
            if position is not None:
                source.seek(position)
    pyarrow = _pyarrow_or_none()
    return schema if pyarrow is None else pyarrow.schema(schema)


def select_columns(schema: Any, columns: Sequence[str] | None) -> Any:
    """The top-level fields named by `columns`, in their order, of a `pyarrow.Schema`; an
    unknown name is a KeyError."""
    if columns is None:
        return schema
    if isinstance(columns, str):
        raise TypeError("columns must be a sequence of names, not one str")
    fields = []
    for name in columns:
        index = schema.get_field_index(name)
        if index < 0:
            raise KeyError(f"no column {name!r}: the columns are {schema.names}")
        fields.append(schema.field(index))
    return _pyarrow().schema(fields, schema.metadata)


class Scan:
    """A BSON source that Arrow consumers can read again and again (made by `scan`): each
    `__arrow_c_stream__` opens a fresh stream of it, so that DuckDB runs one query after another
    over it. Every stream has the one schema: the one given, or the one inferred when the scan
    was made, from every document unless `infer_documents` bounds them."""

    __slots__ = ("_source", "_position", "_lock", "_options", "_schema")

    def __init__(self, source: Any, schema: object = None, **options: Any) -> None:
        self._position: int | None = None
        if _inputs.is_url(source):
            pass  # opened again for every stream
        elif isinstance(source, (str, os.PathLike)):
            mode = os.stat(source).st_mode
            if not (stat.S_ISREG(mode) or stat.S_ISBLK(mode)):
                raise ValueError(
                    f"a scan reads its source again for every stream, and {os.fsdecode(source)!r}"
                    " is a pipe or device, which gives its data once: use open_stream or read_table"
                )
        elif hasattr(source, "read"):
            if not getattr(source, "seekable", lambda: False)():
                raise ValueError(
                    "a scan reads its source again for every stream, and a file that cannot seek"
                    " gives its data once: use open_stream or read_table"
                )
            self._position = source.tell()
        self._source = source
        self._lock = threading.Lock()
        options.setdefault("infer_documents", None)
        if schema is None and options.get("unexpected_field") is None:
            # Every stream gets the inferred schema as if given: a field it lacks (a bounded
            # inference, a file grown since) must still be news, not dropped.
            options["unexpected_field"] = "error"
        self._options = options
        if schema is None:
            with open_stream(self._reader(), None, **options) as stream:
                capsule = _quern._arrow_schema(stream._stream)
        else:
            capsule = _schema_capsule(schema)
            # The schema and options are checked now, not at the first query; over no input,
            # so that nothing is read (or decompressed, or fetched) for it.
            checked = {k: v for k, v in options.items() if k not in ("storage_options", "progress")}
            open_stream(b"", _Schema(capsule), **checked).close()
        self._schema = _Schema(capsule)

    def _reader(self) -> object:
        if self._position is None:
            return self._source
        return _inputs.FileWindow(self._source, self._position, self._lock)

    def open_stream(self, schema: object = None, *, batch_size: int | None = None) -> ArrowStream:
        """A fresh stream of the source, under the scan's schema, or `schema` (some of the
        scan's fields, in any order, each of its type or one that the reader makes of it):
        a projection, whose other fields are skipped. `batch_size` overrides the scan's."""
        options: dict[str, Any] = dict(self._options)
        if batch_size is not None:
            options["batch_size"] = batch_size
        if schema is None:
            return open_stream(self._reader(), self._schema, **options)
        options["unexpected_field"] = "ignore"
        return open_stream(self._reader(), schema, **options)

    @property
    def schema(self) -> Any:
        """The schema of every stream: a `pyarrow.Schema` when pyarrow is installed, else an
        object with `__arrow_c_schema__`."""
        pyarrow = _pyarrow_or_none()
        return self._schema if pyarrow is None else pyarrow.schema(self._schema)

    def __arrow_c_schema__(self) -> object:
        return self._schema.__arrow_c_schema__()

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        """A fresh stream; a consumer's `requested_schema` naming some of the scan's fields is
        read as a projection. One that names a field the scan lacks is ignored, as the
        interface lets a producer do (the consumer sees the scan's own schema); one that asks
        for a type the reader cannot make of a field gets the field's own type."""
        projection = self._projection(requested_schema)
        if projection is None:
            return self.open_stream().__arrow_c_stream__()
        requested, own = projection
        try:
            stream = self.open_stream(requested)
        except (TypeError, ValueError):
            stream = self.open_stream(own)
        return stream.__arrow_c_stream__()

    def _projection(self, requested_schema: object) -> tuple[Any, Any] | None:
        """The requested fields as asked for, and with the scan's types; None to read all."""
        pyarrow = _pyarrow_or_none()
        if requested_schema is None or pyarrow is None:
            return None
        requested = pyarrow.Schema._import_from_c_capsule(requested_schema)
        own = pyarrow.schema(self._schema)
        if requested.names == own.names and requested.types == own.types:
            return None
        asked, kept = [], []
        for field in requested:
            index = own.get_field_index(field.name)
            if index < 0:
                return None
            mine = own.field(index)
            kept.append(mine)
            asked.append(mine if field.type == mine.type else field)
        return pyarrow.schema(asked, own.metadata), pyarrow.schema(kept, own.metadata)

    def to_table(self) -> Any:
        """All of the source as one `pyarrow.Table`."""
        _pyarrow()
        with self.open_stream() as stream:
            return stream.read_all()


def scan(source: object, schema: object = None, **options: Any) -> Scan:
    """A `Scan` of BSON documents stored end to end (a bytes-like object, a path to a file, a
    URL, or a seekable binary file, read from where it is now; compressed or not): a source
    that Arrow consumers such as DuckDB can read once per query. The `options` are those of `open_stream`; without a
    `schema`, the whole source gives it, once (`infer_documents` may bound that). A pipe, a
    device or a file that cannot seek is refused: it gives its data once."""
    return Scan(source, schema, **options)


def partitions(path: str | os.PathLike[str], parts: int) -> list[tuple[int, int]]:
    """At most `parts` byte ranges `(offset, length)` of the BSON file at `path`, of about equal
    size and on document boundaries, found by hopping the documents' length prefixes; for
    `read_table(path, offset=..., length=...)` one range per task. A compressed file has no
    such ranges, and a URL (whose file would be read through to find them) is read whole:
    both are refused (`ValueError`)."""
    if not isinstance(parts, int) or isinstance(parts, bool):
        raise TypeError(f"parts must be an int, not {type(parts).__name__}")
    if _inputs.is_url(path):
        raise ValueError(
            f"partitions splits a local file, and {path!r} is a URL: read it whole, one task per file"
        )
    compressed = _inputs.path_compression(path)
    if compressed is not None:
        raise ValueError(
            f"{os.fsdecode(path)!r} is {compressed}-compressed, and a compressed file has no byte "
            "ranges to read apart: read it whole, one task per file"
        )
    result: list[tuple[int, int]] = _quern._arrow_partitions(path, parts)
    return result
