/*
 * Checks how read-only views of a workspace pin their prefixes to committed states while the head
 * goes on committing, closing and dropping. A test opens prefixes in the head, commits known
 * references with commitText, takes a view, changes the head and then counts references on both
 * sides; the difference shows which state a fixture reads. Workspaces made within one test share
 * their storage, so a later one finds the prefixes and state numbers an earlier one committed.
 * Fixture pointers must be released before their workspace is destroyed, which declaration order
 * or explicit resets take care of.
 */
#include "workspace/WorkspaceTestSupport.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <core/exception/Exceptions.hpp>
#include <object_model/ObjectModel.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/WorkspaceView.hpp>

namespace hvk
{

    using testing::expectError;

    class WorkspaceViewTest : public test::WorkspaceTest
    {
    protected:
        // One more reference of the text, committed; the new state's number.
        static std::uint64_t commitText(const swine_ptr<Fixture> &fixture, const std::string &text)
        {
            addText(fixture, text);
            fixture->commit();
            // Read after the commit, so the number names the state that already holds the new text
            // and can be handed to a view as is.
            return fixture->getPrefix().getStateNum(true);
        }
    };

    // The state number applies to the current prefix; a map naming it must agree with it.
    TEST_F(WorkspaceViewTest, TheCurrentPrefixTakesOneStateNumber)
    {
        auto workspace = makeWorkspace();
        workspace->open("other", AccessType::READ_WRITE);
        // The prefix opened last becomes the current one, so main, not other, is what a bare state
        // number applies to below.
        workspace->open("main", AccessType::READ_WRITE);
        struct Case
        {
            std::map<std::string, std::uint64_t> state_nums;
            bool accepted;
        };
        // Against the number 5: main at 7 contradicts it, main at 5 repeats it, other at 7
        // concerns a different prefix, and an empty map adds nothing.
        const Case cases[] = {{{{"main", 7}}, false}, {{{"main", 5}}, true}, {{{"other", 7}}, true}, {{}, true}};
        for (const Case &c : cases) {
            SCOPED_TRACE(c.state_nums.empty() ? "no map" : c.state_nums.begin()->first);
            if (c.accepted) {
                const auto view = workspace->getWorkspaceView(5, c.state_nums);
                // The number is only recorded here. No snapshot is opened, so whether main holds a
                // state 5 is not asked yet.
                EXPECT_EQ(view->getSnapshotStateNum(*workspace->findFixture("main")), 5u);
                EXPECT_EQ(view->size(), 2u) << "both prefixes open in the head";
            } else {
                expectError<InternalException>([&] { workspace->getWorkspaceView(5, c.state_nums); },
                                               "Conflicting state numbers requested for the default fixture: main");
            }
        }

        // with no current prefix the number is ignored
        workspace->close(false);
        // The same 5 against 7 that was refused above passes here, because main is no longer open
        // and so is not current. Naming it in the map does not make it count in size() either.
        const auto empty = workspace->getWorkspaceView(5, {{"main", 7}});
        EXPECT_EQ(empty->size(), 0u);
        expectError<InternalException>([&] { empty->getCurrentFixture(); }, "No default fixture");
        // UUID 0 stands for the current prefix, hence the same error as from getCurrentFixture.
        expectError<InternalException>([&] { empty->tryGetFixture(std::uint64_t(0)); }, "No default fixture");
    }

