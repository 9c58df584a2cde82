"""Binary data with a BSON subtype, the byte orders of UUIDs stored as binary, and the dense
vectors stored as binary subtype 9."""

from __future__ import annotations

import enum
import uuid
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

# The native module imports this one while it starts; by then its functions are in place.
from bson import _quern

if TYPE_CHECKING:
    import numpy

__all__ = [
    "BINARY_SUBTYPE",
    "FUNCTION_SUBTYPE",
    "OLD_BINARY_SUBTYPE",
    "OLD_UUID_SUBTYPE",
    "UUID_SUBTYPE",
    "MD5_SUBTYPE",
    "ENCRYPTED_SUBTYPE",
    "COLUMN_SUBTYPE",
    "SENSITIVE_SUBTYPE",
    "VECTOR_SUBTYPE",
    "USER_DEFINED_SUBTYPE",
    "UuidRepresentation",
    "STANDARD",
    "PYTHON_LEGACY",
    "JAVA_LEGACY",
    "CSHARP_LEGACY",
    "UNSPECIFIED",
    "ALL_UUID_REPRESENTATIONS",
    "Binary",
    "BinaryVector",
    "BinaryVectorDtype",
]

BINARY_SUBTYPE = 0
FUNCTION_SUBTYPE = 1
OLD_BINARY_SUBTYPE = 2
OLD_UUID_SUBTYPE = 3
UUID_SUBTYPE = 4
MD5_SUBTYPE = 5
ENCRYPTED_SUBTYPE = 6
COLUMN_SUBTYPE = 7
SENSITIVE_SUBTYPE = 8
VECTOR_SUBTYPE = 9
USER_DEFINED_SUBTYPE = 128


class UuidRepresentation:
    """How a UUID is laid out in a BSON binary value.

    STANDARD stores the UUID's 16 bytes in order under subtype 4. The three legacy layouts use
    subtype 3: PYTHON_LEGACY in order, JAVA_LEGACY with each 8-byte half reversed, CSHARP_LEGACY
    with the first three fields little-endian. UNSPECIFIED refuses to encode UUID values and
    decodes both subtypes as Binary.
    """

    UNSPECIFIED = 0
    STANDARD = UUID_SUBTYPE
    PYTHON_LEGACY = OLD_UUID_SUBTYPE
    JAVA_LEGACY = 5
    CSHARP_LEGACY = 6


STANDARD = UuidRepresentation.STANDARD
PYTHON_LEGACY = UuidRepresentation.PYTHON_LEGACY
JAVA_LEGACY = UuidRepresentation.JAVA_LEGACY
CSHARP_LEGACY = UuidRepresentation.CSHARP_LEGACY
UNSPECIFIED = UuidRepresentation.UNSPECIFIED
ALL_UUID_REPRESENTATIONS = (UNSPECIFIED, STANDARD, PYTHON_LEGACY, JAVA_LEGACY, CSHARP_LEGACY)

_REPRESENTATION_NAMES = {
    UNSPECIFIED: "UuidRepresentation.UNSPECIFIED",
    STANDARD: "UuidRepresentation.STANDARD",
    PYTHON_LEGACY: "UuidRepresentation.PYTHON_LEGACY",
    JAVA_LEGACY: "UuidRepresentation.JAVA_LEGACY",
    CSHARP_LEGACY: "UuidRepresentation.CSHARP_LEGACY",
}


class BinaryVectorDtype(enum.IntEnum):
    """The element type of a binary vector; each value is the dtype byte that starts the
    payload."""

    INT8 = 0x03
    """Signed 8-bit integers."""
    FLOAT32 = 0x27
    """IEEE 754 binary32 numbers, little-endian."""
    PACKED_BIT = 0x10
    """Bits, eight to a byte, most significant bit first."""


_DTYPES = {dtype.value: dtype for dtype in BinaryVectorDtype}

# numpy.frombuffer and the numpy dtype of each vector dtype, once numpy is first needed.
_numpy_views: tuple[Any, dict[int, Any]] | None = None


def _load_numpy() -> tuple[Any, dict[int, Any]]:
    global _numpy_views
    try:
        import numpy
    except ImportError:
        raise ImportError(
            "Binary.as_numpy needs numpy: pip install numpy (or pip install 'bson[numpy]')"
        ) from None
    _numpy_views = numpy.frombuffer, {
        BinaryVectorDtype.INT8: numpy.dtype("i1"),
        BinaryVectorDtype.FLOAT32: numpy.dtype("<f4"),
        BinaryVectorDtype.PACKED_BIT: numpy.dtype("u1"),
    }
    return _numpy_views


