// BSON datetimes (signed 64-bit milliseconds since the Unix epoch) to and from Python values.
#include "datetime/datetime_conv.h"

#include "base/bson_layout.h"
#include "state/module_state.h"
#include "base/pyref.h"
#include "cpython/compat.h"
#include "datetime/time64.h"

namespace quern {

namespace {

// The datetime's wall time read as UTC, in whole seconds since the epoch.
Time64_T seconds_of_fields(PyObject* datetime) noexcept {
    struct tm timeinfo = {};
    timeinfo.tm_year = PyDateTime_GET_YEAR(datetime) - 1900;
    timeinfo.tm_mon = PyDateTime_GET_MONTH(datetime) - 1;
    timeinfo.tm_mday = PyDateTime_GET_DAY(datetime);
    timeinfo.tm_hour = PyDateTime_DATE_GET_HOUR(datetime);
    timeinfo.tm_min = PyDateTime_DATE_GET_MINUTE(datetime);
    timeinfo.tm_sec = PyDateTime_DATE_GET_SECOND(datetime);
    return quern_timegm64(&timeinfo);
}

} // namespace

long long millis_from_datetime(PyObject* datetime) noexcept {
    return seconds_of_fields(datetime) * 1000 + PyDateTime_DATE_GET_MICROSECOND(datetime) / 1000;
}

long long millis_from_datetime_offset(PyObject* datetime, PyObject* offset) noexcept {
    // Subtracting on the calendar's 64-bit seconds rather than with datetime arithmetic: an
    // instant whose UTC date lies past year 9999 or before year 1 has no datetime, but has a
    // BSON datetime. A timedelta keeps 0 <= seconds < 86400 and 0 <= microseconds < 10^6, so
    // only its days can be large, and days of up to 10^9 keep every sum far inside 64 bits.
    const Time64_T seconds = seconds_of_fields(datetime) -
                             static_cast<Time64_T>(PyDateTime_DELTA_GET_DAYS(offset)) * 86400 -
                             PyDateTime_DELTA_GET_SECONDS(offset);
    const long long microseconds =
        PyDateTime_DATE_GET_MICROSECOND(datetime) - PyDateTime_DELTA_GET_MICROSECONDS(offset);
    // Rounded down to the millisecond, as for a naive value, also when the difference of the
    // microseconds is negative.
    const long long millis_in_second =
        microseconds >= 0 ? microseconds / 1000 : -((-microseconds + 999) / 1000);
    return seconds * 1000 + millis_in_second;
}

int millis_from_datetime_ms(PyObject* dt, long long* out) noexcept {
    Ref number = Ref::steal(PyNumber_Long(dt));
    if (!number) {
        return 0;
    }
    const long long millis = PyLong_AsLongLong(number.get());
    if (millis == -1 && PyErr_Occurred()) {
        PyErr_SetString(PyExc_OverflowError, "Tarrow datetimes can only handle up to 8-byte ints");
        return 0;
    }
    *out = millis;
    return 1;
}

namespace {

// Appended to the interpreter's out-of-range text: where to turn when a stored datetime lies
// outside what datetime.datetime can hold.
constexpr const char* kOutOfRangeHint =
    " (Consider Using CodecOptions(datetime_conversion=DATETIME_AUTO) or "
    "TarrowClient(datetime_conversion='DATETIME_AUTO')). See: "
    "README.md#out-of-range-datetimes";

// Rewrites a pending ValueError with the hint appended to its text; any other exception, or a
// failure while composing the new text, leaves the pending exception as it was.
void append_out_of_range_hint() noexcept {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) {
        return;
    }
    Ref original = Ref::steal(raised);
    if (!PyErr_GivenExceptionMatches(raised, PyExc_ValueError)) {
        PyErr_SetRaisedException(original.release());
        return;
    }
    Ref text = Ref::steal(PyObject_Str(raised));
    Ref hint = Ref::steal(text ? PyUnicode_FromString(kOutOfRangeHint) : nullptr);
    Ref hinted = Ref::steal(hint ? PyUnicode_Concat(text.get(), hint.get()) : nullptr);
    Ref replacement = Ref::steal(
        hinted ? PyObject_CallOneArg(reinterpret_cast<PyObject*>(Py_TYPE(raised)), hinted.get())
               : nullptr);
    if (!replacement) {
        PyErr_Clear();
        PyErr_SetRaisedException(original.release());
        return;
    }
    Ref traceback = Ref::steal(PyException_GetTraceback(raised));
    if (traceback) {
        PyException_SetTraceback(replacement.get(), traceback.get());
    }
    PyErr_SetRaisedException(replacement.release());
}

// The UTC instant of `millis` as a datetime carrying `tzinfo` (None: naive). Building the aware
// value directly gives exactly what replace(tzinfo=...) on the naive one would.
PyObject* datetime_at(long long millis, PyObject* tzinfo) noexcept {
    // The millisecond within its second, counted forward even before 1970, and the whole
    // seconds by floor division, which cannot overflow at the ends of the 64-bit range.
    const long long diff = ((millis % 1000) + 1000) % 1000;
    const Time64_T seconds = millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
    struct tm timeinfo = {};
    // Every 64-bit millisecond count has a year that fits tm_year.
    quern_gmtime64_r(&seconds, &timeinfo);
    const long long year = timeinfo.tm_year + 1900LL;
    if (year < 1 || year > 9999) {
        // datetime's own range, refused in 3.13's words on every version (3.14 words it anew).
        PyErr_Format(PyExc_ValueError, "year %lld is out of range%s", year, kOutOfRangeHint);
        return nullptr;
    }
    PyObject* result = PyDateTimeAPI->DateTime_FromDateAndTime(
        timeinfo.tm_year + 1900, timeinfo.tm_mon + 1, timeinfo.tm_mday, timeinfo.tm_hour,
        timeinfo.tm_min, timeinfo.tm_sec, static_cast<int>(diff * 1000), tzinfo,
        PyDateTimeAPI->DateTimeType);
    if (result == nullptr) {
        append_out_of_range_hint();
    }
    return result;
}

// utcoffset(bound) of the zone in milliseconds (0 for None); false with an exception set.
bool utcoffset_millis(module_state* state, PyObject* tzinfo, PyObject* bound,
                      long long* out) noexcept {
    Ref offset = Ref::steal(PyObject_CallMethodOneArg(tzinfo, state->_utcoffset_str, bound));
    if (!offset) {
        return false;
    }
    if (offset.get() == Py_None) {
        return true;
    }
    if (!PyDelta_Check(offset.get())) {
        raise_error("BSONError", "tzinfo.utcoffset() did not return a datetime.timedelta");
        return false;
    }
    *out = (static_cast<long long>(PyDateTime_DELTA_GET_DAYS(offset.get())) * 86400 +
            PyDateTime_DELTA_GET_SECONDS(offset.get())) *
               1000 +
           PyDateTime_DELTA_GET_MICROSECONDS(offset.get()) / 1000;
    return true;
}

} // namespace

