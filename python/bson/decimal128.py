"""The BSON decimal128 value: IEEE 754-2008 decimal128 in binary integer decimal (BID) encoding.

A `Decimal128` holds the 16 bytes that BSON stores (the low 64 bits of the interchange format
first, then the high 64 bits, each little-endian) and converts exactly to and from
`decimal.Decimal`. Nothing is ever rounded: a value that has no exact decimal128 representation
is refused with a `ValueError`.

Reading accepts every bit pattern. Encodings that the format calls non-canonical read the way
the format prescribes: a coefficient above 34 digits (including every coefficient of the second
combination-field form) reads as zero, and a NaN payload above 33 digits reads as no payload.
NaN payloads that fit are kept in both directions: `Decimal('NaN12')` survives a round trip.
"""

import decimal
import re
from typing import TypeVar

__all__ = ["Decimal128"]

_MAX_DIGITS = 34
_MAX_COEFFICIENT = 10**_MAX_DIGITS - 1
# A NaN's payload has one digit fewer than a finite coefficient.
_MAX_PAYLOAD = 10 ** (_MAX_DIGITS - 1) - 1
_EXPONENT_BIAS = 6176
_EXPONENT_MIN = -6176
_EXPONENT_MAX = 6111

_UINT64_MAX = 2**64 - 1
_SIGN = 1 << 63
# Bits of the high word: the combination field starts right below the sign.
_FORM2 = 0x6000_0000_0000_0000  # bits 62..61 both set: second combination-field form
_SPECIAL = 0x7800_0000_0000_0000  # bits 62..59 all set: infinity or NaN
_INFINITY = 0x7800_0000_0000_0000
_NAN = 0x7C00_0000_0000_0000
_SNAN = 0x7E00_0000_0000_0000
_FORM1_COEFFICIENT_HIGH = (1 << 49) - 1  # the coefficient's top 49 bits sit under the exponent
_NAN_PAYLOAD_HIGH = (1 << 46) - 1  # a NaN's payload is the 110-bit trailing field only
_EXPONENT_FIELD = 0x3FFF

# Text is read under this context, never the caller's: a context with InvalidOperation untrapped
# would turn malformed text into a quiet NaN. Its precision plays no part, since the constructor
# keeps every digit, and its flags are never read.
_STRICT = decimal.Context(traps=[decimal.InvalidOperation])

# The decimal text grammar of the format, narrower than what `decimal.Decimal` reads: no white
# space, no underscores, no NaN payloads, no sNaN, and ASCII only.
_TEXT = re.compile(
    r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|infinity|nan)",
    re.IGNORECASE | re.ASCII,
)


_D = TypeVar("_D", bound="Decimal128")  # a subclass of Decimal128, as from_bid is called on it

class Decimal128:
    """A decimal128 value, built from decimal text, a `decimal.Decimal`, a ``(high, low)`` pair
    of unsigned 64-bit words, or (with `from_bid`) the 16 bytes BSON stores.

    Equality and hashing go by the 16 bytes, as for any value object: ``Decimal128('NaN')``
    equals itself, and ``Decimal128('1.0')`` differs from ``Decimal128('1')``.
    """

    __slots__ = ("__bid",)

    _type_marker = 19

    __bid: bytes

    def __init__(self, value: str | decimal.Decimal | tuple[int, int]) -> None:
        if isinstance(value, str):
            self.__bid = _encode(_parse(value))
        elif isinstance(value, decimal.Decimal):
            self.__bid = _encode(value)
        elif isinstance(value, tuple):
            self.__bid = _from_words(value)
        else:
            raise TypeError(
                "Decimal128 takes a str, a decimal.Decimal or a (high, low) tuple of two "
                f"unsigned 64-bit ints, not {type(value).__name__}"
            )

    @classmethod
    def from_bid(cls: type[_D], value: bytes) -> _D:
        """Build a `Decimal128` from the 16 bytes of its BID encoding, low word first."""
        obj = cls.__new__(cls)
        obj.__bid = _check_bid(value)
        return obj

    @property
    def bid(self) -> bytes:
        """The 16 bytes of the BID encoding, as BSON stores them."""
        return self.__bid

    def to_decimal(self) -> decimal.Decimal:
        """The exact `decimal.Decimal` that these bytes encode."""
        return _decode(self.__bid)

    def __str__(self) -> str:
        return str(_decode(self.__bid))

    def __repr__(self) -> str:
        return f"Decimal128('{self}')"

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Decimal128):
            return self.__bid == other.__bid
        return NotImplemented

    def __hash__(self) -> int:
        return hash(self.__bid)

    def __getstate__(self) -> bytes:
        return self.__bid

    def __setstate__(self, state: bytes) -> None:
        self.__bid = _check_bid(state)


def _check_bid(value: object) -> bytes:
    if not isinstance(value, bytes):
        raise TypeError(f"the BID encoding must be bytes, not {type(value).__name__}")
    if len(value) != 16:
        raise ValueError(f"the BID encoding must be exactly 16 bytes, not {len(value)}")
    # A bytes subclass could carry mutable state; keep plain bytes.
    return bytes(value)


