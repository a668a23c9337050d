/*
 * Checks the conversions between Python date, time and datetime objects and the 64-bit words they
 * are stored as. The test class defines Python helpers in the interpreter once, and the tests then
 * run tables of cases whose values are Python source evaluated against those helpers. Good values
 * are packed, compared with a word built field by field, unpacked and compared again. The other
 * tests feed refused values to the packers, which throw C++ exceptions, and impossible words to
 * the unpackers, which give null with a Python error set.
 */
#include "bindings/python/EmbeddedPython.hpp"
#include "testing/ExpectError.hpp"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include <bindings/python/types/PyDatetime.hpp>
#include <bindings/python/shared_py_object.hpp>

#include "bindings/python/FrameSupport.hpp"

namespace hvk::python
{

    using testing::expectError;

    // Adds only static helpers, so the tests share no C++ state through it; what they do share is
    // the set of Python names defined in the suite's setup.
    class PyDatetimeTest : public test::EmbeddedPythonTest
    {
    protected:
        static void SetUpTestSuite()
        {
            // The script below needs a running interpreter, so the base suite's setup has to come
            // first.
            EmbeddedPythonTest::SetUpTestSuite();
            // The case tables name dt, tz, FixedForTimes and Answers in their source strings, and
            // eval resolves them in __main__, so renaming one here breaks those strings. The
            // script stays flush left because Python reads its indentation.
            ASSERT_TRUE(runPython(R"(
import datetime as dt
def tz(**offset):
    return dt.timezone(dt.timedelta(**offset))
class FixedForTimes(dt.tzinfo):
    # answers for a time too, as the interpreter's fixed-offset timezone does not
    def __init__(self, **offset):
        self.offset = dt.timedelta(**offset)
    def utcoffset(self, value):
        return self.offset
class Answers(dt.tzinfo):
    def __init__(self, answer):
        self.answer = answer
    def utcoffset(self, value):
        return self.answer
)"));
        }

        // Takes a single expression, not statements, because of Py_eval_input. A failure is
        // recorded and a null holder returned; ASSERT_TRUE is not possible in a function that
        // returns a value.
        static shared_py_object eval(const std::string &source)
        {
            // Both calls return borrowed references, so globals must not be released here.
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            shared_py_object object(PyRun_String(source.c_str(), Py_eval_input, globals, globals));
            EXPECT_TRUE(object) << source << ": " << test::takePyError().m_text;
            return object;
        }

        // Whether the value read back equals the Python expression expected.
        static bool equals(PyObject *value, const std::string &expected)
        {
            shared_py_object other = eval(expected);
            // The comparison returns -1 when it raises, so testing for exactly 1 counts an error
            // as a mismatch, as a null on either side does.
            return value && other && PyObject_RichCompareBool(value, other.get(), Py_EQ) == 1;
        }

        // A null object, as a failed unpack returns, gives the text of the Python error instead,
        // so the result can always be streamed into a failure message.
        static std::string reprOf(PyObject *object)
        {
            shared_py_object text(object ? PyObject_Repr(object) : nullptr);
            return text ? PyUnicode_AsUTF8(text.get()) : "<error " + test::takePyError().m_text + ">";
        }
    };

    using Pack = std::uint64_t (*)(PyObject *);
    using Unpack = PyObject *(*)(std::uint64_t);

    // The field is widened to 64 bits before the shift; a plain int such as 2024 moved up by 46
    // would overflow.
    constexpr std::uint64_t at(std::uint64_t field, unsigned position) { return field << position; }

