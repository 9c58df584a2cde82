// The mirrored layouts (cpython/layouts.h) held against the interpreter's own internal headers at
// compile time, where the interpreter ships them. Nothing here is linked into the walks: this
// translation unit is compiled as part of the interpreter's core would be only to read its
// types, and defines no function.
#define Py_BUILD_CORE 1
#include <Python.h>

#include "cpython/layouts.h"
#include "cpython/private_paths.h"

#include <cstddef>
#include <type_traits>

#if QUERN_PRIVATE
// The interpreter's headers are written for its own compiler flags, not for this module's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <internal/pycore_dict.h>
#include <internal/pycore_long.h>
#pragma GCC diagnostic pop

namespace quern::dict_storage {

// The keys record: its head field for field, the index table right after it.
static_assert(sizeof(KeysHead) == offsetof(PyDictKeysObject, dk_indices));
static_assert(offsetof(KeysHead, refcnt) == offsetof(PyDictKeysObject, dk_refcnt));
static_assert(offsetof(KeysHead, log2_size) == offsetof(PyDictKeysObject, dk_log2_size));
static_assert(offsetof(KeysHead, log2_index_bytes) ==
              offsetof(PyDictKeysObject, dk_log2_index_bytes));
static_assert(offsetof(KeysHead, kind) == offsetof(PyDictKeysObject, dk_kind));
static_assert(offsetof(KeysHead, version) == offsetof(PyDictKeysObject, dk_version));
static_assert(offsetof(KeysHead, usable) == offsetof(PyDictKeysObject, dk_usable));
static_assert(offsetof(KeysHead, nentries) == offsetof(PyDictKeysObject, dk_nentries));

// The two kinds of entries.
static_assert(sizeof(GeneralEntry) == sizeof(PyDictKeyEntry));
static_assert(offsetof(GeneralEntry, hash) == offsetof(PyDictKeyEntry, me_hash));
static_assert(offsetof(GeneralEntry, key) == offsetof(PyDictKeyEntry, me_key));
static_assert(offsetof(GeneralEntry, value) == offsetof(PyDictKeyEntry, me_value));
static_assert(sizeof(StrEntry) == sizeof(PyDictUnicodeEntry));
static_assert(offsetof(StrEntry, key) == offsetof(PyDictUnicodeEntry, me_key));
static_assert(offsetof(StrEntry, value) == offsetof(PyDictUnicodeEntry, me_value));

// The kinds of tables and the empty slot.
static_assert(kGeneralKeys == DICT_KEYS_GENERAL && kStrKeys == DICT_KEYS_UNICODE);
static_assert(kEmptySlot == DKIX_EMPTY);

// A split table's values: the head, then the values one word on.
static_assert(offsetof(ValuesHead, capacity) == offsetof(PyDictValues, capacity));
static_assert(offsetof(ValuesHead, size) == offsetof(PyDictValues, size));
static_assert(offsetof(ValuesHead, embedded) == offsetof(PyDictValues, embedded));
static_assert(offsetof(ValuesHead, valid) == offsetof(PyDictValues, valid));
static_assert(offsetof(PyDictValues, values) == sizeof(PyObject*));

// The function found by name at start-up has the type it is called through.
static_assert(std::is_same_v<decltype(&_PyDict_SetItem_Take2), SetItemTaking>);

} // namespace quern::dict_storage

namespace quern::cpython {

static_assert(kSignZero == SIGN_ZERO && kSignNegative == SIGN_NEGATIVE);
static_assert(_PyLong_NON_SIZE_BITS == NON_SIZE_BITS);

} // namespace quern::cpython

#endif
