// The twenty item types, comparators and address types the store keeps in b-indexes, each run
// through its order's edge cases (items given in ascending order, pairs that the order holds
// equal although their bytes differ) and through the operations its owners use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/full_text/TagAddress.hpp>
#include <core/collections/full_text/key_value.hpp>
#include <core/collections/full_text/num_pack.hpp>
#include <core/collections/range_tree/BlockItemT.hpp>
#include <core/collections/range_tree/RT_ItemT.hpp>
#include <core/vspace/hvk_ptr.hpp>
#include <object_model/dict/o_pair_item.hpp>
#include <object_model/object/ContentBucketRef.hpp>
#include <object_model/object/KV_Address.hpp>
#include <object_model/set/CollectionIndex.hpp>
#include <object_model/set/TypedIndexAddr.hpp>
#include <object_model/set/ValueT_Address.hpp>
#include <object_model/set/o_typed_item.hpp>
#include <object_model/value/XValue.hpp>
#include <support/TestMemspace.hpp>

#include "BIndexTestSupport.hpp"

namespace hvk::object_model
{
    // The owner of stored class addresses, named by the item type only.
    class Class;
}

namespace hvk
{

    namespace
    {
        using namespace object_model;
        using testing::sameBytes;
        using testing::walk;

        // The operations a row's owners use.
        enum Ops : unsigned
        {
            // Takes precedence over BULK_INSERT in add(), which loads a row's items one by one
            // when this bit is set and falls back to bulkInsert otherwise. A row therefore needs
            // at least one of the two.
            INSERT = 1 << 0,
            BULK_INSERT = 1 << 1,
            FIND = 1 << 2,
            UPDATE = 1 << 3,
            ERASE = 1 << 4,
            BULK_ERASE = 1 << 5,
            APPEND = 1 << 6,
            JOIN = 1 << 7,
            LOWER_BOUND = 1 << 8,
            COPY = 1 << 9,
            CLEAR = 1 << 10,
            DESTROY = 1 << 11,
            PREDICATE = 1 << 12,
        };

        // Read as signed, c_ones would be -1 and c_high the minimum, both below 0. A row that
        // lists them after 1 fails if its order compares signed.
        constexpr std::uint64_t c_ones = ~std::uint64_t(0);
        constexpr std::uint64_t c_high = std::uint64_t(1) << 63;

        UniqueAddress ua(std::uint64_t value) { return UniqueAddress::fromValue(value); }
        // 0x1000 shifted by 50 is 2^12 * 2^50 = 2^62, so this sets bit 62 over the address. As a
        // plain number passive(42) is 2^62 + 42, yet the tag order has to take it for 42.
        TagAddress passive(std::uint64_t address) { return TagAddress((std::uint64_t(0x1000) << 50) | address); }

        // Binds one index type to the operations and item width that the typed test reads. Each
        // derived row adds ordered(), which must ascend strictly under Cmp, and equivalent(),
        // pairs that tie under Cmp with different bytes; the test asserts these properties before
        // it relies on them.
        template <typename T_, typename AddrT_, typename Cmp_, unsigned OPS, std::size_t WIDTH> struct Row
        {
            using T = T_;
            using AddrT = AddrT_;
            using Cmp = Cmp_;
            using Index = v_bindex<T, AddrT, Cmp>;
            static constexpr unsigned ops = OPS;
            // Checked against sizeof(T) at compile time, so padding or a changed member in a
            // stored item stops the build.
            static constexpr std::size_t width = WIDTH;
        };

        // Callers name K and V themselves, so a plain integer argument converts to Address at the
        // call.
        template <typename K, typename V> key_value<K, V> kv(K key, V value) { return {key, value}; }

        using TypedSetAddr = TypedIndexAddr<ValueT_Address<o_typed_item>, CollectionIndex<o_typed_item>>;
        using TypedDictAddr = TypedIndexAddr<ValueT_Address<o_pair_item>, CollectionIndex<o_pair_item>>;
        using np = num_pack<std::uint64_t, 2>;

        // Row01 and Row02 add the two bulk operations to this set. It contains INSERT, so add()
        // loads all five of these rows one item at a time.
        constexpr unsigned c_morphing = INSERT | FIND | UPDATE | ERASE | APPEND | JOIN | DESTROY;