    // The stored words, and what each reads back as (the offset and the aware datetime's
    // millisecond precision included).
    TEST_F(PyDatetimeTest, packsToTheStoredWordAndReadsBack)
    {
        // Declared before the holders so that it is destroyed after them: their references are
        // dropped while the lock is still held.
        GIL_Lock gil;
        struct Case
        {
            const char *value;
            Pack pack;
            Unpack unpack;
            std::uint64_t word;
            // Differs from value where packing loses something: microseconds 999999 return as
            // 999000 in an aware datetime, and a FixedForTimes zone returns as a plain timezone.
            const char *read_back;
        };
        // Microseconds fill the low 20 bits of a naive datetime. An aware one uses 18 there, 10
        // for milliseconds and 8 for the offset, so its seconds and all higher fields sit two bits
        // lower (seconds at 18, not 20). An aware time keeps full microseconds and puts the offset
        // above the hour, from bit 42.
        const Case cases[] = {
            {"dt.date(2024, 2, 29)", pyDateToUint64, uint64ToPyDate, 2024 * 512 + 2 * 32 + 29, "dt.date(2024, 2, 29)"},
            {"dt.date(9999, 12, 31)", pyDateToUint64, uint64ToPyDate, at(9999, 9) | at(12, 5) | 31,
             "dt.date(9999, 12, 31)"},
            {"dt.datetime(2024, 2, 29, 13, 45, 30, 123456)", pyDateTimeToToUint64, uint64ToPyDatetime,
             at(2024, 46) | at(2, 42) | at(29, 37) | at(13, 32) | at(45, 26) | at(30, 20) | 123456,
             "dt.datetime(2024, 2, 29, 13, 45, 30, 123456)"},
            {"dt.time(23, 59, 58, 999999)", pyTimeToUint64, uint64ToPyTime,
             at(23, 32) | at(59, 26) | at(58, 20) | 999999, "dt.time(23, 59, 58, 999999)"},
            {"dt.datetime(2024, 2, 29, 13, 45, 30, 999999, tz(hours=2))", pyDateTimeWithTzToUint64,
             uint64ToPyDatetimeWithTZ,
             at(2024, 44) | at(2, 40) | at(29, 35) | at(13, 30) | at(45, 24) | at(30, 18) | at(999, 8) | 2,
             "dt.datetime(2024, 2, 29, 13, 45, 30, 999000, tz(hours=2))"},
            // a negative offset is days -1 and 19 hours
            {"dt.datetime(2024, 1, 1, 0, 0, 0, 1500, tz(hours=-5))", pyDateTimeWithTzToUint64,
             uint64ToPyDatetimeWithTZ, at(2024, 44) | at(1, 40) | at(1, 35) | at(1, 8) | at(1, 7) | 19,
             "dt.datetime(2024, 1, 1, 0, 0, 0, 1000, tz(hours=-5))"},
            {"dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)", pyDateTimeWithTzToUint64, uint64ToPyDatetimeWithTZ,
             at(2024, 44) | at(1, 40) | at(1, 35), "dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)"},
            {"dt.time(7, 8, 9, 10, FixedForTimes(hours=-3))", pyTimeWithTzToUint64, uint64ToPyTimeWithTz,
             at(21, 43) | at(1, 42) | at(7, 32) | at(8, 26) | at(9, 20) | 10, "dt.time(7, 8, 9, 10, tz(hours=-3))"},
            {"dt.time(7, 8, 9, 10, FixedForTimes(hours=11))", pyTimeWithTzToUint64, uint64ToPyTimeWithTz,
             at(11, 43) | at(7, 32) | at(8, 26) | at(9, 20) | 10, "dt.time(7, 8, 9, 10, tz(hours=11))"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.value);
            shared_py_object value = eval(c.value);
            const std::uint64_t word = c.pack(value.get());
            // Stops the whole test, since a pending Python error would disturb the interpreter
            // calls that follow.
            ASSERT_FALSE(PyErr_Occurred());
            EXPECT_EQ(word, c.word);
            shared_py_object back(c.unpack(word));
            EXPECT_TRUE(equals(back.get(), c.read_back)) << reprOf(back.get());
            // an aware value keeps its offset, not only its instant
            if (back && PyObject_HasAttrString(back.get(), "tzinfo")) {
                // Aware datetimes compare equal by instant: 13:45 at +2 hours equals 11:45 UTC, so
                // equals alone would miss a lost offset. Naive datetimes and times pass here with
                // None on both sides; a date has no tzinfo and is skipped.
                shared_py_object offset(PyObject_GetAttrString(back.get(), "tzinfo"));
                shared_py_object expected(eval(c.read_back));
                shared_py_object expected_offset(PyObject_GetAttrString(expected.get(), "tzinfo"));
                EXPECT_EQ(reprOf(offset.get()), reprOf(expected_offset.get()));
            }
        }
    }

