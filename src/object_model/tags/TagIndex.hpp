// object_model::TagIndex: which objects carry which tags, one per prefix (a fixture resource
// catalogued as "hvk::object_model::TagIndex") and one nested per component of a composite
// tag. It keeps a short-tag inverted index (TagAddress keys: strings by pool handle, objects by
// address, enum values, field definitions, classes, tag objects), a long-tag inverted index
// (two-part keys: field/value pairs, objects and tags of other prefixes) and the composite map
// from a component's key to the nested index of the rest of the composite. The posting lists
// hold UniqueAddress values.
// Changes are queued in three batches (short tags, long tags, type tags) where an addition and
// a removal of the same pair cancel, and applied by flush, which also keeps the counts: one tag
// reference on an object per non-passive list it is in, one pool reference on a string per
// list keyed by it and per composite map entry keyed by it. The objects concerned are held
// (strongly, with an external reference) until their changes are applied; an object still
// being initialised is queued against its slot in m_active_values, filled in once it has its
// address.
// Not thread-safe but for the batches (their own recursive mutexes); callers hold the API lock
// and, for updates, the fixture's mutation lock. Calls that touch Python objects take the
// global lock themselves when they hold any.
// Invariants: every object with queued changes and an address is in m_pending_objects; every
// string created for queued changes holds one creation reference, listed in m_new_tags until
// its first list or map entry takes it or it is given back (a flush whose changes left it no
// list, rollback); a nested index in the map is never empty after its parent's flush.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <bindings/python/TypeId.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/collections/full_text/FT_BaseIndex.hpp>
#include <core/collections/full_text/FT_Iterator.hpp>
#include <core/collections/full_text/FT_IteratorFactory.hpp>
#include <core/collections/full_text/TagProduct.hpp>
#include <core/collections/full_text/TagAddress.hpp>
#include <core/collections/full_text/num_pack.hpp>
#include <core/collections/pools/RC_LimitedStringPool.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/memory/swine_ptr.hpp>
#include <core/vspace/VObjectCache.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/tags/QueryObserver.hpp>
#include <object_model/tags/TagMakerSequence.hpp>
#include <object_model/tags/VInstanceMap.hpp>
#include <object_model/tags/o_tag_index.hpp>
#include <workspace/MutationLog.hpp>

namespace hvk
{
    class Fixture;
}

namespace hvk::object_model
{

    class Class;
    class ClassFactory;
    class CompositeTagDef;
    class EnumFactory;
    class EnumValue;
    class ObjectIterable;
    class TagDef;

    class TagIndex : public v_object<o_tag_index>
    {
    public:
        using TypeId = bindings::TypeId;
        using LongTag = num_pack<std::uint64_t, 2>;
        using ShortIndex = FT_BaseIndex<TagAddress, UniqueAddress>;
        using LongIndex = FT_BaseIndex<LongTag, UniqueAddress>;
        using ShortBatch = ShortIndex::BatchOperationBuilder;
        using LongBatch = LongIndex::BatchOperationBuilder;
        // (unique address, null), or (0, the slot an object's address will fill).
        using ObjectKey = std::pair<UniqueAddress, const UniqueAddress *>;
        using IndexMap = VInstanceMap<TagIndex>;
        using QueryPtr = std::unique_ptr<FT_Iterator<UniqueAddress>>;
        using QueryFactory = FT_IteratorFactory<UniqueAddress>;
        // Negated iterators of a find; slot 0 is kept for the positive part.
        using Negatives = std::vector<QueryPtr>;
        using ObserverList = std::vector<std::unique_ptr<QueryObserver>>;
        using IterableList = std::vector<std::shared_ptr<ObjectIterable>>;

        // A new index in the memspace: root, both inverted indexes and an empty composite map.
        // Requires: a writable memspace; the enum factory's fixture is the index's.
        TagIndex(Memspace &memspace, ClassFactory &, EnumFactory &, pools::RC_LimitedStringPool &, VObjectCache &,
                 std::shared_ptr<MutationLog> mutation_log);
        // The index whose root is at the address (verified against its allocation; the map
        // opened only when the root names one).
        TagIndex(const mptr &ptr, ClassFactory &, EnumFactory &, pools::RC_LimitedStringPool &, VObjectCache &,
                 std::shared_ptr<MutationLog> mutation_log);
        TagIndex(const TagIndex &) = delete;
        TagIndex &operator=(const TagIndex &) = delete;
        // Lets go of the Python references it still holds (under the global lock while the
        // interpreter is usable, abandoned otherwise).
        virtual ~TagIndex();

