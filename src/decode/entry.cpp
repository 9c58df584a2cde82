// The decoder's entry points: the module's functions, each reading its arguments and input and
// handing the documents to the walk (decode/walk.cpp).
#include "decode/decoder.h"

#include "base/bson_frame.h"
#include "base/bson_layout.h"
#include "base/bytes.h"
#include "base/input_view.h"
#include "base/pyref.h"
#include "decode/walk.h"
#include "state/calls.h"
#include "state/module_state.h"
#include "options/codec_options.h"

#include <cstdint>

namespace quern {
namespace {

using namespace layout;

// Checks that the arguments are (data, codec_options). They come as the interpreter's vector,
// with no tuple built for them; every other shape is refused with the very errors a
// tuple-taking function gives: keywords first, in the interpreter's words, then the tuple
// parser's own count error.
bool check_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* function) noexcept {
    if (!no_keywords(kwnames, function)) [[unlikely]] {
        return false;
    }
    if (nargs != 2) [[unlikely]] {
        // The tuple exists only on this failing path, so that the parser can word the error. With
        // three arguments, for example, "OO" fails on the count and its exception is the one the
        // caller sees.
        const Ref tuple = args_tuple(args, nargs);
        PyObject* data = nullptr;
        PyObject* options_obj = nullptr;
        if (!tuple || !PyArg_ParseTuple(tuple.get(), "OO", &data, &options_obj)) {
            return false;
        }
        // A count other than two never parses; this is not reached.
        PyErr_SetString(PyExc_SystemError, "bad argument count");
        return false;
    }
    return true;
}

// The checks on one document at the start of `data` (`total` bytes from there on); its length,
// or 0 with InvalidBSON set.
int32_t check_document_size(const uint8_t* data, Py_ssize_t total, bool whole_input) noexcept {
    if (total < kMinDocumentSize) {
        raise_error("InvalidBSON", "not enough data for a BSON document");
        return 0;
    }
    const uint32_t prefix = bytes::load_le<uint32_t>(data);
    if (bson_frame::bad_size(prefix)) {
        raise_error("InvalidBSON", "invalid message size");
        return 0;
    }
    const auto length = static_cast<int32_t>(prefix);
    if (length > total || (whole_input && total > kMaxBsonSize)) {
        raise_error("InvalidBSON", "objsize too large");
        return 0;
    }
    if ((whole_input && total != length) || !bson_frame::terminated(data, prefix)) {
        raise_error("InvalidBSON", "bad eoo");
        return 0;
    }
    return length;
}

} // namespace

PyObject* new_name_cache() noexcept {
    Ref list = Ref::steal(PyList_New(decode::kNameCacheSlots));
    if (!list) {
        return nullptr;
    }
    // A new list has null slots, and a cache lookup inspects the str in a slot without a null
    // test. Filling each slot with the empty str means a lookup always meets a real object.
    PyObject* empty = PyUnicode_New(0, 0);
    if (empty == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < decode::kNameCacheSlots; ++i) {
        PyList_SET_ITEM(list.get(), i, Py_NewRef(empty));
    }
    // Each slot took its own reference in the loop, so the one from the creation is given up here.
    Py_DECREF(empty);
    return list.release();
}

