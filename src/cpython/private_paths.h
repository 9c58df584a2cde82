// The switch of the interpreter's private layouts. Every read or write of a layout that the
// interpreter keeps to itself sits in this folder behind kPrivatePaths; a build with
// QUERN_PRIVATE_PATHS=0 (CMake's QUERN_PRIVATE_PATHS=OFF) takes the public API everywhere
// instead, so that the suite can show that both give the same results.
#pragma once

#include <Python.h>

#ifndef QUERN_PRIVATE_PATHS
#define QUERN_PRIVATE_PATHS 1
#endif

#if QUERN_PRIVATE_PATHS &&                                                                         \
    (PY_VERSION_HEX < 0x030D0000 || PY_VERSION_HEX >= 0x030E0000 || defined(Py_GIL_DISABLED))
#error "the layouts mirrored here are those of CPython 3.13 with the interpreter lock"
#endif

namespace quern::cpython {

inline constexpr bool kPrivatePaths = QUERN_PRIVATE_PATHS != 0;

} // namespace quern::cpython
