"""Arrow to BSON: one document per row."""

from typing import NoReturn


def write(*args: object, **kwargs: object) -> NoReturn:
    raise NotImplementedError("bson.arrow writing is not built yet")
