// The walk of one decoding call: BSON to Python objects, the document walk and the element
// builders in one translation unit, so that they inline into each other as one.
//
// Every length read from the input is checked against the bytes that remain before the
// enclosing terminator before anything it covers is read, and the sums are formed in 64 bits so
// that no length field, however large, can wrap a check into passing. Offsets are unsigned
// 32-bit, relative to the start of the document (or of the caller's bytes for the single-element
// entry point).
#include "decode/walk.h"

#include "base/bson_frame.h"
#include "base/bson_layout.h"
#include "base/bytes.h"
#include "base/pyref.h"
#include "cpython/compat.h"
#include "cpython/recursion.h"
#include "cpython/dict_storage.h"
#include "cpython/objects.h"
#include "datetime/datetime_conv.h"
#include "decode/item_stack.h"
#include "decode/name_cache.h"
#include "base/utf8.h"
#include "state/module_state.h"
#include "options/codec_options.h"

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quern::decode {
namespace {

using namespace layout;

constexpr uint32_t kLengthSize = 4;                     // an int32 length field
constexpr uint32_t kBinaryHeaderSize = kLengthSize + 1; // length and subtype
constexpr uint32_t kDBPointerFixedSize = kLengthSize + kObjectIdSize;
constexpr uint32_t kTimestampSize = 8;
constexpr uint32_t kNumberSize = 8; // double, int64, datetime

inline const char* chars(const uint8_t* p) noexcept {
    return reinterpret_cast<const char*>(p);
}

using cpython::ascii_to_str;
using cpython::bytes_from;
using cpython::int_from_int32;

inline PyObject* elements_to_dict(const Decoder& d, const uint8_t* string, uint32_t max,
                                  bool* any_dollar = nullptr) noexcept;

// Text with bytes above 0x7F: made directly when it is valid UTF-8, so that only invalid text
// meets the interpreter's decoder and the call's error handler.
[[gnu::noinline]] PyObject* decode_non_ascii(const Decoder& d, const uint8_t* p,
                                             size_t n) noexcept {
    PyObject* text = utf8::to_str(p, n);
    if (text != nullptr || PyErr_Occurred()) {
        return text;
    }
    return PyUnicode_DecodeUTF8(chars(p), static_cast<Py_ssize_t>(n),
                                d.options->unicode_decode_error_handler);
}

// UTF-8 text under the call's error handler; ASCII takes the direct path.
PyObject* decode_utf8(const Decoder& d, const uint8_t* p, size_t n) noexcept {
    if (bytes::is_ascii(p, n)) {
        return ascii_to_str(p, n);
    }
    return decode_non_ascii(d, p, n);
}

// Turns the pending exception, if it is an Exception, into an InvalidBSON with the same message
// (keeping its traceback). With `keep_invalid_bson`, an InvalidBSON (or subclass) stays as it
// is. Anything else (KeyboardInterrupt, SystemExit), or a failure to build the replacement's
// text, leaves the original exception in place.
void reraise_as_invalid_bson(bool keep_invalid_bson) noexcept {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) {
        return;
    }
    Ref original = Ref::steal(raised);
    if (!PyErr_GivenExceptionMatches(raised, PyExc_Exception)) {
        PyErr_SetRaisedException(original.release());
        return;
    }
    Ref invalid_bson = Ref::steal(_error("InvalidBSON"));
    if (!invalid_bson ||
        (keep_invalid_bson && PyErr_GivenExceptionMatches(raised, invalid_bson.get()))) {
        PyErr_Clear();
        PyErr_SetRaisedException(original.release());
        return;
    }
    Ref text = Ref::steal(PyObject_Str(raised));
    if (!text) {
        PyErr_Clear();
        PyErr_SetRaisedException(original.release());
        return;
    }
    Ref replacement = Ref::steal(PyObject_CallOneArg(invalid_bson.get(), text.get()));
    if (!replacement) {
        return; // the failure to build it stands
    }
    Ref traceback = Ref::steal(PyException_GetTraceback(raised));
    if (traceback) {
        PyException_SetTraceback(replacement.get(), traceback.get());
    }
    PyErr_SetRaisedException(replacement.release());
}

// The failure path of a value: "invalid length or type code" when no exception is set,
// otherwise the pending exception as InvalidBSON.
[[gnu::cold]] PyObject* fail_value() noexcept {
    if (!PyErr_Occurred()) {
        raise_error("InvalidBSON", "invalid length or type code");
        return nullptr;
    }
    reraise_as_invalid_bson(true);
    return nullptr;
}

// The string rules: the length L of the string at p (counting its 0x00), or 0 when invalid.
inline uint32_t string_frame(const uint8_t* p, uint32_t max) noexcept {
    if (max < kLengthSize) {
        return 0;
    }
    const uint32_t length = bytes::load_le<uint32_t>(p);
    if (length < 1 || uint64_t{length} + kLengthSize > max || p[kLengthSize + length - 1] != 0) {
        return 0;
    }
    return length;
}

PyObject* call_with_bytes(PyObject* callable, const uint8_t* p, size_t n) noexcept {
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(chars(p), static_cast<Py_ssize_t>(n)));
    if (!bytes) {
        return nullptr;
    }
    return PyObject_CallOneArg(callable, bytes.get());
}

