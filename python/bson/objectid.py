"""12-byte object identifiers: creation time, a per-process random value and a counter."""

from __future__ import annotations

import binascii
import datetime
import os
import struct
import threading
import time
from random import SystemRandom
from typing import Any

from bson.errors import InvalidId
from bson.tz_util import utc

__all__ = ["ObjectId"]

_MAX_COUNTER = 0xFFFFFF
_HEX_DIGITS = frozenset("0123456789abcdefABCDEF")
_EPOCH = datetime.datetime(1970, 1, 1)
_ONE_SECOND = datetime.timedelta(seconds=1)


def _raise_invalid_id(oid: str) -> None:
    raise InvalidId(
        f"{oid!r} is not a valid ObjectId, it must be a 12-byte input or a 24-character hex string"
    )


class ObjectId:
    """A BSON ObjectId: 4 bytes of seconds since the epoch (big-endian), 5 bytes of a random
    value drawn once per process, and a 3-byte counter that starts at a random value."""

    _pid = os.getpid()
    _inc = SystemRandom().randint(0, _MAX_COUNTER)
    _inc_lock = threading.Lock()
    __random = os.urandom(5)

    __slots__ = ("__id",)
    _type_marker = 7

    def __init__(self, oid: str | bytes | ObjectId | None = None) -> None:
        if oid is None:
            self.__generate()
        elif isinstance(oid, bytes) and len(oid) == 12:
            self.__id = oid
        else:
            self.__validate(oid)

    @classmethod
    def from_datetime(cls, generation_time: datetime.datetime) -> ObjectId:
        """An ObjectId whose time part is `generation_time` and whose other bytes are zero.

        Useful only for range queries on the time part; naive datetimes are taken as UTC.
        """
        since = generation_time.replace(tzinfo=None) - _EPOCH
        offset = generation_time.utcoffset()
        if offset is not None:
            since -= offset
        seconds = since // _ONE_SECOND
        if not 0 <= seconds <= 0xFFFFFFFF:
            raise ValueError(
                "an ObjectId holds a time from 1970-01-01 to 2106-02-07 06:28:15 UTC, not "
                f"{generation_time.isoformat()}{'' if offset is not None else ' UTC'}"
            )
        return cls(struct.pack(">I", int(seconds)) + b"\x00" * 8)

    @classmethod
    def is_valid(cls, oid: Any) -> bool:
        """True when `oid` is an ObjectId, 12 bytes or 24 hex digits."""
        if not oid:
            return False
        try:
            ObjectId(oid)
        except (InvalidId, TypeError):
            return False
        return True

    @classmethod
    def _random(cls) -> bytes:
        # A forked child must not share its parent's random value.
        pid = os.getpid()
        if pid != ObjectId._pid:
            ObjectId._pid = pid
            ObjectId.__random = os.urandom(5)
        return ObjectId.__random

    def __generate(self) -> None:
        with ObjectId._inc_lock:
            inc = ObjectId._inc
            ObjectId._inc = (inc + 1) % (_MAX_COUNTER + 1)
        self.__id = (
            struct.pack(">I", int(time.time()) & 0xFFFFFFFF)
            + ObjectId._random()
            + inc.to_bytes(3, "big")
        )

    def __validate(self, oid: Any) -> None:
        if isinstance(oid, ObjectId):
            self.__id = oid.binary
        elif isinstance(oid, str):
            # fromhex alone would skip whitespace inside the text.
            if len(oid) == 24 and _HEX_DIGITS.issuperset(oid):
                self.__id = bytes.fromhex(oid)
            else:
                _raise_invalid_id(oid)
        elif isinstance(oid, (bytes, bytearray, memoryview)):
            _raise_invalid_id(bytes(oid).hex() if len(oid) > 64 else repr(bytes(oid)))
        else:
            raise TypeError(
                f"id must be an instance of (bytes, str, ObjectId), not {type(oid).__name__}"
            )

    @property
    def binary(self) -> bytes:
        """The 12 bytes of this ObjectId."""
        return self.__id

    @property
    def generation_time(self) -> datetime.datetime:
        """When this ObjectId was made, to the second, as an aware UTC datetime."""
        seconds = struct.unpack(">I", self.__id[0:4])[0]
        return datetime.datetime.fromtimestamp(seconds, utc)

    def __getstate__(self) -> bytes:
        return self.__id

    def __setstate__(self, value: Any) -> None:
        if isinstance(value, dict):
            value = value["_ObjectId__id"]
        if isinstance(value, str):
            value = value.encode("latin-1")
        self.__id = value

    def __str__(self) -> str:
        return binascii.hexlify(self.__id).decode()

    def __repr__(self) -> str:
        return f"ObjectId('{self!s}')"

    def __eq__(self, other: Any) -> bool:
        if isinstance(other, ObjectId):
            return self.__id == other.binary
        return NotImplemented

    def __ne__(self, other: Any) -> bool:
        if isinstance(other, ObjectId):
            return self.__id != other.binary
        return NotImplemented

    def __lt__(self, other: Any) -> bool:
        if isinstance(other, ObjectId):
            return self.__id < other.binary
        return NotImplemented

    def __le__(self, other: Any) -> bool:
        if isinstance(other, ObjectId):
            return self.__id <= other.binary
        return NotImplemented

    def __gt__(self, other: Any) -> bool:
        if isinstance(other, ObjectId):
            return self.__id > other.binary
        return NotImplemented

    def __ge__(self, other: Any) -> bool:
        if isinstance(other, ObjectId):
            return self.__id >= other.binary
        return NotImplemented

    def __hash__(self) -> int:
        return hash(self.__id)
