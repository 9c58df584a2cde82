// The start-up check of the mirrored dict layout.
#include "cpython/dict_storage.h"

#include "base/pyref.h"

#include <bit>
#include <cassert>
#include <dlfcn.h>

namespace quern {
namespace dict_storage {

#if QUERN_PRIVATE
bool layout_ok = false;
bool split_layout_ok = false;
bool builder_ok = false;
#endif
SetItemTaking set_item_taking_fn = nullptr;

namespace {

void release_pairs(PyObject* const* pairs, size_t from, size_t count) noexcept {
    for (size_t i = 2 * from; i < 2 * count; ++i) {
        Py_DECREF(pairs[i]);
    }
}

// The interpreter's assignment, pair by pair: the path when the built table is not trusted.
PyObject* dict_by_assignment(PyObject* const* pairs, size_t count) noexcept {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) {
        release_pairs(pairs, 0, count);
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        if (set_item_taking(dict, pairs[2 * i], pairs[2 * i + 1]) < 0) {
            release_pairs(pairs, i + 1, count);
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

} // namespace

#if QUERN_PRIVATE
namespace {

// What a table of 2**log2_size slots can hold: two thirds, as the interpreter fills them.
constexpr size_t usable_of(uint8_t log2_size) noexcept {
    return ((size_t{1} << log2_size) << 1) / 3;
}

// The interpreter's width of the slots: one byte below 2**8 slots, then two, four, eight.
constexpr uint8_t log2_index_bytes_of(uint8_t log2_size) noexcept {
    if (log2_size < 8) {
        return log2_size;
    }
    if (log2_size < 16) {
        return log2_size + 1;
    }
    return log2_size < 32 ? log2_size + 2 : log2_size + 3;
}

// The smallest table that holds `count`: usable_of(k) >= count exactly when
// 2**(k + 1) >= 3 * count.
inline uint8_t log2_size_for(size_t count) noexcept {
    const auto log2_size = static_cast<uint8_t>(std::bit_width(3 * count - 1) - 1);
    return count <= usable_of(kMinLog2Size) ? kMinLog2Size : log2_size;
}

// An empty table of str keys with room for `count`, allocated as the interpreter allocates its
// own (it frees them, or keeps the smallest for reuse), or null with MemoryError set.
KeysHead* new_str_keys(size_t count) noexcept {
    const uint8_t log2_size = log2_size_for(count);
    const uint8_t log2_index_bytes = log2_index_bytes_of(log2_size);
    const size_t index_bytes = size_t{1} << log2_index_bytes;
    const size_t usable = usable_of(log2_size);
    // count is bounded by the pairs already in memory, so none of this can overflow.
    auto* keys = static_cast<KeysHead*>(
        PyMem_Malloc(sizeof(KeysHead) + index_bytes + usable * sizeof(StrEntry)));
    if (keys == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    keys->refcnt = 1;
    keys->log2_size = log2_size;
    keys->log2_index_bytes = log2_index_bytes;
    keys->kind = kStrKeys;
    keys->version = 0;
    keys->usable = static_cast<Py_ssize_t>(usable);
    keys->nentries = 0;
    char* indices = reinterpret_cast<char*>(keys) + sizeof(KeysHead);
    if (log2_size == kMinLog2Size) {
        // The smallest table's eight slots in one store rather than a call.
        constexpr uint64_t kAllEmpty = ~uint64_t{0};
        static_assert(size_t{1} << kMinLog2Size == sizeof kAllEmpty);
        std::memcpy(indices, &kAllEmpty, sizeof kAllEmpty);
    } else {
        std::memset(indices, 0xff, index_bytes);
    }
    return keys;
}

// The hash of an exact str, computed and kept in it when it has none yet (a str's hash cannot
// fail).
inline Py_hash_t hash_of(PyObject* name) noexcept {
    const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(name)->hash;
    return hash != -1 ? hash : PyObject_Hash(name);
}

// Whether storing `value` makes the interpreter track the dict for the collector.
inline bool may_be_tracked(PyObject* value) noexcept {
    PyTypeObject* type = Py_TYPE(value);
    if (!PyType_IS_GC(type) || (type->tp_is_gc != nullptr && type->tp_is_gc(value) == 0)) {
        return false;
    }
    return !PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value);
}

// The slots of a table, `Index` wide as its size makes them (int8_t below 2**8 slots, then
// int16_t, int32_t, int64_t), with the table's mask.
template <typename Index> struct Slots {
    char* indices;
    size_t mask;

    explicit Slots(KeysHead* keys) noexcept
        : indices(reinterpret_cast<char*>(keys) + sizeof(KeysHead)),
          mask((size_t{1} << keys->log2_size) - 1) {}
    [[nodiscard]] Py_ssize_t get(size_t slot) const noexcept {
        Index index;
        std::memcpy(&index, indices + slot * sizeof(Index), sizeof index);
        return index;
    }
    void set(size_t slot, Py_ssize_t index) const noexcept {
        const auto narrowed = static_cast<Index>(index);
        std::memcpy(indices + slot * sizeof(Index), &narrowed, sizeof narrowed);
    }
};

// Where the exact str `name` goes: the index of the entry of an equal name, or -1 with *slot set
// to the first empty slot of the name's probe sequence, where the interpreter would put it and
// its lookups will find it. No code runs.
template <typename Index>
[[gnu::always_inline]] inline Py_ssize_t probe(const Slots<Index>& slots, const StrEntry* entries,
                                               PyObject* name, Py_hash_t hash,
                                               size_t* slot) noexcept {
    size_t perturb = static_cast<size_t>(hash);
    size_t at = static_cast<size_t>(hash) & slots.mask;
    for (;;) {
        const Py_ssize_t index = slots.get(at);
        if (index == kEmptySlot) {
            *slot = at;
            return -1;
        }
        PyObject* candidate = entries[index].key;
        if (candidate == name || (reinterpret_cast<PyASCIIObject*>(candidate)->hash == hash &&
                                  same_text(candidate, name))) {
            return index;
        }
        perturb >>= 5;
        at = slots.mask & (at * 5 + perturb + 1);
    }
}

// An equal name given again: the entry keeps its name and takes the new value, as assignment
// does. The old value's release may run code.
[[gnu::noinline]] void replace_value(StrEntry* entry, PyObject* name, PyObject* value) noexcept {
    PyObject* old = entry->value;
    entry->value = value;
    Py_DECREF(name);
    Py_DECREF(old);
}

// Stores the `count` pairs in the new table's entries and slots, as assignment would, and
// returns how many entries they took; *track tells whether a value makes the dict one the
// collector must track.
template <typename Index>
Py_ssize_t fill(KeysHead* keys, PyObject* const* pairs, size_t count, bool* track) noexcept {
    const Slots<Index> slots(keys);
    auto* entries = const_cast<StrEntry*>(entries_of<StrEntry>(keys));
    Py_ssize_t used = 0;
    bool tracked = false;
    for (size_t i = 0; i < count; ++i) {
        PyObject* name = pairs[2 * i];
        PyObject* value = pairs[2 * i + 1];
        assert(PyUnicode_CheckExact(name)); // the decoder's names: their hash runs no code
        tracked = tracked || may_be_tracked(value);
        size_t slot = 0;
        const Py_ssize_t found = probe(slots, entries, name, hash_of(name), &slot);
        if (found < 0) [[likely]] {
            slots.set(slot, used);
            entries[used++] = StrEntry{name, value};
        } else {
            replace_value(entries + found, name, value);
        }
    }
    *track = tracked;
    return used;
}

// Moves the `used` entries of `from` into the new table `to`, which has room for them.
template <typename Index> void move_entries(const KeysHead* from, Py_ssize_t used, KeysHead* to) {
    const Slots<Index> slots(to);
    const StrEntry* entries = entries_of<StrEntry>(from);
    auto* moved = const_cast<StrEntry*>(entries_of<StrEntry>(to));
    for (Py_ssize_t i = 0; i < used; ++i) {
        size_t slot = 0;
        (void)probe(slots, moved, entries[i].key, hash_of(entries[i].key), &slot);
        slots.set(slot, i);
        moved[i] = entries[i];
    }
}

// Calls `run` with a value of the slot type of `keys`.
template <typename Run> auto with_slot_type(const KeysHead* keys, Run&& run) noexcept {
    if (keys->log2_size < 8) {
        return run(int8_t{});
    }
    if (keys->log2_size < 16) {
        return run(int16_t{});
    }
    if (keys->log2_size < 32) {
        return run(int32_t{});
    }
    return run(int64_t{});
}

// The mirror's walk and lookups agree with the interpreter's on `dict`.
bool agrees(PyObject* dict) noexcept {
    Py_ssize_t ours = 0;
    Py_ssize_t theirs = 0;
    for (;;) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        PyObject* their_key = nullptr;
        PyObject* their_value = nullptr;
        const bool more = next(dict, &ours, &key, &value);
        if (more != (PyDict_Next(dict, &theirs, &their_key, &their_value) != 0)) {
            return false;
        }
        if (!more) {
            return true;
        }
        if (ours != theirs || key != their_key || value != their_value) {
            return false;
        }
        if (PyUnicode_CheckExact(key)) {
            PyObject* found = nullptr;
            const int result = find_str(dict, key, &found);
            if (result == 0 || (result == 1 && found != value)) {
                return false;
            }
        }
    }
}

// A dict of `count` str keys with every third one deleted, and (when `other_key`) one key
// that is not a str.
Ref sample(int count, bool other_key) noexcept {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) {
        return dict;
    }
    for (int i = 0; i < count; ++i) {
        Ref key = Ref::steal(PyUnicode_FromFormat("k%d", i));
        Ref value = Ref::steal(PyLong_FromLong(i));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) {
            return Ref();
        }
    }
    for (int i = 0; i < count; i += 3) {
        Ref key = Ref::steal(PyUnicode_FromFormat("k%d", i));
        if (!key || PyDict_DelItem(dict.get(), key.get()) < 0) {
            return Ref();
        }
    }
    if (other_key) {
        Ref key = Ref::steal(PyLong_FromLong(-1));
        if (!key || PyDict_SetItem(dict.get(), key.get(), Py_None) < 0) {
            return Ref();
        }
    }
    return dict;
}

// An instance's attribute dict, which starts split, read through the mirror: each attribute
// at its key's index, and a deleted one gone. false with an exception set when the check
// could not run, else true with split_layout_ok set.
bool check_split_layout() noexcept {
    split_layout_ok = false;
    const Ref name_space = Ref::steal(PyDict_New());
    const Ref type = Ref::steal(
        name_space ? PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O",
                                           "LayoutProbe", &PyBaseObject_Type, name_space.get())
                   : nullptr);
    const Ref instance = Ref::steal(type ? PyObject_CallNoArgs(type.get()) : nullptr);
    if (!instance) {
        return false;
    }
    const char* const texts[] = {"first", "second", "third"};
    Ref names[3];
    for (int i = 0; i < 3; ++i) {
        names[i] = Ref::steal(PyUnicode_InternFromString(texts[i]));
        const Ref value = Ref::steal(PyFloat_FromDouble(i));
        if (!names[i] || !value) {
            return false;
        }
        if (PyObject_SetAttr(instance.get(), names[i].get(), value.get()) < 0) {
            return false;
        }
    }
    if (PyObject_DelAttr(instance.get(), names[1].get()) < 0) {
        return false;
    }
    const Ref dict = Ref::steal(PyObject_GenericGetDict(instance.get(), nullptr));
    if (!dict) {
        return false;
    }
    if (reinterpret_cast<PyDictObject*>(dict.get())->ma_values == nullptr) {
        return true; // not split: the mirror is never used
    }
    split_layout_ok = true;
    for (const Ref& name : names) {
        const Py_ssize_t index = split_index(dict.get(), name.get());
        if (index < 0 ||
            split_values(dict.get())[index] != PyDict_GetItemWithError(dict.get(), name.get())) {
            split_layout_ok = false;
            break;
        }
    }
    return !PyErr_Occurred();
}

// Dicts built from pairs (some names repeated, tables with one- and two-byte slots) equal the
// interpreter's own, item for item and in order, and stay sound when they grow and shrink.
// false with an exception set when the check could not run, else true with builder_ok set.
bool check_builder() noexcept {
#ifdef Py_REF_DEBUG
    // The interpreter counts its tables among its references there: it builds them itself.
    return true;
#endif
    builder_ok = true;
    // (count, distinct names): the last ones repeat few names, and end in a smaller table.
    const int samples[][2] = {{0, 1},   {1, 1},     {5, 5},     {6, 6},  {11, 11},
                              {40, 40}, {200, 200}, {300, 300}, {40, 3}, {300, 20}};
    for (const auto& [count, distinct] : samples) {
        Ref theirs = Ref::steal(PyDict_New());
        PyObject* pairs[2 * 300];
        size_t n = 0;
        if (!theirs) {
            return false;
        }
        for (int i = 0; i < count; ++i) {
            // Every seventh name repeats an earlier one, as a distinct but equal str; lists
            // among the values make the dict one the collector tracks.
            PyObject* name = PyUnicode_FromFormat("k%d", (i % 7 == 6 ? i / 2 : i) % distinct);
            PyObject* value = i % 2 == 0 ? PyList_New(0) : Py_NewRef(Py_None);
            if (name == nullptr || value == nullptr) {
                Py_XDECREF(name);
                Py_XDECREF(value);
                release_pairs(pairs, 0, n);
                return false;
            }
            pairs[2 * n] = name;
            pairs[2 * n + 1] = value;
            ++n;
            if (PyDict_SetItem(theirs.get(), name, value) < 0) {
                release_pairs(pairs, 0, n);
                return false;
            }
        }
        const Ref ours = Ref::steal(dict_from_pairs(pairs, n));
        if (!ours) {
            return false;
        }
        for (int round = 0; round < 2; ++round) {
            Py_ssize_t at_ours = 0;
            Py_ssize_t at_theirs = 0;
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            PyObject* their_key = nullptr;
            PyObject* their_value = nullptr;
            bool same = PyDict_GET_SIZE(ours.get()) == PyDict_GET_SIZE(theirs.get()) &&
                        PyObject_GC_IsTracked(ours.get()) == PyObject_GC_IsTracked(theirs.get());
            while (same && PyDict_Next(ours.get(), &at_ours, &key, &value)) {
                same = PyDict_Next(theirs.get(), &at_theirs, &their_key, &their_value) &&
                       PyUnicode_Compare(key, their_key) == 0 && value == their_value &&
                       PyDict_GetItemWithError(ours.get(), their_key) == value;
            }
            if (PyErr_Occurred()) {
                return false;
            }
            if (!same) {
                builder_ok = false;
                return true;
            }
            // Grown past its room and with one name deleted, it must still agree.
            for (int i = 0; i < 20; ++i) {
                Ref name = Ref::steal(PyUnicode_FromFormat("extra%d", i));
                if (!name || PyDict_SetItem(ours.get(), name.get(), Py_None) < 0 ||
                    PyDict_SetItem(theirs.get(), name.get(), Py_None) < 0) {
                    return false;
                }
            }
            Ref first = Ref::steal(PyUnicode_FromString("k0"));
            if (!first || (count > 0 && round == 0 &&
                           (PyDict_DelItem(ours.get(), first.get()) < 0 ||
                            PyDict_DelItem(theirs.get(), first.get()) < 0))) {
                return false;
            }
        }
    }
    return true;
}

// Whether each kind of change of a dict gives it a new version: into `*moved`; false with an
// exception set when the check could not run.
bool check_versions(bool* moved) noexcept {
    *moved = false;
    const Ref dict = Ref::steal(PyDict_New());
    const Ref key = Ref::steal(PyUnicode_InternFromString("key"));
    const Ref other = Ref::steal(PyUnicode_InternFromString("other"));
    if (!dict || !key || !other) {
        return false;
    }
    PyObject* d = dict.get();
    bool changed = true;
    // Insert, replace a value, insert another, delete, pop the last, clear.
    for (int step = 0; step < 6; ++step) {
        const uint64_t before = version_of(d);
        int result = 0;
        switch (step) {
        case 0:
            result = PyDict_SetItem(d, key.get(), Py_None);
            break;
        case 1:
            result = PyDict_SetItem(d, key.get(), Py_True);
            break;
        case 2:
            result = PyDict_SetItem(d, other.get(), Py_None);
            break;
        case 3:
            result = PyDict_DelItem(d, key.get());
            break;
        case 4: {
            const Ref popped = Ref::steal(PyObject_CallMethod(d, "popitem", nullptr));
            result = popped ? 0 : -1;
            break;
        }
        default:
            result = PyDict_SetItem(d, key.get(), Py_None);
            PyDict_Clear(d);
            break;
        }
        if (result < 0) {
            return false;
        }
        changed = changed && version_of(d) != before;
    }
    *moved = changed;
    return true;
}

} // namespace

