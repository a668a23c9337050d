#include "QueryTestSupport.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <core/exception/Exceptions.hpp>
#include <object_model/tags/SplitIterable.hpp>
#include <testing/ExpectError.hpp>
#include <core/memory/Prefix.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/Workspace.hpp>
#include <workspace/WorkspaceView.hpp>

namespace hvk::object_model
{

    using test::key;
    using test::Numbers;
    using testing::expectError;

    namespace
    {
        // Two snapshots of "p", each with its own test objects: snapshot i holds the object of
        // key n as a Python int of its own, so a tuple item tells which snapshot it came from.
        class SplitBySnapshots : public test::QueryTest
        {
        protected:
            void SetUp() override
            {
                QueryTest::SetUp();
                // each snapshot of a state of its own
                for (int i = 0; i < 2; ++i) {
                    {
                        FixtureLock lock(m_fixture);
                        m_fixture->alloc(64);
                    }
                    m_fixture->commit();
                    m_views.push_back(
                        m_holder.getWorkspace().getWorkspaceView(m_fixture->getPrefix().getStateNum(true)));
                }
            }

            void TearDown() override
            {
                for (PyObject *object : m_snapshot_objects) {
                    Py_DECREF(object);
                }
                m_snapshot_objects.clear();
                for (const auto &view : m_views) {
                    view->close(false);
                }
                m_views.clear();
                QueryTest::TearDown();
            }

            swine_ptr<Fixture> viewFixture(std::size_t i)
            {
                return m_views[i]->getFixture(m_fixture->getUUID(), AccessType::READ_ONLY);
            }

            // Caches in snapshot i the object of the key (or of another key at its address).
            PyObject *cacheIn(std::size_t i, UniqueAddress stored)
            {
                return m_snapshot_objects.emplace_back(test::cacheTestObject(*viewFixture(i), stored));
            }

            std::vector<Snapshot *> snapshots(std::size_t count) const
            {
                std::vector<Snapshot *> result;
                for (std::size_t i = 0; i < count; ++i) {
                    result.push_back(m_views[i].get());
                }
                return result;
            }

            // The items of every tuple a pass yields.
            static std::vector<std::vector<PyObject *>> tuples(ObjectIterator &pass)
            {
                std::vector<std::vector<PyObject *>> result;
                while (const python::shared_py_object tuple = pass.next()) {
                    std::vector<PyObject *> items;
                    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple.get()); ++i) {
                        items.push_back(PyTuple_GET_ITEM(tuple.get(), i));
                    }
                    result.push_back(items);
                }
                return result;
            }

            std::vector<std::shared_ptr<WorkspaceView>> m_views;
            std::vector<PyObject *> m_snapshot_objects;
        };
    }

    // Each result is a tuple of its object in each snapshot, in the order of the snapshots;
    // no snapshot gives empty tuples, one per result. The sort and the slice are not kept.
    TEST_F(SplitBySnapshots, EachResultComesFromEverySnapshot)
    {
        std::vector<std::vector<PyObject *>> expected;
        for (const std::uint64_t n : {3, 2, 1}) {
            PyObject *first = cacheIn(0, key(n));
            PyObject *second = cacheIn(1, key(n));
            expected.push_back({first, second});
        }
        const auto source = query({1, 2, 3});
        for (const auto &iterable : {source, std::make_shared<Iterable>(*source, SliceDef{1, 2, 1})}) {
            SCOPED_TRACE(iterable->isSliced());
            const auto split = splitBySnapshots(*iterable, snapshots(2));
            EXPECT_EQ(tuples(*split->iter()), expected);
            EXPECT_EQ(split->getSize(), 3u);
            const auto reversed = splitBySnapshots(*iterable, {m_views[1].get(), m_views[0].get()});
            EXPECT_EQ(tuples(*reversed->iter())[0], (std::vector<PyObject *>{expected[0][1], expected[0][0]}));
            EXPECT_EQ(tuples(*splitBySnapshots(*iterable, {})->iter()),
                      std::vector<std::vector<PyObject *>>(3, std::vector<PyObject *>{}));
        }
    }

    // An object missing from a snapshot, or at its address another one (another instance id),
    // fails the pass there rather than handing out a different object.
    TEST_F(SplitBySnapshots, AnObjectMissingFromASnapshotFails)
    {
        cacheIn(0, key(1));
        cacheIn(1, key(1));
        cacheIn(1, key(2));
        const auto missing = splitBySnapshots(*query({1, 2}), snapshots(2));
        const auto pass = missing->iter();
        expectError<InputException>([&] { pass->next(); }, "Invalid UUID or object has been deleted");

        // the address of key 3 holds another object in the second snapshot
        cacheIn(0, key(3));
        cacheIn(1, UniqueAddress(key(3).getAddress(), key(3).getInstanceId() + 1));
        const auto reused = splitBySnapshots(*query({3}), snapshots(2));
        expectError<InputException>([&] { reused->iter()->next(); }, "Invalid UUID or object has been deleted");
    }

    TEST_F(SplitBySnapshots, AClosedSnapshotEndsTheSplit)
    {
        cacheIn(0, key(1));
        cacheIn(1, key(1));
        const auto split = splitBySnapshots(*query({1}), snapshots(2));
        const auto pass = split->iter();
        for (PyObject *object : m_snapshot_objects) {
            Py_DECREF(object);
        }
        m_snapshot_objects.clear();
        m_views[1]->close(false);
        const std::string closed = "ObjectIterator is no longer accessible (prefix or snapshot closed)";
        expectError<InputException>([&] { pass->next(); }, closed);
        expectError<InputException>([&] { split->iter(); }, closed);
    }

}
