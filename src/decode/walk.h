// What the decoder's entry points (decode/entry.cpp) share with its walk (decode/walk.cpp): the
// state of one decoding call, and the walk's two entrances.
#pragma once

#include <Python.h>

#include "cpython/recursion.h"
#include "decode/item_stack.h"
#include "decode/name_cache.h"
#include "state/module_state.h"
#include "options/codec_options.h"

#include <cstdint>

namespace quern::decode {

// What every level of one decoding call shares, passed by reference so that each nesting level
// costs only a few words of stack.
struct Decoder {
    PyObject* self;
    module_state* state;
    const codec_options_t* options;
    NameCache names;
    ItemStack* items;     // the items of the arrays being decoded
    RecursionGuard guard; // the calling thread's nesting guard
    bool plain_dict;      // documents are exact dicts, built without Python-level calls
    bool no_decoders;     // no custom type decoders: read once, they cannot change in a call
};

inline Decoder make_decoder(PyObject* self, const codec_options_t* options,
                            ItemStack* items) noexcept {
    module_state* state = get_state(self);
    return Decoder{self,
                   state,
                   options,
                   NameCache(state->name_cache),
                   items,
                   RecursionGuard::current(),
                   options->document_class == reinterpret_cast<PyObject*>(&PyDict_Type) &&
                       !options->is_raw_bson,
                   options->type_registry.is_decoder_empty != 0};
}

// One document from the `max` bytes at `data`, which begin with its length field and end with
// its terminator (checked by the caller): an instance of the options' document class, or null
// with an exception set.
PyObject* read_document(const Decoder& d, const uint8_t* data, uint32_t max) noexcept;

// The element at `position` of the `max` bytes at `data`: its name and value (new references),
// and the position after it; -1 with an exception set.
int64_t read_element(const Decoder& d, const uint8_t* data, uint32_t position, uint32_t max,
                     bool raw_array, PyObject** name, PyObject** value) noexcept;

} // namespace quern::decode
