"""Decimal128: exact conversion between decimal.Decimal and the 16 BID bytes BSON stores.

The expected bytes are worked out from the interchange format by hand: sign in bit 127, the
biased exponent (exponent + 6176) in bits 126..113, the coefficient in bits 112..0, and the 128
bits written low byte first. Byte strings are written as 32 hex digits of those 16 bytes.
"""

import copy
import decimal
import pickle
from decimal import Decimal

import pytest

from bson.decimal128 import Decimal128

MAX_COEFFICIENT = 10**34 - 1

# (text, bid): each text encodes to bid, bid decodes to a decimal whose str is text.
CANONICAL = [
    ("1", "01000000000000000000000000004030"),
    ("0", "00000000000000000000000000004030"),
    ("-0", "000000000000000000000000000040b0"),
    ("-1", "010000000000000000000000000040b0"),
    ("0.1", "01000000000000000000000000003e30"),
    ("1.0", "0a000000000000000000000000003e30"),
    ("-0.0015", "0f0000000000000000000000000038b0"),
    ("12345.6789", "15cd5b07000000000000000000003830"),
    ("1E+2", "01000000000000000000000000004430"),
    ("1E-6176", "01000000000000000000000000000000"),
    ("0E-6176", "00000000000000000000000000000000"),
    ("1E+6111", "0100000000000000000000000000fe5f"),
    ("-0E+6111", "0000000000000000000000000000fedf"),
    ("9.999999999999999999999999999999999E+6144", "ffffffff638e8d37c087adbe09edff5f"),
    ("-9.999999999999999999999999999999999E+6144", "ffffffff638e8d37c087adbe09edffdf"),
    ("Infinity", "00000000000000000000000000000078"),
    ("-Infinity", "000000000000000000000000000000f8"),
    ("NaN", "0000000000000000000000000000007c"),
    ("-NaN", "000000000000000000000000000000fc"),
    ("sNaN", "0000000000000000000000000000007e"),
    ("-sNaN", "000000000000000000000000000000fe"),
    ("NaN12", "0c00000000000000000000000000007c"),
    ("-sNaN7", "070000000000000000000000000000fe"),
]
# NaNs that decimal.Decimal holds but the decimal text grammar has no spelling for.
NO_TEXT_FORM = {"sNaN", "-sNaN", "NaN12", "-sNaN7"}


@pytest.mark.parametrize(("text", "bid"), CANONICAL, ids=[text for text, _ in CANONICAL])
def test_encodes_and_decodes_table(text: str, bid: str) -> None:
    assert Decimal128(Decimal(text)).bid.hex() == bid
    if text not in NO_TEXT_FORM:
        assert Decimal128(text).bid.hex() == bid
    decoded = Decimal128.from_bid(bytes.fromhex(bid))
    assert str(decoded) == text
    assert decoded.to_decimal().as_tuple() == Decimal(text).as_tuple()


# Values the format holds only after an exact change of exponent: (input, str of the result, bid).
ADJUSTED = [
    # Clamped: the excess exponent becomes trailing zeros of the coefficient.
    ("1E+6144", "1.000000000000000000000000000000000E+6144", "000000000a5bc138938d44c64d31fe5f"),
    ("12E+6143", "1.200000000000000000000000000000000E+6144", "000000000c3a1b444a101f212a3bfe5f"),
    ("0E+7000", "0E+6111", "0000000000000000000000000000fe5f"),
    # Below the lowest exponent: trailing zeros of the coefficient give way.
    ("10E-6177", "1E-6176", "01000000000000000000000000000000"),
    ("1000E-6179", "1E-6176", "01000000000000000000000000000000"),
    ("-0E-7000", "-0E-6176", "00000000000000000000000000000080"),
    # More than 34 digits, but the extra ones are trailing zeros.
    (
        "12345678901234567890123456789012340",
        "1.234567890123456789012345678901234E+34",
        "f2af967ed05c82de3297ff6fde3c4230",
    ),
]


@pytest.mark.parametrize(("text", "result", "bid"), ADJUSTED, ids=[t for t, _, _ in ADJUSTED])
def test_adjusts_exponent_exactly(text: str, result: str, bid: str) -> None:
    value = Decimal128(text)
    assert value.bid.hex() == bid
    assert str(value) == result
    assert value.to_decimal() == Decimal(text)


def test_long_run_of_trailing_zeros_is_shortened_exactly() -> None:
    value = Decimal128("1" + "0" * 5000)
    assert str(value) == "1.000000000000000000000000000000000E+5000"


