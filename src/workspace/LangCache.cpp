/*
 * Holds Python objects under 64-bit keys, with an index from key to slot and a ring of slots
 * walked by two hands, one choosing victims and one looking for room. A new key, whether added or
 * moved in from another cache, gets its slot from acquireSlot, which may compact, evict or grow
 * first. Changes gather displaced objects under the mutex and drop their strong references after
 * unlocking, because a finaliser that called back in would block on a mutex its own thread holds.
 * Lookups set a used flag on the slot, and that flag spares an entry for one pass of the eviction
 * hand.
 */
#include <workspace/LangCache.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

#include <bindings/python/PyToolkit.hpp>

namespace hvk
{

    namespace
    {
        using python::PyToolkit;

        void retain(PyObject *object) noexcept
        {
            Py_INCREF(object);
            python::incExtRef(object);
        }

        // The external count goes down first, while the strong reference still keeps the object
        // alive; after Py_DECREF the object may be gone.
        void release(PyObject *object) noexcept
        {
            python::decExtRef(object);
            Py_DECREF(object);
        }

        bool isReferenced(PyObject *object) noexcept { return PyToolkit::hasAnyLangRefs(object, 1); }
    }

    // A given capacity of 50 becomes 128, one of 1000 stays 1000, and none gives 1024.
    // m_evict_from copies m_capacity, so m_capacity must stay declared before it in the class.
    LangCache::LangCache(std::optional<std::uint64_t> capacity, std::optional<std::uint32_t> step)
        : m_capacity(capacity ? std::max(*capacity, MIN_CAPACITY) : DEFAULT_CAPACITY),
          m_step(step.value_or(DEFAULT_STEP)), m_evict_from(m_capacity)
    {
        // The cache must start with slots: acquireSlot grows by doubling the size, which from zero
        // would stay zero and leave findEmptySlot nothing to index.
        grow(INITIAL_SLOTS);
    }

    LangCache::~LangCache()
    {
        if (!PyToolkit::isValid()) {
            return;
        }
        python::GIL_Lock gil;
        for (const Slot &slot : m_slots) {
            if (slot.m_object) {
                release(slot.m_object);
            }
        }
    }

    void LangCache::add(std::uint16_t id, std::uint64_t address, PyObject *object)
    {
        const std::uint64_t key = makeKey(id, address);
        PyObject *released = nullptr;
        {
            std::unique_lock lock(m_mutex);
            if (const auto it = m_index.find(key); it != m_index.end()) {
                // The new object is retained before the old one is released, so adding the object
                // that is already cached raises its counts and lowers them again without their
                // reaching zero.
                retain(object);
                released = std::exchange(m_slots[it->second].m_object, object);
                markUsed(it->second);
            } else {
                // This can throw, so it comes before the index is changed. An evicted entry hands
                // over its index node, which is rekeyed below, so replacing a victim allocates no
                // node.
                Place place = acquireSlot();
                if (place.m_node) {
                    place.m_node.key() = key;
                    place.m_node.mapped() = place.m_slot;
                    m_index.insert(std::move(place.m_node));
                } else {
                    m_index.emplace(key, place.m_slot);
                }
                // The references are taken only after the index insertion, so a failed allocation
                // there leaks none.
                retain(object);
                occupy(place.m_slot, key, object);
                released = place.m_evicted;
            }
        }
        if (released) {
            release(released);
        }
    }

    // The caller owns both references of the result and has to give both back. The used flag is
    // set even though the method is const, which is why m_used is mutable.
    PyObject *LangCache::get(std::uint16_t id, std::uint64_t address) const
    {
        const auto it = m_index.find(makeKey(id, address));
        if (it == m_index.end()) {
            return nullptr;
        }
        markUsed(it->second);
        PyObject *object = m_slots[it->second].m_object;
        retain(object);
        return object;
    }

