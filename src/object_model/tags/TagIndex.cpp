/*
 * Queues tag additions and removals in three batches, applies them to the stored tag lists on
 * flush, and builds query iterator trees over those lists. Python arguments are first turned into
 * numeric keys; adding or removing puts object and key in a batch and holds the Python object
 * until the changes are applied or dropped. find, contains, splitBy and makeTagProduct flush
 * first, so that they see queued changes. Nested indexes, one per composite key, repeat the scheme
 * and are driven by their parent for flush, savepoints and rollback. The fixture is held weakly
 * and locked where it is needed.
 */
#include <object_model/tags/TagIndex.hpp>

#include <optional>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <core/collections/full_text/FT_ANDIteratorFactory.hpp>
#include <core/collections/full_text/FT_ANDNOTIterator.hpp>
#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <core/collections/full_text/FT_MissingIndexIterator.hpp>
#include <core/collections/full_text/FT_ORXIteratorFactory.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/class/FieldDef.hpp>
#include <object_model/enum/EnumFactory.hpp>
#include <object_model/enum/EnumValue.hpp>
#include <object_model/tags/CompositeTagDef.hpp>
#include <object_model/tags/NegFactory.hpp>
#include <object_model/tags/OR_QueryObserverBuilder.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <object_model/tags/TagDef.hpp>
#include <object_model/tags/TagSet.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/ReadOnlyContext.hpp>

// Kinds of tags, by the TypeId of the Python argument:
//   string                 its handle in the prefix's string pool
//   memo object            its UniqueAddress >> 14 (another prefix's: long {UUID, address})
//   enum value             its packed UID (bit 63 set); another prefix's migrated here first
//   field definition       (class UID << 32) | the member's long index
//   class                  the class record's address (the type tag)
//   enum value repr        the packed UID of its value here, 0 when none
//   tag object             its address (another prefix's: long {UUID, address})
//   (field definition, short tag)   long {field, value}
// A find ANDs one iterator per argument (after the class's type tag):
//   memo object            a fixed key over itself
//   string, enum value, class, tag   its list; a tag without one a missing-index leaf, which
//                          stores like a list and so finds the tag once it has objects
//   query                  its begun tree
//   list / tuple           the ORX / AND of its items, or a field/value pair's long list
//   tag set                all of its items; negated, none of them (an AND-NOT at the top)
//   composite tag          the leaf reached through the nested indexes, or a missing-index
//                          leaf over the whole path
// Conversion stops at the first argument that can match nothing (not within a list or tuple).
// Flush applies the short, the long and then the type batch; an object's last non-passive
// tag removed, with nothing else referencing it, queues the removal of its type tags within
// the same flush.

namespace hvk::object_model
{

    namespace
    {
        using TypeId = bindings::TypeId;

        // The exact string check comes first, so plain strings need no call to the type manager; a
        // subclass of str is not exact and goes to the manager like other types. The first member
        // tells whether a type was found, and callers ignore the id when it is false.
        std::pair<bool, TypeId> typeIdOf(PyObject *object)
        {
            if (PyUnicode_CheckExact(object)) {
                return {true, TypeId::STRING};
            }
            return python::PyToolkit::getTypeManager().tryGetTypeId(object);
        }

        [[noreturn]] void uninterpretable(PyObject *object)
        {
            THROWF_COLD(InputException, "Unable to interpret object of type: ", Py_TYPE(object)->tp_name, " as a tag");
        }

        bool isIterable(PyObject *object)
        {
            // The sequence check also admits objects that offer indexing but have no tp_iter slot.
            return Py_TYPE(object)->tp_iter != nullptr || PySequence_Check(object);
        }

        bool isStringOrNotIterable(PyObject *object) { return PyUnicode_Check(object) || !isIterable(object); }

        bool isMemo(TypeId id) { return id == TypeId::MEMO_OBJECT || id == TypeId::MEMO_IMMUTABLE_OBJECT; }

        bool isFieldDef(PyObject *object)
        {
            const auto [found, id] = typeIdOf(object);
            return found && id == TypeId::HVK_FIELD_DEF;
        }

        // The items of a non-string iterable, read once. InputException "Iteration failed: " +
        // the error the iteration raised.
        python::shared_py_object itemsOf(PyObject *object)
        {
            // A list or tuple comes back as itself with a new reference; other iterables are
            // copied into a new list, which uses up a generator. Item pointers taken from the
            // result are valid as long as the result is held and not resized.
            python::shared_py_object items(PySequence_Fast(object, ""));
            if (!items) {
                python::PyToolkit::throwErrorWithPyErrorCheck("Iteration failed: ", "unknown error");
            }
            return items;
        }

        // Marks the mutation log when it goes, also when the call fails after queuing.
        class DirtyOnExit
        {
        public:
            explicit DirtyOnExit(MutationLog &log) : m_log(log) {}
            ~DirtyOnExit() { m_log.onDirty(); }
            DirtyOnExit(const DirtyOnExit &) = delete;
            DirtyOnExit &operator=(const DirtyOnExit &) = delete;

        private:
            MutationLog &m_log;
        };

        // Long tags store plain integers while the passive mark is set through TagAddress, so the
        // value goes there and back.
        std::uint64_t markedValue(std::uint64_t value) { return TagAddress(value).markedPassive().m_value; }
    }

    // Builds a new index: the two base indexes and the composite map are created first, then their
    // addresses are written to the root record, from which the second constructor opens them
    // again.
    TagIndex::TagIndex(Memspace &memspace, ClassFactory &class_factory, EnumFactory &enum_factory,
                       pools::RC_LimitedStringPool &string_pool, VObjectCache &cache,
                       std::shared_ptr<MutationLog> mutation_log)
        : v_object(memspace), m_string_pool(string_pool), m_class_factory(class_factory),
          m_enum_factory(enum_factory), m_cache(cache), m_base_index_short(memspace, cache),
          m_base_index_long(memspace, cache), m_short_tag_index_map(std::make_unique<IndexMap>(memspace, cache)),
          m_fixture(enum_factory.getFixture()), m_fixture_uuid(enum_factory.getFixture()->getUUID()),
          m_mutation_log(std::move(mutation_log))
    {
        o_tag_index &root = *modify();
        root.setShortIndex(m_base_index_short.getAddress());
        root.setLongIndex(m_base_index_long.getAddress());
        root.setIndexMap(m_short_tag_index_map->getAddress());
    }

    // Opens an existing index from the addresses in its root record. The v_object base is
    // constructed before the members, so the initialisers below may already read the record
    // through this object.
    TagIndex::TagIndex(const mptr &ptr, ClassFactory &class_factory, EnumFactory &enum_factory,
                       pools::RC_LimitedStringPool &string_pool, VObjectCache &cache,
                       std::shared_ptr<MutationLog> mutation_log)
        : v_object(tag_verified(), ptr), m_string_pool(string_pool), m_class_factory(class_factory),
          m_enum_factory(enum_factory), m_cache(cache),
          m_base_index_short(mptr(ptr.getMemspace(), (*this)->getShortIndex()), cache),
          m_base_index_long(mptr(ptr.getMemspace(), (*this)->getLongIndex()), cache),
          m_fixture(enum_factory.getFixture()), m_fixture_uuid(enum_factory.getFixture()->getUUID()),
          m_mutation_log(std::move(mutation_log))
    {
        // A record without a valid map address leaves the map null. Code that reads the map has to
        // test for that; the non-const getShortTagIndexMap creates it when a composite is first
        // added.
        if (const Address map = (*this)->getIndexMap(); map.isValid()) {
            m_short_tag_index_map = std::make_unique<IndexMap>(mptr(ptr.getMemspace(), map), cache);
        }
    }

    TagIndex::~TagIndex() { dropPythonState(); }

    // Gives up the Python references held for queued changes. The early return avoids taking the
    // interpreter lock for nothing. With a valid interpreter the lock is taken here, so the caller
    // need not hold it; without one the pointers are let go first, so that clearing the maps
    // changes no reference count. m_active_values needs no such step, as m_active_refs owns the
    // objects it is keyed by.
    void TagIndex::dropPythonState() noexcept
    {
        if (!hasPythonState()) {
            return;
        }
        if (!python::PyToolkit::isValid()) {
            // the interpreter is gone or going: the references are abandoned
            for (auto &entry : m_pending_objects) {
                entry.second.release();
            }
            for (auto &entry : m_active_refs) {
                entry.second.release();
            }
        } else {
            const python::GIL_Lock gil;
            clearPythonState();
            return;
        }
        clearPythonState();
    }

    // Short tags.

    TagAddress TagIndex::getShortTag(TypeId type_id, PyObject *object, PyObject **lang_value) const
    {
        // Translates without adding strings to the pool, unlike tryAddShortTag. A memo object or
        // tag object of another prefix yields its bare address, with no test of the prefix; where
        // that matters, callers ask isLongTag first or use the second result of tryAddShortTag. A
        // result of 0 stands for an enum value that has no counterpart here.
        switch (type_id) {
        case TypeId::STRING:
            return getShortTagFromString(object);
        case TypeId::MEMO_OBJECT:
        case TypeId::MEMO_IMMUTABLE_OBJECT:
            return python::PyToolkit::getMemoUniqueAddress(object).getAddress().m_value;
        case TypeId::HVK_ENUM_VALUE:
            return getShortTagFromEnumValue(python::PyToolkit::extractEnumValue(object), lang_value);
        case TypeId::HVK_FIELD_DEF:
            return getShortTagFromFieldDef(object);
        case TypeId::HVK_CLASS:
            return getShortTagFromClass(python::PyToolkit::extractConstClass(object));
        case TypeId::HVK_ENUM_VALUE_REPR:
            return getShortTagFromEnumValueRepr(object, lang_value);
        case TypeId::HVK_TAG:
            return python::PyToolkit::extractTag(object).getAddress(m_class_factory);
        default:
            uninterpretable(object);
        }
    }

