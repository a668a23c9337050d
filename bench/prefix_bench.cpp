// The prefix's mapping paths over the versioned fake storage of the tests: a mapping that hits
// the page cache beside a std::map lookup of the same (page, state) key shape; the first write
// of a page in a new state, moved in place or copied because a mapping still holds it; commit
// of dirty pages with a few changed bytes each, with the bytes sent as diffs against what whole
// pages would take; and making a snapshot view.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <core/memory/CacheRecycler.hpp>
#include <core/memory/PrefixImpl.hpp>

#include "bench_data.hpp"
// The fake storage is test support, not part of the library: compiled into this file alone
// (its own anonymous namespace then looks to the compiler as if it came from a header).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#include "../tests/cpp/support/FakeStorage.cpp"
#pragma GCC diagnostic pop

namespace
{

    using hvk::AccessOptions;
    using hvk::testing::FakeStorage;

    constexpr std::uint64_t PAGE = 4096;
    constexpr std::uint64_t PAGES = 1024;

    // A prefix whose pages 0 .. page_count - 1 hold committed bytes.
    struct Setup
    {
        std::atomic<std::uint64_t> m_dirty_bytes = 0;
        std::shared_ptr<FakeStorage> m_storage = std::make_shared<FakeStorage>(PAGE);
        hvk::CacheRecycler m_recycler{std::uint64_t(1) << 30, m_dirty_bytes};
        std::shared_ptr<hvk::PrefixImpl> m_prefix;

        explicit Setup(std::uint64_t page_count)
        {
            const std::vector<std::uint8_t> bytes = hvk::bench::patternBytes(PAGE);
            for (std::uint64_t page = 0; page < page_count; ++page) {
                m_storage->write(page * PAGE, 1, PAGE, bytes.data());
            }
            m_storage->flush();
            m_prefix = std::make_shared<hvk::PrefixImpl>("bench", m_dirty_bytes, m_recycler, m_storage);
        }
    };

    void BM_PrefixMapRangeCacheHit(benchmark::State &state)
    {
        Setup setup(PAGES);
        for (std::uint64_t page = 0; page < PAGES; ++page) {
            setup.m_prefix->mapRange(page * PAGE + 8, 16, AccessOptions::read);
        }
        std::uint64_t page = 0;
        for (auto _ : state) {
            hvk::MemLock lock = setup.m_prefix->mapRange(page * PAGE + 8, 16, AccessOptions::read);
            benchmark::DoNotOptimize(lock.m_buffer);
            page = (page + 1) % PAGES;
        }
    }
    BENCHMARK(BM_PrefixMapRangeCacheHit);

    // The lookup a cache hit makes: the newest entry of the page not after the state.
    void BM_StdMapPageStateLookup(benchmark::State &state)
    {
        std::map<std::pair<std::uint64_t, std::uint32_t>, std::weak_ptr<int>> entries;
        const auto value = std::make_shared<int>(0);
        for (std::uint64_t page = 0; page < PAGES; ++page) {
            entries.emplace(std::make_pair(page, std::uint32_t(1)), value);
        }
        std::uint64_t page = 0;
        for (auto _ : state) {
            auto it = entries.lower_bound({page, 2});
            if (it == entries.end() || it->first != std::make_pair(page, std::uint32_t(2))) {
                --it;
            }
            std::shared_ptr<int> found = it->second.lock();
            benchmark::DoNotOptimize(found);
            page = (page + 1) % PAGES;
        }
    }
    BENCHMARK(BM_StdMapPageStateLookup);

