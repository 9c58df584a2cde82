"""A BSON regular expression, kept as pattern text and flags rather than compiled."""

from __future__ import annotations

import re
from typing import Any, Generic, TypeVar

__all__ = ["Regex"]

_T = TypeVar("_T", str, bytes)

# Option letters and the flag bits of the re module they stand for.
_LETTER_FLAGS = {"i": re.I, "l": re.L, "m": re.M, "s": re.S, "u": re.U, "x": re.X}


def str_flags_to_int(str_flags: str) -> int:
    flags = 0
    for letter in str_flags:
        try:
            flags |= _LETTER_FLAGS[letter]
        except KeyError:
            raise ValueError(f"unknown regular expression option {letter!r}") from None
    return flags


class Regex(Generic[_T]):
    """A regular expression as BSON stores it: `pattern` text and integer `flags`.

    BSON patterns may use syntax Python's re module does not accept, so nothing is compiled
    until try_compile() is called.
    """

    __slots__ = ("pattern", "flags")
    _type_marker = 11

    pattern: _T
    flags: int

    @classmethod
    def from_native(cls, regex: re.Pattern[_T]) -> Regex[_T]:
        """A Regex with the pattern and flags of a compiled pattern."""
        if not isinstance(regex, re.Pattern):
            raise TypeError(f"regex must be a compiled regular expression, not {type(regex)}")
        return Regex(regex.pattern, regex.flags)

    def __init__(self, pattern: _T, flags: str | int = 0) -> None:
        if not isinstance(pattern, (str, bytes)):
            raise TypeError(f"pattern must be a str or bytes, not {type(pattern)}")
        self.pattern = pattern
        if isinstance(flags, str):
            self.flags = str_flags_to_int(flags)
        elif isinstance(flags, int):
            self.flags = int(flags)
        else:
            raise TypeError(f"flags must be a str or int, not {type(flags)}")

    def __getstate__(self) -> tuple[_T, int]:
        return self.pattern, self.flags

    def __setstate__(self, state: tuple[_T, int]) -> None:
        self.pattern, self.flags = state

    def __eq__(self, other: Any) -> bool:
        if isinstance(other, Regex):
            return (self.pattern, self.flags) == (other.pattern, other.flags)
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def __ne__(self, other: Any) -> bool:
        return not self == other

    def __repr__(self) -> str:
        return f"Regex({self.pattern!r}, {self.flags!r})"

    def try_compile(self) -> re.Pattern[_T]:
        """Compile with Python's re module; raises re.error for syntax it does not accept."""
        return re.compile(self.pattern, self.flags)