PyObject* dict_from_pairs(PyObject* const* pairs, size_t count) noexcept {
    if (!builder_ok || count == 0) {
        return dict_by_assignment(pairs, count);
    }
    PyObject* dict = PyDict_New();
    if (dict == nullptr) {
        release_pairs(pairs, 0, count);
        return nullptr;
    }
    auto* object = reinterpret_cast<PyDictObject*>(dict);
    // A new dict shares the interpreter's immortal empty table, which needs no release.
    if (object->ma_used != 0 || object->ma_values != nullptr ||
        keys_of(dict)->refcnt != static_cast<Py_ssize_t>(_Py_IMMORTAL_REFCNT)) [[unlikely]] {
        Py_DECREF(dict);
        return dict_by_assignment(pairs, count);
    }
    KeysHead* keys = new_str_keys(count);
    if (keys == nullptr) {
        Py_DECREF(dict);
        release_pairs(pairs, 0, count);
        return nullptr;
    }
    bool track = false;
    const Py_ssize_t used = with_slot_type(
        keys, [&](auto index) { return fill<decltype(index)>(keys, pairs, count, &track); });
    if (static_cast<size_t>(used) != count &&
        log2_size_for(static_cast<size_t>(used)) < keys->log2_size) [[unlikely]] {
        // Names given again left the table larger than its items need: it would keep that
        // room for as long as the dict lives, so the items move to a table of their size.
        KeysHead* smaller = new_str_keys(static_cast<size_t>(used));
        if (smaller != nullptr) {
            with_slot_type(smaller,
                           [&](auto index) { move_entries<decltype(index)>(keys, used, smaller); });
            PyMem_Free(keys);
            keys = smaller;
        } else {
            PyErr_Clear(); // the larger table serves as well
        }
    }
    auto* entries = const_cast<StrEntry*>(entries_of<StrEntry>(keys));
    keys->usable -= used;
    keys->nentries = used;
    // The interpreter keeps the room past the last entry zeroed.
    std::memset(entries + used, 0, static_cast<size_t>(keys->usable) * sizeof(StrEntry));
    object->ma_keys = reinterpret_cast<PyDictKeysObject*>(keys);
    object->ma_used = used;
    if (track && !PyObject_GC_IsTracked(dict)) {
        PyObject_GC_Track(dict);
    }
    return dict;
}

