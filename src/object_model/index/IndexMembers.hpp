// IndexMemberOps: what a range index needs of the language objects it holds (memo objects):
// their unique address and fixture, one persistent reference more when a pair is written, the
// release of one when a pair is erased, and a rehearsal of both before a flush. The language
// layer installs them once per process (bindIndexMembers over its toolkit) before any index is
// used; an index used before that raises InternalException "Index members are not bound to a
// language toolkit".
// The table is written once under the API lock and read under it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>

namespace hvk
{
    class Fixture;
}

namespace hvk::object_model
{

    struct IndexMemberOps
    {
        // InputException "Expected a memo object" for anything else.
        UniqueAddress (*m_address)(PyObject *object) = nullptr;
        swine_ptr<Fixture> (*m_fixture)(PyObject *object) = nullptr;
        void (*m_inc_ref)(PyObject *object) = nullptr;
        void (*m_unref)(const swine_ptr<Fixture> &fixture, UniqueAddress address) = nullptr;
        // Makes the object's record writable, so that the reference taken or released next
        // cannot fail at a mapping: one reference taken and given back at once (the object's
        // language holder keeps it).
        void (*m_prepare)(const swine_ptr<Fixture> &fixture, UniqueAddress address) = nullptr;

        static void bind(const IndexMemberOps &ops);
        static const IndexMemberOps &get();
    };

}
