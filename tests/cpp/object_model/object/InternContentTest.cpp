/*
 * Checks that an object's content hashes and compares alike whether it still sits in a pending
 * object's initializer or has been written to a record. A test describes content as fill
 * functions, applies them to pending objects, and passes the initializer, the bytes written from
 * it, or both to intern_hash and intern_compare. Equality is expected to survive changes of
 * layout, assignment order and the way a reference is held, while differences in kind or bits must
 * show. The later tests cover the limits: resolution of references, the size budget, cycles and
 * values that are refused. Pending objects, records and prefix must stay alive while a comparison
 * reads them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <object_model/object/InternContent.hpp>

#include "object_model/object/ImmutableTestSupport.hpp"
#include "testing/ExpectError.hpp"

namespace hvk::object_model
{

    using python::shared_py_object;
    using testing::ExactBuffer;

    namespace
    {
        // Expected both for a single string that is too long and for cycles, since a cycle is
        // noticed by nothing but the growing stream.
        constexpr const char *c_too_long = "Intern content stream size threshold exceeded; possible reference cycle";

        // A sub-slot takes three bits, so slot 4 covers bits 12 to 14 and its mask is 0x7000.
        constexpr std::uint64_t slotMask(unsigned k) { return std::uint64_t(7) << (3 * k); }
        // The added 4 marks the sub-slot as assigned: None in slot 0 is stored as 4, which differs
        // from the 0 of an untouched slot. The code must stay below 4 to leave that bit alone.
        // False in slot 4 gives 5 << 12, or 0x5000.
        constexpr std::uint64_t slotValue(unsigned k, std::uint64_t code) { return (code | 4) << (3 * k); }

        // Content is kept as functions rather than as objects, so one description can fill several
        // independent objects that must then hash and compare alike.
        class InternContentTest : public test::ImmutableTest
        {
        protected:
            using Fill = std::function<void(PyObject *memo)>;

            // A pending object of the test's class filled by fill.
            shared_py_object make(const Fill &fill)
            {
                // The object is filled while it is pending and returned in that state, so its
                // initializer stays open until the object goes.
                shared_py_object memo = pending();
                fill(memo.get());
                return memo;
            }

            // The member as a Python value (statements may run first).
            static Fill member(std::uint32_t index, StorageClass storage_class, const std::string &expression,
                               const std::string &statements = "")
            {
                // Captured by value because the function outlives the arguments. The expression is
                // evaluated anew at each application, so two objects filled by the same function
                // do not rely on sharing one Python value.
                return [=](PyObject *memo) {
                    const shared_py_object value = eval(expression, statements);
                    // A failed assertion leaves this lambda and not the test: make still returns
                    // the object, without the member.
                    ASSERT_TRUE(value) << expression;
                    setObject(memo, index, storage_class, value.get());
                };
            }
            // Stores the 64 bits as they are, with no conversion from Python, so the caller
            // supplies the encoding: ~0ull as INT64 is -1, and 0x4000000000000000 as FP_NUMERIC64
            // is the double 2.0.
            static Fill fixed(std::uint32_t index, StorageClass storage_class, std::uint64_t value)
            {
                // The last argument is the mask of the bits to write, which packed values need; a
                // value that fills the whole slot passes 0.
                return [=](PyObject *memo) { initializerOf(memo).set({index, 0}, storage_class, value, 0); };
            }
            // Sub-slot slot of the PACK_2 value at index: 0 None, 1 False, 2 True.
            static Fill packed(std::uint32_t index, unsigned slot, std::uint64_t code)
            {
                // Value and mask are shifted by the same slot number, so the bits written lie
                // within the mask.
                return [=](PyObject *memo) {
                    initializerOf(memo).set({index, slot}, StorageClass::PACK_2, slotValue(slot, code), slotMask(slot));
                };
            }
            // The pointer is captured without a reference of its own, so the object must outlive
            // the returned function.
            static Fill reference(std::uint32_t index, PyObject *object)
            {
                return [=](PyObject *memo) { setObject(memo, index, StorageClass::OBJECT_REF, object); };
            }
            static Fill all(std::vector<Fill> fills)
            {
                // Runs the parts in the order given, which is what lets a test vary the order of
                // assignment. A later part may assign an index again.
                return [fills = std::move(fills)](PyObject *memo) {
                    for (const Fill &fill : fills) {
                        fill(memo);
                    }
                };
            }

            std::uint64_t hashOf(PyObject *memo) { return intern_hash(m_fixture, initializerOf(memo)); }
            // The result points into the buffer, so the buffer must be a named local that outlives
            // it and not a temporary.
            static const o_embedded_object &rootOf(const ExactBuffer &record)
            {
                return o_immutable_object::__const_ref(record.data()).getObject();
            }
        };

        // The fixed hashes are stored keys: the initializer and its record give them alike.
        TEST_F(InternContentTest, HashesAreTheStoredFormat)
        {
            // The class reference is pinned first: with another one the stored numbers below would
            // not apply, and the fatal assertion reports that cause instead of a row of hash
            // mismatches.
            ASSERT_EQ(m_class->getClassRef(), 1u);
            const struct
            {
                const char *name;
                Fill fill;
                std::uint64_t hash;
            } cases[] = {
                {"no fields", [](PyObject *) {}, 0x3ad4994106eddeafull},
                {"field 1 = 5", fixed(1, StorageClass::INT64, 5), 0xbb7f7e521e4f4622ull},
                {"field 1 = 5, field 2 = 'abc'",
                 all({fixed(1, StorageClass::INT64, 5), member(2, StorageClass::STRING_REF, "'abc'")}),
                 0x3ce7b6e979d6e49eull},
                {"True in sub-slot 0 of index 0", packed(0, 0, 2), 0x5c39a31702a15facull},
            };
            // Each case is hashed twice, first from the initializer and then from the record
            // written from it, against one constant. A change that shifted both sides together
            // would still fail here.
            for (const auto &c : cases) {
                const shared_py_object memo = make(c.fill);
                EXPECT_EQ(hashOf(memo.get()), c.hash) << c.name;
                const ExactBuffer record = writeRecord(memo.get());
                EXPECT_EQ(intern_hash(m_fixture, rootOf(record)), c.hash) << c.name;
            }
        }

        // Whatever tables hold the members (a sparse index goes to the indexed table, variable
        // values to the field map) and whatever order they were assigned and their unordered
        // parts met in, the content hashes and compares alike.
        TEST_F(InternContentTest, LayoutAndOrderDoNotCount)
        {
            const shared_py_object child = make(fixed(0, StorageClass::INT64, 7));
            // The reference member keeps this raw pointer; child stays in scope to the end of the
            // test.
            PyObject *nested = child.get();
            // The members are picked to land in different places: small fixed values, index 200
            // far from the others, False in sub-slot 4 of index 3, a string and bytes with zero
            // bytes inside, nested collections, an integer beyond 32 bits and a reference to
            // another pending object.
            const std::vector<Fill> members = {
                fixed(1, StorageClass::INT64, 1),
                fixed(2, StorageClass::FP_NUMERIC64, 0x4000000000000000ull),
                fixed(200, StorageClass::INT64, ~0ull),
                packed(3, 4, 1),
                member(4, StorageClass::STRING_REF, "'a\\0b'"),
                member(5, StorageClass::HVK_TUPLE, "(1, 'x', (2.5, None), b'\\x00')"),
                member(6, StorageClass::HVK_DICT, "{'k': [1, 2], 'j': {3}}"),
                member(7, StorageClass::HVK_SET, "{'p', 'q', 'r', 40000000000}"),
                reference(8, nested),
            };
            std::vector<Fill> reversed(members.rbegin(), members.rend());
            // Index 6 is assigned a second time with its keys in the other order and a tuple in
            // place of the list, neither of which may change the content.
            reversed.push_back(member(6, StorageClass::HVK_DICT, "{'j': {3}, 'k': (1, 2)}"));
            const shared_py_object a = make(all(members));
            const shared_py_object b = make(all(reversed));
            const ExactBuffer record = writeRecord(a.get());
            const o_embedded_object &root = rootOf(record);
            // Makes sure that the sparse index really reached the indexed table; otherwise the
            // test would pass without having compared two layouts.
            ASSERT_GT(root.index_vt().size(), 0u);
            const std::uint64_t hash = hashOf(a.get());
            EXPECT_EQ(hashOf(b.get()), hash);
            EXPECT_EQ(intern_hash(m_fixture, root), hash);
            // Both objects are compared with the record of the first one, in both directions, so b
            // is checked against a layout it did not produce.
            for (PyObject *memo : {a.get(), b.get()}) {
                EXPECT_EQ(intern_compare(m_fixture, initializerOf(memo), root), 0);
                EXPECT_EQ(intern_compare(m_fixture, root, initializerOf(memo)), 0);
            }
            EXPECT_EQ(intern_compare(m_fixture, root, root), 0);
        }

        // Values that differ in kind or bits stay apart; a list and a tuple, and the same NaN,
        // are alike. Each value is the item of a tuple member.
        TEST_F(InternContentTest, EqualAndUnequalValues)
        {
            const struct
            {
                const char *left;
                const char *right;
                bool equal;
            } cases[] = {
                {"True", "1", false},          {"1", "1.0", false},   {"True", "1.0", false},
                {"0.0", "-0.0", false},        {"'a\\0b'", "'a'", false}, {"[1, 2]", "(1, 2)", true},
                {"float('nan')", "float('nan')", true}, {"2**32", "2**32", true}, {"b'a'", "'a'", false},
            };
            for (const auto &c : cases) {
                const std::string name = std::string(c.left) + " against " + c.right;
                // The trailing comma makes a one-item tuple, so the item's kind follows from the
                // Python value itself and not from a storage class the test picks. That is how
                // True and 1 reach the stream as different kinds.
                const shared_py_object a = make(member(0, StorageClass::HVK_TUPLE, std::string("(") + c.left + ",)"));
                const shared_py_object b = make(member(0, StorageClass::HVK_TUPLE, std::string("(") + c.right + ",)"));
                // Tests both directions: equal content must hash alike, and these unequal pairs
                // must also differ in hash.
                EXPECT_EQ(hashOf(a.get()) == hashOf(b.get()), c.equal) << name;
                const ExactBuffer record = writeRecord(b.get());
                // One side is pending and the other is stored. The sign for unequal values is left
                // open here; ComparisonOrder fixes it.
                const int result = intern_compare(m_fixture, initializerOf(a.get()), rootOf(record));
                EXPECT_EQ(result == 0, c.equal) << name;
                // Swapping the sides must give the exact negation, which for equal values is again
                // 0.
                EXPECT_EQ(intern_compare(m_fixture, rootOf(record), initializerOf(a.get())), -result) << name;
            }
        }

        // Every case is compared with one record of class reference 1 holding field 1 = 5 and
        // field 3 = 6. The first case has the same fields, so the class alone decides it. Key 2
        // against key 3 gives -1 before the equal values 6 matter. The date 1 ranks above the
        // integer 5 although 1 is less than 5, so the kind is weighed before the value.
        TEST_F(InternContentTest, ComparisonOrder)
        {
            const TypeObjectSharedPtr other_type = makeType("Other");
            // Being locals, the second class and its type are released when the test body ends,
            // before TearDown closes the prefix.
            const std::shared_ptr<Class> other = classIn(m_fixture, other_type.get());
            const shared_py_object stored =
                make(all({fixed(1, StorageClass::INT64, 5), fixed(3, StorageClass::INT64, 6)}));
            const ExactBuffer record = writeRecord(stored.get());
            const o_embedded_object &root = rootOf(record);
            const struct
            {
                const char *name;
                bool other_class;
                Fill fill;
                int result;
            } cases[] = {
                // class reference 2 against 1
                {"other class", true, all({fixed(1, StorageClass::INT64, 5), fixed(3, StorageClass::INT64, 6)}), 1},
                {"fewer fields", false, fixed(1, StorageClass::INT64, 5), -1},
                {"a key the right lacks", false,
                 all({fixed(1, StorageClass::INT64, 5), fixed(2, StorageClass::INT64, 6)}), -1},
                {"a smaller value", false, all({fixed(1, StorageClass::INT64, 4), fixed(3, StorageClass::INT64, 6)}),
                 -1},
                {"None below an int", false, all({fixed(1, StorageClass::NONE, 0), fixed(3, StorageClass::INT64, 6)}),
                 -1},
                {"a date above an int", false,
                 all({fixed(1, StorageClass::DATE, 1), fixed(3, StorageClass::INT64, 6)}), 1},
            };
            for (const auto &c : cases) {
                // Filled by hand because make creates objects of the fixture's own class and no
                // other.
                const shared_py_object memo = c.other_class ? pending(other) : pending();
                c.fill(memo.get());
                EXPECT_EQ(intern_compare(m_fixture, initializerOf(memo.get()), root), c.result) << c.name;
                EXPECT_EQ(intern_compare(m_fixture, root, initializerOf(memo.get())), -c.result) << c.name;
            }
        }

        // Two pending objects compare their fields in order, keys as little-endian scalars; sets
        // look elements up on the right side, the language's sets by the language's equality.
        TEST_F(InternContentTest, UnorderedPartsAndPendingPairs)
        {
            const shared_py_object key256 = make(fixed(256, StorageClass::INT64, 1));
            const shared_py_object key1 = make(fixed(1, StorageClass::INT64, 1));
            // The lowest byte is compared first: 256 is stored as 00 01 and 1 as 01 00, so 256
            // comes before 1, against the numeric order.
            EXPECT_EQ(intern_compare(m_fixture, initializerOf(key256.get()), initializerOf(key1.get())), -1);
            EXPECT_EQ(intern_compare(m_fixture, initializerOf(key1.get()), initializerOf(key256.get())), 1);

            const shared_py_object one = make(member(0, StorageClass::HVK_SET, "{1}"));
            const shared_py_object truth = make(member(0, StorageClass::HVK_SET, "{True}"));
            // Python holds 1 == True and gives both the same hash, so looking up 1 in {True}
            // succeeds and two pending sets compare equal.
            EXPECT_EQ(intern_compare(m_fixture, initializerOf(one.get()), initializerOf(truth.get())), 0);
            // The hash still streams the element's kind, so a comparison result of 0 between two
            // pending sets does not imply equal hashes.
            EXPECT_NE(hashOf(one.get()), hashOf(truth.get()));

            const struct
            {
                StorageClass storage_class;
                const char *left;
                const char *right;
            } collections[] = {
                {StorageClass::HVK_SET, "{1, 2}", "{3, 2}"},
                {StorageClass::HVK_DICT, "{1: 0, 2: 0}", "{3: 0, 2: 0}"},
            };
            // The element 2 is on both sides, so the missing one decides. Comparing {1, 2} with
            // {3, 2} looks for 1 on the right and fails, giving -1; the other way round 3 is not
            // found, giving -1 again. For such collections swapping the sides does not flip the
            // sign. The dicts behave the same through their keys.
            for (const auto &c : collections) {
                const shared_py_object a = make(member(0, c.storage_class, c.left));
                const shared_py_object b = make(member(0, c.storage_class, c.right));
                // Both sides are written as records because each must also serve as the right
                // side, where the lookups happen.
                const ExactBuffer record_a = writeRecord(a.get());
                const ExactBuffer record_b = writeRecord(b.get());
                EXPECT_EQ(intern_compare(m_fixture, initializerOf(a.get()), rootOf(record_b)), -1) << c.left;
                EXPECT_EQ(intern_compare(m_fixture, initializerOf(b.get()), rootOf(record_a)), -1) << c.right;
                EXPECT_EQ(intern_compare(m_fixture, rootOf(record_a), rootOf(record_b)), -1) << c.left;
                EXPECT_EQ(intern_compare(m_fixture, initializerOf(a.get()), initializerOf(b.get())), -1) << c.left;
            }
        }

        // A reference streams the content it designates, as an embedded copy of it does.
        TEST_F(InternContentTest, ReferencesStreamTheirContent)
        {
            const Fill content = all({fixed(0, StorageClass::INT64, 3), member(1, StorageClass::STRING_REF, "'r'")});
            const shared_py_object original = make(content);
            // The record's handle stays in scope so that the stored object remains in the prefix
            // while the address is used below.
            const test::RecordHandle stored_record = storeRecord(original.get());
            const Address address = stored_record.getAddress();
            const shared_py_object copy = make(content);
            const shared_py_object view = stored(address);

            const shared_py_object by_view = make(reference(0, view.get()));
            const shared_py_object by_copy = make(reference(0, copy.get()));
            const shared_py_object by_address = make(fixed(0, StorageClass::OBJECT_REF, address.m_value));
            // Writing by_copy puts the copy's content inside the record, while by_address leaves a
            // reference that has to be followed. The two records differ in bytes yet must hash
            // alike.
            const ExactBuffer embedded = writeRecord(by_copy.get());
            const ExactBuffer referencing = writeRecord(by_address.get());

            const std::uint64_t hash = hashOf(by_copy.get());
            EXPECT_EQ(hashOf(by_view.get()), hash);
            EXPECT_EQ(hashOf(by_address.get()), hash);
            EXPECT_EQ(intern_hash(m_fixture, rootOf(embedded)), hash);
            EXPECT_EQ(intern_hash(m_fixture, rootOf(referencing)), hash);
            EXPECT_EQ(intern_compare(m_fixture, initializerOf(by_view.get()), rootOf(embedded)), 0);
            EXPECT_EQ(intern_compare(m_fixture, initializerOf(by_copy.get()), rootOf(referencing)), 0);
            EXPECT_EQ(intern_compare(m_fixture, rootOf(referencing), rootOf(embedded)), 0);
            // Two pending holders, one with a Python object and the other with an address, must
            // also meet in the same content.
            EXPECT_EQ(intern_compare(m_fixture, initializerOf(by_view.get()), initializerOf(by_address.get())), 0);

            // An empty prefix handle leaves the reference with nothing to resolve it in. That must
            // end in an error and not in a hash of the bare address.
            hvk::testing::expectError<InputException>([&] { (void)intern_hash({}, initializerOf(by_view.get())); },
                                                 "Fixture is required for intern object references");
            hvk::testing::expectError<InputException>(
                [&] { (void)intern_compare({}, rootOf(referencing), rootOf(embedded)); },
                "Fixture is required for intern object references");
            const shared_py_object no_instance =
                make(fixed(0, StorageClass::EMBEDDED_OBJECT_REF, address.m_value << 14));
            // The shift by 14 leaves the low bits, where a unique address has its instance id, at
            // zero, so the value is refused as invalid.
            hvk::testing::expectError<InputException>([&] { (void)hashOf(no_instance.get()); },
                                                      "Invalid intern object reference");
        }

        // A nested embedded object streams its own content when a member holds its unique
        // address, as a pending object of that content does; never its record's root. (A member
        // holding its view: test_embedded.py, over the module's views.)
        TEST_F(InternContentTest, NestedObjectsStreamTheirContent)
        {
            const Fill content = all({fixed(0, StorageClass::INT64, 3), member(1, StorageClass::STRING_REF, "'r'")});
            const shared_py_object nested = make(content);
            const shared_py_object holder = make(all({fixed(0, StorageClass::INT64, 9), reference(1, nested.get())}));
            {
                FixtureLock lock(m_fixture);
                ASSERT_FALSE(test::ImmutableTestToolkit::postInit(lock, holder.get()));
            }
            ASSERT_TRUE(test::MemoStandIns::isView(nested.get()));
            // Answered through the view: the root's address combined with the view's offset in the
            // root's record.
            const UniqueAddress address = python::PyToolkit::getMemoUniqueAddress(nested.get());
            // nested is no longer pending by now, so a fresh object of the same content stands for
            // the expected side.
            const shared_py_object copy = make(content);
            const shared_py_object by_copy = make(reference(0, copy.get()));
            const shared_py_object by_address = make(fixed(0, StorageClass::EMBEDDED_OBJECT_REF, address.getValue()));
            const shared_py_object by_root = make(reference(0, holder.get()));

            const std::uint64_t hash = hashOf(by_copy.get());
            EXPECT_EQ(hashOf(by_address.get()), hash);
            // The holder is the root of the record that contains nested. If the nested address
            // were resolved to the start of its allocation, these two hashes would be equal.
            EXPECT_NE(hashOf(by_root.get()), hash);
            const ExactBuffer embedded = writeRecord(by_copy.get());
            EXPECT_EQ(intern_compare(m_fixture, initializerOf(by_address.get()), rootOf(embedded)), 0);

            // an address inside the record at which no nested object starts
            const shared_py_object inside = make(fixed(
                0, StorageClass::EMBEDDED_OBJECT_REF, UniqueAddress(address.getAddress() + 1, address.getInstanceId()).getValue()));
            // The address is one past the nested object's start with the instance id unchanged, so
            // it lies in a live record and is refused because no object begins there.
            hvk::testing::expectError<InputException>([&] { (void)hashOf(inside.get()); },
                                                      "intern object reference does not resolve to an immutable object");
        }

        // Each field, set element and dict pair has its own budget of 1 MiB, in hashing and
        // comparing alike.
        TEST_F(InternContentTest, StreamBudgets)
        {
            // 1 MiB is 1048576 bytes, so a string of 1048562 leaves 14 bytes for the rest of the
            // field's stream. One more character, as in longer below, goes past the budget.
            const shared_py_object largest = make(member(0, StorageClass::STRING_REF, "'x' * 1048562"));
            const std::uint64_t hash = hashOf(largest.get());
            const ExactBuffer record = writeRecord(largest.get());
            EXPECT_EQ(intern_hash(m_fixture, rootOf(record)), hash);
            EXPECT_EQ(intern_compare(m_fixture, initializerOf(largest.get()), rootOf(record)), 0);

            const shared_py_object longer = make(member(0, StorageClass::STRING_REF, "'x' * 1048563"));
            hvk::testing::expectError<InputException>([&] { (void)hashOf(longer.get()); }, c_too_long);

            // The strings add up to 2400000 characters, far over 1 MiB, but the largest single
            // unit is the dict pair with 800000. The object therefore passes only if the budget
            // starts afresh for fields, elements and pairs.
            const shared_py_object three = make(all({
                member(0, StorageClass::STRING_REF, "'a' * 400000"),
                member(1, StorageClass::STRING_REF, "'b' * 400000"),
                member(2, StorageClass::HVK_SET, "{'c' * 400000, 'd' * 400000}"),
                member(3, StorageClass::HVK_DICT, "{'e' * 400000: 'f' * 400000}"),
            }));
            const ExactBuffer three_record = writeRecord(three.get());
            (void)hashOf(three.get());
            // Hashing and comparing are checked separately, since each has to restart the budget
            // at the same places.
            EXPECT_EQ(intern_compare(m_fixture, initializerOf(three.get()), rootOf(three_record)), 0);
            EXPECT_EQ(intern_compare(m_fixture, rootOf(three_record), rootOf(three_record)), 0);
        }

        // A value that contains itself, or an object that references itself, ends with the
        // budget's error instead of exhausting the stack.
        TEST_F(InternContentTest, CyclesEndWithTheBudgetError)
        {
            const shared_py_object cyclic_list = make(member(0, StorageClass::HVK_LIST, "l", "l = []\nl.append(l)"));
            const shared_py_object self = pending();
            // The fill is applied by hand because it needs the pointer of the object that it
            // fills.
            reference(0, self.get())(self.get());
            for (PyObject *memo : {cyclic_list.get(), self.get()}) {
                hvk::testing::expectError<InputException>([&] { (void)hashOf(memo); }, c_too_long);
                // The object is compared with itself, so no difference can end the walk early; the
                // budget has to stop it.
                hvk::testing::expectError<InputException>(
                    [&] { (void)intern_compare(m_fixture, initializerOf(memo), initializerOf(memo)); }, c_too_long);
            }
            // the object holds itself: let the reference go before the object
            initializerOf(self.get()).appendObjectTombstone({0, 0});
            initializerOf(self.get()).compactObjects();
            (void)eval("None", "l.clear()");
        }

        // The storage class given to member need not fit the value, so a mismatch comes up when
        // the content is streamed. 2**63 is one above the largest int64.
        TEST_F(InternContentTest, RefusedContent)
        {
            const struct
            {
                StorageClass storage_class;
                const char *value;
                const char *message;
                // when comparing, if it differs
                const char *compare_message;
            } cases[] = {
                {StorageClass::HVK_SET, "frozenset({1})", "Intern set content expects a Python set", nullptr},
                {StorageClass::HVK_DICT, "[1]", "Intern dict content expects a Python dict", nullptr},
                {StorageClass::HVK_TUPLE, "5", "Intern tuple content expects a Python tuple or list", nullptr},
                {StorageClass::HVK_TUPLE, "(2**63,)", "Python integer is out of int64 range", nullptr},
                {StorageClass::HVK_TUPLE, "(bytearray(b'a'),)", "Unsupported intern content Python type: bytearray",
                 nullptr},
                {StorageClass::HVK_TUPLE, "(frozenset(),)", "Unsupported intern content Python type: frozenset",
                 nullptr},
                {StorageClass::OBJECT_REF, "7", "intern object reference does not resolve to an immutable object",
                 "Interned object content can only reference immutable memo objects"},
            };
            for (const auto &c : cases) {
                const shared_py_object memo = make(member(0, c.storage_class, c.value));
                hvk::testing::expectError<InputException>([&] { (void)hashOf(memo.get()); }, c.message);
                // Comparing an object with itself must still raise the error: identity may not be
                // used as a shortcut to 0.
                hvk::testing::expectError<InputException>(
                    [&] { (void)intern_compare(m_fixture, initializerOf(memo.get()), initializerOf(memo.get())); },
                    c.compare_message ? c.compare_message : c.message);
            }
        }

    }

}
