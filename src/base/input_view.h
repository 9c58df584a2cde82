// The bytes of an input object (bytes, bytearray, memoryview or any contiguous buffer) for the
// length of one call: what both directions read BSON from.
#pragma once

#include <Python.h>

namespace quern {

// Borrows a contiguous view of `exporter`; 1, or 0 with an exception set (view released).
int _get_buffer(PyObject* exporter, Py_buffer* view) noexcept;

// The bytes of the caller's object for exactly the length of the call. An exact bytes object is
// read in place: it is immutable and its buffer export changes nothing about it, so skipping the
// export is unobservable. Anything else (a bytearray above all, which must not be resized while
// user code runs in the middle of a call) is exported by _get_buffer and released when the
// holder goes out of scope.
class BufferView {
  public:
    BufferView() noexcept = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }
    [[nodiscard]] bool acquire(PyObject* exporter) noexcept {
        if (PyBytes_CheckExact(exporter)) {
            data_ = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(exporter));
            size_ = PyBytes_GET_SIZE(exporter);
            return true;
        }
        held_ = _get_buffer(exporter, &view_) != 0;
        if (held_) {
            data_ = static_cast<const unsigned char*>(view_.buf);
            size_ = view_.len;
        }
        return held_;
    }
    [[nodiscard]] const unsigned char* data() const noexcept { return data_; }
    [[nodiscard]] Py_ssize_t size() const noexcept { return size_; }

  private:
    Py_buffer view_{};
    const unsigned char* data_ = nullptr;
    Py_ssize_t size_ = 0;
    bool held_ = false;
};

} // namespace quern
