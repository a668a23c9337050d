// The collector beside the plain work it wraps: registering and unregistering 10^5 instances
// beside inserting and erasing their addresses in a std::unordered_map; the commit of 10^5
// live instances through commitAllOf beside a loop over the same handles' commits; collecting
// 10^5 listed records beside freeing as many records through Memspace::free. The prefix lives
// in a temporary directory, without a lock file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <core/vspace/v_object.hpp>
#include <object_model/ObjectBase.hpp>
#include <object_model/object/o_object_base.hpp>
#include <object_model/value/TypedAddress.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/GC0.hpp>
#include <workspace/Workspace.hpp>

#include "Compare.hpp"
#include "TempDir.hpp"

namespace
{

    using hvk::bench::TempDir;
    using hvk::bench::timed;

    constexpr hvk::LockFlags NO_LOCK{.skip_lock = true};
    // Also the number of operations per pass that report() divides by, so each side has to handle
    // exactly N items in a pass.
    constexpr std::uint64_t N = 100000;

    // A memo record, registered (or not) as it is made.
    class BenchMemo : public hvk::object_model::ObjectBase<BenchMemo, hvk::v_object<hvk::object_model::o_object_base, 0, 1>,
                                                           hvk::object_model::StorageClass::OBJECT_REF, true>
    {
    public:
        // initNew comes first, as the header whose count is raised belongs to the new record. The
        // caller must hold a fixture lock, which makeMemos does for the whole batch. The two flags
        // are independent: the commit benchmark sets both, the collect benchmark neither.
        BenchMemo(const hvk::swine_ptr<hvk::Fixture> &fixture, bool referenced, bool registered)
        {
            initNew(fixture, false);
            if (referenced) {
                getHandle().modify()->getHeader().incRef(false);
            }
            if (registered) {
                gcRegister(true);
            }
        }
        // Opens the record at an address instead of making one, and registers the instance without
        // a choice.
        BenchMemo(const hvk::swine_ptr<hvk::Fixture> &fixture, hvk::Address address)
            : ObjectBase(hvk::object_model::tag_from_address(), fixture, address)
        {
            gcRegister(false);
        }
        // Runs for instances made with registered == false as well, such as those of
        // BM_GC0Collect.
        ~BenchMemo() { unregister(); }
    };

    // An instance whose record is always referenced: registration and the decision alone.
    struct BenchInstance
    {
        static constexpr auto c_storage_class = hvk::object_model::StorageClass::HVK_TUPLE;
        static constexpr std::uint8_t c_realm = 0;
        static constexpr bool c_immutable_records = false;
        static inline hvk::GCOps_ID m_gc_ops_id = 0;

        // Always true, so removing an instance never leads to dropping a record; there is none
        // behind it, which is also why the other operations are empty.
        static bool hasRefsOp(const void *) { return true; }
        static void markDeadOp(void *) {}
        static void dropOp(void *) {}
        static void detachOp(void *) {}
        static void commitOp(void *) {}
        static std::pair<hvk::UniqueAddress, hvk::object_model::StorageClass> getTypedAddressOp(const void *)
        {
            return {};
        }
        static void dropByAddr(hvk::swine_ptr<hvk::Fixture>, hvk::Address) {}

        std::uint64_t m_handle = 0;
    };

    // A workspace of its own for one benchmark run. Members are destroyed in reverse order, so the
    // temporary directory outlasts the workspace that keeps its files there.
    struct Prefix
    {
        TempDir m_dir;
        std::unique_ptr<hvk::Workspace> m_workspace;
        hvk::swine_ptr<hvk::Fixture> m_fixture;

        Prefix()
        {
            // its own once: registerTypes is refused after another benchmark's registerTypes
            static std::once_flag once;
            // Each benchmark below builds its own Prefix in the same process, so the constructor
            // runs several times while the types may be registered only once.
            std::call_once(once, [] {
                hvk::GC0::registerSingleType<BenchMemo>();
                hvk::GC0::registerSingleType<BenchInstance>();
            });
            // The callback gives a fixture its collector when it is set up; gc0() relies on that.
            m_workspace = std::make_unique<hvk::Workspace>(
                m_dir.root(), std::optional<std::uint64_t>(), std::optional<std::uint64_t>(),
                std::optional<std::uint64_t>(), std::optional<std::uint32_t>(),
                [](hvk::swine_ptr<hvk::Fixture> &fixture, bool, bool, bool) { fixture->createGC0(fixture); },
                std::shared_ptr<hvk::Config>(), NO_LOCK);
            // Done before the fixture is opened, so that the workspace's own threads don't run
            // beside the timed parts.
            m_workspace->stopThreads();
            m_fixture = m_workspace->open("a", hvk::AccessType::READ_WRITE);
        }
        ~Prefix()
        {
            // The fixture is let go before its workspace is closed; left to the member
            // destructors, it would be released only after the close.
            m_fixture = {};
            m_workspace->close(false);
        }

        // Dereferences without a test, so it needs a fixture whose collector was made by the
        // constructor's callback.
        hvk::GC0 &gc0() const { return *m_fixture->tryGetGC0(); }

