// BSON datetimes (milliseconds since the Unix epoch) to and from Python values.
#pragma once

#include <Python.h>

#include "quern_api.h"

namespace quern {

// Decoding: a datetime or DatetimeMS under the options' conversion mode; null on failure.
PyObject* decode_datetime(PyObject* self, long long millis,
                          const codec_options_t* options) noexcept;
PyObject* datetime_from_millis(long long millis) noexcept;
PyObject* datetime_ms_from_millis(PyObject* self, long long millis) noexcept;

// Encoding: the UTC wall time stored in `datetime` as milliseconds; cannot fail.
long long millis_from_datetime(PyObject* datetime) noexcept;
// The instant of `datetime`'s wall time minus `offset` (a timedelta), as milliseconds rounded
// down; cannot fail, whatever year the instant falls in.
long long millis_from_datetime_offset(PyObject* datetime, PyObject* offset) noexcept;
// int(dt) as a signed 64-bit count; 1, or 0 with an exception set.
int millis_from_datetime_ms(PyObject* dt, long long* out) noexcept;

} // namespace quern
