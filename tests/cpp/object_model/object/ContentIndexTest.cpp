/*
 * Tests an index, kept for a class, that maps a content hash to the addresses registered under it.
 * Inserts and removals are first queued and reach storage on a flush or on a read such as lookup,
 * contains or size. The tests keep a plain map as a model and compare it in two ways: storedOf
 * opens the stored record through a separate object and sees just what was applied, while
 * expectContents asks the index itself. A hash's addresses change form as their number grows, from
 * one inline address through small buckets and a sorted vector to a b-index, and much of the code
 * steers counts across those borders. The last test makes allocations and mappings fail during a
 * flush.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <core/serialization/unaligned.hpp>
#include <object_model/object/ContentIndex.hpp>
#include <testing/ExpectError.hpp>

#include "object_model/object/InitializerTestSupport.hpp"
#include "support/FailNth.hpp"

namespace hvk::object_model
{

    using hvk::testing::expectError;

    namespace
    {
        // hash -> registered unique address values
        using Contents = std::map<std::uint64_t, std::set<std::uint64_t>>;

        UniqueAddress ua(std::uint64_t value) { return UniqueAddress::fromValue(value); }

        // Counts addresses, not hashes: {1: {a}, 2: {b, c}} gives 3, which is what the index's
        // size must report.
        std::uint64_t registrationsOf(const Contents &contents)
        {
            std::uint64_t count = 0;
            for (const auto &[hash, addresses] : contents) {
                count += addresses.size();
            }
            return count;
        }
    }

    // Sets up a class that can own a content index, and offers readers for its stored and its
    // visible state.
    class ContentIndexTest : public test::InitializerTest
    {
    protected:
        void SetUp() override
        {
            // The base comes first, as the class is made in the fixture it opens.
            InitializerTest::SetUp();
            m_intern_type = makeType("Word", "{'flags': 0x14}");
            m_intern = classIn(m_fixture, m_intern_type.get());
        }

        void TearDown() override
        {
            // Released before the base tears down the fixture the class belongs to.
            m_intern.reset();
            InitializerTest::TearDown();
        }

        // The first call creates the index and later calls return the same object, so the lock is
        // needed here. The reference belongs to m_intern and must be fetched again after a reopen.
        ContentIndex &index()
        {
            FixtureLock lock(m_fixture);
            return m_intern->getContentIndex();
        }

        // What is stored, read through a new object on the record: every entry with its
        // bucket's addresses, checked ascending and of the form their count asks for; the
        // stored count checked against them.
        Contents storedOf(Address record)
        {
            // This object has a queue of its own, which is empty, so updates still queued in the
            // live index do not show.
            const ContentIndex view(m_fixture, record, *m_intern);
            const ContentIndex::HashIndex hash_index(mptr(*m_fixture, Address(view.getData()->getHashIndex())));
            Contents contents;
            for (auto it = hash_index.begin(); it != hash_index.end(); ++it) {
                const ContentIndex::Entry entry = *it;
                // Must come before the subscript below, which adds the key to the map.
                EXPECT_EQ(contents.count(entry.m_key), 0u) << "one entry per hash";
                std::set<std::uint64_t> &addresses = contents[entry.m_key];
                // In form 1 the address is the single registered value itself, and the bucket type
                // hides that difference from the loop.
                const ContentIndex::Bucket bucket(*m_fixture, Address(entry.m_value.m_address),
                                                  static_cast<bindex::type>(entry.m_value.m_type));
                // Starting at 0 with a strict comparison also rejects a zero address and a
                // repeated one.
                std::uint64_t previous = 0;
                for (auto b = bucket.beginJoin(1); !b.isEnd(); ++b) {
                    EXPECT_LT(previous, (*b).getValue()) << "ascending";
                    previous = (*b).getValue();
                    addresses.insert(previous);
                }
                EXPECT_FALSE(addresses.empty()) << "no empty bucket";
                // Holds for buckets that only grew and for small ones that shrank. A sorted vector
                // or b-index keeps its form on removal, so tests that shrink those read
                // storedEntry instead.
                EXPECT_EQ(entry.m_value.m_type, expectedForm(addresses.size())) << entry.m_key;
            }
            EXPECT_EQ(view.getData()->getSize(), registrationsOf(contents));
            return contents;
        }

        // The stored entry of the hash, if any.
        std::optional<ContentIndex::Entry> storedEntry(const ContentIndex &content, std::uint64_t hash)
        {
            const ContentIndex::HashIndex hash_index(mptr(*m_fixture, Address(content.getData()->getHashIndex())));
            // The search goes by the key alone, and findOne fills in the rest of the entry when it
            // finds one.
            ContentIndex::Entry entry(hash, {});
            return hash_index.findOne(entry) ? std::optional(entry) : std::nullopt;
        }

        // The form a bucket of n addresses has while it only grew.
        static std::uint8_t expectedForm(std::size_t n)
        {
            // Up to four addresses the form is the count itself, then 5 stands for a sorted vector
            // and 6 for a b-index. So 3 addresses give 3, 5 give 5, and one more than c_sv_limit
            // gives 6.
            return n <= 4 ? static_cast<std::uint8_t>(n) : n <= ContentIndex::Bucket::c_sv_limit ? 5 : 6;
        }

        // The addresses in the order lookup offers them under the hash.
        static std::vector<std::uint64_t> candidatesOf(const ContentIndex &index, std::uint64_t hash)
        {
            std::vector<std::uint64_t> offered;
            // Refusing each candidate makes lookup walk through all of them and end without a
            // match.
            EXPECT_FALSE(index.lookup(hash, [&](UniqueAddress c) {
                offered.push_back(c.getValue());
                return false;
            }));
            return offered;
        }

        // Asks through the public reads, which apply whatever is queued. To see the stored state
        // alone, call storedOf before this.
        void expectContents(const ContentIndex &index, const Contents &contents)
        {
            EXPECT_EQ(index.size(), registrationsOf(contents));
            for (const auto &[hash, addresses] : contents) {
                // The set is sorted, so this equality also checks the ascending order of the
                // candidates.
                EXPECT_EQ(candidatesOf(index, hash), std::vector<std::uint64_t>(addresses.begin(), addresses.end()))
                    << hash;
                for (const std::uint64_t address : addresses) {
                    EXPECT_TRUE(index.contains(hash, ua(address))) << hash << " " << address;
                }
            }
        }

        // Commit, then the prefix closed and opened again with the intern class.
        void reopenPrefix()
        {
            // Callers must have released their fixture lock and must not use index references from
            // before the call. The classes and the fixture are let go before the close because
            // they belong to the old opening.
            m_workspace->commit();
            m_intern.reset();
            m_class.reset();
            m_fixture = {};
            // A failure here leaves this helper but not the test that called it.
            ASSERT_TRUE(m_workspace->close(PrefixName("a")));
            m_fixture = open("a");
            m_intern = classIn(m_fixture, m_intern_type.get());
            m_class = classIn(m_fixture, m_type.get());
        }

        // Kept across a reopen, so that the class can be found again from the same type.
        TypeObjectSharedPtr m_intern_type;
        // Owns the index that the tests hold by reference.
        std::shared_ptr<Class> m_intern;
    };

    TEST_F(ContentIndexTest, TheRecordNamesTheHashIndexAndCountsRegistrations)
    {
        // A class starts without an index. Const access reports that with an error, and the
        // non-const access in index() creates it.
        EXPECT_FALSE(m_intern->hasContentIndex());
        expectError<InputException>([&] { std::as_const(*m_intern).getContentIndex(); },
                                    "ContentIndex is not initialized for class Word");
        ContentIndex &created = index();
        EXPECT_TRUE(m_intern->hasContentIndex());
        // The class's own record stores the index's address, which is how it is found again after
        // a reopen.
        EXPECT_EQ(m_intern->getHandle()->getContentIndex(), created.getAddress().m_value);
        EXPECT_EQ(&std::as_const(*m_intern).getContentIndex(), &created);
        EXPECT_EQ(created.getLangType().get(), m_intern_type.get());
        std::uint64_t allocated = 0;
        ASSERT_TRUE(m_fixture->isAddressValid(created.getAddress(), 0, &allocated));
        EXPECT_GE(allocated, 42u);
        EXPECT_TRUE(created.empty());
        EXPECT_EQ(created.size(), 0u);

        FixtureLock lock(m_fixture);
        created.insert(0xABCD, ua(0x123457FFF));
        // The bytes are read directly below, so the queued insert has to be stored first.
        created.flush();
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(created.getData());
        // The layout under test is two bytes of zero, the hash index address at 2, the count at 10
        // and zeros from 18 to 41, together 42 bytes. Offsets 2 and 10 are not multiples of eight,
        // hence the unaligned loads.
        EXPECT_EQ(loadUnaligned<std::uint16_t>(bytes, 0), 0u);
        EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes, 10), 1u);
        EXPECT_TRUE(std::all_of(bytes + 18, bytes + 42, [](std::uint8_t b) { return b == 0; }));
        // One object under a hash: one 17-byte item holding the address itself, form 1.
        static_assert(sizeof(ContentIndex::Entry) == 17);
        const ContentIndex::HashIndex hash_index(mptr(*m_fixture, Address(loadUnaligned<std::uint64_t>(bytes, 2))));
        ASSERT_EQ(hash_index.size(), 1u);
        const ContentIndex::Entry entry = *hash_index.begin();
        EXPECT_EQ(entry.m_key, 0xABCDu);
        EXPECT_EQ(entry.m_value.m_address, 0x123457FFFu);
        EXPECT_EQ(entry.m_value.m_type, 1u);
    }

    // Buckets grow through every form and shrink back to none; each step's stored entries,
    // lookup order and count follow a model, and so do they after commit and reopen.
    TEST_F(ContentIndexTest, BucketsFollowTheirAddressesThroughEveryForm)
    {
        constexpr std::uint64_t hash = 0x5EED;
        std::vector<std::uint64_t> addresses;
        for (std::uint64_t i = 1; i <= 60; ++i) {
            // 7919 shares no factor with 1000, so the 60 values differ; adding 1 keeps them above
            // zero. For i = 1 this is 919 + 1 = 920, for i = 2 it is 838 + 1 = 839, each then
            // shifted and given its low bits. There must be more of them than c_sv_limit for the
            // b-index to be reached.
            addresses.push_back((i * 7919 % 1000 + 1) << 14 | 3);
        }
        // A fixed seed, so that a failing order can be repeated.
        std::mt19937 random(7);
        std::shuffle(addresses.begin(), addresses.end(), random);
        ContentIndex &content = index();
        const Address record = content.getAddress();
        Contents model;
        // a neighbour hash keeps its inline entry whatever happens beside it
        model[hash + 1] = {99 << 14};
        {
            FixtureLock lock(m_fixture);
            content.insert(hash + 1, ua(99 << 14));
            std::uint64_t previous_bucket = 0;
            for (const std::uint64_t address : addresses) {
                content.insert(hash, ua(address));
                model[hash].insert(address);
                // Must stay ahead of the storedOf check: size applies the queued insert, and
                // storedOf sees stored updates only.
                ASSERT_EQ(content.size(), registrationsOf(model));
                ASSERT_EQ(storedOf(record), model);
                // each change of form rewrote the entry's address and form in place, its key kept
                const std::optional<ContentIndex::Entry> entry = storedEntry(content, hash);
                ASSERT_TRUE(entry);
                const std::size_t n = model[hash].size();
                // The steps at which the storage has to move: the second address leaves the inline
                // entry, the fifth leaves the small forms, and one past the limit leaves the
                // sorted vector. Other steps may keep their address, so they are not checked.
                if (n == 2 || n == 5 || n == ContentIndex::Bucket::c_sv_limit + 1) {
                    EXPECT_NE(entry->m_value.m_address, previous_bucket) << n;
                }
                previous_bucket = entry->m_value.m_address;
            }
            expectContents(content, model);
        }

        // The lock's block has ended by now, so the commit inside runs without it.
        reopenPrefix();
        ContentIndex &reopened = index();
        EXPECT_EQ(reopened.getAddress(), record);
        EXPECT_EQ(storedOf(record), model);
        expectContents(reopened, model);

        // A b-index keeps its form down to one address; the last removal erases the entry and
        // frees the bucket.
        FixtureLock again(m_fixture);
        // Noted now because the entry that names the bucket is erased with the last address.
        const Address bucket(storedEntry(reopened, hash).value().m_value.m_address);
        ASSERT_TRUE(m_fixture->isAddressValid(bucket, 0));
        // Removes 59 of the 60 addresses, which with the neighbour's one leaves a size of 2. That
        // size call also applies the removals before storedEntry looks at the form.
        for (std::size_t i = 0; i + 1 < addresses.size(); ++i) {
            reopened.remove(hash, ua(addresses[i]));
        }
        EXPECT_EQ(reopened.size(), 2u);
        EXPECT_EQ(storedEntry(reopened, hash).value().m_value.m_type, 6u);
        reopened.remove(hash, ua(addresses.back()));
        EXPECT_EQ(reopened.size(), 1u);
        EXPECT_FALSE(reopened.contains(hash, ua(addresses.back())));
        EXPECT_FALSE(m_fixture->isAddressValid(bucket, 0)) << "the bucket's storage is freed";
        model.erase(hash);
        // With the shrunken b-index gone, only the neighbour's inline entry is left, and
        // storedOf's check of the form holds again.
        EXPECT_EQ(storedOf(record), model);
    }

    TEST_F(ContentIndexTest, SmallBucketsShrinkToTheInlineFormAndAreFreedWithTheirLastAddress)
    {
        // 2, 3 and 4 cover the small forms and 5 the sorted vector.
        for (const std::size_t n : {2u, 3u, 4u, 5u}) {
            ContentIndex &content = index();
            // A hash for each round, 0x1002 to 0x1005, so that rounds do not share an entry.
            const std::uint64_t hash = 0x1000 + n;
            FixtureLock lock(m_fixture);
            for (std::uint64_t i = 1; i <= n; ++i) {
                content.insert(hash, ua(i << 14));
            }
            // storedEntry does not apply the queue, so a flush comes before it here and again
            // after the removals.
            content.flush();
            const Address bucket(storedEntry(content, hash).value().m_value.m_address);
            ASSERT_TRUE(m_fixture->isAddressValid(bucket, 0)) << n;
            for (std::uint64_t i = 1; i < n; ++i) {
                content.remove(hash, ua(i << 14));
            }
            content.flush();
            // a sorted vector keeps its form down to one address
            EXPECT_EQ(storedEntry(content, hash).value().m_value.m_type, n <= 4 ? 1u : 5u) << n;
            EXPECT_EQ(candidatesOf(content, hash), std::vector<std::uint64_t>{n << 14}) << n;
            content.remove(hash, ua(n << 14));
            // This read applies the removal, so the check of the bucket's address after it sees
            // the final state.
            EXPECT_FALSE(content.contains(hash, ua(n << 14)));
            EXPECT_FALSE(m_fixture->isAddressValid(bucket, 0)) << n;
        }
        // Each round took out all it had put in, so the index is empty again.
        EXPECT_TRUE(index().empty());
        EXPECT_EQ(index().size(), 0u);
    }

    // Repeated inserts and removals that do not match must alter neither the count nor the stored
    // entries.
    TEST_F(ContentIndexTest, RegistrationsThatChangeNothingLeaveTheCountAlone)
    {
        ContentIndex &content = index();
        FixtureLock lock(m_fixture);
        // Hash 1 gets an inline entry and hash 2 a bucket of two, so both kinds are tried;
        // together they make the 3 registrations expected throughout.
        content.insert(1, ua(10 << 14));
        content.insert(2, ua(20 << 14));
        content.insert(2, ua(21 << 14));
        const Contents model{{1, {10 << 14}}, {2, {20 << 14, 21 << 14}}};
        struct Case
        {
            const char *what;
            // True to insert the address under the hash, false to remove it.
            bool insert;
            std::uint64_t hash;
            std::uint64_t address;
        } cases[] = {
            {"an inline address again", true, 1, 10 << 14},
            {"a bucket's address again", true, 2, 21 << 14},
            {"another address under an inline entry", false, 1, 11 << 14},
            {"another address under a bucket", false, 2, 22 << 14},
            {"a hash without an entry", false, 3, 10 << 14},
            {"a registered address under another hash", false, 1, 20 << 14},
        };
        for (const Case &c : cases) {
            if (c.insert) {
                content.insert(c.hash, ua(c.address));
            } else {
                content.remove(c.hash, ua(c.address));
            }
            // Reading the size first applies the update, so storedOf then shows its effect. A
            // removal has to match both hash and address: 20 << 14 is registered under hash 2, and
            // removing it under hash 1 does nothing.
            EXPECT_EQ(content.size(), 3u) << c.what;
            EXPECT_EQ(storedOf(content.getAddress()), model) << c.what;
        }
    }

    TEST_F(ContentIndexTest, ReadsApplyTheQueueAndRollbackDropsOnlyWhatIsQueued)
    {
        ContentIndex &content = index();
        const Address record = content.getAddress();
        FixtureLock lock(m_fixture);
        // Queued updates are seen by lookup, contains and size, not by the stored index.
        content.insert(7, ua(70 << 14));
        // Answers from the queue without applying it, as the next check shows by finding nothing
        // stored.
        EXPECT_FALSE(content.empty());
        EXPECT_EQ(storedOf(record), Contents{});
        // This lookup applies the insert of hash 7. The contains and size calls below do the same
        // for 8 and 9.
        EXPECT_EQ(content.lookup(7, [](UniqueAddress) { return true; }), ua(70 << 14));
        EXPECT_EQ(storedOf(record), (Contents{{7, {70 << 14}}}));
        content.insert(8, ua(80 << 14));
        EXPECT_TRUE(content.contains(8, ua(80 << 14)));
        content.insert(9, ua(90 << 14));
        EXPECT_EQ(content.size(), 3u);

        // Updates that cancel out still make the index non-empty while queued.
        content.remove(7, ua(70 << 14));
        content.insert(7, ua(70 << 14));
        EXPECT_FALSE(content.empty());
        content.flush();

        // Rollback drops what is queued; what a flush or a read applied stays.
        content.remove(8, ua(80 << 14));
        content.insert(10, ua(100 << 14));
        // Rolling back the class reaches its index, dropping the queued removal under 8 and the
        // insert under 10.
        m_intern->rollback();
        const Contents applied{{7, {70 << 14}}, {8, {80 << 14}}, {9, {90 << 14}}};
        EXPECT_EQ(storedOf(record), applied);
        // These reads would apply anything the rollback had left behind, so they show that the
        // queue was emptied.
        expectContents(content, applied);
        EXPECT_FALSE(content.contains(10, ua(100 << 14)));

        // The class's flush applies the queue; its detach keeps it.
        content.insert(11, ua(110 << 14));
        m_intern->detach();
        // The insert was queued before the detach, so finding hash 11 in storage shows that detach
        // did not lose it.
        m_intern->flush();
        EXPECT_TRUE(storedOf(record).count(11));
        content.close();
    }

    TEST_F(ContentIndexTest, LookupOffersCandidatesInAscendingOrderAndStopsAtTheFirstMatch)
    {
        ContentIndex &content = index();
        FixtureLock lock(m_fixture);
        // Inserted out of order, so that the ascending order below must come from the index.
        for (const std::uint64_t address : {50u, 20u, 40u, 10u, 30u}) {
            content.insert(0xC0111DE, ua(address << 14));
        }
        std::vector<std::uint64_t> offered;
        const auto found = content.lookup(0xC0111DE, [&](UniqueAddress c) {
            offered.push_back(c.getValue() >> 14);
            // Accepts from 30 on: 10 and 20 are offered and refused, 30 is taken, and 40 and 50
            // are not offered.
            return c.getValue() >> 14 >= 30;
        });
        EXPECT_EQ(found, ua(30 << 14));
        EXPECT_EQ(offered, (std::vector<std::uint64_t>{10, 20, 30}));
        // a hash shared by unequal contents finds none; a hash without an entry asks nothing
        EXPECT_EQ(candidatesOf(content, 0xC0111DE).size(), 5u);
        EXPECT_TRUE(candidatesOf(content, 0xC0111DF).empty());
        content.insert(0xF00, ua(1 << 14));
        // A lone inline address is still put to the comparison, since an equal hash does not prove
        // equal content.
        EXPECT_EQ(content.lookup(0xF00, [](UniqueAddress) { return false; }), std::nullopt);
        EXPECT_EQ(content.lookup(0xF00, [](UniqueAddress) { return true; }), ua(1 << 14));
        // the comparison's errors reach the caller
        expectError<InputException>(
            [&] {
                // The return type is spelled out because the body only throws, and void would be
                // deduced from it.
                content.lookup(0xF00, [](UniqueAddress) -> bool {
                    THROWF_COLD(InputException, "Comparison failed");
                });
            },
            "Comparison failed");
    }

    TEST_F(ContentIndexTest, AClassOpensItsRecordedIndexAgainAfterReopen)
    {
        {
            // The reference and the lock end with this block, ahead of the reopen that makes the
            // reference invalid.
            ContentIndex &content = index();
            FixtureLock lock(m_fixture);
            content.insert(5, ua(5 << 14));
            // committed through the class factory's classes
        }
        // Copied as a plain number, since the class it comes from is replaced by the reopen.
        const std::uint64_t recorded = m_intern->getHandle()->getContentIndex();
        reopenPrefix();
        EXPECT_TRUE(m_intern->hasContentIndex());
        // Const access cannot create an index, so this must be the recorded one opened again.
        const ContentIndex &reopened = std::as_const(*m_intern).getContentIndex();
        EXPECT_EQ(reopened.getAddress().m_value, recorded);
        EXPECT_TRUE(reopened.contains(5, ua(5 << 14)));
        EXPECT_EQ(reopened.size(), 1u);
        EXPECT_EQ(reopened.getLangType().get(), m_intern_type.get());
    }

    // The index holds neither its fixture nor its class: once the prefix closes, its fixture is
    // gone, the prefix opens read-write again in the same process, and a class still held
    // refuses to reach its index.
    TEST_F(ContentIndexTest, AClosedPrefixWithAnInternClassIsFreedAndReopens)
    {
        {
            FixtureLock lock(m_fixture);
            m_intern->getContentIndex().insert(3, ua(3 << 14));
        }
        m_workspace->commit();
        // Watches the fixture without keeping it alive.
        const weak_swine_ptr<Fixture> weak(m_fixture);
        // Stays beyond the close on purpose. If the class or its index owned the fixture, this
        // pointer would keep it alive and the check below would fail.
        const std::shared_ptr<Class> held = m_intern;
        // The test's own holds on the classes and the fixture go before the close.
        m_intern.reset();
        m_class.reset();
        m_fixture = {};
        ASSERT_TRUE(m_workspace->close(PrefixName("a")));
        EXPECT_FALSE(weak.lock()) << "the fixture is gone";
        // The class object still exists but its prefix is closed, so the access must throw and not
        // touch storage.
        expectError<InternalException>([&] { std::as_const(*held).getContentIndex(); },
                                       "Object instance inaccessible");

        m_fixture = open("a");
        EXPECT_EQ(m_fixture->getAccessType(), AccessType::READ_WRITE);
        m_intern = classIn(m_fixture, m_intern_type.get());
        m_class = classIn(m_fixture, m_type.get());
        // The new class finds the registration that was committed before the close.
        EXPECT_TRUE(std::as_const(*m_intern).getContentIndex().contains(3, ua(3 << 14)));
    }

    // Every allocation and every mapping of a flush failed in turn: each update is applied
    // whole or not at all, those not applied stay queued, and the next flush ends where a
    // flush without failure would.
    TEST_F(ContentIndexTest, AFailedFlushLeavesTheIndexAsItWas)
    {
        // One queued step, an insert or a removal of the address under the hash.
        struct Update
        {
            bool insert;
            std::uint64_t hash;
            std::uint64_t address;
        };
        Contents seed;
        // Adds n addresses in a row: from 200 with n = 4 gives 200 to 203, each shifted.
        const auto addTo = [](Contents &contents, std::uint64_t hash, std::uint64_t from, std::uint64_t n) {
            for (std::uint64_t i = 0; i < n; ++i) {
                contents[hash].insert((from + i) << 14);
            }
        };
        // The seeds sit at the edge of a change of form: one address, four, a full sorted vector,
        // two, and one. A single update then carries each across.
        addTo(seed, 1, 100, 1);
        addTo(seed, 2, 200, 4);
        addTo(seed, 3, 300, ContentIndex::Bucket::c_sv_limit);
        addTo(seed, 4, 400, 2);
        addTo(seed, 5, 500, 1);
        // For 348 to be a new address it has to lie past the seeded run that starts at 300, so
        // this list relies on c_sv_limit being at most 48.
        const std::vector<Update> forward = {
            {true, 6, 600 << 14},          // a new entry
            {true, 1, 101 << 14},          // inline to a stored bucket
            {true, 2, 204 << 14},          // to a sorted vector
            {true, 3, 348 << 14},          // to a b-index
            {false, 4, 400 << 14},         // back to inline, the bucket freed
            {false, 5, 500 << 14},         // the entry erased
            {true, 1, 100 << 14},          // already there
            {false, 2, 999 << 14},         // not there
        };
        // in both orders: removals first fail inside the bucket's erase too
        for (const std::vector<Update> &updates : {forward, std::vector<Update>(forward.rbegin(), forward.rend())}) {
            // models[k] is the state after the first k updates, from the seed at 0 to the full
            // result at the end.
            std::vector<Contents> models{seed};
            for (const Update &update : updates) {
                Contents next = models.back();
                if (update.insert) {
                    // The subscript adds an empty set for an unknown hash. Removals in the list
                    // therefore have to name a seeded hash, or the model would hold an entry that
                    // storage does not.
                    next[update.hash].insert(update.address);
                } else if (next[update.hash].erase(update.address) && next[update.hash].empty()) {
                    next.erase(update.hash);
                }
                models.push_back(next);
            }

            // Both places where a flush can fail: getting storage and mapping it.
            for (const char *point : {"memspace.alloc", "prefix.map"}) {
                // Declared outside the callbacks because prepare replaces the index while the
                // other two use it.
                std::unique_ptr<ContentIndex> content;
                // Builds a new index from the seed, so that an attempt does not start from what an
                // earlier one left behind. The lock's block ends before the commits.
                const auto prepare = [&] {
                    {
                        FixtureLock lock(m_fixture);
                        content = std::make_unique<ContentIndex>(m_fixture, *m_intern);
                        for (const auto &[hash, addresses] : seed) {
                            for (const std::uint64_t address : addresses) {
                                content->insert(hash, ua(address));
                            }
                        }
                        content->flush();
                    }
                    // the flush maps everything afresh
                    content->commit();
                    m_workspace->commit();
                };
                prepare();
                // The first callback queues all updates and flushes with the failure armed. The
                // second checks the outcome and prepares the next attempt.
                const std::uint64_t failures = hvk::test::forEachFailure(
                    point,
                    [&](std::uint64_t) {
                        FixtureLock lock(m_fixture);
                        for (const Update &update : updates) {
                            if (update.insert) {
                                content->insert(update.hash, ua(update.address));
                            } else {
                                content->remove(update.hash, ua(update.address));
                            }
                        }
                        content->flush();
                    },
                    [&](std::uint64_t k, bool failed) {
                        const std::string at = std::string(point) + " " + std::to_string(k);
                        SCOPED_TRACE(at);
                        // applied up to some update, none half-way
                        const Contents stored = storedOf(content->getAddress());
                        // After a failure the stored state has to equal one of the models, so any
                        // number of whole updates may have been applied, in order. Without a
                        // failure it must be the last model.
                        EXPECT_TRUE(failed ? std::find(models.begin(), models.end(), stored) != models.end()
                                           : stored == models.back())
                            << at;
                        {
                            FixtureLock lock(m_fixture);
                            // The updates are not queued again, so reaching the last model depends
                            // on the failed flush having kept those it did not apply.
                            content->flush();
                        }
                        EXPECT_EQ(storedOf(content->getAddress()), models.back()) << at;
                        expectContents(*content, models.back());
                        prepare();
                    });
                // Without a single injected failure the checks above would have tested nothing but
                // plain flushes.
                EXPECT_GT(failures, 0u) << point;
            }
        }
    }

}
