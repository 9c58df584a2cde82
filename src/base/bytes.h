// The byte layer: loads, stores, copies and word scans over runs of bytes, for the encoder, the
// decoder and the buffer unit alike.
//
// Every routine touches exactly the bytes it is given, [from, from + n) to read and
// [to, to + n) to write, never a byte beside them: a run that ends at the end of its allocation
// is read without a fault, a report from a memory checker, or behaviour C++ leaves undefined.
// Short runs are moved and tested with a few overlapping word accesses instead of a library
// call.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quern::bytes {

// An unaligned load or store of a whole word; memcpy of a fixed size is one instruction.
template <typename Word> [[nodiscard]] inline Word load(const void* p) noexcept {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

template <typename Word> inline void store(void* p, Word w) noexcept {
    std::memcpy(p, &w, sizeof w);
}

// A little-endian load of a T (an integer or a double) at an address of any alignment.
template <typename T> [[nodiscard]] inline T load_le(const void* p) noexcept {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (std::endian::native == std::endian::little) {
        return load<T>(p);
    } else if constexpr (sizeof(T) == 8) {
        return std::bit_cast<T>(__builtin_bswap64(load<uint64_t>(p)));
    } else {
        return std::bit_cast<T>(__builtin_bswap32(load<uint32_t>(p)));
    }
}

// A little-endian store of a T (an integer or a double) at an address of any alignment.
template <typename T> inline void store_le(void* p, T value) noexcept {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (std::endian::native == std::endian::little) {
        store(p, value);
    } else if constexpr (sizeof(T) == 8) {
        store(p, __builtin_bswap64(std::bit_cast<uint64_t>(value)));
    } else {
        store(p, __builtin_bswap32(std::bit_cast<uint32_t>(value)));
    }
}

// Sixteen bytes moved as one vector register.
struct Block16 {
    unsigned char bytes[16];
};

inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The top bit of each byte of `w` that is zero (bytes above the first zero may show spuriously,
// so only "any" and the lowest set bit mean something).
template <typename Word> [[nodiscard]] constexpr Word zero_bytes(Word w) noexcept {
    constexpr Word ones = static_cast<Word>(~Word{0}) / 0xFF;
    return (w - ones) & ~w & static_cast<Word>(ones << 7);
}

// Two words of type W, the first and the last of the n bytes (W <= n <= 2 * W, so that they
// overlap or touch), read and then written at the same offsets of `to`.
template <typename W>
[[gnu::always_inline]] inline void copy_ends(unsigned char* to, const unsigned char* from,
                                             size_t n) noexcept {
    const auto head = load<W>(from);
    const auto tail = load<W>(from + n - sizeof(W));
    store(to, head);
    store(to + n - sizeof(W), tail);
}

// Copies n bytes; the runs must not overlap. Up to 128 bytes in size classes as a good memcpy
// does: two overlapping words or blocks, or whole blocks and a last one that ends at the end;
// below four bytes the first, middle and last.
[[gnu::always_inline]] inline void copy(void* to_, const void* from_, size_t n) noexcept {
    auto* to = static_cast<unsigned char*>(to_);
    const auto* from = static_cast<const unsigned char*>(from_);
    assert(n == 0 || to + n <= from || from + n <= to);
    if (n <= 16) {
        if (n >= 8) {
            copy_ends<uint64_t>(to, from, n);
        } else if (n >= 4) {
            copy_ends<uint32_t>(to, from, n);
        } else if (n > 0) {
            to[0] = from[0];
            to[n / 2] = from[n / 2];
            to[n - 1] = from[n - 1];
        }
    } else if (n <= 32) {
        copy_ends<Block16>(to, from, n);
    } else if (n <= 128) {
        const auto last = load<Block16>(from + n - 16);
        for (size_t at = 0; at + 16 < n; at += 16) {
            store(to + at, load<Block16>(from + at));
        }
        store(to + n - 16, last);
    } else {
        std::memcpy(to, from, n);
    }
}

// True when one of the n bytes at p is 0x00.
[[gnu::always_inline]] inline bool has_nul(const void* p_, size_t n) noexcept {
    const auto* p = static_cast<const unsigned char*>(p_);
    if (n >= 8 && n <= 16) {
        return (zero_bytes(load<uint64_t>(p)) | zero_bytes(load<uint64_t>(p + n - 8))) != 0;
    }
    if (n >= 4 && n < 8) {
        return (zero_bytes(load<uint32_t>(p)) | zero_bytes(load<uint32_t>(p + n - 4))) != 0;
    }
    if (n < 4) {
        for (size_t i = 0; i < n; ++i) {
            if (p[i] == 0) {
                return true;
            }
        }
        return false;
    }
    return std::memchr(p, 0, n) != nullptr;
}

// True when no byte of the n at p has its high bit set: eight at a time, the last word
// overlapping the one before it.
[[gnu::always_inline]] inline bool is_ascii(const void* p_, size_t n) noexcept {
    const auto* p = static_cast<const unsigned char*>(p_);
    if (n >= 8) {
        uint64_t seen = load<uint64_t>(p + n - 8);
        for (size_t i = 0; i + 8 < n; i += 8) {
            seen |= load<uint64_t>(p + i);
        }
        return (seen & kHighBits) == 0;
    }
    if (n >= 4) {
        return ((load<uint32_t>(p) | load<uint32_t>(p + n - 4)) &
                static_cast<uint32_t>(kHighBits)) == 0;
    }
    return n == 0 || ((p[0] | p[n / 2] | p[n - 1]) & 0x80U) == 0;
}

// Copies the n bytes of a name to `to` and tells whether one of them is 0x00: has_nul and copy
// in one, so that a short name's words are loaded once for both. `to` is written even when the
// answer is yes.
[[gnu::always_inline]] inline bool copy_name(void* to_, const void* from_, size_t n) noexcept {
    auto* to = static_cast<unsigned char*>(to_);
    const auto* from = static_cast<const unsigned char*>(from_);
    if (n >= 8 && n <= 16) {
        const auto head = load<uint64_t>(from);
        const auto last = load<uint64_t>(from + n - 8);
        store(to, head);
        store(to + n - 8, last);
        return (zero_bytes(head) | zero_bytes(last)) != 0;
    }
    if (n >= 4 && n < 8) {
        const auto head = load<uint32_t>(from);
        const auto last = load<uint32_t>(from + n - 4);
        store(to, head);
        store(to + n - 4, last);
        return (zero_bytes(head) | zero_bytes(last)) != 0;
    }
    if (n > 0 && n < 4) {
        // The first, middle and last bytes are every byte of so short a name.
        const unsigned char first = from[0];
        const unsigned char middle = from[n / 2];
        const unsigned char last = from[n - 1];
        to[0] = first;
        to[n / 2] = middle;
        to[n - 1] = last;
        return (first == 0) | (middle == 0) | (last == 0);
    }
    if (has_nul(from, n)) {
        return true;
    }
    copy(to, from, n);
    return false;
}

// The offset of the first 0x00 of the `avail` bytes at p (SIZE_MAX when there is none), eight
// bytes at a time; *high collects the bytes before it, so that one test tells ASCII.
inline size_t nul_offset(const uint8_t* p, size_t avail, uint64_t* high) noexcept {
    uint64_t seen = 0;
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= avail; i += 8) {
            const auto word = load<uint64_t>(p + i);
            // The lowest set bit marks the first zero byte.
            const uint64_t zero = zero_bytes(word);
            if (zero != 0) {
                const unsigned before = static_cast<unsigned>(__builtin_ctzll(zero)) / 8;
                if (before != 0) {
                    seen |= word & (~uint64_t{0} >> (64 - 8 * before));
                }
                *high = seen;
                return i + before;
            }
            seen |= word;
        }
    }
    for (; i < avail; ++i) {
        if (p[i] == 0) {
            *high = seen;
            return i;
        }
        seen |= p[i];
    }
    return SIZE_MAX;
}

// The offset of the first 0x00 of the `avail` bytes at p (SIZE_MAX when there is none): one
// word tried, for the short names of most keys, then memchr.
inline size_t nul_offset(const uint8_t* p, size_t avail) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        if (avail >= 8) {
            const uint64_t zero = zero_bytes(load<uint64_t>(p));
            if (zero != 0) {
                return static_cast<unsigned>(__builtin_ctzll(zero)) / 8;
            }
        }
    }
    const void* found = std::memchr(p, 0, avail);
    return found == nullptr ? SIZE_MAX : static_cast<const uint8_t*>(found) - p;
}

} // namespace quern::bytes
