// The writers of the package's value classes: Binary, ObjectId, Decimal128, Code, Timestamp,
// Int64, DBRef, DatetimeMS and Regex, each found by its `_type_marker` (encode/walk.cpp's
// write_marked), reading the value's attributes and writing its payload.
#include "encode/values.h"

#include "base/pyref.h"
#include "datetime/datetime_conv.h"
#include "encode/errors.h"
#include "encode/output.h"
#include "encode/walk.h"

#include <cstring>

namespace quern::encode {

// The attribute `name` of `object`, which must be a bytes object (else the interpreter's
// TypeError), with its storage; an empty holder with an exception set on failure.
Ref bytes_attribute(PyObject* object, PyObject* name, char** data, Py_ssize_t* length) noexcept {
    // `*data` points into the storage of the returned object, so the caller has to keep the holder
    // alive for as long as it reads those bytes.
    Ref bytes = Ref::steal(PyObject_GetAttr(object, name));
    // Dropping the reference here is what reports the failure: callers test only the holder, and
    // the TypeError from the failed conversion stays set.
    if (bytes && PyBytes_AsStringAndSize(bytes.get(), data, length) < 0) {
        bytes.reset();
    }
    return bytes;
}

// A str, or a bytes object written the same way (code values may be either).
[[nodiscard]] static int write_string(Encoder* e, PyObject* py_string) noexcept {
    // Both branches end in write_string_bytes, so text and bytes get the same layout: an int32
    // length that counts the terminator, the data, then 0x00.
    if (PyUnicode_Check(py_string)) {
        return write_unicode(e, py_string);
    }
    char* data = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(py_string, &data, &length) < 0) {
        return 0;
    }
    return write_string_bytes(e, data, length);
}

// Writes the payload after a key that is already in the buffer; `type_byte` is the offset of the
// element's type, filled in here. `value` is itself a bytes object, so its data is read directly
// and only the subtype comes from an attribute. Returns 0 with an exception set on failure.
int write_binary(Encoder* e, PyObject* value, int type_byte) noexcept {
    buffer_t b = e->buffer;
    set_type(b, type_byte, L::kBinary);
    Ref subtype_obj = Ref::steal(PyObject_GetAttr(value, e->state->_subtype_str));
    if (!subtype_obj) {
        return 0;
    }
    int overflow = 0;
    const long subtype = PyLong_AsLongAndOverflow(subtype_obj.get(), &overflow);
    // -1 is also what an out-of-range integer returns, but that case sets `overflow` and no
    // exception, so it passes this test and is refused by the range check below.
    if (subtype == -1 && PyErr_Occurred()) {
        return 0;
    }
    // Cutting a subtype to its low byte would store another type than the value claims.
    if (overflow != 0 || subtype < 0 || subtype > 255) {
        raise_error_with(
            "InvalidDocument",
            PyUnicode_FromFormat("binary subtype must be in [0, 256), not %R", subtype_obj.get()));
        return 0;
    }
    subtype_obj.reset();
    char* data = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(value, &data, &length) < 0 || _downcast_and_check(length, 0) < 0) {
        return 0;
    }
    const auto subtype_byte = static_cast<uint8_t>(subtype);
    // The decoder refuses UUID subtypes of any other length: such a value could not be read back.
    if ((subtype_byte == L::kSubtypeOldUuid || subtype_byte == L::kSubtypeUuid) &&
        length != L::kUuidSize) {
        raise_error_with("InvalidDocument",
                         PyUnicode_FromFormat("binary subtype %d must hold %d bytes, not %zd",
                                              subtype_byte, L::kUuidSize, length));
        return 0;
    }
    // The old binary subtype carries a second length inside its payload, and the outer length
    // counts those 4 bytes. For 3 data bytes: outer length 7, the subtype byte, inner length 3,
    // then the data, 12 bytes in all (9 + 3).
    if (subtype_byte == L::kSubtypeOldBinary) {
        // The check allows for the 4 extra bytes because `length + 4` must itself fit the int32
        // outer length.
        if (_downcast_and_check(length, 4) < 0 || !reserve(e, 9 + static_cast<int64_t>(length))) {
            return 0;
        }
        char* at = tail(b);
        store_le(at, static_cast<int32_t>(length + 4));
        at[4] = static_cast<char>(subtype_byte);
        store_le(at + 5, static_cast<int32_t>(length));
        std::memcpy(at + 9, data, static_cast<size_t>(length));
        b->position += static_cast<int32_t>(9 + length);
        return 1;
    }
    // The other subtypes need a 4-byte length and the subtype byte before the data: 3 data bytes
    // take 8. The length counts the data alone.
    if (!reserve(e, 5 + static_cast<int64_t>(length))) {
        return 0;
    }
    // Taken only after reserve, since growing the buffer may move its storage and leave an earlier
    // pointer dangling.
    char* at = tail(b);
    store_le(at, static_cast<int32_t>(length));
    at[4] = static_cast<char>(subtype_byte);
    std::memcpy(at + 5, data, static_cast<size_t>(length));
    b->position += static_cast<int32_t>(5 + length);
    return 1;
}

