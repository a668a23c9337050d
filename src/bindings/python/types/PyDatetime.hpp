// The stored forms of Python dates, datetimes and times: one u64 each, bit 0 the least
// significant.
//   date:              day 0-4, month 5-8, year 9-24
//   naive datetime:    microsecond 0-19, second 20-25, minute 26-31, hour 32-36, day 37-41,
//                      month 42-45, year 46-61
//   aware datetime:    offset hours 0-6, offset days flag 7, millisecond 8-17, second 18-23,
//                      minute 24-29, hour 30-34, day 35-39, month 40-43, year 44-59
//   naive time:        microsecond 0-19, second 20-25, minute 26-31, hour 32-36
//   aware time:        the naive time's fields, offset days flag 42, offset hours 43-49
// A UTC offset is kept as its normalised timedelta's (days part, whole hours of the seconds
// part): -05:00 is days -1 and 19 hours. Only whole-hour offsets are packed; others are
// refused, so no value is stored at another instant. Unpacking makes a fixed-offset timezone.
// Requires: the calling thread holds the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <utility>

namespace hvk::python
{

    // Imports the interpreter's datetime interface once; false with a Python error set when
    // it cannot. Every packer and unpacker calls it first.
    bool init_datetime();

    // The UTC offset that tzinfo gives for value as (days part, whole hours of the seconds
    // part). std::runtime_error "tzinfo must have a utcoffset method."; InputException "Failed
    // to call utcoffset method.", "utcoffset must return a timedelta object.", "Unsupported UTC
    // offset: " + str(offset) for one that is not a whole number of hours.
    std::pair<int, int> get_utc_offset(PyObject *tzinfo, PyObject *value);

    // The tzinfo of an aware datetime or time, else None (a new reference either way).
    PyObject *get_tz_info(PyObject *object);
    bool isDatatimeWithTZ(PyObject *object);

    // The packed forms. InputException "Expected a <kind> object, got " + type name for a value
    // of another type; the aware forms also the errors of get_utc_offset, "Datetime with timezone
    // must have tzinfo" (std::runtime_error for a datetime, InputException for a time) and
    // std::runtime_error "Invalid timezone days: should be -1 or 0".
    std::uint64_t pyDateToUint64(PyObject *date);
    std::uint64_t pyDateTimeToToUint64(PyObject *datetime);
    std::uint64_t pyDateTimeWithTzToUint64(PyObject *datetime);
    std::uint64_t pyTimeToUint64(PyObject *time);
    std::uint64_t pyTimeWithTzToUint64(PyObject *time);

    // The aware forms of the same instant at offset 0, whatever the value's offset (minutes
    // and microseconds included), so that equal instants give one word: the offset is the one
    // the value's own utcoffset() gives, a datetime's with fold 0 (as Python compares and hashes them); a
    // value whose utcoffset() is None gives its naive form, as Python then compares it. An
    // aware time's instant is taken within the day. InputException "Failed to call utcoffset
    // method.", "utcoffset must return a timedelta object." and the type errors above.
    std::uint64_t pyDateTimeWithTzToUtcUint64(PyObject *datetime);
    std::uint64_t pyTimeWithTzToUtcUint64(PyObject *time);

    // New objects of the packed values, or null with a Python error set.
    PyObject *uint64ToPyDate(std::uint64_t value);
    PyObject *uint64ToPyDatetime(std::uint64_t value);
    PyObject *uint64ToPyDatetimeWithTZ(std::uint64_t value);
    PyObject *uint64ToPyTime(std::uint64_t value);
    PyObject *uint64ToPyTimeWithTz(std::uint64_t value);

}
