"""``python -m bson convert``: BSON streams to Parquet, Arrow IPC or lines of Extended JSON, and
Parquet or Arrow IPC files to BSON."""

from __future__ import annotations

import argparse
import contextlib
import importlib
import io
import os
import stat
import struct
import tempfile
import warnings
from collections.abc import Iterator
from typing import IO, Any, Final, NoReturn

import bson.arrow
from bson import _streams
from bson.errors import BSONError, InvalidBSON

FORMATS: Final = (
    ("parquet", (".parquet",)),
    ("ipc", (".arrow", ".feather", ".ipc")),
    ("bson", (".bson",)),
    ("ndjson", (".ndjson", ".jsonl")),
)

# The options of each direction, by their argparse names; None when not given.
TO_ARROW_OPTIONS: Final = ("schema", "on_mismatch", "unexpected_field", "threads")
TO_BSON_OPTIONS: Final = ("nulls",)

# A schema is a few kilobytes; a bigger --schema file is not one, and is not read whole.
SCHEMA_MOST_BYTES: Final = 64 * 1024 * 1024

_CHUNK: Final = 1024 * 1024


def kind(path: str) -> str | None:
    """The format a path's extension names: "parquet", "ipc", "bson", "ndjson" or None."""
    extension = os.path.splitext(path)[1].lower()
    for name, extensions in FORMATS:
        if extension in extensions:
            return name
    return None


def pyarrow() -> Any:
    try:
        pa = importlib.import_module("pyarrow")
        importlib.import_module("pyarrow.ipc")
        importlib.import_module("pyarrow.parquet")
    except ImportError:
        raise _streams.Failure(
            "convert needs pyarrow: install the arrow extra (pip install 'bson[arrow]')"
        ) from None
    return pa


class Counting(io.RawIOBase):
    """A file read through, with every byte read counted on a progress bar."""

    def __init__(self, stream: IO[bytes], bar: _streams.Progress) -> None:
        self.stream = stream
        self.bar = bar

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        count = self.stream.readinto(buffer)  # type: ignore[attr-defined]
        if count:
            self.bar.update(count)
        return count or 0


@contextlib.contextmanager
def counted(stream: IO[bytes], size: int | None, name: str) -> Iterator[IO[bytes]]:
    """The stream read through a progress bar of its own."""
    with contextlib.closing(_streams.progress(name, size)) as bar:
        yield io.BufferedReader(Counting(stream, bar), _CHUNK)


def run(args: argparse.Namespace) -> int:
    source, target = args.input, args.output
    to = kind(target)
    if to is None:
        raise _streams.Failure(
            f"{target}: cannot tell the output format from the extension; "
            "use .parquet, .arrow, .feather, .ipc, .ndjson, .jsonl or .bson"
        )
    check_options(args, to)
    _streams.refuse_same_file(target, [source])
    start = args.input_format or (kind(source) if source != "-" else None)
    if args.input_format is not None and (to == "bson") == (start == "bson"):
        raise _streams.Usage(
            f"--from {start} does not apply to {os.path.splitext(target)[1]} output"
        )
    if to == "bson":
        if start is None and (source == "-" or not os.path.splitext(source)[1]):
            # Standard input, a process substitution's /dev/fd/N: nothing to tell it by.
            raise _streams.Usage(
                f"{_streams.label(source)}: cannot tell the input format from its name; "
                "pass --from parquet or --from ipc"
            )
        if start not in ("parquet", "ipc"):
            raise _streams.Failure(
                f"{_streams.label(source)}: to write .bson, the input must be .parquet, .arrow, "
                ".feather or .ipc"
                + (" (python -m bson load reads Extended JSON lines)" if start == "ndjson" else "")
            )
    elif start not in ("bson", None):
        raise _streams.Failure(
            f"{_streams.label(source)}: to write {target}, the input must be BSON"
        )
    if to == "ndjson":
        # As dump writes them; no Arrow library involved.
        with _streams.open_input(source) as (stream, size), _streams.open_output(target) as out:
            with contextlib.closing(_streams.progress(_streams.label(source), size)) as bar:
                _streams.dump_stream(out, stream, size, _streams.label(source), bar, _streams.json_options())
        return 0
    pa = pyarrow()
    try:
        if to == "bson":
            arrow_to_bson(pa, source, start == "parquet", target, args.nulls or "omit")
        else:
            bson_to_arrow(pa, args, to)
    except (ValueError, TypeError, BSONError, pa.ArrowException) as error:
        raise _streams.Failure(f"{_streams.label(source)}: {command_remedy(error)}") from None
    return 0


