"""Options that control how documents are encoded and decoded, and the type registry."""

from __future__ import annotations

import abc
import datetime
import enum
import re
import uuid
from collections.abc import Callable, Iterable, Mapping, MutableMapping
from typing import TYPE_CHECKING, Any, ClassVar, Generic, NamedTuple, overload

from bson.binary import ALL_UUID_REPRESENTATIONS, UuidRepresentation

if TYPE_CHECKING:
    from typing_extensions import Self, TypedDict, TypeVar, Unpack

    from bson.son import SON

    # The class of the documents decoded with the options; a bare `CodecOptions` means the
    # default options' dict. Covariant, as the options never take a document in: options for
    # SON documents serve where options for dicts or for any Mapping are asked for.
    _DocumentType_co = TypeVar(
        "_DocumentType_co", bound=Mapping[str, Any], default=dict[str, Any], covariant=True
    )
    # The document class with_options changes to.
    _NewDocumentType = TypeVar("_NewDocumentType", bound=Mapping[str, Any], default=dict[str, Any])
else:
    from typing import TypeVar

    # Type checkers alone read the bound and the default (typing takes a default from 3.13).
    _DocumentType_co = TypeVar("_DocumentType_co", covariant=True)

__all__ = [
    "CodecOptions",
    "DEFAULT_CODEC_OPTIONS",
    "DatetimeConversion",
    "TypeCodec",
    "TypeDecoder",
    "TypeEncoder",
    "TypeRegistry",
]


class DatetimeConversion(enum.IntEnum):
    """What a BSON datetime decodes to."""

    DATETIME = 1
    """A datetime; a count outside datetime's range is an error."""
    DATETIME_CLAMP = 2
    """A datetime, clamped to the first or last representable millisecond."""
    DATETIME_MS = 3
    """Always a DatetimeMS with the raw millisecond count."""
    DATETIME_AUTO = 4
    """A datetime when representable, else a DatetimeMS."""


class TypeEncoder(abc.ABC):
    """Encodes values of one Python type (matched exactly) into values the codec can encode."""

    @property
    @abc.abstractmethod
    def python_type(self) -> Any:
        """The Python type this encoder handles."""

    @abc.abstractmethod
    def transform_python(self, value: Any) -> Any:
        """Turn a value of python_type into one the codec can encode."""


class TypeDecoder(abc.ABC):
    """Turns decoded values of one type (matched exactly) into values of the caller's choice."""

    @property
    @abc.abstractmethod
    def bson_type(self) -> Any:
        """The type of the decoded values this decoder handles."""

    @abc.abstractmethod
    def transform_bson(self, value: Any) -> Any:
        """Turn a decoded value of bson_type into the value to return."""


class TypeCodec(TypeEncoder, TypeDecoder):
    """Both an encoder and a decoder."""


# Values of these types never reach a custom encoder: the codec encodes them itself first.
_NATIVE_TYPES: tuple[type, ...] = (
    bool, int, float, str, bytes, type(None), dict, list, tuple, datetime.datetime, re.Pattern,
    uuid.UUID,
)

_Codec = TypeEncoder | TypeDecoder


class TypeRegistry:
    """Custom encoders and decoders, and a fallback encoder for values nothing else encodes.

    The codec reads `_encoder_map` (python type -> transform), `_decoder_map` (decoded type ->
    transform) and `_fallback_encoder` (a callable or None).
    """

    def __init__(
        self,
        type_codecs: Iterable[_Codec] | None = None,
        fallback_encoder: Callable[[Any], Any] | None = None,
    ) -> None:
        self.__type_codecs = list(type_codecs or [])
        self._fallback_encoder = fallback_encoder
        self._encoder_map: dict[Any, Callable[[Any], Any]] = {}
        self._decoder_map: dict[Any, Callable[[Any], Any]] = {}

        if fallback_encoder is not None and not callable(fallback_encoder):
            raise TypeError("fallback_encoder must be callable")

        for codec in self.__type_codecs:
            is_valid = False
            if isinstance(codec, TypeEncoder):
                self._validate_python_type(codec.python_type)
                self._encoder_map[codec.python_type] = codec.transform_python
                is_valid = True
            if isinstance(codec, TypeDecoder):
                self._decoder_map[codec.bson_type] = codec.transform_bson
                is_valid = True
            if not is_valid:
                raise TypeError(
                    f"Expected an instance of TypeEncoder, TypeDecoder or TypeCodec, got {codec!r}"
                )

    @staticmethod
    def _validate_python_type(python_type: Any) -> None:
        if not isinstance(python_type, type):
            raise TypeError(f"python_type must be a type, not {python_type!r}")
        if issubclass(python_type, _NATIVE_TYPES) or hasattr(python_type, "_type_marker"):
            raise TypeError(
                f"Custom encoder for {python_type!r} would never be used: the codec encodes "
                "that type itself"
            )

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}(type_codecs={self.__type_codecs!r}, "
            f"fallback_encoder={self._fallback_encoder!r})"
        )

    def __eq__(self, other: Any) -> bool:
        if not isinstance(other, type(self)):
            return NotImplemented
        return (
            self._decoder_map == other._decoder_map
            and self._encoder_map == other._encoder_map
            and self._fallback_encoder == other._fallback_encoder
        )

    __hash__ = None  # type: ignore[assignment]