# Encodings that are not canonical, read as the format prescribes: (bid, str of the decimal).
NON_CANONICAL = [
    # Second combination-field form: the implied 100 prefix makes the coefficient too large.
    pytest.param("0000000000000000000000000000106c", "0", id="form2-exponent-0"),
    pytest.param("ffffffffffffffffffffffffff7f106c", "0", id="form2-all-coefficient-bits"),
    pytest.param("00000000000000000000000000800fec", "-0.0", id="form2-negative-exponent-1"),
    # First form with a coefficient of 10**34 or above.
    pytest.param("00000000648e8d37c087adbe09ed4130", "0", id="coefficient-10**34"),
    pytest.param("ffffffffffffffffffffffffffff4130", "0", id="coefficient-2**113-1"),
    # Specials: bits below the ones that name them do not matter, except a NaN's payload.
    pytest.param("ffffffffffffffffffffffffffffff79", "Infinity", id="infinity-trailing-bits"),
    pytest.param("ffffffffffffffffffffffffff3f007c", "NaN", id="nan-payload-2**110-1"),
    pytest.param("05000000000000000000000000c0ff7d", "NaN5", id="nan-combination-bits"),
]


@pytest.mark.parametrize(("bid", "text"), NON_CANONICAL)
def test_reads_non_canonical_encodings(bid: str, text: str) -> None:
    value = Decimal128.from_bid(bytes.fromhex(bid))
    assert str(value) == text
    # Re-encoding gives the canonical bytes of the same decimal.
    assert Decimal128(value.to_decimal()).to_decimal().as_tuple() == Decimal(text).as_tuple()


@pytest.mark.parametrize(
    ("text", "problem"),
    [
        pytest.param(
            "1234567890123456789012345678901234.5",
            "more than 34 significant digits",
            id="35-digits",
        ),
        pytest.param("1" * 5000, "more than 34 significant digits", id="5000-digits"),
        pytest.param("1E+6145", "exponent is above 6111", id="above-clamp"),
        pytest.param(
            "-9.999999999999999999999999999999999E+6145",
            "exponent is above 6111",
            id="max-times-10",
        ),
        pytest.param(
            "12345678901234567890123456789012340E+6111",
            "exponent is above 6111",
            id="35-digits-trailing-zero-at-top",
        ),
        pytest.param("1E+999999999999999999", "exponent is above 6111", id="huge-exponent"),
        pytest.param("1E-6177", "exponent is below -6176", id="below-subnormal"),
        pytest.param("1.5E-6176", "exponent is below -6176", id="subnormal-with-fraction"),
        pytest.param("1000E-999999999999999999", "exponent is below -6176", id="tiny-exponent"),
        pytest.param("NaN" + "1" * 34, "NaN payload has more than 33 digits", id="nan-payload"),
    ],
)
def test_refuses_inexact_values(text: str, problem: str) -> None:
    # A NaN payload has no text form at all, so only the Decimal is refused as inexact.
    for value in [Decimal(text)] if "NaN" in text else [text, Decimal(text)]:
        with pytest.raises(
            ValueError, match="cannot be represented exactly as a decimal128"
        ) as info:
            Decimal128(value)
        assert problem in str(info.value)


@pytest.mark.parametrize(
    "text",
    [
        *["abc", "", "1.2.3", "1E+9999999999999999999", "0x10", ".", "+", "-", "e5", ".e1"],
        *["1e", "1e+", "1E5.0", "--1", "+-1", "1,5", "Infinit", "infinityy", "Inf1"],
        # decimal.Decimal reads these; the grammar does not.
        *[" 1.5", "1.5 ", " 1.5 ", "\t1", "1\n", "\u00a01", "1 000", "1. 5", "- 1", "1 e5"],
        *["1_000", "1_0.5", "1e1_0", "NaN123", "-NaN1", "nan0", "sNaN", "-sNaN", "SNAN"],
        *["sNaN12", "\u0661\u0662", "\uff11", "\u0130nf", "\u0131nf"],
    ],
)
def test_refuses_malformed_text(text: str) -> None:
    with pytest.raises(ValueError, match=r"cannot read .* as a decimal number"):
        Decimal128(text)


def test_malformed_text_refused_whatever_the_global_context() -> None:
    with decimal.localcontext() as context:
        context.traps[decimal.InvalidOperation] = False
        with pytest.raises(ValueError, match="cannot read"):
            Decimal128("abc")


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("inf", "Infinity"),
        ("-INF", "-Infinity"),
        ("+infinity", "Infinity"),
        ("Inf", "Infinity"),
        ("-iNfInItY", "-Infinity"),
        ("nan", "NaN"),
        ("-nan", "-NaN"),
        ("+NaN", "NaN"),
        ("-0.00", "-0.00"),
        ("1e3", "1E+3"),
        ("+1.5E-3", "0.0015"),
        (".5", "0.5"),
        ("5.", "5"),
        ("-.5e+2", "-5E+1"),
        ("007", "7"),
        ("1E-0", "1"),
    ],
)
def test_reads_every_spelling_of_the_grammar(text: str, expected: str) -> None:
    assert str(Decimal128(text)) == expected