# The reader's remedies, said as the options that apply them. Its message for a dictionary
# column in --schema ("Arrow format 'c'...") is the reader's own, about the schema: left as it is.
_REMEDIES: Final = (
    ('read with on_mismatch="null"', "pass --on-mismatch null"),
    ('read with unexpected_field="ignore"', "pass --unexpected-field ignore"),
    ('on_mismatch="null"', "--on-mismatch null"),
    ("give a schema", "give a --schema"),
)


def command_remedy(error: BaseException | str) -> str:
    """The message of an error, or warning, of the reader, with its remedy in the command's
    terms: the Python API's keyword arguments are not what a command user can pass."""
    message = str(error)
    if isinstance(error, (bson.arrow.SchemaMismatch, bson.arrow.MismatchWarning)):
        for api, option in _REMEDIES:
            message = message.replace(api, option)
    return message


def check_options(args: argparse.Namespace, to: str) -> None:
    """Options of the other direction are a usage error, not ignored."""
    applies = {"bson": TO_BSON_OPTIONS, "ndjson": ()}.get(to, TO_ARROW_OPTIONS)
    for name in TO_ARROW_OPTIONS + TO_BSON_OPTIONS:
        if getattr(args, name) is not None and name not in applies:
            option = "--" + name.replace("_", "-")
            extension = os.path.splitext(args.output)[1]
            raise _streams.Usage(f"{option} does not apply to {extension} output")


def arrow_to_bson(pa: Any, source: str, parquet: bool, target: str, nulls: str) -> None:
    with contextlib.ExitStack() as stack:
        stream, _ = stack.enter_context(_streams.open_input(source))
        label = _streams.label(source)
        file, size = stack.enter_context(seekable(stream, label, Magic(parquet, label)))
        # A regular file is read by path, natively; standard input, and a FIFO's or device's
        # copy, as a file object.
        where = source if file is stream and source != "-" else file
        try:
            if parquet:
                parquet_file = pa.parquet.ParquetFile(where)
                rows = parquet_file.metadata.num_rows
                batches = parquet_file.iter_batches()
            elif ipc_file(file):
                reader = pa.ipc.open_file(where)
                rows = sum(reader.get_batch(i).num_rows for i in range(reader.num_record_batches))
                batches = (reader.get_batch(i) for i in range(reader.num_record_batches))
            else:
                # The IPC stream form, which .arrow and .ipc files hold too: read as it comes, its
                # progress counted in bytes read.
                reading = stack.enter_context(counted(file, size, _streams.label(source)))
                try:
                    batches = iter(pa.ipc.open_stream(reading))
                except pa.ArrowInvalid as error:
                    raise _streams.Failure(
                        f"{_streams.label(source)}: not an Arrow IPC file or stream: {error}"
                    ) from None
                rows = size = 0
        except OSError as error:
            raise _streams.Failure(f"{source}: {error.strerror or error}") from None
        write_bson(batches, rows, size or 0, source, target, nulls)


def ipc_file(file: IO[bytes]) -> bool:
    """Whether the seekable input holds the IPC file form (by its magic), not the stream form."""
    start = file.tell()
    magic = file.read(6)
    file.seek(start)
    return magic == b"ARROW1"


