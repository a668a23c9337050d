// A seeded random mix of mappings, writes, commits, nested atomic sections, snapshots, held
// mappings, memory pressure, reader refreshes and reopens (after a commit or a crash), each
// checked byte for byte against a plain model: the committed images by state, the open image
// and a stack of images saved by the open sections. It runs over the versioned fake storage
// and over prefix files. In its fast-path mode it also checks, after every step, that each page
// the prefixes' fast page tables serve comes with the very lock that the page maps give for a
// read at the prefix's state.
// HALVEK_MODEL_SEEDS=N runs seeds 1 to N instead of the fixed list, HALVEK_MODEL_SEED=K only
// seed K; HALVEK_MODEL_STEPS sets the steps per seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <core/memory/CacheRecycler.hpp>
#include <core/memory/DP_Lock.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <core/memory/page_geometry.hpp>
#include <core/storage/BDevStorage.hpp>
#include <support/FakeStorage.hpp>
#include <support/FastPathCheck.hpp>

#include <filesystem>

using namespace hvk;
using namespace hvk::testing;

namespace
{

    using Bytes = std::vector<std::uint8_t>;

    constexpr std::uint64_t BLOCKS = 8;
    constexpr std::uint64_t BLOCK_PAGES = 8;
    constexpr std::size_t MAX_DEPTH = 3;
    constexpr std::size_t MAX_SNAPSHOTS = 3;
    constexpr std::size_t MAX_HELD = 8;

    // One record: always mapped as a whole, so that every byte belongs to one lock kind.
    struct Slot
    {
        std::uint64_t address;
        std::uint64_t size;
        RangeKind kind;
    };

    // Each block of 8 pages: a wide record from its first page (1.5 to 5 pages), in the
    // residual page of a partial one a record in the second half and a boundary record into
    // the next page when that page is free, then records in pages 5 to 7: one at the start
    // of page 5, a boundary record from page 5 into 6, one inside page 6, and all of page 7.
    std::vector<Slot> makeSlots(std::uint64_t page)
    {
        static constexpr std::uint64_t WIDE_HALF_PAGES[BLOCKS] = {4, 5, 8, 9, 3, 6, 7, 10};
        const unsigned shift = getPageShift(page, true);
        std::vector<Slot> slots;
        auto add = [&](std::uint64_t address, std::uint64_t size) {
            slots.push_back({address, size, getRangeKind(address, size, shift)});
        };
        for (std::uint64_t block = 0; block < BLOCKS; ++block) {
            const std::uint64_t base = block * BLOCK_PAGES * page;
            const std::uint64_t halves = WIDE_HALF_PAGES[block];
            add(base, halves * page / 2);
            if (halves % 2 != 0) {
                const std::uint64_t residual_page = halves / 2;
                const std::uint64_t residual = base + residual_page * page;
                add(residual + page / 2 + 8, 40);
                if (residual_page + 1 < 5) {
                    add(residual + page - 12, 32);
                }
            }
            add(base + 5 * page, 64);
            add(base + 6 * page - 20, 50);
            add(base + 6 * page + 100, 64);
            add(base + 7 * page, page);
        }
        return slots;
    }

    Bytes slice(const Bytes &bytes, std::uint64_t offset, std::uint64_t size)
    {
        return Bytes(bytes.begin() + offset, bytes.begin() + offset + size);
    }

    Bytes bytesOf(const MemLock &lock, std::uint64_t size)
    {
        const auto *begin = static_cast<const std::uint8_t *>(lock.m_buffer);
        return Bytes(begin, begin + size);
    }

    // The storage a model runs over: its writer, readers beside it, and a reopening that loses
    // what was not committed.
    class Backend
    {
    public:
        virtual ~Backend() = default;
        virtual std::shared_ptr<BaseStorage> storage() const = 0;
        virtual std::shared_ptr<BaseStorage> openReader() = 0;
        // Requires: nothing but the backend holds the storage.
        virtual void reopen(AccessType access_type) = 0;
    };

    class FakeBackend : public Backend
    {
    public:
        explicit FakeBackend(std::uint64_t page) : m_storage(std::make_shared<FakeStorage>(page)) {}
        std::shared_ptr<BaseStorage> storage() const override { return m_storage; }
        std::shared_ptr<BaseStorage> openReader() override { return m_storage->openReader(); }
        void reopen(AccessType access_type) override { m_storage = m_storage->reopen(access_type); }

