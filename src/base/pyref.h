// Owning and borrowed handles for Python references.
//
// `Ref` owns exactly one reference and releases it in its destructor, so every path out of a
// function gives back what the function took. It is the size of a pointer and every member is
// inline, so it costs nothing over hand-written Py_DECREF calls.
#pragma once

#include <Python.h>

#include <utility>

namespace quern {

class Ref {
  public:
    constexpr Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    // Take over a new reference (which may be null after a failed call).
    [[nodiscard]] static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Add a reference to a borrowed object.
    [[nodiscard]] static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    [[nodiscard]] PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Hand the reference to the caller; the holder is left empty.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }

    // Replace the held reference with a new one (stolen); the old one is released after the
    // field is updated, so a destructor that re-enters never sees a dangling pointer.
    void reset(PyObject* p = nullptr) noexcept {
        PyObject* old = std::exchange(ptr_, p);
        Py_XDECREF(old);
    }

  private:
    explicit constexpr Ref(PyObject* p) noexcept : ptr_(p) {}
    PyObject* ptr_ = nullptr;
};

static_assert(sizeof(Ref) == sizeof(PyObject*));

// Set `*field` to null, then release what it held: the order that keeps re-entrant
// destructors from seeing a freed object.
inline void clear_field(PyObject** field) noexcept {
    Py_CLEAR(*field);
}

} // namespace quern
