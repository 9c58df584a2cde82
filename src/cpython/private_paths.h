// The switch of the interpreter's private layouts. Every read or write of a layout that the
// interpreter keeps to itself sits in this folder behind kPrivatePaths; a build with
// QUERN_PRIVATE_PATHS=0 (CMake's QUERN_PRIVATE_PATHS=OFF) takes the public API everywhere
// instead, so that the suite can show that both give the same results.
//
// The layouts mirrored here are those of CPython 3.13, and they are trusted only where the build
// holds them against that interpreter's own internal headers (cpython/layout_checks.cpp): on any
// other version, or where those headers are not installed, the build takes the public path by
// itself. QUERN_PRIVATE reports what the build took.
#pragma once

#include <Python.h>

#include "cpython/compat.h"

#ifndef QUERN_PRIVATE_PATHS
#define QUERN_PRIVATE_PATHS 1
#endif

#if QUERN_PRIVATE_PATHS && PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 &&          \
    __has_include(<internal/pycore_dict.h>) && __has_include(<internal/pycore_long.h>)
#define QUERN_PRIVATE 1
#else
#define QUERN_PRIVATE 0
#endif

namespace quern::cpython {

inline constexpr bool kPrivatePaths = QUERN_PRIVATE != 0;

} // namespace quern::cpython