PyObject* call2(PyObject* callable, PyObject* first, PyObject* second) noexcept {
    PyObject* args[] = {first, second};
    return PyObject_Vectorcall(callable, args, 2, nullptr);
}

[[gnu::cold]] PyObject* invalid_boolean(uint8_t byte) noexcept {
    Ref invalid_bson = Ref::steal(_error("InvalidBSON"));
    if (invalid_bson) {
        PyErr_Format(invalid_bson.get(), "invalid boolean value: %x", static_cast<unsigned>(byte));
    }
    return nullptr;
}

// Hands the value to the decoder registered for its exact type, if any; takes over `value`.
// A decoder's failure is returned as it is.
PyObject* apply_type_decoder(const Decoder& d, PyObject* value) noexcept {
    PyObject* decoder = nullptr;
    const int found = PyDict_GetItemRef(d.options->type_registry.decoder_map,
                                        reinterpret_cast<PyObject*>(Py_TYPE(value)), &decoder);
    if (found <= 0) {
        // A key whose comparison raises is simply not a match; an interrupt still stops.
        if (found < 0 && !clear_if_exception()) {
            Py_DECREF(value);
            return nullptr;
        }
        return value;
    }
    Ref held_decoder = Ref::steal(decoder);
    Ref held_value = Ref::steal(value);
    return PyObject_CallOneArg(decoder, value);
}

[[gnu::noinline]] PyObject* get_other_value(const Decoder& d, PyObject* name, const uint8_t* buffer,
                                            uint32_t* position, uint8_t type,
                                            uint32_t max) noexcept;
[[gnu::noinline]] PyObject* get_document_value(const Decoder& d, const uint8_t* buffer,
                                               uint32_t* position, uint32_t max) noexcept;
[[gnu::noinline]] PyObject* get_array_value(const Decoder& d, PyObject* name, const uint8_t* buffer,
                                            uint32_t* position, uint32_t max,
                                            bool raw_array) noexcept;

// A value that failed to build (null) takes the failure path; every other value goes to the
// custom decoder of its type, if there is one.
inline PyObject* finish_value(const Decoder& d, PyObject* value) noexcept {
    if (value == nullptr) {
        return fail_value();
    }
    if (d.no_decoders) {
        return value;
    }
    return apply_type_decoder(d, value);
}

// The value of one element, with max bytes remaining before the enclosing terminator. The
// commonest scalar types are built here, inline in the document walk and the array loop; every
// other type goes out of line.
[[gnu::always_inline]] inline PyObject* get_value(const Decoder& d, PyObject* name,
                                                  const uint8_t* buffer, uint32_t* position,
                                                  uint8_t type, uint32_t max,
                                                  bool raw_array) noexcept {
    const uint8_t* p = buffer + *position;
    PyObject* value = nullptr;
    switch (type) {
    case kInt32:
        if (max < kLengthSize) {
            return fail_value();
        }
        value = int_from_int32(static_cast<int32_t>(bytes::load_le<uint32_t>(p)));
        *position += kLengthSize;
        break;
    case kDouble:
        if (max < kNumberSize) {
            return fail_value();
        }
        value = PyFloat_FromDouble(std::bit_cast<double>(bytes::load_le<uint64_t>(p)));
        *position += kNumberSize;
        break;
    case kString:
    case kSymbol: {
        const uint32_t length = string_frame(p, max);
        if (length == 0) {
            return fail_value();
        }
        value = decode_utf8(d, p + kLengthSize, length - 1);
        *position += kLengthSize + length;
        break;
    }
    case kBoolean:
        if (max < 1) {
            return fail_value();
        }
        if (p[0] > 1) {
            invalid_boolean(p[0]);
            return fail_value();
        }
        value = Py_NewRef(p[0] != 0 ? Py_True : Py_False);
        *position += 1;
        break;
    case kNull:
    case kUndefined:
        value = Py_NewRef(Py_None);
        break;
    case kDocument:
        return get_document_value(d, buffer, position, max);
    case kArray:
        return get_array_value(d, name, buffer, position, max, raw_array);
    default:
        return get_other_value(d, name, buffer, position, type, max);
    }
    return finish_value(d, value);
}

