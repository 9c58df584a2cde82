// The interpreter's private layouts as this module mirrors them: types and constants only, so
// that cpython/layout_checks.cpp can hold each one against the interpreter's internal headers.
#pragma once

#include <Python.h>

#include <cstdint>

namespace quern::dict_storage {

// The head of the keys record; the index table follows it, then the entries.
struct KeysHead {
    Py_ssize_t refcnt;
    uint8_t log2_size;
    uint8_t log2_index_bytes;
    uint8_t kind; // 0: any keys, with their hashes; otherwise exact str keys
    uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
};

struct GeneralEntry {
    Py_hash_t hash;
    PyObject* key;
    PyObject* value;
};

struct StrEntry {
    PyObject* key;
    PyObject* value;
};

constexpr uint8_t kGeneralKeys = 0;   // the kind of a table of any keys
constexpr uint8_t kStrKeys = 1;       // the kind of a table of exact str keys
constexpr uint8_t kMinLog2Size = 3;   // the smallest table the interpreter makes
constexpr Py_ssize_t kEmptySlot = -1; // an index slot that no entry has taken

// The head of a split table's values (an instance's attribute dict that shares its keys with its
// class); the values follow it, one word on, an entry's value at the entry's index.
struct ValuesHead {
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;
};

// The interpreter's function behind PyDict_SetItem that takes over both references.
using SetItemTaking = int (*)(PyDictObject*, PyObject*, PyObject*);

} // namespace quern::dict_storage

namespace quern::cpython {

// The sign field of an int's tag: 0 positive, 1 zero, 2 negative.
inline constexpr uintptr_t kSignZero = 1;
inline constexpr uintptr_t kSignNegative = 2;

} // namespace quern::cpython
