// The walk of one encoding: Python objects to BSON, in one translation unit so that its
// mutually recursive writers inline into each other as one.
//
// write_document frames a mapping, write_pair_impl writes an element's type byte and name, and
// write_compound chooses the element's type and appends its payload. Exact built-in types are
// recognised by pointer comparison before anything else; everything else takes the ordered
// dispatch in write_value_general, starting with the `_type_marker` lookup, and the writers of
// the value classes (encode/values.cpp).
//
// User code can run in the middle of a walk (custom and fallback encoders, mapping iteration,
// utcoffset, as_doc, repr) and may mutate the very container being written, so every value that
// can lead to user code is held by a strong reference while it is written (scalars of exact
// built-in types cannot, and keys are done with before their value is written), and sequences
// are never read past their current end.
#include "encode/walk.h"

#include "base/bson_layout.h"
#include "base/buffer.h"
#include "base/bytes.h"
#include "base/pyref.h"
#include "cpython/compat.h"
#include "cpython/recursion.h"
#include "cpython/dict_storage.h"
#include "cpython/objects.h"
#include "datetime/datetime_conv.h"
#include "encode/errors.h"
#include "encode/output.h"
#include "encode/values.h"
#include "state/module_state.h"
#include "options/codec_options.h"

#include <bit>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quern::encode {

// Grows the buffer so that `n` more bytes fit, exactly as the buffer unit grows its own
// storage (capacity doubling from 256; ValueError past 2147483647 bytes; MemoryError, after
// which the storage is gone). A bytes-backed buffer is resized in place, so the finished
// document needs no copy of its own.
bool grow(Encoder* e, int64_t n) noexcept {
    buffer_t b = e->buffer;
    const int64_t needed = static_cast<int64_t>(b->position) + n;
    if (needed > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "Document would overflow BSON size limit");
        return false;
    }
    if (e->out == nullptr) {
        return buffer_assure_space(b, static_cast<int>(n)) == 0;
    }
    const int32_t capacity =
        grown_capacity(e->in_scratch ? kInitialCapacity : b->size, static_cast<int32_t>(needed));
    if (e->in_scratch) {
        PyObject* bytes = PyBytes_FromStringAndSize(nullptr, capacity);
        if (bytes == nullptr) {
            return false;
        }
        std::memcpy(PyBytes_AS_STRING(bytes), b->buffer, static_cast<size_t>(b->position));
        *e->out = bytes;
        e->in_scratch = false;
    } else if (_PyBytes_Resize(e->out, capacity) < 0) {
        b->buffer = nullptr;
        return false;
    }
    b->buffer = PyBytes_AS_STRING(*e->out);
    b->size = capacity;
    return true;
}

namespace {

// ---------------------------------------------------------------------------------------------
// The element writers inside the nesting guard (recursion.h).

int write_compound(Encoder* e, PyObject* value, int type_byte, unsigned char check_keys,
                   unsigned char in_custom_call, unsigned char in_fallback_call) noexcept;
int write_document(Encoder* e, PyObject* dict, unsigned char check_keys,
                   unsigned char top_level) noexcept;
int write_array(Encoder* e, PyObject* sequence, int type_byte, unsigned char check_keys) noexcept;
int walk_plain_dict(Encoder* e, PyObject* dict, int start, PyObject* id = nullptr) noexcept;
int walk_checked_dict(Encoder* e, PyObject* dict, int start, PyObject* id = nullptr) noexcept;

// A dict (or subclass) that is not a top-level document: its frame opened, then its pairs.
[[nodiscard]] QUERN_ALWAYS_INLINE int write_embedded_dict(Encoder* e, PyObject* dict,
                                                          unsigned char check_keys) noexcept {
    const int start = save_space(e, 4);
    if (start < 0) {
        return 0;
    }
    if (check_keys) {
        return walk_checked_dict(e, dict, start);
    }
    return walk_plain_dict(e, dict, start);
}

[[nodiscard]] QUERN_ALWAYS_INLINE int write_scalar(Encoder* e, PyObject* value,
                                                   int type_byte) noexcept;
QUERN_ALWAYS_INLINE int64_t put_plain(char* at, int64_t room, PyObject* value, uint8_t* code,
                                      int64_t* need) noexcept;

// write_compound inside the recursion guard. Out of line, so that a caller passes on to it as
// its last step and keeps no frame of its own while the value nests.
[[gnu::noinline]] int write_compound_guarded(Encoder* e, PyObject* value, int type_byte,
                                             unsigned char check_keys, unsigned char in_custom_call,
                                             unsigned char in_fallback_call) noexcept {
    if (!e->guard.enter(kRecursionWhere)) {
        return 0;
    }
    const int result =
        write_compound(e, value, type_byte, check_keys, in_custom_call, in_fallback_call);
    e->guard.leave();
    return result;
}

// The element writer inside the recursion guard.
[[nodiscard]] QUERN_ALWAYS_INLINE int write_value_guarded(Encoder* e, PyObject* value,
                                                          int type_byte, unsigned char check_keys,
                                                          unsigned char in_custom_call,
                                                          unsigned char in_fallback_call) noexcept {
    if (e->guard.has_budget()) {
        // Around a value that neither nests nor runs code, the guard only checks the budget.
        const int scalar = write_scalar(e, value, type_byte);
        if (scalar >= 0) {
            return scalar;
        }
    }
    return write_compound_guarded(e, value, type_byte, check_keys, in_custom_call,
                                  in_fallback_call);
}

// `write` (a nested writer) inside the recursion guard, with `value` held. A value that cannot
// nest further (kNests false) enters without the stack check (see RecursionGuard::enter_leaf).
template <bool kNests = true, typename Write>
[[nodiscard]] QUERN_ALWAYS_INLINE int nest_guarded(Encoder* e, PyObject* value,
                                                   Write write) noexcept {
    if (!(kNests ? e->guard.enter(kRecursionWhere) : e->guard.enter_leaf(kRecursionWhere))) {
        return 0;
    }
    const Ref held = Ref::borrow(value);
    const int result = write();
    e->guard.leave();
    return result;
}

// An exact dict as an element's value, as write_value_guarded writes it.
[[nodiscard]] QUERN_ALWAYS_INLINE int write_nested_dict(Encoder* e, PyObject* dict, int type_byte,
                                                        unsigned char check_keys) noexcept {
    return nest_guarded(e, dict, [=] {
        set_type(e->buffer, type_byte, L::kDocument);
        return write_embedded_dict(e, dict, check_keys);
    });
}

// write_value_guarded out of line, for the value of a pair that nests neither as a dict nor as
// an array: the writers it inlines would take room in the walk's frame, which every level of
// nesting repeats.
[[gnu::noinline]] int write_other_value(Encoder* e, PyObject* value, int type_byte,
                                        unsigned char check_keys) noexcept {
    return write_value_guarded(e, value, type_byte, check_keys, 0, 0);
}

// write_value_guarded for a pair's value. An embedded plain dict is written from here rather
// than through write_compound, so each level of nesting costs one call frame, not two: deep
// documents then outrun the processor's return-address predictor half as often. (Only here,
// not for array items, so that the frame of write_array stays as small as it was.) Exact lists
// and tuples go straight to write_array the same way, without the scalar test first.
[[nodiscard]] QUERN_ALWAYS_INLINE int write_pair_value(Encoder* e, PyObject* value, int type_byte,
                                                       unsigned char check_keys) noexcept {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyDict_Type) {
        return write_nested_dict(e, value, type_byte, check_keys);
    }
    if (type == &PyList_Type || type == &PyTuple_Type) {
        return nest_guarded(e, value, [=] { return write_array(e, value, type_byte, check_keys); });
    }
    return write_other_value(e, value, type_byte, check_keys);
}