namespace {

// _bson_to_dict and _decode_all once their arguments are read.
PyObject* bson_to_dict(PyObject* self, PyObject* data, PyObject* options_obj) noexcept {
    // The options are converted before the data is looked at, so when both are bad the error is
    // the one about the options. The view stays open until the function returns, because the walk
    // reads straight from its memory.
    CodecOptions options;
    BufferView view;
    if (!options.convert(self, options_obj) || !view.acquire(data)) {
        return nullptr;
    }
    const int32_t length = check_document_size(view.data(), view.size(), true);
    if (length == 0) {
        return nullptr;
    }
    // The decoder keeps a pointer to this stack, so the stack must outlive it. If the walk fails,
    // its destructor releases whatever is still held.
    decode::ItemStack items;
    const decode::Decoder d = decode::make_decoder(self, options.get(), &items);
    return decode::read_document(d, view.data(), static_cast<uint32_t>(length));
}

PyObject* decode_all(PyObject* self, PyObject* data, PyObject* options_obj) noexcept {
    CodecOptions options;
    BufferView view;
    if (!options.convert(self, options_obj) || !view.acquire(data)) {
        return nullptr;
    }
    Ref documents = Ref::steal(PyList_New(0));
    if (!documents) {
        return nullptr;
    }
    // One stack serves the whole run: room it grew for one document is still there for the next.
    decode::ItemStack items;
    const decode::Decoder d = decode::make_decoder(self, options.get(), &items);
    const uint8_t* start = view.data();
    Py_ssize_t total = view.size();
    // Empty input skips the loop and gives an empty list. A bad document anywhere in the run fails
    // the call, and the documents already decoded are dropped with the list.
    while (total > 0) {
        const int32_t length = check_document_size(start, total, false);
        if (length == 0) {
            return nullptr;
        }
        Ref document = Ref::steal(decode::read_document(d, start, static_cast<uint32_t>(length)));
        if (!document || PyList_Append(documents.get(), document.get()) < 0) {
            return nullptr;
        }
        // The length is at least the minimum document size and at most `total`, so each round
        // moves forward and `total` ends at exactly 0. For 22 bytes starting with a document of
        // 12, the next round sees 10.
        start += length;
        total -= length;
    }
    return documents.release();
}

using DecodeBody = PyObject* (*)(PyObject*, PyObject*, PyObject*) noexcept;

// bson.decode and bson.decode_all: the usual call (usual_call_options) is decoded here; every
// other call goes to the Python function.
PyObject* public_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        PyObject* module_state::* fallback_field, DecodeBody body) noexcept {
    module_state* state = get_state(self);
    if (state == nullptr) {
        return nullptr;
    }
    // What the state holds is replaced when bson is set up again, which user code can do
    // mid-call; the arguments are the caller's to keep alive.
    const Ref fallback = Ref::borrow(state->*fallback_field);
    if (!fallback) {
        PyErr_SetString(PyExc_RuntimeError, "the decode functions are not set up");
        return nullptr;
    }
    // A null result means the call is not the usual one, and it falls through to the Python
    // function below.
    if (PyObject* options_obj = usual_call_options(state, args, nargs, kwnames, 2)) {
        // With two positional arguments the options are in the caller's vector, which keeps them
        // alive. Otherwise they may be the default held by the state, so a reference is kept for
        // the length of the decode.
        const Ref keep = Ref::borrow(nargs == 2 ? nullptr : options_obj);
        return body(self, args[0], options_obj);
    }
    // The vector and keyword names are passed on unchanged, so argument errors are the Python
    // function's own. The count carries no offset flag, so the callee may not write to the slot
    // before `args`.
    return PyObject_Vectorcall(fallback.get(), args, static_cast<size_t>(nargs), kwnames);
}

// The fallback field and the body passed here must belong to the same function, since either may
// serve a given call.
PyObject* _quern_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
    return public_decode(self, args, nargs, kwnames, &module_state::decode_fallback, bson_to_dict);
}

PyObject* _quern_public_decode_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
    return public_decode(self, args, nargs, kwnames, &module_state::decode_all_fallback,
                         decode_all);
}

// The docstrings are those of the Python functions they stand for.
PyMethodDef decode_def = {
    "decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(_quern_decode)),
    METH_FASTCALL | METH_KEYWORDS,
    "Decode one BSON document into an instance of the options' document class."};

// The function objects made from this definition and the one above keep a pointer to it, so both
// need static storage.
PyMethodDef decode_all_def = {
    "decode_all",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(_quern_public_decode_all)),
    METH_FASTCALL | METH_KEYWORDS, "Decode a run of BSON documents laid end to end into a list."};

} // namespace

PyObject* _quern_bson_to_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
    if (!check_arguments(args, nargs, kwnames, "_bson_to_dict")) {
        return nullptr;
    }
    return bson_to_dict(self, args[0], args[1]);
}

PyObject* _quern_decode_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    if (!check_arguments(args, nargs, kwnames, "_decode_all")) {
        return nullptr;
    }
    return decode_all(self, args[0], args[1]);
}

