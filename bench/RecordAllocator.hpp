// A benchmark allocator for structures made of records of one size: records come from
// consecutive addresses and freed ones are handed out again last in, first out, as the per-size
// caches of malloc do, so that a structure timed beside a standard container pays for its
// allocations what the container's malloc does (the test allocator keeps a map of every
// allocation). Allocations of other sizes (a head) are few and kept in a map. Addresses are
// never given back to the range. Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <core/memory/Allocator.hpp>

namespace hvk::bench
{

    class RecordAllocator : public Allocator
    {
    public:
        RecordAllocator(std::uint64_t record_size, std::uint64_t limit, std::uint64_t start = 16)
            : m_record_size(record_size), m_limit(limit), m_next(start)
        {
        }

        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t, bool, std::uint8_t,
                                        std::uint8_t) override
        {
            if (size == m_record_size && !m_free.empty()) {
                const Address address = m_free.back();
                m_free.pop_back();
                return address;
            }
            if (m_next + size > m_limit) {
                return std::nullopt;
            }
            const Address address(m_next);
            if (size != m_record_size) {
                m_others[m_next] = size;
            }
            m_next += size;
            return address;
        }
        void free(Address address) override
        {
            if (!m_others.empty() && m_others.erase(address) != 0) {
                return;
            }
            m_free.push_back(address);
        }
        std::uint64_t getAllocSize(Address address) const override
        {
            const auto it = m_others.find(address);
            return it == m_others.end() ? m_record_size : it->second;
        }
        // Any address handed out so far (freed records included).
        bool isAllocated(Address address, std::uint64_t *size_of_result) const override
        {
            if (address >= m_next) {
                return false;
            }
            if (size_of_result) {
                *size_of_result = getAllocSize(address);
            }
            return true;
        }
        void commit() const override {}
        void detach() const override {}

    private:
        const std::uint64_t m_record_size;
        const std::uint64_t m_limit;
        std::uint64_t m_next;
        std::vector<Address> m_free;
        std::map<std::uint64_t, std::uint64_t> m_others;
    };

}