// ---------------------------------------------------------------------------------------------
// Pairs.

// 1 when the key passes, 0 with InvalidDocument set.
[[nodiscard]] int check_key_name(const char* name, int name_length) noexcept {
    if (name_length > 0 && name[0] == '$') {
        raise_bad_key("key '%U' must not start with '$'", name, name_length);
        return 0;
    }
    if (std::memchr(name, '.', static_cast<size_t>(name_length)) != nullptr) {
        raise_bad_key("key '%U' must not contain '.'", name, name_length);
        return 0;
    }
    return 1;
}

[[nodiscard]] QUERN_ALWAYS_INLINE int write_pair_impl(Encoder* e, const char* name, int name_length,
                                                      PyObject* value, unsigned char check_keys,
                                                      unsigned char allow_id) noexcept {
    if (!allow_id && name_length == 3 && std::memcmp(name, "_id", 3) == 0) {
        return 1;
    }
    buffer_t b = e->buffer;
    int type_byte;
    if (static_cast<int64_t>(b->size) - b->position >= static_cast<int64_t>(name_length) + 2) {
        // Everything fits, so no buffer failure can come before the key check.
        if (check_keys && !check_key_name(name, name_length)) {
            return 0;
        }
        type_byte = b->position;
        char* at = b->buffer + type_byte;
        bytes::copy(at + 1, name, static_cast<size_t>(name_length));
        at[name_length + 1] = 0;
        b->position += name_length + 2;
    } else {
        type_byte = save_space(e, 1);
        if (type_byte < 0) {
            return 0;
        }
        if (check_keys && !check_key_name(name, name_length)) {
            return 0;
        }
        if (!append_bytes(e, name, name_length) || !append_byte(e, 0)) {
            return 0;
        }
    }
    return write_pair_value(e, value, type_byte, check_keys);
}

// decode_and_write_pair: a pair whose key is still a Python object. A key named "_id" is
// skipped unless `allow_id`.
[[nodiscard]] QUERN_ALWAYS_INLINE int write_key_and_value(Encoder* e, PyObject* key,
                                                          PyObject* value, unsigned char check_keys,
                                                          unsigned char allow_id) noexcept {
    if (!PyUnicode_CheckExact(key) && !PyUnicode_Check(key)) [[unlikely]] {
        raise_error_with(
            "InvalidDocument",
            PyUnicode_FromFormat("documents must have only string keys, key was %R", key));
        return 0;
    }
    Py_ssize_t length = 0;
    const char* name = utf8_of(key, &length);
    if (name == nullptr) {
        return 0;
    }
    if (length > INT32_MAX - 1) [[unlikely]] {
        (void)_downcast_and_check(length, 1);
        return 0;
    }
    if (bytes::has_nul(name, static_cast<size_t>(length))) [[unlikely]] {
        raise_error("InvalidDocument", "Key names must not contain the NULL byte");
        return 0;
    }
    return write_pair_impl(e, name, static_cast<int>(length), value, check_keys, allow_id);
}

// ---------------------------------------------------------------------------------------------
// Documents.

// The `raw` attribute of a raw document, refused unless it is a non-empty bytes object of a
// length BSON can hold; `*count` is that length. An empty holder with an exception set on failure.
[[nodiscard]] Ref raw_bytes(PyObject* raw, PyObject* _raw_str, char** data, int* count) noexcept {
    Py_ssize_t length = 0;
    Ref bytes = bytes_attribute(raw, _raw_str, data, &length);
    if (!bytes) {
        return bytes;
    }
    *count = _downcast_and_check(length, 0);
    if (*count < 0) {
        bytes.reset();
    } else if (*count == 0) {
        // Nothing written would read as a failure without an exception; an empty raw is no
        // document at all.
        raise_error("InvalidDocument", "raw document must not be empty");
        bytes.reset();
    }
    return bytes;
}

// Copies a raw document's bytes unchanged; their count, or 0 with an exception set.
[[nodiscard]] int write_raw_doc(Encoder* e, PyObject* raw, PyObject* _raw_str) noexcept {
    char* data = nullptr;
    int count = 0;
    const Ref bytes = raw_bytes(raw, _raw_str, &data, &count);
    if (!bytes || !append_bytes(e, data, count)) {
        return 0;
    }
    return count;
}

// Whether the walk of a top-level document skips the pair as the "_id" already written, given
// that value (null: none was), when the pair's key is named "_id". An exact str key named so is
// the one the lookup found; a key of a str subclass may be another that only spells the same
// (its own hash or equality), and is skipped only when it holds the very value written.
QUERN_ALWAYS_INLINE bool skips_id(PyObject* id, PyObject* key, PyObject* value) noexcept {
    return id != nullptr && (Py_TYPE(key) == &PyUnicode_Type || value == id);
}

// 1 when `key`, of a str subclass with its own text, is the key that the top-level lookup of
// "_id" found (it hashes and compares as "_id" and holds the value written first): its pair is
// already written, and writing it again under its own text would repeat it. 0 when not, -1 with
// an exception set when its hash or comparison fails.
[[gnu::noinline]] int found_as_id(module_state* state, PyObject* id, PyObject* key,
                                  PyObject* value) noexcept {
    if (id == nullptr || value != id || Py_TYPE(key) == &PyUnicode_Type) {
        return 0;
    }
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) {
        return -1;
    }
    if (hash != PyObject_Hash(state->_id_str)) {
        return 0;
    }
    return PyObject_RichCompareBool(key, state->_id_str, Py_EQ);
}

