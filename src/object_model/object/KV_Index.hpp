// object_model::KV_Index: the key/value member index of a mutable memo object, the morphing
// index of its member entries (XValue, one per field index) under a name of its own; its
// identity is a KV_Address and a form, kept in the object's record. Everything else is
// MorphingBIndex's: made empty or with one entry, or reopened from the stored pair. Two
// indexes are equal when they hold the same entries, whole.
// Not thread-safe: used under the fixture lock.
#pragma once

#include <functional>

#include <core/collections/b_index/mb_index.hpp>
#include <object_model/object/KV_Address.hpp>
#include <object_model/value/XValue.hpp>

namespace hvk
{

    template <> struct MorphingBIndexTypeName<object_model::XValue, object_model::KV_Address, std::less<object_model::XValue>>
    {
        static constexpr const char *c_name =
            "N3hvk14MorphingBIndexINS_12object_model6XValueENS1_10KV_AddressENSt3__14lessIS2_EEEE";
    };

}

namespace hvk::object_model
{

    class KV_Index : public MorphingBIndex<XValue, KV_Address>
    {
    public:
        using MorphingBIndex::MorphingBIndex;

        // Both hold the same entries, whole (field index, class and value), in index order.
        bool operator==(const KV_Index &other) const
        {
            auto it = beginJoin(1);
            auto other_it = other.beginJoin(1);
            for (; !it.isEnd() && !other_it.isEnd(); ++it, ++other_it) {
                if (!XValue(*it).equalTo(XValue(*other_it))) {
                    return false;
                }
            }
            return it.isEnd() && other_it.isEnd();
        }
    };

    // Two indexes, either possibly absent: equal when both are absent or both equal.
    inline bool isEqual(const KV_Index *a, const KV_Index *b) { return a && b ? *a == *b : a == b; }

}
