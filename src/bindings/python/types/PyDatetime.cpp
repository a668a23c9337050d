/*
 * Packs Python date, datetime and time objects into 64-bit words and builds Python objects back
 * from such words. Sets of bit-range constants, one per layout, serve both directions. The packers
 * check the datetime interface and the argument's type first and throw C++ exceptions, while the
 * unpackers check only the interface and return null with a Python error set. Two further packers
 * move an aware value to offset 0 in integer microseconds before packing it, so the value's own
 * offset drops out of the word. The datetime macros work through the pointer that init_datetime
 * fills, so that call has to come before them.
 */
#include <bindings/python/types/PyDatetime.hpp>

#include <datetime.h>

#include <optional>
#include <stdexcept>

#include <bindings/python/types/BitField.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/exception/ThrowIt.hpp>

namespace hvk::python
{

    namespace
    {
        // One bit range of a packed word. The ranges of one layout must not overlap, since each
        // put works on a word that already holds the other fields.
        struct Field
        {
            unsigned m_position;
            unsigned m_width;

            // Returns the new word and leaves its argument alone, so packers chain the calls: the
            // first starts from 0 and the next ones take the previous result.
            std::uint64_t put(std::uint64_t value, long field) const
            {
                return set_bytes(value, m_position, m_width, static_cast<std::uint64_t>(field));
            }
            // The widest field of the layouts below has 20 bits, so narrowing to int loses
            // nothing.
            int get(std::uint64_t value) const { return static_cast<int>(get_bytes(value, m_position, m_width)); }
        };

        namespace date_field
        {
            constexpr Field DAY{0, 5}, MONTH{5, 4}, YEAR{9, 16};
        }
        namespace datetime_field
        {
            // These fields fill 62 bits, which leaves no room for the 8 bits of an offset.
            constexpr Field MICROSECOND{0, 20}, SECOND{20, 6}, MINUTE{26, 6}, HOUR{32, 5}, DAY{37, 5}, MONTH{42, 4},
                YEAR{46, 16};
        }
        namespace datetime_tz_field
        {
            // A 10-bit millisecond in place of the 20-bit microsecond brings fields and offset to
            // 60 bits; with microseconds they would need 70 and not fit the word.
            constexpr Field OFFSET_HOURS{0, 7}, OFFSET_DAYS{7, 1}, MILLISECOND{8, 10}, SECOND{18, 6}, MINUTE{24, 6},
                HOUR{30, 5}, DAY{35, 5}, MONTH{40, 4}, YEAR{44, 16};
        }
        // an aware time adds the offset to the naive time's fields
        namespace time_field
        {
            // The first four ranges serve naive and aware times alike. Bits 37 to 41 lie between
            // the hour and the offset and stay zero.
            constexpr Field MICROSECOND{0, 20}, SECOND{20, 6}, MINUTE{26, 6}, HOUR{32, 5}, OFFSET_DAYS{42, 1},
                OFFSET_HOURS{43, 7};
        }

        // only the low six bits of a stored offset's hours are read back
        constexpr int OFFSET_HOURS_READ_MASK = 63;
        constexpr int SECONDS_PER_HOUR = 3600;

        // The throwing form of init_datetime, for the functions that report failure by C++
        // exception instead of a null result.
        void requireApi()
        {
            if (!init_datetime()) {
                throw std::runtime_error("Failed to import the datetime interface");
            }
        }

        template <typename Check> void requireType(PyObject *object, Check check, const char *kind)
        {
            // This must precede the check: the type-check macros read the type objects through the
            // interface pointer, which is null until the import.
            requireApi();
            if (!object || !check(object)) {
                THROWF(InputException) << "Expected a " << kind << " object, got "
                                       << (object ? Py_TYPE(object)->tp_name : "null");
            }
        }

