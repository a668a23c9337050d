// Crash tests of the prefix file. A seeded workload of commits (whole pages and diffs, a page
// written twice in one state, new steps of the extension space) is run in a child process that
// dies at a fail point of a commit, at a write cut at a 512-byte sector, or while a reopening
// cuts a crashed commit back; and in this process with every write logged, from which an image
// is made for every cut of the writes after the last sync, and, as a power failure may leave
// them, for every subset of those writes (seeded random ones where there are many), each left
// out, cut at a sector or whole. Every image must open, read-only and read-write, at the state
// before the commit in progress, or at its state once it passed its commit point (for a subset:
// at either), with every page as the model has it, and take a further commit.
// HALVEK_CRASH_SEED=K runs seed K only.
#include "core/storage/StorageFixture.hpp"

#include <core/storage/copy_prefix.hpp>

#include <cstdlib>
#include <map>
#include <random>

#include <sys/wait.h>
#include <unistd.h>

namespace hvk::testing::crash_harness_test
{

    namespace
    {
        constexpr std::uint64_t P = 1024;
        constexpr std::uint32_t DRAM_PAGE = 4064;
        constexpr std::uint64_t META_STEP = 256;
        constexpr std::uint32_t COMMITS = 16;
        constexpr std::uint64_t PAGES = 48;
        constexpr int FAILED_AT_POINT = 42;
        constexpr int CUT_WRITE = 43;
        // a window of unsynced writes with at most this many images has them all, else random ones
        constexpr std::uint64_t ALL_IMAGES = 64;
        constexpr std::uint64_t RANDOM_IMAGES = 8;

        using PageMap = std::map<std::uint64_t, Bytes>;

        Bytes pageBytes(std::mt19937_64 &random)
        {
            Bytes bytes(P);
            for (auto &b : bytes) {
                b = static_cast<std::uint8_t>(random());
            }
            return bytes;
        }

        // One write of a commit: the bytes, and whether the old bytes are offered for a diff.
        struct Op
        {
            std::uint64_t page_num;
            Bytes bytes;
            bool as_diff;
        };

        // The seeded commits and the pages of every state they make.
        struct Workload
        {
            std::vector<std::vector<Op>> commits;
            std::vector<PageMap> states;

            explicit Workload(std::uint64_t seed)
            {
                std::mt19937_64 random(seed);
                states.emplace_back();
                for (std::uint32_t state = 1; state <= COMMITS; ++state) {
                    PageMap pages = states.back();
                    std::vector<Op> ops;
                    // commits of whole pages only, of diffs only, and of both, so that each
                    // changes another set of index pages; now and then many pages, and pages of
                    // a second index base
                    const std::uint32_t kind = state % 3;
                    const std::uint64_t count = 2 + random() % (state % 5 == 0 ? 14 : 5);
                    for (std::uint64_t i = 0; i < count; ++i) {
                        const std::uint64_t page_num =
                            random() % 4 == 0 ? (std::uint64_t(1) << 24) + random() % 8 : random() % PAGES;
                        const auto old = pages.find(page_num);
                        Bytes bytes;
                        bool as_diff = false;
                        if (old != pages.end() && kind != 1 && (kind == 0 || random() % 2 == 0)) {
                            bytes = old->second;
                            for (int k = 0; k < 4; ++k) {
                                bytes[random() % P] ^= static_cast<std::uint8_t>(1 + random() % 255);
                            }
                            as_diff = true;
                        } else {
                            bytes = pageBytes(random);
                        }
                        pages[page_num] = bytes;
                        ops.push_back({page_num, std::move(bytes), as_diff});
                    }
                    commits.push_back(std::move(ops));
                    states.push_back(std::move(pages));
                }
            }

            // Runs commit `state` (1-based) on the storage.
            void commit(BDevStorage &storage, std::uint32_t state) const
            {
                PageMap pages = states[state - 1];
                for (const Op &op : commits[state - 1]) {
                    std::vector<std::uint16_t> diffs;
                    const auto old = pages.find(op.page_num);
                    const bool diffed = op.as_diff && old != pages.end() &&
                                        getDiffs(old->second.data(), op.bytes.data(), P, diffs) && !diffs.empty() &&
                                        storage.tryWriteDiffs(op.page_num * P, state, P, op.bytes.data(), diffs, 32);
                    if (!diffed) {
                        storage.write(op.page_num * P, state, P, op.bytes.data());
                    }
                    pages[op.page_num] = op.bytes;
                }
                storage.flush();
            }
        };

