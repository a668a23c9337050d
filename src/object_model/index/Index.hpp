// object_model::Index: the persistent range index: memo objects entered under int, date, time,
// datetime or Decimal keys, or None, in a range tree (RangeTree) named by its o_index record,
// for range queries and sorts. Changes are buffered (add, remove) and applied in one batch
// before every read (size, range, sort), on commit through the collector's flush, before a
// move and on release; an atomic cancel rolls them back. The first key that is not None fixes
// the key type (IndexDataType): int keys an int64 tree, the others a uint64 tree over their
// ordered forms (IndexKey.hpp); clear returns the index to auto.
// Holds one persistent reference on every object it contains (taken when its pair is written,
// dropped when it is erased, cleared or destroyed), and while pending a language reference.
// The cached tree keeps its key type: asked for the other one, the index reopens the stored
// tree as that type. Range factories and sorts reach the tree through the index's slot of
// their key type, so after a clear they see the tree the record names now, or none.
// Not thread-safe: callers hold the API lock; changes run under the caller's FixtureLock.
// Invariants: the dirty callback alternates, true when the buffer fills, false when it
// empties; the stored data type changes only by a flush or a clear; a flush that changes the
// tree writes the record too, as the collector commits an object's handles with its record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <bindings/python/TypeId.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/collections/range_tree/IteratorFactory.hpp>
#include <core/collections/range_tree/RT_IndexSource.hpp>
#include <core/collections/range_tree/RT_Range.hpp>
#include <core/collections/range_tree/RangeTree.hpp>
#include <core/collections/range_tree/RangeTreeBuilder.hpp>
#include <core/collections/range_tree/SharedPtrWrapper.hpp>
#include <core/collections/range_tree/SortedIterator.hpp>
#include <core/memory/AccessOptions.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/ObjectBase.hpp>
#include <object_model/index/IndexKey.hpp>
#include <object_model/index/o_index.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/MutationLog.hpp>

namespace hvk::object_model
{

    class Index : public ObjectBase<Index, v_object<o_index>, StorageClass::HVK_INDEX, true>
    {
        using base_type = ObjectBase<Index, v_object<o_index>, StorageClass::HVK_INDEX, true>;

    public:
        using DirtyCallback = std::function<void(bool)>;
        static constexpr std::uint32_t c_max_block_size = 262144;

        // No storage: stands in for a dropped index.
        Index() = default;
        // A new auto-typed index, registered with the fixture's collector.
        // Requires: a writable fixture held under a fixture lock.
        explicit Index(const swine_ptr<Fixture> &fixture);
        // The index at the address. BadAddressException "Invalid address accessed" when the
        // address names no index record (live, 24 bytes, index type 1, data type 1 to 3).
        Index(const swine_ptr<Fixture> &fixture, Address address, AccessFlags access_mode = {});
        Index(const Index &) = delete;
        Index &operator=(const Index &) = delete;
        ~Index();

        // Records a pending insert (or, for remove, cancels a pending insert of the pair and
        // records an erase, which a later add of the pair overrides). InputException
        // "Unsupported index key type: " + TypeId, "Expected an integer object, got " + type
        // name, "Unable to convert object of type " + type name + " to UInt64", "Expected a memo
        // object", "Index objects must belong to the index's prefix" (the entries hold
        // addresses of the index's own prefix); nothing pending changes then.
        // Requires: lock holds the index's fixture.
        void add(FixtureLock &lock, PyObject *key, PyObject *object);
        void remove(FixtureLock &lock, PyObject *key, PyObject *object);
        void addNull(FixtureLock &lock, PyObject *object);
        void removeNull(FixtureLock &lock, PyObject *object);

        // Applies the pending changes; a failure keeps the batch's rest pending.
        void flush(FixtureLock &lock);
        // Rolls back (revert) or flushes, then reports the buffer empty.
        void flush(bool revert);
        static void flushOp(void *instance, bool revert) { static_cast<Index *>(instance)->flush(revert); }
        // Applies the pending changes under a FixtureLock of its own when there are any.
        void flushIfDirty();
        void rollback();
        bool isDirty() const;
        // The callback learns each change of isDirty() as it is reported; it is called last in
        // the call that reports it, so it may let the index's owner go.
        void setDirtyCallback(DirtyCallback callback) { m_dirty_callback = std::move(callback); }
        bool hasDirtyCallback() const { return static_cast<bool>(m_dirty_callback); }

        // Entries: pairs and None entries; flushes first.
        std::uint64_t size();
        IndexDataType getDataType() const { return m_current_type; }