    TagAddress TagIndex::getShortTag(PyObject *object, PyObject **lang_value) const
    {
        const auto [found, id] = typeIdOf(object);
        if (!found) {
            uninterpretable(object);
        }
        return getShortTag(id, object, lang_value);
    }

    // The second result is false when the argument has no key in this prefix: a memo object or tag
    // of another prefix, or a string that the pool lacks while the fixture is not open for
    // writing. Just the string case passes added on, so callers set it to false beforehand. Enum
    // value reprs are not accepted for adding and end in the default branch.
    std::pair<TagAddress, bool> TagIndex::tryAddShortTag(TypeId type_id, PyObject *object, bool &added) const
    {
        switch (type_id) {
        case TypeId::STRING:
            return addShortTagFromString(object, added);
        case TypeId::MEMO_OBJECT:
        case TypeId::MEMO_IMMUTABLE_OBJECT:
            return tryAddShortTagFromMemo(object);
        case TypeId::HVK_TAG:
            return tryAddShortTagFromTag(object);
        case TypeId::HVK_ENUM_VALUE:
        case TypeId::HVK_FIELD_DEF:
        case TypeId::HVK_CLASS:
            return {getShortTag(type_id, object), true};
        default:
            uninterpretable(object);
        }
    }

    std::pair<TagAddress, bool> TagIndex::tryAddShortTag(PyObject *object, bool &added) const
    {
        const auto [found, id] = typeIdOf(object);
        if (!found) {
            uninterpretable(object);
        }
        return tryAddShortTag(id, object, added);
    }

    TagAddress TagIndex::getShortTagFromString(PyObject *object) const
    {
        if (!m_fixture.lock()) {
            THROWF(InternalException) << "Object instance inaccessible";
        }
        return python::PyToolkit::getTagFromString(object, m_string_pool);
    }

    std::pair<TagAddress, bool> TagIndex::addShortTagFromString(PyObject *object, bool &added) const
    {
        const swine_ptr<Fixture> fixture = m_fixture.lock();
        if (!fixture) {
            THROWF(InternalException) << "Object instance inaccessible";
        }
        // A string may be created only in a read-write fixture. In other fixtures it is looked up,
        // and a tag of 0 is reported as not found instead of being filed.
        if (fixture->getAccessType() == AccessType::READ_WRITE) {
            return {python::PyToolkit::addTagFromString(object, m_string_pool, added), true};
        }
        const TagAddress tag = python::PyToolkit::getTagFromString(object, m_string_pool);
        return {tag, tag.normalised() != 0};
    }

    std::pair<TagAddress, bool> TagIndex::tryAddShortTagFromMemo(PyObject *object) const
    {
        const Address address = python::PyToolkit::getMemoUniqueAddress(object).getAddress();
        // The address is returned even when the prefix differs. addTags then drops this result and
        // builds the long form, which carries the UUID as well.
        return {address.m_value, python::PyToolkit::getFixtureUUID(object) == m_fixture_uuid};
    }

    std::pair<TagAddress, bool> TagIndex::tryAddShortTagFromTag(PyObject *object) const
    {
        const auto [uuid, address] = python::PyToolkit::extractTag(object).getLongAddress(m_class_factory);
        return {address, uuid == m_fixture_uuid};
    }

    // A value of this prefix is used directly. One whose fixture is another prefix, or is already
    // gone, goes through the enum factory instead, and 0 comes back when no value can be found for
    // it here.
    TagAddress TagIndex::getShortTagFromEnumValue(const EnumValue &value, PyObject **lang_value) const
    {
        const swine_ptr<Fixture> own = value.getFixture().lock();
        if (own && own->getUUID() == m_fixture_uuid) {
            return value.getUID().asULong();
        }
        // Written just for a value that had to be migrated. For a value of this prefix the
        // caller's pointer stays as it was, and splitBy relies on that to tell its own item from a
        // new object.
        if (lang_value) {
            *lang_value = m_enum_factory.tryMigrateEnumLangValue(value);
        }
        const std::optional<EnumValue> migrated = m_enum_factory.tryMigrateEnumValue(value);
        return migrated ? migrated->getUID().asULong() : 0;
    }

    TagAddress TagIndex::getShortTagFromEnumValueRepr(PyObject *object, PyObject **lang_value) const
    {
        const EnumValueRepr &repr = python::PyToolkit::extractEnumValueRepr(object);
        if (lang_value) {
            *lang_value = m_enum_factory.tryGetEnumLangValue(repr);
        }
        const std::optional<EnumValue> value = m_enum_factory.tryGetEnumValue(repr);
        return value ? value->getUID().asULong() : 0;
    }

    TagAddress TagIndex::getShortTagFromFieldDef(PyObject *object)
    {
        return python::PyToolkit::extractFieldDef(object).asTag();
    }

    TagAddress TagIndex::getShortTagFromClass(const Class &type) { return type.getAddress().m_value; }

    // Classes and tag objects are left out although getShortTag can translate them. A field
    // definition paired with a class is therefore not taken for a long tag.
    bool TagIndex::isShortTag(PyObject *object)
    {
        const auto [found, id] = typeIdOf(object);
        if (!found) {
            return false;
        }
        switch (id) {
        case TypeId::STRING:
        case TypeId::MEMO_OBJECT:
        case TypeId::HVK_ENUM_VALUE:
        case TypeId::HVK_FIELD_DEF:
        case TypeId::HVK_ENUM_VALUE_REPR:
        case TypeId::MEMO_IMMUTABLE_OBJECT:
            return true;
        default:
            return false;
        }
    }

    bool TagIndex::isScopeIdentifier(PyObject *object) { return isFieldDef(object); }

    // Long tags.

    bool TagIndex::isLongTag(PyObject *object)
    {
        // Tells a (field definition, short tag) pair without leaving a Python error behind: a
        // failing size or item call sets one, which is cleared because the answer is simply no.
        // Strings are ruled out first, since a two-letter string is a sequence of size 2. A
        // generator is no sequence, so it is answered with false and stays unread.
        if (PyUnicode_Check(object) || !PySequence_Check(object)) {
            return false;
        }
        const Py_ssize_t size = PySequence_Size(object);
        if (size != 2) {
            PyErr_Clear();
            return false;
        }
        const python::shared_py_object first(PySequence_GetItem(object, 0));
        const python::shared_py_object second(PySequence_GetItem(object, 1));
        if (!first || !second) {
            PyErr_Clear();
            return false;
        }
        return isFieldDef(first.get()) && isShortTag(second.get());
    }

    // A tag object that resolves to another prefix has no short key here and is filed as {UUID,
    // address}. Other types are answered by their id alone, without a look at the object.
    bool TagIndex::isLongTag(TypeId type_id, PyObject *object) const
    {
        if (type_id != TypeId::HVK_TAG) {
            return false;
        }
        return python::PyToolkit::extractTag(object).getLongAddress(m_class_factory).first != m_fixture_uuid;
    }

    // Reads at most two items and then requires the end, so a longer range is refused without
    // being read through.
    bool TagIndex::isLongTag(ForwardIterator begin, ForwardIterator end)
    {
        if (begin == end || !isFieldDef(begin.get())) {
            return false;
        }
        ++begin;
        if (begin == end || !isShortTag(begin.get())) {
            return false;
        }
        ++begin;
        return begin == end;
    }

    // Memo objects and tag objects give {prefix UUID, address}; anything else has to be an
    // iterable whose first two items are translated as short tags. Strings are refused although
    // they can be iterated, as their letters are no tags. Items after the second are not looked
    // at.
    TagIndex::LongTag TagIndex::getLongTag(TypeId type_id, PyObject *object) const
    {
        if (isMemo(type_id)) {
            return LongTag{{python::PyToolkit::getFixtureUUID(object),
                            python::PyToolkit::getMemoUniqueAddress(object).getAddress().m_value}};
        }
        if (type_id == TypeId::HVK_TAG) {
            const auto [uuid, address] = python::PyToolkit::extractTag(object).getLongAddress(m_class_factory);
            return LongTag{{uuid, address}};
        }
        if (isStringOrNotIterable(object)) {
            THROWF(InputException) << "Invalid argument (iterable expected)";
        }
        const python::shared_py_object items = itemsOf(object);
        if (PySequence_Fast_GET_SIZE(items.get()) < 2) {
            THROWF(InputException) << "Invalid argument (iterable expected)";
        }
        PyObject **item = PySequence_Fast_ITEMS(items.get());
        return LongTag{{getShortTag(item[0]).m_value, getShortTag(item[1]).m_value}};
    }

    // An unknown type is passed on as NULL_OBJECT, which matches neither special case, so a plain
    // iterable is still read as a pair.
    TagIndex::LongTag TagIndex::getLongTag(PyObject *object) const
    {
        const auto [found, id] = typeIdOf(object);
        return getLongTag(found ? id : TypeId::NULL_OBJECT, object);
    }

    // Takes one value per half of the tag and throws when the sequence ends early. Each position
    // is dereferenced once, since the sequence may convert an item on access.
    TagIndex::LongTag TagIndex::makeLongTagFromSequence(const TagMakerSequence &sequence)
    {
        auto it = sequence.begin();
        const auto end = sequence.end();
        LongTag tag;
        for (std::uint64_t &half : tag.m_values) {
            if (it == end) {
                THROWF(InputException) << "Invalid argument (iterable expected)";
            }
            half = (*it).m_value;
            ++it;
        }
        return tag;
    }

