/* Public interface of bson._quern for sibling native modules.
 *
 * What a sibling module may rely on:
 *  - Obtain the table with quern_import_api(): it imports "bson._quern" and asks its `_C_API`
 *    attribute for the pointer under the exact capsule name "_quern._C_API". Keep a reference
 *    to the imported module: slots 1 to 4 take it as their `self` argument and read the
 *    module's per-interpreter state from it.
 *  - codec_options_t: fill one with slot 4 (convert_codec_options) from a codec-options tuple
 *    and release it with slot 5 (destroy_codec_options) exactly once after a successful
 *    conversion. A failed conversion owns nothing and must not be released. The record holds
 *    its own references; unicode_decode_error_handler is valid only until the release.
 *  - buffer_t comes from the buffer unit declared below (kelvo_buffer_*). Those functions are
 *    exported by the bson._quern shared object itself, not through the table.
 *  - Results: slots 0, 2, 3, 4, 6, 7 and 8 return 1 on success and 0 with a Python exception
 *    set; slot 1 returns the document length (positive) or 0; slot 10 returns the narrowed
 *    length or -1. Every failure leaves a Python exception set.
 *  - Call every slot only while holding the interpreter lock (an attached thread state).
 */
#ifndef QUERN_API_H
#define QUERN_API_H

#include <Python.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QUERN_EXPORT __attribute__((visibility("default")))
#else
#define QUERN_EXPORT
#endif

/* The growable output buffer: a handle and an offset into its storage. */
typedef struct buffer* buffer_t;
typedef int buffer_position;

/* The caller's type registry, converted once per call. */
typedef struct type_registry_t {
    PyObject* encoder_map;        /* owned: dict, Python type -> encoder callable */
    PyObject* decoder_map;        /* owned: dict, Python type -> decoder callable */
    PyObject* fallback_encoder;   /* owned: callable or None */
    PyObject* registry_obj;       /* owned: the registry object itself */
    uint8_t is_encoder_empty;     /* 1 when encoder_map has no items */
    uint8_t is_decoder_empty;     /* 1 when decoder_map has no items */
    uint8_t has_fallback_encoder; /* 1 when fallback_encoder is not None */
} type_registry_t;

/* The codec options of one call, converted once and released once. */
typedef struct codec_options_t {
    PyObject* document_class;                 /* owned */
    unsigned char tz_aware;                   /* decoded datetimes carry a zone */
    unsigned char uuid_rep;                   /* UUID representation code */
    const char* unicode_decode_error_handler; /* borrowed from options_obj; NULL: strict */
    PyObject* tzinfo;                         /* owned: zone to convert to, or None */
    type_registry_t type_registry;
    unsigned char datetime_conversion; /* datetime conversion mode code */
    PyObject* options_obj;             /* owned: the options tuple itself */
    unsigned char is_raw_bson;         /* document class is a raw document class */
} codec_options_t;

/* The buffer unit: 0 for success; kelvo_buffer_write returns 1 and kelvo_buffer_save_space
 * returns -1 on failure, with a Python exception set. */
QUERN_EXPORT buffer_t kelvo_buffer_new(void);
QUERN_EXPORT int kelvo_buffer_free(buffer_t buffer);
QUERN_EXPORT buffer_position kelvo_buffer_save_space(buffer_t buffer, int size);
QUERN_EXPORT int kelvo_buffer_write(buffer_t buffer, const char* data, int size);
QUERN_EXPORT int kelvo_buffer_get_position(buffer_t buffer);
QUERN_EXPORT char* kelvo_buffer_get_buffer(buffer_t buffer);
QUERN_EXPORT void kelvo_buffer_update_position(buffer_t buffer, buffer_position new_position);

/* Slots of the capsule table; the index is the contract. */
enum {
    QUERN_SLOT_BUFFER_WRITE_BYTES = 0,
    QUERN_SLOT_WRITE_DICT = 1,
    QUERN_SLOT_WRITE_PAIR = 2,
    QUERN_SLOT_DECODE_AND_WRITE_PAIR = 3,
    QUERN_SLOT_CONVERT_CODEC_OPTIONS = 4,
    QUERN_SLOT_DESTROY_CODEC_OPTIONS = 5,
    QUERN_SLOT_BUFFER_WRITE_DOUBLE = 6,
    QUERN_SLOT_BUFFER_WRITE_INT32 = 7,
    QUERN_SLOT_BUFFER_WRITE_INT64 = 8,
    QUERN_SLOT_BUFFER_WRITE_INT32_AT_POSITION = 9,
    QUERN_SLOT_DOWNCAST_AND_CHECK = 10,
    QUERN_API_SLOTS = 11
};

#define QUERN_CAPSULE_NAME "_quern._C_API"

typedef int (*quern_buffer_write_bytes_fn)(buffer_t, const char*, int);
typedef int (*quern_write_dict_fn)(PyObject*, buffer_t, PyObject*, unsigned char,
                                   const codec_options_t*, unsigned char);
typedef int (*quern_write_pair_fn)(PyObject*, buffer_t, const char*, int, PyObject*, unsigned char,
                                   const codec_options_t*, unsigned char);
typedef int (*quern_decode_and_write_pair_fn)(PyObject*, buffer_t, PyObject*, PyObject*,
                                              unsigned char, const codec_options_t*, unsigned char);
typedef int (*quern_convert_codec_options_fn)(PyObject*, PyObject*, codec_options_t*);
typedef void (*quern_destroy_codec_options_fn)(codec_options_t*);
typedef int (*quern_buffer_write_double_fn)(buffer_t, double);
typedef int (*quern_buffer_write_int32_fn)(buffer_t, int32_t);
typedef int (*quern_buffer_write_int64_fn)(buffer_t, int64_t);
typedef void (*quern_buffer_write_int32_at_position_fn)(buffer_t, int, int32_t);
typedef int (*quern_downcast_and_check_fn)(Py_ssize_t, uint8_t);

/* Import bson._quern and return its table, storing a new reference to the module (the `self`
 * of slots 1 to 4) in *module_out; NULL with an exception set on failure. */
static inline void** quern_import_api(PyObject** module_out) {
    PyObject* module = PyImport_ImportModule("bson._quern");
    if (module == NULL) {
        return NULL;
    }
    PyObject* capsule = PyObject_GetAttrString(module, "_C_API");
    if (capsule == NULL) {
        Py_DECREF(module);
        return NULL;
    }
    void** api = (void**)PyCapsule_GetPointer(capsule, QUERN_CAPSULE_NAME);
    Py_DECREF(capsule);
    if (api == NULL) {
        Py_DECREF(module);
        return NULL;
    }
    *module_out = module;
    return api;
}

#ifdef __cplusplus
}
#endif

#endif /* QUERN_API_H */
