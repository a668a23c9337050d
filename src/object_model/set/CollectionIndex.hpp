// object_model::CollectionIndex<T>: a hash bucket of a set or weak set (T = o_typed_item) or of
// a dict (T = o_pair_item), the morphing index of the bucket's items under a name of its own;
// its identity is a ValueT_Address of T and a form, kept in the hash entry. Everything else is
// MorphingBIndex's: made with a first item, or reopened from the stored pair.
// Not thread-safe: used under the fixture lock.
#pragma once

#include <functional>

#include <core/collections/b_index/mb_index.hpp>
#include <object_model/dict/o_pair_item.hpp>
#include <object_model/set/ValueT_Address.hpp>
#include <object_model/set/o_typed_item.hpp>

namespace hvk
{

    template <>
    struct MorphingBIndexTypeName<object_model::o_typed_item, object_model::ValueT_Address<object_model::o_typed_item>,
                                  std::less<object_model::o_typed_item>>
    {
        static constexpr const char *c_name = "N3hvk14MorphingBIndexINS_12object_model12o_typed_itemENS1_14ValueT_"
                                              "AddressIS2_EENSt3__14lessIS2_EEEE";
    };

    template <>
    struct MorphingBIndexTypeName<object_model::o_pair_item, object_model::ValueT_Address<object_model::o_pair_item>,
                                  std::less<object_model::o_pair_item>>
    {
        static constexpr const char *c_name = "N3hvk14MorphingBIndexINS_12object_model11o_pair_itemENS1_14ValueT_"
                                              "AddressIS2_EENSt3__14lessIS2_EEEE";
    };

}

namespace hvk::object_model
{

    template <typename T> class CollectionIndex : public MorphingBIndex<T, ValueT_Address<T>>
    {
    public:
        using MorphingBIndex<T, ValueT_Address<T>>::MorphingBIndex;
    };

}
