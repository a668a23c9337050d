// How soon a reader workspace's refresh thread shows a writer's commit, against the thread's
// 250 ms period: the writer commits one changed page at a random moment of the period, the
// reader's state-reached callback notes when the refresh brought the state in; p50 and p99 of
// 200 commits (about a minute; 1000 would take most of the benchmark budget alone). Writer and
// reader are two workspaces of this process; the benchmark takes the API mutex around its own
// calls, as a module call would, and holds no interpreter lock meanwhile (a cycle takes the API
// mutex before the interpreter lock).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <core/vspace/v_object.hpp>
#include <workspace/RefreshThread.hpp>
#include <workspace/Workspace.hpp>

#include "TempDir.hpp"

namespace
{

    using hvk::python::PyToolkit;
    using Clock = std::chrono::steady_clock;

#pragma pack(push, 1)
    struct o_counter : hvk::o_fixed<o_counter>
    {
        std::uint64_t m_value = 0;
    };
#pragma pack(pop)

    // Notes when the reader reached the state.
    class Seen : public hvk::StateReachedCallbackBase
    {
    public:
        explicit Seen(std::atomic<Clock::rep> &at) : m_at(at) {}
        void execute() override { m_at.store(Clock::now().time_since_epoch().count()); }

    private:
        std::atomic<Clock::rep> &m_at;
    };

    std::unique_ptr<hvk::Workspace> makeWorkspace(const hvk::bench::TempDir &dir)
    {
        return std::make_unique<hvk::Workspace>(
            dir.root(), std::optional<std::uint64_t>(), std::optional<std::uint64_t>(), std::optional<std::uint64_t>(),
            std::optional<std::uint32_t>(), hvk::Workspace::FixtureInitializer(), std::shared_ptr<hvk::Config>(),
            hvk::LockFlags{.skip_lock = true});
    }

    void BM_ReaderVisibility(benchmark::State &state)
    {
        constexpr int commits = 200;
        // an earlier benchmark may have started the interpreter on this thread
        std::optional<hvk::python::WithGIL_Unlocked> no_gil;
        if (Py_IsInitialized() && PyGILState_Check()) {
            no_gil.emplace();
        }
        hvk::bench::TempDir dir;
        auto writer = makeWorkspace(dir);
        writer->stopThreads();
        auto reader = makeWorkspace(dir);
        hvk::swine_ptr<hvk::Fixture> fixture;
        hvk::swine_ptr<hvk::Fixture> view;
        std::optional<hvk::v_object<o_counter>> counter;
        {
            const auto api = PyToolkit::lockApi();
            fixture = writer->open("a", hvk::AccessType::READ_WRITE);
            counter.emplace(*fixture);
            fixture->commit();
            view = reader->open("a", hvk::AccessType::READ_ONLY);
        }
        std::mt19937_64 random(7);
        std::uniform_int_distribution<int> offset_us(0, static_cast<int>(hvk::RefreshThread::c_interval_ms) * 1000);
        std::vector<double> latencies_ns;
        for (auto _ : state) {
            latencies_ns.clear();
            for (int i = 0; i < commits; ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(offset_us(random)));
                std::atomic<Clock::rep> seen = 0;
                Clock::rep committed = 0;
                {
                    const auto api = PyToolkit::lockApi();
                    ++counter->modify()->m_value;
                    fixture->commit();
                    counter->commit();
                    committed = Clock::now().time_since_epoch().count();
                    view->registerPrefixStateReachedCallback(fixture->getPrefix().getStateNum(true),
                                                             std::make_unique<Seen>(seen));
                }
                while (seen.load() == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
                latencies_ns.push_back(static_cast<double>(
                    std::chrono::nanoseconds(Clock::duration(seen.load() - committed)).count()));
            }
            double total = 0;
            for (const double latency : latencies_ns) {
                total += latency;
            }
            state.SetIterationTime(total / 1e9);
        }
        std::sort(latencies_ns.begin(), latencies_ns.end());
        state.counters["p50_ns"] = latencies_ns[latencies_ns.size() / 2];
        state.counters["p99_ns"] = latencies_ns[latencies_ns.size() * 99 / 100];
        state.counters["period_ns"] = static_cast<double>(hvk::RefreshThread::c_interval_ms) * 1e6;
        reader->stopThreads();
        const auto api = PyToolkit::lockApi();
        counter.reset();
        view = {};
        reader->close(false);
        fixture = {};
        writer->close(false);
    }
    BENCHMARK(BM_ReaderVisibility)->UseManualTime()->Iterations(1);

}
