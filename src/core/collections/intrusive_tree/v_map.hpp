// v_map<ValueT>: the persistent ordered map from stored texts to values (the string pool's
// map, the object model's name maps): a v_sgtree of v_map_node<ValueT> nodes in string key
// order, searched through the tree algorithms. Equal keys may stand side by side
// (insert_equal links a node after them); unlink leaves a node's storage to its owner, erase
// frees it.
// Thread-safety: as v_sgtree; one thread at a time under the owner's locks.
#pragma once

#include <core/collections/intrusive_tree/v_map_node_traits.hpp>
#include <core/collections/intrusive_tree/v_sgtree.hpp>

namespace hvk
{

    template <typename ValueT> class v_map : public v_sgtree<typename v_map_node_traits<ValueT>::node>
    {
        using base_type = v_sgtree<typename v_map_node_traits<ValueT>::node>;

    public:
        using typename base_type::iterator;
        using typename base_type::node_ptr;
        using base_type::base_type;

        // The first node whose key is not below the key (a C string or a std::string), or end.
        template <typename KeyT> iterator lower_bound(const KeyT &key) const
        {
            return iterator(base_type::algorithms::lower_bound(this->header(), key, this->getComparator()));
        }
    };

}
