"""Binary data with a BSON subtype, and the byte orders of UUIDs stored as binary."""

from __future__ import annotations

import uuid
from typing import Any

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
