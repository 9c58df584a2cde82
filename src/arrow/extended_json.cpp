// Which values canonical Extended JSON keeps byte for byte, decided on the bytes alone, so that
// ordinary values pay one walk and no Python call for the decision.
#include "arrow/extended_json.h"

#include "arrow/bson_walk.h"
#include "arrow/decimal_text.h"
#include "arrow/stack.h"
#include "base/bson_layout.h"
#include "base/bytes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>

namespace quern::arrow {
namespace {

using namespace layout;

constexpr uint64_t kDoubleExponent = 0x7FF0000000000000ULL;
constexpr uint64_t kDoubleFraction = 0x000FFFFFFFFFFFFFULL;
// The NaN that "NaN" reads back as.
constexpr uint64_t kDoubleNaN = 0x7FF8000000000000ULL;
constexpr uint64_t kDecimalNaN = 0x7C00000000000000ULL;

[[nodiscard]] bool double_kept(const uint8_t* v) noexcept {
    const uint64_t bits = bytes::load_le<uint64_t>(v);
    return (bits & kDoubleExponent) != kDoubleExponent || (bits & kDoubleFraction) == 0 ||
           bits == kDoubleNaN;
}

[[nodiscard]] bool decimal_kept(const uint8_t* v) noexcept {
    if (!decimal128_canonical(v)) {
        return false;
    }
    // Every NaN is written as "NaN", which reads back as the positive quiet one.
    const uint64_t high = bytes::load_le<uint64_t>(v + 8);
    return (high & kDecimalNaN) != kDecimalNaN ||
           (high == kDecimalNaN && bytes::load_le<uint64_t>(v) == 0);
}

// The options of a regex (pattern, 0x00, options, 0x00 in `size` bytes, as the walk found them)
// are read as flags and written back in their own order, each once.
[[nodiscard]] bool regex_kept(const uint8_t* v, size_t size) noexcept {
    const auto* options = static_cast<const uint8_t*>(std::memchr(v, 0, size)) + 1;
    size_t next = 0;
    for (const uint8_t* p = options; p < v + size - 1; ++p) {
        while (next < std::size(kRegexOptions) && kRegexOptions[next].letter != *p) {
            ++next;
        }
        if (next == std::size(kRegexOptions)) {
            return false;
        }
        ++next;
    }
    return true;
}

// A value's own bytes that canonical Extended JSON changes, whatever its place.
[[nodiscard]] bool scalar_kept(const walk::Element& e) noexcept {
    switch (e.type) {
    case kDouble:
        return double_kept(e.value);
    case kDecimal128:
        return decimal_kept(e.value);
    case kRegex:
        return regex_kept(e.value, e.size);
    default:
        return true;
    }
}

[[nodiscard]] bool is_index(const uint8_t* name, size_t length, uint32_t index) noexcept {
    char digits[10];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + index % 10);
        index /= 10;
    } while (index != 0);
    if (length != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (name[i] != static_cast<uint8_t>(digits[n - 1 - i])) {
            return false;
        }
    }
    return true;
}

struct Name {
    const uint8_t* bytes;
    size_t length;
};

[[nodiscard]] bool same(const Name& a, const Name& b) noexcept {
    return a.length == b.length && std::memcmp(a.bytes, b.bytes, a.length) == 0;
}

// Whether a document's names are all different; they may be reordered.
[[nodiscard]] bool unique(Name* names, size_t count) noexcept {
    if (count <= 8) {
        for (size_t i = 1; i < count; ++i) {
            for (size_t j = 0; j < i; ++j) {
                if (same(names[i], names[j])) {
                    return false;
                }
            }
        }
        return true;
    }
    std::sort(names, names + count, [](const Name& a, const Name& b) noexcept {
        return a.length != b.length ? a.length < b.length
                                    : std::memcmp(a.bytes, b.bytes, a.length) < 0;
    });
    for (size_t i = 1; i < count; ++i) {
        if (same(names[i], names[i - 1])) {
            return false;
        }
    }
    return true;
}

