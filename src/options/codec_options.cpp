// Codec options and type registry conversion, and the type-marker reader.
#include "options/codec_options.h"

#include "base/bson_layout.h"
#include "cpython/dict_storage.h"
#include "cpython/types.h"
#include "state/module_state.h"
#include "base/pyref.h"
#include "cpython/compat.h"

#include <climits>
#include <cstring>

namespace quern {
namespace {

// The tuple parser costs about as much as decoding a small document, so the usual shape of
// the options (a tuple of seven well-formed items) is unpacked directly, with exactly the
// parser's results. Anything else returns false with no exception set, and the caller lets
// the parser produce its own error.
bool unpack_options_tuple(PyObject* options_obj, PyObject** document_class, unsigned char* tz_aware,
                          unsigned char* uuid_rep, const char** handler, PyObject** tzinfo,
                          PyObject** registry, unsigned char* datetime_conversion) noexcept {
    if (!PyTuple_Check(options_obj) || PyTuple_GET_SIZE(options_obj) != 7) {
        return false;
    }
    PyObject* const* items = &PyTuple_GET_ITEM(options_obj, 0);
    if (!small_byte(items[1], tz_aware) || !small_byte(items[2], uuid_rep) ||
        !small_byte(items[6], datetime_conversion)) {
        return false;
    }
    if (items[3] == Py_None) {
        *handler = nullptr;
    } else if (PyUnicode_Check(items[3])) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(items[3], &size);
        if (text == nullptr || std::strlen(text) != static_cast<size_t>(size)) {
            PyErr_Clear();
            return false;
        }
        *handler = text;
    } else {
        return false;
    }
    *document_class = items[0];
    *tzinfo = items[4];
    *registry = items[5];
    return true;
}

} // namespace

// The registry record from the three attributes once they are fetched; 1, or 0 with an
// exception set.
int fill_type_registry(PyObject* registry_obj, type_registry_t* registry, Ref encoder_map,
                       Ref decoder_map, Ref fallback_encoder) noexcept {
    // The maps are read as dicts; anything else would be read out of bounds.
    if (!PyDict_Check(encoder_map.get()) || !PyDict_Check(decoder_map.get())) {
        PyErr_SetString(PyExc_TypeError,
                        "type registry _encoder_map and _decoder_map must be dicts");
        return 0;
    }
    registry->is_encoder_empty = PyDict_GET_SIZE(encoder_map.get()) == 0;
    registry->is_decoder_empty = PyDict_GET_SIZE(decoder_map.get()) == 0;
    registry->has_fallback_encoder = fallback_encoder.get() != Py_None;
    registry->encoder_map = encoder_map.release();
    registry->decoder_map = decoder_map.release();
    registry->fallback_encoder = fallback_encoder.release();
    registry->registry_obj = Py_NewRef(registry_obj);
    return 1;
}

namespace {

// One walk over a small instance dict costs half of three lookups. When every key is an exact
// str, equality runs no code and the key identical to an interned name is the only key equal
// to it, so the walk finds what the lookups would. false: some name was not found that way
// (or the dict is large or has other keys), and the caller does the lookups. A split dict (an
// instance dict sharing its class's keys) only ever holds exact str keys, so its walk can stop
// once the three are found.
bool find_names_by_walk(PyObject* dict, PyObject* const (&names)[3], Ref (&values)[3]) noexcept {
    constexpr Py_ssize_t kMaxWalked = 8;
    if (PyDict_GET_SIZE(dict) > kMaxWalked) {
        return false;
    }
    const bool is_split = dict_storage::is_split(dict);
    PyObject* found[3] = {nullptr, nullptr, nullptr};
    int missing = 3;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!is_split && !PyUnicode_CheckExact(key)) {
            return false;
        }
        for (int i = 0; i < 3; ++i) {
            if (key == names[i]) {
                found[i] = value;
                --missing;
            }
        }
        if (is_split && missing == 0) {
            break;
        }
    }
    if (found[0] == nullptr || found[1] == nullptr || found[2] == nullptr) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        values[i] = Ref::borrow(found[i]);
    }
    return true;
}

