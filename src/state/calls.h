// What the module's vector-call functions share about their arguments: the errors of the
// tuple-taking functions they were, and the test that hands an unusual call of a function that
// stands for a Python one to that Python function.
#pragma once

#include <Python.h>

#include "base/pyref.h"
#include "state/module_state.h"

namespace quern {

// A tuple of the vector's arguments, for the tuple parser to raise its own errors about them.
[[nodiscard]] inline Ref args_tuple(PyObject* const* args, Py_ssize_t nargs) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(nargs));
    if (tuple) {
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
        }
    }
    return tuple;
}

// Refuses keyword arguments in the words of a tuple-taking function, which the module's
// functions were.
[[nodiscard]] inline bool no_keywords(PyObject* kwnames, const char* function) noexcept {
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) [[unlikely]] {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", function);
        return false;
    }
    return true;
}

// The options of the usual call of a function that stands for a Python one: positional
// arguments only, from one to `max_args` of them, the options last when given (else the
// default), and options that are the default or exactly a CodecOptions, for which the instance
// check runs no code. Null (and nothing set) for every other call: that one is the Python
// function's, with its own argument errors and checks.
[[nodiscard]] inline PyObject* usual_call_options(const module_state* state, PyObject* const* args,
                                                  Py_ssize_t nargs, PyObject* kwnames,
                                                  Py_ssize_t max_args) noexcept {
    if ((kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) || nargs < 1 || nargs > max_args) {
        return nullptr;
    }
    PyObject* options_obj = nargs == max_args ? args[max_args - 1] : state->default_codec_options;
    if (options_obj == state->default_codec_options ||
        Py_TYPE(options_obj) == reinterpret_cast<PyTypeObject*>(state->codec_options_class)) {
        return options_obj;
    }
    return nullptr;
}

} // namespace quern
