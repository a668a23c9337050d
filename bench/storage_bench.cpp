// The prefix file storage beside plain file I/O of the same bytes: commits of K dirty pages
// (whole, or a few bytes each as diffs) beside a write + fsync loop, with the commit's MB/s,
// the plain loop's and the fsyncs per commit; page reads at a diff chain of 0, 8 and 32 beside
// pread of a page; opening read-only after a history of commits beside reading the file
// through; how soon a reader sees a commit beside a reader polling a plain file for a counter;
// and a prefix copy beside a plain file copy. Reports "vs_plain" (ours / the plain figure, in
// time), so the figure to read is the ratio. Files live in a temporary directory.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <core/memory/diffs.hpp>
#include <core/storage/BDevStorage.hpp>

#include "TempDir.hpp"
#include "bench_data.hpp"

namespace
{

    using clock_type = std::chrono::steady_clock;
    using hvk::bench::TempDir;
    using Bytes = std::vector<std::uint8_t>;

    constexpr std::uint64_t PAGE = 4096;
    // Given to every create and open here. BM_StorageReaderLatency relies on having a writer and a
    // reader open on one file at the same time.
    constexpr hvk::LockFlags NO_LOCK{.skip_lock = true};

    double seconds(clock_type::time_point start) { return std::chrono::duration<double>(clock_type::now() - start).count(); }

    // Counts the syncs of the storage's file.
    struct SyncCounter : hvk::CFile::Observer
    {
        // Moved by onSync alone; writes pass through onWrite uncounted.
        std::uint64_t m_syncs = 0;
        std::uint64_t onWrite(const hvk::CFile &, std::uint64_t, std::uint64_t size, const void *) override
        {
            return size;
        }
        void onSync(const hvk::CFile &) override { ++m_syncs; }
        void crash() override { std::abort(); }
    };

    // The common pattern with 16 bytes changed according to the seed. The offsets are 257 apart
    // and so distinct within a page: seed 1 changes byte 131 by 1, byte 388 by 2, and so on up to
    // byte 3986 by 16. The result depends on the seed alone, and seeds 4096 apart give the same
    // page.
    Bytes pageOf(std::uint64_t seed)
    {
        Bytes bytes = hvk::bench::patternBytes(PAGE);
        for (std::uint64_t i = 0; i < 16; ++i) {
            bytes[(seed * 131 + i * 257) % PAGE] ^= static_cast<std::uint8_t>(seed + i);
        }
        return bytes;
    }

    // Writes the page as the page layer would: a diff against old when the storage takes one.
    void writePage(hvk::BDevStorage &storage, std::uint64_t page_num, std::uint32_t state, const Bytes &bytes,
                   const Bytes *old)
    {
        // The order of the tests matters: old is looked at only once it is known not to be null,
        // and the storage is asked to take diffs only when there are some. If any step says no,
        // the page is written whole below, so a page equal to its old image is still stored under
        // the new state.
        std::vector<std::uint16_t> diffs;
        if (old && hvk::getDiffs(old->data(), bytes.data(), PAGE, diffs) && !diffs.empty() &&
            storage.tryWriteDiffs(page_num * PAGE, state, PAGE, bytes.data(), diffs, hvk::MAX_DIFF_CHAIN_LENGTH)) {
            return;
        }
        storage.write(page_num * PAGE, state, PAGE, bytes.data());
    }

