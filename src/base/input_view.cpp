// The buffer export behind BufferView.
#include "base/input_view.h"

namespace quern {

// Asks for a plain byte export, then checks its shape, so the caller has a view to release only
// after a 1.
int _get_buffer(PyObject* exporter, Py_buffer* view) noexcept {
    if (PyObject_GetBuffer(exporter, view, PyBUF_SIMPLE) != 0) {
        return 0;
    }
    const char* message = nullptr;
    if (!PyBuffer_IsContiguous(view, 'C')) {
        message = "must be a contiguous buffer";
    } else if (view->buf == nullptr || view->len < 0) {
        message = "invalid buffer";
    } else if (view->itemsize != 1) {
        message = "buffer data must be ascii or utf8";
    }
    // Release comes first because it may run the exporter's own code, which should not run with
    // the ValueError pending.
    if (message != nullptr) {
        PyBuffer_Release(view);
        PyErr_SetString(PyExc_ValueError, message);
        return 0;
    }
    return 1;
}

} // namespace quern
