/*
 * Caches a rebuilt copy of each predicate's query so that repeated use skips serialising it again.
 * A lookup goes from the object's pointer through the index to a slot; a hit returns the slot's
 * copy, rebuilt first if the state number changed, and a miss builds a copy and then claims a
 * slot. The index, slots, used marks and occupied count change together under the exclusive mutex.
 */
#include <object_model/PredicateFactory.hpp>

#include <mutex>
#include <utility>

#include <bindings/python/PyToolkit.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/Prefix.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::object_model
{

    namespace
    {
        // Called from the initialiser list, so zero is refused before the slots are sized.
        std::size_t checkedCapacity(std::size_t capacity)
        {
            if (capacity == 0) {
                THROWF(InputException) << "Invalid predicate cache capacity";
            }
            return capacity;
        }
    }

    PredicateFactory::PredicateFactory(std::size_t capacity)
        : m_capacity(checkedCapacity(capacity)), m_slots(m_capacity), m_used(m_capacity, false)
    {
        // At most m_capacity keys are indexed at once, because a full cache evicts before it
        // inserts; with this reservation the table never rehashes.
        m_index.max_load_factor(1.0f);
        m_index.reserve(m_capacity);
    }

    PredicateFactory::~PredicateFactory()
    {
        if (m_occupied == 0) {
            return;
        }
        if (!python::PyToolkit::isValid()) {
            // the interpreter is gone: its objects with it
            for (CacheItem &item : m_slots) {
                item.m_key.release();
            }
            return;
        }
        // Clearing the slots drops Python references, which needs the lock. It is done explicitly
        // because members are destroyed only after this body, when gil has already been released.
        python::GIL_Lock gil;
        m_slots.clear();
    }

    std::shared_ptr<ObjectIterable> PredicateFactory::get(PyObject *predicate)
    {
        if (!predicate) {
            THROWF(InputException) << "Invalid predicate key";
        }
        const ObjectIterable &query = python::PyToolkit::getPredicateIterable(predicate);
        const swine_ptr<Fixture> fixture = query.getFixture();
        const std::uint32_t state = fixture->getPrefix().getStateNum(false);
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        if (const auto found = m_index.find(predicate); found != m_index.end()) {
            CacheItem &item = m_slots[found->second];
            m_used[found->second] = true;
            // A copy built at state 5 and asked for at state 7 is rebuilt from the kept bytes. If
            // that throws, the slot still says 5, so the next call tries again.
            if (item.m_state != state) {
                item.m_iterable = deserialize(fixture, item.m_bytes);
                item.m_state = state;
            }
            return item.m_iterable;
        }
        // everything that can fail first: a failure leaves the slots as they were
        std::vector<std::uint8_t> bytes;
        query.serialize(bytes);
        std::shared_ptr<ObjectIterable> iterable = deserialize(fixture, bytes);
        const std::uint32_t slot = chooseSlot();
        m_index.emplace(predicate, slot);
        CacheItem &item = m_slots[slot];
        // The slot's own reference keeps the object alive, so its address cannot pass to another
        // object while it is an index key.
        item.m_key = python::shared_py_object::fromBorrowed(predicate);
        item.m_bytes = std::move(bytes);
        item.m_iterable = std::move(iterable);
        item.m_state = state;
        m_used[slot] = true;
        ++m_occupied;
        return item.m_iterable;
    }

    std::uint32_t PredicateFactory::chooseSlot()
    {
        if (m_occupied < m_capacity) {
            // Some slot has no key.
            return *findEmptySlot();
        }
        // With three slots all marked and the hand at 0, the first sweep clears 1, 2 and 0 and
        // frees none; the second frees slot 1.
        if (const auto freed = evictOne()) {
            return *freed;
        }
        // the first sweep cleared every mark it passed, so this one frees a slot
        return *evictOne();
    }

    std::size_t PredicateFactory::size() const
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        return m_occupied;
    }

    std::shared_ptr<ObjectIterable> PredicateFactory::deserialize(const swine_ptr<Fixture> &fixture,
                                                                  const std::vector<std::uint8_t> &bytes)
    {
        auto position = bytes.cbegin();
        return ObjectIterable::deserialize(fixture, position, bytes.cend());
    }

    std::optional<std::uint32_t> PredicateFactory::evictOne()
    {
        if (m_occupied == 0) {
            return std::nullopt;
        }
        const std::uint32_t start = m_eviction_hand;
        do {
            m_eviction_hand = next(m_eviction_hand);
            CacheItem &item = m_slots[m_eviction_hand];
            if (!item.m_key) {
                continue;
            }
            if (m_used[m_eviction_hand]) {
                m_used[m_eviction_hand] = false;
                continue;
            }
            // The index entry goes first, since resetting the slot drops the key needed to find
            // it.
            m_index.erase(item.m_key.get());
            item = CacheItem();
            --m_occupied;
            return m_eviction_hand;
        } while (m_eviction_hand != start);
        return std::nullopt;
    }

    std::optional<std::uint32_t> PredicateFactory::findEmptySlot()
    {
        // Bounded by the capacity, so a full cache ends the search with the hand back where it
        // began.
        for (std::size_t tried = 0; tried < m_capacity; ++tried) {
            if (!m_slots[m_search_hand].m_key) {
                return m_search_hand;
            }
            m_search_hand = next(m_search_hand);
        }
        return std::nullopt;
    }

}
