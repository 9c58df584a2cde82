// The nesting guard of both directions. It reads and writes the interpreter's nesting counter in
// place (thread_state.h), so it lives beside it.
//
// The interpreter's recursion counter alone does not keep a walk on its stack: its budget
// (about 10,000 native levels) is more than a thread made with a small stack can hold, so a
// deep enough input would overflow such a stack before the counter ran out. The guard therefore
// also refuses, with the interpreter's own RecursionError text, once the stack pointer comes
// within a margin of the far end of the thread's stack. The margin covers the deepest frames
// between two guard checks: the walk's own, and a callback into Python (a custom or fallback
// encoder, a custom decoder, a mapping's iteration, a document class) that runs at the deepest
// level before any further nesting meets the guard again.
#pragma once

#include <Python.h>

#include "cpython/thread_state.h"

#include <cstdint>

namespace quern {

// The current stack pointer, or the current frame's address where it cannot be read directly.
[[gnu::always_inline]] inline uintptr_t stack_pointer() noexcept {
    uintptr_t sp;
#if defined(__x86_64__)
    __asm__("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
    __asm__("mov %0, sp" : "=r"(sp));
#else
    sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
    return sp;
}

// The guard of one call on one thread. Entering while the stack is above its limit costs a
// compare; the limit is read when the guard is made, from the thread's stack bounds, which are
// found once per thread.
class RecursionGuard {
  public:
    static RecursionGuard current() noexcept {
        return RecursionGuard(PyThreadState_Get(), thread_stack_limit());
    }

    // Py_EnterRecursiveCall with a stack check first, the common case inline: above the limit
    // with budget left, entering only takes one from the counter. The RecursionError's text is
    // the interpreter's, followed by `where`.
    [[nodiscard, gnu::always_inline]] inline bool enter(const char* where) const noexcept {
        if (stack_pointer() >= limit_ && cpython::take_level(tstate_)) [[likely]] {
            return true;
        }
        // As small a call as Py_EnterRecursiveCall's, so that the hot loops around the guard
        // are compiled as they would be without the stack check.
        return enter_slowly(where);
    }

    // Entering for a value that cannot nest: the counter alone. What such a value runs (a
    // utcoffset, say) stays within the margin, as any callback at the deepest level does, and
    // any nesting it starts meets the stack check again.
    [[nodiscard, gnu::always_inline]] inline bool enter_leaf(const char* where) const noexcept {
        if (cpython::take_level(tstate_)) {
            return true;
        }
        return Py_EnterRecursiveCall(where) == 0;
    }

    [[gnu::always_inline]] inline void leave() const noexcept { cpython::give_back_level(tstate_); }

    // Whether the counter has budget left. A value that neither nests nor runs code is written
    // without entering while it has: entering and leaving would change nothing, and such a
    // value takes no stack that the margin does not already cover.
    [[nodiscard, gnu::always_inline]] inline bool has_budget() const noexcept {
        return cpython::has_level(tstate_);
    }

  private:
    RecursionGuard(PyThreadState* tstate, uintptr_t limit) noexcept
        : tstate_(tstate), limit_(limit) {}

    // enter() below the limit or with the budget spent: refuses with RecursionError when the
    // stack is within the margin of its end, else enters as Py_EnterRecursiveCall does.
    [[nodiscard, gnu::cold]] static bool enter_slowly(const char* where) noexcept;

    // The lowest stack pointer at which this thread's walks may go deeper; 0 when its stack's
    // bounds are not known (the counter alone guards then).
    static uintptr_t thread_stack_limit() noexcept;

    PyThreadState* tstate_;
    uintptr_t limit_;
};

} // namespace quern