// Membership that counts an error as absence; an interrupt is left pending (the caller tests).
bool has_key(PyObject* document, PyObject* key) noexcept {
    const int found = PyDict_CheckExact(document) ? PyDict_Contains(document, key)
                                                  : PySequence_Contains(document, key);
    if (found < 0) {
        (void)clear_if_exception();
        return false;
    }
    return found == 1;
}

// A document holding a str "$ref" and an "$id" (and a str or no "$db") becomes a DBRef of the
// rest; any other document comes back as it is. Takes over the reference to `document`.
PyObject* _dbref_hook(const Decoder& d, PyObject* document) noexcept {
    Ref doc = Ref::steal(document);
    module_state* state = d.state;
    if (PyDict_CheckExact(document) && PyDict_GET_SIZE(document) < 2) {
        return doc.release(); // cannot hold both keys
    }
    if (!has_key(document, state->_dollar_ref_str) || !has_key(document, state->_dollar_id_str)) {
        return PyErr_Occurred() ? nullptr : doc.release();
    }
    Ref ref = Ref::steal(PyObject_GetItem(document, state->_dollar_ref_str));
    if (!ref) {
        return nullptr;
    }
    Ref id = Ref::steal(PyObject_GetItem(document, state->_dollar_id_str));
    if (!id) {
        return nullptr;
    }
    const bool has_db = has_key(document, state->_dollar_db_str);
    if (!has_db && PyErr_Occurred()) {
        return nullptr;
    }
    Ref database = has_db ? Ref::steal(PyObject_GetItem(document, state->_dollar_db_str))
                          : Ref::borrow(Py_None);
    if (!database) {
        return nullptr;
    }
    if (!PyUnicode_Check(ref.get()) ||
        (database.get() != Py_None && !PyUnicode_Check(database.get()))) {
        return doc.release();
    }
    if (PyObject_DelItem(document, state->_dollar_ref_str) < 0 ||
        PyObject_DelItem(document, state->_dollar_id_str) < 0 ||
        (has_db && PyObject_DelItem(document, state->_dollar_db_str) < 0)) {
        return nullptr;
    }
    PyObject* args[] = {ref.get(), id.get(), database.get(), document};
    return PyObject_Vectorcall(state->DBRef, args, 4, nullptr);
}

inline PyObject* decode_document(const Decoder& d, const uint8_t* buffer, uint32_t* position,
                                 uint32_t max) noexcept {
    const uint32_t size = bson_frame::nested_size(buffer + *position, max);
    if (size == 0) {
        return nullptr;
    }
    bool any_dollar = true;
    PyObject* document = elements_to_dict(d, buffer + *position, size, &any_dollar);
    if (document == nullptr) {
        return nullptr;
    }
    *position += size;
    // A dict the walk built holds "$ref" only if some name begins with "$".
    if (d.options->is_raw_bson || (d.plain_dict && !any_dollar)) {
        return document;
    }
    return _dbref_hook(d, document);
}

// How many items an array of numbers holds at most, from the `avail` bytes of its items at p:
// as many as items of its first one's size fit, counted as at least 8 bytes each so that the
// room made for them never outgrows the bytes it stands for; 0 when the first is no number.
// Made at once, the room spares the item stack its moves each time it doubles.
inline size_t numbers_expected(const uint8_t* p, uint32_t avail) noexcept {
    constexpr size_t kSmallestGuess = 8;
    size_t payload = 0;
    if (avail < 2) {
        return 0;
    }
    switch (p[0]) {
    case kInt32:
        payload = kLengthSize;
        break;
    case kDouble:
    case kInt64:
    case kDatetime:
        payload = kNumberSize;
        break;
    default:
        return 0;
    }
    const size_t key_length = bytes::nul_offset(p + 1, avail - 1);
    if (key_length == SIZE_MAX) {
        return 0;
    }
    const size_t first = 2 + key_length + payload;
    return avail / (first > kSmallestGuess ? first : kSmallestGuess);
}

// Skips the index key of the array item whose key starts at *at; its 0x00 must lie before the
// terminator at `end`. The key is never read: arrays are taken in their order.
[[gnu::always_inline]] inline bool skip_index_key(const uint8_t* buffer, uint32_t* at,
                                                  uint32_t end) noexcept {
    const size_t key_length = bytes::nul_offset(buffer + *at, end - *at);
    if (key_length == SIZE_MAX) {
        return false;
    }
    *at += static_cast<uint32_t>(key_length) + 1;
    return true;
}

