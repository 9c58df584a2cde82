// BSON to Python objects.
#pragma once

#include <Python.h>

namespace quern {

// Module methods.
PyObject* _quern_bson_to_dict(PyObject* self, PyObject* args) noexcept;
PyObject* _quern_decode_all(PyObject* self, PyObject* args) noexcept;
PyObject* _quern_element_to_dict(PyObject* self, PyObject* args) noexcept;

// The list that keeps decoded field names from one call to the next (module state), or null
// with an exception set.
PyObject* new_name_cache() noexcept;

// Borrows a contiguous view of `exporter`; 1, or 0 with an exception set (view released).
int _get_buffer(PyObject* exporter, Py_buffer* view) noexcept;

// A view filled by _get_buffer and released when the holder goes out of scope, so the exporter
// stays exported, and its bytes in place, for exactly the length of the call.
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
        held_ = _get_buffer(exporter, &view_) != 0;
        return held_;
    }
    [[nodiscard]] const unsigned char* data() const noexcept {
        return static_cast<const unsigned char*>(view_.buf);
    }
    [[nodiscard]] Py_ssize_t size() const noexcept { return view_.len; }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

} // namespace quern
