"""Extended JSON: BSON values as JSON text and back.

Two modes of the Extended JSON v2 format are written:

- canonical (`CANONICAL_JSON_OPTIONS`) keeps every BSON type: an int32 is
  ``{"$numberInt": "1"}``, a double ``{"$numberDouble": "1.5"}``, a datetime
  ``{"$date": {"$numberLong": "0"}}``;
- relaxed (`RELAXED_JSON_OPTIONS`, the default) writes numbers as plain JSON numbers and
  datetimes from the years 1970 to 9999 as ISO-8601 text, which people read more easily
  but which no longer tells an int32 from an int64 or a whole double.

`loads` reads both modes (and the older forms ``{"$binary": ..., "$type": ...}``,
``{"$regex": ..., "$options": ...}`` and ``{"$uuid": ...}``). It refuses malformed input:
a type wrapper with a missing, unexpected or duplicated key, a value of the wrong JSON type,
a number outside its range, and the JSON constants ``NaN`` and ``Infinity``, which are not
JSON. Every refusal is an `InvalidExtendedJSON` (a `ValueError`) that names the offending
key and where it sits. Nothing is silently coerced.

Values decode as the native decoder would decode the same BSON under the same codec
options, and encode as the encoder would write them: the codec options of the
`JSONOptions` (document class, UUID representation, datetime conversion and time zone,
type registry) apply here too.
"""

from __future__ import annotations

import base64
import binascii
import dataclasses
import datetime
import enum
import json
import math
import re
import struct
import uuid
from collections.abc import Callable, Mapping
from json.scanner import py_make_scanner  # type: ignore[attr-defined]  # not in the stubs
from typing import Any, Final, NoReturn, TypeVar

import bson
from bson.binary import Binary
from bson.code import Code
from bson.codec_options import DEFAULT_CODEC_OPTIONS, CodecOptions, TypeRegistry
from bson.datetime_ms import DatetimeMS
from bson.dbref import DBRef
from bson.decimal128 import Decimal128
from bson.errors import InvalidDocument, InvalidStringData
from bson.int64 import Int64
from bson.max_key import MaxKey
from bson.min_key import MinKey
from bson.objectid import ObjectId
from bson.regex import Regex
from bson.timestamp import Timestamp

__all__ = [
    "CANONICAL_JSON_OPTIONS",
    "DEFAULT_JSON_OPTIONS",
    "RELAXED_JSON_OPTIONS",
    "InvalidExtendedJSON",
    "JSONMode",
    "JSONOptions",
    "dumps",
    "loads",
]


class JSONMode(enum.IntEnum):
    """Which of the two Extended JSON modes `dumps` writes."""

    RELAXED = 0
    """Plain JSON numbers and ISO-8601 datetimes where they fit; easier to read."""
    CANONICAL = 1
    """Every value in its type wrapper; keeps the BSON type of every number."""


@dataclasses.dataclass(frozen=True, slots=True)
class JSONOptions:
    """How `dumps` writes and `loads` reads Extended JSON.

    `json_mode` chooses the output mode; `loads` reads both modes whatever it is.
    `codec_options` governs the Python side as it does for `bson.decode` and
    `bson.encode`: the document class that `loads` builds, the UUID representation of
    ``$binary`` subtypes 3 and 4 and of `uuid.UUID` values, how ``$date`` values become
    Python objects, and the type registry's custom encoders and decoders.
    """

    json_mode: JSONMode = JSONMode.RELAXED
    codec_options: CodecOptions[Any] = DEFAULT_CODEC_OPTIONS

    def __post_init__(self) -> None:
        if not isinstance(self.json_mode, JSONMode):
            raise TypeError(f"json_mode must be a JSONMode, not {self.json_mode!r}")
        if not isinstance(self.codec_options, CodecOptions):
            raise TypeError(f"codec_options must be a CodecOptions, not {self.codec_options!r}")

    def with_options(self, **changes: Any) -> JSONOptions:
        """A copy with the given fields replaced."""
        return dataclasses.replace(self, **changes)


RELAXED_JSON_OPTIONS: Final = JSONOptions(JSONMode.RELAXED)
CANONICAL_JSON_OPTIONS: Final = JSONOptions(JSONMode.CANONICAL)
DEFAULT_JSON_OPTIONS: Final = RELAXED_JSON_OPTIONS


class InvalidExtendedJSON(ValueError):
    """Malformed Extended JSON.

    `key` is the offending key (a type wrapper such as ``"$numberInt"``, one of its inner
    keys, or a duplicated key) and `path` the keys and array indexes that lead to the object
    holding it, outermost first.
    """

    def __init__(self, key: str, path: tuple[str | int, ...], detail: str) -> None:
        self.key = key
        self.path = path
        self.detail = detail
        where = f"at {_format_path(path)}: " if path else ""
        super().__init__(f"{where}{json.dumps(key)} {detail}")


def _format_path(path: tuple[str | int, ...]) -> str:
    text = ""
    for step in path:
        if isinstance(step, int):
            text += f"[{step}]"
        else:
            text += f".{step}" if text else step
    return text


# ---------------------------------------------------------------------------------------------
# Shared tables