    // An absent key also gives true, since the result tells whether the cache is now without the
    // entry, not whether something was removed.
    bool LangCache::erase(std::uint16_t id, std::uint64_t address, bool only_unreferenced, bool defunct)
    {
        PyObject *released = nullptr;
        {
            std::unique_lock lock(m_mutex);
            const auto it = m_index.find(makeKey(id, address));
            if (it == m_index.end()) {
                return true;
            }
            if (only_unreferenced && isReferenced(m_slots[it->second].m_object)) {
                return false;
            }
            released = takeOut(it->second, defunct);
        }
        if (released) {
            release(released);
        }
        return true;
    }

    // The object's references travel with it, so it is neither retained nor released here; only an
    // object displaced from the target is released. There are three cases: the target key is
    // cached and its slot takes the object, the move stays in one cache and only the key changes,
    // or the entry goes to a new slot in another cache.
    void LangCache::moveFrom(LangCache &source, std::uint16_t source_id, std::uint64_t source_address,
                             std::uint16_t id, std::uint64_t address)
    {
        const std::uint64_t source_key = makeKey(source_id, source_address);
        const std::uint64_t key = makeKey(id, address);
        PyObject *released = nullptr;
        {
            // Both caches are held at once, so the object is never out of both.
            std::unique_lock own(m_mutex, std::defer_lock);
            std::unique_lock other(source.m_mutex, std::defer_lock);
            // One cache given as both sides is locked once, as a thread may not lock a mutex it
            // already owns. For two caches std::lock avoids deadlock in whatever order they are
            // named.
            if (&source == this) {
                own.lock();
            } else {
                std::lock(own, other);
            }
            const auto from = source.m_index.find(source_key);
            if (from == source.m_index.end() || (&source == this && source_key == key)) {
                return;
            }
            // The slot number is copied out because erasing or extracting the index entry below
            // ends the use of the iterator.
            const std::uint32_t from_slot = from->second;
            PyObject *object = source.m_slots[from_slot].m_object;
            if (const auto to = m_index.find(key); to != m_index.end()) {
                released = std::exchange(m_slots[to->second].m_object, object);
                markUsed(to->second);
                source.m_index.erase(from);
                source.m_slots[from_slot].m_object = nullptr;
                source.countOut();
            } else if (&source == this) {
                Index::node_type node = m_index.extract(from);
                node.key() = key;
                m_index.insert(std::move(node));
                // The slot's own key must follow the index, since eviction, compaction and takeOut
                // find the index entry through it.
                m_slots[from_slot].m_key = key;
                markUsed(from_slot);
            } else {
                // Taking the slot is the step that may throw, so it precedes the extraction; on
                // failure the source still has its entry.
                Place place = acquireSlot();
                Index::node_type node = source.m_index.extract(from);
                node.key() = key;
                node.mapped() = place.m_slot;
                m_index.insert(std::move(node));
                source.m_slots[from_slot].m_object = nullptr;
                source.countOut();
                occupy(place.m_slot, key, object);
                released = place.m_evicted;
            }
        }
        if (released) {
            release(released);
        }
    }

    void LangCache::clear(bool only_unreferenced, bool defunct)
    {
        std::vector<PyObject *> released;
        {
            std::unique_lock lock(m_mutex);
            if (!defunct) {
                // With the room reserved, push_back cannot throw after takeOut has removed an
                // object, which would lose its references. A defunct clear collects nothing and
                // needs no room.
                released.reserve(m_size);
            }
            for (std::uint32_t slot = 0; slot < m_slots.size(); ++slot) {
                PyObject *object = m_slots[slot].m_object;
                if (!object || (only_unreferenced && isReferenced(object))) {
                    continue;
                }
                if (PyObject *kept = takeOut(slot, defunct)) {
                    released.push_back(kept);
                }
            }
        }
        for (auto it = released.rbegin(); it != released.rend(); ++it) {
            release(*it);
        }
    }

    void LangCache::clearDefunct() { clear(false, true); }

    std::uint64_t LangCache::size() const
    {
        std::shared_lock lock(m_mutex);
        return m_size;
    }

    std::uint64_t LangCache::getCapacity() const
    {
        std::shared_lock lock(m_mutex);
        return m_capacity;
    }

    bool LangCache::isFull() const
    {
        std::shared_lock lock(m_mutex);
        return m_size == m_slots.size();
    }

