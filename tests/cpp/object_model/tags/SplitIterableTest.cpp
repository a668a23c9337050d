#include "object_model/tags/TagTestSupport.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <core/exception/Exceptions.hpp>
#include <object_model/tags/SplitIterable.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/WorkspaceView.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    namespace
    {
        // Real memo objects of prefix "p" with a member x, and views of the states the test
        // commits; the toolkit unloads every split result from the view's own fixture.
        class SplitBySnapshots : public test::TagIndexTest
        {
        protected:
            SplitBySnapshots() { m_objects = test::MemoObjects::REAL; }

            void TearDown() override
            {
                m_held.clear();
                for (const auto &view : m_views) {
                    view->close(false);
                }
                m_views.clear();
                TagIndexTest::TearDown();
            }

            // A new object labelled n, its x set to x.
            PyObject *object(std::uint64_t n, long x)
            {
                PyObject *made = m_held.emplace_back(memo(n)).get();
                setX(made, x);
                return made;
            }

            static void setX(PyObject *object, long x)
            {
                const python::shared_py_object value(PyLong_FromLong(x));
                ASSERT_EQ(PyObject_SetAttrString(object, "x", value.get()), 0);
            }

            static long xOf(PyObject *object)
            {
                const python::shared_py_object value(PyObject_GetAttrString(object, "x"));
                return value ? PyLong_AsLong(value.get()) : -1;
            }

            // Commits and takes a view of the state made.
            void snapshot()
            {
                m_fixture->commit();
                m_views.push_back(m_workspace->getWorkspaceView(m_fixture->getPrefix().getStateNum(true)));
            }

            std::vector<Snapshot *> views(std::initializer_list<std::size_t> order) const
            {
                std::vector<Snapshot *> result;
                for (const std::size_t i : order) {
                    result.push_back(m_views[i].get());
                }
                return result;
            }

            // A query over the keys of the labels (ascending by key).
            std::shared_ptr<ObjectIterable> query(const std::vector<std::uint64_t> &labels) const
            {
                std::vector<UniqueAddress> keys;
                for (const std::uint64_t label : labels) {
                    keys.push_back(addressOf(label));
                }
                std::sort(keys.begin(), keys.end());
                return keyQuery(keys);
            }

            std::shared_ptr<ObjectIterable> keyQuery(const std::vector<UniqueAddress> &keys) const
            {
                auto fixed = std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(
                    keys.data(), keys.data() + keys.size(), -1, false);
                return std::make_shared<ObjectIterable>(m_fixture, std::move(fixed), nullptr, nullptr,
                                                        ObjectIterable::ObserverList(), ObjectIterable::FilterList(),
                                                        false);
            }

            // Per tuple a pass yields: the label and x of each item, in tuple order.
            using Item = std::pair<std::uint64_t, long>;
            std::vector<std::vector<Item>> tuples(ObjectIterator &pass) const
            {
                std::vector<std::vector<Item>> result;
                while (const python::shared_py_object tuple = pass.next()) {
                    std::vector<Item> items;
                    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple.get()); ++i) {
                        PyObject *item = PyTuple_GET_ITEM(tuple.get(), i);
                        items.emplace_back(labelOf(python::PyToolkit::getMemoUniqueAddress(item)), xOf(item));
                    }
                    result.push_back(items);
                }
                std::sort(result.begin(), result.end());
                return result;
            }

            std::vector<python::shared_py_object> m_held;
            std::vector<std::shared_ptr<WorkspaceView>> m_views;
        };
    }

    // Each result is a tuple of its object in each snapshot, in the order of the snapshots,
    // showing that snapshot's member values; no snapshot gives empty tuples, one per result. The
    // slice is not kept.
    TEST_F(SplitBySnapshots, EachResultComesFromEverySnapshot)
    {
        for (const std::uint64_t n : {1, 2, 3}) {
            object(n, static_cast<long>(n));
        }
        snapshot();
        for (const python::shared_py_object &held : m_held) {
            setX(held.get(), xOf(held.get()) + 10);
        }
        snapshot();
        const std::vector<std::vector<Item>> expected{
            {{1, 1}, {1, 11}}, {{2, 2}, {2, 12}}, {{3, 3}, {3, 13}}};
        const auto source = query({1, 2, 3});
        for (const auto &iterable : {source, std::make_shared<ObjectIterable>(*source, SliceDef{1, 2, 1})}) {
            SCOPED_TRACE(iterable->isSliced());
            const auto split = splitBySnapshots(*iterable, views({0, 1}));
            EXPECT_EQ(tuples(*split->iter()), expected);
            EXPECT_EQ(split->getSize(), 3u);
            EXPECT_EQ(tuples(*splitBySnapshots(*iterable, views({1, 0}))->iter())[0],
                      (std::vector<Item>{{1, 11}, {1, 1}}));
            EXPECT_EQ(tuples(*splitBySnapshots(*iterable, {})->iter()), std::vector<std::vector<Item>>(3));
        }
    }

    // An object missing from a snapshot, or a key of another instance at its address, fails the
    // pass there rather than handing out a different object.
    TEST_F(SplitBySnapshots, AnObjectMissingFromASnapshotFails)
    {
        object(1, 1);
        snapshot();
        object(2, 2);
        snapshot();
        const auto pass = splitBySnapshots(*query({1, 2}), views({0, 1}))->iter();
        expectError<InputException>([&] { pass->next(); }, "Invalid UUID or object has been deleted");

        const UniqueAddress stored = addressOf(1);
        const auto reused = splitBySnapshots(
            *keyQuery({UniqueAddress(stored.getAddress(), stored.getInstanceId() + 1)}),
            views({0, 1}));
        expectError<InputException>([&] { reused->iter()->next(); }, "Invalid UUID or object has been deleted");
    }

    TEST_F(SplitBySnapshots, AClosedSnapshotEndsTheSplit)
    {
        object(1, 1);
        snapshot();
        snapshot();
        const auto split = splitBySnapshots(*query({1}), views({0, 1}));
        const auto pass = split->iter();
        m_views[1]->close(false);
        const std::string closed = "ObjectIterator is no longer accessible (prefix or snapshot closed)";
        expectError<InputException>([&] { pass->next(); }, closed);
        expectError<InputException>([&] { split->iter(); }, closed);
    }

}