        // The macros are wrapped as functions so that requireType can take them as an argument. A
        // datetime passes here too, as Python derives it from date; pyDateToUint64 then keeps only
        // its day, month and year.
        bool isDate(PyObject *object) { return PyDate_Check(object); }
        bool isDateTime(PyObject *object) { return PyDateTime_Check(object); }
        bool isTime(PyObject *object) { return PyTime_Check(object); }

        // The stored (days flag, hours) of an aware value's tzinfo.
        std::pair<int, int> storedOffset(PyObject *tzinfo, PyObject *value)
        {
            // The tzinfo is asked directly, so its answer has not been through the range check
            // that Python's own datetime.utcoffset() makes; the days part is therefore tested
            // here, as one flag bit can tell only 0 from -1.
            const auto [days, hours] = get_utc_offset(tzinfo, value);
            if (days != 0 && days != -1) {
                throw std::runtime_error("Invalid timezone days: should be -1 or 0");
            }
            return {days == -1 ? 1 : 0, hours};
        }

        // A fixed-offset timezone of the stored offset, or null with a Python error set.
        shared_py_object makeTimezone(int days_flag, int hours)
        {
            // The parts are added again as a timedelta: flag 1 with 19 hours gives -86400 + 68400
            // = -18000 seconds, which is -05:00. Python refuses an offset of 24 hours or more, so
            // flag 0 with 30 hours ends in null with its ValueError set.
            shared_py_object offset(PyDelta_FromDSU(days_flag ? -1 : 0, (hours & OFFSET_HOURS_READ_MASK) * SECONDS_PER_HOUR, 0));
            if (!offset) {
                return {};
            }
            return shared_py_object(PyTimeZone_FromOffset(offset.get()));
        }
    }

    namespace
    {
        constexpr long long US_PER_SECOND = 1000000;
        constexpr long long US_PER_DAY = 86400 * US_PER_SECOND;

        // Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
        long long daysFromCivil(long long year, unsigned month, unsigned day)
        {
            // The year is counted from March, so January and February belong to the year before
            // and a leap day falls at the year's end, where it shifts no later month.
            year -= month <= 2;
            // Division truncates toward zero, so a negative year is lowered by 399 first to get
            // the floor; year_of_era then stays within 0 to 399.
            const long long era = (year >= 0 ? year : year - 399) / 400;
            const auto year_of_era = static_cast<unsigned>(year - era * 400);
            const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
            const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
            // A 400-year era has 146097 days. For 1970-01-01 the year becomes 1969, era 4,
            // year_of_era 369 and day_of_year 306, so the sum is 584388 + 135080 = 719468 and the
            // result is 0.
            return era * 146097 + static_cast<long long>(day_of_era) - 719468;
        }

        // A calendar date with month 1 to 12 and day from 1. The year is a plain signed count in
        // which year 0 precedes year 1.
        struct Civil
        {
            long long m_year;
            unsigned m_month;
            unsigned m_day;
        };

        // The inverse of daysFromCivil, with the same March-based year. Day 0 gives era 4,
        // year_of_era 369, day_of_year 306 and mp 10, hence month 1, day 1 and, with one added for
        // January, year 1970.
        Civil civilFromDays(long long days)
        {
            days += 719468;
            const long long era = (days >= 0 ? days : days - 146096) / 146097;
            const auto day_of_era = static_cast<unsigned>(days - era * 146097);
            // The day count is corrected for leap days before the division by 365; without that,
            // the last days of a long run of years would be counted into the next year.
            const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
            const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
            const unsigned mp = (5 * day_of_year + 2) / 153;
            const unsigned month = mp < 10 ? mp + 3 : mp - 9;
            return {static_cast<long long>(year_of_era) + era * 400 + (month <= 2), month, day_of_year - (153 * mp + 2) / 5 + 1};
        }