    // An offset finer than whole hours would read back at another instant: it is refused.
    TEST_F(PyDatetimeTest, refusesOffsetsOfPartHours)
    {
        GIL_Lock gil;
        struct Case
        {
            // Keyword arguments, spliced into both tz(...) and FixedForTimes(...) below.
            const char *offset;
            // The offset as Python prints a timedelta, where only the days may be negative: minus
            // 5:30 becomes -1 day plus 18:30.
            const char *text;
        };
        const Case cases[] = {
            {"hours=5, minutes=30", "5:30:00"},
            {"hours=-5, minutes=-30", "-1 day, 18:30:00"},
            {"hours=5, minutes=45", "5:45:00"},
            {"minutes=19, seconds=32", "0:19:32"},
            {"hours=1, microseconds=1", "1:00:00.000001"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.offset);
            const std::string message = std::string("Unsupported UTC offset: ") + c.text;
            shared_py_object datetime = eval(std::string("dt.datetime(2024, 1, 1, tzinfo=tz(") + c.offset + "))");
            expectError<InputException>([&] { pyDateTimeWithTzToUint64(datetime.get()); }, message);
            // Uses FixedForTimes because the interpreter's own timezone would fail in utcoffset
            // before the part-hour check is reached.
            shared_py_object time = eval(std::string("dt.time(1, tzinfo=FixedForTimes(") + c.offset + "))");
            expectError<InputException>([&] { pyTimeWithTzToUint64(time.get()); }, message);
            EXPECT_FALSE(PyErr_Occurred());
        }
    }

    // Covers a utcoffset that raises, one that answers with the wrong type or range, a missing
    // tzinfo, and objects of the wrong Python type.
    TEST_F(PyDatetimeTest, badTimezonesAndValuesAreRefused)
    {
        GIL_Lock gil;
        struct Case
        {
            const char *value;
            Pack pack;
            const char *message;
            // Selects the exception expected: std::runtime_error when true, InputException
            // otherwise. A missing tzinfo gives the first for a datetime and the second for a
            // time, with the same message.
            bool runtime_error;
        };
        const Case cases[] = {
            // the interpreter's timezone refuses a time as the argument of utcoffset
            {"dt.time(1, tzinfo=tz(hours=1))", pyTimeWithTzToUint64, "Failed to call utcoffset method.", false},
            {"dt.datetime(2024, 1, 1, tzinfo=Answers(None))", pyDateTimeWithTzToUint64,
             "utcoffset must return a timedelta object.", false},
            {"dt.time(1, tzinfo=Answers(3600))", pyTimeWithTzToUint64, "utcoffset must return a timedelta object.",
             false},
            {"dt.datetime(2024, 1, 1, tzinfo=Answers(dt.timedelta(days=2)))", pyDateTimeWithTzToUint64,
             "Invalid timezone days: should be -1 or 0", true},
            {"dt.datetime(2024, 1, 1)", pyDateTimeWithTzToUint64, "Datetime with timezone must have tzinfo", true},
            {"dt.time(1)", pyTimeWithTzToUint64, "Datetime with timezone must have tzinfo", false},
            {"5", pyDateToUint64, "Expected a date object, got int", false},
            {"dt.date(2024, 1, 1)", pyDateTimeToToUint64, "Expected a datetime object, got datetime.date", false},
            {"dt.datetime(2024, 1, 1)", pyTimeToUint64, "Expected a time object, got datetime.datetime", false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.value);
            shared_py_object value = eval(c.value);
            if (c.runtime_error) {
                try {
                    c.pack(value.get());
                    ADD_FAILURE() << "no exception";
                } catch (const std::runtime_error &e) {
                    EXPECT_STREQ(e.what(), c.message);
                }
            } else {
                expectError<InputException>([&] { c.pack(value.get()); }, c.message);
            }
            // The refusal must reach the caller as a C++ exception alone; in the first case
            // utcoffset itself raises in Python, and that error must not stay pending.
            EXPECT_FALSE(PyErr_Occurred());
        }
    }

    // A word no packer makes (month 0, an offset of a whole day) reads back as an error.
    TEST_F(PyDatetimeTest, corruptWordsGiveAnError)
    {
        GIL_Lock gil;
        // Every bad value fits its bit field, so it survives decoding: month 13 in four bits, hour
        // 24 in five. In the last two words the day flag is set with zero hours, which means -24
        // hours, while Python's timezone accepts only offsets strictly between -24 and 24 hours.
        const std::pair<Unpack, std::uint64_t> words[] = {
            {uint64ToPyDate, at(2024, 9) | 1},
            {uint64ToPyDatetime, at(2024, 46) | at(13, 42) | at(1, 37)},
            {uint64ToPyTime, at(24, 32)},
            {uint64ToPyDatetimeWithTZ, at(2024, 44) | at(1, 40) | at(1, 35) | at(1, 7)},
            {uint64ToPyTimeWithTz, at(1, 42)},
        };
        for (const auto &[unpack, word] : words) {
            SCOPED_TRACE(word);
            // Unpackers report failure the Python way, by null plus a pending ValueError, so a
            // caller has to check the result before using it.
            EXPECT_EQ(unpack(word), nullptr);
            EXPECT_EQ(test::takePyError().m_type, PyExc_ValueError);
        }
    }

}
