// The growable output buffer (declared in the public header) and the module's little-endian
// number writers.
#pragma once

#include <Python.h>

#include "quern_api.h"

#include <cassert>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

struct buffer {
    char* buffer;     // storage; null only after a failed growth
    int32_t size;     // capacity in bytes
    int32_t position; // bytes written or reserved so far
};

extern "C" {
// Formats `num` in decimal into `str` (at least 21 bytes); 0, or -1 with RuntimeError.
QUERN_EXPORT int quern_long_long_to_str(long long num, char* str, size_t size);
}

namespace quern {

// The writers return 1 on success and 0 with an exception set.
int buffer_write_bytes(buffer_t buffer, const char* data, int size) noexcept;
int buffer_write_double(buffer_t buffer, double data) noexcept;
int buffer_write_int32(buffer_t buffer, int32_t data) noexcept;
int buffer_write_int64(buffer_t buffer, int64_t data) noexcept;
void buffer_write_int32_at_position(buffer_t buffer, int position, int32_t data) noexcept;

// Module method: compares quern_long_long_to_str with the platform's formatter.
PyObject* _test_long_long_to_str(PyObject* self, PyObject* args) noexcept;

// The one growth policy of every output: a first capacity of kInitialCapacity, doubled until
// `needed` bytes fit; where doubling would pass 2^31-1 (or the capacity is not positive), exactly
// `needed`.
inline constexpr int32_t kInitialCapacity = 256;

[[nodiscard]] inline int32_t grown_capacity(int32_t capacity, int32_t needed) noexcept {
    assert(needed >= 0);
    while (capacity < needed) {
        capacity = capacity > INT32_MAX / 2 || capacity <= 0 ? needed : capacity * 2;
    }
    return capacity;
}

// Grow the storage so that `size` more bytes fit; 0 on success, -1 with an exception set.
int buffer_assure_space(buffer_t buffer, int size) noexcept;

// Fast single-byte append for the encoder's hot path.
inline int buffer_write_byte(buffer_t buffer, char byte) noexcept {
    assert(buffer->position >= 0 && buffer->position <= buffer->size);
    if (buffer->position < buffer->size || buffer_assure_space(buffer, 1) == 0) {
        buffer->buffer[buffer->position++] = byte;
        return 1;
    }
    return 0;
}

// Owns a buffer for one call and frees it on every path.
class BufferHolder {
  public:
    BufferHolder() noexcept : buf_(kelvo_buffer_new()) {}
    BufferHolder(const BufferHolder&) = delete;
    BufferHolder& operator=(const BufferHolder&) = delete;
    ~BufferHolder() {
        if (buf_ != nullptr) {
            kelvo_buffer_free(buf_);
        }
    }
    [[nodiscard]] buffer_t get() const noexcept { return buf_; }
    explicit operator bool() const noexcept { return buf_ != nullptr; }
    // The written bytes as a new `bytes` object, or null with an exception set.
    [[nodiscard]] PyObject* to_bytes() const noexcept {
        return PyBytes_FromStringAndSize(buf_->buffer, buf_->position);
    }

  private:
    buffer_t buf_;
};

// A bytes object being filled in place; owned until finish() hands it out.
class BytesOut {
  public:
    // None yet: a growth out of the scratch area makes it.
    BytesOut() noexcept : bytes_(nullptr) {}
    explicit BytesOut(Py_ssize_t capacity) noexcept
        : bytes_(PyBytes_FromStringAndSize(nullptr, capacity)) {}
    BytesOut(const BytesOut&) = delete;
    BytesOut& operator=(const BytesOut&) = delete;
    BytesOut(BytesOut&& other) noexcept : bytes_(std::exchange(other.bytes_, nullptr)) {}
    BytesOut& operator=(BytesOut&& other) noexcept {
        Py_XSETREF(bytes_, std::exchange(other.bytes_, nullptr));
        return *this;
    }
    ~BytesOut() { Py_XDECREF(bytes_); }
    explicit operator bool() const noexcept { return bytes_ != nullptr; }
    // Where a resize stores the moved object (or null after a failed resize).
    [[nodiscard]] PyObject** slot() noexcept { return &bytes_; }
    [[nodiscard]] char* data() const noexcept { return PyBytes_AS_STRING(bytes_); }
    // Trims to `size` and hands the object out; null with MemoryError (object freed).
    [[nodiscard]] PyObject* finish(Py_ssize_t size) noexcept {
        if (_PyBytes_Resize(&bytes_, size) < 0) {
            return nullptr;
        }
        return std::exchange(bytes_, nullptr);
    }

  private:
    PyObject* bytes_;
};

} // namespace quern