PyObject* decode_datetime(PyObject* self, long long millis,
                          const codec_options_t* options) noexcept {
    module_state* state = get_state(self);
    if (state == nullptr) {
        return nullptr;
    }
    const uint8_t mode = options->datetime_conversion;
    if (mode == layout::kDatetimeConversionMs) {
        return datetime_ms_from_millis(self, millis);
    }
    PyObject* tzinfo = options->tzinfo;
    const bool convert_zone = options->tz_aware && tzinfo != nullptr && tzinfo != Py_None;
    if (mode == layout::kDatetimeConversionClamp || mode == layout::kDatetimeConversionAuto) {
        long long lower = state->min_millis;
        long long upper = state->max_millis;
        long long lower_offset = 0;
        long long upper_offset = 0;
        if (convert_zone &&
            (!utcoffset_millis(state, tzinfo, state->min_datetime, &lower_offset) ||
             !utcoffset_millis(state, tzinfo, state->max_datetime, &upper_offset))) {
            return nullptr;
        }
        // A zone west of UTC moves the first representable instant later, one east of it the
        // last one earlier.
        if (lower_offset < 0) {
            lower -= lower_offset;
        }
        if (upper_offset > 0) {
            upper -= upper_offset;
        }
        if (mode == layout::kDatetimeConversionClamp) {
            if (millis < lower) {
                millis = lower;
            } else if (millis > upper) {
                millis = upper;
            }
        } else if (millis < lower || millis > upper) {
            return datetime_ms_from_millis(self, millis);
        }
    }
    if (!options->tz_aware) {
        return datetime_at(millis, Py_None);
    }
    PyObject* aware = datetime_at(millis, state->UTC);
    if (aware == nullptr || !convert_zone) {
        return aware;
    }
    Ref utc_value = Ref::steal(aware);
    return PyObject_CallMethodOneArg(aware, state->_astimezone_str, tzinfo);
}

PyObject* datetime_from_millis(long long millis) noexcept {
    return datetime_at(millis, Py_None);
}

PyObject* datetime_ms_from_millis(PyObject* self, long long millis) noexcept {
    module_state* state = get_state(self);
    if (state == nullptr) {
        return nullptr;
    }
    Ref count = Ref::steal(PyLong_FromLongLong(millis));
    if (!count) {
        return nullptr;
    }
    return PyObject_CallOneArg(state->DatetimeMS, count.get());
}

} // namespace quern
