"""An ordered dict subclass for documents whose key order matters."""

from __future__ import annotations

from typing import Any, TypeVar

__all__ = ["SON"]

_K = TypeVar("_K")
_V = TypeVar("_V")


class SON(dict[_K, _V]):
    """A dict that keeps its insertion order (as every dict does) and says so in its repr."""

    def __repr__(self) -> str:
        return "SON(%r)" % list(self.items())

    def copy(self) -> SON[_K, _V]:
        return SON(self)

    def to_dict(self) -> dict[Any, Any]:
        """A plain dict copy, converting nested SON values (also inside lists) recursively."""

        def convert(value: Any) -> Any:
            if isinstance(value, list):
                return [convert(v) for v in value]
            if isinstance(value, dict):
                return {k: convert(v) for k, v in value.items()}
            return value

        return {k: convert(v) for k, v in self.items()}
