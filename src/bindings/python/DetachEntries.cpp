/*
 * Fills the atomic sections' detach table with one function per stored kind, each made from one of
 * two templates. Collections are matched by exact type and detached as soon as they hold a core
 * object; memo objects must also have a record. An entry that finds nothing to detach returns
 * silently, so the caller need not sort its objects first.
 */
#include <bindings/python/DetachEntries.hpp>

#include <bindings/python/CollectionRecords.hpp>
#include <bindings/python/Memo.hpp>
#include <bindings/python/Types.hpp>
#include <object_model/object/ObjectAnyImpl.hpp>

namespace hvk::python
{

    namespace
    {
        using bindings::TypeId;

        // The stored object of a record of the type, null when it holds none.
        template <typename RecordT> auto *storedIn(PyObject *object, const PyTypeObject &type) noexcept
        {
            // The cast is sound only after the exact type match; a subclass gives null here.
            // hasExt is asked before modifyExt, since a record may hold no core object at all.
            auto *record = Py_TYPE(object) == &type ? reinterpret_cast<RecordT *>(object) : nullptr;
            return record && record->hasExt() ? &record->modifyExt() : nullptr;
        }

        template <typename RecordT, PyTypeObject &type> void detachCollection(PyObject *object)
        {
            if (auto *collection = storedIn<RecordT>(object, type)) {
                collection->detach();
            }
        }

        template <typename MemoT> void detachMemo(PyObject *object)
        {
            // An embedded view has to leave before the cast below, which would read it as a full
            // memo record.
            if (!PyMemo_Check<MemoT>(object) || PyToolkit::isEmbeddedMemoObject(object)) {
                return;
            }
            MemoT &memo = *reinterpret_cast<MemoT *>(object);
            // A pending memo object already has a core but no record, so it has no stored state to
            // go back to.
            if (memo.hasExt() && object_model::ObjectAnyImpl::of(memo.ext()).hasRecord()) {
                memo.modifyExt().detach();
            }
        }
    }

    void addDetachEntries(DetachTable &table) noexcept
    {
        const auto set = [&](TypeId id, AtomicContext::DetachFunction entry) {
            table[static_cast<std::size_t>(id)] = entry;
        };
        set(TypeId::MEMO_OBJECT, detachMemo<MemoRecord>);
        set(TypeId::MEMO_IMMUTABLE_OBJECT, detachMemo<MemoImmutableRecord>);
        set(TypeId::HVK_LIST, detachCollection<ListRecord, ListObjectType>);
        set(TypeId::HVK_DICT, detachCollection<DictRecord, DictObjectType>);
        set(TypeId::HVK_TUPLE, detachCollection<TupleRecord, TupleObjectType>);
        set(TypeId::HVK_SET, detachCollection<SetRecord, SetObjectType>);
        set(TypeId::HVK_INDEX, detachCollection<IndexRecord, IndexObjectType>);
        set(TypeId::HVK_BYTEARRAY, detachCollection<ByteArrayRecord, ByteArrayObjectType>);
        set(TypeId::HVK_WEAK_SET, detachCollection<WeakSetRecord, WeakSetObjectType>);
    }

}
