// The output of one encoding: the state every writer shares, the inline appenders of the hot
// paths with their one out-of-line growth, and the string writers. Shared by the walk
// (encode/walk.cpp), the writers of the package's value classes (encode/values.cpp) and the
// entry points (encode/entry.cpp).
#pragma once

#include <Python.h>

#include "base/bson_layout.h"
#include "base/buffer.h"
#include "base/bytes.h"
#include "cpython/recursion.h"
#include "cpython/objects.h"
#include "state/module_state.h"
#include "options/codec_options.h"
#include "quern_api.h"

#include <cassert>
#include <cstdint>
#include <cstring>

namespace quern::encode {

namespace L = layout;

// The writers of the hot paths are folded into their callers: what they would cost as calls
// (saving and restoring registers around a few instructions) is most of the per-element time.
#define QUERN_ALWAYS_INLINE [[gnu::always_inline]] inline

inline constexpr char kRecursionWhere[] = " while encoding an object to BSON ";
inline constexpr char kLongOverflow[] = "Tarrow can only handle up to 8-byte ints";

// What every writer of one encoding needs, gathered once per entry point so that the recursive
// writers pass one pointer instead of four.
// A dict whose walk waits while the plain dict that is one of its values is written: what its
// walk needs to go on after that value, as a call frame would hold it (see walk_plain_dict).
struct NestLevel {
    PyObject* dict;
    const void* keys; // the table walked, and the dict's size and entries then
    Py_ssize_t used;
    Py_ssize_t count;
    Py_ssize_t position; // of the entry after the nested one
    PyObject* key;       // the nested entry's
    uint64_t version;
    int32_t start;     // the dict's frame
    int32_t type_byte; // the nested entry's
};

inline constexpr int kNestLevels = 128;

struct Encoder {
    module_state* state;
    buffer_t buffer;
    const codec_options_t* options;
    RecursionGuard guard;
    // The bytes object whose storage `buffer` is, when the encoder made the buffer itself and
    // hands that object out as the result; null for a buffer of the buffer unit.
    PyObject** out;
    // The document is still in the scratch area (encode/entry.cpp) and `*out` is not made yet.
    bool in_scratch = false;
    // Room for the levels of plain dicts nested in plain dicts that the walk keeps here rather
    // than on the call stack, and how many it keeps now; beyond the room it nests by calls.
    NestLevel* nest = nullptr;
    int nest_room = 0;
    int nest_top = 0;
};

// ---------------------------------------------------------------------------------------------
// Buffer access. The buffer is our own type: the hot paths check the capacity inline and only
// call into the buffer unit to grow it, which keeps its exact failures (ValueError on passing
// 2147483647 bytes, MemoryError when the allocation fails).

// Grows the buffer so that `n` more bytes fit, exactly as the buffer unit grows its own
// storage (capacity doubling from 256; ValueError past 2147483647 bytes; MemoryError, after
// which the storage is gone). A bytes-backed buffer is resized in place, so the finished
// document needs no copy of its own.
[[gnu::noinline]] bool grow(Encoder* e, int64_t n) noexcept;

// Room for `n` more bytes: the common case is one comparison.
[[nodiscard]] QUERN_ALWAYS_INLINE bool reserve(Encoder* e, int64_t n) noexcept {
    const buffer_t b = e->buffer;
    assert(n >= 0 && b->position >= 0 && b->position <= b->size);
    return static_cast<int64_t>(b->size) - b->position >= n || grow(e, n);
}

inline char* tail(buffer_t b) noexcept {
    return b->buffer + b->position;
}

using bytes::store_le;

// Appends a fixed-width little-endian number.
template <typename T>
[[nodiscard]] QUERN_ALWAYS_INLINE bool append_le(Encoder* e, T value) noexcept {
    if (!reserve(e, sizeof(T))) {
        return false;
    }
    const buffer_t b = e->buffer;
    store_le(tail(b), value);
    b->position += static_cast<int32_t>(sizeof(T));
    return true;
}

[[nodiscard]] QUERN_ALWAYS_INLINE bool append_byte(Encoder* e, char byte) noexcept {
    if (!reserve(e, 1)) {
        return false;
    }
    const buffer_t b = e->buffer;
    b->buffer[b->position++] = byte;
    return true;
}

[[nodiscard]] QUERN_ALWAYS_INLINE bool append_bytes(Encoder* e, const char* data,
                                                    int64_t n) noexcept {
    if (!reserve(e, n)) {
        return false;
    }
    const buffer_t b = e->buffer;
    std::memcpy(tail(b), data, static_cast<size_t>(n));
    b->position += static_cast<int32_t>(n);
    return true;
}

// Reserves `n` bytes and returns their offset, or -1 with an exception set.
[[nodiscard]] QUERN_ALWAYS_INLINE int save_space(Encoder* e, int n) noexcept {
    if (!reserve(e, n)) {
        return -1;
    }
    const buffer_t b = e->buffer;
    const int at = b->position;
    b->position += n;
    return at;
}

inline void set_type(buffer_t b, int type_byte, uint8_t code) noexcept {
    b->buffer[type_byte] = static_cast<char>(code);
}

// Closes a frame opened at `start`: terminator, then the frame's length back-filled there.
[[nodiscard]] QUERN_ALWAYS_INLINE int close_frame(Encoder* e, int start) noexcept {
    if (!append_byte(e, 0)) {
        return 0;
    }
    const buffer_t b = e->buffer;
    const int length = b->position - start;
    assert(start >= 0 && length >= L::kMinDocumentSize);
    store_le(b->buffer + start, static_cast<int32_t>(length));
    return length;
}

// The write position of a run of in-place writes, copied out of the buffer record into locals:
// stores through it cannot alias the record, so a run of elements is not a chain of reloads and
// re-stores of the position. Synced back before anything that may grow the buffer or run code.
class Cursor {
  public:
    explicit Cursor(buffer_t b) noexcept
        : base_(b->buffer), position_(b->position), size_(b->size) {}
    [[nodiscard]] char* at() const noexcept { return base_ + position_; }
    [[nodiscard]] int64_t room() const noexcept { return size_ - position_; }
    [[nodiscard]] int64_t position() const noexcept { return position_; }
    void advance(int64_t n) noexcept { position_ += n; }
    void sync(buffer_t b) const noexcept { b->position = static_cast<int32_t>(position_); }

