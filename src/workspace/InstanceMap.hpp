// InstanceMap: the collector's map from an instance address to its GCOps_ID, in one flat table
// (open addressing, linear probing over a power-of-two array at most half full, erase by
// shifting the run back), so that registering an instance allocates nothing once the table
// has grown and a lookup of a handle touches one slot run.
// Not thread-safe (the collector's mutex guards it).
// Invariants: every key lies in the probe run that starts at its hash's slot, with no free
// slot between; no key is null; 2 * size() <= capacity().
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hvk
{

    using GCOps_ID = std::uint32_t;

    class InstanceMap
    {
    public:
        struct Entry
        {
            void *m_instance = nullptr;
            GCOps_ID m_id = 0;
        };

        std::size_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }

        // Inserts, or overwrites the id of a key already there. Requires: a non-null key.
        void set(void *instance, GCOps_ID id)
        {
            if (2 * (m_size + 1) > m_slots.size()) {
                grow();
            }
            std::size_t at = home(instance);
            for (; m_slots[at].m_instance; at = next(at)) {
                if (m_slots[at].m_instance == instance) {
                    m_slots[at].m_id = id;
                    return;
                }
            }
            m_slots[at] = {instance, id};
            ++m_size;
        }

        // Null when the key is absent.
        const Entry *find(const void *instance) const
        {
            if (m_size == 0) {
                return nullptr;
            }
            for (std::size_t at = home(instance); m_slots[at].m_instance; at = next(at)) {
                if (m_slots[at].m_instance == instance) {
                    return &m_slots[at];
                }
            }
            return nullptr;
        }

        // Brings the key's home slot towards the cache ahead of a find.
        void prefetch(const void *instance) const
        {
            if (m_size != 0) {
                __builtin_prefetch(&m_slots[home(instance)]);
            }
        }

        // Whether the key was there.
        bool erase(const void *instance)
        {
            if (m_size == 0) {
                return false;
            }
            std::size_t hole = home(instance);
            for (; m_slots[hole].m_instance != instance; hole = next(hole)) {
                if (!m_slots[hole].m_instance) {
                    return false;
                }
            }
            // later keys of the run whose home is not between the hole and them move back
            for (std::size_t at = next(hole); m_slots[at].m_instance; at = next(at)) {
                const std::size_t wanted = home(m_slots[at].m_instance);
                if (((at - wanted) & mask()) >= ((at - hole) & mask())) {
                    m_slots[hole] = m_slots[at];
                    hole = at;
                }
            }
            m_slots[hole] = {};
            --m_size;
            return true;
        }

        // f(instance, id) for every entry; f must not change the map.
        template <typename F> void forEach(F &&f) const
        {
            if (m_size == 0) {
                return;
            }
            for (const Entry &entry : m_slots) {
                if (entry.m_instance) {
                    f(entry.m_instance, entry.m_id);
                }
            }
        }

    private:
        static constexpr std::size_t c_min_capacity = 16;

        std::size_t mask() const { return m_slots.size() - 1; }
        std::size_t next(std::size_t at) const { return (at + 1) & mask(); }
        // Fibonacci hashing: the top bits of the product, as many as the table needs
        static std::uint64_t hashOf(const void *instance)
        {
            return std::uint64_t(reinterpret_cast<std::uintptr_t>(instance)) * 0x9E3779B97F4A7C15ull;
        }
        std::size_t home(const void *instance) const { return static_cast<std::size_t>(hashOf(instance) >> m_shift); }

        // The entries move to a table twice the size; nothing changes when it cannot be made.
        void grow()
        {
            const std::size_t capacity = m_slots.empty() ? c_min_capacity : 2 * m_slots.size();
            std::vector<Entry> slots(capacity);
            const unsigned shift = 64 - static_cast<unsigned>(std::countr_zero(capacity));
            for (const Entry &entry : m_slots) {
                if (entry.m_instance) {
                    std::size_t at = hashOf(entry.m_instance) >> shift;
                    while (slots[at].m_instance) {
                        at = (at + 1) & (capacity - 1);
                    }
                    slots[at] = entry;
                }
            }
            m_slots.swap(slots);
            m_shift = shift;
        }

        std::vector<Entry> m_slots;
        std::size_t m_size = 0;
        unsigned m_shift = 64;
    };

}
