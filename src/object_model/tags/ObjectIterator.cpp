/*
 * Pulls keys from a query tree or sort and turns them into Python objects. A constructor gives the
 * tree held by the base class to m_slice_walk, and next and skip both advance that one walk, so
 * calls to either continue from the same position. next also records decorations, unloads and
 * filters, while skip only moves on. Both fetch the fixture first, so a failure there leaves the
 * walk where it was.
 */
#include <object_model/tags/ObjectIterator.hpp>

#include <utility>

#include <bindings/python/PyToolkit.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::object_model
{

    // The base gets an empty observer list because this class keeps the observers itself. Members
    // initialise in declaration order, so m_decorations takes its size from m_observers after the
    // list has been moved in.
    ObjectIterator::ObjectIterator(const swine_ptr<Fixture> &fixture, std::unique_ptr<FT_IteratorBase> query,
                                   std::shared_ptr<Class> type, PyTypeObject *lang_type, ObserverList &&observers,
                                   const FilterList &filters, const SliceDef &slice)
        : ObjectIterable(fixture, std::move(query), std::move(type), lang_type, ObserverList(), filters, false),
          m_iterator(getIteratorPtr()), m_observers(std::move(observers)), m_decorations(m_observers.size(), nullptr),
          m_slice_walk(m_iterator, slice)
    {
    }

    ObjectIterator::ObjectIterator(const swine_ptr<Fixture> &fixture, SortedPtr sorted, std::shared_ptr<Class> type,
                                   PyTypeObject *lang_type, ObserverList &&observers, const FilterList &filters,
                                   const SliceDef &slice)
        : ObjectIterable(fixture, std::move(sorted), std::move(type), lang_type, ObserverList(), filters, false),
          m_iterator(getIteratorPtr()), m_observers(std::move(observers)), m_decorations(m_observers.size(), nullptr),
          m_slice_walk(m_iterator, slice)
    {
    }

    // Here the base builds its copy first, then its observers are taken over and its own slice is
    // walked.
    ObjectIterator::ObjectIterator(const ObjectIterable &iterable, const FilterList &extra_filters)
        : ObjectIterable(iterable, extra_filters), m_iterator(getIteratorPtr()), m_observers(takeObservers()),
          m_decorations(m_observers.size(), nullptr), m_slice_walk(m_iterator, getSlice())
    {
    }

    python::shared_py_object ObjectIterator::next()
    {
        // held while the tree reads the prefix's data
        const swine_ptr<Fixture> fixture = getFixture();
        const FilterList &filters = getFilters();
        while (!m_slice_walk.isEnd()) {
            // the decorations describe the key about to be taken
            for (std::size_t i = 0; i < m_observers.size(); ++i) {
                m_decorations[i] = m_observers[i]->getDecoration();
            }
            UniqueAddress key;
            m_slice_walk.next(&key);
            python::shared_py_object object = unload(*fixture, key.getAddress(), key.getInstanceId());
            if (!object) {
                // its object is gone (the address may hold another one by now)
                continue;
            }
            bool accepted = true;
            // The first filter that refuses ends the check, and the outer loop goes on to the next
            // key, overwriting the decorations of the refused one.
            for (const FilterT &filter : filters) {
                if (!filter(object.get())) {
                    accepted = false;
                    break;
                }
            }
            if (accepted) {
                return object;
            }
        }
        return {};
    }

    std::uint64_t ObjectIterator::skip(std::uint64_t count)
    {
        const swine_ptr<Fixture> fixture = getFixture();
        std::uint64_t passed = 0;
        // With three keys left, skip(5) passes three and returns 3. The decorations are not
        // refreshed, so they still describe the last key that next took.
        for (; passed < count && !m_slice_walk.isEnd(); ++passed) {
            m_slice_walk.next(nullptr);
        }
        return passed;
    }

    void ObjectIterator::detach()
    {
        if (m_iterator) {
            m_iterator->detach();
        }
    }

    python::shared_py_object ObjectIterator::unload(Fixture &fixture, Address address, std::uint16_t instance_id) const
    {
        return python::shared_py_object(python::PyToolkit::tryUnloadAnyObject(
            fixture, address, getClassFactory(), getLangType(), instance_id, getAccessOptions()));
    }

}
