// FT_IteratorFactory<KeyT, KeyStorageT>: the builder through which the query layer combines
// iterators: add them one by one, then release their combination as one iterator (null when
// it is empty). A single added iterator is handed over itself, its direction kept. A factory
// owns what was added until it releases or clears it. Not thread-safe; no state of its own.
#pragma once

#include <memory>

#include <core/collections/full_text/FT_Iterator.hpp>

namespace hvk
{

    template <typename KeyT, typename KeyStorageT = KeyT> class FT_IteratorFactory
    {
    public:
        using iterator_t = FT_Iterator<KeyT, KeyStorageT>;

        virtual ~FT_IteratorFactory() = default;

        // Takes ownership; what a null iterator means is the factory's rule.
        virtual void add(std::unique_ptr<iterator_t> &&it) = 0;
        // With defer_init the combined node is built unpositioned: it stands on no key and is
        // not at its end until a join positions it.
        virtual std::unique_ptr<iterator_t> release(int direction, bool defer_init = false) = 0;
        // Destroys every iterator added and not yet released.
        virtual void clear() = 0;
    };

}
