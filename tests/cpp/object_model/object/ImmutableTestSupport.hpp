// ImmutableTest: the fixture of the immutable record tests, until memo types exist. A Python
// type registered under TypeId 119 stands for immutable memo objects: each of its objects owns
// a pending ObjectImmutableImpl (its members filled straight into its initializer) or a view of
// a stored record, and the object hook answers that handle. Records are written into heap
// buffers of exactly their measured size (ASan sees any byte past them) or through
// has_fixture::initUnique in the prefix.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/has_fixture.hpp>
#include <object_model/object/MemoHandle.hpp>
#include <object_model/object/ObjectAnyImpl.hpp>
#include <object_model/object/ObjectImmutableImpl.hpp>
#include <object_model/object/o_immutable_object.hpp>

#include "object_model/object/EmbeddedTestSupport.hpp"
#include "object_model/object/InitializerTestSupport.hpp"
#include "object_model/value/MemberTestToolkit.hpp"

namespace hvk::object_model::test
{

    using TestImmutable = ObjectImmutableImpl<hvk::test::MemberTestToolkit>;
    using RecordHandle = has_fixture<MemoHandle<o_immutable_object>>;

    // A stored record seen as a memo object's handle.
    class StoredView : public ObjectAnyImpl
    {
    public:
        StoredView(const swine_ptr<Fixture> &fixture, Address address) : ObjectAnyImpl(fixture, address, {}) {}
    };

    // The Python object of the stand-in type.
    struct MemoStandIn
    {
        PyObject_HEAD
        TestImmutable *m_pending;
        StoredView *m_stored;
    };

    class ImmutableTest : public InitializerTest
    {
    protected:
        void SetUp() override
        {
            InitializerTest::SetUp();
            hvk::test::MemberTestToolkit::registerTypes();
            python::PyToolkit::getTypeManager().addStaticType(standInType(), bindings::TypeId::MEMO_IMMUTABLE_OBJECT);
            python::ObjectHooks hooks = python::PyToolkit::setObjectHooks({});
            m_saved_hooks = hooks;
            hooks.m_immutable_object = &handleOf;
            python::PyToolkit::setObjectHooks(hooks);
        }

        void TearDown() override
        {
            python::PyToolkit::setObjectHooks(m_saved_hooks);
            InitializerTest::TearDown();
        }

        // A new pending immutable memo object of the class (the test's class by default).
        python::shared_py_object pending(const std::shared_ptr<Class> &cls = nullptr)
        {
            python::shared_py_object object(PyType_GenericAlloc(standInType(), 0));
            standIn(object.get()).m_pending = new TestImmutable(cls ? cls : m_class);
            return object;
        }
        // A stand-in for the stored record at the address.
        python::shared_py_object stored(Address address)
        {
            python::shared_py_object object(PyType_GenericAlloc(standInType(), 0));
            standIn(object.get()).m_stored = new StoredView(m_fixture, address);
            return object;
        }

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
        static MemoStandIn &standIn(PyObject *object) { return *reinterpret_cast<MemoStandIn *>(object); }

        static ObjectAnyImpl *handleOf(PyObject *object)
        {
            if (Py_TYPE(object) != standInType()) {
                return nullptr;
            }
            MemoStandIn &memo = standIn(object);
            if (memo.m_pending) {
                return &ObjectAnyImpl::of(*memo.m_pending);
            }
            return memo.m_stored;
        }

        static void dealloc(PyObject *object)
        {
            MemoStandIn &memo = standIn(object);
            delete memo.m_pending;
            delete memo.m_stored;
            Py_TYPE(object)->tp_free(object);
        }

        static PyTypeObject *standInType()
        {
            static PyTypeObject *type = [] {
                PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(&dealloc)}, {0, nullptr}};
                PyType_Spec spec = {"tests.ImmutableMemo", sizeof(MemoStandIn), 0, Py_TPFLAGS_DEFAULT, slots};
                return reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
            }();
            return type;
        }

        python::ObjectHooks m_saved_hooks;
    };

}
