// The encoder's entry points: the module's functions and the buffer-unit writers of the public
// header, each setting up one encoding (encode/output.h) and handing it to the walk.
#include "encode/encoder.h"

#include "base/buffer.h"
#include "base/pyref.h"
#include "cpython/compat.h"
#include "encode/output.h"
#include "encode/walk.h"
#include "state/calls.h"
#include "state/module_state.h"
#include "options/codec_options.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace quern {

namespace {

// Runs `write` over an encoding into a buffer of the buffer unit (the public header's writers).
template <typename Write>
int into_buffer(PyObject* self, buffer_t buffer, const codec_options_t* options,
                Write write) noexcept {
    module_state* state = get_state(self);
    if (state == nullptr) {
        return 0;
    }
    encode::Encoder e{state, buffer, options, RecursionGuard::current(), nullptr};
    return write(&e);
}

} // namespace

int write_dict(PyObject* self, buffer_t buffer, PyObject* dict, unsigned char check_keys,
               const codec_options_t* options, unsigned char top_level) noexcept {
    return into_buffer(self, buffer, options, [=](encode::Encoder* e) {
        return encode::write_mapping(e, dict, check_keys, top_level);
    });
}

int write_pair(PyObject* self, buffer_t buffer, const char* name, int name_length, PyObject* value,
               unsigned char check_keys, const codec_options_t* options,
               unsigned char allow_id) noexcept {
    return into_buffer(self, buffer, options, [=](encode::Encoder* e) {
        return encode::write_named(e, name, name_length, value, check_keys, allow_id);
    });
}

int decode_and_write_pair(PyObject* self, buffer_t buffer, PyObject* key, PyObject* value,
                          unsigned char check_keys, const codec_options_t* options,
                          unsigned char top_level) noexcept {
    return into_buffer(self, buffer, options, [=](encode::Encoder* e) {
        return encode::write_keyed(e, key, value, check_keys, !top_level);
    });
}