        // The offset from UTC in microseconds that the value's own utcoffset() gives; none when
        // the value says it has none.
        std::optional<long long> utcOffsetOf(PyObject *value)
        {
            // Calls the method on the value, not on its tzinfo as get_utc_offset does, so Python
            // chooses what the tzinfo is given and a None answer is a normal result here.
            shared_py_object offset(PyObject_CallMethod(value, "utcoffset", nullptr));
            if (!offset) {
                PyErr_Clear();
                THROWF(InputException) << "Failed to call utcoffset method.";
            }
            if (offset.get() == Py_None) {
                return std::nullopt;
            }
            if (!PyDelta_Check(offset.get())) {
                THROWF(InputException) << "utcoffset must return a timedelta object.";
            }
            // A timedelta keeps its sign in the days part alone, so the parts simply add up: days
            // -1 with 68400 seconds gives -18000 seconds. The LL factor makes the sum 64-bit
            // before it is scaled to microseconds.
            return (PyDateTime_DELTA_GET_DAYS(offset.get()) * 86400LL + PyDateTime_DELTA_GET_SECONDS(offset.get())) *
                       US_PER_SECOND +
                   PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
        }

        // The datetime with fold 0, whose offset Python hashes and compares it by; null when its
        // fold is 0 already. (A time's utcoffset() does not see its fold.)
        shared_py_object unfolded(PyObject *datetime)
        {
            if (!PyDateTime_DATE_GET_FOLD(datetime)) {
                return {};
            }
            // A naive datetime yields None here, which the constructor accepts, so the copy is
            // naive as well.
            const shared_py_object tzinfo(get_tz_info(datetime));
            shared_py_object made(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
                PyDateTime_GET_YEAR(datetime), PyDateTime_GET_MONTH(datetime), PyDateTime_GET_DAY(datetime),
                PyDateTime_DATE_GET_HOUR(datetime), PyDateTime_DATE_GET_MINUTE(datetime),
                PyDateTime_DATE_GET_SECOND(datetime), PyDateTime_DATE_GET_MICROSECOND(datetime), tzinfo.get(), 0,
                PyDateTimeAPI->DateTimeType));
            if (!made) {
                PyErr_Clear();
                THROWF(InputException) << "Failed to call utcoffset method.";
            }
            return made;
        }

        // Division rounded down for a positive or negative dividend. With truncation, one
        // microsecond before midnight would give day 0 and a negative time of day; here
        // floorDiv(-1, US_PER_DAY) is -1, which leaves 86399999999 microseconds.
        long long floorDiv(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
    }

    bool init_datetime()
    {
        // datetime.h gives each source file its own static pointer, so this fills the one used
        // here and not that of another file that includes the header.
        if (!PyDateTimeAPI) {
            PyDateTime_IMPORT;
        }
        return PyDateTimeAPI != nullptr;
    }

    std::pair<int, int> get_utc_offset(PyObject *tzinfo, PyObject *value)
    {
        requireApi();
        shared_py_object method(PyObject_GetAttrString(tzinfo, "utcoffset"));
        if (!method) {
            // Printing also clears the Python error, so none is left pending beside the C++
            // exception.
            PyErr_Print();
            throw std::runtime_error("tzinfo must have a utcoffset method.");
        }
        shared_py_object offset(PyObject_CallOneArg(method.get(), value));
        if (!offset) {
            PyErr_Clear();
            THROWF(InputException) << "Failed to call utcoffset method.";
        }
        if (!PyDelta_Check(offset.get())) {
            THROWF(InputException) << "utcoffset must return a timedelta object.";
        }
        // The seconds part of a normalised timedelta is never negative, so the remainder test also
        // holds west of UTC: -00:30 is days -1 and 84600 seconds, leaves 1800 and is refused. The
        // hours returned are 0 to 23.
        const int seconds = PyDateTime_DELTA_GET_SECONDS(offset.get());
        if (seconds % SECONDS_PER_HOUR != 0 || PyDateTime_DELTA_GET_MICROSECONDS(offset.get()) != 0) {
            // the layout keeps whole hours: anything finer would read back as another instant
            shared_py_object text(PyObject_Str(offset.get()));
            // The characters belong to text, which has to live until the message is built. A
            // failure to make the text is cleared below and shows as "?".
            const char *chars = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
            PyErr_Clear();
            THROWF(InputException) << "Unsupported UTC offset: " << (chars ? chars : "?");
        }
        return {PyDateTime_DELTA_GET_DAYS(offset.get()), seconds / SECONDS_PER_HOUR};
    }

