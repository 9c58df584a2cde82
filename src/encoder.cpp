// Python objects to BSON: documents, elements, and the array-of-documents re-framer.
#include "encoder.h"

#include "bson_layout.h"
#include "buffer.h"
#include "codec_options.h"
#include "datetime_conv.h"
#include "module_state.h"
#include "pyref.h"

namespace quern {

// TODO(encoder): the bodies below are placeholders.
int write_dict(PyObject*, buffer_t, PyObject*, unsigned char, const codec_options_t*,
               unsigned char) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "encoding");
    return 0;
}

int write_pair(PyObject*, buffer_t, const char*, int, PyObject*, unsigned char,
               const codec_options_t*, unsigned char) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "encoding");
    return 0;
}

int decode_and_write_pair(PyObject*, buffer_t, PyObject*, PyObject*, unsigned char,
                          const codec_options_t*, unsigned char) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "encoding");
    return 0;
}

PyObject* _quern_dict_to_bson(PyObject* self, PyObject* args) noexcept {
    PyObject* dict = nullptr;
    // The "b" format stores exactly one unsigned char, so this and `top_level` must keep that
    // type; True arrives as 1, and an int outside 0 to 255 raises OverflowError.
    unsigned char check_keys = 0;
    PyObject* options_obj = nullptr;
    // Parsing leaves this untouched when the fourth argument is omitted, so a three-argument call
    // keeps 1.
    unsigned char top_level = 1;
    if (!PyArg_ParseTuple(args, "ObO|b", &dict, &check_keys, &options_obj, &top_level)) {
        return nullptr;
    }
    CodecOptions options;
    // Returning nullptr tells Python an exception is set, so `convert` must have set one whenever
    // it yields false.
    if (!options.convert(self, options_obj)) {
        return nullptr;
    }
    PyErr_SetString(PyExc_NotImplementedError, "encoding");
    return nullptr;
}

PyObject* _quern_array_of_documents_to_buffer(PyObject*, PyObject* args) noexcept {
    PyObject* data = nullptr;
    // Takes exactly one positional argument of whatever type; `data` is a borrowed reference, so
    // no return path may release it.
    if (!PyArg_ParseTuple(args, "O", &data)) {
        return nullptr;
    }
    PyErr_SetString(PyExc_NotImplementedError, "encoding");
    return nullptr;
}

} // namespace quern
