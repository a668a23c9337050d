// The type manager's extract operations: the core objects out of the module's records.
#include <bindings/python/PyTypeManager.hpp>

#include <bindings/python/CollectionRecords.hpp>
#include <bindings/python/Memo.hpp>
#include <bindings/python/Types.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/get_type_name.hpp>
#include <object_model/object/ObjectAnyImpl.hpp>

namespace hvk::python
{

    namespace
    {
        constexpr const char *c_expected_memo = "Expected a memo object";

        // Takes the core type from what the record's modifyExt() returns, with the reference
        // stripped, so a record type alone is enough to name its core. The declval expression is
        // never evaluated, so no record has to exist.
        template <typename RecordT> using CoreOf = std::remove_reference_t<decltype(std::declval<RecordT &>().modifyExt())>;

        // The core of a record, which its type names; InternalException "Instance of type: ...
        // is no longer accessible" when the record holds none.
        template <typename RecordT> CoreOf<RecordT> &madeCore(PyObject *object)
        {
            // The cast checks nothing: the caller must already have established that the object is
            // a RecordT, as coreOf and the memo checks below do before they come here.
            RecordT &record = *reinterpret_cast<RecordT *>(object);
            // The presence of a core is tested before modifyExt() is called, so an empty record
            // ends in an exception and not in a reference to a core that was never made.
            if (!record.hasExt()) {
                THROWF_COLD(InternalException, "Instance of type: ", object_model::get_type_name<CoreOf<RecordT>>(),
                            " is no longer accessible");
            }
            return record.modifyExt();
        }

        // The core of a record of exactly the type; InputException with the text otherwise.
        template <typename RecordT> CoreOf<RecordT> &coreOf(PyObject *object, PyTypeObject &type, const char *expected)
        {
            // Null is tested first because Py_TYPE reads the object. Comparing the type pointer
            // itself, not PyObject_TypeCheck, refuses subclasses too; a builtin Python list given
            // to extractList has PyList_Type, not ListObjectType, and raises "Expected a list
            // object".
            if (!object || Py_TYPE(object) != &type) {
                THROWF(InputException) << expected;
            }
            return madeCore<RecordT>(object);
        }

        // Both checks of coreOf come before beginModify, so an object of the wrong type or without
        // a core raises before anything is recorded. Unlike beginModifyMemo, this calls
        // beginModify without asking hasRecord() first.
        template <typename RecordT>
        CoreOf<RecordT> &mutableCoreOf(PyObject *object, PyTypeObject &type, const char *expected)
        {
            CoreOf<RecordT> &core = coreOf<RecordT>(object, type, expected);
            core.beginModify(object);
            return core;
        }

        // Maps a memo core type to the record that holds it. The primary template has no
        // definition, so using any core type without a specialization here fails to compile
        // instead of casting to a wrong record.
        template <typename CoreT> struct MemoRecordOf;
        template <> struct MemoRecordOf<PyToolkit::MemoObject>
        {
            using type = MemoRecord;
        };
        template <> struct MemoRecordOf<PyToolkit::MemoImmutableObject>
        {
            using type = MemoImmutableRecord;
        };

        // Memo objects belong to many Python classes, so the kind is decided by PyMemo_Check on
        // the record type and not by one type pointer as in coreOf. An object of the other memo
        // kind is refused with the same text as one that is no memo at all.
        template <typename CoreT> CoreT &memoCoreOf(PyObject *object)
        {
            using RecordT = typename MemoRecordOf<CoreT>::type;
            if (!PyMemo_Check<RecordT>(object)) {
                THROWF(InputException) << c_expected_memo;
            }
            return madeCore<RecordT>(object);
        }

        // Null for anything but a memo object of the kind with its core.
        template <typename CoreT> CoreT *tryMemoCoreOf(PyObject *object)
        {
            using RecordT = typename MemoRecordOf<CoreT>::type;
            // The order matters: hasExt() reads through the cast record, which is valid only once
            // PyMemo_Check has confirmed the kind.
            if (!PyMemo_Check<RecordT>(object) || !reinterpret_cast<RecordT *>(object)->hasExt()) {
                return nullptr;
            }
            return &reinterpret_cast<RecordT *>(object)->modifyExt();
        }

        // Tries the mutable kind first and leaves the refusal to memoCoreOf, so an object of
        // neither kind raises "Expected a memo object". A MemoRecord without a core raises the
        // InternalException of madeCore and does not go on to the immutable check.
        object_model::ObjectAnyImpl &anyMemoCoreOf(PyObject *object)
        {
            if (PyMemo_Check<MemoRecord>(object)) {
                return object_model::ObjectAnyImpl::of(madeCore<MemoRecord>(object));
            }
            return object_model::ObjectAnyImpl::of(memoCoreOf<PyToolkit::MemoImmutableObject>(object));
        }

