// A seeded random mix of the collector's and the sections' moves over two read-write prefixes:
// stand-in objects created, opened again, referenced and unreferenced through their headers,
// released, commits, nested atomic sections approved or cancelled, closes with instances alive
// and writers killed in a child process. Checked after every step against a plain model of
// the records (whether each exists, its counts, its live instance, the section that made it,
// whether its handle is written since the last commit): every existing record opens with the
// model's counts, every gone one names no live allocation of its own, the live counts, the
// drops and the roll-backs match, each commit lists exactly the unreferenced records of live
// instances (those it wrote, and those listed before whose instances stayed), and a read-write
// reopening collects those and leaves the list empty.
#include "workspace/CollectorTestSupport.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <core/vspace/mptr.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/object/o_object_base.hpp>
#include <object_model/value/TypedAddress.hpp>

namespace hvk
{

    namespace
    {
        using object_model::StorageClass;
        using test::TestImmutableMemo;
        using test::TestIndex;
        using test::TestMemo;

        constexpr std::array<const char *, 2> c_prefixes{"a", "b"};
        constexpr std::uint8_t c_realm = TestMemo::c_realm;
        constexpr std::size_t c_max_depth = 3;

        enum Kind : std::uint8_t
        {
            MUTABLE,
            IMMUTABLE,
            INDEX,
            KIND_COUNT
        };

        // A live instance of one of the stand-in types.
        class Instance
        {
        public:
            Instance(Kind kind, const swine_ptr<Fixture> &fixture)
            {
                const FixtureLock lock(fixture);
                emplace(kind, fixture);
            }
            Instance(Kind kind, const swine_ptr<Fixture> &fixture, Address address) { emplace(kind, fixture, address); }

            template <typename F> decltype(auto) visit(F &&f)
            {
                return std::visit([&](auto &object) -> decltype(auto) { return f(*object); }, m_object);
            }

        private:
            template <typename... Args> void emplace(Kind kind, Args &&...args)
            {
                switch (kind) {
                    case MUTABLE:
                        m_object = std::make_unique<TestMemo>(args...);
                        break;
                    case IMMUTABLE:
                        m_object = std::make_unique<TestImmutableMemo>(args...);
                        break;
                    default:
                        m_object = std::make_unique<TestIndex>(args...);
                        break;
                }
            }

            std::variant<std::unique_ptr<TestMemo>, std::unique_ptr<TestImmutableMemo>, std::unique_ptr<TestIndex>>
                m_object;
        };

        struct Record
        {
            std::uint8_t m_prefix = 0;
            Kind m_kind = MUTABLE;
            UniqueAddress m_unique;
            bool m_exists = true;
            std::uint32_t m_refs = 0;
            std::optional<Instance> m_instance;
            // the instance's handle is in the modified list, in the segment of that section
            bool m_touched = false;
            std::size_t m_touched_in = 0;
            // as the last commit left it; listed: the stored list names it (until the next commit)
            bool m_committed = false;
            std::uint32_t m_committed_refs = 0;
            bool m_listed = false;
            // the next commit lists it: found unreferenced by a commit, its instance still there
            bool m_pending = false;

            StorageClass storageClass() const
            {
                return m_kind == INDEX ? StorageClass::HVK_INDEX : StorageClass::OBJECT_REF;
            }
            std::uint64_t typed() const { return object_model::toTypedAddress({m_unique, storageClass()}).m_value; }
        };

        // What a killed writer hands to the next process: each record as its last commit left it.
        struct StoredRecord
        {
            std::uint64_t m_unique;
            std::uint32_t m_refs;
            std::uint8_t m_prefix;
            std::uint8_t m_kind;
            std::uint8_t m_committed;
            std::uint8_t m_listed;
        };

        class CollectorModel
        {
        public:
            CollectorModel(std::string root, std::uint64_t seed) : m_root(std::move(root)), m_random(seed)
            {
                m_drops_base = drops();
                m_reverts_base = TestIndex::s_reverts;
            }