_INT32_MIN: Final = -(2**31)
_INT32_MAX: Final = 2**31 - 1
_INT64_MIN: Final = -(2**63)
_INT64_MAX: Final = 2**63 - 1
_UINT32_MAX: Final = 2**32 - 1

# Regular-expression option letters and the `re` flag bits they stand for, in the order
# in which BSON writes them.
_REGEX_LETTERS: Final = (
    ("i", re.IGNORECASE.value),
    ("l", re.LOCALE.value),
    ("m", re.MULTILINE.value),
    ("s", re.DOTALL.value),
    ("u", re.UNICODE.value),
    ("x", re.VERBOSE.value),
)
_REGEX_FLAGS: Final = dict(_REGEX_LETTERS)

_EPOCH: Final = datetime.datetime(1970, 1, 1)
_ONE_MS: Final = datetime.timedelta(milliseconds=1)
# Relaxed mode writes a datetime as text only from 1970-01-01 to the end of 9999.
_ISO_MIN_MS: Final = 0
_ISO_MAX_MS: Final = (datetime.datetime(9999, 12, 31, 23, 59, 59, 999000) - _EPOCH) // _ONE_MS

_RAW_DOCUMENT_MARKER: Final = 101

_T = TypeVar("_T")


# ---------------------------------------------------------------------------------------------
# dumps


def dumps(
    obj: Any,
    json_options: JSONOptions = DEFAULT_JSON_OPTIONS,
    *,
    indent: int | str | None = None,
    sort_keys: bool = False,
    ensure_ascii: bool = True,
) -> str:
    """Extended JSON text of `obj`: a document, a list or a single BSON value.

    `indent`, `sort_keys` and `ensure_ascii` are those of `json.dumps`. Values that BSON
    cannot hold are refused as the encoder refuses them: `InvalidDocument` for an unknown
    type or a non-string key, `OverflowError` for an integer beyond 64 bits.
    """
    tree = _Encoder(json_options).value(obj)
    # The tree holds only JSON types and finite floats, so allow_nan=False is a backstop.
    return json.dumps(
        tree, indent=indent, sort_keys=sort_keys, ensure_ascii=ensure_ascii, allow_nan=False
    )


def _int_text(value: int) -> str:
    # Near the interpreter's limit on the digits it converts (640 at the least), str() fails.
    if value.bit_length() > 2000:
        return f"an integer of {value.bit_length()} bits"
    return str(int(value))


def _double_text(value: float) -> str:
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "Infinity" if value > 0 else "-Infinity"
    return float.__repr__(value)


def _binary_json(data: bytes, subtype: int) -> dict[str, Any]:
    return {
        "$binary": {"base64": base64.b64encode(data).decode("ascii"), "subType": f"{subtype:02x}"}
    }


def _millis_of(value: datetime.datetime) -> int:
    # As the encoder: a naive datetime is UTC, an aware one is moved to UTC, and the
    # sub-millisecond digits are dropped (rounding down). The offset is taken off the
    # timedelta, not the datetime: moved to UTC, a time near year 1 or 9999 can leave the
    # years a datetime holds, but not those of a BSON datetime.
    since = value.replace(tzinfo=None) - _EPOCH
    offset = value.utcoffset()
    if offset is not None:
        since -= offset
    return since // _ONE_MS


def _regex_options(flags: int) -> str:
    return "".join(letter for letter, bit in _REGEX_LETTERS if flags & bit)


