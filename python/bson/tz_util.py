"""Time zones: the UTC zone and fixed offsets from UTC."""

from __future__ import annotations

import datetime
from typing import Any

__all__ = ["FixedOffset", "utc"]


class FixedOffset(datetime.tzinfo):
    """A zone at a fixed offset from UTC, given as a timedelta or as minutes east of UTC."""

    def __init__(self, offset: datetime.timedelta | float, name: str) -> None:
        if isinstance(offset, datetime.timedelta):
            self.__offset = offset
        else:
            self.__offset = datetime.timedelta(minutes=offset)
        if not -datetime.timedelta(hours=24) < self.__offset < datetime.timedelta(hours=24):
            raise ValueError("offset must be strictly between -24 and 24 hours")
        self.__name = name

    def __getinitargs__(self) -> tuple[datetime.timedelta, str]:
        return self.__offset, self.__name

    def __reduce__(self) -> tuple[Any, ...]:
        return FixedOffset, (self.__offset, self.__name)

    def __repr__(self) -> str:
        return f"{self.__class__.__name__}({self.__offset!r}, {self.__name!r})"

    def __eq__(self, other: object) -> bool:
        if isinstance(other, FixedOffset):
            return (self.__offset, self.__name) == (other.__offset, other.__name)
        return NotImplemented

    def __hash__(self) -> int:
        return hash((self.__offset, self.__name))

    def utcoffset(self, dt: datetime.datetime | None) -> datetime.timedelta:
        return self.__offset

    def tzname(self, dt: datetime.datetime | None) -> str:
        return self.__name

    def dst(self, dt: datetime.datetime | None) -> datetime.timedelta:
        return datetime.timedelta(0)


utc: datetime.timezone = datetime.timezone.utc
"""The UTC zone that aware decoded datetimes carry."""