        struct Row01 : Row<UniqueAddress, Address, std::less<UniqueAddress>, c_morphing | BULK_INSERT | BULK_ERASE, 8>
        {
            static std::vector<T> ordered() { return {ua(0), ua(1), ua(c_high), ua(c_ones)}; }
            static std::vector<std::pair<T, T>> equivalent() { return {}; }
        };
        struct Row02 : Row<std::uint64_t, Address, std::less<std::uint64_t>, c_morphing | BULK_INSERT | BULK_ERASE, 8>
        {
            static std::vector<T> ordered() { return {0, 1, c_high, c_ones}; }
            // Two integers that tie have equal bytes, so there is no pair to offer; the empty list
            // makes the test skip its tie checks.
            static std::vector<std::pair<T, T>> equivalent() { return {}; }
        };
        struct Row03 : Row<XValue, KV_Address, std::less<XValue>, c_morphing, 12>
        {
            static std::vector<T> ordered()
            {
                // The first argument alone decides the order. 1, 0x100 and 0x10000 each set a
                // different byte, so an order that compared the low byte first would put 0x100,
                // whose low byte is 0, ahead of 1.
                return {XValue(0, 1, 5), XValue(1, 0, 0), XValue(0x100, 2, 7), XValue(0x10000, 3, 1),
                        XValue(0xFFFFFF, 9, 9)};
            }
            static std::vector<std::pair<T, T>> equivalent() { return {{XValue(5, 1, 9), XValue(5, 2, 3)}}; }
        };
        struct Row04 : Row<o_typed_item, ValueT_Address<o_typed_item>, std::less<o_typed_item>, c_morphing, 9>
        {
            // The second member ascends while the first runs 3, 1, 0, 2, so an order that looked
            // at the first member would fail here.
            static std::vector<T> ordered() { return {{3, 0}, {1, 1}, {0, c_high}, {2, c_ones}}; }
            static std::vector<std::pair<T, T>> equivalent() { return {{{1, 7}, {9, 7}}}; }
        };
        struct Row05 : Row<o_pair_item, ValueT_Address<o_pair_item>, std::less<o_pair_item>, c_morphing, 18>
        {
            // Only the 64-bit value inside the first half counts: 0, 5, c_ones. The small number
            // before it falls from 1 to 0 between the first two items and must not matter.
            static std::vector<T> ordered() { return {{{1, 0}, {0, 0}}, {{0, 5}, {7, 7}}, {{0, c_ones}, {1, 1}}}; }
            static std::vector<std::pair<T, T>> equivalent() { return {{{{1, 5}, {2, 2}}, {{3, 5}, {4, 4}}}}; }
        };
        struct Row06 : Row<key_value<std::uint64_t, Address>, Address, std::less<key_value<std::uint64_t, Address>>,
                           BULK_INSERT | FIND | ERASE | JOIN, 16>
        {
            static std::vector<T> ordered()
            {
                // The values run 1, 0, 5, 0 against the rising keys, which shows that the value
                // has no say in the order.
                return {kv<std::uint64_t, Address>(0, 1), kv<std::uint64_t, Address>(1, 0),
                        kv<std::uint64_t, Address>(c_high, 5), kv<std::uint64_t, Address>(c_ones, 0)};
            }
            static std::vector<std::pair<T, T>> equivalent()
            {
                return {{kv<std::uint64_t, Address>(5, 100), kv<std::uint64_t, Address>(5, 200)}};
            }
        };
        struct Row07 : Row<key_value<TagAddress, Address>, Address, std::less<key_value<TagAddress, Address>>,
                           INSERT | BULK_INSERT | FIND | UPDATE | ERASE | JOIN | CLEAR, 16>
        {
            // The value is the same for every key, so two items of this row differ in their keys
            // alone.
            static T item(TagAddress key) { return {key, Address(9)}; }
            static std::vector<T> ordered()
            {
                // passive(42) has to land between 1 and 50, although its raw number is above 2^62.
                // Bit 50 still counts as part of the address, and 3 * 2^62, with both top bits
                // set, goes last.
                return {item(1), item(passive(42)), item(50), item((std::uint64_t(1) << 50) + 1),
                        item(TagAddress(3 * (std::uint64_t(1) << 62)))};
            }
            static std::vector<std::pair<T, T>> equivalent() { return {{item(42), item(passive(42))}}; }
        };
        struct Row08 : Row<key_value<np, Address>, Address, std::less<key_value<np, Address>>,
                           BULK_INSERT | FIND | ERASE | JOIN | CLEAR, 24>
        {
            static T item(std::uint64_t first, std::uint64_t second) { return {np{{first, second}}, Address(3)}; }
            static std::vector<T> ordered()
            {
                // The first number is compared raw: passive(1) is 2^62 + 1 there and sorts behind
                // 2. Only the second number follows the tag order, as the tie below shows with 42
                // and passive(42).
                return {item(1, 0), item(1, 42), item(2, 0), item(passive(1).m_value, 0)};
            }
            static std::vector<std::pair<T, T>> equivalent() { return {{item(1, 42), item(1, passive(42).m_value)}}; }
        };
        template <typename V> std::vector<key_value<std::uint64_t, V>> hashItems()
        {
            std::vector<key_value<std::uint64_t, V>> items;
            for (std::uint64_t key : {std::uint64_t(0), std::uint64_t(1), c_high, c_ones}) {
                // V{} zeroes or default-initializes the value part, so the four items differ in
                // their keys and the row's order is tested on the hash key only.
                items.push_back({key, V{}});
            }
            return items;
        }
        template <typename V> std::vector<std::pair<key_value<std::uint64_t, V>, key_value<std::uint64_t, V>>> hashTies()
        {
            key_value<std::uint64_t, V> a{7, V{}};
            key_value<std::uint64_t, V> b = a;
            // The key lies at the front of the item, so overwriting the last byte alters the value
            // part only. The pair keeps key 7 on both sides and differs in exactly one stored
            // byte.
            reinterpret_cast<std::uint8_t *>(&b)[sizeof(b) - 1] = 0x5A;
            return {{a, b}};
        }
        struct Row09 : Row<key_value<std::uint64_t, TypedSetAddr>, Address, std::less<key_value<std::uint64_t, TypedSetAddr>>,
                           INSERT | FIND | ERASE | CLEAR | DESTROY, 18>
        {
            static std::vector<T> ordered() { return hashItems<TypedSetAddr>(); }
            static auto equivalent() { return hashTies<TypedSetAddr>(); }
        };
        struct Row10
            : Row<key_value<std::uint64_t, TypedDictAddr>, Address, std::less<key_value<std::uint64_t, TypedDictAddr>>,
                  INSERT | FIND | ERASE | CLEAR | DESTROY, 27>
        {
            static std::vector<T> ordered() { return hashItems<TypedDictAddr>(); }
            static auto equivalent() { return hashTies<TypedDictAddr>(); }
        };
        struct Row11 : Row<key_value<std::uint64_t, ContentBucketRef>, Address,
                           std::less<key_value<std::uint64_t, ContentBucketRef>>, INSERT | FIND | ERASE, 17>
        {
            static std::vector<T> ordered() { return hashItems<ContentBucketRef>(); }
            static auto equivalent() { return hashTies<ContentBucketRef>(); }
        };
        // Has the item type and the items of Row06 but orders them by the nested comparer instead
        // of std::less, so both orders must agree on the same edge cases and ties.
        struct Row12 : Row<key_value<std::uint64_t, Address>, Address, key_value<std::uint64_t, Address>::comparer,
                           INSERT | FIND, 16>
        {
            static std::vector<T> ordered() { return Row06::ordered(); }
            static std::vector<std::pair<T, T>> equivalent() { return Row06::equivalent(); }
        };
        struct Row13 : Row<key_value<std::uint32_t, std::uint32_t>, Address,
                           key_value<std::uint32_t, std::uint32_t>::comparer, INSERT | FIND, 8>
        {
            // 0x80000000 and 0xFFFFFFFF would be negative as signed 32-bit numbers and sort before
            // 0; here they must follow 1.
            static std::vector<T> ordered() { return {{0, 9}, {1, 0}, {0x80000000u, 3}, {0xFFFFFFFFu, 0}}; }
            static std::vector<std::pair<T, T>> equivalent() { return {{{4, 1}, {4, 2}}}; }
        };
        // the string pool's 32-bit handle
        struct Row14 : Row<std::uint32_t, Address, std::less<std::uint32_t>, INSERT | FIND, 4>
        {
            static std::vector<T> ordered() { return {0, 5, 7, 0x80000000u, 0xFFFFFFFFu}; }
            static std::vector<std::pair<T, T>> equivalent() { return {}; }
        };
        // Class is only declared, so the handle has to be storable and comparable without the
        // definition of what it points to.
        struct Row15 : Row<hvk_ptr<Class>, Address, std::less<hvk_ptr<Class>>, INSERT | FIND, 8>
        {
            static std::vector<T> ordered()
            {
                return {T(Address(8)), T(Address(16)), T(Address(c_high)), T(Address(c_ones))};
            }
            static std::vector<std::pair<T, T>> equivalent() { return {}; }
        };
        template <typename K> struct RTRows
        {
            using T = RT_ItemT<K>;
            // The block number defaults to 0 because it takes no part in the order; the equivalent
            // pairs of Row16 and Row17 pass 7 and 9 to prove that.
            static T item(K key, std::uint64_t address, std::uint64_t block = 0) { return {{key, ua(address)}, block}; }
        };
        struct Row16 : Row<RT_ItemT<std::uint64_t>, Address, std::less<RT_ItemT<std::uint64_t>>,
                           INSERT | FIND | ERASE | LOWER_BOUND | COPY, 24>
        {
            using R = RTRows<std::uint64_t>;
            // Equal keys are ordered by address: (0, 5) comes before (0, 9), and both come before
            // (1, 0), whose address is smaller.
            static std::vector<T> ordered() { return {R::item(0, 5), R::item(0, 9), R::item(1, 0), R::item(c_ones, 0)}; }
            static std::vector<std::pair<T, T>> equivalent() { return {{R::item(3, 1, 7), R::item(3, 1, 9)}}; }
        };
        struct Row17 : Row<RT_ItemT<std::int64_t>, Address, std::less<RT_ItemT<std::int64_t>>,
                           INSERT | FIND | ERASE | LOWER_BOUND | COPY, 24>
        {
            using R = RTRows<std::int64_t>;
            static std::vector<T> ordered()
            {
                // Negative keys must come first. Compared as unsigned bits, -1 would be the
                // largest key of the list; its address 9 also shows that the key outranks the
                // address.
                return {R::item(std::numeric_limits<std::int64_t>::min(), 0), R::item(-1, 9), R::item(0, 0),
                        R::item(0, 3), R::item(std::numeric_limits<std::int64_t>::max(), 0)};
            }
            static std::vector<std::pair<T, T>> equivalent() { return {{R::item(-3, 1, 7), R::item(-3, 1, 9)}}; }
        };
        struct Row18 : Row<BlockItemT<std::uint64_t>, Address, BlockItemT<std::uint64_t>::CompT,
                           BULK_INSERT | BULK_ERASE | PREDICATE | JOIN | DESTROY, 16>
        {
            // Here the address outranks the key, the reverse of Row16: (c_ones, 1) comes before
            // (5, 2), and (0, 3) is last although its key is the smallest.
            static std::vector<T> ordered() { return {{0, ua(1)}, {10, ua(1)}, {c_ones, ua(1)}, {5, ua(2)}, {0, ua(3)}}; }
            static std::vector<std::pair<T, T>> equivalent() { return {}; }
        };
        struct Row19 : Row<BlockItemT<std::int64_t>, Address, BlockItemT<std::int64_t>::CompT,
                           BULK_INSERT | BULK_ERASE | PREDICATE | JOIN | DESTROY, 16>
        {
            // The key is signed within one address, so -1 comes before 0, while -7 at address 3
            // still comes last.
            static std::vector<T> ordered() { return {{-1, ua(1)}, {0, ua(1)}, {10, ua(1)}, {5, ua(2)}, {-7, ua(3)}}; }
            static std::vector<std::pair<T, T>> equivalent() { return {}; }
        };
        // Repeats the items of Row01 with a plain 64-bit integer as the index's address type.
        // Without FIND and ERASE its contents are checked by walking and by counting bulk erases.
        struct Row20 : Row<UniqueAddress, std::uint64_t, std::less<UniqueAddress>, BULK_INSERT | BULK_ERASE | JOIN | COPY, 8>
        {
            static std::vector<T> ordered() { return Row01::ordered(); }
            static std::vector<std::pair<T, T>> equivalent() { return {}; }
        };