class BinaryVector:
    """A dense vector as BSON stores it in a binary of subtype 9: its items, their dtype and,
    for PACKED_BIT, how many of the lowest bits of the last byte are not part of the vector.

    For PACKED_BIT the items are the bytes (0 to 255) that hold the bits, most significant bit
    first. The rules of each dtype are enforced when a vector is stored (`Binary.from_vector`)
    and when one is read (`Binary.as_vector`).
    """

    __slots__ = ("data", "dtype", "padding")

    data: list[Any]
    dtype: BinaryVectorDtype
    padding: int

    def __init__(
        self, data: Iterable[Any], dtype: BinaryVectorDtype | int, padding: int = 0
    ) -> None:
        if not isinstance(dtype, int) or isinstance(dtype, bool):
            raise TypeError(f"dtype must be a BinaryVectorDtype, not {type(dtype).__name__}")
        if not isinstance(padding, int) or isinstance(padding, bool):
            raise TypeError(f"padding must be an int, not {type(padding).__name__}")
        self.data = list(data)
        self.dtype = BinaryVectorDtype(dtype)
        self.padding = padding

    @classmethod
    def _of(cls, data: list[Any], dtype: BinaryVectorDtype, padding: int) -> BinaryVector:
        # For a list just made from a payload: no copy, no checks.
        self = object.__new__(cls)
        self.data = data
        self.dtype = dtype
        self.padding = padding
        return self

    def __eq__(self, other: object) -> bool:
        if isinstance(other, BinaryVector):
            return (self.dtype, self.padding, self.data) == (other.dtype, other.padding, other.data)
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]  # the data is a mutable list

    def __repr__(self) -> str:
        dtype = f"BinaryVectorDtype.{self.dtype.name}"
        return f"BinaryVector({self.data!r}, {dtype}, padding={self.padding})"


def _java_order(data: bytes) -> bytes:
    return data[0:8][::-1] + data[8:16][::-1]


