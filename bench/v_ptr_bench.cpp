// The persistent handle's paths: a read through an already-mapped handle beside a read of the same
// record through a raw pointer (the ratio is the handle's cost per read: one atomic load and a bit
// test; optimised it is about 1), and the same over 65536 records in turn; the first modify of a
// commit cycle (the mapping released, one write mapping, the dirty mark and the modified-list
// entry) beside the page layer's write mapping alone (about 1.8); the first read after a detach
// beside a read mapping alone (about 1.8); and copying and moving a modified handle (a page-lock
// share and its entry in the modified list) beside copying and moving a shared pointer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <core/serialization/base.hpp>
#include <core/vspace/v_object.hpp>

#include "NullMemspace.hpp"

namespace
{

    using hvk::AccessOptions;

    constexpr std::uint64_t PAGE = 4096;
    // modifies between the commits that empty the modified list
    constexpr std::uint64_t CYCLES_PER_COMMIT = 4096;

#pragma pack(push, 1)
    class Record : public hvk::o_fixed<Record>
    {
    public:
        Record(std::uint64_t first, std::uint64_t second) : m_first(first), m_second(second) {}

        std::uint64_t first() const { return m_first; }
        void setFirst(std::uint64_t value) { m_first = value; }

    private:
        std::uint64_t m_first;
        std::uint64_t m_second;
    };
#pragma pack(pop)

    // A memspace over the null storage with one committed record at an unaligned address.
    struct Setup : hvk::bench::NullMemspace
    {
        hvk::Address m_address;

        Setup() : NullMemspace(PAGE, std::uint64_t(1) << 30, std::uint64_t(1) << 30, 4003)
        {
            const hvk::v_object<Record> record(m_memspace, std::uint64_t(7), std::uint64_t(8));
            m_address = record.getAddress();
            record.commit();
            m_memspace.commit();
        }
    };

    void BM_RawPointerRead(benchmark::State &state)
    {
        std::vector<std::uint8_t> bytes(64);
        const Record &record = Record::__new(bytes.data() + 3, std::uint64_t(7), std::uint64_t(8));
        const Record *ptr = &record;
        benchmark::DoNotOptimize(ptr);
        for (auto _ : state) {
            benchmark::DoNotOptimize(ptr->first());
        }
    }
    BENCHMARK(BM_RawPointerRead);

    void BM_MappedHandleRead(benchmark::State &state)
    {
        Setup setup;
        const hvk::v_ptr<Record> ptr(setup.m_memspace, setup.m_address);
        ptr.assureInitialized();
        for (auto _ : state) {
            benchmark::DoNotOptimize(ptr->first());
        }
    }
    BENCHMARK(BM_MappedHandleRead);

    constexpr std::size_t MANY = 65536;

