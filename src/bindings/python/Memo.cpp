#include <bindings/python/Memo.hpp>

#include <string>

#include <core/exception/ThrowIt.hpp>
#include <object_model/bytes/ByteArray.hpp>
#include <object_model/dict/Dict.hpp>
#include <object_model/index/Index.hpp>
#include <object_model/list/List.hpp>
#include <object_model/set/Set.hpp>
#include <object_model/set/WeakSet.hpp>
#include <object_model/tuple/Tuple.hpp>

namespace hvk::python
{

    namespace
    {
        // The slots whose bodies land with the memo object behaviour.
        template <typename R> R notBuilt(const char *slot, R failed)
        {
            PyErr_SetString(PyExc_NotImplementedError, (std::string("Not built yet: ") + slot).c_str());
            return failed;
        }
    }

    template <typename MemoT> PyObject *PyAPI_MemoObject_new(PyTypeObject *, PyObject *, PyObject *)
    {
        return notBuilt("__new__", static_cast<PyObject *>(nullptr));
    }

    PyObject *PyAPI_MemoObject_new_singleton(PyTypeObject *, PyObject *, PyObject *)
    {
        return notBuilt("__new__", static_cast<PyObject *>(nullptr));
    }

    template <typename MemoT> void PyAPI_MemoObject_del(PyObject *self)
    {
        if (!PyToolkit::isValid()) {
            return;
        }
        const PyToolkit::SafeRLock lock = PyToolkit::lockPyApi();
        PyTypeObject *type = Py_TYPE(self);
        PyObject_GC_UnTrack(self);
        MemoT &memo = *reinterpret_cast<MemoT *>(self);
        memo.destroy();
        Py_CLEAR(memo.m_dict);
        type->tp_free(self);
        // the instance of a heap type holds a reference to it
        Py_DECREF(type);
    }

    template <typename MemoT> int PyAPI_MemoObject_init(PyObject *, PyObject *, PyObject *)
    {
        return notBuilt("__init__", -1);
    }

    template <typename MemoT> PyObject *PyAPI_MemoObject_getattro(PyObject *, PyObject *)
    {
        return notBuilt("__getattribute__", static_cast<PyObject *>(nullptr));
    }

    template <typename MemoT> int PyAPI_MemoObject_setattro(PyObject *, PyObject *, PyObject *value)
    {
        return notBuilt(value ? "__setattr__" : "__delattr__", -1);
    }

    template <typename MemoT> PyObject *PyAPI_MemoObject_dir(PyObject *, PyObject *)
    {
        return notBuilt("__dir__", static_cast<PyObject *>(nullptr));
    }

    template <typename MemoT> PyObject *PyAPI_MemoObject_get_dict(PyObject *, void *)
    {
        return notBuilt("__dict__", static_cast<PyObject *>(nullptr));
    }

    template <typename MemoT> PyObject *PyAPI_MemoObject_rq(PyObject *, PyObject *, int op)
    {
        static constexpr const char *names[] = {"__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__"};
        return notBuilt(op >= Py_LT && op <= Py_GE ? names[op] : "__richcmp__", static_cast<PyObject *>(nullptr));
    }

    template <typename MemoT> PyObject *PyAPI_MemoObject_str(PyObject *self)
    {
        // the user's class shares the slot: its plain instances keep the default text
        if (!PyMemo_Check<MemoT>(self)) {
            return PyBaseObject_Type.tp_str(self);
        }
        return notBuilt("__str__", static_cast<PyObject *>(nullptr));
    }

    Py_hash_t PyAPI_MemoHash(PyObject *) { return notBuilt("__hash__", Py_hash_t(-1)); }

    template <typename MemoT> int MemoObject_traverse(PyObject *, visitproc, void *) { return 0; }

    template <typename MemoT> int MemoObject_clear(PyObject *) { return 0; }

    namespace
    {
        template <typename F> void *slot(F *function) noexcept { return reinterpret_cast<void *>(function); }