        // A pending object has no stored data to read again: only a stored one is recorded.
        void beginModifyMemo(const object_model::ObjectAnyImpl &core, PyObject *object)
        {
            if (core.hasRecord()) {
                core.beginModify(object);
            }
        }

        // Runs ahead of the memo check in the reading forms, so that a weak proxy gets its own
        // error and not the general one. Null passes through here and is left to the check that
        // follows.
        void refuseWeakProxy(PyObject *object)
        {
            if (object && PyToolkit::isWeakProxy(object)) {
                PyToolkit::notBuilt("WeakProxy");
            }
        }
    }

    template <typename CoreT> CoreT &PyTypeManager::extractObject(PyObject *object) const
    {
        refuseWeakProxy(object);
        return memoCoreOf<CoreT>(object);
    }

    template <typename CoreT> CoreT &PyTypeManager::extractMutableObject(PyObject *object) const
    {
        // The core is looked up first because beginModifyMemo needs its untyped view to ask
        // hasRecord(). A memo object still pending is returned ready for change with nothing
        // recorded.
        CoreT &core = memoCoreOf<CoreT>(object);
        beginModifyMemo(object_model::ObjectAnyImpl::of(core), object);
        return core;
    }

    template <typename CoreT> CoreT *PyTypeManager::tryExtractMutableObject(PyObject *object) const
    {
        // A null result leaves nothing recorded, so a caller may probe with one kind and then try
        // the other without side effects on an open atomic section.
        CoreT *core = tryMemoCoreOf<CoreT>(object);
        if (core) {
            beginModifyMemo(object_model::ObjectAnyImpl::of(*core), object);
        }
        return core;
    }

    // The header only declares these templates, so other translation units link against the
    // instantiations below. A further memo kind needs a MemoRecordOf specialization and its own
    // line for each of the three templates.
    template PyToolkit::MemoObject &PyTypeManager::extractObject<PyToolkit::MemoObject>(PyObject *) const;
    template PyToolkit::MemoImmutableObject &
    PyTypeManager::extractObject<PyToolkit::MemoImmutableObject>(PyObject *) const;
    template PyToolkit::MemoObject &PyTypeManager::extractMutableObject<PyToolkit::MemoObject>(PyObject *) const;
    template PyToolkit::MemoImmutableObject &
    PyTypeManager::extractMutableObject<PyToolkit::MemoImmutableObject>(PyObject *) const;
    template PyToolkit::MemoObject *PyTypeManager::tryExtractMutableObject<PyToolkit::MemoObject>(PyObject *) const;
    template PyToolkit::MemoImmutableObject *
    PyTypeManager::tryExtractMutableObject<PyToolkit::MemoImmutableObject>(PyObject *) const;

    object_model::ObjectAnyImpl &PyTypeManager::extractAnyObject(PyObject *object) const
    {
        refuseWeakProxy(object);
        return anyMemoCoreOf(object);
    }

    object_model::ObjectAnyImpl &PyTypeManager::extractMutableAnyObject(PyObject *object) const
    {
        object_model::ObjectAnyImpl &core = anyMemoCoreOf(object);
        beginModifyMemo(core, object);
        return core;
    }

    object_model::ObjectAnyImpl *PyTypeManager::tryExtractObject(PyObject *object) const
    {
        // A missing core counts as not found here: a MemoRecord without one falls through both
        // tests and gives null, where extractAnyObject would raise. The result is not const, yet
        // beginModify is not called, so changes belong with the Mutable forms.
        if (auto *core = tryMemoCoreOf<PyToolkit::MemoObject>(object)) {
            return &object_model::ObjectAnyImpl::of(*core);
        }
        if (auto *core = tryMemoCoreOf<PyToolkit::MemoImmutableObject>(object)) {
            return &object_model::ObjectAnyImpl::of(*core);
        }
        return nullptr;
    }

    const PyToolkit::List &PyTypeManager::extractList(PyObject *object) const
    {
        // The reading forms return the core as const and skip beginModify, so a read adds nothing
        // to an open atomic section. Code that will change the collection has to take the Mutable
        // form instead.
        return coreOf<ListRecord>(object, ListObjectType, "Expected a list object");
    }

    PyToolkit::List &PyTypeManager::extractMutableList(PyObject *object) const
    {
        return mutableCoreOf<ListRecord>(object, ListObjectType, "Expected a list object");
    }

    const PyToolkit::Set &PyTypeManager::extractSet(PyObject *object) const
    {
        return coreOf<SetRecord>(object, SetObjectType, "Expected a set object");
    }

