// SharedPtrWrapper<K>: the holder through which range factories and iterators keep a range tree
// alive: either a type-erased owner (the form an index hands out of its cached tree) or a typed
// one (the form a reader builds), and the plain pointer every access goes through, null when the
// index has no tree (which every user treats as an empty tree). Copies share ownership.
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

        // No tree.
        SharedPtrWrapper() = default;
        SharedPtrWrapper(std::shared_ptr<void> owner, RangeTree<K> *tree) : m_erased(std::move(owner)), m_tree(tree) {}
        explicit SharedPtrWrapper(std::shared_ptr<RangeTree<K>> tree) : m_typed(std::move(tree)), m_tree(m_typed.get())
        {
        }

        RangeTree<K> *get() const { return m_tree; }

        // Lets go of the tree's mappings, so that its next use reads the memspace as it then is.
        void detach() const
        {
            if (m_tree) {
                m_tree->detach();
            }
        }
    };

}