            std::string statePath() const { return m_root + "/model.state"; }

            // Opens both prefixes read-write: the listed records are collected.
            void open()
            {
                m_workspace = test::makeCollectingWorkspace(m_root);
                for (std::size_t p = 0; p < c_prefixes.size(); ++p) {
                    m_fixtures[p] = m_workspace->open(c_prefixes[p], AccessType::READ_WRITE);
                }
                // the stored list keeps them until the next commit; one referenced since (listed
                // again by the cancel that brought it back) stays
                for (Record &record : m_records) {
                    if (record.m_listed && record.m_refs == 0) {
                        record.m_exists = false;
                        ++m_drops;
                    }
                    record.m_pending = false;
                }
                for (const swine_ptr<Fixture> &fixture : m_fixtures) {
                    EXPECT_TRUE(listed(*fixture).empty()) << "collected on the read-write opening";
                }
                check();
            }

            // A read-only opening sees the last commit's records and list and collects nothing.
            void checkReadOnly()
            {
                auto workspace = test::makeCollectingWorkspace(m_root);
                const UniqueSet taken = takenAddresses(true);
                for (std::size_t p = 0; p < c_prefixes.size(); ++p) {
                    const swine_ptr<Fixture> fixture = workspace->open(c_prefixes[p], AccessType::READ_ONLY);
                    for (const Record &record : m_records) {
                        if (record.m_prefix == p) {
                            checkRecord(*fixture, record, record.m_committed, record.m_committed_refs, taken);
                        }
                    }
                    EXPECT_EQ(listed(*fixture), expectedList(p)) << c_prefixes[p];
                }
                workspace->close(false);
                EXPECT_EQ(drops() - m_drops_base, m_drops);
            }

            void run(int steps)
            {
                for (int step = 0; step < steps && !::testing::Test::HasFatalFailure(); ++step) {
                    SCOPED_TRACE("step " + std::to_string(step));
                    randomStep();
                    check();
                }
            }

            // The open sections end, then the closing commit with instances alive; once the
            // fixtures are gone their release drops nothing.
            void close()
            {
                while (!m_sections.empty()) {
                    uniform(0, 1) == 0 ? approve() : cancel();
                }
                m_workspace->close(false);
                commitModel();
                m_fixtures = {};
                m_workspace.reset();
                for (Record &record : m_records) {
                    record.m_instance.reset();
                }
                EXPECT_EQ(drops() - m_drops_base, m_drops) << "nothing drops after the close";
            }

            // Hands the committed records to the parent and ends the process without closing.
            [[noreturn]] void kill() const
            {
                std::vector<StoredRecord> stored;
                for (const Record &record : m_records) {
                    stored.push_back({record.m_unique.getValue(), record.m_committed_refs, record.m_prefix,
                                      record.m_kind, record.m_committed, record.m_listed});
                }
                std::ofstream out(statePath(), std::ios::binary);
                out.write(reinterpret_cast<const char *>(stored.data()),
                          static_cast<std::streamsize>(stored.size() * sizeof(StoredRecord)));
                out.close();
                _exit(::testing::Test::HasFailure() || !out ? 1 : 0);
            }

            // Takes the records a killed writer handed over, as its last commit left them.
            void resume()
            {
                std::ifstream in(statePath(), std::ios::binary);
                std::vector<StoredRecord> stored(std::filesystem::file_size(statePath()) / sizeof(StoredRecord));
                in.read(reinterpret_cast<char *>(stored.data()),
                        static_cast<std::streamsize>(stored.size() * sizeof(StoredRecord)));
                ASSERT_TRUE(in);
                m_records.clear();
                for (const StoredRecord &item : stored) {
                    Record &record = m_records.emplace_back();
                    record.m_prefix = item.m_prefix;
                    record.m_kind = static_cast<Kind>(item.m_kind);
                    record.m_unique = UniqueAddress::fromValue(item.m_unique);
                    record.m_exists = item.m_committed != 0;
                    record.m_refs = item.m_refs;
                    record.m_committed = record.m_exists;
                    record.m_committed_refs = item.m_refs;
                    record.m_listed = item.m_listed != 0;
                }
            }