namespace {

// The outermost encoding in progress starts in this static area rather than in a bytes object
// of 256 bytes: most documents fit, and then the result is made once, at its exact size,
// instead of being grown by reallocation and trimmed (which cost a small document as much as
// encoding it). The area stands in for the storage of every capacity up to its size; the first
// growth past it allocates the capacity that doubling from 256 reaches, so capacities and
// failures past the area are the buffer unit's. Every interpreter of the process shares one
// interpreter lock, and the flag keeps the area to one encoding at a time: a nested or
// concurrent encoding (user code can run in the middle of one) starts in a bytes object.
constexpr int32_t kScratchSize = 1 << 20;
alignas(64) char scratch_area[kScratchSize];
bool scratch_taken = false;
// With the area, the outermost encoding also takes the nest levels of its walk (encode/walk.cpp):
// static too, so that no encoding, however nested in user code, adds them to the stack.
encode::NestLevel nest_area[encode::kNestLevels];

// The size of the last outermost document when it was large (else 0): a hint for the next one.
// Streams of documents keep their own, so that one large stream does not make every small
// document after it start in a large allocation.
constexpr int32_t kLargeDocument = 32768;
int32_t last_large_size = 0;
int32_t last_large_stream = 0;

class ScratchLease {
  public:
    ScratchLease() noexcept {
#ifndef Py_GIL_DISABLED
        held_ = !scratch_taken;
        scratch_taken = true;
#endif
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    ~ScratchLease() {
        if (held_) {
            scratch_taken = false;
        }
    }
    explicit operator bool() const noexcept { return held_; }

  private:
    bool held_ = false;
};

// Runs `write(&encoder)` over a fresh output and returns what it wrote as a bytes object.
// Output that fits the scratch area is copied out once at its size. Otherwise it is written
// straight into the storage of the bytes object that is returned, grown like the buffer unit's
// storage and trimmed at the end. That is also where output goes when the previous output of
// the same kind (`*hint`) was large: its size is the first capacity, so the output is written
// once and trimmed, instead of being written and then copied whole.
template <typename Write>
QUERN_ALWAYS_INLINE PyObject* encode_to_bytes(module_state* state, const codec_options_t* options,
                                              int32_t* hint, Write write) noexcept {
    const ScratchLease scratch;
    const int32_t last = *hint;
    BytesOut out;
    int32_t capacity = kInitialCapacity;
    if (last > 0) {
        // In 64 bits: an eighth more than a hint near 2 GiB would not fit in 32.
        capacity = static_cast<int32_t>(std::min<int64_t>(int64_t{last} + last / 8, INT32_MAX));
        out = BytesOut(capacity);
        if (!out) {
            // Only a hint: with too little memory for it, start small as usual.
            if (!clear_if_exception()) {
                return nullptr;
            }
            capacity = kInitialCapacity;
        }
    }
    const bool in_scratch = scratch && !out;
    if (!in_scratch && !out) {
        out = BytesOut(kInitialCapacity);
        if (!out) {
            return nullptr;
        }
    }
    struct buffer record =
        in_scratch ? buffer{scratch_area, kScratchSize, 0} : buffer{out.data(), capacity, 0};
    encode::Encoder e{state,
                      &record,
                      options,
                      RecursionGuard::current(),
                      out.slot(),
                      in_scratch,
                      scratch ? nest_area : nullptr,
                      scratch ? encode::kNestLevels : 0};
    if (!write(&e)) {
        return nullptr;
    }
    *hint = record.position >= kLargeDocument ? record.position : 0;
    if (e.in_scratch) {
        return PyBytes_FromStringAndSize(record.buffer, record.position);
    }
    return out.finish(record.position);
}

// _dict_to_bson once its arguments are read.
PyObject* dict_to_bson(PyObject* self, module_state* state, PyObject* dict,
                       unsigned char check_keys, PyObject* options_obj,
                       unsigned char top_level) noexcept {
    CodecOptions options;
    if (!options.convert(self, options_obj)) {
        return nullptr;
    }
    // A plain dict has no marker to look up.
    const long marker = PyDict_CheckExact(dict) ? 0 : _type_marker(dict, state->_type_marker_str);
    if (marker < 0) {
        return nullptr;
    }
    if (marker == layout::kMarkerRawDocument) {
        // The very object, once it passes what a nested raw document must.
        char* data = nullptr;
        int count = 0;
        return encode::raw_of(dict, state->_raw_str, &data, &count).release();
    }
    return encode_to_bytes(state, options.get(), &last_large_size, [=](encode::Encoder* e) {
        return encode::write_mapping(e, dict, check_keys, top_level) != 0;
    });
}

// The classes whose failures encode_all re-raises with the document's index in the message:
// the ones the encoder raises with a message of its own.
[[nodiscard]] bool takes_indexed_message(PyObject* error) noexcept {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error));
    if (type == PyExc_TypeError || type == PyExc_ValueError || type == PyExc_OverflowError) {
        return true;
    }
    for (const char* name : {"InvalidDocument", "InvalidStringData", "BSONError"}) {
        const Ref own = Ref::steal(_error(name));
        if (!own) {
            (void)clear_if_exception();
            return false;
        }
        if (type == own.get()) {
            return true;
        }
    }
    return false;
}

