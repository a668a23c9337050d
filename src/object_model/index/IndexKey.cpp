/*
 * Maps Python keys to unsigned 64-bit numbers that compare as the keys do, and tells which kind of
 * tree a first key calls for. extractIndexKey picks the encoder by type id: dates and datetimes
 * are summed into microseconds, times likewise within one day, and Decimals are packed into bit
 * fields. Aware values are shifted by utcOffset after the sum, so equal instants in different
 * zones get equal keys. No state is kept between calls. In the encoders here, a failed Python call
 * has its error cleared and is reported by unconvertible as a C++ exception instead.
 */
#include <object_model/index/IndexKey.hpp>

#include <datetime.h>

#include <algorithm>
#include <limits>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/exception/ThrowIt.hpp>

namespace hvk::object_model
{

    using bindings::TypeId;

    namespace
    {

        constexpr std::int64_t c_micros_per_second = 1000000;
        constexpr std::int64_t c_micros_per_day = 86400 * c_micros_per_second;

        // Being noreturn, it lets extractIndexKey end its default case without a return value.
        [[noreturn]] void unconvertible(PyObject *key)
        {
            THROWF_COLD(InputException, "Unable to convert object of type ", Py_TYPE(key)->tp_name, " to UInt64");
        }

        // Days from 0001-01-01 to the proleptic Gregorian date.
        std::int64_t ordinalDays(std::int64_t year, unsigned month, unsigned day)
        {
            // The year is counted from March, which puts a leap day last; January and February
            // belong to the year before. Python years start at 1, so the result is at least 0 and
            // the truncating divisions below act as floors.
            year -= month <= 2 ? 1 : 0;
            const std::int64_t era = year / 400;
            const std::int64_t year_of_era = year - era * 400;
            // Days before the month, counted from March: 1 March gives 0, 1 January gives (153 *
            // 10 + 2) / 5 = 306.
            const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
            const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
            // 0001-01-01 is day 306 of the era beginning 0000-03-01
            return era * 146097 + day_of_era - 306;
        }

        std::int64_t timeOfDay(int hour, int minute, int second, int micros)
        {
            return (static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second) * c_micros_per_second + micros;
        }

        // The value's UTC offset in microseconds; 0 for a naive value.
        std::int64_t utcOffset(PyObject *key)
        {
            python::shared_py_object offset(PyObject_CallMethod(key, "utcoffset", nullptr));
            if (!offset) {
                // The Python error must not stay set once the C++ exception replaces it.
                PyErr_Clear();
                unconvertible(key);
            }
            if (offset.get() == Py_None) {
                return 0;
            }
            PyObject *delta = offset.get();
            // Python keeps seconds and microseconds non-negative and puts the sign in the days: -5
            // hours is -1 day plus 68400 seconds, which sums to -18000 seconds.
            return PyDateTime_DELTA_GET_DAYS(delta) * c_micros_per_day +
                   PyDateTime_DELTA_GET_SECONDS(delta) * c_micros_per_second +
                   PyDateTime_DELTA_GET_MICROSECONDS(delta);
        }

        std::uint64_t dateTimeKey(PyObject *key, bool has_time, bool aware)
        {
            // These macros read fields without checking the type, so the type id must match the
            // object; the hour macros below need a real datetime, hence has_time.
            std::int64_t micros = ordinalDays(PyDateTime_GET_YEAR(key), PyDateTime_GET_MONTH(key),
                                              PyDateTime_GET_DAY(key)) * c_micros_per_day;
            if (has_time) {
                micros += timeOfDay(PyDateTime_DATE_GET_HOUR(key), PyDateTime_DATE_GET_MINUTE(key),
                                    PyDateTime_DATE_GET_SECOND(key), PyDateTime_DATE_GET_MICROSECOND(key));
            }
            if (aware) {
                micros -= utcOffset(key);
            }
            // 0001-01-01 00:00 at +02:00 comes out two hours negative; without the clamp the cast
            // would sort it after every other date.
            return static_cast<std::uint64_t>(std::max<std::int64_t>(micros, 0));
        }

        std::uint64_t timeKey(PyObject *key, bool aware)
        {
            std::int64_t micros = timeOfDay(PyDateTime_TIME_GET_HOUR(key), PyDateTime_TIME_GET_MINUTE(key),
                                            PyDateTime_TIME_GET_SECOND(key), PyDateTime_TIME_GET_MICROSECOND(key));
            if (aware) {
                // C++ remainders keep the sign, so a day is added before the second one: 01:00 at
                // +02:00 is -1 hour and becomes 23:00.
                micros = ((micros - utcOffset(key)) % c_micros_per_day + c_micros_per_day) % c_micros_per_day;
            }
            return static_cast<std::uint64_t>(micros);
        }

