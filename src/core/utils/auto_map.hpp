// auto_map: gives each key a small dense id, at most max_id keys at a time. A new key takes the
// id freed longest ago, else the next counter value (1 for the first key, then 2, ...); id 0 is
// never handed out. The language cache numbers the fixtures that reach it with
// auto_map<const Fixture *, std::uint16_t>, capped so that an id fits the bits its keys keep.
// No lock of its own: the owner serialises access.
// Invariant: the ids in the map and in the freed queue together are exactly 1 .. m_next_id - 1,
// each once; m_next_id - 1 <= m_max_id.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <unordered_map>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    template <typename KeyT, typename IdT = std::uint16_t> class auto_map
    {
    public:
        // Requires: 0 < max_id < the largest IdT.
        explicit auto_map(IdT max_id = std::numeric_limits<IdT>::max() - 1) : m_max_id(max_id) {}

        // The key's id, assigning one when the key is new. InternalException
        // "auto_map: capacity exceeded" when max_id keys hold ids; the map is then unchanged.
        IdT addUnique(const KeyT &key)
        {
            if (auto it = m_ids.find(key); it != m_ids.end()) {
                return it->second;
            }
            if (!m_freed.empty()) {
                const IdT id = m_freed.front();
                m_ids.emplace(key, id);
                m_freed.pop_front();
                return id;
            }
            if (m_next_id > m_max_id) {
                THROWF(InternalException) << "auto_map: capacity exceeded";
            }
            m_ids.emplace(key, m_next_id);
            return m_next_id++;
        }

        // Frees the key's id for a later key; false when the key has none. Unchanged when it
        // throws (an allocation of the queue).
        bool erase(const KeyT &key)
        {
            const auto it = m_ids.find(key);
            if (it == m_ids.end()) {
                return false;
            }
            m_freed.push_back(it->second);
            m_ids.erase(it);
            return true;
        }

    private:
        std::unordered_map<KeyT, IdT> m_ids;
        std::deque<IdT> m_freed;
        IdT m_next_id = 1;
        IdT m_max_id;
    };

}
