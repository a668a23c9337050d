/*
 * Checks which handles a memspace lists as modified while atomic sections are opened, nested,
 * ended and cancelled. The first test walks one fixed sequence. The second runs random handle
 * operations and keeps its own model of the value each level should read and the section each
 * handle belongs to. Both compare the list by the address of the handle object, so a moved handle
 * must appear under its new place and a destroyed one must be gone. Handles are detached around
 * section changes, so that the next access maps the bytes of the current level.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <core/vspace/v_object.hpp>
#include <support/TestMemspace.hpp>

#include "../vspace/TestLayouts.hpp"

namespace hvk
{

    namespace
    {
        using testing::Pair16;

        // The order of the list does not matter to the tests. A set also hides duplicates, so the
        // random test compares the length as well.
        std::set<const vtypeless *> asSet(const std::vector<vtypeless *> &handles)
        {
            return {handles.begin(), handles.end()};
        }

        // modify maps the record for writing and is what puts the handle into the list of the
        // current section. The second half is kept as the complement of the first.
        void write(v_ptr<Pair16> &ptr, std::uint64_t value)
        {
            Pair16 *pair = ptr.modify();
            pair->setFirst(value);
            pair->setSecond(~value);
        }
    }

    // A copy of a handle mapped for writing is listed in its source's section; a section's
    // begin detaches the handles written before it (their copies are then plain handles), and a
    // cancel returns the section's writers, moved ones by their new place.
    TEST(ModifiedListTest, CopiesJoinTheSourcesSection)
    {
        testing::TestMemspace tm;
        Memspace &ms = tm.memspace();
        v_object<Pair16> outer(ms, std::uint64_t(1), std::uint64_t(2));
        const v_ptr<Pair16> outer_copy(outer);
        ms.beginAtomic();
        // The begin detached outer, yet outer stays listed under the level where it was written.
        EXPECT_FALSE(outer.isAttached());
        // Its source is no longer mapped, so this copy is a plain handle and is absent from the
        // expected sets below.
        const v_ptr<Pair16> detached_copy(outer);
        v_object<Pair16> middle(ms, std::uint64_t(3), std::uint64_t(4));
        // Starts as an unwritten handle on outer's record; only the assignment from middle brings
        // it into the list.
        v_ptr<Pair16> middle_copy(ms, outer.getAddress());
        middle_copy = middle;
        ms.beginAtomic();
        auto inner = std::make_unique<v_object<Pair16>>(ms, std::uint64_t(5), std::uint64_t(6));
        v_object<Pair16> innermost(ms, std::uint64_t(7), std::uint64_t(8));
        const v_ptr<Pair16> innermost_copy(innermost);
        // The list spans all open levels: two handles from before the sections, two from the first
        // and three from the second.
        EXPECT_EQ(asSet(ms.getModifiedList()), (std::set<const vtypeless *>{&outer, &outer_copy, &middle, &middle_copy,
                                                                             inner.get(), &innermost, &innermost_copy}));
        // The list entry must follow the move, because the handle owned by inner is destroyed
        // right after it. The cancel then returns moved in its place.
        const v_ptr<Pair16> moved(std::move(*inner));
        inner.reset();
        const std::vector<vtypeless *> touched = ms.cancelAtomic();
        EXPECT_EQ(asSet(touched), (std::set<const vtypeless *>{&moved, &innermost, &innermost_copy}));
        for (vtypeless *handle : touched) {
            handle->detach();
        }
        EXPECT_EQ(asSet(ms.getModifiedList()), (std::set<const vtypeless *>{&outer, &outer_copy, &middle, &middle_copy}));
        // Ending the section passes its entries to the level outside, so the list keeps the same
        // four handles although middle is detached.
        ms.endAtomic();
        EXPECT_FALSE(middle.isAttached());
        EXPECT_EQ(asSet(ms.getModifiedList()), (std::set<const vtypeless *>{&outer, &outer_copy, &middle, &middle_copy}));
        // Assigning an unwritten handle takes middle_copy off the list again, just as the reset of
        // middle does below.
        middle_copy = v_ptr<Pair16>(ms, outer.getAddress());
        EXPECT_EQ(asSet(ms.getModifiedList()), (std::set<const vtypeless *>{&outer, &outer_copy, &middle}));
        middle.reset();
        EXPECT_EQ(asSet(ms.getModifiedList()), (std::set<const vtypeless *>{&outer, &outer_copy}));
        tm.commit();
        EXPECT_TRUE(ms.getModifiedList().empty());
    }

    // Handles on a few records are written, moved, copied, reassigned and destroyed inside
    // nested sections. As the fixture does, a cancel detaches the handles it returns, and a
    // section's begin and end and a commit detach every handle (their owners commit them). The
    // modified list holds exactly the live handles written in each section, every handle reads
    // the bytes of the model, and the committed pages, reopened, hold the committed model.
    TEST(ModifiedListTest, ModifiedHandlesFollowTheirEntriesThroughSections)
    {
        constexpr int c_records = 6;
        constexpr int c_slots = 8;
        constexpr int c_steps = 400;
        for (const std::uint32_t seed : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed);
            testing::TestMemspace tm;
            Memspace &ms = tm.memspace();
            std::vector<Address> records;
            for (int r = 0; r < c_records; ++r) {
                // The values 0 and its complement match the first level of the model, which starts
                // with every record at 0.
                const v_object<Pair16> record(ms, std::uint64_t(0), ~std::uint64_t(0));
                records.push_back(record.getAddress());
                ms.alloc(testing::TestMemspace::PAGE / 2);
            }
            tm.commit();

            // the bytes as each open level sees them: the transaction's, then one per section
            std::vector<std::vector<std::uint64_t>> levels{std::vector<std::uint64_t>(c_records, 0)};
            // One handle and what the model knows of it. modified means mapped for writing, and it
            // differs from listed once a section begins: a handle written at level 0 is then
            // detached, so modified is false while listed stays 0.
            struct Slot
            {
                std::unique_ptr<v_ptr<Pair16>> ptr;
                int record = 0;
                bool modified = false;
                // the level whose part of the modified list holds the handle, -1 when none
                int listed = -1;
            };
            std::vector<Slot> slots(c_slots);
            std::mt19937 rng(seed);
            // The generator's sequence is fixed by the C++ standard and the plain remainder adds
            // no library-specific step, so a seed replays the same operations everywhere.
            const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
            // Values only grow, so no two writes store the same one and a stale read shows up.
            std::uint64_t next_value = 100;

            // Level 0 is the transaction outside any section, so levels has one entry more than
            // there are open sections.
            const auto depth = [&] { return static_cast<int>(levels.size()) - 1; };
            // Leaves listed alone, because detaching unmaps a handle without taking it off the
            // list.
            const auto detachAll = [&] {
                for (Slot &slot : slots) {
                    if (slot.ptr) {
                        slot.ptr->detach();
                        slot.modified = false;
                    }
                }
            };
            const auto checkList = [&] {
                std::set<const vtypeless *> expected;
                for (const Slot &slot : slots) {
                    if (slot.listed >= 0) {
                        expected.insert(slot.ptr.get());
                    }
                }
                ASSERT_EQ(asSet(ms.getModifiedList()), expected);
                // Catches a handle that is listed twice, which the comparison of sets would miss.
                ASSERT_EQ(ms.getModifiedList().size(), expected.size());
            };
            const auto checkSlot = [&](Slot &slot) {
                // Reading maps the handle if needed and must give the value of the innermost
                // level.
                ASSERT_EQ((*slot.ptr)->first(), levels.back()[slot.record]) << "record " << slot.record;
                if (!slot.modified) {
                    // a read mapping is its owner's to drop before a section ends
                    slot.ptr->detach();
                }
            };
            // The expected handles are collected before the memspace closes the section and before
            // the level is popped, since depth() names the closing section only until then.
            const auto closeSection = [&](bool cancel) {
                std::set<const vtypeless *> expected;
                for (Slot &slot : slots) {
                    if (slot.listed == depth()) {
                        if (cancel) {
                            expected.insert(slot.ptr.get());
                            slot.listed = -1;
                        } else {
                            // The handles now belong to the level outside: one written at level 2
                            // is listed at 1, and a later cancel of level 1 must return it.
                            slot.listed = depth() - 1;
                        }
                    }
                }
                if (cancel) {
                    const std::vector<vtypeless *> touched = ms.cancelAtomic();
                    ASSERT_EQ(asSet(touched), expected);
                    for (vtypeless *handle : touched) {
                        handle->detach();
                    }
                    for (Slot &slot : slots) {
                        // Handles of outer levels need no change, as they were detached when this
                        // section began and modified is already false for them.
                        if (expected.contains(slot.ptr.get())) {
                            slot.modified = false;
                        }
                    }
                    levels.pop_back();
                } else {
                    ms.endAtomic();
                    detachAll();
                    // The values of the ended section replace those of the level outside, whereas
                    // a cancel just drops them.
                    std::vector<std::uint64_t> top = std::move(levels.back());
                    levels.pop_back();
                    levels.back() = std::move(top);
                }
            };

            for (int step = 0; step < c_steps; ++step) {
                SCOPED_TRACE(step);
                // An operation that cannot run falls through to a later branch. On an empty slot,
                // 10 creates a handle, 45 clears the slot, and 70 begins a section if fewer than
                // three are open.
                const int op = pick(100);
                Slot &slot = slots[pick(c_slots)];
                // Both draws can give the same slot, which the copy and move branches exclude.
                Slot &other = slots[pick(c_slots)];
                if (op < 30 && slot.ptr) {
                    write(*slot.ptr, next_value);
                    levels.back()[slot.record] = next_value++;
                    slot.modified = true;
                    slot.listed = depth();
                } else if (op < 40) {
                    const int record = pick(c_records);
                    if (slot.ptr && pick(2) == 0) {
                        *slot.ptr = v_ptr<Pair16>(ms, records[record]);
                    } else {
                        // Replacing the pointer destroys the old handle, which must then leave the
                        // list, while the assignment above keeps the handle and changes what it
                        // points at.
                        slot.ptr = std::make_unique<v_ptr<Pair16>>(ms, records[record]);
                    }
                    slot = Slot{std::move(slot.ptr), record, false, -1};
                } else if (op < 50 && slot.ptr && &slot != &other) {
                    if (other.ptr && pick(2) == 0) {
                        *other.ptr = *slot.ptr;
                    } else {
                        other.ptr = std::make_unique<v_ptr<Pair16>>(*slot.ptr);
                    }
                    other.record = slot.record;
                    other.modified = slot.modified;
                    // A copy is listed only while its source is mapped for writing. From a source
                    // that is listed at 1 but detached, the copy gets -1.
                    other.listed = slot.modified ? slot.listed : -1;
                } else if (op < 60 && slot.ptr && &slot != &other) {
                    if (other.ptr && pick(2) == 0) {
                        *other.ptr = std::move(*slot.ptr);
                    } else {
                        other.ptr = std::make_unique<v_ptr<Pair16>>(std::move(*slot.ptr));
                    }
                    other.record = slot.record;
                    other.modified = slot.modified;
                    // Unlike a copy, a move carries the entry along even when the handle is
                    // detached.
                    other.listed = slot.listed;
                    slot = Slot{};
                } else if (op < 65) {
                    slot = Slot{};
                } else if (op < 80 && slot.ptr) {
                    checkSlot(slot);
                } else if (op < 85 && depth() < 3) {
                    // Clears modified in the model too, so copies made in the new section from
                    // these handles are expected to be plain.
                    detachAll();
                    ms.beginAtomic();
                    levels.push_back(levels.back());
                } else if (op < 90 && depth() > 0) {
                    closeSection(false);
                } else if (op < 95 && depth() > 0) {
                    closeSection(true);
                } else if (op < 97 && depth() == 0) {
                    // Commits happen only with no section open; at depth 0 the draws 85 to 94 also
                    // end up here. The commit empties the list, and a read-only reopen must show
                    // the values of level 0.
                    detachAll();
                    tm.commit();
                    for (Slot &each : slots) {
                        each.listed = -1;
                    }
                    const auto reopened = tm.reopen(AccessType::READ_ONLY);
                    for (int r = 0; r < c_records; ++r) {
                        ASSERT_EQ(v_ptr<Pair16>(reopened->memspace(), records[r])->first(), levels[0][r])
                            << "committed record " << r;
                    }
                } else if (op < 100) {
                    // Fresh handles read every record at the current level, including those that
                    // no slot points at.
                    for (int r = 0; r < c_records; ++r) {
                        ASSERT_EQ(v_ptr<Pair16>(ms, records[r])->first(), levels.back()[r]) << "record " << r;
                    }
                }
                checkList();
                // A failed ASSERT inside a lambda returns from that lambda only, so the failure
                // has to be picked up here to stop the test.
                ASSERT_FALSE(::testing::Test::HasFatalFailure());
            }
            // Sections still open are ended or cancelled at random, leaving level 0 alone for the
            // last writes.
            while (depth() > 0) {
                closeSection(pick(2) == 0);
            }
            // Each live handle must still be writable after all the sections. If two point at the
            // same record, the later slot wins in the model and in the pages alike.
            for (Slot &slot : slots) {
                if (slot.ptr) {
                    write(*slot.ptr, next_value);
                    levels[0][slot.record] = next_value++;
                }
            }
            detachAll();
            tm.commit();
            // The handles are destroyed before the reopen, so the final reads depend on the
            // committed pages and not on any mapping of theirs.
            slots.clear();
            const auto reopened = tm.reopen(AccessType::READ_ONLY);
            for (int r = 0; r < c_records; ++r) {
                EXPECT_EQ(v_ptr<Pair16>(reopened->memspace(), records[r])->first(), levels[0][r]) << "record " << r;
            }
        }
    }

}