def _from_words(value: tuple[object, ...]) -> bytes:
    if len(value) != 2:
        raise ValueError(f"a (high, low) tuple must have 2 items, not {len(value)}")
    high = _word("high", value[0])
    low = _word("low", value[1])
    return low.to_bytes(8, "little") + high.to_bytes(8, "little")


def _word(name: str, word: object) -> int:
    if not isinstance(word, int) or isinstance(word, bool):
        raise TypeError(f"the {name} word must be an int, not {type(word).__name__}")
    if not 0 <= word <= _UINT64_MAX:
        raise ValueError(f"the {name} word must be an unsigned 64-bit int, not {word}")
    return word


def _parse(text: str) -> decimal.Decimal:
    if _TEXT.fullmatch(text) is not None:
        try:
            return decimal.Decimal(text, context=_STRICT)
        except decimal.InvalidOperation:
            pass
    raise ValueError(f"cannot read {text!r} as a decimal number")


def _refuse(value: decimal.Decimal, why: str) -> ValueError:
    return ValueError(f"{str(value)!r} cannot be represented exactly as a decimal128: {why}")


def _encode(value: decimal.Decimal) -> bytes:
    sign, digits, exponent = value.as_tuple()
    high = _SIGN if sign else 0
    low = 0
    if exponent == "F":
        high |= _INFINITY
    elif exponent == "n" or exponent == "N":
        high |= _NAN if exponent == "n" else _SNAN
        if digits:
            # The digits come without leading zeros, so their count bounds the payload.
            if len(digits) > _MAX_DIGITS - 1:
                raise _refuse(value, f"the NaN payload has more than {_MAX_DIGITS - 1} digits")
            payload = _number(digits)
            high |= payload >> 64
            low = payload & _UINT64_MAX
    else:
        assert isinstance(exponent, int)
        coefficient, exponent = _fit(value, digits, exponent)
        high |= ((exponent + _EXPONENT_BIAS) << 49) | (coefficient >> 64)
        low = coefficient & _UINT64_MAX
    return low.to_bytes(8, "little") + high.to_bytes(8, "little")


def _fit(value: decimal.Decimal, digits: tuple[int, ...], exponent: int) -> tuple[int, int]:
    """The coefficient and exponent that encode ``digits`` x 10**``exponent`` exactly, keeping
    the given exponent whenever the format allows it."""
    if digits == (0,):
        # Zero has every exponent; the nearest one in range keeps its value.
        return 0, min(max(exponent, _EXPONENT_MIN), _EXPONENT_MAX)
    count = len(digits)
    zeros = count - len(bytes(digits).rstrip(b"\0"))
    # Drop trailing zeros only as far as needed to fit 34 digits and reach the lowest exponent;
    # computed in one step so that a long run of zeros costs no repeated big-int division.
    needed = max(count - _MAX_DIGITS, _EXPONENT_MIN - exponent, 0)
    if needed > zeros:
        if count - zeros > _MAX_DIGITS:
            raise _refuse(value, f"it has more than {_MAX_DIGITS} significant digits")
        raise _refuse(value, f"its exponent is below {_EXPONENT_MIN} even without trailing zeros")
    count -= needed
    exponent += needed
    coefficient = _number(digits[:count])
    if exponent > _EXPONENT_MAX:
        # Clamp: move the excess exponent into the coefficient as trailing zeros.
        excess = exponent - _EXPONENT_MAX
        if count + excess > _MAX_DIGITS:
            raise _refuse(value, f"its exponent is above {_EXPONENT_MAX} even when clamped")
        coefficient *= 10**excess
        exponent = _EXPONENT_MAX
    return coefficient, exponent


def _decode(bid: bytes) -> decimal.Decimal:
    low = int.from_bytes(bid[:8], "little")
    high = int.from_bytes(bid[8:], "little")
    sign = 1 if high & _SIGN else 0
    if high & _SPECIAL == _SPECIAL:
        text = "-" if sign else ""
        if high & _NAN != _NAN:
            text += "Infinity"
        else:
            payload = ((high & _NAN_PAYLOAD_HIGH) << 64) | low
            text += "sNaN" if high & _SNAN == _SNAN else "NaN"
            if 0 < payload <= _MAX_PAYLOAD:
                text += str(payload)
        return decimal.Decimal(text, context=_STRICT)
    if high & _FORM2 == _FORM2:
        # The implicit 100 prefix puts every coefficient of this form above 34 digits.
        coefficient = 0
        biased = (high >> 47) & _EXPONENT_FIELD
    else:
        coefficient = ((high & _FORM1_COEFFICIENT_HIGH) << 64) | low
        if coefficient > _MAX_COEFFICIENT:
            coefficient = 0
        biased = (high >> 49) & _EXPONENT_FIELD
    return decimal.Decimal((sign, _digits(coefficient), biased - _EXPONENT_BIAS))


def _digits(number: int) -> tuple[int, ...]:
    return tuple(map(int, str(number)))


def _number(digits: tuple[int, ...]) -> int:
    return int("".join(map(str, digits)))
