"""BSON files as a Dask DataFrame: `read_bson`, one task per block of a local file and one per
compressed or remote file, every partition with one schema and Arrow-backed dtypes.

It reads through `bson.arrow` and needs Dask's dataframe, pandas and pyarrow
(`pip install 'bson[arrow]'`).
"""

from __future__ import annotations

import importlib
import os
from collections.abc import Sequence
from typing import Any

import bson.arrow
from bson.arrow import _inputs, _read

__all__ = ["read_bson"]


def _libraries() -> tuple[Any, Any, Any, Any]:
    try:
        dataframe = importlib.import_module("dask.dataframe")
        utils = importlib.import_module("dask.utils")
        pandas = importlib.import_module("pandas")
        fsspec = importlib.import_module("fsspec")
    except ImportError:
        raise ImportError("bson.dask needs dask[dataframe] and pandas: pip install 'bson[arrow]'") from None
    _read._pyarrow()
    return dataframe, utils, pandas, fsspec


class _Part:
    """One task's input: a file, or a byte range of one, read under the one schema."""

    __slots__ = ("source", "offset", "length", "schema", "options")

    def __init__(
        self, source: str, offset: int, length: int | None, schema: Any, options: dict[str, Any]
    ) -> None:
        self.source = source
        self.offset = offset
        self.length = length
        self.schema = schema
        self.options = options

    def __call__(self) -> Any:
        pandas = importlib.import_module("pandas")
        table = bson.arrow.read_table(
            self.source, self.schema, offset=self.offset, length=self.length, threads=1, **self.options
        )
        return table.to_pandas(types_mapper=pandas.ArrowDtype)


def _load(part: _Part) -> Any:
    return part()


def read_bson(
    paths_or_glob: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
    blocksize: int | str | None = "256 MiB",
    columns: Sequence[str] | None = None,
    storage_options: dict[str, Any] | None = None,
    *,
    schema: object = None,
    infer_documents: int | None = None,
    on_mismatch: str = "error",
    unexpected_field: str | None = None,
) -> Any:
    """A Dask DataFrame of the BSON documents of the files that `paths_or_glob` names (a path, a
    glob, a URL such as s3://bucket/*.bson, or a list of them; URLs open through fsspec with
    `storage_options`). An uncompressed local file is split into byte ranges of about
    `blocksize` (None: whole files) on document boundaries, one task each; a compressed or
    remote file is one task. Every partition has one schema: the one given, or one inferred
    here, before any task runs, from every document of every file (a field first seen in the
    last file is a column everywhere), unless `infer_documents` bounds the documents (of the
    files in order). `columns` names the top-level fields to read; the others are skipped.
    Each task decodes on one thread, as Dask runs tasks side by side. The dtypes are
    `pandas.ArrowDtype`."""
    dataframe, utils, pandas, fsspec = _libraries()
    if isinstance(blocksize, str):
        blocksize = utils.parse_bytes(blocksize)
    if blocksize is not None and (
        not isinstance(blocksize, int) or isinstance(blocksize, bool) or blocksize < 1
    ):
        raise ValueError(f"blocksize must be a positive number of bytes or None, not {blocksize!r}")
    names: Sequence[Any] = (
        paths_or_glob if isinstance(paths_or_glob, (list, tuple)) else [paths_or_glob]
    )
    urls = [os.fspath(name) for name in names]
    fs, _, paths = fsspec.core.get_fs_token_paths(urls, mode="rb", storage_options=storage_options)
    if not paths:
        raise FileNotFoundError(f"{paths_or_glob!r} names no file")
    local = "file" in _protocols(fs)
    sources = list(paths) if local else [fs.unstrip_protocol(path) for path in paths]
    read_options = {} if local else {"storage_options": storage_options or {}}
    options: dict[str, Any] = {"on_mismatch": on_mismatch, **read_options}
    if schema is None:
        chain = _Chain(sources, read_options)
        try:
            schema = bson.arrow.infer_schema(chain, infer_documents)
        finally:
            chain.close()
        if unexpected_field is None:
            unexpected_field = "error"
    pyarrow = _read._pyarrow()
    schema = pyarrow.schema(schema)
    if columns is not None:
        schema = _read.select_columns(schema, columns)
        unexpected_field = "ignore"
    options["unexpected_field"] = unexpected_field
    parts = []
    for source in sources:
        if local and blocksize is not None and _inputs.path_compression(source) is None:
            count = max(1, -(-os.path.getsize(source) // blocksize))
            ranges = bson.arrow.partitions(source, count)
            parts += [_Part(source, offset, length, schema, options) for offset, length in ranges]
        else:
            parts.append(_Part(source, 0, None, schema, options))
    meta = schema.empty_table().to_pandas(types_mapper=pandas.ArrowDtype)
    if not parts:
        # Files of no documents: one empty partition.
        return dataframe.from_pandas(meta, npartitions=1)
    return dataframe.from_map(_load, parts, meta=meta, label="read-bson", enforce_metadata=False)


def _protocols(fs: Any) -> tuple[str, ...]:
    protocol = fs.protocol
    return (protocol,) if isinstance(protocol, str) else tuple(protocol)


class _Chain:
    """The files one after another, as one file that cannot seek: one inference over all of
    them (each is whole documents, so their concatenation is too)."""

    def __init__(self, sources: list[str], options: dict[str, Any]) -> None:
        self._sources = iter(sources)
        self._options = options
        self._reader: Any = None

    def read(self, n: int = -1) -> bytes:
        while True:
            if self._reader is None:
                source = next(self._sources, None)
                if source is None:
                    return b""
                resolved = _inputs.resolve(source, **self._options)
                self._reader = open(source, "rb") if resolved is None else resolved.open()
            data = _inputs.read_bytes(self._reader, n)
            if data:
                return data
            self._reader.close()
            self._reader = None

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return False

    def close(self) -> None:
        if self._reader is not None:
            self._reader.close()
            self._reader = None
        self._sources = iter(())

