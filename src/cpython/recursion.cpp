// The nesting guard's stack check: the bounds of the thread's stack, found once per thread.
#include "cpython/recursion.h"

#include <algorithm>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace quern {
namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUERN_ADDRESS_SANITIZER 1
#endif
#endif

// The room the guard keeps free at the far end of the stack. Sanitizer builds have frames
// several times larger, so they keep more; the code is the same in every build.
#if defined(__SANITIZE_ADDRESS__) || defined(QUERN_ADDRESS_SANITIZER)
constexpr uintptr_t kStackMargin = uintptr_t{256} << 10;
#else
constexpr uintptr_t kStackMargin = uintptr_t{64} << 10;
#endif

// The stack of a thread: `size` bytes from `low` up, and the lowest stack pointer at which the
// guard still lets a walk go deeper; `size` is 0 when the bounds could not be found.
struct StackBounds {
    bool found = false;
    uintptr_t low = 0;
    uintptr_t size = 0;
    uintptr_t limit = 0;
};

// Constant-initialised, so that reading it is one thread-local access with no guard.
thread_local StackBounds thread_stack;

// The bounds of the calling thread's stack, found and kept.
[[gnu::noinline, gnu::cold]] StackBounds find_stack_bounds() noexcept {
    StackBounds& bounds = thread_stack;
    bounds.found = true;
#if defined(__linux__)
    // For the main thread the C library reports the stack that its resource limit lets it grow
    // to; for other threads, the block they were given (without the guard page).
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return bounds;
    }
    void* address = nullptr;
    size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &address, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!known) {
        return bounds;
    }
    bounds.low = reinterpret_cast<uintptr_t>(address);
    bounds.size = size;
    // A stack smaller than twice the margin keeps half of itself free instead: refusing every
    // nesting on such a thread would make it unusable, not safe.
    bounds.limit = bounds.low + std::min<uintptr_t>(kStackMargin, size / 2);
#endif
    return bounds;
}

} // namespace

uintptr_t RecursionGuard::thread_stack_limit() noexcept {
    const StackBounds& bounds = thread_stack;
    if (bounds.found) [[likely]] {
        return bounds.limit;
    }
    return find_stack_bounds().limit;
}

bool RecursionGuard::enter_slowly(const char* where) noexcept {
    const StackBounds& bounds = thread_stack;
    const uintptr_t sp = stack_pointer();
    // Off the thread's own stack (a coroutine library's, say) the counter alone guards.
    if (sp - bounds.low < bounds.size && sp < bounds.limit) {
        // The words Py_EnterRecursiveCall uses when the counter runs out.
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        return false;
    }
    return Py_EnterRecursiveCall(where) == 0;
}

} // namespace quern
