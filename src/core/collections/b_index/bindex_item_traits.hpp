// bindex_item_traits<T>: what the joinable b-index iterator joins an item type by. join_key_type
// is the key that joins, bounds and peeks take (the part of an item its order looks at when it
// is compared with a bare key), joinKeyOf projects an item onto it, and limit_type is what a
// limit holds. By default an item is its own key and limit; an item type whose joins take a
// narrower key specialises the traits next to its definition (key-value items join by key,
// range-tree block items by address, and their limits are addresses too).
// Stateless; thread-safe.
#pragma once

namespace hvk
{

    template <typename T> struct bindex_item_traits
    {
        using join_key_type = T;
        using limit_type = T;

        static const T &joinKeyOf(const T &item) { return item; }
    };

}
