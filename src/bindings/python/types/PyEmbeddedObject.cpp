/*
 * Presents an object stored inside an immutable record to Python as a read-only view, either as an
 * instance of a shadow type derived from its memo class or as a plain generic view. Attribute
 * reads of both kinds go through tryGetAttr: the class resolves the name, field protection may
 * replace the value, and the stored fields are read from the layout on behalf of the root. Shadow
 * types are heap types made from a memo type by createEmbeddedMemoType, handed to the type manager
 * as a factory. Their deallocator doubles as the mark by which instances are recognized, so the
 * check functions must pass before the unchecked accessors are used.
 */
#include <bindings/python/types/PyEmbeddedObject.hpp>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <bindings/python/DataMasking.hpp>
#include <bindings/python/HeapType.hpp>
#include <bindings/python/Memo.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/types/EmbeddedView.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/bytes/ByteArray.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/dict/Dict.hpp>
#include <object_model/index/Index.hpp>
#include <object_model/list/List.hpp>
#include <object_model/object/FixedValue.hpp>
#include <object_model/object/ObjectImmutableImpl.hpp>
#include <object_model/set/Set.hpp>
#include <object_model/set/WeakSet.hpp>
#include <object_model/tuple/Tuple.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    using object_model::Class;
    using object_model::FieldID;
    using object_model::StorageClass;

    namespace
    {
        using ImmutableCore = object_model::ObjectImmutableImpl<PyToolkit>;

        PyObject *asObject(PyTypeObject *type) { return reinterpret_cast<PyObject *>(type); }

        bool holdsValue(StorageClass storage_class)
        {
            // Slots in these two states count as absent, so their members are left out of __dir__
            // and __dict__.
            return storage_class != StorageClass::UNDEFINED && storage_class != StorageClass::DELETED;
        }

        // The member's first field that has a value in the layout, read as the root reads its own.
        shared_py_object tryGetMember(const EmbeddedObjectRef &ref, const Class::MemberLoc &location,
                                      const swine_ptr<Fixture> &fixture)
        {
            // The class does not know the name. Empty without an error means no value, and the
            // attribute lookup then goes on to Python's generic one.
            if (location.first.isNull()) {
                return {};
            }
            // The root must be an immutable memo object, since its memory is read as that record.
            // The embedded layout has no access mode of its own to consult.
            const ImmutableCore &root = coreOf<MemoImmutableRecord>(ref.rootObject());
            // Carries over the no_cache flag alone; whatever else the root's access mode holds is
            // not passed on to the field read.
            const AccessFlags access = root.getHandle().getAccessMode()[AccessOptions::no_cache]
                                           ? AccessFlags(AccessOptions::no_cache)
                                           : AccessFlags();
            const object_model::o_embedded_object &layout = ref.embeddedObject();
            // A member can have several field entries. They are tried in the order of the
            // location, and the first that yields a value wins.
            for (const auto &entry : location.first) {
                if (shared_py_object value =
                        ImmutableCore::tryGetEmbeddedField(fixture, ref.rootObject(), layout, entry, access)) {
                    return value;
                }
            }
            return {};
        }

        // The names of the members that hold a value in the layout.
        std::set<std::string> getEmbeddedMemberNames(const object_model::o_embedded_object &layout, const Class &cls)
        {
            // A set, so a member found in more than one of the three tables below is named once,
            // and the names come out sorted.
            std::set<std::string> names;
            const auto add = [&](std::uint32_t index, std::uint32_t offset) {
                // A field that the class has no member for is skipped silently.
                if (const auto member = cls.tryGetMember(FieldID::fromIndexAndOffset(index, offset))) {
                    names.insert(member->m_name);
                }
            };
            const auto addFixed = [&](std::uint32_t index, StorageClass storage_class, std::uint64_t value) {
                const object_model::FixedValue fixed(storage_class, value);
                if (!holdsValue(storage_class)) {
                    return;
                }
                // An ordinary slot holds one value, which belongs to the field at offset 0 of its
                // index.
                if (!fixed.isPack2()) {
                    add(index, 0);
                    return;
                }
                for (std::uint32_t k = 0; k < object_model::FixedValue::c_pack2_slots; ++k) {
                    // A pack2 slot holds several small fields under one index, told apart by
                    // offset, and zero means that the field has no value. If at index 5 only
                    // unpack2(1) is nonzero, the one field added is index 5, offset 1.
                    if (fixed.unpack2(k)) {
                        add(index, k);
                    }
                }
            };
            const object_model::PosVT &pos_vt = layout.pos_vt();
            for (std::uint32_t pos = 0; pos < pos_vt.size(); ++pos) {
                std::pair<StorageClass, std::uint64_t> slot;
                // This table is dense: its entries cover consecutive field indexes from offset()
                // on, and find() takes the field index, not the position. With offset 3 and size 2
                // the loop visits indexes 3 and 4.
                pos_vt.find(pos_vt.offset() + pos, slot);
                addFixed(pos_vt.offset() + pos, slot.first, slot.second);
            }
            for (const object_model::XValue &entry : layout.index_vt()) {
                // Here the entries carry their own index, so no position has to be added.
                addFixed(entry.getIndex(), entry.getStorageClass(), std::uint64_t(entry.m_value));
            }
            for (const object_model::o_dict_pair &pair : layout.field_map()) {
                const StorageClass key = pair.key().itemKind();
                // In the map a field is keyed by its index as an integer, in either of two storage
                // classes; entries under other keys are not fields of this form and are passed
                // over. They are added with offset 0.
                if ((key == StorageClass::PACKED_INT32 || key == StorageClass::INT64) &&
                    holdsValue(pair.value().itemKind())) {
                    add(static_cast<std::uint32_t>(pair.key().intValue()), 0);
                }
            }
            return names;
        }

        // Attribute lookup of both views: a stored member's value, else Python's generic lookup.
        PyObject *tryGetAttr(PyObject *self, PyObject *name, const EmbeddedObjectRef &ref)
        {
            const std::string_view text = readAttrName(name);
            // A failed read is told by null data, not by the length, and leaves as null at once.
            if (!text.data()) {
                return nullptr;
            }
            // Names that cannot be stored members skip the layout altogether. Just the pointer is
            // passed on, so the text has to be NUL-terminated.
            if (!isPersistentAttrName(text.data())) {
                return PyObject_GenericGetAttr(self, name);
            }
            // Refreshed before the stored fields are read, as in the collection views; the fixture
            // is also needed for the protection check and the field read.
            const swine_ptr<Fixture> fixture = refreshedFixture(ref);
            const Class::MemberLoc location = ref.type().findField(text);
            if (ref.type().isProtectFields() && !location.first.isNull()) {
                shared_py_object shown = checkProtectedFieldReadAccess(ref.type(), *fixture, location, text);
                // The check has three outcomes: an object to return in place of the stored value,
                // an error, for which release() of the empty pointer gives null, or neither, and
                // then the stored value is read below.
                if (shown || PyErr_Occurred()) {
                    return shown.release();
                }
            }
            // A stored member is tried before the generic lookup, so it wins over a class
            // attribute or property of the same name.
            if (shared_py_object value = tryGetMember(ref, location, fixture)) {
                return value.release();
            }
            // Finds methods, properties and class attributes, and raises AttributeError when
            // nothing has the name.
            return PyObject_GenericGetAttr(self, name);
        }

        shared_py_object newText(const std::string &text)
        {
            return shared_py_object(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        }

        // Embedded memo objects.

        EmbeddedMemoRecord &memoRecordOf(PyObject *self) { return *reinterpret_cast<EmbeddedMemoRecord *>(self); }

        void PyAPI_EmbeddedMemo_del(PyObject *self)
        {
            // When the toolkit is no longer valid, the function returns before taking its lock,
            // and the instance is left as it is.
            if (!PyToolkit::isValid()) {
                return;
            }
            const PyToolkit::SafeRLock lock = PyToolkit::lockPyApi();
            // Read now because self is gone after tp_free, while the type is still needed for the
            // last release.
            PyTypeObject *type = Py_TYPE(self);
            PyObject_GC_UnTrack(self);
            EmbeddedMemoRecord &record = memoRecordOf(self);
            // Comes after the untracking: dropping references can run Python code and start a
            // collection, which must not walk a record that is half torn down.
            record.destroy();
            Py_CLEAR(record.m_dict);
            type->tp_free(self);
            // the instance of a heap type holds a reference to it
            Py_DECREF(type);
        }

        PyObject *PyAPI_EmbeddedMemo_getattro(PyObject *self, PyObject *name)
        {
            return runLocked([&] { return tryGetAttr(self, name, getEmbeddedMemoRef(self)); });
        }

        int PyAPI_EmbeddedMemo_setattro(PyObject *, PyObject *, PyObject *)
        {
            return runLocked<-1>([] {
                // Python uses this slot for deletion too, with a null value, so both assigning and
                // deleting an attribute end in this error.
                PyErr_SetString(PyExc_AttributeError, "Cannot modify an embedded immutable memo object");
                return -1;
            });
        }

        PyObject *PyAPI_EmbeddedMemo_dir(PyObject *self, PyObject *)
        {
            return runLocked([self]() -> shared_py_object {
                // Calls the __dir__ of object itself with self as its argument; dir(self) would
                // come straight back to this method and never end.
                shared_py_object names(
                    PyObject_CallMethod(asObject(&PyBaseObject_Type), "__dir__", "O", self));
                // Passes on a null with its error, and also a result that is not a list, since
                // PyList_Append below needs one.
                if (!names || !PyList_Check(names.get())) {
                    return names;
                }
                const EmbeddedObjectRef &ref = getEmbeddedMemoRef(self);
                for (const std::string &member : getEmbeddedMemberNames(ref.embeddedObject(), ref.type())) {
                    const shared_py_object name = newText(member);
                    // object.__dir__ reads the instance's __dict__ as well, so stored members may
                    // be in the list already; the test keeps them from appearing twice. A name
                    // that could not be made also counts as -1, so one test covers both failures.
                    const int present = name ? PySequence_Contains(names.get(), name.get()) : -1;
                    if (present < 0 || (present == 0 && PyList_Append(names.get(), name.get()) < 0)) {
                        return {};
                    }
                }
                return names;
            });
        }

        PyObject *PyAPI_EmbeddedMemo_get_dict(PyObject *self, void *)
        {
            return runLocked([self]() -> shared_py_object {
                const EmbeddedObjectRef &ref = getEmbeddedMemoRef(self);
                const swine_ptr<Fixture> fixture = refreshedFixture(ref);
                // A new dict is built for each read of the attribute, so changing it has no effect
                // on the view or the stored object.
                shared_py_object dict(PyDict_New());
                if (!dict) {
                    return dict;
                }
                const Class &type = ref.type();
                for (const std::string &member : getEmbeddedMemberNames(ref.embeddedObject(), type)) {
                    const Class::MemberLoc location = type.findField(member);
                    // Protection is decided member by member. When the class does not protect its
                    // fields, each member is shown with its value and no check is made.
                    const FieldView view = type.isProtectFields()
                                               ? checkProtectedFieldView(type, *fixture, location, member)
                                               : FieldView::VALUE;
                    if (view == FieldView::ERROR) {
                        return {};
                    }
                    // A hidden member is left out entirely, while a placeholder member keeps its
                    // name and shows the masking value instead of its own.
                    if (view == FieldView::HIDDEN) {
                        continue;
                    }
                    // The placeholder is borrowed and so gets a reference of its own here; with
                    // that, both branches give an owned object.
                    const shared_py_object value = view == FieldView::PLACEHOLDER
                                                       ? shared_py_object::fromBorrowed(getMaskingPlaceholder(*fixture))
                                                       : tryGetMember(ref, location, fixture);
                    // PyDict_SetItemString adds its own reference, so the local one is still
                    // released at the end of the turn.
                    if (value && PyDict_SetItemString(dict.get(), member.c_str(), value.get()) < 0) {
                        return {};
                    }
                }
                return dict;
            });
        }

        // By the embedded object's address, as equality goes by its place in the store.
        Py_hash_t PyAPI_EmbeddedMemo_hash(PyObject *self)
        {
            return runLocked<-1>([self] {
                const auto hash = static_cast<Py_hash_t>(getEmbeddedMemoAddress(self).m_value);
                // CPython reserves -1 as the error result of a hash function, so an address that
                // would hash to -1 gives -2, as Python's own hashes do. Views at the same address
                // in different fixtures share a hash and are told apart by equality.
                return hash == -1 ? Py_hash_t(-2) : hash;
            });
        }

        PyObject *PyAPI_EmbeddedMemo_rq(PyObject *self, PyObject *other, int op)
        {
            return runLocked([&] {
                // For an ordering such as < Python gets NotImplemented and, unless the other
                // operand can answer, raises TypeError.
                if (op != Py_EQ && op != Py_NE) {
                    return shared_py_object::fromBorrowed(Py_NotImplemented);
                }
                bool same = self == other;
                // An object that is not an embedded memo leaves same at false, so == gives False
                // and != gives True, without asking the other operand.
                if (!same && PyEmbeddedMemo_Check(other)) {
                    const EmbeddedObjectRef &a = getEmbeddedMemoRef(self);
                    const EmbeddedObjectRef &b = getEmbeddedMemoRef(other);
                    // An address is good within one fixture, so the UUIDs must match as well. Two
                    // separately made views of one stored object therefore compare equal.
                    same = a.getUniqueAddress() == b.getUniqueAddress() &&
                           a.getFixture()->getUUID() == b.getFixture()->getUUID();
                }
                // One expression serves both operators: for != and different objects, same is
                // false and op == Py_EQ is false, they agree, and the result is True.
                return shared_py_object::fromBorrowed(same == (op == Py_EQ) ? Py_True : Py_False);
            });
        }

        PyObject *PyAPI_EmbeddedMemo_str(PyObject *self)
        {
            return runLocked([self] {
                // The base of a shadow type is the memo type it was made from, so the text shows
                // the memo class's name and not the longer shadow name.
                return newText(std::string("<") + shortTypeName(Py_TYPE(self)->tp_base) +
                               " embedded instance type=" + getEmbeddedMemoRef(self).type().getName() + ">");
            });
        }

        // The root reference stays until deallocation.
        int EmbeddedMemo_clear(PyObject *) { return 0; }

        // PyType_Slot keeps functions as void pointers; the template takes any signature, so it
        // does not check that a function fits its slot.
        template <typename F> void *slot(F *function) noexcept { return reinterpret_cast<void *>(function); }

        PyMethodDef embedded_memo_methods[] = {
            {"__dir__", &PyAPI_EmbeddedMemo_dir, METH_NOARGS, nullptr},
            {nullptr, nullptr, 0, nullptr},
        };
        // The setter is null, so the attribute can be read but not replaced. This getter is what
        // vars() and object.__dir__ reach.
        PyGetSetDef embedded_memo_getset[] = {
            {"__dict__", &PyAPI_EmbeddedMemo_get_dict, nullptr, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };

        // The generic view.

        const EmbeddedObjectRef &genericRefOf(PyObject *self)
        {
            // Valid for instances of EmbeddedObjectType alone; the shadow instances go through
            // memoRecordOf.
            return reinterpret_cast<EmbeddedObjectRecord *>(self)->ext();
        }

        PyObject *PyAPI_EmbeddedObject_getattro(PyObject *self, PyObject *name)
        {
            return runLocked([&] { return tryGetAttr(self, name, genericRefOf(self)); });
        }

        PyObject *PyAPI_EmbeddedObject_str(PyObject *self)
        {
            return runLocked([self] {
                return newText("<halvek.EmbeddedObject type=" + genericRefOf(self).type().getName() + ">");
            });
        }
    }

    PyTypeObject EmbeddedObjectType = [] {
        PyTypeObject type = makeEmbeddedViewType("halvek.EmbeddedObject", "halvek embedded immutable object view",
                                                 sizeof(EmbeddedObjectRecord), deallocWrapper<EmbeddedObjectRecord, true>,
                                                 PyAPI_EmbeddedObject_str, traverseRoot<EmbeddedObjectRecord>);
        // Reading attributes is shared with the shadow types through tryGetAttr. The address-based
        // hash and equality above are slots of the shadow types and are not set here.
        type.tp_getattro = PyAPI_EmbeddedObject_getattro;
        return type;
    }();

    shared_py_object makeEmbeddedMemoObject(PyObject *root, const object_model::o_embedded_object &layout,
                                            const std::shared_ptr<Class> &cls, PyTypeObject *memo_type)
    {
        // getEmbeddedMemoType throws rather than return null, so the type that arrives here is
        // usable.
        return newEmbeddedView<EmbeddedMemoRecord>(getEmbeddedMemoType(memo_type), root, layout, cls);
    }

    shared_py_object makeEmbeddedObject(PyObject *root, const object_model::o_embedded_object &layout,
                                        const std::shared_ptr<Class> &cls)
    {
        return newEmbeddedView<EmbeddedObjectRecord>(&EmbeddedObjectType, root, layout, cls);
    }

    PyTypeObject *getEmbeddedMemoType(PyTypeObject *memo_type)
    {
        if (PyTypeObject *shadow = PyToolkit::getTypeManager().getEmbeddedMemoType(memo_type, &createEmbeddedMemoType)) {
            return shadow;
        }
        // The pending Python error is turned into text for the C++ exception; a factory that
        // failed without setting one still gets a reason.
        const std::string reason = PyErr_Occurred() ? PyToolkit::getLastError() : "unknown Python error";
        THROWF_COLD(InternalException, "Unable to create embedded memo shadow type: ", reason);
    }

    PyTypeObject *createEmbeddedMemoType(PyTypeObject *memo_type)
    {
        // Instances are allocated with the memo type's size, and the ref is built where a memo
        // object has its core. Should the record outgrow the memo record or its ref move, the
        // build stops here instead of memory being overwritten at run time.
        static_assert(sizeof(EmbeddedMemoRecord) <= sizeof(MemoImmutableRecord) &&
                          offsetof(EmbeddedMemoRecord, m_ext) == offsetof(MemoImmutableRecord, m_ext),
                      "a shadow instance is a memo instance holding the ref where the core was");
        // The shadow type follows the memo type in whether it takes part in garbage collection;
        // the flag decides on the slots, the type flags and the check at the end.
        const bool gc = PyType_IS_GC(memo_type);
        // The vector is needed just until the type is made, but the method and getset tables it
        // points to are used by the type for its whole life and are therefore static.
        std::vector<PyType_Slot> slots = {
            {Py_tp_dealloc, slot(&PyAPI_EmbeddedMemo_del)},
            {Py_tp_getattro, slot(&PyAPI_EmbeddedMemo_getattro)},
            {Py_tp_setattro, slot(&PyAPI_EmbeddedMemo_setattro)},
            {Py_tp_methods, embedded_memo_methods},
            {Py_tp_getset, embedded_memo_getset},
            {Py_tp_hash, slot(&PyAPI_EmbeddedMemo_hash)},
            {Py_tp_richcompare, slot(&PyAPI_EmbeddedMemo_rq)},
            {Py_tp_repr, slot(&PyAPI_EmbeddedMemo_str)},
            {Py_tp_str, slot(&PyAPI_EmbeddedMemo_str)},
        };
        // A type with the GC flag must have a traverse function, so both slots are added together
        // with the flag. The clear function does nothing, which keeps the root in place for code
        // that still reaches the view during a collection.
        if (gc) {
            slots.push_back({Py_tp_traverse, slot(&traverseRoot<EmbeddedMemoRecord>)});
            slots.push_back({Py_tp_clear, slot(&EmbeddedMemo_clear)});
        }
        // The zero entry ends the slot list, so it has to be pushed after the optional ones.
        slots.push_back({0, nullptr});
        // The type may keep this pointer rather than a copy, and the concatenated string dies with
        // the statement, so the name is taken from the pool. A memo type "Point" gives
        // "Point.__halvek_embedded_view__".
        const char *name = PyTypeManager::getPooledString(std::string(memo_type->tp_name) + ".__halvek_embedded_view__");
        const auto flags =
            static_cast<unsigned>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | (gc ? Py_TPFLAGS_HAVE_GC : 0));
        PyType_Spec layout{name, static_cast<int>(memo_type->tp_basicsize), 0, flags, slots.data()};
        basic_shared_py_object<PyTypeObject *> type = newHeapType(layout, memo_type);
        if (!type) {
            return nullptr;
        }
        // The weak reference list and the instance dict stay at the same places as in a memo
        // instance, so code that goes by the offsets finds them there.
        type.get()->tp_weaklistoffset = memo_type->tp_weaklistoffset;
        type.get()->tp_dictoffset = memo_type->tp_dictoffset;
        // Making a type can adjust its size and flags from its base, so both are compared again.
        // On a mismatch the smart pointer drops the new type and the caller sees null with the
        // error set.
        if (type.get()->tp_basicsize != memo_type->tp_basicsize) {
            PyErr_SetString(PyExc_RuntimeError, "Embedded memo shadow type size mismatch");
            return nullptr;
        }
        if (PyType_IS_GC(type.get()) != gc) {
            PyErr_SetString(PyExc_RuntimeError, "Embedded memo shadow type GC flag mismatch");
            return nullptr;
        }
        // The offsets were written after the type had been made, so Python's cached lookups for it
        // are invalidated before it is handed out.
        PyType_Modified(type.get());
        return type.release();
    }

    bool PyEmbeddedMemoType_Check(PyTypeObject *type) noexcept
    {
        // The deallocator serves as the mark of a shadow type, so no list of them has to be
        // searched. A class derived from one in Python gets a deallocator from Python itself and
        // does not pass.
        return type && type->tp_dealloc == &PyAPI_EmbeddedMemo_del;
    }

    bool PyEmbeddedMemo_Check(PyObject *object) noexcept { return object && PyEmbeddedMemoType_Check(Py_TYPE(object)); }

    bool PyAnyEmbeddedObject_Check(PyObject *object) noexcept
    {
        // The generic type is matched exactly, without looking at base classes. A null object
        // gives false in both halves.
        return PyEmbeddedMemo_Check(object) || (object && Py_TYPE(object) == &EmbeddedObjectType);
    }

    // Makes no check: the object must have passed PyEmbeddedMemo_Check. The reference points into
    // the instance and is good as long as that lives.
    EmbeddedObjectRef &getEmbeddedMemoRef(PyObject *object) noexcept { return memoRecordOf(object).modifyExt(); }

    const EmbeddedObjectRef &getAnyEmbeddedRef(PyObject *object) noexcept
    {
        // Whatever is not a shadow instance is read as a generic view, so the caller must know
        // beforehand that PyAnyEmbeddedObject_Check holds.
        return PyEmbeddedMemo_Check(object) ? getEmbeddedMemoRef(object) : genericRefOf(object);
    }

    swine_ptr<Fixture> getEmbeddedMemoFixture(PyObject *object) { return getEmbeddedMemoRef(object).getFixture(); }

    Address getEmbeddedMemoAddress(PyObject *object) { return getEmbeddedMemoRef(object).getAddress(); }

    UniqueAddress getEmbeddedMemoUniqueAddress(PyObject *object) { return getEmbeddedMemoRef(object).getUniqueAddress(); }

    // The count goes to the root: the embedded object lives inside the root's record, so a
    // reference to the part has to keep the whole.
    void incEmbeddedMemoRef(PyObject *object, bool tag) { PyToolkit::incRefMemo(tag, getEmbeddedMemoRef(object).rootObject()); }

}