        // Short tags by the kind of the object (see the kinds table of the .cpp); nothing is
        // created. A string not in the pool is 0. With lang_value, an enum value of another
        // prefix and an enum value repr give the Python value of this prefix (a new reference,
        // null with key 0 when there is none). InputException "Unable to interpret object of
        // type: " + type name + " as a tag" for other kinds.
        TagAddress getShortTag(TypeId type_id, PyObject *object, PyObject **lang_value = nullptr) const;
        TagAddress getShortTag(PyObject *object, PyObject **lang_value = nullptr) const;
        // The key when tagging (found false for an object or tag of another prefix, and a string
        // a read-only prefix lacks): a string is added to the pool of a writable prefix (added
        // set when new). InputException as getShortTag, also for an enum value repr.
        std::pair<TagAddress, bool> tryAddShortTag(TypeId type_id, PyObject *object, bool &added) const;
        std::pair<TagAddress, bool> tryAddShortTag(PyObject *object, bool &added) const;

        // Strings, enum values, enum value reprs, memo objects and field definitions.
        static bool isShortTag(PyObject *object);
        // A field definition.
        static bool isScopeIdentifier(PyObject *object);

        // A field/value pair: a non-string sequence of two items, a field definition and a short
        // tag.
        static bool isLongTag(PyObject *object);
        // A tag object of another prefix.
        bool isLongTag(TypeId type_id, PyObject *object) const;
        // The items are exactly two, a field definition and a short tag (consumes them).
        static bool isLongTag(ForwardIterator begin, ForwardIterator end);
        // The long key: {UUID, address} of a memo object or a tag object; the first two items of
        // another iterable as short tags. InputException "Invalid argument (iterable expected)"
        // for a string or a non-iterable.
        LongTag getLongTag(TypeId type_id, PyObject *object) const;
        LongTag getLongTag(PyObject *object) const;
        static LongTag makeLongTagFromSequence(const TagMakerSequence &sequence);

        // The key of one component of a composite tag; found false for an object of another
        // prefix and for other kinds. A string is added to a writable prefix's pool (into
        // m_new_tags when new). getCompositeKey: InputException "Unable to resolve foreign
        // composite tag key" when not found; addCompositeKey: "Unable to add foreign composite
        // tag".
        std::pair<TagAddress, bool> tryGetCompositeKey(PyObject *object);
        TagAddress getCompositeKey(PyObject *object);
        TagAddress addCompositeKey(PyObject *object);

        // The key as stored (with the passive marker its list was made with), if filed.
        std::pair<TagAddress, bool> tryGetStoredShortTag(TagAddress tag) const;
        std::pair<LongTag, bool> tryGetStoredLongTag(const LongTag &tag) const;

        // Queue additions (the passive flag marks them passive) and removals of Python tag
        // arguments for the object; arguments before a failing one stay queued. addTags:
        // InputException "Enum value tags cannot be passive" (before anything is queued),
        // "Unable to add foreign tag" for an item of an iterable that has no key here.
        void addTags(PyObject *object, PyObject *const *tags, std::size_t count, bool passive = false);
        void removeTags(PyObject *object, PyObject *const *tags, std::size_t count);

        // One short-tag addition: a type tag (the class record's address) with type_tag, else a
        // plain short tag; and one long-tag addition.
        void addTag(PyObject *object, TagAddress tag, bool type_tag = false);
        void addTag(PyObject *object, Address address, bool type_tag = false) { addTag(object, TagAddress(address), type_tag); }
        void addTag(PyObject *object, const LongTag &tag);
        // The removal of the type tag of the class at class_address from the object, cancelling
        // a queued addition. The object is not held.
        void removeTypeTag(UniqueAddress object, Address class_address);

        // The nested index of the component key, made when missing (with the map; a string key
        // then takes a pool reference, given back when the emptied index is erased), and the
        // one that exists, or null.
        std::shared_ptr<TagIndex> addComposite(PyObject *object, TagAddress key);
        std::shared_ptr<TagIndex> tryUpdateComposite(PyObject *object, TagAddress key);

        // Applies every queued change (see the .cpp); true when the index still holds anything.
        // Ends a savepoint.
        bool flush();
        // A savepoint of the queued changes, for one call that must change all or nothing:
        // from beginSave on, undoSave takes back every change queued since (a cancelled change
        // queued again), with the strings made for them and the objects held for them, here and
        // in the nested indexes reached since; releaseSave keeps them. flush, rollback and close
        // end it (undoSave then does nothing).
        void beginSave();
        void releaseSave();
        void undoSave();
        // flush, then the handles' commits; without flushing, the handles' detach.
        void commit();
        void detach() const;
        // Drops every queued change; rollback also releases the pool references of the strings
        // made for them and detaches the fixture's iterators; close releases nothing; clear
        // (rollback, then) empties both inverted indexes, leaving the composite map.
        void rollback();
        void close();
        void clear();

