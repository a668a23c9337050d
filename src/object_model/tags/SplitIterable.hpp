// object_model::SplitIterable and SplitIterator: a query whose results are each shown as they
// are in several snapshots of its prefix at once. The keys come from the query's own prefix in
// its current state; a pass unloads each one in every split fixture, in the order given, and
// yields the tuple of those objects. The split fixtures are held weakly: once one of them is
// closed, making a pass and unloading fail.
// Thread-safety: none; callers hold the API lock and the global lock.
// Invariant: a SplitIterator holds one class factory per split fixture, taken when it was made.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <vector>

#include <core/memory/swine_ptr.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <object_model/tags/ObjectIterator.hpp>

namespace hvk
{
    class Snapshot;
}

namespace hvk::object_model
{

    class SplitIterable : public ObjectIterable
    {
    public:
        using SplitFixtures = std::vector<weak_swine_ptr<Fixture>>;

        // Over the FT query of the fixture's prefix, split into the fixtures (kept weakly).
        SplitIterable(const swine_ptr<Fixture> &fixture, const std::vector<swine_ptr<Fixture>> &split_fixtures,
                      std::unique_ptr<FT_IteratorBase> query, std::shared_ptr<Class> type, PyTypeObject *lang_type,
                      ObserverList &&observers, const FilterList &filters);

        // InputException "ObjectIterator is no longer accessible (prefix or snapshot closed)"
        // when a split fixture is gone.
        std::shared_ptr<ObjectIterator> iter() const override;

        const SplitFixtures &getSplitFixtures() const { return m_split_fixtures; }

    private:
        SplitFixtures m_split_fixtures;
    };

    class SplitIterator : public ObjectIterator
    {
    public:
        // A pass over the iterable; fails as SplitIterable::iter.
        explicit SplitIterator(const SplitIterable &iterable);

    protected:
        // The tuple of the object at the address, with the key's instance id, in each split
        // fixture. InputException "ObjectIterator is no longer accessible (prefix or snapshot
        // closed)" for a split fixture that is gone, "Invalid UUID or object has been deleted"
        // when a fixture holds no such object.
        python::shared_py_object unload(Fixture &fixture, Address address, std::uint16_t instance_id) const override;

    private:
        SplitIterable::SplitFixtures m_split_fixtures;
        std::vector<ClassFactory *> m_class_factories;
    };

    // The query split by the snapshots: its unsorted, unsliced FT query (observers rebased),
    // with its type, language type and filters, over each snapshot's view of its prefix (read-
    // only; InputException "Prefix: " + UUID + " not found" when a snapshot has none).
    std::shared_ptr<SplitIterable> splitBySnapshots(const ObjectIterable &query, const std::vector<Snapshot *> &snapshots);

}
