// The nesting guard's stack check: the bounds of the thread's stack, found once per thread.
#include "recursion.h"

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

// The stack of the calling thread: [low, high), and the lowest stack pointer at which the guard
// still lets a walk go deeper. All zero when the bounds could not be found.
struct StackBounds {
    uintptr_t low = 0;
    uintptr_t high = 0;
    uintptr_t limit = 0;
};

StackBounds find_stack_bounds() noexcept {
    StackBounds bounds;
#if defined(__linux__)
    // For the main thread the C library reports the stack that its resource limit lets it grow
    // to; for other threads, the block they were given (without the guard page).
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return bounds;
    }
    void* address = nullptr;
    size_t size = 0;
    const bool found = pthread_attr_getstack(&attr, &address, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!found || size == 0) {
        return bounds;
    }
    bounds.low = reinterpret_cast<uintptr_t>(address);
    bounds.high = bounds.low + size;
    // A stack smaller than twice the margin keeps half of itself free instead: refusing every
    // nesting on such a thread would make it unusable, not safe.
    bounds.limit = bounds.low + std::min<uintptr_t>(kStackMargin, size / 2);
#endif
    return bounds;
}

const StackBounds& thread_stack_bounds() noexcept {
    thread_local const StackBounds bounds = find_stack_bounds();
    return bounds;
}

} // namespace

bool RecursionGuard::check_stack(const char* where) const noexcept {
    const StackBounds& bounds = thread_stack_bounds();
    if (bounds.high == 0) {
        limit_ = 0; // unknown bounds: the counter alone guards this call
        return true;
    }
    const uintptr_t sp = stack_pointer();
    if (sp - bounds.low >= bounds.high - bounds.low) {
        // Not on the thread's own stack (a coroutine library's, say): the counter alone guards,
        // and the next entry looks again.
        return true;
    }
    limit_ = bounds.limit;
    if (sp >= limit_) {
        return true;
    }
    // The words Py_EnterRecursiveCall uses when the counter runs out.
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return false;
}

} // namespace quern
