/*
 * Keeps a query as a recipe and begins a fresh iterator tree from it for each use. The copying
 * constructors go through beginCopy unless the caller hands them a new base, and beginFTQuery is
 * where a base and the data-filter predicates are ANDed. Counting, emptiness tests and index
 * lookup walk such a tree or a pass from iter, so the recipe itself is not consumed. The fixture
 * is held weakly and locked on use, so work on a closed prefix ends in an exception. Serialization
 * stores the base and slice in a field order that the reader mirrors.
 */
#include <object_model/tags/ObjectIterable.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include <core/collections/full_text/FT_ANDIteratorFactory.hpp>
#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <core/collections/full_text/FT_Serialization.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/serialization/bytes.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/tags/ObjectIterator.hpp>
#include <object_model/tags/QuerySnapshot.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::object_model
{

    namespace
    {
        // The kinds of the stored base.
        constexpr std::uint8_t FT_QUERY_KIND = 1;
        // These values go into stored records, so renumbering one would make existing records read
        // as another kind.
        constexpr std::uint8_t SORTED_KIND = 2;
        constexpr std::uint8_t FACTORY_KIND = 3;

        python::basic_shared_py_object<PyTypeObject *> holdType(PyTypeObject *lang_type)
        {
            return python::basic_shared_py_object<PyTypeObject *>::fromBorrowed(lang_type);
        }
    }

    std::unique_ptr<FT_Iterator<UniqueAddress>> validated(std::unique_ptr<FT_IteratorBase> query)
    {
        if (!query) {
            return nullptr;
        }
        // Both the reported key type and the real class must fit. On a mismatch the original
        // pointer still owns the query, so the throw below frees it.
        auto *typed = query->keyTypeId() == typeid(UniqueAddress) ? dynamic_cast<FT_Iterator<UniqueAddress> *>(query.get())
                                                                   : nullptr;
        if (!typed) {
            throw std::runtime_error("Invalid query iterator");
        }
        // Ownership is let go only after the checks, just before the typed pointer takes the same
        // object, so it is neither leaked nor freed twice.
        query.release();
        return std::unique_ptr<FT_Iterator<UniqueAddress>>(typed);
    }

    std::unique_ptr<SortedIterator> validated(std::unique_ptr<SortedIterator> sorted)
    {
        // The static type is already right here, so only the key type needs checking; null passes
        // through.
        if (sorted && sorted->keyTypeId() != typeid(UniqueAddress)) {
            throw std::runtime_error("Invalid sorted iterator");
        }
        return sorted;
    }

    // The type is copied rather than moved into the call, because getAccessMode reads it in the
    // same argument list and the evaluation order of arguments is unspecified.
    ObjectIterable::ObjectIterable(const swine_ptr<Fixture> &fixture, std::unique_ptr<FT_IteratorBase> query,
                                   std::shared_ptr<Class> type, PyTypeObject *lang_type, ObserverList &&observers,
                                   const FilterList &filters, bool predicate_only)
        : ObjectIterable(fixture, &object_model::getClassFactory(*fixture), validated(std::move(query)), nullptr,
                         nullptr, std::move(observers), filters, type, lang_type, SliceDef(), getAccessMode(type),
                         predicate_only)
    {
    }

    ObjectIterable::ObjectIterable(const swine_ptr<Fixture> &fixture, SortedPtr sorted, std::shared_ptr<Class> type,
                                   PyTypeObject *lang_type, ObserverList &&observers, const FilterList &filters,
                                   bool predicate_only)
        : ObjectIterable(fixture, &object_model::getClassFactory(*fixture), nullptr, validated(std::move(sorted)),
                         nullptr, std::move(observers), filters, type, lang_type, SliceDef(), getAccessMode(type),
                         predicate_only)
    {
    }

    ObjectIterable::ObjectIterable(const swine_ptr<Fixture> &fixture, FactoryPtr factory, std::shared_ptr<Class> type,
                                   PyTypeObject *lang_type, ObserverList &&observers, const FilterList &filters,
                                   bool predicate_only)
        : ObjectIterable(fixture, &object_model::getClassFactory(*fixture), nullptr, nullptr, std::move(factory),
                         std::move(observers), filters, type, lang_type, SliceDef(), getAccessMode(type),
                         predicate_only)
    {
    }

    // The constructors above and deserialize give at most one of query, sorted and factory. A copy
    // can hold two: beginCopy keeps a factory beside the query begun from it.
    ObjectIterable::ObjectIterable(const swine_ptr<Fixture> &fixture, ClassFactory *class_factory, QueryPtr query,
                                   SortedPtr sorted, FactoryPtr factory, ObserverList &&observers,
                                   const FilterList &filters, std::shared_ptr<Class> type, PyTypeObject *lang_type,
                                   const SliceDef &slice, AccessFlags access, bool predicate_only)
        : m_fixture(fixture), m_class_factory(class_factory), m_query(std::move(query)), m_sorted(std::move(sorted)),
          m_factory(std::move(factory)), m_observers(std::move(observers)), m_filters(filters), m_type(std::move(type)),
          m_lang_type(holdType(lang_type)), m_slice(slice), m_access(access), m_predicate_only(predicate_only)
    {
    }

    // The copies: every field from the source but the base, the observers and what each one
    // changes.
    ObjectIterable::ObjectIterable(const ObjectIterable &source, const FilterList &extra_filters)
        : m_fixture(source.m_fixture), m_class_factory(source.m_class_factory), m_filters(source.m_filters),
          m_predicates(source.m_predicates), m_type(source.m_type), m_lang_type(source.m_lang_type),
          m_slice(source.m_slice), m_context(source.m_context), m_access(source.m_access),
          m_predicate_only(source.m_predicate_only)
    {
        m_filters.insert(m_filters.end(), extra_filters.begin(), extra_filters.end());
        beginCopy(source);
    }

    // The slices are combined before the body runs, so a refused combination throws before any
    // tree is begun.
    ObjectIterable::ObjectIterable(const ObjectIterable &source, const SliceDef &slice)
        : m_fixture(source.m_fixture), m_class_factory(source.m_class_factory), m_filters(source.m_filters),
          m_predicates(source.m_predicates), m_type(source.m_type), m_lang_type(source.m_lang_type),
          m_slice(source.m_slice.combineWith(slice)), m_context(source.m_context), m_access(source.m_access),
          m_predicate_only(source.m_predicate_only)
    {
        beginCopy(source);
    }

    // The given sort is taken as it is, without beginCopy. The source's predicates still come
    // along, so a later copy of this iterable restricts the sort by them.
    ObjectIterable::ObjectIterable(const ObjectIterable &source, SortedPtr sorted, ObserverList &&observers,
                                   const FilterList &extra_filters)
        : m_fixture(source.m_fixture), m_class_factory(source.m_class_factory), m_sorted(std::move(sorted)),
          m_observers(std::move(observers)), m_filters(source.m_filters), m_predicates(source.m_predicates),
          m_type(source.m_type), m_lang_type(source.m_lang_type), m_slice(source.m_slice),
          m_context(source.m_context), m_access(source.m_access), m_predicate_only(source.m_predicate_only)
    {
        m_filters.insert(m_filters.end(), extra_filters.begin(), extra_filters.end());
    }

    // The carried predicates are ANDed in again whenever this query is begun; repeating a
    // restriction the given query already applies does not change the matches.
    ObjectIterable::ObjectIterable(const ObjectIterable &source, QueryPtr query, ObserverList &&observers,
                                   const FilterList &extra_filters)
        : m_fixture(source.m_fixture), m_class_factory(source.m_class_factory), m_query(std::move(query)),
          m_observers(std::move(observers)), m_filters(source.m_filters), m_predicates(source.m_predicates),
          m_type(source.m_type), m_lang_type(source.m_lang_type), m_slice(source.m_slice),
          m_context(source.m_context), m_access(source.m_access), m_predicate_only(source.m_predicate_only)
    {
        m_filters.insert(m_filters.end(), extra_filters.begin(), extra_filters.end());
    }

    ObjectIterable::~ObjectIterable() = default;

    void ObjectIterable::beginCopy(const ObjectIterable &source)
    {
        // A source with predicates alone also comes here: its tree is just the AND of them. If a
        // predicate matches nothing the begun query is null, but the copy still holds the
        // predicates, so it is not mistaken for a null iterable.
        if (source.m_query || source.m_factory || (!source.m_sorted && source.hasDataFilterPredicates())) {
            m_factory = source.m_factory;
            // The observers are rebased before the tree moves into m_query. The move changes the
            // owner and not the iterator's address, so what they were given stays valid.
            m_query = source.beginFTQuery(m_observers, -1);
            return;
        }
        if (!source.m_sorted) {
            return;
        }
        QueryPtr restriction;
        // The restriction is begun without an observer list, because the observers are to follow
        // the sort and not the query that narrows it.
        if (source.hasDataFilterPredicates()) {
            // a sort restricted to nothing when the predicates leave nothing
            restriction = source.beginFTQuery(-1);
            // A null restriction is how an unrestricted sort is asked for, so an empty match has
            // to be passed as an iterator that holds no keys.
            if (!restriction) {
                restriction = std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(nullptr, nullptr, -1, true);
            }
        }
        m_sorted = source.m_sorted->beginSorted(std::move(restriction));
        for (const auto &observer : source.m_observers) {
            m_observers.push_back(observer->rebase(*m_sorted));
        }
    }

    void ObjectIterable::serialize(std::vector<std::uint8_t> &out) const
    {
        // Locked first, so a closed prefix throws before a byte reaches the output.
        const swine_ptr<Fixture> fixture = getFixture();
        serial::write(out, fixture->getUUID());
        const bool null_base = !m_query && !m_sorted && !m_factory;
        serial::write(out, std::uint8_t(null_base ? 1 : 0));
        serial::write(out, std::uint8_t(m_predicate_only ? 1 : 0));
        // A null record ends after its two flags, with no kind and no slice; deserialize returns
        // at the same point.
        if (null_base) {
            return;
        }
        // The factory is tested before the query since a copy may hold both, and the range itself
        // is then what gets stored.
        if (m_factory) {
            serial::write(out, FACTORY_KIND);
            m_factory->serialize(out);
        } else if (m_sorted) {
            serial::write(out, SORTED_KIND);
            m_sorted->serialize(out);
        } else {
            serial::write(out, FT_QUERY_KIND);
            m_query->serialize(out);
        }
        serial::write(out, std::uint8_t(m_slice.isDefault() ? 0 : 1));
        if (!m_slice.isDefault()) {
            // Order and widths must match deserialize, which reads two 64-bit values and then one
            // 32-bit value.
            serial::write(out, m_slice.m_start);
            serial::write(out, m_slice.m_stop);
            serial::write(out, m_slice.m_step);
        }
    }

    std::unique_ptr<ObjectIterable> ObjectIterable::deserialize(const swine_ptr<Fixture> &fixture,
                                                                FT_ReadPosition &position, FT_ReadPosition end)
    {
        const auto uuid = ft_read::value<std::uint64_t>(position, end);
        // From here on the prefix named by the record is used, not the given fixture: the
        // snapshot, the class factory and the new iterable must all belong to it.
        const swine_ptr<Fixture> prefix = uuid == fixture->getUUID() ? fixture : fixture->getWorkspace().getFixture(uuid);
        const bool null_base = ft_read::value<std::uint8_t>(position, end) != 0;
        const bool predicate_only = ft_read::value<std::uint8_t>(position, end) != 0;
        if (null_base) {
            return std::make_unique<ObjectIterable>(prefix, std::unique_ptr<FT_IteratorBase>(), nullptr, nullptr,
                                                    ObserverList(), FilterList(), predicate_only);
        }
        QuerySnapshot snapshot(prefix);
        QueryPtr query;
        SortedPtr sorted;
        FactoryPtr factory;
        switch (ft_read::value<std::uint8_t>(position, end)) {
        case FT_QUERY_KIND:
            query = deserializeFT_Iterator<UniqueAddress>(snapshot, position, end);
            break;
        case SORTED_KIND:
            sorted = deserializeSortedIterator(snapshot, position, end);
            break;
        case FACTORY_KIND:
            factory = deserializeIteratorFactory(snapshot, position, end);
            break;
        default:
            THROWF(InputException) << "Invalid object iterable";
        }
        SliceDef slice;
        if (ft_read::value<std::uint8_t>(position, end) != 0) {
            slice.m_start = ft_read::value<std::uint64_t>(position, end);
            slice.m_stop = ft_read::value<std::uint64_t>(position, end);
            slice.m_step = ft_read::value<std::uint32_t>(position, end);
            if (slice.m_step == 0) {
                // no writer makes it: a step of 0 would keep no positions
                THROWF(InputException) << "Invalid object iterable";
            }
        }
        // There is no type to ask, so the access flags are the default ones, as getAccessMode
        // gives for a null type.
        return std::make_unique<ObjectIterable>(prefix, &object_model::getClassFactory(*prefix), std::move(query),
                                                std::move(sorted), std::move(factory), ObserverList(), FilterList(),
                                                nullptr, nullptr, slice, AccessFlags(), predicate_only);
    }

    // The query comes first here, so a copy holding both a factory and its begun query is
    // identified by that query, and nothing is built for it.
    const FT_IteratorBase &ObjectIterable::getBaseIterator(std::unique_ptr<FT_IteratorBase> &slot) const
    {
        if (m_query) {
            return *m_query;
        }
        if (m_sorted) {
            return *m_sorted;
        }
        // Predicates alone make isNull false yet give no base, so getSignature and compareTo end
        // in this exception for such an iterable.
        if (!m_factory) {
            THROWF(InputException) << "Invalid object iterable";
        }
        // The caller's slot owns the new iterator, so the returned reference is good only as long
        // as the slot is.
        slot = m_factory->createBaseIterator();
        return *slot;
    }

    std::vector<std::uint8_t> ObjectIterable::getSignature() const
    {
        std::vector<std::uint8_t> signature;
        if (!isNull()) {
            std::unique_ptr<FT_IteratorBase> slot;
            getBaseIterator(slot).getSignature(signature);
        }
        return signature;
    }

    double ObjectIterable::compareTo(const ObjectIterable &other) const
    {
        if (isNull() || other.isNull()) {
            return isNull() == other.isNull() ? 0.0 : 1.0;
        }
        // Each side needs its own slot: both may have to build an iterator, and both must live
        // through the comparison.
        std::unique_ptr<FT_IteratorBase> slot;
        std::unique_ptr<FT_IteratorBase> other_slot;
        return getBaseIterator(slot).compareTo(other.getBaseIterator(other_slot));
    }

    std::shared_ptr<ObjectIterator> ObjectIterable::iter() const
    {
        return std::make_shared<ObjectIterator>(*this, FilterList());
    }

    ObjectIterable::QueryPtr ObjectIterable::beginFTQuery(int direction) const
    {
        // Tested before the fixture, so a null iterable gives null even after its prefix has
        // closed.
        if (isNull()) {
            return nullptr;
        }
        // the tree reads the prefix's data
        getFixture();
        QueryPtr base;
        // A copy made from a factory also holds a begun query; the factory wins, and the
        // predicates are then applied below as for any other base.
        if (m_factory) {
            base = m_factory->createFTIterator();
        } else if (m_sorted) {
            base = m_sorted->beginFTQuery();
        } else if (m_query) {
            base = m_query->beginTyped(direction);
        }
        if (m_predicates.empty()) {
            return base;
        }
        FT_ANDIteratorFactory<UniqueAddress, true> factory;
        // With predicates alone there is no base, and the result is the AND of the predicates.
        if (base) {
            factory.add(std::move(base));
        }
        for (const auto &predicate : m_predicates) {
            // A null predicate restricts nothing and is passed over, unlike one that exists but
            // matches nothing, which empties the whole result below.
            if (predicate->isNull()) {
                continue;
            }
            // The predicate's own observers land in a list that is dropped each turn: a predicate
            // narrows the keys but adds no observer to the result.
            ObserverList scratch;
            QueryPtr restriction = predicate->beginFTQuery(scratch, direction);
            if (!restriction || restriction->isEnd()) {
                // an empty predicate empties the query
                return nullptr;
            }
            factory.add(std::move(restriction));
        }
        return factory.release(direction, false);
    }

    ObjectIterable::QueryPtr ObjectIterable::beginFTQuery(ObserverList &observers, int direction) const
    {
        QueryPtr result = beginFTQuery(direction);
        if (result) {
            // Rebasing waits for the finished tree, so the observers refer to the root the caller
            // steps and not to a branch under the AND. On a null result the caller's list is left
            // untouched.
            for (const auto &observer : m_observers) {
                observers.push_back(observer->rebase(*result));
            }
        }
        return result;
    }

    ObjectIterable::SortedPtr ObjectIterable::beginSorted() const
    {
        if (isNull()) {
            return nullptr;
        }
        if (!m_sorted) {
            THROWF(InputException) << "Invalid object iterator";
        }
        // This only checks that the prefix is still open; the lock is dropped at once, so keeping
        // the prefix alive while the iterator is read is up to the caller.
        getFixture();
        // Predicates play no part here; beginCopy is where they restrict a sort.
        return m_sorted->beginSorted(nullptr);
    }

    // Copies and passes made earlier have their own list, so the added predicates reach only what
    // is begun from this iterable afterwards.
    void ObjectIterable::addDataFilterPredicates(PredicateList &&predicates)
    {
        m_predicates.insert(m_predicates.end(), std::make_move_iterator(predicates.begin()),
                            std::make_move_iterator(predicates.end()));
    }

    std::uint64_t ObjectIterable::getSize() const
    {
        if (isNull()) {
            return 0;
        }
        // holds the prefix while its data is read
        const swine_ptr<Fixture> fixture = getFixture();
        std::uint64_t count = 0;
        if (m_filters.empty()) {
            if (m_sorted) {
                // a sort hands out only what its index holds of its query: its own stream counts
                return iter()->skip(std::numeric_limits<std::uint64_t>::max());
            }
            const QueryPtr query = beginFTQuery(-1);
            if (query && m_slice.isDefault()) {
                // every key counts: no positions to keep
                for (; !query->isEnd(); ++count) {
                    query->next(nullptr);
                }
                return count;
            }
            // A null query comes here too, whatever the slice, so Slice must accept a null pointer
            // and report its end at once; empty relies on the same.
            for (Slice walk(query.get(), m_slice); !walk.isEnd(); ++count) {
                walk.next(nullptr);
            }
            return count;
        }
        // next returns only objects that the filters accepted, so the calls that yield an object
        // are the count.
        const auto pass = iter();
        while (pass->next()) {
            ++count;
        }
        return count;
    }

    bool ObjectIterable::empty() const
    {
        if (isNull()) {
            return true;
        }
        const swine_ptr<Fixture> fixture = getFixture();
        if (m_filters.empty()) {
            if (m_sorted) {
                // One step settles it: skip gives 1 when there is a result and 0 when there is
                // none.
                return iter()->skip(1) == 0;
            }
            // The query needs a named owner because Slice gets only a raw pointer to it.
            const QueryPtr query = beginFTQuery(-1);
            return Slice(query.get(), m_slice).isEnd();
        }
        // Stops at the first accepted object, though many rejected ones may be loaded before it.
        return !iter()->next();
    }

    swine_ptr<Fixture> ObjectIterable::getFixture() const
    {
        // The returned strong pointer is what keeps the fixture alive, so callers that read data
        // hold it in a local until they finish.
        swine_ptr<Fixture> fixture = m_fixture.lock();
        if (!fixture) {
            THROWF(InputException) << "ObjectIterator is no longer accessible (prefix or snapshot closed)";
        }
        return fixture;
    }

    AccessFlags ObjectIterable::getAccessMode(const std::shared_ptr<Class> &type)
    {
        return type && type->isNoCache() ? AccessFlags(AccessOptions::no_cache) : AccessFlags();
    }

    void ObjectIterable::attachContext(PyObject *context)
    {
        m_context = python::shared_py_object::fromBorrowed(context);
    }

    // Null when only a factory or predicates are held: nothing is built here, unlike in
    // getBaseIterator.
    FT_IteratorBase *ObjectIterable::getIteratorPtr() const
    {
        if (m_sorted) {
            return m_sorted.get();
        }
        return m_query.get();
    }

    void getItemsByIndices(const ObjectIterable &iterable, const std::vector<std::uint64_t> &indices,
                           const std::function<void(std::uint32_t, python::shared_py_object)> &callback)
    {
        // Pairing each index with its place in the request lets one forward pass serve them all.
        // Indices {5, 2, 5} sort to (2,1), (5,0), (5,2), and equal indices keep their request
        // order because the place breaks the tie.
        std::vector<std::pair<std::uint64_t, std::uint32_t>> wanted;
        wanted.reserve(indices.size());
        for (std::uint32_t position = 0; position < indices.size(); ++position) {
            wanted.emplace_back(indices[position], position);
        }
        std::sort(wanted.begin(), wanted.end());
        const auto pass = iterable.iter();
        // with filters positions count accepted objects, so the pass steps with next
        const bool filtered = !pass->getFilters().empty();
        // The number of results taken from the pass so far, which is also the index of the one
        // that next would return.
        std::uint64_t consumed = 0;
        python::shared_py_object last;
        for (const auto &[index, position] : wanted) {
            // In sorted order an index below consumed can only be the one just read. For {5, 2,
            // 5}, reading 2 sets consumed to 3 and reading 5 sets it to 6, so the second 5 gets
            // the held object without touching the pass.
            if (index < consumed) {
                callback(position, last);
                continue;
            }
            bool reached = true;
            if (filtered) {
                // Going from consumed 3 to index 5 takes two accepted objects, 3 and 4, which are
                // dropped. A failed step clears reached and ends the loop.
                for (; reached && consumed < index; ++consumed) {
                    reached = static_cast<bool>(pass->next());
                }
            } else {
                // A shorter skip than asked means the results ran out. For neighbouring indices
                // the distance is 0 and the pass stays where it is.
                reached = pass->skip(index - consumed) == index - consumed;
            }
            python::shared_py_object object = reached ? pass->next() : python::shared_py_object();
            if (!object) {
                // Smaller indices have already been called back by now, so a caller may have
                // received part of its results before this exception.
                THROWF(IndexException) << "Index " << index << " out of range";
            }
            // A reference is kept before the object is moved into the callback, so that a repeat
            // of this index can be answered.
            last = object;
            consumed = index + 1;
            callback(position, std::move(object));
        }
    }

}
