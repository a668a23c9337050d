// FixedList<T>: a doubly linked list whose nodes come from one contiguous pool, so that
// appending, moving to the back and erasing never allocate; only resize() replaces the pool.
// Entries run from the front (first appended or least recently moved) to the back.
// Not synchronised: the owner serialises every call.
// Invariants: size() <= capacity(); free nodes are chained through their next link and hold a
// default value; a node keeps its entry until erase() or resize() (which moves every entry).
#pragma once

#include <cassert>
#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

namespace hvk
{

    template <typename T> class FixedList
    {
        static_assert(std::is_nothrow_move_assignable_v<T>, "resize() moves the entries");

        struct Links
        {
            Links *m_prev = nullptr;
            Links *m_next = nullptr;
        };

    public:
        struct Node : Links
        {
            T m_value{};
        };

        class iterator
        {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = Node;
            using difference_type = std::ptrdiff_t;
            using pointer = Node *;
            using reference = Node &;

            iterator() = default;
            explicit iterator(Links *link) : m_link(link) {}
            Node &operator*() const { return static_cast<Node &>(*m_link); }
            Node *operator->() const { return static_cast<Node *>(m_link); }
            iterator &operator++()
            {
                m_link = m_link->m_next;
                return *this;
            }
            iterator operator++(int)
            {
                iterator result = *this;
                m_link = m_link->m_next;
                return result;
            }
            bool operator==(const iterator &) const = default;

        private:
            Links *m_link = nullptr;
        };

        explicit FixedList(std::size_t node_count)
        {
            m_head.m_prev = m_head.m_next = &m_head;
            resize(node_count);
        }
        FixedList(const FixedList &) = delete;
        FixedList &operator=(const FixedList &) = delete;

        std::size_t size() const { return m_count; }
        bool empty() const { return m_count == 0; }
        // The number of nodes in the pool.
        std::size_t capacity() const { return m_capacity; }

        iterator begin() { return iterator(m_head.m_next); }
        iterator end() { return iterator(&m_head); }

        // Requires: size() < capacity().
        Node *append(T value)
        {
            assert(m_free != nullptr);
            Node *node = m_free;
            m_free = static_cast<Node *>(node->m_next);
            node->m_value = std::move(value);
            linkBack(node);
            ++m_count;
            return node;
        }

        // Requires: the node holds an entry of this list.
        void moveToBack(Node *node)
        {
            if (m_head.m_prev == node) {
                return;
            }
            unlink(node);
            linkBack(node);
        }

        // Drops the node's entry and returns the node to the free list.
        // Requires: the node holds an entry of this list.
        void erase(Node *node)
        {
            unlink(node);
            node->m_value = T{};
            node->m_next = m_free;
            m_free = node;
            --m_count;
        }

        // Grows the pool to node_count nodes, moving every entry, in order, to a new node.
        // Returns false, and moves nothing, when the pool already has that many nodes.
        bool resize(std::size_t node_count)
        {
            if (node_count <= m_capacity) {
                return false;
            }
            auto pool = std::make_unique<Node[]>(node_count);
            Links *prev = &m_head;
            Node *next_node = pool.get();
            for (Links *link = m_head.m_next; link != &m_head; link = link->m_next, ++next_node) {
                next_node->m_value = std::move(static_cast<Node *>(link)->m_value);
                next_node->m_prev = prev;
                prev->m_next = next_node;
                prev = next_node;
            }
            prev->m_next = &m_head;
            m_head.m_prev = prev;

            Node *const pool_end = pool.get() + node_count;
            m_free = next_node;
            for (Node *node = next_node; node != pool_end; ++node) {
                node->m_next = node + 1 != pool_end ? node + 1 : nullptr;
            }
            m_pool = std::move(pool);
            m_capacity = node_count;
            return true;
        }

    private:
        // m_prev is the last entry, m_next the first.
        Links m_head;
        std::size_t m_count = 0;
        std::size_t m_capacity = 0;
        std::unique_ptr<Node[]> m_pool;
        Node *m_free = nullptr;

        void linkBack(Node *node)
        {
            node->m_prev = m_head.m_prev;
            node->m_next = &m_head;
            m_head.m_prev->m_next = node;
            m_head.m_prev = node;
        }

        static void unlink(Node *node)
        {
            node->m_prev->m_next = node->m_next;
            node->m_next->m_prev = node->m_prev;
        }
    };

}
