// BSON datetimes (signed 64-bit milliseconds since the Unix epoch) to and from Python values.
#include "datetime_conv.h"

#include "bson_layout.h"
#include "module_state.h"
#include "pyref.h"
#include "time64.h"

namespace quern {

// Reads the fields as UTC: tzinfo is not consulted, so an aware datetime's offset is not applied
// here. The accessor macros do no type check, so the argument must already be a datetime instance.
long long millis_from_datetime(PyObject* datetime) noexcept {
    struct tm timeinfo = {};
    timeinfo.tm_year = PyDateTime_GET_YEAR(datetime) - 1900;
    timeinfo.tm_mon = PyDateTime_GET_MONTH(datetime) - 1;
    timeinfo.tm_mday = PyDateTime_GET_DAY(datetime);
    timeinfo.tm_hour = PyDateTime_DATE_GET_HOUR(datetime);
    timeinfo.tm_min = PyDateTime_DATE_GET_MINUTE(datetime);
    timeinfo.tm_sec = PyDateTime_DATE_GET_SECOND(datetime);
    // Microseconds are never negative, so the division rounds down even before the epoch:
    // 1969-12-31 23:59:59.999999 gives -1 * 1000 + 999 = -1. Years 1 to 9999 keep the product far
    // inside 64 bits.
    return quern_timegm64(&timeinfo) * 1000 + PyDateTime_DATE_GET_MICROSECOND(datetime) / 1000;
}

// Returns 1 with *out set, or 0 with an exception set and *out untouched.
int millis_from_datetime_ms(PyObject* dt, long long* out) noexcept {
    // Conversion by the int() rules can run the object's own __int__, and drops a float's
    // fraction.
    Ref number = Ref::steal(PyNumber_Long(dt));
    if (!number) {
        return 0;
    }
    const long long millis = PyLong_AsLongLong(number.get());
    // -1 is also a valid result, one millisecond before the epoch, so only a pending exception
    // marks failure.
    if (millis == -1 && PyErr_Occurred()) {
        PyErr_SetString(PyExc_OverflowError, "Tarrow datetimes can only handle up to 8-byte ints");
        return 0;
    }
    *out = millis;
    return 1;
}

// TODO(decoder): decode_datetime, datetime_from_millis, datetime_ms_from_millis.
PyObject* decode_datetime(PyObject*, long long, const codec_options_t*) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "datetime decoding");
    return nullptr;
}
PyObject* datetime_from_millis(long long) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "datetime decoding");
    return nullptr;
}
PyObject* datetime_ms_from_millis(PyObject*, long long) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "datetime decoding");
    return nullptr;
}

} // namespace quern
