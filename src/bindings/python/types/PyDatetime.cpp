#include <bindings/python/types/PyDatetime.hpp>

#include <datetime.h>

#include <stdexcept>

#include <bindings/python/types/BitField.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/exception/ThrowIt.hpp>

namespace hvk::python
{

    namespace
    {
        struct Field
        {
            unsigned m_position;
            unsigned m_width;

            std::uint64_t put(std::uint64_t value, long field) const
            {
                return set_bytes(value, m_position, m_width, static_cast<std::uint64_t>(field));
            }
            int get(std::uint64_t value) const { return static_cast<int>(get_bytes(value, m_position, m_width)); }
        };

        namespace date_field
        {
            constexpr Field DAY{0, 5}, MONTH{5, 4}, YEAR{9, 16};
        }
        namespace datetime_field
        {
            constexpr Field MICROSECOND{0, 20}, SECOND{20, 6}, MINUTE{26, 6}, HOUR{32, 5}, DAY{37, 5}, MONTH{42, 4},
                YEAR{46, 16};
        }
        namespace datetime_tz_field
        {
            constexpr Field OFFSET_HOURS{0, 7}, OFFSET_DAYS{7, 1}, MILLISECOND{8, 10}, SECOND{18, 6}, MINUTE{24, 6},
                HOUR{30, 5}, DAY{35, 5}, MONTH{40, 4}, YEAR{44, 16};
        }
        // an aware time adds the offset to the naive time's fields
        namespace time_field
        {
            constexpr Field MICROSECOND{0, 20}, SECOND{20, 6}, MINUTE{26, 6}, HOUR{32, 5}, OFFSET_DAYS{42, 1},
                OFFSET_HOURS{43, 7};
        }

        // only the low six bits of a stored offset's hours are read back
        constexpr int OFFSET_HOURS_READ_MASK = 63;
        constexpr int SECONDS_PER_HOUR = 3600;

        void requireApi()
        {
            if (!init_datetime()) {
                throw std::runtime_error("Failed to import the datetime interface");
            }
        }

        template <typename Check> void requireType(PyObject *object, Check check, const char *kind)
        {
            requireApi();
            if (!object || !check(object)) {
                THROWF(InputException) << "Expected a " << kind << " object, got "
                                       << (object ? Py_TYPE(object)->tp_name : "null");
            }
        }

        bool isDate(PyObject *object) { return PyDate_Check(object); }
        bool isDateTime(PyObject *object) { return PyDateTime_Check(object); }
        bool isTime(PyObject *object) { return PyTime_Check(object); }

        // The stored (days flag, hours) of an aware value's tzinfo.
        std::pair<int, int> storedOffset(PyObject *tzinfo, PyObject *value)
        {
            const auto [days, hours] = get_utc_offset(tzinfo, value);
            if (days != 0 && days != -1) {
                throw std::runtime_error("Invalid timezone days: should be -1 or 0");
            }
            return {days == -1 ? 1 : 0, hours};
        }

        // A fixed-offset timezone of the stored offset, or null with a Python error set.
        shared_py_object makeTimezone(int days_flag, int hours)
        {
            shared_py_object offset(PyDelta_FromDSU(days_flag ? -1 : 0, (hours & OFFSET_HOURS_READ_MASK) * SECONDS_PER_HOUR, 0));
            if (!offset) {
                return {};
            }
            return shared_py_object(PyTimeZone_FromOffset(offset.get()));
        }
    }

    bool init_datetime()
    {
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
        const int seconds = PyDateTime_DELTA_GET_SECONDS(offset.get());
        if (seconds % SECONDS_PER_HOUR != 0 || PyDateTime_DELTA_GET_MICROSECONDS(offset.get()) != 0) {
            // the layout keeps whole hours: anything finer would read back as another instant
            shared_py_object text(PyObject_Str(offset.get()));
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
        if (PyDateTime_Check(object) && _PyDateTime_HAS_TZINFO(object)) {
            tzinfo = reinterpret_cast<PyDateTime_DateTime *>(object)->tzinfo;
        } else if (PyTime_Check(object) && _PyDateTime_HAS_TZINFO(object)) {
            tzinfo = reinterpret_cast<PyDateTime_Time *>(object)->tzinfo;
        }
        return Py_NewRef(tzinfo);
    }

    bool isDatatimeWithTZ(PyObject *object)
    {
        requireApi();
        return PyDateTime_Check(object) && _PyDateTime_HAS_TZINFO(object) &&
               reinterpret_cast<PyDateTime_DateTime *>(object)->tzinfo != Py_None;
    }

    std::uint64_t pyDateToUint64(PyObject *date)
    {
        using namespace date_field;
        requireType(date, isDate, "date");
        std::uint64_t value = DAY.put(0, PyDateTime_GET_DAY(date));
        value = MONTH.put(value, PyDateTime_GET_MONTH(date));
        return YEAR.put(value, PyDateTime_GET_YEAR(date));
    }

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
        if (tzinfo.get() == Py_None) {
            throw std::runtime_error("Datetime with timezone must have tzinfo");
        }
        const auto [days_flag, hours] = storedOffset(tzinfo.get(), datetime);
        std::uint64_t value = OFFSET_HOURS.put(0, hours);
        value = OFFSET_DAYS.put(value, days_flag);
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
        const std::uint64_t value = OFFSET_DAYS.put(pyTimeToUint64(time), days_flag);
        return OFFSET_HOURS.put(value, hours);
    }

    PyObject *uint64ToPyDate(std::uint64_t value)
    {
        using namespace date_field;
        if (!init_datetime()) {
            return nullptr;
        }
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
        return PyTime_FromTime(HOUR.get(value), MINUTE.get(value), SECOND.get(value), MICROSECOND.get(value));
    }

    PyObject *uint64ToPyTimeWithTz(std::uint64_t value)
    {
        using namespace time_field;
        if (!init_datetime()) {
            return nullptr;
        }
        shared_py_object tz = makeTimezone(OFFSET_DAYS.get(value), OFFSET_HOURS.get(value));
        if (!tz) {
            return nullptr;
        }
        return PyDateTimeAPI->Time_FromTime(HOUR.get(value), MINUTE.get(value), SECOND.get(value),
                                            MICROSECOND.get(value), tz.get(), PyDateTimeAPI->TimeType);
    }

}
