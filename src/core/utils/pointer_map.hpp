// pointer_map<P, V>: a hash map from non-null pointers (P, a pointer type) to values, for lookups on hot paths: one
// flat array of (key, value) slots probed linearly from a multiplicative hash of the address, so
// a hit reads one slot and compares one pointer. Erase shifts the probe run back, so no slot is
// ever a tombstone. The class factory's type cache is one (type object to class).
// No lock of its own: the owner serialises access. Pointers to values stay valid until the next
// emplace or erase.
// Invariants: the slot count is 0 or a power of two and at least twice the key count; every key
// lies in the probe run from its hash slot up to its own slot, with no empty slot between.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace hvk
{

    template <typename P, typename V> class pointer_map
    {
        static_assert(std::is_pointer_v<P>);

    public:
        std::size_t size() const { return m_count; }
        bool empty() const { return m_count == 0; }

        // The key's value, or null when the map lacks the key.
        const V *find(P key) const
        {
            if (m_count == 0) {
                return nullptr;
            }
            for (std::size_t at = home(key);; at = (at + 1) & mask()) {
                const Slot &slot = m_slots[at];
                if (slot.m_key == key) {
                    return &slot.m_value;
                }
                if (!slot.m_key) {
                    return nullptr;
                }
            }
        }

        // Inserts the pair unless the key is present (whose value stays); true when inserted.
        // Requires: key is not null.
        bool emplace(P key, V value)
        {
            if (find(key)) {
                return false;
            }
            if ((m_count + 1) * 2 > m_slots.size()) {
                grow();
            }
            place(key, std::move(value));
            ++m_count;
            return true;
        }

        // True when the key was present.
        bool erase(P key)
        {
            if (m_count == 0) {
                return false;
            }
            std::size_t hole = home(key);
            while (m_slots[hole].m_key != key) {
                if (!m_slots[hole].m_key) {
                    return false;
                }
                hole = (hole + 1) & mask();
            }
            // pull back every later key of the run that may stand in the hole
            for (std::size_t at = (hole + 1) & mask(); m_slots[at].m_key; at = (at + 1) & mask()) {
                const std::size_t from = home(m_slots[at].m_key);
                if (((at - from) & mask()) >= ((at - hole) & mask())) {
                    m_slots[hole] = std::move(m_slots[at]);
                    hole = at;
                }
            }
            m_slots[hole] = Slot();
            --m_count;
            return true;
        }

        // Calls f(key, value) for every pair, in no particular order.
        template <typename F> void forEach(F &&f) const
        {
            for (const Slot &slot : m_slots) {
                if (slot.m_key) {
                    f(slot.m_key, slot.m_value);
                }
            }
        }

    private:
        struct Slot
        {
            P m_key = nullptr;
            V m_value{};
        };

        std::size_t mask() const { return m_slots.size() - 1; }

        std::size_t home(P key) const
        {
            const auto hash = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
            return static_cast<std::size_t>(hash >> (64 - std::countr_zero(m_slots.size())));
        }

        // Requires: a free slot and the key absent.
        void place(P key, V &&value)
        {
            std::size_t at = home(key);
            while (m_slots[at].m_key) {
                at = (at + 1) & mask();
            }
            m_slots[at] = Slot{key, std::move(value)};
        }

        void grow()
        {
            std::vector<Slot> old(m_slots.empty() ? 16 : m_slots.size() * 2);
            old.swap(m_slots);
            for (Slot &slot : old) {
                if (slot.m_key) {
                    place(slot.m_key, std::move(slot.m_value));
                }
            }
        }

        std::vector<Slot> m_slots;
        std::size_t m_count = 0;
    };

}
