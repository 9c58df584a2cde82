// The frame rules of a BSON document, for every reader of documents: a length prefix of at least
// the smallest document, within the bytes there are, and a final 0x00. Each reader says in its
// own words what a broken frame is; the rules themselves are only here.
#pragma once

#include "base/bson_layout.h"
#include "base/bytes.h"

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace quern::bson_frame {

// The frame of a document at the start of `available` bytes, as its length prefix says, read
// once; the final 0x00 is asked for apart (terminated), once the length is known to be there.
enum class Frame : uint8_t {
    Whole,    // the document's bytes are all there
    NoPrefix, // fewer than 4 bytes: not even its length
    BadSize,  // a length no document has
    Cut,      // it runs past the bytes there are
};

struct DocumentFrame {
    Frame frame;
    size_t length; // the bytes the document needs: its length, or 4 with no prefix
};

// Whether a length prefix is one no document has: below the smallest document, or past the
// largest an int32 holds (which, read as the int32 it is, is negative).
[[nodiscard, gnu::always_inline]] inline bool bad_size(uint32_t length) noexcept {
    return static_cast<int32_t>(length) < layout::kMinDocumentSize;
}

[[nodiscard, gnu::always_inline]] inline DocumentFrame frame_at(const uint8_t* p,
                                                                size_t available) noexcept {
    if (available < 4) {
        return {Frame::NoPrefix, 4};
    }
    const uint32_t length = bytes::load_le<uint32_t>(p);
    if (bad_size(length)) {
        return {Frame::BadSize, length};
    }
    return {length > available ? Frame::Cut : Frame::Whole, length};
}

// Whether the document of `length` bytes at p (all there) ends on its 0x00.
[[nodiscard, gnu::always_inline]] inline bool terminated(const uint8_t* p, size_t length) noexcept {
    return p[length - 1] == 0;
}

// The size of a document nested in another (a document or array value), at p with `max` bytes
// before its parent's end; 0 when its frame is broken. Kept in the caller's width, so that the
// decoder's hot walk compares as it always has.
template <std::unsigned_integral Size>
[[nodiscard]] inline uint32_t nested_size(const uint8_t* p, Size max) noexcept {
    if (max < 4) {
        return 0;
    }
    const uint32_t size = bytes::load_le<uint32_t>(p);
    if (size < static_cast<uint32_t>(layout::kMinDocumentSize) || size > max ||
        !terminated(p, size)) {
        return 0;
    }
    return size;
}

} // namespace quern::bson_frame