    std::uint64_t LangCache::getSlotVisits() const
    {
        std::shared_lock lock(m_mutex);
        return m_slot_visits;
    }

    std::uint16_t LangCache::getFixtureId(const Fixture *fixture)
    {
        std::unique_lock lock(m_mutex);
        return m_fixture_ids.addUnique(fixture);
    }

    void LangCache::releaseFixtureId(const Fixture *fixture, std::uint16_t id, bool defunct) noexcept
    {
        // One entry per hold, each released with the mutex free; a finaliser's add may compact
        // the slots meanwhile, and the walk then starts again.
        std::uint64_t compactions = 0;
        for (std::uint32_t slot = 0;; ++slot) {
            PyObject *released = nullptr;
            {
                std::unique_lock lock(m_mutex);
                // A compaction renumbers the slots, so the saved position could skip entries that
                // moved below it. The counter is compared under the mutex, before the slot is
                // read.
                if (compactions != m_compactions) {
                    compactions = m_compactions;
                    slot = 0;
                }
                while (slot < m_slots.size() &&
                       !(m_slots[slot].m_object && (m_slots[slot].m_key >> ADDRESS_BITS) == id)) {
                    ++slot;
                }
                if (slot == m_slots.size()) {
                    try {
                        // The id is freed only when the walk has reached the end; a fixture given
                        // it sooner would share keys with the entries still to be removed.
                        m_fixture_ids.erase(fixture);
                    } catch (...) {
                        // The id stays with the fixture's address, whose entries are gone.
                    }
                    return;
                }
                released = takeOut(slot, defunct);
            }
            if (released) {
                release(released);
            }
        }
    }

    // With capacity 1024 and step 32, a full cache of 1024 referenced objects defers eviction to
    // 1024 + 512 = 1536 and grows to 1536 slots; if that fills and nothing can go, the next mark
    // is 1536 + 768 = 2304. Below the capacity the slots double, ending exactly at the capacity.
    LangCache::Place LangCache::acquireSlot()
    {
        if (m_slots.size() > m_capacity && 4 * m_size < m_slots.size()) {
            compact();
        }
        if (m_size >= m_evict_from) {
            if (std::optional<Place> victim = evict()) {
                return std::move(*victim);
            }
            // Every object is referenced: the clock turns again once the cache has grown by half.
            m_evict_from = deferredFrom(m_size);
        }
        if (m_size == m_slots.size()) {
            // A size at or above the capacity is below m_evict_from here, because a failed
            // eviction has just raised the mark. Either branch therefore adds at least one free
            // slot.
            grow(m_size < m_capacity ? std::min<std::uint64_t>(2 * m_size, m_capacity) : m_evict_from);
        }
        return {findEmptySlot(), {}, nullptr};
    }

    // The first turn may fail merely because it was clearing used flags, so a second turn follows
    // if it cleared any. If that fails too, every remaining object is referenced.
    std::optional<LangCache::Place> LangCache::evict()
    {
        bool second_chance = false;
        std::optional<Place> victim = evictOne(second_chance);
        if (!victim && second_chance) {
            victim = evictOne(second_chance);
        }
        return victim;
    }

    // With the hand at 3 of 4 slots, the order is 0, 1, 2, 3. The victim leaves the index and its
    // slot, but its references are still held, and the caller must release them.
    std::optional<LangCache::Place> LangCache::evictOne(bool &second_chance)
    {
        // A whole turn from the slot after the hand, so the slot under the hand is seen last.
        for (std::size_t seen = 0; seen < m_slots.size(); ++seen) {
            ++m_slot_visits;
            if (++m_evict_hand == m_slots.size()) {
                m_evict_hand = 0;
            }
            Slot &slot = m_slots[m_evict_hand];
            if (!slot.m_object) {
                continue;
            }
            // The flag is tested before the references, so a referenced object loses its flag too
            // and can go on a later turn as soon as it is unreferenced.
            if (m_used[m_evict_hand]) {
                m_used[m_evict_hand] = 0;
                second_chance = true;
                continue;
            }
            if (isReferenced(slot.m_object)) {
                continue;
            }
            Place place{static_cast<std::uint32_t>(m_evict_hand), m_index.extract(slot.m_key),
                        std::exchange(slot.m_object, nullptr)};
            // The size dips only until occupy counts the new entry in, so countOut is not called
            // and the eviction mark stays as it is.
            --m_size;
            return place;
        }
        return std::nullopt;
    }

