// The errors the encoder raises with messages of its own.
#include "encode/errors.h"

#include "base/pyref.h"
#include "encode/output.h"
#include "state/module_state.h"

namespace quern::encode {

// Raises the bson.errors class `name` with a message object (consumed); if either is missing,
// the failure that made it so stands instead.
void raise_error_with(const char* name, PyObject* message) noexcept {
    Ref text = Ref::steal(message);
    if (!text) {
        return;
    }
    Ref error = Ref::steal(_error(name));
    if (error) {
        PyErr_SetObject(error.get(), text.get());
    }
}

void raise_bad_key(const char* format, const char* name, int name_length) noexcept {
    Ref key = Ref::steal(PyUnicode_DecodeUTF8(name, name_length, "replace"));
    if (key) {
        raise_error_with("InvalidDocument", PyUnicode_FromFormat(format, key.get()));
    }
}

[[gnu::cold]] void raise_not_a_mapping(PyObject* object) noexcept {
    PyObject* message = PyUnicode_FromFormat("encoder expected a mapping type but got: %R", object);
    if (message == nullptr) {
        if (!clear_if_exception()) {
            return;
        }
        PyErr_SetString(PyExc_TypeError, "encoder expected a mapping type");
        return;
    }
    PyErr_SetObject(PyExc_TypeError, message);
    Py_DECREF(message);
}

// The final refusal of a value that no rule could write.
[[gnu::cold]] void _set_cannot_encode(PyObject* value) noexcept {
    if (PyLong_Check(value)) {
        int overflow = 0;
        (void)PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0) {
            PyErr_SetString(PyExc_OverflowError, kLongOverflow);
            return;
        }
    }
    Ref error = Ref::steal(_error("InvalidDocument"));
    if (!error) {
        return;
    }
    Ref message = Ref::steal(PyUnicode_FromFormat("cannot encode object: %R, of type: %R", value,
                                                  reinterpret_cast<PyObject*>(Py_TYPE(value))));
    if (message) {
        PyErr_SetObject(error.get(), message.get());
    }
}

} // namespace quern::encode