        // Where the writes of a run fall: the write count at each fail point of each commit and
        // at each sync.
        struct Marks
        {
            std::map<std::pair<std::uint32_t, std::string>, std::uint64_t> points;
            std::vector<std::uint64_t> syncs;

            std::uint64_t at(std::uint32_t state, const std::string &point) const
            {
                return points.at({state, point});
            }
            // The commit whose window (from the previous commit's end) holds write w.
            std::uint32_t commitOf(std::uint64_t w) const
            {
                for (std::uint32_t state = 1; state <= COMMITS; ++state) {
                    if (w < at(state, "flush.done")) {
                        return state;
                    }
                }
                return COMMITS + 1;
            }
            // Whether the state is committed once write w is done (the commit point is the last
            // write before "flush.committed").
            bool committedAfter(std::uint32_t state, std::uint64_t w) const { return w + 1 >= at(state, "flush.committed"); }
        };

        // Records every write and sync, and the fail points passed.
        struct Recorder : CFile::Observer
        {
            struct Write
            {
                std::uint64_t offset;
                Bytes bytes;
            };
            std::vector<Write> writes;
            Marks marks;
            std::uint32_t state = 0;

            std::uint64_t onWrite(const CFile &, std::uint64_t offset, std::uint64_t size, const void *data) override
            {
                const auto *bytes = static_cast<const std::uint8_t *>(data);
                writes.push_back({offset, Bytes(bytes, bytes + size)});
                return size;
            }
            void onSync(const CFile &) override { marks.syncs.push_back(writes.size()); }
            void crash() override { std::abort(); }
        };

        Recorder *g_recorder = nullptr;

        // Child processes: the commit running, and where to die.
        std::uint32_t g_state = 0;
        std::uint32_t g_fail_state = 0;
        const char *g_fail_point = nullptr;

        struct Cutter : CFile::Observer
        {
            std::uint64_t count = 0;
            std::uint64_t target = 0;
            std::uint64_t sector_cut = 0;

            std::uint64_t onWrite(const CFile &, std::uint64_t offset, std::uint64_t size, const void *) override
            {
                if (count++ != target) {
                    return size;
                }
                return sector_cut - offset;
            }
            void onSync(const CFile &) override {}
            void crash() override { _exit(CUT_WRITE); }
        };

        // The sector boundaries strictly inside a write: where it can be cut.
        std::vector<std::uint64_t> cutsOf(std::uint64_t offset, std::uint64_t size)
        {
            std::vector<std::uint64_t> cuts;
            for (std::uint64_t b = (offset / 512 + 1) * 512; b < offset + size; b += 512) {
                cuts.push_back(b);
            }
            return cuts;
        }
    }

    class CrashHarnessTest : public StorageFixture, public ::testing::WithParamInterface<bool>
    {
    protected:
        void SetUp() override
        {
            StorageFixture::SetUp();
            if (const char *seed = std::getenv("HALVEK_CRASH_SEED")) {
                m_seeds = {std::strtoull(seed, nullptr, 10)};
            }
        }

        void TearDown() override
        {
            CFile::setObserver(nullptr);
            StorageFixture::TearDown();
        }

        std::optional<std::uint64_t> step() const
        {
            return GetParam() ? std::optional<std::uint64_t>(2 * 4096) : std::nullopt;
        }

        std::string fresh(const std::string &name)
        {
            std::filesystem::remove(path(name));
            BDevStorage::create(path(name), P, DRAM_PAGE, step(), NO_LOCK);
            return path(name);
        }

        std::unique_ptr<BDevStorage> openAt(const std::string &file, AccessType access) const
        {
            return std::make_unique<BDevStorage>(file, access, NO_LOCK, META_STEP);
        }

