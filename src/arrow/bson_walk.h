// One step of a walk over a BSON document's elements, with every check the decoder makes on the
// element's framing: the name's terminator and UTF-8, the value's size within its document, and
// the UTF-8 and terminators of its strings. The contents of nested documents are left to the
// walk that descends into them (or to check_document).
#pragma once

#include "base/bson_frame.h"
#include "base/bson_layout.h"
#include "base/bytes.h"
#include "base/utf8.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quern::arrow::walk {

// The length of the longest prefix of the n bytes at s that ends on a character boundary: where
// valid UTF-8 cut at n bytes may be cut without leaving part of a character.
[[nodiscard]] inline size_t whole_characters(const char* s, size_t n) noexcept {
    size_t lead = n;
    while (lead > 0 && n - lead < 4 && (static_cast<uint8_t>(s[lead - 1]) & 0xC0) == 0x80) {
        --lead;
    }
    if (lead == 0) {
        return n;
    }
    --lead;
    const auto c = static_cast<uint8_t>(s[lead]);
    const size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return n - lead < length ? lead : n;
}

// The frame of a document in a stream of documents laid end to end (base/bson_frame.h).
using bson_frame::DocumentFrame;
using bson_frame::Frame;
using bson_frame::frame_at;

// What a stream's reader says of a frame that is not whole at the end of its input.
[[nodiscard]] inline const char* frame_message(Frame frame) noexcept {
    switch (frame) {
    case Frame::NoPrefix:
        return "not enough data for a BSON document";
    case Frame::BadSize:
        return "invalid document size";
    default:
        return "the document runs past the end of the input";
    }
}

// What the checks found, read once: the input may be a buffer that another thread writes to
// while the walk runs without the interpreter lock, so no length is read twice.
struct Element {
    uint8_t type;
    uint8_t subtype; // binary
    bool name_ascii;
    const uint8_t* name;
    size_t name_length;
    const uint8_t* value;
    size_t size;
    const uint8_t* nested; // the document of a document, an array or a code's scope, or null
    size_t nested_size;
};

// A string value at v (int32 length with its terminator, bytes, 0x00) within `avail` bytes; its
// size, or 0 when malformed.
[[nodiscard]] inline size_t string_size(const uint8_t* v, size_t avail) noexcept {
    if (avail < 5) {
        return 0;
    }
    const uint32_t length = bytes::load_le<uint32_t>(v);
    if (length < 1 || uint64_t{length} + 4 > avail || v[4 + length - 1] != 0 ||
        !utf8::valid(v + 4, length - 1)) {
        return 0;
    }
    return 4 + size_t{length};
}

[[gnu::cold]] inline bool bad_name(const char** why) noexcept {
    *why = "field name is not valid UTF-8";
    return false;
}

// Whether the element's name is valid UTF-8; a walk that finds the name among a schema's
// (which are) asks only for the others.
[[nodiscard]] inline bool check_name(const Element& e, const char** why) noexcept {
    return e.name_ascii || utf8::valid(e.name, e.name_length) || bad_name(why);
}

