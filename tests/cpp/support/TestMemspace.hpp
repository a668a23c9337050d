// TestMemspace: a real memspace for handle tests: a PrefixImpl over the versioned FakeStorage
// behind a counting prefix decorator, and a bump allocator behind a counting allocator. The
// decorators record every mapRange and getAllocSize call (and every allocation), so tests can
// count what a handle asks of the page layer; the prefix can be made to fail its next
// mappings. The memspace commits through the real prefix, reopens over the committed pages as
// after a restart, and gives read-only views of the last committed state.
// Thread-safety: the allocator decorator's records are guarded by its own mutex; the prefix
// decorator makes every call into the page layer under the API mutex (support/ApiMutex.hpp), so
// threads may share the memspace once the main thread lets go of that mutex.
// Handles must be dropped before the TestMemspace that their memspace belongs to.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/Memspace.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <support/ApiMutex.hpp>
#include <support/BumpAllocator.hpp>
#include <support/FakeStorage.hpp>

namespace hvk::testing
{

    // Forwards to a BumpAllocator; starts an aligned allocation on a page boundary, remembers
    // the realm of each allocation, so that a lookup in another realm finds nothing, and hands
    // out unique addresses with consecutive instance ids; records every free. It can be made to
    // refuse allocations on request (the memspace then raises "Allocator: out of memory").
    class CountingAllocator : public Allocator
    {
    public:
        struct AllocCall
        {
            std::uint64_t size;
            std::uint32_t slot;
            bool aligned;
            std::uint8_t realm;
            std::uint8_t locality;
            bool unique;
        };

        // realm -1: the plain getAllocSize, without one.
        struct SizeCall
        {
            Address address;
            int realm;
        };