    void LangCache::grow(std::size_t slots)
    {
        // Whatever allocates comes first, so a failure changes nothing but spare room.
        m_slots.reserve(slots);
        m_used.reserve(slots);
        m_index.reserve(slots);
        // The room is already reserved, so neither resize allocates and the two vectors cannot end
        // up with different lengths.
        m_slots.resize(slots);
        m_used.resize(slots);
    }

    // The caller's condition makes this a shrink, so the resizes need no memory: 2304 slots
    // holding 575 entries are cut to max(1024, 1150) = 1150. The slots must be more than the
    // capacity and less than a quarter full.
    void LangCache::compact() noexcept
    {
        std::uint32_t to = 0;
        for (std::uint32_t from = 0; from < m_slots.size(); ++from) {
            if (!m_slots[from].m_object) {
                continue;
            }
            if (from != to) {
                // The old slot is emptied as well, since it may lie within the length that is kept
                // and would otherwise show the same object twice.
                m_slots[to] = std::exchange(m_slots[from], {});
                m_used[to] = m_used[from];
                m_index.find(m_slots[to].m_key)->second = to;
            }
            ++to;
        }
        m_slot_visits += m_slots.size();
        const std::size_t slots = std::max(m_capacity, 2 * m_size);
        m_slots.resize(slots);
        m_used.resize(slots);
        // Slots past the last entry may keep flags of entries that moved down, so they are
        // cleared.
        std::fill(m_used.begin() + to, m_used.end(), 0);
        // The entries fill the slots below this one, so it is the first free slot; it exists
        // because at least half of the slots are free.
        m_insert_hand = to;
        // The next turn of the clock starts at the first slot.
        m_evict_hand = slots - 1;
        ++m_compactions;
    }

    // The hand rests on the slot it returns, so the next search starts there. If slots 5 and 6 are
    // occupied and 7 is free, a search from 5 counts three visits and returns 7. Without a free
    // slot the loop would not end.
    std::uint32_t LangCache::findEmptySlot()
    {
        ++m_slot_visits;
        while (m_slots[m_insert_hand].m_object) {
            ++m_slot_visits;
            if (++m_insert_hand == m_slots.size()) {
                m_insert_hand = 0;
            }
        }
        return static_cast<std::uint32_t>(m_insert_hand);
    }

    // The index entry and the references are the caller's part. The flag starts set, so a new
    // entry survives the first pass of the eviction hand.
    void LangCache::occupy(std::uint32_t slot, std::uint64_t key, PyObject *object) noexcept
    {
        m_slots[slot] = {key, object};
        m_used[slot] = 1;
        ++m_size;
    }

    void LangCache::countOut() noexcept
    {
        --m_size;
        // With capacity 1024, step 32 and a mark of 2304, a drop to 1400 entries lowers the mark
        // to 1400 + 700 = 2100, and a drop to 1023 resets it to 1024. The minimum keeps a removal
        // from raising the mark.
        m_evict_from = m_size < m_capacity ? m_capacity : std::min(m_evict_from, deferredFrom(m_size));
    }

    void LangCache::markUsed(std::uint32_t slot) const noexcept
    {
        // Tested first, so a hot slot's line is not written on every lookup.
        if (!m_used[slot]) {
            m_used[slot] = 1;
        }
    }

    // This does not move other entries, so clear can go on walking by slot number. The used flag
    // may stay set on the free slot, which does no harm as eviction skips free slots and occupy
    // sets the flag anew.
    PyObject *LangCache::takeOut(std::uint32_t slot, bool defunct) noexcept
    {
        Slot &taken = m_slots[slot];
        m_index.erase(taken.m_key);
        PyObject *object = std::exchange(taken.m_object, nullptr);
        countOut();
        if (defunct) {
            python::decExtRef(object);
            return nullptr;
        }
        return object;
    }

}
