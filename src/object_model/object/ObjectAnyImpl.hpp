// object_model::ObjectAnyImpl: the untyped view of a memo object's handle, for callers that do
// not know its kind (mutable or immutable): the object base over the 12-byte record base only,
// so its touch tests the pages of those 12 bytes and its counts are the header's.
// Thread-safety: as ObjectAnyBase.
// Invariant: laid over a handle of the same layout (every ObjectAnyBase instance has one).
#pragma once

#include <object_model/object/ObjectAnyBase.hpp>
#include <object_model/object/o_object_base.hpp>

namespace hvk::object_model
{

    class ObjectAnyImpl : public ObjectAnyBase<o_object_base, ObjectAnyImpl>
    {
    public:
        using ObjectAnyBase::ObjectAnyBase;
        // Whether the object is stored, and what the initializer pool knows it by.
        using ObjectAnyBase::hasRecord;
        using ObjectAnyBase::identity;

        // The view of any memo object's handle.
        template <typename R, typename ImplT> static ObjectAnyImpl &of(ObjectAnyBase<R, ImplT> &handle)
        {
            static_assert(sizeof(ObjectAnyBase<R, ImplT>) == sizeof(ObjectAnyImpl), "one handle layout");
            return reinterpret_cast<ObjectAnyImpl &>(handle);
        }
        template <typename R, typename ImplT> static const ObjectAnyImpl &of(const ObjectAnyBase<R, ImplT> &handle)
        {
            static_assert(sizeof(ObjectAnyBase<R, ImplT>) == sizeof(ObjectAnyImpl), "one handle layout");
            return reinterpret_cast<const ObjectAnyImpl &>(handle);
        }
    };

}