        // The objects with min <= key <= max (an absent bound, None, leaves the side open),
        // None entries first or last; null for an empty result. Flushes first.
        std::unique_ptr<IteratorFactory> range(PyObject *min, PyObject *max, bool null_first);
        // The objects of the query ordered by key (ties by address in the sort direction).
        std::unique_ptr<SortedIterator> sort(std::unique_ptr<FT_Iterator<UniqueAddress>> query, bool ascending,
                                             bool null_first);
        // A sort nested over an earlier one: by key, then by the inner order.
        std::unique_ptr<SortedIterator> sort(std::unique_ptr<SortedIterator> inner, bool ascending, bool null_first);

        void commit();
        // Lets go of every mapping (the tree's too); pending changes stay.
        void detach() const;
        // Drops every entry (and its reference) and frees the tree; back to auto.
        // Requires: lock holds the index's fixture.
        void clear(FixtureLock &lock);
        // The collector's drop: every reference released, every block and the record freed.
        void destroy();
        // Flushes, then moves the record into the target. InputException "Index with items
        // cannot be moved to another fixture" for an index that holds entries, nothing changed.
        // Requires: both fixtures held under fixture locks.
        void moveTo(const swine_ptr<Fixture> &target);
        v_object<o_index> copyRecordTo(Fixture &target) const;

        void incRef(bool tag);
        void decRef(bool tag);

        // The tree of the key type, opened or (with create) made; null when there is none.
        template <typename K> RangeTree<K> *getRangeTree(bool create);

    private:
        template <typename K> using tree_slot = std::shared_ptr<std::shared_ptr<RangeTree<K>>>;

        // The pending changes of one key type and the language objects they name, each kept
        // alive until the flush.
        template <typename K> struct Pending
        {
            RangeTreeBuilder<K> m_builder;
            std::vector<std::pair<UniqueAddress, python::shared_py_object>> m_objects;
        };
        using pending_t = std::variant<std::monostate, Pending<std::int64_t>, Pending<std::uint64_t>>;

        template <typename K> Pending<K> &pendingOf();
        template <typename K> tree_slot<K> &slotOf();
        template <typename K> void flushPending(Pending<K> &pending);
        template <typename K> std::unique_ptr<IteratorFactory> rangeOf(PyObject *min, PyObject *max, bool null_first);
        template <typename K> SharedPtrWrapper<K> holder();
        template <typename K> std::optional<K> keyOf(PyObject *key) const;
        // The key type a key fixes (auto only); the pending None entries move to a uint64
        // buffer when it fixes uint64.
        void chooseDataType(PyObject *key);
        template <bool INSERT> void change(FixtureLock &lock, PyObject *key, PyObject *object);
        template <bool INSERT> void changeNull(FixtureLock &lock, PyObject *object);
        // The object's unique address, refused unless it is a memo object of the index's prefix.
        UniqueAddress entryAddress(PyObject *object) const;
        void beforeChange();
        void flushNow();
        void dropPending();
        void reportEmptied();
        void detachIterators();
        // Releases every entry's reference and frees every block; the record names no tree.
        void freeTree();
        bool hasTree() const { return getHandle()->getRangeTree() != 0; }
        mptr indexPtr() const;

        pending_t m_pending;
        IndexDataType m_stored_type = IndexDataType::AUTO;
        IndexDataType m_current_type = IndexDataType::AUTO;
        tree_slot<std::int64_t> m_signed_tree = std::make_shared<std::shared_ptr<RangeTree<std::int64_t>>>();
        tree_slot<std::uint64_t> m_unsigned_tree = std::make_shared<std::shared_ptr<RangeTree<std::uint64_t>>>();
        std::shared_ptr<MutationLog> m_mutation_log;
        DirtyCallback m_dirty_callback;
        bool m_reported_dirty = false;
    };

    // The index record at the address and its tree as the readers of stored range and sort
    // iterators need them. BadAddressException "Invalid address accessed" when the address
    // names no index; InputException "Deserialize: invalid key type" when the index's key
    // type is not K.
    template <typename K> RT_IndexSource<K> openRangeIndex(const swine_ptr<Fixture> &fixture, Address address);

    extern template RangeTree<std::int64_t> *Index::getRangeTree<std::int64_t>(bool);
    extern template RangeTree<std::uint64_t> *Index::getRangeTree<std::uint64_t>(bool);
    extern template RT_IndexSource<std::int64_t> openRangeIndex<std::int64_t>(const swine_ptr<Fixture> &, Address);
    extern template RT_IndexSource<std::uint64_t> openRangeIndex<std::uint64_t>(const swine_ptr<Fixture> &, Address);

}
