// bindIndexMembers<LangToolkit>: installs the toolkit's memo-object operations as the range
// index's member operations (IndexMemberOps). Run once, under the API lock, before any index is
// used. (The index's detach entry of the atomic sections is its Python record's.)
#pragma once

#include <object_model/index/Index.hpp>
#include <object_model/index/IndexMembers.hpp>
#include <object_model/value/Member.hpp>

namespace hvk::object_model
{

    template <typename LangToolkit> void bindIndexMembers()
    {
        IndexMemberOps ops;
        ops.m_address = [](PyObject *object) {
            return LangToolkit::isMemoImmutableObject(object)
                       ? LangToolkit::extractImmutableObject(object).getUniqueAddress()
                       : LangToolkit::extractMutableObject(object).getUniqueAddress();
        };
        ops.m_fixture = [](PyObject *object) {
            return LangToolkit::isMemoImmutableObject(object) ? LangToolkit::extractImmutableObject(object).getFixture()
                                                              : LangToolkit::extractMutableObject(object).getFixture();
        };
        ops.m_inc_ref = [](PyObject *object) {
            if (LangToolkit::isMemoImmutableObject(object)) {
                auto &memo = LangToolkit::extractImmutableObject(object);
                memo.beginModify(object);
                memo.incRef(false);
            } else {
                auto &memo = LangToolkit::extractMutableObject(object);
                memo.beginModify(object);
                memo.incRef(false);
            }
        };
        ops.m_unref = [](const swine_ptr<Fixture> &fixture, UniqueAddress address) {
            MemberDispatch<LangToolkit>::unrefAnyMemoObject(fixture, address);
        };
        ops.m_prepare = [](const swine_ptr<Fixture> &fixture, UniqueAddress address) {
            // the retain finds the record before it counts, so a failure there changes nothing
            MemberDispatch<LangToolkit>::retainMember(fixture, StorageClass::EMBEDDED_OBJECT_REF, address.getValue());
            MemberDispatch<LangToolkit>::unrefAnyMemoObject(fixture, address);
        };
        IndexMemberOps::bind(ops);
    }

}