    // state.range(0): 1 when a mapping holds the committed version, so that it must be copied.
    void BM_PrefixFirstWriteInNewState(benchmark::State &state)
    {
        Setup setup(1);
        const bool held = state.range(0) != 0;
        hvk::MemLock holder;
        std::uint8_t value = 0;
        for (auto _ : state) {
            if (held) {
                state.PauseTiming();
                holder = setup.m_prefix->mapRange(0, PAGE, AccessOptions::read);
                state.ResumeTiming();
            }
            hvk::MemLock lock = setup.m_prefix->mapRange(8, 16, AccessOptions::write);
            static_cast<std::uint8_t *>(lock.m_buffer)[0] = ++value;
            lock.modify(lock.m_buffer, 1);
            state.PauseTiming();
            lock.release();
            holder.release();
            setup.m_prefix->commit();
            state.ResumeTiming();
        }
        state.SetLabel(held ? "copy" : "move in place");
    }
    BENCHMARK(BM_PrefixFirstWriteInNewState)->Arg(0)->Arg(1)->Iterations(5000);

    // state.range(0) dirty pages with state.range(1) changed bytes each.
    void BM_PrefixCommitDirtyPages(benchmark::State &state)
    {
        const auto page_count = static_cast<std::uint64_t>(state.range(0));
        const auto changed = static_cast<std::uint64_t>(state.range(1));
        std::uint64_t diff_bytes = 0;
        std::uint64_t diff_writes = 0;
        std::uint64_t full_bytes = 0;
        for (auto _ : state) {
            state.PauseTiming();
            auto setup = std::make_unique<Setup>(page_count);
            for (std::uint64_t page = 0; page < page_count; ++page) {
                hvk::MemLock lock =
                    setup->m_prefix->mapRange(page * PAGE, PAGE, {AccessOptions::read, AccessOptions::write});
                auto *bytes = static_cast<std::uint8_t *>(lock.m_buffer);
                // runs of 8 bytes spread over the page
                const std::uint64_t step = PAGE / ((changed + 7) / 8);
                for (std::uint64_t i = 0; i < changed; ++i) {
                    bytes[(i / 8) * step + i % 8] ^= 0xFF;
                }
                lock.modify();
            }
            setup->m_storage->clearWrites();
            state.ResumeTiming();
            setup->m_prefix->commit();
            state.PauseTiming();
            for (const auto &write : setup->m_storage->getWrites()) {
                if (write.kind == FakeStorage::Write::Kind::full) {
                    full_bytes += write.size;
                    continue;
                }
                ++diff_writes;
                // the diff list alternates changed and unchanged run lengths
                for (std::size_t i = 0; i < write.diffs.size(); i += 2) {
                    diff_bytes += write.diffs[i];
                }
                diff_bytes += write.diffs.size() * sizeof(std::uint16_t);
            }
            setup.reset();
            state.ResumeTiming();
        }
        const auto per_commit = [](std::uint64_t total) {
            return benchmark::Counter(static_cast<double>(total), benchmark::Counter::kAvgIterations);
        };
        state.counters["diff_bytes"] = per_commit(diff_bytes);
        state.counters["diff_writes"] = per_commit(diff_writes);
        state.counters["full_bytes"] = per_commit(full_bytes);
        state.counters["whole_page_bytes"] = static_cast<double>(page_count * PAGE);
    }
    BENCHMARK(BM_PrefixCommitDirtyPages)->Args({64, 8})->Args({64, 256})->Args({64, 2048})->Iterations(200);

    void BM_PrefixSnapshot(benchmark::State &state)
    {
        Setup setup(1);
        for (auto _ : state) {
            std::shared_ptr<hvk::Prefix> snapshot = setup.m_prefix->getSnapshot();
            benchmark::DoNotOptimize(snapshot.get());
        }
    }
    BENCHMARK(BM_PrefixSnapshot);

    // A snapshot and its first read, which shares the head prefix's cached version.
    void BM_PrefixSnapshotFirstRead(benchmark::State &state)
    {
        Setup setup(1);
        hvk::MemLock head = setup.m_prefix->mapRange(0, PAGE, AccessOptions::read);
        for (auto _ : state) {
            std::shared_ptr<hvk::Prefix> snapshot = setup.m_prefix->getSnapshot();
            hvk::MemLock lock = snapshot->mapRange(8, 16, AccessOptions::read);
            benchmark::DoNotOptimize(lock.m_buffer);
        }
    }
    BENCHMARK(BM_PrefixSnapshotFirstRead);

}
