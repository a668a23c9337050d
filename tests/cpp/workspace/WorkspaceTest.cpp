/*
 * Drives a Workspace over real files in a temporary folder, from one thread, and checks what its
 * calls return, what they refuse and what they leave on disk. The workspaces run with their
 * background threads stopped, so a prefix moves to a new state only when a test commits, closes or
 * drops it. Texts in a fixture's string pool stand for user data: addText makes the change and
 * countOf reads it back, often through a second workspace that sees only what reached the file. A
 * prefix has one writer at a time, so a test that writes it from two workspaces closes it in the
 * first before opening it in the second.
 */
#include "workspace/WorkspaceTestSupport.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <core/exception/Exceptions.hpp>
#include <core/memory/Settings.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    using testing::expectError;
    using Report = std::vector<std::pair<std::string, std::uint64_t>>;

    // Hides the shared base of the same name, which is why the base is written with its namespace;
    // the tests below use this class.
    class WorkspaceTest : public test::WorkspaceTest
    {
    protected:
        // Gathers what the callback is given into one vector, so a test compares the whole report,
        // order included, in a single check.
        static Report endLocked(Workspace &workspace, std::uint32_t id)
        {
            Report report;
            workspace.endLocked(id, [&](const std::string &name, std::uint64_t state_num) {
                report.emplace_back(name, state_num);
            });
            return report;
        }

        // path() only joins strings, so "../b.hvk" is looked up beside the root folder, not inside
        // it.
        bool exists(const std::string &relative) const { return std::filesystem::exists(path(relative)); }
    };

    // A leading slash or backslash is not part of the name, while an inner slash makes a folder.
    // Names that are refused must leave no file, above all none outside the root.
    TEST_F(WorkspaceTest, NamesOfOnePrefixShareItsFile)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("/a", AccessType::READ_WRITE);
        // Compares pointers: the spellings must give the one open Fixture, not a second one on the
        // same file.
        for (const char *name : {"\\a", "a"}) {
            EXPECT_EQ(workspace->open(name, AccessType::READ_WRITE).get(), a.get()) << name;
        }
        const swine_ptr<Fixture> y = workspace->open("x/y", AccessType::READ_WRITE);
        EXPECT_TRUE(exists("a.hvk"));
        EXPECT_TRUE(exists("x/y.hvk"));
        EXPECT_EQ(y->tryGetPrefixName().get(), "x/y");
        expectError<InternalException>([&] { workspace->open("///", AccessType::READ_WRITE); },
                                       "Invalid prefix name: '///");
        expectError<InternalException>([&] { workspace->open("../b", AccessType::READ_WRITE); },
                                       "Invalid prefix name: '../b");
        EXPECT_FALSE(exists("../b.hvk"));
        const std::uint64_t uuid = y->getUUID();
        workspace->close(false);

        // This workspace never opens x/y, so the name and the UUID can only come from the
        // catalog's refresh over the files left by the first one.
        auto again = makeWorkspace();
        again->getFixtureCatalog().refresh();
        EXPECT_EQ(again->getUUID("x/y"), uuid);
        EXPECT_EQ(again->getFixtureCatalog().getPrefixName(uuid), "x/y");
    }

    // A new prefix is formatted and committed once before open returns; a missing one read-only
    // is not found and leaves no file.
    TEST_F(WorkspaceTest, APrefixIsCreatedForWritingOnly)
    {
        auto workspace = makeWorkspace();
        std::vector<bool> opened_new;
        // Records an entry per open that succeeds. The refused read-only open that follows must
        // add none, which the comparison with {true, false} at the end confirms.
        workspace->setOnOpenCallback([&](swine_ptr<Fixture> &, bool is_new) { opened_new.push_back(is_new); });
        expectError<InputException>([&] { workspace->open("a", AccessType::READ_ONLY); }, "Prefix: a not found");
        EXPECT_FALSE(exists("a.hvk"));
        // The same missing prefix that makes open throw gives an empty pointer here, with the
        // access named or left out.
        EXPECT_FALSE(workspace->tryGetFixture(PrefixName("a"), AccessType::READ_ONLY));
        EXPECT_FALSE(workspace->tryGetFixture(PrefixName("a")));

        // Kept outside the scope so that the UUID outlives the test's reference to the fixture,
        // which is gone before the prefix is closed.
        std::uint64_t uuid = 0;
        {
            const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
            uuid = a->getUUID();
            EXPECT_EQ(a->getPrefix().getStateNum(true), 1u);
            EXPECT_TRUE(workspace->hasFixture("a"));
        }
        EXPECT_TRUE(workspace->close(PrefixName("a")));
        EXPECT_FALSE(workspace->close(PrefixName("a"))) << "not open any more";
        EXPECT_FALSE(workspace->hasFixture("a")) << "the file is there, the prefix is not open";
        const swine_ptr<Fixture> again = workspace->open("a", AccessType::READ_WRITE);
        EXPECT_EQ(again->getUUID(), uuid);
        // Still 1: opening an existing file and closing it unchanged commit nothing.
        EXPECT_EQ(again->getPrefix().getStateNum(true), 1u);
        EXPECT_EQ(opened_new, (std::vector<bool>{true, false}));
    }

    // The first open settles the access. A later open for writing hands back the same read-only
    // fixture without complaint; the refusal comes from commit by name, or from tryGetFixture when
    // it is asked for READ_WRITE.
    TEST_F(WorkspaceTest, AnOpenPrefixKeepsItsAccess)
    {
        // Only creates the file: the temporary workspace ends with the statement, and the
        // read-only open below needs a prefix that exists.
        makeWorkspace()->open("a", AccessType::READ_WRITE);
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_ONLY);
        EXPECT_EQ(workspace->open("a", AccessType::READ_WRITE).get(), a.get());
        EXPECT_EQ(a->getAccessType(), AccessType::READ_ONLY);
        expectError<InputException>([&] { workspace->commit(PrefixName("a")); },
                                    "Prefix: a is not opened as read/write");
        expectError<InputException>([&] { workspace->commit(PrefixName("b")); }, "Prefix with name b not found");
        // Without a name there is nothing to refuse: commit skips read-only prefixes and returns
        // false, where the named form throws.
        EXPECT_FALSE(workspace->commit()) << "no read-write prefix";
        expectError<AccessTypeException>([&] { workspace->tryGetFixture(a->getUUID(), AccessType::READ_WRITE); },
                                         "Unable to update the read-only prefix: a");
        EXPECT_EQ(workspace->tryGetFixture(a->getUUID(), AccessType::READ_ONLY).get(), a.get());
        EXPECT_EQ(workspace->getFixture(a->getUUID()).get(), a.get());
        expectError<InputException>([&] { workspace->getFixture(12345); }, "Prefix: 12345 not found");
    }

    TEST_F(WorkspaceTest, ClosingTheCurrentPrefixFallsBackOnTheNamesOpenedBefore)
    {
        auto workspace = makeWorkspace();
        // UUID 0 asks for the current prefix. With none it throws, although the try form returns
        // an empty pointer for a UUID it can't find; getDefaultUUID returns an empty value
        // instead.
        expectError<InternalException>([&] { workspace->tryGetFixture(0); }, "halvek: no default prefix exists");
        EXPECT_FALSE(workspace->getDefaultUUID());
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        const swine_ptr<Fixture> b = workspace->open("b", AccessType::READ_WRITE);
        const swine_ptr<Fixture> c = workspace->open("c", AccessType::READ_WRITE);
        EXPECT_EQ(workspace->getDefaultUUID(), c->getUUID());
        // Closing c makes b current, and closing b then leaves no current prefix, even though a is
        // still open. Code that relies on the default must expect this after a close.
        workspace->close(PrefixName("c"));
        EXPECT_EQ(workspace->getCurrentFixture().get(), b.get());
        workspace->close(PrefixName("b"));
        expectError<InternalException>([&] { workspace->getCurrentFixture(); }, "halvek: no default prefix exists");
        EXPECT_TRUE(workspace->hasFixture("a")) << "still open, though no longer current";

        // A, B, A: the names are A, B, A, so closing A makes B current
        workspace->open("b", AccessType::READ_WRITE);
        workspace->open("a", AccessType::READ_WRITE);
        // Opening the prefix that is already current must not upset the fallback: closing a once
        // still leads to b.
        workspace->open("a", AccessType::READ_WRITE);
        EXPECT_EQ(workspace->tryGetFixture(0)->getUUID(), a->getUUID());
        workspace->close(PrefixName("a"));
        // Goes by name because the local b was taken before that prefix was closed and opened
        // again.
        EXPECT_EQ(workspace->getCurrentFixture()->tryGetPrefixName().get(), "b");
    }

    // Refusals leave fixtures, data and files as they were.
    TEST_F(WorkspaceTest, BadInputChangesNothing)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        addText(a, "kept");
        // Has the right extension but the wrong content. The size check after the refusal shows
        // that open did not format the file as a new prefix.
        const std::string foreign(8192, 'x');
        writeFile("notes.hvk", foreign);
        expectError<IOException>([&] { workspace->open("notes", AccessType::READ_WRITE); },
                                 "Not a halvek file: " + path("notes.hvk"));
        EXPECT_EQ(std::filesystem::file_size(path("notes.hvk")), foreign.size());
        // Both bad sizes must be caught before b's file is made and before b counts as open or
        // becomes current, which the checks below read one by one.
        expectError<InputException>(
            [&] { workspace->getFixtureEx("b", AccessType::READ_WRITE, {.page_size = 1000}); },
            "Invalid page size: 1000");
        expectError<InputException>([&] { workspace->open("b", AccessType::READ_WRITE, 12345); },
                                    "Invalid slab size: 12345");
        EXPECT_FALSE(exists("b.hvk"));
        EXPECT_EQ(workspace->size(), 1u);
        EXPECT_EQ(workspace->getCurrentFixture().get(), a.get());
        EXPECT_EQ(countOf(*a, "kept"), 1u);
    }

    // Dropping an open prefix closes it first: nothing commits into a deleted file.
    TEST_F(WorkspaceTest, DropClosesAnOpenPrefixBeforeDeletingIt)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        addText(a, "text");
        EXPECT_TRUE(workspace->drop("a"));
        // The test still holds a reference, so drop can't leave the closing to the last owner; it
        // has to close the fixture itself.
        EXPECT_TRUE(a->isClosed());
        EXPECT_FALSE(workspace->hasFixture("a"));
        EXPECT_FALSE(workspace->getUUID("a"));
        EXPECT_FALSE(exists("a.hvk"));
        EXPECT_FALSE(exists("a.hvk.lock"));
        EXPECT_FALSE(workspace->commit());
        // Dropping a missing prefix returns false by default and throws only when the second
        // argument is false.
        EXPECT_FALSE(workspace->drop("a"));
        expectError<PrefixNotFoundException>([&] { workspace->drop("a", false); }, "Prefix does not exist: a");
        const swine_ptr<Fixture> made_again = workspace->open("a", AccessType::READ_WRITE);
        // The new prefix shares only the name with the old one, whose UUID can still be read from
        // the closed fixture. The text added before the drop must not turn up in it.
        EXPECT_NE(made_again->getUUID(), a->getUUID());
        EXPECT_EQ(countOf(*made_again, "text"), 0u);
    }

    // Another process writes the prefix: this one's read-only fixture and the file stay.
    TEST_F(WorkspaceTest, DropOfAPrefixAnotherProcessWritesIsRefused)
    {
        // The parent is the writer and keeps its lock while the child runs. The commit is needed
        // so that the child's reader finds the text in the file.
        auto writer = makeWorkspace();
        addText(writer->open("a", AccessType::READ_WRITE), "text");
        writer->commit();
        const std::string lock_file = path("a.hvk.lock");
        // The exit status tells which step failed: 1 when the drop was not refused, 2 when the
        // message differs, 3 when the reader lost its fixture or the text.
        const int status = runForked([&] {
            auto reader = makeWorkspace();
            reader->open("a", AccessType::READ_ONLY);
            try {
                reader->drop("a");
                return 1;
            } catch (const InternalException &e) {
                if (e.getDesc() != "Failed to aquire lock of: " + lock_file + "\n") {
                    return 2;
                }
            }
            return reader->hasFixture("a") && countOf(*reader->findFixture("a"), "text") == 1 ? 0 : 3;
        });
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(exists("a.hvk"));
    }

    // A failure after the fixture was registered unwinds it before the new file goes.
    TEST_F(WorkspaceTest, AFailedOpenLeavesNothingBehind)
    {
        auto workspace = makeWorkspace();
        bool fail = true;
        // Holds fail by reference, so the test switches the failure on and off without setting the
        // callback again.
        workspace->setOnOpenCallback([&](swine_ptr<Fixture> &, bool) {
            if (fail) {
                throw std::runtime_error("on open");
            }
        });
        // A new prefix: the fixture, its catalog entry, the file and the lock file must all go.
        EXPECT_THROW(workspace->open("a", AccessType::READ_WRITE), std::runtime_error);
        EXPECT_FALSE(workspace->hasFixture("a"));
        EXPECT_FALSE(workspace->getUUID("a"));
        EXPECT_FALSE(exists("a.hvk"));
        EXPECT_FALSE(exists("a.hvk.lock"));
        EXPECT_EQ(workspace->size(), 0u);

        fail = false;
        addText(workspace->open("a", AccessType::READ_WRITE), "kept");
        workspace->close(false);
        // Now the file existed before the open. The failure must still unregister the fixture but
        // must not delete the file, or the text "kept" would be lost with it.
        fail = true;
        EXPECT_THROW(workspace->open("a", AccessType::READ_WRITE), std::runtime_error);
        EXPECT_FALSE(workspace->hasFixture("a"));
        fail = false;
        EXPECT_EQ(countOf(*workspace->open("a", AccessType::READ_ONLY), "kept"), 1u) << "an existing file stays";
    }

    // The UUID's prefix was dropped and a new one made under its name (by another workspace):
    // asking for the old UUID must not give the new prefix.
    TEST_F(WorkspaceTest, AUUIDNamesOnlyItsOwnPrefix)
    {
        auto workspace = makeWorkspace();
        const std::uint64_t old_uuid = workspace->open("a", AccessType::READ_WRITE)->getUUID();
        // Gives the lock back; otherwise the other workspace could not drop the prefix and make it
        // again.
        workspace->close(PrefixName("a"));
        std::uint64_t new_uuid = 0;
        {
            auto other = makeWorkspace();
            other->drop("a");
            new_uuid = other->open("a", AccessType::READ_WRITE)->getUUID();
        }
        // This workspace met old_uuid under the name a, and the file of that name now carries
        // new_uuid. A lookup that trusted the name alone would return the wrong prefix.
        EXPECT_FALSE(workspace->tryGetFixture(old_uuid));
        EXPECT_FALSE(workspace->tryGetFixture(old_uuid, AccessType::READ_ONLY));
        EXPECT_FALSE(workspace->hasFixture("a")) << "not left open";
        EXPECT_FALSE(workspace->getFixtureCatalog().getPrefixName(old_uuid));
        // The new UUID is found although this workspace has not opened that prefix under it
        // before.
        const swine_ptr<Fixture> a = workspace->tryGetFixture(new_uuid, AccessType::READ_ONLY);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->getUUID(), new_uuid);
    }

    // Ids go back from the top once their sections end; a fixture opened meanwhile has slots
    // open for the active sections only, so no ended id reports it.
    TEST_F(WorkspaceTest, LockedSectionsReportThePrefixesChangedInside)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        EXPECT_EQ(workspace->beginLocked(), 0u);
        addText(a, "one");
        EXPECT_EQ(workspace->beginLocked(), 1u);
        EXPECT_EQ(endLocked(*workspace, 1), Report{}) << "nothing changed in section 1";
        // Id 1 is free again because the topmost section ended. The text "two" then falls into
        // sections 0 and 1 alike, so each of them must report a.
        EXPECT_EQ(workspace->beginLocked(), 1u);
        addText(a, "two");
        // Section 0 ends before section 1, so the sections need not be nested. The report carries
        // the state number of the change.
        EXPECT_EQ(endLocked(*workspace, 0), (Report{{"a", a->getStateNum()}}));

        const swine_ptr<Fixture> b = workspace->open("b", AccessType::READ_WRITE);
        addText(b, "three");
        // Read before the close, since section 1 has to report b with this state after the prefix
        // is gone.
        const std::uint64_t b_state = b->getStateNum();
        workspace->close(PrefixName("b"));
        EXPECT_EQ(endLocked(*workspace, 1), (Report{{"a", a->getStateNum()}, {"b", b_state}}));

        EXPECT_EQ(workspace->beginLocked(), 0u) << "the last section ended";
        EXPECT_EQ(endLocked(*workspace, 0), Report{}) << "b was closed in section 1 only";
    }

    // A data state is set either per prefix or for the whole workspace, and the first call
    // decides. Here masking goes per prefix and the filter goes to the workspace, and each then
    // refuses the other form.
    TEST_F(WorkspaceTest, DataStatesAreSetOnceForTheWorkspaceOrPerPrefix)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        const auto masking = std::make_shared<DataMaskingState>();
        workspace->initDataMasking("a", masking);
        // Setting the same object again is accepted; a different one is refused below, though it
        // is made the same way.
        workspace->initDataMasking("a", masking);
        EXPECT_EQ(a->getMaskingState(), masking);
        // These flags are static members of Settings, not part of the workspace, so the check
        // after close makes sure they are reset and don't leak into later tests.
        EXPECT_TRUE(Settings::m_data_masking_enabled);
        EXPECT_FALSE(Settings::m_data_filter_enabled);
        expectError<InputException>([&] { workspace->initDataMasking("a", std::make_shared<DataMaskingState>()); },
                                    "Data masking is already configured for prefix: a");
        expectError<InputException>([&] { workspace->initDataMasking(masking); },
                                    "Data masking is already configured per prefix");
        EXPECT_EQ(workspace->getDataMaskingState("b"), nullptr);
        // A null prefix name asks for the state of the workspace as a whole, which masking does
        // not have here.
        EXPECT_EQ(workspace->getDataMaskingState(PrefixName(nullptr)), nullptr);
        const swine_ptr<Fixture> b = workspace->open("b", AccessType::READ_WRITE);
        EXPECT_EQ(b->getMaskingState(), nullptr);

        const auto filter = std::make_shared<DataFilterState>();
        workspace->initDataFilter(filter);
        EXPECT_EQ(a->getFilterState(), filter);
        EXPECT_EQ(b->getFilterState(), filter);
        EXPECT_EQ(workspace->getDataFilterState(PrefixName(nullptr)), filter);
        expectError<InputException>([&] { workspace->initDataFilter(std::make_shared<DataFilterState>()); },
                                    "Data filter is already configured for the workspace");
        expectError<InputException>([&] { workspace->initDataFilter("a", filter); },
                                    "Data filter is already configured for the workspace");
        // The workspace's filter also reaches prefixes opened after it was set, not only a and b,
        // which were open already.
        EXPECT_EQ(workspace->open("c", AccessType::READ_WRITE)->getFilterState(), filter);
        workspace->close(false);
        EXPECT_FALSE(Settings::m_data_masking_enabled || Settings::m_data_filter_enabled);
    }

    // The page cache over its budget asks the prefixes to write dirty pages out before the commit.
    TEST_F(WorkspaceTest, DirtyPagesWrittenOutUnderPressureCommit)
    {
        constexpr int texts = 3000;
        {
            // Built directly because makeWorkspace takes no cache size. The texts come to 3000 *
            // 400 = 1,200,000 characters plus their digits, more than the 1 << 20 = 1,048,576
            // given here.
            Workspace workspace(m_root, 1 << 20);
            workspace.stopThreads();
            const swine_ptr<Fixture> a = workspace.open("a", AccessType::READ_WRITE);
            const swine_ptr<Fixture> b = workspace.open("b", AccessType::READ_WRITE);
            for (int i = 0; i < texts; ++i) {
                // Every third text goes to b, so both prefixes have changes while the cache is
                // short: 1000 texts in b and 2000 in a. The number at the end keeps the texts
                // distinct, hence a count of 1 each.
                addText(i % 3 == 0 ? b : a, std::string(400, 'x') + std::to_string(i));
            }
            // The only commit asked for by the test; pages written out earlier must become part of
            // it.
            workspace.close(false);
        }
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_ONLY);
        const swine_ptr<Fixture> b = workspace->open("b", AccessType::READ_ONLY);
        // Picks the prefix by the same rule as the writing loop, and the two must stay in step.
        for (int i = 0; i < texts; ++i) {
            ASSERT_EQ(countOf(i % 3 == 0 ? *b : *a, std::string(400, 'x') + std::to_string(i)), 1u) << i;
        }
    }

}
