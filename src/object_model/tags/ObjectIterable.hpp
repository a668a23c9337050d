// object_model::ObjectIterable: the query value. It holds a recipe (an FT query, a sorted
// iterator or a range factory, with data-filter predicates, Python filters, a result type and a
// slice), never results: every use begins a fresh iterator tree from it, so one iterable serves
// any number of passes and live iterators. Keys are UniqueAddress values; an ObjectIterator
// (ObjectIterator.hpp) turns them into Python objects. The fixture is held weakly: a query never
// keeps a closed prefix or snapshot alive, and fails once it is gone.
// Thread-safety: none; callers hold the API lock and the global lock (the iterable holds Python
// references, taken and dropped with it).
// Invariant: the recipe never changes once built, except for addDataFilterPredicates before the
// first use; FT query and sorted iterator are keyed by UniqueAddress.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <bindings/python/shared_py_object.hpp>
#include <core/collections/full_text/FT_Iterator.hpp>
#include <core/collections/full_text/FT_IteratorReader.hpp>
#include <core/collections/range_tree/IteratorFactory.hpp>
#include <core/collections/range_tree/SortedIterator.hpp>
#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <core/serialization/Serializable.hpp>
#include <object_model/tags/QueryObserver.hpp>
#include <object_model/tags/SliceDef.hpp>

namespace hvk
{
    class Fixture;
}

namespace hvk::object_model
{

    class Class;
    class ClassFactory;
    class ObjectIterator;

    // The FT query or sorted iterator itself when its keys are UniqueAddress values (null passes);
    // std::runtime_error "Invalid query iterator" / "Invalid sorted iterator" otherwise.
    std::unique_ptr<FT_Iterator<UniqueAddress>> validated(std::unique_ptr<FT_IteratorBase> query);
    std::unique_ptr<SortedIterator> validated(std::unique_ptr<SortedIterator> sorted);

    class ObjectIterable : public serial::Serializable
    {
    public:
        using QueryPtr = std::unique_ptr<FT_Iterator<UniqueAddress>>;
        using SortedPtr = std::unique_ptr<SortedIterator>;
        using FactoryPtr = std::shared_ptr<IteratorFactory>;
        using ObserverList = std::vector<std::unique_ptr<QueryObserver>>;
        // A Python-side predicate: the object is a result only when every filter says true.
        using FilterT = std::function<bool(PyObject *)>;
        using FilterList = std::vector<FilterT>;
        using PredicateList = std::vector<std::shared_ptr<ObjectIterable>>;

        // Over one base, with the default slice; access options from the type.
        ObjectIterable(const swine_ptr<Fixture> &, std::unique_ptr<FT_IteratorBase> query, std::shared_ptr<Class> type,
                       PyTypeObject *lang_type, ObserverList &&observers, const FilterList &filters,
                       bool predicate_only);
        ObjectIterable(const swine_ptr<Fixture> &, SortedPtr sorted, std::shared_ptr<Class> type,
                       PyTypeObject *lang_type, ObserverList &&observers, const FilterList &filters,
                       bool predicate_only);
        ObjectIterable(const swine_ptr<Fixture> &, FactoryPtr factory, std::shared_ptr<Class> type,
                       PyTypeObject *lang_type, ObserverList &&observers, const FilterList &filters,
                       bool predicate_only);
        // Every field given.
        ObjectIterable(const swine_ptr<Fixture> &, ClassFactory *, QueryPtr query, SortedPtr sorted,
                       FactoryPtr factory, ObserverList &&observers, const FilterList &filters,
                       std::shared_ptr<Class> type, PyTypeObject *lang_type, const SliceDef &slice, AccessFlags access,
                       bool predicate_only);
        // Copies over a tree of their own, begun from the source's (see beginCopy); the source's
        // filters followed by the extra ones, or the source's slice combined with the given one
        // (InputException "Cannot slice an already sliced iterable (Operation not supported)").
        ObjectIterable(const ObjectIterable &source, const FilterList &extra_filters);
        ObjectIterable(const ObjectIterable &source, const SliceDef &slice);
        // Copies over a new base of the caller's (no other base is kept), with its observers and
        // the source's filters followed by the extra ones.
        ObjectIterable(const ObjectIterable &source, SortedPtr sorted, ObserverList &&observers,
                       const FilterList &extra_filters);
        ObjectIterable(const ObjectIterable &source, QueryPtr query, ObserverList &&observers,
                       const FilterList &extra_filters);
        ObjectIterable(const ObjectIterable &) = delete;
        ObjectIterable &operator=(const ObjectIterable &) = delete;
        ~ObjectIterable() override;

