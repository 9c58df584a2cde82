// The growable output buffer and the number writers.
#include "base/buffer.h"

#include "base/bytes.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using quern::kInitialCapacity;

void set_memory_error() noexcept {
    PyErr_NoMemory();
}

// Capacity comes from grown_capacity, so a 256-byte buffer asked for 1000 bytes goes to 512, then
// 1024. Growth may move the storage, so pointers into it go stale while offsets stay good.
int buffer_grow(buffer_t buffer, int32_t min_length) noexcept {
    const int32_t capacity = quern::grown_capacity(buffer->size, min_length);
    char* storage = static_cast<char*>(std::realloc(buffer->buffer, static_cast<size_t>(capacity)));
    if (storage == nullptr) {
        // A failed realloc leaves the old block allocated, so it is freed here. The null pointer
        // lets kelvo_buffer_free still run on the record without a double free, but nothing more
        // may be written.
        std::free(buffer->buffer);
        buffer->buffer = nullptr;
        set_memory_error();
        return -1;
    }
    buffer->buffer = storage;
    buffer->size = capacity;
    return 0;
}

} // namespace

namespace quern {

int buffer_assure_space(buffer_t buffer, int size) noexcept {
    // The sum is taken in wrapping 32-bit arithmetic: a wrap means the document outgrew BSON.
    const int32_t new_size =
        static_cast<int32_t>(static_cast<uint32_t>(buffer->position) + static_cast<uint32_t>(size));
    // With position 2147483600 and size 100 the sum wraps to a negative number and lands here. A
    // negative size also ends up here, since it makes the sum smaller than position.
    if (new_size < buffer->position) {
        PyErr_SetString(PyExc_ValueError, "Document would overflow BSON size limit");
        return -1;
    }
    if (new_size <= buffer->size) {
        return 0;
    }
    return buffer_grow(buffer, new_size);
}

} // namespace quern

