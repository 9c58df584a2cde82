// Codec options and type registry conversion, and the type-marker reader.
#include "codec_options.h"

#include "bson_layout.h"
#include "module_state.h"
#include "pyref.h"

namespace quern {

// Turns the caller's options tuple into a record that owns what it points to.
// convert_codec_options unpacks the tuple, asks _type_marker about the document class, and has
// quern_convert_type_registry fill the nested registry. Steps that can fail come before the record
// takes its own references, so a 0 leaves nothing to release. After a 1, destroy_codec_options
// must run to give the references back.
long _type_marker(PyObject* object, PyObject* _type_marker_str) noexcept {
    // A lookup that raises counts as "no attribute", as the has-attribute test does.
    PyObject* marker = nullptr;
    const int found = PyObject_GetOptionalAttr(object, _type_marker_str, &marker);
    if (found <= 0) {
        PyErr_Clear();
        return 0;
    }
    Ref holder = Ref::steal(marker);
    // The exact check turns away bool and other int subclasses: a marker of True reads as 0.
    if (!PyLong_CheckExact(marker)) {
        return 0;
    }
    const long value = PyLong_AsLong(marker);
    // -1 alone is ambiguous: 2**70 overflows and gives -1 with an exception set, while a marker
    // that really is -1 sets none and ends as 0.
    if (value == -1 && PyErr_Occurred()) {
        return -1;
    }
    // Markers are small positive numbers; a negative one is simply unknown, and must not be
    // mistaken for a failure by callers that test for a negative result.
    return value < 0 ? 0 : value;
}

int convert_codec_options(PyObject* self, PyObject* options_obj,
                          codec_options_t* options) noexcept {
    module_state* state = get_state(self);
    if (state == nullptr) {
        return 0;
    }
    options->unicode_decode_error_handler = nullptr;

    PyObject* document_class = nullptr;
    PyObject* tzinfo = nullptr;
    PyObject* registry = nullptr;
    const char* handler = nullptr;
    // The objects come back borrowed from the tuple, and `z` leaves handler null when the item is
    // None.
    if (!PyArg_ParseTuple(options_obj, "ObbzOOb", &document_class, &options->tz_aware,
                          &options->uuid_rep, &handler, &tzinfo, &registry,
                          &options->datetime_conversion)) {
        return 0;
    }
    options->unicode_decode_error_handler = handler;

    const long type_marker = _type_marker(document_class, state->_type_marker_str);
    if (type_marker < 0) {
        return 0;
    }
    // Last step that can fail: it leaves four references in the registry, which no later return
    // has to undo.
    if (!quern_convert_type_registry(registry, &options->type_registry, state->_encoder_map_str,
                                     state->_decoder_map_str, state->_fallback_encoder_str)) {
        return 0;
    }
    options->options_obj = options_obj;
    options->is_raw_bson = type_marker == layout::kMarkerRawDocument;
    // This reference also keeps the handler text valid, since it points into a str held by the
    // tuple.
    Py_INCREF(options_obj);
    options->document_class = Py_NewRef(document_class);
    options->tzinfo = Py_NewRef(tzinfo);
    return 1;
}

void destroy_codec_options(codec_options_t* options) noexcept {
    // Py_CLEAR nulls each field before dropping its reference, so code run by a destructor never
    // finds a stale pointer here.
    Py_CLEAR(options->document_class);
    Py_CLEAR(options->tzinfo);
    Py_CLEAR(options->options_obj);
    Py_CLEAR(options->type_registry.registry_obj);
    Py_CLEAR(options->type_registry.encoder_map);
    Py_CLEAR(options->type_registry.decoder_map);
    Py_CLEAR(options->type_registry.fallback_encoder);
}

} // namespace quern

extern "C" QUERN_EXPORT int quern_convert_type_registry(PyObject* registry_obj,
                                                        type_registry_t* registry,
                                                        PyObject* _encoder_map_str,
                                                        PyObject* _decoder_map_str,
                                                        PyObject* _fallback_encoder_str) {
    using quern::Ref;
    // Nulled first, so that an early return leaves no stale pointers; the three flags are set only
    // on success.
    registry->encoder_map = nullptr;
    registry->decoder_map = nullptr;
    registry->fallback_encoder = nullptr;
    registry->registry_obj = nullptr;

    Ref encoder_map = Ref::steal(PyObject_GetAttr(registry_obj, _encoder_map_str));
    if (!encoder_map) {
        return 0;
    }
    Ref decoder_map = Ref::steal(PyObject_GetAttr(registry_obj, _decoder_map_str));
    if (!decoder_map) {
        return 0;
    }
    // The attribute must exist even when unused: None stands for no fallback.
    Ref fallback_encoder = Ref::steal(PyObject_GetAttr(registry_obj, _fallback_encoder_str));
    if (!fallback_encoder) {
        return 0;
    }
    // The maps are read as dicts; anything else would be read out of bounds.
    if (!PyDict_Check(encoder_map.get()) || !PyDict_Check(decoder_map.get())) {
        PyErr_SetString(PyExc_TypeError,
                        "type registry _encoder_map and _decoder_map must be dicts");
        return 0;
    }
    registry->is_encoder_empty = PyDict_GET_SIZE(encoder_map.get()) == 0;
    registry->is_decoder_empty = PyDict_GET_SIZE(decoder_map.get()) == 0;
    registry->has_fallback_encoder = fallback_encoder.get() != Py_None;
    // Ownership moves out of the holders only once nothing can fail, and after the sizes were read
    // through them.
    registry->encoder_map = encoder_map.release();
    registry->decoder_map = decoder_map.release();
    registry->fallback_encoder = fallback_encoder.release();
    registry->registry_obj = Py_NewRef(registry_obj);
    return 1;
}