        // No queued change in any batch here and in any live nested index.
        bool empty() const;
        // Whether a removal (an addition) is queued here or in a live nested index.
        bool hasPending(bool removals) const;
        // The batches here are empty, and then cleared; false (nothing changed) otherwise.
        bool assureEmpty();
        // Frees every stored part: both inverted indexes, the map and the root. The index must
        // hold nothing (a nested index erased once empty).
        void destroy();

        bool isPendingUpdate(UniqueAddress address) const { return m_pending_objects.count(address.m_value) > 0; }

        // The composite map, made when there is none (offset 18 of the root written); the const
        // form: InternalException "Short tag index map not initialized" when none.
        IndexMap &getShortTagIndexMap();
        const IndexMap &getShortTagIndexMap() const;
        IndexMap *tryGetShortTagIndexMap() const { return m_short_tag_index_map.get(); }
        const ShortIndex &getBaseIndexShort() const { return m_base_index_short; }
        const LongIndex &getBaseIndexLong() const { return m_base_index_long; }

        // The query leaf of a tag path in the direction: the components but the last lead
        // through the nested indexes, the last is looked up in the short index reached; null
        // when any step has nothing.
        std::unique_ptr<FT_Iterator<UniqueAddress>> makeIterator(std::vector<TagAddress> &&path, int direction) const;

        // Queries. Every iterator runs in direction -1 over UniqueAddress keys; null matches
        // nothing. A string a query names is added to a writable pool (outside read-only
        // sections; inside one a missing string matches nothing), so that a stored query keeps
        // its key.

        // The query of the arguments (see the .cpp), ANDed with the class's type tag and the
        // further queries; null when nothing can match (no_result set: nothing is converted).
        // Flushes first. Observers of nested queries are appended to observers. InputException
        // for arguments that are no predicate, only passive predicates or only negated ones.
        QueryPtr find(PyObject *const *args, std::size_t count, const Class *type, ObserverList &observers,
                      bool no_result, const IterableList &further = {});
        // Adds the argument's iterator to the factory; false when it can match nothing. The flags
        // (either may be null) note a passive and a non-passive predicate seen.
        bool addIterator(PyObject *arg, QueryFactory &factory, Negatives &negatives, ObserverList &observers,
                         bool *passive_seen, bool *non_passive_seen);
        bool addIterator(const ObjectIterable &query, QueryFactory &factory, ObserverList &observers,
                         bool *non_passive_seen) const;
        bool addCompositeIterator(const CompositeTagDef &composite, QueryFactory &factory, bool *passive_seen,
                                  bool *non_passive_seen);
        // The stand-in leaf of tags without a list yet; null for no keys.
        QueryPtr makeMissingIterator(std::vector<TagAddress> &&keys, int direction) const;
        // Whether the object is among the query's results, changes queued so far included.
        bool contains(UniqueAddress object, const ObjectIterable &query);
        // The query ANDed with the union of one leaf per tag of the iterable, and the observer
        // that tells each result's tag; exclusive: each object once. Flushes first.
        // InputException "Invalid argument type: " + type name + " (iterable expected)" for a
        // string or a non-iterable, "Unable to convert to tag: " + type name for an item that is
        // neither a short tag nor a field/value pair.
        std::pair<QueryPtr, std::unique_ptr<QueryObserver>> splitBy(PyObject *tags, QueryPtr &&query, bool exclusive);
        // The join product of the dimension queries over the objects of the tag source as tags.
        // Flushes once first; the product asks for each tag's list without flushing again
        // (InternalException "Fixture closed while iteration" once the prefix is closed).
        std::unique_ptr<TagProduct<UniqueAddress>> makeTagProduct(const IterableList &dimensions,
                                                                  const ObjectIterable &tag_source);

        // One pool reference more for a string tag's new list, but for the first list of a
        // string made for the current batch, which takes its creation reference; one less.
        // Nothing for other tags.
        void tryTagIncRef(TagAddress tag);
        void tryTagDecRef(TagAddress tag) const;

    private:
        using ExtRef = python::basic_shared_py_object<PyObject *, true>;

        bool isString(TagAddress tag) const;
        bool hasPythonState() const;
        void clearPythonState() noexcept;
        // Lets go of the Python references, under the global lock while the interpreter is
        // usable, abandoning them otherwise.
        void dropPythonState() noexcept;

