// A seeded random mix of the workspace's moves of a prefix's state: texts added and released
// in a writer's prefix, commits, nested atomic sections ended or cancelled, a reader
// workspace's refresh, closes and reopens, and drops with the prefix made again under its
// name; checked after every step against a plain model (the open texts with a stack saved by
// the sections, the committed texts, what the reader last took in), and after every step the
// fast page tables of both prefixes must serve exactly the locks their page maps give.
#include "workspace/WorkspaceTestSupport.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <core/memory/PrefixImpl.hpp>
#include <support/FastPathCheck.hpp>

namespace hvk
{

    namespace
    {
        using Texts = std::map<std::string, std::uint32_t>;

        // Drives two workspaces over one root and mirrors each step in plain maps. A step changes
        // the real state and the maps together, and check then compares them, so a new kind of
        // step must update both sides.
        class WorkspaceModel
        {
        public:
            WorkspaceModel(const std::string &root, std::uint64_t seed)
                : m_random(seed), m_writer(std::make_unique<Workspace>(root)),
                  m_reader(std::make_unique<Workspace>(root))
            {
                // the steps alone move the states
                m_writer->stopThreads();
                m_reader->stopThreads();
                for (int i = 0; i < 40; ++i) {
                    // a few span pages
                    const std::size_t length = i % 8 == 0 ? 5000 + 100 * i : 1 + i * 7;
                    // Text 1 is eight times b and then 1; text 8 is 5800 times i and then 8.
                    // Lengths run from a few characters to over 8000.
                    m_texts.push_back(std::string(length, static_cast<char>('a' + i % 26)) + std::to_string(i));
                }
                // The writer goes first: its read-write open makes the prefix that the reader then
                // opens read-only.
                openWriter();
                openReader();
            }

            void run(int steps)
            {
                // A failed ASSERT leaves only the function it stands in, so the loop has to ask
                // for itself whether to go on.
                for (int step = 0; step < steps && !::testing::Test::HasFatalFailure(); ++step) {
                    SCOPED_TRACE("step " + std::to_string(step));
                    randomStep();
                    check();
                }
            }

        private:
            void randomStep()
            {
                // A number whose condition fails falls through to later branches, so the shares
                // depend on the open sections. 50 commits when none is open, begins another when
                // one or two are, and ends the innermost when three are. 65 with none open becomes
                // a refresh, and 92 with one open does nothing.
                const int choice = uniform(0, 99);
                if (choice < 45) {
                    const std::string &text = m_texts[uniform(0, static_cast<int>(m_texts.size()) - 1)];
                    // The subscript adds an entry of 0 for an unknown text, which count treats
                    // like a missing one. A text in use is released one time in three, so that
                    // texts pile up.
                    if (m_open[text] > 0 && uniform(0, 2) == 0) {
                        FixtureLock lock(m_fixture);
                        lock->getStringPool().unRef(lock->getStringPool().get(text));
                        --m_open[text];
                    } else {
                        test::WorkspaceTest::addText(m_fixture, text);
                        ++m_open[text];
                    }
                } else if (choice < 55 && m_sections.empty()) {
                    m_writer->commit();
                    // Commits happen only outside sections, so the committed state never includes
                    // changes that a cancel could still take back.
                    m_committed = m_open;
                } else if (choice < 63 && m_sections.size() < 3) {
                    m_writer->beginAtomic(nullptr);
                    // Saves the state to return to. With a text at 2 here and one more added,
                    // ending the section leaves it at 3 and cancelling brings it back to 2.
                    m_sections.push_back(m_open);
                } else if (choice < 71 && !m_sections.empty()) {
                    m_writer->endAtomic(nullptr);
                    // Ending keeps the changes and only discards the saved state; an enclosing
                    // section's own copy can still undo them.
                    m_sections.pop_back();
                } else if (choice < 78 && !m_sections.empty()) {
                    m_writer->cancelAtomic(nullptr);
                    m_open = m_sections.back();
                    m_sections.pop_back();
                } else if (choice < 90) {
                    m_reader->refresh();
                    // The reader moves to the last commit, not to what the writer has open now.
                    m_seen = m_committed;
                } else if (choice < 96 && m_sections.empty()) {
                    // the closing commit
                    m_writer->close(PrefixName("m"));
                    m_committed = m_open;
                    openWriter();
                } else if (m_sections.empty()) {
                    // The reader closes before the writer deletes the prefix under it.
                    m_reader->close(PrefixName("m"));
                    m_writer->drop("m");
                    m_open.clear();
                    // Must be cleared before openReader, which copies the committed texts into
                    // m_seen.
                    m_committed.clear();
                    openWriter();
                    openReader();
                }
            }