PyObject* int_of_type(PyTypeObject* type, long long value) noexcept {
    static_assert(PyLong_SHIFT == 30 && sizeof(long long) == 8, "three digits hold any int64");
    constexpr uintptr_t kZero = cpython::kSignZero;
    constexpr uintptr_t kNegative = cpython::kSignNegative;
    const uint64_t magnitude =
        value < 0 ? 0ULL - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    const Py_ssize_t count = magnitude == 0                         ? 0
                             : magnitude >> PyLong_SHIFT == 0       ? 1
                             : magnitude >> (2 * PyLong_SHIFT) == 0 ? 2
                                                                    : 3;
    const uintptr_t sign = value < 0 ? kNegative : (value == 0 ? kZero : 0);
    const Py_ssize_t kept = count != 0 ? count : 1; // zero keeps one digit
    // A class whose instances the generic allocator makes (no dict, no weak references, int's
    // sizes) gets what it would get, less the zeroing of memory that is written at once: the
    // object allocator's memory with the type's reference, tracked by the collector when the
    // class is one it tracks. Any other class allocates for itself.
    const bool gc = PyType_IS_GC(type);
    const bool generic = type->tp_alloc == PyType_GenericAlloc &&
                         type->tp_free == (gc ? PyObject_GC_Del : PyObject_Free) &&
                         type->tp_basicsize == PyLong_Type.tp_basicsize &&
                         type->tp_itemsize == PyLong_Type.tp_itemsize && type->tp_dictoffset == 0 &&
                         type->tp_weaklistoffset == 0;
    PyLongObject* instance = nullptr;
    if (!generic) {
        instance = reinterpret_cast<PyLongObject*>(type->tp_alloc(type, kept));
    } else if (gc) {
        instance = PyObject_GC_NewVar(PyLongObject, type, kept);
    } else {
        instance = PyObject_NewVar(PyLongObject, type, kept);
    }
    if (instance == nullptr) {
        return nullptr;
    }
    instance->long_value.lv_tag = (static_cast<uintptr_t>(count) << _PyLong_NON_SIZE_BITS) | sign;
    digit* digits = instance->long_value.ob_digit;
    digits[0] = static_cast<digit>(magnitude & PyLong_MASK);
    if (count > 1) {
        digits[1] = static_cast<digit>((magnitude >> PyLong_SHIFT) & PyLong_MASK);
    }
    if (count > 2) {
        digits[2] = static_cast<digit>(magnitude >> (2 * PyLong_SHIFT));
    }
    if (generic && gc) {
        PyObject_GC_Track(instance);
    }
    return reinterpret_cast<PyObject*>(instance);
}