// The first `size` bytes of the bytes attribute `name` (ObjectId.binary, Decimal128.bid).
int write_fixed_bytes(Encoder* e, PyObject* value, int type_byte, PyObject* name, int size,
                      uint8_t code, const char* too_short) noexcept {
    char* data = nullptr;
    Py_ssize_t length = 0;
    // The holder is named so that the bytes object outlives append_bytes, which copies from its
    // storage.
    const Ref bytes = bytes_attribute(value, name, &data, &length);
    if (!bytes) {
        return 0;
    }
    // Only a shorter value is refused; of a longer one, the first `size` bytes are written.
    if (length < size) {
        raise_error("InvalidDocument", too_short);
        return 0;
    }
    if (!append_bytes(e, data, size)) {
        return 0;
    }
    set_type(e->buffer, type_byte, code);
    return 1;
}

// Out of line, as write_dbref is: write_marked passes on to them as its last step and so keeps
// no frame of its own while a scope or a reference's document nests.
int write_code(Encoder* e, PyObject* value, int type_byte) noexcept {
    buffer_t b = e->buffer;
    Ref scope = Ref::steal(PyObject_GetAttr(value, e->state->_scope_str));
    if (!scope) {
        return 0;
    }
    // Code without a scope is a plain string under its own type. Any other scope, even an empty
    // mapping, selects the form with an outer length and an embedded document.
    if (scope.get() == Py_None) {
        scope.reset();
        set_type(b, type_byte, L::kCode);
        return write_string(e, value);
    }
    set_type(b, type_byte, L::kCodeWithScope);
    // The total length is known only after the string and scope are written, so 4 bytes are held
    // open. Their place is kept as an offset because those writes may move the storage.
    const int start = save_space(e, 4);
    if (start < 0 || !write_string(e, value) || !write_embedded(e, scope.get())) {
        return 0;
    }
    // The total counts its own 4 bytes and, unlike close_frame, adds no terminator. Code "x" with
    // an empty scope gives 4 + 6 + 5 = 15.
    store_le(b->buffer + start, static_cast<int32_t>(b->position - start));
    return 1;
}

// Low 32 bits of a non-negative integer attribute.
[[nodiscard]] static bool write_uint32_attribute(Encoder* e, PyObject* value,
                                                 PyObject* name) noexcept {
    Ref number_obj = Ref::steal(PyObject_GetAttr(value, name));
    if (!number_obj) {
        return false;
    }
    const unsigned long number = PyLong_AsUnsignedLong(number_obj.get());
    // The largest unsigned long equals the error value, so only a pending exception tells a
    // failure from a real number. A negative integer fails here with OverflowError.
    if (number == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        return false;
    }
    // The casts keep the bit pattern: 4294967295 becomes -1 as an int32 and is stored as FF FF FF
    // FF.
    return append_le(e, static_cast<int32_t>(static_cast<uint32_t>(number)));
}

// The increment goes first because BSON keeps it in the low half of a little-endian 64-bit value.
// Time 1 with increment 2 is written as 02 00 00 00 01 00 00 00.
int write_timestamp(Encoder* e, PyObject* value, int type_byte) noexcept {
    if (!write_uint32_attribute(e, value, e->state->_inc_str) ||
        !write_uint32_attribute(e, value, e->state->_time_str)) {
        return 0;
    }
    set_type(e->buffer, type_byte, L::kTimestamp);
    return 1;
}

