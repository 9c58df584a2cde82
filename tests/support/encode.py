"""Shared helpers of the encoder tests: raw codec-option tuples, a registry stand-in, hex framing.

Expected bytes are written by hand as hex; `frame` only adds the document length and terminator
around one hand-written element, so that a table row reads as the element it expects.
"""

import struct

import bson._quern as quern


def h(text):
    """Bytes from hex, spaces allowed."""
    return bytes.fromhex(text)


def frame(elements):
    """A document around already-encoded elements (bytes or hex)."""
    body = h(elements) if isinstance(elements, str) else elements
    return struct.pack("<i", len(body) + 5) + body + b"\x00"


class Registry:
    """The three attributes the module reads from a type registry."""

    def __init__(self, encoders=None, fallback=None):
        self._encoder_map = dict(encoders or {})
        self._decoder_map = {}
        self._fallback_encoder = fallback


def opts(uuid_rep=4, encoders=None, fallback=None, document_class=dict):
    """A raw codec-options tuple in the order the module parses it."""
    return (document_class, False, uuid_rep, "strict", None, Registry(encoders, fallback), 1)


def encode(document, check_keys=False, *, top_level=None, **options):
    """The module's encoding entry point with a raw options tuple."""
    args = (document, check_keys, opts(**options))
    if top_level is not None:
        args += (top_level,)
    return quern._dict_to_bson(*args)


def encode_value(value, **options):
    """The whole document {"v": value}."""
    return encode({"v": value}, **options)


class Marked:
    """A stand-in that carries a type marker and whatever attributes a test gives it."""

    def __init__(self, marker, **attributes):
        self._type_marker = marker
        self.__dict__.update(attributes)

    def __repr__(self):
        return f"Marked({self._type_marker})"
