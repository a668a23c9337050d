/*
 * Runs a join from its Python arguments to result tuples. makeJoin resolves the prefix, turns each
 * argument into a dimension query and builds a tag product over them; the iterable keeps that
 * product as a template, and iter hands a begun copy to each iterator. An iterator draws a
 * combination of keys, unloads them into a tuple and offers it to the filters, moving on until one
 * passes or the product ends. The prefix is held weakly, so the steps that need it lock it first
 * and fail once it is closed.
 */
#include <object_model/tags/JoinIterable.hpp>

#include <string>
#include <utility>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <object_model/tags/ObjectIteratorPool.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/Snapshot.hpp>

namespace hvk::object_model
{

    using bindings::TypeId;

    // The class factory is kept as a plain pointer obtained from the prefix, so code that uses it
    // must first hold the prefix through getFixture, as unloadTuple does.
    JoinIterable::JoinIterable(const swine_ptr<Fixture> &fixture, std::unique_ptr<Product> product, Types types,
                               LangTypes lang_types, const FilterList &filters)
        : m_fixture(fixture), m_class_factory(&getClassFactory(*fixture)), m_product(std::move(product)),
          m_types(std::move(types)), m_lang_types(std::move(lang_types)), m_filters(filters)
    {
        // unloadTuple indexes the language types by key position, so short lists are padded with
        // empty entries, which mean any: three dimensions with one given type leave the second and
        // third empty. Longer lists stay as they are, and a null product asks for no padding.
        const std::uint64_t dimensions = m_product ? m_product->getDimension() : 0;
        if (m_types.size() < dimensions) {
            m_types.resize(dimensions);
        }
        if (m_lang_types.size() < dimensions) {
            m_lang_types.resize(dimensions);
        }
    }

    JoinIterable::~JoinIterable() = default;

    swine_ptr<Fixture> JoinIterable::getFixture() const
    {
        swine_ptr<Fixture> fixture = m_fixture.lock();
        if (!fixture) {
            THROWF(InputException) << "JoinIterator is no longer accessible (prefix or snapshot closed)";
        }
        return fixture;
    }

    std::uint64_t JoinIterable::getSize() const
    {
        // A null join counts as 0 before the prefix is looked at, so this answer comes even after
        // the prefix has closed.
        if (!m_product) {
            return 0;
        }
        const swine_ptr<Fixture> fixture = getFixture();
        std::uint64_t count = 0;
        // Counting walks a begun copy to its end, so m_product keeps its place, and the time taken
        // grows with the number of combinations.
        for (const auto counted = m_product->begin(); !counted->isEnd(); counted->next(nullptr)) {
            ++count;
        }
        return count;
    }

    std::shared_ptr<JoinIterator> JoinIterable::iter() const
    {
        const swine_ptr<Fixture> fixture = getFixture();
        // A null product is passed on as null, which gives a pass whose next finds nothing.
        auto pass = std::make_shared<JoinIterator>(fixture, m_product ? m_product->begin() : nullptr, m_types,
                                                   m_lang_types, m_filters);
        if (auto *pool = fixture->getResourceManager().trySelect<ObjectIteratorPool>()) {
            pool->add(pass);
        }
        return pass;
    }

    void JoinIterable::attachContext(PyObject *context) { m_context = python::shared_py_object::fromBorrowed(context); }

    JoinIterator::JoinIterator(const swine_ptr<Fixture> &fixture, std::unique_ptr<Product> begun, const Types &types,
                               const LangTypes &lang_types, const FilterList &filters)
        : JoinIterable(fixture, std::move(begun), types, lang_types, filters)
    {
    }

    python::shared_py_object JoinIterator::next()
    {
        const swine_ptr<Fixture> fixture = getFixture();
        while (m_product && !m_product->isEnd()) {
            // The keys are taken and the product moves on before anything is unloaded, so a
            // combination skipped below is not drawn again.
            m_product->next(&m_keys);
            python::shared_py_object tuple = unloadTuple(m_keys);
            // One object of the combination is gone, so the whole combination is dropped: with
            // keys A, B, C and B deleted, no partial tuple comes out.
            if (!tuple) {
                continue;
            }
            // Filters get the tuple's own item array with borrowed references, so nothing is
            // copied, and they run only on fully filled tuples; the first refusal stops the rest.
            PyObject *const *items = &PyTuple_GET_ITEM(tuple.get(), 0);
            bool accepted = true;
            for (const FilterT &filter : getFilters()) {
                if (!filter(items)) {
                    accepted = false;
                    break;
                }
            }
            if (accepted) {
                return tuple;
            }
        }
        return {};
    }

