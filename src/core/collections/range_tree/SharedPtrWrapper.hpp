// SharedPtrWrapper<K>: the holder through which range factories and iterators keep a range tree
// alive: a type-erased owner with a plain pointer, a typed owner (the form a reader builds), or
// an index's slot (the form an index hands out: the tree the index holds now, which a clear
// empties and a later flush fills again). get() is null when there is no tree (which every
// user treats as an empty tree). Copies share ownership.
// A plain value; the tree itself is used by one thread at a time.
#pragma once

#include <memory>
#include <utility>

#include <core/collections/range_tree/RangeTree.hpp>

namespace hvk
{

    template <typename K> struct SharedPtrWrapper
    {
        std::shared_ptr<void> m_erased;
        std::shared_ptr<RangeTree<K>> m_typed;
        RangeTree<K> *m_tree = nullptr;
        std::shared_ptr<std::shared_ptr<RangeTree<K>>> m_slot;

        // No tree.
        SharedPtrWrapper() = default;
        SharedPtrWrapper(std::shared_ptr<void> owner, RangeTree<K> *tree) : m_erased(std::move(owner)), m_tree(tree) {}
        explicit SharedPtrWrapper(std::shared_ptr<RangeTree<K>> tree) : m_typed(std::move(tree)), m_tree(m_typed.get())
        {
        }
        explicit SharedPtrWrapper(std::shared_ptr<std::shared_ptr<RangeTree<K>>> slot) : m_slot(std::move(slot)) {}

        RangeTree<K> *get() const { return m_slot ? m_slot->get() : m_tree; }

        // Lets go of the tree's mappings, so that its next use reads the memspace as it then is.
        void detach() const
        {
            if (RangeTree<K> *tree = get()) {
                tree->detach();
            }
        }
    };

}
