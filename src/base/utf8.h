// UTF-8 for both directions: the check of text that is not turned into a str (valid()), and a
// direct UTF-8 to str conversion for text that is valid UTF-8.
//
// The interpreter's decoder grows its result through a writer that starts narrow and widens as
// it meets larger characters; for short strings that bookkeeping costs more than the decoding.
// Here a first pass, eight bytes at a time, finds the length and width the text has if it is
// valid, and a second pass decodes and validates it straight into a str of that size. Validity
// is exactly that of the interpreter's strict decoder (the well-formed sequences of the Unicode
// standard: no overlong forms, no surrogates, nothing above U+10FFFF), so for valid input the
// result is the same str; for anything else the caller is told, and leaves the text to the
// interpreter and the caller's error handler.
#pragma once

#include <Python.h>

#include "base/bytes.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quern::utf8 {

using bytes::kHighBits;

// What valid text of the scanned bytes holds: its characters, and the largest character of the
// str kind it needs (0x7F, 0xFF, 0xFFFF or 0x10FFFF).
struct Shape {
    Py_ssize_t length;
    Py_UCS4 maxchar;
};

namespace detail {

// Per-byte flags of one word, each in the byte's top bit. In valid text, continuation bytes are
// 10xxxxxx; a byte of 0xC4 or more (11 and then any of the next four bits) leads a character of
// U+0100 or more; a byte of 0xF0 or more (four ones) leads one beyond U+FFFF. Shifts of at most
// five bits bring a byte's lower bits to its own top bit, never another byte's.
struct Flags {
    uint64_t wide = 0;
    uint64_t astral = 0;
    uint64_t continuation_lanes = 0; // continuation bytes counted per byte lane
    size_t continuations = 0;
    unsigned words = 0;

    void add(uint64_t w) noexcept {
        const uint64_t top_two = w & (w << 1);
        const uint64_t any = w | (w << 1);
        wide |= top_two & ((any | (any << 2)) << 2);
        astral |= top_two & (top_two << 2);
        continuation_lanes += (w & ~(w << 1) & kHighBits) >> 7;
        // A lane holds at most 255 before it is added up.
        if (++words == 255) {
            flush();
        }
    }

    void flush() noexcept {
        // Pairs of byte lanes into 16-bit lanes, which the multiplication then adds up.
        constexpr uint64_t kEvenBytes = 0x00FF00FF00FF00FFULL;
        const uint64_t pairs =
            (continuation_lanes & kEvenBytes) + ((continuation_lanes >> 8) & kEvenBytes);
        continuations += static_cast<size_t>((pairs * 0x0001000100010001ULL) >> 48);
        continuation_lanes = 0;
        words = 0;
    }
};

inline bool is_continuation(uint8_t byte) noexcept {
    return (byte & 0xC0) == 0x80;
}

} // namespace detail

// The shape of the n bytes at p, which hold some byte above 0x7F, as valid text would have it.
inline Shape shape_of(const uint8_t* p, size_t n) noexcept {
    detail::Flags flags;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        flags.add(w);
    }
    if (i < n) {
        // The tail in one word; its empty lanes are zeros, which raise no flag.
        uint64_t w = 0;
        for (unsigned shift = 0; i < n; ++i, shift += 8) {
            w |= uint64_t{p[i]} << shift;
        }
        flags.add(w);
    }
    flags.flush();
    Shape shape;
    shape.length = static_cast<Py_ssize_t>(n - flags.continuations);
    shape.maxchar = (flags.astral & kHighBits) != 0 ? 0x10FFFF
                    : (flags.wide & kHighBits) != 0 ? 0xFFFF
                                                    : 0xFF;
    return shape;
}