        // UUID, null flag, predicate-only flag, then the kind and payload of one base (the
        // range factory, else the sorted iterator, else the FT query) and the slice.
        // InputException "ObjectIterator is no longer accessible (prefix or snapshot closed)".
        void serialize(std::vector<std::uint8_t> &out) const override;
        // One serialised query at the position, which moves past it, over the prefix it names:
        // the given fixture's, or another open prefix of that fixture's snapshot (InputException
        // "Prefix: " + UUID + " not found"). The rebuilt query has its recipe, slice and
        // predicate-only flag, nothing else. InputException "Invalid object iterable" for an
        // unknown kind or a slice step of 0, InternalException "Not enough bytes to read" for a cut record; the
        // payload readers' refusals pass through.
        static std::unique_ptr<ObjectIterable> deserialize(const swine_ptr<Fixture> &fixture,
                                                           FT_ReadPosition &position, FT_ReadPosition end);
        // A new pass over the results.
        virtual std::shared_ptr<ObjectIterator> iter() const;

        // The base query in the direction (+1 or -1), ANDed with the data-filter predicates;
        // null when nothing can match.
        QueryPtr beginFTQuery(int direction) const;
        // As beginFTQuery, appending this iterable's observers rebased onto the new tree.
        QueryPtr beginFTQuery(ObserverList &observers, int direction) const;
        // A fresh copy of the sorted iterator; null for a null iterable. InputException "Invalid
        // object iterator" when another base is held.
        SortedPtr beginSorted() const;

        void addDataFilterPredicates(PredicateList &&predicates);
        bool hasDataFilterPredicates() const { return !m_predicates.empty(); }

        // The number of results: keys (none unloaded) without filters, accepted objects with; a
        // sort's keys are those of its own stream, which leaves out what its index does not hold.
        std::uint64_t getSize() const;
        bool empty() const;

        // InputException "ObjectIterator is no longer accessible (prefix or snapshot closed)".
        swine_ptr<Fixture> getFixture() const;
        const std::shared_ptr<Class> &getType() const { return m_type; }
        PyTypeObject *getLangType() const { return m_lang_type.get(); }
        static AccessFlags getAccessMode(const std::shared_ptr<Class> &type);
        // Holds a new reference to the context, dropping the one held before. Copies (passes
        // among them) hold their source's context too, so that what it keeps alive (a snapshot's
        // view) lasts as long as any query or pass made from the query.
        void attachContext(PyObject *context);

        bool isNull() const { return !m_query && !m_sorted && !m_factory && m_predicates.empty(); }
        bool isSorted() const { return m_sorted != nullptr; }
        bool isSliced() const { return !m_slice.isDefault(); }
        bool isPredicateOnly() const { return m_predicate_only; }
        // The sorted iterator when there is one, else the FT query (not owned by the caller).
        FT_IteratorBase *getIteratorPtr() const;
        const SliceDef &getSlice() const { return m_slice; }

        // The iterator that identifies the query: the FT query, else the sorted iterator (both
        // still owned here), else a base iterator of the range factory, made into the slot.
        // InputException "Invalid object iterable" when none of the three is held.
        const FT_IteratorBase &getBaseIterator(std::unique_ptr<FT_IteratorBase> &slot) const;
        // Empty for a null iterable, else the base iterator's; equal queries sign alike.
        std::vector<std::uint8_t> getSignature() const;
        // 0.0 for the same query (both null included), 1.0 when exactly one is null.
        double compareTo(const ObjectIterable &other) const;
        const FilterList &getFilters() const { return m_filters; }

    protected:
        // The copy's observers, for an iterator that takes them over.
        ObserverList takeObservers() { return std::move(m_observers); }
        ClassFactory &getClassFactory() const { return *m_class_factory; }
        AccessFlags getAccessOptions() const { return m_access; }

    private:
        // The base of a copy made from the source: with an FT query, a range factory or only
        // data-filter predicates, the source's begun FT query (its observers rebased); a sort,
        // a fresh copy of it, restricted to its FT query ANDed with the predicates when the
        // source has any; nothing for a null source.
        void beginCopy(const ObjectIterable &source);

        weak_swine_ptr<Fixture> m_fixture;
        ClassFactory *m_class_factory;
        QueryPtr m_query;
        SortedPtr m_sorted;
        FactoryPtr m_factory;
        ObserverList m_observers;
        FilterList m_filters;
        PredicateList m_predicates;
        std::shared_ptr<Class> m_type;
        python::basic_shared_py_object<PyTypeObject *> m_lang_type;
        SliceDef m_slice;
        python::shared_py_object m_context;
        AccessFlags m_access;
        bool m_predicate_only;
    };

    // Calls back, for each entry of the indices, its position there and the result at that index
    // of the iteration order (repeated indices get the same object; the callback is called in
    // ascending index order). IndexException "Index " + index + " out of range" past the last.
    void getItemsByIndices(const ObjectIterable &iterable, const std::vector<std::uint64_t> &indices,
                           const std::function<void(std::uint32_t, python::shared_py_object)> &callback);

}