// A document that is not a dict: a raw document, another mapping, or a refusal.
[[gnu::noinline]] int write_other_document(Encoder* e, PyObject* mapping, unsigned char check_keys,
                                           unsigned char top_level) noexcept {
    module_state* state = e->state;
    const long marker = _type_marker(mapping, state->_type_marker_str);
    if (marker < 0) {
        return 0;
    }
    if (marker == L::kMarkerRawDocument) {
        return write_raw_doc(e, mapping, state->_raw_str);
    }
    const int is_mapping = PyObject_IsInstance(mapping, state->Mapping);
    if (is_mapping < 0) {
        return 0;
    }
    if (!is_mapping) {
        raise_not_a_mapping(mapping);
        return 0;
    }
    const int start = save_space(e, 4);
    if (start < 0) {
        return 0;
    }
    // The value written first as "_id"; the walk skips only that pair (see skips_id).
    Ref id;
    if (top_level) {
        // KeyError means "no _id"; any other failure of the lookup fails the document.
        PyObject* found = nullptr;
        if (PyMapping_GetOptionalItem(mapping, state->_id_str, &found) < 0) {
            return 0;
        }
        id = Ref::steal(found);
        if (id && !write_pair_impl(e, "_id", 3, id.get(), check_keys, 1)) {
            return 0;
        }
    }
    Ref iterator = Ref::steal(PyObject_GetIter(mapping));
    if (!iterator) {
        return 0;
    }
    for (;;) {
        Ref key = Ref::steal(PyIter_Next(iterator.get()));
        if (!key) {
            break;
        }
        Ref value = Ref::steal(PyObject_GetItem(mapping, key.get()));
        if (!value) {
            // Whatever the item access raised, the caller learns which key was missing.
            if (!clear_if_exception()) {
                return 0;
            }
            Ref error = Ref::steal(PyObject_CallOneArg(PyExc_KeyError, key.get()));
            if (error) {
                PyErr_SetObject(PyExc_KeyError, error.get());
            }
            return 0;
        }
        const int probed = found_as_id(state, id.get(), key.get(), value.get());
        if (probed < 0 ||
            (!probed && !write_key_and_value(e, key.get(), value.get(), check_keys,
                                             !skips_id(id.get(), key.get(), value.get())))) {
            return 0;
        }
    }
    if (PyErr_Occurred()) {
        return 0;
    }
    return close_frame(e, start);
}

// An entry of a dict written in place at the cursor: its size; or 0 when only its name is (the
// value takes the general writers; `*name_end` is the name's size with type byte and
// terminator); or -1, with the cursor unmoved, when its key takes the general writers. An exact
// str key whose UTF-8 is at hand and that passes as it stands is written in place, and so is a
// plain value after it (whose guard would only check the budget). With `skip_id`, a key named
// "_id" is left to the general writers, which skip it.
QUERN_ALWAYS_INLINE int64_t put_entry(Encoder* e, const Cursor& cursor, PyObject* key,
                                      PyObject* value, unsigned char check_keys, bool skip_id,
                                      int64_t* name_end) noexcept {
    Py_ssize_t length = 0;
    const char* name =
        check_keys || Py_TYPE(key) != &PyUnicode_Type ? nullptr : ready_utf8(key, &length);
    if (name == nullptr || cursor.room() < static_cast<int64_t>(length) + 2) {
        return -1;
    }
    // Written past the cursor, which moves only once the entry is taken.
    char* at = cursor.at();
    if (bytes::copy_name(at + 1, name, static_cast<size_t>(length)) ||
        (skip_id && length == 3 && std::memcmp(name, "_id", 3) == 0)) {
        return -1;
    }
    at[length + 1] = 0;
    *name_end = length + 2;
    if (e->guard.has_budget()) {
        uint8_t code = 0;
        int64_t need = 0;
        const int64_t size =
            put_plain(at + *name_end, cursor.room() - *name_end, value, &code, &need);
        if (size >= 0) {
            at[0] = static_cast<char>(code);
            return *name_end + size;
        }
    }
    return 0;
}

// What a step of a dict's walk that may run code must leave as it was: the dict's size, its
// table, the count of entries in a table of its own (deleting one key and adding another appends
// an entry), and the key just written at its place. Replacing a value changes none of them.
struct DictShape {
    Py_ssize_t used;
    const void* keys;
    Py_ssize_t entries; // of a table of its own; a split table shares its keys with others
};

QUERN_ALWAYS_INLINE DictShape shape_of(PyObject* dict) noexcept {
    return {PyDict_GET_SIZE(dict), dict_storage::table_of(dict), dict_storage::own_entries(dict)};
}

[[gnu::cold]] [[gnu::noinline]] void raise_changed(bool size) noexcept {
    PyErr_SetString(PyExc_RuntimeError, size ? "dictionary changed size during iteration"
                                             : "dictionary keys changed during iteration");
}

// Whether the walk may go on after the step that wrote the entry before `position`; else false
// with the RuntimeError of the interpreter's own dict iteration. Going on over a changed table
// would write keys twice or leave some out. `name_at` is where the key's name was written when
// the caller does not hold the key (else -1): a key freed by the step may have left its address
// to another key, which then must at least spell the same.
[[nodiscard]] [[gnu::noinline]] bool walk_intact(Encoder* e, PyObject* dict,
                                                 const DictShape& before, Py_ssize_t position,
                                                 PyObject* key, int name_at) noexcept {
    if (PyDict_GET_SIZE(dict) != before.used) {
        raise_changed(true);
        return false;
    }
    bool same = dict_storage::table_of(dict) == before.keys;
    if (same && before.entries >= 0) {
        // Read afresh: a new table may have taken the old one's address.
        same = dict_storage::own_entries(dict) == before.entries &&
               dict_storage::key_at(dict, position - 1) == key;
    } else if (same) {
        Py_ssize_t at = position - 1;
        PyObject* found_key = nullptr;
        PyObject* found_value = nullptr;
        same =
            PyDict_Next(dict, &at, &found_key, &found_value) && found_key == key && at == position;
    }
    if (same && name_at >= 0) {
        Py_ssize_t length = 0;
        const char* name = PyUnicode_CheckExact(key) ? ready_utf8(key, &length) : nullptr;
        const buffer_t b = e->buffer;
        same = name != nullptr && name_at + length < b->position &&
               std::memcmp(b->buffer + name_at, name, static_cast<size_t>(length)) == 0 &&
               b->buffer[name_at + length] == 0;
    }
    if (!same) {
        raise_changed(false);
    }
    return same;
}

// A step of a dict's walk that the in-place loop left to the general writers (write_key_and_value),
// with the checks around it: the pair's key and value held, the "_id" already written skipped,
// the dict seen unchanged after it. Out of line, so that the state only this step needs takes
// no room in the frame that every level of nesting repeats.
[[gnu::noinline]] int write_entry(Encoder* e, PyObject* dict, Py_ssize_t position, PyObject* key,
                                  PyObject* value, unsigned char check_keys,
                                  PyObject* id) noexcept {
    const DictShape before = shape_of(dict);
    const Ref held_key = Ref::borrow(key);
    const Ref held_value = Ref::borrow(value);
    const int probed = found_as_id(e->state, id, key, value);
    return probed >= 0 &&
           (probed || write_key_and_value(e, key, value, check_keys, !skips_id(id, key, value))) &&
           walk_intact(e, dict, before, position, key, -1);
}

