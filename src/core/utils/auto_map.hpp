// auto_map: gives each key a small dense id, 1 for the first key, 2 for the next, up to the
// largest value of IdT less one (0xFFFE for u16 ids); id 0 is never handed out and ids are
// never reused. The system numbers its open fixtures with auto_map<Fixture *, std::uint16_t>.
// No lock of its own: the owner serialises access.
// Invariant: every id in the map is below m_next_id, and distinct.
#pragma once

#include <cstdint>
#include <limits>
#include <unordered_map>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    template <typename KeyT, typename IdT = std::uint16_t> class auto_map
    {
    public:
        // The key's id, assigning the next one when the key is new. InternalException
        // "auto_map: capacity exceeded" when no id is left; the map is then unchanged.
        IdT addUnique(const KeyT &key)
        {
            if (auto it = m_ids.find(key); it != m_ids.end()) {
                return it->second;
            }
            if (m_next_id == std::numeric_limits<IdT>::max()) {
                THROWF(InternalException) << "auto_map: capacity exceeded";
            }
            m_ids.emplace(key, m_next_id);
            return m_next_id++;
        }

    private:
        std::unordered_map<KeyT, IdT> m_ids;
        IdT m_next_id = 1;
    };

}