def write_bson(
    batches: Iterator[Any], rows: int, size: int, source: str, target: str, nulls: str
) -> None:
    # Progress in input bytes, each batch counted as its share of the rows.
    with _streams.open_output(target) as out, contextlib.closing(_streams.progress(source, size)) as bar:
        done = shown = 0
        for batch in batches:
            bson.arrow.write(batch, out, nulls=nulls)
            done += batch.num_rows
            now = size * done // rows if rows else size
            bar.update(now - shown)
            shown = now


def bson_to_arrow(pa: Any, args: argparse.Namespace, to: str) -> None:
    """The whole input read with one schema: the user's, or one inferred from every document
    (so a field first seen late is a column too), and any field the schema lacks an error
    unless the user lets it go."""
    name = _streams.label(args.input)
    schema = read_schema(pa, args.schema) if args.schema is not None else None
    options: dict[str, Any] = {
        "threads": args.threads,
        "on_mismatch": args.on_mismatch or "error",
        "unexpected_field": args.unexpected_field or "error",
    }
    with _streams.open_input(args.input) as (stream, size), contextlib.ExitStack() as stack:
        if schema is None:
            stream, size = stack.enter_context(seekable(stream, name, Frames()))
            start = stream.tell()
            with counted(stream, size, f"{name} (schema)") as reading:
                schema = bson.arrow.infer_schema(reading, documents=None)
            stream.seek(start)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with counted(stream, size, name) as reading, bson.arrow.open_stream(
                reading, schema, **options
            ) as batches:
                if to == "parquet":
                    refuse_empty_structs(pa, batches.schema, name)
                write_arrow(pa, batches, to, args.output)
        # Values nulled under --on-mismatch null, counted by the reader: said, not lost unsaid.
        for warning in caught:
            _streams.report(f"{name}: {command_remedy(warning.message)}")


def refuse_empty_structs(pa: Any, schema: Any, name: str) -> None:
    """A struct without fields (a field that only ever holds {}) is refused before any output,
    naming its path: Parquet cannot store one, and its own error names fields the input lacks."""

    def find(type_: Any, path: str) -> str | None:
        if pa.types.is_struct(type_):
            if type_.num_fields == 0:
                return path
            return next(
                (found for field in type_ if (found := find(field.type, f"{path}.{field.name}"))),
                None,
            )
        if pa.types.is_map(type_):
            return find(type_.item_type, path + "{}")
        if (
            pa.types.is_list(type_)
            or pa.types.is_large_list(type_)
            or pa.types.is_fixed_size_list(type_)
            or pa.types.is_list_view(type_)
            or pa.types.is_large_list_view(type_)
        ):
            return find(type_.value_type, path + "[]")
        return None

    for field in schema:
        path = find(field.type, field.name)
        if path is not None:
            raise _streams.Failure(
                f"{name}: field {path!r} holds only empty documents, an Arrow struct without "
                "fields, which Parquet cannot store; write .arrow or .jsonl, or give a --schema "
                "without it"
            )


def write_arrow(pa: Any, batches: Any, to: str, target: str) -> None:
    with _streams.open_output(target) as out:
        if to == "parquet":
            writer = pa.parquet.ParquetWriter(out, batches.schema)
        else:
            writer = pa.ipc.new_file(out, batches.schema)
        with writer:
            for batch in batches:
                writer.write_batch(batch)


