// A dict's own storage read in place: the walk of PyDict_Next and the lookup of a str key,
// without a call per item; and ints of an int subclass made in place.
//
// The interpreter keeps these layouts private, and going through its functions costs more per
// item than writing a small value does. The build is pinned to one interpreter version, whose
// layouts are mirrored here; a start-up check compares the mirror with the interpreter's own
// functions on dicts of every kind, and if they ever disagree the functions are used instead.
// cpython/layout_checks.cpp holds the mirror against the interpreter's internal headers at
// compile time. With the private paths off, the start-up check trusts nothing, and every walk,
// lookup and build takes the interpreter's functions.
#pragma once

#include <Python.h>

#include "cpython/layouts.h"
#include "cpython/private_paths.h"

#include <cstddef>
#include <cstdint>
#include <cassert>
#include <cstring>

namespace quern {
namespace dict_storage {

// Set at start-up when the mirror matched the interpreter (and, for combined tables, when every
// change of a dict moved its version), for combined and for split tables.
#if QUERN_PRIVATE
extern bool layout_ok;
extern bool split_layout_ok;
#else
inline constexpr bool layout_ok = false; // the public build trusts no mirror
inline constexpr bool split_layout_ok = false;
#endif

#if QUERN_PRIVATE
// The dict's table of keys, and its split values (null for a table of its own): the only reads
// of a dict's fields.
inline const KeysHead* keys_of(PyObject* dict) noexcept {
    return reinterpret_cast<const KeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}

inline const void* values_of(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_values;
}
#else
// The public build reads no field of a dict: with layout_ok never set, the code that would
// read a table never runs, and these only let it compile.
inline const KeysHead* keys_of(PyObject*) noexcept {
    return nullptr;
}
inline const void* values_of(PyObject*) noexcept {
    return nullptr;
}
#endif

inline const char* indices_of(const KeysHead* keys) noexcept {
    return reinterpret_cast<const char*>(keys) + sizeof(KeysHead);
}

template <typename Entry> inline const Entry* entries_of(const KeysHead* keys) noexcept {
    return reinterpret_cast<const Entry*>(indices_of(keys) + (size_t{1} << keys->log2_index_bytes));
}

// The first live entry at or after `i` of `n`, as PyDict_Next finds it.
template <typename Entry>
[[gnu::always_inline]] inline bool next_entry(const KeysHead* keys, Py_ssize_t i, Py_ssize_t n,
                                              Py_ssize_t* position, PyObject** key,
                                              PyObject** value) noexcept {
    const Entry* entry = entries_of<Entry>(keys) + i;
    while (i < n && entry->value == nullptr) {
        ++entry;
        ++i;
    }
    if (i >= n) {
        return false;
    }
    *key = entry->key;
    *value = entry->value;
    *position = i + 1;
    return true;
}

// PyDict_Next: the same items in the same order from the same positions, the table re-read
// at every step as the interpreter does, so a dict changed by code run between steps is
// walked exactly as it would have been. Attribute dicts that share their keys with their
// class keep their values apart and take the interpreter's walk.
[[gnu::always_inline]] inline bool next(PyObject* dict, Py_ssize_t* position, PyObject** key,
                                        PyObject** value) noexcept {
    if (values_of(dict) != nullptr || !layout_ok) [[unlikely]] {
        return PyDict_Next(dict, position, key, value) != 0;
    }
    const KeysHead* keys = keys_of(dict);
    const Py_ssize_t i = *position;
    const Py_ssize_t n = keys->nentries;
    if (i < 0 || i >= n) {
        return false;
    }
    if (keys->kind != kGeneralKeys) [[likely]] {
        return next_entry<StrEntry>(keys, i, n, position, key, value);
    }
    return next_entry<GeneralEntry>(keys, i, n, position, key, value);
}

// The entry index in hash-table slot `slot`; the width of the slots grows with the table.
inline Py_ssize_t slot_index(const KeysHead* keys, size_t slot) noexcept {
    const char* indices = indices_of(keys);
    if (keys->log2_size < 8) {
        return static_cast<int8_t>(indices[slot]);
    }
    if (keys->log2_size < 16) {
        int16_t v;
        std::memcpy(&v, indices + 2 * slot, sizeof v);
        return v;
    }
    if (keys->log2_size >= 32) {
        int64_t v;
        std::memcpy(&v, indices + 8 * slot, sizeof v);
        return static_cast<Py_ssize_t>(v);
    }
    int32_t v;
    std::memcpy(&v, indices + 4 * slot, sizeof v);
    return v;
}

// Equality of two exact str objects, as the dict's own lookup decides it (no code runs).
inline bool same_text(PyObject* a, PyObject* b) noexcept {
    return PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) &&
           PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(PyUnicode_GET_LENGTH(a)) * PyUnicode_KIND(a)) == 0;
}

