"""Documents kept as their encoded bytes and decoded only when read."""

from __future__ import annotations

from collections.abc import Iterator, Mapping
from typing import Any

from bson.codec_options import DEFAULT_CODEC_OPTIONS, CodecOptions

__all__ = ["DEFAULT_RAW_BSON_OPTIONS", "RawBSONDocument"]


class RawBSONDocument(Mapping[str, Any]):
    """A read-only mapping over the bytes of one encoded document.

    The bytes are kept as given (`raw`) and decoded on first access; embedded documents stay
    RawBSONDocument instances. Encoding a RawBSONDocument writes its bytes unchanged.
    """

    __slots__ = ("__raw", "__inflated_doc", "__codec_options")
    _type_marker = 101

    def __init__(
        self, bson_bytes: bytes, codec_options: CodecOptions[RawBSONDocument] | None = None
    ) -> None:
        if codec_options is None:
            codec_options = DEFAULT_RAW_BSON_OPTIONS
        elif not isinstance(codec_options, CodecOptions):
            raise TypeError("codec_options must be an instance of CodecOptions")
        if not _is_raw_class(codec_options.document_class):
            raise TypeError(
                "RawBSONDocument cannot use CodecOptions with document class "
                f"{codec_options.document_class}"
            )
        if not isinstance(bson_bytes, bytes):
            raise TypeError(f"bson_bytes must be bytes, not {type(bson_bytes).__name__}")
        # Encoding copies the bytes unread, so a bad frame would only be found by its reader.
        _check_frame(bson_bytes)
        self.__raw = bson_bytes
        self.__inflated_doc: dict[str, Any] | None = None
        self.__codec_options = codec_options

    @property
    def raw(self) -> bytes:
        """The encoded bytes of this document."""
        return self.__raw

    def items(self) -> Any:
        return self.__inflated.items()

    @property
    def __inflated(self) -> dict[str, Any]:
        if self.__inflated_doc is None:
            self.__inflated_doc = _inflate(self.__raw, self.__codec_options)
        return self.__inflated_doc

    def __getitem__(self, item: str) -> Any:
        return self.__inflated[item]

    def __iter__(self) -> Iterator[str]:
        return iter(self.__inflated)

    def __len__(self) -> int:
        return len(self.__inflated)

    def __eq__(self, other: Any) -> bool:
        if isinstance(other, RawBSONDocument):
            return self.__raw == other.raw
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.__raw!r}, codec_options={self.__codec_options!r})"


def _is_raw_class(document_class: Any) -> bool:
    return getattr(document_class, "_type_marker", None) == 101


def _check_frame(raw: bytes) -> None:
    """InvalidBSON unless `raw` is framed as one document: its length, then a final NUL."""
    from bson.errors import InvalidBSON

    if type(raw) is not bytes:
        # The stored bytes themselves, whatever a subclass's length or item access would say.
        raw = bytes.__getitem__(raw, slice(None))
    if len(raw) < 5 or int.from_bytes(raw[:4], "little", signed=True) != len(raw):
        raise InvalidBSON("invalid object length")
    if raw[-1] != 0:
        raise InvalidBSON("bad eoo")


def _inflate(raw: bytes, codec_options: CodecOptions[Any]) -> dict[str, Any]:
    """The top-level elements of `raw` (framed as checked at construction) as a dict; embedded
    documents stay raw."""
    from bson import _quern
    from bson.errors import InvalidBSON

    doc: dict[str, Any] = {}
    position = 4
    end = bytes.__len__(raw) - 1  # the stored bytes, as the frame was checked
    while position < end:
        name, value, position = _quern._element_to_dict(raw, position, end, codec_options, False)
        doc[name] = value
    if position != end:
        raise InvalidBSON("bad object or element length")
    return doc


DEFAULT_RAW_BSON_OPTIONS: CodecOptions[RawBSONDocument] = DEFAULT_CODEC_OPTIONS.with_options(
    document_class=RawBSONDocument
)
