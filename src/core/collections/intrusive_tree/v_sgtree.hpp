// v_sgtree<NodeT, HAlphaT>: the persistent scapegoat tree. The handle is a v_object on the
// tree's stored head, whose first 24 bytes are the tree's header node; the nodes lie in the
// same memspace and link by stored addresses. NodeT is the kind's node handle (intrusive_node
// of b-index and map nodes, SGB_IntrusiveNode of SGB nodes), which fixes the node layout, the
// key and the comparator; HAlphaT is the height limit (h_alpha_sqrt2_t for every tree).
// The head (sgtree_head) keeps the node count and the maximum node count: sg_tree_data with
// u32 counts for b-index and map trees, the SGB layout's own head with u64 counts for SGB trees.
// Balance costs no space in the nodes: an insertion too deep for the count rebuilds one
// subtree (the scapegoat rule), and an unlink that leaves fewer nodes than the height limit of
// the maximum rebuilds the whole tree and sets the maximum to the count.
// The container creates nodes but never frees a node it unlinks, nor its head: their owner
// does. Opening a tree is making the handle from the head's address; nothing is read before
// the first operation. Dropping the handle writes and frees nothing.
// Every operation that writes takes write access to the head first, so that the header copies
// it hands to the algorithms share one writable mapping of the head.
// Invariants: after each insertion, copy or unlink the count is the number of linked nodes and
// the maximum is not below it; the maximum is raised by insertions and set only by a rebuild.
// Thread-safety: none of its own; one thread at a time under the owner's locks, which must
// cover whole operations (mid-rebuild the tree is not consistent).
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include <core/collections/intrusive_tree/SGB_IntrusiveNode.hpp>
#include <core/collections/intrusive_tree/base_traits.hpp>
#include <core/collections/intrusive_tree/h_alpha_sqrt2_t.hpp>
#include <core/collections/intrusive_tree/node_ptr.hpp>
#include <core/collections/intrusive_tree/sg_tree_data.hpp>
#include <core/collections/intrusive_tree/sgtree_algorithms.hpp>
#include <core/collections/intrusive_tree/walk_guard.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk
{

    // The stored head of a tree kind: sg_tree_data over the node layout, or, for SGB trees,
    // the head the SGB node layout names (tree_head_type).
    template <typename NodeT> struct sgtree_head
    {
        using type = sg_tree_data<typename NodeT::layout_type>;
    };

    template <typename NodeT, typename ItemT, typename ItemCompT, typename NodeCompT, typename HeaderT>
    struct sgtree_head<SGB_IntrusiveNode<NodeT, ItemT, ItemCompT, NodeCompT, HeaderT>>
    {
        using type = typename NodeT::tree_head_type;
    };

    template <typename NodeT, typename HAlphaT = intrusive::detail::h_alpha_sqrt2_t>
    class v_sgtree : public v_object<typename sgtree_head<NodeT>::type>
    {
    public:
        using head_type = typename sgtree_head<NodeT>::type;
        using node = NodeT;
        using node_traits = base_traits_t<NodeT>;
        using node_ptr = typename node_traits::node_ptr;
        using layout_type = typename node_ptr::layout_type;
        using comp_t = typename node_traits::comp_t;
        using algorithms = intrusive::sgtree_algorithms<node_traits>;
        using count_type = decltype(std::declval<const head_type &>().getCount());

        // A node pointer on the head maps one node's fixed size there: the head is never shorter.
        static_assert(node_ptr::c_fixed_size <= v_ptr<head_type>::c_fixed_size || node_ptr::c_fixed_size == 0);

        // A position: a node of the tree, or the header for the end. Steps one way that come
        // back to a node they passed (damaged links) raise the decode error.
        class iterator
        {
        public:
            iterator() = default;
            explicit iterator(node_ptr node) : m_node(std::move(node)) {}

            node_ptr &operator*() { return m_node; }
            const node_ptr &operator*() const { return m_node; }
            // The node's stored layout, mapped for reading.
            const layout_type *operator->() const { return m_node.getData(); }

            // Requires: not the end position (++), not the first position (--).
            iterator &operator++()
            {
                m_node = algorithms::next_node(m_node);
                step(1);
                return *this;
            }
            iterator &operator--()
            {
                m_node = algorithms::prev_node(m_node);
                step(-1);
                return *this;
            }

            // The same node: same memspace and address.
            friend bool operator==(const iterator &lhs, const iterator &rhs)
            {
                return same_node(lhs.m_node, rhs.m_node);
            }

        private:
            // a turn starts a new walk
            void step(int direction)
            {
                if (direction != m_direction) {
                    m_guard = walk_guard();
                    m_direction = direction;
                }
                m_guard.step(m_node.getAddress());
            }

            node_ptr m_node;
            walk_guard m_guard;
            int m_direction = 0;
        };

        using const_iterator = iterator;

        v_sgtree() = default;

        // Opens the tree whose head is at the address; nothing is mapped.
        explicit v_sgtree(const mptr &ptr, comp_t comp = comp_t()) : base_type(ptr), m_comp(comp) {}

        // A new empty tree of a b-index or map kind: a zeroed head whose leftmost and rightmost
        // links name the head itself.
        explicit v_sgtree(Memspace &memspace, comp_t comp = comp_t()) : base_type(memspace, AccessFlags()), m_comp(comp)
        {
            pointAtSelf();
        }

        // A new empty SGB tree whose head and nodes are node_size bytes (its low 16 bits).
        v_sgtree(Memspace &memspace, comp_t comp, const std::uint64_t &node_size)
            : base_type(memspace, static_cast<std::uint16_t>(node_size), AccessFlags()), m_comp(comp)
        {
            pointAtSelf();
        }

        // A new tree in the memspace holding copies of the other tree's nodes, in order: each
        // node's payload is built from (memspace, the other's memspace, the other payload),
        // which copies what the payload owns, such as a b-index node's data block.
        v_sgtree(Memspace &memspace, const v_sgtree &other) : v_sgtree(memspace)
        {
            head_type *head = this->modify();
            node_ptr header = this->header();
            count_type count = 0;
            for (iterator it = other.begin(), end = other.end(); it != end; ++it) {
                NodeT copy(memspace, std::ref(memspace), std::ref(other.getMemspace()), it->m_data);
                head->setCount(++count);
                std::uint64_t depth = 0;
                algorithms::insert_equal_upper_bound(header, copy, m_comp, &depth);
                algorithms::rebalance_after_insertion(copy, depth, count, m_h_alpha);
            }
            if (count > head->getMaxCount()) {
                head->setMaxCount(count);
            }
        }

        v_sgtree(const v_sgtree &) = default;
        v_sgtree(v_sgtree &&) noexcept = default;
        v_sgtree &operator=(const v_sgtree &) = default;
        v_sgtree &operator=(v_sgtree &&) noexcept = default;

        const comp_t &getComparator() const { return m_comp; }

        // The head as the tree's header node, sharing the handle's mapping (mapped first).
        // Requires: a non-null handle.
        node_ptr header() const
        {
            this->assureInitialized();
            return as_node_ptr<node_ptr>(*this);
        }

        // The leftmost node; the end when the tree is empty, a null position when the handle is.
        iterator begin() const
        {
            if (this->isNull()) {
                return iterator();
            }
            return iterator(node_traits::get_left(header()));
        }
        // The end stands on the head through a handle of its own, mapped on its first read.
        iterator end() const
        {
            if (this->isNull()) {
                return iterator(as_node_ptr<node_ptr>(*this));
            }
            return iterator(node_ptr(this->getMemspace(), this->getAddress(), this->getAccessMode()));
        }
        bool empty() const { return begin() == end(); }

        // The first node whose key equals the key (any probe the comparator takes), or the end;
        // the end on a null handle too.
        template <typename KeyT> iterator find(const KeyT &key) const
        {
            return iterator(algorithms::find(*this, key, m_comp));
        }

        // Inserts a node after every node whose key equals the key. The node is built from the
        // key and the further arguments: an item (b-index); a key and a value (maps); an item,
        // the node size and the heap comparator, and optionally a MappedAddress to build it in
        // (SGB). Returns the position of the new node.
        template <typename KeyT, typename... Args> iterator insert_equal(const KeyT &key, Args &&...args)
        {
            this->modify();
            typename algorithms::link_data place;
            std::uint64_t depth = 0;
            algorithms::link_equal_upper_bound(*this, key, m_comp, place, &depth);
            return insert_equal_at(place, depth, key, std::forward<Args>(args)...);
        }

        // insert_equal at the place and depth its search found (link_equal_upper_bound, or
        // find_descent for an absent key), which a caller that searched already passes on.
        // Requires: no link changed since the search.
        template <typename KeyT, typename... Args>
        iterator insert_equal_at(typename algorithms::link_data &place, std::uint64_t depth, const KeyT &key,
                                 Args &&...args)
        {
            head_type *head = this->modify();
            NodeT created(this->getMemspace(), key, std::forward<Args>(args)...);
            algorithms::link(*this, created, place.node, place.link_left);
            const count_type count = head->getCount();
            head->setCount(count + 1);
            // the count before this node, as the rule is tuned for
            algorithms::rebalance_after_insertion(created, depth, count, m_h_alpha);
            raiseMax(*head);
            return iterator(std::move(created));
        }

        // Inserts a node built from the key and the value when no node has an equal key;
        // otherwise returns that node and false, and writes nothing.
        template <typename KeyT, typename ValueT>
        std::pair<iterator, bool> insert_unique(const KeyT &key, ValueT &&value)
        {
            typename algorithms::insert_commit_data place;
            std::uint64_t depth = 0;
            auto [found, absent] = algorithms::insert_unique_check(*this, key, m_comp, place, &depth);
            place.depth = depth;
            if (!absent) {
                return {iterator(std::move(found)), false};
            }
            head_type *head = this->modify();
            NodeT created(this->getMemspace(), key, std::forward<ValueT>(value));
            const count_type count = head->getCount() + 1;
            head->setCount(count);
            algorithms::link(*this, created, place.node, place.link_left);
            algorithms::rebalance_after_insertion(created, place.depth, count, m_h_alpha);
            raiseMax(*head);
            return {iterator(std::move(created)), true};
        }

        // Takes the node out of the tree; its storage stays, for the caller to free. When
        // fewer nodes remain than the height limit of the maximum, the whole tree is rebuilt
        // and the maximum becomes the count.
        // Requires: a node linked in this tree.
        void unlink(node_ptr &node)
        {
            head_type *head = this->modify();
            const count_type count = head->getCount() - 1;
            head->setCount(count);
            const std::uint32_t max_count = static_cast<std::uint32_t>(head->getMaxCount());
            algorithms::erase(*this, node);
            if (count != 0 && count < m_h_alpha(max_count)) {
                node_ptr header = this->header();
                algorithms::rebalance(header);
                head->setMaxCount(head->getCount());
            }
        }

        // unlink, then frees the node's storage (not what its payload owns); the handle is left
        // null.
        void erase(node_ptr &node)
        {
            unlink(node);
            const Address address = node.getAddress();
            node = node_ptr();
            this->getMemspace().free(address);
        }

        // Destroys every node under the header (children first): what each payload owns, then
        // the node's storage. The head is neither written nor freed: its links and counts
        // still describe the destroyed nodes, for the owner to free it or reset it.
        // Returns false, freeing nothing, when the tree had no root.
        bool destroyHeadNode(const node_ptr &header) const
        {
            const node_ptr root = node_traits::get_parent(header);
            if (root.isNull() || root.getAddress() == header.getAddress()) {
                return false;
            }
            NodeT root_node(mptr(this->getMemspace(), root.getAddress()));
            destroyNode(root_node, header.getAddress());
            return true;
        }

        // Destroys the subtree under the node; links holding the head's address count as none.
        // The handle is left null. The recursion is as deep as the subtree is high.
        void destroyNode(NodeT &node, Address head_address) const
        {
            for (const node_ptr &child : {node_traits::get_left(node), node_traits::get_right(node)}) {
                if (!child.isNull() && child.getAddress() != head_address) {
                    NodeT child_node(mptr(this->getMemspace(), child.getAddress()));
                    destroyNode(child_node, head_address);
                }
            }
            node->m_data.destroy(node.getMemspace());
            node.destroy();
        }

    private:
        using base_type = v_object<head_type>;

        void pointAtSelf()
        {
            node_ptr header = this->header();
            node_traits::set_left(header, header);
            node_traits::set_right(header, header);
        }

        static void raiseMax(head_type &head)
        {
            if (head.getCount() > head.getMaxCount()) {
                head.setMaxCount(head.getCount());
            }
        }

        [[no_unique_address]] comp_t m_comp;
        [[no_unique_address]] HAlphaT m_h_alpha;
    };

}