    PyToolkit::Set &PyTypeManager::extractMutableSet(PyObject *object) const
    {
        return mutableCoreOf<SetRecord>(object, SetObjectType, "Expected a set object");
    }

    const PyToolkit::WeakSet &PyTypeManager::extractWeakSet(PyObject *object) const
    {
        return coreOf<WeakSetRecord>(object, WeakSetObjectType, "Expected a weak set object");
    }

    PyToolkit::WeakSet &PyTypeManager::extractMutableWeakSet(PyObject *object) const
    {
        return mutableCoreOf<WeakSetRecord>(object, WeakSetObjectType, "Expected a weak set object");
    }

    PyToolkit::ByteArray &PyTypeManager::extractMutableByteArray(PyObject *object) const
    {
        // The byte array has only this form, so even a caller that just reads goes through
        // beginModify.
        return mutableCoreOf<ByteArrayRecord>(object, ByteArrayObjectType, "Expected a hvk.BytesArray object");
    }

    const PyToolkit::Tuple &PyTypeManager::extractTuple(PyObject *object) const
    {
        return coreOf<TupleRecord>(object, TupleObjectType, "Expected a Tuple object");
    }

    PyToolkit::Tuple &PyTypeManager::extractMutableTuple(PyObject *object) const
    {
        return mutableCoreOf<TupleRecord>(object, TupleObjectType, "Expected a Tuple object");
    }

    const PyToolkit::Dict &PyTypeManager::extractDict(PyObject *object) const
    {
        return coreOf<DictRecord>(object, DictObjectType, "Expected a Dict object");
    }

    PyToolkit::Dict &PyTypeManager::extractMutableDict(PyObject *object) const
    {
        return mutableCoreOf<DictRecord>(object, DictObjectType, "Expected a Dict object");
    }

    const PyToolkit::Index &PyTypeManager::extractIndex(PyObject *object) const
    {
        return coreOf<IndexRecord>(object, IndexObjectType, "Expected an Index object");
    }

    PyToolkit::Index &PyTypeManager::extractMutableIndex(PyObject *object) const
    {
        return mutableCoreOf<IndexRecord>(object, IndexObjectType, "Expected an Index object");
    }

    void PyTypeManager::validateForeignObjectReference(PyObject *object) const
    {
        if (PyToolkit::isEmbeddedMemoObject(object)) {
            THROWF(InputException) << "Embedded immutable object references cannot cross prefixes";
        }
    }

    // Picks the extract method from the collection type at compile time, so generic code can name
    // just the type. The checks, the error texts and the beginModify call are those of the method
    // chosen.
    template <typename CollectionT> CollectionT &PyToolkit::extractMutable(PyObject *object)
    {
        const PyTypeManager &manager = getTypeManager();
        if constexpr (std::is_same_v<CollectionT, List>) {
            return manager.extractMutableList(object);
        } else if constexpr (std::is_same_v<CollectionT, Set>) {
            return manager.extractMutableSet(object);
        } else if constexpr (std::is_same_v<CollectionT, WeakSet>) {
            return manager.extractMutableWeakSet(object);
        } else if constexpr (std::is_same_v<CollectionT, Dict>) {
            return manager.extractMutableDict(object);
        } else if constexpr (std::is_same_v<CollectionT, Tuple>) {
            return manager.extractMutableTuple(object);
        } else if constexpr (std::is_same_v<CollectionT, ByteArray>) {
            return manager.extractMutableByteArray(object);
        } else {
            // The last branch would otherwise take any remaining type as an Index. The assertion
            // depends on CollectionT, so it stops compilation only when the template is
            // instantiated with a type not handled above.
            static_assert(std::is_same_v<CollectionT, Index>);
            return manager.extractMutableIndex(object);
        }
    }

    // One instantiation for each branch above; a new collection type needs both, since a branch
    // alone leaves other translation units without a symbol to link to.
    template PyToolkit::List &PyToolkit::extractMutable<PyToolkit::List>(PyObject *);
    template PyToolkit::Set &PyToolkit::extractMutable<PyToolkit::Set>(PyObject *);
    template PyToolkit::WeakSet &PyToolkit::extractMutable<PyToolkit::WeakSet>(PyObject *);
    template PyToolkit::Dict &PyToolkit::extractMutable<PyToolkit::Dict>(PyObject *);
    template PyToolkit::Tuple &PyToolkit::extractMutable<PyToolkit::Tuple>(PyObject *);
    template PyToolkit::ByteArray &PyToolkit::extractMutable<PyToolkit::ByteArray>(PyObject *);
    template PyToolkit::Index &PyToolkit::extractMutable<PyToolkit::Index>(PyObject *);

}