  private:
    char* base_;
    int64_t position_;
    int64_t size_;
};

// ---------------------------------------------------------------------------------------------
// Strings.

using cpython::ready_utf8;
using cpython::two_digit_value;

// The same, made when missing: null with the interpreter's encoding error (a lone surrogate, for
// example) set.
QUERN_ALWAYS_INLINE const char* utf8_of(PyObject* text, Py_ssize_t* length) noexcept {
    const char* data = ready_utf8(text, length);
    if (data != nullptr) {
        return data;
    }
    return PyUnicode_AsUTF8AndSize(text, length);
}

// int32 length (counting the terminator), the bytes, 0x00: `length` + 5 bytes at `at`, which
// callers have checked that the buffer has room for.
QUERN_ALWAYS_INLINE void put_string(char* at, const char* data, Py_ssize_t length) noexcept {
    const auto n = static_cast<uint32_t>(length);
    store_le(at, static_cast<int32_t>(n + 1));
    bytes::copy(at + 4, data, n);
    at[4 + n] = 0;
}

[[nodiscard]] QUERN_ALWAYS_INLINE int write_string_bytes(Encoder* e, const char* data,
                                                         Py_ssize_t length) noexcept {
    if (length > INT32_MAX - 1) {
        (void)_downcast_and_check(length, 1);
        return 0;
    }
    if (!reserve(e, 4 + static_cast<int64_t>(length) + 1)) {
        return 0;
    }
    const buffer_t b = e->buffer;
    put_string(tail(b), data, length);
    b->position += static_cast<int32_t>(length + 5);
    return 1;
}

[[nodiscard]] QUERN_ALWAYS_INLINE int write_unicode(Encoder* e, PyObject* py_string) noexcept {
    Py_ssize_t length = 0;
    const char* data = utf8_of(py_string, &length);
    if (data == nullptr) {
        return 0;
    }
    return write_string_bytes(e, data, length);
}

} // namespace quern::encode