        template <typename MemoT> struct SlotTable
        {
            static inline PyMethodDef methods[] = {
                {"__dir__", reinterpret_cast<PyCFunction>(&PyAPI_MemoObject_dir<MemoT>), METH_NOARGS, nullptr},
                {nullptr, nullptr, 0, nullptr},
            };
            static inline PyGetSetDef getset[] = {
                {"__dict__", &PyAPI_MemoObject_get_dict<MemoT>, nullptr, nullptr, nullptr},
                {nullptr, nullptr, nullptr, nullptr, nullptr},
            };
            static inline const PyType_Slot slots[] = {
                {Py_tp_new, slot(&PyAPI_MemoObject_new<MemoT>)},
                {Py_tp_dealloc, slot(&PyAPI_MemoObject_del<MemoT>)},
                {Py_tp_init, slot(&PyAPI_MemoObject_init<MemoT>)},
                {Py_tp_getattro, slot(&PyAPI_MemoObject_getattro<MemoT>)},
                {Py_tp_setattro, slot(&PyAPI_MemoObject_setattro<MemoT>)},
                {Py_tp_methods, methods},
                {Py_tp_getset, getset},
                {Py_tp_richcompare, slot(&PyAPI_MemoObject_rq<MemoT>)},
                {Py_tp_hash, slot(&PyAPI_MemoHash)},
                {Py_tp_traverse, slot(&MemoObject_traverse<MemoT>)},
                {Py_tp_clear, slot(&MemoObject_clear<MemoT>)},
                {0, nullptr},
            };
        };
    }

    template <typename MemoT> const PyType_Slot *getCommonSlots() noexcept { return SlotTable<MemoT>::slots; }

    PyObject *MemoObjectStub_new(PyTypeObject *type) { return type->tp_alloc(type, 0); }

    namespace
    {
        // Calls f with the core object of a memo object of either kind that has one.
        template <typename F> void withCore(PyObject *object, F &&f) noexcept
        {
            if (PyMemo_Check<MemoRecord>(object)) {
                MemoRecord &memo = *reinterpret_cast<MemoRecord *>(object);
                if (memo.hasExt()) {
                    f(memo.modifyExt());
                }
            } else if (PyMemo_Check<MemoImmutableRecord>(object)) {
                MemoImmutableRecord &memo = *reinterpret_cast<MemoImmutableRecord *>(object);
                if (memo.hasExt()) {
                    f(memo.modifyExt());
                }
            }
        }
    }

    void incExtRef(PyObject *object) noexcept
    {
        withCore(object, [](auto &core) { core.addExtRef(); });
    }

    void decExtRef(PyObject *object) noexcept
    {
        withCore(object, [](auto &core) { core.removeExtRef(); });
    }

    namespace
    {
        template <typename MemoT> auto &coreOf(PyObject *object)
        {
            MemoT *memo = PyMemo_Check<MemoT>(object) ? reinterpret_cast<MemoT *>(object) : nullptr;
            if (!memo || !memo->hasExt()) {
                THROWF(InputException) << "Expected a memo object";
            }
            return memo->modifyExt();
        }
    }

    PyToolkit::MemoObject &PyToolkit::extractMutableObject(PyObject *object) { return coreOf<MemoRecord>(object); }

    PyToolkit::MemoImmutableObject &PyToolkit::extractImmutableObject(PyObject *object)
    {
        return coreOf<MemoImmutableRecord>(object);
    }

    std::uint32_t getExtRefcount(PyObject *object, std::uint32_t default_count) noexcept
    {
        std::uint32_t count = default_count;
        withCore(object, [&](auto &core) { count = core.getExtRefs(); });
        return count;
    }

    // Other files take the addresses of these; the table brings in the rest.
    template void PyAPI_MemoObject_del<MemoRecord>(PyObject *);
    template void PyAPI_MemoObject_del<MemoImmutableRecord>(PyObject *);
    template PyObject *PyAPI_MemoObject_str<MemoRecord>(PyObject *);
    template PyObject *PyAPI_MemoObject_str<MemoImmutableRecord>(PyObject *);
    template const PyType_Slot *getCommonSlots<MemoRecord>() noexcept;
    template const PyType_Slot *getCommonSlots<MemoImmutableRecord>() noexcept;

}
