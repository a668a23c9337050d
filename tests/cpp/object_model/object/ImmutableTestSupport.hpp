// ImmutableTest: the fixture of the immutable record and object tests, until memo types exist:
// immutable memo objects are MemoStandIns of the test's class, whose handles are collected.
// Records are written into heap buffers of exactly their measured size (ASan sees any byte past
// them) or through has_fixture::initUnique in the prefix.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/has_fixture.hpp>
#include <object_model/object/MemoHandle.hpp>
#include <object_model/object/o_immutable_object.hpp>
#include <object_model/tags/TagIndex.hpp>

#include "object_model/object/EmbeddedTestSupport.hpp"
#include "object_model/object/InitializerTestSupport.hpp"
#include "object_model/object/MemoStandIns.hpp"

namespace hvk::object_model::test
{

    using RecordHandle = has_fixture<MemoHandle<o_immutable_object>>;

    class ImmutableTest : public InitializerTest
    {
    protected:
        void SetUp() override
        {
            InitializerTest::SetUp();
            hvk::test::MemberTestToolkit::registerTypes();
            static std::once_flag once;
            std::call_once(once, [] { GC0::registerSingleType<TestImmutable>(); });
            m_stand_ins = std::make_unique<MemoStandIns>();
        }

        void TearDown() override
        {
            // the tag index holds the stand-ins it has changes for until it applies them
            try {
                FixtureLock lock(m_fixture);
                m_fixture->getResourceManager().select<TagIndex>().flush();
            } catch (const std::exception &e) {
                ADD_FAILURE() << e.what();
            }
            m_stand_ins.reset();
            InitializerTest::TearDown();
        }

        // A new pending immutable memo object of the class (the test's class by default).
        python::shared_py_object pending(const std::shared_ptr<Class> &cls = nullptr)
        {
            return MemoStandIns::pending(cls ? cls : m_class);
        }
        // A stand-in for the stored record at the address.
        python::shared_py_object stored(Address address) { return MemoStandIns::stored(m_fixture, address); }

        static ImmutableObjectInitializer &initializerOf(PyObject *object)
        {
            return getInitializer(object);
        }
        // The value of a Python expression in __main__ (statements may run first).
        static python::shared_py_object eval(const std::string &expression, const std::string &statements = "")
        {
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            if (!statements.empty()) {
                python::shared_py_object done(PyRun_String(statements.c_str(), Py_file_input, globals, globals));
                if (!done) {
                    PyErr_Print();
                }
            }
            python::shared_py_object value(PyRun_String(expression.c_str(), Py_eval_input, globals, globals));
            if (!value) {
                PyErr_Print();
            }
            return value;
        }
        // The pending value of member index as the object, embedded under the storage class.
        static void setObject(PyObject *memo, std::uint32_t index, StorageClass storage_class, PyObject *value)
        {
            initializerOf(memo).setObject({index, 0}, storage_class, 0, python::shared_py_object::fromBorrowed(value),
                                          0);
        }

        // The record of the pending object with these counts, in a heap block of exactly its
        // measured size; the written size must fit.
        static testing::ExactBuffer writeRecord(PyObject *memo, std::uint8_t type_tags = 1,
                                                o_immutable_object::RefCounts refs = {0, 0})
        {
            ImmutableObjectInitializer &initializer = initializerOf(memo);
            const std::uint32_t class_ref = initializer.getClass().getClassRef();
            testing::ExactBuffer buffer(o_immutable_object::measure(class_ref, refs, type_tags, initializer));
            o_immutable_object::__new(buffer.data(), class_ref, refs, type_tags, initializer);
            EXPECT_LE(o_immutable_object::safeSizeOf(buffer.bounded()), buffer.size());
            return buffer;
        }
        // The same record through initUnique in the prefix; its instance id stored as the
        // object's writer stores it.
        RecordHandle storeRecord(PyObject *memo, std::uint8_t type_tags = 1)
        {
            ImmutableObjectInitializer &initializer = initializerOf(memo);
            FixtureLock lock(m_fixture);
            RecordHandle record;
            const std::uint16_t id = record.initUnique(m_fixture, initializer.getClass().getClassRef(),
                                                       o_immutable_object::RefCounts{0, 0}, type_tags, initializer);
            record.modify()->base().setInstanceId(id);
            return record;
        }

    private:
        std::unique_ptr<MemoStandIns> m_stand_ins;
    };

}