    // Composite keys.

    std::pair<TagAddress, bool> TagIndex::tryAddNoted(PyObject *object)
    {
        // Notes a string that was just put in the pool. Its creation reference then either passes
        // to the first list or map entry that uses it, in tryTagIncRef, or is given back by
        // releaseNewTags or undoSave.
        bool added = false;
        const std::pair<TagAddress, bool> tag = tryAddShortTag(object, added);
        if (added) {
            noteNewTag(tag.first);
        }
        return tag;
    }

    std::pair<TagAddress, bool> TagIndex::tryGetCompositeKey(PyObject *object)
    {
        // An unknown type is answered with false here, where tryAddShortTag would throw; the
        // caller picks its own error or treats it as no match.
        const auto [found, id] = typeIdOf(object);
        if (!found) {
            return {TagAddress(0), false};
        }
        return tryGetCompositeKey(id, object);
    }

    std::pair<TagAddress, bool> TagIndex::tryGetCompositeKey(TypeId id, PyObject *object)
    {
        // Strings go through tryAddNoted, so in a read-write fixture a missing one is created and
        // noted instead of being reported. An enum value repr counts as found even when its key is
        // 0. Tag objects and memo objects are found just when they belong to this prefix.
        switch (id) {
        case TypeId::HVK_ENUM_VALUE_REPR:
            return {getShortTag(id, object), true};
        case TypeId::HVK_TAG:
            return tryAddShortTagFromTag(object);
        case TypeId::MEMO_OBJECT:
        case TypeId::MEMO_IMMUTABLE_OBJECT:
            return tryAddShortTagFromMemo(object);
        case TypeId::STRING:
        case TypeId::HVK_ENUM_VALUE:
        case TypeId::HVK_FIELD_DEF:
        case TypeId::HVK_CLASS:
            return tryAddNoted(object);
        default:
            return {TagAddress(0), false};
        }
    }

    TagAddress TagIndex::getCompositeKey(PyObject *object)
    {
        const auto [tag, found] = tryGetCompositeKey(object);
        if (!found) {
            unresolvedKey();
        }
        return tag;
    }

    void TagIndex::unresolvedKey()
    {
        THROWF_COLD(InputException, "Unable to resolve foreign composite tag key");
    }

    // Differs from getCompositeKey in the types taken: an enum value repr or an unknown type makes
    // tryAddShortTag throw its own error, so the message below is left for keys that do not exist
    // in this prefix.
    TagAddress TagIndex::addCompositeKey(PyObject *object)
    {
        const auto [tag, found] = tryAddNoted(object);
        if (!found) {
            THROWF(InputException) << "Unable to add foreign composite tag";
        }
        return tag;
    }

    // The entry is both search key and result: after a match its key is read back from the index.
    // Callers test that stored key for the passive mark, which the key they passed in need not
    // carry. Address(0) fills the half that is not known before the search. Without a match the
    // given tag comes back unchanged.
    std::pair<TagAddress, bool> TagIndex::tryGetStoredShortTag(TagAddress tag) const
    {
        ShortIndex::entry_type entry(tag, Address(0));
        if (!m_base_index_short.findOne(entry)) {
            return {tag, false};
        }
        return {entry.m_key, true};
    }

    // The same look-up for pairs. addTags puts the passive mark on the second half, so that is the
    // half callers test in the stored key.
    std::pair<TagIndex::LongTag, bool> TagIndex::tryGetStoredLongTag(const LongTag &tag) const
    {
        LongIndex::entry_type entry(tag, Address(0));
        if (!m_base_index_long.findOne(entry)) {
            return {tag, false};
        }
        return {entry.m_key, true};
    }

    // Queuing.

    TagIndex::ObjectKey TagIndex::resolveKey(PyObject *object)
    {
        // the object of the last call, held in m_pending_objects since
        if (object == m_last_object) {
            // Comparing pointers holds only while the object is kept alive, because a freed
            // object's memory can be reused by another one. clearPythonState, forgetApplied and
            // undoSave therefore reset m_last_object whenever they drop pending objects.
            return {m_last_address, nullptr};
        }
        // An object with a memo instance already has an address and is queued under it. The
        // reference kept in m_pending_objects lets the flush callbacks find the Python object by
        // that address. Inside a savepoint just the entries added now are recorded, so undoSave
        // leaves objects queued earlier in place.
        if (python::PyToolkit::hasMemoInstance(object)) {
            const UniqueAddress address = python::PyToolkit::getMemoUniqueAddress(object);
            if (m_pending_objects.find(address.m_value) == m_pending_objects.end()) {
                m_pending_objects.emplace(address.m_value, ExtRef::fromBorrowed(object));
                if (m_saving) {
                    m_save_objects.push_back(address.m_value);
                }
            }
            m_last_object = object;
            m_last_address = address;
            return {address, nullptr};
        }
        // Without an instance there is no address yet, so the key points to a slot in
        // m_active_values that buildActiveValues fills before the batches are applied. The batches
        // keep that pointer, so the map has to keep its values in place while others are added,
        // and an entry must stay until its changes are applied or dropped.
        if (m_active_refs.find(object) == m_active_refs.end()) {
            m_active_refs.emplace(object, ExtRef::fromBorrowed(object));
            if (m_saving) {
                m_save_active.push_back(object);
            }
        }
        return {UniqueAddress(), &m_active_values.try_emplace(object).first->second};
    }

    // Both batches write to the same short index. Type tags are kept apart so that flush can apply
    // them last, after it is known which objects still carry other tags. Each batch is created on
    // first use.
    TagIndex::ShortBatch &TagIndex::shortBatch(bool type_tag)
    {
        ShortBatch &batch = type_tag ? m_batch_types : m_batch_short;
        if (!batch) {
            batch = m_base_index_short.beginBatchUpdate();
        }
        return batch;
    }

    TagIndex::LongBatch &TagIndex::longBatch()
    {
        if (!m_batch_long) {
            m_batch_long = m_base_index_long.beginBatchUpdate();
        }
        return m_batch_long;
    }

    // Runs before anything is queued, so a refusal leaves the batches as they were. Lists and
    // tuples are searched one level deep; other iterables are not opened, since reading a
    // generator here would leave addTags nothing to read.
    void TagIndex::checkPassive(PyObject *const *tags, std::size_t count) const
    {
        const auto refuse = [](PyObject *tag) {
            const auto [found, id] = typeIdOf(tag);
            if (found && id == TypeId::HVK_ENUM_VALUE) {
                THROWF(InputException) << "Enum value tags cannot be passive";
            }
        };
        for (std::size_t i = 0; i < count; ++i) {
            refuse(tags[i]);
            if (PyList_Check(tags[i]) || PyTuple_Check(tags[i])) {
                const python::shared_py_object items = itemsOf(tags[i]);
                for (Py_ssize_t n = 0; n < PySequence_Fast_GET_SIZE(items.get()); ++n) {
                    refuse(PySequence_Fast_GET_ITEM(items.get(), n));
                }
            }
        }
    }

    // Files one object under several tags. Each argument is a single tag, a field and value pair,
    // or an iterable of tags, and is sent to the short or the long batch accordingly. Nothing
    // reaches the stored lists before flush.
    void TagIndex::addTags(PyObject *object, PyObject *const *tags, std::size_t count, bool passive)
    {
        if (count == 0) {
            return;
        }
        if (passive) {
            checkPassive(tags, count);
        }
        // The key is resolved before the dirty guard exists, so an object that cannot be resolved
        // does not mark the log. From the guard on, a failure at a later tag leaves the earlier
        // ones queued, and the log is still marked for them.
        const ObjectKey key = resolveKey(object);
        const DirtyOnExit dirty(*m_mutation_log);
        for (std::size_t i = 0; i < count; ++i) {
            PyObject *tag = tags[i];
            if (isStringOrNotIterable(tag)) {
                bool added = false;
                const auto [short_tag, found] = tryAddShortTag(tag, added);
                // A key of this prefix goes to the short batch. A memo object or tag object of
                // another prefix falls through to the long form, with the passive mark on its
                // address half. A string the pool lacks in a fixture that is not writable also
                // falls through and is refused by getLongTag.
                if (found) {
                    if (added) {
                        noteNewTag(short_tag);
                    }
                    shortBatch(false)->addTag(key, passive ? short_tag.markedPassive() : short_tag);
                    continue;
                }
                LongTag long_tag = getLongTag(tag);
                if (passive) {
                    long_tag.m_values[1] = markedValue(long_tag.m_values[1]);
                }
                longBatch()->addTag(key, long_tag);
                continue;
            }
            // only the value half of a field/value pair is ever marked
            const bool pair = isLongTag(tag);
            // With passive set, the list ["a", "b"] has both items marked by the callback below.
            // The pair (field, "a") passes the callback unmarked and gets the mark on its second
            // half afterwards, so its field half keeps the value that queries look for.
            const bool mark = passive && !pair;
            const TagMakerSequence sequence(ForwardIterator(tag), ForwardIterator::end(),
                                            [this, mark](PyObject *item) {
                                                const auto [item_tag, found] = tryAddNoted(item);
                                                // Inside an iterable there is no fall-back to the
                                                // long form, so an item without a key in this prefix
                                                // is refused.
                                                if (!found) {
                                                    THROWF(InputException) << "Unable to add foreign tag";
                                                }
                                                return mark ? item_tag.markedPassive() : item_tag;
                                            });
            if (pair) {
                LongTag long_tag = makeLongTagFromSequence(sequence);
                if (passive) {
                    long_tag.m_values[1] = markedValue(long_tag.m_values[1]);
                }
                longBatch()->addTag(key, long_tag);
            } else {
                shortBatch(false)->addTags(key, sequence);
            }
        }
    }

