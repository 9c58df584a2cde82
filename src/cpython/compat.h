// The documented C API functions this module uses that older interpreters lack, defined here
// once from the calls those interpreters have, with the same results and reference rules. Each
// is compiled only where the interpreter has no function of that name.
#pragma once

#include <Python.h>

#if defined(Py_GIL_DISABLED)
#error "bson supports CPython builds with the interpreter lock only, not free-threaded builds"
#endif

namespace quern::cpython {

// exception.add_note(note): None, or null with an error set. 3.10's exceptions have no such
// method; the note goes into __notes__ as 3.11's would put it (3.10 just does not print it).
inline PyObject* add_note(PyObject* exception, PyObject* note) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    return PyObject_CallMethod(exception, "add_note", "O", note);
#else
    PyObject* notes = PyObject_GetAttrString(exception, "__notes__");
    if (notes == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return nullptr;
        }
        PyErr_Clear();
        notes = PyList_New(0);
        if (notes == nullptr || PyObject_SetAttrString(exception, "__notes__", notes) < 0) {
            Py_XDECREF(notes);
            return nullptr;
        }
    }
    const int added = PyList_Check(notes) ? PyList_Append(notes, note) : 0;
    Py_DECREF(notes);
    return added < 0 ? nullptr : Py_NewRef(Py_None);
#endif
}

} // namespace quern::cpython

#if PY_VERSION_HEX < 0x030C0000 // 3.12

// The exception being raised, normalised, with its traceback attached; the error indicator is
// cleared. Null when none is set.
inline PyObject* PyErr_GetRaisedException() noexcept {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        return nullptr;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
        Py_DECREF(traceback);
    }
    Py_DECREF(type);
    return value;
}

// Raises `exception` (taking the reference) as it was fetched; null clears the indicator.
inline void PyErr_SetRaisedException(PyObject* exception) noexcept {
    if (exception == nullptr) {
        PyErr_Restore(nullptr, nullptr, nullptr);
        return;
    }
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception,
                  PyException_GetTraceback(exception));
}

// The exception's args tuple, a new reference.
inline PyObject* PyException_GetArgs(PyObject* exception) noexcept {
    return Py_NewRef(reinterpret_cast<PyBaseExceptionObject*>(exception)->args);
}

// Whether the int is of at most one digit, whose value then fits a Py_ssize_t; read by the
// interpreter's own conversion, which cannot fail for it.
inline int PyUnstable_Long_IsCompact(const PyLongObject* number) noexcept {
    const Py_ssize_t size = Py_SIZE(number);
    return size >= -1 && size <= 1;
}

inline Py_ssize_t PyUnstable_Long_CompactValue(const PyLongObject* number) noexcept {
    return PyLong_AsSsize_t(reinterpret_cast<PyObject*>(const_cast<PyLongObject*>(number)));
}

#endif

#if PY_VERSION_HEX < 0x030D0000 // 3.13

// 1 and a new reference when the key is present, 0 (and null) when absent, -1 on error.
inline int PyDict_GetItemRef(PyObject* dict, PyObject* key, PyObject** result) noexcept {
    PyObject* found = PyDict_GetItemWithError(dict, key);
    if (found != nullptr) {
        Py_INCREF(found);
        *result = found;
        return 1;
    }
    *result = nullptr;
    return PyErr_Occurred() != nullptr ? -1 : 0;
}

namespace quern::cpython {

// What the optional lookups return for `got` (a new reference, or null with an error set): 1
// with it in *result, 0 when the error was `missing` (then cleared), -1 on any other error.
inline int optional_result(PyObject* got, PyObject* missing, PyObject** result) noexcept {
    *result = got;
    if (got != nullptr) {
        return 1;
    }
    if (PyErr_ExceptionMatches(missing)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

} // namespace quern::cpython

// 1 and a new reference when the attribute exists, 0 (AttributeError cleared) when not, -1 on
// any other error.
inline int PyObject_GetOptionalAttr(PyObject* object, PyObject* name, PyObject** result) noexcept {
    return quern::cpython::optional_result(PyObject_GetAttr(object, name), PyExc_AttributeError,
                                           result);
}

// As PyObject_GetOptionalAttr, for a mapping's item and KeyError; an exact dict is read without
// a call, as the interpreter's own function does.
inline int PyMapping_GetOptionalItem(PyObject* mapping, PyObject* key, PyObject** result) noexcept {
    if (PyDict_CheckExact(mapping)) {
        return PyDict_GetItemRef(mapping, key, result);
    }
    return quern::cpython::optional_result(PyObject_GetItem(mapping, key), PyExc_KeyError, result);
}

// Adds `value` to the module under `name`, taking the reference on success and failure alike.
inline int PyModule_Add(PyObject* module, const char* name, PyObject* value) noexcept {
    if (value == nullptr) {
        return -1;
    }
    const int added = PyModule_AddObjectRef(module, name, value);
    Py_DECREF(value);
    return added;
}

// The calling thread's state while it holds the interpreter lock, else null (no error is raised).
// Before 3.12 the interpreter's "current" state is the lock holder's, whichever thread that is:
// it is this thread's only when it is the state this thread is known by, or was made on it.
inline PyThreadState* PyThreadState_GetUnchecked() noexcept {
#if PY_VERSION_HEX < 0x030C0000
    PyThreadState* holder = _PyThreadState_UncheckedGet();
    if (holder == nullptr || holder == PyGILState_GetThisThreadState()) {
        return holder;
    }
    return holder->thread_id == PyThread_get_thread_ident() ? holder : nullptr;
#else
    return _PyThreadState_UncheckedGet();
#endif
}

#endif
