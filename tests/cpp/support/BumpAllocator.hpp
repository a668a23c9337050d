// BumpAllocator: a test allocator that hands out consecutive addresses from a start up to a
// limit and keeps every optional operation of the interface at its default. It records the
// calls that tests check the order of (commit, detach, close, and the aligned flag of the
// last allocation). Not thread-safe.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <core/memory/Allocator.hpp>

namespace hvk::testing
{

    class BumpAllocator : public Allocator
    {
    public:
        explicit BumpAllocator(std::uint64_t limit, std::uint64_t start = 16, std::vector<std::string> *log = nullptr)
            : m_limit(limit), m_next(start), m_log(log)
        {
        }

        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t, bool aligned, std::uint8_t,
                                        std::uint8_t) override
        {
            m_last_aligned = aligned;
            if (m_next + size > m_limit) {
                return std::nullopt;
            }
            const Address address(m_next);
            m_sizes[m_next] = size;
            m_next += size;
            return address;
        }
        void free(Address address) override { m_sizes.erase(address); }
        std::uint64_t getAllocSize(Address address) const override { return m_sizes.at(address); }
        bool isAllocated(Address address, std::uint64_t *size_of_result) const override
        {
            const auto it = m_sizes.find(address);
            if (it == m_sizes.end()) {
                return false;
            }
            if (size_of_result) {
                *size_of_result = it->second;
            }
            return true;
        }
        void commit() const override { record("allocator.commit"); }
        void detach() const override { record("allocator.detach"); }
        void close() override { record("allocator.close"); }

        bool lastAligned() const { return m_last_aligned; }

    private:
        void record(const char *event) const
        {
            if (m_log) {
                m_log->push_back(event);
            }
        }

        std::uint64_t m_limit;
        std::uint64_t m_next;
        std::vector<std::string> *m_log;
        std::map<std::uint64_t, std::uint64_t> m_sizes;
        bool m_last_aligned = false;
    };

}
