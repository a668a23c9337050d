// The object cache beside a std::unordered_map<std::uint64_t, std::shared_ptr<void>> holding the
// same objects: a lookup of a live object, and a miss that opens the object and caches it. The
// cache's misses meet expired entries (the ring has evicted their objects, as happens to cold
// structures); the map's peer finds nothing, drops its oldest object and inserts the new one.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include <core/memory/Memspace.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <core/storage/Storage0.hpp>
#include <core/vspace/VObjectCache.hpp>

#include "../tests/cpp/support/BumpAllocator.hpp"

namespace
{

    constexpr std::uint32_t CAPACITY = 16384;
    constexpr std::uint64_t HOT = 4096;
    // Twice what the ring holds, so each address's object is gone when the cycle returns to it.
    constexpr std::uint32_t COLD_RING = 1024;
    constexpr std::uint64_t COLD = 2 * COLD_RING;

    struct Opened
    {
        explicit Opened(std::uint64_t address) : m_address(address) {}
        std::uint64_t getAddress() const { return m_address; }
        void commit() {}
        void detach() {}

        std::uint64_t m_address;
        std::uint64_t m_payload[7] = {};
    };

    std::uint64_t addressOf(std::uint64_t i) { return 64 * (i + 1); }

    struct Setup
    {
        std::atomic<std::uint64_t> m_dirty_bytes = 0;
        hvk::Memspace m_memspace{
            std::make_shared<hvk::PrefixImpl>("bench", m_dirty_bytes, nullptr, std::make_shared<hvk::Storage0>(4096)),
            std::make_shared<hvk::testing::BumpAllocator>(std::uint64_t(1) << 30)};
    };

    void cacheHit(benchmark::State &state)
    {
        Setup setup;
        hvk::FixedObjectList list(CAPACITY);
        hvk::VObjectCache cache(setup.m_memspace, list);
        for (std::uint64_t i = 0; i < HOT; ++i) {
            cache.pull<Opened>(false, addressOf(i));
        }
        std::uint64_t i = 0;
        for (auto _ : state) {
            const std::uint64_t address = addressOf(i++ % HOT);
            benchmark::DoNotOptimize(cache.findOrPull<Opened>(address, false, address));
        }
        state.SetItemsProcessed(state.iterations());
    }

    void mapHit(benchmark::State &state)
    {
        std::unordered_map<std::uint64_t, std::shared_ptr<void>> map;
        for (std::uint64_t i = 0; i < HOT; ++i) {
            map.emplace(addressOf(i), std::make_shared<Opened>(addressOf(i)));
        }
        std::uint64_t i = 0;
        for (auto _ : state) {
            const auto found = map.find(addressOf(i++ % HOT));
            benchmark::DoNotOptimize(std::static_pointer_cast<Opened>(found->second));
        }
        state.SetItemsProcessed(state.iterations());
    }

    void cacheMissAndPull(benchmark::State &state)
    {
        Setup setup;
        hvk::FixedObjectList list(COLD_RING);
        hvk::VObjectCache cache(setup.m_memspace, list);
        std::uint64_t i = 0;
        for (auto _ : state) {
            const std::uint64_t address = addressOf(i++ % COLD);
            benchmark::DoNotOptimize(cache.findOrPull<Opened>(address, false, address));
        }
        state.SetItemsProcessed(state.iterations());
    }

    void mapMissAndInsert(benchmark::State &state)
    {
        std::unordered_map<std::uint64_t, std::shared_ptr<void>> map;
        std::uint64_t i = 0;
        for (auto _ : state) {
            const std::uint64_t address = addressOf(i % COLD);
            auto found = map.find(address);
            if (found == map.end()) {
                map.erase(addressOf((i + COLD - COLD_RING) % COLD));
                std::shared_ptr<Opened> object = std::make_shared<Opened>(address);
                found = map.emplace(address, object).first;
            }
            benchmark::DoNotOptimize(std::static_pointer_cast<Opened>(found->second));
            ++i;
        }
        state.SetItemsProcessed(state.iterations());
    }

}

BENCHMARK(cacheHit);
BENCHMARK(mapHit);
BENCHMARK(cacheMissAndPull);
BENCHMARK(mapMissAndInsert);