    // range(0) dirty pages a commit, range(1) 1 for diffs (a few bytes of each page changed).
    void BM_StorageCommit(benchmark::State &state)
    {
        // Each iteration starts from a new directory and storage, runs the storage's commits, then
        // the plain loop. The times and syncs add up over the iterations, and the counters are
        // worked out from the totals after the loop.
        const auto pages = static_cast<std::uint64_t>(state.range(0));
        const bool diffs = state.range(1) != 0;
        constexpr std::uint32_t commits = 40;
        double ours = 0;
        double plain = 0;
        std::uint64_t syncs = 0;
        for (auto _ : state) {
            TempDir dir;
            hvk::BDevStorage::create(dir.path("a.hvk"), PAGE, hvk::BDevStorage::c_default_dram_page_size, {}, NO_LOCK);
            hvk::BDevStorage storage(dir.path("a.hvk"), hvk::AccessType::READ_WRITE, NO_LOCK);
            std::vector<Bytes> current(pages);
            // State 1 holds a whole image of each page. It is flushed before the observer is set
            // and the clock starts, so it counts in neither figure, and the first diff commit has
            // an old page to compare with.
            for (std::uint64_t p = 0; p < pages; ++p) {
                current[p] = pageOf(p);
                storage.write(p * PAGE, 1, PAGE, current[p].data());
            }
            storage.flush();
            SyncCounter counter;
            // The observer is set for the class, not for one file, and points at a local of this
            // iteration. It must be taken off again before the counter goes out of scope.
            hvk::CFile::setObserver(&counter);
            const auto start = clock_type::now();
            // Each commit has a state number of its own, 2 to 41, following the initial state 1.
            for (std::uint32_t commit = 2; commit < 2 + commits; ++commit) {
                for (std::uint64_t p = 0; p < pages; ++p) {
                    Bytes next = diffs ? current[p] : pageOf(p * 1000 + commit);
                    if (diffs) {
                        // Two bytes of the page change, at offsets that move with the commit and
                        // the page: commit 2 of page 0 touches bytes 122 and 1954. XOR with a
                        // non-zero value always alters the byte, so the diff is never empty.
                        next[(commit * 61 + p) % PAGE] ^= 0x5A;
                        next[(commit * 977 + p * 3) % PAGE] ^= 0x33;
                    }
                    writePage(storage, p, commit, next, diffs ? &current[p] : nullptr);
                    // Only after writePage, which still needs the previous content as the old
                    // image. The next commit's diff is then taken against what was just written.
                    current[p] = std::move(next);
                }
                storage.flush();
            }
            ours += seconds(start);
            hvk::CFile::setObserver(nullptr);
            syncs += counter.m_syncs;
            // the same page bytes written and synced once per commit
            const int fd = ::open(dir.path("plain").c_str(), O_CREAT | O_RDWR, 0644);
            const auto plain_start = clock_type::now();
            for (std::uint32_t commit = 0; commit < commits; ++commit) {
                for (std::uint64_t p = 0; p < pages; ++p) {
                    // Each commit goes to a fresh stretch of the file instead of overwriting the
                    // last one: with 64 pages, commit 1 starts at page 64. The content is the
                    // final state of the pages, the same for each commit.
                    if (::pwrite(fd, current[p].data(), PAGE, static_cast<off_t>((commit * pages + p) * PAGE)) < 0) {
                        std::abort();
                    }
                }
                ::fsync(fd);
            }
            plain += seconds(plain_start);
            ::close(fd);
            state.SetIterationTime(ours);
        }
        // Counts the dirty pages at full size even when they were stored as diffs, so with one
        // page it is 40 * 4096 = 163840 bytes in both modes. MB_per_s is therefore the rate of
        // page data committed, not of bytes put in the file.
        const double bytes = double(state.iterations()) * commits * pages * PAGE;
        state.counters["MB_per_s"] = bytes / ours / 1e6;
        state.counters["plain_MB_per_s"] = bytes / plain / 1e6;
        state.counters["vs_plain"] = ours / plain;
        state.counters["fsyncs_per_commit"] = double(syncs) / (double(state.iterations()) * commits);
        state.SetLabel(diffs ? "diffs" : "whole pages");
    }
    BENCHMARK(BM_StorageCommit)
        ->Args({1, 0})
        ->Args({1, 1})
        ->Args({64, 0})
        ->Args({64, 1})
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);

    // A page with a whole image and range(0) diffs after it, read at the newest state.
    void BM_StorageReadChain(benchmark::State &state)
    {
        // State 1 is the whole image, and each of the states 2 to chain + 1 changes one byte,
        // flushed on its own so that each is a separate commit. The inner scope ends the writer
        // before the reader opens the file.
        const auto chain = static_cast<std::uint32_t>(state.range(0));
        TempDir dir;
        hvk::BDevStorage::create(dir.path("a.hvk"), PAGE, hvk::BDevStorage::c_default_dram_page_size, {}, NO_LOCK);
        {
            hvk::BDevStorage storage(dir.path("a.hvk"), hvk::AccessType::READ_WRITE, NO_LOCK);
            Bytes page = pageOf(1);
            storage.write(0, 1, PAGE, page.data());
            storage.flush();
            for (std::uint32_t i = 0; i < chain; ++i) {
                Bytes next = page;
                next[(i * 97) % PAGE] ^= 0x11;
                // The old image is the page as of the state before, so each diff builds on the
                // previous one. For 32 diffs the changed offsets run 0, 97, ..., 3007 and do not
                // repeat.
                writePage(storage, 0, 2 + i, next, &page);
                storage.flush();
                page = std::move(next);
            }
        }
        hvk::BDevStorage reader(dir.path("a.hvk"), hvk::AccessType::READ_ONLY, NO_LOCK);
        Bytes buffer(PAGE);
        std::uint32_t applied = 0;
        // Reads the newest state once, untimed, to learn how many diffs were applied. writePage
        // may fall back to a whole image, which would leave a shorter chain and a figure filed
        // under the wrong length; the run is then skipped with an error.
        reader._read(0, chain + 1, PAGE, buffer.data(), {}, &applied);
        if (applied != chain) {
            state.SkipWithError("the chain is not as long as asked");
            return;
        }
        // A single read is short beside the cost of the clock, so each timing spans this many
        // reads and the counters divide by it.
        constexpr int rounds = 2000;
        double ours = 0;
        double plain = 0;
        const int fd = ::open(dir.path("a.hvk").c_str(), O_RDONLY);
        for (auto _ : state) {
            auto start = clock_type::now();
            for (int i = 0; i < rounds; ++i) {
                reader.read(0, chain + 1, PAGE, buffer.data(), hvk::AccessOptions::read);
                benchmark::DoNotOptimize(buffer.data());
            }
            ours += seconds(start);
            start = clock_type::now();
            for (int i = 0; i < rounds; ++i) {
                if (::pread(fd, buffer.data(), PAGE, 4096 * 8) < 0) {
                    std::abort();
                }
                benchmark::DoNotOptimize(buffer.data());
            }
            plain += seconds(start);
            state.SetIterationTime(ours);
        }
        ::close(fd);
        const double reads = double(state.iterations()) * rounds;
        state.counters["us_per_read"] = ours / reads * 1e6;
        state.counters["pread_us_per_read"] = plain / reads * 1e6;
        state.counters["vs_plain"] = ours / plain;
    }
    BENCHMARK(BM_StorageReadChain)->Arg(0)->Arg(8)->Arg(32)->UseManualTime()->Iterations(3);

    // Opening read-only after range(0) commits of 8 pages each, beside reading the file through.
    void BM_StorageReopen(benchmark::State &state)
    {
        // The history is written once, outside the timing, and the writer is gone before the
        // file's size is taken.
        const auto commits = static_cast<std::uint32_t>(state.range(0));
        TempDir dir;
        hvk::BDevStorage::create(dir.path("a.hvk"), PAGE, hvk::BDevStorage::c_default_dram_page_size, {}, NO_LOCK);
        {
            hvk::BDevStorage storage(dir.path("a.hvk"), hvk::AccessType::READ_WRITE, NO_LOCK);
            for (std::uint32_t commit = 1; commit <= commits; ++commit) {
                for (std::uint64_t p = 0; p < 8; ++p) {
                    const Bytes page = pageOf(commit * 8 + p);
                    // The commits go round 512 pages, 8 at a time: commit 1 writes pages 8 to 15,
                    // commit 64 pages 0 to 7, and commit 65 pages 8 to 15 again. Longer histories
                    // thus hold more states of the same pages, not more pages.
                    storage.write(((commit * 8 + p) % 512) * PAGE, commit, PAGE, page.data());
                }
                storage.flush();
            }
        }
        double ours = 0;
        double plain = 0;
        const std::uint64_t size = std::filesystem::file_size(dir.path("a.hvk"));
        Bytes buffer(1 << 20);
        for (auto _ : state) {
            auto start = clock_type::now();
            {
                // The scope puts closing the reader inside the measured time too, as the plain
                // side also times its open and close.
                hvk::BDevStorage reader(dir.path("a.hvk"), hvk::AccessType::READ_ONLY, NO_LOCK);
                benchmark::DoNotOptimize(reader.getMaxStateNum());
            }
            ours += seconds(start);
            start = clock_type::now();
            const int fd = ::open(dir.path("a.hvk").c_str(), O_RDONLY);
            // Steps by the 1 MiB buffer; the last pread simply comes back short when the size is
            // no multiple of it.
            for (std::uint64_t at = 0; at < size; at += buffer.size()) {
                if (::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at)) < 0) {
                    std::abort();
                }
            }
            ::close(fd);
            plain += seconds(start);
            state.SetIterationTime(ours);
        }
        state.counters["file_MB"] = double(size) / 1e6;
        state.counters["read_through_ms"] = plain / double(state.iterations()) * 1e3;
        state.counters["vs_plain"] = ours / plain;
    }
    BENCHMARK(BM_StorageReopen)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

    // From the end of a writer's commit to a polling reader's seeing it, beside a reader polling
    // a plain file for a counter its writer wrote and synced.
    void BM_StorageReaderLatency(benchmark::State &state)
    {
        constexpr int commits = 30;
        TempDir dir;
        hvk::BDevStorage::create(dir.path("a.hvk"), PAGE, hvk::BDevStorage::c_default_dram_page_size, {}, NO_LOCK);
        double ours = 0;
        double plain = 0;
        for (auto _ : state) {
            hvk::BDevStorage writer(dir.path("a.hvk"), hvk::AccessType::READ_WRITE, NO_LOCK);
            hvk::BDevStorage reader(dir.path("a.hvk"), hvk::AccessType::READ_ONLY, NO_LOCK);
            // Later iterations reopen the same file with the states of the earlier ones in it, so
            // new states are numbered on from the newest: with base 30, the first commit here is
            // state 31.
            const std::uint32_t base = writer.getMaxStateNum();
            for (int i = 1; i <= commits; ++i) {
                const Bytes page = pageOf(static_cast<std::uint64_t>(i));
                writer.write(PAGE * static_cast<std::uint64_t>(i % 16), base + i, PAGE, page.data());
                writer.flush();
                const auto start = clock_type::now();
                // The clock starts once flush has returned, and the same thread then polls without
                // sleeping, so the figure is the reader's own refresh work, with no thread switch
                // in it. A refresh is completed only if beginRefresh returned true; its callback
                // has nothing to do, since no pages are kept here.
                while (reader.getMaxStateNum() < base + i) {
                    if (reader.beginRefresh()) {
                        reader.completeRefresh([](std::uint64_t, std::uint32_t) {});
                    }
                }
                ours += seconds(start);
            }
            const int out = ::open(dir.path("plain").c_str(), O_CREAT | O_RDWR, 0644);
            const int in = ::open(dir.path("plain").c_str(), O_RDONLY);
            for (std::uint32_t i = 1; i <= commits; ++i) {
                if (::pwrite(out, &i, sizeof(i), 0) < 0) {
                    std::abort();
                }
                ::fsync(out);
                const auto start = clock_type::now();
                // Counters start at 1, so 0 never matches and at least one pread is timed for each
                // commit.
                std::uint32_t seen = 0;
                while (seen != i) {
                    if (::pread(in, &seen, sizeof(seen), 0) < 0) {
                        std::abort();
                    }
                }
                plain += seconds(start);
            }
            ::close(out);
            ::close(in);
            state.SetIterationTime(ours);
        }
        const double n = double(state.iterations()) * commits;
        state.counters["us_to_see"] = ours / n * 1e6;
        state.counters["plain_us_to_see"] = plain / n * 1e6;
        state.counters["vs_plain"] = ours / plain;
    }
    BENCHMARK(BM_StorageReaderLatency)->UseManualTime()->Iterations(3);

    // A copy of a prefix of range(0) pages beside a plain copy of its file.
    void BM_StorageCopy(benchmark::State &state)
    {
        const auto pages = static_cast<std::uint64_t>(state.range(0));
        TempDir dir;
        hvk::BDevStorage::create(dir.path("a.hvk"), PAGE, hvk::BDevStorage::c_default_dram_page_size, {}, NO_LOCK);
        {
            hvk::BDevStorage storage(dir.path("a.hvk"), hvk::AccessType::READ_WRITE, NO_LOCK);
            for (std::uint64_t p = 0; p < pages; ++p) {
                const Bytes page = pageOf(p);
                // Sixty-four pages make a commit: pages 0 to 63 are state 1, pages 64 to 127 state
                // 2, so 4096 pages give 64 states. The flush after the loop is for a page count
                // that is no multiple of 64.
                storage.write(p * PAGE, 1 + static_cast<std::uint32_t>(p / 64), PAGE, page.data());
                if (p % 64 == 63) {
                    storage.flush();
                }
            }
            storage.flush();
        }
        double ours = 0;
        double plain = 0;
        for (auto _ : state) {
            // Both copies of the previous iteration go before the clock starts. copy_file without
            // options fails if its target exists; removing a file that is not there, as in the
            // first iteration, is no error.
            std::filesystem::remove(dir.path("copy.hvk"));
            std::filesystem::remove(dir.path("plain"));
            auto start = clock_type::now();
            {
                hvk::BDevStorage source(dir.path("a.hvk"), hvk::AccessType::READ_ONLY, NO_LOCK, {},
                                        hvk::StorageOptions::NO_LOAD);
                hvk::BDevStorage::create(dir.path("copy.hvk"), PAGE, source.getDRAMPageSize(), 4194304, NO_LOCK);
                hvk::BDevStorage destination(dir.path("copy.hvk"), hvk::AccessType::READ_WRITE, NO_LOCK);
                source.copyTo(destination);
                // Closed within the timed scope, so the cost of finishing the copy counts.
                destination.close();
            }
            ours += seconds(start);
            start = clock_type::now();
            std::filesystem::copy_file(dir.path("a.hvk"), dir.path("plain"));
            // copy_file does not sync, so the copy is reopened and synced to put the cost of
            // reaching the disk into the plain figure.
            const int fd = ::open(dir.path("plain").c_str(), O_RDWR);
            ::fsync(fd);
            ::close(fd);
            plain += seconds(start);
            state.SetIterationTime(ours);
        }
        state.counters["file_MB"] = double(std::filesystem::file_size(dir.path("a.hvk"))) / 1e6;
        state.counters["plain_copy_ms"] = plain / double(state.iterations()) * 1e3;
        state.counters["vs_plain"] = ours / plain;
    }
    BENCHMARK(BM_StorageCopy)->Arg(4096)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}