// Registries of one class share their attribute dict's keys (a split table) and so the index
// of each attribute: the indices found last are tried first, each by checking that the name
// itself sits there with a value, which is all that the walk would find.
bool find_names_by_hint(PyObject* dict, PyObject* const (&names)[3], Ref (&values)[3],
                        Py_ssize_t (&hint)[3]) noexcept {
    PyObject* found[3] = {nullptr, nullptr, nullptr};
    if (!dict_storage::find_split_names(dict, names, found, hint)) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        values[i] = Ref::borrow(found[i]);
    }
    return true;
}

// The three attribute reads of the registry cost more than encoding a small document. For a
// registry whose class uses the generic attribute lookup and defines none of the three names
// (nor does any base), that lookup finds each one in the instance's __dict__ and nowhere else,
// so they are read from there directly. The class check is kept per module for the class and
// its version tag, which the interpreter changes whenever the class or a base is modified.
// -1: not such a registry, the caller takes the attribute path; 0 failed; 1 filled.
int convert_plain_registry(module_state* state, PyObject* registry_obj,
                           type_registry_t* registry) noexcept {
    PyTypeObject* type = Py_TYPE(registry_obj);
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        return -1;
    }
    PyObject* const names[] = {state->_encoder_map_str, state->_decoder_map_str,
                               state->_fallback_encoder_str};
    if (reinterpret_cast<PyObject*>(type) != state->plain_registry_type ||
        cpython::version_tag(type) == 0 ||
        cpython::version_tag(type) != state->plain_registry_version) {
        for (PyObject* name : names) {
            if (cpython::class_may_define(type, name)) {
                return -1;
            }
        }
        if (cpython::version_tag(type) != 0) {
            Py_XSETREF(state->plain_registry_type, Py_NewRef(reinterpret_cast<PyObject*>(type)));
            state->plain_registry_version = cpython::version_tag(type);
        }
    }
    const Ref dict = Ref::steal(PyObject_GenericGetDict(registry_obj, nullptr));
    if (!dict || !PyDict_Check(dict.get())) {
        if (!dict && !clear_if_exception()) {
            return 0;
        }
        return -1;
    }
    Ref values[3];
    if (find_names_by_hint(dict.get(), names, values, state->registry_hint) ||
        find_names_by_walk(dict.get(), names, values)) {
        return fill_type_registry(registry_obj, registry, std::move(values[0]),
                                  std::move(values[1]), std::move(values[2]));
    }
    for (int i = 0; i < 3; ++i) {
        PyObject* value = nullptr;
        const int found = PyDict_GetItemRef(dict.get(), names[i], &value);
        if (found < 0) {
            return 0; // the generic lookup would have failed the same way
        }
        if (found == 0) {
            return -1; // the attribute path raises its own AttributeError
        }
        values[i] = Ref::steal(value);
    }
    return fill_type_registry(registry_obj, registry, std::move(values[0]), std::move(values[1]),
                              std::move(values[2]));
}

} // namespace

long _type_marker(PyObject* object, PyObject* _type_marker_str) noexcept {
    // A lookup that raises counts as "no attribute", as the has-attribute test does.
    PyObject* marker = nullptr;
    const int found = PyObject_GetOptionalAttr(object, _type_marker_str, &marker);
    if (found <= 0) {
        return found < 0 && !clear_if_exception() ? -1 : 0;
    }
    Ref holder = Ref::steal(marker);
    if (!PyLong_CheckExact(marker)) {
        return 0;
    }
    const long value = PyLong_AsLong(marker);
    if (value == -1 && PyErr_Occurred()) {
        return -1;
    }
    // Markers are small positive numbers; a negative one is simply unknown, and must not be
    // mistaken for a failure by callers that test for a negative result.
    return value < 0 ? 0 : value;
}

