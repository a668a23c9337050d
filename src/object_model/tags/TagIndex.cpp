#include <object_model/tags/TagIndex.hpp>

#include <optional>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/class/FieldDef.hpp>
#include <object_model/enum/EnumFactory.hpp>
#include <object_model/enum/EnumValue.hpp>
#include <object_model/tags/TagDef.hpp>
#include <workspace/Fixture.hpp>

// Kinds of tags, by the TypeId of the Python argument:
//   string                 its handle in the prefix's string pool
//   memo object            its UniqueAddress >> 14 (another prefix's: long {UUID, address})
//   enum value             its packed UID (bit 63 set); another prefix's migrated here first
//   field definition       (class UID << 32) | the member's long index
//   class                  the class record's address (the type tag)
//   enum value repr        the packed UID of its value here, 0 when none
//   tag object             its address (another prefix's: long {UUID, address})
//   (field definition, short tag)   long {field, value}
// Flush applies the short, the long and then the type batch; an object's last non-passive
// tag removed, with nothing else referencing it, queues the removal of its type tags within
// the same flush.

namespace hvk::object_model
{

    namespace
    {
        using TypeId = bindings::TypeId;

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
            return Py_TYPE(object)->tp_iter != nullptr || PySequence_Check(object);
        }

        bool isStringOrNotIterable(PyObject *object) { return PyUnicode_Check(object) || !isIterable(object); }

        bool isMemo(TypeId id) { return id == TypeId::MEMO_OBJECT || id == TypeId::MEMO_IMMUTABLE_OBJECT; }

        bool isFieldDef(PyObject *object)
        {
            const auto [found, id] = typeIdOf(object);
            return found && id == TypeId::HVK_FIELD_DEF;
        }

        // The items of a non-string iterable, read once. InputException "Unable to get
        // iterator" when it cannot be iterated.
        python::shared_py_object itemsOf(PyObject *object)
        {
            python::shared_py_object items(PySequence_Fast(object, ""));
            if (!items) {
                PyErr_Clear();
                THROWF(InputException) << "Unable to get iterator";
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

        std::uint64_t markedValue(std::uint64_t value) { return TagAddress(value).markedPassive().m_value; }
    }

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
        if (const Address map = (*this)->getIndexMap(); map.isValid()) {
            m_short_tag_index_map = std::make_unique<IndexMap>(mptr(ptr.getMemspace(), map), cache);
        }
    }

