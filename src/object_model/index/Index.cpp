/*
 * Keeps an index's changes in memory and writes them to a range tree in the fixture on flush. Adds
 * and removes go into a builder typed by key, together with the Python objects they concern; a
 * flush applies the builder to the tree and takes or gives back object references as pairs come
 * and go. Size, range and sort flush first, so they see pending changes. The key type starts as
 * AUTO, is fixed in memory by the first non-None key and reaches the record with the flush.
 * Iterators are detached before the tree is changed or freed.
 */
#include <object_model/index/Index.hpp>

#include <algorithm>
#include <iterator>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <core/collections/range_tree/RT_SortIterator.hpp>
#include <core/collections/range_tree/RangeIteratorFactory.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/index/IndexMembers.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::object_model
{

    using bindings::TypeId;

    namespace
    {

        python::PyTypeManager &types() { return python::PyToolkit::getTypeManager(); }

        [[noreturn]] void badIndexAddress() { THROWF_COLD(BadAddressException, "Invalid address accessed"); }

        [[noreturn]] void unsupportedDataType(IndexDataType type)
        {
            THROWF_COLD(InputException, "Unsupported index data type: ", static_cast<unsigned>(type));
        }

        // Guards the casts to IndexDataType elsewhere: a record with another index type, or a data
        // type outside 1 to 3, is refused before its fields are used.
        bool isIndexRecord(const o_index &record)
        {
            return record.getIndexType() == o_index::c_range_tree && record.getDataType() >= 1 &&
                   record.getDataType() <= 3;
        }

        // One table for the whole process, filled by bind and read by get without a lock here.
        IndexMemberOps s_member_ops;

    }

    void IndexMemberOps::bind(const IndexMemberOps &ops) { s_member_ops = ops; }

    const IndexMemberOps &IndexMemberOps::get()
    {
        // m_address stands for the whole table, so bind must be given a complete set of
        // operations; a partly filled one would pass this test.
        if (!s_member_ops.m_address) {
            THROWF(InternalException) << "Index members are not bound to a language toolkit";
        }
        return s_member_ops;
    }

    Index::Index(const swine_ptr<Fixture> &fixture)
    {
        // Taken before the record is created, so a failure here leaves no new record behind.
        m_mutation_log = fixture->addMutationHandler();
        initNew(fixture, IndexDataType::AUTO);
        gcRegister(true);
    }

    // The function-level try also covers the base initialiser, so an address that cannot be opened
    // and a record of the wrong kind both end in the same "Invalid address accessed" error.
    Index::Index(const swine_ptr<Fixture> &fixture, Address address, AccessFlags access_mode) try
        : base_type(tag_from_address(), fixture, address, access_mode)
    {
        if (!isIndexRecord(*getHandle())) {
            badIndexAddress();
        }
        m_stored_type = m_current_type = static_cast<IndexDataType>(getHandle()->getDataType());
        m_mutation_log = fixture->addMutationHandler();
        gcRegister(false);
    } catch (const BadAddressException &) {
        // Members and bases are already destroyed when this handler runs, so it may only throw and
        // must not touch the object.
        badIndexAddress();
    }

    Index::~Index()
    {
        unregister();
        // Nothing may escape a destructor, as that would end the process; a failing flush is
        // therefore swallowed.
        try {
            if (getAddress().isValid() && isDirty()) {
                flushNow();
            }
        } catch (...) {
            // what could not be written stays unwritten; the stored index is as it was
        }
    }

    // Dirty means that the builder holds entries. A pending set with an empty builder counts as
    // unchanged.
    bool Index::isDirty() const
    {
        return std::visit(
            [](const auto &pending) {
                if constexpr (std::is_same_v<std::decay_t<decltype(pending)>, std::monostate>) {
                    return false;
                } else {
                    return !pending.m_builder.empty();
                }
            },
            m_pending);
    }

    template <typename K> Index::Pending<K> &Index::pendingOf()
    {
        if (std::holds_alternative<std::monostate>(m_pending)) {
            m_pending.emplace<Pending<K>>();
        }
        // std::get throws if the variant holds the other key type, so a caller switching an index
        // from AUTO to UINT64 must convert the pending set first.
        return std::get<Pending<K>>(m_pending);
    }

    template <typename K> Index::tree_slot<K> &Index::slotOf()
    {
        if constexpr (std::is_signed_v<K>) {
            return m_signed_tree;
        } else {
            return m_unsigned_tree;
        }
    }

    // Returns the tree the record names, opened on demand and cached in the slot of its key type.
    // Without a stored tree the result is null unless create is set. K must match the index's data
    // type, with AUTO handled as signed, because the record's address alone does not tell the key
    // type.
    template <typename K> RangeTree<K> *Index::getRangeTree(bool create)
    {
        using other_t = std::conditional_t<std::is_signed_v<K>, std::uint64_t, std::int64_t>;
        tree_slot<K> &slot = slotOf<K>();
        const Address stored(getHandle()->getRangeTree());
        // The cache is valid only while the record still names the same address, so the address is
        // compared on each call.
        if (*slot && (*slot)->getAddress() == stored) {
            return slot->get();
        }
        // the record names another tree now, or the cached one has the other key type
        slot->reset();
        // At most one slot holds a tree, which lets commit and detach simply visit both.
        slotOf<other_t>()->reset();
        Memspace &memspace = *getFixture();
        if (stored.isValid()) {
            *slot = std::make_shared<RangeTree<K>>(mptr(memspace, stored));
        } else if (create) {
            auto tree = std::make_shared<RangeTree<K>>(memspace, c_max_block_size);
            try {
                getHandle().modify()->setRangeTree(tree->getAddress().m_value);
            } catch (...) {
                // The record never took the new tree's address, so nothing else could free its
                // storage later.
                tree->destroy();
                throw;
            }
            *slot = std::move(tree);
        }
        return slot->get();
    }

    mptr Index::indexPtr() const { return mptr(*getFixture(), getAddress()); }

    void Index::beforeChange()
    {
        // Registers the handle with the fixture once per dirty period. The flag stays set until
        // reportEmptied clears it, so a hundred adds in a row cause one registration and one
        // callback.
        if (!m_reported_dirty) {
            getFixture()->collectForFlush(&getHandle());
            m_reported_dirty = true;
            if (m_dirty_callback) {
                m_dirty_callback(true);
            }
        }
    }

    void Index::reportEmptied()
    {
        // The flag is cleared before the callback runs, and the callback fires only if a dirty
        // state had been reported.
        if (std::exchange(m_reported_dirty, false) && m_dirty_callback) {
            m_dirty_callback(false);
        }
    }

    void Index::detachIterators() { getFixture()->detachIterators(); }

    UniqueAddress Index::entryAddress(PyObject *object) const
    {
        const IndexMemberOps &ops = IndexMemberOps::get();
        const UniqueAddress address = ops.m_address(object);
        // The tree stores bare addresses, which have a meaning only inside the index's own
        // fixture.
        if (!isOwnedBy(*ops.m_fixture(object))) {
            THROWF(InputException) << "Index objects must belong to the index's prefix";
        }
        return address;
    }

    // Shared path of add and remove. None keys branch off to changeNull; others are converted to
    // the index's key type and queued in the builder, leaving the tree untouched until a flush.
    template <bool INSERT> void Index::change(FixtureLock &lock, PyObject *key, PyObject *object)
    {
        if (types().isNull(key)) {
            changeNull<INSERT>(lock, object);
            return;
        }
        const TypeId type_id = types().getTypeId(key);
        // An AUTO index takes the type the key suggests, while a typed index keeps its own and the
        // key must convert to it.
        const IndexDataType type = m_current_type == IndexDataType::AUTO ? getIndexDataType(type_id) : m_current_type;
        // every conversion first, so that a refused key changes nothing
        const UniqueAddress address = entryAddress(object);
        // Runs after the conversions. The index is registered for flushing before anything is
        // queued, so no entry can wait in an index the fixture does not know about.
        const auto record = [&](auto &pending, auto pair) {
            beforeChange();
            if constexpr (INSERT) {
                pending.m_builder.insert(pair);
            } else {
                // a pending insert may be of a pair the tree holds already
                pending.m_builder.cancelInsert(pair);
                pending.m_builder.erase(pair);
            }
            // A flush gets only addresses back from the tree and needs the object for each, so
            // both are kept together. Repeated changes to one object add repeated entries, which
            // flushPending tolerates.
            pending.m_objects.emplace_back(address, python::shared_py_object::fromBorrowed(object));
            // Only the in-memory type changes here; flushNow writes it to the record, and
            // dropPending can still undo it.
            m_current_type = type;
            m_mutation_log->onDirty();
        };
        if (type == IndexDataType::INT64) {
            const std::int64_t value = types().extractInt64(key);
            record(pendingOf<std::int64_t>(), BlockItemT<std::int64_t>{value, address});
        } else if (type == IndexDataType::UINT64) {
            const std::uint64_t value = extractIndexKey(type_id, key);
            if (auto *auto_typed = std::get_if<Pending<std::int64_t>>(&m_pending)) {
                // an auto index has only None entries pending
                auto [erases, inserts] = auto_typed->m_builder.takeNulls();
                Pending<std::uint64_t> taken{RangeTreeBuilder<std::uint64_t>(std::move(erases), std::move(inserts)),
                                             std::move(auto_typed->m_objects)};
                // The new set is complete before this assignment, because auto_typed points into
                // the variant being replaced. The objects move along with the None entries: after
                // addNull(x) and then a UINT64 key, the flush still has to find x by its address.
                m_pending = std::move(taken);
            }
            record(pendingOf<std::uint64_t>(), BlockItemT<std::uint64_t>{value, address});
        } else {
            THROWF(InputException) << "Index of type " << static_cast<unsigned>(type)
                                   << (INSERT ? " does not allow adding key type: " : " does not allow keys of type: ")
                                   << python::PyToolkit::getTypeName(Py_TYPE(key));
        }
    }

    // None entries carry no key, so they leave m_current_type as it is; an AUTO index holding only
    // None entries stays AUTO.
    template <bool INSERT> void Index::changeNull(FixtureLock &, PyObject *object)
    {
        const UniqueAddress address = entryAddress(object);
        const auto record = [&](auto &pending) {
            beforeChange();
            if constexpr (INSERT) {
                pending.m_builder.insertNull(address);
            } else {
                pending.m_builder.cancelInsertNull(address);
                pending.m_builder.eraseNull(address);
            }
            pending.m_objects.emplace_back(address, python::shared_py_object::fromBorrowed(object));
            m_mutation_log->onDirty();
        };
        // AUTO shares the signed builder, the same choice that flushing, size, range and sort make
        // for it.
        switch (m_current_type) {
            case IndexDataType::AUTO:
            case IndexDataType::INT64:
                record(pendingOf<std::int64_t>());
                break;
            case IndexDataType::UINT64:
                record(pendingOf<std::uint64_t>());
                break;
            default:
                unsupportedDataType(m_current_type);
        }
    }

    void Index::add(FixtureLock &lock, PyObject *key, PyObject *object) { change<true>(lock, key, object); }
    void Index::remove(FixtureLock &lock, PyObject *key, PyObject *object) { change<false>(lock, key, object); }
    void Index::addNull(FixtureLock &lock, PyObject *object) { changeNull<true>(lock, object); }
    void Index::removeNull(FixtureLock &lock, PyObject *object) { changeNull<false>(lock, object); }

    // Applies one builder to the tree, which is created if absent. The callbacks map each address
    // the tree reports back to its Python object to adjust the reference count.
    template <typename K> void Index::flushPending(Pending<K> &pending)
    {
        RangeTree<K> &tree = *getRangeTree<K>(true);
        auto &objects = pending.m_objects;
        // Sorted by address so that find can use a binary search and equal addresses lie side by
        // side.
        std::sort(objects.begin(), objects.end(),
                  [](const auto &a, const auto &b) { return a.first.getValue() < b.first.getValue(); });
        // The result is dereferenced unchecked: the address must be in objects, which holds
        // because each queued change stores its address there too.
        const auto find = [&objects](UniqueAddress address) {
            return std::lower_bound(objects.begin(), objects.end(), address,
                                    [](const auto &item, UniqueAddress a) { return item.first.getValue() < a.getValue(); })
                ->second.get();
        };
        const IndexMemberOps &ops = IndexMemberOps::get();
        // the references the tree's changes take and give back cannot fail once rehearsed, so a
        // failure leaves every stored pair with its reference
        for (auto it = objects.begin(); it != objects.end(); ++it) {
            // Rehearses once per distinct address: for sorted addresses 10, 10, 20 the first 10
            // and the 20 are prepared and the second 10 is skipped.
            if (it == objects.begin() || std::prev(it)->first.getValue() != it->first.getValue()) {
                ops.m_prepare(ops.m_fixture(it->second.get()), it->first);
            }
        }
        const typename RangeTree<K>::callback_t added = [&](UniqueAddress address) { ops.m_inc_ref(find(address)); };
        const typename RangeTree<K>::callback_t erased = [&](UniqueAddress address) {
            ops.m_unref(ops.m_fixture(find(address)), address);
        };
        pending.m_builder.flush(tree, &added, &erased);
    }

    // Writes pending entries, then the key type, then reports the index clean. Callers provide the
    // fixture lock themselves where one is needed; flushIfDirty takes it.
    void Index::flushNow()
    {
        // A handle without a record has nowhere to write to.
        if (!getAddress().isValid()) {
            return;
        }
        if (isDirty()) {
            // the record is written as well: the collector commits the objects whose records
            // were written, and the tree's handles must be committed with the changes
            getHandle().modify();
            // Detached before the tree changes, since iterators may be reading the blocks about to
            // be altered.
            detachIterators();
            if (auto *signed_keys = std::get_if<Pending<std::int64_t>>(&m_pending)) {
                flushPending(*signed_keys);
            } else {
                flushPending(std::get<Pending<std::uint64_t>>(m_pending));
            }
        }
        // Reached only when the flush succeeded; an exception above skips it and the pending set
        // is not dropped.
        m_pending = std::monostate();
        // The record is written only when the type differs, as after the first key in an AUTO
        // index.
        if (m_current_type != m_stored_type) {
            getHandle().modify()->setDataType(static_cast<std::uint16_t>(m_current_type));
            m_stored_type = m_current_type;
        }
        reportEmptied();
    }

    // Used by the reading methods. The lock is taken only if there is something to write, so
    // reading an unchanged index does not lock the fixture here.
    void Index::flushIfDirty()
    {
        if (isDirty()) {
            FixtureLock lock(getFixture());
            flushNow();
        }
    }

    void Index::flush(FixtureLock &) { flushNow(); }

    void Index::flush(bool revert)
    {
        if (revert) {
            rollback();
        } else {
            flushNow();
        }
    }

    // Restores the stored type as well: an AUTO index that became UINT64 through an unflushed key
    // is AUTO again and may take a signed key next.
    void Index::dropPending()
    {
        m_pending = std::monostate();
        m_current_type = m_stored_type;
    }

    // Pending changes never reached the tree, so forgetting them is enough and no reference counts
    // need undoing.
    void Index::rollback()
    {
        if (isDirty()) {
            detachIterators();
        }
        dropPending();
        reportEmptied();
    }

    std::uint64_t Index::size()
    {
        flushIfDirty();
        if (!getAddress().isValid() || !hasTree()) {
            return 0;
        }
        // The flush above has made the stored and current types equal, so the stored type selects
        // the slot.
        return m_stored_type == IndexDataType::UINT64 ? getRangeTree<std::uint64_t>(false)->size()
                                                      : getRangeTree<std::int64_t>(false)->size();
    }

    template <typename K> SharedPtrWrapper<K> Index::holder()
    {
        // the slot of an index just loaded is empty until its stored tree is opened
        if (hasTree()) {
            getRangeTree<K>(false);
        }
        // Hands over the slot rather than the tree inside it.
        return SharedPtrWrapper<K>(slotOf<K>());
    }

    // None becomes an empty optional, which rangeOf passes on as an open bound.
    template <typename K> std::optional<K> Index::keyOf(PyObject *key) const
    {
        if (types().isNull(key)) {
            return std::nullopt;
        }
        if constexpr (std::is_signed_v<K>) {
            return types().extractInt64(key);
        } else {
            return extractIndexKey(types().getTypeId(key), key);
        }
    }

    template <typename K> std::unique_ptr<IteratorFactory> Index::rangeOf(PyObject *min, PyObject *max, bool null_first)
    {
        RangeTree<K> *tree = hasTree() ? getRangeTree<K>(false) : nullptr;
        if (tree && !tree->getBlockIndex().empty()) {
            const RT_Range<K> range{keyOf<K>(min), true, keyOf<K>(max), true};
            return std::make_unique<RangeIteratorFactory<K>>(indexPtr(), holder<K>(), range, null_first);
        }
        // With no tree or no blocks, a factory is returned only if the bound on the None side is
        // open. With null_first set, min None gives a factory, while min 3 gives a null pointer,
        // which range passes to its caller.
        if ((null_first && types().isNull(min)) || (!null_first && types().isNull(max))) {
            return std::make_unique<RangeIteratorFactory<K>>(indexPtr(), holder<K>(), RT_Range<K>{}, true);
        }
        return nullptr;
    }

    std::unique_ptr<IteratorFactory> Index::range(PyObject *min, PyObject *max, bool null_first)
    {
        flushIfDirty();
        switch (m_stored_type) {
            case IndexDataType::AUTO:
            case IndexDataType::INT64:
                return rangeOf<std::int64_t>(min, max, null_first);
            case IndexDataType::UINT64:
                return rangeOf<std::uint64_t>(min, max, null_first);
            default:
                unsupportedDataType(m_stored_type);
        }
    }

    // Takes ownership of the query and sorts its results by this index; the overload below sorts
    // the output of another sort instead, so several indexes can be chained.
    std::unique_ptr<SortedIterator> Index::sort(std::unique_ptr<FT_Iterator<UniqueAddress>> query, bool ascending,
                                                bool null_first)
    {
        flushIfDirty();
        if (m_stored_type == IndexDataType::UINT64) {
            return std::make_unique<RT_SortIterator<std::uint64_t>>(indexPtr(), holder<std::uint64_t>(),
                                                                    std::move(query), ascending, null_first);
        }
        return std::make_unique<RT_SortIterator<std::int64_t>>(indexPtr(), holder<std::int64_t>(), std::move(query),
                                                               ascending, null_first);
    }

    std::unique_ptr<SortedIterator> Index::sort(std::unique_ptr<SortedIterator> inner, bool ascending, bool null_first)
    {
        flushIfDirty();
        if (m_stored_type == IndexDataType::UINT64) {
            return std::make_unique<RT_SortIterator<std::uint64_t>>(indexPtr(), holder<std::uint64_t>(),
                                                                    std::move(inner), ascending, null_first);
        }
        return std::make_unique<RT_SortIterator<std::int64_t>>(indexPtr(), holder<std::int64_t>(), std::move(inner),
                                                               ascending, null_first);
    }

    // Flushes first so that the trees and the record are committed with their final contents.
    void Index::commit()
    {
        flushNow();
        if (*m_signed_tree) {
            (*m_signed_tree)->commit();
        }
        if (*m_unsigned_tree) {
            (*m_unsigned_tree)->commit();
        }
        base_type::commit();
    }

    void Index::detach() const
    {
        if (*m_signed_tree) {
            (*m_signed_tree)->detach();
        }
        if (*m_unsigned_tree) {
            (*m_unsigned_tree)->detach();
        }
        base_type::detach();
    }

    // Gives back the references of all objects in the tree, then frees its storage. The slot is
    // chosen by the stored type, so this must run before that type is reset.
    void Index::freeTree()
    {
        if (!hasTree()) {
            return;
        }
        const swine_ptr<Fixture> fixture = getFixture();
        const IndexMemberOps &ops = IndexMemberOps::get();
        const auto release = [&](const auto &slot) {
            // the objects gathered and rehearsed, the record writable: once the record lets the
            // tree go nothing fails but the freeing of its storage, which leaves no stored pair
            const auto tree = *slot;
            std::vector<UniqueAddress> objects;
            // An address is kept as often as the tree reports it, so an object reported under two
            // keys is released twice.
            tree->forAll([&objects](UniqueAddress address) { objects.push_back(address); });
            for (const UniqueAddress address : objects) {
                ops.m_prepare(fixture, address);
            }
            o_index &record = *getHandle().modify();
            m_signed_tree->reset();
            m_unsigned_tree->reset();
            // Unlinked before the first reference is given back, so the record no longer names a
            // tree whose objects are being released.
            record.setRangeTree(0);
            for (const UniqueAddress address : objects) {
                ops.m_unref(fixture, address);
            }
            tree->destroy();
        };
        if (m_stored_type == IndexDataType::UINT64) {
            getRangeTree<std::uint64_t>(false);
            release(slotOf<std::uint64_t>());
        } else {
            getRangeTree<std::int64_t>(false);
            release(slotOf<std::int64_t>());
        }
    }

    // Empties the index and forgets its key type, so the next non-None key chooses it afresh.
    void Index::clear(FixtureLock &)
    {
        if (isDirty() || hasTree()) {
            detachIterators();
        }
        // Must precede the reset to AUTO below; otherwise a tree of unsigned keys would be opened
        // as a signed one.
        freeTree();
        dropPending();
        getHandle().modify()->setDataType(static_cast<std::uint16_t>(IndexDataType::AUTO));
        m_stored_type = m_current_type = IndexDataType::AUTO;
        m_mutation_log->onDirty();
        reportEmptied();
    }

    void Index::destroy()
    {
        m_mutation_log.reset();
        if (isDirty() || hasTree()) {
            detachIterators();
        }
        // The tree's address is in the record, so the tree goes before the record is destroyed.
        freeTree();
        dropPending();
        base_type::destroy();
        reportEmptied();
    }

    // Carries over only the data type and the index type. The tree address is left out, since it
    // belongs to the source fixture.
    v_object<o_index> Index::copyRecordTo(Fixture &target) const
    {
        return makeRecord(target, static_cast<IndexDataType>(getHandle()->getDataType()), getHandle()->getIndexType());
    }

    // Moves an empty index to another fixture; one already there is left alone.
    void Index::moveTo(const swine_ptr<Fixture> &target)
    {
        const swine_ptr<Fixture> source = getFixture();
        if (*source == *target) {
            return;
        }
        // size() flushes as well, so unflushed adds count as items and nothing is pending once
        // this check passes.
        if (size() != 0) {
            THROWF(InputException) << "Index with items cannot be moved to another fixture";
        }
        // Obtained before anything moves, so a failure here leaves the index in its old fixture
        // with its old log.
        std::shared_ptr<MutationLog> log = target->addMutationHandler();
        // an emptied tree stays with the old record, and goes with it
        std::shared_ptr<RangeTree<std::int64_t>> signed_tree = *m_signed_tree;
        std::shared_ptr<RangeTree<std::uint64_t>> unsigned_tree = *m_unsigned_tree;
        if (hasTree() && !signed_tree && !unsigned_tree) {
            getRangeTree<std::int64_t>(false);
            signed_tree = *m_signed_tree;
        }
        base_type::moveTo(target);
        // The cached trees belong to the old fixture. The local pointers keep them alive until
        // they are destroyed below.
        m_signed_tree->reset();
        m_unsigned_tree->reset();
        m_mutation_log = std::move(log);
        if (signed_tree) {
            signed_tree->destroy();
        }
        if (unsigned_tree) {
            unsigned_tree->destroy();
        }
    }

    void Index::incRef(bool tag) { getHandle().modify()->getHeader().incRef(tag); }
    void Index::decRef(bool tag) { getHandle().modify()->getHeader().decRef(tag); }

    // Opens a stored index's tree without an Index object. A wrong record or unreadable address
    // gives the same bad-address error as the loading constructor.
    template <typename K> RT_IndexSource<K> openRangeIndex(const swine_ptr<Fixture> &fixture, Address address)
    {
        std::uint16_t data_type = 0;
        std::uint64_t tree = 0;
        try {
            const v_object<o_index> record(tag_verified(), mptr(*fixture, address));
            if (!isIndexRecord(*record)) {
                badIndexAddress();
            }
            data_type = record->getDataType();
            tree = record->getRangeTree();
        } catch (const BadAddressException &) {
            badIndexAddress();
        }
        const bool uint64_index = data_type == static_cast<std::uint16_t>(IndexDataType::UINT64);
        // Rejects a key type that does not fit: signed K with a UINT64 record compares true with
        // true, unsigned K with an INT64 or AUTO record false with false, and both throw.
        if (std::is_signed_v<K> == uint64_index) {
            THROWF(InputException) << "Deserialize: invalid key type";
        }
        RT_IndexSource<K> source{mptr(*fixture, address), nullptr};
        // An index never flushed with entries has no tree; the source then keeps a null one.
        if (tree != 0) {
            source.m_tree = std::make_shared<RangeTree<K>>(mptr(*fixture, Address(tree)));
        }
        return source;
    }

    // These templates are defined in a .cpp, so both key types are instantiated here for callers
    // elsewhere.
    template RangeTree<std::int64_t> *Index::getRangeTree<std::int64_t>(bool);
    template RangeTree<std::uint64_t> *Index::getRangeTree<std::uint64_t>(bool);
    template RT_IndexSource<std::int64_t> openRangeIndex<std::int64_t>(const swine_ptr<Fixture> &, Address);
    template RT_IndexSource<std::uint64_t> openRangeIndex<std::uint64_t>(const swine_ptr<Fixture> &, Address);

}