int write_int64(Encoder* e, PyObject* value, int type_byte) noexcept {
    const long long number = PyLong_AsLongLong(value);
    if (number == -1 && PyErr_Occurred()) {
        // When clear_if_exception declines, the pending exception is left to propagate instead of
        // being replaced by the overflow message.
        if (!clear_if_exception()) {
            return 0;
        }
        PyErr_SetString(PyExc_OverflowError, kLongOverflow);
        return 0;
    }
    set_type(e->buffer, type_byte, L::kInt64);
    return append_le(e, static_cast<int64_t>(number));
}

// A reference has no BSON type of its own here: it is converted to a document by its own method
// and written as an ordinary embedded document. The holder keeps that temporary document alive
// while its contents are walked.
int write_dbref(Encoder* e, PyObject* value, int type_byte) noexcept {
    Ref document = Ref::steal(PyObject_CallMethodNoArgs(value, e->state->_as_doc_str));
    if (!document || !write_embedded(e, document.get())) {
        return 0;
    }
    set_type(e->buffer, type_byte, L::kDocument);
    return 1;
}

int write_datetime_ms(Encoder* e, PyObject* value, int type_byte) noexcept {
    long long millis = 0;
    if (!millis_from_datetime_ms(value, &millis)) {
        return 0;
    }
    set_type(e->buffer, type_byte, L::kDatetime);
    return append_le(e, static_cast<int64_t>(millis));
}

// Writes the pattern and then the option letters, each ended by 0x00 with no length before them.
// All checks on the pattern come before the first append.
int _write_regex_to_buffer(Encoder* e, int type_byte, PyObject* value, PyObject* _flags_str,
                           PyObject* _pattern_str) noexcept {
    Ref flags_obj = Ref::steal(PyObject_GetAttr(value, _flags_str));
    if (!flags_obj) {
        return 0;
    }
    const long flags = PyLong_AsLong(flags_obj.get());
    flags_obj.reset();
    if (flags == -1 && PyErr_Occurred()) {
        return 0;
    }
    // `data` will point into this object, or into the UTF-8 form it caches, so the reference is
    // held until the pattern has been appended.
    Ref pattern = Ref::steal(PyObject_GetAttr(value, _pattern_str));
    if (!pattern) {
        return 0;
    }
    const bool is_text = PyUnicode_Check(pattern.get());
    const char* data = nullptr;
    Py_ssize_t length = 0;
    if (is_text) {
        data = utf8_of(pattern.get(), &length);
        if (data == nullptr) {
            return 0;
        }
    } else {
        char* bytes = nullptr;
        if (PyBytes_AsStringAndSize(pattern.get(), &bytes, &length) < 0) {
            return 0;
        }
        data = bytes;
    }
    if (_downcast_and_check(length, 0) < 0) {
        return 0;
    }
    // With no stored length, a zero byte inside the pattern would end it early, and a reader would
    // take the rest for options.
    if (std::memchr(data, 0, static_cast<size_t>(length)) != nullptr) {
        raise_error("InvalidDocument", "regex patterns must not contain the NULL byte");
        return 0;
    }
    // Text already came through utf8_of as valid UTF-8, so only bytes need the check. The decoded
    // string is thrown away; the original bytes are what gets written.
    if (!is_text) {
        Ref decoded = Ref::steal(PyUnicode_DecodeUTF8(data, length, "strict"));
        if (!decoded) {
            PyErr_Clear();
            raise_error("InvalidStringData", "regex patterns must be valid UTF-8");
            return 0;
        }
    }
    // Room for six letters and the terminator; a longer option table needs a larger array.
    char options[7];
    int count = 0;
    // Letters come out in the order of the table, whatever the flags' values. Flag bits without a
    // table entry are dropped.
    for (const auto& option : L::kRegexOptions) {
        if (flags & option.flag) {
            options[count++] = option.letter;
        }
    }
    options[count] = 0;
    // `count + 1` takes the terminator along: two matching flags append three bytes, and no flags
    // append just the 0x00.
    if (!append_bytes(e, data, length) || !append_byte(e, 0) ||
        !append_bytes(e, options, count + 1)) {
        return 0;
    }
    set_type(e->buffer, type_byte, L::kRegex);
    return 1;
}

} // namespace quern::encode