extern "C" {

QUERN_EXPORT buffer_t kelvo_buffer_new(void) {
    auto* record = static_cast<buffer_t>(std::malloc(sizeof(struct buffer)));
    if (record == nullptr) {
        set_memory_error();
        return nullptr;
    }
    record->buffer = static_cast<char*>(std::malloc(kInitialCapacity));
    if (record->buffer == nullptr) {
        std::free(record);
        set_memory_error();
        return nullptr;
    }
    record->size = kInitialCapacity;
    record->position = 0;
    return record;
}

// Null is reported by the return value 1 alone, with no Python exception set.
QUERN_EXPORT int kelvo_buffer_free(buffer_t buffer) {
    if (buffer == nullptr) {
        return 1;
    }
    std::free(buffer->buffer);
    std::free(buffer);
    return 0;
}

// Returns the offset where the reserved gap starts, or -1 with an exception set. The gap's bytes
// are left uninitialised, so the caller must fill them, for example through
// buffer_write_int32_at_position.
QUERN_EXPORT buffer_position kelvo_buffer_save_space(buffer_t buffer, int size) {
    const int32_t position = buffer->position;
    if (quern::buffer_assure_space(buffer, size) != 0) {
        return -1;
    }
    buffer->position += size;
    return position;
}

// Returns 0 on success and 1 on failure, the reverse of the quern writers. `data` must not point
// into this buffer's own storage, which growth may release before the copy.
QUERN_EXPORT int kelvo_buffer_write(buffer_t buffer, const char* data, int size) {
    if (quern::buffer_assure_space(buffer, size) != 0) {
        return 1;
    }
    if (size > 0) {
        std::memcpy(buffer->buffer + buffer->position, data, static_cast<size_t>(size));
    }
    buffer->position += size;
    return 0;
}

QUERN_EXPORT int kelvo_buffer_get_position(buffer_t buffer) {
    return buffer->position;
}

// The pointer holds only until the next growth or free.
QUERN_EXPORT char* kelvo_buffer_get_buffer(buffer_t buffer) {
    return buffer->buffer;
}

// The value is stored unchecked, so the caller must keep it between 0 and the capacity. Moving
// back drops later bytes without shrinking the storage.
QUERN_EXPORT void kelvo_buffer_update_position(buffer_t buffer, buffer_position new_position) {
    buffer->position = new_position;
}

QUERN_EXPORT int quern_long_long_to_str(long long num, char* str, size_t size) {
    // LLONG_MIN needs 21 bytes: a sign, 19 digits and the terminator.
    if (size <= 20) {
        PyErr_Format(PyExc_RuntimeError, "Buffer too small to hold long long: %d < 21",
                     static_cast<int>(size));
        return -1;
    }
    // The digit loop below would produce no digits for zero.
    if (num == 0) {
        str[0] = '0';
        str[1] = '\0';
        return 0;
    }
    const bool negative = num < 0;
    // Negating in unsigned arithmetic keeps LLONG_MIN defined, as its magnitude 2^63 does not fit
    // a long long.
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(num)
                                            : static_cast<unsigned long long>(num);
    int length = 0;
    // Digits come out lowest first: -120 is built as "021-" and the swap loop turns it into
    // "-120".
    while (magnitude > 0) {
        str[length++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    }
    if (negative) {
        str[length++] = '-';
    }
    str[length] = '\0';
    for (int left = 0, right = length - 1; left < right; ++left, --right) {
        const char swap = str[left];
        str[left] = str[right];
        str[right] = swap;
    }
    return 0;
}

} // extern "C"

namespace quern {

namespace {

// Turns the 0-on-success result of kelvo_buffer_write into the writers' 1-on-success. An int32 of
// 258 is appended as the bytes 02 01 00 00.
template <typename T> int write_little_endian(buffer_t buffer, T value) noexcept {
    char bytes[sizeof(T)];
    bytes::store_le(bytes, value);
    return kelvo_buffer_write(buffer, bytes, static_cast<int>(sizeof(T))) == 0 ? 1 : 0;
}

// Compare our formatting of `value` with the platform's; 0, or -1 with RuntimeError.
int check_long_long_to_str(long long value) noexcept {
    char ours[21];
    char reference[21];
    if (quern_long_long_to_str(value, ours, sizeof ours) == -1) {
        return -1;
    }
    std::snprintf(reference, sizeof reference, "%lld", value);
    if (std::strcmp(ours, reference) != 0) {
        PyErr_Format(PyExc_RuntimeError, "LL2STR != INT2STRING: %s != %s", ours, reference);
        return -1;
    }
    return 0;
}

} // namespace

int buffer_write_bytes(buffer_t buffer, const char* data, int size) noexcept {
    return kelvo_buffer_write(buffer, data, size) == 0 ? 1 : 0;
}

int buffer_write_double(buffer_t buffer, double data) noexcept {
    return write_little_endian(buffer, data);
}

int buffer_write_int32(buffer_t buffer, int32_t data) noexcept {
    return write_little_endian(buffer, data);
}

int buffer_write_int64(buffer_t buffer, int64_t data) noexcept {
    return write_little_endian(buffer, data);
}

// Overwrites four bytes that must already lie within the storage; it neither grows the buffer nor
// moves position. This suits a length known only after the content that follows it is written.
void buffer_write_int32_at_position(buffer_t buffer, int position, int32_t data) noexcept {
    bytes::store_le(buffer->buffer + position, data);
}

PyObject* _test_long_long_to_str(PyObject* /*self*/, PyObject* args) noexcept {
    if (check_long_long_to_str(LLONG_MIN) != 0 || check_long_long_to_str(LLONG_MAX) != 0) {
        return nullptr;
    }
    for (long long i = 0; i < 10000; ++i) {
        if (check_long_long_to_str(i) != 0) {
            return nullptr;
        }
    }
    // `args` is borrowed, and the caller receives an owned reference.
    Py_INCREF(args);
    return args;
}

} // namespace quern