    PyObject *get_tz_info(PyObject *object)
    {
        requireApi();
        PyObject *tzinfo = Py_None;
        // The flag is tested before the member is read because a naive object is allocated without
        // room for a tzinfo.
        if (PyDateTime_Check(object) && _PyDateTime_HAS_TZINFO(object)) {
            tzinfo = reinterpret_cast<PyDateTime_DateTime *>(object)->tzinfo;
        } else if (PyTime_Check(object) && _PyDateTime_HAS_TZINFO(object)) {
            tzinfo = reinterpret_cast<PyDateTime_Time *>(object)->tzinfo;
        }
        return Py_NewRef(tzinfo);
    }

    // Looks at the tzinfo alone: a datetime whose utcoffset() would give None still counts, and a
    // time object never does.
    bool isDatatimeWithTZ(PyObject *object)
    {
        requireApi();
        return PyDateTime_Check(object) && _PyDateTime_HAS_TZINFO(object) &&
               reinterpret_cast<PyDateTime_DateTime *>(object)->tzinfo != Py_None;
    }

    // For 2024-03-15 the word is 15 + 3 * 32 + 2024 * 512 = 1036399. The year takes the highest
    // bits, so words order as their dates do.
    std::uint64_t pyDateToUint64(PyObject *date)
    {
        using namespace date_field;
        requireType(date, isDate, "date");
        std::uint64_t value = DAY.put(0, PyDateTime_GET_DAY(date));
        value = MONTH.put(value, PyDateTime_GET_MONTH(date));
        return YEAR.put(value, PyDateTime_GET_YEAR(date));
    }

    // A tzinfo is ignored and not refused, which lets pyDateTimeWithTzToUtcUint64 use this for a
    // value without an offset.
    std::uint64_t pyDateTimeToToUint64(PyObject *datetime)
    {
        using namespace datetime_field;
        requireType(datetime, isDateTime, "datetime");
        std::uint64_t value = MICROSECOND.put(0, PyDateTime_DATE_GET_MICROSECOND(datetime));
        value = SECOND.put(value, PyDateTime_DATE_GET_SECOND(datetime));
        value = MINUTE.put(value, PyDateTime_DATE_GET_MINUTE(datetime));
        value = HOUR.put(value, PyDateTime_DATE_GET_HOUR(datetime));
        value = DAY.put(value, PyDateTime_GET_DAY(datetime));
        value = MONTH.put(value, PyDateTime_GET_MONTH(datetime));
        return YEAR.put(value, PyDateTime_GET_YEAR(datetime));
    }

    std::uint64_t pyDateTimeWithTzToUint64(PyObject *datetime)
    {
        using namespace datetime_tz_field;
        requireType(datetime, isDateTime, "datetime");
        shared_py_object tzinfo(get_tz_info(datetime));
        // isDateTime accepts naive values as well, and those have no offset to store.
        if (tzinfo.get() == Py_None) {
            throw std::runtime_error("Datetime with timezone must have tzinfo");
        }
        const auto [days_flag, hours] = storedOffset(tzinfo.get(), datetime);
        std::uint64_t value = OFFSET_HOURS.put(0, hours);
        value = OFFSET_DAYS.put(value, days_flag);
        // The digits below a millisecond are cut off, not rounded: 123999 microseconds are stored
        // as 123.
        value = MILLISECOND.put(value, PyDateTime_DATE_GET_MICROSECOND(datetime) / 1000);
        value = SECOND.put(value, PyDateTime_DATE_GET_SECOND(datetime));
        value = MINUTE.put(value, PyDateTime_DATE_GET_MINUTE(datetime));
        value = HOUR.put(value, PyDateTime_DATE_GET_HOUR(datetime));
        value = DAY.put(value, PyDateTime_GET_DAY(datetime));
        value = MONTH.put(value, PyDateTime_GET_MONTH(datetime));
        return YEAR.put(value, PyDateTime_GET_YEAR(datetime));
    }