// The value stored under the exact str `name` (whose hash is known) in a table of str keys:
// 1 and a borrowed value, 0 when absent, -1 when the table is not of that kind (the caller
// then asks the interpreter). The probe sequence is the interpreter's.
inline int find_str(PyObject* dict, PyObject* name, PyObject** value) noexcept {
    if (values_of(dict) != nullptr || !layout_ok) {
        return -1;
    }
    const KeysHead* keys = keys_of(dict);
    if (keys->kind == kGeneralKeys) {
        return -1;
    }
    const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(name)->hash;
    if (hash == -1) {
        return -1;
    }
    const StrEntry* entries = entries_of<StrEntry>(keys);
    const size_t mask = (size_t{1} << keys->log2_size) - 1;
    size_t perturb = static_cast<size_t>(hash);
    size_t slot = static_cast<size_t>(hash) & mask;
    for (;;) {
        const Py_ssize_t ix = slot_index(keys, slot);
        if (ix >= 0) {
            PyObject* candidate = entries[ix].key;
            if (candidate == name || (reinterpret_cast<PyASCIIObject*>(candidate)->hash == hash &&
                                      same_text(candidate, name))) {
                *value = entries[ix].value;
                return 1;
            }
        } else if (ix == kEmptySlot) {
            return 0;
        }
        perturb >>= 5;
        slot = mask & (slot * 5 + perturb + 1);
    }
}

// The dict's version (ma_version_tag, kept by the interpreter this build is pinned to, though
// deprecated): every change made through the dict gives it a new value, a value replaced in
// place included. Not every change of a split table is made through its dict: the object's own
// attribute stores bypass it. The start-up check trusts the mirror only when versions move.
inline uint64_t version_of(PyObject* dict) noexcept {
#if QUERN_PRIVATE
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
#else
    (void)dict;
    return 0;
#endif
}

// Whether `dict`'s own table of str keys can be walked in place (put_run in the encoder): not a
// split table, the mirror trusted, and every key an exact str.
[[gnu::always_inline]] inline bool walks_in_place(PyObject* dict) noexcept {
    if constexpr (!cpython::kPrivatePaths) {
        return false;
    }
    return values_of(dict) == nullptr && layout_ok && keys_of(dict)->kind != kGeneralKeys;
}

// The exact str keys and their values of a table that walks_in_place, in entry order, and
// their count (deleted entries have a null value).
[[gnu::always_inline]] inline const StrEntry* str_entries(const KeysHead* keys) noexcept {
    assert(keys->kind != kGeneralKeys);
    return entries_of<StrEntry>(keys);
}

// What a walk compares to see a dict unchanged: the table it holds (null with the private paths
// off: only the size and the interpreter's own walk are compared then), and the count of entries
// of a table of its own (-1 for a split table, or with the mirror not trusted).
inline const void* table_of(PyObject* dict) noexcept {
    if constexpr (!cpython::kPrivatePaths) {
        return nullptr;
    }
    return keys_of(dict);
}

inline Py_ssize_t own_entries(PyObject* dict) noexcept {
    if constexpr (!cpython::kPrivatePaths) {
        return -1;
    }
    const bool own_table = values_of(dict) == nullptr && layout_ok;
    return own_table ? keys_of(dict)->nentries : -1;
}

// The key of entry `index` of a dict whose own_entries is above `index`.
inline PyObject* key_at(PyObject* dict, Py_ssize_t index) noexcept {
    const KeysHead* keys = keys_of(dict);
    assert(index >= 0 && index < keys->nentries);
    return keys->kind != kGeneralKeys ? entries_of<StrEntry>(keys)[index].key
                                      : entries_of<GeneralEntry>(keys)[index].key;
}

// Whether the dict keeps its values apart from keys it shares with its class (false with the
// private paths off, where nothing reads a split table).
inline bool is_split(PyObject* dict) noexcept {
    if constexpr (!cpython::kPrivatePaths) {
        return false;
    }
    return values_of(dict) != nullptr;
}

