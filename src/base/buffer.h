// The growable output buffer (declared in the public header) and the module's little-endian
// number writers.
#pragma once

#include <Python.h>

#include "quern_api.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Grow the storage so that `size` more bytes fit; 0 on success, -1 with an exception set.
int buffer_assure_space(buffer_t buffer, int size) noexcept;

// Fast single-byte append for the encoder's hot path.
inline int buffer_write_byte(buffer_t buffer, char byte) noexcept {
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

} // namespace quern