        // The key of an object for the batches (see Algorithms of the .cpp).
        ObjectKey resolveKey(PyObject *object);
        ShortBatch &shortBatch(bool type_tag);
        LongBatch &longBatch();

        TagAddress getShortTagFromString(PyObject *object) const;
        std::pair<TagAddress, bool> addShortTagFromString(PyObject *object, bool &added) const;
        std::pair<TagAddress, bool> tryAddShortTagFromMemo(PyObject *object) const;
        std::pair<TagAddress, bool> tryAddShortTagFromTag(PyObject *object) const;
        TagAddress getShortTagFromEnumValue(const EnumValue &value, PyObject **lang_value) const;
        TagAddress getShortTagFromEnumValueRepr(PyObject *object, PyObject **lang_value) const;
        static TagAddress getShortTagFromFieldDef(PyObject *object);
        static TagAddress getShortTagFromClass(const Class &type);
        std::pair<TagAddress, bool> tryGetCompositeKey(TypeId type_id, PyObject *object);
        [[noreturn]] static void unresolvedKey();
        // tryAddShortTag, a new string noted in m_new_tags.
        std::pair<TagAddress, bool> tryAddNoted(PyObject *object);
        void noteNewTag(TagAddress tag);
        // The nested index, in the savepoint when one is open.
        std::shared_ptr<TagIndex> saved(std::shared_ptr<TagIndex> nested);
        void checkPassive(PyObject *const *tags, std::size_t count) const;

        // Query conversions.
        // The key a query uses for the object: as tryGetCompositeKey, but inside a read-only
        // section a string is only looked up.
        std::pair<TagAddress, bool> tryGetQueryKey(PyObject *object);
        bool addShortTagIterator(PyObject *arg, TypeId type_id, QueryFactory &factory, bool *passive_seen,
                                 bool *non_passive_seen);
        bool addLongTagIterator(const LongTag &tag, QueryFactory &factory, bool *passive_seen,
                                bool *non_passive_seen) const;
        bool addTagSetIterator(PyObject *arg, QueryFactory &factory, Negatives &negatives, ObserverList &observers,
                               bool *passive_seen, bool *non_passive_seen);
        bool addSequenceIterator(PyObject *arg, bool any_of, QueryFactory &factory, ObserverList &observers,
                                 bool *passive_seen, bool *non_passive_seen);
        bool addCompositeLeafIterator(PyObject *leaf, QueryFactory &factory, std::vector<TagAddress> &&path,
                                      bool *passive_seen, bool *non_passive_seen);

        // Steps of flush.
        bool flushNested(Fixture *fixture);
        void buildActiveValues();
        void revertAbandonedTypeTags();
        bool isAbandoned(PyObject *object, UniqueAddress address) const;
        void onObjectAdded(UniqueAddress address);
        void onObjectRemoved(UniqueAddress address);
        void forgetApplied();
        // Gives back the creation references no list took.
        void releaseNewTags();
        std::shared_ptr<TagIndex> openNested(Address address) const;

        pools::RC_LimitedStringPool &m_string_pool;
        ClassFactory &m_class_factory;
        EnumFactory &m_enum_factory;
        VObjectCache &m_cache;
        ShortIndex m_base_index_short;
        LongIndex m_base_index_long;
        std::unique_ptr<IndexMap> m_short_tag_index_map;
        ShortBatch m_batch_short;
        LongBatch m_batch_long;
        ShortBatch m_batch_types;
        std::unordered_set<std::uint64_t> m_new_tags;
        std::unordered_map<std::uint64_t, ExtRef> m_pending_objects;
        // The object resolveKey gave last its address, while m_pending_objects holds it.
        PyObject *m_last_object = nullptr;
        UniqueAddress m_last_address;
        std::unordered_map<PyObject *, UniqueAddress> m_active_values;
        std::unordered_map<PyObject *, ExtRef> m_active_refs;
        weak_swine_ptr<Fixture> m_fixture;
        std::uint64_t m_fixture_uuid;
        std::shared_ptr<MutationLog> m_mutation_log;
        // the savepoint: what was queued since it began, beyond the batches' own records
        bool m_saving = false;
        std::vector<std::uint64_t> m_save_new_tags;
        std::vector<std::uint64_t> m_save_objects;
        std::vector<PyObject *> m_save_active;
        std::vector<std::shared_ptr<TagIndex>> m_save_nested;
    };

    // Whether the object has queued tag changes in the fixture's tag index (false for a
    // read-only fixture or one without a tag index).
    bool isObjectPendingUpdate(Fixture &fixture, UniqueAddress address);

}
