/*
 * Tests a list whose items live in a fixture's storage, driven through an embedded Python
 * interpreter. Python expressions are evaluated to plain objects, appended to a stored list, read
 * back and compared with another evaluated expression, so both expected and actual values are
 * Python objects. Writes take a FixtureLock, while reads such as size, getItem and count go
 * without one. Later tests look past the items themselves, at the reference counts they hold, the
 * list's address and fixture, and what remains after a reopen or in a forked process.
 */
#include "bindings/python/EmbeddedPython.hpp"
#include "object_model/CollectionTestSupport.hpp"
#include "testing/ExpectError.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <object_model/list/List.hpp>
#include <object_model/value/Member.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    using bindings::TypeId;
    using python::shared_py_object;
    using testing::expectError;
    using StoredList = test::MemberTestToolkit::List;
    using Dispatch = MemberDispatch<test::MemberTestToolkit>;

    // Helpers that turn a Python list expression into a stored list and back; the fixtures and the
    // workspace come from the base class.
    class PersistentListTest : public test::CollectionTest
    {
    protected:
        // A new list of the fixture holding the expression's items, its wrapper cached.
        shared_py_object makeList(const std::string &items, const swine_ptr<Fixture> &fixture)
        {
            // Held for the creation and all appends and released on return, so a test that changes
            // the list afterwards takes its own lock.
            FixtureLock lock(fixture);
            shared_py_object list = Toolkit::makeNew<StoredList>(fixture);
            // The expression must give a real list, since the PyList_GET macros below do not check
            // the type. They lend the items without a new reference, so plain has to live until
            // the loop ends.
            const shared_py_object plain = eval(items);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(plain.get()); ++i) {
                listOf(list).append(lock, PyList_GET_ITEM(plain.get(), i));
            }
            return list;
        }
        shared_py_object makeList(const std::string &items) { return makeList(items, m_fixture); }

        // The reference is borrowed from the wrapper, which must stay alive while it is used.
        static StoredList &listOf(const shared_py_object &object) { return Toolkit::extract<StoredList>(object.get()); }

        // The items as a plain list.
        static shared_py_object contents(const StoredList &list)
        {
            shared_py_object plain(PyList_New(0));
            for (std::uint64_t i = 0; i < list.size(); ++i) {
                // PyList_Append takes its own reference, so the temporary from getItem can go at
                // the end of the statement.
                PyList_Append(plain.get(), list.getItem(i).get());
            }
            return plain;
        }
        static bool holds(const StoredList &list, const std::string &items)
        {
            // Comparing whole lists covers length, order and items in one check.
            return equal(contents(list).get(), eval(items).get());
        }
    };

    TEST_F(PersistentListTest, rangeErrorsChangeNothing)
    {
        const shared_py_object object = makeList("['a', 'b', 'c', 'd']");
        StoredList &list = listOf(object);
        EXPECT_TRUE(equal(list.getItem(3).get(), eval("'d'").get()));
        FixtureLock lock(m_fixture);
        // Index 4 equals the size, the first index out of range, so one message fits the four
        // calls. setItem with a null item is the delete form and must check the index as well.
        const std::vector<std::function<void()>> calls = {
            [&] { list.getItem(4); },
            [&] { list.setItem(lock, 4, eval("1").get()); },
            [&] { list.setItem(lock, 4, nullptr); },
            [&] { list.pop(lock, 4); },
        };
        for (const auto &call : calls) {
            expectError<IndexException>(call, "Index out of range: 4");
            // Read again after each call, so a change made before the throw would show.
            EXPECT_TRUE(holds(list, "['a', 'b', 'c', 'd']"));
        }
    }

    // Taking an item out keeps the order of the others.
    TEST_F(PersistentListTest, removalsKeepTheOrder)
    {
        struct Case
        {
            const char *name;
            std::function<shared_py_object(StoredList &, FixtureLock &)> remove;
            // Expression for the item handed back, or null for operations that return nothing.
            const char *returned;
            const char *left;
        };
        const auto pop = [](std::uint64_t index) {
            // The index is captured by value because the inner function is kept in the case table
            // after this call has returned.
            return [index](StoredList &l, FixtureLock &lock) { return l.pop(lock, index); };
        };
        const auto erase = [](StoredList &l, FixtureLock &lock) {
            // A null item deletes: index 1 of ['a', 'b', 'c', 'a', 'd'] is 'b', which leaves ['a',
            // 'c', 'a', 'd'].
            l.setItem(lock, 1, nullptr);
            return shared_py_object();
        };
        const auto remove = [](StoredList &l, FixtureLock &lock) {
            // Takes out the first equal item and no more: the 'a' at index 0 goes, the one at
            // index 3 stays.
            l.remove(lock, eval("'a'").get());
            return shared_py_object();
        };
        const std::vector<Case> cases = {
            {"pop first", pop(0), "'a'", "['b', 'c', 'a', 'd']"},
            {"pop last", pop(4), "'d'", "['a', 'b', 'c', 'a']"},
            {"delete", erase, nullptr, "['a', 'c', 'a', 'd']"},
            {"remove", remove, nullptr, "['b', 'c', 'a', 'd']"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // Each case shortens its list, so each starts from a new one.
            const shared_py_object object = makeList("['a', 'b', 'c', 'a', 'd']");
            FixtureLock lock(m_fixture);
            const shared_py_object returned = c.remove(listOf(object), lock);
            // Delete and remove give back an empty object, and there is no expression to evaluate
            // for them.
            if (c.returned) {
                EXPECT_TRUE(equal(returned.get(), eval(c.returned).get()));
            }
            EXPECT_TRUE(holds(listOf(object), c.left));
        }
    }

    // Stored strings and large numbers unload into new objects each time: they are found by
    // equality; memo objects by identity.
    TEST_F(PersistentListTest, countAndIndexFindEqualItems)
    {
        const shared_py_object memo = makeMemo(m_fixture);
        // Fills indexes 0 to 3; the three memo appends below take 4 to 6, which is why the index
        // of memo is 4 and that of 2**40 is 1, its first place.
        const shared_py_object object = makeList("['text', 2**40, 2**40, None]");
        StoredList &list = listOf(object);
        {
            FixtureLock lock(m_fixture);
            for (int i = 0; i < 3; ++i) {
                list.append(lock, memo.get());
            }
        }
        EXPECT_EQ(list.count(eval("'text'").get()), 1u);
        EXPECT_EQ(list.count(eval("2**40").get()), 2u);
        EXPECT_EQ(list.count(memo.get()), 3u);
        EXPECT_EQ(list.index(eval("2**40").get()), 1u);
        EXPECT_EQ(list.index(memo.get()), 4u);
        EXPECT_EQ(list.count(eval("'absent'").get()), 0u);
        // For an absent item count answers zero, but index has no position to give and throws.
        expectError<InputException>([&] { list.index(eval("'absent'").get()); }, "Item is not in a list ");
    }

    // An iterator goes on after as many items as it consumed, whatever changed, and sees the
    // bytes written after it was made.
    TEST_F(PersistentListTest, iteratorsSurviveChanges)
    {
        const shared_py_object object = makeList("['a', 'b', 'c', 'd']");
        StoredList &list = listOf(object);
        const auto iterator = list.getIterator(object.get());
        EXPECT_TRUE(equal(iterator->next().get(), eval("'a'").get()));
        EXPECT_TRUE(equal(iterator->next().get(), eval("'b'").get()));
        {
            FixtureLock lock(m_fixture);
            // The iterator has consumed two items. After the pop the list is ['b', 'c', 'd'], so
            // position 2 is 'd' and 'c' is passed over.
            list.pop(lock, 0);
        }
        ASSERT_FALSE(iterator->is_end());
        EXPECT_TRUE(equal(iterator->next().get(), eval("'d'").get()));
        EXPECT_TRUE(iterator->is_end());

        const auto second = list.getIterator(object.get());
        second->next();
        // The commit falls between making the iterator and the write. An iterator still reading
        // the earlier bytes would give 'c' at position 1 instead of 'x'.
        m_workspace->commit();
        FixtureLock lock(m_fixture);
        list.setItem(lock, 1, eval("'x'").get());
        EXPECT_TRUE(equal(second->next().get(), eval("'x'").get()));
        list.clear(lock);
        // Its position is 2 and the size is now 0, so the end must also be recognised from beyond
        // it.
        EXPECT_TRUE(second->is_end());
    }

    // Every item holds one reference: a copy takes its own, and an item that leaves the list
    // (pop, remove, replace, clear) gives its reference back.
    TEST_F(PersistentListTest, itemsHoldOneReferenceEach)
    {
        const shared_py_object memo = makeMemo(m_fixture);
        const shared_py_object object = makeList("[]");
        StoredList &list = listOf(object);
        FixtureLock lock(m_fixture);
        for (int i = 0; i < 4; ++i) {
            list.append(lock, memo.get());
        }
        EXPECT_EQ(objectRefsOf(memo.get()), 4u);
        {
            // The copy adds four references to the source's four. Clearing it gives back just its
            // own, so the count returns to 4 while the source keeps its items.
            StoredList copy(m_fixture, list);
            EXPECT_EQ(objectRefsOf(memo.get()), 8u);
            EXPECT_EQ(copy.size(), 4u);
            copy.clear(lock);
        }
        EXPECT_EQ(objectRefsOf(memo.get()), 4u);
        // Three ways out, one reference each: the pop leaves 3, the remove 2 and the replacement
        // of index 0 leaves 1.
        list.pop(lock, 3);
        list.remove(lock, memo.get());
        list.setItem(lock, 0, eval("1").get());
        EXPECT_EQ(objectRefsOf(memo.get()), 1u);
        list.clear(lock);
        EXPECT_EQ(objectRefsOf(memo.get()), 0u);
        EXPECT_EQ(list.size(), 0u);
        // A cleared list must still accept items.
        list.append(lock, memo.get());
        EXPECT_EQ(list.size(), 1u);
    }

    // A copy's strings are its own and a nested list is referenced by both: clearing the source
    // leaves the copy whole.
    TEST_F(PersistentListTest, copiesChangeIndependently)
    {
        const shared_py_object source = makeList("['one', 'two', [3]]");
        FixtureLock lock(m_fixture);
        StoredList copy(m_fixture, listOf(source));
        EXPECT_TRUE(listOf(source) == copy);
        // The lists are equal by value, yet the raw stored items for 'one' differ, which shows
        // that the copy has a string of its own.
        EXPECT_FALSE(std::as_const(listOf(source)).vector().getItem(0) == std::as_const(copy).vector().getItem(0));
        listOf(source).clear(lock);
        EXPECT_TRUE(equal(copy.getItem(1).get(), eval("'two'").get()));
        // Readable after the source was cleared because the copy holds its own reference to the
        // nested list.
        EXPECT_TRUE(holds(listOf(copy.getItem(2)), "[3]"));
    }

    // An item is converted before it counts as part of the list, so an append that throws leaves
    // size and contents as they were.
    TEST_F(PersistentListTest, failedItemsAreNotCounted)
    {
        const shared_py_object object = makeList("[1]");
        StoredList &list = listOf(object);
        FixtureLock lock(m_fixture);
        // A lone surrogate has no UTF-8 form. It comes second in a nested list, so the failure
        // strikes after that list's first item.
        expectError<InputException>([&] { list.append(lock, eval("['nested', '\\ud800']").get()); },
                                    "Unable to encode Python string as UTF-8");
        expectError<InputException>([&] { list.append(lock, eval("object()").get()); },
                                    "Type unsupported by halvek: object");
        EXPECT_TRUE(holds(list, "[1]"));
    }

    // Both sides are built as separate lists, so equality cannot come from shared storage.
    TEST_F(PersistentListTest, equalityComparesItemsByValue)
    {
        struct Case
        {
            const char *left;
            const char *right;
            bool equal;
        };
        const Case cases[] = {
            {"[1, 2, None]", "[1, 2, None]", true},
            {"[1, 2]", "[1, 2, 3]", false},
            {"[1, 2]", "[1, 3]", false},
            {"[]", "[]", true},
            // stored apart or in another form: equal by value
            {"['a', 'bc']", "['a', 'bc']", true},
            {"[1, 2.0]", "[1.0, 2]", true},
            {"['a', 'bc']", "['a', 'bd']", false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
            const shared_py_object left = makeList(c.left);
            const shared_py_object right = makeList(c.right);
            // Both operators are checked so that they stay exact opposites.
            EXPECT_EQ(listOf(left) == listOf(right), c.equal);
            EXPECT_EQ(listOf(left) != listOf(right), !c.equal);
        }
    }

    TEST_F(PersistentListTest, onlyAnEmptyListMoves)
    {
        const shared_py_object empty = makeList("[]", m_other);
        const shared_py_object full = makeList("[1]", m_other);
        // The move concerns both fixtures, so both are locked; the lists were built before, as
        // makeList takes a lock itself.
        FixtureLock lock(m_fixture);
        FixtureLock other_lock(m_other);
        listOf(empty).moveTo(m_fixture);
        EXPECT_EQ(listOf(empty).getFixture()->getUUID(), m_fixture->getUUID());
        // Kept to show that the refused move left the list where it was.
        const Address address = listOf(full).getAddress();
        expectError<InputException>([&] { listOf(full).moveTo(m_fixture); },
                                    "List with items cannot be moved to another fixture");
        EXPECT_EQ(listOf(full).getAddress(), address);
        EXPECT_TRUE(holds(listOf(full), "[1]"));
    }

    // A plain list member is a new list of its items; its last reference takes the list and
    // the references of its items.
    TEST_F(PersistentListTest, plainListMembersOwnTheirItems)
    {
        const shared_py_object memo = makeMemo(m_fixture);
        // Puts memo among the globals of __main__ so that the expression below can name it. Both
        // calls return borrowed references, so nothing is released here.
        PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyDict_SetItemString(globals, "memo", memo.get());
        Value value;
        {
            FixtureLock lock(m_fixture);
            value = Dispatch::createMember(m_fixture, TypeId::LIST, StorageClass::HVK_LIST,
                                           eval("[memo, 'x', [memo]]").get(), {});
        }
        PyDict_DelItemString(globals, "memo");
        // One reference from the new list and one from the nested [memo].
        EXPECT_EQ(objectRefsOf(memo.get()), 2u);
        reopen();
        {
            const shared_py_object unloaded = Dispatch::unloadMember(m_fixture, StorageClass::HVK_LIST, value, 0, {});
            EXPECT_EQ(listOf(unloaded).size(), 3u);
            EXPECT_TRUE(equal(listOf(unloaded).getItem(1).get(), eval("'x'").get()));
        }
        // Drops the cached entry for the list just unloaded, before its last stored reference
        // goes.
        m_fixture->getLangCacheView().erase(Address(value));
        {
            FixtureLock lock(m_fixture);
            Dispatch::unrefMember(m_fixture, StorageClass::HVK_LIST, value);
        }
        EXPECT_FALSE(isLive(Address(value)));
    }

    // Committed items are found by another process that opens the prefix.
    TEST_F(PersistentListTest, committedItemsReachAnotherProcess)
    {
        constexpr int n = 10000;
        // Odd numbers stay integers and even ones become strings, so the items begin '0', 1, '2',
        // 3.
        shared_py_object object = makeList("[i if i % 2 else str(i) for i in range(" + std::to_string(n) + ")]");
        const Address address = listOf(object).getAddress();
        {
            FixtureLock lock(m_fixture);
            // The stored reference keeps the list alive once its wrapper is dropped below.
            listOf(object).incRef(false);
        }
        object = {};
        m_workspace->commit();
        close();
        // A failed expectation in the child would not reach this process, so the result travels as
        // a status: 1 for a wrong size, 2 for a wrong item, 3 for an exception.
        const int status = test::EmbeddedPythonTest::runForked([&] {
          try {
            auto workspace = test::makeCollectingWorkspace(m_root);
            const swine_ptr<Fixture> fixture = workspace->open("items", AccessType::READ_ONLY);
            const StoredList list(fixture, address);
            if (list.size() != n) {
                return 1;
            }
            for (int i = 0; i < n; ++i) {
                const shared_py_object expected(i % 2 ? PyLong_FromLong(i)
                                                      : PyUnicode_FromString(std::to_string(i).c_str()));
                if (!equal(list.getItem(i).get(), expected.get())) {
                    return 2;
                }
            }
            return 0;
          } catch (...) {
            return 3;
          }
        });
        EXPECT_EQ(status, 0);
    }

}