        // Runs the workload in this process with every write recorded.
        Recorder record(const Workload &workload, const std::string &file)
        {
            Recorder recorder;
            g_recorder = &recorder;
            CFile::setObserver(&recorder);
            g_fail_point_handler = [](const char *point, std::uint64_t) {
                g_recorder->marks.points[{g_recorder->state, point}] = g_recorder->writes.size();
            };
            {
                auto storage = openAt(file, AccessType::READ_WRITE);
                for (std::uint32_t state = 1; state <= COMMITS; ++state) {
                    recorder.state = state;
                    workload.commit(*storage, state);
                }
            }
            CFile::setObserver(nullptr);
            g_fail_point_handler = nullptr;
            return recorder;
        }

        // Runs the workload in a child process set up by prepare; its exit status.
        template <typename PrepareF> int runChild(const Workload &workload, const std::string &file, PrepareF &&prepare)
        {
            const pid_t pid = fork();
            if (pid == 0) {
                prepare();
                try {
                    auto storage = openAt(file, AccessType::READ_WRITE);
                    for (g_state = 1; g_state <= COMMITS; ++g_state) {
                        workload.commit(*storage, g_state);
                    }
                } catch (...) {
                    _exit(1);
                }
                _exit(0);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }

        // The image must stand at the state (or at newest, when given) with every page of the
        // model, read-only and read-write alike, and take a further commit.
        void checkImage(const Workload &workload, const std::string &file, std::uint32_t state,
                        std::optional<std::uint32_t> newest = {})
        {
            auto checkPages = [&](const BDevStorage &storage, std::uint32_t at) {
                ASSERT_EQ(storage.getMaxStateNum(), at);
                for (const auto &[page_num, bytes] : workload.states.at(at)) {
                    Bytes read(P);
                    storage.read(page_num * P, at, P, read.data(), AccessOptions::read);
                    ASSERT_EQ(read, bytes) << "page " << page_num;
                }
                // and an older state
                if (at > 1) {
                    for (const auto &[page_num, bytes] : workload.states.at(at / 2)) {
                        Bytes read(P);
                        storage.read(page_num * P, at / 2, P, read.data(), {});
                        ASSERT_EQ(read, bytes) << "page " << page_num << " at state " << at / 2;
                    }
                }
            };
            // an exception fails the image under its trace
            try {
                std::uint32_t at = state;
                {
                    SCOPED_TRACE("read-only");
                    const auto reader = openAt(file, AccessType::READ_ONLY);
                    if (newest && reader->getMaxStateNum() == *newest) {
                        at = *newest;
                    }
                    checkPages(*reader, at);
                }
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
                SCOPED_TRACE("read-write");
                auto writer = openAt(file, AccessType::READ_WRITE);
                checkPages(*writer, at);
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
                const Bytes extra = pageOf(at + 1000, P);
                writer->write(3 * P, at + 1, P, extra.data());
                ASSERT_TRUE(writer->flush());
                writer.reset();
                auto reader = openAt(file, AccessType::READ_ONLY);
                ASSERT_EQ(reader->getMaxStateNum(), at + 1);
                Bytes read(P);
                reader->read(3 * P, at + 1, P, read.data(), AccessOptions::read);
                ASSERT_EQ(read, extra);
            } catch (const std::exception &e) {
                FAIL() << e.what();
            }
        }

        std::vector<std::uint64_t> m_seeds = {7, 11};
    };

    TEST_P(CrashHarnessTest, AProcessKilledAtEachCommitStepReopensAtAWholeState)
    {
        std::vector<const char *> points = {"flush.begin",  "flush.pages",      "flush.dram",
                                            "flush.data",   "flush.synced",     "flush.dp_trailer",
                                            "flush.committed", "flush.done"};
        if (GetParam()) {
            points.push_back("flush.ext_trailer");
        }
        for (const std::uint64_t seed : m_seeds) {
            const Workload workload(seed);
            std::mt19937_64 random(seed);
            for (const char *point : points) {
              for (int round = 0; round < 3; ++round) {
                const auto state = static_cast<std::uint32_t>(1 + random() % COMMITS);
                SCOPED_TRACE(std::string("seed ") + std::to_string(seed) + " " + point + " of " + std::to_string(state));
                const std::string file = fresh("crash.hvk");
                const int status = runChild(workload, file, [&] {
                    g_fail_state = state;
                    g_fail_point = point;
                    g_fail_point_handler = [](const char *name, std::uint64_t) {
                        if (g_state == g_fail_state && std::strcmp(name, g_fail_point) == 0) {
                            _exit(FAILED_AT_POINT);
                        }
                    };
                });
                ASSERT_EQ(status, FAILED_AT_POINT);
                const bool committed = std::strcmp(point, "flush.committed") == 0 || std::strcmp(point, "flush.done") == 0;
                checkImage(workload, file, committed ? state : state - 1);
                if (HasFatalFailure()) {
                    return;
                }
              }
            }
        }
    }