// A step of the walk over a table that is not walked in place (a split one, or one of keys not
// all str): the entry after `position`, written as write_entry writes it. The position after it,
// 0 when there is none, or -1 with an exception set. Out of line for the same reason, and because
// dict_storage::next takes the addresses of the walk's position and item.
[[gnu::noinline]] Py_ssize_t write_next_entry(Encoder* e, PyObject* dict, Py_ssize_t position,
                                              unsigned char check_keys, PyObject* id) noexcept {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    if (!dict_storage::next(dict, &position, &key, &value)) {
        return 0;
    }
    return write_entry(e, dict, position, key, value, check_keys, id) ? position : -1;
}

// write_entry for the entry before `position` of a table walked in place (which the in-place
// loop left as it was), with fewer arguments: the walk passes them all in registers, not in its
// frame.
[[gnu::noinline]] int write_entry_at(Encoder* e, PyObject* dict, Py_ssize_t position,
                                     unsigned char check_keys, PyObject* id) noexcept {
    const auto& entry = dict_storage::str_entries(dict_storage::keys_of(dict))[position - 1];
    return write_entry(e, dict, position, entry.key, entry.value, check_keys, id);
}

// Where a run of entries written in place (put_entry) stopped: at entry `position`, whose name
// alone is written (`named`: the offset of its type byte; `name_size`: the name's bytes with
// type byte and terminator), or none of it (`named` -1); `named` is kEndOfTable when the run
// reached the table's end.
struct Run {
    Py_ssize_t position;
    int32_t named;
    int32_t name_size;
};

constexpr int32_t kEndOfTable = -2;

// The entries of a dict's table of str keys from `position` on, written in place while they
// can be. They run no code, so the table stays as the caller read it.
QUERN_ALWAYS_INLINE Run put_run(Encoder* e, const dict_storage::StrEntry* entries, Py_ssize_t count,
                                Py_ssize_t position, unsigned char check_keys,
                                bool skip_id) noexcept {
    const buffer_t b = e->buffer;
    Cursor cursor(b);
    Run run{count, kEndOfTable, 0};
    for (; position < count; ++position) {
        PyObject* value = entries[position].value;
        if (value == nullptr) {
            continue;
        }
        int64_t name_end = 0;
        const int64_t written =
            put_entry(e, cursor, entries[position].key, value, check_keys, skip_id, &name_end);
        if (written <= 0) {
            run = {position, written == 0 ? static_cast<int32_t>(cursor.position()) : -1,
                   static_cast<int32_t>(name_end)};
            break;
        }
        cursor.advance(written);
    }
    cursor.sync(b);
    return run;
}

// The walk of walk_pairs where the dict's table is not read (the private paths off), over the
// interpreter's PyDict_Next: an exact str key and a plain value are written in place as the
// in-place loop writes them, any other value after its name, with the dict seen unchanged
// after it; anything else takes write_entry. As in the interpreter's own dict iteration, an
// item beyond the dict's size shows that keys were deleted and others added between steps.
[[maybe_unused]] QUERN_ALWAYS_INLINE int walk_pairs_public(Encoder* e, PyObject* dict,
                                                           unsigned char check_keys, int start,
                                                           PyObject* id) noexcept {
    const bool skip_id = id != nullptr;
    Py_ssize_t position = 0;
    Py_ssize_t met = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (++met > PyDict_GET_SIZE(dict)) {
            raise_changed(false);
            return 0;
        }
        if (Py_TYPE(key) == &PyUnicode_Type) {
            const Cursor cursor(e->buffer);
            int64_t name_end = 0;
            const int64_t written =
                put_entry(e, cursor, key, value, check_keys, skip_id, &name_end);
            if (written > 0) {
                e->buffer->position += static_cast<int32_t>(written);
                continue;
            }
            if (written == 0) {
                // From here on code may run and change the dict.
                const auto type_byte = static_cast<int>(cursor.position());
                const DictShape before = shape_of(dict);
                e->buffer->position = type_byte + static_cast<int>(name_end);
                if (!write_pair_value(e, value, type_byte, check_keys) ||
                    !walk_intact(e, dict, before, position, key, type_byte + 1)) {
                    return 0;
                }
                continue;
            }
        }
        if (!write_entry(e, dict, position, key, value, check_keys, id)) {
            return 0;
        }
    }
    return close_frame(e, start);
}

// The pairs of a dict and the frame's end, the frame's length slot at `start`: the walk over
// the dict's own storage. `id` is the value already written as "_id" (see skips_id), or null.
//
// A plain dict that is the value of an entry is walked in the same loop, with the same key
// checks and no "_id" to skip, its parent's walk kept in the encoder's nest levels instead of a
// call frame while they have room: deep documents then take no stack, and no call and return,
// per level. Each level enters and leaves the nesting guard and holds its dict exactly as
// write_nested_dict does, and its parent goes on as after write_pair_value.
QUERN_ALWAYS_INLINE int walk_pairs(Encoder* e, PyObject* dict, unsigned char check_keys, int start,
                                   PyObject* id) noexcept {
    if constexpr (!cpython::kPrivatePaths) {
        return walk_pairs_public(e, dict, check_keys, start, id);
    }
    const int base = e->nest_top;
    Py_ssize_t position = 0;
    const dict_storage::KeysHead* keys = nullptr;
    const dict_storage::StrEntry* entries = nullptr;
    Py_ssize_t count = 0;
    NestLevel level{};
    PyObject* level_id = id; // the "_id" to skip at this level: none below the first
    for (;;) {
        if (!dict_storage::walks_in_place(dict)) [[unlikely]] {
            position = write_next_entry(e, dict, position, check_keys, level_id);
            if (position > 0) {
                continue;
            }
            if (position < 0) {
                goto failed;
            }
            goto closed;
        }
        keys = dict_storage::keys_of(dict);
        entries = dict_storage::str_entries(keys);
        count = keys->nentries;
        for (;;) {
            if (position >= count) {
                goto closed;
            }
            {
                const Run run =
                    put_run(e, entries, count, position, check_keys, level_id != nullptr);
                if (run.named == kEndOfTable) {
                    goto closed;
                }
                PyObject* key = entries[run.position].key;
                PyObject* value = entries[run.position].value;
                position = run.position + 1;
                // From here on code may run and change the dict.
                if (run.named < 0) {
                    if (!write_entry_at(e, dict, position, check_keys, level_id)) {
                        goto failed;
                    }
                    break;
                }
                level = {dict,     keys, PyDict_GET_SIZE(dict),          count,
                         position, key,  dict_storage::version_of(dict), start,
                         run.named};
                e->buffer->position = run.named + run.name_size;
                if (Py_TYPE(value) == &PyDict_Type && e->nest_top < e->nest_room) {
                    // Down one level: as write_nested_dict, with the parent's walk kept.
                    if (!e->guard.enter(kRecursionWhere)) {
                        goto failed;
                    }
                    Py_INCREF(value);
                    e->nest[e->nest_top++] = level;
                    dict = value;
                    position = 0;
                    level_id = nullptr;
                    set_type(e->buffer, level.type_byte, L::kDocument);
                    start = save_space(e, 4);
                    if (start < 0) {
                        goto failed;
                    }
                    break;
                }
                if (!write_pair_value(e, value, level.type_byte, check_keys)) {
                    goto failed;
                }
            }
        resumed:
            if (dict_storage::version_of(dict) != level.version) {
                const DictShape before{level.used, level.keys, level.count};
                if (!walk_intact(e, dict, before, position, level.key, level.type_byte + 1)) {
                    goto failed;
                }
                break;
            }
            // Unchanged, so the table is the one walked before; read through the dict, never
            // through a pointer kept over the nested value (code run there may have freed it,
            // and then the version tells).
            keys = dict_storage::keys_of(dict);
            entries = dict_storage::str_entries(keys);
            count = keys->nentries;
        }
        continue;
    closed: {
        const int length = close_frame(e, start);
        if (length == 0) {
            goto failed;
        }
        if (e->nest_top == base) {
            return length;
        }
    }
        // Up one level: the nested dict is done; its parent's walk goes on after it.
        level = e->nest[--e->nest_top];
        e->guard.leave();
        Py_DECREF(dict);
        dict = level.dict;
        position = level.position;
        start = level.start;
        level_id = e->nest_top == base ? id : nullptr;
        goto resumed;
    }
failed:
    while (e->nest_top > base) {
        level = e->nest[--e->nest_top];
        e->guard.leave();
        Py_DECREF(dict);
        dict = level.dict;
    }
    return 0;
}

