// A writer process commits thousands of states to a prefix file (records straddling blocks,
// reused chunks, diffs, an extension space), is killed part way and restarted; this process
// reads the file meanwhile through a prefix with its page cache, refreshing in a loop. Every
// state it reaches must be complete: its marker page names it and every page it reads has the
// bytes of its last write at or before it; states never go back, cached pages are never
// served stale, and the final state is reached once the writer stops. A reader that opens
// again and again while the writer commits must open every time, at a complete state.
#include "core/storage/StorageFixture.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <limits>
#include <map>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <core/memory/CacheRecycler.hpp>
#include <core/memory/PrefixImpl.hpp>

namespace hvk::testing
{

    namespace
    {
        constexpr std::uint64_t P = 1024;
        constexpr std::uint64_t PAGES = 96;
        constexpr std::uint32_t FINAL = 2400;
        constexpr std::uint32_t KILL_AFTER = 900;

        // The pages a state writes: page 0 (the marker) always, a few others, now and then many.
        std::vector<std::uint64_t> scheduleOf(std::uint32_t state)
        {
            std::vector<std::uint64_t> pages = {0};
            const std::uint32_t count = state % 97 == 0 ? 60 : 1 + state % 4;
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint64_t page_num = 1 + (std::uint64_t(state) * 37 + i * 11) % (PAGES - 1);
                if (std::find(pages.begin(), pages.end(), page_num) == pages.end()) {
                    pages.push_back(page_num);
                }
            }
            return pages;
        }

        // The bytes of a page as written at a state: its own pattern with the state in front and
        // a few bytes that move with the state, so that one write differs from the last by a diff.
        Bytes contentOf(std::uint64_t page_num, std::uint32_t state)
        {
            Bytes bytes = StorageFixture::pageOf(page_num * 7919, P);
            std::memcpy(bytes.data(), &state, sizeof(state));
            for (std::uint32_t i = 0; i < 6; ++i) {
                bytes[16 + (state * 53 + i * 97) % (P - 16)] = static_cast<std::uint8_t>(state + i);
            }
            return bytes;
        }

        // For every page, the states that wrote it, ascending.
        std::map<std::uint64_t, std::vector<std::uint32_t>> history()
        {
            std::map<std::uint64_t, std::vector<std::uint32_t>> writes;
            for (std::uint32_t state = 1; state <= FINAL; ++state) {
                for (const std::uint64_t page_num : scheduleOf(state)) {
                    writes[page_num].push_back(state);
                }
            }
            return writes;
        }

        // The page's bytes at a state: its last write at or before it, zeros before the first.
        Bytes expectedAt(const std::map<std::uint64_t, std::vector<std::uint32_t>> &writes, std::uint64_t page_num,
                         std::uint32_t state)
        {
            const auto it = writes.find(page_num);
            if (it == writes.end()) {
                return Bytes(P, 0);
            }
            const auto after = std::upper_bound(it->second.begin(), it->second.end(), state);
            return after == it->second.begin() ? Bytes(P, 0) : contentOf(page_num, *(after - 1));
        }

        bool writtenBy(const std::map<std::uint64_t, std::vector<std::uint32_t>> &writes, std::uint64_t page_num,
                       std::uint32_t state)
        {
            const auto it = writes.find(page_num);
            return it != writes.end() && it->second.front() <= state;
        }

        // The writer: from the storage's state to the last one, or until its parent is gone;
        // exits 0 when done.
        [[noreturn]] void writerProcess(const std::string &file, std::uint32_t last_state)
        {
            const pid_t parent = getppid();
            try {
                BDevStorage storage(file, AccessType::READ_WRITE, StorageFixture::NO_LOCK, 4096);
                std::map<std::uint64_t, std::uint32_t> last;
                const std::uint32_t from = storage.getMaxStateNum() + 1;
                for (std::uint32_t state = 1; state < from; ++state) {
                    for (const std::uint64_t page_num : scheduleOf(state)) {
                        last[page_num] = state;
                    }
                }
                for (std::uint32_t state = from; state <= last_state && getppid() == parent; ++state) {
                    for (const std::uint64_t page_num : scheduleOf(state)) {
                        const Bytes bytes = contentOf(page_num, state);
                        std::vector<std::uint16_t> diffs;
                        const auto previous = last.find(page_num);
                        bool diffed = false;
                        if (previous != last.end() && state % 5 != 0) {
                            const Bytes old = contentOf(page_num, previous->second);
                            diffed = getDiffs(old.data(), bytes.data(), P, diffs) && !diffs.empty() &&
                                     storage.tryWriteDiffs(page_num * P, state, P, bytes.data(), diffs, 32);
                        }
                        if (!diffed) {
                            storage.write(page_num * P, state, P, bytes.data());
                        }
                        last[page_num] = state;
                    }
                    storage.flush();
                }
                storage.close();
            } catch (const std::exception &e) {
                std::fprintf(stderr, "writer failed: %s\n", e.what());
                _exit(1);
            }
            _exit(0);
        }

        pid_t startWriter(const std::string &file, std::uint32_t last_state = FINAL)
        {
            const pid_t pid = fork();
            if (pid == 0) {
                writerProcess(file, last_state);
            }
            return pid;
        }

        // Kills the process when it goes out of scope.
        struct ProcessGuard
        {
            pid_t pid;
            ~ProcessGuard()
            {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        };
    }

