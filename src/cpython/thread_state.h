// The interpreter's count of the native nesting levels a thread has left, taken and given back
// in place as Py_EnterRecursiveCall and Py_LeaveRecursiveCall take and give them, without a
// call. With the private paths off nothing is taken here, and the guard calls those functions.
#pragma once

#include <Python.h>

#include "cpython/private_paths.h"

namespace quern::cpython {

// Takes one level when the thread has one left; false (nothing taken) otherwise.
[[nodiscard, gnu::always_inline]] inline bool take_level(PyThreadState* tstate) noexcept {
#if QUERN_PRIVATE
    if (tstate->c_recursion_remaining > 0) {
        --tstate->c_recursion_remaining;
        return true;
    }
#else
    (void)tstate;
#endif
    return false;
}

// Gives back a level taken by take_level or by Py_EnterRecursiveCall.
[[gnu::always_inline]] inline void give_back_level(PyThreadState* tstate) noexcept {
#if QUERN_PRIVATE
    ++tstate->c_recursion_remaining;
#else
    (void)tstate;
    Py_LeaveRecursiveCall();
#endif
}

// Whether the thread has a level left (always false with the private paths off: every value
// then enters).
[[nodiscard, gnu::always_inline]] inline bool has_level(PyThreadState* tstate) noexcept {
#if QUERN_PRIVATE
    return tstate->c_recursion_remaining > 0;
#else
    (void)tstate;
    return false;
#endif
}

} // namespace quern::cpython
