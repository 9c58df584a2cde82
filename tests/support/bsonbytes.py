"""Hand-built BSON bytes, raw codec-option tuples and a structural view of decoded values.

The decoder tests build their inputs here rather than through the encoder, so that a fault in
one direction cannot hide a fault in the other.
"""

import datetime
import struct

from bson.binary import Binary
from bson.code import Code
from bson.dbref import DBRef
from bson.decimal128 import Decimal128
from bson.regex import Regex


def h(text):
    """Bytes from hex, spaces allowed."""
    return bytes.fromhex(text)


def i32(n):
    return struct.pack("<i", n)


def u32(n):
    return struct.pack("<I", n)


def i64(n):
    return struct.pack("<q", n)


def cstring(text):
    return (text.encode() if isinstance(text, str) else text) + b"\x00"


def string(text):
    """A BSON string payload: length counting the 0x00, the bytes, the 0x00."""
    data = text.encode() if isinstance(text, str) else text
    return i32(len(data) + 1) + data + b"\x00"


def doc(*elements):
    """A document framing the given elements."""
    body = b"".join(elements)
    return i32(len(body) + 5) + body + b"\x00"


def el(type_code, name, payload=b""):
    """One element; payload as bytes or hex text."""
    if isinstance(payload, str):
        payload = h(payload)
    return bytes([type_code]) + cstring(name) + payload


def array(*items):
    """An array payload of (type, payload) items, keyed "0", "1", ..."""
    return doc(*(el(t, str(i), p) for i, (t, p) in enumerate(items)))


def code_with_scope(code, scope_doc):
    body = string(code) + scope_doc
    return i32(len(body) + 4) + body


class Registry:
    """The three attributes the module reads from a type registry."""

    def __init__(self, decoders=None):
        self._encoder_map = {}
        self._decoder_map = dict(decoders or {})
        self._fallback_encoder = None


def opts(
    document_class=dict,
    tz_aware=False,
    uuid_rep=0,
    handler="strict",
    tzinfo=None,
    decoders=None,
    datetime_conversion=1,
):
    """A raw codec-options tuple in the order the module parses it."""
    return (
        document_class,
        tz_aware,
        uuid_rep,
        handler,
        tzinfo,
        Registry(decoders),
        datetime_conversion,
    )


def describe(value):
    """A comparable structure that tells apart every type and every field the decoder sets."""
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, Binary):
        return ("Binary", bytes(value), value.subtype)
    if isinstance(value, Code):
        return ("Code", str(value), describe(value.scope))
    if isinstance(value, Regex):
        return ("Regex", value.pattern, value.flags)
    if isinstance(value, Decimal128):
        return ("Decimal128", value.bid)
    if isinstance(value, DBRef):
        return ("DBRef", describe(dict(value.as_doc())))
    if isinstance(value, datetime.datetime):
        return ("datetime", type(value).__name__, value.replace(tzinfo=None), value.utcoffset())
    if isinstance(value, dict):
        return (type(value).__name__, [(type(k), k, describe(v)) for k, v in value.items()])
    if isinstance(value, list):
        return ("list", [describe(v) for v in value])
    return (type(value).__name__, value)


def plain_element(name, value):
    """The element of an exact str, int, float, bool or None, built by hand."""
    key = name.encode() + b"\x00"
    if value is None:
        return b"\x0a" + key
    if isinstance(value, bool):
        return b"\x08" + key + bytes([value])
    if isinstance(value, int):
        if -(2**31) <= value < 2**31:
            return b"\x10" + key + struct.pack("<i", value)
        return b"\x12" + key + struct.pack("<q", value)
    if isinstance(value, float):
        return b"\x01" + key + struct.pack("<d", value)
    data = value.encode()
    return b"\x02" + key + struct.pack("<i", len(data) + 1) + data + b"\x00"