    class TwoProcessTest : public StorageFixture
    {
    };

    TEST_F(TwoProcessTest, AReaderFollowsAWriterThroughAKillAndRestart)
    {
        BDevStorage::create(path(), P, 4064, 4 * 4096, NO_LOCK);
        const auto writes = history();
        std::atomic<std::uint64_t> dirty_bytes = 0;
        CacheRecycler recycler(64 * (P + ResourceLock::LOCK_OVERHEAD) * 2, dirty_bytes);
        auto prefix = std::make_shared<PrefixImpl>("reader", dirty_bytes, &recycler,
                                                   std::make_shared<BDevStorage>(path(), AccessType::READ_ONLY, NO_LOCK));
        pid_t writer = startWriter(path());
        bool restarted = false;
        std::optional<std::chrono::steady_clock::time_point> stopped;
        std::uint32_t seen = 0;
        std::uint64_t checks = 0;
        // a mapping kept across refreshes must keep its bytes
        MemLock held;
        Bytes held_bytes;
        while (seen < FINAL) {
            prefix->refresh();
            const std::uint32_t state = prefix->getStateNum(false);
            ASSERT_GE(state, seen) << "the reader's state went back";
            seen = state;
            if (state > 0) {
                const MemLock marker = prefix->mapRange(0, P, AccessOptions::read);
                ASSERT_EQ(std::memcmp(marker.m_buffer, contentOf(0, state).data(), P), 0) << "marker at " << state;
                for (std::uint64_t i = 0; i < 3; ++i) {
                    const std::uint64_t page_num = 1 + (state * 13 + i * 29 + checks) % (PAGES - 1);
                    if (!writtenBy(writes, page_num, state)) {
                        continue;
                    }
                    const MemLock lock = prefix->mapRange(page_num * P, P, AccessOptions::read);
                    ASSERT_EQ(std::memcmp(lock.m_buffer, expectedAt(writes, page_num, state).data(), P), 0)
                        << "page " << page_num << " at state " << state;
                    ++checks;
                }
                if (held.m_buffer) {
                    ASSERT_EQ(std::memcmp(held.m_buffer, held_bytes.data(), P), 0) << "a held mapping changed";
                }
                if (writtenBy(writes, 5, state)) {
                    held = prefix->mapRange(5 * P, P, AccessOptions::read);
                    held_bytes = expectedAt(writes, 5, state);
                }
            }
            if (!restarted && state >= KILL_AFTER) {
                kill(writer, SIGKILL);
                waitpid(writer, nullptr, 0);
                writer = startWriter(path());
                restarted = true;
            }
            if (!stopped) {
                int status = 0;
                if (waitpid(writer, &status, WNOHANG) == writer) {
                    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
                    stopped = std::chrono::steady_clock::now();
                }
            } else {
                // generous: a loaded machine may be slow, a reader that stalls never gets there
                ASSERT_LT(std::chrono::steady_clock::now() - *stopped, std::chrono::seconds(10))
                    << "the reader stayed at " << seen << " after the writer stopped";
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        EXPECT_TRUE(restarted);
        EXPECT_GT(checks, 100u);
        if (!stopped) {
            waitpid(writer, nullptr, 0);
        }
        for (std::uint64_t page_num = 0; page_num < PAGES; ++page_num) {
            if (!writtenBy(writes, page_num, FINAL)) {
                continue;
            }
            const MemLock lock = prefix->mapRange(page_num * P, P, AccessOptions::read);
            ASSERT_EQ(std::memcmp(lock.m_buffer, expectedAt(writes, page_num, FINAL).data(), P), 0) << page_num;
        }
    }

    TEST_F(TwoProcessTest, AReaderOpensAtACompleteStateWhileAWriterCommits)
    {
        BDevStorage::create(path(), P, 4064, 4 * 4096, NO_LOCK);
        const ProcessGuard writer{startWriter(path(), std::numeric_limits<std::uint32_t>::max())};
        constexpr int OPENS = 300;
        // and on until the writer made that many commits since the first open, so that the opens
        // fell among its commits
        constexpr std::uint32_t STATES = 40;
        std::uint32_t first = 0;
        std::uint32_t seen = 0;
        for (int opens = 0; opens < OPENS || seen < first + STATES; ++opens) {
            SCOPED_TRACE("open " + std::to_string(opens) + " after state " + std::to_string(seen));
            try {
                BDevStorage reader(path(), AccessType::READ_ONLY, NO_LOCK);
                const std::uint32_t state = reader.getMaxStateNum();
                ASSERT_GE(state, seen) << "the reader's state went back";
                first = opens == 0 ? state : first;
                seen = state;
                // what this state and the one before wrote
                for (const std::uint32_t at : {state, state > 0 ? state - 1 : 0}) {
                    for (const std::uint64_t page_num : at > 0 ? scheduleOf(at) : std::vector<std::uint64_t>()) {
                        Bytes bytes(P);
                        reader.read(page_num * P, at, P, bytes.data(), AccessOptions::read);
                        ASSERT_EQ(bytes, contentOf(page_num, at)) << "page " << page_num << " at state " << at;
                    }
                }
                reader.close();
            } catch (const std::exception &e) {
                FAIL() << e.what();
            }
        }
    }

}
