"""BSON datetimes as raw millisecond counts, for instants Python's datetime cannot hold."""

from __future__ import annotations

import datetime
from typing import TYPE_CHECKING, Any

from bson.tz_util import utc

if TYPE_CHECKING:
    from bson.codec_options import CodecOptions

__all__ = ["DatetimeMS"]

# The first and last millisecond that datetime.datetime holds, as counts since the Unix epoch
# and as aware UTC datetimes.
_MIN_UTC = datetime.datetime.min.replace(tzinfo=utc)
_MAX_UTC = datetime.datetime.max.replace(microsecond=999000, tzinfo=utc)
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=utc)
_NAIVE_EPOCH = datetime.datetime(1970, 1, 1)
_ONE_MS = datetime.timedelta(milliseconds=1)
_MIN_UTC_MS = (_MIN_UTC - _EPOCH) // datetime.timedelta(milliseconds=1)
_MAX_UTC_MS = (_MAX_UTC - _EPOCH) // datetime.timedelta(milliseconds=1)

_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1


def _millis(value: datetime.datetime) -> int:
    # The offset comes off the timedelta, not the datetime: moved to UTC, a time near year 1
    # or 9999 can leave the years a datetime holds, but not those of a BSON datetime.
    since = value.replace(tzinfo=None) - _NAIVE_EPOCH
    offset = value.utcoffset()
    if offset is not None:
        since -= offset
    return since // _ONE_MS


class DatetimeMS:
    """A BSON datetime kept as signed 64-bit milliseconds since the Unix epoch."""

    __slots__ = ("_value",)
    _type_marker = 9

    def __init__(self, value: int | datetime.datetime) -> None:
        if isinstance(value, int) and not isinstance(value, bool):
            if not _INT64_MIN <= value <= _INT64_MAX:
                raise OverflowError("DatetimeMS must be within the signed 64-bit range")
            self._value = int(value)
        elif isinstance(value, datetime.datetime):
            self._value = _millis(value)
        else:
            raise TypeError(f"{type(value)} is not a valid type for DatetimeMS")

    def __hash__(self) -> int:
        return hash(self._value)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._value})"

    def __lt__(self, other: DatetimeMS | int) -> bool:
        return self._value < int(other)

    def __le__(self, other: DatetimeMS | int) -> bool:
        return self._value <= int(other)

    def __eq__(self, other: Any) -> bool:
        if isinstance(other, DatetimeMS):
            return self._value == other._value
        return False

    def __ne__(self, other: Any) -> bool:
        return not self == other

    def __gt__(self, other: DatetimeMS | int) -> bool:
        return self._value > int(other)

    def __ge__(self, other: DatetimeMS | int) -> bool:
        return self._value >= int(other)

    def __int__(self) -> int:
        return self._value

    def __getstate__(self) -> int:
        return self._value

    def __setstate__(self, state: int) -> None:
        self._value = state

    def as_datetime(self, codec_options: CodecOptions[Any] | None = None) -> datetime.datetime:
        """This instant as a datetime under the options' tz_aware and tzinfo.

        Raises OverflowError when the instant lies outside what datetime can hold.
        """
        if not _MIN_UTC_MS <= self._value <= _MAX_UTC_MS:
            raise OverflowError(
                f"{self!r} is outside the range of datetime.datetime; "
                "use DatetimeConversion.DATETIME_MS or DATETIME_AUTO to keep it as DatetimeMS"
            )
        value = _EPOCH + datetime.timedelta(milliseconds=self._value)
        if codec_options is None or not codec_options.tz_aware:
            return value.replace(tzinfo=None)
        if codec_options.tzinfo is not None:
            return value.astimezone(codec_options.tzinfo)
        return value
