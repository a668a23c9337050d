/*
 * Applies one set of tags to many objects as a single change. add and remove both go through
 * apply, which refuses bad calls first, then opens savepoints on the tag indexes, runs the
 * operation on each object record and query result, and releases or undoes the savepoints. Each
 * ObjectInfo sends plain tags to the TagIndex of its fixture and walks composites through nested
 * indexes. Its m_type_tags_present flag outlives a call, so apply must restore it together with
 * the queues when a call fails.
 */
#include <object_model/tags/ObjectTagManager.hpp>

#include <new>
#include <utility>

#include <bindings/python/PyToolkit.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/tags/CompositeTagDef.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <object_model/tags/ObjectIterator.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/ReadOnlyContext.hpp>

namespace hvk::object_model
{

    namespace
    {
        bool isIterable(PyObject *object) { return Py_TYPE(object)->tp_iter != nullptr || PySequence_Check(object); }

        // A tuple counts as composite only from two items up: ("a", "b") is one composite tag,
        // while ("a",) is an iterable holding the single tag "a".
        bool isComposite(PyObject *object)
        {
            // a string, the common tag, needs no look-up of its type
            if (PyUnicode_CheckExact(object)) {
                return false;
            }
            return (PyTuple_Check(object) && PyTuple_GET_SIZE(object) > 1) || python::PyCompositeTag_Check(object);
        }

        // Iterated as a list of tags: neither a string nor a composite.
        bool isTagIterable(PyObject *object)
        {
            return !PyUnicode_Check(object) && isIterable(object) && !isComposite(object);
        }

        // The items of an iterable, read once. InputException "Iteration failed: " + the error
        // the iteration raised.
        python::shared_py_object itemsOf(PyObject *object)
        {
            // A list or tuple comes back as itself with a new reference, and anything else is read
            // into a new list. A generator passed here is therefore used up.
            python::shared_py_object items(PySequence_Fast(object, ""));
            if (!items) {
                python::PyToolkit::throwErrorWithPyErrorCheck("Iteration failed: ", "unknown error");
            }
            return items;
        }

