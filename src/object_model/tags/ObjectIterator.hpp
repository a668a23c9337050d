// object_model::ObjectIterator: one pass over a query's results. It owns a tree begun for it,
// walks it through the slice, unloads each key's object through the toolkit and returns the
// objects every filter accepts, skipping keys whose object is gone; the observers' decorations
// of the last key taken are kept for the caller. It never restarts: once next has returned null
// it keeps doing so. Registered in its prefix's ObjectIteratorPool, it is detached when the
// indexes it reads change, and goes on where it stood.
// Thread-safety: none; callers hold the API lock and the global lock.
// Invariant: m_iterator is the base's getIteratorPtr (null for a null query); m_decorations has
// one entry per observer.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <bindings/python/shared_py_object.hpp>
#include <object_model/tags/DetachableIterator.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <object_model/tags/Slice.hpp>

namespace hvk::object_model
{

    class ObjectIterator : public ObjectIterable, public DetachableIterator
    {
    public:
        // Over the query or sort itself, with its observers, filters and slice.
        ObjectIterator(const swine_ptr<Fixture> &, std::unique_ptr<FT_IteratorBase> query, std::shared_ptr<Class> type,
                       PyTypeObject *lang_type, ObserverList &&observers, const FilterList &filters,
                       const SliceDef &slice);
        ObjectIterator(const swine_ptr<Fixture> &, SortedPtr sorted, std::shared_ptr<Class> type,
                       PyTypeObject *lang_type, ObserverList &&observers, const FilterList &filters,
                       const SliceDef &slice);
        // Over a copy of the iterable with the extra filters (its own tree, observers rebased).
        ObjectIterator(const ObjectIterable &iterable, const FilterList &extra_filters);

        // The next accepted result, or null at the end. InputException "ObjectIterator is no
        // longer accessible (prefix or snapshot closed)" before the tree is touched.
        virtual python::shared_py_object next();
        // Passes over up to count keys of the sliced stream, unloading and filtering nothing;
        // how many were passed (fewer only at the end). Fails as next does.
        std::uint64_t skip(std::uint64_t count);
        // The tree lets go of the stored data it maps; the next step maps it again.
        void detach() override;

        // The decorations of the last key taken, one per observer (borrowed).
        const std::vector<PyObject *> &getDecorations() const { return m_decorations; }

    protected:
        // The object with the instance id at the address of the fixture, null when it is gone.
        virtual python::shared_py_object unload(Fixture &fixture, Address address, std::uint16_t instance_id) const;

    private:
        FT_IteratorBase *const m_iterator;
        ObserverList m_observers;
        std::vector<PyObject *> m_decorations;
        Slice m_slice_walk;
    };

}
