// Decimal128 to text, following the decimal module's to-scientific-string rules.
#include "arrow/decimal_text.h"

#include "base/bson_layout.h"
#include "base/bytes.h"

#include <cstring>

namespace quern::arrow {
namespace {

// Reads a 16-byte little-endian Decimal128, says whether its bytes are canonical, and prints it as
// text. decimal128_parts does the bit work and decimal128_text prints from its result alone.
// decimal128_canonical goes back to the raw words, because the parts have already turned an
// out-of-range coefficient or payload into zero and no longer show the difference. The functions
// share no state, and the text gets no terminator: callers use the returned length.
constexpr uint64_t kSign = 1ULL << 63;
// These masks apply to the high word and nest: the two bits of kForm2 lie within the four of
// kSpecial, which lie within kNaN and then kSignalingNaN. A test must therefore compare the masked
// value with the whole mask, and kSpecial must be tested before kForm2.
constexpr uint64_t kForm2 = 0x6000000000000000ULL;
constexpr uint64_t kSpecial = 0x7800000000000000ULL;
constexpr uint64_t kNaN = 0x7C00000000000000ULL;
constexpr uint64_t kSignalingNaN = 0x7E00000000000000ULL;
// 49 bits here and 64 in the low word make a 113-bit coefficient, which can slightly exceed 34
// digits (2^113 is about 1.038e34), so a range check is still needed.
constexpr uint64_t kForm1CoefficientHigh = (1ULL << 49) - 1;
constexpr uint64_t kNaNPayloadHigh = (1ULL << 46) - 1;
constexpr unsigned kExponentField = 0x3FFF;
constexpr int kExponentBias = 6176;

constexpr uint128 pow10_34() noexcept {
    uint128 v = 1;
    for (int i = 0; i < 34; ++i) {
        v *= 10;
    }
    return v;
}
constexpr uint128 kMaxCoefficient = pow10_34() - 1;
constexpr uint128 kMaxPayload = pow10_34() / 10 - 1;

// The decimal digits of v, most significant first; their count.
size_t digits_of(uint128 v, char* out) noexcept {
    // The largest 128-bit value has 39 digits, so 40 bytes are enough.
    char reversed[40];
    size_t n = 0;
    // The body runs once even for zero, which gives "0" and a count of at least 1; decimal128_text
    // relies on that when it reads digits[0].
    do {
        reversed[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; ++i) {
        out[i] = reversed[n - 1 - i];
    }
    return n;
}

// The magnitude of v in decimal.
size_t magnitude_text(int v, char* out) noexcept {
    // Negating as unsigned keeps the most negative int from overflowing.
    return digits_of(v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v), out);
}

} // namespace

Decimal128Parts decimal128_parts(const uint8_t* bid) noexcept {
    const uint64_t low = bytes::load_le<uint64_t>(bid);
    const uint64_t high = bytes::load_le<uint64_t>(bid + 8);
    // The coefficient and exponent start at zero, so an infinity, or a finite value of the second
    // form, needs no assignment to read as zero there.
    Decimal128Parts parts{Decimal128Parts::Form::Finite, (high & kSign) != 0, 0, 0};
    if ((high & kSpecial) == kSpecial) {
        if ((high & kNaN) != kNaN) {
            parts.form = Decimal128Parts::Form::Infinity;
            return parts;
        }
        parts.form = (high & kSignalingNaN) == kSignalingNaN ? Decimal128Parts::Form::SignalingNaN
                                                             : Decimal128Parts::Form::NaN;
        const uint128 payload = (static_cast<uint128>(high & kNaNPayloadHigh) << 64) | low;
        parts.coefficient = payload <= kMaxPayload ? payload : 0;
        return parts;
    }
    unsigned biased;
    if ((high & kForm2) == kForm2) {
        // The implicit 100 prefix puts every coefficient of this form above 34 digits: zero.
        biased = static_cast<unsigned>(high >> 47) & kExponentField;
    } else {
        const uint128 coefficient =
            (static_cast<uint128>(high & kForm1CoefficientHigh) << 64) | low;
        parts.coefficient = coefficient > kMaxCoefficient ? 0 : coefficient;
        biased = static_cast<unsigned>(high >> 49) & kExponentField;
    }
    // For example, a high word of 0x3040000000000000 shifted right by 49 gives 6176, so the
    // exponent is 0.
    parts.exponent = static_cast<int>(biased) - kExponentBias;
    return parts;
}

bool decimal128_canonical(const uint8_t* bid) noexcept {
    const uint64_t low = bytes::load_le<uint64_t>(bid);
    const uint64_t high = bytes::load_le<uint64_t>(bid + 8);
    if ((high & kSpecial) == kSpecial) {
        if ((high & kNaN) != kNaN) {
            return (high & ~(kSign | kSpecial)) == 0 && low == 0;
        }
        // Between the signalling bit and the payload lie eleven bits that a NaN leaves unused.
        const uint128 payload = (static_cast<uint128>(high & kNaNPayloadHigh) << 64) | low;
        return (high & ~(kSign | kSignalingNaN | kNaNPayloadHigh)) == 0 && payload <= kMaxPayload;
    }
    // This form reads as zero, and the text of a zero cannot lead back to these bytes.
    if ((high & kForm2) == kForm2) {
        return false;
    }
    return ((static_cast<uint128>(high & kForm1CoefficientHigh) << 64) | low) <= kMaxCoefficient;
}

size_t decimal128_text(const uint8_t* bid, char* out) noexcept {
    const Decimal128Parts parts = decimal128_parts(bid);
    size_t n = 0;
    if (parts.negative) {
        out[n++] = '-';
    }
    auto put = [&](const char* text) {
        const size_t length = std::strlen(text);
        std::memcpy(out + n, text, length);
        n += length;
    };
    switch (parts.form) {
    case Decimal128Parts::Form::Infinity:
        put("Infinity");
        return n;
    case Decimal128Parts::Form::NaN:
    case Decimal128Parts::Form::SignalingNaN:
        put(parts.form == Decimal128Parts::Form::NaN ? "NaN" : "sNaN");
        if (parts.coefficient != 0) {
            n += digits_of(parts.coefficient, out + n);
        }
        return n;
    case Decimal128Parts::Form::Finite:
        break;
    }
    char digits[40];
    const size_t count = digits_of(parts.coefficient, digits);
    const int exponent = parts.exponent;
    // The exponent the value has with one digit before the point: 12345 with exponent -2 has five
    // digits, so 2.
    const int adjusted = exponent + static_cast<int>(count) - 1;
    // Plain notation needs an exponent of at most zero and no more than five zeros after the
    // point: 1 with exponent -6 gives "0.000001", with -7 "1E-7". A positive exponent always takes
    // the scientific form, as in 123 with exponent 2, "1.23E+4".
    if (exponent <= 0 && adjusted >= -6) {
        if (exponent == 0) {
            std::memcpy(out + n, digits, count);
            return n + count;
        }
        const int point = static_cast<int>(count) + exponent; // digits before the point
        // 12345 with exponent -2 has point 3 and gives "123.45"; 5 with exponent -3 has point -2,
        // so two zeros follow "0." and the text is "0.005".
        if (point > 0) {
            std::memcpy(out + n, digits, static_cast<size_t>(point));
            n += static_cast<size_t>(point);
            out[n++] = '.';
            std::memcpy(out + n, digits + point, count - static_cast<size_t>(point));
            return n + count - static_cast<size_t>(point);
        }
        out[n++] = '0';
        out[n++] = '.';
        for (int i = 0; i < -point; ++i) {
            out[n++] = '0';
        }
        std::memcpy(out + n, digits, count);
        return n + count;
    }
    out[n++] = digits[0];
    if (count > 1) {
        out[n++] = '.';
        std::memcpy(out + n, digits + 1, count - 1);
        n += count - 1;
    }
    out[n++] = 'E';
    out[n++] = adjusted < 0 ? '-' : '+';
    return n + magnitude_text(adjusted, out + n);
}

} // namespace quern::arrow