// Split tables (an instance's attribute dict that shares its keys with its class): the values
// are kept apart from the keys, an entry's value at the entry's index.
inline PyObject* const* split_values(PyObject* dict) noexcept {
    const auto* values = static_cast<const char*>(values_of(dict));
    return reinterpret_cast<PyObject* const*>(values + sizeof(PyObject*));
}

// The index of `name` itself (not an equal str) among a split table's keys, or -1; the
// value stored under it is split_values(dict)[index], or null when it is not set.
inline Py_ssize_t split_index(PyObject* dict, PyObject* name) noexcept {
    const auto* values = static_cast<const ValuesHead*>(values_of(dict));
    if (values == nullptr || !split_layout_ok) {
        return -1;
    }
    const KeysHead* keys = keys_of(dict);
    const StrEntry* entries = entries_of<StrEntry>(keys);
    for (Py_ssize_t i = 0; i < keys->nentries && i < values->capacity; ++i) {
        if (entries[i].key == name) {
            return i;
        }
    }
    return -1;
}

// The values of the three exact str `names` themselves (not equal strs) in a split table, as
// borrowed references into `found`: the indices in `hint` are tried first and updated when they
// miss. false when the dict is not split, the mirror is not trusted, or a name is not set.
inline bool find_split_names(PyObject* dict, PyObject* const (&names)[3], PyObject* (&found)[3],
                             Py_ssize_t (&hint)[3]) noexcept {
    if (!is_split(dict) || !split_layout_ok) {
        return false;
    }
    const KeysHead* keys = keys_of(dict);
    const auto* entries = entries_of<StrEntry>(keys);
    const Py_ssize_t capacity = static_cast<const ValuesHead*>(values_of(dict))->capacity;
    PyObject* const* stored = split_values(dict);
    bool hit = true;
    for (int i = 0; i < 3 && hit; ++i) {
        const Py_ssize_t at = hint[i];
        hit = at < keys->nentries && at < capacity && entries[at].key == names[i] &&
              stored[at] != nullptr;
    }
    if (!hit) {
        for (int i = 0; i < 3; ++i) {
            hint[i] = split_index(dict, names[i]);
            if (hint[i] < 0 || stored[hint[i]] == nullptr) {
                return false;
            }
        }
    }
    for (int i = 0; i < 3; ++i) {
        found[i] = stored[hint[i]];
    }
    return true;
}

// PyDict_SetItem without the two references it adds: `key` and `value` are taken over (and
// released on failure). The interpreter's own function behind PyDict_SetItem, looked up at
// start-up; while it is not found, PyDict_SetItem and two releases stand in for it.
extern SetItemTaking set_item_taking_fn;

inline int set_item_taking(PyObject* dict, PyObject* key, PyObject* value) noexcept {
    if (set_item_taking_fn != nullptr) [[likely]] {
        return set_item_taking_fn(reinterpret_cast<PyDictObject*>(dict), key, value);
    }
    const int stored = PyDict_SetItem(dict, key, value);
    Py_DECREF(key);
    Py_DECREF(value);
    return stored;
}

// Set at start-up when dicts built by dict_from_pairs matched the interpreter's own.
#if QUERN_PRIVATE
extern bool builder_ok;
#else
inline constexpr bool builder_ok = false;
#endif

// The exact dict of `count` (name, value) pairs laid out name, value, name, value at `pairs`,
// each name an exact str: the dict that assigning them in order gives (a later equal name
// replaces the value and keeps the first name and place), made in one table of exactly the size
// it needs rather than grown item by item. Takes over every reference, on failure too; null with
// an exception set.
PyObject* dict_from_pairs(PyObject* const* pairs, size_t count) noexcept;

// An instance of `type`, a subclass of int that keeps int's construction (its __new__, object's
// __init__), holding `value`: what calling the class with an int of that value makes. The
// interpreter's layout of ints is written directly; a class whose instances the interpreter's
// generic allocator makes without extra fields is allocated as that allocator would, any other
// through its own tp_alloc. Null with an exception set.
PyObject* int_of_type(PyTypeObject* type, long long value) noexcept;

// Compares the mirror with the interpreter on a range of dicts and sets layout_ok and
// builder_ok; false with an exception set only when the check itself could not run.
bool check_layout() noexcept;

} // namespace dict_storage
} // namespace quern
