"""The BSON timestamp: seconds since the epoch and an ordinal within the second."""

from __future__ import annotations

import calendar
import datetime
from typing import Any

from bson.tz_util import utc

__all__ = ["Timestamp"]

_UINT32_MAX = 0xFFFFFFFF


class Timestamp:
    """A (time, inc) pair: `time` in seconds since the Unix epoch and `inc` an ordinal, each
    an unsigned 32-bit integer. Timestamps order by time, then inc."""

    __slots__ = ("__time", "__inc")
    _type_marker = 17

    def __init__(self, time: datetime.datetime | int, inc: int) -> None:
        if isinstance(time, datetime.datetime):
            offset = time.utcoffset()
            if offset is not None:
                time = time - offset
            time = int(calendar.timegm(time.timetuple()))
        if not isinstance(time, int) or isinstance(time, bool):
            raise TypeError("time must be an instance of int")
        if not isinstance(inc, int) or isinstance(inc, bool):
            raise TypeError("inc must be an instance of int")
        if not 0 <= time <= _UINT32_MAX:
            raise ValueError("time must be contained in [0, 2**32)")
        if not 0 <= inc <= _UINT32_MAX:
            raise ValueError("inc must be contained in [0, 2**32)")
        self.__time = int(time)
        self.__inc = int(inc)

    @property
    def time(self) -> int:
        """Seconds since the Unix epoch."""
        return self.__time

    @property
    def inc(self) -> int:
        """The ordinal within the second."""
        return self.__inc

    def __getstate__(self) -> tuple[int, int]:
        return self.__time, self.__inc

    def __setstate__(self, state: tuple[int, int]) -> None:
        self.__time, self.__inc = state

    def _key(self) -> tuple[int, int]:
        return self.__time, self.__inc

    def __eq__(self, other: Any) -> bool:
        if isinstance(other, Timestamp):
            return self._key() == other._key()
        return NotImplemented

    def __hash__(self) -> int:
        return hash(self._key())

    def __ne__(self, other: Any) -> bool:
        return not self == other

    def __lt__(self, other: Any) -> bool:
        if isinstance(other, Timestamp):
            return self._key() < other._key()
        return NotImplemented

    def __le__(self, other: Any) -> bool:
        if isinstance(other, Timestamp):
            return self._key() <= other._key()
        return NotImplemented

    def __gt__(self, other: Any) -> bool:
        if isinstance(other, Timestamp):
            return self._key() > other._key()
        return NotImplemented

    def __ge__(self, other: Any) -> bool:
        if isinstance(other, Timestamp):
            return self._key() >= other._key()
        return NotImplemented

    def __repr__(self) -> str:
        return f"Timestamp({self.__time}, {self.__inc})"

    def as_datetime(self) -> datetime.datetime:
        """The time as an aware UTC datetime."""
        return datetime.datetime.fromtimestamp(self.__time, utc)
