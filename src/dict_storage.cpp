// The start-up check of the mirrored dict layout.
#include "dict_storage.h"

#include "pyref.h"

#include <dlfcn.h>

namespace quern {
namespace dict_storage {

bool layout_ok = false;
bool split_layout_ok = false;
SetItemTaking set_item_taking_fn = nullptr;

namespace {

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

} // namespace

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
    return check_split_layout();
}

} // namespace dict_storage
} // namespace quern