        // Sixteen digits are the most that 54 bits hold, and 1 + 9 + 54 bits fill the word.
        constexpr unsigned c_decimal_digits = 16;
        constexpr int c_max_exponent = 255;
        constexpr unsigned c_mantissa_bits = 54;
        constexpr std::uint64_t c_sign_bit = std::uint64_t(1) << 63;

        // Sign bit, then exponent + 256 (9 bits), then 16 digits (below 2^54, the first one not
        // 0); a negative value takes the complement of its magnitude's code below the sign bit.
        std::uint64_t decimalKey(PyObject *key)
        {
            python::shared_py_object parts(PyObject_CallMethod(key, "as_tuple", nullptr));
            if (!parts || !PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 3) {
                PyErr_Clear();
                unconvertible(key);
            }
            PyObject *sign = PyTuple_GET_ITEM(parts.get(), 0);
            PyObject *digits = PyTuple_GET_ITEM(parts.get(), 1);
            PyObject *exponent = PyTuple_GET_ITEM(parts.get(), 2);
            if (!PyLong_Check(exponent) || !PyTuple_Check(digits)) {
                // NaN and the infinities name their exponent by a letter
                unconvertible(key);
            }
            const Py_ssize_t count = PyTuple_GET_SIZE(digits);
            std::uint64_t mantissa = 0;
            unsigned taken = 0;
            Py_ssize_t first = 0;
            // Leading zeros would break the rule that the first mantissa digit is not 0, on which
            // the order within one exponent rests.
            while (first < count && PyLong_AsLong(PyTuple_GET_ITEM(digits, first)) == 0) {
                ++first;
            }
            // Zero has no leading digit to scale by, so it leaves here, with one code whatever its
            // sign or exponent.
            if (first == count) {
                return c_sign_bit;
            }
            // Further digits are cut off, not rounded.
            for (Py_ssize_t i = first; i < count && taken < c_decimal_digits; ++i, ++taken) {
                mantissa = mantissa * 10 + static_cast<std::uint64_t>(PyLong_AsLong(PyTuple_GET_ITEM(digits, i)));
            }
            // Padding makes equal values equal codes: 1.5 and 1.50 both give 1500000000000000 with
            // adjusted exponent 1.
            for (; taken < c_decimal_digits; ++taken) {
                mantissa *= 10;
            }
            // the value is 0.d1d2... times 10 to the adjusted exponent
            const long long adjusted = PyLong_AsLongLong(exponent) + static_cast<long long>(count - first);
            // One check covers the digit and exponent conversions above, whose -1 on failure is
            // ambiguous by itself.
            if (PyErr_Occurred()) {
                PyErr_Clear();
                unconvertible(key);
            }
            std::uint64_t code;
            // Magnitudes too large share the top code, and those too small share the code next to
            // zero, so they tie but stay on the right side of everything else.
            if (adjusted > c_max_exponent) {
                code = std::numeric_limits<std::uint64_t>::max();
            } else if (adjusted < -c_max_exponent) {
                code = c_sign_bit + 1;
            } else {
                // The stored exponent runs from 1 to 511; 12.5 has adjusted exponent 2, stored as
                // 258, over mantissa 1250000000000000.
                code = c_sign_bit | (static_cast<std::uint64_t>(adjusted + c_max_exponent + 1) << c_mantissa_bits) |
                       mantissa;
            }
            // Negation turns 2^63 + x into 2^63 - x, so larger magnitudes sort lower and the top
            // code becomes 1.
            const bool negative = PyLong_AsLong(sign) != 0;
            // the complement keeps every negative code below zero's
            return negative ? (~code) + 1 : code;
        }

    }

    IndexDataType getIndexDataType(TypeId type_id)
    {
        switch (type_id) {
            case TypeId::INTEGER:
                return IndexDataType::INT64;
            case TypeId::DATETIME:
            case TypeId::DATETIME_TZ:
            case TypeId::DATE:
            case TypeId::TIME:
            case TypeId::TIME_TZ:
            case TypeId::DECIMAL:
                return IndexDataType::UINT64;
            default:
                THROWF_COLD(InputException, "Unsupported index key type: ", static_cast<unsigned>(type_id));
        }
    }

    std::uint64_t extractIndexKey(TypeId type_id, PyObject *key)
    {
        switch (type_id) {
            case TypeId::DATETIME:
                return dateTimeKey(key, true, false);
            case TypeId::DATETIME_TZ:
                return dateTimeKey(key, true, true);
            case TypeId::DATE:
                return dateTimeKey(key, false, false);
            case TypeId::TIME:
                return timeKey(key, false);
            case TypeId::TIME_TZ:
                return timeKey(key, true);
            case TypeId::DECIMAL:
                return decimalKey(key);
            // An int as first key fixes an int64 index, so this case serves ints used with an
            // index that is already uint64.
            case TypeId::INTEGER:
                return python::PyToolkit::getTypeManager().extractUInt64(type_id, key);
            default:
                unconvertible(key);
        }
    }

}
