// Conversion of the caller's codec-options tuple and type registry into plain records.
#pragma once

#include <Python.h>

#include <climits>

#include "base/pyref.h"
#include "cpython/compat.h"
#include "quern_api.h"

extern "C" {
// Fills `registry` from the registry object's three attributes; 1, or 0 with an exception set.
QUERN_EXPORT int quern_convert_type_registry(PyObject* registry_obj, type_registry_t* registry,
                                             PyObject* _encoder_map_str, PyObject* _decoder_map_str,
                                             PyObject* _fallback_encoder_str);
}

namespace quern {

// 1 on success (the record then owns seven references), 0 with an exception set (it owns none).
int convert_codec_options(PyObject* self, PyObject* options_obj, codec_options_t* options) noexcept;

// convert_codec_options for the module's own calls, which keeps the conversion of the options
// it was last given (and references to them) to make the next one with the same options cheap.
int convert_codec_options_for_call(PyObject* self, PyObject* options_obj,
                                   codec_options_t* options) noexcept;

// Fills `registry` from its three attributes once fetched; 1, or 0 with an exception set.
int fill_type_registry(PyObject* registry_obj, type_registry_t* registry, Ref encoder_map,
                       Ref decoder_map, Ref fallback_encoder) noexcept;

// Releases the record's references; a second call does nothing.
void destroy_codec_options(codec_options_t* options) noexcept;

// The object's `_type_marker` when it is an exact int, 0 when there is none, -1 with an
// exception set when reading it failed.
long _type_marker(PyObject* object, PyObject* _type_marker_str) noexcept;

// An int (bool and int subclasses included) of 0 to 255, read in place as the tuple parser's
// "b" reads it; false for anything the parser would have to examine further (it then reports
// the error).
[[nodiscard]] inline bool small_byte(PyObject* item, unsigned char* out) noexcept {
    if (!PyLong_Check(item)) {
        return false;
    }
    const auto* number = reinterpret_cast<const PyLongObject*>(item);
    if (!PyUnstable_Long_IsCompact(number)) {
        return false;
    }
    const Py_ssize_t value = PyUnstable_Long_CompactValue(number);
    if (value < 0 || value > UCHAR_MAX) {
        return false;
    }
    *out = static_cast<unsigned char>(value);
    return true;
}

// Converts the options for one call and releases them when the call ends.
class CodecOptions {
  public:
    CodecOptions() noexcept = default;
    CodecOptions(const CodecOptions&) = delete;
    CodecOptions& operator=(const CodecOptions&) = delete;
    ~CodecOptions() {
        if (converted_) {
            destroy_codec_options(&options_);
        }
    }
    [[nodiscard]] bool convert(PyObject* self, PyObject* options_obj) noexcept {
        converted_ = convert_codec_options_for_call(self, options_obj, &options_) != 0;
        return converted_;
    }
    [[nodiscard]] const codec_options_t* get() const noexcept { return &options_; }

  private:
    // Not zeroed first: a conversion that succeeds fills every field, and one that fails leaves
    // nothing to read or release. (The zeroing, a microcoded string store, cost about 3% of a
    // small document's encoding.)
    codec_options_t options_;
    bool converted_ = false;
};

} // namespace quern