// The walks of walk_pairs, one for unchecked keys and one for checked: each has its checks fixed
// when compiled, which keeps the plain one, that almost every document takes, lean.
[[gnu::noinline]] int walk_plain_dict(Encoder* e, PyObject* dict, int start,
                                      PyObject* id) noexcept {
    return walk_pairs(e, dict, 0, start, id);
}

[[gnu::noinline]] int walk_checked_dict(Encoder* e, PyObject* dict, int start,
                                        PyObject* id) noexcept {
    return walk_pairs(e, dict, 1, start, id);
}

// A top-level dict: its "_id" first, then the rest.
[[gnu::noinline]] int write_top_dict(Encoder* e, PyObject* dict,
                                     unsigned char check_keys) noexcept {
    const int start = save_space(e, 4);
    if (start < 0) {
        return 0;
    }
    // A lookup in the dict's own storage; a key's comparison that raises fails the document.
    PyObject* found = nullptr;
    int has_id = dict_storage::find_str(dict, e->state->_id_str, &found);
    if (has_id > 0) {
        Py_INCREF(found);
    } else if (has_id < 0) {
        has_id = PyDict_GetItemRef(dict, e->state->_id_str, &found);
    }
    if (has_id < 0) {
        return 0;
    }
    const Ref id = Ref::steal(found);
    if (id && !write_pair_impl(e, "_id", 3, id.get(), check_keys, 1)) {
        return 0;
    }
    return check_keys ? walk_checked_dict(e, dict, start, id.get())
                      : walk_plain_dict(e, dict, start, id.get());
}

// write_dict: frames one document. Dicts and their subclasses are walked over their own storage.
int write_document(Encoder* e, PyObject* dict, unsigned char check_keys,
                   unsigned char top_level) noexcept {
    if (!PyDict_Check(dict)) {
        return write_other_document(e, dict, check_keys, top_level);
    }
    if (top_level) {
        return write_top_dict(e, dict, check_keys);
    }
    return write_embedded_dict(e, dict, check_keys);
}

// ---------------------------------------------------------------------------------------------
// Arrays.

// Array keys: the decimal text of the index (the text quern_long_long_to_str gives). Up to
// seven digits, the key is counted up in one word that holds its bytes and is written with one
// word store; most steps add one to the last digit. (A word, not a byte array: a wide load right
// after a narrow store to the same bytes would stall every item.) Longer keys, from the ten
// millionth item on, are formatted one by one.
struct ArrayKey {
    uint64_t word = '0'; // the digits, first digit in the lowest byte, then 0x00 bytes
    int length = 1;
};

// Steps `key` to the next index; false when that one has more than seven digits.
QUERN_ALWAYS_INLINE bool next_key(ArrayKey& key) noexcept {
    const int last = key.length - 1;
    if (((key.word >> (8 * last)) & 0xFF) != '9') {
        key.word += uint64_t{1} << (8 * last);
        return true;
    }
    // Bytes that are '9' become 0, and the last digit moves to the top byte: the run of nines
    // that ends the key is the count of leading zero bytes.
    const uint64_t moved = (key.word ^ 0x3939393939393939ULL) << (8 * (7 - last));
    const int nines = moved == 0 ? 8 : std::countl_zero(moved) / 8;
    if (nines < key.length) {
        const int first_nine = last - nines + 1;
        const uint64_t run = (~uint64_t{0} >> (64 - 8 * nines)) << (8 * first_nine);
        key.word -= 0x0909090909090909ULL & run;           // the nines become zeros
        key.word += uint64_t{1} << (8 * (first_nine - 1)); // and the digit before them grows
        return true;
    }
    if (key.length == 7) {
        return false;
    }
    // All nines: a one and as many zeros, one digit longer.
    ++key.length;
    key.word = (0x3030303030303030ULL & (~uint64_t{0} >> (64 - 8 * key.length))) + 1;
    return true;
}

// Writes the key of item `index` formatted afresh (long keys, or too little room for the word
// store); the offset of the item's type byte, or -1 with an exception set.
[[gnu::noinline]] int write_formatted_key(Encoder* e, Py_ssize_t index) noexcept {
    char text[21];
    if (quern_long_long_to_str(index, text, sizeof text) != 0) {
        return -1;
    }
    const auto length = static_cast<int>(std::strlen(text));
    const int type_byte = save_space(e, length + 2);
    if (type_byte < 0) {
        return -1;
    }
    std::memcpy(e->buffer->buffer + type_byte + 1, text, static_cast<size_t>(length) + 1);
    return type_byte;
}

// One item of an array with its key (the word of a short key, or length 0 for one to format),
// written with the buffer record up to date; 1, or 0 with an exception set.
[[nodiscard]] QUERN_ALWAYS_INLINE int write_bytes(Encoder* e, PyObject* value,
                                                  int type_byte) noexcept;
int write_datetime(Encoder* e, PyObject* value, int type_byte) noexcept;

