"""BSON streams as Apache Arrow data, and Arrow data as BSON.

Reading goes from BSON bytes to Arrow columns in native code, without a Python object per value;
writing goes the other way. Both speak the Arrow PyCapsule interface, so pyarrow, polars, DuckDB
and other Arrow consumers and producers exchange data with them without copies.
"""

from bson.arrow._read import (
    ArrowStream,
    MismatchWarning,
    Scan,
    SchemaMismatch,
    infer_schema,
    open_stream,
    partitions,
    read_table,
    scan,
)
from bson.arrow._write import write

__all__ = [
    "ArrowStream",
    "MismatchWarning",
    "Scan",
    "SchemaMismatch",
    "infer_schema",
    "open_stream",
    "partitions",
    "read_table",
    "scan",
    "write",
]
