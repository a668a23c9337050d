// The memo object base: touch of a record already modified in the cycle and inside one page
// (nothing to mark) beside a plain flag test, and a first touch of a record modified in the
// cycle that spans a page boundary (one byte marked dirty) beside a bare MemLock::modify of one
// byte of as many mappings of the record. Each pass goes over 1024 handles of mutable records.
// Counters: "ns_per_op" (ours), "<peer>_ns_per_op" and "vs_<peer>" (ours / peer).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <core/memory/AccessOptions.hpp>
#include <core/memory/MemLock.hpp>
#include <object_model/object/ObjectAnyBase.hpp>
#include <object_model/object/o_object.hpp>
#include <workspace/FixtureLock.hpp>

#include "ClassPrefix.hpp"
#include "Compare.hpp"

namespace
{

    using hvk::Address;
    using hvk::Fixture;
    using hvk::FixtureLock;
    using hvk::swine_ptr;
    using hvk::bench::compare;
    using hvk::object_model::o_object;
    using hvk::object_model::ObjectAnyBase;
    using hvk::object_model::PosVT;

    constexpr std::size_t HANDLES = 1024;
    constexpr std::uint64_t PAGE = 4096;

    // A stored mutable handle; its touched flag can be cleared as a commit clears it.
    class BenchObject : public ObjectAnyBase<o_object, BenchObject>
    {
    public:
        // A new record of 14 empty slots (160 bytes).
        explicit BenchObject(const swine_ptr<Fixture> &fixture)
        {
            const PosVT::Data data(14);
            initNew(fixture, std::uint32_t(1), o_object::RefCounts{}, std::uint8_t(1), data, std::uint32_t(0),
                    nullptr, nullptr);
        }
        BenchObject(const swine_ptr<Fixture> &fixture, Address address)
            : ObjectAnyBase(fixture, address, hvk::AccessFlags())
        {
        }
        ~BenchObject() { unregister(); }

        void endCycle() { clearTouched(); }
        std::uint64_t end() const { return getAddress().m_value + getHandle()->sizeOf(); }
    };

    // Records made until the test holds for one; the others are kept apart.
    template <typename Test>
    std::unique_ptr<BenchObject> recordWhere(const swine_ptr<Fixture> &fixture,
                                             std::vector<std::unique_ptr<BenchObject>> &others, Test &&test)
    {
        for (;;) {
            auto object = std::make_unique<BenchObject>(fixture);
            if (test(object->getAddress().m_value, object->end())) {
                return object;
            }
            others.push_back(std::move(object));
        }
    }

    void BM_TouchHit(benchmark::State &state)
    {
        hvk::bench::ClassPrefix prefix;
        {
            const FixtureLock lock(prefix.m_fixture);
            std::vector<std::unique_ptr<BenchObject>> objects;
            while (objects.size() < HANDLES) {
                auto object = std::make_unique<BenchObject>(prefix.m_fixture);
                if (object->getAddress().m_value / PAGE == object->end() / PAGE) {
                    objects.push_back(std::move(object));
                }
            }
            std::vector<std::uint8_t> flags(HANDLES, 0);
            std::uint64_t sum = 0;
            auto ours = [&] {
                for (const auto &object : objects) {
                    object->touch();
                }
                benchmark::ClobberMemory();
            };
            auto flag_test = [&] {
                for (const std::uint8_t &flag : flags) {
                    benchmark::DoNotOptimize(&flag);
                    sum += flag;
                }
                benchmark::DoNotOptimize(sum);
            };
            compare(state, "flag_test", HANDLES, ours, flag_test);
        }
    }
    BENCHMARK(BM_TouchHit)->Iterations(2000)->UseManualTime();

    void BM_TouchFirst(benchmark::State &state)
    {
        hvk::bench::ClassPrefix prefix;
        {
            const FixtureLock lock(prefix.m_fixture);
            std::vector<std::unique_ptr<BenchObject>> others;
            const std::unique_ptr<BenchObject> spanning =
                recordWhere(prefix.m_fixture, others, [](std::uint64_t begin, std::uint64_t end) {
                    return begin / PAGE != end / PAGE;
                });
            // Handles of the record side by side, as the peer's mappings are, each mapped
            // writable in the cycle.
            std::deque<BenchObject> objects;
            for (std::size_t i = 0; i < HANDLES; ++i) {
                objects.emplace_back(prefix.m_fixture, spanning->getAddress());
                objects.back().getHandle().modify();
            }
            // The peer's mappings, made as the handles' writable ones are.
            std::vector<hvk::MemLock> mem_locks;
            for (std::size_t i = 0; i < HANDLES; ++i) {
                mem_locks.push_back(prefix.m_fixture->getPrefix().mapRange(
                    spanning->getAddress(), spanning->getHandle()->sizeOf(),
                    hvk::AccessFlags{hvk::AccessOptions::read, hvk::AccessOptions::write}));
            }
            auto reset = [&] {
                for (BenchObject &object : objects) {
                    object.endCycle();
                }
            };
            auto ours = [&] {
                for (BenchObject &object : objects) {
                    object.touch();
                }
                benchmark::ClobberMemory();
            };
            auto mem_lock_modify = [&] {
                for (hvk::MemLock &mem_lock : mem_locks) {
                    mem_lock.modify(mem_lock.m_buffer, 1);
                }
                benchmark::ClobberMemory();
            };
            compare(state, "mem_lock_modify", HANDLES, reset, ours, mem_lock_modify);
        }
    }
    BENCHMARK(BM_TouchFirst)->Iterations(2000)->UseManualTime();

}
