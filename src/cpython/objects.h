// Objects of the interpreter's built-in types made or read in place: the compact ASCII str, the
// bytes, the int of one or two digits, the list that takes over a block of items, the UTF-8 form
// a str keeps, and the digits of an int. The layouts are the interpreter's own (cpython/
// layout_checks.cpp holds them against its internal headers); with the private paths off,
// every one of these takes the public API.
#pragma once

#include <Python.h>

#include "base/bytes.h"
#include "cpython/layouts.h"
#include "cpython/private_paths.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quern::cpython {

#if QUERN_PRIVATE && !defined(NDEBUG)
// Debug builds check every object made by hand against the one the public API makes.
inline bool same_as_public_str(PyObject* text, const uint8_t* p, size_t n) noexcept {
    PyObject* reference = PyUnicode_DecodeASCII(reinterpret_cast<const char*>(p),
                                                static_cast<Py_ssize_t>(n), nullptr);
    if (reference == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool same = PyUnicode_IS_COMPACT_ASCII(text) &&
                      PyUnicode_GET_LENGTH(text) == static_cast<Py_ssize_t>(n) &&
                      reinterpret_cast<PyASCIIObject*>(text)->hash == -1 &&
                      PyUnicode_READ_CHAR(text, 0) == PyUnicode_READ_CHAR(reference, 0) &&
                      PyUnicode_Compare(text, reference) == 0 &&
                      static_cast<const char*>(PyUnicode_DATA(text))[n] == 0;
    Py_DECREF(reference);
    return same;
}

inline bool same_as_public_int(PyObject* number, long long value) noexcept {
    int overflow = 0;
    const long long read = PyLong_AsLongLongAndOverflow(number, &overflow);
    PyObject* reference = PyLong_FromLongLong(value);
    if (reference == nullptr) {
        PyErr_Clear();
        return false;
    }
    const int equal = PyObject_RichCompareBool(number, reference, Py_EQ);
    Py_DECREF(reference);
    return overflow == 0 && read == value && equal == 1 && !PyErr_Occurred();
}

inline bool same_as_public_bytes(PyObject* made, const uint8_t* p, size_t n) noexcept {
    PyObject* reference =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n));
    if (reference == nullptr) {
        PyErr_Clear();
        return false;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const bool same =
        PyBytes_CheckExact(made) && PyBytes_GET_SIZE(made) == PyBytes_GET_SIZE(reference) &&
        reinterpret_cast<PyBytesObject*>(made)->ob_shash == -1 &&
        std::memcmp(PyBytes_AS_STRING(made), PyBytes_AS_STRING(reference), n + 1) == 0;
#pragma GCC diagnostic pop
    Py_DECREF(reference);
    return same;
}
#endif

#if QUERN_PRIVATE
// What PyObject_Init does for an object of a static type, inline: its type set and its first
// reference made (as the interpreter's own constructors do).
[[gnu::always_inline]] inline PyObject* init_static(void* record, PyTypeObject* type) noexcept {
    auto* made = static_cast<PyObject*>(record);
    Py_SET_TYPE(made, type);
    _Py_NewReference(made);
    return made;
}
#endif

// The str of n ASCII bytes, made directly: it equals what UTF-8 decoding gives under any error
// handler, since ASCII never reaches the handler. The object is the compact ASCII str that
// PyUnicode_New makes for it (the empty str is the interpreter's own), filled in place.
inline PyObject* ascii_to_str(const uint8_t* p, size_t n) noexcept {
    if (n == 0) {
        return PyUnicode_New(0, 0);
    }
#if !QUERN_PRIVATE
    return PyUnicode_DecodeASCII(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n),
                                 nullptr);
#else
    // n is a BSON length, far below the sizes the allocation could overflow at.
    auto* text = static_cast<PyASCIIObject*>(PyObject_Malloc(sizeof(PyASCIIObject) + n + 1));
    if (text == nullptr) {
        return PyErr_NoMemory();
    }
    text->length = static_cast<Py_ssize_t>(n);
    text->hash = -1;
    decltype(text->state) state{};
    state.interned = SSTATE_NOT_INTERNED;
    state.kind = PyUnicode_1BYTE_KIND;
    state.compact = 1;
    state.ascii = 1;
    state.statically_allocated = 0;
    text->state = state;
    auto* data = reinterpret_cast<uint8_t*>(text + 1);
    bytes::copy(data, p, n);
    data[n] = 0;
    PyObject* made = init_static(text, &PyUnicode_Type);
    assert(same_as_public_str(made, p, n));
    return made;
#endif
}

// The bytes of n bytes at p, as PyBytes_FromStringAndSize makes them, less its checks that a
// BSON length cannot fail and its library copy: the record is allocated and filled in place.
// Empty and one-byte values stay the interpreter's shared objects.
[[gnu::always_inline]] inline PyObject* bytes_from(const uint8_t* p, size_t n) noexcept {
    if (!kPrivatePaths || n <= 1) {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p),
                                         static_cast<Py_ssize_t>(n));
    }