    TEST_P(CrashHarnessTest, AProcessKilledInsideAWriteReopensAtAWholeState)
    {
        for (const std::uint64_t seed : m_seeds) {
            const Workload workload(seed);
            const Recorder recorder = record(workload, fresh("dry.hvk"));
            std::mt19937_64 random(seed * 31);
            // writes that span a sector boundary, from anywhere in the run
            std::vector<std::uint64_t> cuttable;
            for (std::uint64_t w = 0; w < recorder.writes.size(); ++w) {
                if (!cutsOf(recorder.writes[w].offset, recorder.writes[w].bytes.size()).empty()) {
                    cuttable.push_back(w);
                }
            }
            ASSERT_FALSE(cuttable.empty());
            for (int i = 0; i < 24; ++i) {
                const std::uint64_t w = cuttable[random() % cuttable.size()];
                const auto cuts = cutsOf(recorder.writes[w].offset, recorder.writes[w].bytes.size());
                const std::uint64_t cut = cuts[random() % cuts.size()];
                const std::uint32_t state = recorder.marks.commitOf(w);
                SCOPED_TRACE("seed " + std::to_string(seed) + " write " + std::to_string(w) + " of state " +
                             std::to_string(state) + " cut at " + std::to_string(cut));
                const std::string file = fresh("crash.hvk");
                Cutter cutter;
                cutter.target = w;
                cutter.sector_cut = cut;
                const int status = runChild(workload, file, [&] { CFile::setObserver(&cutter); });
                ASSERT_EQ(status, CUT_WRITE);
                checkImage(workload, file, recorder.marks.committedAfter(state, w - 1) && w > 0 ? state : state - 1);
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }

    TEST_P(CrashHarnessTest, EveryCutOfTheWritesAfterTheLastSyncReopensAtAWholeState)
    {
        for (const std::uint64_t seed : m_seeds) {
            const Workload workload(seed);
            const std::string dry = fresh("dry.hvk");
            const Bytes base = readFile(dry);
            const Recorder recorder = record(workload, dry);
            // every commit's window: every write after the last sync, not yet written or cut inside
            std::mt19937_64 random(seed * 17);
            Bytes image = base;
            std::uint64_t applied = 0;
            auto apply = [&](std::uint64_t count) {
                for (; applied < count; ++applied) {
                    const auto &write = recorder.writes[applied];
                    if (image.size() < write.offset + write.bytes.size()) {
                        image.resize(write.offset + write.bytes.size(), 0);
                    }
                    std::copy(write.bytes.begin(), write.bytes.end(), image.begin() + write.offset);
                }
            };
            for (std::uint32_t state = 1; state <= COMMITS; ++state) {
                const std::uint64_t begin = state == 1 ? 0 : recorder.marks.at(state - 1, "flush.done");
                const std::uint64_t end = recorder.marks.at(state, "flush.done");
                for (std::uint64_t w = begin; w < end; ++w) {
                    apply(w);
                    // the writes before w whole, then w not at all or cut inside
                    std::vector<std::uint64_t> cuts = {recorder.writes[w].offset};
                    const auto inside = cutsOf(recorder.writes[w].offset, recorder.writes[w].bytes.size());
                    if (!inside.empty() && random() % 2 == 0) {
                        cuts.push_back(inside[random() % inside.size()]);
                    }
                    for (const std::uint64_t cut : cuts) {
                        SCOPED_TRACE("seed " + std::to_string(seed) + " state " + std::to_string(state) + " write " +
                                     std::to_string(w) + " cut at " + std::to_string(cut));
                        Bytes cut_image = image;
                        const auto &write = recorder.writes[w];
                        const std::uint64_t kept = cut - write.offset;
                        if (cut_image.size() < write.offset + kept) {
                            cut_image.resize(write.offset + kept, 0);
                        }
                        std::copy(write.bytes.begin(), write.bytes.begin() + kept, cut_image.begin() + write.offset);
                        const std::string file = path("cut.hvk");
                        writeFile(file, cut_image);
                        checkImage(workload, file, w > 0 && recorder.marks.committedAfter(state, w - 1) ? state : state - 1);
                        if (HasFatalFailure()) {
                            return;
                        }
                    }
                }
            }
        }
    }

    TEST_P(CrashHarnessTest, EverySubsetOfTheWritesAfterTheLastSyncReopensAtAWholeState)
    {
        for (const std::uint64_t seed : m_seeds) {
            const Workload workload(seed);
            const std::string dry = fresh("dry.hvk");
            Bytes image = readFile(dry);
            const Recorder recorder = record(workload, dry);
            const auto &writes = recorder.writes;
            auto apply = [&](Bytes &to, std::uint64_t w, std::uint64_t kept) {
                const auto &write = writes[w];
                if (kept == 0) {
                    return;
                }
                if (to.size() < write.offset + kept) {
                    to.resize(write.offset + kept, 0);
                }
                std::copy(write.bytes.begin(), write.bytes.begin() + kept, to.begin() + write.offset);
            };
            std::mt19937_64 random(seed * 13);
            std::vector<std::uint64_t> ends = recorder.marks.syncs;
            ends.push_back(writes.size());
            std::uint64_t begin = 0;
            for (const std::uint64_t end : ends) {
                if (end <= begin) {
                    continue;
                }
                const std::uint32_t state = recorder.marks.commitOf(begin);
                // per write of the window, the bytes that may reach the disk: none, up to a sector, all
                std::vector<std::vector<std::uint64_t>> options;
                std::uint64_t count = 1;
                for (std::uint64_t w = begin; w < end; ++w) {
                    std::vector<std::uint64_t> kept = {0};
                    for (const std::uint64_t cut : cutsOf(writes[w].offset, writes[w].bytes.size())) {
                        kept.push_back(cut - writes[w].offset);
                    }
                    kept.push_back(writes[w].bytes.size());
                    count = std::min(count * kept.size(), ALL_IMAGES + 1);
                    options.push_back(std::move(kept));
                }
                const bool all = count <= ALL_IMAGES;
                for (std::uint64_t i = 0; i < (all ? count : RANDOM_IMAGES); ++i) {
                    // image i in mixed radix, or one left out, cut or whole at random
                    std::vector<std::uint64_t> kept;
                    std::uint64_t digits = i;
                    for (const auto &choices : options) {
                        if (all) {
                            kept.push_back(choices[digits % choices.size()]);
                            digits /= choices.size();
                        } else {
                            const std::uint64_t pick = random() % 3;
                            kept.push_back(pick == 0   ? 0
                                           : pick == 1 ? choices.back()
                                                       : choices[random() % choices.size()]);
                        }
                    }
                    // the bytes kept of each write, at its offset
                    std::string trace = "seed " + std::to_string(seed) + " state " + std::to_string(state) +
                                        " writes " + std::to_string(begin) + ".. kept";
                    Bytes subset = image;
                    for (std::uint64_t w = begin; w < end; ++w) {
                        apply(subset, w, kept[w - begin]);
                        trace += " " + std::to_string(kept[w - begin]) + "@" + std::to_string(writes[w].offset);
                    }
                    SCOPED_TRACE(trace);
                    const std::string file = path("subset.hvk");
                    writeFile(file, subset);
                    checkImage(workload, file, state - 1, state);
                    if (HasFatalFailure()) {
                        return;
                    }
                }
                for (std::uint64_t w = begin; w < end; ++w) {
                    apply(image, w, writes[w].bytes.size());
                }
                begin = end;
            }
        }
    }

    TEST_P(CrashHarnessTest, ACrashImageWithoutTheDataPageLogsLastRecordCopiesAtTheStateBefore)
    {
        const Workload workload(m_seeds.front());
        const std::string dry = fresh("dry.hvk");
        Bytes image = readFile(dry);
        const Recorder recorder = record(workload, dry);
        // commit `state` reached the disk but for its data-page log's trailer
        const std::uint32_t state = COMMITS / 2;
        const Marks &marks = recorder.marks;
        ASSERT_LT(marks.at(state, "flush.synced"), marks.at(state, "flush.dp_trailer"));
        for (std::uint64_t w = 0; w < marks.at(state, "flush.committed"); ++w) {
            if (w >= marks.at(state, "flush.synced") && w < marks.at(state, "flush.dp_trailer")) {
                continue;
            }
            const auto &write = recorder.writes[w];
            image.resize(std::max<std::uint64_t>(image.size(), write.offset + write.bytes.size()), 0);
            std::copy(write.bytes.begin(), write.bytes.end(), image.begin() + write.offset);
        }
        const std::string file = path("image.hvk");
        writeFile(file, image);
        ASSERT_EQ(openAt(file, AccessType::READ_ONLY)->getMaxStateNum(), state - 1);
        // copied as the module copies a prefix
        {
            auto source = std::make_unique<BDevStorage>(file, AccessType::READ_ONLY, NO_LOCK, META_STEP,
                                                        StorageOptions::NO_LOAD);
            BDevStorage::create(path("copy.hvk"), P, source->getDRAMPageSize(), 4 * 4096, NO_LOCK);
            auto destination = openAt(path("copy.hvk"), AccessType::READ_WRITE);
            source->copyTo(*destination);
            destination->close();
        }
        {
            const auto source = openAt(file, AccessType::READ_ONLY);
            const auto copied = openAt(path("copy.hvk"), AccessType::READ_ONLY);
            REL_Index &index = *copied->getExtSpace().getREL_Index();
            std::uint64_t compared = 0;
            for (std::uint64_t page_num = index.cbegin()->m_rel_page_num; page_num < index.getMaxRelPageNum();
                 ++page_num, ++compared) {
                ASSERT_TRUE(comparePages(source->getPageIO(), source->getExtSpace(), copied->getPageIO(),
                                         copied->getExtSpace(), page_num))
                    << page_num;
            }
            EXPECT_GT(compared, 0u);
        }
        checkImage(workload, path("copy.hvk"), state - 1);
    }

    TEST_P(CrashHarnessTest, CrashesWhileCreatingOrCuttingBackLeaveAnOpenablePrefix)
    {
        const Workload workload(m_seeds.front());
        // a commit dies after its data-page record, then the writer dies cutting it back
        const std::string file = fresh("crash.hvk");
        ASSERT_EQ(runChild(workload, file, [] {
                      g_fail_state = 5;
                      g_fail_point_handler = [](const char *name, std::uint64_t) {
                          if (g_state == g_fail_state && std::strcmp(name, "flush.dp_trailer") == 0) {
                              _exit(FAILED_AT_POINT);
                          }
                      };
                  }),
                  FAILED_AT_POINT);
        const pid_t pid = fork();
        if (pid == 0) {
            g_fail_point_handler = [](const char *name, std::uint64_t) {
                if (std::strcmp(name, "open.cut") == 0) {
                    _exit(FAILED_AT_POINT);
                }
            };
            try {
                openAt(file, AccessType::READ_WRITE);
            } catch (...) {
            }
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_EQ(WEXITSTATUS(status), FAILED_AT_POINT);
        checkImage(workload, file, 4);
        // a creation that dies half way is finished by the first writer
        for (const char *point : {"create.header", "create.dram"}) {
            SCOPED_TRACE(point);
            std::filesystem::remove(path("new.hvk"));
            const pid_t creator = fork();
            if (creator == 0) {
                g_fail_point = point;
                g_fail_point_handler = [](const char *name, std::uint64_t) {
                    if (std::strcmp(name, g_fail_point) == 0) {
                        _exit(FAILED_AT_POINT);
                    }
                };
                BDevStorage::create(path("new.hvk"), P, DRAM_PAGE, step(), NO_LOCK);
                _exit(0);
            }
            waitpid(creator, &status, 0);
            ASSERT_EQ(WEXITSTATUS(status), FAILED_AT_POINT);
            EXPECT_EQ(openAt(path("new.hvk"), AccessType::READ_ONLY)->getMaxStateNum(), 0u);
            checkImage(workload, path("new.hvk"), 0);
        }
    }

    INSTANTIATE_TEST_SUITE_P(Layouts, CrashHarnessTest, ::testing::Bool(),
                             [](const auto &info) { return info.param ? "ExtSpace" : "Plain"; });

}
