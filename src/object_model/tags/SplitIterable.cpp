/*
 * Turns a query into one that yields a tuple per key, holding the same object as loaded from
 * several fixtures. splitBySnapshots collects the fixtures and begins the query's tree,
 * SplitIterable keeps the fixtures weakly and hands out iterators, and SplitIterator loads each
 * address once per fixture. The iterator's fixture list and class factory list run in parallel by
 * index.
 */
#include <object_model/tags/SplitIterable.hpp>

#include <utility>

#include <bindings/python/PyToolkit.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/ClassFactory.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/Snapshot.hpp>

namespace hvk::object_model
{

    namespace
    {
        // Used by the iterator's constructor and by unload, so a closed fixture gives the same
        // error in both; the strong reference returned keeps the fixture alive while the caller
        // uses it.
        swine_ptr<Fixture> lockSplit(const weak_swine_ptr<Fixture> &fixture)
        {
            swine_ptr<Fixture> locked = fixture.lock();
            if (!locked) {
                THROWF(InputException) << "ObjectIterator is no longer accessible (prefix or snapshot closed)";
            }
            return locked;
        }
    }

    SplitIterable::SplitIterable(const swine_ptr<Fixture> &fixture,
                                 const std::vector<swine_ptr<Fixture>> &split_fixtures,
                                 std::unique_ptr<FT_IteratorBase> query, std::shared_ptr<Class> type,
                                 PyTypeObject *lang_type, ObserverList &&observers, const FilterList &filters)
        : ObjectIterable(fixture, std::move(query), std::move(type), lang_type, std::move(observers), filters, false),
          m_split_fixtures(split_fixtures.begin(), split_fixtures.end())
    {
    }

    std::shared_ptr<ObjectIterator> SplitIterable::iter() const { return std::make_shared<SplitIterator>(*this); }

    SplitIterator::SplitIterator(const SplitIterable &iterable)
        : ObjectIterator(iterable, FilterList()), m_split_fixtures(iterable.getSplitFixtures())
    {
        // The factories are plain pointers without ownership, so unload locks the matching fixture
        // again before it uses one.
        m_class_factories.reserve(m_split_fixtures.size());
        for (const auto &fixture : m_split_fixtures) {
            m_class_factories.push_back(&object_model::getClassFactory(*lockSplit(fixture)));
        }
    }

    python::shared_py_object SplitIterator::unload(Fixture &, Address address, std::uint16_t instance_id) const
    {
        python::shared_py_object tuple(PyTuple_New(static_cast<Py_ssize_t>(m_split_fixtures.size())));
        if (!tuple) {
            THROWF(MemoryException) << "Unable to create a tuple";
        }
        for (std::size_t i = 0; i < m_split_fixtures.size(); ++i) {
            const swine_ptr<Fixture> fixture = lockSplit(m_split_fixtures[i]);
            PyObject *object = python::PyToolkit::tryUnloadAnyObject(*fixture, address, *m_class_factories[i],
                                                                    getLangType(), instance_id, AccessFlags());
            if (!object) {
                THROWF(InputException) << "Invalid UUID or object has been deleted";
            }
            // PyTuple_SET_ITEM steals the reference, so nothing is released here. If a later
            // fixture throws, the tuple's destructor drops the items already set; slots not yet
            // filled are null, which tuple deallocation accepts.
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), object);
        }
        return tuple;
    }

    std::shared_ptr<SplitIterable> splitBySnapshots(const ObjectIterable &query, const std::vector<Snapshot *> &snapshots)
    {
        const swine_ptr<Fixture> fixture = query.getFixture();
        std::vector<swine_ptr<Fixture>> split_fixtures;
        split_fixtures.reserve(snapshots.size());
        for (Snapshot *snapshot : snapshots) {
            split_fixtures.push_back(snapshot->getFixture(fixture->getUUID(), AccessType::READ_ONLY));
        }
        // The observers watch nodes of the tree begun here, so both move into the new iterable
        // together.
        ObjectIterable::ObserverList observers;
        std::unique_ptr<FT_IteratorBase> begun = query.beginFTQuery(observers, -1);
        return std::make_shared<SplitIterable>(fixture, split_fixtures, std::move(begun), query.getType(),
                                               query.getLangType(), std::move(observers), query.getFilters());
    }

}