// A run of array items of plain bytes (binary values of the generic subtype), the first one's
// value at *at, each made and given to `items` here: an array of them meets neither the type
// tests nor the rest of the loop for each. The run stops before the first item it does not make
// (another type or subtype, or one that runs past the terminator at `end`), with *at at that
// item's type byte, or at *at itself when the first value is such a one, which the general path
// judges then. False (with or without an exception set) when an item fails. Out of line, so that
// the loop of the other types stays as small as it was and the run's few values keep registers.
template <typename Items>
[[gnu::noinline]] bool plain_bytes_run(const uint8_t* buffer, uint32_t* at, uint32_t end,
                                       Items& items) noexcept {
    uint32_t value = *at;
    uint32_t next = value; // where the array's loop goes on
    for (;;) {
        const uint8_t* p = buffer + value;
        const uint32_t remaining = end - value;
        if (remaining < kBinaryHeaderSize || p[kLengthSize] != kSubtypeGeneric) {
            break;
        }
        const uint32_t length = bytes::load_le<uint32_t>(p);
        if (uint64_t{length} + kBinaryHeaderSize > remaining) {
            break;
        }
        PyObject* made = bytes_from(p + kBinaryHeaderSize, length);
        if (made == nullptr) {
            (void)fail_value();
            return false;
        }
        value += kBinaryHeaderSize + length;
        if (!items.push(made)) {
            return false;
        }
        next = value;
        if (value == end || buffer[value] != kBinary) {
            break;
        }
        ++value;
        if (!skip_index_key(buffer, &value, end)) {
            return false;
        }
    }
    *at = next;
    return true;
}

// The items of an array, from `at` up to its terminator at `end`, each given to `items`; false
// (with or without an exception set) when one fails or the items do not end at the terminator.
template <typename Items>
[[gnu::always_inline]] inline bool array_items(const Decoder& d, PyObject* name,
                                               const uint8_t* buffer, uint32_t at, uint32_t end,
                                               Items& items) noexcept {
    // Items that run no code but the interpreter's allocator (ints, floats, valid text, plain
    // bytes, with no custom decoders) are built right here. Entering and leaving the recursion
    // guard around them, as for every item, has no effect that anything could see while the
    // guard has room, so it is skipped then; every other item takes the guard and the general
    // path. The room cannot change from one item to the next: each item leaves the guard as it
    // found it.
    const bool in_place = d.no_decoders && d.guard.has_budget();
    while (at < end) {
        const uint8_t type = buffer[at++];
        if (!skip_index_key(buffer, &at, end)) {
            return false;
        }
        const uint8_t* p = buffer + at;
        const uint32_t remaining = end - at;
        PyObject* item = nullptr;
        uint32_t size = 0; // of the value built in place, 0 when none was
        if (in_place) {
            if (type == kInt32) {
                if (remaining >= kLengthSize) {
                    item = int_from_int32(static_cast<int32_t>(bytes::load_le<uint32_t>(p)));
                    size = kLengthSize;
                }
            } else if (type == kDouble) {
                if (remaining >= kNumberSize) {
                    item = PyFloat_FromDouble(std::bit_cast<double>(bytes::load_le<uint64_t>(p)));
                    size = kNumberSize;
                }
            } else if (type == kString) {
                // Text that is not valid UTF-8 may meet an error handler: the general path.
                const uint32_t length = string_frame(p, remaining);
                if (length != 0) {
                    const uint8_t* text = p + kLengthSize;
                    item = bytes::is_ascii(text, length - 1) ? ascii_to_str(text, length - 1)
                                                             : utf8::to_str(text, length - 1);
                    if (item != nullptr || PyErr_Occurred()) {
                        size = kLengthSize + length;
                    }
                }
            } else if (type == kBinary) {
                const uint32_t value = at;
                if (!plain_bytes_run(buffer, &at, end, items)) {
                    return false;
                }
                if (at != value) {
                    continue;
                }
            }
        }
        if (size != 0) {
            if (item == nullptr) {
                (void)fail_value();
                return false;
            }
            at += size;
        } else {
            if (!d.guard.enter(" while decoding a list value")) {
                return false;
            }
            item = get_value(d, name, buffer, &at, type, remaining, false);
            d.guard.leave();
            if (item == nullptr) {
                return false;
            }
        }
        if (!items.push(item)) {
            return false;
        }
    }
    return at == end;
}

// Arrays of more items than this, by the guess from their first one, keep their items in a room
// of their own that their list takes over; the others on the shared item stack.
constexpr size_t kOwnRoomItems = 256;

