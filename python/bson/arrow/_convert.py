"""``python -m bson convert``: BSON streams to Parquet or Arrow IPC files, and back."""

from __future__ import annotations

import contextlib
import importlib
import io
import os
from typing import IO, Any, Final

import bson.arrow
from bson import _cli
from bson.errors import BSONError

PARQUET: Final = (".parquet",)
IPC: Final = (".arrow", ".feather", ".ipc")
BSON: Final = (".bson",)


def kind(path: str) -> str | None:
    """The format a path's extension names: "parquet", "ipc", "bson" or None."""
    extension = os.path.splitext(path)[1].lower()
    for name, extensions in (("parquet", PARQUET), ("ipc", IPC), ("bson", BSON)):
        if extension in extensions:
            return name
    return None


def pyarrow() -> Any:
    try:
        pa = importlib.import_module("pyarrow")
        importlib.import_module("pyarrow.ipc")
        importlib.import_module("pyarrow.parquet")
    except ImportError:
        raise _cli.Failure(
            "convert needs pyarrow: install the arrow extra (pip install 'bson[arrow]')"
        ) from None
    return pa


class Counting(io.RawIOBase):
    """A file read through, with every byte read counted on a progress bar."""

    def __init__(self, stream: IO[bytes], bar: _cli.Progress) -> None:
        self.stream = stream
        self.bar = bar

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        count = self.stream.readinto(buffer)  # type: ignore[attr-defined]
        if count:
            self.bar.update(count)
        return count or 0


def run(args: Any) -> int:
    source, target = args.input, args.output
    to = kind(target)
    if to is None:
        raise _cli.Failure(
            f"{target}: cannot tell the output format from the extension; "
            "use .parquet, .arrow, .feather, .ipc or .bson"
        )
    pa = pyarrow()
    start = kind(source) if source != "-" else "bson"
    try:
        if to == "bson":
            if start not in ("parquet", "ipc"):
                raise _cli.Failure(
                    f"{source}: to write .bson, the input must be .parquet, .arrow, .feather "
                    "or .ipc"
                )
            arrow_to_bson(pa, source, start, target)
        else:
            if start not in ("bson", None):
                raise _cli.Failure(f"{source}: to write {target}, the input must be BSON")
            bson_to_arrow(pa, source, to, target)
    except (ValueError, BSONError, pa.ArrowException) as error:
        raise _cli.Failure(f"{_cli.label(source)}: {error}") from None
    return 0


def arrow_to_bson(pa: Any, source: str, start: str, target: str) -> None:
    try:
        size = os.stat(source).st_size
        if start == "parquet":
            file = pa.parquet.ParquetFile(source)
            rows = file.metadata.num_rows
            batches = file.iter_batches()
        else:
            reader = pa.ipc.open_file(source)
            rows = sum(reader.get_batch(i).num_rows for i in range(reader.num_record_batches))
            batches = (reader.get_batch(i) for i in range(reader.num_record_batches))
    except OSError as error:
        raise _cli.Failure(f"{source}: {error.strerror or error}") from None
    # Progress in input bytes, each batch counted as its share of the rows.
    with _cli.open_output(target) as out, contextlib.closing(_cli.progress(source, size)) as bar:
        done = shown = 0
        for batch in batches:
            bson.arrow.write(batch, out)
            done += batch.num_rows
            now = size * done // rows if rows else size
            bar.update(now - shown)
            shown = now


def bson_to_arrow(pa: Any, source: str, to: str, target: str) -> None:
    with _cli.open_input(source) as (stream, size), contextlib.closing(
        _cli.progress(_cli.label(source), size)
    ) as bar:
        counted = io.BufferedReader(Counting(stream, bar), 1024 * 1024)
        reader = pa.RecordBatchReader.from_stream(bson.arrow.open_stream(counted))
        with _cli.open_output(target) as out:
            if to == "parquet":
                writer = pa.parquet.ParquetWriter(out, reader.schema)
            else:
                writer = pa.ipc.new_file(out, reader.schema)
            with writer:
                for batch in reader:
                    writer.write_batch(batch)