    // Each prefix shows, through the view, the state settled when the view was taken or asked
    // for, also when its snapshot fixture is opened only after later commits, and after reopen.
    TEST_F(WorkspaceViewTest, APrefixKeepsItsStateInTheView)
    {
        std::uint64_t a_first = 0;
        std::uint64_t b_second = 0;
        {
            auto workspace = makeWorkspace();
            // Declared after the workspace, so that the fixtures, and the views below, are
            // destroyed before it.
            const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
            const swine_ptr<Fixture> b = workspace->open("b", AccessType::READ_WRITE);
            a_first = commitText(a, "a");
            commitText(b, "b");
            b_second = commitText(b, "b");
            // The map settles a; b is not named and takes the state it has now, with two
            // references.
            const auto view = workspace->getWorkspaceView(std::nullopt, {{"a", a_first}});
            const auto head = workspace->getWorkspaceHeadView();
            const swine_ptr<Fixture> opened_early = view->getFixture(PrefixName("a"));
            // From here the head holds two references in a and three in b, while the view must
            // stay at one and two.
            commitText(a, "a");
            commitText(b, "b");

            EXPECT_EQ(countOf(*opened_early, "a"), 1u);
            EXPECT_EQ(countOf(*view->getFixture(PrefixName("b")), "b"), 2u) << "opened after b's commit";
            EXPECT_EQ(countOf(*view->getCurrentFixture(), "b"), 2u) << "b is current";
            // Lookups by UUID and by name must end at one and the same snapshot object, not at two
            // snapshots of the same state.
            EXPECT_EQ(view->getFixture(b->getUUID()).get(), view->getFixture(PrefixName("b")).get());
            EXPECT_EQ(countOf(*head->getFixture(PrefixName("a")), "a"), 1u);
            EXPECT_EQ(countOf(*a, "a"), 2u) << "the head moved on";

            // a fixture closed in the view opens again at the same state
            EXPECT_TRUE(view->close(PrefixName("b")));
            // The first close already let the snapshot go, so there is nothing left to close and
            // the result is false.
            EXPECT_FALSE(view->close(PrefixName("b")));
            EXPECT_EQ(countOf(*view->getFixture(PrefixName("b")), "b"), 2u);
            // The view itself holds the snapshot reopened just above; no local pointer does, and
            // still it is found.
            EXPECT_EQ(view->tryFindFixture(PrefixName("b")).get(), view->getFixture(PrefixName("b")).get());
            workspace->close(false);
        }
        auto workspace = makeWorkspace();
        // Only b is opened in the new head, so the view has to open a on its own.
        workspace->open("b", AccessType::READ_ONLY);
        const auto view = workspace->getWorkspaceView(std::nullopt, {{"a", a_first}, {"b", b_second}});
        EXPECT_EQ(countOf(*view->getFixture(PrefixName("a")), "a"), 1u) << "a, opened by the view";
        EXPECT_EQ(countOf(*view->getFixture(PrefixName("b")), "b"), 2u);
        // All three commits of b are there after the reopen; the view's two come from b_second,
        // not from a shorter history.
        EXPECT_EQ(countOf(*workspace->findFixture("b"), "b"), 3u);
        workspace->close(false);
    }

    // A prefix the head closes or drops is closed in its views first, as their snapshots read
    // its storage; a view opens a closed one again at its state, and a dropped one no more.
    TEST_F(WorkspaceViewTest, APrefixTheHeadLetsGoIsClosedInItsViews)
    {
        // The close round leaves a in storage with two references and the drop round starts from
        // those. That does no harm, as only the close round counts references.
        for (const bool drop : {false, true}) {
            SCOPED_TRACE(drop ? "drop" : "close");
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
            const std::uint64_t state = commitText(a, "a");
            const auto view = workspace->getWorkspaceView(std::nullopt, {{"a", state}});
            const swine_ptr<Fixture> viewed = view->getFixture(PrefixName("a"));
            commitText(a, "a");
            if (drop) {
                workspace->drop(PrefixName("a"));
            } else {
                workspace->close(PrefixName("a"));
            }
            // The pointer is still held here, so the snapshot was closed by the head and not by
            // its last release.
            EXPECT_TRUE(viewed->isClosed());
            if (drop) {
                // The view remembers the prefix by UUID, which is what the message shows. The
                // dropped fixture can still be asked for it through a.
                expectError<InputException>([&] { view->getFixture(PrefixName("a")); },
                                            "Prefix: " + std::to_string(a->getUUID()) + " not found");
            } else {
                EXPECT_EQ(countOf(*view->getFixture(PrefixName("a")), "a"), 1u);
                // Serving the view reopened a in the head, read-only this time although it was
                // read-write before the close.
                EXPECT_EQ(workspace->findFixture("a")->getAccessType(), AccessType::READ_ONLY);
            }
            workspace->close(false);
        }
    }