class _Encoder:
    """One `dumps` call: Python values to a tree of JSON types."""

    __slots__ = ("canonical", "uuid_representation", "encoder_map", "fallback")

    def __init__(self, options: JSONOptions) -> None:
        if not isinstance(options, JSONOptions):
            raise TypeError(f"json_options must be a JSONOptions, not {options!r}")
        codec = options.codec_options
        self.canonical = options.json_mode == JSONMode.CANONICAL
        self.uuid_representation: int = codec.uuid_representation
        registry = codec.type_registry
        self.encoder_map: dict[type, Callable[[Any], Any]] = registry._encoder_map
        self.fallback: Callable[[Any], Any] | None = registry._fallback_encoder

    def value(self, value: Any) -> Any:
        write = _WRITERS.get(type(value))
        if write is not None:
            return write(self, value)
        return self.other(value, in_custom=False, in_fallback=False)

    def other(self, value: Any, *, in_custom: bool, in_fallback: bool) -> Any:
        # Instances of subclasses, in the encoder's order: the package's classes first, as
        # several of them derive from int, str or bytes.
        for cls, write in _SUBCLASS_WRITERS:
            if isinstance(value, cls):
                if cls is int and isinstance(value, int) and not _INT64_MIN <= value <= _INT64_MAX:
                    break  # left to the custom and fallback encoders, as in the encoder
                return write(self, value)
        if not in_custom and self.encoder_map:
            custom = self.encoder_map.get(type(value))
            if custom is not None:
                return self.replaced(custom(value), in_custom=True, in_fallback=False)
        if not in_fallback and self.fallback is not None:
            return self.replaced(self.fallback(value), in_custom=False, in_fallback=True)
        if isinstance(value, int):
            raise OverflowError(f"BSON integers are 64-bit; {_int_text(value)} is out of range")
        raise InvalidDocument(f"cannot encode object: {value!r}, of type: {type(value)!r}")

    def replaced(self, value: Any, *, in_custom: bool, in_fallback: bool) -> Any:
        # A replacement value is written as any other, but never handed back to the
        # encoder that produced it.
        write = _WRITERS.get(type(value))
        if write is not None and type(value) is not int:
            return write(self, value)
        return self.other(value, in_custom=in_custom, in_fallback=in_fallback)

    # Writers, one per kind of value.

    def identity(self, value: Any) -> Any:
        return value

    def string(self, value: str) -> str:
        return str.__str__(value)

    def boolean(self, value: bool) -> bool:
        return bool(value)

    def integer(self, value: int) -> Any:
        if _INT32_MIN <= value <= _INT32_MAX:
            return {"$numberInt": str(int(value))} if self.canonical else int(value)
        if _INT64_MIN <= value <= _INT64_MAX:
            return {"$numberLong": str(int(value))} if self.canonical else int(value)
        return self.other(value, in_custom=False, in_fallback=False)

    def int64(self, value: Int64) -> Any:
        if not _INT64_MIN <= value <= _INT64_MAX:
            raise OverflowError(f"BSON integers are 64-bit; {_int_text(value)} is out of range")
        return {"$numberLong": str(int(value))} if self.canonical else int(value)

    def double(self, value: float) -> Any:
        if self.canonical or not math.isfinite(value):
            return {"$numberDouble": _double_text(value)}
        return float(value)

    def document(self, value: Mapping[Any, Any]) -> dict[str, Any]:
        out: dict[str, Any] = {}
        for key in value:
            if not isinstance(key, str):
                raise InvalidDocument(f"documents must have only string keys, key was {key!r}")
            out[str.__str__(key)] = self.value(value[key])
        return out

    def array(self, value: list[Any] | tuple[Any, ...]) -> list[Any]:
        return [self.value(item) for item in value]

    def binary(self, value: Binary) -> dict[str, Any]:
        return _binary_json(bytes(value), value.subtype)

    def raw_bytes(self, value: bytes) -> dict[str, Any]:
        return _binary_json(bytes(value), 0)

    def uuid(self, value: uuid.UUID) -> Any:
        # The representation decides the subtype and byte order; an unspecified one is
        # refused by `from_uuid` with the advice to set it.
        return self.value(Binary.from_uuid(value, self.uuid_representation))

    def code(self, value: Code) -> dict[str, Any]:
        text = str.__str__(value)
        if value.scope is None:
            return {"$code": text}
        return {"$code": text, "$scope": self.document(value.scope)}

    def object_id(self, value: ObjectId) -> dict[str, Any]:
        return {"$oid": value.binary.hex()}

    def decimal128(self, value: Decimal128) -> dict[str, Any]:
        text = str(value)
        if "NaN" in text:
            # JSON keeps no NaN's sign, signalling bit or payload: every NaN is written as NaN.
            text = "NaN"
        return {"$numberDecimal": text}

    def timestamp(self, value: Timestamp) -> dict[str, Any]:
        return {"$timestamp": {"t": value.time, "i": value.inc}}

    def regex(self, value: Regex[Any] | re.Pattern[Any]) -> dict[str, Any]:
        pattern = value.pattern
        if isinstance(pattern, bytes):
            try:
                pattern = pattern.decode("utf-8")
            except UnicodeDecodeError:
                raise InvalidStringData("regex patterns must be valid UTF-8") from None
        return {"$regularExpression": {"pattern": pattern, "options": _regex_options(value.flags)}}

    def date(self, value: datetime.datetime) -> dict[str, Any]:
        return self.millis(_millis_of(value))

    def datetime_ms(self, value: DatetimeMS) -> dict[str, Any]:
        millis = int(value)
        if not _INT64_MIN <= millis <= _INT64_MAX:
            raise OverflowError(f"BSON datetimes are 64-bit; {millis} is out of range")
        return self.millis(millis)

    def millis(self, millis: int) -> dict[str, Any]:
        if self.canonical or not _ISO_MIN_MS <= millis <= _ISO_MAX_MS:
            return {"$date": {"$numberLong": str(millis)}}
        moment = _EPOCH + datetime.timedelta(milliseconds=millis)
        fraction = f".{moment.microsecond // 1000:03d}" if moment.microsecond else ""
        return {"$date": f"{moment:%Y-%m-%dT%H:%M:%S}{fraction}Z"}

    def dbref(self, value: DBRef) -> Any:
        return self.document(value.as_doc())

    def min_key(self, value: MinKey) -> dict[str, int]:
        return {"$minKey": 1}

    def max_key(self, value: MaxKey) -> dict[str, int]:
        return {"$maxKey": 1}


_Writer = Callable[[_Encoder, Any], Any]

# Exact types first (one dict lookup for the common values), then the same writers by
# instance test for subclasses.
_WRITERS: Final[dict[type, _Writer]] = {
    str: _Encoder.string,
    bool: _Encoder.boolean,
    int: _Encoder.integer,
    float: _Encoder.double,
    type(None): _Encoder.identity,
    dict: _Encoder.document,
    list: _Encoder.array,
    tuple: _Encoder.array,
    bytes: _Encoder.raw_bytes,
    Binary: _Encoder.binary,
    Code: _Encoder.code,
    ObjectId: _Encoder.object_id,
    Int64: _Encoder.int64,
    Decimal128: _Encoder.decimal128,
    Timestamp: _Encoder.timestamp,
    Regex: _Encoder.regex,
    re.Pattern: _Encoder.regex,
    datetime.datetime: _Encoder.date,
    DatetimeMS: _Encoder.datetime_ms,
    DBRef: _Encoder.dbref,
    MinKey: _Encoder.min_key,
    MaxKey: _Encoder.max_key,
    uuid.UUID: _Encoder.uuid,
}