    TagIndex::~TagIndex() { dropPythonState(); }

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
        if (fixture->getAccessType() == AccessType::READ_WRITE) {
            return {python::PyToolkit::addTagFromString(object, m_string_pool, added), true};
        }
        const TagAddress tag = python::PyToolkit::getTagFromString(object, m_string_pool);
        return {tag, tag.normalised() != 0};
    }

    std::pair<TagAddress, bool> TagIndex::tryAddShortTagFromMemo(PyObject *object) const
    {
        const Address address = python::PyToolkit::getMemoUniqueAddress(object).getAddress();
        return {address.m_value, python::PyToolkit::getFixtureUUID(object) == m_fixture_uuid};
    }

    std::pair<TagAddress, bool> TagIndex::tryAddShortTagFromTag(PyObject *object) const
    {
        const auto [uuid, address] = python::PyToolkit::extractTag(object).getLongAddress(m_class_factory);
        return {address, uuid == m_fixture_uuid};
    }

    TagAddress TagIndex::getShortTagFromEnumValue(const EnumValue &value, PyObject **lang_value) const
    {
        const swine_ptr<Fixture> own = value.getFixture().lock();
        if (own && own->getUUID() == m_fixture_uuid) {
            return value.getUID().asULong();
        }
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

    bool TagIndex::isLongTag(TypeId type_id, PyObject *object) const
    {
        if (type_id != TypeId::HVK_TAG) {
            return false;
        }
        return python::PyToolkit::extractTag(object).getLongAddress(m_class_factory).first != m_fixture_uuid;
    }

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

    TagIndex::LongTag TagIndex::getLongTag(PyObject *object) const
    {
        const auto [found, id] = typeIdOf(object);
        return getLongTag(found ? id : TypeId::NULL_OBJECT, object);
    }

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
        bool added = false;
        const std::pair<TagAddress, bool> tag = tryAddShortTag(object, added);
        if (added) {
            m_new_tags.insert(tag.first.normalised());
        }
        return tag;
    }

    std::pair<TagAddress, bool> TagIndex::tryGetCompositeKey(PyObject *object)
    {
        const auto [found, id] = typeIdOf(object);
        if (!found) {
            return {TagAddress(0), false};
        }
        return tryGetCompositeKey(id, object);
    }

    std::pair<TagAddress, bool> TagIndex::tryGetCompositeKey(TypeId id, PyObject *object)
    {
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

    TagAddress TagIndex::addCompositeKey(PyObject *object)
    {
        const auto [tag, found] = tryAddNoted(object);
        if (!found) {
            THROWF(InputException) << "Unable to add foreign composite tag";
        }
        return tag;
    }

    std::pair<TagAddress, bool> TagIndex::tryGetStoredShortTag(TagAddress tag) const
    {
        ShortIndex::entry_type entry(tag, Address(0));
        if (!m_base_index_short.findOne(entry)) {
            return {tag, false};
        }
        return {entry.m_key, true};
    }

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
            return {m_last_address, nullptr};
        }
        if (python::PyToolkit::hasMemoInstance(object)) {
            const UniqueAddress address = python::PyToolkit::getMemoUniqueAddress(object);
            if (m_pending_objects.find(address.m_value) == m_pending_objects.end()) {
                m_pending_objects.emplace(address.m_value, ExtRef::fromBorrowed(object));
            }
            m_last_object = object;
            m_last_address = address;
            return {address, nullptr};
        }
        if (m_active_refs.find(object) == m_active_refs.end()) {
            m_active_refs.emplace(object, ExtRef::fromBorrowed(object));
        }
        return {UniqueAddress(), &m_active_values.try_emplace(object).first->second};
    }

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

    void TagIndex::addTags(PyObject *object, PyObject *const *tags, std::size_t count, bool passive)
    {
        if (count == 0) {
            return;
        }
        if (passive) {
            checkPassive(tags, count);
        }
        const ObjectKey key = resolveKey(object);
        const DirtyOnExit dirty(*m_mutation_log);
        for (std::size_t i = 0; i < count; ++i) {
            PyObject *tag = tags[i];
            if (isStringOrNotIterable(tag)) {
                bool added = false;
                const auto [short_tag, found] = tryAddShortTag(tag, added);
                if (found) {
                    if (added) {
                        m_new_tags.insert(short_tag.normalised());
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
            const bool mark = passive && !pair;
            const TagMakerSequence sequence(ForwardIterator(tag), ForwardIterator::end(),
                                            [this, mark](PyObject *item) {
                                                const auto [item_tag, found] = tryAddNoted(item);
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

    void TagIndex::removeTags(PyObject *object, PyObject *const *tags, std::size_t count)
    {
        if (count == 0) {
            return;
        }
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
                if (size == 2 && isFieldDef(item[0]) && isShortTag(item[1])) {
                    const LongTag long_tag{{getCompositeKey(item[0]).m_value, getCompositeKey(item[1]).m_value}};
                    longBatch()->removeTag(keyOf(), long_tag);
                    continue;
                }
                for (Py_ssize_t n = 0; n < size; ++n) {
                    shortBatch(false)->removeTag(keyOf(), getCompositeKey(item[n]));
                }
            }
        }
    }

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

    void TagIndex::removeTypeTag(UniqueAddress object, Address class_address)
    {
        shortBatch(true)->removeTag(ObjectKey(object, nullptr), TagAddress(class_address.m_value));
        m_mutation_log->onDirty();
    }

    // Composites.

    TagIndex::IndexMap &TagIndex::getShortTagIndexMap()
    {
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
        return m_short_tag_index_map->open(address, m_class_factory, m_enum_factory, m_string_pool, m_cache,
                                           m_mutation_log);
    }

    std::shared_ptr<TagIndex> TagIndex::addComposite(PyObject *, TagAddress key)
    {
        IndexMap &map = getShortTagIndexMap();
        if (const std::optional<Address> address = map.find(key)) {
            return openNested(*address);
        }
        std::shared_ptr<TagIndex> created =
            map.insert(key, m_class_factory, m_enum_factory, m_string_pool, m_cache, m_mutation_log);
        m_mutation_log->onDirty();
        return created;
    }

    std::shared_ptr<TagIndex> TagIndex::tryUpdateComposite(PyObject *, TagAddress key)
    {
        if (!m_short_tag_index_map) {
            return nullptr;
        }
        const std::optional<Address> address = m_short_tag_index_map->find(key);
        return address ? openNested(*address) : nullptr;
    }

    std::unique_ptr<FT_Iterator<UniqueAddress>> TagIndex::makeIterator(std::vector<TagAddress> &&path,
                                                                       int direction) const
    {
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
        const TagAddress last = path.back();
        return index->m_base_index_short.makeIterator(last, direction, std::move(path));
    }

    // String references.

    bool TagIndex::isString(TagAddress tag) const
    {
        return m_string_pool.getPoolMemspace().getAllocator().inRange(Address(tag.normalised()));
    }

    void TagIndex::tryTagIncRef(TagAddress tag)
    {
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
        return !m_pending_objects.empty() || !m_active_values.empty() || !m_active_refs.empty();
    }

    void TagIndex::clearPythonState() noexcept
    {
        m_pending_objects.clear();
        m_last_object = nullptr;
        m_active_values.clear();
        m_active_refs.clear();
    }

    bool TagIndex::flushNested(Fixture *fixture)
    {
        if (!m_short_tag_index_map) {
            return false;
        }
        std::vector<TagAddress> emptied;
        m_short_tag_index_map->forEachTracked([&](TagIndex &nested) {
            if (!nested.flush()) {
                if (const auto key = m_short_tag_index_map->findKeyOf(Address(nested.getAddress()))) {
                    emptied.push_back(*key);
                }
            }
        });
        if (!emptied.empty()) {
            if (fixture) {
                fixture->detachIterators();
            }
            for (const TagAddress key : emptied) {
                m_short_tag_index_map->erase(key, m_class_factory, m_enum_factory, m_string_pool, m_cache,
                                             m_mutation_log);
            }
        }
        // a nested index not open here is not known to be empty
        return m_short_tag_index_map->size() > 0;
    }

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
        if (!python::PyToolkit::decRefMemo(true, object) || !isAbandoned(object, address)) {
            return;
        }
        ShortBatch &types = shortBatch(true);
        for (const Class *type = &python::PyToolkit::getMemoType(object); type; type = type->getBaseClassPtr()) {
            types->removeTag(ObjectKey(address, nullptr), TagAddress(type->getAddress().m_value));
        }
    }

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
        for (const std::uint64_t tag : m_new_tags) {
            m_string_pool.unRefByAddr(static_cast<pools::RC_LimitedStringPool::PtrT>(tag));
        }
        m_new_tags.clear();
    }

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

    bool TagIndex::flush()
    {
        const swine_ptr<Fixture> fixture = m_fixture.lock();
        Fixture::DetachGuard pass;
        if (fixture) {
            pass = fixture->beginIteratorDetach();
        }
        const bool nested = flushNested(fixture.get());
        if (!m_batch_short.empty() || !m_batch_long.empty() || !m_batch_types.empty()) {
            std::optional<python::GIL_Lock> gil;
            if (hasPythonState()) {
                gil.emplace();
            }
            buildActiveValues();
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
            if (!assureEmpty()) {
                if (fixture) {
                    fixture->detachIterators();
                }
                const ShortIndex::BatchOperation::ValueCallback added = [this](UniqueAddress a) { onObjectAdded(a); };
                const ShortIndex::BatchOperation::ValueCallback removed = [this](UniqueAddress a) {
                    onObjectRemoved(a);
                };
                const ShortIndex::BatchOperation::KeyCallback short_created = [this](TagAddress t) { tryTagIncRef(t); };
                const ShortIndex::BatchOperation::KeyCallback short_removed = [this](TagAddress t) { tryTagDecRef(t); };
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
                if (m_batch_types) {
                    revertAbandonedTypeTags();
                    if (!m_batch_types.assureEmpty()) {
                        m_batch_types->flush(&added, nullptr, &short_created, &short_removed);
                    }
                }
            }
            forgetApplied();
        }
        return m_base_index_short.size() > 0 || m_base_index_long.size() > 0 || nested || !m_batch_short.empty() ||
               !m_batch_long.empty() || !m_batch_types.empty();
    }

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

    void TagIndex::detach() const
    {
        m_base_index_short.detach();
        m_base_index_long.detach();
        if (m_short_tag_index_map) {
            m_short_tag_index_map->detach();
        }
        v_object::detach();
    }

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
        m_batch_short.reset();
        m_batch_long.reset();
        m_batch_types.reset();
        // the creation references of strings made for the changes dropped
        releaseNewTags();
        dropPythonState();
    }

    void TagIndex::close()
    {
        if (m_short_tag_index_map) {
            m_short_tag_index_map->forEachTracked([](TagIndex &nested) { nested.close(); });
        }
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
            if (!empty() || m_base_index_short.size() > 0 || m_base_index_long.size() > 0) {
                fixture->detachIterators();
            }
        }
        rollback();
        m_base_index_short.clear();
        m_base_index_long.clear();
    }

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

    bool isObjectPendingUpdate(Fixture &fixture, UniqueAddress address)
    {
        if (fixture.getAccessType() != AccessType::READ_WRITE) {
            return false;
        }
        const TagIndex *index = fixture.getResourceManager().trySelect<TagIndex>();
        return index && index->isPendingUpdate(address);
    }

}