        private:
            void randomStep()
            {
                const int choice = uniform(0, 99);
                if (choice < 22) {
                    create();
                } else if (choice < 38) {
                    if (Record *record = pick([](const Record &r) { return r.m_instance.has_value(); })) {
                        reference(*record, true);
                    }
                } else if (choice < 50) {
                    if (Record *record = pick([](const Record &r) { return r.m_instance && r.m_refs > 0; })) {
                        reference(*record, false);
                    }
                } else if (choice < 65) {
                    if (Record *record = pick([](const Record &r) { return r.m_instance.has_value(); })) {
                        release(*record);
                    }
                } else if (choice < 72) {
                    if (Record *record = pick([](const Record &r) { return r.m_exists && !r.m_instance; })) {
                        reopen(*record);
                    }
                } else if (choice < 79) {
                    if (m_sections.empty()) {
                        commit();
                    }
                } else if (choice < 87) {
                    if (m_sections.size() < c_max_depth) {
                        begin();
                    }
                } else if (choice < 94) {
                    if (!m_sections.empty()) {
                        approve();
                    }
                } else if (!m_sections.empty()) {
                    cancel();
                }
            }

            void create()
            {
                Record &record = m_records.emplace_back();
                record.m_prefix = static_cast<std::uint8_t>(uniform(0, c_prefixes.size() - 1));
                record.m_kind = static_cast<Kind>(uniform(0, KIND_COUNT - 1));
                record.m_instance.emplace(record.m_kind, m_fixtures[record.m_prefix]);
                record.m_unique = record.m_instance->visit([](auto &object) { return object.getUniqueAddress(); });
                touch(record);
            }

            void reference(Record &record, bool add)
            {
                const FixtureLock lock(m_fixtures[record.m_prefix]);
                record.m_instance->visit([add](auto &object) { add ? object.incRef() : object.decRef(); });
                add ? ++record.m_refs : --record.m_refs;
                touch(record);
            }

            // An unreferenced record without another instance is dropped at once.
            void release(Record &record)
            {
                record.m_instance.reset();
                record.m_touched = false;
                record.m_pending = false;
                if (record.m_refs == 0) {
                    record.m_exists = false;
                    ++m_drops;
                }
            }

            void reopen(Record &record)
            {
                record.m_instance.emplace(record.m_kind, m_fixtures[record.m_prefix], record.m_unique.getAddress());
            }

            void commit()
            {
                m_workspace->commit();
                commitModel();
                for (std::size_t p = 0; p < c_prefixes.size(); ++p) {
                    EXPECT_EQ(listed(*m_fixtures[p]), expectedList(p)) << c_prefixes[p];
                }
            }

            // The list: the live instances written since the previous commit and unreferenced, and
            // those listed before whose instances stayed.
            void commitModel()
            {
                for (Record &record : m_records) {
                    if (record.m_instance && record.m_touched) {
                        record.m_pending = record.m_refs == 0;
                    }
                    record.m_listed = record.m_pending;
                    record.m_touched = false;
                    record.m_committed = record.m_exists;
                    record.m_committed_refs = record.m_refs;
                }
            }

            void begin()
            {
                m_workspace->beginAtomic(nullptr);
                std::vector<Saved> saved;
                for (const Record &record : m_records) {
                    saved.push_back({record.m_exists, record.m_refs, record.m_pending});
                }
                m_sections.push_back(std::move(saved));
            }