        std::vector<std::unique_ptr<BenchMemo>> makeMemos(std::uint64_t count, bool referenced, bool registered) const
        {
            // One lock covers the whole batch and is released on return, so a caller isn't holding
            // it when its timed part starts.
            hvk::FixtureLock lock(m_fixture);
            std::vector<std::unique_ptr<BenchMemo>> memos;
            memos.reserve(count);
            for (std::uint64_t i = 0; i < count; ++i) {
                memos.push_back(std::make_unique<BenchMemo>(m_fixture, referenced, registered));
            }
            return memos;
        }
    };

    // Takes total seconds over all passes. For example, 10 passes of N = 100,000 make 10^6
    // operations, so 0.05 s is 50 ns each. The "vs_" ratio is ours over the peer's: below 1 means
    // ours is faster.
    void report(benchmark::State &state, const char *peer, double ours, double theirs)
    {
        const double ops = static_cast<double>(state.iterations() * N);
        state.SetItemsProcessed(static_cast<std::int64_t>(ops));
        state.counters["ns_per_op"] = ours * 1e9 / ops;
        state.counters[std::string(peer) + "_ns_per_op"] = theirs * 1e9 / ops;
        state.counters[std::string("vs_") + peer] = ours / theirs;
    }

    void BM_GC0AddRemove(benchmark::State &state)
    {
        Prefix prefix;
        hvk::GC0 &gc0 = prefix.gc0();
        // Never resized after this, since both sides use the addresses of its elements as keys.
        std::vector<BenchInstance> instances(N);
        hvk::bench::compare(
            state, "unordered_map", N,
            [&] {
                for (BenchInstance &instance : instances) {
                    gc0.addImpl(&instance, false);
                }
                // A second loop, so that all N instances are registered at once before the first
                // is removed; adding and removing in one loop would measure a nearly empty
                // registry.
                for (BenchInstance &instance : instances) {
                    benchmark::DoNotOptimize(gc0.tryRemove(&instance, false));
                }
            },
            [&] {
                // Made inside the timed part, so the peer's time includes growing from empty and
                // freeing the map.
                std::unordered_map<void *, hvk::GCOps_ID> map;
                for (BenchInstance &instance : instances) {
                    map.emplace(&instance, BenchInstance::m_gc_ops_id);
                }
                for (BenchInstance &instance : instances) {
                    benchmark::DoNotOptimize(map.erase(&instance));
                }
            });
    }
    BENCHMARK(BM_GC0AddRemove)->UseManualTime()->Iterations(20);

    // Every record is referenced (the list stays empty) and mapped before each side runs.
    void BM_GC0CommitAllOf(benchmark::State &state)
    {
        Prefix prefix;
        const auto memos = prefix.makeMemos(N, true, true);
        std::vector<hvk::vtypeless *> handles;
        for (const auto &memo : memos) {
            // Plain pointers into the memos, which must stay alive through all passes.
            handles.push_back(&memo->getHandle());
        }
        // Asking for the references reads the record, and that maps it. DoNotOptimize keeps the
        // otherwise unused result.
        const auto map = [&] {
            for (const auto &memo : memos) {
                benchmark::DoNotOptimize(memo->hasRefs());
            }
        };
        double ours = 0;
        double theirs = 0;
        for (auto _ : state) {
            map();
            // The object from beginCommit() is a temporary that ends with this statement, so its
            // clean-up is timed too.
            const double ours_time = timed([&] { prefix.gc0().beginCommit()->commitAllOf(handles); });
            // Repeated because the commit just timed may leave the records in another state; both
            // sides should start from mapped ones.
            map();
            theirs += timed([&] {
                for (hvk::vtypeless *handle : handles) {
                    handle->commit();
                }
            });
            ours += ours_time;
            // Only our time is handed to the framework; the peer's appears in the counters alone.
            state.SetIterationTime(ours_time);
        }
        report(state, "loop", ours, theirs);
    }
    BENCHMARK(BM_GC0CommitAllOf)->UseManualTime()->Iterations(10);

    // Each round lists N fresh unreferenced records and makes N more for the peer to free.
    void BM_GC0Collect(benchmark::State &state)
    {
        Prefix prefix;
        hvk::GC0 &gc0 = prefix.gc0();
        double ours = 0;
        double theirs = 0;
        for (auto _ : state) {
            // The temporary vector lives until the loop ends, then its instances are destroyed.
            // The records stay, listed but without an instance, when collect() runs.
            for (const auto &memo : prefix.makeMemos(N, false, false)) {
                // Writing at index size() appends. The qualified call names the list's own size,
                // that of the v_bvector base.
                gc0.setItem(gc0.hvk::v_bvector<hvk::object_model::TypedAddress>::size(),
                            hvk::object_model::toTypedAddress(memo->getTypedAddress()));
            }
            std::vector<hvk::Address> freed;
            for (const auto &memo : prefix.makeMemos(N, false, false)) {
                freed.push_back(memo->getAddress());
            }
            const double ours_time = timed([&] { gc0.collect(); });
            theirs += timed([&] {
                // Taken inside the timed part, so the peer pays for its lock as well.
                const hvk::FixtureLock lock(prefix.m_fixture);
                for (const hvk::Address address : freed) {
                    prefix.m_fixture->free(address);
                }
            });
            ours += ours_time;
            state.SetIterationTime(ours_time);
            // Outside both times, so that the writes of one round aren't left for the next.
            prefix.m_fixture->commit();
        }
        report(state, "free", ours, theirs);
    }
    BENCHMARK(BM_GC0Collect)->UseManualTime()->Iterations(3);

}