def test_negative_zero_keeps_sign_and_exponent() -> None:
    assert Decimal128("-0.00").to_decimal().as_tuple() == (1, (0,), -2)
    assert Decimal128("-0E+5").to_decimal().as_tuple() == (1, (0,), 5)


def test_from_words() -> None:
    assert Decimal128((0x3040000000000000, 1)) == Decimal128("1")
    words = (0x5FFFED09BEAD87C0, 0x378D8E63FFFFFFFF)
    assert Decimal128(words).bid.hex() == "ffffffff638e8d37c087adbe09edff5f"
    # The words are stored as given, canonical or not.
    assert Decimal128((0x6C10000000000000, 0)).bid.hex() == "0000000000000000000000000000106c"


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        pytest.param(1, TypeError, "not int", id="int"),
        pytest.param(1.5, TypeError, "not float", id="float"),
        pytest.param(None, TypeError, "not NoneType", id="none"),
        pytest.param(b"1", TypeError, "not bytes", id="bytes"),
        pytest.param((1, 2, 3), ValueError, "must have 2 items, not 3", id="three-words"),
        pytest.param((1,), ValueError, "must have 2 items, not 1", id="one-word"),
        pytest.param(("1", 0), TypeError, "high word must be an int, not str", id="str-word"),
        pytest.param((0, True), TypeError, "low word must be an int, not bool", id="bool-word"),
        pytest.param(
            (-1, 0), ValueError, "high word must be an unsigned 64-bit int", id="negative"
        ),
        pytest.param((0, 2**64), ValueError, "low word must be an unsigned 64-bit int", id="2**64"),
    ],
)
def test_refuses_wrong_constructor_arguments(value: object, error: type, message: str) -> None:
    with pytest.raises(error, match=message):
        Decimal128(value)  # type: ignore[arg-type]


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        pytest.param(b"\0" * 15, ValueError, "exactly 16 bytes, not 15", id="15-bytes"),
        pytest.param(b"\0" * 17, ValueError, "exactly 16 bytes, not 17", id="17-bytes"),
        pytest.param(b"", ValueError, "exactly 16 bytes, not 0", id="empty"),
        pytest.param(bytearray(16), TypeError, "must be bytes, not bytearray", id="bytearray"),
        pytest.param("0" * 16, TypeError, "must be bytes, not str", id="str"),
    ],
)
def test_from_bid_refuses_wrong_values(value: object, error: type, message: str) -> None:
    with pytest.raises(error, match=message):
        Decimal128.from_bid(value)  # type: ignore[arg-type]


def test_bid_of_bytes_subclass_is_plain_bytes() -> None:
    class Tagged(bytes):
        pass

    assert type(Decimal128.from_bid(Tagged(16)).bid) is bytes


def test_equality_and_hash_follow_the_bytes() -> None:
    one = Decimal128("1")
    assert one == Decimal128(Decimal(1))
    assert hash(one) == hash(Decimal128.from_bid(one.bid))
    assert one != Decimal128("1.0")
    assert Decimal128("NaN") == Decimal128("NaN")
    assert Decimal128("0") != Decimal128("-0")
    assert one != Decimal("1")
    assert one != one.bid
    assert len({Decimal128("1"), Decimal128("1"), Decimal128("2")}) == 2


def test_repr_and_marker() -> None:
    assert repr(Decimal128("1.10")) == "Decimal128('1.10')"
    assert repr(Decimal128(Decimal("-sNaN"))) == "Decimal128('-sNaN')"
    assert Decimal128._type_marker == 19


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("text", ["-1.5E-3", "-0", "sNaN", "NaN12", "-Infinity"])
def test_pickles(protocol: int, text: str) -> None:
    value = Decimal128(Decimal(text))
    copied = pickle.loads(pickle.dumps(value, protocol))
    assert type(copied) is Decimal128
    assert copied.bid == value.bid


def test_copies() -> None:
    value = Decimal128("3.14")
    assert copy.copy(value) == value
    assert copy.deepcopy(value) == value


def test_from_bid_keeps_subclass() -> None:
    class Sub(Decimal128):
        __slots__ = ()

    assert type(Sub.from_bid(Decimal128("1").bid)) is Sub
