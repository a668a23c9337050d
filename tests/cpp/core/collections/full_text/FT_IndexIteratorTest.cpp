/*
 * Exercises the leaf iterator over sets of addresses: b-indexes in a memspace, plain arrays in
 * memory and posting lists of several forms. Shared makers run the same stepping, joining,
 * limiting and copying checks over the first two kinds. Others detach a leaf, change or withdraw
 * its set and see where it resumes, or compare and store leaves by index key. The last test runs a
 * leaf that uses next against a twin stepped by getKey and --, through random sequences of
 * operations.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <core/collections/b_index/mb_index.hpp>
#include <core/collections/full_text/FT_IndexIterator.hpp>
#include <core/collections/full_text/FT_MemoryIndex.hpp>
#include <core/collections/full_text/TagAddress.hpp>
#include <core/exception/Exceptions.hpp>
#include <core/serialization/Serializable.hpp>
#include <core/serialization/sha256.hpp>
#include <core/serialization/type_id.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

#include "LeafTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using namespace testing;
        using NullLeaf = FT_IndexIterator<NullBlock, UniqueAddress, std::uint64_t>;
        using MemoryLeaf = FT_IndexIterator<FT_MemoryIndex<UniqueAddress>, UniqueAddress, std::uint64_t>;
        using TagLeaf = FT_IndexIterator<NullBlock, UniqueAddress, TagAddress>;
        using List = MorphingBIndex<UniqueAddress>;
        using ListLeaf = FT_IndexIterator<List, UniqueAddress, std::uint64_t>;

        // Fixed so that the stored record, which contains it, can be written out by hand further
        // down.
        constexpr std::uint64_t UUID = 0x1122334455667788;

        struct LeafFixture : ::testing::Test
        {
            TestMemspace space{16, std::uint64_t(1) << 24, UUID};
            // Holds the elements that a memory leaf walks; the leaf itself only has pointers into
            // it.
            std::vector<UniqueAddress> array;

            std::unique_ptr<AddressIterator> nullLeaf(const Keys &keys, int direction)
            {
                return std::make_unique<NullLeaf>(nullBlock(space.memspace(), keys), direction);
            }

            std::unique_ptr<AddressIterator> memoryLeaf(const Keys &keys, int direction)
            {
                // Refilling the array overwrites or moves what earlier memory leaves point to, so
                // a leaf made before must not be walked after this call.
                array.clear();
                for (const std::uint64_t key : keys) {
                    array.push_back(ua(key));
                }
                return std::make_unique<MemoryLeaf>(
                    FT_MemoryIndex<UniqueAddress>{array.data(), array.data() + array.size()}, direction);
            }

            std::vector<std::function<std::unique_ptr<AddressIterator>(const Keys &, int)>> makers()
            {
                // Both kinds are made by the same signature, so a test can loop over them and
                // expect equal answers. The lambdas use the fixture and must not outlive it.
                return {[this](const Keys &keys, int direction) { return nullLeaf(keys, direction); },
                        [this](const Keys &keys, int direction) { return memoryLeaf(keys, direction); }};
            }

            // Removes the key from the b-index at the address through a handle of its own.
            void eraseFrom(Address address, std::uint64_t key)
            {
                NullBlock other{mptr(space.memspace(), address)};
                auto it = other.find(ua(key));
                // On failure this leaves only the helper, and the calling test runs on with the
                // key still in place.
                ASSERT_FALSE(it == other.end());
                other.erase(it);
            }
        };

        using FT_IndexIteratorTest = LeafFixture;
    }

    TEST_F(FT_IndexIteratorTest, StepsUpAndDownWhateverItsDirection)
    {
        for (const auto &make : makers()) {
            const Keys keys{10, 20, 30};
            EXPECT_EQ(walkAddresses(*make(keys, -1), -1), (Keys{30, 20, 10}));
            EXPECT_EQ(walkAddresses(*make(keys, 1), 1), keys);
            // ++ from the greatest key ends at once; next always walks down
            EXPECT_EQ(walkAddresses(*make(keys, -1), 1), (Keys{30}));
            EXPECT_EQ(walkNext(*make(keys, -1)), (Keys{30, 20, 10}));
            EXPECT_EQ(walkNext(*make(keys, 1)), (Keys{10}));
            EXPECT_TRUE(make({}, -1)->isEnd());

            const auto leaf = make({10, 20, 20, 30}, -1);
            // From 30 the next key down is 20, which differs; after one step the leaf stands on
            // the upper 20 and another 20 follows.
            EXPECT_FALSE(leaf->isNextKeyDuplicated());
            --*leaf;
            EXPECT_TRUE(leaf->isNextKeyDuplicated());
            // 20 is the greatest key not above 25. The peek does not move the leaf, which the
            // joins below continue from.
            EXPECT_EQ(leaf->peek(ua(25)), std::make_pair(ua(20), true));
            EXPECT_FALSE(leaf->peek(ua(5)).second);
            EXPECT_TRUE(leaf->join(ua(15), -1));
            EXPECT_EQ(leaf->getKey(), ua(10));
            // No key is at or below 5, so the join fails and leaves the leaf ended.
            EXPECT_FALSE(leaf->join(ua(5), -1));
            EXPECT_TRUE(leaf->isEnd());
        }
    }

    TEST_F(FT_IndexIteratorTest, LimitsEndItOnlyAtOrBeyondTheLimit)
    {
        for (const auto &make : makers()) {
            auto leaf = make({10, 20, 30}, 1);
            // The limit is exclusive: a leaf already on it has nothing left to yield. With a limit
            // of 30 the walk below gives 10 and 20 but not 30.
            EXPECT_FALSE(leaf->limitBy(ua(10))) << "standing on the limit";
            EXPECT_TRUE(leaf->isEnd());
            leaf = make({10, 20, 30}, 1);
            EXPECT_TRUE(leaf->limitBy(ua(30)));
            EXPECT_EQ(walkAddresses(*leaf, 1), (Keys{10, 20}));
            leaf = make({10, 20, 30}, -1);
            EXPECT_TRUE(leaf->limitBy(ua(10)));
            EXPECT_EQ(walkAddresses(*leaf, -1), (Keys{30, 20}));
            // a limit does not undo a stop
            leaf = make({10, 20, 30}, -1);
            leaf->stop();
            EXPECT_TRUE(leaf->isEnd());
            // 5 lies below every key here and would not end the leaf by itself, so the false
            // answer comes from the stop.
            EXPECT_FALSE(leaf->limitBy(ua(5)));
        }
        // bound first, limit next
        const auto bounded = nullLeaf({10, 20, 30}, 1);
        // 40 is beyond the last key and ends nothing; merely having a limit is enough for the
        // later joinBound to be refused. The array leaf below refuses too, with a message of its
        // own.
        bounded->limitBy(ua(40));
        expectError<InternalException>(
            [&] { bounded->joinBound(ua(20)); },
            "joinBound cannot be used with limited iterator, first call joinBound, set limits next");
        const auto in_memory = memoryLeaf({10, 20, 30}, 1);
        in_memory->limitBy(ua(40));
        expectError<InternalException>([&] { in_memory->joinBound(ua(20)); },
                                       "Operation not permitted over bounded iterator");
    }

    TEST_F(FT_IndexIteratorTest, DetachedLeavesResumeOnTheirKeyOrTheNextOne)
    {
        NullBlock block = nullBlock(space.memspace(), {10, 20, 30});
        // Read before the block is moved into the leaf, so that keys can be erased through another
        // handle while the leaf is detached.
        const Address address = block.getAddress();
        NullLeaf leaf(std::move(block), -1);
        --leaf;
        leaf.detach();
        // A second detach in a row must keep the position saved by the first.
        leaf.detach();
        eraseFrom(address, 20);
        // Asking for the key attaches the leaf again. Its key 20 is gone, and as it walks down it
        // goes on to 10, not up to 30.
        EXPECT_EQ(leaf.getKey(), ua(10)) << "the next smaller key";
        leaf.detach();
        eraseFrom(address, 10);
        // 30 is still in the set, but it lies behind a leaf walking down from 10, so the leaf
        // ends.
        EXPECT_TRUE(leaf.isEnd());

        // stopped when detached: ended after re-attaching, and a join starts it again
        NullLeaf stopped(nullBlock(space.memspace(), {10, 20}), -1);
        // Standing on 20 when stopped; re-attaching must not bring that position back, but the
        // join to 15 searches the set anew and finds 10.
        stopped.stop();
        stopped.detach();
        EXPECT_TRUE(stopped.isEnd());
        EXPECT_TRUE(stopped.join(ua(15), -1));
        EXPECT_EQ(stopped.getKey(), ua(10));

        // a borrowed set that has gone leaves the leaf at its end
        auto shared = std::make_shared<const NullBlock>(nullBlock(space.memspace(), {10, 20}));
        // Switches what the function handed to the leaf returns. It is captured by reference and
        // declared first, so it outlives the leaf.
        bool gone = false;
        NullLeaf borrowed(shared, -1, std::nullopt, {}, [&]() { return gone ? nullptr : shared; }, &space.memspace());
        borrowed.detach();
        // While the function still returns the set, the leaf resumes on its key. After the next
        // detach it returns null, and the leaf has to end instead of using the set it had before.
        EXPECT_EQ(borrowed.getKey(), ua(20));
        borrowed.detach();
        gone = true;
        EXPECT_TRUE(borrowed.isEnd());
    }

    TEST_F(FT_IndexIteratorTest, CopiesKeepTheUidAndStartAfresh)
    {
        for (const auto &make : makers()) {
            const auto leaf = make({10, 20, 30}, -1);
            leaf->limitBy(ua(20));
            leaf->stop();
            // Taken from a leaf that is both limited and stopped and in the opposite direction, so
            // the full walk below shows that neither the limit, the stop nor the position was
            // carried over.
            const auto copy = leaf->beginTyped(1);
            EXPECT_EQ(copy->getUID(), leaf->getUID());
            EXPECT_EQ(walkAddresses(*copy, 1), (Keys{10, 20, 30}));
            EXPECT_EQ(leaf->begin()->getUID(), leaf->getUID());
            EXPECT_EQ(copy->compareTo(*leaf), 0.0) << "the same set";
            EXPECT_EQ(dumpOf(*leaf), tagged("FTIndex", *leaf));
        }
    }

    TEST_F(FT_IndexIteratorTest, ComparesByIndexKeyElseBySet)
    {
        const auto block = std::make_shared<const NullBlock>(nullBlock(space.memspace(), {1}));
        const auto other_block = std::make_shared<const NullBlock>(nullBlock(space.memspace(), {1}));
        // Makes leaves that differ only in index key and set. They are compared but never detached
        // or stored, so they need neither a function to fetch the set nor a memspace.
        const auto tag = [](std::optional<TagAddress> key, std::shared_ptr<const NullBlock> set) {
            return TagLeaf(std::move(set), -1, key, {}, nullptr, nullptr);
        };
        // 0x1000 shifted by 50 is bit 62, far above the small tag 7 it is combined with.
        const std::uint64_t passive = std::uint64_t(0x1000) << 50;
        // The sets differ here, yet the leaves are equal: when both have an index key, the keys
        // decide alone. The next line is the reverse, one set under two keys.
        EXPECT_EQ(tag(7, block).compareTo(tag(passive | 7, other_block)), 0.0) << "the passive marker does not count";
        EXPECT_EQ(tag(7, block).compareTo(tag(8, block)), 1.0);
        // As soon as one side has no index key, the comparison falls back to the set, which these
        // two share.
        EXPECT_EQ(tag(std::nullopt, block).compareTo(tag(8, block)), 0.0);
        EXPECT_EQ(tag(std::nullopt, block).compareTo(tag(std::nullopt, other_block)), 1.0);
        // Key and set match here, but the leaf is keyed by a plain integer and not by a
        // TagAddress, and a different type is enough to differ.
        EXPECT_EQ(tag(7, block).compareTo(NullLeaf(block, -1, 7, {}, nullptr, nullptr)), 1.0) << "another instantiation";
        EXPECT_EQ(memoryLeaf({1}, -1)->compareTo(*memoryLeaf({2}, -1)), 0.0);
    }

    TEST_F(FT_IndexIteratorTest, StoresItsIndexKeysWithItsSetAndPrefix)
    {
        const auto block = std::make_shared<const NullBlock>(nullBlock(space.memspace(), {1}));
        // Put together by hand as 0x0000000A00080002, not taken from the code under test. It is
        // checked against typeId below, so a changed type id shows up there and not just as a
        // mismatch of bytes.
        const std::uint64_t index_type = (std::uint64_t(10) << 32) | (std::uint64_t(8) << 16) | 2;
        // The head takes 2 + 8 + 8 + 8 + 8 + 1 + 4 = 39 bytes, and each key adds 8, so a record
        // with one key has 47. The 0xFF is the direction -1 of the leaves below.
        const auto expected = [&](std::vector<std::uint64_t> keys) {
            std::vector<std::uint8_t> bytes;
            serial::write(bytes, std::uint16_t(1));
            serial::write(bytes, index_type);
            serial::write(bytes, std::uint64_t(10));
            serial::write(bytes, std::uint64_t(8));
            serial::write(bytes, UUID);
            serial::write(bytes, std::uint8_t(0xFF));
            serial::write(bytes, static_cast<std::uint32_t>(keys.size()));
            for (const std::uint64_t key : keys) {
                serial::write(bytes, key);
            }
            return bytes;
        };
        const NullLeaf single(block, -1, 5, {}, nullptr, &space.memspace());
        EXPECT_EQ(bytesOf(single), expected({5}));
        // A list of keys takes the place of the single one: 7 and 9 are stored, and 5 is not.
        EXPECT_EQ(bytesOf(NullLeaf(block, -1, 5, {7, 9}, nullptr, &space.memspace())), expected({7, 9}));
        EXPECT_EQ(serial::typeId<NullBlock>(), index_type);
        std::vector<std::uint8_t> signature;
        serial::sha256(expected({5}), signature);
        // The signature is the SHA-256 of the whole record, so it changes with any field of it,
        // the memspace's UUID included.
        EXPECT_EQ(signatureOf(single), signature);
        EXPECT_TRUE(single.isSimple());

        struct Refusal
        {
            std::function<void()> serialize;
            std::string message;
        };
        // The first leaf has a key list but no index key, and the list does not make up for that.
        // The memory leaves fail for want of a key, or, with a key, for want of a memspace to take
        // the UUID from.
        const Refusal refusals[] = {
            {[&] { bytesOf(NullLeaf(block, -1, std::nullopt, {7}, nullptr, &space.memspace())); }, "Index key is required for serialization"},
            {[&] { bytesOf(*memoryLeaf({1}, -1)); }, "Index key is required for serialization"},
            {[&] {
                 // The set is the range from &one to one past it, so the variable has to live as
                 // long as the leaf, which ends with the statement.
                 const UniqueAddress one = ua(1);
                 bytesOf(MemoryLeaf(FT_MemoryIndex<UniqueAddress>{&one, &one + 1}, -1, 3));
             },
             "Memspace.UUID is not set"},
        };
        for (const auto &refusal : refusals) {
            expectError<InternalException>(refusal.serialize, refusal.message);
        }
    }

    // A leaf over a posting list walks down by next in place through the list iterator's array;
    // mixed with every other operation it must answer as a leaf over the same list that steps
    // by getKey and --, also when begun afresh from another (which is then destroyed),
    // detached, limited or stopped in mid-walk.
    TEST_F(FT_IndexIteratorTest, ListLeavesWalkInPlaceAsTheyStep)
    {
        // the small forms, the sorted vector and b-indexes of one and of many blocks
        for (const std::uint64_t size : {1u, 3u, 40u, 200u, 2000u}) {
            // Held by a shared pointer because the leaves borrow the list and the function they
            // fetch it with when re-attaching captures it too.
            auto list = std::make_shared<List>(space.memspace());
            std::vector<UniqueAddress> items;
            for (std::uint64_t k = 1; k <= size; ++k) {
                // Multiples of 10 leave gaps, so that a join, limit or bound can also fall between
                // two keys.
                items.push_back(ua(10 * k));
            }
            list->bulkInsertUnique(items.begin(), items.end());
            const auto make = [&](int direction) {
                return std::unique_ptr<AddressIterator>(std::make_unique<ListLeaf>(
                    list, direction, 1, Keys{}, [list] { return list; }, &space.memspace()));
            };
            // in mid-walk, a limit ends the walk before it, a stop at once
            const std::uint64_t top = 10 * size;
            // The walk is broken off after its second key, when next is already under way, so
            // whatever it has read ahead must not be yielded past the stop or the limit.
            for (const bool stop : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "size " << size << (stop ? ", stopped" : ", limited"));
                const auto leaf = make(-1);
                Keys walked;
                while (!leaf->isEnd()) {
                    UniqueAddress key = ua(0);
                    leaf->next(&key);
                    walked.push_back(key.getValue());
                    if (walked.size() == 2) {
                        if (stop) {
                            leaf->stop();
                        } else {
                            // Fifty below the greatest key, so with 40 items the walk gives 400
                            // down to 360 and leaves out 350. Shorter lists take 0, because the
                            // unsigned subtraction would wrap.
                            leaf->limitBy(ua(top > 50 ? top - 50 : 0));
                        }
                    }
                }
                Keys expected;
                // Rebuilds the expected keys from the same limit. As they are multiples of 10, the
                // counter reaches exactly 0 and the unsigned value does not wrap.
                for (std::uint64_t key = top; key > 0 && key + 50 > top; key -= 10) {
                    if (!stop || expected.size() < 2) {
                        expected.push_back(key);
                    }
                }
                EXPECT_EQ(walked, expected);
            }
            for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
                SCOPED_TRACE(::testing::Message() << "size " << size << ", seed " << seed);
                std::mt19937 rng(seed);
                // Odd seeds walk down and even ones up; next moves down in both cases.
                const int direction = seed % 2 ? -1 : 1;
                std::unique_ptr<AddressIterator> leaf = make(direction);
                // Works on the same list but never calls next, so the two can differ only if next
                // and the plain steps disagree.
                std::unique_ptr<AddressIterator> model = make(direction);
                for (int step = 0; step < 400; ++step) {
                    // Multiples of 5 from 0 to 10 above the greatest key: about half fall between
                    // two keys, and some lie below the first or above the last.
                    const std::uint64_t key = 5 * (rng() % (2 * size + 3));
                    // Half of the operations are next, so runs of it are broken up by the others.
                    // Limits and stops are rarer still, as they can end the walk: three times out
                    // of four, 14 and 15 drop through to the plain comparison at the bottom.
                    const unsigned op = rng() % 20;
                    SCOPED_TRACE(::testing::Message() << "step " << step << ", op " << op << ", key " << key);
                    if (op < 10) {
                        ASSERT_EQ(leaf->isEnd(), model->isEnd());
                        UniqueAddress got = ua(0), expected = ua(0);
                        // Called on an ended leaf as well, where it must write nothing: both
                        // values then stay at the 0 they started with. Otherwise it hands out the
                        // key it stands on and steps down after that.
                        leaf->next(&got);
                        if (!model->isEnd()) {
                            expected = model->getKey();
                            --*model;
                        }
                        ASSERT_EQ(got, expected);
                    } else if (op == 10) {
                        ++*leaf;
                        ++*model;
                    } else if (op == 11) {
                        --*leaf;
                        --*model;
                    } else if (op == 12 || op == 13) {
                        ASSERT_EQ(leaf->join(ua(key), direction), model->join(ua(key), direction));
                    } else if (op == 14 && rng() % 4 == 0) {
                        ASSERT_EQ(leaf->limitBy(ua(key)), model->limitBy(ua(key)));
                    } else if (op == 15 && rng() % 4 == 0) {
                        leaf->stop();
                        model->stop();
                    } else if (op == 16) {
                        // Puts no requirement on the list here, which does not change; the next
                        // operation must go on from the same position as if nothing had happened.
                        leaf->detach();
                        model->detach();
                    } else if (op == 17) {
                        // The old leaf is destroyed by the assignment, so the new one cannot go on
                        // using anything the old one owned. It also starts without earlier limits
                        // and stops, which gives the later steps keys to walk again.
                        leaf = leaf->beginTyped(direction);
                        model = model->beginTyped(direction);
                    } else {
                        // The ends are compared first, since an ended leaf has no key to ask for.
                        ASSERT_EQ(leaf->isEnd(), model->isEnd());
                        if (!leaf->isEnd()) {
                            ASSERT_EQ(leaf->getKey(), model->getKey());
                        }
                    }
                }
            }
        }
    }

}