        explicit CountingAllocator(std::uint64_t limit, std::uint64_t start = 16, std::uint64_t page_size = 4096)
            : m_bump(limit, start), m_next(start), m_page_size(page_size)
        {
        }

        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                        std::uint8_t realm_id, std::uint8_t locality) override
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            return allocate({size, slot_num, aligned, realm_id, locality, false});
        }

        std::optional<UniqueAddress> tryAllocUnique(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                                    std::uint8_t realm_id, std::uint8_t locality) override
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            const auto address = allocate({size, slot_num, aligned, realm_id, locality, true});
            if (!address) {
                return std::nullopt;
            }
            return UniqueAddress(*address, m_next_instance_id++);
        }

        void free(Address address) override
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_free_calls.push_back(address);
            m_bump.free(address);
            m_realms.erase(address);
        }

        std::uint64_t getAllocSize(Address address) const override
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_size_calls.push_back({address, -1});
            return m_bump.getAllocSize(address);
        }

        std::uint64_t getAllocSize(Address address, std::uint8_t realm_id) const override
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_size_calls.push_back({address, realm_id});
            return m_bump.getAllocSize(address);
        }

        bool isAllocated(Address address, std::uint64_t *size_of_result) const override
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            return m_bump.isAllocated(address, size_of_result);
        }

        bool isAllocated(Address address, std::uint8_t realm_id, std::uint64_t *size_of_result) const override
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            const auto it = m_realms.find(address);
            return it != m_realms.end() && it->second == realm_id && m_bump.isAllocated(address, size_of_result);
        }

        void commit() const override {}
        void detach() const override {}

        std::vector<AllocCall> allocCalls() const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            return m_alloc_calls;
        }
        std::vector<SizeCall> sizeCalls() const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            return m_size_calls;
        }
        std::vector<Address> freeCalls() const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            return m_free_calls;
        }
        // The bytes of the allocations not freed yet (gaps left for alignment not counted).
        std::uint64_t liveBytes() const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            std::uint64_t bytes = 0;
            for (const auto &entry : m_realms) {
                bytes += m_bump.getAllocSize(Address(entry.first));
            }
            return bytes;
        }
        void clearCalls()
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_alloc_calls.clear();
            m_size_calls.clear();
            m_free_calls.clear();
        }
        // After `after` more allocations succeed, the next `count` ones find no room (each
        // still recorded as a call).
        void failNextAllocs(unsigned count, unsigned after = 0)
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_fail_after = after;
            m_failures = count;
        }

        void setNextInstanceId(std::uint16_t instance_id)
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_next_instance_id = instance_id;
        }

    private:
        std::optional<Address> allocate(const AllocCall &call)
        {
            m_alloc_calls.push_back(call);
            if (m_failures > 0) {
                if (m_fail_after == 0) {
                    --m_failures;
                    return std::nullopt;
                }
                --m_fail_after;
            }
            const std::uint64_t gap = call.aligned ? (m_page_size - m_next % m_page_size) % m_page_size : 0;
            if (gap > 0 && !m_bump.tryAlloc(gap, 0, false, 0, 0)) {
                return std::nullopt;
            }
            m_next += gap;
            const auto address = m_bump.tryAlloc(call.size, call.slot, call.aligned, call.realm, call.locality);
            if (address) {
                m_next += call.size;
                m_realms[*address] = call.realm;
            }
            return address;
        }

        mutable std::mutex m_mutex;
        BumpAllocator m_bump;
        // the bump allocator's next address
        std::uint64_t m_next;
        const std::uint64_t m_page_size;
        std::map<std::uint64_t, std::uint8_t> m_realms;
        std::uint16_t m_next_instance_id = 1;
        unsigned m_fail_after = 0;
        unsigned m_failures = 0;
        std::vector<AllocCall> m_alloc_calls;
        mutable std::vector<SizeCall> m_size_calls;
        std::vector<Address> m_free_calls;
    };

    // Forwards every call to the prefix it wraps under the API mutex (recursive: a hook may map
    // through the same prefix), as every caller of the page layer holds it, recording each
    // mapRange; the records are guarded by the same mutex.
    class CountingPrefix : public Prefix
    {
    public:
        struct MapCall
        {
            Address address;
            std::uint64_t size;
            AccessFlags options;
        };

        explicit CountingPrefix(std::shared_ptr<Prefix> inner) : Prefix(inner->getName()), m_inner(std::move(inner))
        {
        }

        // Fails with IOException "Injected mapping failure" while failures remain; the hook, when
        // set, runs before the call reaches the wrapped prefix.
        MemLock mapRange(Address address, std::uint64_t size, AccessFlags options) override
        {
            const ApiMutexHold hold;
            m_calls.push_back({address, size, options});
            if (m_before_map) {
                m_before_map(m_calls.back());
            }
            if (m_failures > 0) {
                --m_failures;
                THROWF(IOException) << "Injected mapping failure";
            }
            return m_inner->mapRange(address, size, options);
        }

        // Runs f holding the API mutex.
        template <typename F> auto call(const F &f) const -> decltype(f())
        {
            const ApiMutexHold hold;
            return f();
        }

        std::uint64_t getPageSize() const override { return m_inner->getPageSize(); }
        std::uint32_t getStateNum(bool finalized) const override
        {
            return call([&] { return m_inner->getStateNum(finalized); });
        }
        std::uint32_t commit(ProcessTimer *timer) override { return call([&] { return m_inner->commit(timer); }); }
        void close(ProcessTimer *timer) override { call([&] { m_inner->close(timer); }); }
        std::uint64_t getLastUpdated() const override { return call([&] { return m_inner->getLastUpdated(); }); }
        bool beginRefresh() override { return call([&] { return m_inner->beginRefresh(); }); }
        bool completeRefresh() override { return call([&] { return m_inner->completeRefresh(); }); }
        bool refresh() override { return call([&] { return m_inner->refresh(); }); }
        AccessType getAccessType() const override { return m_inner->getAccessType(); }
        BaseStorage &getStorage() const override { return m_inner->getStorage(); }
        std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t> state_num) const override
        {
            return call([&] { return m_inner->getSnapshot(state_num); });
        }
        std::uint64_t getDirtySize() const override { return call([&] { return m_inner->getDirtySize(); }); }
        void beginAtomic() override { call([&] { m_inner->beginAtomic(); }); }
        void endAtomic() override { call([&] { m_inner->endAtomic(); }); }
        void cancelAtomic() override { call([&] { m_inner->cancelAtomic(); }); }
        void cleanup() const override { call([&] { m_inner->cleanup(); }); }
        std::uint64_t flushDirty(std::uint64_t limit) override
        {
            return call([&] { return m_inner->flushDirty(limit); });
        }
        void getStats(const StatsCallback &callback) const override { call([&] { m_inner->getStats(callback); }); }

        std::vector<MapCall> mapCalls() const
        {
            const ApiMutexHold hold;
            return m_calls;
        }
        std::size_t mapCount() const
        {
            const ApiMutexHold hold;
            return m_calls.size();
        }
        std::size_t mapCount(Address address) const
        {
            const ApiMutexHold hold;
            std::size_t count = 0;
            for (const auto &map_call : m_calls) {
                count += map_call.address == address ? 1 : 0;
            }
            return count;
        }
        void clearCalls()
        {
            const ApiMutexHold hold;
            m_calls.clear();
        }
        void failNextMaps(unsigned count)
        {
            const ApiMutexHold hold;
            m_failures = count;
        }
        void setBeforeMap(std::function<void(const MapCall &)> hook)
        {
            const ApiMutexHold hold;
            m_before_map = std::move(hook);
        }

    private:
        const std::shared_ptr<Prefix> m_inner;
        std::vector<MapCall> m_calls;
        unsigned m_failures = 0;
        std::function<void(const MapCall &)> m_before_map;
    };

    class TestMemspace
    {
    public:
        static constexpr std::uint64_t PAGE = 4096;

        // Allocations from alloc_start up to alloc_limit; the memspace has the prefix UUID when
        // one is given.
        explicit TestMemspace(std::uint64_t alloc_start = 16, std::uint64_t alloc_limit = std::uint64_t(1) << 24,
                              std::optional<std::uint64_t> uuid = {})
            : TestMemspace(std::make_shared<FakeStorage>(PAGE),
                           std::make_shared<CountingAllocator>(alloc_limit, alloc_start), uuid)
        {
        }

        TestMemspace(const TestMemspace &) = delete;
        TestMemspace &operator=(const TestMemspace &) = delete;

        Memspace &memspace() { return m_memspace; }
        CountingPrefix &prefix() { return *m_prefix; }
        CountingAllocator &allocator() { return *m_allocator; }
        FakeStorage &storage() { return *m_storage; }

        // Commits the allocator, then the prefix; true when a new state was made durable.
        bool commit() { return m_memspace.commit(); }

        // The committed pages opened again, as after a restart, with the same allocator.
        std::unique_ptr<TestMemspace> reopen(AccessType access_type) const
        {
            return std::unique_ptr<TestMemspace>(
                new TestMemspace(m_storage->reopen(access_type), m_allocator, m_uuid));
        }

        // A memspace over a read-only view of the last committed state, with the same allocator.
        // Requires: it is dropped before this TestMemspace.
        std::unique_ptr<Memspace> snapshot() const
        {
            return std::make_unique<Memspace>(m_prefix->getSnapshot({}), m_allocator, m_uuid);
        }

    private:
        TestMemspace(std::shared_ptr<FakeStorage> storage, std::shared_ptr<CountingAllocator> allocator,
                     std::optional<std::uint64_t> uuid)
            : m_storage(std::move(storage)), m_allocator(std::move(allocator)),
              m_prefix(std::make_shared<CountingPrefix>(
                  std::make_shared<PrefixImpl>("test", m_dirty_bytes, nullptr, m_storage))),
              m_uuid(uuid), m_memspace(m_prefix, m_allocator, uuid)
        {
        }

        std::atomic<std::uint64_t> m_dirty_bytes = 0;
        std::shared_ptr<FakeStorage> m_storage;
        std::shared_ptr<CountingAllocator> m_allocator;
        std::shared_ptr<CountingPrefix> m_prefix;
        std::optional<std::uint64_t> m_uuid;
        Memspace m_memspace;
    };

}
