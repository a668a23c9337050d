/*
 * Evaluates Python source in __main__, turns the results into embedded items or whole o_py_tuple,
 * o_py_set and o_py_dict buffers, and checks their bytes, lookups and refusals. The fixture
 * supplies the two steps the tests build on: eval runs the source and itemOf converts a value to
 * an Element and writes it. Names bound by one evaluation stay in __main__, so later source in the
 * same test can use or change them. The writers read live Python objects, so a value has to stay
 * referenced until its buffer is filled.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/python/EmbeddedPython.hpp"
#include <bindings/python/shared_py_object.hpp>
#include <object_model/object/EmbeddedPyElement.hpp>
#include <object_model/object/o_py_dict.hpp>
#include <object_model/object/o_py_set.hpp>
#include <object_model/object/o_py_tuple.hpp>
#include <testing/ExpectError.hpp>

#include "EmbeddedTestSupport.hpp"

namespace hvk::object_model::embedded_py_element_test
{

    using hvk::testing::expectError;
    using testing::Bytes;
    using testing::ExactBuffer;
    using Element = o_tuple_item::Element;

    namespace
    {
        class EmbeddedPyElementTest : public hvk::test::EmbeddedPythonTest
        {
        protected:
            // The value of a Python expression in __main__ (statements may run first).
            static python::shared_py_object eval(const char *expression, const char *statements = nullptr)
            {
                // Both calls return borrowed references, so the dict must not be put in a
                // shared_py_object, which would release a reference this function doesn't own.
                PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
                if (statements) {
                    // The module dict serves as globals and locals alike, so assignments and class
                    // definitions in the statements are visible to the expression below and to
                    // later calls.
                    python::shared_py_object done(PyRun_String(statements, Py_file_input, globals, globals));
                    EXPECT_TRUE(done.get()) << statements;
                }
                python::shared_py_object value(PyRun_String(expression, Py_eval_input, globals, globals));
                // A non-fatal check is needed because ASSERT macros only work in functions
                // returning void. After a Python error the caller therefore gets an empty object
                // and the test runs on.
                EXPECT_TRUE(value.get()) << expression;
                return value;
            }

            // The item of the value, written into a buffer of exactly its measured size.
            static ExactBuffer itemOf(PyObject *value)
            {
                ExactBuffer item =
                    testing::write<o_tuple_item>(elementFromPythonObject(value, nullptr, o_py_tuple::c_unsupported));
                // The bounded walk over the finished bytes has to arrive at the same size as the
                // measuring pass, so a disagreement between writer and reader shows for every
                // value passed through here.
                EXPECT_EQ(o_tuple_item::safeSizeOf(item.bounded()), item.size());
                return item;
            }

            // As a member it lives from the fixture's construction to its destruction, which
            // covers the test body and the release of the Python objects held in its locals.
            python::GIL_Lock m_gil;
        };

        Bytes concat(std::initializer_list<Bytes> parts)
        {
            Bytes all;
            for (const Bytes &part : parts) {
                all.insert(all.end(), part.begin(), part.end());
            }
            return all;
        }
    }

    TEST_F(EmbeddedPyElementTest, ConvertsValuesToItems)
    {
        // The tuple and the list row share this tail, because both Python types are stored in the
        // same form.
        const Bytes pair = {0x02, 0x05, 0xFD, 0x01, 0xF7, 0x01, 0x61};
        struct Case
        {
            const char *expression;
            Bytes bytes;
        };
        const Case cases[] = {
            {"0", {0xFD, 0x00}},
            {"4294967295", {0xFD, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
            {"-1", {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
            {"'abc'", {0xF7, 0x03, 0x61, 0x62, 0x63}},
            {"'a\\0b'", {0xF7, 0x03, 0x61, 0x00, 0x62}},
            {"'\\u00e9'", {0xF7, 0x02, 0xC3, 0xA9}},
            {"None", {0x01}},
            {"True", {0x1C, 0x01}},
            {"False", {0x1C, 0x00}},
            {"1.5", {0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}},
            {"b'a\\0'", {0xF8, 0x02, 0x00, 0x00, 0x00, 0x61, 0x00}},
            {"(1, 'a')", concat({{0xF9, 0x07, 0x00, 0x00, 0x00}, pair})},
            {"[1, 'a']", concat({{0xF9, 0x07, 0x00, 0x00, 0x00}, pair})},
            {"[]", {0xF9, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}},
            {"{1}", {0xFA, 0x0D, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0xFD, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                     0x00, 0x00}},
            {"{'a': 1}", {0xFB, 0x10, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0xF7, 0x01, 0x61, 0xFD, 0x01, 0x01, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.expression);
            // The object returned by eval is a temporary that lives to the end of the full
            // expression, so the pointer from get() stays valid while the item is written.
            EXPECT_EQ(itemOf(eval(c.expression).get()).bytes(), c.bytes);
        }
        // a list and a tuple of equal items give identical bytes at every level
        EXPECT_EQ(itemOf(eval("[1, 'a', [2.5, None, b'x'], {'k': [3]}]").get()).bytes(),
                  itemOf(eval("(1, 'a', (2.5, None, b'x'), {'k': (3,)})").get()).bytes());
        // a value met twice is measured and written at each place
        EXPECT_EQ(itemOf(eval("[s, [s], {'k': s}]", "s = (1, {2: (3,)}, {4})").get()).bytes(),
                  itemOf(eval("((1, {2: (3,)}, {4}), ((1, {2: (3,)}, {4}),), {'k': (1, {2: (3,)}, {4})})").get()).bytes());
        // Measuring the container itself leaves out what an item puts before it: the item for []
        // above is 7 bytes long, its content 2.
        EXPECT_EQ(o_py_tuple::measure(eval("[]").get()), 2u);
        // sizes are kept for one pass only: a list grown since is measured anew
        const python::shared_py_object outer = eval("[g, {'k': g}]", "g = [1]");
        const std::uint64_t before = o_py_tuple::measure(outer.get());
        // This changes the same list object that outer holds at two places, without outer being
        // evaluated again.
        PyRun_SimpleString("g.append(2)");
        // The new element 2 takes two bytes, as 0 does in the table, and g is embedded twice,
        // hence 2 * 2 = 4. A size remembered from the first pass would still give the old total.
        EXPECT_EQ(o_py_tuple::measure(outer.get()), before + 4);
        EXPECT_EQ(testing::write<o_py_tuple>(outer.get()).size(), before + 4);
    }

    TEST_F(EmbeddedPyElementTest, RefusesWhatItCannotEmbed)
    {
        struct Case
        {
            const char *expression;
            // The three measure functions share this signature, so one table can cover tuple, set
            // and dict.
            std::uint64_t (*measure)(PyObject *);
            const char *message;
        };
        // The first two rows lie one step outside int64 on either side. The lambda rows differ
        // only in the container, whose name must appear in the message; {lambda: 0} is a set
        // holding one function, not a dict.
        const Case cases[] = {
            {"(2**63,)", o_py_tuple::measure, "Python integer is out of int64 range"},
            {"(-2**63 - 1,)", o_py_tuple::measure, "Python integer is out of int64 range"},
            {"(lambda: 0,)", o_py_tuple::measure, "Unsupported o_py_tuple element type: function"},
            {"{lambda: 0}", o_py_set::measure, "Unsupported o_py_set element type: function"},
            {"{1: lambda: 0}", o_py_dict::measure, "Unsupported o_py_dict item type: function"},
            {"(bytearray(b'x'),)", o_py_tuple::measure, "Type unsupported by halvek: bytearray"},
            {"{}", o_py_tuple::measure, "o_py_tuple expects a Python tuple or list"},
            {"frozenset({1})", o_py_set::measure, "o_py_set expects a Python set"},
            {"[1]", o_py_dict::measure, "o_py_dict expects a Python dict"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.expression);
            const python::shared_py_object value = eval(c.expression);
            expectError<InputException>([&] { c.measure(value.get()); }, c.message);
            // A refusal must surface as a C++ exception alone. A Python error left pending would
            // disturb the next API call, which might report it as its own.
            EXPECT_FALSE(PyErr_Occurred());
        }
    }

    TEST_F(EmbeddedPyElementTest, WritesSetsOfEveryElement)
    {
        // 1 and 3 collide in slot 3 of 4
        const ExactBuffer collide = testing::write<o_py_set>(eval("{1, 3}").get());
        EXPECT_EQ(collide.bytes(), (Bytes{0x02, 0x04, 0x05, 0xFD, 0x01, 0xFD, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x80, 0x02, 0xFD, 0x01,
                                          0xFD, 0x03}));
        // a subclass's own iteration is not what is stored
        const ExactBuffer sub = testing::write<o_py_set>(
            eval("S({1, 3})", "class S(set):\n    def __iter__(self):\n        return iter([1, 2, 3, 4])").get());
        // S holds two members but its __iter__ yields four, so equal bytes mean the members came
        // from the set's own storage.
        EXPECT_EQ(sub.bytes(), collide.bytes());
        // texts with NULs are whole, so they stay apart
        const ExactBuffer texts = testing::write<o_py_set>(eval("{'a\\0b', 'a\\0c'}").get());
        const o_set &set = o_py_set::__const_ref(texts.data());
        EXPECT_EQ(set.size(), 2u);
        // The explicit length 3 is needed, since building a std::string from the bare literal
        // would stop at the NUL and probe for "a".
        EXPECT_TRUE(set.contains(Element::string(std::string("a\0b", 3))));
        EXPECT_TRUE(set.contains(Element::string(std::string("a\0c", 3))));
        EXPECT_FALSE(set.contains(Element::string("a")));
        // -0.0 is found where 0.0 is stored and the reverse
        for (const auto &[stored, probe] : {std::pair{"{0.0, 7}", -0.0}, std::pair{"{-0.0, 7}", 0.0}}) {
            const ExactBuffer zero = testing::write<o_py_set>(eval(stored).get());
            EXPECT_TRUE(o_py_set::__const_ref(zero.data()).contains(Element::floating(probe))) << stored;
        }
        // a tuple about to be embedded is found in a set holding it
        const python::shared_py_object tuple = eval("(1, 'a', (None,))");
        const ExactBuffer tuples = testing::write<o_py_set>(eval("{(1, 'a', (None,)), (2,)}").get());
        // The probe is a different Python object from the member written into the set, so it has
        // to be matched by content, including the nested (None,).
        EXPECT_TRUE(o_py_set::__const_ref(tuples.data())
                        .contains(elementFromPythonObject(tuple.get(), nullptr, o_py_set::c_unsupported)));
    }

    TEST_F(EmbeddedPyElementTest, WritesDictsInTheirOrder)
    {
        const ExactBuffer one = testing::write<o_py_dict>(eval("{'a': 1}").get());
        EXPECT_EQ(one.bytes(), (Bytes{0x01, 0x05, 0x00, 0xF7, 0x01, 0x61, 0xFD, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00}));
        // Python dicts iterate in insertion order, and z before a tells that order apart from a
        // sorted one.
        const ExactBuffer ordered = testing::write<o_py_dict>(eval("{'z': 1, 'a': [1, 2], 'm\\0': None}").get());
        EXPECT_EQ(o_dict::safeSizeOf(ordered.bounded()), ordered.size());
        const o_dict &dict = o_py_dict::__const_ref(ordered.data());
        std::vector<std::string> keys;
        for (const o_dict_pair &pair : dict) {
            keys.emplace_back(pair.key().stringValue());
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", std::string("m\0", 2)}));
        EXPECT_EQ(dict.get(Element::string("a"))->itemKind(), StorageClass::EMBEDDED_TUPLE);
        const ExactBuffer truth = testing::write<o_py_dict>(eval("{True: 'x'}").get());
        // In Python True == 1 and both hash alike, so {True: 'x'}[1] finds 'x'. The stored dict
        // keeps booleans and integers apart, so only the boolean key finds the value.
        EXPECT_EQ(o_py_dict::__const_ref(truth.data()).get(Element::integer(1)), nullptr);
        EXPECT_NE(o_py_dict::__const_ref(truth.data()).get(Element::boolean(true)), nullptr);
    }

    TEST_F(EmbeddedPyElementTest, RefusesNestingPastTheLimit)
    {
        struct Case
        {
            const char *statements;
            bool refused;
        };
        // The first two rows are real cycles, through a list and through a dict. The others are
        // only deep: with the [v] around them, 300 wraps make 302 levels and are refused, while
        // 250 wraps make 252 and pass. The exact limit between those is not fixed here.
        const Case cases[] = {
            {"v = []\nv.append(v)", true},
            {"v = {}\nv['k'] = [v]", true},
            {"v = []\nfor _ in range(300): v = [v]", true},
            {"v = ()\nfor _ in range(250): v = (v, {'k': 1})", false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.statements);
            const python::shared_py_object value = eval("[v]", c.statements);
            if (c.refused) {
                // Measuring alone must refuse the value, because the size of a cycle is never
                // reached and no buffer could be allocated for it.
                expectError<InputException>([&] { o_py_tuple::measure(value.get()); },
                                            "Embedded value nesting too deep; possible reference cycle");
                // the guard unwinds with the error
                EXPECT_EQ(o_py_tuple::measure(eval("[[1]]").get()), 11u);
            } else {
                const ExactBuffer tuple = testing::write<o_py_tuple>(value.get());
                EXPECT_EQ(o_tuple<false>::safeSizeOf(tuple.bounded()), tuple.size());
            }
        }
        // The name would otherwise stay bound in __main__ and keep the 250-level tuple alive after
        // the test.
        PyRun_SimpleString("del v");
    }

}
