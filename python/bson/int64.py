"""A 64-bit integer that always encodes as a BSON int64."""

from __future__ import annotations

from typing import Any

__all__ = ["Int64"]


class Int64(int):
    """An int that is written as BSON int64 (type 0x12) even when it would fit in 32 bits."""

    __slots__ = ()
    _type_marker = 18

    def __getstate__(self) -> Any:
        return {}

    def __setstate__(self, state: Any) -> None:
        pass

    def __repr__(self) -> str:
        return f"Int64({int(self)})"
