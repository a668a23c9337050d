/*
 * Checks the decision whether a value is worth embedding instead of storing it on its own, and the
 * measure of sizes and allocations that goes with it. Tables pair a Python expression with a type
 * id, a storage class and the expected answer; the expression is evaluated and its value handed to
 * the function under test. The fixture publishes three objects in Python's main module so that
 * expressions can name them, and removes them before the base tears down. A value that cannot be
 * embedded gives false, while a reference cycle throws.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <object_model/object/EmbeddingDecision.hpp>
#include <object_model/tuple/o_hvk_tuple.hpp>
#include <testing/ExpectError.hpp>

#include "object_model/object/ImmutableTestSupport.hpp"

namespace hvk::object_model
{

    using bindings::TypeId;
    using hvk::testing::expectError;
    using python::shared_py_object;

    namespace
    {
        class EmbeddingDecisionTest : public test::ImmutableTest
        {
        protected:
            void SetUp() override
            {
                ImmutableTest::SetUp();
                FixtureLock lock(m_fixture);
                m_memo = hvk::test::MemberTestToolkit::makeNew<hvk::test::MemberTestToolkit::MemoObject>(m_fixture);
                m_pending = pending();
                m_stored = pending();
                // postInit gives this object a record and m_pending stays without one; that
                // difference turns the table's answer from true to false.
                test::ImmutableTestToolkit::postInit(lock, m_stored.get());
                // Both calls return borrowed references, so nothing is released here. Setting an
                // item takes a reference of its own, which lasts until TearDown deletes the name.
                PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
                PyDict_SetItemString(globals, "memo", m_memo.get());
                PyDict_SetItemString(globals, "pending", m_pending.get());
                PyDict_SetItemString(globals, "stored", m_stored.get());
            }
            void TearDown() override
            {
                PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
                // The module's references go before the base's teardown, as an object still named
                // there would outlive the fixture.
                for (const char *name : {"memo", "pending", "stored"}) {
                    PyDict_DelItemString(globals, name);
                }
                m_memo = {};
                m_pending = {};
                m_stored = {};
                ImmutableTest::TearDown();
            }

            shared_py_object m_memo;
            shared_py_object m_pending;
            shared_py_object m_stored;
        };
    }

    // The rule's edges, and the values it declines instead of refusing them.
    TEST_F(EmbeddingDecisionTest, EmbedsWhatSavesMoreThanItCosts)
    {
        struct Case
        {
            const char *value;
            TypeId type_id;
            StorageClass storage_class;
            bool embedded;
        };
        // 2046 two-byte characters are 4092 UTF-8 bytes, the same last passing length as for
        // ASCII; 2047 make 4094 and fail. Thirty small integers in a tuple pass and 31 fail, yet
        // 61 items pass when one is a string: 'a' counts as an allocation too, so embedding avoids
        // two instead of one. 2 ** 64 is one past the largest unsigned 64-bit integer.
        const Case cases[] = {
            {"''", TypeId::STRING, StorageClass::STRING_REF, true},
            {"'x' * 4092", TypeId::STRING, StorageClass::STRING_REF, true},
            {"'x' * 4093", TypeId::STRING, StorageClass::STRING_REF, false},
            {"'\\u00e9' * 2046", TypeId::STRING, StorageClass::STR64, true},
            {"'\\u00e9' * 2047", TypeId::STRING, StorageClass::STR64, false},
            {"b'x' * 4090", TypeId::BYTES, StorageClass::BYTES, true},
            {"b'x' * 4091", TypeId::BYTES, StorageClass::BYTES, false},
            {"()", TypeId::TUPLE, StorageClass::HVK_TUPLE, true},
            {"[]", TypeId::LIST, StorageClass::HVK_LIST, true},
            {"tuple(range(30))", TypeId::TUPLE, StorageClass::HVK_TUPLE, true},
            {"tuple(range(31))", TypeId::TUPLE, StorageClass::HVK_TUPLE, false},
            {"list(range(31))", TypeId::LIST, StorageClass::HVK_LIST, false},
            {"('a',) + tuple(range(60))", TypeId::TUPLE, StorageClass::HVK_TUPLE, true},
            {"{1}", TypeId::SET, StorageClass::HVK_SET, true},
            {"{1: 'a'}", TypeId::DICT, StorageClass::HVK_DICT, true},
            {"pending", TypeId::MEMO_IMMUTABLE_OBJECT, StorageClass::OBJECT_REF, true},
            {"stored", TypeId::MEMO_IMMUTABLE_OBJECT, StorageClass::OBJECT_REF, false},
            {"5", TypeId::INTEGER, StorageClass::INT64, false},
            {"5.0", TypeId::FLOAT, StorageClass::FP_NUMERIC64, false},
            {"None", TypeId::NONE, StorageClass::PACK_2, false},
            {"True", TypeId::BOOLEAN, StorageClass::PACK_2, false},
            // the decision's own mismatches
            {"'x'", TypeId::STRING, StorageClass::HVK_LIST, false},
            {"[1]", TypeId::LIST, StorageClass::HVK_DICT, false},
            // what the embedded layouts cannot hold is declined
            {"(memo,)", TypeId::TUPLE, StorageClass::HVK_TUPLE, false},
            {"(stored,)", TypeId::TUPLE, StorageClass::HVK_TUPLE, false},
            {"[2 ** 64]", TypeId::LIST, StorageClass::HVK_LIST, false},
            {"{1: [memo]}", TypeId::DICT, StorageClass::HVK_DICT, false},
            {"{frozenset()}", TypeId::SET, StorageClass::HVK_SET, false},
        };
        for (const Case &c : cases) {
            const shared_py_object value = eval(c.value);
            ASSERT_TRUE(value) << c.value;
            EXPECT_EQ(shouldEmbedValue(c.type_id, c.storage_class, value.get()), c.embedded) << c.value;
            // Declining is an ordinary answer; a Python error left set would surface in a later,
            // unrelated call.
            EXPECT_FALSE(PyErr_Occurred()) << c.value;
        }
        EXPECT_FALSE(shouldEmbedValue(TypeId::STRING, StorageClass::STRING_REF, nullptr));
    }

    TEST_F(EmbeddingDecisionTest, MeasuresSizesAndAllocations)
    {
        struct Case
        {
            const char *value;
            TypeId type_id;
            StorageClass storage_class;
            EmbeddingMeasure measure;
        };
        // The list that gives 9 counts itself, the tuple, 'a', b'b', the set, 'c', the dict, 'd'
        // and 'e'. One pending object in two places counts twice, so the last row is 1 + 2 = 3.
        // External bytes stay 0 for containers, even those holding strings.
        const Case cases[] = {
            {"''", TypeId::STRING, StorageClass::STRING_REF, {2, 1, 1}},
            {"'a\\0b'", TypeId::STRING, StorageClass::STRING_REF, {5, 4, 1}},
            {"b''", TypeId::BYTES, StorageClass::BYTES, {5, 4, 1}},
            {"tuple(range(30))", TypeId::TUPLE, StorageClass::HVK_TUPLE, {62, 0, 1}},
            {"{1}", TypeId::SET, StorageClass::HVK_SET, {13, 0, 1}},
            // one allocation per started 256 list items, one per started page of a tuple's record
            {"[0] * 257", TypeId::LIST, StorageClass::HVK_LIST, {0, 0, 2}},
            {"(0,) * 453", TypeId::TUPLE, StorageClass::HVK_TUPLE, {0, 0, 1}},
            {"(0,) * 454", TypeId::TUPLE, StorageClass::HVK_TUPLE, {0, 0, 2}},
            {"[('a', b'b'), {'c'}, {'d': 'e'}]", TypeId::LIST, StorageClass::HVK_LIST, {0, 0, 9}},
            {"[pending, pending]", TypeId::LIST, StorageClass::HVK_LIST, {0, 0, 3}},
        };
        for (const Case &c : cases) {
            const shared_py_object value = eval(c.value);
            const std::optional<EmbeddingMeasure> measured =
                tryMeasureEmbeddingValue(c.type_id, c.storage_class, value.get());
            ASSERT_TRUE(measured) << c.value;
            // Zero here means that the row leaves the embedded size unchecked; the other two
            // fields are compared even when zero.
            if (c.measure.m_embedded_size != 0) {
                EXPECT_EQ(measured->m_embedded_size, c.measure.m_embedded_size) << c.value;
            }
            EXPECT_EQ(measured->m_external_bytes, c.measure.m_external_bytes) << c.value;
            EXPECT_EQ(measured->m_allocations_avoided, c.measure.m_allocations_avoided) << c.value;
        }
        // the persistent tuple's record, and a count that saturates
        EXPECT_EQ(o_hvk_tuple::measure(0), 13u);
        // 1166 is 13 + 128 * 9 + 1. At nine bytes an item, 453 items take 4091 bytes and 454 take
        // 4100, on either side of 4096, hence the step from 1 to 2 allocations above.
        EXPECT_EQ(o_hvk_tuple::measure(128), 1166u);
        EXPECT_EQ(saturatingAdd(0xFFFFFFFFu, 1), 0xFFFFFFFFu);
    }

    // A container that holds itself stops at the nesting bound instead of the stack's end.
    TEST_F(EmbeddingDecisionTest, ACycleRaisesTheNestingError)
    {
        for (const char *value : {"cycle", "[{1: cycle}]"}) {
            // The second argument runs first and builds a fresh cycle. The second value reaches it
            // through a dict, so the depth must carry over between container kinds.
            const shared_py_object list = eval(value, "cycle = []\ncycle.append(cycle)");
            expectError<InputException>(
                [&] { shouldEmbedValue(TypeId::LIST, StorageClass::HVK_LIST, list.get()); },
                "Embedded value nesting too deep; possible reference cycle");
            // Emptying the list removes its reference to itself, so reference counting alone can
            // free it.
            eval("cycle.clear()");
        }
    }

}