        // The argument must be a result of itemsOf, since the PySequence_Fast macros read a list
        // or tuple directly without checking.
        bool hasCompositeItem(PyObject *items)
        {
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items); ++i) {
                if (isComposite(PySequence_Fast_GET_ITEM(items, i))) {
                    return true;
                }
            }
            return false;
        }

        // The items of a composite tag, a CompositeTag's or a tuple's.
        class CompositeItems
        {
        public:
            // m_def is declared before m_tuple, so the choice made for it can decide whether the
            // tag is read as a tuple. The constructor throws on a nested composite, so an instance
            // that exists has flat items.
            explicit CompositeItems(PyObject *tag)
                : m_def(python::PyCompositeTag_Check(tag) ? &python::PyToolkit::extractCompositeTag(tag) : nullptr),
                  m_tuple(m_def ? nullptr : tag)
            {
                // a composite may not nest another
                for (std::size_t i = 0; i < size(); ++i) {
                    if (isComposite((*this)[i])) {
                        THROWF(InputException) << "Nested composite tags are not supported";
                    }
                }
            }

            std::size_t size() const { return m_def ? m_def->size() : std::size_t(PyTuple_GET_SIZE(m_tuple)); }
            PyObject *operator[](std::size_t i) const
            {
                return m_def ? m_def->getItems()[i].get() : PyTuple_GET_ITEM(m_tuple, Py_ssize_t(i));
            }

        private:
            // Exactly one of these two pointers is set. Neither owns anything, so the tag must
            // outlive this object.
            const CompositeTagDef *m_def;
            PyObject *m_tuple;
        };

        // The validation pass of a call with composites: every composite, also inside an
        // iterable argument, is checked before anything is queued.
        void validateComposites(PyObject *const *tags, std::size_t count)
        {
            for (std::size_t i = 0; i < count; ++i) {
                if (isComposite(tags[i])) {
                    // The temporary is built only for the nesting check in its constructor and is
                    // dropped at once.
                    CompositeItems{tags[i]};
                } else if (isTagIterable(tags[i])) {
                    const python::shared_py_object items = itemsOf(tags[i]);
                    for (Py_ssize_t n = 0; n < PySequence_Fast_GET_SIZE(items.get()); ++n) {
                        if (PyObject *item = PySequence_Fast_GET_ITEM(items.get(), n); isComposite(item)) {
                            CompositeItems{item};
                        }
                    }
                }
            }
        }

        // The tag arguments of one call, each one-shot iterable (a non-sequence, such as a
        // generator) read once into a list, so that every object and every pass sees its tags.
        class TagArguments
        {
        public:
            // Without the copy, adding the tags of a generator to two objects would tag the first
            // and find the generator empty for the second. Sequences can be read again and stay as
            // they are.
            TagArguments(PyObject *const *tags, std::size_t count) : m_tags(tags), m_count(count)
            {
                for (std::size_t i = 0; i < count; ++i) {
                    if (!isTagIterable(tags[i]) || PySequence_Check(tags[i])) {
                        continue;
                    }
                    // The argument array is copied only when the first one-shot iterable turns up,
                    // so that the caller's array is never written to.
                    if (m_copy.empty()) {
                        m_copy.assign(tags, tags + count);
                    }
                    python::shared_py_object list(PySequence_List(tags[i]));
                    if (!list) {
                        python::PyToolkit::throwErrorWithPyErrorCheck("Iteration failed: ", "unknown error");
                    }
                    m_copy[i] = list.get();
                    m_lists.push_back(std::move(list));
                }
                // The pointer is switched after the loop, once m_copy has all its replacements.
                if (!m_copy.empty()) {
                    m_tags = m_copy.data();
                }
            }

            PyObject *const *data() const { return m_tags; }
            std::size_t size() const { return m_count; }

        private:
            PyObject *const *m_tags;
            std::size_t m_count;
            // Either empty or a full copy of the arguments, whose pointers are bare. The lists
            // among them are kept alive by m_lists, the others by the caller.
            std::vector<PyObject *> m_copy;
            std::vector<python::shared_py_object> m_lists;
        };
    }

    // ObjectInfo.

    ObjectTagManager::ObjectInfo::ObjectInfo(PyObject *object)
        : ObjectInfo(object, python::PyToolkit::extractObjectFixture(object))
    {
    }

    // The tag index is looked up only for a read-write fixture. For others the pointer stays null,
    // and apply refuses by access type before it could be used.
    ObjectTagManager::ObjectInfo::ObjectInfo(PyObject *object, const swine_ptr<Fixture> &fixture)
        : m_object(python::shared_py_object::fromBorrowed(object)), m_fixture(fixture),
          m_tag_index(fixture->getAccessType() == AccessType::READ_WRITE
                          ? &fixture->getResourceManager().select<TagIndex>()
                          : nullptr),
          m_access_type(fixture->getAccessType()),
          m_type_tags_present(!python::PyToolkit::isEmbeddedMemoObject(object) && python::PyToolkit::hasTagRefs(object))
    {
    }

    // The caller passes the index in, so a pass over many query results looks it up once per
    // target and not once per object.
    ObjectTagManager::ObjectInfo::ObjectInfo(PyObject *object, const swine_ptr<Fixture> &fixture, TagIndex &tag_index)
        : m_object(python::shared_py_object::fromBorrowed(object)), m_fixture(fixture), m_tag_index(&tag_index),
          m_access_type(fixture->getAccessType()),
          m_type_tags_present(!python::PyToolkit::isEmbeddedMemoObject(object) && python::PyToolkit::hasTagRefs(object))
    {
    }

    // add and remove keep the returned strong pointer in a local for their whole run, because
    // m_tag_index is a bare pointer to a resource of this fixture.
    swine_ptr<Fixture> ObjectTagManager::ObjectInfo::getFixture() const
    {
        swine_ptr<Fixture> fixture = m_fixture.lock();
        if (!fixture || fixture->isClosed()) {
            THROWF(InternalException) << "Object instance inaccessible";
        }
        return fixture;
    }

    bool ObjectTagManager::ObjectInfo::hasCompositeTags(PyObject *const *tags, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            if (isComposite(tags[i])) {
                return true;
            }
            // Only sequences are looked into, as checking a generator would use up its tags before
            // they are added. apply has already turned such arguments into lists, so their
            // composites are found here too.
            if (!PyUnicode_Check(tags[i]) && PySequence_Check(tags[i]) && hasCompositeItem(itemsOf(tags[i]).get())) {
                return true;
            }
        }
        return false;
    }

    void ObjectTagManager::ObjectInfo::add(PyObject *const *tags, std::size_t count, bool passive)
    {
        const swine_ptr<Fixture> fixture = getFixture();
        PyObject *object = m_object.get();
        if (!hasCompositeTags(tags, count)) {
            m_tag_index->addTags(object, tags, count, passive);
        } else {
            // A bad composite at the end of the arguments must be found before the first tag is
            // queued, hence a separate pass ahead of the loop.
            validateComposites(tags, count);
            for (std::size_t i = 0; i < count; ++i) {
                PyObject *tag = tags[i];
                if (isComposite(tag)) {
                    addComposite(tag, passive);
                    continue;
                }
                // an iterable without composites goes whole, as it does without composites
                const python::shared_py_object items = isTagIterable(tag) ? itemsOf(tag) : python::shared_py_object();
                if (!items || !hasCompositeItem(items.get())) {
                    m_tag_index->addTags(object, &tag, 1, passive);
                    continue;
                }
                // A mixed iterable is split up: ["a", ("b", "c")] queues "a" as a plain tag and
                // sends ("b", "c") through addComposite.
                for (Py_ssize_t n = 0; n < PySequence_Fast_GET_SIZE(items.get()); ++n) {
                    PyObject *item = PySequence_Fast_GET_ITEM(items.get(), n);
                    if (isComposite(item)) {
                        addComposite(item, passive);
                    } else {
                        m_tag_index->addTags(object, &item, 1, passive);
                    }
                }
            }
        }
        // Type tags are queued once per record, walking from the object's class up through its
        // bases. A passive addition skips this and leaves the flag alone, so a later addition that
        // is not passive still queues them.
        if (!passive && !m_type_tags_present) {
            for (const Class *type = &python::PyToolkit::getMemoType(object); type; type = type->getBaseClassPtr()) {
                m_tag_index->addTag(object, type->getAddress(), true);
            }
            m_type_tags_present = true;
        }
    }

    // For ("a", "b", "c") the walk takes the key of "a" in the fixture's index, enters the nested
    // index, takes the key of "b" there, enters the next one and tags the object with "c" in it.
    // With a single item the loop would not run and the tag would go to the fixture's index.
    void ObjectTagManager::ObjectInfo::addComposite(PyObject *tag, bool passive)
    {
        const swine_ptr<Fixture> fixture = getFixture();
        const CompositeItems items(tag);
        PyObject *object = m_object.get();
        TagIndex *index = m_tag_index;
        // the walk holds each nested index it passes
        std::shared_ptr<TagIndex> parent;
        std::shared_ptr<TagIndex> nested;
        for (std::size_t i = 0; i + 1 < items.size(); ++i) {
            const TagAddress key = index->addCompositeKey(items[i]);
            // addComposite runs on the current index before the exchange, while nested still holds
            // it. Afterwards parent holds that index and nested the new one, so index never points
            // to something the walk has released.
            parent = std::exchange(nested, index->addComposite(object, key));
            index = nested.get();
        }
        PyObject *leaf = items[items.size() - 1];
        index->addTags(object, &leaf, 1, passive);
    }

    // Takes the same routes as add, so a tag given in the same form is looked for in the same
    // index. Type tags are left in place, and the passive setting plays no part.
    void ObjectTagManager::ObjectInfo::remove(PyObject *const *tags, std::size_t count)
    {
        const swine_ptr<Fixture> fixture = getFixture();
        PyObject *object = m_object.get();
        if (!hasCompositeTags(tags, count)) {
            m_tag_index->removeTags(object, tags, count);
            return;
        }
        validateComposites(tags, count);
        for (std::size_t i = 0; i < count; ++i) {
            PyObject *tag = tags[i];
            if (isComposite(tag)) {
                removeComposite(tag);
                continue;
            }
            const python::shared_py_object items = isTagIterable(tag) ? itemsOf(tag) : python::shared_py_object();
            if (!items || !hasCompositeItem(items.get())) {
                m_tag_index->removeTags(object, &tag, 1);
                continue;
            }
            for (Py_ssize_t n = 0; n < PySequence_Fast_GET_SIZE(items.get()); ++n) {
                PyObject *item = PySequence_Fast_GET_ITEM(items.get(), n);
                if (isComposite(item)) {
                    removeComposite(item);
                } else {
                    m_tag_index->removeTags(object, &item, 1);
                }
            }
        }
    }

    // Follows the path of addComposite, but with getCompositeKey and tryUpdateComposite in place
    // of the adding calls.
    void ObjectTagManager::ObjectInfo::removeComposite(PyObject *tag)
    {
        const swine_ptr<Fixture> fixture = getFixture();
        const CompositeItems items(tag);
        PyObject *object = m_object.get();
        TagIndex *index = m_tag_index;
        std::shared_ptr<TagIndex> parent;
        std::shared_ptr<TagIndex> nested;
        for (std::size_t i = 0; i + 1 < items.size(); ++i) {
            const TagAddress key = index->getCompositeKey(items[i]);
            parent = std::exchange(nested, index->tryUpdateComposite(object, key));
            // No nested index on this path means there is no leaf tag to remove, so this is a
            // quiet return and not an error.
            if (!nested) {
                return;
            }
            index = nested.get();
        }
        PyObject *leaf = items[items.size() - 1];
        index->removeTags(object, &leaf, 1);
    }

    // The manager.

    ObjectTagManager::ObjectTagManager() : m_empty(true) {}

    // m_empty is declared before m_query_targets, so it reads query_targets before the move takes
    // its contents.
    ObjectTagManager::ObjectTagManager(PyObject *const *objects, std::size_t count, QueryTargets &&query_targets,
                                       bool passive)
        : m_empty(count == 0 && query_targets.empty()), m_query_targets(std::move(query_targets)), m_passive(passive)
    {
        if (count > 0) {
            m_first.emplace(objects[0]);
            m_access_type = m_first->getAccessType();
            m_fixtures.add(m_first->getFixture());
            m_others.reserve(count - 1);
            for (std::size_t i = 1; i < count; ++i) {
                const ObjectInfo &info = m_others.emplace_back(objects[i]);
                // One object that is not read-write makes the whole manager read-only, so apply
                // can refuse with a single test instead of tagging some objects and failing on
                // others.
                if (info.getAccessType() != AccessType::READ_WRITE) {
                    m_access_type = AccessType::READ_ONLY;
                }
                m_fixtures.add(info.getFixture());
            }
        }
        // a null target is refused by add and remove; a read-only one by validateQueryTargets
        for (const std::shared_ptr<ObjectIterable> &target : m_query_targets) {
            if (target) {
                m_fixtures.add(target->getFixture());
            }
        }
    }

    // Placement new: the memory must be large enough and aligned for an ObjectTagManager, and
    // whoever supplies it must run the destructor before releasing it.
    ObjectTagManager *ObjectTagManager::makeNew(void *memory, PyObject *const *objects, std::size_t count,
                                                QueryTargets &&query_targets, bool passive)
    {
        if (count == 0 && query_targets.empty()) {
            return new (memory) ObjectTagManager();
        }
        return new (memory) ObjectTagManager(objects, count, std::move(query_targets), passive);
    }

    // The null test has to come first, as the later ones call into the target. The targets are
    // checked again on each call, since a prefix may close after the manager was built.
    void ObjectTagManager::validateQueryTargets() const
    {
        for (const std::shared_ptr<ObjectIterable> &target : m_query_targets) {
            if (!target) {
                THROWF(InputException) << "ObjectTagManager: invalid query target";
            }
            if (target->isPredicateOnly()) {
                THROWF(InputException) << "ObjectTagManager: predicate queries cannot be used as tag targets";
            }
            const swine_ptr<Fixture> fixture = target->getFixture();
            if (fixture->isClosed()) {
                THROWF(InputException) << "ObjectIterator is no longer accessible (prefix or snapshot closed)";
            }
            if (fixture->getAccessType() != AccessType::READ_WRITE) {
                THROWF(InputException) << "ObjectTagManager: cannot update tags through read-only query target";
            }
        }
    }

    // Runs a new pass over each target, so a manager can be used repeatedly. An object returned by
    // two targets is visited twice. The targets are dereferenced without a test, so
    // validateQueryTargets must have passed.
    void ObjectTagManager::forEachQueryTarget(const std::function<void(ObjectInfo &)> &f) const
    {
        for (const std::shared_ptr<ObjectIterable> &target : m_query_targets) {
            const swine_ptr<Fixture> fixture = target->getFixture();
            TagIndex &tag_index = fixture->getResourceManager().select<TagIndex>();
            const std::shared_ptr<ObjectIterator> pass = target->iter();
            while (const python::shared_py_object object = pass->next()) {
                // The record lives for one turn of the loop, so f must not keep a reference to it.
                // Whether type tags are present is read afresh for each result.
                ObjectInfo info(object.get(), fixture, tag_index);
                f(info);
            }
        }
    }

    // The order matters: refusals come first, then the reading of the arguments, then flushes and
    // savepoints, and only then the operation. A refused call thus leaves both the caller's
    // generators and the queues untouched.
    template <typename Op>
    void ObjectTagManager::apply(PyObject *const *tags, std::size_t count, bool removing, Op &&op)
    {
        if (m_empty) {
            return;
        }
        if (m_access_type != AccessType::READ_WRITE) {
            THROWF(InputException) << "ObjectTagManager: cannot add tags to read-only object";
        }
        if (ReadOnlyContext::isActive()) {
            THROWF(InputException) << "halvek read_only context forbids mutation";
        }
        validateQueryTargets();
        // Called only for the exception it throws when the fixture is gone or closed. The returned
        // pointer is dropped.
        if (m_first) {
            m_first->getFixture();
        }
        for (const ObjectInfo &info : m_others) {
            info.getFixture();
        }
        // This comes after the refusals, so a call without tags still fails on a read-only object.
        if (count == 0) {
            return;
        }
        const TagArguments args(tags, count);
        // Visits the tag index of each fixture in m_fixtures that can still be locked. Opening,
        // undoing and releasing savepoints all go through it, so they cover the same fixtures.
        const auto eachTagIndex = [this](auto &&f) {
            for (std::size_t i = 0; i < m_fixtures.size(); ++i) {
                if (const swine_ptr<Fixture> fixture = m_fixtures[i].lock()) {
                    f(fixture->getResourceManager().select<TagIndex>());
                }
            }
        };
        // A queued change of the other direction would cancel against this call's, though its
        // pair may be stored: it is applied first. Then the savepoints take back exactly what
        // this call queues when it fails.
        eachTagIndex([removing](TagIndex &tag_index) {
            // An add asks for pending removals and a remove for pending additions. The flush must
            // precede beginSave, so that a failure of this call takes back only its own changes
            // and not the earlier ones.
            if (tag_index.hasPending(!removing)) {
                tag_index.flush();
            }
            tag_index.beginSave();
        });
        // The flags are saved because undoing the savepoints also drops queued type tags. If the
        // first object succeeds and the second throws, a flag left true would make the next add
        // skip type tags that were never stored.
        const bool first_present = m_first && m_first->m_type_tags_present;
        std::vector<bool> others_present;
        others_present.reserve(m_others.size());
        for (const ObjectInfo &info : m_others) {
            others_present.push_back(info.m_type_tags_present);
        }
        // Objects of the set count as a change at once. With query targets alone it turns true at
        // the first result, so a query that finds nothing does not mark the fixtures as updated.
        bool queued = m_first.has_value();
        try {
            if (m_first) {
                op(*m_first, args);
            }
            for (ObjectInfo &info : m_others) {
                op(info, args);
            }
            // Targets are run after the objects but inside the same try block, so an error from a
            // query or filter also undoes the tags queued for the objects.
            forEachQueryTarget([&](ObjectInfo &info) {
                op(info, args);
                queued = true;
            });
        } catch (...) {
            eachTagIndex([](TagIndex &tag_index) { tag_index.undoSave(); });
            if (m_first) {
                m_first->m_type_tags_present = first_present;
            }
            // Records of query results need no such reset, as they are gone by now.
            for (std::size_t i = 0; i < m_others.size(); ++i) {
                m_others[i].m_type_tags_present = others_present[i];
            }
            throw;
        }
        // The savepoints are released before the fixtures are notified, so an exception from
        // onUpdated no longer undoes the tags.
        eachTagIndex([](TagIndex &tag_index) { tag_index.releaseSave(); });
        if (queued) {
            onUpdated();
        }
    }

    void ObjectTagManager::add(PyObject *const *tags, std::size_t count)
    {
        // The setting is copied into a local so that the lambda can capture it by value, without
        // capturing the manager.
        const bool passive = m_passive;
        apply(tags, count, false,
              [passive](ObjectInfo &info, const TagArguments &args) { info.add(args.data(), args.size(), passive); });
    }

    void ObjectTagManager::remove(PyObject *const *tags, std::size_t count)
    {
        apply(tags, count, true,
              [](ObjectInfo &info, const TagArguments &args) { info.remove(args.data(), args.size()); });
    }

    // Covers the fixtures of the objects and of the query targets. One that is gone, or whose
    // prefix name is not valid, is passed over without an error.
    void ObjectTagManager::onUpdated() const
    {
        for (std::size_t i = 0; i < m_fixtures.size(); ++i) {
            const swine_ptr<Fixture> fixture = m_fixtures[i].lock();
            if (fixture && fixture->tryGetPrefixName().isValid()) {
                fixture->onUpdated();
            }
        }
    }

}