PyObject* _quern_native_decode(PyObject* self, PyObject* args) noexcept {
    module_state* state = get_state(self);
    if (state == nullptr) {
        return nullptr;
    }
    PyObject* decode = nullptr;
    PyObject* decode_all_function = nullptr;
    PyObject* options_class = nullptr;
    PyObject* default_options = nullptr;
    // Only the options class is checked for its kind: "O!" demands a type object. The other three
    // are taken as they come.
    if (!PyArg_ParseTuple(args, "OOO!O:_native_decode", &decode, &decode_all_function, &PyType_Type,
                          &options_class, &default_options)) {
        return nullptr;
    }
    // Looked up before the state is touched, so that a failure here leaves the earlier setup in
    // place.
    Ref module_name = Ref::steal(PyObject_GetAttrString(decode, "__module__"));
    if (!module_name) {
        return nullptr;
    }
    // The macro stores the new value before it releases the old one, because that release can run
    // code that reads the state. It also accepts a null old value, as on a first setup.
    Py_XSETREF(state->decode_fallback, Py_NewRef(decode));
    Py_XSETREF(state->decode_all_fallback, Py_NewRef(decode_all_function));
    Py_XSETREF(state->codec_options_class, Py_NewRef(options_class));
    Py_XSETREF(state->default_codec_options, Py_NewRef(default_options));
    // Passing the module as `self` is what lets the native function reach the state when it is
    // called. The name makes it report the same `__module__` as the Python function.
    Ref native_decode = Ref::steal(PyCFunction_NewEx(&decode_def, self, module_name.get()));
    if (!native_decode) {
        return nullptr;
    }
    Ref native_decode_all = Ref::steal(PyCFunction_NewEx(&decode_all_def, self, module_name.get()));
    if (!native_decode_all) {
        return nullptr;
    }
    return PyTuple_Pack(2, native_decode.get(), native_decode_all.get());
}

namespace {

// The integer's low 32 bits, as the "I" format takes them (which 3.15 warns of when it drops
// any): the conversion without an overflow check. False with an exception set.
bool low_32_bits(PyObject* number, unsigned int* out) noexcept {
    const unsigned long bits = PyLong_AsUnsignedLongMask(number);
    if (bits == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        return false;
    }
    *out = static_cast<unsigned int>(bits);
    return true;
}

} // namespace

PyObject* _quern_element_to_dict(PyObject* self, PyObject* args) noexcept {
    PyObject* data = nullptr;
    PyObject* position_obj = nullptr;
    PyObject* max_obj = nullptr;
    PyObject* options_obj = nullptr;
    int raw_array = 0;
    if (!PyArg_ParseTuple(args, "OOOOp", &data, &position_obj, &max_obj, &options_obj,
                          &raw_array)) {
        return nullptr;
    }
    unsigned int position = 0;
    unsigned int max = 0;
    if (!low_32_bits(position_obj, &position) || !low_32_bits(max_obj, &max)) {
        return nullptr;
    }
    CodecOptions options;
    if (!options.convert(self, options_obj)) {
        return nullptr;
    }
    if (!PyBytes_Check(data)) {
        PyErr_SetString(PyExc_TypeError, "argument to _element_to_dict must be a bytes object");
        return nullptr;
    }
    // Refused rather than trusted: either would make the step read outside the bytes.
    if (position >= max) {
        raise_error("InvalidBSON", "element position must be less than max");
        return nullptr;
    }
    if (static_cast<Py_ssize_t>(max) > PyBytes_GET_SIZE(data)) {
        raise_error("InvalidBSON", "max must not be greater than the length of the data");
        return nullptr;
    }
    decode::ItemStack items;
    const decode::Decoder d = decode::make_decoder(self, options.get(), &items);
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    const int64_t next =
        decode::read_element(d, reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data)), position,
                             max, raw_array != 0, &name, &value);
    if (next < 0) {
        return nullptr;
    }
    Ref held_name = Ref::steal(name);
    Ref held_value = Ref::steal(value);
    Ref new_position = Ref::steal(PyLong_FromLongLong(next));
    if (!new_position) {
        return nullptr;
    }
    PyObject* result = PyTuple_New(3);
    if (result == nullptr) {
        return nullptr;
    }
    PyTuple_SET_ITEM(result, 0, held_name.release());
    PyTuple_SET_ITEM(result, 1, held_value.release());
    PyTuple_SET_ITEM(result, 2, new_position.release());
    return result;
}

} // namespace quern