inline PyObject* decode_array(const Decoder& d, PyObject* name, const uint8_t* buffer,
                              uint32_t* position, uint32_t max, bool raw_array) noexcept {
    const uint32_t start = *position;
    const uint32_t size = bson_frame::nested_size(buffer + start, max);
    if (size == 0) {
        return nullptr;
    }
    if (raw_array) {
        *position = start + size;
        return PyBytes_FromStringAndSize(chars(buffer + start), size);
    }
    const uint32_t end = start + size - 1; // the array's terminator
    const uint32_t first = start + kLengthSize;
    const size_t expected = numbers_expected(buffer + first, end - first);
    if (expected > kOwnRoomItems) {
        ListRoom room;
        if (!room.reserve(expected) || !array_items(d, name, buffer, first, end, room)) {
            return nullptr;
        }
        *position = end + 1;
        return room.make_list();
    }
    ItemStack& items = *d.items;
    const size_t base = items.size();
    const ItemsFrom unwind(items, base);
    if (!items.reserve(expected) || !array_items(d, name, buffer, first, end, items)) {
        return nullptr;
    }
    *position = end + 1;
    return items.make_list(base);
}

[[gnu::noinline]] PyObject* decode_binary(const Decoder& d, const uint8_t* p, uint32_t* position,
                                          uint32_t max) noexcept {
    if (max < kBinaryHeaderSize) {
        return nullptr;
    }
    const uint32_t length = bytes::load_le<uint32_t>(p);
    if (uint64_t{length} + kBinaryHeaderSize > max) {
        return nullptr;
    }
    const uint8_t subtype = p[kLengthSize];
    const uint8_t* data = p + kBinaryHeaderSize;
    uint32_t data_length = length;
    if (subtype == kSubtypeOldBinary) {
        if (length < kLengthSize || bytes::load_le<uint32_t>(data) != length - kLengthSize) {
            return nullptr;
        }
        data += kLengthSize;
        data_length -= kLengthSize;
    }
    if (subtype == kSubtypeGeneric) {
        *position += kBinaryHeaderSize + length;
        return bytes_from(data, data_length);
    }
    const bool is_uuid = subtype == kSubtypeOldUuid || subtype == kSubtypeUuid;
    if (is_uuid && length != kUuidSize) {
        return nullptr;
    }
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(chars(data), data_length));
    if (!bytes) {
        return nullptr;
    }
    Ref subtype_obj = Ref::steal(PyLong_FromLong(subtype));
    if (!subtype_obj) {
        return nullptr;
    }
    Ref binary = Ref::steal(call2(d.state->Binary, bytes.get(), subtype_obj.get()));
    if (!binary) {
        return nullptr;
    }
    *position += kBinaryHeaderSize + length;
    const uint8_t uuid_rep = d.options->uuid_rep;
    if (!is_uuid || uuid_rep == kUuidUnspecified ||
        (subtype == kSubtypeUuid && uuid_rep != kUuidStandard) ||
        (subtype == kSubtypeOldUuid && uuid_rep == kUuidStandard)) {
        return binary.release();
    }
    Ref rep = Ref::steal(PyLong_FromLong(uuid_rep));
    if (!rep) {
        return nullptr;
    }
    return PyObject_CallMethodOneArg(binary.get(), d.state->_as_uuid_str, rep.get());
}

[[gnu::noinline]] PyObject* decode_regex(const Decoder& d, const uint8_t* p, uint32_t* position,
                                         uint32_t max) noexcept {
    const auto* pattern_end = static_cast<const uint8_t*>(std::memchr(p, 0, max));
    if (pattern_end == nullptr) {
        return nullptr;
    }
    const auto pattern_length = static_cast<uint32_t>(pattern_end - p);
    Ref pattern = Ref::steal(decode_utf8(d, p, pattern_length));
    if (!pattern) {
        return nullptr;
    }
    const uint8_t* letters = pattern_end + 1;
    const auto* letters_end =
        static_cast<const uint8_t*>(std::memchr(letters, 0, max - pattern_length - 1));
    if (letters_end == nullptr) {
        return nullptr;
    }
    long flags = 0;
    for (const uint8_t* c = letters; c < letters_end; ++c) {
        for (const RegexOption& option : kRegexOptions) {
            if (*c == static_cast<uint8_t>(option.letter)) {
                flags |= option.flag;
            }
        }
    }
    *position += static_cast<uint32_t>(letters_end - p) + 1;
    Ref flags_obj = Ref::steal(PyLong_FromLong(flags));
    if (!flags_obj) {
        return nullptr;
    }
    return call2(d.state->Regex, pattern.get(), flags_obj.get());
}