    // A prefix not open in the head when the view was taken is opened there read-only; the view
    // does not count it as a head prefix. A name with no file opens nothing.
    TEST_F(WorkspaceViewTest, PrefixesOpenedLaterAreNotHeadPrefixes)
    {
        {
            // Built directly, since the second workspace needs its own initializer; this one just
            // leaves a prefix file behind and ends before the other starts on the same root.
            Workspace workspace(m_root, {}, {}, {}, {}, object_model::initializer());
            workspace.stopThreads();
            commitText(workspace.open("later", AccessType::READ_WRITE), "x");
            workspace.close(false);
        }
        // (read only, snapshot) of every fixture the initializer sees
        std::vector<std::pair<bool, bool>> opens;
        // The initializer records each open and then passes it on to the object model's own. It
        // writes to opens by reference, so opens is declared first and outlives the workspace.
        Workspace workspace(m_root, {}, {}, {}, {},
                            [&, set_up = object_model::initializer()](swine_ptr<Fixture> &fixture, bool is_new,
                                                                      bool read_only, bool is_snapshot) {
                                EXPECT_FALSE(is_new);
                                opens.emplace_back(read_only, is_snapshot);
                                set_up(fixture, is_new, read_only, is_snapshot);
                            });
        // Taken while nothing is open, which is what keeps later from being a head prefix of this
        // view.
        const auto view = workspace.getWorkspaceHeadView();
        EXPECT_FALSE(view->hasFixture(PrefixName("missing")));
        // Asking about an unknown name must not create its file as a side effect.
        EXPECT_FALSE(std::filesystem::exists(path("missing.hvk")));
        EXPECT_FALSE(view->hasFixture(PrefixName("later")));
        EXPECT_TRUE(workspace.hasFixture(PrefixName("later"))) << "opened in the head";
        EXPECT_EQ(workspace.findFixture("later")->getAccessType(), AccessType::READ_ONLY);
        const swine_ptr<Fixture> later = view->getFixture(PrefixName("later"));
        EXPECT_EQ(countOf(*later, "x"), 1u);
        EXPECT_NE(later.get(), workspace.findFixture("later").get());
        EXPECT_FALSE(view->hasFixture(PrefixName("later")));
        // The head's open comes first, as (true, false), caused by hasFixture; the snapshot's
        // follows as (true, true) from getFixture. The missing name left no entry.
        EXPECT_EQ(opens, (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}}));
        EXPECT_NE(view->getLangCache(), workspace.getLangCache()) << "a language cache of its own";
        EXPECT_FALSE(view->isMutable());
        EXPECT_EQ(&view->getHeadWorkspace(), &workspace);
        workspace.close(false);
    }

    // Read-write requests, a state the prefix does not hold and any use after close are refused,
    // and leave the view and the head as they were.
    TEST_F(WorkspaceViewTest, RefusedRequestsChangeNothing)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        const std::uint64_t state = commitText(a, "a");
        // b is not open yet, and the impossible number 1000 is accepted: it is tested against the
        // prefix only when b's snapshot is opened.
        const auto view = workspace->getWorkspaceView(std::nullopt, {{"b", 1000}});
        const swine_ptr<Fixture> b = workspace->open("b", AccessType::READ_WRITE);
        const std::uint64_t uuid = a->getUUID();
        const std::string write = "WorkspaceView does not support read/write access";
        expectError<InternalException>([&] { view->tryGetFixture(PrefixName("a"), AccessType::READ_WRITE); }, write);
        expectError<InternalException>([&] { view->tryGetFixture(uuid, AccessType::READ_WRITE); }, write);
        expectError<InputException>([&] { view->getFixture(PrefixName("b")); },
                                    "Requested state number is not available (b): 1000");
        EXPECT_FALSE(view->close(PrefixName("a"))) << "nothing opened";
        EXPECT_FALSE(view->close(PrefixName("b")));
        // Just a was open when the view was taken; opening b in the head afterwards does not add
        // to the count.
        EXPECT_EQ(view->size(), 1u) << "b's number is settled only by an open";

        const swine_ptr<Fixture> held = view->getFixture(PrefixName("a"));
        view->close(false);
        EXPECT_TRUE(view->isClosed());
        EXPECT_TRUE(held->isClosed());
        EXPECT_EQ(view->getLangCache(), nullptr);
        // Closing by name on a closed view reports false, unlike the lookups below, which throw.
        EXPECT_FALSE(view->close(PrefixName("a")));
        const std::vector<std::function<void()>> uses = {
            [&] { view->tryGetFixture(PrefixName("a")); },
            [&] { view->tryGetFixture(uuid); },
            [&] { view->getCurrentFixture(); },
            [&] { view->tryFindFixture(PrefixName("a")); },
            [&] { view->hasFixture(PrefixName("a")); },
        };
        for (const auto &use : uses) {
            expectError<InternalException>(use, "WorkspaceView is closed");
        }
        EXPECT_EQ(a->getPrefix().getStateNum(true), state);
        EXPECT_EQ(countOf(*a, "a"), 1u);
        EXPECT_EQ(workspace->size(), 2u);
        workspace->close(false);
    }

    // The head view is shared until a commit makes a new state; a frozen head view exists only
    // while one is alive.
    TEST_F(WorkspaceViewTest, TheHeadViewLastsUntilACommit)
    {
        auto workspace = makeWorkspace();
        expectError<InputException>([&] { workspace->getFrozenWorkspaceHeadView(); },
                                    "Frozen head snapshot not available");
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        const auto head = workspace->getWorkspaceView();
        EXPECT_EQ(workspace->getWorkspaceHeadView(), head);
        // The frozen getter makes no view of its own. It succeeds here because head keeps one
        // alive, and failed above when there was none.
        EXPECT_EQ(workspace->getFrozenWorkspaceHeadView(), head);
        EXPECT_FALSE(workspace->commit()) << "nothing changed";
        EXPECT_EQ(workspace->getWorkspaceHeadView(), head);
        addText(a, "a");
        EXPECT_TRUE(workspace->commit(PrefixName("a")));
        const auto next = workspace->getWorkspaceHeadView();
        // Both views now exist side by side, and the older one keeps showing the state without the
        // text.
        EXPECT_NE(next, head);
        EXPECT_EQ(countOf(*next->getCurrentFixture(), "a"), 1u);
        EXPECT_EQ(countOf(*head->getCurrentFixture(), "a"), 0u);
        workspace->close(false);
        EXPECT_TRUE(head->isClosed() && next->isClosed()) << "closed with the workspace";
    }

    // Views may go before or after the workspace and its fixtures, and a view's fixture may
    // outlive its view (fixtures, the view's as the head's, go before the workspace).
    TEST_F(WorkspaceViewTest, AViewMayOutliveOrPrecedeItsWorkspace)
    {
        enum class Order
        {
            view_first,
            fixture_outlives_view,
            workspace_closed_first,
            workspace_destroyed_open,
        };
        for (const Order order : {Order::view_first, Order::fixture_outlives_view, Order::workspace_closed_first,
                                  Order::workspace_destroyed_open}) {
            SCOPED_TRACE(static_cast<int>(order));
            auto workspace = makeWorkspace();
            swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
            commitText(a, "a");
            // State 1 precedes the first commit of the text, and it remains available in the later
            // rounds, which reopen the same prefix.
            auto view = workspace->getWorkspaceView(std::nullopt, {{"a", 1}});
            swine_ptr<Fixture> viewed = view->getFixture(PrefixName("a"));
            switch (order) {
            case Order::view_first:
                viewed = {};
                view.reset();
                // A commit with no view left shows that the head works on after its view is gone.
                commitText(a, "a");
                workspace->close(false);
                break;
            case Order::fixture_outlives_view:
                view.reset();
                EXPECT_TRUE(viewed->isClosed());
                viewed = {};
                workspace->close(false);
                break;
            case Order::workspace_closed_first:
                workspace->close(false);
                EXPECT_TRUE(viewed->isClosed());
                // Both pointers go before the workspace does; the view alone remains, and it must
                // answer with an error although its workspace no longer exists.
                a = {};
                viewed = {};
                workspace.reset();
                expectError<InternalException>([&] { view->getFixture(PrefixName("a")); }, "WorkspaceView is closed");
                break;
            case Order::workspace_destroyed_open:
                a = {};
                viewed = {};
                // There was no close call, so the destructor has to close the view that is still
                // held.
                workspace.reset();
                EXPECT_TRUE(view->isClosed());
                break;
            }
            viewed = {};
            view.reset();
        }

        // a view made from the shared workspace keeps it alive, and the last of them lets it go
        auto shared = std::shared_ptr<Workspace>(makeWorkspace());
        // The pointer returned by open is a temporary that ends with this statement, so no fixture
        // is left to outlive the workspace.
        commitText(shared->open("a", AccessType::READ_WRITE), "a");
        auto view = std::make_shared<WorkspaceView>(shared, std::nullopt, WorkspaceView::StateNums{{"a", 2}});
        shared.reset();
        // State 2 is the first round's commit, so one reference is expected, however many the
        // rounds and the line above have added since.
        EXPECT_EQ(countOf(*view->getFixture(PrefixName("a")), "a"), 1u);
        view.reset();
    }

}