            // What the innermost section wrote joins the enclosing one; what it made belongs to
            // that one too, as the records after its saved ones.
            void approve()
            {
                m_workspace->endAtomic(nullptr);
                const std::size_t depth = m_sections.size();
                for (Record &record : m_records) {
                    if (record.m_touched && record.m_touched_in == depth) {
                        record.m_touched_in = depth - 1;
                    }
                }
                m_sections.pop_back();
            }

            // The records come back as the section found them; those after its saved ones it made:
            // they are gone with their instances, and every live index rolls back.
            void cancel()
            {
                m_workspace->cancelAtomic(nullptr);
                const std::size_t depth = m_sections.size();
                const auto &saved = m_sections.back();
                for (std::size_t i = 0; i < m_records.size(); ++i) {
                    Record &record = m_records[i];
                    // a listed record released in the section is back, listed
                    if (i < saved.size()) {
                        record.m_exists = saved[i].m_exists;
                        record.m_refs = saved[i].m_refs;
                        record.m_pending = saved[i].m_pending;
                    } else {
                        record.m_exists = false;
                        record.m_refs = 0;
                        record.m_pending = false;
                    }
                    if (record.m_touched && record.m_touched_in == depth) {
                        record.m_touched = false;
                    }
                    if (i >= saved.size() && record.m_instance) {
                        record.m_instance->visit([](auto &object) {
                            EXPECT_FALSE(object.isGCRegistered()) << "an instance made in the section";
                            EXPECT_EQ(object.getAddress(), Address());
                        });
                        record.m_instance.reset();
                    }
                }
                m_sections.pop_back();
                for (const Record &record : m_records) {
                    if (record.m_instance && record.m_kind == INDEX) {
                        ++m_reverts;
                    }
                }
            }

            void touch(Record &record)
            {
                record.m_touched = true;
                record.m_touched_in = m_sections.size();
            }

            void check()
            {
                const UniqueSet taken = takenAddresses(false);
                std::array<std::size_t, c_prefixes.size()> live{};
                for (Record &record : m_records) {
                    if (::testing::Test::HasFatalFailure()) {
                        return;
                    }
                    checkRecord(*m_fixtures[record.m_prefix], record, record.m_exists, record.m_refs, taken);
                    if (record.m_instance) {
                        ++live[record.m_prefix];
                        checkInstance(record);
                    }
                }
                for (std::size_t p = 0; p < c_prefixes.size(); ++p) {
                    ASSERT_EQ(m_fixtures[p]->tryGetGC0()->size(), live[p]) << c_prefixes[p];
                }
                ASSERT_EQ(drops() - m_drops_base, m_drops);
                ASSERT_EQ(TestIndex::s_reverts - m_reverts_base, m_reverts);
            }

            // A unique address a killed writer made and never committed may be issued again:
            // its record is gone, the address another record's.
            using UniqueSet = std::set<std::pair<std::uint8_t, std::uint64_t>>;

            UniqueSet takenAddresses(bool committed) const
            {
                UniqueSet result;
                for (const Record &record : m_records) {
                    if (committed ? record.m_committed : record.m_exists) {
                        result.emplace(record.m_prefix, record.m_unique.getValue());
                    }
                }
                return result;
            }

            static void checkRecord(Fixture &fixture, const Record &record, bool exists, std::uint32_t refs,
                                    const UniqueSet &taken)
            {
                if (!exists && taken.count({record.m_prefix, record.m_unique.getValue()}) != 0) {
                    return;
                }
                const Address address = record.m_unique.getAddress();
                SCOPED_TRACE("record " + std::to_string(address.m_value) + " in " + c_prefixes[record.m_prefix]);
                std::optional<v_object<object_model::o_object_base, 0, c_realm>> stored;
                try {
                    if (fixture.isAddressValid(address, c_realm)) {
                        stored.emplace(tag_verified(), mptr(fixture, address));
                    }
                } catch (const BadAddressException &) {
                    // no allocation of the realm there, or one too small for a record
                }
                const bool own = stored && (*stored)->getInstanceId() == record.m_unique.getInstanceId();
                ASSERT_EQ(own, exists);
                if (exists) {
                    ASSERT_EQ((*stored)->getHeader().getObjectRefs(), refs);
                    ASSERT_EQ((*stored)->getHeader().getTagRefs(), 0u);
                    ASSERT_EQ((*stored)->isImmutable(), record.m_kind == IMMUTABLE);
                }
            }