if TYPE_CHECKING:

    class _BaseCodecOptions(tuple[Any, ...], Generic[_DocumentType_co]):
        """The named tuple below as type checkers see it, generic in its document class.

        A NamedTuple class with a Generic base runs from 3.11 only. Nor would it serve mypy:
        options made from an untyped document class (overload results that differ) would lose
        their tuple type there, and no parameter typed CodecOptions would take them.
        """

        _fields: ClassVar[tuple[str, ...]]
        _field_defaults: ClassVar[dict[str, Any]]

        @property
        def document_class(self) -> type[_DocumentType_co]: ...
        @property
        def tz_aware(self) -> bool: ...
        @property
        def uuid_representation(self) -> int: ...
        @property
        def unicode_decode_error_handler(self) -> str: ...
        @property
        def tzinfo(self) -> datetime.tzinfo | None: ...
        @property
        def type_registry(self) -> TypeRegistry: ...
        @property
        def datetime_conversion(self) -> DatetimeConversion: ...
        @classmethod
        def _make(cls, iterable: Iterable[Any]) -> Self: ...
        def _asdict(self) -> dict[str, Any]: ...
        def _replace(self, **kwargs: Any) -> Self: ...

    class _OtherOptions(TypedDict, total=False):
        """The options with_options takes besides document_class."""

        tz_aware: bool
        uuid_representation: int | None
        unicode_decode_error_handler: str
        tzinfo: datetime.tzinfo | None
        type_registry: TypeRegistry | None
        datetime_conversion: DatetimeConversion | int | None

else:

    class _BaseCodecOptions(NamedTuple):
        document_class: Any
        tz_aware: bool
        uuid_representation: int
        unicode_decode_error_handler: str
        tzinfo: datetime.tzinfo | None
        type_registry: TypeRegistry
        datetime_conversion: DatetimeConversion


def _is_raw_document_class(document_class: Any) -> bool:
    return getattr(document_class, "_type_marker", None) == 101