    private:
        std::shared_ptr<FakeStorage> m_storage;
    };

    // A prefix file; a reopen drops the storage without closing it, as a crash would.
    class FileBackend : public Backend
    {
    public:
        explicit FileBackend(std::uint64_t page, std::uint64_t seed)
        {
            std::string dir = ::testing::TempDir() + "hvkmodelXXXXXX";
            if (!mkdtemp(dir.data())) {
                ADD_FAILURE() << "no temporary directory";
            }
            m_dir = dir;
            m_path = m_dir + "/model.hvk";
            // every other seed with an extension space
            const std::optional<std::uint64_t> step =
                seed % 2 == 0 ? std::optional<std::uint64_t>(4 * 16384) : std::nullopt;
            BDevStorage::create(m_path, page, BDevStorage::c_default_dram_page_size, step, c_no_lock);
            m_storage = open(AccessType::READ_WRITE);
        }
        ~FileBackend() override
        {
            m_storage.reset();
            std::filesystem::remove_all(m_dir);
        }

        std::shared_ptr<BaseStorage> storage() const override { return m_storage; }
        std::shared_ptr<BaseStorage> openReader() override { return open(AccessType::READ_ONLY); }
        void reopen(AccessType access_type) override
        {
            m_storage.reset();
            m_storage = open(access_type);
        }

    private:
        static constexpr LockFlags c_no_lock{.skip_lock = true};

        std::shared_ptr<BaseStorage> open(AccessType access_type) const
        {
            return std::make_shared<BDevStorage>(m_path, access_type, c_no_lock);
        }

        std::string m_dir;
        std::string m_path;
        std::shared_ptr<BaseStorage> m_storage;
    };

    class PrefixModel
    {
    public:
        PrefixModel(std::uint64_t seed, bool files, bool check_fast_path)
            : m_check_fast_path(check_fast_path), m_random(seed), m_page(std::uint64_t(256) << uniform(0, 2)),
              m_slots(makeSlots(m_page)),
              m_backend(files ? std::unique_ptr<Backend>(std::make_unique<FileBackend>(m_page, seed))
                              : std::make_unique<FakeBackend>(m_page)),
              m_budget(uniform(6, 40) * (2 * m_page + ResourceLock::LOCK_OVERHEAD)),
              m_open(BLOCKS * BLOCK_PAGES * m_page, 0)
        {
            openPrefix();
        }

        void run(int steps)
        {
            initialize();
            for (int step = 0; step < steps && !failed(); ++step) {
                SCOPED_TRACE("step " + std::to_string(step));
                randomStep();
                if (m_check_fast_path && !failed()) {
                    checkFastPaths();
                }
            }
            if (!failed()) {
                finish();
            }
        }

        // Whether this seed recorded a failure.
        bool failed() const { return testResult().total_part_count() != m_failures_before; }

    private:
        static const ::testing::TestResult &testResult()
        {
            return *::testing::UnitTest::GetInstance()->current_test_info()->result();
        }

        const int m_failures_before = testResult().total_part_count();
        const bool m_check_fast_path;
        std::mt19937_64 m_random;
        const std::uint64_t m_page;
        const std::vector<Slot> m_slots;
        std::unique_ptr<Backend> m_backend;
        std::atomic<std::uint64_t> m_dirty_bytes = 0;
        const std::uint64_t m_budget;
        std::uint64_t m_tick = 0;
        // destroyed in reverse: held mappings and views before the prefixes, those before
        // the recycler
        std::unique_ptr<CacheRecycler> m_recycler;
        std::shared_ptr<PrefixImpl> m_prefix;
        std::shared_ptr<PrefixImpl> m_reader;
        struct Snapshot
        {
            std::shared_ptr<Prefix> m_view;
            std::uint32_t m_state;
        };
        std::vector<Snapshot> m_snapshots;
        struct Held
        {
            MemLock m_lock;
            std::size_t m_slot;
            Bytes m_bytes;
        };
        std::vector<Held> m_held;

        // the reference
        std::map<std::uint32_t, Bytes> m_committed;
        std::uint32_t m_last_committed = 0;
        Bytes m_open;
        std::vector<Bytes> m_sections;