#if QUERN_PRIVATE
    // n is a BSON length, far below the sizes the allocation could overflow at.
    auto* record =
        static_cast<PyBytesObject*>(PyObject_Malloc(offsetof(PyBytesObject, ob_sval) + n + 1));
    if (record == nullptr) {
        return PyErr_NoMemory();
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    record->ob_shash = -1; // not computed yet
#pragma GCC diagnostic pop
    auto* data = reinterpret_cast<uint8_t*>(record->ob_sval);
    bytes::copy(data, p, n);
    data[n] = 0;
    Py_SET_SIZE(record, static_cast<Py_ssize_t>(n));
    PyObject* made = init_static(record, &PyBytes_Type);
    assert(same_as_public_bytes(made, p, n));
    return made;
#else
    return nullptr; // not reached: every size takes the public call above
#endif
}

// The int of an int32, as PyLong_FromLong makes it but without its general digit loops: the
// interpreter's shared small ints are its own to hand out, and any other value is one or two
// 30-bit digits, written straight into a new int of the interpreter's own layout.
[[gnu::always_inline]] inline PyObject* int_from_int32(int32_t value) noexcept {
    constexpr int32_t kSmallMin = -5; // the interpreter's cached small ints
    constexpr int32_t kSmallMax = 256;
    if (!kPrivatePaths || (value >= kSmallMin && value <= kSmallMax)) {
        return PyLong_FromLong(value);
    }
#if QUERN_PRIVATE
    static_assert(PyLong_SHIFT == 30, "two digits hold any int32");
    const uint32_t magnitude =
        value < 0 ? 0U - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    const uint32_t high = magnitude >> PyLong_SHIFT;
    const Py_ssize_t digits = high != 0 ? 2 : 1;
    auto* number = static_cast<PyLongObject*>(
        PyObject_Malloc(offsetof(PyLongObject, long_value.ob_digit) + digits * sizeof(digit)));
    if (number == nullptr) {
        return PyErr_NoMemory();
    }
    number->long_value.lv_tag =
        (static_cast<uintptr_t>(digits) << _PyLong_NON_SIZE_BITS) | (value < 0 ? kSignNegative : 0);
    number->long_value.ob_digit[0] = static_cast<digit>(magnitude & PyLong_MASK);
    if (high != 0) {
        number->long_value.ob_digit[1] = static_cast<digit>(high);
    }
    PyObject* made = init_static(number, &PyLong_Type);
    assert(same_as_public_int(made, value));
    return made;
#else
    return nullptr; // not reached: every value takes the public call above
#endif
}

// A new list that takes over `room` (from PyMem_Malloc), `size` items in `allocated` slots;
// null with an exception set, the room and its items then still the caller's.
inline PyObject* list_owning(PyObject** room, size_t size, size_t allocated) noexcept {
    assert(size <= allocated);
    if constexpr (!kPrivatePaths) {
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(size));
        if (list == nullptr) {
            return nullptr;
        }
        for (size_t i = 0; i < size; ++i) {
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), room[i]);
        }
        PyMem_Free(room);
        return list;
    }
    PyObject* list = PyList_New(0);
    if (list == nullptr) {
        return nullptr;
    }
    auto* object = reinterpret_cast<PyListObject*>(list);
    object->ob_item = room;
    object->allocated = static_cast<Py_ssize_t>(allocated);
    Py_SET_SIZE(object, static_cast<Py_ssize_t>(size));
    return list;
}

// The text's UTF-8 bytes straight from the interpreter's storage: compact ASCII text is its own
// UTF-8, and any other text keeps a cached UTF-8 form. Null when that form is not made yet (or,
// with the private paths off, for any text but compact ASCII).
[[gnu::always_inline]] inline const char* ready_utf8(PyObject* text, Py_ssize_t* length) noexcept {
    if (PyUnicode_IS_COMPACT_ASCII(text)) {
        *length = PyUnicode_GET_LENGTH(text);
        return static_cast<const char*>(PyUnicode_DATA(text));
    }
#if QUERN_PRIVATE
    // Every other text has the compact record's UTF-8 fields; once made, the form is kept.
    const auto* record = reinterpret_cast<const PyCompactUnicodeObject*>(text);
    *length = record->utf8_length;
    return record->utf8;
#else
    return nullptr;
#endif
}

// An int of exactly two digits (below 2^60 in magnitude: the rest of the 32-bit range and much
// of the 64-bit one), read in place as the interpreter stores it; false for any other int (and,
// with the private paths off, for every int).
[[gnu::always_inline]] inline bool two_digit_value(const PyLongObject* number,
                                                   long long* value) noexcept {
#if !QUERN_PRIVATE
    (void)number;
    (void)value;
    return false;
#else
    static_assert(PyLong_SHIFT == 30);
    const uintptr_t tag = number->long_value.lv_tag;
    if ((tag >> _PyLong_NON_SIZE_BITS) != 2) {
        return false;
    }
    const auto magnitude = static_cast<long long>(number->long_value.ob_digit[0]) |
                           static_cast<long long>(number->long_value.ob_digit[1]) << PyLong_SHIFT;
    // The sign bits: 0 positive, 2 negative (1, zero, has no digits).
    *value = (tag & _PyLong_SIGN_MASK) != 0 ? -magnitude : magnitude;
    return true;
#endif
}

} // namespace quern::cpython