// Tells the pending failure which document of a stream it is about. The encoder's own errors
// are raised again, of the same class, as "document <index>: <message>", with the original as
// their cause; any other Exception keeps its identity and gets a note that names the document.
// Interrupts and MemoryError are left exactly as they are.
[[gnu::cold]] void name_failing_document(Py_ssize_t index) noexcept {
    PyObject* error = PyErr_GetRaisedException();
    if (!PyErr_GivenExceptionMatches(error, PyExc_Exception) ||
        PyErr_GivenExceptionMatches(error, PyExc_MemoryError)) {
        PyErr_SetRaisedException(error);
        return;
    }
    const Ref original = Ref::steal(error);
    const Ref args = Ref::steal(PyException_GetArgs(error));
    const bool own_message = args && PyTuple_GET_SIZE(args.get()) == 1 &&
                             PyUnicode_Check(PyTuple_GET_ITEM(args.get(), 0)) &&
                             takes_indexed_message(error);
    Ref replacement;
    if (own_message) {
        const Ref message = Ref::steal(
            PyUnicode_FromFormat("document %zd: %U", index, PyTuple_GET_ITEM(args.get(), 0)));
        if (message) {
            replacement = Ref::steal(
                PyObject_CallOneArg(reinterpret_cast<PyObject*>(Py_TYPE(error)), message.get()));
        }
    } else {
        const Ref note = Ref::steal(PyUnicode_FromFormat("while encoding document %zd", index));
        const Ref added = note ? Ref::steal(cpython::add_note(error, note.get())) : Ref();
    }
    if (PyErr_Occurred() && !clear_if_exception()) {
        // An interrupt while the message was made: it wins, with the failure as its context.
        PyObject* interrupt = PyErr_GetRaisedException();
        PyException_SetContext(interrupt, Py_NewRef(error));
        PyErr_SetRaisedException(interrupt);
        return;
    }
    if (!replacement || !PyExceptionInstance_Check(replacement.get())) {
        PyErr_SetRaisedException(Py_NewRef(error));
        return;
    }
    PyException_SetCause(replacement.get(), Py_NewRef(error));
    PyErr_SetRaisedException(replacement.release());
}

// One document of a stream, framed as _dict_to_bson frames it, except that a raw document is
// copied into the stream (and must then hold bytes).
[[nodiscard]] QUERN_ALWAYS_INLINE bool write_stream_document(encode::Encoder* e, PyObject* document,
                                                             unsigned char check_keys) noexcept {
    // Only a dict subclass needs the marker read here: write_document reads that of any other
    // mapping itself, and a plain dict has none.
    if (PyDict_CheckExact(document) || !PyDict_Check(document)) {
        return encode::write_mapping(e, document, check_keys, 1) != 0;
    }
    const long marker = _type_marker(document, e->state->_type_marker_str);
    if (marker < 0) {
        return false;
    }
    if (marker == layout::kMarkerRawDocument) {
        return encode::write_raw(e, document) != 0;
    }
    return encode::write_mapping(e, document, check_keys, 1) != 0;
}

// Every document of `documents`, end to end. A list or tuple is walked by index with its size
// read afresh at each step (user code run by an encoder may shrink it); anything else through
// its iterator, whose failures pass unchanged.
[[nodiscard]] bool write_stream(encode::Encoder* e, PyObject* documents,
                                unsigned char check_keys) noexcept {
    if (PyList_CheckExact(documents) || PyTuple_CheckExact(documents)) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(documents); ++i) {
            const Ref document = Ref::borrow(PySequence_Fast_GET_ITEM(documents, i));
            if (!write_stream_document(e, document.get(), check_keys)) {
                name_failing_document(i);
                return false;
            }
        }
        return true;
    }
    const Ref iterator = Ref::steal(PyObject_GetIter(documents));
    if (!iterator) {
        return false;
    }
    for (Py_ssize_t i = 0;; ++i) {
        const Ref document = Ref::steal(PyIter_Next(iterator.get()));
        if (!document) {
            return !PyErr_Occurred();
        }
        if (!write_stream_document(e, document.get(), check_keys)) {
            name_failing_document(i);
            return false;
        }
    }
}

// _encode_all once its arguments are read.
PyObject* encode_all(PyObject* self, module_state* state, PyObject* documents,
                     unsigned char check_keys, PyObject* options_obj) noexcept {
    CodecOptions options;
    if (!options.convert(self, options_obj)) {
        return nullptr;
    }
    return encode_to_bytes(state, options.get(), &last_large_stream, [=](encode::Encoder* e) {
        return write_stream(e, documents, check_keys);
    });
}

} // namespace

