/*
 * Drives the function table behind MorphingBIndex directly, for each of its seven forms, without
 * the index that normally switches between them. The helpers build a form object over given
 * values, wrap it in a table and read its items back; each test then calls the table's functions,
 * passing m_raw as the object to work on. Storage is released by an explicit m_destroy with the
 * memspace, apart from the lifetime of the form object, and most tests end by checking that no
 * bytes stay allocated.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <core/collections/b_index/mb_index.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

#include "MorphingIndexSupport.hpp"

namespace hvk::bindex_interface_test
{

    namespace
    {
        using testing::expectError;
        using testing::TestMemspace;

        using Index = MorphingBIndex<UniqueAddress>;
        using Impl = Index::Impl;
        // N runs from 0 to 6: empty, a single item, sequences of two, three and four items, a
        // sorted vector and a b-index.
        template <int N> using Form = Index::form<N>;
        using Values = std::vector<std::uint64_t>;

        UniqueAddress U(std::uint64_t value) { return UniqueAddress::fromValue(value); }

        // The table of form N over a new object of it holding the values (ascending).
        template <int N> Impl tableOf(Memspace &ms, const Values &values)
        {
            // These items are gone when the function returns, so a form has to take its own copy
            // while it is constructed.
            const auto items = testing::itemsOf<UniqueAddress>(values);
            const UniqueAddress *first = items.data();
            const UniqueAddress *last = first + items.size();
            // The branch not chosen is not instantiated, so form 0 needs no constructor taking a
            // range of items.
            if constexpr (N == 0) {
                return createInterface<Impl, Form<0>>(make_shared_void<Form<0>>(ms));
            } else {
                return createInterface<Impl, Form<N>>(make_shared_void<Form<N>>(ms, first, last));
            }
        }

        // Turns a form number known only at run time into the template argument, so tests can loop
        // over forms. Anything outside 0 to 5 yields form 6.
        Impl tableOf(Memspace &ms, int form, const Values &values)
        {
            switch (form) {
            case 0:
                return tableOf<0>(ms, values);
            case 1:
                return tableOf<1>(ms, values);
            case 2:
                return tableOf<2>(ms, values);
            case 3:
                return tableOf<3>(ms, values);
            case 4:
                return tableOf<4>(ms, values);
            case 5:
                return tableOf<5>(ms, values);
            default:
                return tableOf<6>(ms, values);
            }
        }

        Values valuesOf(const Impl &table)
        {
            // One slot more than the items, filled with a marker that must survive the copy. The
            // extra slot also gives an empty table a valid buffer. The values made by valuesOfForm
            // reach at most 7000, below 0xdead (57005), so none can pass for the marker.
            std::vector<UniqueAddress> out(table.m_size(table.m_raw) + 1, U(0xdead));
            const std::size_t n = table.m_copy_all(table.m_raw, out.data());
            EXPECT_EQ(out.back(), U(0xdead)) << "written past the items";
            Values values;
            for (std::size_t i = 0; i < n; ++i) {
                values.push_back(out[i].getValue());
            }
            return values;
        }

        // Gives multiples of 10, as many as suit the form: exactly the fixed count for forms 0 to
        // 4, then 12 and 700. The number 15 is therefore absent from every form. The form indexes
        // the counts and must lie between 0 and 6.
        Values valuesOfForm(int form)
        {
            static const std::size_t counts[] = {0, 1, 2, 3, 4, 12, 700};
            Values values;
            for (std::size_t i = 1; i <= counts[form]; ++i) {
                values.push_back(10 * i);
            }
            return values;
        }

        // The memory forms and the sequences refuse to insert and to erase, held key or not.
        TEST(MorphingBIndexTableTest, ImmutableFormsRefuseChanges)
        {
            TestMemspace tm;
            // Indexed by form, so the order must follow the form numbers: the three sequences
            // share one text, the two memory forms have their own.
            const char *erase_messages[] = {"Erase operation not permitted on empty_index",
                                            "Erase operation not permitted on itty_index",
                                            "Operation not permitted, v_sorted_sequence is immutable collection",
                                            "Operation not permitted, v_sorted_sequence is immutable collection",
                                            "Operation not permitted, v_sorted_sequence is immutable collection"};
            for (int form = 0; form <= 4; ++form) {
                SCOPED_TRACE(form);
                const Values values = valuesOfForm(form);
                Impl table = tableOf(tm.memspace(), form, values);
                // Taken before the refused calls, to show afterwards that they left the address as
                // well as the items unchanged.
                const Address address = table.m_get_addr(table.m_raw);
                // 10 is held by forms 1 to 4 and 15 by none, so the refusal cannot depend on
                // finding the key.
                for (const std::uint64_t key : {std::uint64_t(10), std::uint64_t(15)}) {
                    expectError<InternalException>([&] { table.m_insert(table.m_raw, U(key)); },
                                                   "Cannot insert to immutable collection");
                    expectError<InternalException>([&] { table.m_erase(table.m_raw, U(key)); }, erase_messages[form]);
                }
                EXPECT_EQ(valuesOf(table), values);
                EXPECT_EQ(table.m_get_addr(table.m_raw), address);
                table.m_destroy(table.m_raw, tm.memspace());
            }
            EXPECT_EQ(tm.allocator().liveBytes(), 0u);
        }

        // Lookups find by equivalence and copy the stored item out; updates overwrite it and
        // hand out the old one; an absent key writes nothing. The same on every form.
        TEST(MorphingBIndexTableTest, LookupsAndUpdatesOnEveryForm)
        {
            TestMemspace tm;
            for (int form = 0; form <= 6; ++form) {
                SCOPED_TRACE(form);
                const Values values = valuesOfForm(form);
                Impl table = tableOf(tm.memspace(), form, values);
                void *raw = table.m_raw;
                EXPECT_EQ(table.m_size(raw), values.size());
                EXPECT_EQ(table.m_empty(raw), values.empty());
                EXPECT_EQ(valuesOf(table), values);
                for (const std::uint64_t v : values) {
                    EXPECT_TRUE(table.m_find_existing(raw, U(v)));
                }
                // Lies between the first two items, or past the only one in form 1.
                const UniqueAddress absent = U(15);
                EXPECT_FALSE(table.m_find_existing(raw, absent));
                // The probe goes in as the key and comes back as the stored item, so on a miss it
                // must still equal what was passed.
                UniqueAddress probe = absent;
                EXPECT_FALSE(table.m_find_one(raw, probe));
                EXPECT_EQ(probe, absent);
                // 1 is in no form, so an old value still equal to it shows that the failed update
                // wrote nothing.
                UniqueAddress old = U(1);
                EXPECT_FALSE(table.m_update_existing(raw, absent, &old));
                EXPECT_EQ(old, U(1));
                if (!values.empty()) {
                    probe = U(values.back());
                    EXPECT_TRUE(table.m_find_one(raw, probe));
                    // Overwrites the item with an equal one, so the values stay comparable with
                    // the originals at the end.
                    EXPECT_TRUE(table.m_update_existing(raw, U(values.back()), &old));
                    EXPECT_EQ(old, U(values.back()));
                    // The old item is optional: a null pointer skips handing it out.
                    EXPECT_TRUE(table.m_update_existing(raw, U(values.front()), nullptr));
                }
                table.m_commit(raw);
                // Read again after the commit, so that neither the updates nor the commit may have
                // changed the items.
                EXPECT_EQ(valuesOf(table), values);
                table.m_destroy(raw, tm.memspace());
                EXPECT_EQ(tm.allocator().liveBytes(), 0u);
            }
        }

        // What each form reports as its storage: nothing for the memory forms, N items for a
        // sequence, the whole block for a sorted vector (its capacity the power of two of the
        // items it was built from, 8 when built from nothing), and for a b-index the node
        // record, a record per node and one more, and the blocks.
        TEST(MorphingBIndexTableTest, StorageSizesByForm)
        {
            TestMemspace tm;
            Memspace &ms = tm.memspace();
            struct Case
            {
                int form;
                Values values;
                std::uint64_t bytes;
            };
            // A sorted vector takes 12 bytes plus 8 for each slot of capacity, not for each item:
            // three items round up to 4 slots, which is 44 bytes. The b-index case adds 40, two
            // records of 40 for its single node, and a block of 76 (12 + 8 * 8), 196 in all.
            const Case cases[] = {
                {0, {}, 0},
                {1, {10}, 0},
                {2, {10, 20}, 16},
                {3, {10, 20, 30}, 24},
                {4, {10, 20, 30, 40}, 32},
                {5, {10}, 12 + 8 * 1},
                {5, {10, 20}, 12 + 8 * 2},
                {5, {10, 20, 30}, 12 + 8 * 4},
                {5, {10, 20, 30, 40}, 12 + 8 * 4},
                {6, {10, 20, 30}, 40 + 40 * 2 + 76},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(::testing::Message() << "form " << c.form << ", " << c.values.size() << " items");
                Impl table = tableOf(ms, c.form, c.values);
                EXPECT_EQ(table.m_size_of(table.m_raw), c.bytes);
                table.m_destroy(table.m_raw, ms);
            }
            // Made here rather than by tableOf, which passes a range to this form; the constructor
            // without one gives capacity 8, hence 12 + 8 * 8 = 76 bytes.
            Impl vector = createInterface<Impl, Form<5>>(make_shared_void<Form<5>>(ms));
            EXPECT_EQ(vector.m_size_of(vector.m_raw), 76u);
            vector.m_destroy(vector.m_raw, ms);
            EXPECT_EQ(tm.allocator().liveBytes(), 0u);
        }

        // A sorted vector changes in place: an erase keeps its block, an absent key changes
        // nothing, an insert into a full block doubles it at a new address, an equivalent item
        // is stored again; emptied, it is walked as ended.
        TEST(MorphingBIndexTableTest, SortedVectorsChangeInPlace)
        {
            TestMemspace tm;
            // Four items fill a capacity of 4 exactly, so the block has no room to spare at the
            // start.
            Impl table = tableOf<5>(tm.memspace(), {10, 20, 30, 40});
            void *raw = table.m_raw;
            const Address address = table.m_get_addr(raw);
            table.m_erase(raw, U(15));
            table.m_erase(raw, U(20));
            EXPECT_EQ(valuesOf(table), (Values{10, 30, 40}));
            EXPECT_EQ(table.m_get_addr(raw), address);
            EXPECT_EQ(table.m_size_of(raw), 12u + 8 * 4);
            // Takes the slot the erase freed, so the block is full again and the next insert has
            // to grow it from 4 to 8.
            table.m_insert(raw, U(20));
            table.m_insert(raw, U(50));
            // Only the block has moved. The raw pointer refers to the form object, so it stays
            // usable for the calls below.
            EXPECT_NE(table.m_get_addr(raw), address);
            EXPECT_EQ(table.m_size_of(raw), 12u + 8 * 8);
            table.m_insert(raw, U(50));
            EXPECT_EQ(valuesOf(table), (Values{10, 20, 30, 40, 50, 50}));
            // 50 is listed twice because it is stored twice, giving one erase for each item.
            for (const std::uint64_t v : {10, 20, 30, 40, 50, 50}) {
                table.m_erase(raw, U(v));
            }
            EXPECT_TRUE(table.m_empty(raw));
            EXPECT_EQ(valuesOf(table), Values{});
            // An emptied vector still has its block, so both directions are tried to show that
            // neither yields a leftover item.
            for (const std::int32_t direction : {1, -1}) {
                // The iterator comes back with its type erased; the shared pointer must stay alive
                // while the cast pointer is used.
                const std::shared_ptr<void> begun = table.m_begin(raw, direction);
                EXPECT_TRUE(static_cast<const joinable_const_iterator<UniqueAddress> *>(begun.get())->isEnd());
            }
            table.m_destroy(raw, tm.memspace());
            EXPECT_EQ(tm.allocator().liveBytes(), 0u);
        }

        // A table co-owns its form object: a copy kept past the holder's switch still reaches
        // the old object, which goes with the last copy.
        TEST(MorphingBIndexTableTest, ATableKeepsItsFormAlive)
        {
            TestMemspace tm;
            Impl table = tableOf<3>(tm.memspace(), {10, 20, 30});
            // Watches the form object without owning it, so it cannot itself keep the object
            // alive.
            const std::weak_ptr<void> object = table.m_instance;
            // Held by a pointer so that the last copy can be dropped at a chosen moment, before
            // the final check.
            auto copy = std::make_unique<Impl>(table);
            // Drops this table's share of the old object, leaving the copy as its owner.
            table = tableOf<0>(tm.memspace(), {});
            EXPECT_FALSE(object.expired());
            EXPECT_EQ(valuesOf(*copy), (Values{10, 20, 30}));
            // Releases the stored items while the copy still reaches the object; the object itself
            // goes only with the reset that follows.
            copy->m_destroy(copy->m_raw, tm.memspace());
            copy.reset();
            EXPECT_TRUE(object.expired());
        }

    }

}