class Frames:
    """The frame of each BSON document of a stream, checked as its bytes pass: a length prefix of
    at least 5, and a last byte that is NUL. A one-shot input is copied before it is read, so that
    garbage or an endless device (/dev/zero) fails at its first document, not when TMPDIR is
    full. The errors are the reader's own, so a pipe fails as the same file would."""

    def __init__(self) -> None:
        self.index = 0  # the document being read
        self.start = 0  # its offset
        self.end: int | None = None  # the offset past it, once its length is known
        self.at = 0  # the offset of the next byte fed
        self.head = b""  # the part of its length prefix seen so far

    def feed(self, chunk: bytes) -> None:
        view = memoryview(chunk)
        used = 0
        while used < len(view):
            if self.end is None:
                take = min(4 - len(self.head), len(view) - used)
                self.head += bytes(view[used : used + take])
                used += take
                self.at += take
                if len(self.head) < 4:
                    return
                (length,) = struct.unpack("<i", self.head)
                if length < 5:
                    self.fail("invalid document size")
                self.head = b""
                self.end = self.start + length
                continue
            last = self.end - 1
            if self.at + len(view) - used <= last:
                self.at += len(view) - used
                return
            used += last - self.at
            if view[used] != 0:
                self.fail("bad eoo")
            used += 1
            self.at = self.start = self.end
            self.end = None
            self.index += 1

    def fail(self, why: str) -> NoReturn:
        raise InvalidBSON(f"invalid BSON in document {self.index} at byte {self.start}: {why}")


class Magic:
    """The first bytes of a Parquet or Arrow IPC input, checked as they pass, so that garbage or
    an endless device is refused before it is copied whole: Parquet begins with PAR1, the IPC
    file form with ARROW1, and the stream form with a message's length above 0 (after its
    continuation marker, or as written before there was one, without)."""

    def __init__(self, parquet: bool, name: str) -> None:
        self.parquet = parquet
        self.name = name
        self.head = b""

    def feed(self, chunk: bytes) -> None:
        if len(self.head) >= 8:
            return
        self.head += chunk[: 8 - len(self.head)]
        if len(self.head) < 8:
            return
        if self.parquet:
            if not self.head.startswith(b"PAR1"):
                raise _streams.Failure(f"{self.name}: not a Parquet file (no PAR1 at its start)")
            return
        marker, length = struct.unpack("<ii", self.head)
        if not self.head.startswith(b"ARROW1") and (length if marker == -1 else marker) <= 0:
            raise _streams.Failure(f"{self.name}: not an Arrow IPC file or stream")


@contextlib.contextmanager
def seekable(
    stream: IO[bytes], name: str, frames: Frames | Magic | None = None
) -> Iterator[tuple[IO[bytes], int | None]]:
    """The input, where it can be read again from where it is now and sought, and its size; else
    (a pipe, a terminal, a device) a copy of all of it in a temporary file, each chunk handed to
    `frames` (if any) before it is kept."""
    try:
        info: os.stat_result | None = os.fstat(stream.fileno())
    except (OSError, ValueError, io.UnsupportedOperation):
        info = None
    if info is not None and stat.S_ISREG(info.st_mode) and stream.seekable():
        yield stream, max(info.st_size - stream.tell(), 0)
        return
    with tempfile.TemporaryFile(prefix="bson-convert-") as copy:
        try:
            while chunk := stream.read(_CHUNK):
                if frames is not None:
                    frames.feed(chunk)
                copy.write(chunk)
            copy.flush()
        except OSError as error:
            raise _streams.Failure(
                f"{name}: cannot copy the input to a temporary file (in TMPDIR): "
                f"{error.strerror or error}"
            ) from None
        size = copy.tell()
        copy.seek(0)
        yield copy, size


def read_schema(pa: Any, path: str) -> Any:
    """The Arrow schema in the file at `path`: an IPC stream (its batches, if any, unread), an
    IPC file, or a schema as `Schema.serialize()` writes it."""
    try:
        with open(path, "rb") as file:
            data = file.read(SCHEMA_MOST_BYTES + 1)
    except OSError as error:
        raise _streams.Failure(f"{path}: {error.strerror or error}") from None
    if len(data) > SCHEMA_MOST_BYTES:
        raise _streams.Failure(f"{path}: too large for an Arrow schema")
    buffer = pa.py_buffer(data)
    try:
        if data.startswith(b"ARROW1"):
            return pa.ipc.open_file(buffer).schema
        return pa.ipc.read_schema(buffer)
    except (pa.ArrowException, OSError) as error:  # a bad message is an OSError, too
        raise _streams.Failure(f"{path}: not an Arrow schema in IPC form: {error}") from None
