// The one error of the Arrow code and its Python exceptions.
#include "arrow/errors.h"

#include "arrow/bson_walk.h"
#include "base/pyref.h"
#include "state/module_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace quern::arrow {

// Carries a failure from code that runs without the interpreter lock to a Python exception.
// set_error and set_error_of fill the caller's Error with C formatting and make no Python call;
// raise_error, run later under the lock, picks the exception by kind and uses mismatch_exception
// for a schema mismatch. set_error writes only the kind and the message, so the facts, errno value
// or held exception that a kind needs must be stored separately.
void set_error(Error* error, ErrorKind kind, const char* format, ...) noexcept {
    error->kind = kind;
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(error->message, sizeof error->message, format, args);
    va_end(args);
    // A message cut inside a field name's character would not decode as the exception's text.
    if (length >= static_cast<int>(sizeof error->message)) {
        // Of 1023 bytes kept, two that begin a three-byte character are dropped, and the
        // terminator goes to index 1021.
        error->message[walk::whole_characters(error->message, sizeof error->message - 1)] = '\0';
    }
}

// Builds the exception without raising it, by calling type(message, path=..., document_index=...,
// and so on), so the class must accept these keywords.
PyObject* mismatch_exception(PyObject* type, const Error& error) noexcept {
    const MismatchFacts& facts = error.mismatch;
    Ref message = Ref::steal(PyUnicode_FromString(error.message));
    Ref args = Ref::steal(message ? PyTuple_Pack(1, message.get()) : nullptr);
    // The "z" format turns a null pointer into None, which is how an empty column_type reaches
    // Python.
    Ref facts_by_name = Ref::steal(Py_BuildValue(
        "{s:s,s:L,s:L,s:z,s:z}", "path", facts.path, "document_index",
        static_cast<long long>(facts.document_index), "offset",
        static_cast<long long>(facts.offset), "column_type",
        facts.column_type[0] != '\0' ? facts.column_type : nullptr, "bson_type", facts.bson_type));
    if (!args || !facts_by_name) {
        return nullptr;
    }
    return PyObject_Call(type, args.get(), facts_by_name.get());
}

// Only the pointers type and bson_error are stored, with no reference taken, so both must stay
// valid until raise_error has run.
void set_error_of(Error* error, PyObject* type, const char* bson_error,
                  const char* message) noexcept {
    error->kind = ErrorKind::Class;
    error->type = type;
    error->bson_error = bson_error;
    // Passing the message through "%s" keeps a percent sign in it from being read as a format.
    std::snprintf(error->message, sizeof error->message, "%s", message);
}

PyObject* module_attribute(const char* module, const char* name) noexcept {
    Ref m = Ref::steal(PyImport_ImportModule(module));
    return m ? PyObject_GetAttrString(m.get(), name) : nullptr;
}

[[gnu::cold]] PyObject* raise_error(Error* error) noexcept {
    // Ownership moves out of the error at once, so the held exception is released on every path
    // that does not use it, and a second call cannot use it again.
    Ref cause = Ref::steal(error->exception);
    error->exception = nullptr;
    switch (error->kind) {
    case ErrorKind::None:
        return nullptr;
    case ErrorKind::Class: {
        // A message cut short inside a name may end in part of a character: that part is
        // replaced.
        Ref type = Ref::borrow(error->type);
        if (!type && error->bson_error != nullptr) {
            type = Ref::steal(_error(error->bson_error));
        }
        if (!type) {
            return nullptr;
        }
        Ref message = Ref::steal(PyUnicode_DecodeUTF8(
            error->message, static_cast<Py_ssize_t>(std::strlen(error->message)), "replace"));
        if (message) {
            PyErr_SetObject(type.get(), message.get());
        }
        return nullptr;
    }
    case ErrorKind::Python:
        if (cause) {
            PyErr_SetRaisedException(cause.release());
            return nullptr;
        }
        // Without a held exception this kind ends as an InvalidBSON with the recorded message.
        break;
    case ErrorKind::Memory:
        PyErr_SetString(PyExc_MemoryError, error->message);
        return nullptr;
    case ErrorKind::Overflow:
        PyErr_SetString(PyExc_OverflowError, error->message);
        return nullptr;
    case ErrorKind::Closed:
        PyErr_SetString(PyExc_ValueError, error->message);
        return nullptr;
    case ErrorKind::OS: {
        // A tuple value becomes the constructor's arguments, so OSError receives errno and message
        // separately and can choose a subclass such as FileNotFoundError.
        Ref value = Ref::steal(Py_BuildValue("(is)", error->errno_value, error->message));
        if (value) {
            PyErr_SetObject(PyExc_OSError, value.get());
        }
        return nullptr;
    }
    default:
        break;
    }
    Ref type = Ref::steal(error->kind == ErrorKind::SchemaMismatch
                              ? module_attribute("bson.arrow._read", "SchemaMismatch")
                              : module_attribute("bson.errors", "InvalidBSON"));
    if (!type) {
        return nullptr;
    }
    Ref exception;
    if (error->kind == ErrorKind::SchemaMismatch) {
        exception = Ref::steal(mismatch_exception(type.get(), *error));
    } else {
        Ref message = Ref::steal(PyUnicode_FromString(error->message));
        exception = Ref::steal(message ? PyObject_CallOneArg(type.get(), message.get()) : nullptr);
    }
    if (!exception) {
        return nullptr;
    }
    if (cause) {
        // PyException_SetCause takes over the reference, as PyErr_SetRaisedException does below,
        // hence release() in both calls.
        PyException_SetCause(exception.get(), cause.release());
    }
    PyErr_SetRaisedException(exception.release());
    return nullptr;
}

} // namespace quern::arrow
