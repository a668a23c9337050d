/*
 * Drives Index, which maps language keys to memo objects, through a real workspace. Adds and
 * removes stay pending in the handle until something such as size(), a range, a sort or a commit
 * flushes them into the stored range tree, and the memos' stored reference counts follow that
 * flush. Keys are written as Python expressions and evaluated by the helpers. Memos are known by
 * number, and walks turn the addresses they return back into those numbers, so expected results
 * read as short lists.
 */
#include "object_model/CollectionTestSupport.hpp"
#include "object_model/value/MemberTestToolkit.hpp"
#include "testing/ExpectError.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <core/collections/range_tree/RangeIteratorFactory.hpp>
#include <object_model/index/Index.hpp>
#include <object_model/value/Member.hpp>
#include <workspace/AtomicContext.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    using python::GIL_Lock;
    using python::shared_py_object;
    using test::MemberTestToolkit;
    using testing::expectError;

    // Prefixes "index" and "other" opened with the object model, memo objects of the test
    // toolkit, the interpreter's global lock held throughout.
    class IndexTest : public test::CollectionTest
    {
    protected:
        IndexTest() : CollectionTest("index") {}

        void TearDown() override
        {
            // The memos are language objects with records in the fixture, so they are released
            // before the base class tears down.
            m_memos.clear();
            CollectionTest::TearDown();
        }

        using Memo = MemberTestToolkit::MemoObject;

        std::unique_ptr<Index> makeIndex(const swine_ptr<Fixture> &fixture)
        {
            FixtureLock lock(fixture);
            return std::make_unique<Index>(fixture);
        }
        std::unique_ptr<Index> makeIndex() { return makeIndex(m_fixture); }

        // Memo objects 0 .. n-1 of the fixture, kept by the test.
        void makeMemos(std::size_t n)
        {
            FixtureLock lock(m_fixture);
            // Adds only the missing memos, so those made earlier keep their numbers.
            while (m_memos.size() < n) {
                m_memos.push_back(MemberTestToolkit::makeNew<Memo>(m_fixture));
            }
        }
        PyObject *memo(std::size_t i) { return m_memos.at(i).get(); }
        std::uint64_t addressOf(std::size_t i) { return MemberTestToolkit::extract<Memo>(memo(i)).getUniqueAddress().getValue(); }

        // Reads the object reference count in the memo's stored header, which an index changes
        // when it flushes. The interpreter's own reference count plays no part. The record is
        // opened afresh on each call, so a value from before a flush is not reused.
        std::uint32_t refsOf(std::size_t i)
        {
            auto &handle = MemberTestToolkit::extract<Memo>(memo(i));
            const v_object<o_object_base, 0, 1> record(mptr(*handle.getFixture(), handle.getAddress()));
            return record->getHeader().getObjectRefs();
        }

        // Evaluates the key as a Python expression and leaves the entry pending. A test that needs
        // it in the tree must cause a flush, for example with size().
        void add(Index &index, const std::string &key, std::size_t i)
        {
            FixtureLock lock(m_fixture);
            index.add(lock, eval(key).get(), memo(i));
        }
        // Also leaves its change pending. A pair that was never stored may be named: the flush
        // then changes nothing for it.
        void remove(Index &index, const std::string &key, std::size_t i)
        {
            FixtureLock lock(m_fixture);
            index.remove(lock, eval(key).get(), memo(i));
        }

        // The memo numbers a walk hands out, in its order.
        std::vector<std::size_t> walk(FT_IteratorBase &it)
        {
            std::vector<std::size_t> seen;
            while (!it.isEnd()) {
                std::uint64_t key = 0;
                it.next(&key);
                std::size_t i = 0;
                // A linear search by address. An address that belongs to no memo ends at
                // m_memos.size(), so a stray result appears as an extra number in the failed
                // comparison. The walk uses the iterator up.
                while (i < m_memos.size() && addressOf(i) != key) {
                    ++i;
                }
                seen.push_back(i);
            }
            return seen;
        }
        std::vector<std::size_t> rangeOf(Index &index, const std::string &min, const std::string &max,
                                         bool null_first = false)
        {
            // A bound of "None" leaves that side open, and null_first places the None entries
            // before or after all other keys. No factory may come back, which counts as an empty
            // result.
            const std::unique_ptr<IteratorFactory> factory = index.range(eval(min).get(), eval(max).get(), null_first);
            if (!factory) {
                return {};
            }
            return walk(*factory->createBaseIterator());
        }
        // For checks of which memos a range holds, where the order of the walk is left open.
        static std::vector<std::size_t> sorted(std::vector<std::size_t> items)
        {
            std::sort(items.begin(), items.end());
            return items;
        }

        // Gives a sort its input: exactly these memos, put in address order whatever order the
        // caller lists them in.
        std::unique_ptr<FT_Iterator<UniqueAddress>> only(const std::vector<std::size_t> &memos)
        {
            std::vector<UniqueAddress> addresses;
            for (const std::size_t i : memos) {
                addresses.push_back(UniqueAddress::fromValue(addressOf(i)));
            }
            std::sort(addresses.begin(), addresses.end());
            return std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(addresses.data(),
                                                                        addresses.data() + addresses.size(), -1, false);
        }

        // A memo's position here is its number in the tests. After a reopen the list must be
        // refilled in the same order.
        std::vector<shared_py_object> m_memos;
    };

    // The first key that is not None fixes the key type; refused keys change nothing pending.
    TEST_F(IndexTest, firstKeyFixesTheKeyTypeAndRefusedKeysChangeNothing)
    {
        // The keys are added in turn and must leave the given type; the refused key must then fail
        // with the message.
        struct Case
        {
            std::vector<const char *> keys;
            IndexDataType type;
            const char *refused;
            const char *message;
        };
        // None carries no type, so the first case stays AUTO and 'a' is refused as a first typed
        // key. An integer fixes INT64, while dates and Decimals both fix UINT64. The type is that
        // of the stored key form: after a date, -1 fails for its range and not for being an
        // integer.
        const Case cases[] = {
            {{"None"}, IndexDataType::AUTO, "'a'", "Unsupported index key type: 3"},
            {{"None", "7"}, IndexDataType::INT64, "__import__('decimal').Decimal(1)",
             "Expected an integer object, got decimal.Decimal"},
            {{"-5", "None"}, IndexDataType::INT64, "1.5", "Expected an integer object, got float"},
            {{"None", "__import__('datetime').date(2020, 1, 2)"}, IndexDataType::UINT64, "-1",
             "Integer out of range for UInt64"},
            {{"__import__('decimal').Decimal('2.5')"}, IndexDataType::UINT64, "'x'",
             "Unable to convert object of type str to UInt64"},
            {{"__import__('decimal').Decimal('2.5')"}, IndexDataType::UINT64, "__import__('decimal').Decimal('NaN')",
             "Unable to convert object of type decimal.Decimal to UInt64"},
        };
        makeMemos(4);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.message);
            std::unique_ptr<Index> index = makeIndex();
            EXPECT_EQ(index->size(), 0u);
            for (std::size_t i = 0; i < c.keys.size(); ++i) {
                add(*index, c.keys[i], i);
            }
            // Memo 3 is used by no accepted key, as a case has at most two, so its count of 0
            // below shows that the refused add took no reference.
            expectError<InputException>([&] { add(*index, c.refused, 3); }, c.message);
            // Asked twice on purpose: first with the keys still pending, then after size() has
            // flushed them into the tree. Both must give the same type.
            EXPECT_EQ(index->getDataType(), c.type);
            EXPECT_EQ(index->size(), c.keys.size());
            EXPECT_EQ(index->getDataType(), c.type) << "flushed";
            EXPECT_EQ(refsOf(3), 0u);
            FixtureLock lock(m_fixture);
            index->clear(lock);
        }
        std::unique_ptr<Index> index = makeIndex();
        expectError<InputException>([&] { add(*index, "object()", 0); }, "Type unsupported by halvek: object");
        // The key 1 is valid here and only the value is wrong. The index must stay clean and AUTO,
        // so a refused value does not let its key fix the type.
        expectError<InputException>([&] {
            FixtureLock lock(m_fixture);
            index->add(lock, eval("1").get(), eval("'not a memo'").get());
        }, "Expected a memo object");
        EXPECT_FALSE(index->isDirty());
        EXPECT_EQ(index->getDataType(), IndexDataType::AUTO);
    }

    // References follow the stored pairs: taken on flush, none for a cancelled add, dropped by
    // erase and clear; a pending erase and insert of one pair leaves it, a stored pair added
    // again and removed goes.
    TEST_F(IndexTest, referencesFollowStoredEntries)
    {
        makeMemos(4);
        std::unique_ptr<Index> index = makeIndex();
        // Added and removed before any flush, so memo 0 never gains a reference.
        add(*index, "10", 0);
        remove(*index, "10", 0);
        EXPECT_EQ(index->size(), 0u);
        add(*index, "10", 1);
        add(*index, "None", 2);
        add(*index, "20", 3);
        add(*index, "30", 3);
        EXPECT_EQ(index->size(), 4u);
        // References count entries and not distinct objects: memo 3 stands under both 20 and 30,
        // so it has two.
        EXPECT_EQ(std::vector<std::uint32_t>({refsOf(0), refsOf(1), refsOf(2), refsOf(3)}),
                  std::vector<std::uint32_t>({0, 1, 1, 2}));
        // One flush now handles four things: 10 is removed and added back, so it stays; 20 and
        // None go; 99 was never stored and is ignored. Of the four entries, 10 and 30 remain, and
        // memo 3 falls from two references to one.
        remove(*index, "10", 1);
        add(*index, "10", 1);
        remove(*index, "20", 3);
        remove(*index, "None", 2);
        remove(*index, "99", 0);
        EXPECT_EQ(index->size(), 2u);
        EXPECT_EQ(std::vector<std::uint32_t>({refsOf(0), refsOf(1), refsOf(2), refsOf(3)}),
                  std::vector<std::uint32_t>({0, 1, 0, 1}));
        // The pair is already stored, so the add brings no second entry, and the remove takes out
        // the stored one. That leaves only key 10.
        add(*index, "30", 3);
        remove(*index, "30", 3);
        EXPECT_EQ(index->size(), 1u);
        EXPECT_EQ(refsOf(3), 0u);
        // Left pending, so that the clear below meets an unflushed entry as well as a stored one.
        // Memo 2 must end with no reference.
        add(*index, "None", 2);
        {
            FixtureLock lock(m_fixture);
            index->clear(lock);
        }
        EXPECT_EQ(index->size(), 0u);
        EXPECT_EQ(std::vector<std::uint32_t>({refsOf(1), refsOf(2), refsOf(3)}), std::vector<std::uint32_t>({0, 0, 0}));
        // cleared back to auto: a date may come next
        add(*index, "__import__('datetime').date(2021, 5, 6)", 0);
        EXPECT_EQ(index->size(), 1u);
        EXPECT_EQ(index->getDataType(), IndexDataType::UINT64);
    }

    // Ranges hold their bounds; None entries stand on the side asked for; an index of None
    // entries alone answers only a query open on their side. The index and its results
    // survive a commit and reopen.
    TEST_F(IndexTest, rangesHoldTheirBoundsAndSurviveReopen)
    {
        makeMemos(6);
        Address address;
        {
            std::unique_ptr<Index> index = makeIndex();
            add(*index, "None", 0);
            struct NullCase
            {
                const char *min;
                const char *max;
                bool null_first;
                bool found;
            };
            // The index holds only a None entry here. It is found when the open bound lies on the
            // side where None entries stand: an open minimum with None first, or an open maximum
            // with None last.
            for (const NullCase &c : {NullCase{"None", "5", true, true}, NullCase{"None", "5", false, false},
                                      NullCase{"1", "None", false, true}, NullCase{"1", "None", true, false}}) {
                SCOPED_TRACE(std::string(c.min) + " " + c.max);
                EXPECT_EQ(rangeOf(*index, c.min, c.max, c.null_first), c.found ? std::vector<std::size_t>{0}
                                                                              : std::vector<std::size_t>{});
            }
            add(*index, "-5", 1);
            add(*index, "10", 2);
            add(*index, "20", 3);
            add(*index, "21", 4);
            add(*index, "-3", 5);
            // Takes a reference on the index record, since an unreferenced index is dropped
            // together with its handle and could not be reopened by address.
            index->incRef(false);
            address = index->getAddress();
            // Both bounds are inclusive: 10 and 20 are found and 21 is not. The next range starts
            // at -5 and takes in -3, which needs signed order.
            EXPECT_EQ(sorted(rangeOf(*index, "10", "20")), (std::vector<std::size_t>{2, 3}));
            EXPECT_EQ(sorted(rangeOf(*index, "-5", "5")), (std::vector<std::size_t>{1, 5}));
        }
        // Read while the memo objects still exist; the addresses are the only way back to the same
        // memos after the reopen.
        std::vector<std::uint64_t> addresses;
        for (std::size_t i = 0; i < 6; ++i) {
            addresses.push_back(addressOf(i));
        }
        m_memos.clear();
        m_workspace->commit();
        close();
        open();
        {
            FixtureLock lock(m_fixture);
            // Unloads in the saved order, so each memo gets its old number back.
            for (const std::uint64_t value : addresses) {
                m_memos.push_back(MemberTestToolkit::unloadObject(m_fixture, UniqueAddress::fromValue(value).getAddress(),
                                                                 m_fixture->getResourceManager().select<ClassFactory>(), 0,
                                                                 {}));
            }
        }
        Index index(m_fixture, address);
        EXPECT_EQ(index.getDataType(), IndexDataType::INT64);
        EXPECT_EQ(index.size(), 6u);
        EXPECT_EQ(sorted(rangeOf(index, "10", "20")), (std::vector<std::size_t>{2, 3}));
        // With None first, the open minimum takes in memo 0 ahead of key -5. Key -3 lies above the
        // bound of -4. The order is compared too.
        EXPECT_EQ(rangeOf(index, "None", "-4", true), (std::vector<std::size_t>{0, 1}));
        EXPECT_EQ(refsOf(4), 1u);
    }

    // Sorts order by key, equal keys by address in the sort direction; a nested sort orders
    // by its own key first.
    TEST_F(IndexTest, sortsOrderByKeyThenByTheInnerSort)
    {
        makeMemos(5);
        std::unique_ptr<Index> by_date = makeIndex();
        std::unique_ptr<Index> by_int = makeIndex();
        // Memos 1 and 4 share the earliest date, memo 3 comes next, and memos 0 and 2 share the
        // latest. The expected order of equal keys relies on later memos having higher addresses.
        const char *dates[] = {"2020, 1, 3", "2019, 12, 31", "2020, 1, 3", "2020, 1, 1", "2019, 12, 31"};
        const int ints[] = {1, 2, 2, 1, 1};
        for (std::size_t i = 0; i < 5; ++i) {
            add(*by_date, std::string("__import__('datetime').date(") + dates[i] + ")", i);
            add(*by_int, std::to_string(ints[i]), i);
        }
        const std::unique_ptr<SortedIterator> ascending = by_date->sort(only({0, 1, 2, 3, 4}), true, false);
        EXPECT_EQ(walk(*ascending), (std::vector<std::size_t>{1, 4, 3, 0, 2}));
        // Equal keys turn round with the direction: memo 2 now comes before memo 0. Memo 4 is not
        // in the input, so it must not appear although the index holds its date.
        const std::unique_ptr<SortedIterator> descending = by_date->sort(only({0, 1, 2, 3}), false, false);
        EXPECT_EQ(walk(*descending), (std::vector<std::size_t>{2, 0, 3, 1}));
        // The inner sort gives 1, 4, 3, 0, 2. The outer keys then group it: memos 4, 3 and 0 have
        // key 1, and memos 1 and 2 have key 2. Within a group the inner order stands; address
        // order would have given 0, 3, 4 for the first.
        const std::unique_ptr<SortedIterator> nested =
            by_int->sort(by_date->sort(only({0, 1, 2, 3, 4}), true, false), true, false);
        EXPECT_EQ(walk(*nested), (std::vector<std::size_t>{4, 3, 0, 1, 2}));
    }

    // Decimal and aware keys take order-keeping forms: bounds and keys alike.
    TEST_F(IndexTest, decimalAndAwareKeysKeepTheirOrder)
    {
        // Listed from lowest to highest, so a key's position is also its memo number and the
        // ascending sort must return 0 to 10.
        const char *ascending[] = {
            "__import__('decimal').Decimal('-1e300')", "__import__('decimal').Decimal('-3')",
            "__import__('decimal').Decimal('-1.5')",  "__import__('decimal').Decimal('-0.001')",
            "__import__('decimal').Decimal('0')",     "__import__('decimal').Decimal('1E-300')",
            "__import__('decimal').Decimal('1')",     "__import__('decimal').Decimal('1.5')",
            "__import__('decimal').Decimal('3')",     "__import__('decimal').Decimal('10')",
            "__import__('decimal').Decimal('1e300')",
        };
        makeMemos(std::size(ascending));
        std::unique_ptr<Index> index = makeIndex();
        for (std::size_t i = 0; i < std::size(ascending); ++i) {
            add(*index, ascending[i], i);
        }
        const std::unique_ptr<SortedIterator> sort = index->sort(only({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), true, false);
        EXPECT_EQ(walk(*sort), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
        EXPECT_EQ(sorted(rangeOf(*index, ascending[6], ascending[8])), (std::vector<std::size_t>{6, 7, 8}));
        // The upper bound 0.00 matches the key stored as 0, so a different number of decimal
        // places does not change the key. Keys -1.5, -0.001 and 0 are inside; -3 is below.
        EXPECT_EQ(sorted(rangeOf(*index, "__import__('decimal').Decimal('-2')", "__import__('decimal').Decimal('0.00')")),
                  (std::vector<std::size_t>{2, 3, 4}));

        // Two expressions whose extracted keys must be equal, or else strictly ascending from
        // lower to upper.
        struct Pair
        {
            const char *lower;
            const char *upper;
            bool equal;
        };
        // An aware value is taken to UTC and a naive one is read as UTC: 12:00 at +02:00 is 10:00,
        // below the naive 10:30. A date counts as its midnight. A time wraps within the day, so
        // 01:00 at +03:00 equals 22:00, and even the last microsecond of a day sorts below the
        // date 0001-01-02. The last pair shows the limit of precision: Decimals that differ only
        // in one further digit share a key.
        const Pair pairs[] = {
            {"(dt.datetime(2020, 1, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=2))))",
             "(dt.datetime(2020, 1, 1, 10, 30))", false},
            {"(dt.datetime(2020, 1, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=2))))",
             "(dt.datetime(2020, 1, 1, 10, tzinfo=dt.timezone.utc))", true},
            {"(dt.date(2019, 12, 31))", "(dt.datetime(2019, 12, 31, 0, 0, 1))", false},
            {"(dt.time(1, 0, tzinfo=dt.timezone(dt.timedelta(hours=3))))", "(dt.time(22, 0))", true},
            {"(dt.time(23, 59, 59, 999999))", "(dt.date(1, 1, 2))", false},
            {"__import__('decimal').Decimal('1.0000000000000001')", "__import__('decimal').Decimal('1.00000000000000011')",
             true},
        };
        // Runs in the __main__ module, so that the expressions above can use the name dt.
        PyRun_SimpleString("import datetime as dt");
        python::PyTypeManager &types = python::PyToolkit::getTypeManager();
        for (const Pair &p : pairs) {
            SCOPED_TRACE(p.lower);
            const shared_py_object lower = eval(p.lower);
            const shared_py_object upper = eval(p.upper);
            // Calls the extraction directly, without an index, and compares the results as
            // unsigned numbers, the order a UINT64 tree uses.
            const std::uint64_t a = extractIndexKey(types.getTypeId(lower.get()), lower.get());
            const std::uint64_t b = extractIndexKey(types.getTypeId(upper.get()), upper.get());
            EXPECT_TRUE(p.equal ? a == b : a < b) << a << " " << b;
        }
    }

    // The cached tree keeps its key type: after None entries flushed as the auto (signed)
    // tree, Decimal keys reopen it unsigned (compared signed, the positive Decimal would sort
    // below the negative one).
    TEST_F(IndexTest, cachedTreeReopensAsTheAskedKeyType)
    {
        makeMemos(3);
        std::unique_ptr<Index> index = makeIndex();
        add(*index, "None", 0);
        // This flush is what creates and caches the tree before any typed key is known; without it
        // the Decimals would be the first to open the tree.
        EXPECT_EQ(index->size(), 1u);
        add(*index, "__import__('decimal').Decimal(2)", 1);
        add(*index, "__import__('decimal').Decimal(-1)", 2);
        EXPECT_EQ(index->size(), 3u);
        // Compared without sorting, because the order is the point: -1, then 2, then None, which
        // stands last as null_first is false.
        EXPECT_EQ(rangeOf(*index, "__import__('decimal').Decimal(-5)", "None", false),
                  (std::vector<std::size_t>{2, 1, 0}));
    }

    // Clear and destroy free the record's tree: its root, block index, blocks and null block;
    // a range factory made before the clear sees the tree the record names now.
    TEST_F(IndexTest, clearAndDestroyFreeEveryBlock)
    {
        makeMemos(3);
        std::unique_ptr<Index> index = makeIndex();
        // Collects the addresses of the tree, its block index, its null block and each data block.
        // They are gathered while the tree exists, so that they can be tested after it has been
        // freed.
        const auto treeAddresses = [&] {
            RangeTree<std::int64_t> *tree = index->getRangeTree<std::int64_t>(false);
            std::vector<Address> addresses{tree->getAddress(), tree->getBlockIndex().getAddress(),
                                           tree->getNullBlock()->getAddress()};
            for (auto it = tree->getBlockIndex().begin(); !it.isEnd(); ++it) {
                addresses.push_back(Address((*it).m_block));
            }
            return addresses;
        };
        const auto liveCount = [&](const std::vector<Address> &addresses) {
            return std::count_if(addresses.begin(), addresses.end(),
                                 [&](Address a) { return m_fixture->isAddressValid(a, 0); });
        };
        add(*index, "None", 0);
        add(*index, "4", 1);
        const std::unique_ptr<IteratorFactory> before = index->range(eval("None").get(), eval("None").get(), true);
        const std::vector<Address> first = treeAddresses();
        // Three fixed parts and one data block, which holds the single key 4.
        EXPECT_EQ(liveCount(first), 4);
        {
            FixtureLock lock(m_fixture);
            index->clear(lock);
        }
        EXPECT_EQ(liveCount(first), 0);
        // The factory was made when the index had two entries, yet it now walks nothing.
        EXPECT_EQ(walk(*before->createBaseIterator()), std::vector<std::size_t>{});
        add(*index, "None", 2);
        add(*index, "7", 1);
        // size() also flushes, so the new entries are in the tree before the old factory walks it.
        // None comes first there, hence memo 2 before memo 1.
        EXPECT_EQ(index->size(), 2u);
        EXPECT_EQ(walk(*before->createBaseIterator()), (std::vector<std::size_t>{2, 1}));

        const std::vector<Address> second = treeAddresses();
        const Address record = index->getAddress();
        // Nothing has taken a reference on this index, so dropping the handle destroys the record,
        // its tree and the entries' references. The addresses had to be read beforehand.
        index.reset();
        EXPECT_FALSE(m_fixture->isAddressValid(record, 0)) << "unreferenced, dropped";
        EXPECT_EQ(liveCount(second), 0);
        EXPECT_EQ(refsOf(1) + refsOf(2), 0u);
    }

    // Moving: an index with items is refused, unchanged; an empty one moves, its old tree freed.
    TEST_F(IndexTest, onlyAnEmptyIndexMovesToAnotherPrefix)
    {
        makeMemos(1);
        std::unique_ptr<Index> index = makeIndex();
        add(*index, "3", 0);
        {
            FixtureLock lock(m_fixture);
            FixtureLock other(m_other);
            // Both fixtures are locked, as the move changes the two of them. The refused move must
            // leave the index in its first fixture with its entry.
            expectError<InputException>([&] { index->moveTo(m_other); },
                                        "Index with items cannot be moved to another fixture");
        }
        EXPECT_EQ(index->getFixture()->getUUID(), m_fixture->getUUID());
        EXPECT_EQ(index->size(), 1u);
        remove(*index, "3", 0);
        EXPECT_EQ(index->size(), 0u);
        // The removal empties the tree but does not free it, so there is still an old tree whose
        // release can be checked after the move.
        const Address old_tree(index->getRangeTree<std::int64_t>(false)->getAddress());
        const Address old_record = index->getAddress();
        {
            FixtureLock lock(m_fixture);
            FixtureLock other(m_other);
            index->moveTo(m_other);
        }
        EXPECT_EQ(index->getFixture()->getUUID(), m_other->getUUID());
        EXPECT_FALSE(m_fixture->isAddressValid(old_tree, 0));
        EXPECT_FALSE(m_fixture->isAddressValid(old_record, 0));
        // The key type moves along with the index, in contrast to clear, which sets it back to
        // auto.
        EXPECT_EQ(index->getDataType(), IndexDataType::INT64);
        EXPECT_EQ(index->size(), 0u);
    }

    // Commit flushes through the collector; a cancelled atomic section rolls pending changes
    // back; the dirty callback alternates true and false.
    TEST_F(IndexTest, commitFlushesAndCancelRollsBack)
    {
        makeMemos(2);
        std::unique_ptr<Index> index = makeIndex();
        std::vector<bool> reported;
        index->setDirtyCallback([&](bool dirty) { reported.push_back(dirty); });
        add(*index, "1", 0);
        add(*index, "2", 1);
        // No size() call comes before this, so the reference on memo 0 shows that the commit
        // itself flushed the pending adds.
        m_workspace->commit();
        EXPECT_FALSE(index->isDirty());
        EXPECT_EQ(refsOf(0), 1u);
        add(*index, "5", 1);
        remove(*index, "5", 1);
        index->rollback();
        // The add lies inside the atomic section, so cancelling discards it and the two committed
        // entries remain.
        m_workspace->beginAtomic(nullptr);
        add(*index, "3", 0);
        m_workspace->cancelAtomic(nullptr);
        EXPECT_FALSE(index->isDirty());
        EXPECT_EQ(index->size(), 2u);
        // One true and false pair for each round: the two adds and the commit, the changes of key
        // 5 with the rollback, and the cancelled section. The second add reports nothing, as the
        // index was dirty already.
        EXPECT_EQ(reported, (std::vector<bool>{true, false, true, false, true, false}));
    }

    // Readers of stored factories and sorts check the index address as an open does.
    TEST_F(IndexTest, readersCheckTheIndexAddress)
    {
        makeMemos(2);
        std::unique_ptr<Index> index = makeIndex();
        add(*index, "1", 0);
        add(*index, "None", 1);
        // Flushes first, because the readers below open the stored record and know nothing of the
        // handle's pending entries.
        EXPECT_EQ(index->size(), 2u);
        const Address memo_record = MemberTestToolkit::extract<Memo>(memo(0)).getAddress();
        // Three bad addresses: a live record of another type, a place 8 bytes into the index
        // record, and zero. Each must be refused by the reader and by the Index constructor alike.
        for (const Address bad : {memo_record, Address(index->getAddress().m_value + 8), Address(0)}) {
            SCOPED_TRACE(bad.m_value);
            expectError<BadAddressException>([&] { openRangeIndex<std::int64_t>(m_fixture, bad); },
                                             "Invalid address accessed");
            expectError<BadAddressException>([&] { Index(m_fixture, bad); }, "Invalid address accessed");
        }
        // The address is right but the key type is not, as the integer key made the tree signed.
        // This gives a different error from a bad address.
        expectError<InputException>([&] { openRangeIndex<std::uint64_t>(m_fixture, index->getAddress()); },
                                    "Deserialize: invalid key type");
        RT_IndexSource<std::int64_t> source = openRangeIndex<std::int64_t>(m_fixture, index->getAddress());
        // Builds the factory from what the reader returned. The default range is open at both ends
        // and None comes first, so memo 1 is walked before memo 0.
        const RangeIteratorFactory<std::int64_t> factory(source.m_index, SharedPtrWrapper<std::int64_t>(source.m_tree),
                                                         RT_Range<std::int64_t>{}, true);
        EXPECT_EQ(walk(*factory.createBaseIterator()), (std::vector<std::size_t>{1, 0}));
    }

    // The member rows: an index stored as a member takes a reference, unloads as its cached
    // object, and its last reference dropped frees it with its entries' references.
    TEST_F(IndexTest, memberRowsReferenceAndReleaseTheIndex)
    {
        using Dispatch = MemberDispatch<MemberTestToolkit>;
        makeMemos(1);
        shared_py_object wrapper;
        {
            FixtureLock lock(m_fixture);
            wrapper = MemberTestToolkit::makeNew<Index>(m_fixture);
        }
        // Refers to the Index inside the wrapper, so it may be used only while the wrapper lives.
        Index &index = MemberTestToolkit::extract<Index>(wrapper.get());
        add(index, "8", 0);
        Value value;
        {
            FixtureLock lock(m_fixture);
            value = Dispatch::createMember(m_fixture, bindings::TypeId::HVK_INDEX, StorageClass::HVK_INDEX,
                                           wrapper.get(), {});
        }
        EXPECT_EQ(index.size(), 1u);
        // Unloading must give back the very same language object and not a second one for the same
        // record.
        EXPECT_EQ(Dispatch::unloadMember(m_fixture, StorageClass::HVK_INDEX, value, 0, {}).get(), wrapper.get());
        AtomicContext::detachObject(bindings::TypeId::HVK_INDEX, wrapper.get());
        EXPECT_EQ(index.size(), 1u) << "reopened after the detach entry";
        // Read before the wrapper goes, because index refers into it.
        const Address address = index.getAddress();
        // With the cache entry and the wrapper both gone, the member's reference is what keeps the
        // record valid.
        m_fixture->getLangCacheView().erase(address.m_value);
        wrapper = {};
        EXPECT_TRUE(m_fixture->isAddressValid(address, 0)) << "referenced by the member";
        {
            FixtureLock lock(m_fixture);
            // Drops that last reference. The record goes, and with it the entry's reference on
            // memo 0.
            Dispatch::unrefMember(m_fixture, StorageClass::HVK_INDEX, value);
        }
        EXPECT_FALSE(m_fixture->isAddressValid(address, 0));
        EXPECT_EQ(refsOf(0), 0u);
    }

}