        template <typename R> struct BIndexRowTest : public ::testing::Test
        {
            // Must be declared before ms: members are initialized in declaration order, and ms
            // refers into this object.
            testing::TestMemspace tm;
            Memspace &ms = tm.memspace();
        };

        using Rows = ::testing::Types<Row01, Row02, Row03, Row04, Row05, Row06, Row07, Row08, Row09, Row10, Row11,
                                      Row12, Row13, Row14, Row15, Row16, Row17, Row18, Row19, Row20>;
        TYPED_TEST_SUITE(BIndexRowTest, Rows);

        // Compares bytes rather than using the row's order, so a stored item swapped for an
        // equivalent one is noticed. The four-iterator form also returns false when the lengths
        // differ.
        template <typename T> bool sameItems(const std::vector<T> &a, const std::vector<T> &b)
        {
            return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameBytes<T>);
        }

        template <typename Index, typename T> void add(Index &index, const std::vector<T> &items, unsigned ops)
        {
            if (ops & INSERT) {
                for (const T &item : items) {
                    index.insert(item);
                }
            } else {
                // The false lets items equal to stored ones in as well, which the tie checks need
                // in order to reach a size of 2. Passing true makes the index skip them.
                index.bulkInsert(items.begin(), items.end(), false);
            }
        }