_SUBCLASS_WRITERS: Final[tuple[tuple[type, _Writer], ...]] = (
    (Binary, _Encoder.binary),
    (ObjectId, _Encoder.object_id),
    (DatetimeMS, _Encoder.datetime_ms),
    (Regex, _Encoder.regex),
    (Code, _Encoder.code),
    (Timestamp, _Encoder.timestamp),
    (Int64, _Encoder.int64),
    (Decimal128, _Encoder.decimal128),
    (DBRef, _Encoder.dbref),
    (MaxKey, _Encoder.max_key),
    (MinKey, _Encoder.min_key),
    (bool, _Encoder.boolean),
    (int, _Encoder.integer),
    (float, _Encoder.double),
    (dict, _Encoder.document),
    (list, _Encoder.array),
    (tuple, _Encoder.array),
    (bytes, _Encoder.raw_bytes),
    (str, _Encoder.string),
    (datetime.datetime, _Encoder.date),
    (re.Pattern, _Encoder.regex),
    (Mapping, _Encoder.document),
    (uuid.UUID, _Encoder.uuid),
)


# ---------------------------------------------------------------------------------------------
# loads


def loads(text: str | bytes | bytearray, json_options: JSONOptions = DEFAULT_JSON_OPTIONS) -> Any:
    """The Python value of Extended JSON text in either mode.

    Objects become instances of the codec options' document class, type wrappers become
    the package's classes, and objects with ``$ref`` and ``$id`` inside a document become
    `DBRef` values, as the decoder builds them. Raises `InvalidExtendedJSON` for malformed
    Extended JSON and `json.JSONDecodeError` (also a `ValueError`) for text that is not JSON.
    """
    reader = _Decoder(json_options)
    if isinstance(text, (bytes, bytearray)):
        text = text.decode(json.detect_encoding(text), "surrogatepass")  # as json.loads does
    deep = isinstance(text, str) and _may_nest_deeper(text, _NATIVE_SCAN_DEPTH)
    tree = json.loads(
        text,
        cls=_PythonScanning if deep else None,
        object_pairs_hook=_Object,
        parse_float=_parse_float,
        parse_int=_parse_int,
        parse_constant=_refuse_constant,
    )
    try:
        return reader.top(tree)
    except _Fault as fault:
        raise InvalidExtendedJSON(fault.key, tuple(reversed(fault.path)), fault.detail) from None


# json's native scanner goes one native call deeper for every level of arrays and objects, with
# only the interpreter's native recursion budget (about 10,000 levels) to stop it: more than a
# small thread stack holds. Text that may nest deeper than this is read by json's pure-Python
# scanner instead, whose nesting the interpreter's recursion limit bounds.
_NATIVE_SCAN_DEPTH: Final = 200
_NOT_SYNTAX: Final = bytes(range(256)).translate(None, b'"[]{}')
_STRING_SPANS: Final = re.compile(rb'"[^"]*"')