// Decodes the n bytes at p into out, which has room for every character they hold and is wide
// enough for the widest; the count of characters written, or -1 at the first ill-formed
// sequence. p[n] must be readable and 0: a sequence cut short meets it as a byte that is no
// continuation, so no byte past it is read and no position needs a bounds check. *bits collects
// the OR of the characters, whose highest bit is that of the largest. A character is written only
// once its whole sequence is checked, so ill-formed input never writes more characters than
// well-formed input of the same bytes would.
template <typename T>
Py_ssize_t decode(T* out, const uint8_t* p, size_t n, uint32_t* bits) noexcept {
    T* const start = out;
    const uint8_t* const end = p + n;
    uint32_t seen = 0;
    // An ASCII start, eight bytes at a time; past it, ASCII and other characters tend to mix,
    // and a byte at a time is quicker.
    for (; end - p >= 8; p += 8) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        if ((w & kHighBits) != 0) {
            break;
        }
        for (size_t k = 0; k < 8; ++k) {
            out[k] = p[k];
        }
        out += 8;
    }
    while (p < end) {
        const uint32_t lead = *p;
        if (lead < 0x80) {
            *out++ = static_cast<T>(lead);
            ++p;
            continue;
        }
        // A continuation byte 10xxxxxx, flipped in its top bit, is its own six payload bits
        // and at most 0x3F; anything else is more.
        const uint32_t second = p[1] ^ 0x80u;
        if (lead < 0xE0) {
            // C0 and C1 would be overlong; 80 to BF are continuations without a lead.
            if (lead < 0xC2 || second > 0x3F) {
                return -1;
            }
            const uint32_t c = ((lead & 0x1Fu) << 6) | second;
            seen |= c;
            *out++ = static_cast<T>(c);
            p += 2;
            continue;
        }
        if constexpr (sizeof(T) == 1) {
            return -1; // no room for a wider character: the text is ill-formed
        } else {
            if (second > 0x3F) {
                return -1;
            }
            const uint32_t third = p[2] ^ 0x80u;
            if (lead < 0xF0) {
                const uint32_t c = ((lead & 0x0Fu) << 12) | (second << 6) | third;
                // Overlong, or a surrogate.
                if (third > 0x3F || c < 0x800 || c - 0xD800 < 0x800) {
                    return -1;
                }
                seen |= c;
                *out++ = static_cast<T>(c);
                p += 3;
                continue;
            }
            if constexpr (sizeof(T) == 2) {
                return -1;
            } else {
                if (lead > 0xF4 || third > 0x3F) {
                    return -1;
                }
                const uint32_t fourth = p[3] ^ 0x80u;
                const uint32_t c = ((lead & 0x07u) << 18) | (second << 12) | (third << 6) | fourth;
                // Overlong, or beyond Unicode.
                if (fourth > 0x3F || c < 0x10000 || c > 0x10FFFF) {
                    return -1;
                }
                seen |= c;
                *out++ = c;
                p += 4;
            }
        }
    }
    *bits = seen;
    return out - start;
}

// Short text is decoded once into this many characters of scratch room and then copied at its
// final width; longer text is measured first and decoded in place.
inline constexpr size_t kScratchChars = 256;

template <typename T> void narrow(T* out, const Py_UCS4* in, Py_ssize_t n) noexcept {
    for (Py_ssize_t k = 0; k < n; ++k) {
        out[k] = static_cast<T>(in[k]);
    }
}

// The str of the n bytes at p, which hold some byte above 0x7F and are followed by a 0 at p[n];
// null with an exception set (out of memory), or null with none when the text is not valid
// UTF-8.
inline PyObject* to_str(const uint8_t* p, size_t n) noexcept {
    uint32_t bits = 0;
    if (n <= kScratchChars) {
        Py_UCS4 scratch[kScratchChars];
        const Py_ssize_t length = decode(scratch, p, n, &bits);
        if (length < 0) {
            return nullptr;
        }
        if (length == 1 && bits <= 0xFF) {
            // One character below 256: the interpreter's own shared str, as its decoder returns.
            return PyUnicode_FromOrdinal(static_cast<int>(scratch[0]));
        }
        const Py_UCS4 maxchar = bits <= 0xFF ? 0xFF : bits <= 0xFFFF ? 0xFFFF : 0x10FFFF;
        PyObject* text = PyUnicode_New(length, maxchar);
        if (text == nullptr) {
            return nullptr;
        }
        switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            narrow(PyUnicode_1BYTE_DATA(text), scratch, length);
            break;
        case PyUnicode_2BYTE_KIND:
            narrow(PyUnicode_2BYTE_DATA(text), scratch, length);
            break;
        default:
            std::memcpy(PyUnicode_4BYTE_DATA(text), scratch, sizeof(Py_UCS4) * length);
            break;
        }
        return text;
    }
    const Shape shape = shape_of(p, n);
    PyObject* text = PyUnicode_New(shape.length, shape.maxchar);
    if (text == nullptr) {
        return nullptr;
    }
    Py_ssize_t length;
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        length = decode(PyUnicode_1BYTE_DATA(text), p, n, &bits);
        break;
    case PyUnicode_2BYTE_KIND:
        length = decode(PyUnicode_2BYTE_DATA(text), p, n, &bits);
        break;
    default:
        length = decode(PyUnicode_4BYTE_DATA(text), p, n, &bits);
        break;
    }
    if (length < 0) {
        Py_DECREF(text);
        return nullptr;
    }
    return text;
}

namespace detail {

// valid() past its all-ASCII first test.
[[gnu::noinline]] inline bool valid_slow(const uint8_t* p, size_t n) noexcept {
    size_t i = 0;
    while (i < n) {
        if (n - i >= 8 && bytes::is_ascii(p + i, 8)) {
            i += 8;
            continue;
        }
        const uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t need;
        uint8_t lo = 0x80;
        uint8_t hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (n - i <= need || p[i + 1] < lo || p[i + 1] > hi) {
            return false;
        }
        for (size_t k = 2; k <= need; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += need + 1;
    }
    return true;
}

} // namespace detail

// Whether the n bytes at p are well-formed UTF-8 as the interpreter's strict decoder takes it:
// no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard, gnu::always_inline]] inline bool valid(const uint8_t* p, size_t n) noexcept {
    return bytes::is_ascii(p, n) || detail::valid_slow(p, n);
}

} // namespace quern::utf8