    // Reads the first field of each of the MANY records in turn, one per iteration.
    template <typename PtrsT> void readRoundRobin(benchmark::State &state, const PtrsT &ptrs)
    {
        std::size_t i = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(ptrs[i]->first());
            i = (i + 1) % MANY;
        }
    }

    // One read through each of many raw pointers to records laid out one after another.
    void BM_RawPointerReadMany(benchmark::State &state)
    {
        std::vector<std::uint8_t> bytes(MANY * sizeof(Record));
        std::vector<const Record *> ptrs;
        for (std::size_t i = 0; i < MANY; ++i) {
            ptrs.push_back(&Record::__new(bytes.data() + i * sizeof(Record), i, i));
        }
        readRoundRobin(state, ptrs);
    }
    BENCHMARK(BM_RawPointerReadMany);

    // The same through as many mapped handles on committed records.
    void BM_MappedHandleReadMany(benchmark::State &state)
    {
        Setup setup;
        std::vector<hvk::v_ptr<Record>> ptrs;
        for (std::size_t i = 0; i < MANY; ++i) {
            const hvk::v_object<Record> record(setup.m_memspace, std::uint64_t(i), std::uint64_t(i));
            ptrs.emplace_back(setup.m_memspace, record.getAddress());
            record.commit();
        }
        setup.m_memspace.commit();
        for (const auto &ptr : ptrs) {
            ptr.assureInitialized();
        }
        readRoundRobin(state, ptrs);
    }
    BENCHMARK(BM_MappedHandleReadMany);

    // detach (as at commit), then the cycle's first modify and one write through it
    void BM_HandleFirstModify(benchmark::State &state)
    {
        Setup setup;
        hvk::v_ptr<Record> ptr(setup.m_memspace, setup.m_address);
        std::uint64_t value = 0;
        for (auto _ : state) {
            ptr.detach();
            ptr.modify()->setFirst(++value);
            if (value % CYCLES_PER_COMMIT == 0) {
                state.PauseTiming();
                ptr.detach();
                setup.m_memspace.commit();
                state.ResumeTiming();
            }
        }
    }
    BENCHMARK(BM_HandleFirstModify);

    // what the page layer does of it: a write mapping and its dirty mark
    void BM_PrefixWriteMapping(benchmark::State &state)
    {
        Setup setup;
        hvk::Prefix &prefix = setup.m_memspace.getPrefix();
        std::uint64_t value = 0;
        for (auto _ : state) {
            hvk::MemLock lock =
                prefix.mapRange(setup.m_address, sizeof(Record), {AccessOptions::read, AccessOptions::write});
            ++value;
            std::memcpy(lock.modify(), &value, sizeof(value));
        }
    }
    BENCHMARK(BM_PrefixWriteMapping);

    // detach, then the first read: one read mapping through the page cache
    void BM_HandleFirstRead(benchmark::State &state)
    {
        Setup setup;
        const hvk::v_ptr<Record> ptr(setup.m_memspace, setup.m_address);
        const hvk::v_ptr<Record> keeper(ptr);
        keeper.assureInitialized();
        for (auto _ : state) {
            ptr.detach();
            benchmark::DoNotOptimize(ptr->first());
        }
    }
    BENCHMARK(BM_HandleFirstRead);

    void BM_PrefixReadMapping(benchmark::State &state)
    {
        Setup setup;
        hvk::Prefix &prefix = setup.m_memspace.getPrefix();
        const hvk::MemLock keeper = prefix.mapRange(setup.m_address, sizeof(Record), AccessOptions::read);
        for (auto _ : state) {
            hvk::MemLock lock = prefix.mapRange(setup.m_address, sizeof(Record), AccessOptions::read);
            benchmark::DoNotOptimize(lock.m_buffer);
        }
    }
    BENCHMARK(BM_PrefixReadMapping);

    // a copy of a modified handle joins the modified list beside its source and leaves it when
    // dropped
    void BM_ModifiedHandleCopy(benchmark::State &state)
    {
        Setup setup;
        hvk::v_ptr<Record> ptr(setup.m_memspace, setup.m_address);
        ptr.modify();
        for (auto _ : state) {
            hvk::v_ptr<Record> copy(ptr);
            benchmark::DoNotOptimize(copy);
        }
    }
    BENCHMARK(BM_ModifiedHandleCopy);

    void BM_SharedPtrCopy(benchmark::State &state)
    {
        const auto ptr = std::make_shared<std::uint64_t>(7);
        for (auto _ : state) {
            std::shared_ptr<std::uint64_t> copy(ptr);
            benchmark::DoNotOptimize(copy);
        }
    }
    BENCHMARK(BM_SharedPtrCopy);

    // two moves a round: the entry in the modified list follows the handle
    void BM_ModifiedHandleMove(benchmark::State &state)
    {
        Setup setup;
        hvk::v_ptr<Record> first(setup.m_memspace, setup.m_address);
        hvk::v_ptr<Record> second;
        first.modify();
        for (auto _ : state) {
            second = std::move(first);
            first = std::move(second);
            benchmark::DoNotOptimize(first);
        }
    }
    BENCHMARK(BM_ModifiedHandleMove);

    void BM_SharedPtrMove(benchmark::State &state)
    {
        auto first = std::make_shared<std::uint64_t>(7);
        std::shared_ptr<std::uint64_t> second;
        for (auto _ : state) {
            second = std::move(first);
            first = std::move(second);
            benchmark::DoNotOptimize(first);
        }
    }
    BENCHMARK(BM_SharedPtrMove);

}
