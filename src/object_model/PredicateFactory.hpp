// object_model::PredicateFactory: the per-prefix cache of data-filter predicates, a fixture
// resource without stored state (not catalogued). Until data filters land it caches nothing and
// keeps only its capacity.
// Thread-safety: none of its own; callers hold the API lock.
#pragma once

#include <cstddef>

namespace hvk::object_model
{

    class PredicateFactory
    {
    public:
        static constexpr std::size_t c_default_capacity = 1024;

        explicit PredicateFactory(std::size_t capacity = c_default_capacity) : m_capacity(capacity) {}

        std::size_t getCapacity() const { return m_capacity; }

    private:
        const std::size_t m_capacity;
    };

}
