// weak_vector<T>: a list of weak pointers in insertion order, for owners that must reach what
// they handed out (a collection's live iterators, the workspace's views) without keeping it
// alive. Entries may be empty or expired until cleanup removes them.
// Not synchronised: each owner touches its list under the API mutex.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace hvk
{

    template <typename T> class weak_vector
    {
    public:
        void push_back(std::weak_ptr<T> item) { m_items.push_back(std::move(item)); }
        std::size_t size() const { return m_items.size(); }
        bool empty() const { return m_items.empty(); }

        // Removes the empty and expired entries, keeping the order of the others; whether the
        // list is empty now.
        bool cleanup()
        {
            const auto end = std::remove_if(m_items.begin(), m_items.end(),
                                            [](const std::weak_ptr<T> &item) { return item.expired(); });
            m_items.erase(end, m_items.end());
            return m_items.empty();
        }

        // f(T &) on every entry still alive, in order, each held strongly for its call; expired
        // entries are skipped and kept. Requires: f does not change this list.
        template <typename F> void forEach(F &&f) const
        {
            for (const std::weak_ptr<T> &item : m_items) {
                if (const std::shared_ptr<T> alive = item.lock()) {
                    f(*alive);
                }
            }
        }

        void clear() { m_items.clear(); }

    private:
        std::vector<std::weak_ptr<T>> m_items;
    };

}
