// Decimal128 values (IEEE 754-2008 BID) as the text Python's decimal module gives them, and as
// their sign, coefficient and exponent for exact conversions, without the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quern::arrow {

// 128-bit integers, which the compilers we build with have and ISO C++ does not name.
__extension__ typedef unsigned __int128 uint128;
__extension__ typedef __int128 int128;

struct Decimal128Parts {
    enum class Form : uint8_t { Finite, Infinity, NaN, SignalingNaN } form;
    bool negative;
    uint128 coefficient; // the NaN payload for the NaN forms
    int exponent;
};

[[nodiscard]] Decimal128Parts decimal128_parts(const uint8_t* bid) noexcept;

// Whether the bytes are the one encoding that their text reads back to: no coefficient above 34
// digits (which the format reads as zero), no NaN payload above 33 digits (read as none), and
// none of the bits that an infinity or a NaN leaves unused set.
[[nodiscard]] bool decimal128_canonical(const uint8_t* bid) noexcept;

// The longest text: a sign, "0.", six zeros and 34 digits, or a sign, 34 digits, a point and
// "E-6176".
inline constexpr size_t kDecimal128TextMax = 48;

// Writes the value's text (str() of the value as a decimal.Decimal) to `out`; its length.
size_t decimal128_text(const uint8_t* bid, char* out) noexcept;

} // namespace quern::arrow
