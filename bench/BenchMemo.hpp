// Bench memo objects: a Python type of plain C objects that carry their unique address, prefix
// UUID and tag references, registered as the memo object type and answered by the toolkit's
// object hooks as memo objects will be. memoType installs the hooks on first use (replacing the
// table). Requires: the interpreter runs and the calling thread holds its lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/memory/Address.hpp>

namespace hvk::bench
{

    using python::shared_py_object;

    struct BenchMemo
    {
        PyObject_HEAD std::uint64_t m_address;
        std::uint64_t m_uuid;
        std::uint32_t m_tag_refs;
    };

    inline BenchMemo &memoOf(PyObject *object) { return *reinterpret_cast<BenchMemo *>(object); }

    // The bench memo type, registered as the memo object type, and the hooks that read it.
    inline PyTypeObject *memoType()
    {
        static PyTypeObject *type = [] {
            static PyType_Slot slots[] = {{0, nullptr}};
            static PyType_Spec spec = {"bench.Memo", sizeof(BenchMemo), 0, Py_TPFLAGS_DEFAULT, slots};
            auto *made = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
            hvk::python::PyToolkit::getTypeManager().addStaticType(made, hvk::bindings::TypeId::MEMO_OBJECT);
            hvk::python::ObjectHooks hooks;
            hooks.m_has_instance = [](PyObject *) { return true; };
            hooks.m_unique_address = [](PyObject *o) { return UniqueAddress::fromValue(memoOf(o).m_address); };
            hooks.m_fixture_uuid = [](PyObject *o) { return memoOf(o).m_uuid; };
            hooks.m_is_dead = [](PyObject *) { return false; };
            hooks.m_is_dropped = [](PyObject *) { return false; };
            hooks.m_has_any_refs = [](PyObject *o) { return memoOf(o).m_tag_refs > 0; };
            hooks.m_inc_ref = [](bool, PyObject *o) { ++memoOf(o).m_tag_refs; };
            hooks.m_dec_ref = [](bool, PyObject *o) { return --memoOf(o).m_tag_refs == 0; };
            hvk::python::PyToolkit::setObjectHooks(hooks);
            return made;
        }();
        return type;
    }

    inline UniqueAddress objectAddress(std::uint64_t n) { return UniqueAddress(hvk::Address(64 + 16 * n), 1); }

    inline shared_py_object makeMemo(std::uint64_t n, std::uint64_t uuid)
    {
        PyTypeObject *type = memoType();
        shared_py_object object(type->tp_alloc(type, 0));
        BenchMemo &memo = memoOf(object.get());
        memo.m_address = objectAddress(n).getValue();
        memo.m_uuid = uuid;
        memo.m_tag_refs = 0;
        return object;
    }

}