        std::uint64_t uniform(std::uint64_t low, std::uint64_t high)
        {
            return std::uniform_int_distribution<std::uint64_t>(low, high)(m_random);
        }

        bool chance(std::uint64_t one_in) { return uniform(1, one_in) == 1; }

        std::size_t pickSlot() { return uniform(0, m_slots.size() - 1); }

        Bytes expected(std::size_t slot) const
        {
            return slice(m_open, m_slots[slot].address, m_slots[slot].size);
        }

        AccessFlags withNoCache(AccessFlags options)
        {
            return chance(5) ? options | AccessOptions::no_cache : options;
        }

        void openPrefix()
        {
            m_recycler = std::make_unique<CacheRecycler>(
                m_budget, m_dirty_bytes, m_budget / 4, [this](std::uint64_t bytes) { m_prefix->flushDirty(bytes); },
                CacheRecycler::CacheFlushedCallback{}, [this] { return m_tick += CacheRecycler::MAX_BACK_OFF_NS; });
            m_prefix = std::make_shared<PrefixImpl>("model", m_dirty_bytes, m_recycler.get(), m_backend->storage());
            ASSERT_EQ(m_prefix->getStateNum(false), m_last_committed + 1);
            ASSERT_EQ(m_prefix->getStateNum(true), m_last_committed);
        }

        // Every record written once and committed, so that every later read finds its pages.
        void initialize()
        {
            for (std::size_t slot = 0; slot < m_slots.size(); ++slot) {
                write(slot, AccessOptions::write, 0, m_slots[slot].size);
            }
            commit();
        }

        void randomStep()
        {
            const std::uint64_t roll = uniform(0, 99);
            if (roll < 35) {
                randomWrite();
            } else if (roll < 50) {
                checkSlot(pickSlot());
            } else if (roll < 56) {
                if (m_sections.empty()) {
                    commit();
                }
            } else if (roll < 61) {
                beginAtomic();
            } else if (roll < 65) {
                endAtomic();
            } else if (roll < 68) {
                cancelAtomic();
            } else if (roll < 72) {
                takeSnapshot();
            } else if (roll < 78) {
                checkSnapshot();
            } else if (roll < 82) {
                hold();
            } else if (roll < 85) {
                checkHeld();
            } else if (roll < 88) {
                m_prefix->flushDirty(uniform(1, 4 * m_page));
            } else if (roll < 90) {
                m_prefix->cleanup();
            } else if (roll < 96) {
                readerStep();
            } else if (roll < 98) {
                reopen(m_sections.empty() && chance(2));
            } else {
                checkStateNumbers();
            }
        }

        void write(std::size_t slot, AccessFlags options, std::uint64_t offset, std::uint64_t length)
        {
            const Slot &target = m_slots[slot];
            MemLock lock = m_prefix->mapRange(target.address, target.size, withNoCache(options));
            auto *bytes = static_cast<std::uint8_t *>(lock.m_buffer);
            std::uint8_t *model = m_open.data() + target.address + offset;
            // now and then the same bytes again, a write that changes nothing
            if (!chance(8)) {
                for (std::uint64_t i = 0; i < length; ++i) {
                    model[i] = static_cast<std::uint8_t>(m_random());
                }
            }
            std::memcpy(bytes + offset, model, length);
            if (chance(4)) {
                lock.modify();
            } else {
                lock.modify(bytes + offset, length);
            }
        }

        void randomWrite()
        {
            const std::size_t slot = pickSlot();
            const Slot &target = m_slots[slot];
            const AccessFlags options =
                chance(2) ? AccessFlags(AccessOptions::write) : AccessFlags{AccessOptions::read, AccessOptions::write};
            // a write alone of whole pages reads nothing: the record is then written whole
            const bool keeps = options[AccessOptions::read] || target.kind == RangeKind::boundary ||
                               (target.kind == RangeKind::page && ((target.address | target.size) & (m_page - 1)));
            if (!keeps) {
                write(slot, options, 0, target.size);
                return;
            }
            {
                MemLock lock = m_prefix->mapRange(target.address, target.size, options);
                ASSERT_EQ(bytesOf(lock, target.size), expected(slot)) << "mapped for writing, slot " << slot;
            }
            const std::uint64_t offset = uniform(0, target.size - 1);
            write(slot, options, offset, uniform(1, target.size - offset));
        }

