"""Exceptions raised by the bson package."""

from __future__ import annotations

__all__ = ["BSONError", "InvalidBSON", "InvalidDocument", "InvalidId", "InvalidStringData"]


class BSONError(Exception):
    """Base class for every error this package raises."""


class InvalidBSON(BSONError):
    """Raised when bytes being decoded are not valid BSON."""


class InvalidStringData(BSONError):
    """Raised when a string cannot be stored in BSON (too long, or not valid text)."""


class InvalidDocument(BSONError):
    """Raised when a value cannot be encoded as BSON."""


class InvalidId(BSONError):
    """Raised when an ObjectId is built from malformed input."""
