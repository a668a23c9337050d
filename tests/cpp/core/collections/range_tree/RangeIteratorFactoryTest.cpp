/*
 * Checks the iterators that a range factory makes over a range tree index against a model computed
 * directly from the same key and object pairs. The fixture fills one index and registers it with a
 * snapshot double; a test then builds a factory from the index pointer, the shared tree, a range
 * and a null-first flag, and walks its plain and FT iterators. Other tests send factories and
 * iterators through their stored bytes and back, with the snapshot resolving the index. The last
 * two change the tree in the middle of a walk, where the iterator has to be detached before the
 * walk goes on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <core/collections/full_text/FT_Serialization.hpp>
#include <core/collections/range_tree/RangeIteratorFactory.hpp>
#include <core/exception/Exceptions.hpp>
#include <testing/ExpectError.hpp>

#include "RangeQueryTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using namespace testing;
        using Index = TestIndex<std::int64_t>;
        using Factory = RangeIteratorFactory<std::int64_t>;
        using Range = RT_Range<std::int64_t>;

        constexpr std::optional<std::int64_t> NONE = std::nullopt;

        // Takes both bounds first and the two flags after them, while RT_Range wants each flag
        // right behind its bound. An absent bound leaves that end open.
        Range range(std::optional<std::int64_t> min, std::optional<std::int64_t> max, bool min_inclusive = true,
                    bool max_inclusive = true)
        {
            return Range{min, min_inclusive, max, max_inclusive};
        }

        // keys 0..11 from ascending inserts (blocks [0-2] [3-5] [6-8] [9-11] of three), objects
        // 100 + key, and -7 ... -1 as 93 ... 99; objects 500, 501 have no key
        KeyedObjects<std::int64_t> keyed()
        {
            KeyedObjects<std::int64_t> pairs;
            for (std::int64_t key = -7; key < 12; ++key) {
                pairs.emplace_back(key, static_cast<std::uint64_t>(100 + key));
            }
            return pairs;
        }

        // The index has 19 keyed objects and two null ones, in blocks of at most three, so that
        // even short ranges cross block borders. Opening it also registers it with the snapshot,
        // which the reading tests depend on.
        struct RangeQueryTest : IndexTest<std::int64_t>
        {
            void SetUp() override
            {
                IndexTest::SetUp();
                open(3, keyed(), Keys{500, 501});
            }

            Factory factory(const Range &r, bool null_first) const
            {
                // The holder shares ownership of the fixture's tree, so a factory reads the same
                // tree object that the fixture changes.
                return Factory(index->index(), index->holder(), r, null_first);
            }

            // The objects the range holds, from the model.
            static Keys expected(const Range &r, bool null_first)
            {
                Keys keys;
                for (const auto &[key, object] : keyed()) {
                    if (r.contains(key)) {
                        keys.push_back(object);
                    }
                }
                // Nulls belong to a range only when the end they sort at is open. With nulls last,
                // range(4, NONE) includes 500 and 501, while range(NONE, 4) leaves them out.
                if (null_first ? !r.m_min : !r.m_max) {
                    keys.insert(keys.end(), {500, 501});
                }
                // Sorting by object drops the walking order, so one model serves both iterators:
                // the plain walk is sorted before the comparison, and the FT walk is compared with
                // the reversed list.
                std::sort(keys.begin(), keys.end());
                return keys;
            }

            std::unique_ptr<IteratorFactory> readFactory(const Bytes &bytes)
            {
                auto position = bytes.cbegin();
                auto result = deserializeIteratorFactory(snapshot, position, bytes.cend());
                // A reader that stops short or runs past its record would corrupt whatever follows
                // it in a stream, so the position must land exactly on the end.
                EXPECT_TRUE(position == bytes.cend());
                return result;
            }
        };

        Keys descending(Keys keys)
        {
            std::sort(keys.rbegin(), keys.rend());
            return keys;
        }
    }

    TEST_F(RangeQueryTest, BothIteratorsHoldTheKeysInsideAndTheNullsOnTheirSide)
    {
        struct Case
        {
            const char *name;
            Range range;
            bool null_first;
        };
        const std::vector<Case> cases = {
            {"both bounds inclusive", range(2, 7), true},
            {"signed keys", range(-5, 5), false},
            {"no bounds, nulls first", range(NONE, NONE), true},
            {"no bounds, nulls last", range(NONE, NONE), false},
            {"nulls last, open above", range(4, NONE), false},
            {"nulls first, open below", range(NONE, 4), true},
            {"nulls last, bounded above", range(NONE, 4), false},
            {"nulls first, bounded below", range(4, NONE), true},
            {"one key", range(5, 5), true},
            {"one key, lower exclusive", range(5, 5, false, true), true},
            {"one key, upper exclusive", range(5, 5, true, false), true},
            {"exclusive at ranges' first keys", range(3, 9, false, false), true},
            {"inclusive at ranges' first keys", range(3, 9), true},
            {"above every key, nulls last", range(50, NONE), false},
            {"above every key, nulls first", range(50, NONE), true},
            {"above every key, bounded", range(50, 60), false},
            {"below every key", range(NONE, -50), false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const Factory made = factory(c.range, c.null_first);
            const Keys want = expected(c.range, c.null_first);
            const Keys plain = walkNext(*made.createBaseIterator());
            EXPECT_EQ(sorted(plain), want) << "the plain iterator";
            EXPECT_EQ(walkNext(*made.createFTIterator()), descending(want)) << "the FT iterator";
            // The model adds 500 and 501 together and the keyed objects end at 111, so finding 500
            // is enough to know that both nulls are expected.
            const bool nulls = std::find(want.begin(), want.end(), 500) != want.end();
            if (nulls && want.size() > 2) {
                // The nulls are the first or the last two entries of the plain walk. For range(4,
                // NONE) with nulls last, keys 4 to 11 give eight objects and the nulls make ten,
                // so they start at position 8.
                const std::size_t at = c.null_first ? 0 : want.size() - 2;
                EXPECT_EQ(Keys(plain.begin() + at, plain.begin() + at + 2), (Keys{501, 500}))
                    << "nulls by descending address, on their side";
            }
        }
    }

    TEST_F(RangeQueryTest, RangesWalkBlocksAscendingEachByDescendingAddress)
    {
        // objects numbered against their keys' order inside each block
        const Index crossed(memspace(), 2, {{10, 5}, {11, 9}, {20, 7}, {21, 3}});
        const Factory made(crossed.index(), crossed.holder(), range(NONE, NONE), true);
        // Blocks of two hold keys 10 and 11 with objects 5 and 9, then keys 20 and 21 with objects
        // 7 and 3. The plain walk finishes one block before the next, so 5 comes ahead of 7.
        EXPECT_EQ(walkNext(*made.createBaseIterator()), (Keys{9, 5, 7, 3}));
        // The FT walk keeps one descending order across the blocks, so 7 from the second block
        // comes between 9 and 5 from the first.
        EXPECT_EQ(walkNext(*made.createFTIterator()), (Keys{9, 7, 5, 3}));
        const auto it = made.createBaseIterator();
        EXPECT_EQ(walkNext(*it->begin()), (Keys{9, 5, 7, 3})) << "begin starts over";
        EXPECT_EQ(it->begin()->getUID(), it->getUID());

        // an index of objects without keys only
        const Index nulls_only(memspace(), 2, {}, Keys{4, 8});
        for (const bool null_first : {true, false}) {
            const Factory open(nulls_only.index(), nulls_only.holder(), range(NONE, NONE), null_first);
            EXPECT_EQ(walkNext(*open.createBaseIterator()), (Keys{8, 4}));
            EXPECT_EQ(walkNext(*open.createFTIterator()), (Keys{8, 4}));
            // The bound is placed on the end where the nulls sort, which shuts them out; with no
            // keys either, both iterators must start at their end.
            const Factory closed(nulls_only.index(), nulls_only.holder(),
                                 null_first ? range(1, NONE) : range(NONE, 1), null_first);
            EXPECT_TRUE(closed.createBaseIterator()->isEnd());
            EXPECT_TRUE(closed.createFTIterator()->isEnd());
        }
    }

    TEST_F(RangeQueryTest, AnIndexWithoutATreeIsEmptyAndStillWritesItsBytes)
    {
        const Factory none(index->index(), SharedPtrWrapper<std::int64_t>(), range(NONE, NONE), true);
        EXPECT_TRUE(none.createBaseIterator()->isEnd());
        EXPECT_TRUE(none.createFTIterator()->isEnd());
        const Bytes bytes = bytesOf(none);
        // The shortest record: 2 bytes of factory type, then 8 each for key type, value type,
        // prefix and address make 34, followed by the has-lower, has-upper and null-first bytes.
        ASSERT_EQ(bytes.size(), 37u);
        EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes.data(), 2), 4u);
        const RangeIteratorFactory<std::uint64_t> unsigned_none(index->index(), {}, {}, false);
        EXPECT_EQ(loadUnaligned<std::uint64_t>(bytesOf(unsigned_none).data(), 2), 8u);
    }

    TEST_F(RangeQueryTest, SignaturesAndComparisonsNameTheIndexAndTheFlags)
    {
        const auto base = [&](const Range &r) { return factory(r, true).createBaseIterator(); };
        const auto a = base(range(1, 5));
        EXPECT_EQ(signatureOf(*a), signatureOf(*base(range(-3, 9)))) << "bound values do not count";
        EXPECT_EQ(a->compareTo(*base(range(-3, 9))), 0.0);
        // The null-first flag does not enter the signature, while the inclusive flag of a bound
        // does, as the next check shows.
        EXPECT_EQ(signatureOf(*a), signatureOf(*factory(range(1, 5), false).createBaseIterator()));
        EXPECT_NE(signatureOf(*a), signatureOf(*base(range(1, 5, false, true))));
        const Index other(memspace(), 3, {{1, 1}});
        const auto elsewhere = Factory(other.index(), other.holder(), range(1, 5), true).createBaseIterator();
        EXPECT_NE(signatureOf(*a), signatureOf(*elsewhere));
        // Comparison gives 0.0 for the same index and flags, even with other bound values, and 1.0
        // once the index differs.
        EXPECT_EQ(a->compareTo(*elsewhere), 1.0);
        // the joinable form signs as the plain one
        EXPECT_EQ(signatureOf(*factory(range(1, 5), true).createFTIterator()), signatureOf(*a));
    }

    TEST_F(RangeQueryTest, StoredFactoriesAndRangesReadBack)
    {
        struct Case
        {
            Range range;
            std::size_t size;
        };
        // Each bound adds 9 bytes to the 37 of an open range: an 8-byte value and its inclusive
        // byte. One bound gives 46 and two give 55, whichever side the single bound is on.
        for (const Case c : std::vector<Case>{{range(NONE, NONE), 37},
                                             {range(-5, NONE, false), 46},
                                             {range(NONE, 7), 46},
                                             {range(-5, 7, true, false), 55}}) {
            for (const bool null_first : {true, false}) {
                const Factory written = factory(c.range, null_first);
                const Bytes bytes = bytesOf(written);
                SCOPED_TRACE(bytes.size());
                ASSERT_EQ(bytes.size(), c.size);
                EXPECT_EQ(loadUnaligned<std::uint16_t>(bytes.data(), 0), 1u);
                EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes.data(), 10), 10u);
                EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes.data(), 18), FILE_UUID);
                EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes.data(), 26), index->tree().getAddress().m_value);
                EXPECT_EQ(bytes.back(), null_first ? 1 : 0);
                const auto read = readFactory(bytes);
                EXPECT_EQ(bytesOf(*read), bytes);
                // The snapshot holds a tree object of its own, opened at the same address, so
                // equal walks show that the read factory found the index through its stored prefix
                // and address.
                EXPECT_EQ(walkNext(*read->createBaseIterator()), walkNext(*written.createBaseIterator()));
                EXPECT_EQ(walkNext(*read->createFTIterator()), walkNext(*written.createFTIterator()));
            }
        }
        // a has-lower byte other than 1 reads as absent; the next byte is the has-upper byte
        Bytes stored = bytesOf(factory(range(NONE, 7), true));
        stored[34] = 2;
        EXPECT_EQ(sorted(walkNext(*readFactory(stored)->createBaseIterator())), expected(range(NONE, 7), true));
        Bytes flagged = bytesOf(factory(range(2, NONE), true));
        // With a lower bound the has-lower byte is at 34, the value at 35 to 42 and its inclusive
        // flag at 43. The low bit of 0xFE is 0, so key 2 drops out and the walk starts from key 3.
        flagged[43] = 0xFE;
        EXPECT_EQ(sorted(walkNext(*readFactory(flagged)->createBaseIterator())), expected(range(2, NONE, false), true))
            << "an inclusive flag is the byte's low bit";
    }

    TEST_F(RangeQueryTest, StoredFactoriesThatAreCutOrOfAnotherKindAreRefused)
    {
        const Bytes good = bytesOf(factory(range(-5, 7), true));
        const auto with = [&](std::size_t at, std::uint8_t value) { return withByte(good, at, value); };
        const std::vector<Refusal> cases = {
            {with(0, 2), "Unsupported IteratorFactory type: 2"},
            {with(2, 9), "Unsupported key type ID: 9"},
            {with(10, 9), "Value type mismatch: 9 != 10"},
            {Bytes(good.begin(), good.begin() + 26), "Not enough bytes to read"},
        };
        for (const Refusal &c : cases) {
            SCOPED_TRACE(c.message);
            expectError<InternalException>([&] { readFactory(c.bytes); }, c.message);
        }
        // Tries each proper prefix, from no bytes up to 54 of the 55, so a cut inside a field is
        // refused just as one between fields is.
        for (std::size_t length = 0; length < good.size(); ++length) {
            SCOPED_TRACE(length);
            expectError<InternalException>([&] { readFactory(Bytes(good.begin(), good.begin() + length)); },
                                           "Not enough bytes to read");
        }
        // The typed reader starts at the key type, so the 2-byte factory type, which the general
        // reader consumes first, has to be skipped.
        Bytes payload(good.begin() + 2, good.end());
        expectError<InternalException>(
            [&] {
                auto position = payload.cbegin();
                deserializeRangeIteratorFactory<std::uint64_t>(snapshot, position, payload.cend());
            },
            "Key type mismatch: 4 != 8");
        // Offset 18 is the lowest byte of the prefix UUID. The record is still well formed, so the
        // failure comes from looking up the prefix and is an InputException, unlike the format
        // errors above.
        expectError<InputException>([&] { readFactory(with(18, 0x42)); },
                                    "Prefix: " + std::to_string((FILE_UUID & ~std::uint64_t(0xFF)) | 0x42) + " not found");
    }

    TEST_F(RangeQueryTest, ARangeInsideAStoredQueryReadsBack)
    {
        const auto ft = factory(range(2, 9, false), false).createFTIterator();
        const Bytes bytes = bytesOf(*ft);
        ASSERT_EQ(bytes.size(), 55u);
        EXPECT_EQ(loadUnaligned<std::uint16_t>(bytes.data(), 0), 2u);
        EXPECT_EQ(bytes.back(), 0) << "the null-first byte closes the record";
        const auto read = [&](const Bytes &stored) {
            auto position = stored.cbegin();
            auto result = deserializeFT_Iterator<UniqueAddress>(snapshot, position, stored.cend());
            EXPECT_TRUE(position == stored.cend());
            return result;
        };
        const auto restored = read(bytes);
        ASSERT_NE(restored, nullptr);
        EXPECT_EQ(bytesOf(*restored), bytes);
        // The exclusive lower bound leaves out key 2, so keys 3 to 9 come back as 109 down to 103.
        // The upper end is bounded, so the nulls, sorted last here, stay out.
        EXPECT_EQ(walkNext(*restored), (Keys{109, 108, 107, 106, 105, 104, 103}));
        // inside a union with fixed keys
        const Bytes tree = composite(4, -1, 1, {bytes, fixedRecord(-1, {104, 300})});
        // Object 104 is in both the range and the fixed keys but comes out once; 300 is only in
        // the fixed keys and leads the descending order.
        EXPECT_EQ(walkNext(*read(tree)), (Keys{300, 109, 108, 107, 106, 105, 104, 103}));
        // the unsigned key type
        const TestIndex<std::uint64_t> dates(memspace(), 3, {{1, 11}, {~std::uint64_t(0), 12}, {5, 13}});
        // The reader finds the index through the snapshot, so it must be registered before the
        // stored iterator is read.
        dates.registerWith(snapshot);
        const RangeIteratorFactory<std::uint64_t> later(dates.index(), dates.holder(), {std::uint64_t(2), true, {}, true},
                                                        true);
        // The greatest unsigned key lies above the bound of 2, so object 12 belongs to the result;
        // compared as signed, that key would be -1 and fall outside. Key 1 is left out.
        EXPECT_EQ(walkNext(*read(bytesOf(*later.createFTIterator()))), (Keys{13, 12}));
    }

    // A detach lets go of the tree; the iteration goes on over the tree as it then stands, from
    // where it was, so that a split block or a freed one is neither read nor walked twice.
    TEST_F(RangeQueryTest, DetachedIteratorsGoOnAfterTheirPosition)
    {
        for (const bool joinable : {false, true}) {
            SCOPED_TRACE(joinable ? "FT iterator" : "plain iterator");
            Index tree(memspace(), 4, {});
            KeyedObjects<std::int64_t> pairs;
            for (std::int64_t key = 0; key < 40; ++key) {
                // 17 and 40 share no factor, so the 40 objects are distinct and scattered against
                // key order: keys 1, 2 and 3 get 1017, 1034 and 1011. Walking by address therefore
                // jumps between blocks.
                pairs.emplace_back(key, static_cast<std::uint64_t>(1000 + (key * 17) % 40));
            }
            tree.change(pairs, {}, {7, 8}, {});
            // Nulls sort last in the plain walk, and 7 and 8 are the lowest addresses in the FT
            // walk, so neither is reached within the first ten steps.
            const Factory made(tree.index(), tree.holder(), range(NONE, NONE), false);
            std::unique_ptr<FT_IteratorBase> it =
                joinable ? std::unique_ptr<FT_IteratorBase>(made.createFTIterator()) : made.createBaseIterator();
            Keys seen;
            take(*it, seen, 10);
            // The iterator must let go of the tree before the change below, which rebuilds the
            // blocks it was reading.
            it->detach();
            // split blocks on both sides of the position, free whole blocks, add new pairs
            KeyedObjects<std::int64_t> added, erased;
            for (std::int64_t key = 0; key < 40; key += 2) {
                added.emplace_back(key, 2000 + static_cast<std::uint64_t>(key));
            }
            // An erase names the pair, so the object is computed by the same formula as at the
            // insert.
            for (std::int64_t key = 24; key < 32; ++key) {
                erased.emplace_back(key, static_cast<std::uint64_t>(1000 + (key * 17) % 40));
            }
            tree.change(added, erased, {}, {8});
            expectLayout(tree.tree());
            take(*it, seen);
            std::set<std::uint64_t> once(seen.begin(), seen.end());
            EXPECT_EQ(once.size(), seen.size()) << "nothing twice";
            for (const auto &[key, object] : pairs) {
                const bool kept = key < 24 || key >= 32;
                const auto before = static_cast<std::size_t>(std::count(seen.begin(), seen.begin() + 10, object));
                // A kept object must appear exactly once; an erased one only if it was handed out
                // before the detach. The FT walk starts with 1039 down to 1030, so it has already
                // given 1036 and 1030, of the erased keys 28 and 30. The added 2000s are only
                // checked for duplicates.
                EXPECT_EQ(once.count(object), kept ? 1u : before) << "key " << key;
            }
            EXPECT_EQ(once.count(7), 1u);
            EXPECT_EQ(once.count(8), 0u) << "a null erased before it was reached";
        }
    }

    TEST_F(RangeQueryTest, AReaderGoesOnAfterItsRefresh)
    {
        const Address address = index->tree().getAddress();
        commit();
        auto reading = reader();
        // The reader opens its own tree at the committed address in its own memspace, while the
        // fixture's tree stays on the writing side.
        auto tree = std::make_shared<RangeTree<std::int64_t>>(mptr(reading->memspace(), address));
        const Factory made(mptr(reading->memspace(), address), SharedPtrWrapper<std::int64_t>(tree), range(NONE, NONE),
                           true);
        for (const bool joinable : {false, true}) {
            std::unique_ptr<FT_IteratorBase> it =
                joinable ? std::unique_ptr<FT_IteratorBase>(made.createFTIterator()) : made.createBaseIterator();
            Keys seen;
            take(*it, seen, 5);
            // the writer splits every block and commits; the reader refreshes and detaches
            KeyedObjects<std::int64_t> more;
            for (std::int64_t key = -7; key < 12; ++key) {
                // The first pass adds objects 300 to 318 and the second 400 to 418, which keeps
                // them apart from each other and from the fixture's 93 to 111, 500 and 501. A
                // repeat in the walk thus cannot come from the data.
                more.emplace_back(key, 300 + static_cast<std::uint64_t>(key + 7) + (joinable ? 100 : 0));
            }
            index->change(more, {}, {}, {});
            commit();
            // The detach comes before the refresh, so the iterator no longer holds on to the tree
            // when the reader moves to the newly committed state.
            it->detach();
            reading->refresh();
            take(*it, seen);
            const std::set<std::uint64_t> once(seen.begin(), seen.end());
            EXPECT_EQ(once.size(), seen.size());
            // Only the fixture's original objects must each appear once; whether an added one is
            // met depends on where the iterator stood.
            for (const std::uint64_t object : expected(range(NONE, NONE), true)) {
                EXPECT_EQ(once.count(object), 1u) << object;
            }
        }
    }

}
