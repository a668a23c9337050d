// FT_PairSet<KeyT, SecondT, Traits>: the set of pending (key, second) pairs of a batch buffer, in
// one flat table: open addressing with linear probing over a power-of-two array, at most half
// full, erasure by shifting the probe run back (no tombstones). So a pair costs no allocation of
// its own, and the table is walked in one pass when a flush takes it. Which slots are taken is
// kept one bit a slot, so that a probe of a large table mostly finds its flags in cache.
// Traits gives hash(pair) and equal(a, b) over FT_KeyPair; pairs that Traits finds equal are
// one pair (the first one inserted stays). KeyT and SecondT are trivially copyable.
// Not thread-safe: the batch operation's mutex guards it.
// Invariants: every stored pair lies in the probe run that starts at its hash's slot, with no
// free slot between; 2 * size() <= capacity() once anything is stored.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace hvk
{

    // One stored pair.
    template <typename KeyT, typename SecondT> struct FT_KeyPair
    {
        KeyT first;
        SecondT second;
    };

    template <typename KeyT, typename SecondT, typename Traits> class FT_PairSet
    {
    public:
        using Slot = FT_KeyPair<KeyT, SecondT>;
        static_assert(std::is_trivially_copyable_v<Slot>);

        std::size_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }
        std::size_t capacity() const { return m_slots.size(); }

        // False, changing nothing, when an equal pair is stored.
        bool insert(const Slot &pair)
        {
            if (2 * (m_size + 1) > m_slots.size()) {
                grow();
            }
            std::size_t at = home(pair);
            for (; used(at); at = next(at)) {
                if (Traits::equal(m_slots[at], pair)) {
                    return false;
                }
            }
            place(at, pair);
            return true;
        }

        // True when an equal pair was stored (and is now gone, copied to *erased when given).
        bool erase(const Slot &pair, Slot *erased = nullptr)
        {
            if (m_size == 0) {
                return false;
            }
            std::size_t at = home(pair);
            for (; used(at); at = next(at)) {
                if (Traits::equal(m_slots[at], pair)) {
                    if (erased) {
                        *erased = m_slots[at];
                    }
                    vacate(at);
                    return true;
                }
            }
            return false;
        }

        // f(pair) for every stored pair, in table order.
        template <typename F> void forEach(F &&f) const
        {
            for (std::size_t at = 0; at < m_slots.size(); ++at) {
                if (used(at)) {
                    f(m_slots[at]);
                }
            }
        }

        // Drops every pair the predicate accepts.
        template <typename Predicate> void eraseIf(Predicate &&drop)
        {
            std::vector<Slot> kept;
            forEach([&](const Slot &pair) {
                if (!drop(pair)) {
                    kept.push_back(pair);
                }
            });
            clear();
            for (const Slot &pair : kept) {
                insert(pair);
            }
        }

        // Drops every pair; a large table is given back.
        void clear()
        {
            if (m_slots.size() > c_kept_capacity) {
                m_slots = {};
                m_used = {};
            } else {
                std::fill(m_used.begin(), m_used.end(), std::uint64_t(0));
            }
            m_size = 0;
        }

    private:
        static constexpr std::size_t c_first_capacity = 16;
        static constexpr std::size_t c_kept_capacity = 4096;

        std::size_t home(const Slot &pair) const
        {
            return static_cast<std::size_t>((Traits::hash(pair) * 0x9E3779B97F4A7C15ull) >> m_shift);
        }
        std::size_t next(std::size_t at) const { return (at + 1) & (m_slots.size() - 1); }

        static std::size_t words(std::size_t capacity) { return (capacity + 63) / 64; }
        bool used(std::size_t at) const { return (m_used[at / 64] >> (at % 64)) & 1; }
        void mark(std::size_t at, bool taken)
        {
            const std::uint64_t bit = std::uint64_t(1) << (at % 64);
            m_used[at / 64] = taken ? m_used[at / 64] | bit : m_used[at / 64] & ~bit;
        }

        void place(std::size_t at, const Slot &pair)
        {
            m_slots[at] = pair;
            mark(at, true);
            ++m_size;
        }

        // Frees the slot and moves back each later pair of the run that may take it.
        void vacate(std::size_t hole)
        {
            mark(hole, false);
            --m_size;
            for (std::size_t at = next(hole); used(at); at = next(at)) {
                const std::size_t want = home(m_slots[at]);
                // the pair stays when its home lies cyclically in (hole, at]
                const bool stays = hole <= at ? (hole < want && want <= at) : (hole < want || want <= at);
                if (!stays) {
                    m_slots[hole] = m_slots[at];
                    mark(hole, true);
                    mark(at, false);
                    hole = at;
                }
            }
        }

        void grow()
        {
            const std::size_t capacity = m_slots.empty() ? c_first_capacity : 2 * m_slots.size();
            std::vector<Slot> slots(capacity, zero());
            std::vector<std::uint64_t> flags(words(capacity), 0);
            slots.swap(m_slots);
            flags.swap(m_used);
            m_shift = 64 - static_cast<unsigned>(std::countr_zero(capacity));
            m_size = 0;
            for (std::size_t at = 0; at < slots.size(); ++at) {
                if ((flags[at / 64] >> (at % 64)) & 1) {
                    std::size_t to = home(slots[at]);
                    while (used(to)) {
                        to = next(to);
                    }
                    place(to, slots[at]);
                }
            }
        }

        static Slot zero() { return std::bit_cast<Slot>(std::array<std::uint8_t, sizeof(Slot)>{}); }

        std::vector<Slot> m_slots;
        // bit at % 64 of word at / 64: slot at is taken
        std::vector<std::uint64_t> m_used;
        std::size_t m_size = 0;
        // 64 - log2 of the capacity: the hash's top bits choose the slot
        unsigned m_shift = 64;
    };

}