    void JoinIterator::detach()
    {
        if (m_product) {
            m_product->detach();
        }
    }

    python::shared_py_object JoinIterator::unloadTuple(const TP_Vector<UniqueAddress> &keys) const
    {
        const swine_ptr<Fixture> fixture = getFixture();
        python::shared_py_object tuple(PyTuple_New(static_cast<Py_ssize_t>(keys.size())));
        if (!tuple) {
            THROWF(MemoryException) << "Unable to create a tuple";
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            PyObject *object = python::PyToolkit::tryUnloadAnyObject(
                *fixture, keys[i].getAddress(), *m_class_factory,
                reinterpret_cast<PyTypeObject *>(getLangTypes()[i].get()), keys[i].getInstanceId(), AccessFlags());
            // Returning early releases the partly filled tuple with the objects already put in it;
            // the slots not yet set are null, which tuple destruction accepts.
            if (!object) {
                return {};
            }
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), object);
        }
        return tuple;
    }

    namespace
    {
        // Says yes to anything with tp_iter, so a list also passes here and is then refused by
        // extractObjectIterable with its own message, while an object that cannot be iterated gets
        // the join() message.
        bool isQuery(PyObject *object)
        {
            const auto [found, id] = python::PyToolkit::getTypeManager().tryGetTypeId(object);
            return (found && id == TypeId::OBJECT_ITERABLE) || Py_TYPE(object)->tp_iter;
        }

        bool isTag(PyObject *object)
        {
            const auto [found, id] = python::PyToolkit::getTypeManager().tryGetTypeId(object);
            return found && id == TypeId::HVK_TAG;
        }

        // The query of a memo type's objects, with its class and type; empty when the prefix has
        // no such class and cannot make one.
        std::shared_ptr<ObjectIterable> typeDimension(const swine_ptr<Fixture> &fixture, PyTypeObject *type)
        {
            ClassFactory &factory = getClassFactory(*fixture);
            // The class is looked up first without taking FixtureLock; only a miss on a read-write
            // prefix takes it and may create the class. On a read-only prefix found stays null,
            // and so does the query.
            std::shared_ptr<Class> found = factory.tryGetExistingType(type);
            if (!found && fixture->getAccessType() == AccessType::READ_WRITE) {
                FixtureLock lock(fixture);
                found = factory.getOrCreateType(type);
            }
            TagIndex::QueryPtr query;
            if (found) {
                ObjectIterable::ObserverList observers;
                query = fixture->getResourceManager().select<TagIndex>().find(nullptr, 0, found.get(), observers,
                                                                             false);
            }
            return std::make_shared<ObjectIterable>(fixture, std::move(query), std::move(found), type,
                                                    ObjectIterable::ObserverList(), ObjectIterable::FilterList(),
                                                    false);
        }

        // Null is ruled out first because PyType_Check reads the object, and the cast is valid
        // only once the object is known to be a type.
        bool isMemoType(PyObject *object)
        {
            return object && PyType_Check(object) &&
                   python::PyToolkit::isAnyMemoType(reinterpret_cast<PyTypeObject *>(object));
        }

        // The query a join argument holds, null for a memo type; refuses anything else.
        const ObjectIterable *argumentQuery(PyObject *arg)
        {
            if (isMemoType(arg)) {
                return nullptr;
            }
            if (!arg || !isQuery(arg)) {
                THROWF(InputException) << "Invalid argument type in join() query";
            }
            return &python::PyToolkit::extractObjectIterable(arg);
        }

        // The dimension of a checked argument: a memo type's query, or a copy of the argument's
        // query with a tree of its own, so the join does not hang on the argument.
        std::shared_ptr<ObjectIterable> dimensionOf(const swine_ptr<Fixture> &fixture, PyObject *arg,
                                                    const ObjectIterable *query)
        {
            if (!query) {
                return typeDimension(fixture, reinterpret_cast<PyTypeObject *>(arg));
            }
            return std::make_shared<ObjectIterable>(*query, ObjectIterable::FilterList());
        }
    }

    // Zero means that the argument binds no prefix, which leaves the choice to the other
    // arguments. Type objects are handled before the type id is asked for, so a class that is not
    // a memo type gives 0 too.
    std::uint64_t getJoinFixtureUUID(PyObject *object)
    {
        if (!object || object == Py_None || isTag(object)) {
            return 0;
        }
        if (PyType_Check(object)) {
            auto *type = reinterpret_cast<PyTypeObject *>(object);
            return python::PyToolkit::isAnyMemoType(type) ? python::PyToolkit::getFixtureUUID(type) : 0;
        }
        const auto [found, id] = python::PyToolkit::getTypeManager().tryGetTypeId(object);
        if (found && id == TypeId::OBJECT_ITERABLE) {
            return python::PyToolkit::extractObjectIterable(object).getFixture()->getUUID();
        }
        return 0;
    }

    swine_ptr<Fixture> getJoinScope(Snapshot &snapshot, PyObject *const *args, std::size_t count,
                                    const char *prefix_name)
    {
        if (prefix_name) {
            // as open, or opened as the workspace opens it: a join does not write by itself
            return snapshot.getFixture(PrefixName(prefix_name));
        }
        // Arguments that bind nothing are skipped: UUIDs 0, 7, 7 give 7, while 7, 0, 9 raise the
        // exception at 9. If all give 0, the current prefix is used.
        std::uint64_t uuid = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t arg_uuid = getJoinFixtureUUID(args[i]);
            if (arg_uuid == 0) {
                continue;
            }
            if (uuid != 0 && arg_uuid != uuid) {
                THROWF(InputException) << "Inconsistent prefixes in join() query";
            }
            uuid = arg_uuid;
        }
        return uuid ? snapshot.getFixture(uuid) : snapshot.getCurrentFixture();
    }

    JoinParams getJoinParams(Snapshot &snapshot, PyObject *const *args, std::size_t count, PyObject *tag_source,
                             const char *prefix_name)
    {
        JoinParams params;
        params.m_fixture = getJoinScope(snapshot, args, count, prefix_name);
        // every argument is checked before a memo type's class may be made for a dimension
        std::vector<const ObjectIterable *> queries;
        for (std::size_t i = 0; i < count; ++i) {
            queries.push_back(argumentQuery(args[i]));
        }
        const ObjectIterable *source_query = argumentQuery(tag_source);
        for (std::size_t i = 0; i < count; ++i) {
            std::shared_ptr<ObjectIterable> iterable = dimensionOf(params.m_fixture, args[i], queries[i]);
            // Type and language type are read before the iterable is moved into m_dimensions, and
            // the three lists grow together, so index i means the same argument in each.
            params.m_types.push_back(iterable->getType());
            params.m_lang_types.push_back(python::shared_py_object::fromBorrowed(
                reinterpret_cast<PyObject *>(iterable->getLangType())));
            params.m_dimensions.push_back(std::move(iterable));
        }
        params.m_tag_source = dimensionOf(params.m_fixture, tag_source, source_query);
        return params;
    }

    std::shared_ptr<JoinIterable> makeJoin(Snapshot &snapshot, PyObject *const *args, std::size_t count,
                                           PyObject *tag_source, const char *prefix_name,
                                           const JoinIterable::FilterList &filters)
    {
        JoinParams params = getJoinParams(snapshot, args, count, tag_source, prefix_name);
        // a read-only prefix that another process changed is read as it is now
        params.m_fixture->refreshIfUpdated();
        auto product = params.m_fixture->getResourceManager().select<TagIndex>().makeTagProduct(params.m_dimensions,
                                                                                               *params.m_tag_source);
        return std::make_shared<JoinIterable>(params.m_fixture, std::move(product), std::move(params.m_types),
                                              std::move(params.m_lang_types), filters);
    }

}
