// The workspace beside the layers under it: a fixture's commit of one changed page beside the
// bare Memspace::commit of the same page over the same storage; opening an existing prefix
// (the fixture and its root record, string pool, catalogue and type slab) beside building its
// storage, prefix and meta allocator alone; the FixtureLock of a mutation beside a shared lock
// and unlock of a std::shared_mutex; opening a prefix through a workspace view at a past state
// (the view and its snapshot fixture) beside opening it read-only in a workspace of its own.
// Files live in a temporary directory, without lock files.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <core/memory/CacheRecycler.hpp>
#include <core/memory/MetaAllocator.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <core/storage/BDevStorage.hpp>
#include <core/vspace/v_object.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/Workspace.hpp>
#include <workspace/WorkspaceView.hpp>

#include "Compare.hpp"
#include "TempDir.hpp"

namespace
{

    using hvk::bench::compare;
    using hvk::bench::TempDir;

    constexpr hvk::LockFlags NO_LOCK{.skip_lock = true};

#pragma pack(push, 1)
    struct o_counter : hvk::o_fixed<o_counter>
    {
        std::uint64_t m_value = 0;
    };
#pragma pack(pop)

    std::unique_ptr<hvk::Workspace> makeWorkspace(const TempDir &dir)
    {
        auto workspace = std::make_unique<hvk::Workspace>(
            dir.root(), std::optional<std::uint64_t>(), std::optional<std::uint64_t>(), std::optional<std::uint64_t>(),
            std::optional<std::uint32_t>(), hvk::Workspace::FixtureInitializer(), std::shared_ptr<hvk::Config>(),
            NO_LOCK);
        // only the benchmark moves the states
        workspace->stopThreads();
        return workspace;
    }

    // Each commit writes one changed page (a counter) and syncs.
    void BM_FixtureCommitOnePage(benchmark::State &state)
    {
        TempDir dir;
        auto workspace = makeWorkspace(dir);
        const hvk::swine_ptr<hvk::Fixture> fixture = workspace->open("a", hvk::AccessType::READ_WRITE);
        hvk::v_object<o_counter> counter(*fixture);
        fixture->commit();
        compare(
            state, "memspace", 1,
            [&] {
                ++counter.modify()->m_value;
                fixture->commit();
                counter.commit();
            },
            [&] {
                ++counter.modify()->m_value;
                fixture->hvk::Memspace::commit();
                counter.commit();
            });
        workspace->close(false);
    }
    BENCHMARK(BM_FixtureCommitOnePage)->UseManualTime()->Iterations(40);

    // Only the opens are timed: what each side opened is closed before the next round, and each
    // side has a page cache of its own.
    void BM_WorkspaceOpen(benchmark::State &state)
    {
        TempDir dir;
        auto workspace = makeWorkspace(dir);
        workspace->open("a", hvk::AccessType::READ_WRITE);
        workspace->close(false);
        struct Opened
        {
            std::shared_ptr<hvk::PrefixImpl> m_prefix;
            std::unique_ptr<hvk::MetaAllocator> m_allocator;
        };
        std::optional<Opened> opened;
        std::atomic<std::uint64_t> dirty_size = 0;
        hvk::CacheRecycler recycler(hvk::BaseWorkspace::c_default_cache_size, dirty_size);
        compare(
            state, "storage", 1,
            [&] {
                workspace->close(hvk::PrefixName("a"));
                if (opened) {
                    opened->m_allocator->close();
                    opened->m_prefix->close();
                    opened.reset();
                }
            },
            [&] { benchmark::DoNotOptimize(workspace->open("a", hvk::AccessType::READ_ONLY)); },
            [&] {
                auto storage =
                    std::make_shared<hvk::BDevStorage>(dir.path("a.hvk"), hvk::AccessType::READ_ONLY, NO_LOCK);
                auto prefix = std::make_shared<hvk::PrefixImpl>("a", dirty_size, recycler, storage);
                opened.emplace(Opened{prefix, std::make_unique<hvk::MetaAllocator>(prefix)});
                benchmark::DoNotOptimize(opened->m_allocator->getFirstAddress());
            });
    }
    BENCHMARK(BM_WorkspaceOpen)->UseManualTime()->Iterations(1000);

    void BM_FixtureLock(benchmark::State &state)
    {
        constexpr std::uint64_t locks = 100000;
        TempDir dir;
        auto workspace = makeWorkspace(dir);
        const hvk::swine_ptr<hvk::Fixture> fixture = workspace->open("a", hvk::AccessType::READ_WRITE);
        std::shared_mutex mutex;
        compare(
            state, "shared_mutex", locks,
            [&] {
                for (std::uint64_t i = 0; i < locks; ++i) {
                    const hvk::FixtureLock lock(fixture);
                    benchmark::DoNotOptimize(&lock);
                }
            },
            [&] {
                for (std::uint64_t i = 0; i < locks; ++i) {
                    mutex.lock_shared();
                    benchmark::DoNotOptimize(&mutex);
                    mutex.unlock_shared();
                }
            });
    }
    BENCHMARK(BM_FixtureLock)->UseManualTime()->Iterations(20);

    // Only the opens are timed: the view, and the reader's fixture, go before the next round;
    // the head keeps the prefix open read-write, as a view needs it open there.
    void BM_WorkspaceViewOpen(benchmark::State &state)
    {
        TempDir dir;
        auto head = makeWorkspace(dir);
        const hvk::swine_ptr<hvk::Fixture> a = head->open("a", hvk::AccessType::READ_WRITE);
        std::uint64_t past = 0;
        for (int i = 0; i < 4; ++i) {
            {
                const hvk::FixtureLock lock(a);
                lock->getStringPool().addRef("text" + std::to_string(i));
            }
            a->commit();
            if (i == 1) {
                past = a->getPrefix().getStateNum(true);
            }
        }
        auto reader = makeWorkspace(dir);
        std::shared_ptr<hvk::WorkspaceView> view;
        compare(
            state, "workspace", 1,
            [&] {
                view.reset();
                reader->close(hvk::PrefixName("a"));
            },
            [&] {
                view = std::make_shared<hvk::WorkspaceView>(*head, std::nullopt,
                                                            hvk::WorkspaceView::StateNums{{"a", past}});
                benchmark::DoNotOptimize(view->getFixture(hvk::PrefixName("a")));
            },
            [&] { benchmark::DoNotOptimize(reader->open("a", hvk::AccessType::READ_ONLY)); });
        view.reset();
        reader->close(false);
        head->close(false);
    }
    BENCHMARK(BM_WorkspaceViewOpen)->UseManualTime()->Iterations(1000);

}
