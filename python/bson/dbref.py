"""A reference to a document in another collection (and, optionally, another database)."""

from __future__ import annotations

from collections.abc import Mapping
from copy import deepcopy
from typing import Any

from bson.son import SON

__all__ = ["DBRef"]


class DBRef:
    """A reference: `collection`, `id`, optional `database`, and extra fields.

    Encodes as the document {"$ref": collection, "$id": id, "$db": database, **extra}.
    """

    __slots__ = ("__collection", "__id", "__database", "__kwargs")
    _type_marker = 100

    def __init__(
        self,
        collection: str,
        id: Any,
        database: str | None = None,
        _extra: Mapping[str, Any] | None = None,
        **kwargs: Any,
    ) -> None:
        if not isinstance(collection, str):
            raise TypeError(f"collection must be an instance of str, not {type(collection)}")
        if database is not None and not isinstance(database, str):
            raise TypeError(f"database must be an instance of str, not {type(database)}")
        self.__collection = collection
        self.__id = id
        self.__database = database
        extra: dict[str, Any] = dict(_extra) if _extra else {}
        extra.update(kwargs)
        # The document is written with the extra fields after the reference's own: one of the
        # same name would silently replace the collection, the id or the database.
        own = ("$ref", "$id") if database is None else ("$ref", "$id", "$db")
        for name in own:
            if name in extra:
                raise ValueError(
                    f"an extra field may not be named {name!r}: it would replace the "
                    "reference's own; pass the collection, id and database as arguments"
                )
        self.__kwargs = extra

    @property
    def collection(self) -> str:
        return self.__collection

    @property
    def id(self) -> Any:
        return self.__id

    @property
    def database(self) -> str | None:
        return self.__database

    def __getattr__(self, key: str) -> Any:
        if key.startswith("_DBRef__"):
            # A slot not yet filled (while unpickling): no extra field can stand in for it.
            raise AttributeError(key)
        try:
            return self.__kwargs[key]
        except KeyError:
            raise AttributeError(key) from None

    def __getstate__(self) -> tuple[str, Any, str | None, dict[str, Any]]:
        return self.__collection, self.__id, self.__database, self.__kwargs

    def __setstate__(self, state: tuple[str, Any, str | None, dict[str, Any]]) -> None:
        self.__collection, self.__id, self.__database, self.__kwargs = state

    def as_doc(self) -> SON[str, Any]:
        """The reference as a document: $ref, $id, then $db if set, then the extra fields."""
        doc: SON[str, Any] = SON([("$ref", self.collection), ("$id", self.id)])
        if self.database is not None:
            doc["$db"] = self.database
        doc.update(self.__kwargs)
        return doc

    def __repr__(self) -> str:
        extra = "".join(f", {k}={v!r}" for k, v in self.__kwargs.items())
        if self.database is None:
            return f"DBRef({self.collection!r}, {self.id!r}{extra})"
        return f"DBRef({self.collection!r}, {self.id!r}, {self.database!r}{extra})"

    def __eq__(self, other: Any) -> bool:
        if isinstance(other, DBRef):
            us = (self.__database, self.__collection, self.__id, self.__kwargs)
            them = (other.__database, other.__collection, other.__id, other.__kwargs)
            return us == them
        return NotImplemented

    def __ne__(self, other: Any) -> bool:
        return not self == other

    def __hash__(self) -> int:
        return hash(
            (self.__collection, self.__id, self.__database, tuple(sorted(self.__kwargs.items())))
        )

    def __deepcopy__(self, memo: Any) -> DBRef:
        return DBRef(
            deepcopy(self.__collection, memo),
            deepcopy(self.__id, memo),
            deepcopy(self.__database, memo),
            deepcopy(self.__kwargs, memo),
        )