[[gnu::noinline]] PyObject* decode_dbpointer(const Decoder& d, const uint8_t* p, uint32_t* position,
                                             uint32_t max) noexcept {
    if (max < kLengthSize) {
        return nullptr;
    }
    const uint32_t length = bytes::load_le<uint32_t>(p);
    if (length < 1 || uint64_t{length} + kDBPointerFixedSize > max ||
        p[kLengthSize + length - 1] != 0) {
        return nullptr;
    }
    Ref collection = Ref::steal(decode_utf8(d, p + kLengthSize, length - 1));
    if (!collection) {
        return nullptr;
    }
    Ref id =
        Ref::steal(call_with_bytes(d.state->ObjectId, p + kLengthSize + length, kObjectIdSize));
    if (!id) {
        return nullptr;
    }
    *position += length + kDBPointerFixedSize;
    return call2(d.state->DBRef, collection.get(), id.get());
}

[[gnu::noinline]] PyObject* decode_code_with_scope(const Decoder& d, const uint8_t* p,
                                                   uint32_t* position, uint32_t max) noexcept {
    if (max < 2 * kLengthSize) {
        return nullptr;
    }
    const uint32_t total = bytes::load_le<uint32_t>(p);
    if (total > max) {
        return nullptr;
    }
    const uint32_t code_length = bytes::load_le<uint32_t>(p + kLengthSize);
    if (code_length < 1 || uint64_t{code_length} + 3 * kLengthSize > max ||
        p[2 * kLengthSize + code_length - 1] != 0) {
        return nullptr;
    }
    Ref code = Ref::steal(decode_utf8(d, p + 2 * kLengthSize, code_length - 1));
    if (!code) {
        return nullptr;
    }
    const uint8_t* scope_start = p + 2 * kLengthSize + code_length;
    const uint32_t scope_length = bytes::load_le<uint32_t>(scope_start);
    if (uint64_t{2 * kLengthSize} + code_length + scope_length != total ||
        scope_length < kMinDocumentSize || scope_start[scope_length - 1] != 0) {
        return nullptr;
    }
    Ref scope = Ref::steal(elements_to_dict(d, scope_start, scope_length));
    if (!scope) {
        return nullptr;
    }
    *position += total;
    return call2(d.state->Code, code.get(), scope.get());
}

[[gnu::cold]] PyObject* unknown_type(PyObject* name, uint8_t type) noexcept {
    Ref invalid_bson = Ref::steal(_error("InvalidBSON"));
    if (!invalid_bson) {
        return nullptr;
    }
    const char byte = static_cast<char>(type);
    Ref byte_obj = Ref::steal(PyBytes_FromStringAndSize(&byte, 1));
    if (!byte_obj) {
        return nullptr;
    }
    Ref byte_repr = Ref::steal(PyObject_Repr(byte_obj.get()));
    if (!byte_repr) {
        return nullptr;
    }
    Ref text = Ref::steal(PyUnicode_FromFormat("Detected unknown BSON type %U", byte_repr.get()));
    if (!text) {
        return nullptr;
    }
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "%U for fieldname '%U'. Are you using the latest driver version?", text.get(), name));
    if (message) {
        PyErr_SetObject(invalid_bson.get(), message.get());
    }
    return nullptr;
}

// `cls(value)` for the Int64 class. While the class keeps the construction it inherits (the
// plain metatype's call, int's __new__, object's __init__), that call makes an instance of the
// value's digits through the class's allocator; this makes the same instance without the
// intermediate int and the call's argument tuple and parsing. A class given its own __new__
// or __init__, or another metatype, is simply called with an int.
PyObject* make_int64(PyObject* cls, long long value) noexcept {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!PyType_Check(cls) || Py_TYPE(cls) != &PyType_Type || type->tp_new != PyLong_Type.tp_new ||
        type->tp_init != PyBaseObject_Type.tp_init || !PyType_IsSubtype(type, &PyLong_Type)) {
        Ref number = Ref::steal(PyLong_FromLongLong(value));
        if (!number) {
            return nullptr;
        }
        return PyObject_CallOneArg(cls, number.get());
    }
    return dict_storage::int_of_type(type, value);
}

