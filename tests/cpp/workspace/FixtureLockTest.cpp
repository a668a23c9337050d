#include "workspace/WorkspaceTestSupport.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <core/exception/Exceptions.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/LockedContext.hpp>
#include <workspace/ReadOnlyContext.hpp>

namespace hvk
{

    using testing::expectError;

    using FixtureLockTest = test::WorkspaceTest;

    // The read-only section's message wins; a refusal marks nothing updated.
    TEST_F(FixtureLockTest, MutationsOfReadOnlyPrefixesAndInReadOnlySectionsAreRefused)
    {
        makeWorkspace()->open("r", AccessType::READ_WRITE);
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> w = workspace->open("w", AccessType::READ_WRITE);
        const swine_ptr<Fixture> r = workspace->open("r", AccessType::READ_ONLY);
        expectError<InputException>([&] { FixtureLock{r}; }, "Cannot modify read-only prefix: r");
        {
            const ReadOnlyContext section;
            for (const swine_ptr<Fixture> &fixture : {w, r}) {
                expectError<InputException>([&] { FixtureLock{fixture}; },
                                            "halvek read_only context forbids mutation");
            }
        }
        EXPECT_FALSE(w->isUpdated());
        EXPECT_FALSE(r->isUpdated());
        {
            const FixtureLock lock(w);
            EXPECT_TRUE(w->isUpdated());
            std::thread([&] {
                std::unique_lock<std::shared_mutex> commit(w->getCommitMutex(), std::try_to_lock);
                EXPECT_FALSE(commit.owns_lock()) << "a commit waits for the mutation";
            }).join();
        }
    }

    // While a commit holds the fixture, a refused mutation fails at once instead of waiting.
    TEST_F(FixtureLockTest, ARefusedMutationDoesNotWaitForACommit)
    {
        makeWorkspace()->open("r", AccessType::READ_WRITE);
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> r = workspace->open("r", AccessType::READ_ONLY);
        const std::unique_lock<std::shared_mutex> commit(r->getCommitMutex());
        bool refused = false;
        std::thread([&] {
            try {
                FixtureLock lock(r);
            } catch (const InputException &) {
                refused = true;
            }
        }).join();
        EXPECT_TRUE(refused);
    }

    // A component's own log reports its changes; once its holder lets it go, what it recorded
    // joins the fixture's log.
    TEST_F(FixtureLockTest, HandlerLogsReportTheirChanges)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        const std::uint32_t outer = workspace->beginLocked();
        std::shared_ptr<MutationLog> handler = a->addMutationHandler();
        const std::uint32_t inner = workspace->beginLocked();
        handler->onDirty();
        handler = {};
        EXPECT_TRUE(a->endLocked(inner)) << "changed by the handler alone";
        EXPECT_TRUE(a->endLocked(outer)) << "merged into the fixture's log";
        std::vector<std::uint32_t> reported;
        a->endAllLocked([&](std::uint32_t id) { reported.push_back(id); });
        EXPECT_TRUE(reported.empty());
    }

    TEST_F(FixtureLockTest, ALockedSectionReportsItsPrefixesOnce)
    {
        auto workspace = std::shared_ptr<Workspace>(makeWorkspace());
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        workspace->open("b", AccessType::READ_WRITE);
        LockedContext clean(workspace, LockedContext::holdSection());
        clean.close();
        EXPECT_TRUE(clean.getMutationLog().empty());

        LockedContext section(workspace, LockedContext::holdSection());
        addText(a, "one");
        addText(a, "two");
        const std::uint64_t state = a->getStateNum();
        section.close();
        EXPECT_EQ(section.getMutationLog(), (LockedContext::Report{{"a", state}}));
        try {
            section.close();
            ADD_FAILURE() << "closed twice";
        } catch (const std::system_error &e) {
            EXPECT_NE(std::string(e.what()).find("shared_lock::unlock: not locked"), std::string::npos);
        }
        EXPECT_EQ(section.getMutationLog().size(), 1u);
        EXPECT_EQ(workspace->beginLocked(), 0u) << "both sections gave their ids back";
    }

}