    // Queues removals, choosing the index by the same shapes as addTags. No passive flag is
    // needed, and the keys passed to the batches here carry no mark.
    void TagIndex::removeTags(PyObject *object, PyObject *const *tags, std::size_t count)
    {
        if (count == 0) {
            return;
        }
        // Resolved when the first removal is about to be queued. An empty iterable, or a single
        // tag that has no key, therefore takes no reference to the object and starts no entry for
        // it.
        std::optional<ObjectKey> key;
        const auto keyOf = [&] {
            if (!key) {
                key = resolveKey(object);
            }
            return *key;
        };
        const DirtyOnExit dirty(*m_mutation_log);
        for (std::size_t i = 0; i < count; ++i) {
            PyObject *tag = tags[i];
            const auto [found, id] = typeIdOf(tag);
            // Asked before the test for iterability, so that a tag object of another prefix is
            // removed from the long index, which is where addTags files it.
            if (found && isLongTag(id, tag)) {
                longBatch()->removeTag(keyOf(), getLongTag(id, tag));
            } else if (isStringOrNotIterable(tag)) {
                const auto [short_tag, has_key] =
                    found ? tryGetCompositeKey(id, tag) : std::pair<TagAddress, bool>(TagAddress(0), false);
                if (!has_key) {
                    unresolvedKey();
                }
                shortBatch(false)->removeTag(keyOf(), short_tag);
            } else {
                // the items are read once, so that a generator is tested and used alike
                const python::shared_py_object items = itemsOf(tag);
                PyObject **item = PySequence_Fast_ITEMS(items.get());
                const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
                // The same test as isLongTag makes, but on the items already read. Each half is
                // resolved by getCompositeKey, which throws for one of another prefix.
                if (size == 2 && isFieldDef(item[0]) && isShortTag(item[1])) {
                    const LongTag long_tag{{getCompositeKey(item[0]).m_value, getCompositeKey(item[1]).m_value}};
                    longBatch()->removeTag(keyOf(), long_tag);
                    continue;
                }
                // Items that form no field and value pair are removed one by one: ("a", "b", "c")
                // queues three removals from short lists. An item that cannot be resolved throws,
                // with the removals before it still queued.
                for (Py_ssize_t n = 0; n < size; ++n) {
                    shortBatch(false)->removeTag(keyOf(), getCompositeKey(item[n]));
                }
            }
        }
    }

    // For callers that already hold a key: nothing is converted and no string is noted. type_tag
    // chooses the batch, and with it whether flush may withdraw the addition for an abandoned
    // object.
    void TagIndex::addTag(PyObject *object, TagAddress tag, bool type_tag)
    {
        const ObjectKey key = resolveKey(object);
        shortBatch(type_tag)->addTag(key, tag);
        m_mutation_log->onDirty();
    }

    void TagIndex::addTag(PyObject *object, const LongTag &tag)
    {
        const ObjectKey key = resolveKey(object);
        longBatch()->addTag(key, tag);
        m_mutation_log->onDirty();
    }

    // Works from the address alone, so no Python object is registered for the flush. The key has a
    // null slot pointer because the address is already known.
    void TagIndex::removeTypeTag(UniqueAddress object, Address class_address)
    {
        shortBatch(true)->removeTag(ObjectKey(object, nullptr), TagAddress(class_address.m_value));
        m_mutation_log->onDirty();
    }

    // Composites.

    TagIndex::IndexMap &TagIndex::getShortTagIndexMap()
    {
        // Creates the map for an index whose root record had none, and stores its address in the
        // record at once so that opening the index again finds it. This writes to storage, so
        // paths that only read test the pointer or use the const overload, which throws instead.
        if (!m_short_tag_index_map) {
            Memspace &memspace = getMemspace();
            m_short_tag_index_map = std::make_unique<IndexMap>(memspace, m_cache);
            modify()->setIndexMap(m_short_tag_index_map->getAddress());
            m_mutation_log->onDirty();
        }
        return *m_short_tag_index_map;
    }

    const TagIndex::IndexMap &TagIndex::getShortTagIndexMap() const
    {
        if (!m_short_tag_index_map) {
            THROWF(InternalException) << "Short tag index map not initialized";
        }
        return *m_short_tag_index_map;
    }

    std::shared_ptr<TagIndex> TagIndex::openNested(Address address) const
    {
        // Requires the map to exist; callers take the address from that map's own look-up. The
        // nested index works with the same factories, string pool, cache and mutation log, so
        // string references are counted in one place.
        return m_short_tag_index_map->open(address, m_class_factory, m_enum_factory, m_string_pool, m_cache,
                                           m_mutation_log);
    }

    std::shared_ptr<TagIndex> TagIndex::addComposite(PyObject *, TagAddress key)
    {
        IndexMap &map = getShortTagIndexMap();
        // An entry that exists already holds its pool reference from the time it was inserted, so
        // none is taken here.
        if (const std::optional<Address> address = map.find(key)) {
            return saved(openNested(*address));
        }
        // a filed key holds a pool reference on its string, as a list does
        const bool noted = m_new_tags.count(key.normalised()) > 0;
        // Taken before the insert, and it may use up the note of a new string by passing the
        // creation reference to the map entry. If the insert throws, the handler undoes just what
        // happened: a noted string is noted again, any other string gives the added reference
        // back.
        tryTagIncRef(key);
        std::shared_ptr<TagIndex> created;
        try {
            created = map.insert(key, m_class_factory, m_enum_factory, m_string_pool, m_cache, m_mutation_log);
        } catch (...) {
            if (noted) {
                m_new_tags.insert(key.normalised());
            } else {
                tryTagDecRef(key);
            }
            throw;
        }
        m_mutation_log->onDirty();
        return saved(std::move(created));
    }

    // Creates nothing: null means that this index has no map or the map has no such key. Queries
    // use it to walk down a composite path as far as it exists.
    std::shared_ptr<TagIndex> TagIndex::tryUpdateComposite(PyObject *, TagAddress key)
    {
        if (!m_short_tag_index_map) {
            return nullptr;
        }
        const std::optional<Address> address = m_short_tag_index_map->find(key);
        return address ? saved(openNested(*address)) : nullptr;
    }

    // Savepoints.

    void TagIndex::noteNewTag(TagAddress tag)
    {
        // Notes are kept normalised because tryTagIncRef looks them up in that form, and the key
        // being filed may carry the passive mark. A string is recorded for undo just when the
        // insert took place, so one noted before the savepoint survives it.
        if (m_new_tags.insert(tag.normalised()).second && m_saving) {
            m_save_new_tags.push_back(tag.normalised());
        }
    }

    // Brings a nested index into the running savepoint when it is first used, and holds it until
    // the savepoint ends. One that is already saving is left alone, because beginSave would
    // release its savepoint and start a later one, and the earlier changes could no longer be
    // undone.
    std::shared_ptr<TagIndex> TagIndex::saved(std::shared_ptr<TagIndex> nested)
    {
        if (m_saving && !nested->m_saving) {
            nested->beginSave();
            m_save_nested.push_back(nested);
        }
        return nested;
    }

    // Savepoints do not stack: an earlier one is released, keeping its changes, and a single level
    // can be undone. All three batches are created here if needed, so that each one has a starting
    // point even when nothing was queued yet.
    void TagIndex::beginSave()
    {
        releaseSave();
        shortBatch(false)->beginSave();
        shortBatch(true)->beginSave();
        longBatch()->beginSave();
        m_saving = true;
    }

    // Ends the savepoint and keeps all that was queued. Without a savepoint it does nothing, so
    // flush, rollback and close call it without asking first.
    void TagIndex::releaseSave()
    {
        if (!m_saving) {
            return;
        }
        for (const std::shared_ptr<TagIndex> &nested : m_save_nested) {
            nested->releaseSave();
        }
        for (ShortBatch *batch : {&m_batch_short, &m_batch_types}) {
            if (*batch) {
                (*batch)->releaseSave();
            }
        }
        if (m_batch_long) {
            m_batch_long->releaseSave();
        }
        m_save_new_tags.clear();
        m_save_objects.clear();
        m_save_active.clear();
        m_save_nested.clear();
        m_saving = false;
    }

    // Returns the queue to the state at beginSave, nested indexes included. Python references and
    // string notes taken since then are dropped, while those from before stay.
    void TagIndex::undoSave()
    {
        if (!m_saving) {
            return;
        }
        for (const std::shared_ptr<TagIndex> &nested : m_save_nested) {
            nested->undoSave();
        }
        // The batches are undone before the object entries below are erased, because queued keys
        // may point to slots in m_active_values.
        for (ShortBatch *batch : {&m_batch_short, &m_batch_types}) {
            if (*batch) {
                (*batch)->undoSave();
            }
        }
        if (m_batch_long) {
            m_batch_long->undoSave();
        }
        // a string no longer noted gave its creation reference to a composite map entry, whose
        // nested index the next flush erases once empty
        for (const std::uint64_t tag : m_save_new_tags) {
            if (m_new_tags.erase(tag) > 0) {
                m_string_pool.unRefByAddr(static_cast<pools::RC_LimitedStringPool::PtrT>(tag));
            }
        }
        for (const std::uint64_t value : m_save_objects) {
            m_pending_objects.erase(value);
        }
        for (PyObject *object : m_save_active) {
            m_active_values.erase(object);
            m_active_refs.erase(object);
        }
        // The remembered object may be one of those just erased, and then nothing here would keep
        // it alive.
        m_last_object = nullptr;
        // The records have been used up; this clears them, ends the savepoint in the batches and
        // resets m_saving.
        releaseSave();
    }