namespace {

// Keeps the conversion just made from `options_obj` for the next call.
void keep_options(module_state* state, PyObject* options_obj,
                  const codec_options_t* options) noexcept {
    // What is replaced is released last: its release can run code, which must find the
    // state whole.
    const Ref old = Ref::steal(state->options_cache_obj);
    state->options_cache_obj = Py_NewRef(options_obj);
    state->options_cache.handler = options->unicode_decode_error_handler;
    state->options_cache.tz_aware = options->tz_aware;
    state->options_cache.uuid_rep = options->uuid_rep;
    state->options_cache.datetime_conversion = options->datetime_conversion;
}

// What the module's own calls convert of the options tuple itself is kept for the next call
// with the same tuple: its items are immutable, so that call skips their reading and the
// document class's marker lookup, and reads only the registry's attributes afresh. Only the
// dict document class is kept, whose marker lookup (before the registry is read) runs no code.
int convert_options(module_state* state, PyObject* options_obj, codec_options_t* options,
                    bool keep) noexcept {
    PyObject* document_class = nullptr;
    PyObject* tzinfo = nullptr;
    PyObject* registry = nullptr;
    long type_marker = 0;
    bool unpacked = false;
    const bool kept = keep && options_obj == state->options_cache_obj;
    if (kept) {
        options->tz_aware = state->options_cache.tz_aware;
        options->uuid_rep = state->options_cache.uuid_rep;
        options->unicode_decode_error_handler = state->options_cache.handler;
        options->datetime_conversion = state->options_cache.datetime_conversion;
        document_class = reinterpret_cast<PyObject*>(&PyDict_Type);
        tzinfo = PyTuple_GET_ITEM(options_obj, 4);
        registry = PyTuple_GET_ITEM(options_obj, 5);
    } else {
        const char* handler = nullptr;
        unpacked = unpack_options_tuple(options_obj, &document_class, &options->tz_aware,
                                        &options->uuid_rep, &handler, &tzinfo, &registry,
                                        &options->datetime_conversion);
        if (!unpacked && !PyArg_ParseTuple(options_obj, "ObbzOOb", &document_class,
                                           &options->tz_aware, &options->uuid_rep, &handler,
                                           &tzinfo, &registry, &options->datetime_conversion)) {
            return 0;
        }
        options->unicode_decode_error_handler = handler;
        // dict, its bases and its metatype are built-in types, which no code can give
        // attributes: the lookup would always miss.
        type_marker = document_class == reinterpret_cast<PyObject*>(&PyDict_Type)
                          ? 0
                          : _type_marker(document_class, state->_type_marker_str);
        if (type_marker < 0) {
            return 0;
        }
    }
    const int plain = convert_plain_registry(state, registry, &options->type_registry);
    if (plain == 0) {
        return 0;
    }
    if (plain < 0 &&
        !quern_convert_type_registry(registry, &options->type_registry, state->_encoder_map_str,
                                     state->_decoder_map_str, state->_fallback_encoder_str)) {
        return 0;
    }
    options->options_obj = options_obj;
    options->is_raw_bson = type_marker == layout::kMarkerRawDocument;
    Py_INCREF(options_obj);
    options->document_class = Py_NewRef(document_class);
    options->tzinfo = Py_NewRef(tzinfo);
    if (keep && unpacked && document_class == reinterpret_cast<PyObject*>(&PyDict_Type)) {
        keep_options(state, options_obj, options);
    }
    return 1;
}

} // namespace

int convert_codec_options(PyObject* self, PyObject* options_obj,
                          codec_options_t* options) noexcept {
    module_state* state = get_state(self);
    return state != nullptr && convert_options(state, options_obj, options, false);
}

int convert_codec_options_for_call(PyObject* self, PyObject* options_obj,
                                   codec_options_t* options) noexcept {
    module_state* state = get_state(self);
    return state != nullptr && convert_options(state, options_obj, options, true);
}

void destroy_codec_options(codec_options_t* options) noexcept {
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
    Ref fallback_encoder = Ref::steal(PyObject_GetAttr(registry_obj, _fallback_encoder_str));
    if (!fallback_encoder) {
        return 0;
    }
    return quern::fill_type_registry(registry_obj, registry, std::move(encoder_map),
                                     std::move(decoder_map), std::move(fallback_encoder));
}