[[gnu::noinline]] int write_item(Encoder* e, PyObject* item, Py_ssize_t index, uint64_t key_word,
                                 int key_length, unsigned char check_keys) noexcept {
    const buffer_t b = e->buffer;
    int type_byte = b->position;
    if (key_length != 0 && static_cast<int64_t>(b->size) - type_byte >= 1 + 8) {
        store_le(b->buffer + type_byte + 1, key_word);
        b->position += key_length + 2;
    } else {
        type_byte = write_formatted_key(e, index);
        if (type_byte < 0) {
            return 0;
        }
    }
    // The commonest items that the loop does not write in place are taken here as the guarded
    // writer would take them, without its second try at writing them in place (for a dict,
    // without its scalar test and write_compound).
    PyTypeObject* type = Py_TYPE(item);
    if (type == &PyDict_Type) {
        return write_nested_dict(e, item, type_byte, check_keys);
    }
    if (e->guard.has_budget()) {
        if (type == &PyBytes_Type) {
            return write_bytes(e, item, type_byte);
        }
        if (type == PyDateTimeAPI->DateTimeType) {
            return nest_guarded<false>(e, item, [=] { return write_datetime(e, item, type_byte); });
        }
    }
    return write_value_guarded(e, item, type_byte, check_keys, 0, 0);
}

// The counterpart of the dict walk's raise_changed for a list whose length user code changed.
[[gnu::cold]] [[gnu::noinline]] void raise_list_changed() noexcept {
    PyErr_SetString(PyExc_RuntimeError, "list changed size during iteration");
}

[[gnu::noinline]] int write_array(Encoder* e, PyObject* sequence, int type_byte,
                                  unsigned char check_keys) noexcept {
    buffer_t b = e->buffer;
    set_type(b, type_byte, L::kArray);
    const int start = save_space(e, 4);
    if (start < 0) {
        return 0;
    }
    const bool is_list = PyList_Check(sequence);
    // A tuple's size is fixed; a list's is checked at each round of the loop below, that is
    // after every item that can have run code, so the walk never reads past the list's end.
    const Py_ssize_t end = Py_SIZE(sequence);
    if (end > INT32_MAX) {
        raise_error("BSONError", "Too many items to serialize.");
        return 0;
    }
    ArrayKey key;
    bool short_key = true;
    Py_ssize_t i = 0;
    const PyTypeObject* slow_type = nullptr; // of the last item written by write_item
    for (;;) {
        // Only the items written by write_item can run code, which may have replaced the
        // list's items (each is read as it is when reached) and moved its storage, or spent
        // the recursion budget; going on over a list of another length would write some items
        // of the old list and some of the new one.
        if (Py_SIZE(sequence) != end) [[unlikely]] {
            raise_list_changed();
            return 0;
        }
        PyObject* const* items = is_list ? reinterpret_cast<PyListObject*>(sequence)->ob_item
                                         : reinterpret_cast<PyTupleObject*>(sequence)->ob_item;
        // Plain items (whose guard would only check the budget) are written in place. After an
        // item that was not, one of the same type goes the same way at once.
        if (short_key && e->guard.has_budget() &&
            !(i > 0 && i < end && Py_TYPE(items[i]) == slow_type)) {
            Cursor cursor(b);
            for (; i < end && cursor.room() >= 1 + 8; ++i) {
                char* at = cursor.at();
                store_le(at + 1, key.word);
                const int64_t name_end = key.length + 2;
                uint8_t code = 0;
                int64_t need = 0;
                const int64_t size =
                    put_plain(at + name_end, cursor.room() - name_end, items[i], &code, &need);
                if (size < 0) {
                    break;
                }
                at[0] = static_cast<char>(code);
                cursor.advance(name_end + size);
                if (!next_key(key)) {
                    short_key = false;
                    ++i;
                    break;
                }
            }
            cursor.sync(b);
        }
        if (i >= end) {
            break;
        }
        slow_type = Py_TYPE(items[i]);
        if (!write_item(e, items[i], i, key.word, short_key ? key.length : 0, check_keys)) {
            return 0;
        }
        short_key = short_key && next_key(key);
        ++i;
    }
    return close_frame(e, start) != 0;
}

// Plain bytes: binary subtype 0.
[[nodiscard]] QUERN_ALWAYS_INLINE int write_bytes(Encoder* e, PyObject* value,
                                                  int type_byte) noexcept {
    const Py_ssize_t length = PyBytes_GET_SIZE(value);
    if (_downcast_and_check(length, 0) < 0 || !reserve(e, 5 + static_cast<int64_t>(length))) {
        return 0;
    }
    const buffer_t b = e->buffer;
    set_type(b, type_byte, L::kBinary);
    char* at = tail(b);
    store_le(at, static_cast<int32_t>(length));
    at[4] = static_cast<char>(L::kSubtypeGeneric);
    bytes::copy(at + 5, PyBytes_AS_STRING(value), static_cast<size_t>(length));
    b->position += static_cast<int32_t>(5 + length);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Integers.

[[gnu::noinline]] int write_hooks(Encoder* e, PyObject* value, int type_byte,
                                  unsigned char check_keys, unsigned char in_custom_call,
                                  unsigned char in_fallback_call) noexcept;

// The integer rule: int32 when it fits, else int64, else the custom and fallback steps.
[[nodiscard]] QUERN_ALWAYS_INLINE int write_int(Encoder* e, PyObject* value, int type_byte,
                                                unsigned char check_keys,
                                                unsigned char in_custom_call,
                                                unsigned char in_fallback_call) noexcept {
    buffer_t b = e->buffer;
    long long number;
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) {
        number = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value));
    } else {
        int overflow = 0;
        number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0) {
            return write_hooks(e, value, type_byte, check_keys, in_custom_call, in_fallback_call);
        }
        if (number == -1 && PyErr_Occurred()) {
            return 0;
        }
    }
    if (number >= INT32_MIN && number <= INT32_MAX) {
        set_type(b, type_byte, L::kInt32);
        return append_le(e, static_cast<int32_t>(number));
    }
    set_type(b, type_byte, L::kInt64);
    return append_le(e, static_cast<int64_t>(number));
}

// ---------------------------------------------------------------------------------------------
// Marked types.

[[nodiscard]] bool is_known_marker(long marker) noexcept {
    switch (marker) {
    case L::kMarkerBinary:
    case L::kMarkerObjectId:
    case L::kMarkerDatetimeMS:
    case L::kMarkerRegex:
    case L::kMarkerCode:
    case L::kMarkerTimestamp:
    case L::kMarkerInt64:
    case L::kMarkerDecimal128:
    case L::kMarkerDBRef:
    case L::kMarkerRawDocument:
    case L::kMarkerMaxKey:
    case L::kMarkerMinKey:
        return true;
    default:
        return false;
    }
}