            static void checkInstance(Record &record)
            {
                ASSERT_TRUE(record.m_exists) << "a live instance over a gone record";
                record.m_instance->visit([&](auto &object) {
                    EXPECT_TRUE(object.isGCRegistered());
                    EXPECT_EQ(object.getUniqueAddress(), record.m_unique);
                    EXPECT_EQ(object.hasRefs(), record.m_refs > 0);
                });
            }

            std::vector<std::uint64_t> expectedList(std::size_t prefix) const
            {
                std::vector<std::uint64_t> result;
                for (const Record &record : m_records) {
                    if (record.m_prefix == prefix && record.m_listed) {
                        result.push_back(record.typed());
                    }
                }
                std::sort(result.begin(), result.end());
                return result;
            }

            static std::vector<std::uint64_t> listed(Fixture &fixture)
            {
                const GC0 &gc0 = *fixture.tryGetGC0();
                std::vector<std::uint64_t> result;
                for (auto it = gc0.begin(), end = gc0.end(); it != end; ++it) {
                    result.push_back((*it).m_value);
                }
                std::sort(result.begin(), result.end());
                return result;
            }

            static int drops()
            {
                return TestMemo::s_drops.m_calls + TestImmutableMemo::s_drops.m_calls + TestIndex::s_drops.m_calls;
            }

            template <typename Pred> Record *pick(Pred pred)
            {
                std::vector<Record *> candidates;
                for (Record &record : m_records) {
                    if (pred(record)) {
                        candidates.push_back(&record);
                    }
                }
                return candidates.empty() ? nullptr : candidates[uniform(0, candidates.size() - 1)];
            }

            std::size_t uniform(std::size_t low, std::size_t high)
            {
                return std::uniform_int_distribution<std::size_t>(low, high)(m_random);
            }

            std::string m_root;
            std::mt19937_64 m_random;
            std::unique_ptr<Workspace> m_workspace;
            std::array<swine_ptr<Fixture>, c_prefixes.size()> m_fixtures;
            std::vector<Record> m_records;
            // each open section's copy of the records it found
            struct Saved
            {
                bool m_exists;
                std::uint32_t m_refs;
                bool m_pending;
            };
            std::vector<std::vector<Saved>> m_sections;
            int m_drops = 0;
            int m_drops_base = 0;
            int m_reverts = 0;
            int m_reverts_base = 0;
        };
    }

    class CollectorModelTest : public test::WorkspaceTest
    {
    protected:
        void SetUp() override
        {
            WorkspaceTest::SetUp();
            test::registerTestCollectables();
        }
    };

    // Each round a child writer runs from the file and is killed, then this process checks the
    // file read-only and read-write, runs on and closes with its instances alive.
    TEST_F(CollectorModelTest, RandomStepsMatchTheModelAcrossKillsAndReopens)
    {
        constexpr int c_rounds = 3;
        constexpr int c_steps = 120;
        for (const std::uint64_t seed : {1, 2, 3}) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            CollectorModel model(m_root, seed);
            for (int round = 0; round < c_rounds && !HasFatalFailure(); ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                const int status = runForked([&]() -> int {
                    model.open();
                    model.run(c_steps);
                    model.kill();
                });
                ASSERT_EQ(status, 0) << "the killed writer's checks";
                model.resume();
                model.checkReadOnly();
                model.open();
                model.run(c_steps);
                model.close();
                model.checkReadOnly();
            }
            if (HasFatalFailure()) {
                return;
            }
            std::filesystem::remove_all(m_root);
            std::filesystem::create_directories(m_root);
        }
    }

}
