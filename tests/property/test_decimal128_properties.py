"""Decimal128 over generated values: every finite value in range round-trips exactly through
the 16 BID bytes, any decimal encodes exactly or is refused, and any 16 bytes decode to a value
that encodes again."""

from decimal import Decimal

from hypothesis import example, given
from hypothesis import strategies as st

from bson.decimal128 import Decimal128

MAX_COEFFICIENT = 10**34 - 1  # 34 decimal digits


def _finite(sign: int, coefficient: int, exponent: int) -> Decimal:
    return Decimal((sign, tuple(map(int, str(coefficient))), exponent))


finite = st.builds(
    _finite,
    st.integers(0, 1),
    st.one_of(st.integers(0, MAX_COEFFICIENT), st.integers(0, 10)),
    st.one_of(st.integers(-6176, 6111), st.sampled_from([-6176, 6111])),
)


@given(finite)
@example(Decimal("-0E-6176"))
def test_round_trips_finite_values(value: Decimal) -> None:
    encoded = Decimal128(value)
    assert encoded.to_decimal().as_tuple() == value.as_tuple()
    assert Decimal128(str(value)).bid == encoded.bid
    assert Decimal128.from_bid(encoded.bid) == encoded
    # The first form of the layout, as one 128-bit integer.
    sign, digits, exponent = value.as_tuple()
    assert isinstance(exponent, int)
    expected = sign << 127 | (exponent + 6176) << 113 | int("".join(map(str, digits)))
    assert int.from_bytes(encoded.bid, "little") == expected


@given(st.decimals(allow_nan=True, allow_infinity=True))
@example(Decimal("1" + "0" * 40))
@example(Decimal("-sNaN123"))
def test_encodes_exactly_or_refuses(value: Decimal) -> None:
    try:
        encoded = Decimal128(value).to_decimal()
    except ValueError:
        return
    if value.is_nan():
        assert encoded.as_tuple() == value.as_tuple()
    else:
        assert encoded == value
        assert encoded.is_signed() == value.is_signed()


@given(st.binary(min_size=16, max_size=16))
def test_any_bytes_decode_to_an_encodable_decimal(bid: bytes) -> None:
    decoded = Decimal128.from_bid(bid).to_decimal()
    again = Decimal128(decoded)
    assert again.to_decimal().as_tuple() == decoded.as_tuple()
    assert Decimal128.from_bid(again.bid) == again