        TYPED_TEST(BIndexRowTest, OrderAndOperations)
        {
            using R = TypeParam;
            using T = typename R::T;
            using Cmp = typename R::Cmp;
            using Index = typename R::Index;
            // Must be a constant expression: the if constexpr blocks below are then not even
            // instantiated for a row that lacks the operation, so its item type need not support
            // it.
            constexpr unsigned ops = R::ops;
            Memspace &ms = this->ms;
            const Cmp less{};
            static_assert(sizeof(T) == R::width);

            const std::vector<T> ordered = R::ordered();
            ASSERT_TRUE(std::is_sorted(ordered.begin(), ordered.end(), less));
            // is_sorted accepts equal neighbours. This loop demands a strict rise, which makes the
            // expected walk order unique.
            for (std::size_t i = 1; i < ordered.size(); ++i) {
                ASSERT_TRUE(less(ordered[i - 1], ordered[i])) << i;
            }
            // the items arrive from the largest, then from the middle
            std::vector<T> arriving(ordered.rbegin(), ordered.rend());
            // Four items a, b, c, d are reversed to d, c, b, a and then rotated to b, a, d, c, so
            // inserts happen before, between and behind the stored items.
            std::rotate(arriving.begin(), arriving.begin() + arriving.size() / 2, arriving.end());

            Index index(ms);
            // The tree head grows with the width of one item: 40 bytes for 8-byte items, 59 for
            // the 27-byte items of Row10.
            EXPECT_EQ(index.calculateStorageSize().tree_head_bytes, 24 + R::width + 8);
            add(index, arriving, ops);
            EXPECT_TRUE(sameItems(walk(index), ordered));
            // The helper returns a description of the first broken rule, so an empty string means
            // that the structure holds and a failure prints its cause.
            EXPECT_EQ(testing::brokenInvariant(index), "");

            // Each pair gets a fresh index holding only the first item. The steps below build on
            // each other: an update replaces that item, a unique bulk insert adds nothing, and the
            // last add must bring the size from 1 to 2.
            for (const auto &[stored, probe] : R::equivalent()) {
                ASSERT_FALSE(sameBytes(stored, probe));
                EXPECT_FALSE(less(stored, probe) || less(probe, stored));
                Index ties(ms);
                add(ties, std::vector<T>{stored}, ops);
                if constexpr ((ops & FIND) != 0) {
                    const auto found = ties.find(probe);
                    ASSERT_FALSE(found == ties.end());
                    EXPECT_TRUE(sameBytes(*found, stored));
                    // findOne overwrites its argument with the stored item, so it gets a copy and
                    // probe keeps its own bytes for the steps that follow.
                    T copy = probe;
                    EXPECT_TRUE(ties.findOne(copy));
                    EXPECT_TRUE(sameBytes(copy, stored));
                }
                if constexpr ((ops & UPDATE) != 0) {
                    EXPECT_TRUE(ties.updateExisting(probe));
                    // The order cannot tell the two items apart, so only the bytes show that the
                    // update replaced the stored item instead of leaving it.
                    EXPECT_TRUE(sameBytes(walk(ties)[0], probe));
                }
                if constexpr ((ops & BULK_INSERT) != 0) {
                    const std::vector<T> again = {probe};
                    // The second member of the result is 0 because the only item offered ties with
                    // a stored one.
                    EXPECT_EQ(ties.bulkInsert(again.begin(), again.end(), true).second, 0u);
                }
                // equivalent items are both stored
                add(ties, std::vector<T>{probe}, ops);
                EXPECT_EQ(ties.size(), 2u);
            }

            if constexpr ((ops & FIND) != 0) {
                for (const T &item : ordered) {
                    const auto found = index.find(item);
                    ASSERT_FALSE(found == index.end());
                    EXPECT_TRUE(sameBytes(*found, item));
                }
            }
            if constexpr ((ops & LOWER_BOUND) != 0) {
                for (const T &item : ordered) {
                    // For an item that is present, the greatest item not above it is the item
                    // itself, so the result must match byte for byte.
                    EXPECT_TRUE(sameBytes(*index.findLowerEqualBound(item), item));
                }
            }
            if constexpr ((ops & JOIN) != 0) {
                using traits = bindex_item_traits<T>;
                // Every key gets new iterators for both directions, so no result depends on where
                // an earlier join stopped.
                for (const T &item : ordered) {
                    const auto key = traits::joinKeyOf(item);
                    auto forward = index.beginJoin(1);
                    ASSERT_TRUE(forward.join(key, 1));
                    // Equality is expressed through the order alone, which therefore has to accept
                    // an item and a join key on either side.
                    EXPECT_TRUE(!less(*forward, key) && !less(key, *forward));
                    auto backward = index.beginJoin(-1);
                    ASSERT_TRUE(backward.join(key, -1));
                    EXPECT_TRUE(!less(*backward, key) && !less(key, *backward));
                    EXPECT_TRUE(backward.peek(key).second);
                    // The backward iterator already stands on the key, so bounding it by that same
                    // key must not move it to a smaller item.
                    backward.joinBound(key);
                    EXPECT_FALSE(less(*backward, key));
                }
            }

            // across a commit and a restart
            const Address address(index.getAddress());
            // The memspace commits first and the index is told afterwards; the index object stays
            // in use for the copy, clear and destroy steps further down.
            ASSERT_TRUE(this->tm.commit());
            index.commit();
            {
                // Declared before the index opened on it, so it outlives that index. The inner
                // scope closes the read-only view before the steps below write again.
                const auto reopened = this->tm.reopen(AccessType::READ_ONLY);
                // Only the address is carried over, so order, contents and size have to come from
                // what was committed.
                const Index again(mptr(reopened->memspace(), address));
                EXPECT_TRUE(sameItems(walk(again), ordered));
                EXPECT_EQ(again.size(), ordered.size());
            }

            if constexpr ((ops & COPY) != 0) {
                testing::TestMemspace other;
                // The copy lives in a memspace of its own, which is declared first so that it is
                // destroyed after the index.
                const Index copy(other.memspace(), index);
                EXPECT_TRUE(sameItems(walk(copy), ordered));
            }
            if constexpr ((ops & APPEND) != 0) {
                const Index built(ms, ordered.data(), ordered.data() + ordered.size());
                EXPECT_TRUE(sameItems(walk(built), ordered));
            }
            if constexpr ((ops & ERASE) != 0) {
                Index erasing(ms);
                add(erasing, ordered, ops);
                for (const T &item : arriving) {
                    // Each item is looked up anew, so no iterator is carried across an erase that
                    // may reshape or free its node.
                    auto found = erasing.find(item);
                    erasing.erase(found);
                }
                EXPECT_TRUE(erasing.empty());
                EXPECT_EQ(erasing.size(), 0u);
            }
            if constexpr ((ops & BULK_ERASE) != 0) {
                Index erasing(ms);
                add(erasing, ordered, ops);
                // The keys are given in the mixed order of arriving, not ascending, and each must
                // still be found and counted once.
                EXPECT_EQ(erasing.bulkErase(arriving.begin(), arriving.end(), static_cast<const T *>(nullptr)),
                          ordered.size());
                EXPECT_TRUE(erasing.empty());
            }
            if constexpr ((ops & PREDICATE) != 0) {
                Index erasing(ms);
                add(erasing, ordered, ops);
                const T first = ordered.front();
                // The predicate returns true for the items to remove. With five items the call
                // reports 4 and leaves the smallest.
                EXPECT_EQ(erasing.bulkErase([&](T item) { return !sameBytes(item, first); }), ordered.size() - 1);
                EXPECT_TRUE(sameItems(walk(erasing), std::vector<T>{first}));
            }
            if constexpr ((ops & CLEAR) != 0) {
                // Comes after the steps that read index, because nothing is left to read. Row09
                // and Row10 go on to destroy the emptied index.
                index.clear();
                EXPECT_TRUE(index.empty());
            }
            if constexpr ((ops & DESTROY) != 0) {
                // Has to be the last use of index, since its storage is given up. The address
                // saved before the commit is what proves that the storage is gone.
                index.destroy();
                EXPECT_FALSE(ms.isAddressValid(address, 0));
            }
        }

