// Conversion of the caller's codec-options tuple and type registry into plain records.
#pragma once

#include <Python.h>

#include "pyref.h"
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

// Fills `registry` from its three attributes once fetched; 1, or 0 with an exception set.
int fill_type_registry(PyObject* registry_obj, type_registry_t* registry, Ref encoder_map,
                       Ref decoder_map, Ref fallback_encoder) noexcept;

// Releases the record's references; a second call does nothing.
void destroy_codec_options(codec_options_t* options) noexcept;

// The object's `_type_marker` when it is an exact int, 0 when there is none, -1 with an
// exception set when reading it failed.
long _type_marker(PyObject* object, PyObject* _type_marker_str) noexcept;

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
        converted_ = convert_codec_options(self, options_obj, &options_) != 0;
        return converted_;
    }
    [[nodiscard]] const codec_options_t* get() const noexcept { return &options_; }

  private:
    codec_options_t options_{};
    bool converted_ = false;
};

} // namespace quern
