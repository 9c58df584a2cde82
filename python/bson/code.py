"""JavaScript code, with an optional scope, as BSON stores it."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

__all__ = ["Code"]


class Code(str):
    """A str of code. With a scope (a mapping of names to values) it encodes as code with scope.

    Keyword arguments are merged into the scope.
    """

    _type_marker = 13
    __scope: Mapping[str, Any] | None

    def __new__(
        cls, code: str | bytes, scope: Mapping[str, Any] | None = None, **kwargs: Any
    ) -> Code:
        if isinstance(code, bytes):
            code = code.decode("utf-8")
        if not isinstance(code, str):
            raise TypeError("code must be an instance of str")
        self = str.__new__(cls, code)
        try:
            self.__scope = code.scope  # type: ignore[attr-defined]
        except AttributeError:
            self.__scope = None
        if scope is not None:
            if not isinstance(scope, Mapping):
                raise TypeError("scope must be None or a mapping")
            if self.__scope is not None:
                merged = dict(self.__scope)
                merged.update(scope)
                self.__scope = merged
            else:
                self.__scope = scope
        if kwargs:
            merged = dict(self.__scope or {})
            merged.update(kwargs)
            self.__scope = merged
        return self

    @property
    def scope(self) -> Mapping[str, Any] | None:
        """The scope, or None for plain code."""
        return self.__scope

    def __repr__(self) -> str:
        return f"Code({str.__repr__(self)}, {self.__scope!r})"

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Code):
            return (self.__scope, str(self)) == (other.__scope, str(other))
        return False

    __hash__ = str.__hash__

    def __ne__(self, other: object) -> bool:
        return not self == other

    def __getnewargs__(self) -> tuple[str, Mapping[str, Any] | None]:  # type: ignore[override]
        return str(self), self.__scope