[[gnu::noinline]] int write_marked(Encoder* e, PyObject* value, int type_byte,
                                   long marker) noexcept {
    module_state* state = e->state;
    buffer_t b = e->buffer;
    switch (marker) {
    case L::kMarkerBinary:
        return write_binary(e, value, type_byte);
    case L::kMarkerObjectId:
        return write_fixed_bytes(e, value, type_byte, state->_binary_str, L::kObjectIdSize,
                                 L::kObjectId, "ObjectId binary must hold 12 bytes");
    case L::kMarkerDatetimeMS:
        return write_datetime_ms(e, value, type_byte);
    case L::kMarkerRegex:
        return _write_regex_to_buffer(e, type_byte, value, state->_flags_str, state->_pattern_str);
    case L::kMarkerCode:
        return write_code(e, value, type_byte);
    case L::kMarkerTimestamp:
        return write_timestamp(e, value, type_byte);
    case L::kMarkerInt64:
        return write_int64(e, value, type_byte);
    case L::kMarkerDecimal128:
        return write_fixed_bytes(e, value, type_byte, state->_bid_str, L::kDecimal128Size,
                                 L::kDecimal128, "Decimal128 bid must hold 16 bytes");
    case L::kMarkerDBRef:
        return write_dbref(e, value, type_byte);
    case L::kMarkerRawDocument: {
        const int length = write_raw_doc(e, value, state->_raw_str);
        if (length != 0) {
            set_type(b, type_byte, L::kDocument);
        }
        return length;
    }
    case L::kMarkerMaxKey:
        set_type(b, type_byte, L::kMaxKey);
        return 1;
    default: // kMarkerMinKey, the last known marker
        set_type(b, type_byte, L::kMinKey);
        return 1;
    }
}

// ---------------------------------------------------------------------------------------------
// Datetimes, UUIDs, custom and fallback encoders.

[[gnu::noinline]] int write_datetime(Encoder* e, PyObject* value, int type_byte) noexcept {
    long long millis;
    if (PyDateTime_CheckExact(value) && !_PyDateTime_HAS_TZINFO(value)) {
        // A plain naive datetime: its utcoffset() is None without running any code.
        millis = millis_from_datetime(value);
    } else {
        Ref offset = Ref::steal(PyObject_CallMethodNoArgs(value, e->state->_utcoffset_str));
        if (!offset) {
            return 0;
        }
        if (offset.get() == Py_None) {
            millis = millis_from_datetime(value);
        } else if (PyDelta_Check(offset.get())) {
            // Not `value - offset`: that datetime would not exist for an instant past year 9999
            // or before year 1 in UTC, which a BSON datetime holds.
            millis = millis_from_datetime_offset(value, offset.get());
        } else {
            // Only a subclass's own utcoffset() can return this; the zone's is checked by the
            // datetime type.
            PyErr_Format(PyExc_TypeError, "utcoffset() must return a timedelta or None, not %.200s",
                         Py_TYPE(offset.get())->tp_name);
            return 0;
        }
    }
    set_type(e->buffer, type_byte, L::kDatetime);
    return append_le(e, static_cast<int64_t>(millis));
}

int write_uuid(Encoder* e, PyObject* value, int type_byte, unsigned char check_keys,
               unsigned char in_custom_call, unsigned char in_fallback_call) noexcept {
    Ref representation = Ref::steal(PyLong_FromLong(e->options->uuid_rep));
    if (!representation) {
        return 0;
    }
    PyObject* args[] = {e->state->Binary, value, representation.get()};
    Ref binary = Ref::steal(PyObject_VectorcallMethod(e->state->_from_uuid_str, args, 3, nullptr));
    representation.reset();
    if (!binary) {
        return 0;
    }
    // Guarded: a from_uuid that hands back a UUID again would otherwise recurse in C alone,
    // with no Python frame to stop it, until the stack ran out.
    return write_value_guarded(e, binary.get(), type_byte, check_keys, in_custom_call,
                               in_fallback_call);
}

int write_hooks(Encoder* e, PyObject* value, int type_byte, unsigned char check_keys,
                unsigned char in_custom_call, unsigned char in_fallback_call) noexcept {
    const Ref held = Ref::borrow(value); // an integer beyond 64 bits arrives here unheld
    const type_registry_t& registry = e->options->type_registry;
    if (!in_custom_call && !registry.is_encoder_empty) {
        // Exact type only; a lookup failure counts as no entry.
        PyObject* found = nullptr;
        const int has_encoder = PyDict_GetItemRef(
            registry.encoder_map, reinterpret_cast<PyObject*>(Py_TYPE(value)), &found);
        if (has_encoder < 0) {
            if (!clear_if_exception()) {
                return 0;
            }
        } else if (has_encoder > 0) {
            Ref encoder = Ref::steal(found);
            Ref replacement = Ref::steal(PyObject_CallOneArg(encoder.get(), value));
            if (!replacement) {
                return 0;
            }
            return write_value_guarded(e, replacement.get(), type_byte, check_keys, 1, 0);
        }
    }
    if (!in_fallback_call && registry.has_fallback_encoder) {
        const Ref fallback = Ref::borrow(registry.fallback_encoder);
        Ref replacement = Ref::steal(PyObject_CallOneArg(fallback.get(), value));
        if (!replacement) {
            return 0;
        }
        return write_value_guarded(e, replacement.get(), type_byte, check_keys, 0, 1);
    }
    _set_cannot_encode(value);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Dispatch.

// Every value that is not of an exact built-in type, in the fixed order of tests.
[[gnu::noinline]] int write_value_general(Encoder* e, PyObject* value, int type_byte,
                                          unsigned char check_keys, unsigned char in_custom_call,
                                          unsigned char in_fallback_call) noexcept {
    module_state* state = e->state;
    buffer_t b = e->buffer;
    const long marker = _type_marker(value, state->_type_marker_str);
    if (marker < 0) {
        return 0;
    }
    if (is_known_marker(marker)) {
        return write_marked(e, value, type_byte, marker);
    }
    if (PyBool_Check(value)) {
        set_type(b, type_byte, L::kBoolean);
        return append_byte(e, value == Py_True ? 1 : 0);
    }
    if (PyLong_Check(value)) {
        return write_int(e, value, type_byte, check_keys, in_custom_call, in_fallback_call);
    }
    if (PyFloat_Check(value)) {
        set_type(b, type_byte, L::kDouble);
        return append_le(e, PyFloat_AS_DOUBLE(value));
    }
    if (value == Py_None) {
        set_type(b, type_byte, L::kNull);
        return 1;
    }
    if (PyDict_Check(value)) {
        set_type(b, type_byte, L::kDocument);
        return write_document(e, value, check_keys, 0);
    }
    if (PyList_Check(value) || PyTuple_Check(value)) {
        return write_array(e, value, type_byte, check_keys);
    }
    if (PyBytes_Check(value)) {
        return write_bytes(e, value, type_byte);
    }
    if (PyUnicode_Check(value)) {
        set_type(b, type_byte, L::kString);
        return write_unicode(e, value);
    }
    if (PyDateTime_Check(value)) {
        return write_datetime(e, value, type_byte);
    }
    if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(state->REType))) {
        return _write_regex_to_buffer(e, type_byte, value, state->_flags_str, state->_pattern_str);
    }
    const int is_mapping = PyObject_IsInstance(value, state->Mapping);
    if (is_mapping < 0) {
        return 0;
    }
    if (is_mapping) {
        set_type(b, type_byte, L::kDocument);
        return write_document(e, value, check_keys, 0);
    }
    const int is_uuid = PyObject_IsInstance(value, state->UUID);
    if (is_uuid < 0) {
        return 0;
    }
    if (is_uuid) {
        return write_uuid(e, value, type_byte, check_keys, in_custom_call, in_fallback_call);
    }
    return write_hooks(e, value, type_byte, check_keys, in_custom_call, in_fallback_call);
}