            void openWriter() { m_fixture = m_writer->open("m", AccessType::READ_WRITE); }

            void openReader()
            {
                m_view = m_reader->open("m", AccessType::READ_ONLY);
                // A fresh open takes in the last commit, just as a refresh does.
                m_seen = m_committed;
            }

            void check()
            {
                // Goes through all the texts, not just those the model holds, so one left behind
                // after a cancel or a drop shows as a count above 0.
                for (const std::string &text : m_texts) {
                    ASSERT_EQ(test::WorkspaceTest::countOf(*m_fixture, text), count(m_open, text)) << text.substr(0, 8);
                    ASSERT_EQ(test::WorkspaceTest::countOf(*m_view, text), count(m_seen, text)) << text.substr(0, 8);
                }
                checkFastPath(*m_writer, *m_fixture);
                checkFastPath(*m_reader, *m_view);
            }

            // Every lock the fast table holds is one the page cache keeps: their pages are checked.
            static void checkFastPath(Workspace &workspace, Fixture &fixture)
            {
                // The cast to a reference throws if the prefix is of another class, so the check
                // cannot be skipped unnoticed.
                const auto &prefix = dynamic_cast<const PrefixImpl &>(fixture.getPrefix());
                std::set<std::uint64_t> pages;
                workspace.getCacheRecycler().forEach([&](const std::shared_ptr<ResourceLock> &lock) {
                    // Turns the lock's address into a page number: with pages of 4096 bytes,
                    // address 12288 is on page 3. The set merges locks that start on the same
                    // page.
                    pages.insert(lock->getAddress() / prefix.getPageSize());
                });
                for (const std::uint64_t page : pages) {
                    testing::checkFastPage(prefix, prefix.getStateNum(false), page);
                    // The checks fail inside the function called; without this line the loop would
                    // run on over the remaining pages.
                    ASSERT_FALSE(::testing::Test::HasFatalFailure());
                }
            }

            // A missing text and one counted down to 0 are the same to the model.
            static std::uint32_t count(const Texts &texts, const std::string &text)
            {
                const auto it = texts.find(text);
                return it == texts.end() ? 0 : it->second;
            }

            // Both ends are included, which is why an index is drawn up to size minus 1.
            int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }

            // Seeded by the test, so a failing seed replays the same steps with the same standard
            // library.
            std::mt19937_64 m_random;
            std::vector<std::string> m_texts;
            std::unique_ptr<Workspace> m_writer;
            std::unique_ptr<Workspace> m_reader;
            // Declared after the workspaces, so both fixtures are let go of before the workspaces
            // they came from.
            swine_ptr<Fixture> m_fixture;
            swine_ptr<Fixture> m_view;
            Texts m_open;
            // One saved copy for each open section, the innermost at the back.
            std::vector<Texts> m_sections;
            Texts m_committed;
            Texts m_seen;
        };
    }

    using WorkspaceModelTest = test::WorkspaceTest;

    TEST_F(WorkspaceModelTest, RandomStepsMatchTheModelAndTheFastPathStaysRight)
    {
        for (const std::uint64_t seed : {1, 2, 3, 4}) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            {
                // The inner block closes both workspaces before their folder is removed below.
                WorkspaceModel model(m_root, seed);
                model.run(150);
            }
            if (HasFatalFailure()) {
                return;
            }
            // The next model starts with empty maps, so the prefix must not survive from the
            // previous seed.
            std::filesystem::remove_all(m_root);
            std::filesystem::create_directories(m_root);
        }
    }

}
