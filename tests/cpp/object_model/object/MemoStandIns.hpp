// MemoStandIns: the Python stand-in of immutable memo objects until memo types exist, for the
// tests and benchmarks of immutable records. A Python type registered under TypeId 119 whose
// objects each own a pending ObjectImmutableImpl (its members filled straight into its
// initializer) or a view of a stored record; while a MemoStandIns lives, the object hook
// answers that handle (the hooks it replaced come back when it goes).
// Requires: the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/object/ObjectAnyImpl.hpp>
#include <object_model/object/ObjectImmutableImpl.hpp>

#include "object_model/value/MemberTestToolkit.hpp"

namespace hvk::object_model::test
{

    using TestImmutable = ObjectImmutableImpl<hvk::test::MemberTestToolkit>;

    // A stored record seen as a memo object's handle.
    class StoredView : public ObjectAnyImpl
    {
    public:
        StoredView(const swine_ptr<Fixture> &fixture, Address address) : ObjectAnyImpl(fixture, address, {}) {}
    };

    class MemoStandIns
    {
    public:
        MemoStandIns()
        {
            python::PyToolkit::getTypeManager().addStaticType(type(), bindings::TypeId::MEMO_IMMUTABLE_OBJECT);
            python::ObjectHooks hooks = python::PyToolkit::setObjectHooks({});
            m_saved_hooks = hooks;
            hooks.m_immutable_object = &handleOf;
            python::PyToolkit::setObjectHooks(hooks);
        }
        ~MemoStandIns() { python::PyToolkit::setObjectHooks(m_saved_hooks); }
        MemoStandIns(const MemoStandIns &) = delete;
        MemoStandIns &operator=(const MemoStandIns &) = delete;

        // A new pending immutable memo object of the class.
        static python::shared_py_object pending(const std::shared_ptr<Class> &cls)
        {
            python::shared_py_object object(PyType_GenericAlloc(type(), 0));
            standIn(object.get()).m_pending = new TestImmutable(cls);
            return object;
        }
        // A stand-in for the stored record at the address.
        static python::shared_py_object stored(const swine_ptr<Fixture> &fixture, Address address)
        {
            python::shared_py_object object(PyType_GenericAlloc(type(), 0));
            standIn(object.get()).m_stored = new StoredView(fixture, address);
            return object;
        }

    private:
        struct StandIn
        {
            PyObject_HEAD
            TestImmutable *m_pending;
            StoredView *m_stored;
        };

        static StandIn &standIn(PyObject *object) { return *reinterpret_cast<StandIn *>(object); }

        static ObjectAnyImpl *handleOf(PyObject *object)
        {
            if (Py_TYPE(object) != type()) {
                return nullptr;
            }
            StandIn &memo = standIn(object);
            if (memo.m_pending) {
                return &ObjectAnyImpl::of(*memo.m_pending);
            }
            return memo.m_stored;
        }

        static void dealloc(PyObject *object)
        {
            StandIn &memo = standIn(object);
            delete memo.m_pending;
            delete memo.m_stored;
            Py_TYPE(object)->tp_free(object);
        }

        static PyTypeObject *type()
        {
            static PyTypeObject *made = [] {
                PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(&dealloc)}, {0, nullptr}};
                PyType_Spec spec = {"tests.ImmutableMemo", sizeof(StandIn), 0, Py_TPFLAGS_DEFAULT, slots};
                return reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
            }();
            return made;
        }

        python::ObjectHooks m_saved_hooks;
    };

}
