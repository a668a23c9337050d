// Recycler<ItemT>: a bounded first-in-first-out list of shared items that keeps the most
// recently appended ones alive; the oldest goes first once more than the capacity are held.
// Not synchronised: the owner serialises every call.
// Invariant: at most capacity items are held.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

namespace hvk
{

    template <typename ItemT> class Recycler
    {
    public:
        explicit Recycler(std::uint64_t capacity) : m_capacity(capacity) {}

        void append(std::shared_ptr<ItemT> item)
        {
            m_items.push_back(std::move(item));
            while (m_items.size() > m_capacity) {
                m_items.pop_front();
            }
        }

        // Erases the first item, from the front, for which predicate(const ItemT &) is true.
        template <typename Predicate> void closeOne(Predicate &&predicate)
        {
            for (auto it = m_items.begin(); it != m_items.end(); ++it) {
                if (predicate(static_cast<const ItemT &>(**it))) {
                    m_items.erase(it);
                    return;
                }
            }
        }

        // Erases every item for which predicate(const ItemT &) is true, keeping the others in order.
        template <typename Predicate> void closeAll(Predicate &&predicate)
        {
            std::erase_if(m_items, [&predicate](const std::shared_ptr<ItemT> &item) {
                return predicate(static_cast<const ItemT &>(*item));
            });
        }

        std::uint64_t size() const { return m_items.size(); }

    private:
        std::uint64_t m_capacity;
        std::deque<std::shared_ptr<ItemT>> m_items;
    };

}