        void checkSlot(std::size_t slot)
        {
            const Slot &target = m_slots[slot];
            MemLock lock = m_prefix->mapRange(target.address, target.size, withNoCache(AccessOptions::read));
            ASSERT_EQ(bytesOf(lock, target.size), expected(slot)) << "slot " << slot;
        }

        void checkFastPaths()
        {
            if (m_prefix) {
                hvk::testing::checkFastPath(*m_prefix, m_prefix->getStateNum(false), BLOCKS * BLOCK_PAGES);
            }
            if (m_reader) {
                hvk::testing::checkFastPath(*m_reader, m_reader->getStateNum(false), BLOCKS * BLOCK_PAGES);
            }
        }

        void checkStateNumbers()
        {
            ASSERT_EQ(m_prefix->getStateNum(false), m_last_committed + 1);
            ASSERT_EQ(m_prefix->getStateNum(true), m_last_committed);
        }

        void commit()
        {
            const std::uint32_t before = m_prefix->getStateNum(false);
            const bool changed = m_committed.empty() || m_open != m_committed.at(m_last_committed);
            const std::uint32_t after = m_prefix->commit();
            if (after == before + 1) {
                m_committed[before] = m_open;
                m_last_committed = before;
            } else {
                ASSERT_EQ(after, before);
                ASSERT_FALSE(changed) << "changes of state " << before << " were not committed";
            }
            checkStateNumbers();
        }

        void beginAtomic()
        {
            if (m_sections.size() == MAX_DEPTH) {
                return;
            }
            m_prefix->beginAtomic();
            m_sections.push_back(m_open);
            checkStateNumbers();
        }

        void endAtomic()
        {
            if (m_sections.empty()) {
                return;
            }
            m_prefix->endAtomic();
            m_sections.pop_back();
            checkStateNumbers();
        }

        void cancelAtomic()
        {
            if (m_sections.empty()) {
                return;
            }
            m_prefix->cancelAtomic();
            m_open = std::move(m_sections.back());
            m_sections.pop_back();
            checkStateNumbers();
        }

        void takeSnapshot()
        {
            if (m_snapshots.size() == MAX_SNAPSHOTS) {
                m_snapshots.erase(m_snapshots.begin() + uniform(0, MAX_SNAPSHOTS - 1));
            }
            // a state not committed yet is refused
            EXPECT_THROW(m_prefix->getSnapshot(m_last_committed + 1 + uniform(0, m_sections.size())), InputException);
            if (chance(2)) {
                m_snapshots.push_back({m_prefix->getSnapshot(), m_last_committed});
            } else {
                const auto state = static_cast<std::uint32_t>(uniform(1, m_last_committed));
                m_snapshots.push_back({m_prefix->getSnapshot(state), state});
            }
            ASSERT_EQ(m_snapshots.back().m_view->getStateNum(true), m_snapshots.back().m_state);
        }

        void checkSnapshot()
        {
            if (m_snapshots.empty()) {
                return;
            }
            const Snapshot &snapshot = m_snapshots[uniform(0, m_snapshots.size() - 1)];
            const std::size_t slot = pickSlot();
            const Slot &target = m_slots[slot];
            MemLock lock = snapshot.m_view->mapRange(target.address, target.size, AccessOptions::read);
            ASSERT_EQ(bytesOf(lock, target.size), slice(m_committed.at(snapshot.m_state), target.address, target.size))
                << "snapshot of state " << snapshot.m_state << ", slot " << slot;
        }

        // Keeps a mapping of a committed version, which no later write may change.
        void hold()
        {
            const std::size_t slot = pickSlot();
            const Slot &target = m_slots[slot];
            if (target.kind == RangeKind::boundary) {
                return;
            }
            MemLock lock = m_prefix->mapRange(target.address, target.size, AccessOptions::read);
            if (std::static_pointer_cast<DP_Lock>(lock.m_lock)->getStateNum() > m_last_committed) {
                return;
            }
            if (m_held.size() == MAX_HELD) {
                m_held.erase(m_held.begin());
            }
            m_held.push_back({std::move(lock), slot, expected(slot)});
        }

        void checkHeld()
        {
            for (const Held &held : m_held) {
                ASSERT_EQ(bytesOf(held.m_lock, m_slots[held.m_slot].size), held.m_bytes)
                    << "held mapping of slot " << held.m_slot;
            }
            if (!m_held.empty() && chance(2)) {
                m_held.erase(m_held.begin() + uniform(0, m_held.size() - 1));
            }
        }