    std::unique_ptr<FT_Iterator<UniqueAddress>> TagIndex::makeIterator(std::vector<TagAddress> &&path,
                                                                       int direction) const
    {
        // Follows one nested index for each key but the last, then opens the last key's list. For
        // the path {a, b, c}, a is looked up in this map, b in the map of a's index, and c's list
        // is read from b's index. A missing map or key on the way gives null. There is no flush
        // here, so queued changes are not seen.
        if (path.empty()) {
            return nullptr;
        }
        const TagIndex *index = this;
        std::shared_ptr<TagIndex> nested;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            const IndexMap *map = index->tryGetShortTagIndexMap();
            const std::optional<Address> address = map ? map->find(path[i]) : std::nullopt;
            if (!address) {
                return nullptr;
            }
            nested = index->openNested(*address);
            index = nested.get();
        }
        // Copied out because the path itself is moved away in the call below.
        const TagAddress last = path.back();
        return index->m_base_index_short.makeIterator(last, direction, std::move(path));
    }

    // String references.

    bool TagIndex::isString(TagAddress tag) const
    {
        // A tag carries no record of its kind, so a string is told by its value lying in the
        // address range of the pool's allocator. The value is normalised first, as the key may be
        // marked passive.
        return m_string_pool.getPoolMemspace().getAllocator().inRange(Address(tag.normalised()));
    }

    void TagIndex::tryTagIncRef(TagAddress tag)
    {
        // Called for each list or map entry created, as tryTagDecRef is for each one removed, so a
        // string lives as long as something is filed under it. For a new string used as a short
        // tag and in a pair, the first list takes over the creation reference and the second adds
        // one.
        if (!isString(tag)) {
            return;
        }
        // a string made for the batch: its creation reference is its first list's
        if (m_new_tags.erase(tag.normalised()) > 0) {
            return;
        }
        m_string_pool.addRefByAddr(static_cast<pools::RC_LimitedStringPool::PtrT>(tag.normalised()));
    }

    void TagIndex::tryTagDecRef(TagAddress tag) const
    {
        if (isString(tag)) {
            m_string_pool.unRefByAddr(static_cast<pools::RC_LimitedStringPool::PtrT>(tag.normalised()));
        }
    }

    // Flush.

    bool TagIndex::hasPythonState() const
    {
        // Tells flush and dropPythonState whether the interpreter lock is needed at all.
        return !m_pending_objects.empty() || !m_active_values.empty() || !m_active_refs.empty();
    }

    void TagIndex::clearPythonState() noexcept
    {
        m_pending_objects.clear();
        m_last_object = nullptr;
        m_active_values.clear();
        m_active_refs.clear();
    }

    // Flushes the nested indexes that are open and removes those left with nothing. The result
    // tells flush whether the composite map still has entries, which keeps the parent itself from
    // being taken for empty.
    bool TagIndex::flushNested(Fixture *fixture)
    {
        if (!m_short_tag_index_map) {
            return false;
        }
        // The keys are collected first and erased after the walk, so that the map does not change
        // while forEachTracked goes through it.
        std::vector<TagAddress> emptied;
        m_short_tag_index_map->forEachTracked([&](TagIndex &nested) {
            if (!nested.flush()) {
                if (const auto key = m_short_tag_index_map->findKeyOf(Address(nested.getAddress()))) {
                    emptied.push_back(*key);
                }
            }
        });
        if (!emptied.empty()) {
            // Iterators may stand on the entries about to be erased, so they let go before the
            // first one is.
            if (fixture) {
                fixture->detachIterators();
            }
            for (const TagAddress key : emptied) {
                // The entry's string reference, taken by addComposite, is given back just when an
                // entry was really erased.
                if (m_short_tag_index_map->erase(key, m_class_factory, m_enum_factory, m_string_pool, m_cache,
                                                 m_mutation_log)) {
                    tryTagDecRef(key);
                }
            }
        }
        // a nested index not open here is not known to be empty
        return m_short_tag_index_map->size() > 0;
    }

    // Fills the address slots of objects queued before they had one. It has to run before the
    // batches are applied, since their keys read these slots. An object that still has no
    // instance, or is dead, keeps 0 and is passed over; the others join m_pending_objects, so the
    // callbacks find them like objects queued by address.
    void TagIndex::buildActiveValues()
    {
        for (auto &[object, address] : m_active_values) {
            if (python::PyToolkit::isMemoDead(object) || !python::PyToolkit::hasMemoInstance(object)) {
                continue;
            }
            address = python::PyToolkit::getMemoUniqueAddress(object);
            if (m_pending_objects.find(address.m_value) == m_pending_objects.end()) {
                m_pending_objects.emplace(address.m_value, ExtRef::fromBorrowed(object));
            }
        }
    }

    // Tells whether nothing in Python uses the object beyond the references known to be internal.
    // One is held in m_pending_objects; the language cache adds another when it returns this very
    // object, which makes held 2. The handle from the cache goes out of scope before the
    // references are counted, so it does not count itself.
    bool TagIndex::isAbandoned(PyObject *object, UniqueAddress address) const
    {
        // the reference held here, and the language cache's when it holds the object
        Py_ssize_t held = 1;
        if (const swine_ptr<Fixture> fixture = m_fixture.lock()) {
            const python::shared_py_object cached(fixture->getLangCacheView().get(address.getAddress().m_value));
            if (cached) {
                python::decExtRef(cached.get());
                held += cached.get() == object ? 1 : 0;
            }
        }
        return !python::PyToolkit::hasAnyLangRefs(object, held);
    }

    void TagIndex::revertAbandonedTypeTags()
    {
        // only additions: removals queued for the same object (its last tag gone) must apply
        std::lock_guard<std::recursive_mutex> guard(m_batch_types->getMutex());
        // Withdraws type tags queued for objects that ended up with no memo references and no
        // users, so they are not filed by type alone. It has to follow the short and long batches,
        // because those raise the memo count through onObjectAdded for objects that did get a tag.
        // Requires m_batch_types to be set.
        for (const auto &[value, object] : m_pending_objects) {
            const UniqueAddress address = UniqueAddress::fromValue(value);
            if (!python::PyToolkit::isMemoDropped(object.get()) && !python::PyToolkit::hasMemoAnyRefs(object.get()) &&
                isAbandoned(object.get(), address)) {
                m_batch_types->additions().revert(address);
            }
        }
    }

    void TagIndex::onObjectAdded(UniqueAddress address)
    {
        // Called back by a batch for an object filed under a tag. The raised memo count records
        // that a tag refers to the object, and onObjectRemoved lowers it again. Addresses without
        // a pending Python object are passed over.
        const auto found = m_pending_objects.find(address.m_value);
        if (found != m_pending_objects.end()) {
            python::PyToolkit::incRefMemo(true, found->second.get());
        }
    }

    void TagIndex::onObjectRemoved(UniqueAddress address)
    {
        const auto found = m_pending_objects.find(address.m_value);
        if (found == m_pending_objects.end()) {
            return;
        }
        PyObject *object = found->second.get();
        // Goes on just when decRefMemo reports true and nothing in Python uses the object;
        // otherwise its type tags have to stay.
        if (!python::PyToolkit::decRefMemo(true, object) || !isAbandoned(object, address)) {
            return;
        }
        ShortBatch &types = shortBatch(true);
        // Queues the removal for the object's class and each of its bases: with C derived from B
        // derived from A, three removals. They go to the type batch, which flush applies after the
        // batches that call back here, so no second flush is needed.
        for (const Class *type = &python::PyToolkit::getMemoType(object); type; type = type->getBaseClassPtr()) {
            types->removeTag(ObjectKey(address, nullptr), TagAddress(type->getAddress().m_value));
        }
    }

    // Drops the references to objects whose changes were applied. A slot still at 0 belongs to an
    // object without an address; its changes remain queued and point to the slot, so both of its
    // entries stay for a later flush.
    void TagIndex::forgetApplied()
    {
        m_pending_objects.clear();
        m_last_object = nullptr;
        for (auto it = m_active_values.begin(); it != m_active_values.end();) {
            if (it->second.m_value == 0) {
                ++it;
                continue;
            }
            m_active_refs.erase(it->first);
            it = m_active_values.erase(it);
        }
        // strings made for changes that cancelled out got no list; while changes of objects
        // without an address wait, their strings keep the references for a later flush
        if (m_active_values.empty()) {
            releaseNewTags();
        }
    }

    void TagIndex::releaseNewTags()
    {
        // Gives back the creation reference of strings that no list or map entry took over. Those
        // that were used have already left m_new_tags in tryTagIncRef.
        for (const std::uint64_t tag : m_new_tags) {
            m_string_pool.unRefByAddr(static_cast<pools::RC_LimitedStringPool::PtrT>(tag));
        }
        m_new_tags.clear();
    }

    // Looks at queued changes, not at stored lists, in this index and in the nested ones that are
    // open. An index full of tags is empty in this sense right after a flush that left nothing
    // waiting.
    bool TagIndex::empty() const
    {
        if (!m_batch_short.empty() || !m_batch_long.empty() || !m_batch_types.empty()) {
            return false;
        }
        bool empty = true;
        if (m_short_tag_index_map) {
            m_short_tag_index_map->forEachTracked([&](const TagIndex &nested) { empty = empty && nested.empty(); });
        }
        return empty;
    }

    // Puts the same question to the short, type and long batches and then to the open nested
    // indexes; removals is handed on unchanged.
    bool TagIndex::hasPending(bool removals) const
    {
        for (const ShortBatch *batch : {&m_batch_short, &m_batch_types}) {
            if (*batch && (*batch)->hasPending(removals)) {
                return true;
            }
        }
        if (m_batch_long && m_batch_long->hasPending(removals)) {
            return true;
        }
        bool pending = false;
        if (m_short_tag_index_map) {
            m_short_tag_index_map->forEachTracked(
                [&](const TagIndex &nested) { pending = pending || nested.hasPending(removals); });
        }
        return pending;
    }

    // All or nothing: the batches' own assureEmpty is called only after each of the three has
    // reported empty, so after a false result they are as they were.
    bool TagIndex::assureEmpty()
    {
        if (!m_batch_short.empty() || !m_batch_long.empty() || !m_batch_types.empty()) {
            return false;
        }
        m_batch_short.assureEmpty();
        m_batch_long.assureEmpty();
        m_batch_types.assureEmpty();
        return true;
    }

    // Applies the queued changes to the stored lists, nested indexes first. The result is true
    // when anything is left: stored lists, composite entries or changes that still wait for an
    // address. The parent's flushNested erases a nested index that returns false.
    bool TagIndex::flush()
    {
        // Applied changes can no longer be taken back by undoSave, so the savepoint ends before
        // anything is written.
        releaseSave();
        const swine_ptr<Fixture> fixture = m_fixture.lock();
        // Declared outside the condition so that the guard lasts until the function returns and
        // spans the nested flushes as well.
        Fixture::DetachGuard pass;
        if (fixture) {
            pass = fixture->beginIteratorDetach();
        }
        const bool nested = flushNested(fixture.get());
        if (!m_batch_short.empty() || !m_batch_long.empty() || !m_batch_types.empty()) {
            // The interpreter lock is taken just when Python objects are involved. It is then held
            // to the end of this block, because the callbacks change memo counts and forgetApplied
            // releases references.
            std::optional<python::GIL_Lock> gil;
            if (hasPythonState()) {
                gil.emplace();
            }
            buildActiveValues();
            // An object that died while its tags were waiting must not be filed, so what was
            // queued for its address is withdrawn from all three batches.
            for (const auto &[value, object] : m_pending_objects) {
                if (python::PyToolkit::isMemoDead(object.get())) {
                    const UniqueAddress address = UniqueAddress::fromValue(value);
                    for (ShortBatch *batch : {&m_batch_short, &m_batch_types}) {
                        if (*batch) {
                            (*batch)->revert(address);
                        }
                    }
                    if (m_batch_long) {
                        m_batch_long->revert(address);
                    }
                }
            }
            // Asked again because the reverts above may have left nothing to apply, in which case
            // open iterators need not be detached.
            if (!assureEmpty()) {
                if (fixture) {
                    fixture->detachIterators();
                }
                // The callbacks are named locals because the batches take pointers to them; they
                // have to live until the last flush below returns.
                const ShortIndex::BatchOperation::ValueCallback added = [this](UniqueAddress a) { onObjectAdded(a); };
                const ShortIndex::BatchOperation::ValueCallback removed = [this](UniqueAddress a) {
                    onObjectRemoved(a);
                };
                const ShortIndex::BatchOperation::KeyCallback short_created = [this](TagAddress t) { tryTagIncRef(t); };
                const ShortIndex::BatchOperation::KeyCallback short_removed = [this](TagAddress t) { tryTagDecRef(t); };
                // Either half of a pair can be a string, so each is passed on by itself; for a
                // half outside the pool's range the call does nothing.
                const LongIndex::BatchOperation::KeyCallback long_created = [this](const LongTag &t) {
                    tryTagIncRef(t.m_values[0]);
                    tryTagIncRef(t.m_values[1]);
                };
                const LongIndex::BatchOperation::KeyCallback long_removed = [this](const LongTag &t) {
                    tryTagDecRef(t.m_values[0]);
                    tryTagDecRef(t.m_values[1]);
                };
                if (!m_batch_short.assureEmpty()) {
                    m_batch_short->flush(&added, &removed, &short_created, &short_removed);
                }
                if (!m_batch_long.assureEmpty()) {
                    m_batch_long->flush(&added, &removed, &long_created, &long_removed);
                }
                // Tested after the other two batches have run, since onObjectRemoved may have
                // created this batch or added removals to it meanwhile.
                if (m_batch_types) {
                    revertAbandonedTypeTags();
                    if (!m_batch_types.assureEmpty()) {
                        // There is no callback for removed objects here, as onObjectRemoved would
                        // queue into the very batch that is being applied.
                        m_batch_types->flush(&added, nullptr, &short_created, &short_removed);
                    }
                }
            }
            // Runs even when all changes cancelled out, so that the object references and unused
            // strings are let go in that case too.
            forgetApplied();
        }
        return m_base_index_short.size() > 0 || m_base_index_long.size() > 0 || nested || !m_batch_short.empty() ||
               !m_batch_long.empty() || !m_batch_types.empty();
    }

    // Flushes first, so that queued changes are part of what is stored. The root record is
    // committed last, after the structures whose addresses it holds.
    void TagIndex::commit()
    {
        flush();
        m_base_index_short.commit();
        m_base_index_long.commit();
        if (m_short_tag_index_map) {
            m_short_tag_index_map->commit();
        }
        v_object::commit();
    }

    // Drops the views of the stored structures but leaves the batches, notes and Python references
    // alone, so queued changes survive it.
    void TagIndex::detach() const
    {
        m_base_index_short.detach();
        m_base_index_long.detach();
        if (m_short_tag_index_map) {
            m_short_tag_index_map->detach();
        }
        v_object::detach();
    }

    // Throws away what is queued here and in the open nested indexes. Lists that an earlier flush
    // has written are not restored by this method.
    void TagIndex::rollback()
    {
        const swine_ptr<Fixture> fixture = m_fixture.lock();
        Fixture::DetachGuard pass;
        if (fixture) {
            pass = fixture->beginIteratorDetach();
            if (!empty()) {
                fixture->detachIterators();
            }
        }
        if (m_short_tag_index_map) {
            m_short_tag_index_map->forEachTracked([](TagIndex &nested) { nested.rollback(); });
        }
        // The savepoint is ended while the batches still exist, and the Python state goes last,
        // after the batches whose keys point into it.
        releaseSave();
        m_batch_short.reset();
        m_batch_long.reset();
        m_batch_types.reset();
        // the creation references of strings made for the changes dropped
        releaseNewTags();
        dropPythonState();
    }

    // Drops the same state as rollback but neither locks the fixture nor calls the string pool:
    // the notes of new strings are just forgotten. Changes that should be kept have to be flushed
    // before.
    void TagIndex::close()
    {
        if (m_short_tag_index_map) {
            m_short_tag_index_map->forEachTracked([](TagIndex &nested) { nested.close(); });
        }
        releaseSave();
        m_batch_short.reset();
        m_batch_long.reset();
        m_batch_types.reset();
        m_new_tags.clear();
        dropPythonState();
    }

    void TagIndex::clear()
    {
        const swine_ptr<Fixture> fixture = m_fixture.lock();
        Fixture::DetachGuard pass;
        if (fixture) {
            pass = fixture->beginIteratorDetach();
            // Wider than the test in rollback: the stored lists are emptied too, so iterators have
            // to let go even when nothing is queued.
            if (!empty() || m_base_index_short.size() > 0 || m_base_index_long.size() > 0) {
                fixture->detachIterators();
            }
        }
        rollback();
        m_base_index_short.clear();
        m_base_index_long.clear();
    }

    // close comes first, so that no queued change refers to a list when its storage is released.
    // The root record goes last, after the structures it names.
    void TagIndex::destroy()
    {
        close();
        m_base_index_short.destroy();
        m_base_index_long.destroy();
        if (m_short_tag_index_map) {
            m_short_tag_index_map->destroy();
            m_short_tag_index_map.reset();
        }
        v_object::destroy();
    }

    // Queries.

    namespace
    {
        using QueryPtr = TagIndex::QueryPtr;
        using UniqueAND = FT_ANDIteratorFactory<UniqueAddress, true>;

        // Callers that do not track a flag pass null, as addTagSetIterator does for negated items.
        void note(bool *flag)
        {
            if (flag) {
                *flag = true;
            }
        }

        [[noreturn]] void notAQuery(PyObject *object)
        {
            THROWF_COLD(InputException, "Unable to interpret object of type: ", Py_TYPE(object)->tp_name, " as a query");
        }

        [[noreturn]] void notImplemented() { THROWF_COLD(InputException, "not implemented"); }

        QueryPtr fixedKey(UniqueAddress key)
        {
            return std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(&key, &key + 1, -1, true);
        }

        // The query's tree (direction -1), its views of the lists dropped: the query may have
        // been built before the last flush changed them.
        QueryPtr beginFresh(const ObjectIterable &query, TagIndex::ObserverList *observers = nullptr)
        {
            // When observers are asked for, the query adds its own to the caller's list while the
            // tree is begun. A null tree is passed on, and callers read it as a query without
            // results.
            QueryPtr begun = observers ? query.beginFTQuery(*observers, -1) : query.beginFTQuery(-1);
            if (begun) {
                begun->detach();
            }
            return begun;
        }
    }

    std::pair<TagAddress, bool> TagIndex::tryGetQueryKey(PyObject *object)
    {
        const auto [found, id] = typeIdOf(object);
        if (!found) {
            return {TagAddress(0), false};
        }
        // In a read-only context a string is just looked up, because tryGetCompositeKey could add
        // it to the pool. Elsewhere the string may be created, so that a query for a tag not used
        // yet still gets a key for its missing-index leaf.
        if (id == TypeId::STRING && ReadOnlyContext::isActive()) {
            const TagAddress tag = getShortTagFromString(object);
            return {tag, tag.normalised() != 0};
        }
        return tryGetCompositeKey(id, object);
    }

    TagIndex::QueryPtr TagIndex::makeMissingIterator(std::vector<TagAddress> &&keys, int direction) const
    {
        if (keys.empty()) {
            return nullptr;
        }
        return std::make_unique<FT_MissingIndexIterator<UniqueAddress, TagAddress>>(m_fixture_uuid, direction,
                                                                                    std::move(keys));
    }

    // Joins the class's type tag, the arguments and the further queries into one AND tree, with
    // negated parts collected apart. Null is returned when one of the required parts can match
    // nothing.
    TagIndex::QueryPtr TagIndex::find(PyObject *const *args, std::size_t count, const Class *type,
                                      ObserverList &observers, bool no_result, const IterableList &further)
    {
        UniqueAND factory;
        Negatives negatives;
        // Marks where this call's observers begin. If nothing can match, the list is cut back to
        // this length, so those the caller already had are kept.
        const std::size_t observed = observers.size();
        if (count > 0 || type || !further.empty()) {
            flush();
            bool passive = false;
            bool non_passive = !further.empty();
            bool possible = !no_result;
            bool convert = possible && count > 0;
            if (type) {
                non_passive = true;
                // A class without a list has no objects here. The arguments are then not converted
                // at all, so an argument of a wrong type raises no error in that case.
                const bool listed = m_base_index_short.addIterator(factory, TagAddress(type->getAddress().m_value));
                possible = possible && listed;
                convert = convert && listed;
            }
            if (convert) {
                for (std::size_t i = 0; i < count && possible; ++i) {
                    possible = addIterator(args[i], factory, negatives, observers, &passive, &non_passive);
                }
            }
            for (const auto &query : further) {
                // Called before possible is tested, so each further query is begun even when the
                // result is already known to be empty.
                const bool added = addIterator(*query, factory, observers, &non_passive);
                possible = possible && added;
            }
            // Checked before the empty answer, so a call that met only passive tags is refused
            // whether or not something else matches nothing. A class or a further query counts as
            // non-passive from the start.
            if (passive && !non_passive) {
                THROWF(InputException) << "Passive tags require at least one non-passive predicate";
            }
            if (!possible) {
                // nothing matches, whatever the negated parts: no tree, and no observer of one
                observers.resize(observed);
                return nullptr;
            }
        }
        QueryPtr positive = factory.release(-1, false);
        if (negatives.empty()) {
            return positive;
        }
        // An AND-NOT needs keys to take away from: a query made of negated parts alone has none,
        // as there is no list of all objects to start with.
        if (!positive) {
            THROWF(InputException) << "Negated query components are not supported without positive components";
        }
        // The positive part goes in slot 0 and the excluded ones follow it, so NegFactory has to
        // leave that slot free when it starts the list.
        negatives[0] = std::move(positive);
        return std::make_unique<FT_ANDNOTIterator<UniqueAddress>>(std::move(negatives), -1, false);
    }

    // Adds the iterator for one query argument. False means that the argument can match nothing,
    // which empties an AND but not an OR. Field definitions and enum value reprs are refused on
    // their own, although both can be part of a pair.
    bool TagIndex::addIterator(PyObject *arg, QueryFactory &factory, Negatives &negatives, ObserverList &observers,
                               bool *passive_seen, bool *non_passive_seen)
    {
        const auto [found, id] = typeIdOf(arg);
        if (!found) {
            notAQuery(arg);
        }
        switch (id) {
        case TypeId::MEMO_OBJECT:
        case TypeId::MEMO_IMMUTABLE_OBJECT:
            factory.add(fixedKey(python::PyToolkit::getMemoUniqueAddress(arg)));
            note(non_passive_seen);
            return true;
        case TypeId::HVK_COMPOSITE_TAG:
            return addCompositeIterator(python::PyToolkit::extractCompositeTag(arg), factory, passive_seen,
                                        non_passive_seen);
        case TypeId::STRING:
        case TypeId::HVK_ENUM_VALUE:
        case TypeId::HVK_CLASS:
        case TypeId::HVK_TAG:
            return addShortTagIterator(arg, id, factory, passive_seen, non_passive_seen);
        case TypeId::OBJECT_ITERABLE:
            return addIterator(python::PyToolkit::extractObjectIterable(arg), factory, observers, non_passive_seen);
        case TypeId::HVK_TAG_SET:
            return addTagSetIterator(arg, factory, negatives, observers, passive_seen, non_passive_seen);
        case TypeId::LIST:
        case TypeId::TUPLE:
            return addSequenceIterator(arg, id == TypeId::LIST, factory, observers, passive_seen, non_passive_seen);
        default:
            notAQuery(arg);
        }
    }

    bool TagIndex::addIterator(const ObjectIterable &query, QueryFactory &factory, ObserverList &observers,
                               bool *non_passive_seen) const
    {
        QueryPtr begun = beginFresh(query, &observers);
        // A tree already at its end is treated like a missing one, so the caller learns at once
        // that nothing matches.
        if (!begun || begun->isEnd()) {
            return false;
        }
        note(non_passive_seen);
        factory.add(std::move(begun));
        return true;
    }

    bool TagIndex::addLongTagIterator(const LongTag &tag, QueryFactory &factory, bool *passive_seen,
                                      bool *non_passive_seen) const
    {
        const auto [stored, filed] = tryGetStoredLongTag(tag);
        const bool added = filed && m_base_index_long.addIterator(factory, stored);
        // The whole && expression is the condition: the passive mark counts just when a list was
        // added. A pair without a list counts as non-passive.
        note(added && TagAddress(stored.m_values[1]).isPassive() ? passive_seen : non_passive_seen);
        return added;
    }

    bool TagIndex::addShortTagIterator(PyObject *arg, TypeId type_id, QueryFactory &factory, bool *passive_seen,
                                       bool *non_passive_seen)
    {
        // A tag object of another prefix is filed in the long index, so it is searched there and
        // gets no missing-index leaf when it is absent.
        if (isLongTag(type_id, arg)) {
            return addLongTagIterator(getLongTag(type_id, arg), factory, passive_seen, non_passive_seen);
        }
        // The look-up uses getShortTag, which adds no string, and the stored form of the key,
        // which tells whether the tag is passive.
        const auto [stored, filed] = tryGetStoredShortTag(getShortTag(type_id, arg));
        if (filed && m_base_index_short.addIterator(factory, stored)) {
            note(stored.isPassive() ? passive_seen : non_passive_seen);
            return true;
        }
        const auto [key, found] = tryGetQueryKey(arg);
        if (!found) {
            return false;
        }
        // Whether a tag is passive is known from its stored key alone, so one without a list
        // counts as non-passive.
        note(non_passive_seen);
        factory.add(makeMissingIterator({key}, -1));
        return true;
    }

    bool TagIndex::addTagSetIterator(PyObject *arg, QueryFactory &factory, Negatives &negatives,
                                     ObserverList &observers, bool *passive_seen, bool *non_passive_seen)
    {
        const TagSet &set = python::PyToolkit::extractTagSet(arg);
        Negatives nested;
        bool all = true;
        if (set.isNegated()) {
            // an item that matches nothing excludes nothing
            NegFactory excluded(negatives);
            // The items go to the negatives instead of the caller's factory, and the null flags
            // keep them from counting as either kind of predicate. Results are ignored, since
            // excluding nothing is no failure.
            for (const auto &item : set.getArgs()) {
                addIterator(item.get(), excluded, nested, observers, nullptr, nullptr);
            }
        } else {
            for (const auto &item : set.getArgs()) {
                // The call stands to the left of the && so that later items are still converted
                // after one that matches nothing, and their errors still surface.
                all = addIterator(item.get(), factory, nested, observers, passive_seen, non_passive_seen) && all;
            }
        }
        // Filled when an item of this set is itself a negated set. There is no tree for that
        // combination, so it is refused rather than dropped.
        if (!nested.empty()) {
            notImplemented();
        }
        // all of the items: one that matches nothing leaves nothing
        return all;
    }

    bool TagIndex::addSequenceIterator(PyObject *arg, bool any_of, QueryFactory &factory, ObserverList &observers,
                                       bool *passive_seen, bool *non_passive_seen)
    {
        const python::shared_py_object items = itemsOf(arg);
        PyObject **item = PySequence_Fast_ITEMS(items.get());
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
        // Two items that form a field and value pair are one long tag, in a list as well as in a
        // tuple; they are not combined by OR or AND.
        if (size == 2 && isFieldDef(item[0]) && isShortTag(item[1])) {
            LongTag tag;
            for (int i = 0; i < 2; ++i) {
                const auto [key, found] = tryGetQueryKey(item[i]);
                if (!found) {
                    // a string the pool lacks names no object
                    if (PyUnicode_Check(item[i])) {
                        return false;
                    }
                    // What is left here is a value that belongs to another prefix, which has no
                    // key to pair with the field.
                    THROWF(InputException) << "Unable to add foreign tag";
                }
                tag.m_values[i] = key.m_value;
            }
            return addLongTagIterator(tag, factory, passive_seen, non_passive_seen);
        }
        FT_ORXIteratorFactory<UniqueAddress> any;
        UniqueAND all;
        QueryFactory &combined = any_of ? static_cast<QueryFactory &>(any) : all;
        Negatives nested;
        // The start value suits the operation: an OR begins with false, so an empty list matches
        // nothing. An AND begins with true, and an empty tuple is left to the null test after
        // release.
        bool result = !any_of;
        for (Py_ssize_t n = 0; n < size; ++n) {
            const bool added = addIterator(item[n], combined, nested, observers, passive_seen, non_passive_seen);
            if (!nested.empty()) {
                notImplemented();
            }
            // With one item that matches nothing and one that has a list, an OR goes from false to
            // true and is kept, while an AND goes from true to false and returns early. All items
            // are converted in both cases.
            result = any_of ? result || added : result && added;
        }
        if (!result) {
            return false;
        }
        QueryPtr released = combined.release(-1, false);
        if (!released) {
            return false;
        }
        factory.add(std::move(released));
        return true;
    }

    bool TagIndex::addCompositeIterator(const CompositeTagDef &composite, QueryFactory &factory, bool *passive_seen,
                                        bool *non_passive_seen)
    {
        const auto &items = composite.getItems();
        const std::size_t size = items.size();
        // A composite needs at least one key that leads to a nested index and a leaf inside it.
        if (size < 2) {
            return false;
        }
        const auto [last_found, last_id] = typeIdOf(items.back().get());
        if (last_found && last_id == TypeId::HVK_COMPOSITE_TAG) {
            THROWF(InputException) << "Nested composite tag leaves are not supported";
        }
        // keys are resolved here: the pool and the prefix are every nested index's
        std::vector<TagAddress> path;
        path.reserve(size);
        const auto [first, first_found] = tryGetQueryKey(items.front().get());
        if (!first_found) {
            return false;
        }
        path.push_back(first);
        // Goes down one level per key as long as a nested index exists. For the items (a, b, c), a
        // is found here and b in a's index, and b's index then handles c as the leaf. If b has no
        // index, the loop ends with the path {a, b}.
        std::shared_ptr<TagIndex> nested = tryUpdateComposite(nullptr, first);
        for (std::size_t i = 1; nested; ++i) {
            if (i + 1 == size) {
                return nested->addCompositeLeafIterator(items[i].get(), factory, std::move(path), passive_seen,
                                                        non_passive_seen);
            }
            const auto [key, found] = tryGetQueryKey(items[i].get());
            if (!found) {
                return false;
            }
            path.push_back(key);
            nested = nested->tryUpdateComposite(nullptr, key);
        }
        // Reached when a level is missing. The path holds the keys converted so far, so its size
        // is the position of the next item; the rest is converted without a look-up, and the leaf
        // covers the whole path, c included.
        for (std::size_t i = path.size(); i < size; ++i) {
            const auto [key, found] = tryGetQueryKey(items[i].get());
            if (!found) {
                return false;
            }
            path.push_back(key);
        }
        note(non_passive_seen);
        factory.add(makeMissingIterator(std::move(path), -1));
        return true;
    }

    bool TagIndex::addCompositeLeafIterator(PyObject *leaf, QueryFactory &factory, std::vector<TagAddress> &&path,
                                            bool *passive_seen, bool *non_passive_seen)
    {
        const auto [found, id] = typeIdOf(leaf);
        // A tag object of another prefix is searched in the long index of this nested index, like
        // addShortTagIterator does at the top level.
        if (found && isLongTag(id, leaf)) {
            return addLongTagIterator(getLongTag(id, leaf), factory, passive_seen, non_passive_seen);
        }
        const auto [key, has_key] = tryGetQueryKey(leaf);
        if (!has_key) {
            return false;
        }
        // Gives the key as filed, passive mark included, or the plain key when it is not filed.
        // The path then ends in that form.
        const TagAddress stored = tryGetStoredShortTag(key).first;
        path.push_back(stored);
        // The iterator gets a copy of the path, because the original is still needed for the
        // missing-index leaf if there is no list.
        if (m_base_index_short.addIterator(factory, stored, std::vector<TagAddress>(path))) {
            note(stored.isPassive() ? passive_seen : non_passive_seen);
        } else {
            note(non_passive_seen);
            factory.add(makeMissingIterator(std::move(path), -1));
        }
        return true;
    }

    bool TagIndex::contains(UniqueAddress object, const ObjectIterable &query)
    {
        // a change queued in this transaction counts
        flush();
        ObserverList observers;
        QueryPtr begun = beginFresh(query, &observers);
        if (!begun || begun->isEnd()) {
            return false;
        }
        // Joins a one-key iterator over the object with the query's tree. If the join is not at
        // its end, the object is in both, and the query is not walked result by result.
        UniqueAND factory;
        factory.add(fixedKey(object));
        factory.add(std::move(begun));
        const QueryPtr joined = factory.release(-1, false);
        return joined && !joined->isEnd();
    }

    // Groups a query's results by tags. Each item of tags supplies one iterator and the Python
    // object that stands for its group; the groups are then joined with the query. The returned
    // observer watches the group tree, which the returned iterator now owns, so the two have to
    // stay together.
    std::pair<TagIndex::QueryPtr, std::unique_ptr<QueryObserver>> TagIndex::splitBy(PyObject *tags, QueryPtr &&query,
                                                                                   bool exclusive)
    {
        if (isStringOrNotIterable(tags)) {
            THROWF(InputException) << "Invalid argument type: " << Py_TYPE(tags)->tp_name << " (iterable expected)";
        }
        // once, before any group is read; the query was begun on the index as it was
        flush();
        if (query) {
            query->detach();
        }
        const python::shared_py_object items = itemsOf(tags);
        OR_QueryObserverBuilder builder(exclusive);
        for (Py_ssize_t n = 0; n < PySequence_Fast_GET_SIZE(items.get()); ++n) {
            PyObject *item = PySequence_Fast_GET_ITEM(items.get(), n);
            if (isShortTag(item)) {
                PyObject *value = item;
                // value starts as the item and is replaced for an enum value of another prefix or
                // a repr. The replacement is taken over as a new reference, while an unchanged
                // item is borrowed and gets its own.
                const TagAddress key = getShortTag(item, &value);
                python::shared_py_object decoration =
                    value == item ? python::shared_py_object::fromBorrowed(item) : python::shared_py_object(value);
                builder.add(m_base_index_short.makeIterator(key, -1), std::move(decoration));
            } else if (isLongTag(item)) {
                builder.add(m_base_index_long.makeIterator(getLongTag(item), -1),
                            python::shared_py_object::fromBorrowed(item));
            } else {
                THROWF(InputException) << "Unable to convert to tag: " << Py_TYPE(item)->tp_name;
            }
        }
        auto [groups, observer] = builder.releaseObserved(-1, false);
        QueryPtr joined;
        // The flag is a template argument of the factory, so the two cases need two types; apart
        // from that the branches are the same.
        if (exclusive) {
            UniqueAND factory;
            factory.add(std::move(groups));
            factory.add(std::move(query));
            joined = factory.release(-1, false);
        } else {
            FT_ANDIteratorFactory<UniqueAddress, false> factory;
            factory.add(std::move(groups));
            factory.add(std::move(query));
            joined = factory.release(-1, false);
        }
        return {std::move(joined), std::move(observer)};
    }

    std::unique_ptr<TagProduct<UniqueAddress>> TagIndex::makeTagProduct(const IterableList &dimensions,
                                                                         const ObjectIterable &tag_source)
    {
        flush();
        std::vector<QueryPtr> begun;
        bool complete = true;
        for (const auto &dimension : dimensions) {
            begun.push_back(beginFresh(*dimension));
            if (!begun.back()) {
                // a dimension without results leaves no combination, and no tag to look at
                complete = false;
                // An iterator over no keys takes the place of the null one, so the list keeps one
                // entry per dimension and in the same order.
                begun.back() = std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(nullptr, nullptr, -1, true);
            }
        }
        QueryPtr tags = complete ? beginFresh(tag_source) : nullptr;
        const weak_swine_ptr<Fixture> fixture = m_fixture;
        const ShortIndex *index = &m_base_index_short;
        // Runs later, while the product is being iterated. It captures the fixture weakly and the
        // index by pointer, so the fixture has to be locked before the index is touched. The key's
        // address serves as the short tag, the same value getShortTag gives for a memo object.
        const TagProduct<UniqueAddress>::factory_t tagged = [fixture, index](UniqueAddress key, int) -> QueryPtr {
            const swine_ptr<Fixture> alive = fixture.lock();
            if (!alive) {
                THROWF(InternalException) << "Fixture closed while iteration";
            }
            return index->makeIterator(TagAddress(key.getAddress().m_value), -1);
        };
        return std::make_unique<TagProduct<UniqueAddress>>(std::move(begun), std::move(tags), tagged);
    }

    bool isObjectPendingUpdate(Fixture &fixture, UniqueAddress address)
    {
        // Changes are queued for writing, so another kind of fixture is answered without looking
        // for its index. A fixture that has no tag index yet has nothing pending either.
        if (fixture.getAccessType() != AccessType::READ_WRITE) {
            return false;
        }
        const TagIndex *index = fixture.getResourceManager().trySelect<TagIndex>();
        return index && index->isPendingUpdate(address);
    }

}