    std::uint64_t pyTimeToUint64(PyObject *time)
    {
        using namespace time_field;
        requireType(time, isTime, "time");
        std::uint64_t value = MICROSECOND.put(0, PyDateTime_TIME_GET_MICROSECOND(time));
        value = SECOND.put(value, PyDateTime_TIME_GET_SECOND(time));
        value = MINUTE.put(value, PyDateTime_TIME_GET_MINUTE(time));
        return HOUR.put(value, PyDateTime_TIME_GET_HOUR(time));
    }

    std::uint64_t pyTimeWithTzToUint64(PyObject *time)
    {
        using namespace time_field;
        requireType(time, isTime, "time");
        shared_py_object tzinfo(get_tz_info(time));
        if (tzinfo.get() == Py_None) {
            THROWF(InputException) << "Datetime with timezone must have tzinfo";
        }
        const auto [days_flag, hours] = storedOffset(tzinfo.get(), time);
        // The offset bits lie above the naive fields, so they can be added to the finished naive
        // word.
        const std::uint64_t value = OFFSET_DAYS.put(pyTimeToUint64(time), days_flag);
        return OFFSET_HOURS.put(value, hours);
    }

    std::uint64_t pyDateTimeWithTzToUtcUint64(PyObject *datetime)
    {
        using namespace datetime_tz_field;
        requireType(datetime, isDateTime, "datetime");
        const shared_py_object unfolded_value = unfolded(datetime);
        // The copy serves only to find the offset; the fields below are read from the original,
        // whose clock time is the same.
        const std::optional<long long> offset = utcOffsetOf(unfolded_value ? unfolded_value.get() : datetime);
        if (!offset) {
            return pyDateTimeToToUint64(datetime);
        }
        const long long seconds = PyDateTime_DATE_GET_HOUR(datetime) * 3600LL + PyDateTime_DATE_GET_MINUTE(datetime) * 60LL +
                                  PyDateTime_DATE_GET_SECOND(datetime);
        const long long local = daysFromCivil(PyDateTime_GET_YEAR(datetime), PyDateTime_GET_MONTH(datetime),
                                              PyDateTime_GET_DAY(datetime)) *
                                    US_PER_DAY +
                                seconds * US_PER_SECOND + PyDateTime_DATE_GET_MICROSECOND(datetime);
        // For 2024-01-01 00:30 at +02:00 this falls 90 minutes before midnight, so days drops by
        // one and the word holds 2023-12-31 22:30.
        const long long utc = local - *offset;
        const long long days = floorDiv(utc, US_PER_DAY);
        const long long of_day = utc - days * US_PER_DAY;
        const Civil date = civilFromDays(days);
        const long long second_of_day = of_day / US_PER_SECOND;
        // Starting from 0 leaves both offset fields at zero. The cut to milliseconds comes after
        // the shift, so an offset with microseconds still counts.
        std::uint64_t value = MILLISECOND.put(0, static_cast<long>(of_day % US_PER_SECOND / 1000));
        value = SECOND.put(value, static_cast<long>(second_of_day % 60));
        value = MINUTE.put(value, static_cast<long>(second_of_day / 60 % 60));
        value = HOUR.put(value, static_cast<long>(second_of_day / 3600));
        value = DAY.put(value, static_cast<long>(date.m_day));
        value = MONTH.put(value, static_cast<long>(date.m_month));
        // The shift can leave Python's range of years: 0001-01-01 00:00 at +01:00 lands in year 0,
        // which the 16-bit field still holds.
        return YEAR.put(value, static_cast<long>(date.m_year));
    }

