// object_model::PredicateFactory: the per-prefix cache of data-filter predicates, a fixture
// resource without stored state (not catalogued). Per predicate object (by identity) it keeps
// the serialised query and a private copy rebuilt from those bytes, rebuilt again whenever the
// prefix has moved to another state number. Slots are reused by a clock with a second chance:
// a slot filled or hit since the eviction hand last passed it survives one sweep.
// Thread-safety: get holds the mutex exclusively, size shared; getCapacity and isFull read
// without it. Callers hold the interpreter's global lock (the keys are Python references).
// Invariants: the index maps exactly the keys of the occupied slots; m_occupied is the number
// of slots with a key; an empty slot holds no key, no iterable, no bytes and state 0.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <bindings/python/shared_py_object.hpp>
#include <core/memory/swine_ptr.hpp>

namespace hvk
{
    class Fixture;
}

namespace hvk::object_model
{

    class ObjectIterable;

    class PredicateFactory
    {
    public:
        static constexpr std::size_t c_default_capacity = 1024;

        // InputException "Invalid predicate cache capacity" for 0.
        explicit PredicateFactory(std::size_t capacity = c_default_capacity);
        PredicateFactory(const PredicateFactory &) = delete;
        PredicateFactory &operator=(const PredicateFactory &) = delete;
        ~PredicateFactory();

        // The private copy of the predicate object's query, current for the state its prefix is
        // in. InputException "Invalid predicate key" for null; the refusals of
        // PyToolkit::getPredicateIterable for an object that is no predicate.
        std::shared_ptr<ObjectIterable> get(PyObject *predicate);

        std::size_t size() const;
        std::size_t getCapacity() const { return m_capacity; }
        bool isFull() const { return m_occupied == m_capacity; }

        static std::shared_ptr<ObjectIterable> deserialize(const swine_ptr<Fixture> &fixture,
                                                           const std::vector<std::uint8_t> &bytes);

        // Frees one slot by a sweep of the eviction hand, which examines its start slot last;
        // the slot freed, or none when every slot passed had been used (their marks are then
        // cleared, so the next sweep frees one). Requires: the mutex held exclusively.
        std::optional<std::uint32_t> evictOne();
        // A slot without a key, searched from the search hand (which stays on it).
        // Requires: the mutex held exclusively.
        std::optional<std::uint32_t> findEmptySlot();

    private:
        struct CacheItem
        {
            python::shared_py_object m_key;
            std::shared_ptr<ObjectIterable> m_iterable;
            std::vector<std::uint8_t> m_bytes;
            std::uint32_t m_state = 0;
        };

        std::uint32_t next(std::uint32_t slot) const { return slot + 1 == m_capacity ? 0 : slot + 1; }
        // A free slot for a new key: an empty one, else one evicted.
        std::uint32_t chooseSlot();

        const std::size_t m_capacity;
        mutable std::shared_mutex m_mutex;
        std::vector<CacheItem> m_slots;
        std::uint32_t m_eviction_hand = 0;
        std::uint32_t m_search_hand = 0;
        std::vector<bool> m_used;
        std::unordered_map<PyObject *, std::uint32_t> m_index;
        std::size_t m_occupied = 0;
    };

}