        // A reader process: it sees a committed state and follows the writer's commits.
        void readerStep()
        {
            if (!m_reader) {
                m_reader = std::make_shared<PrefixImpl>("reader", m_dirty_bytes, m_recycler.get(),
                                                        m_backend->openReader());
                ASSERT_EQ(m_reader->getStateNum(false), m_last_committed);
            }
            if (chance(3)) {
                const bool behind = m_reader->getStateNum(false) < m_last_committed;
                ASSERT_EQ(m_reader->refresh(), behind);
                ASSERT_EQ(m_reader->getStateNum(false), m_last_committed);
            }
            const std::uint32_t state = m_reader->getStateNum(false);
            const std::size_t slot = pickSlot();
            const Slot &target = m_slots[slot];
            MemLock lock = m_reader->mapRange(target.address, target.size, AccessOptions::read);
            ASSERT_EQ(bytesOf(lock, target.size), slice(m_committed.at(state), target.address, target.size))
                << "reader at state " << state << ", slot " << slot;
        }

        // After a commit, or a crash that loses what was not committed.
        void reopen(bool after_commit)
        {
            if (after_commit) {
                commit();
            }
            m_held.clear();
            m_snapshots.clear();
            m_reader.reset();
            m_prefix.reset();
            m_recycler.reset();
            m_open = m_committed.at(m_last_committed);
            m_sections.clear();
            m_backend->reopen(AccessType::READ_WRITE);
            openPrefix();
        }

        void finish()
        {
            checkHeld();
            for (std::size_t slot = 0; slot < m_slots.size(); ++slot) {
                checkSlot(slot);
            }
            while (!m_sections.empty()) {
                chance(2) ? endAtomic() : cancelAtomic();
            }
            commit();
            m_held.clear();
            m_snapshots.clear();
            m_reader.reset();
            m_prefix.reset();
            m_recycler.reset();
            m_backend->reopen(AccessType::READ_ONLY);
            auto reader = std::make_shared<PrefixImpl>("check", m_dirty_bytes, nullptr, m_backend->storage());
            for (std::size_t slot = 0; slot < m_slots.size(); ++slot) {
                const Slot &target = m_slots[slot];
                ASSERT_EQ(bytesOf(reader->mapRange(target.address, target.size, AccessOptions::read), target.size),
                          expected(slot))
                    << "reopened, slot " << slot;
            }
        }
    };

    std::uint64_t envNumber(const char *name, std::uint64_t fallback)
    {
        const char *text = std::getenv(name);
        return text ? std::strtoull(text, nullptr, 10) : fallback;
    }

}

// The seeds to run: the fixed list, or those the environment asks for.
std::vector<std::uint64_t> modelSeeds()
{
    std::vector<std::uint64_t> seeds = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233};
    if (const std::uint64_t count = envNumber("HALVEK_MODEL_SEEDS", 0)) {
        seeds.clear();
        for (std::uint64_t seed = 1; seed <= count; ++seed) {
            seeds.push_back(seed);
        }
    }
    if (const std::uint64_t seed = envNumber("HALVEK_MODEL_SEED", 0)) {
        seeds = {seed};
    }
    return seeds;
}

void runModel(bool files, bool check_fast_path)
{
    const std::vector<std::uint64_t> seeds = modelSeeds();
    const auto steps = static_cast<int>(envNumber("HALVEK_MODEL_STEPS", 400));
    std::vector<std::uint64_t> failed;
    for (std::uint64_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        PrefixModel model(seed, files, check_fast_path);
        model.run(steps);
        if (model.failed()) {
            failed.push_back(seed);
        }
    }
    std::cout << "model seeds passed: " << seeds.size() - failed.size() << " of " << seeds.size() << "\n";
    for (std::uint64_t seed : failed) {
        std::cout << "failed seed: " << seed << "\n";
    }
}

TEST(PrefixModelTest, RandomOperationsMatchTheModel) { runModel(false, false); }

TEST(PrefixModelTest, RandomOperationsOverPrefixFilesMatchTheModel) { runModel(true, false); }

TEST(PrefixModelTest, FastPathServesTheLocksOfTheMaps) { runModel(false, true); }
