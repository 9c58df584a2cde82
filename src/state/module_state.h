// Per-module state of bson._quern and the small services shared by encoder and decoder.
#pragma once

#include <Python.h>

#include "quern_api.h"

#include <cstdint>

// The interpreter's datetime header defines its interface pointer as a static per translation
// unit; the module keeps one process-wide pointer instead, filled at start-up.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#define PyDateTimeAPI quern_unused_datetime_api
#include <datetime.h>
#undef PyDateTimeAPI
#pragma GCC diagnostic pop
extern PyDateTime_CAPI* quern_datetime_api;
#define PyDateTimeAPI quern_datetime_api

namespace quern {

// The object fields of the state, in declared order: traverse, clear and start-up are all
// generated from these lists, so no field can be missed.
//   X(field)                 objects loaded or built at start-up
//   S(field, "text")         interned attribute names and keys
#define QUERN_STATE_OBJECTS(X)                                                                     \
    X(Binary)         /* bson.binary.Binary */                                                     \
    X(Code)           /* bson.code.Code */                                                         \
    X(ObjectId)       /* bson.objectid.ObjectId */                                                 \
    X(DBRef)          /* bson.dbref.DBRef */                                                       \
    X(Regex)          /* bson.regex.Regex */                                                       \
    X(UUID)           /* uuid.UUID */                                                              \
    X(Timestamp)      /* bson.timestamp.Timestamp */                                               \
    X(MinKey)         /* bson.min_key.MinKey */                                                    \
    X(MaxKey)         /* bson.max_key.MaxKey */                                                    \
    X(UTC)            /* bson.tz_util.utc */                                                       \
    X(REType)         /* type of compiled regular expressions */                                   \
    X(BSONInt64)      /* bson.int64.Int64 */                                                       \
    X(Decimal128)     /* bson.decimal128.Decimal128 */                                             \
    X(Mapping)        /* collections.abc.Mapping */                                                \
    X(DatetimeMS)     /* bson.datetime_ms.DatetimeMS */                                            \
    X(min_datetime)   /* bson.datetime_ms._MIN_UTC */                                              \
    X(max_datetime)   /* bson.datetime_ms._MAX_UTC */                                              \
    X(replace_args)   /* () for datetime.replace */                                                \
    X(replace_kwargs) /* {"tzinfo": UTC} for datetime.replace */

#define QUERN_STATE_STRINGS(S)                                                                     \
    S(_type_marker_str, "_type_marker")                                                            \
    S(_flags_str, "flags")                                                                         \
    S(_pattern_str, "pattern")                                                                     \
    S(_encoder_map_str, "_encoder_map")                                                            \
    S(_decoder_map_str, "_decoder_map")                                                            \
    S(_fallback_encoder_str, "_fallback_encoder")                                                  \
    S(_raw_str, "raw")                                                                             \
    S(_subtype_str, "subtype")                                                                     \
    S(_binary_str, "binary")                                                                       \
    S(_scope_str, "scope")                                                                         \
    S(_inc_str, "inc")                                                                             \
    S(_time_str, "time")                                                                           \
    S(_bid_str, "bid")                                                                             \
    S(_replace_str, "replace")                                                                     \
    S(_astimezone_str, "astimezone")                                                               \
    S(_id_str, "_id")                                                                              \
    S(_dollar_ref_str, "$ref")                                                                     \
    S(_dollar_id_str, "$id")                                                                       \
    S(_dollar_db_str, "$db")                                                                       \
    S(_tzinfo_str, "tzinfo")                                                                       \
    S(_as_doc_str, "as_doc")                                                                       \
    S(_utcoffset_str, "utcoffset")                                                                 \
    S(_from_uuid_str, "from_uuid")                                                                 \
    S(_as_uuid_str, "as_uuid")                                                                     \
    S(_from_bid_str, "from_bid")

// Owned references beyond the fixed record above, kept after it so that the fixed fields
// keep their declared order.
#define QUERN_STATE_CACHES(X)                                                                      \
    X(name_cache)            /* decoded field names reused across calls */                         \
    X(encode_fallback)       /* bson.encode as written in Python, for unusual calls */             \
    X(codec_options_class)   /* bson.codec_options.CodecOptions, for encode and decode */          \
    X(default_codec_options) /* bson.DEFAULT_CODEC_OPTIONS, for encode and decode */               \
    X(plain_registry_type)   /* a registry class whose attributes live in __dict__ alone */        \
    X(decode_fallback)       /* bson.decode as written in Python, for unusual calls */             \
    X(decode_all_fallback)   /* bson.decode_all as written in Python, for unusual calls */         \
    X(options_cache_obj)     /* the options whose conversion is kept for the next call */

struct module_state {
#define QUERN_DECLARE_OBJECT(name) PyObject* name;
#define QUERN_DECLARE_STRING(name, text) PyObject* name;
    QUERN_STATE_OBJECTS(QUERN_DECLARE_OBJECT)
    QUERN_STATE_STRINGS(QUERN_DECLARE_STRING)
    QUERN_STATE_CACHES(QUERN_DECLARE_OBJECT)
#undef QUERN_DECLARE_OBJECT
#undef QUERN_DECLARE_STRING
    int64_t min_millis;                  // bson.datetime_ms._MIN_UTC_MS
    int64_t max_millis;                  // bson.datetime_ms._MAX_UTC_MS
    unsigned int plain_registry_version; // plain_registry_type's version tag when checked
    Py_ssize_t registry_hint[3]; // where a registry's split __dict__ last held the attributes
    struct {                     // the rest of the conversion kept of options_cache_obj
        const char* handler;
        unsigned char tz_aware;
        unsigned char uuid_rep;
        unsigned char datetime_conversion;
    } options_cache;
};

inline module_state* get_state(PyObject* module) noexcept {
    return static_cast<module_state*>(PyModule_GetState(module));
}

// New reference to the class `name` of bson.errors, looked up afresh each time; null with the
// lookup's exception set.
PyObject* _error(const char* name) noexcept;

// Set the bson.errors exception `name` with a fixed message; if the class cannot be fetched,
// that failure's exception stands instead.
void raise_error(const char* name, const char* message) noexcept;

// For a failed probe whose error counts as "absent" or gives way to the codec's own error:
// clears the pending error and returns true when it is an Exception; an interrupt
// (KeyboardInterrupt, SystemExit) stays pending for the caller, and the result is false.
inline bool clear_if_exception() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return false;
    }
    PyErr_Clear();
    return true;
}

} // namespace quern

extern "C" {
// Narrow a Python length plus `extra` to BSON's 32-bit range, or -1 with InvalidStringData.
int _downcast_and_check(Py_ssize_t size, uint8_t extra) noexcept;
}
