// object_model::JoinIterable and JoinIterator: a join query, the combinations of one object per
// dimension query tagged with the same object of a tag-source query, each unloaded into a tuple
// with one item per dimension in dimension order. The iterable keeps the tag product and the
// prefix (weakly); each iterator consumes a begun copy of the product of its own, so a join is
// counted or iterated again while an iterator is live. An iterator registers with its prefix's
// iterator pool and is detached when the tag index changes under it.
// Thread-safety: none; callers hold the API lock and the global lock.
// Invariant: the types and language types hold at least one entry per product dimension.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <bindings/python/shared_py_object.hpp>
#include <core/collections/full_text/TagProduct.hpp>
#include <core/memory/swine_ptr.hpp>
#include <object_model/tags/DetachableIterator.hpp>
#include <object_model/tags/TagIndex.hpp>

namespace hvk
{
    class Fixture;
    class Snapshot;
}

namespace hvk::object_model
{

    class Class;
    class ClassFactory;
    class JoinIterator;

    class JoinIterable
    {
    public:
        using Product = TagProduct<UniqueAddress>;
        using Types = std::vector<std::shared_ptr<Class>>;
        using LangTypes = std::vector<python::shared_py_object>;
        // Takes the items of a result tuple; false rejects the result.
        using FilterT = std::function<bool(PyObject *const *items)>;
        using FilterList = std::vector<FilterT>;

        // A null product makes a null join. An empty type or language type means any.
        JoinIterable(const swine_ptr<Fixture> &, std::unique_ptr<Product> product, Types types,
                     LangTypes lang_types, const FilterList &filters);
        virtual ~JoinIterable();

        // InputException "JoinIterator is no longer accessible (prefix or snapshot closed)" when
        // the prefix is gone.
        swine_ptr<Fixture> getFixture() const;

        bool isNull() const { return !m_product; }
        bool empty() const { return !m_product || m_product->isEnd(); }
        // The number of combinations; nothing is unloaded and the filters do not apply.
        std::uint64_t getSize() const;
        // A pass registered with the prefix's iterator pool; fails as getFixture.
        virtual std::shared_ptr<JoinIterator> iter() const;

        // Holds the object (a new reference taken) instead of the one held before.
        void attachContext(PyObject *context);

        const Types &getTypes() const { return m_types; }
        const LangTypes &getLangTypes() const { return m_lang_types; }
        const FilterList &getFilters() const { return m_filters; }

    protected:
        weak_swine_ptr<Fixture> m_fixture;
        ClassFactory *m_class_factory;
        std::unique_ptr<Product> m_product;

    private:
        Types m_types;
        LangTypes m_lang_types;
        FilterList m_filters;
        python::shared_py_object m_context;
    };

    class JoinIterator : public JoinIterable, public DetachableIterator
    {
    public:
        // Consumes the begun product.
        JoinIterator(const swine_ptr<Fixture> &, std::unique_ptr<Product> begun, const Types &types,
                     const LangTypes &lang_types, const FilterList &filters);

        // The next combination whose objects are all still stored and which every filter
        // accepts; null at the end, and from then on. Fails as getFixture.
        python::shared_py_object next();
        void detach() override;

    protected:
        // The tuple of the combination's objects, each with its key's instance id; null when one
        // of them is gone (its address may hold another object by now). Fails as getFixture.
        virtual python::shared_py_object unloadTuple(const TP_Vector<UniqueAddress> &keys) const;

    private:
        TP_Vector<UniqueAddress> m_keys;
    };

    // The prefix's UUID of a join argument: the query's prefix for a query, the memo type's for a
    // memo type, 0 for anything else (null, a tag, other objects).
    std::uint64_t getJoinFixtureUUID(PyObject *object);

    // The prefix a join runs in: the named one (as it is open, or opened with no access type
    // asked), else the one all arguments name, else the snapshot's current prefix.
    // InputException "Inconsistent prefixes in join() query" for arguments of two prefixes;
    // "Prefix: " + name + " not found" for a missing named prefix.
    swine_ptr<Fixture> getJoinScope(Snapshot &, PyObject *const *args, std::size_t count, const char *prefix_name);

    struct JoinParams
    {
        swine_ptr<Fixture> m_fixture;
        TagIndex::IterableList m_dimensions;
        std::shared_ptr<ObjectIterable> m_tag_source;
        JoinIterable::Types m_types;
        JoinIterable::LangTypes m_lang_types;
    };

    // The scope of the positional arguments and their dimensions, then the tag source: a query is
    // used as it is; a memo type gives the query of its class's objects (the class created on a
    // writable prefix that lacks it, an empty query on a read-only one).
    // InputException "Expected an ObjectIterable object" for another iterable, "Invalid argument
    // type in join() query" for anything else; fails as getJoinScope. Every argument is checked
    // before any class is made, so a refused join writes nothing.
    JoinParams getJoinParams(Snapshot &, PyObject *const *args, std::size_t count, PyObject *tag_source,
                             const char *prefix_name);

    // The join of the arguments with the filters, as the Python join builds it: the prefix's
    // tag lists are read once a read-only prefix is brought up to date (Fixture::refreshIfUpdated).
    std::shared_ptr<JoinIterable> makeJoin(Snapshot &, PyObject *const *args, std::size_t count,
                                           PyObject *tag_source, const char *prefix_name,
                                           const JoinIterable::FilterList &filters);

}