class CodecOptions(_BaseCodecOptions[_DocumentType_co]):
    """How documents are encoded and decoded, generic in the class of the decoded documents.

    - document_class: the mapping class decoded documents are made of (default dict).
    - tz_aware: decoded datetimes carry a time zone (UTC, or tzinfo when given).
    - uuid_representation: how UUIDs are stored as binary (a UuidRepresentation value).
    - unicode_decode_error_handler: the error handler for decoding BSON strings.
    - tzinfo: the zone aware decoded datetimes are converted to.
    - type_registry: custom encoders, decoders and a fallback encoder.
    - datetime_conversion: what a BSON datetime decodes to (a DatetimeConversion).

    `CodecOptions()` is a `CodecOptions[dict[str, Any]]`, `CodecOptions(document_class=SON)` a
    `CodecOptions[SON[str, Any]]`, `CodecOptions(document_class=RawBSONDocument)` a
    `CodecOptions[RawBSONDocument]`; `bson.decode` returns documents of that type.
    """

    # A bare SON would be SON[Any, Any]; its documents have str keys.
    @overload
    def __new__(
        cls,
        document_class: type[SON[Any, Any]],
        tz_aware: bool = ...,
        uuid_representation: int | None = ...,
        unicode_decode_error_handler: str = ...,
        tzinfo: datetime.tzinfo | None = ...,
        type_registry: TypeRegistry | None = ...,
        datetime_conversion: DatetimeConversion | int | None = ...,
    ) -> CodecOptions[SON[str, Any]]: ...
    @overload
    def __new__(
        cls,
        document_class: type[_DocumentType_co] | None = ...,
        tz_aware: bool = ...,
        uuid_representation: int | None = ...,
        unicode_decode_error_handler: str = ...,
        tzinfo: datetime.tzinfo | None = ...,
        type_registry: TypeRegistry | None = ...,
        datetime_conversion: DatetimeConversion | int | None = ...,
    ) -> CodecOptions[_DocumentType_co]: ...
    def __new__(
        cls,
        document_class: Any = None,
        tz_aware: bool = False,
        uuid_representation: int | None = UuidRepresentation.UNSPECIFIED,
        unicode_decode_error_handler: str = "strict",
        tzinfo: datetime.tzinfo | None = None,
        type_registry: TypeRegistry | None = None,
        datetime_conversion: DatetimeConversion | int | None = DatetimeConversion.DATETIME,
    ) -> CodecOptions[Any]:
        doc_class = dict if document_class is None else document_class
        if not (
            _is_raw_document_class(doc_class)
            or (isinstance(doc_class, type) and issubclass(doc_class, MutableMapping))
        ):
            raise TypeError(
                "document_class must be dict, bson.son.SON, bson.raw_bson.RawBSONDocument, or "
                "a subclass of collections.abc.MutableMapping"
            )
        if not isinstance(tz_aware, bool):
            raise TypeError(f"tz_aware must be True or False, was: tz_aware={tz_aware!r}")
        if uuid_representation is None:
            uuid_representation = UuidRepresentation.UNSPECIFIED
        if uuid_representation not in ALL_UUID_REPRESENTATIONS or isinstance(
            uuid_representation, bool
        ):
            raise ValueError(
                "uuid_representation must be a value from bson.binary.UuidRepresentation"
            )
        if not isinstance(unicode_decode_error_handler, str):
            raise ValueError("unicode_decode_error_handler must be a string")
        if "\0" in unicode_decode_error_handler:
            raise ValueError("unicode_decode_error_handler must not contain a NUL character")
        if tzinfo is not None:
            if not isinstance(tzinfo, datetime.tzinfo):
                raise TypeError(f"tzinfo must be an instance of datetime.tzinfo, not {tzinfo!r}")
            if not tz_aware:
                raise ValueError("cannot specify tzinfo without also setting tz_aware=True")
        if type_registry is None:
            type_registry = TypeRegistry()
        if not isinstance(type_registry, TypeRegistry):
            raise TypeError("type_registry must be an instance of TypeRegistry")
        if datetime_conversion is None:
            datetime_conversion = DatetimeConversion.DATETIME
        try:
            conversion = DatetimeConversion(datetime_conversion)
        except ValueError:
            raise ValueError(
                "datetime_conversion must be a value from bson.codec_options.DatetimeConversion"
            ) from None
        return tuple.__new__(
            cls,
            (
                doc_class,
                tz_aware,
                int(uuid_representation),
                unicode_decode_error_handler,
                tzinfo,
                type_registry,
                conversion,
            ),
        )

    def _options_dict(self) -> dict[str, Any]:
        return dict(self._asdict())

    def __repr__(self) -> str:
        fields = ", ".join(f"{k}={v!r}" for k, v in self._options_dict().items())
        return f"{type(self).__name__}({fields})"

    @overload
    def with_options(
        self, *, document_class: type[SON[Any, Any]], **kwargs: Unpack[_OtherOptions]
    ) -> CodecOptions[SON[str, Any]]: ...
    @overload
    def with_options(
        self, *, document_class: type[_NewDocumentType] | None, **kwargs: Unpack[_OtherOptions]
    ) -> CodecOptions[_NewDocumentType]: ...
    @overload
    def with_options(self, **kwargs: Unpack[_OtherOptions]) -> CodecOptions[_DocumentType_co]: ...
    def with_options(self, **kwargs: Any) -> CodecOptions[Any]:
        """A copy with the given options replaced."""
        options = self._options_dict()
        unknown = set(kwargs) - set(options)
        if unknown:
            raise TypeError(f"unknown codec options: {', '.join(sorted(unknown))}")
        options.update(kwargs)
        return CodecOptions(**options)


DEFAULT_CODEC_OPTIONS: CodecOptions[dict[str, Any]] = CodecOptions()


def _parse_codec_options(options: Mapping[str, Any]) -> CodecOptions[Any]:
    """CodecOptions from a mapping of option names (others are ignored)."""
    kwargs = {k: options[k] for k in CodecOptions._fields if k in options}
    return CodecOptions(**kwargs)