// Builds the value of an element of any type that get_value does not build inline; null (with
// or without an exception) on failure.
PyObject* build_value(const Decoder& d, PyObject* name, const uint8_t* buffer, uint32_t* position,
                      uint8_t type, uint32_t max) noexcept {
    const uint8_t* p = buffer + *position;
    module_state* state = d.state;
    switch (type) {
    case kCode: {
        const uint32_t length = string_frame(p, max);
        if (length == 0) {
            return nullptr;
        }
        *position += kLengthSize + length;
        Ref text = Ref::steal(decode_utf8(d, p + kLengthSize, length - 1));
        if (!text) {
            return nullptr;
        }
        return PyObject_CallOneArg(state->Code, text.get());
    }
    case kBinary:
        return decode_binary(d, p, position, max);
    case kObjectId:
        if (max < kObjectIdSize) {
            return nullptr;
        }
        *position += kObjectIdSize;
        return call_with_bytes(state->ObjectId, p, kObjectIdSize);
    case kDatetime:
        if (max < kNumberSize) {
            return nullptr;
        }
        *position += kNumberSize;
        return decode_datetime(d.self, static_cast<long long>(bytes::load_le<uint64_t>(p)),
                               d.options);
    case kRegex:
        return decode_regex(d, p, position, max);
    case kDBPointer:
        return decode_dbpointer(d, p, position, max);
    case kCodeWithScope:
        return decode_code_with_scope(d, p, position, max);
    case kTimestamp: {
        if (max < kTimestampSize) {
            return nullptr;
        }
        *position += kTimestampSize;
        Ref time = Ref::steal(PyLong_FromUnsignedLong(bytes::load_le<uint32_t>(p + kLengthSize)));
        Ref increment = Ref::steal(PyLong_FromUnsignedLong(bytes::load_le<uint32_t>(p)));
        if (!time || !increment) {
            return nullptr;
        }
        return call2(state->Timestamp, time.get(), increment.get());
    }
    case kInt64: {
        if (max < kNumberSize) {
            return nullptr;
        }
        *position += kNumberSize;
        return make_int64(state->BSONInt64, static_cast<long long>(bytes::load_le<uint64_t>(p)));
    }
    case kDecimal128: {
        if (max < kDecimal128Size) {
            return nullptr;
        }
        *position += kDecimal128Size;
        Ref bid = Ref::steal(PyBytes_FromStringAndSize(chars(p), kDecimal128Size));
        if (!bid) {
            return nullptr;
        }
        return PyObject_CallMethodOneArg(state->Decimal128, state->_from_bid_str, bid.get());
    }
    case kMaxKey:
        return PyObject_CallNoArgs(state->MaxKey);
    case kMinKey:
        return PyObject_CallNoArgs(state->MinKey);
    default:
        return unknown_type(name, type);
    }
}

// The value of an element of the less common types, with the failure path and the custom
// decoders; out of line, so that the walk's inline path stays small.
[[gnu::noinline]] PyObject* get_other_value(const Decoder& d, PyObject* name, const uint8_t* buffer,
                                            uint32_t* position, uint8_t type,
                                            uint32_t max) noexcept {
    return finish_value(d, build_value(d, name, buffer, position, type, max));
}

// Embedded documents and arrays, each in a frame of its own: the walk recurses through them.
[[gnu::noinline]] PyObject* get_document_value(const Decoder& d, const uint8_t* buffer,
                                               uint32_t* position, uint32_t max) noexcept {
    return finish_value(d, decode_document(d, buffer, position, max));
}

[[gnu::noinline]] PyObject* get_array_value(const Decoder& d, PyObject* name, const uint8_t* buffer,
                                            uint32_t* position, uint32_t max,
                                            bool raw_array) noexcept {
    return finish_value(d, decode_array(d, name, buffer, position, max, raw_array));
}

// The name of an element: the bytes at p up to their 0x00, which must lie within `avail` bytes.
// Sets *length to the byte count and *dollar when the name begins with "$"; a new reference, or
// null with an exception set.
[[gnu::always_inline]] inline PyObject* decode_name(const Decoder& d, const uint8_t* p,
                                                    uint32_t avail, size_t* length,
                                                    bool* dollar) noexcept {
    uint64_t high = 0;
    const size_t n = bytes::nul_offset(p, avail, &high);
    if (n > static_cast<size_t>(kMaxBsonSize)) { // SIZE_MAX: no 0x00 before the end
        raise_error("InvalidBSON", "field name too large");
        return nullptr;
    }
    *length = n;
    if ((high & bytes::kHighBits) == 0) {
        *dollar = n != 0 && p[0] == '$';
        return d.names.get(p, n);
    }
    PyObject* name = decode_utf8(d, p, n);
    if (name == nullptr) {
        reraise_as_invalid_bson(false);
        return nullptr;
    }
    // A tolerant handler decides what invalid bytes become, so the str itself is asked.
    *dollar = PyUnicode_GET_LENGTH(name) != 0 && PyUnicode_READ_CHAR(name, 0) == '$';
    return name;
}

