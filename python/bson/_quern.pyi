"""The native codec. Callers inside the package pass a `CodecOptions` (a 7-item tuple)."""

from collections.abc import Callable, Iterable
from typing import Any

# Stubs are read, never run: typing_extensions gives the names on every supported version.
from typing_extensions import Buffer, CapsuleType

_C_API: CapsuleType
"""The capsule "_quern._C_API": the encoder's writers for sibling native modules."""

def _dict_to_bson(
    document: Any, check_keys: int, codec_options: tuple[Any, ...], top_level: int = 1, /
) -> bytes:
    """convert a dictionary to a string containing its BSON representation."""

def _native_encode(
    function: Callable[..., bytes], options_class: type[Any], default_options: Any, /
) -> Callable[..., bytes]:
    """encode, made native: the usual call runs without a Python frame."""

def _encode_all(
    documents: Iterable[Any], check_keys: int, codec_options: tuple[Any, ...], /
) -> bytes:
    """convert an iterable of mappings to a stream of BSON documents."""

def _bson_to_dict(data: Buffer, codec_options: tuple[Any, ...], /) -> Any:
    """convert a BSON string to a SON object."""

def _decode_all(data: Buffer, codec_options: tuple[Any, ...], /) -> list[Any]:
    """convert binary data to a sequence of documents."""

def _native_decode(
    decode: Callable[..., Any],
    decode_all: Callable[..., list[Any]],
    options_class: type[Any],
    default_options: Any,
    /,
) -> tuple[Callable[..., Any], Callable[..., list[Any]]]:
    """decode and decode_all, made native: the usual call runs without a Python frame."""

def _element_to_dict(
    data: bytes, position: int, max: int, codec_options: tuple[Any, ...], raw_array: bool, /
) -> tuple[str, Any, int]:
    """Decode a single key, value pair."""

def _array_of_documents_to_buffer(data: Buffer, /) -> bytes:
    """Convert raw array of documents to a stream of BSON documents"""

def _vector_pack(vector: Any, dtype: int, padding: int, cls: type[bytes], /) -> Any:
    """Pack a vector's items into a binary vector payload."""

def _vector_unpack(payload: Buffer, /) -> tuple[int, int, list[Any]]:
    """Check a binary vector payload and unpack it to (dtype, padding, items)."""

def _vector_header(payload: Buffer, /) -> tuple[int, int]:
    """Check a binary vector payload and return its (dtype, padding)."""

def _arrow_open(
    source: Any,
    kind: int,
    schema: Any,
    threads: int,
    batch_size: int,
    infer_documents: int,
    mismatch_null: bool,
    offset: int,
    length: int,
    extended_json: Any,
    unexpected_error: bool,
    /,
) -> Any:
    """Open a BSON source as an Arrow stream."""

def _arrow_infer(source: Any, kind: int, documents: int, /) -> Any:
    """Infer the Arrow schema of a BSON source."""

def _arrow_next(stream: Any, /) -> Any:
    """The next record batch of an Arrow stream."""

def _arrow_schema(stream: Any, /) -> Any:
    """The schema of an Arrow stream, or a copy of a schema capsule."""

def _arrow_mismatches(stream: Any, /) -> tuple[int, str | None]:
    """The values nulled in an Arrow stream's batches, and the first one's path."""

def _arrow_close(stream: Any, /) -> None:
    """Release an Arrow stream."""

def _arrow_partitions(path: Any, parts: int, /) -> list[tuple[int, int]]:
    """Byte ranges of a BSON file on document boundaries."""

def _arrow_write(
    source: Any,
    nulls_as_null: bool,
    uuid_rep: int,
    write: Any,
    convert: Any,
    types: dict[str, str] | None,
    /,
) -> bytes | None:
    """Write the rows of Arrow record batches as BSON documents."""

def _test_long_long_to_str(*args: object) -> tuple[object, ...]:
    """Test conversion of extreme and common Py_ssize_t values to str."""
