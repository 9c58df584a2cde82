// BSON to Python objects: entry points, the document walk and the element value decoder.
#include "decoder.h"

#include "bson_layout.h"
#include "codec_options.h"
#include "datetime_conv.h"
#include "module_state.h"
#include "pyref.h"

namespace quern {

// TODO(decoder): the bodies below are placeholders.
PyObject* _quern_bson_to_dict(PyObject* self, PyObject* args) noexcept {
    PyObject* data = nullptr;
    PyObject* options_obj = nullptr;
    // "O" hands back borrowed references: `args` keeps both objects alive, so no path here has to
    // release them.
    if (!PyArg_ParseTuple(args, "OO", &data, &options_obj)) {
        return nullptr;
    }
    CodecOptions options;
    if (!options.convert(self, options_obj)) {
        return nullptr;
    }
    PyErr_SetString(PyExc_NotImplementedError, "decoding");
    return nullptr;
}

PyObject* _quern_decode_all(PyObject* self, PyObject* args) noexcept {
    PyObject* data = nullptr;
    PyObject* options_obj = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &data, &options_obj)) {
        return nullptr;
    }
    CodecOptions options;
    if (!options.convert(self, options_obj)) {
        return nullptr;
    }
    PyErr_SetString(PyExc_NotImplementedError, "decoding");
    return nullptr;
}

PyObject* _quern_element_to_dict(PyObject* self, PyObject* args) noexcept {
    PyObject* data = nullptr;
    unsigned int position = 0;
    unsigned int max = 0;
    PyObject* options_obj = nullptr;
    int raw_array = 0;
    // "p" takes any object and stores its truth as 0 or 1 in an int, which is why `raw_array` is
    // not a bool.
    if (!PyArg_ParseTuple(args, "OIIOp", &data, &position, &max, &options_obj, &raw_array)) {
        return nullptr;
    }
    CodecOptions options;
    if (!options.convert(self, options_obj)) {
        return nullptr;
    }
    PyErr_SetString(PyExc_NotImplementedError, "decoding");
    return nullptr;
}

// Success is 1, the reverse of PyObject_GetBuffer's 0. Only then does the caller owe a
// PyBuffer_Release, which BufferView tracks in `held_`.
int _get_buffer(PyObject* exporter, Py_buffer* view) noexcept {
    // On failure the exporter's exception stands and there is no view to release.
    if (PyObject_GetBuffer(exporter, view, PyBUF_SIMPLE) != 0) {
        return 0;
    }
    // Doubles as the failure flag, so every refusal below shares one release.
    const char* message = nullptr;
    if (!PyBuffer_IsContiguous(view, 'C')) {
        message = "must be a contiguous buffer";
    } else if (view->buf == nullptr || view->len < 0) {
        // An empty buffer passes if its pointer is not null, so callers can see size 0.
        message = "invalid buffer";
    } else if (view->itemsize != 1) {
        // An array('i') with 4-byte items stops here; bytes, with itemsize 1, pass.
        message = "buffer data must be ascii or utf8";
    }
    if (message != nullptr) {
        // Releasing can run the exporter's code, so the error is set afterwards.
        PyBuffer_Release(view);
        PyErr_SetString(PyExc_ValueError, message);
        return 0;
    }
    return 1;
}

} // namespace quern
