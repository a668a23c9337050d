/*
 * Checks a log that keeps one slot per id: -1 for a closed id, 0 for an open clean one and 1 for
 * an open dirty one. The tests build a starting state with logOf, apply an operation and compare
 * the slots, including how the log grows, drops closed slots at its end and merges with another.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <workspace/MutationLog.hpp>

namespace hvk
{

    namespace
    {
        using Slots = std::vector<std::int8_t>;

        // A log holding the slots, reached through the log's own operations.
        // Requires: the last slot is not -1.
        MutationLog logOf(const Slots &slots)
        {
            // Starts with open slots, marks them dirty, then lowers those that should differ. For
            // {-1, 0, 1} the slots go from {0, 0, 0} to {1, 1, 1}, {-1, 1, 1} and {-1, 0, 1}. A
            // closed last slot would be trimmed away, hence the requirement.
            MutationLog log(static_cast<int>(slots.size()));
            log.onDirty();
            for (std::uint32_t id = 0; id < slots.size(); ++id) {
                if (slots[id] == -1) {
                    log.endLocked(id);
                } else if (slots[id] == 0) {
                    log.beginLocked(id);
                }
            }
            EXPECT_EQ(log.slots(), slots);
            return log;
        }
    }

    TEST(MutationLogTest, StartsWithEveryIdOpenAndClean)
    {
        EXPECT_EQ(MutationLog(3).slots(), (Slots{0, 0, 0}));
        EXPECT_EQ(MutationLog(0).size(), 0u);
        EXPECT_EQ(MutationLog(-2).size(), 0u);
    }

    TEST(MutationLogTest, OnDirtyMarksOnlyOpenSlots)
    {
        MutationLog log = logOf({-1, 0, 1});
        log.onDirty();
        EXPECT_EQ(log.slots(), (Slots{-1, 1, 1}));
    }

    // Each change that can leave an open slot clean lets the next onDirty mark it again.
    TEST(MutationLogTest, ASlotOpenedOrMergedInCleanAfterOnDirtyIsMarkedByTheNext)
    {
        MutationLog opened = logOf({1, -1, 1});
        // Changes no slot, as the open ones are dirty already; what matters is that the log has
        // just been marked when the next calls open clean slots.
        opened.onDirty();
        opened.beginLocked(1);
        // Id 4 lies past the three slots, so the log grows to five and id 3 is filled in as
        // closed.
        opened.beginLocked(4);
        EXPECT_EQ(opened.slots(), (Slots{1, 0, 1, -1, 0}));
        opened.onDirty();
        EXPECT_EQ(opened.slots(), (Slots{1, 1, 1, -1, 1}));

        MutationLog merged = logOf({1});
        merged.onDirty();
        // The merged log is {0, 0}: slot 0 stays dirty, and slot 1 arrives open and clean.
        merged.add(MutationLog(2));
        EXPECT_EQ(merged.slots(), (Slots{1, 0}));
        merged.onDirty();
        EXPECT_EQ(merged.slots(), (Slots{1, 1}));
    }

    TEST(MutationLogTest, EndLockedReportsTheSlotAndDropsTrailingClosedOnes)
    {
        struct Case
        {
            Slots before;
            std::uint32_t id;
            bool dirty;
            Slots after;
        };
        // Ending id 2 of {0, -1, 1} closes it, and then both closed slots at the end go, leaving
        // {0}. A closed slot before an open one stays, and an id past the end changes nothing.
        const Case cases[] = {
            {{0, -1, 1}, 2, true, {0}},
            {{-1, -1, 0}, 2, false, {}},
            {{1, 0}, 0, true, {-1, 0}},
            {{1, 0}, 1, false, {1}},
            {{0, 1}, 2, false, {0, 1}},
            {{0, 1}, 7, false, {0, 1}},
            {{}, 0, false, {}},
        };
        for (const Case &c : cases) {
            MutationLog log = logOf(c.before);
            EXPECT_EQ(log.endLocked(c.id), c.dirty) << c.id;
            EXPECT_EQ(log.slots(), c.after) << c.id;
        }
    }

    TEST(MutationLogTest, AddKeepsTheLargerValuePerSlot)
    {
        struct Case
        {
            Slots into;
            Slots other;
            Slots after;
        };
        // A slot that one log lacks counts as closed, so the other's value wins. Closed and clean
        // give clean, as in -1 with 0.
        const Case cases[] = {
            {{-1, 0}, {1}, {1, 0}},
            {{0}, {-1, 1}, {0, 1}},
            {{1, -1, 0}, {0, 0, -1, 1}, {1, 0, 0, 1}},
            {{1, 1}, {}, {1, 1}},
        };
        for (const Case &c : cases) {
            MutationLog log = logOf(c.into);
            log.add(logOf(c.other));
            EXPECT_EQ(log.slots(), c.after);
        }
    }

    TEST(MutationLogTest, BeginLockedGrowsWithClosedSlotsAndReopensClean)
    {
        MutationLog log = logOf({1});
        log.beginLocked(3);
        EXPECT_EQ(log.slots(), (Slots{1, -1, -1, 0}));
        // Opening an id that is already open and dirty resets it to clean.
        log.beginLocked(0);
        EXPECT_EQ(log.slots(), (Slots{0, -1, -1, 0}));
    }

    TEST(MutationLogTest, EndAllLockedReportsDirtyIdsInOrderThenEmptiesTheLog)
    {
        MutationLog log = logOf({1, 0, -1, 1});
        std::vector<std::uint32_t> reported;
        // Id 1 is clean and id 2 closed, so neither is reported.
        log.endAllLocked([&](std::uint32_t id) { reported.push_back(id); });
        EXPECT_EQ(reported, (std::vector<std::uint32_t>{0, 3}));
        EXPECT_EQ(log.size(), 0u);
        // an empty log is all dirty at once; a slot opened after it is clean
        log.onDirty();
        log.beginLocked(0);
        EXPECT_EQ(log.slots(), (Slots{0}));

        MutationLog kept = logOf({1, 1});
        // The callback throws at id 1, after id 0 was reported. Both slots must still be dirty
        // afterwards, so none may be closed before the reports are through.
        EXPECT_THROW(kept.endAllLocked([](std::uint32_t id) {
            if (id == 1) {
                throw std::runtime_error("report");
            }
        }),
                     std::runtime_error);
        EXPECT_EQ(kept.slots(), (Slots{1, 1}));
    }

}