PyObject* _quern_dict_to_bson(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
    module_state* state = get_state(self);
    if (state == nullptr || !no_keywords(kwnames, "_dict_to_bson")) {
        return nullptr;
    }
    unsigned char check_keys = 0;
    unsigned char top_level = 1;
    // The usual call, (document, small int or bool, options[, small int or bool]), is read
    // directly; anything else goes to the parser, which raises its own errors.
    if ((nargs == 3 || nargs == 4) && small_byte(args[1], &check_keys) &&
        (nargs == 3 || small_byte(args[3], &top_level))) {
        return dict_to_bson(self, state, args[0], check_keys, args[2], top_level);
    }
    const Ref tuple = args_tuple(args, nargs);
    PyObject* dict = nullptr;
    PyObject* options_obj = nullptr;
    if (!tuple ||
        !PyArg_ParseTuple(tuple.get(), "ObO|b", &dict, &check_keys, &options_obj, &top_level)) {
        return nullptr;
    }
    return dict_to_bson(self, state, dict, check_keys, options_obj, top_level);
}

PyObject* _quern_encode_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    module_state* state = get_state(self);
    if (state == nullptr || !no_keywords(kwnames, "_encode_all")) {
        return nullptr;
    }
    unsigned char check_keys = 0;
    if (nargs == 3 && small_byte(args[1], &check_keys)) {
        return encode_all(self, state, args[0], check_keys, args[2]);
    }
    const Ref tuple = args_tuple(args, nargs);
    PyObject* documents = nullptr;
    PyObject* options_obj = nullptr;
    if (!tuple ||
        !PyArg_ParseTuple(tuple.get(), "ObO:_encode_all", &documents, &check_keys, &options_obj)) {
        return nullptr;
    }
    return encode_all(self, state, documents, check_keys, options_obj);
}

PyObject* _quern_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
    module_state* state = get_state(self);
    if (state == nullptr) {
        return nullptr;
    }
    if (state->encode_fallback == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the encode function is not set up");
        return nullptr;
    }
    if (PyObject* options_obj = usual_call_options(state, args, nargs, kwnames, 3)) {
        // The state's options are replaced when bson is set up again, which user code can do
        // mid-call; the arguments are the caller's to keep alive.
        const Ref keep = Ref::borrow(nargs == 3 ? nullptr : options_obj);
        PyObject* document = args[0];
        PyObject* check_keys_obj = nargs >= 2 ? args[1] : Py_False;
        unsigned char check_keys = 0;
        if (small_byte(check_keys_obj, &check_keys)) {
            return dict_to_bson(self, state, document, check_keys, options_obj, 1);
        }
        // What _dict_to_bson's parser makes of an odd check_keys, errors included.
        PyObject* parts[] = {document, check_keys_obj, options_obj};
        const Ref tuple = args_tuple(parts, 3);
        PyObject* dict = nullptr;
        if (!tuple || !PyArg_ParseTuple(tuple.get(), "ObO", &dict, &check_keys, &options_obj)) {
            return nullptr;
        }
        return dict_to_bson(self, state, dict, check_keys, options_obj, 1);
    }
    const Ref fallback = Ref::borrow(state->encode_fallback);
    return PyObject_Vectorcall(fallback.get(), args, static_cast<size_t>(nargs), kwnames);
}

namespace {

PyMethodDef encode_def = {
    "encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(_quern_encode)),
    METH_FASTCALL | METH_KEYWORDS,
    "Encode a mapping (or a RawBSONDocument) as BSON bytes.\n\n"
    "With check_keys, keys that start with '$' or contain '.' are refused.\n"};

} // namespace

PyObject* _quern_native_encode(PyObject* self, PyObject* args) noexcept {
    module_state* state = get_state(self);
    if (state == nullptr) {
        return nullptr;
    }
    PyObject* fallback = nullptr;
    PyObject* options_class = nullptr;
    PyObject* default_options = nullptr;
    if (!PyArg_ParseTuple(args, "OO!O:_native_encode", &fallback, &PyType_Type, &options_class,
                          &default_options)) {
        return nullptr;
    }
    Ref module_name = Ref::steal(PyObject_GetAttrString(fallback, "__module__"));
    if (!module_name) {
        return nullptr;
    }
    Py_XSETREF(state->encode_fallback, Py_NewRef(fallback));
    Py_XSETREF(state->codec_options_class, Py_NewRef(options_class));
    Py_XSETREF(state->default_codec_options, Py_NewRef(default_options));
    return PyCFunction_NewEx(&encode_def, self, module_name.get());
}

} // namespace quern