bool check_layout() noexcept {
    set_item_taking_fn =
        reinterpret_cast<SetItemTaking>(dlsym(RTLD_DEFAULT, "_PyDict_SetItem_Take2"));
    layout_ok = true;
    // Tables with one- and two-byte slots, of str keys and of any keys, and a missing key.
    for (const int count : {0, 1, 5, 40, 300}) {
        for (const bool other_key : {false, true}) {
            const Ref dict = sample(count, other_key);
            if (!dict) {
                layout_ok = false;
                return false;
            }
            if (!agrees(dict.get())) {
                layout_ok = false;
                return true;
            }
            Ref missing = Ref::steal(PyUnicode_InternFromString("not there"));
            PyObject* found = nullptr;
            if (!missing || (!other_key && find_str(dict.get(), missing.get(), &found) != 0)) {
                layout_ok = false;
                return missing.get() != nullptr;
            }
        }
    }
    bool versions_move = false;
    if (!check_versions(&versions_move)) {
        layout_ok = false;
        return false;
    }
    // Code run in the middle of an in-place walk is seen through the version.
    layout_ok = versions_move;
    return check_split_layout() && check_builder();
}

#else
// The public build: nothing is trusted and nothing is looked up; every path is the
// interpreter's own.

PyObject* dict_from_pairs(PyObject* const* pairs, size_t count) noexcept {
    return dict_by_assignment(pairs, count);
}

PyObject* int_of_type(PyTypeObject* type, long long value) noexcept {
    const Ref number = Ref::steal(PyLong_FromLongLong(value));
    return number ? PyObject_CallOneArg(reinterpret_cast<PyObject*>(type), number.get()) : nullptr;
}

bool check_layout() noexcept {
    return true;
}
#endif

} // namespace dict_storage
} // namespace quern
