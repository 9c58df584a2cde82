"""BSON documents as polars frames: `scan_bson` for a `polars.LazyFrame` whose projection, row
limit and batch size reach the reader, and `read_bson` for a `polars.DataFrame`.

Both read through `bson.arrow` (sources, options and schema rules are its own) and need polars
and pyarrow (`pip install 'bson[arrow]'`).
"""

from __future__ import annotations

import importlib
import os
from collections.abc import Iterator, Sequence
from typing import Any

import bson.arrow
from bson.arrow import _read

__all__ = ["read_bson", "scan_bson"]


def _polars() -> Any:
    try:
        polars = importlib.import_module("polars")
    except ImportError:
        raise ImportError("bson.polars needs polars: pip install 'bson[arrow]'") from None
    _read._pyarrow()
    return polars


def _frame(polars: Any, data: Any) -> Any:
    return polars.from_arrow(data, rechunk=False)


def scan_bson(
    source: object,
    schema: object = None,
    *,
    infer_documents: int | None = None,
    threads: int | None = None,
    on_mismatch: str = "error",
    unexpected_field: str | None = None,
    storage_options: dict[str, Any] | None = None,
) -> Any:
    """A `polars.LazyFrame` of the BSON documents of `source` (what `bson.arrow.scan` takes:
    bytes, a path, a URL or a seekable file, compressed or not). The schema is the one given or
    the one inferred now, from every document unless `infer_documents` bounds them; every
    collect reads the source again. The columns a query uses are the only ones read (the
    others are skipped natively), a row limit stops the reading once it has its rows, polars'
    batch size is the reader's, and a filter is applied to each batch as it comes."""
    polars = _polars()
    scanned = bson.arrow.scan(
        source,
        schema,
        infer_documents=infer_documents,
        threads=threads,
        on_mismatch=on_mismatch,
        unexpected_field=unexpected_field,
        storage_options=storage_options,
    )
    full = scanned.schema
    # The polars types of the columns, as the batches will have them.
    polars_schema = _frame(polars, full.empty_table()).schema

    def batches(
        with_columns: list[str] | None,
        predicate: Any,
        n_rows: int | None,
        batch_size: int | None,
    ) -> Iterator[Any]:
        left = n_rows
        if left == 0:
            return
        size = batch_size or 65536
        if left is not None:
            size = min(size, left)
        projection = None if with_columns is None else _read.select_columns(full, with_columns)
        with scanned.open_stream(projection, batch_size=size) as stream:
            for batch in stream:
                if left is not None:
                    batch = batch.slice(0, left)
                    left -= batch.num_rows
                frame = _frame(polars, batch)
                if predicate is not None:
                    frame = frame.filter(predicate)
                yield frame
                if left == 0:
                    return

    return polars.io.plugins.register_io_source(
        batches,
        schema=polars_schema,
        is_pure=True,
        explain_name="bson",
        explain_detail=_label(source),
    )


def _label(source: object) -> str:
    """The source in the query plan: a path or URL, else its kind (a buffer's bytes stay out)."""
    if isinstance(source, (str, os.PathLike)):
        return os.fsdecode(source)
    return type(source).__name__


def read_bson(
    source: object,
    schema: object = None,
    *,
    columns: Sequence[str] | None = None,
    infer_documents: int | None = None,
    threads: int | None = None,
    on_mismatch: str = "error",
    unexpected_field: str | None = None,
    storage_options: dict[str, Any] | None = None,
    progress: bool = False,
) -> Any:
    """A `polars.DataFrame` of the BSON documents of `source` (what `bson.arrow.read_table`
    takes); `columns` names the top-level fields to read, the others skipped natively."""
    polars = _polars()
    once = hasattr(source, "read") and not getattr(source, "seekable", lambda: False)()
    if columns is not None and once:
        # Its data comes once: all of it read, then the columns kept.
        frame = read_bson(
            source,
            schema,
            infer_documents=infer_documents,
            threads=threads,
            on_mismatch=on_mismatch,
            unexpected_field=unexpected_field,
            progress=progress,
        )
        return frame.select(_read.select_columns(_read._pyarrow().schema(frame.to_arrow().schema), columns).names)
    if columns is not None:
        if schema is None:
            schema = bson.arrow.infer_schema(
                source, infer_documents, storage_options=storage_options
            )
        schema = _read.select_columns(_read._pyarrow().schema(schema), columns)
        unexpected_field = "ignore"
    table = bson.arrow.read_table(
        source,
        schema,
        infer_documents=infer_documents,
        threads=threads,
        on_mismatch=on_mismatch,
        unexpected_field=unexpected_field,
        storage_options=storage_options,
        progress=progress,
    )
    return _frame(polars, table)