        // Items of odd widths lie at every byte offset of their blocks, and nodes put the block
        // address behind them unaligned: many splits, merges and frees of such items.
        template <typename Index, typename Make> void churn(Make make)
        {
            using T = typename Index::value_type;
            testing::TestMemspace tm;
            // The page is sized from 7 items, so 400 of them spread over many small nodes.
            Index index(tm.memspace(), testing::pageFor<T>(7));
            std::vector<std::uint64_t> order(400);
            for (std::uint64_t i = 0; i < order.size(); ++i) {
                // 173 shares no factor with 400, so the products modulo 400 hit every number from
                // 0 to 399 once, in a scattered order: 0, 173, 346, 119, 292.
                order[i] = (i * 173) % order.size();
            }
            for (std::uint64_t n : order) {
                index.insert(make(n));
            }
            // Removes 0, 3, 6 up to 399, which is 134 items, and leaves 266. Thinning every node
            // evenly is what gives neighbours a chance to merge.
            for (std::uint64_t n = 0; n < order.size(); n += 3) {
                auto found = index.find(make(n));
                // A failed ASSERT returns from the enclosing function, which is why churn returns
                // void; erasing at end() is thereby avoided.
                ASSERT_FALSE(found == index.end());
                index.erase(found);
            }
            std::vector<T> expected;
            for (std::uint64_t n = 0; n < order.size(); ++n) {
                if (n % 3 != 0) {
                    // The list is ascending only if make() rises with n under the index's order,
                    // and make() must yield the same bytes for the same n each time.
                    expected.push_back(make(n));
                }
            }
            EXPECT_TRUE(sameItems(walk(index), expected));
            EXPECT_EQ(testing::brokenInvariant(index), "");
            tm.commit();
            index.commit();
            EXPECT_TRUE(sameItems(walk(index), expected));
        }