// A document or array open around the walk.
struct Open {
    const uint8_t* end; // its terminator
    size_t names;       // where its names start on the stack of names
    uint32_t index;     // the next array index
    bool is_array;
};

// The walk below the top: iterative, since nesting has no limit here.
[[nodiscard]] JsonFidelity nested_fidelity(const walk::Element& top, const char** why) noexcept {
    Stack<Open, 16> open;
    Stack<Name, 32> names;
    Open at{top.nested + top.nested_size - 1, 0, 0, top.type == kArray};
    const uint8_t* q = top.nested + 4;
    for (;;) {
        while (q < at.end) {
            walk::Element e;
            if (!walk::next(q, at.end, &e, why, !at.is_array)) {
                return JsonFidelity::Malformed;
            }
            if (at.is_array) {
                if (!is_index(e.name, e.name_length, at.index++)) {
                    return JsonFidelity::Escaped;
                }
            } else {
                // Any key with a leading "$" could be read as a type wrapper or a DBRef.
                if (e.name_length != 0 && e.name[0] == '$') {
                    return JsonFidelity::Escaped;
                }
                if (!names.push(Name{e.name, e.name_length})) {
                    return JsonFidelity::NoMemory;
                }
            }
            // The decoder reads these as a str, a DBRef and None, which their text then is.
            if (e.type == kSymbol || e.type == kDBPointer || e.type == kUndefined ||
                !scalar_kept(e)) {
                return JsonFidelity::Escaped;
            }
            if (e.nested != nullptr) {
                if (!open.push(at)) {
                    return JsonFidelity::NoMemory;
                }
                at = Open{e.nested + e.nested_size - 1, names.size(), 0, e.type == kArray};
                q = e.nested + 4;
            }
        }
        if (!at.is_array && !unique(names.at(at.names), names.size() - at.names)) {
            return JsonFidelity::Escaped;
        }
        names.truncate(at.names);
        if (open.size() == 0) {
            return JsonFidelity::Kept;
        }
        // Past the nested document's terminator, which ends its element too.
        q = at.end + 1;
        at = open.pop();
    }
}

constexpr char kEscapeHead[] = "{\"$bsonElement\": \"";
constexpr char kEscapeTail[] = "\"}";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

JsonFidelity json_fidelity(const uint8_t* element, const uint8_t* end, const char** why) noexcept {
    walk::Element e;
    const uint8_t* p = element;
    if (!walk::next(p, end, &e, why)) {
        return JsonFidelity::Malformed;
    }
    if (!scalar_kept(e)) {
        return JsonFidelity::Escaped;
    }
    return e.nested == nullptr ? JsonFidelity::Kept : nested_fidelity(e, why);
}

size_t json_escape_size(size_t size) noexcept {
    return sizeof kEscapeHead - 1 + (size + 1 + 2) / 3 * 4 + sizeof kEscapeTail - 1;
}

void write_json_escape(uint8_t type, const uint8_t* value, size_t size, char* out) noexcept {
    std::memcpy(out, kEscapeHead, sizeof kEscapeHead - 1);
    out += sizeof kEscapeHead - 1;
    // The type byte, then the value: byte i of the run is `type` for i == 0.
    auto at = [&](size_t i) -> unsigned { return i == 0 ? type : value[i - 1]; };
    const size_t total = size + 1;
    size_t i = 0;
    for (; i + 3 <= total; i += 3) {
        const unsigned triple = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        *out++ = kBase64[triple >> 18];
        *out++ = kBase64[(triple >> 12) & 63];
        *out++ = kBase64[(triple >> 6) & 63];
        *out++ = kBase64[triple & 63];
    }
    if (i < total) {
        const bool two = i + 1 < total;
        const unsigned triple = at(i) << 16 | (two ? at(i + 1) << 8 : 0);
        *out++ = kBase64[triple >> 18];
        *out++ = kBase64[(triple >> 12) & 63];
        *out++ = two ? kBase64[(triple >> 6) & 63] : '=';
        *out++ = '=';
    }
    std::memcpy(out, kEscapeTail, sizeof kEscapeTail - 1);
}

} // namespace quern::arrow
