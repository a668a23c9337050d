// intrusive::detail::tree_join_algorithms<NodeTraits>: the join cursor of the b-index node
// trees. A join moves a position to the first node not below a key (forward) or to the last
// node not above it (backward); repeated joins in one direction keep a join_stack between
// calls, holding nodes of the path the last join took, so that each join drops the nodes the
// new key has passed and descends from the node left on top instead of from the root.
// The sequences that give the promised results:
//   forward:  beginJoinForward on an empty stack, then joinForward with the same key and with
//             each later key not below the last;
//   backward: beginJoinBackward (keyed) on an empty stack, then joinBackward with the same key
//             and with each later key not above the last;
//   bound:    beginJoinBackward without a key (the right spine), then joinBound; forward joins
//             may follow on the same stack.
// A begin operation leaves the stack empty only for an empty tree or a null header; the joins
// are called on a stack that is not empty. A top at which a drop stops is pushed once more
// when the descent starts from it, so a node may stand on the stack twice in a row.
// Comparators are stateless less-than objects over a node pointer and a key, in both orders.
// Only reads: every node is mapped for reading, nothing is written. The stack is the caller's,
// in memory only; its entries keep their nodes mapped until they are popped.
// Thread-safety: none of its own; a stack belongs to one reader, and the tree must not change
// while a stack built on it is in use.
#pragma once

#include <cstddef>
#include <vector>

namespace intrusive::detail
{

    template <typename NodeTraits> class tree_join_algorithms
    {
    public:
        using node_ptr = typename NodeTraits::node_ptr;

        // Node pointers of one path, the top last. Copies share their entries' mappings.
        class join_stack
        {
        public:
            std::size_t depth() const { return m_nodes.size(); }
            bool empty() const { return m_nodes.empty(); }
            // Requires: not empty.
            const node_ptr &top() const { return m_nodes.back(); }
            void push(const node_ptr &node) { m_nodes.push_back(node); }
            void pop() { m_nodes.pop_back(); }
            void clear() { m_nodes.clear(); }

        private:
            friend class tree_join_algorithms;

            // The top, mapped in place so that its entry keeps the mapping.
            const node_ptr &mappedTop() const
            {
                m_nodes.back().assureInitialized();
                return m_nodes.back();
            }

            std::vector<node_ptr> m_nodes;
        };

        // Pushes the root, then the leftmost node when the key is below it.
        template <typename K, typename CompT>
        static void beginJoinForward(const node_ptr &header, join_stack &stack, const K &key, CompT comp)
        {
            if (header.isNull()) {
                return;
            }
            const node_ptr root = NodeTraits::get_parent(header);
            if (root.isNull()) {
                return;
            }
            stack.push(root);
            for (node_ptr x = NodeTraits::get_left(header); !x.isNull() && comp(key, x); x = NodeTraits::get_left(x)) {
                stack.push(x);
            }
        }

        // True with the top on the node equal to the key met first, else on the first node
        // above it; false with the stack empty when every node is below the key.
        template <typename K, typename CompT> static bool joinForward(join_stack &stack, const K &key, CompT comp)
        {
            node_ptr x = dropBelow(stack, key, comp);
            while (!x.isNull()) {
                if (comp(x, key)) {
                    x = NodeTraits::get_right(x);
                } else {
                    stack.push(x);
                    if (!comp(key, x)) {
                        return true;
                    }
                    x = NodeTraits::get_left(x);
                }
            }
            return !stack.empty();
        }

        // Pushes the root, then the rightmost node when it is below the key.
        template <typename K, typename CompT>
        static void beginJoinBackward(const node_ptr &header, join_stack &stack, const K &key, CompT comp)
        {
            if (header.isNull()) {
                return;
            }
            const node_ptr root = NodeTraits::get_parent(header);
            if (root.isNull()) {
                return;
            }
            stack.push(root);
            const node_ptr last = NodeTraits::get_right(header);
            if (!last.isNull() && comp(last, key)) {
                stack.push(last);
            }
        }

        // Pushes the right spine: the root at the bottom, the rightmost node on top.
        static void beginJoinBackward(const node_ptr &header, join_stack &stack)
        {
            if (header.isNull()) {
                return;
            }
            for (node_ptr x = NodeTraits::get_parent(header); !x.isNull(); x = NodeTraits::get_right(x)) {
                stack.push(x);
            }
        }

        // True with the top on the node equal to the key met first, else on the last node
        // below it; false with the stack empty when every node is above the key.
        template <typename K, typename CompT> static bool joinBackward(join_stack &stack, const K &key, CompT comp)
        {
            node_ptr x = dropAbove(stack, key, comp);
            while (!x.isNull()) {
                if (comp(key, x)) {
                    x = NodeTraits::get_left(x);
                } else {
                    stack.push(x);
                    if (!comp(x, key)) {
                        return true;
                    }
                    x = NodeTraits::get_right(x);
                }
            }
            return !stack.empty();
        }

        // Drops backward, descends forward: the top ends on the node equal to the key met
        // first, else on the first node above it, else (nothing above the key in the searched
        // part) on the node where the drop stopped; the stack is never left empty.
        template <typename K, typename CompT> static void joinBound(join_stack &stack, const K &key, CompT comp)
        {
            node_ptr x = dropAbove(stack, key, comp);
            while (!x.isNull()) {
                if (comp(key, x)) {
                    stack.push(x);
                    x = NodeTraits::get_left(x);
                } else if (!comp(x, key)) {
                    stack.push(x);
                    return;
                } else {
                    x = NodeTraits::get_right(x);
                }
            }
        }

    private:
        // Pops the entries below (above) the key; returns the entry where it stopped, or the
        // one popped last when the stack became empty.
        template <typename K, typename CompT> static node_ptr dropBelow(join_stack &stack, const K &key, CompT comp)
        {
            node_ptr x = stack.mappedTop();
            while (comp(x, key)) {
                stack.pop();
                if (stack.empty()) {
                    break;
                }
                x = stack.mappedTop();
            }
            return x;
        }

        template <typename K, typename CompT> static node_ptr dropAbove(join_stack &stack, const K &key, CompT comp)
        {
            node_ptr x = stack.mappedTop();
            while (comp(key, x)) {
                stack.pop();
                if (stack.empty()) {
                    break;
                }
                x = stack.mappedTop();
            }
            return x;
        }
    };

}
