"""BSON to Arrow: schema inference, streams of record batches and tables."""

from typing import NoReturn


class SchemaMismatch(ValueError):
    """A value that its column's Arrow type cannot hold."""


class ArrowStream:
    """Record batches read from BSON documents."""


def _unbuilt(*args: object, **kwargs: object) -> NoReturn:
    raise NotImplementedError("bson.arrow reading is not built yet")


open_stream = read_table = infer_schema = partitions = _unbuilt
