// An atomic section beside the memspace layer under it: opening a section over one read-write
// prefix, one change, and its cancel, beside the prefix's Memspace begin + cancel of the same
// change alone. The section runs on a thread outside Python (no asyncio task to ask for).
// Files live in a temporary directory, without lock files.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>

#include <core/vspace/v_object.hpp>
#include <workspace/AtomicContext.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/Workspace.hpp>

#include "Compare.hpp"
#include "TempDir.hpp"

namespace
{

    using hvk::bench::compare;
    using hvk::bench::TempDir;

#pragma pack(push, 1)
    struct o_counter : hvk::o_fixed<o_counter>
    {
        std::uint64_t m_value = 0;
    };
#pragma pack(pop)

    void BM_AtomicBeginCancel(benchmark::State &state)
    {
        TempDir dir;
        auto workspace = std::make_shared<hvk::Workspace>(
            dir.root(), std::optional<std::uint64_t>(), std::optional<std::uint64_t>(), std::optional<std::uint64_t>(),
            std::optional<std::uint32_t>(), hvk::Workspace::FixtureInitializer(), std::shared_ptr<hvk::Config>(),
            hvk::LockFlags{.skip_lock = true});
        workspace->stopThreads();
        const hvk::swine_ptr<hvk::Fixture> fixture = workspace->open("a", hvk::AccessType::READ_WRITE);
        hvk::v_object<o_counter> counter(*fixture);
        fixture->commit();
        counter.commit();
        const auto change = [&] {
            hvk::FixtureLock lock(fixture);
            ++counter.modify()->m_value;
        };
        compare(
            state, "memspace", 1,
            [&] {
                hvk::AtomicContext context(workspace, hvk::AtomicContext::lock());
                change();
                context.cancel();
                counter.detach();
            },
            [&] {
                fixture->hvk::Memspace::beginAtomic();
                change();
                fixture->hvk::Memspace::cancelAtomic();
                counter.detach();
            });
        workspace->close(false);
    }
    BENCHMARK(BM_AtomicBeginCancel)->UseManualTime()->Iterations(20000);

}