// The one-element step of the module function: the element whose type byte is at
// string[position], with `max` the offset the element must end by. The position just past it,
// with new references in *name and *value, or -1 with an exception set and nothing stored.
int64_t _element_to_dict(const Decoder& d, const uint8_t* string, uint32_t position, uint32_t max,
                         bool raw_array, PyObject** name_out, PyObject** value_out) noexcept {
    const uint8_t type = string[position++];
    size_t length = 0;
    bool dollar = false;
    PyObject* name = decode_name(d, string + position, max - position, &length, &dollar);
    if (name == nullptr) {
        return -1;
    }
    position += static_cast<uint32_t>(length) + 1;
    PyObject* value = get_value(d, name, string, &position, type, max - position, raw_array);
    if (value == nullptr) {
        Py_DECREF(name);
        return -1;
    }
    *name_out = name;
    *value_out = value;
    return position;
}

// The walk over the elements of a document: `string` is the first element, `max` the length
// of the element area. Each name and value goes to `store`, which takes both over and returns
// false with an exception set when it fails. *any_dollar tells whether some name began with
// "$". The element step is written out here rather than called, since it runs once per element
// of every document.
template <typename Store>
[[gnu::always_inline]] inline bool walk_elements(const Decoder& d, const uint8_t* string,
                                                 uint32_t max, bool* any_dollar,
                                                 Store&& store) noexcept {
    bool dollar = false;
    uint32_t position = 0;
    while (position < max) {
        const uint8_t type = string[position++];
        size_t length = 0;
        bool starts_with_dollar = false;
        PyObject* name =
            decode_name(d, string + position, max - position, &length, &starts_with_dollar);
        if (name == nullptr) {
            return false;
        }
        dollar |= starts_with_dollar;
        position += static_cast<uint32_t>(length) + 1;
        PyObject* value = get_value(d, name, string, &position, type, max - position, false);
        if (value == nullptr) {
            Py_DECREF(name);
            return false;
        }
        if (!store(name, value)) {
            return false;
        }
    }
    *any_dollar = dollar;
    return true;
}

// The walk proper. Exact dicts, whose making and item assignment run no code, keep their pairs
// on the item stack and are made from them at once, in a table of the size they need; any
// other document class is called and then assigned to item by item.
PyObject* _elements_to_dict(const Decoder& d, const uint8_t* string, uint32_t max,
                            bool* any_dollar) noexcept {
    if (d.plain_dict) {
        ItemStack& items = *d.items;
        const size_t base = items.size();
        const ItemsFrom unwind(items, base);
        const auto keep = [&items](PyObject* name, PyObject* value) noexcept {
            return items.push_pair(name, value);
        };
        return walk_elements(d, string, max, any_dollar, keep) ? items.make_dict(base) : nullptr;
    }
    Ref document = Ref::steal(PyObject_CallNoArgs(d.options->document_class));
    if (!document) {
        return nullptr;
    }
    const auto assign = [&document](PyObject* name, PyObject* value) noexcept {
        const int stored = PyObject_SetItem(document.get(), name, value);
        Py_DECREF(name);
        Py_DECREF(value);
        return stored == 0;
    };
    return walk_elements(d, string, max, any_dollar, assign) ? document.release() : nullptr;
}

// One document from the `max` bytes at `string`, which begin with its length field.
inline PyObject* elements_to_dict(const Decoder& d, const uint8_t* string, uint32_t max,
                                  bool* any_dollar) noexcept {
    const codec_options_t* options = d.options;
    if (options->is_raw_bson) {
        // The raw class reads its own bytes; it gets a copy of the whole document.
        Ref raw = Ref::steal(PyBytes_FromStringAndSize(chars(string), max));
        if (!raw) {
            return nullptr;
        }
        return call2(options->document_class, raw.get(), options->options_obj);
    }
    if (!d.guard.enter(" while decoding a BSON document")) {
        return nullptr;
    }
    bool dollar = false;
    PyObject* document =
        _elements_to_dict(d, string + kLengthSize, max - kMinDocumentSize, &dollar);
    d.guard.leave();
    if (any_dollar != nullptr) {
        *any_dollar = dollar;
    }
    return document;
}

} // namespace

PyObject* read_document(const Decoder& d, const uint8_t* data, uint32_t max) noexcept {
    return elements_to_dict(d, data, max);
}

int64_t read_element(const Decoder& d, const uint8_t* data, uint32_t position, uint32_t max,
                     bool raw_array, PyObject** name, PyObject** value) noexcept {
    return _element_to_dict(d, data, position, max, raw_array, name, value);
}

} // namespace quern::decode
