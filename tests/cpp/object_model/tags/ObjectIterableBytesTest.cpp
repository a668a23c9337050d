/*
 * Checks the byte form of object queries: a query written and read back must give the same keys,
 * flags and slice, and damaged bytes must end in an error. The fixture tags and indexes six memo
 * objects, and small builders turn them into tag, fixed-key, sort and range queries, which cases()
 * hands out as factories. A test serialises such a query with bytesOf, may edit the bytes,
 * rebuilds it with read, and walks the result with keysOf. IndexMemberOps is bound through static
 * calls, so set-up replaces the binding before the index is filled and tear-down restores it last.
 */
#include "TagTestSupport.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <core/collections/full_text/FT_ANDIterator.hpp>
#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <core/exception/Exceptions.hpp>
#include <core/serialization/bytes.hpp>
#include <object_model/index/Index.hpp>
#include <object_model/index/IndexMembers.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <object_model/tags/Slice.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    namespace
    {
        using Bytes = std::vector<std::uint8_t>;
        using Keys = std::vector<std::uint64_t>;
        // As the stop of a slice, this bound means that the slice has no end of its own.
        constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

        // Queries of every kind over memo test objects 1..6: objects 1, 3 and 5 tagged "odd",
        // 2, 3 and 5 "prime", and each indexed by a key that sorts them 4 2 6 1 5 3.
        class QueryBytes : public test::TagIndexTest
        {
        protected:
            using Iterable = ObjectIterable;

            void SetUp() override
            {
                // The base class runs first because the lines below use what it provides, the
                // fixture and the tag index among them.
                TagIndexTest::SetUp();
                // the index holds memo test objects of this prefix
                s_fixture = m_fixture;
                // When get() throws, m_saved_ops keeps its default-constructed value, and TearDown
                // binds that value.
                try {
                    m_saved_ops = IndexMemberOps::get();
                } catch (const InternalException &) {
                    // unbound: left unbound again
                }
                IndexMemberOps ops;
                ops.m_address = [](PyObject *object) { return test::TestObjects::memo(object).m_address; };
                // The callbacks capture nothing, so this one can reach the fixture only through a
                // static member and not through the test object.
                ops.m_fixture = [](PyObject *) { return s_fixture; };
                ops.m_inc_ref = [](PyObject *object) { ++test::TestObjects::memo(object).m_object_refs; };
                ops.m_unref = [](const swine_ptr<Fixture> &, UniqueAddress) {};
                ops.m_prepare = [](const swine_ptr<Fixture> &, UniqueAddress) {};
                IndexMemberOps::bind(ops);
                // Object n gets the address 0x1000 * n and sits at m_memos[n - 1]. fixed() and
                // address() build their keys from the same formula, so the three must change
                // together.
                for (std::uint64_t n = 1; n <= 6; ++n) {
                    m_memos.push_back(memo(0x1000 * n));
                }
                tagAll("odd", {1, 3, 5});
                tagAll("prime", {2, 3, 5});
                // The lock is held from here to the end of set-up, because both add and flush of
                // the index take it as an argument.
                FixtureLock lock(m_fixture);
                tags().flush();
                m_index = std::make_unique<Index>(m_fixture);
                // Entry i is the rank of object i + 1, so the ranks 10, 20, 30, 40, 50, 60 belong
                // to objects 4, 2, 6, 1, 5, 3. That order is neither ascending nor descending by
                // address, so a sorted pass can't be mistaken for a plain key walk.
                const long ranks[] = {40, 20, 60, 10, 50, 30};
                for (std::size_t i = 0; i < 6; ++i) {
                    const python::shared_py_object rank(PyLong_FromLong(ranks[i]));
                    m_index->add(lock, rank.get(), m_memos[i].get());
                }
                m_index->flush(lock);
            }

            void TearDown() override
            {
                // The index, the memos and the static fixture reference go before the base class
                // tears down, so they don't outlive what they were made from. Binding the saved
                // ops last keeps this test's callbacks in place while the index is destroyed.
                m_index.reset();
                m_memos.clear();
                s_fixture = {};
                TagIndexTest::TearDown();
                IndexMemberOps::bind(m_saved_ops);
            }

            // The numbers are object numbers and start at 1, hence the n - 1 below; a 0 would wrap
            // around and index far outside the vector. Tags are only added here, and SetUp flushes
            // them once after both calls.
            void tagAll(const char *name, const std::vector<std::size_t> &numbers)
            {
                const python::shared_py_object tag = text(name);
                for (const std::size_t n : numbers) {
                    addTags(tags(), m_memos[n - 1].get(), {tag.get()});
                }
            }

            // The name is first turned into its short tag, and the iterator covers that one tag.
            // Direction -1 reads keys from the highest down, so "odd" gives objects 5, 3, 1.
            std::unique_ptr<FT_Iterator<UniqueAddress>> leaf(const char *name)
            {
                const python::shared_py_object tag = text(name);
                return tags().makeIterator({tags().getShortTag(tag.get())}, -1);
            }

            // Keys are computed from the object numbers without touching the memos, so the result
            // also serves for a prefix that holds none of them, as with "q" in
            // AQueryResolvesItsOwnPrefix. With direction -1, {1, 2} reads as 2, 1.
            std::unique_ptr<FT_Iterator<UniqueAddress>> fixed(const std::vector<std::size_t> &numbers)
            {
                std::vector<UniqueAddress> keys;
                for (const std::size_t n : numbers) {
                    keys.push_back(UniqueAddress(Address(0x1000 * n), 1));
                }
                return std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(keys.data(), keys.data() + keys.size(),
                                                                            -1, false);
            }

            // Wrapping the pointer as FT_IteratorBase picks the constructor for plain queries,
            // beside those that take a sort or a factory. A null query takes the same way and
            // gives a null iterable. The two nullptr arguments leave out the type and the language
            // type.
            std::shared_ptr<Iterable> over(std::unique_ptr<FT_Iterator<UniqueAddress>> query,
                                           bool predicate_only = false)
            {
                return std::make_shared<Iterable>(m_fixture, std::unique_ptr<FT_IteratorBase>(std::move(query)),
                                                  nullptr, nullptr, Iterable::ObserverList(), Iterable::FilterList(),
                                                  predicate_only);
            }

            // The join keeps the objects that carry both tags: "odd" with "prime" leaves 5 and
            // then 3. The two leaves and the join all use direction -1.
            std::shared_ptr<Iterable> both(const char *first, const char *second)
            {
                return over(std::make_unique<FT_JoinANDIterator<UniqueAddress, true>>(leaf(first), leaf(second), -1));
            }

            // The index orders a fixed-key query of all six objects by ascending rank, so the
            // descending order of the inner query doesn't show in the result.
            std::shared_ptr<Iterable> sorted()
            {
                return std::make_shared<Iterable>(m_fixture, m_index->sort(fixed({1, 2, 3, 4, 5, 6}), true, false),
                                                  nullptr, nullptr, Iterable::ObserverList(), Iterable::FilterList(),
                                                  false);
            }

            // The bounds are ranks and not object numbers: 20 to 50 spans the ranks of objects 2,
            // 6, 1 and 5, with 2 and 5 lying on the bounds themselves. The iterable receives a
            // factory here, not a running iterator.
            std::shared_ptr<Iterable> range(long min, long max)
            {
                const python::shared_py_object low(PyLong_FromLong(min));
                const python::shared_py_object high(PyLong_FromLong(max));
                return std::make_shared<Iterable>(m_fixture, Iterable::FactoryPtr(m_index->range(low.get(), high.get(), false)),
                                                  nullptr, nullptr, Iterable::ObserverList(), Iterable::FilterList(),
                                                  false);
            }

            static std::shared_ptr<Iterable> sliced(const std::shared_ptr<Iterable> &source, const SliceDef &slice)
            {
                return std::make_shared<Iterable>(*source, slice);
            }

            // The keys a pass reads, in its order (the sort's when sorted), the slice applied.
            static Keys keysOf(const Iterable &iterable)
            {
                std::unique_ptr<FT_IteratorBase> walk;
                // The two passes differ in order: beginSorted follows the sort, while
                // beginFTQuery(-1) walks descending keys. The test on isSorted is needed because
                // beginSorted refuses a real query that isn't sorted.
                if (iterable.isSorted()) {
                    walk = iterable.beginSorted();
                } else {
                    walk = iterable.beginFTQuery(-1);
                }
                Keys keys;
                // Slice gets a raw pointer, so walk has to stay alive until the loop ends. A null
                // query has no walk, and the loop then relies on the Slice being at its end at
                // once, which gives an empty list. next() stores the key as a 64-bit value, the
                // form that address() returns.
                for (Slice slice(walk.get(), iterable.getSlice()); !slice.isEnd();) {
                    std::uint64_t key = 0;
                    slice.next(&key);
                    keys.push_back(key);
                }
                return keys;
            }

            static Bytes bytesOf(const Iterable &iterable)
            {
                Bytes bytes;
                iterable.serialize(bytes);
                return bytes;
            }

            // deserialize moves position past the record it consumed, so by default the check
            // demands that no bytes are left over. When deserialize throws, the check isn't
            // reached and the exception goes on to the caller, which is what the refusal tests
            // wait for.
            std::unique_ptr<Iterable> read(const Bytes &bytes, bool whole = true)
            {
                auto position = bytes.cbegin();
                auto result = Iterable::deserialize(m_fixture, position, bytes.cend());
                EXPECT_EQ(whole, position == bytes.cend());
                return result;
            }

            // Holds a factory and not a finished query, so each call of make builds a fresh
            // iterable inside the running test.
            struct Case
            {
                const char *name;
                std::function<std::shared_ptr<Iterable>()> make;
                // a copy of a range holds its begun query too, which is its base for comparison
                bool two_bases = false;
            };

            // One query of each recipe the form records.
            std::vector<Case> cases()
            {
                // With the fixture's data, the tag sliced {0, 3, 2} keeps positions 0 and 2 of 5,
                // 3, 1, so objects 5 and 1; the AND sliced from position 1 of 5, 3 keeps object 3.
                // Several tests loop over this list, so a recipe added here is also cut at each
                // length and mutated.
                return {
                    {"null", [this] { return over(nullptr); }},
                    {"null predicate", [this] { return over(nullptr, true); }},
                    {"fixed keys", [this] { return over(fixed({2, 4, 6})); }},
                    {"tag", [this] { return over(leaf("odd")); }},
                    {"predicate", [this] { return over(leaf("prime"), true); }},
                    {"two tags sliced", [this] { return sliced(both("odd", "prime"), {1, MAX, 1}); }},
                    {"tag sliced with a step", [this] { return sliced(over(leaf("odd")), {0, 3, 2}); }},
                    {"sort", [this] { return sorted(); }},
                    {"range", [this] { return range(20, 50); }},
                    {"range sliced", [this] { return sliced(range(10, 60), {2, 5, 1}); }, true},
                };
            }

            static inline swine_ptr<Fixture> s_fixture;
            IndexMemberOps m_saved_ops;
            std::vector<python::shared_py_object> m_memos;
            std::unique_ptr<Index> m_index;
        };

        // The value keysOf reports for object n: its unique address, as fixed() builds it, in 64
        // bits.
        std::uint64_t address(std::size_t n) { return UniqueAddress(Address(0x1000 * n), 1).getValue(); }
    }

    // The rebuilt query reads what the original reads and writes the same bytes again.
    TEST_F(QueryBytes, EveryRecipeRoundTrips)
    {
        for (const Case &c : cases()) {
            SCOPED_TRACE(c.name);
            const auto original = c.make();
            const Bytes bytes = bytesOf(*original);
            const auto rebuilt = read(bytes);
            EXPECT_EQ(keysOf(*rebuilt), keysOf(*original));
            EXPECT_EQ(rebuilt->isNull(), original->isNull());
            EXPECT_EQ(rebuilt->isSorted(), original->isSorted());
            EXPECT_EQ(rebuilt->isPredicateOnly(), original->isPredicateOnly());
            EXPECT_EQ(rebuilt->getSlice().m_start, original->getSlice().m_start);
            EXPECT_EQ(rebuilt->getSlice().m_stop, original->getSlice().m_stop);
            EXPECT_EQ(rebuilt->getSlice().m_step, original->getSlice().m_step);
            // Writing the rebuilt query again catches a field that was read and then lost, even
            // where no getter above would show it.
            EXPECT_EQ(bytesOf(*rebuilt), bytes);
            // Two queries read from the same bytes must compare equal in each case. That includes
            // the sliced range, whose comparison with the original is left out because the record
            // keeps one of the original's two bases.
            EXPECT_EQ(rebuilt->compareTo(*read(bytes)), 0.0);
            if (!c.two_bases) {
                EXPECT_EQ(rebuilt->compareTo(*original), 0.0);
            }
        }
        // the readings themselves
        EXPECT_EQ(keysOf(*over(leaf("odd"))), (Keys{address(5), address(3), address(1)}));
        EXPECT_EQ(keysOf(*sorted()), (Keys{address(4), address(2), address(6), address(1), address(5), address(3)}));
        EXPECT_EQ(keysOf(*sliced(both("odd", "prime"), {1, MAX, 1})), (Keys{address(3)}));
    }

    // A null query is the UUID, 1 and its flag; a base is followed by 0, or by 1 and the slice.
    TEST_F(QueryBytes, TheFormEndsWithTheSlice)
    {
        // A null record is complete after ten bytes, eight of UUID and one for each flag. No kind,
        // payload or slice byte follows.
        Bytes null_form;
        serial::write(null_form, m_fixture->getUUID());
        serial::write(null_form, std::uint8_t(1));
        serial::write(null_form, std::uint8_t(1));
        EXPECT_EQ(bytesOf(*over(nullptr, true)), null_form);
        EXPECT_TRUE(read(null_form)->isPredicateOnly());
        EXPECT_TRUE(read(null_form)->isNull());

        const Bytes plain = bytesOf(*over(leaf("odd")));
        // Byte 8, right after the eight bytes of the UUID, is the null flag, byte 9 the
        // predicate-only flag and byte 10 the kind of the base. A last byte of 0 says that no
        // slice follows.
        EXPECT_EQ(plain[8], 0);
        EXPECT_EQ(plain[10], 1);
        EXPECT_EQ(plain.back(), 0);

        const Bytes cut = bytesOf(*sliced(over(leaf("odd")), {2, MAX, 1}));
        // The plain form already has the marker byte, so a slice adds 8 bytes of start, 8 of stop
        // and 4 of step: 20 more, and a tail of 21 with the marker. ASSERT ends the test on a
        // wrong size, before the iterator arithmetic below could reach outside the vector.
        ASSERT_EQ(cut.size(), plain.size() + 20);
        Bytes tail;
        serial::write(tail, std::uint8_t(1));
        serial::write(tail, std::uint64_t(2));
        serial::write(tail, MAX);
        serial::write(tail, std::uint32_t(1));
        EXPECT_EQ(Bytes(cut.end() - 21, cut.end()), tail);
        // The last plain byte is left out of the comparison because it is the marker, which
        // changes from 0 to 1 when a slice is present.
        EXPECT_TRUE(std::equal(plain.begin(), plain.end() - 1, cut.begin()));

        // a sliced range keeps its factory beside the begun query: one section, the factory's
        const auto range_sliced = sliced(range(10, 60), {2, 5, 1});
        const Bytes ranged = bytesOf(*range_sliced);
        EXPECT_EQ(ranged[10], 3);
        Bytes factory;
        range(10, 60)->serialize(factory);
        // Only the 20 slice bytes may separate the two records; a second section for the begun
        // query would make the difference larger.
        EXPECT_EQ(ranged.size(), factory.size() + 20);
        EXPECT_TRUE(read(ranged)->isSliced());
    }

    // Bytes that stop anywhere short of the end of a record are refused as such, whatever the
    // field they cut.
    TEST_F(QueryBytes, EveryCutIsRefused)
    {
        for (const Case &c : cases()) {
            SCOPED_TRACE(c.name);
            const Bytes bytes = bytesOf(*c.make());
            // The sizes run from 0, an empty vector, to one byte short of the whole record.
            // Checking the message too makes sure that a cut is reported as missing bytes and not
            // as a bad value.
            for (std::size_t size = 0; size < bytes.size(); ++size) {
                SCOPED_TRACE(size);
                const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
                expectError<InternalException>([&] { read(cut); }, "Not enough bytes to read");
            }
        }
    }

    TEST_F(QueryBytes, BadKindsStepsAndPrefixesAreRefused)
    {
        Bytes bytes = bytesOf(*over(leaf("odd")));
        // The kinds tried are one below the 1 seen for a tag query, one above the 3 seen for a
        // range, and the largest byte.
        for (const std::uint8_t kind : {0, 4, 0xFF}) {
            bytes[10] = kind;
            expectError<InputException>([&] { read(bytes); }, "Invalid object iterable");
        }
        // a step of 0 keeps no positions: no writer makes it
        Bytes stepless = bytesOf(*sliced(over(leaf("odd")), {0, MAX, 2}));
        // The step is the last four bytes of a sliced record, so this clears the step alone and
        // leaves start and stop as written.
        std::fill(stepless.end() - 4, stepless.end(), 0);
        expectError<InputException>([&] { read(stepless); }, "Invalid object iterable");

        Bytes foreign = bytesOf(*over(nullptr));
        // The UUID is the first field, so overwriting the first eight bytes changes nothing else.
        // A null query is enough here: its prefix must be found even though there is no base to
        // rebuild.
        const std::uint64_t uuid = m_fixture->getUUID() + 1;
        std::memcpy(foreign.data(), &uuid, sizeof(uuid));
        expectError<InputException>([&] { read(foreign); }, "Prefix: " + std::to_string(uuid) + " not found");
    }

    // A query names its own prefix: read through another open prefix's fixture it still reads
    // its own; once that prefix is closed it is not found.
    TEST_F(QueryBytes, AQueryResolvesItsOwnPrefix)
    {
        Bytes bytes;
        std::uint64_t uuid = 0;
        {
            // The braces end the life of the prefix pointer and of both queries before the close
            // below, so nothing in the test still refers to "q" when its record is read again.
            const swine_ptr<Fixture> other = m_workspace->open(PrefixName("q"), AccessType::READ_WRITE);
            uuid = other->getUUID();
            const Iterable query(other, std::unique_ptr<FT_IteratorBase>(fixed({1, 2})), nullptr, nullptr, {}, {},
                                 false);
            query.serialize(bytes);
            const auto rebuilt = read(bytes);
            EXPECT_EQ(rebuilt->getFixture()->getUUID(), uuid);
            EXPECT_EQ(keysOf(*rebuilt), (Keys{address(2), address(1)}));
        }
        EXPECT_TRUE(m_workspace->close(PrefixName("q")));
        expectError<InputException>([&] { read(bytes); }, "Prefix: " + std::to_string(uuid) + " not found");
    }

    // Observers, filters, data-filter predicates, the type and the language type stay behind.
    TEST_F(QueryBytes, OnlyTheRecipeIsKept)
    {
        Class &type = makeClass("Kept");
        const std::shared_ptr<Class> shared = getClassFactory(*m_fixture).getTypeByClassRef(type.getClassRef()).m_class;
        // The extras are chosen to show if they came through the record: the predicate would leave
        // only object 1 of 5, 3, 1. The filter rejects everything, but keysOf walks keys without
        // running filters, so it is checked through getFilters.
        Iterable full(m_fixture, std::unique_ptr<FT_IteratorBase>(leaf("odd")), shared, &PyLong_Type, {},
                      {[](PyObject *) { return false; }}, false);
        full.addDataFilterPredicates({over(fixed({1}))});
        const auto rebuilt = read(bytesOf(full));
        EXPECT_TRUE(rebuilt->getFilters().empty());
        EXPECT_FALSE(rebuilt->hasDataFilterPredicates());
        EXPECT_EQ(rebuilt->getType(), nullptr);
        EXPECT_EQ(rebuilt->getLangType(), nullptr);
        EXPECT_EQ(keysOf(*rebuilt), (Keys{address(5), address(3), address(1)}));
    }

    // Queries built alike sign alike and compare 0.0; null against non-null is 1.0; an
    // iterable of predicates alone has no base to compare.
    TEST_F(QueryBytes, SignaturesAndComparison)
    {
        const struct
        {
            const char *name;
            std::function<std::shared_ptr<Iterable>()> make;
        } alike[] = {
            {"tag", [this] { return over(leaf("odd")); }},
            {"two tags", [this] { return both("odd", "prime"); }},
            {"sort", [this] { return sorted(); }},
            {"range", [this] { return range(20, 50); }},
        };
        for (const auto &c : alike) {
            SCOPED_TRACE(c.name);
            // The query is built twice so that equal signatures come from equal recipes and not
            // from one shared object.
            const auto first = c.make();
            const auto second = c.make();
            EXPECT_FALSE(first->getSignature().empty());
            EXPECT_EQ(first->getSignature(), second->getSignature());
            EXPECT_EQ(first->compareTo(*second), 0.0);
            EXPECT_EQ(first->compareTo(*over(nullptr)), 1.0);
            EXPECT_EQ(over(nullptr)->compareTo(*first), 1.0);
        }
        EXPECT_NE(over(leaf("odd"))->getSignature(), over(leaf("prime"))->getSignature());
        EXPECT_NE(over(leaf("odd"))->compareTo(*over(leaf("prime"))), 0.0);
        EXPECT_TRUE(over(nullptr)->getSignature().empty());
        // The predicate-only flag plays no part in the comparison: two null queries compare 0.0
        // though one of them carries it.
        EXPECT_EQ(over(nullptr)->compareTo(*over(nullptr, true)), 0.0);

        const auto predicates = over(nullptr);
        predicates->addDataFilterPredicates({over(leaf("odd"))});
        std::unique_ptr<FT_IteratorBase> slot;
        // Adding a predicate changes the outcome: the same null query without it has an empty
        // signature, but with it both the base and the signature are refused with an error.
        expectError<InputException>([&] { predicates->getBaseIterator(slot); }, "Invalid object iterable");
        expectError<InputException>([&] { predicates->getSignature(); }, "Invalid object iterable");
    }

    // Mutated records either read back or are refused with an error; none may crash the reader
    // or leave a query that fails when used. The count is raised for a longer run by
    // HALVEK_QUERY_FUZZ_COUNT.
    TEST_F(QueryBytes, MutatedRecordsAreReadOrRefused)
    {
        std::vector<Bytes> records;
        for (const Case &c : cases()) {
            records.push_back(bytesOf(*c.make()));
        }
        const char *count_text = std::getenv("HALVEK_QUERY_FUZZ_COUNT");
        // The count is split over three seeds, so 20000 gives 6666 rounds each, 19998 in all.
        // strtoull returns 0 for text without a number, and a count below 3 means no rounds, which
        // the last expectation reports as a failure.
        const std::uint64_t count = count_text ? std::strtoull(count_text, nullptr, 10) : 20000;
        std::uint64_t read_back = 0;
        for (const std::uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed);
            // A fixed seed makes each run repeat the same mutations, and the trace names the seed
            // of a failure.
            std::mt19937_64 random(seed);
            for (std::uint64_t i = 0; i < count / 3; ++i) {
                Bytes bytes = records[random() % records.size()];
                const std::uint64_t edits = 1 + random() % 4;
                // Erasing can empty a short record. The loop then stops, because the next position
                // is taken modulo the size.
                for (std::uint64_t e = 0; e < edits && !bytes.empty(); ++e) {
                    const std::size_t at = random() % bytes.size();
                    switch (random() % 5) {
                    case 0:
                        bytes[at] ^= std::uint8_t(1u << (random() % 8));
                        break;
                    case 1:
                        bytes[at] = std::uint8_t(random());
                        break;
                    case 2:
                        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), std::uint8_t(random()));
                        break;
                    case 3:
                        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
                        break;
                    default: {
                        // a count or a length out of range
                        const std::uint32_t big = random() % 2 ? 0xFFFFFFFFu : std::uint32_t(random());
                        // Fewer than four bytes may be left: with at two short of the size, room
                        // is 2 and the copy stays inside the vector.
                        const std::size_t room = std::min<std::size_t>(4, bytes.size() - at);
                        std::memcpy(bytes.data() + at, &big, room);
                    }
                    }
                }
                try {
                    // Leftover bytes aren't checked as read() does, since an inserted byte may
                    // leave a whole record with something behind it.
                    auto position = bytes.cbegin();
                    const auto rebuilt = Iterable::deserialize(m_fixture, position, bytes.cend());
                    ++read_back;
                    // Reading alone isn't enough: the key walk and the signature put the rebuilt
                    // query to use.
                    keysOf(*rebuilt);
                    rebuilt->getSignature();
                } catch (const AbstractException &) {
                } catch (const std::exception &) {
                }
            }
        }
        // Without this, the loop would also pass if each record had been refused and no rebuilt
        // query had ever been used.
        EXPECT_GT(read_back, 0u);
    }

}
