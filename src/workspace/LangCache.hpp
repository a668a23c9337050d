// LangCache: the Python objects that stand for stored objects, keyed by fixture id and address,
// so that reading one stored object twice gives one Python object, and recently used objects
// outlive the Python code that held them. One per workspace and per workspace view, owned by
// shared pointer and shared by the fixtures they open, each through its LangCacheView, which
// takes a fixture id when it is made and gives it back, with its fixture's entries, when it goes.
// An entry holds one strong and one external reference on its object. Past the capacity, adds
// evict by the clock with a second chance, never an object that Python code still references:
// when every object is referenced, the cache grows past its capacity by half its size (at least
// the growth step) and evicts again only once that room is taken, so referenced objects cost each
// add a constant share of a turn of the clock. Once the size is back under the capacity, adds
// evict from the capacity on again, and the room grown past it is given up when it stands
// mostly empty, so the clock does not walk empty slots.
// Thread-safe as it is called: every call but the counts (size, getCapacity, isFull,
// getSlotVisits) requires the global lock, and no call runs Python code while it changes the
// cache, so the global lock keeps lookups and changes apart; a lookup, the hot path, takes
// nothing more. Changes also hold the cache's mutex alone, and the counts hold it shared, so the
// counts may be read without the global lock. Objects leave the cache only once a change is done
// and the mutex is released, so their finalisers may call the cache again.
// Invariant: m_index maps the key of each occupied slot to that slot and holds nothing else;
// m_size counts the occupied slots; m_used and m_slots have the same length, which the index
// has room for without a rehash; m_evict_from is at least m_capacity, and is m_capacity while
// m_size is below it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <core/utils/auto_map.hpp>

namespace hvk
{

    class Fixture;
    class LangCacheView;

    class LangCache
    {
    public:
        static constexpr std::uint64_t DEFAULT_CAPACITY = 1024;
        static constexpr std::uint64_t MIN_CAPACITY = 128;
        static constexpr std::uint32_t DEFAULT_STEP = 32;
        static constexpr std::uint32_t INITIAL_SLOTS = 128;
        // A key keeps 14 bits of the fixture id above the 50 of the address.
        static constexpr unsigned ADDRESS_BITS = 50;
        static constexpr std::uint16_t MAX_FIXTURES = (1u << (64 - ADDRESS_BITS)) - 1;

        // Capacity DEFAULT_CAPACITY when none is given, else at least MIN_CAPACITY.
        // Requires: a given step is above 0.
        explicit LangCache(std::optional<std::uint64_t> capacity = {}, std::optional<std::uint32_t> step = {});
        // Releases every cached object, under the global lock it takes; once the interpreter is
        // finalising the references are abandoned instead.
        ~LangCache();
        LangCache(const LangCache &) = delete;
        LangCache &operator=(const LangCache &) = delete;

        // Caches the object under the key; a key cached already keeps its slot and takes the new
        // object in place of the old one.
        // Requires: address < 2^50; object is not null.
        void add(std::uint16_t id, std::uint64_t address, PyObject *object);
        // The cached object with a new strong and a new external reference, or null.
        PyObject *get(std::uint16_t id, std::uint64_t address) const;
        // Removes the entry; false only when it is kept because Python code references its
        // object and only_unreferenced is set. With defunct its strong reference is abandoned.
        bool erase(std::uint16_t id, std::uint64_t address, bool only_unreferenced, bool defunct);
        // The object cached under the source key becomes the one cached under this cache's key,
        // replacing an object cached there; nothing when the source key is not cached.
        void moveFrom(LangCache &source, std::uint16_t source_id, std::uint64_t source_address, std::uint16_t id,
                      std::uint64_t address);
        // Erases every entry (only the unreferenced ones with only_unreferenced), as erase does.
        void clear(bool only_unreferenced, bool defunct);
        // Forgets every entry, abandoning its strong reference.
        void clearDefunct();

        std::uint64_t size() const;
        std::uint64_t getCapacity() const;
        // Every slot is occupied.
        bool isFull() const;
        // The slots adds have looked at since the cache was made: a cost count for tests.
        std::uint64_t getSlotVisits() const;

    private:
        friend class LangCacheView;

        struct Slot
        {
            std::uint64_t m_key = 0;
            // Null when the slot is free.
            PyObject *m_object = nullptr;
        };
        using Index = std::unordered_map<std::uint64_t, std::uint32_t>;
        // A slot to fill, and what eviction took out of it.
        struct Place
        {
            std::uint32_t m_slot;
            Index::node_type m_node;
            PyObject *m_evicted = nullptr;
        };

        // The fixture's id, a freed one first. InternalException "auto_map: capacity exceeded"
        // when MAX_FIXTURES fixtures hold ids.
        std::uint16_t getFixtureId(const Fixture *fixture);
        // Erases every entry of the id and frees it. With defunct the strong references are
        // abandoned.
        void releaseFixtureId(const Fixture *fixture, std::uint16_t id, bool defunct) noexcept;

        static std::uint64_t makeKey(std::uint16_t id, std::uint64_t address)
        {
            return (std::uint64_t(id) << ADDRESS_BITS) | address;
        }
        // The slot that takes a new key: a free one (after growing when every slot is occupied
        // and no entry can be evicted), or one whose entry was evicted. Unchanged entries when
        // it throws.
        Place acquireSlot();
        std::optional<Place> evict();
        std::optional<Place> evictOne(bool &second_chance);
        // The size from which a failed eviction at this size has adds evict again.
        std::uint64_t deferredFrom(std::uint64_t size) const noexcept
        {
            return size + std::max<std::uint64_t>(m_step, size / 2);
        }
        void grow(std::size_t slots);
        // Moves the entries to the first slots, in order, and cuts the slots to twice the size,
        // at least the capacity.
        void compact() noexcept;
        // Requires: a free slot.
        std::uint32_t findEmptySlot();
        void occupy(std::uint32_t slot, std::uint64_t key, PyObject *object) noexcept;
        void markUsed(std::uint32_t slot) const noexcept;
        // Empties the occupied slot and forgets its key; the object to release, or null when
        // its strong reference is abandoned.
        PyObject *takeOut(std::uint32_t slot, bool defunct) noexcept;
        // Counts an entry out; the deferral of eviction shrinks with the size and ends under the
        // capacity.
        void countOut() noexcept;

        auto_map<const Fixture *, std::uint16_t> m_fixture_ids{MAX_FIXTURES};
        mutable std::shared_mutex m_mutex;
        const std::uint64_t m_capacity;
        const std::uint32_t m_step;
        std::uint64_t m_size = 0;
        // Adds evict from this size on.
        std::uint64_t m_evict_from;
        std::uint64_t m_slot_visits = 0;
        // Counts the compactions, which renumber the slots.
        std::uint64_t m_compactions = 0;
        std::vector<Slot> m_slots;
        std::size_t m_evict_hand = 0;
        std::size_t m_insert_hand = 0;
        // One recently-used flag per slot; lookups set it.
        mutable std::vector<std::uint8_t> m_used;
        Index m_index;
    };

}
