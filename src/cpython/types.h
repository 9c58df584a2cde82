// What the options' registry lookup reads of a class: the interpreter's own lookup along its
// bases, which runs no code, and the version tag that changes whenever the class or a base is
// modified. With the private paths off, every class may define every name: the caller then
// takes the attribute path.
#pragma once

#include <Python.h>

#include "cpython/private_paths.h"

namespace quern::cpython {

// Whether `name` may be found on the class or one of its bases.
inline bool class_may_define(PyTypeObject* type, PyObject* name) noexcept {
#if QUERN_PRIVATE
    return _PyType_Lookup(type, name) != nullptr;
#else
    (void)type;
    (void)name;
    return true;
#endif
}

// The class's version tag; 0 when it has none (or with the private paths off).
inline unsigned int version_tag(PyTypeObject* type) noexcept {
#if QUERN_PRIVATE
    return type->tp_version_tag;
#else
    (void)type;
    return 0;
#endif
}

} // namespace quern::cpython