// The element at p, before `end` (the offset of its document's terminator); false with *why set
// when it is malformed. On success p moves past it. With `names`, the name's UTF-8 is checked
// too; without, the caller checks it (check_name) where it matters: an array's keys are
// skipped unread, as the decoder skips them, and only their terminator counts.
[[nodiscard, gnu::always_inline]] inline bool next(const uint8_t*& p, const uint8_t* end,
                                                   Element* e, const char** why,
                                                   bool names = true) noexcept {
    using namespace layout;
    e->type = *p;
    const uint8_t* name = p + 1;
    uint64_t high = 0;
    const size_t name_length = bytes::nul_offset(name, static_cast<size_t>(end - name), &high);
    if (name_length == SIZE_MAX) {
        *why = "field name without a terminator";
        return false;
    }
    const uint8_t* name_end = name + name_length;
    e->name = name;
    e->name_length = name_length;
    // The scan's bytes tell an ASCII name, which is valid, without a second pass.
    e->name_ascii = (high & bytes::kHighBits) == 0;
    if (names && !e->name_ascii && !utf8::valid(name, name_length)) {
        return bad_name(why);
    }
    const uint8_t* v = name_end + 1;
    const size_t avail = static_cast<size_t>(end - v);
    size_t size = 0;
    const uint8_t* nested = nullptr;
    size_t nested_size = 0;
    switch (e->type) {
    case kDouble:
    case kDatetime:
    case kInt64:
    case kTimestamp:
        size = 8;
        break;
    case kInt32:
        size = 4;
        break;
    case kBoolean:
        if (avail >= 1 && v[0] > 1) {
            *why = "invalid boolean value";
            return false;
        }
        size = 1;
        break;
    case kObjectId:
        size = kObjectIdSize;
        break;
    case kDecimal128:
        size = kDecimal128Size;
        break;
    case kNull:
    case kUndefined:
    case kMinKey:
    case kMaxKey:
        size = 0;
        break;
    case kString:
    case kCode:
    case kSymbol:
        size = string_size(v, avail);
        if (size == 0) {
            *why = "invalid string";
            return false;
        }
        break;
    case kDocument:
    case kArray: {
        const uint32_t length = bson_frame::nested_size(v, avail);
        if (length == 0) {
            *why = "invalid document length";
            return false;
        }
        size = length;
        nested = v;
        nested_size = length;
        break;
    }
    case kBinary: {
        if (avail < 5) {
            *why = "invalid binary length";
            return false;
        }
        const uint32_t length = bytes::load_le<uint32_t>(v);
        const uint8_t subtype = v[4];
        e->subtype = subtype;
        if (uint64_t{length} + 5 > avail ||
            (subtype == kSubtypeOldBinary &&
             (length < 4 || bytes::load_le<uint32_t>(v + 5) != length - 4)) ||
            ((subtype == kSubtypeOldUuid || subtype == kSubtypeUuid) && length != kUuidSize)) {
            *why = "invalid binary length";
            return false;
        }
        size = 5 + size_t{length};
        break;
    }
    case kRegex: {
        const auto* pattern_end = static_cast<const uint8_t*>(std::memchr(v, 0, avail));
        if (pattern_end == nullptr || !utf8::valid(v, static_cast<size_t>(pattern_end - v))) {
            *why = "invalid regular expression";
            return false;
        }
        const uint8_t* flags = pattern_end + 1;
        const auto* flags_end =
            static_cast<const uint8_t*>(std::memchr(flags, 0, static_cast<size_t>(end - flags)));
        if (flags_end == nullptr) {
            *why = "invalid regular expression";
            return false;
        }
        size = static_cast<size_t>(flags_end + 1 - v);
        break;
    }
    case kDBPointer:
        size = string_size(v, avail);
        if (size == 0 || size + kObjectIdSize > avail) {
            *why = "invalid DBPointer";
            return false;
        }
        size += kObjectIdSize;
        break;
    case kCodeWithScope: {
        if (avail < 8) {
            *why = "invalid code with scope";
            return false;
        }
        const uint32_t total = bytes::load_le<uint32_t>(v);
        // Four bytes of total, a string of at least five and a scope of at least five.
        const size_t code = total >= 14 && total <= avail ? string_size(v + 4, total - 4) : 0;
        if (code == 0 || total - 4 - code < kMinDocumentSize) {
            *why = "invalid code with scope";
            return false;
        }
        const uint8_t* scope = v + 4 + code;
        const uint32_t scope_length = bytes::load_le<uint32_t>(scope);
        if (4 + code + scope_length != total || scope[scope_length - 1] != 0) {
            *why = "invalid code with scope";
            return false;
        }
        size = total;
        nested = scope;
        nested_size = scope_length;
        break;
    }
    default:
        *why = "unknown BSON type";
        return false;
    }
    if (size > avail) {
        *why = "value runs past the end of its document";
        return false;
    }
    e->value = v;
    e->size = size;
    e->nested = nested;
    e->nested_size = nested_size;
    p = v + size;
    return true;
}

} // namespace quern::arrow::walk