def _may_nest_deeper(text: str, depth: int) -> bool:
    """False only if the arrays and objects of `text` nest at most `depth` deep (for text that
    is not JSON, as far as a scanner reads before it stops)."""
    if text.count("[") + text.count("{") <= depth:
        return False
    # Brackets outside strings only. Once escaped backslashes and then escaped quotes are out,
    # the quotes left open and close strings in turn; UTF-8 keeps every other character clear
    # of these bytes. Two adjacent quotes enclose no bracket: they go first, cheaply.
    if "\\" in text:
        text = text.replace("\\\\", "").replace('\\"', "")
    plain = text.encode("utf-8", "surrogatepass")
    syntax = plain.translate(None, _NOT_SYNTAX).replace(b'""', b"")
    brackets = _STRING_SPANS.sub(b"", syntax) if b'"' in syntax else syntax
    # Every round takes off the innermost pairs: one level, or two ("{[]}").
    for _ in range(depth // 2):
        if not brackets:
            return False
        brackets = brackets.replace(b"[]", b"").replace(b"{}", b"")
    return bool(brackets)


class _PythonScanning(json.JSONDecoder):
    """json's decoder with its pure-Python scanner."""

    def __init__(self, **options: Any) -> None:
        super().__init__(**options)
        self.scan_once = py_make_scanner(self)


class _Object(list[tuple[str, Any]]):
    """The pairs of one JSON object in their order, before conversion.

    Objects are converted from the outside in, so that a type wrapper sees its inner
    objects as written, not as already converted values.
    """

    __slots__ = ()


class _HugeFloat(str):
    """The text of a JSON number too large for a double."""

    __slots__ = ()


def _parse_float(text: str) -> float | _HugeFloat:
    value = float(text)
    if math.isinf(value):
        return _HugeFloat(text)
    return value


class _HugeInt(str):
    """The text of a JSON integer of 20 digits or more: beyond 64 bits, and perhaps beyond the
    digits the interpreter will convert."""

    __slots__ = ()


def _parse_int(text: str) -> int | _HugeInt:
    # JSON integers have no leading zeros, so the length alone tells.
    if len(text) > 20 or (len(text) == 20 and text[0] != "-"):
        return _HugeInt(text)
    return int(text)


def _refuse_constant(name: str) -> NoReturn:
    raise InvalidExtendedJSON(
        name, (), f'is not JSON; a special double is written {{"$numberDouble": "{name}"}}'
    )


class _Fault(Exception):
    """A refusal on its way out; the keys of the enclosing objects are added as it goes."""

    def __init__(self, key: str, detail: str) -> None:
        self.key = key
        self.detail = detail
        self.path: list[str | int] = []


def _describe(node: Any) -> str:
    if type(node) is _Object:
        return "an object"
    if type(node) is list:
        return "an array"
    if type(node) is _HugeFloat or type(node) is _HugeInt:
        return _clip(str.__str__(node))
    return _clip(json.dumps(node))


def _clip(text: str) -> str:
    return text if len(text) <= 60 else text[:57] + "..."


_INTEGER_TEXT: Final = re.compile(r"-?[0-9]+")
_DOUBLE_TEXT: Final = re.compile(r"-?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
_DOUBLE_SPECIALS: Final = {"Infinity": math.inf, "-Infinity": -math.inf, "NaN": math.nan}
_DECIMAL_TEXT: Final = re.compile(
    r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|infinity|s?nan)",
    re.IGNORECASE,
)
_HEX_OID: Final = re.compile(r"[0-9a-fA-F]{24}")
_HEX_SUBTYPE: Final = re.compile(r"[0-9a-fA-F]{1,2}")
_UUID_TEXT: Final = re.compile(r"[0-9a-fA-F]{8}(?:-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}")
_ISO_DATE: Final = re.compile(
    r"(?P<date>[0-9]{4}-[0-9]{2}-[0-9]{2})[Tt](?P<h>[0-9]{2}):(?P<m>[0-9]{2}):(?P<s>[0-9]{2})"
    r"(?:\.(?P<frac>[0-9]+))?(?:(?P<z>[Zz])|(?P<sign>[+-])(?P<oh>[0-9]{2}):?(?P<om>[0-9]{2}))"
)
_BASE64: Final = re.compile(r"[A-Za-z0-9+/]*={0,2}")


def _inside(step: str, convert: Callable[..., _T], *args: Any) -> _T:
    """`convert(*args)`, with `step` added to the path of a refusal from within."""
    try:
        return convert(*args)
    except _Fault as fault:
        fault.path.append(step)
        raise


class _Decoder:
    """One `loads` call: a parsed JSON tree to Python values."""

    __slots__ = (
        "codec_options",
        "document_class",
        "plain_document",
        "raw_document",
        "uuid_representation",
        "decoder_map",
        "date_options",
    )

    def __init__(self, options: JSONOptions) -> None:
        if not isinstance(options, JSONOptions):
            raise TypeError(f"json_options must be a JSONOptions, not {options!r}")
        codec = options.codec_options
        self.codec_options = codec
        document_class = codec.document_class
        # A raw document class holds encoded bytes: documents are built as dicts and the
        # outermost one is encoded at the end.
        self.raw_document = getattr(document_class, "_type_marker", None) == _RAW_DOCUMENT_MARKER
        self.document_class: Any = dict if self.raw_document else document_class
        self.plain_document = self.document_class is dict
        self.uuid_representation: int = codec.uuid_representation
        self.decoder_map: dict[type, Callable[[Any], Any]] = codec.type_registry._decoder_map
        # Datetimes are built by the decoder itself, so that the datetime conversion, the
        # time zone and the range rules are exactly those of decoded BSON; the registry is
        # left out there and applied once, here.
        self.date_options = (
            codec.with_options(type_registry=TypeRegistry()) if self.decoder_map else codec
        )

    def top(self, node: Any) -> Any:
        # As with decoded BSON, the outermost document is never a DBRef nor handed to a
        # custom decoder.
        if type(node) is _Object:
            lead = self.wrapper_key(node)
            if lead is None:
                value = self.document(node)
                if self.raw_document:
                    raw_class = self.codec_options.document_class
                    return raw_class(
                        bson.encode(value, codec_options=self.codec_options), self.codec_options
                    )
                return value
        return self.value(node, decode=False)

    def value(self, node: Any, *, decode: bool = True) -> Any:
        kind = type(node)
        if kind is _Object:
            value = self.object(node)
        elif kind is list:
            value = self.array(node)
        elif kind is int:
            value = self.integer(node)
        elif kind is _HugeFloat:
            raise _Fault(str.__str__(node), "is beyond the range of a double")
        elif kind is _HugeInt:
            raise _Fault(str.__str__(node), "is beyond the 64-bit range of BSON integers")
        else:
            value = node  # str, float, bool, None
        if decode and self.decoder_map:
            custom = self.decoder_map.get(type(value))
            if custom is not None:
                return custom(value)
        return value

    def integer(self, value: int) -> int:
        if _INT32_MIN <= value <= _INT32_MAX:
            return value
        if _INT64_MIN <= value <= _INT64_MAX:
            return Int64(value)
        raise _Fault(str(value), "is beyond the 64-bit range of BSON integers")

    def array(self, node: list[Any]) -> list[Any]:
        out = []
        for index, item in enumerate(node):
            try:
                out.append(self.value(item))
            except _Fault as fault:
                fault.path.append(index)
                raise
        return out

    def object(self, node: _Object) -> Any:
        lead = self.wrapper_key(node)
        if lead is not None:
            return _HANDLERS[lead](self, lead, self.fields(node))
        document = self.document(node)
        if "$ref" in document and "$id" in document:
            return self.dbref(document)
        return document

    def wrapper_key(self, node: _Object) -> str | None:
        for key, _ in node:
            if key in _WRAPPERS:
                return key
        if len(node) == 2:
            legacy = self.fields(node)
            if isinstance(legacy.get("$regex"), str) and isinstance(legacy.get("$options"), str):
                return "$regex"
        return None

    def fields(self, node: _Object) -> dict[str, Any]:
        fields = dict(node)
        if len(fields) != len(node):
            seen: set[str] = set()
            for key, _ in node:
                if key in seen:
                    raise _Fault(key, "is a duplicate key")
                seen.add(key)
        return fields

    def document(self, node: _Object) -> Any:
        fields = self.fields(node)
        # A dict is filled in place; any other class is built empty and filled item by item,
        # as the decoder builds it.
        document: Any = fields if self.plain_document else self.document_class()
        for key, item in fields.items():
            if "\x00" in key:
                raise _Fault(key, "holds a NUL character, which a BSON key cannot")
            try:
                document[key] = self.value(item)
            except _Fault as fault:
                fault.path.append(key)
                raise
        return document

    def dbref(self, document: Any) -> Any:
        # As the decoder: a DBRef only when the collection and database names are text,
        # otherwise the document as it stands.
        ref = document["$ref"]
        database = document["$db"] if "$db" in document else None
        if not isinstance(ref, str) or not (database is None or isinstance(database, str)):
            return document
        ref_id = document["$id"]
        del document["$ref"]
        del document["$id"]
        if "$db" in document:
            del document["$db"]
        return DBRef(ref, ref_id, database, document)

    # Type wrappers. `lead` is the wrapper's key; `fields` the object's keys and values.

    @staticmethod
    def only(lead: str, fields: dict[str, Any], *allowed: str) -> None:
        for key in fields:
            if key != lead and key not in allowed:
                raise _Fault(key, f"is not expected beside {json.dumps(lead)}")

    @staticmethod
    def text(lead: str, node: Any, what: str) -> str:
        if type(node) is not str:
            raise _Fault(lead, f"must be {what}, not {_describe(node)}")
        return node

    @staticmethod
    def matching(lead: str, node: Any, pattern: re.Pattern[str], what: str) -> str:
        """A string that `pattern` matches whole; `what` describes it in the refusal."""
        if type(node) is not str or not pattern.fullmatch(node):
            raise _Fault(lead, f"must be {what}, not {_describe(node)}")
        return node

    def inner(self, lead: str, node: Any, *keys: str) -> dict[str, Any]:
        """The fields of an inner object that must have exactly these keys."""
        if type(node) is not _Object:
            wanted = ", ".join(json.dumps(k) for k in keys)
            raise _Fault(lead, f"must be an object with the keys {wanted}, not {_describe(node)}")
        fields = self.fields(node)
        for key in fields:
            if key not in keys:
                raise _Fault(key, f"is not expected inside {json.dumps(lead)}")
        for key in keys:
            if key not in fields:
                raise _Fault(lead, f"lacks the key {json.dumps(key)}")
        return fields

    def w_oid(self, lead: str, fields: dict[str, Any]) -> ObjectId:
        self.only(lead, fields)
        return ObjectId(
            self.matching(lead, fields[lead], _HEX_OID, "a string of 24 hexadecimal digits")
        )

    def w_symbol(self, lead: str, fields: dict[str, Any]) -> str:
        # The decoder reads a symbol as a str; so does this.
        self.only(lead, fields)
        return self.text(lead, fields[lead], "a string")

    def integer_text(self, lead: str, node: Any, low: int, high: int, what: str) -> int:
        text = self.matching(lead, node, _INTEGER_TEXT, f"a string holding {what}")
        # Leading zeros are allowed here, so only the significant digits tell: past 19 the
        # value is out of range, and int() might refuse the text.
        digits = text.lstrip("-").lstrip("0") or "0"
        value = int(digits) if len(digits) <= 19 else None
        if value is not None and text[0] == "-":
            value = -value
        if value is None or not low <= value <= high:
            raise _Fault(lead, f"must be a string holding {what}; {_clip(text)} is out of range")
        return value

    def w_number_int(self, lead: str, fields: dict[str, Any]) -> int:
        self.only(lead, fields)
        return self.integer_text(lead, fields[lead], _INT32_MIN, _INT32_MAX, "a 32-bit integer")

    def w_number_long(self, lead: str, fields: dict[str, Any]) -> Int64:
        self.only(lead, fields)
        return Int64(
            self.integer_text(lead, fields[lead], _INT64_MIN, _INT64_MAX, "a 64-bit integer")
        )

    def w_number_double(self, lead: str, fields: dict[str, Any]) -> float:
        self.only(lead, fields)
        what = 'a string holding a decimal number, "Infinity", "-Infinity" or "NaN"'
        node = fields[lead]
        special = _DOUBLE_SPECIALS.get(node) if type(node) is str else None
        if special is not None:
            return special
        text = self.matching(lead, node, _DOUBLE_TEXT, what)
        value = float(text)
        if math.isinf(value):
            raise _Fault(lead, f"holds {text}, which is beyond the range of a double")
        return value

    def w_number_decimal(self, lead: str, fields: dict[str, Any]) -> Decimal128:
        self.only(lead, fields)
        text = self.matching(lead, fields[lead], _DECIMAL_TEXT, "a string holding a decimal number")
        try:
            return Decimal128(text)
        except (ValueError, ArithmeticError) as error:
            raise _Fault(lead, f"holds {text}, which is not a decimal128 value: {error}") from None

    def binary_value(self, lead: str, data: bytes, subtype: int) -> Any:
        # The same values the decoder builds for a binary element.
        if subtype == 0:
            return data
        value = Binary(data, subtype)
        if subtype in (3, 4):
            if len(data) != 16:
                raise _Fault(lead, f"of UUID subtype {subtype} must hold 16 bytes, not {len(data)}")
            rep = self.uuid_representation
            if rep == 0 or (subtype == 4 and rep != 4) or (subtype == 3 and rep == 4):
                return value
            return value.as_uuid(rep)
        return value

    def base64(self, key: str, node: Any) -> bytes:
        what = "a padded base64 string"
        text = self.matching(key, node, _BASE64, what)
        try:
            data = base64.b64decode(text, validate=True)
        except binascii.Error:
            data = None
        # Only the one text that encodes these bytes: no stray bits in the last character.
        if data is None or base64.b64encode(data).decode("ascii") != text:
            raise _Fault(key, f"must be {what}, not {_describe(text)}")
        return data

    def subtype(self, key: str, node: Any) -> int:
        what = "a string of one or two hexadecimal digits"
        return int(self.matching(key, node, _HEX_SUBTYPE, what), 16)

    def w_binary(self, lead: str, fields: dict[str, Any]) -> Any:
        payload = fields[lead]
        if type(payload) is str:
            # The older form: {"$binary": "<base64>", "$type": "<hex>"}.
            if "$type" not in fields:
                raise _Fault(lead, 'in the older string form needs "$type" beside it')
            self.only(lead, fields, "$type")
            data = self.base64(lead, payload)
            return self.binary_value(lead, data, self.subtype("$type", fields["$type"]))
        self.only(lead, fields)
        inner = self.inner(lead, payload, "base64", "subType")
        data = self.base64("base64", inner["base64"])
        return self.binary_value(lead, data, self.subtype("subType", inner["subType"]))

    def w_uuid(self, lead: str, fields: dict[str, Any]) -> Any:
        self.only(lead, fields)
        what = "a string of a UUID in its 8-4-4-4-12 hexadecimal form"
        text = self.matching(lead, fields[lead], _UUID_TEXT, what)
        return self.binary_value(lead, uuid.UUID(text).bytes, 4)

    def w_code(self, lead: str, fields: dict[str, Any]) -> Code:
        if lead == "$scope":
            if "$code" not in fields:
                raise _Fault(lead, 'needs "$code" beside it')
            lead = "$code"
        self.only(lead, fields, "$scope")
        text = self.text(lead, fields[lead], "a string")
        if "$scope" not in fields:
            return Code(text)
        scope_node = fields["$scope"]
        if type(scope_node) is not _Object:
            raise _Fault("$scope", f"must be an object, not {_describe(scope_node)}")
        # The scope is a document as it stands: never a DBRef, never a custom decoder's.
        return Code(text, _inside("$scope", self.document, scope_node))

    def w_timestamp(self, lead: str, fields: dict[str, Any]) -> Timestamp:
        self.only(lead, fields)
        inner = self.inner(lead, fields[lead], "t", "i")
        parts = []
        for key in ("t", "i"):
            part = inner[key]
            if type(part) is not int or not 0 <= part <= _UINT32_MAX:
                raise _Fault(
                    key, f"must be an integer from 0 to {_UINT32_MAX}, not {_describe(part)}"
                )
            parts.append(part)
        return Timestamp(parts[0], parts[1])

    def regex_flags(self, key: str, node: Any) -> int:
        text = self.text(key, node, "a string of option letters")
        flags = 0
        for letter in text:
            bit = _REGEX_FLAGS.get(letter)
            if bit is None:
                raise _Fault(key, f"holds {letter!r}, which is none of the options 'ilmsux'")
            flags |= bit
        return flags

    def pattern(self, key: str, node: Any) -> str:
        pattern = self.text(key, node, "a string")
        if "\x00" in pattern:
            raise _Fault(key, "holds a NUL character, which a BSON regular expression cannot")
        return pattern

    def w_regular_expression(self, lead: str, fields: dict[str, Any]) -> Regex[str]:
        self.only(lead, fields)
        inner = self.inner(lead, fields[lead], "pattern", "options")
        pattern = self.pattern("pattern", inner["pattern"])
        return Regex(pattern, self.regex_flags("options", inner["options"]))

    def w_regex(self, lead: str, fields: dict[str, Any]) -> Regex[str]:
        # The older form: {"$regex": "<pattern>", "$options": "<letters>"}.
        pattern = self.pattern("$regex", fields["$regex"])
        return Regex(pattern, self.regex_flags("$options", fields["$options"]))

    def w_db_pointer(self, lead: str, fields: dict[str, Any]) -> DBRef:
        # The decoder reads a DBPointer as a DBRef to the collection; so does this.
        self.only(lead, fields)
        inner = self.inner(lead, fields[lead], "$ref", "$id")
        collection = self.text("$ref", inner["$ref"], "a string")
        id_node = inner["$id"]
        if type(id_node) is not _Object or self.wrapper_key(id_node) != "$oid":
            raise _Fault("$id", f'must be an {{"$oid": ...}} object, not {_describe(id_node)}')
        return DBRef(collection, _inside("$id", self.w_oid, "$oid", self.fields(id_node)))

    def w_date(self, lead: str, fields: dict[str, Any]) -> Any:
        self.only(lead, fields)
        node = fields[lead]
        if type(node) is str:
            millis = self.iso_millis(lead, node)
        elif type(node) is _Object:
            inner = self.inner(lead, node, "$numberLong")
            millis = _inside(
                lead,
                self.integer_text,
                "$numberLong",
                inner["$numberLong"],
                _INT64_MIN,
                _INT64_MAX,
                "a 64-bit integer",
            )
        else:
            raise _Fault(
                lead,
                f'must be an ISO-8601 string or a {{"$numberLong": ...}} object, '
                f"not {_describe(node)}",
            )
        return self.datetime_value(lead, millis)

    def iso_millis(self, lead: str, text: str) -> int:
        match = _ISO_DATE.fullmatch(text)
        if match is None:
            raise _Fault(
                lead, f"must be an ISO-8601 date and time with a zone, not {_describe(text)}"
            )
        try:
            day = datetime.date.fromisoformat(match["date"])
            clock = datetime.time(int(match["h"]), int(match["m"]), int(match["s"]))
        except ValueError as error:
            raise _Fault(
                lead, f"holds {text}, which is not a valid date and time: {error}"
            ) from None
        fraction = match["frac"] or ""
        if fraction[3:].strip("0"):
            raise _Fault(lead, f"holds {text}, which is finer than the milliseconds BSON keeps")
        millis = (datetime.datetime.combine(day, clock) - _EPOCH) // _ONE_MS
        millis += int((fraction + "00")[:3])
        if match["sign"]:
            hours, minutes = int(match["oh"]), int(match["om"])
            if hours > 23 or minutes > 59:
                raise _Fault(lead, f"holds {text}, whose zone offset is invalid")
            offset = (hours * 60 + minutes) * 60_000
            millis += -offset if match["sign"] == "+" else offset
        return millis

    def datetime_value(self, lead: str, millis: int) -> Any:
        # A one-element document decoded by the decoder: int32 length 16, type 0x09, key
        # "d", the int64 count, terminator.
        data = struct.pack("<iB2sqB", 16, 0x09, b"d\x00", millis, 0)
        try:
            return bson.decode(data, codec_options=self.date_options)["d"]
        except Exception as error:
            raise _Fault(lead, f"holds {millis} ms, which cannot be decoded: {error}") from None

    def w_min_key(self, lead: str, fields: dict[str, Any]) -> MinKey:
        self.only(lead, fields)
        self.one(lead, fields[lead])
        return MinKey()

    def w_max_key(self, lead: str, fields: dict[str, Any]) -> MaxKey:
        self.only(lead, fields)
        self.one(lead, fields[lead])
        return MaxKey()

    @staticmethod
    def one(lead: str, node: Any) -> None:
        if type(node) is not int or node != 1:
            raise _Fault(lead, f"must be 1, not {_describe(node)}")

    def w_undefined(self, lead: str, fields: dict[str, Any]) -> None:
        # The decoder reads undefined as None; so does this.
        self.only(lead, fields)
        if fields[lead] is not True:
            raise _Fault(lead, f"must be true, not {_describe(fields[lead])}")
        return None


_WRAPPERS: Final[dict[str, Callable[[_Decoder, str, dict[str, Any]], Any]]] = {
    "$oid": _Decoder.w_oid,
    "$symbol": _Decoder.w_symbol,
    "$numberInt": _Decoder.w_number_int,
    "$numberLong": _Decoder.w_number_long,
    "$numberDouble": _Decoder.w_number_double,
    "$numberDecimal": _Decoder.w_number_decimal,
    "$binary": _Decoder.w_binary,
    "$uuid": _Decoder.w_uuid,
    "$code": _Decoder.w_code,
    "$scope": _Decoder.w_code,
    "$timestamp": _Decoder.w_timestamp,
    "$regularExpression": _Decoder.w_regular_expression,
    "$dbPointer": _Decoder.w_db_pointer,
    "$date": _Decoder.w_date,
    "$minKey": _Decoder.w_min_key,
    "$maxKey": _Decoder.w_max_key,
    "$undefined": _Decoder.w_undefined,
}
# Recognised only as exactly {"$regex": <str>, "$options": <str>}: alone, "$regex" is a
# query operator inside an ordinary document.
_HANDLERS: Final = {**_WRAPPERS, "$regex": _Decoder.w_regex}
