// object_model::ObjectTagManager: the tag editor behind a Python tag-manager object. It holds a
// set of memo objects and of query targets and adds or removes the same tags on every object
// of the set and on every result of every query target: plain tags, iterables of tags and
// composite tags (a CompositeTag or a tuple of two or more items: the items but the last lead
// through nested tag indexes, the last is tagged in the innermost one). A passive manager adds
// passive tags and never the objects' type tags.
// One add or remove is applied whole or not at all: a failure part-way takes back what the call
// queued through the tag indexes' savepoints, leaving earlier queued changes as they were. Queued
// changes of the other direction are flushed first, as the batches would cancel them.
// Not thread-safe; callers hold the API lock and the global lock.
// Invariant: the fixture set holds the fixture of every object record and every query target,
// all weakly (add and remove refuse once a prefix is closed); an empty manager holds nothing.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <bindings/python/shared_py_object.hpp>
#include <core/memory/AccessOptions.hpp>
#include <core/memory/swine_ptr.hpp>
#include <workspace/WeakFixtureVector.hpp>

namespace hvk
{
    class Fixture;
}

namespace hvk::object_model
{

    class ObjectIterable;
    class TagIndex;

    class ObjectTagManager
    {
    public:
        using QueryTargets = std::vector<std::shared_ptr<ObjectIterable>>;

        // One object of the set (or one result of a query target) with its prefix's tag index.
        class ObjectInfo
        {
        public:
            // A memo object or embedded memo object, its fixture through the toolkit.
            explicit ObjectInfo(PyObject *object);
            // A result of a query of the fixture.
            ObjectInfo(PyObject *object, const swine_ptr<Fixture> &fixture, TagIndex &tag_index);

            // The record's fixture. InternalException "Object instance inaccessible" once it is
            // gone or closed.
            swine_ptr<Fixture> getFixture() const;
            AccessType getAccessType() const { return m_access_type; }

            // Whether an argument is composite, or a non-string sequence with a composite item.
            static bool hasCompositeTags(PyObject *const *tags, std::size_t count);

            // Queues the tags; unless passive, the first addition also queues the type tags of
            // the object's class and base classes. InputException "Nested composite tags are
            // not supported" before anything is queued.
            void add(PyObject *const *tags, std::size_t count, bool passive);
            void addComposite(PyObject *tag, bool passive);
            void remove(PyObject *const *tags, std::size_t count);
            // Nothing when a component leads to no nested index.
            void removeComposite(PyObject *tag);

        private:
            friend class ObjectTagManager;

            ObjectInfo(PyObject *object, const swine_ptr<Fixture> &fixture);

            python::shared_py_object m_object;
            // weak, so that a manager kept past its prefix's close refuses instead of keeping
            // a closed fixture alive
            weak_swine_ptr<Fixture> m_fixture;
            // the fixture's resource, used only while getFixture succeeds; null for a
            // read-only fixture
            TagIndex *m_tag_index;
            AccessType m_access_type;
            // false for an embedded object, else whether it had tag references; set once type
            // tags were queued through this record
            bool m_type_tags_present;
        };

        // The empty manager: add and remove do nothing.
        ObjectTagManager();
        // InputException "ObjectIterator is no longer accessible (prefix or snapshot closed)"
        // for a query target whose prefix is gone.
        ObjectTagManager(PyObject *const *objects, std::size_t count, QueryTargets &&query_targets, bool passive);
        ObjectTagManager(const ObjectTagManager &) = delete;
        ObjectTagManager &operator=(const ObjectTagManager &) = delete;

        // Builds the manager in the memory (empty without objects and query targets).
        static ObjectTagManager *makeNew(void *memory, PyObject *const *objects, std::size_t count,
                                         QueryTargets &&query_targets, bool passive);

        // The tags to every object of the set, then to every result of every query target.
        // Refusals, before anything changes: InputException "ObjectTagManager: cannot add tags
        // to read-only object" (also from remove) when an object's prefix is not read-write,
        // "halvek read_only context forbids mutation", then those of validateQueryTargets, then
        // InternalException "Object instance inaccessible" when an object's prefix is closed.
        void add(PyObject *const *tags, std::size_t count);
        void remove(PyObject *const *tags, std::size_t count);

        // InputException "ObjectTagManager: invalid query target" for a null target,
        // "ObjectTagManager: predicate queries cannot be used as tag targets", "ObjectTagManager:
        // cannot update tags through read-only query target", and "ObjectIterator is no longer
        // accessible (prefix or snapshot closed)" for a target whose prefix is closed.
        void validateQueryTargets() const;

        // Calls f with a record for each result of each query target, in order.
        void forEachQueryTarget(const std::function<void(ObjectInfo &)> &f) const;

    private:
        template <typename Op> void apply(PyObject *const *tags, std::size_t count, bool removing, Op &&op);
        // Every fixture of the set that is still open is marked updated.
        void onUpdated() const;

        bool m_empty;
        std::optional<ObjectInfo> m_first;
        std::vector<ObjectInfo> m_others;
        AccessType m_access_type = AccessType::READ_WRITE;
        QueryTargets m_query_targets;
        bool m_passive = false;
        WeakFixtureVector m_fixtures;
    };

}