// What put_plain makes of a value that it does not write.
constexpr int64_t kNotPlain = -1; // not one of its types: the other writers decide
constexpr int64_t kNoRoom = -2;   // one of them, but it needs more room or its UTF-8 made

// The payload of an exact str whose UTF-8 is at hand, int of up to 64 bits, float, bool or
// None, written at `at` when it fits in the `room` bytes there: its size, and the element's
// type code in `*code`. Nothing here can fail, run code or move the buffer, so the loops over
// documents and arrays call it with a cursor kept in locals. kNoRoom leaves the type code and,
// for a number, the bytes it needs in `*need`.
QUERN_ALWAYS_INLINE int64_t put_plain(char* at, int64_t room, PyObject* value, uint8_t* code,
                                      int64_t* need) noexcept {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) {
        *code = L::kString;
        Py_ssize_t length = 0;
        const char* data = ready_utf8(value, &length);
        if (data == nullptr) {
            return kNoRoom;
        }
        // `room` is below 2^31, so a length that passes is one BSON can frame.
        if (room < static_cast<int64_t>(length) + 5) {
            return kNoRoom;
        }
        put_string(at, data, length);
        return length + 5;
    }
    int64_t size;
    if (type == &PyLong_Type) {
        auto* number = reinterpret_cast<PyLongObject*>(value);
        long long whole;
        if (PyUnstable_Long_IsCompact(number)) {
            whole = PyUnstable_Long_CompactValue(number);
        } else if (!two_digit_value(number, &whole)) {
            return kNotPlain;
        }
        const bool narrow = whole >= INT32_MIN && whole <= INT32_MAX;
        *code = narrow ? L::kInt32 : L::kInt64;
        size = narrow ? 4 : 8;
        if (room >= size) {
            if (narrow) {
                store_le(at, static_cast<int32_t>(whole));
            } else {
                store_le(at, static_cast<int64_t>(whole));
            }
            return size;
        }
    } else if (type == &PyFloat_Type) {
        *code = L::kDouble;
        size = 8;
        if (room >= size) {
            store_le(at, PyFloat_AS_DOUBLE(value));
            return size;
        }
    } else if (type == &PyBool_Type) {
        *code = L::kBoolean;
        size = 1;
        if (room >= size) {
            at[0] = value == Py_True ? 1 : 0;
            return size;
        }
    } else if (value == Py_None) {
        *code = L::kNull;
        return 0;
    } else {
        return kNotPlain;
    }
    *need = size;
    return kNoRoom;
}

// write_scalar for a value that put_plain took but could not write in place: the type byte,
// then the room grown (or the UTF-8 made, with its failures), then the payload.
[[gnu::noinline]] int write_plain_growing(Encoder* e, PyObject* value, int type_byte, uint8_t code,
                                          int64_t need) noexcept {
    set_type(e->buffer, type_byte, code);
    if (code == L::kString) {
        return write_unicode(e, value);
    }
    if (!reserve(e, need)) {
        return 0;
    }
    const buffer_t b = e->buffer;
    b->position += static_cast<int32_t>(put_plain(tail(b), need, value, &code, &need));
    return 1;
}

// Exact built-in scalars: 1 written, 0 failed, -1 not one of them (an integer beyond 32 bits
// included when it is also beyond 64, since that one goes on to the hooks).
int write_scalar(Encoder* e, PyObject* value, int type_byte) noexcept {
    const buffer_t b = e->buffer;
    uint8_t code = 0;
    int64_t need = 0;
    const int64_t size =
        put_plain(tail(b), static_cast<int64_t>(b->size) - b->position, value, &code, &need);
    if (size >= 0) {
        set_type(b, type_byte, code);
        b->position += static_cast<int32_t>(size);
        return 1;
    }
    if (size == kNoRoom) {
        return write_plain_growing(e, value, type_byte, code, need);
    }
    if (Py_TYPE(value) == &PyBytes_Type) {
        return write_bytes(e, value, type_byte);
    }
    return -1;
}

// _write_element_to_buffer, for a value that write_scalar did not take. Exact built-in types
// cannot carry a `_type_marker`, so they are taken by pointer comparison, commonest first,
// before any lookup.
int write_compound(Encoder* e, PyObject* value, int type_byte, unsigned char check_keys,
                   unsigned char in_custom_call, unsigned char in_fallback_call) noexcept {
    buffer_t b = e->buffer;
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyLong_Type) {
        return write_int(e, value, type_byte, check_keys, in_custom_call, in_fallback_call);
    }
    // From here on user code may run (inside nested values, in utcoffset or in any lookup of
    // the general path) and may take the value out of its container: hold it.
    const Ref held = Ref::borrow(value);
    if (type == &PyDict_Type) {
        set_type(b, type_byte, L::kDocument);
        return write_document(e, value, check_keys, 0);
    }
    if (type == &PyList_Type || type == &PyTuple_Type) {
        return write_array(e, value, type_byte, check_keys);
    }
    if (type == PyDateTimeAPI->DateTimeType) {
        return write_datetime(e, value, type_byte);
    }
    return write_value_general(e, value, type_byte, check_keys, in_custom_call, in_fallback_call);
}

} // namespace

int write_mapping(Encoder* e, PyObject* mapping, unsigned char check_keys,
                  unsigned char top_level) noexcept {
    return write_document(e, mapping, check_keys, top_level);
}

int write_embedded(Encoder* e, PyObject* mapping) noexcept {
    return write_document(e, mapping, 0, 0);
}

int write_named(Encoder* e, const char* name, int name_length, PyObject* value,
                unsigned char check_keys, unsigned char allow_id) noexcept {
    return write_pair_impl(e, name, name_length, value, check_keys, allow_id);
}

int write_keyed(Encoder* e, PyObject* key, PyObject* value, unsigned char check_keys,
                unsigned char allow_id) noexcept {
    return write_key_and_value(e, key, value, check_keys, allow_id);
}

int write_raw(Encoder* e, PyObject* raw) noexcept {
    return write_raw_doc(e, raw, e->state->_raw_str);
}

Ref raw_of(PyObject* raw, PyObject* raw_name, char** data, int* count) noexcept {
    return raw_bytes(raw, raw_name, data, count);
}

} // namespace quern::encode