        TEST(BIndexItemsTest, OddWidthsAcrossManyNodes)
        {
            // The type byte cycles through 0 to 6 while the value rises, so neighbours differ in a
            // member that the order ignores.
            churn<Row04::Index>([](std::uint64_t n) { return o_typed_item{std::uint8_t(n % 7), n}; });
            churn<Row03::Index>([](std::uint64_t n) { return XValue(std::uint32_t(n), 3, n * 11); });
            churn<Row11::Index>([](std::uint64_t n) { return key_value<std::uint64_t, ContentBucketRef>{n, {n, 1}}; });
            churn<Row10::Index>([](std::uint64_t n) {
                TypedDictAddr value{};
                // The byte wraps at 256, so the items for 0 and 256 carry the same type; the key n
                // alone keeps them apart.
                value.m_type = std::uint8_t(n);
                return key_value<std::uint64_t, TypedDictAddr>{n, value};
            });
        }

        // Keys of another type: a signed key is taken as its bits, a tag key under the tag order.
        TEST(BIndexItemsTest, BareKeysOfOtherTypes)
        {
            testing::TestMemspace tm;
            using Set = Row09::Index;
            Set set(tm.memspace());
            set.insert({c_ones, TypedSetAddr{}});
            set.insert({5, TypedSetAddr{}});
            // -1 has the same 64 bits as c_ones. Compared as signed it would sort below 5, and the
            // search would miss it.
            EXPECT_EQ((*set.find(std::int64_t(-1))).m_key, c_ones);
            EXPECT_EQ((*set.find(std::uint64_t(5))).m_key, 5u);

            using Tags = Row07::Index;
            Tags tags(tm.memspace());
            tags.insert(Row07::item(5));
            const TagAddress marked = passive(5);
            ASSERT_FALSE(tags.find(marked) == tags.end());
            // The marked key ties with the stored 5, so the update finds that item and replaces
            // its key bytes too; the key then reads 2^62 + 5.
            EXPECT_TRUE(tags.updateExisting(Row07::item(marked)));
            EXPECT_EQ((*tags.begin()).m_key.m_value, marked.m_value);
        }

    }

}
