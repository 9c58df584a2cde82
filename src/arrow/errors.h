// The one error of the Arrow code, in both directions. A walk that runs without the interpreter
// lock records what went wrong in an Error (set_error, or set_error_of for an exception class);
// raise_error turns it into the Python exception once the lock is held again.
#pragma once

#include <Python.h>

#include "cpython/compat.h"

#include <cstddef>
#include <cstdint>

namespace quern::arrow {

enum class ErrorKind : uint8_t {
    None,           // nothing recorded: an exception is already set, or nothing failed
    InvalidBSON,    // bson.errors.InvalidBSON
    SchemaMismatch, // bson.arrow.SchemaMismatch, with the facts below as its attributes
    Memory,         // MemoryError
    Overflow,       // OverflowError
    OS,             // OSError of errno_value
    Python,         // the exception held in `exception`
    Closed,         // ValueError: the stream was closed or re-entered
    Class,          // an exception class: `type` (borrowed), or the class of bson.errors named
                    // by `bson_error`
};

// A field's dotted path as messages give it: cut, on a character boundary, to this many bytes
// with its terminator.
inline constexpr size_t kPathMax = 512;

// The facts of an ErrorKind::SchemaMismatch, which the exception carries as attributes.
struct MismatchFacts {
    char path[kPathMax];
    char column_type[128]; // empty: a field that the schema lacks
    const char* bson_type; // static
    int64_t document_index;
    int64_t offset; // of the document in the input
};

struct Error {
    ErrorKind kind = ErrorKind::None;
    int errno_value = 0;              // ErrorKind::OS
    PyObject* exception = nullptr;    // ErrorKind::Python: owned, released under the lock
    PyObject* type = nullptr;         // ErrorKind::Class: borrowed, or null for bson_error
    const char* bson_error = nullptr; // ErrorKind::Class: a name in bson.errors
    char message[1024] = {};
    MismatchFacts mismatch{};
};

// Sets the message, cut on a character boundary if it is too long.
void set_error(Error* error, ErrorKind kind, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// An ErrorKind::Class error of the exception class `type`, or (when it is null) of the class of
// bson.errors named `bson_error`, with `message` as it is.
void set_error_of(Error* error, PyObject* type, const char* bson_error,
                  const char* message) noexcept;

// The SchemaMismatch exception of `type` with the error's message and facts; null with an
// exception set when it cannot be made. Under the interpreter lock.
PyObject* mismatch_exception(PyObject* type, const Error& error) noexcept;

// Sets the Python exception of the error, whose held exception it takes over; always null, for
// a caller's return. Under the interpreter lock. ErrorKind::None sets nothing.
PyObject* raise_error(Error* error) noexcept;

// The attribute `name` of the module `module`, imported; null with an exception set.
PyObject* module_attribute(const char* module, const char* name) noexcept;

} // namespace quern::arrow
