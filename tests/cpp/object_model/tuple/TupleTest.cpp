/*
 * Builds stored tuples from Python expressions and checks their bytes, lookups, comparison, moves
 * between prefixes and release of references. Most tests take one path: an expression is evaluated
 * to a plain Python tuple, the toolkit stores it and returns a wrapper, and the stored tuple is
 * extracted from that wrapper to be examined. The tests of ownership count the references that
 * stored tuples hold on a memo object, which the expression can name because the test puts it in
 * the globals of `__main__` for the time of the evaluation. The member test goes through the
 * member dispatch instead and keeps just the resulting value across a reopen.
 */
#include "object_model/CollectionTestSupport.hpp"
#include "testing/ExpectError.hpp"

#include <cstdint>
#include <string>

#include <object_model/tuple/Tuple.hpp>
#include <object_model/value/Member.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    using bindings::TypeId;
    using python::shared_py_object;
    using testing::expectError;
    using StoredTuple = test::MemberTestToolkit::Tuple;
    using Dispatch = MemberDispatch<test::MemberTestToolkit>;

    class TupleTest : public test::CollectionTest
    {
    protected:
        // A new tuple of the fixture holding the expression's items, its wrapper cached.
        shared_py_object makeTuple(const std::string &items, const swine_ptr<Fixture> &fixture)
        {
            // The evaluated tuple is a temporary that lives to the end of this statement, so the
            // stored tuple must have taken what it needs from it by then.
            const shared_py_object made = Toolkit::tryMake_HVKTuple(fixture, eval(items).get(), {});
            EXPECT_TRUE(made);
            return made;
        }
        shared_py_object makeTuple(const std::string &items) { return makeTuple(items, m_fixture); }

        // The reference points into the wrapper, so the wrapper must outlive its use. A temporary
        // wrapper will do within a single expression.
        static StoredTuple &tupleOf(const shared_py_object &object)
        {
            return Toolkit::extract<StoredTuple>(object.get());
        }

        // The items read through an iterator, as a plain tuple.
        static shared_py_object contents(const shared_py_object &object)
        {
            shared_py_object plain(PyList_New(0));
            const auto iterator = tupleOf(object).getIterator(object.get());
            while (!iterator->is_end()) {
                // PyList_Append takes its own reference to the item, so the one returned by next()
                // can go at the end of the statement.
                PyList_Append(plain.get(), iterator->next().get());
            }
            return shared_py_object(PyList_AsTuple(plain.get()));
        }
    };

    // 12 bytes of object base, the packed count, 9 bytes per item.
    TEST_F(TupleTest, recordsHoldTheCountAndTheItems)
    {
        struct Case
        {
            const char *items;
            std::uint64_t size;
            std::vector<std::uint8_t> count;
        };
        // The sizes follow from 12 + count bytes + 9 * items: 12 + 1 + 0 = 13, 12 + 1 + 18 = 31,
        // 12 + 2 + 1152 = 1166. A count of 128 no longer fits in seven bits, so it takes two
        // bytes, high group first: 0x81 is 1 with the continuation bit, 0x00 the low group, and 1
        // * 128 + 0 = 128.
        const Case cases[] = {
            {"()", 13, {0x00}},
            {"(1, 'a')", 31, {0x02}},
            {"tuple(range(128))", 1166, {0x81, 0x00}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.items);
            const shared_py_object object = makeTuple(c.items);
            const auto &handle = tupleOf(object).getHandle();
            EXPECT_EQ(handle->sizeOf(), c.size);
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(handle.getData());
            EXPECT_EQ(std::vector<std::uint8_t>(bytes + 12, bytes + 12 + c.count.size()), c.count);
            // The instance id is 14 bits wide, low byte first; the mask drops the upper two bits
            // of byte 11, which are not part of it.
            EXPECT_EQ(bytes[10] | ((bytes[11] & 0x3F) << 8), tupleOf(object).getUniqueAddress().getInstanceId());
            EXPECT_TRUE(equal(contents(object).get(), eval(c.items).get()));
        }
    }

    TEST_F(TupleTest, itemsAreReadByPositionAndFoundByEquality)
    {
        const shared_py_object memo = makeMemo(m_fixture);
        PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyDict_SetItemString(globals, "memo", memo.get());
        const shared_py_object object = makeTuple("('text', 2**40, memo, 2**40, memo)");
        // The name goes as soon as the tuple is built, so that the dictionary of `__main__`, which
        // outlasts the test, does not keep the memo object.
        PyDict_DelItemString(globals, "memo");
        const StoredTuple &tuple = tupleOf(object);
        EXPECT_TRUE(equal(tuple.getItem(1).get(), eval("2**40").get()));
        // Five items take positions 0 to 4, so 5 is the first position out of range.
        expectError<InputException>([&] { tuple.getItem(5); }, "Index out of range: 5");
        // The memo object stands at 2 and 4: index gives the first position, count both.
        EXPECT_EQ(tuple.index(memo.get()), 2u);
        EXPECT_EQ(tuple.count(memo.get()), 2u);
        EXPECT_EQ(tuple.count(eval("2**40").get()), 2u);
        EXPECT_EQ(tuple.index(eval("'text'").get()), 0u);
        expectError<InputException>([&] { tuple.index(eval("'absent'").get()); }, "Item is not in a list ");
        expectError<InputException>([&] { tupleOf(makeTuple("()")).index(eval("1").get()); },
                                    "Item is not in a list ");
        // Each occurrence in the tuple holds a reference of its own, and the lookups above leave
        // none behind.
        EXPECT_EQ(objectRefsOf(memo.get()), 2u);
    }

    // A tuple whose building fails goes with the items made so far; the slots not yet written
    // hold nothing to release.
    TEST_F(TupleTest, aFailedBuildReleasesWhatItMade)
    {
        const shared_py_object memo = makeMemo(m_fixture);
        PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyDict_SetItemString(globals, "memo", memo.get());
        // A lone surrogate is a valid Python string but has no UTF-8 form, so the build fails at
        // the second item, after the first memo item and before the last one.
        const shared_py_object plain = eval("(memo, '\\ud800', 'never', memo)");
        PyDict_DelItemString(globals, "memo");
        expectError<InputException>([&] { Toolkit::tryMake_HVKTuple(m_fixture, plain.get(), {}); },
                                    "Unable to encode Python string as UTF-8");
        EXPECT_EQ(objectRefsOf(memo.get()), 0u);
    }

    TEST_F(TupleTest, equalityComparesTypedItems)
    {
        struct Case
        {
            const char *left;
            const char *right;
            bool equal;
        };
        // The second pair shares its first two items, so the lengths must count; the third has
        // equal lengths and differs in the last item.
        const Case cases[] = {
            {"(1, 2, None)", "(1, 2, None)", true},
            {"(1, 2)", "(1, 2, 3)", false},
            {"(1, 2)", "(1, 3)", false},
            {"()", "()", true},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
            const shared_py_object left = makeTuple(c.left);
            const shared_py_object right = makeTuple(c.right);
            EXPECT_EQ(tupleOf(left) == tupleOf(right), c.equal);
            EXPECT_EQ(tupleOf(left) != tupleOf(right), !c.equal);
        }
    }

    // Items of plain values move; an item referring to stored data of its prefix keeps the
    // tuple where it is.
    TEST_F(TupleTest, onlyTuplesOfPlainValuesMove)
    {
        const shared_py_object plain = makeTuple("(1, 2.5, None, True)", m_other);
        const shared_py_object texts = makeTuple("(1, 'text')", m_other);
        FixtureLock lock(m_fixture);
        FixtureLock other_lock(m_other);
        tupleOf(plain).moveTo(m_fixture);
        EXPECT_EQ(tupleOf(plain).getFixture()->getUUID(), m_fixture->getUUID());
        EXPECT_TRUE(equal(contents(plain).get(), eval("(1, 2.5, None, True)").get()));
        // The address is taken before the refused move, to show that the tuple stays in place and
        // readable after the error.
        const Address address = tupleOf(texts).getAddress();
        expectError<InputException>([&] { tupleOf(texts).moveTo(m_fixture); },
                                    "Tuple with items cannot be moved to another fixture");
        EXPECT_EQ(tupleOf(texts).getAddress(), address);
        EXPECT_TRUE(equal(contents(texts).get(), eval("(1, 'text')").get()));
    }

    // A plain tuple member is a new tuple; read back after a reopen; its last reference takes
    // the tuple and the references of its items.
    TEST_F(TupleTest, plainTupleMembersOwnTheirItems)
    {
        const shared_py_object memo = makeMemo(m_fixture);
        PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyDict_SetItemString(globals, "memo", memo.get());
        Value value;
        {
            FixtureLock lock(m_fixture);
            value = Dispatch::createMember(m_fixture, TypeId::TUPLE, StorageClass::HVK_TUPLE,
                                           eval("(memo, 'x', (1, memo))").get(), {});
        }
        PyDict_DelItemString(globals, "memo");
        // One reference comes from the outer tuple and one from the nested tuple, which is stored
        // as a tuple of its own.
        EXPECT_EQ(objectRefsOf(memo.get()), 2u);
        reopen();
        {
            const shared_py_object unloaded = Dispatch::unloadMember(m_fixture, StorageClass::HVK_TUPLE, value, 0, {});
            EXPECT_EQ(tupleOf(unloaded).size(), 3u);
            EXPECT_TRUE(equal(tupleOf(unloaded).getItem(1).get(), eval("'x'").get()));
        }
        // The cache entry for the unloaded wrapper is erased first, so that the member's reference
        // is the last one when it is dropped below.
        m_fixture->getLangCacheView().erase(Address(value));
        {
            FixtureLock lock(m_fixture);
            Dispatch::unrefMember(m_fixture, StorageClass::HVK_TUPLE, value);
        }
        EXPECT_FALSE(isLive(Address(value)));
    }

}