    std::uint64_t pyTimeWithTzToUtcUint64(PyObject *time)
    {
        using namespace time_field;
        requireType(time, isTime, "time");
        const std::optional<long long> offset = utcOffsetOf(time);
        if (!offset) {
            return pyTimeToUint64(time);
        }
        const long long local = (PyDateTime_TIME_GET_HOUR(time) * 3600LL + PyDateTime_TIME_GET_MINUTE(time) * 60LL +
                                 PyDateTime_TIME_GET_SECOND(time)) *
                                    US_PER_SECOND +
                                PyDateTime_TIME_GET_MICROSECOND(time);
        const long long utc = local - *offset;
        // The day found by floorDiv is discarded, which wraps the time around midnight: 01:00 at
        // +02:00 becomes 23:00.
        const long long of_day = utc - floorDiv(utc, US_PER_DAY) * US_PER_DAY;
        const long long second_of_day = of_day / US_PER_SECOND;
        std::uint64_t value = MICROSECOND.put(0, static_cast<long>(of_day % US_PER_SECOND));
        value = SECOND.put(value, static_cast<long>(second_of_day % 60));
        value = MINUTE.put(value, static_cast<long>(second_of_day / 60 % 60));
        return HOUR.put(value, static_cast<long>(second_of_day / 3600));
    }

    PyObject *uint64ToPyDate(std::uint64_t value)
    {
        using namespace date_field;
        if (!init_datetime()) {
            return nullptr;
        }
        // Python checks the ranges itself, so a word that holds no valid date, such as 0 with its
        // month 0, gives null and a ValueError.
        return PyDate_FromDate(YEAR.get(value), MONTH.get(value), DAY.get(value));
    }

    PyObject *uint64ToPyDatetime(std::uint64_t value)
    {
        using namespace datetime_field;
        if (!init_datetime()) {
            return nullptr;
        }
        return PyDateTime_FromDateAndTime(YEAR.get(value), MONTH.get(value), DAY.get(value), HOUR.get(value),
                                          MINUTE.get(value), SECOND.get(value), MICROSECOND.get(value));
    }

    PyObject *uint64ToPyDatetimeWithTZ(std::uint64_t value)
    {
        using namespace datetime_tz_field;
        if (!init_datetime()) {
            return nullptr;
        }
        // Made before the datetime because it can fail by itself; the datetime takes its own
        // reference, so this one may go at return.
        shared_py_object tz = makeTimezone(OFFSET_DAYS.get(value), OFFSET_HOURS.get(value));
        if (!tz) {
            return nullptr;
        }
        return PyDateTimeAPI->DateTime_FromDateAndTime(YEAR.get(value), MONTH.get(value), DAY.get(value),
                                                       HOUR.get(value), MINUTE.get(value), SECOND.get(value),
                                                       MILLISECOND.get(value) * 1000, tz.get(),
                                                       PyDateTimeAPI->DateTimeType);
    }

    PyObject *uint64ToPyTime(std::uint64_t value)
    {
        using namespace time_field;
        if (!init_datetime()) {
            return nullptr;
        }
        // Reads only the fields shared by both time layouts, so the offset bits of an aware word
        // would be ignored.
        return PyTime_FromTime(HOUR.get(value), MINUTE.get(value), SECOND.get(value), MICROSECOND.get(value));
    }

    PyObject *uint64ToPyTimeWithTz(std::uint64_t value)
    {
        using namespace time_field;
        if (!init_datetime()) {
            return nullptr;
        }
        // The word does not say whether it is naive or aware, so the caller must know: a naive
        // time read here has zero offset bits and comes back at UTC.
        shared_py_object tz = makeTimezone(OFFSET_DAYS.get(value), OFFSET_HOURS.get(value));
        if (!tz) {
            return nullptr;
        }
        return PyDateTimeAPI->Time_FromTime(HOUR.get(value), MINUTE.get(value), SECOND.get(value),
                                            MICROSECOND.get(value), tz.get(), PyDateTimeAPI->TimeType);
    }

}