class Binary(bytes):
    """Bytes with a BSON binary subtype (0 to 255). Subtype 0 decodes as plain bytes."""

    _type_marker = 5
    __subtype: int

    def __new__(cls, data: bytes | bytearray | memoryview, subtype: int = BINARY_SUBTYPE) -> Binary:
        if not isinstance(subtype, int) or isinstance(subtype, bool):
            raise TypeError("subtype must be an instance of int")
        if not 0 <= subtype <= 255:
            raise ValueError("subtype must be contained in [0, 256)")
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"data must be bytes-like, not {type(data).__name__}")
        self = bytes.__new__(cls, data)
        self.__subtype = subtype
        return self

    @classmethod
    def from_uuid(cls, uuid: uuid.UUID, uuid_representation: int = STANDARD) -> Binary:
        """The binary value that stores `uuid` under the given representation."""
        if not isinstance(uuid, _UUID):
            raise TypeError("uuid must be an instance of uuid.UUID")
        if uuid_representation not in ALL_UUID_REPRESENTATIONS:
            raise ValueError(
                "uuid_representation must be a value from bson.binary.UuidRepresentation"
            )
        if uuid_representation == UNSPECIFIED:
            raise ValueError(
                "cannot encode native uuid.UUID with UuidRepresentation.UNSPECIFIED. UUIDs can "
                "be encoded by setting the uuid_representation of the CodecOptions to "
                "UuidRepresentation.STANDARD (or a legacy representation), or by wrapping the "
                "value with Binary.from_uuid(value, UuidRepresentation.STANDARD)"
            )
        if uuid_representation == STANDARD:
            return cls(uuid.bytes, UUID_SUBTYPE)
        if uuid_representation == PYTHON_LEGACY:
            return cls(uuid.bytes, OLD_UUID_SUBTYPE)
        if uuid_representation == JAVA_LEGACY:
            return cls(_java_order(uuid.bytes), OLD_UUID_SUBTYPE)
        return cls(uuid.bytes_le, OLD_UUID_SUBTYPE)

    @classmethod
    def from_vector(
        cls,
        vector: BinaryVector | Iterable[Any] | Any,
        dtype: BinaryVectorDtype | int | None = None,
        padding: int = 0,
    ) -> Binary:
        """The binary of subtype 9 that stores `vector`.

        `vector` is a sequence of numbers, a `BinaryVector` (which brings its own dtype and
        padding), or an object with the buffer protocol whose items match the dtype (format
        'b' for INT8, 'f' for FLOAT32, 'B' for PACKED_BIT), such as a numpy array or an
        `array.array`; a buffer is copied once. FLOAT32 values round to the nearest binary32.
        """
        if isinstance(vector, BinaryVector):
            if dtype is not None and dtype != vector.dtype:
                raise ValueError(
                    f"dtype {dtype!r} differs from the BinaryVector's dtype {vector.dtype!r}"
                )
            if padding != 0 and padding != vector.padding:
                raise ValueError(
                    f"padding {padding!r} differs from the BinaryVector's padding {vector.padding}"
                )
            dtype, padding, vector = vector.dtype, vector.padding, vector.data
        elif dtype is None:
            raise TypeError("from_vector needs a dtype unless the vector is a BinaryVector")
        if cls is Binary:
            # Packed straight into the Binary: the items are copied once.
            self = _vector_pack(vector, dtype, padding, Binary)
            self.__subtype = VECTOR_SUBTYPE
            return self  # type: ignore[no-any-return]
        return cls(_vector_pack(vector, dtype, padding, bytes), VECTOR_SUBTYPE)

    def as_vector(self) -> BinaryVector:
        """The vector this binary of subtype 9 stores."""
        if self.__subtype != VECTOR_SUBTYPE:
            raise ValueError(self.__not_a_vector())
        dtype, padding, data = _vector_unpack(self)
        return BinaryVector._of(data, _DTYPES[dtype], padding)

    def as_numpy(self) -> numpy.ndarray[Any, Any]:
        """A read-only numpy array over this binary's own bytes: int8 for INT8, little-endian
        float32 for FLOAT32, uint8 for PACKED_BIT (the padding bits included, all zero).

        numpy is an optional dependency: ``pip install numpy`` (or the ``numpy`` extra).
        """
        if self.__subtype != VECTOR_SUBTYPE:
            raise ValueError(self.__not_a_vector())
        dtype, _ = _vector_header(self)
        frombuffer, dtypes = _numpy_views or _load_numpy()
        return frombuffer(self, dtype=dtypes[dtype], offset=2)  # type: ignore[no-any-return]

    def __not_a_vector(self) -> str:
        return f"a vector is stored as binary subtype 9; this binary has subtype {self.__subtype}"

    def as_uuid(self, uuid_representation: int = STANDARD) -> uuid.UUID:
        """The UUID this value stores under the given representation."""
        if uuid_representation not in ALL_UUID_REPRESENTATIONS:
            raise ValueError(
                "uuid_representation must be a value from bson.binary.UuidRepresentation"
            )
        if uuid_representation == UNSPECIFIED:
            raise ValueError("uuid_representation cannot be UNSPECIFIED")
        expected = UUID_SUBTYPE if uuid_representation == STANDARD else OLD_UUID_SUBTYPE
        if self.__subtype != expected:
            raise ValueError(
                f"cannot decode subtype {self.__subtype} as "
                f"{_REPRESENTATION_NAMES[uuid_representation]}"
            )
        if len(self) != 16:
            raise ValueError("a UUID needs exactly 16 bytes")
        if uuid_representation == JAVA_LEGACY:
            return _UUID(bytes=_java_order(bytes(self)))
        if uuid_representation == CSHARP_LEGACY:
            return _UUID(bytes_le=bytes(self))
        return _UUID(bytes=bytes(self))

    @property
    def subtype(self) -> int:
        """The binary subtype, 0 to 255."""
        return self.__subtype

    def __getnewargs__(self) -> tuple[bytes, int]:  # type: ignore[override]
        return bytes(self), self.__subtype

    def __eq__(self, other: Any) -> bool:
        if isinstance(other, Binary):
            return (self.__subtype, bytes(self)) == (other.subtype, bytes(other))
        # A Binary of subtype 0 is what plain bytes encode to, but the two are kept distinct.
        return False

    def __hash__(self) -> int:
        return super().__hash__() ^ hash(self.__subtype)

    def __ne__(self, other: Any) -> bool:
        return not self == other

    def __repr__(self) -> str:
        return f"Binary({bytes.__repr__(self)}, {self.__subtype})"


_UUID = uuid.UUID
_vector_pack = _quern._vector_pack
_vector_unpack = _quern._vector_unpack
_vector_header = _quern._vector_header
