/*
 * Answers questions about objects given from Python, such as reference count, address and type,
 * and carries out small changes: renaming a field, setting attributes and touching. Memo objects
 * go through onLiveMemo, which picks the core by kind, refuses an expired instance or one whose
 * prefix is closed, and then runs the caller's lambda. Results come back as owned Python
 * references; a null means that a Python error is set, while other failures are thrown. Changes to
 * stored data are made under a FixtureLock.
 */
#include <bindings/python/ObjectInspection.hpp>

#include <cstdint>
#include <memory>

#include <bindings/python/Memo.hpp>
#include <bindings/python/MemoType.hpp>
#include <bindings/python/MemoTypeDecoration.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/types/PyClassObject.hpp>
#include <bindings/python/types/PyEmbeddedObject.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    namespace
    {
        using object_model::Class;

        // The holder takes over the new reference from Python; borrowed objects go through
        // fromBorrowed instead.
        shared_py_object unsignedInt(std::uint64_t value) { return shared_py_object(PyLong_FromUnsignedLongLong(value)); }

        // The memo object whose record an embedded memo object lies in; any other object itself.
        PyObject *recordOwnerOf(PyObject *object)
        {
            return PyAnyEmbeddedObject_Check(object) ? getAnyEmbeddedRef(object).rootObject() : object;
        }

        // f with the core of a memo object of the kind; null with ReferenceError "Memo instance
        // expired" when it has none left, InternalException "Object is no longer accessible" for
        // a stored one whose prefix is closed (its record and class went with it).
        // Requires: a memo object of the kind.
        template <typename MemoT, typename F> shared_py_object onLiveCore(PyObject *object, F &&f)
        {
            MemoT &memo = *reinterpret_cast<MemoT *>(object);
            // hasExt is tested first, since there is no core to ask for isDead without it.
            if (!memo.hasExt() || memo.ext().isDead()) {
                PyErr_SetString(PyToolkit::getTypeManager().getReferenceError(), "Memo instance expired");
                return {};
            }
            // A null handle marks a pending object, which has no stored record yet and so needs no
            // open prefix.
            if (!memo.ext().getHandle().isNull()) {
                memo.ext().requireFixture();
            }
            // f gets the modifiable core even when it just reads; lambdas that change nothing take
            // it as const.
            return f(memo.modifyExt());
        }

        // The same for a memo object of either kind. Requires: PyAnyMemo_Check.
        template <typename F> shared_py_object onLiveMemo(PyObject *object, F &&f)
        {
            if (PyMemo_Check<MemoRecord>(object)) {
                return onLiveCore<MemoRecord>(object, f);
            }
            return onLiveCore<MemoImmutableRecord>(object, f);
        }

        // Object references plus the tag references beyond the object's own type tags.
        template <typename RecordT> std::uint64_t keepingRefs(const RecordT &record)
        {
            const auto &header = record.base().getHeader();
            const std::uint32_t tags = header.getTagRefs();
            const std::uint32_t type_tags = record.getNumTypeTags();
            // With 5 tag references, 2 type tags and 3 object references the result is 3 + 3 = 6.
            // With 1 tag reference and 2 type tags the tag part is 0; without the comparison the
            // unsigned subtraction would wrap to a huge number.
            return std::uint64_t(header.getObjectRefs()) + (tags > type_tags ? tags - type_tags : 0);
        }

        // The count comes from one of two places: the initializer while the object is pending, the
        // stored header afterwards.
        template <typename CoreT> shared_py_object memoRefCount(CoreT &core)
        {
            if (core.getHandle().isNull()) {
                // pending: the counts are its initializer's, which holds no type tags yet
                const auto [tags, objects] = core.tryGetInitializer()->getRefCounts();
                return unsignedInt(std::uint64_t(tags) + objects);
            }
            const swine_ptr<Fixture> fixture = core.getFixture();
            // queued tag changes reach the counters first
            if (object_model::isObjectPendingUpdate(*fixture, core.getUniqueAddress())) {
                // The lock covers just the update and the flush and is released before the
                // counters are read.
                const FixtureLock lock(fixture);
                fixture->onUpdated();
                fixture->flush();
            }
            return unsignedInt(keepingRefs(*core.getHandle()));
        }

        // Requires: the class's prefix is open.
        std::uint64_t classRecordRefs(const Class &cls)
        {
            // Unlike keepingRefs, this takes off no type tags. The first operand is widened so
            // that the sum is made in 64 bits.
            const auto &header = cls.getHandle()->getHeader();
            return std::uint64_t(header.getTagRefs()) + header.getObjectRefs();
        }
    }

    shared_py_object tryRenameField(PyTypeObject *type, const char *from_name, const char *to_name)
    {
        // A type that is not a memo type has no decoration to read a prefix from, so it falls back
        // to 0.
        const std::uint64_t uuid =
            PyToolkit::isAnyMemoType(type) ? MemoTypeDecoration::get(type).getFixtureUUID(AccessType::READ_WRITE) : 0;
        const swine_ptr<Fixture> fixture = PyToolkit::m_py_workspace.getWorkspace().getFixture(uuid, AccessType::READ_WRITE);
        // looked up before the lock, so that a type without a class leaves the prefix unchanged
        const std::shared_ptr<Class> cls = object_model::getClassFactory(*fixture).getExistingType(type);
        // Held until the return, so the rename happens entirely under it.
        const FixtureLock lock(fixture);
        cls->renameField(from_name, to_name);
        return shared_py_object::fromBorrowed(Py_None);
    }

    shared_py_object tryGetMemoTypeInfo(PyObject *type)
    {
        if (!PyType_Check(type) || !PyToolkit::isAnyMemoType(reinterpret_cast<PyTypeObject *>(type))) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type");
            return {};
        }
        // When the dict cannot be made, the null goes back with Python's own error set.
        shared_py_object info(PyDict_New());
        if (info) {
            MemoType_get_info(reinterpret_cast<PyTypeObject *>(type), info.get());
        }
        return info;
    }

    shared_py_object tryGetRefCount(PyObject *object)
    {
        // An embedded object has no count of its own; the count reported is that of the root whose
        // record holds it.
        if (PyObject *owner = recordOwnerOf(object); PyAnyMemo_Check(owner)) {
            return onLiveMemo(owner, [](auto &core) { return memoRefCount(core); });
        }
        if (PyClassObject_Check(object)) {
            // A class object without a class behind it falls through to the exception at the end.
            if (const Class *cls = PyClassObject_class(object)) {
                // The result is dropped on purpose: the call stands here for the open prefix that
                // classRecordRefs requires.
                cls->getFixture();
                return unsignedInt(classRecordRefs(*cls));
            }
        } else if (PyType_Check(object) && PyToolkit::isAnyMemoType(reinterpret_cast<PyTypeObject *>(object))) {
            // A memo type can have a class in several prefixes, and their counts are added: 4 in
            // one and 3 in another give 7. A prefix without the class adds nothing, so the total
            // may be 0.
            std::uint64_t total = 0;
            PyToolkit::m_py_workspace.getWorkspace().forEachFixture([&](Fixture &fixture) {
                if (const std::shared_ptr<Class> cls = object_model::getClassFactory(fixture).tryGetExistingType(
                        reinterpret_cast<PyTypeObject *>(object))) {
                    total += classRecordRefs(*cls);
                }
                // Tells forEachFixture to go on to the next prefix.
                return true;
            });
            return unsignedInt(total);
        }
        THROWF_COLD(InputException, "Unable to retrieve ref count for type: ", PyToolkit::getTypeName(object));
    }

    // Requires a MemoRecord object; the kind is not checked here and the cast in onLiveCore relies
    // on it.
    shared_py_object TryPyAPI_isSingleton(PyObject *object)
    {
        return onLiveCore<MemoRecord>(object, [](const auto &core) {
            return shared_py_object::fromBorrowed(core.isSingleton() ? Py_True : Py_False);
        });
    }

    shared_py_object tryGetAddress(PyObject *object)
    {
        if (PyAnyEmbeddedObject_Check(object)) {
            // The root is checked for being alive, but the address returned is that of the
            // embedded object itself.
            return onLiveMemo(recordOwnerOf(object), [object](const auto &) {
                return unsignedInt(getAnyEmbeddedRef(object).getAddress().m_value);
            });
        }
        if (PyAnyMemo_Check(object)) {
            return onLiveMemo(object, [](const auto &core) { return unsignedInt(core.getAddress().m_value); });
        }
        THROWF_COLD(InputException, "Unable to retrieve address for type: ", PyToolkit::getTypeName(object));
    }

    shared_py_object tryGetType(PyObject *object)
    {
        // Keeps the class alive after the lambda below has returned, since cls is a bare pointer.
        std::shared_ptr<Class> held;
        const Class *cls = nullptr;
        if (PyAnyEmbeddedObject_Check(object)) {
            cls = &getAnyEmbeddedRef(object).type();
        } else if (PyAnyMemo_Check(object)) {
            // The object returned by the lambda is merely a sign of success; a null means that the
            // memo has expired and the error is set.
            const shared_py_object live = onLiveMemo(object, [&](const auto &core) {
                held = core.getClassPtr();
                return shared_py_object::fromBorrowed(object);
            });
            if (!live) {
                return live;
            }
            cls = held.get();
        } else {
            return shared_py_object::fromBorrowed(reinterpret_cast<PyObject *>(Py_TYPE(object)));
        }
        const object_model::ClassFactory &factory = object_model::getClassFactory(*cls->getFixture());
        // A stored class may have no Python type bound to it, so this is asked before getLangType.
        if (!factory.hasLangType(*cls)) {
            THROWF(ClassNotFoundException) << "Could not find type: " << cls->getName();
        }
        return shared_py_object::fromBorrowed(reinterpret_cast<PyObject *>(factory.getLangType(*cls).get()));
    }

    // Works target by target: two targets and three keywords make up to six assignments. It stops
    // at the first failure, and what was set before stays set. Without keywords the loop is
    // skipped and the result is None.
    shared_py_object tryAssign(PyObject *targets, PyObject *kwargs)
    {
        // taken once: a setter cannot change what the later targets get
        const shared_py_object items(kwargs ? PyDict_Items(kwargs) : nullptr);
        if (kwargs && !items) {
            return {};
        }
        for (Py_ssize_t t = 0; items && t < PyTuple_GET_SIZE(targets); ++t) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
                PyObject *name = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
                // Checked before the name is used, as the %U in the message below also needs a
                // str.
                if (!PyUnicode_Check(name)) {
                    PyErr_SetString(PyExc_TypeError, "Dictionary keys must be strings");
                    return {};
                }
                if (PyObject_SetAttr(PyTuple_GET_ITEM(targets, t), name,
                                     PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1)) < 0) {
                    // Replaces the error raised by the setter with a RuntimeError that names the
                    // attribute.
                    PyErr_Format(PyExc_RuntimeError, "Failed to set attribute '%U'", name);
                    return {};
                }
            }
        }
        return shared_py_object::fromBorrowed(Py_None);
    }

    shared_py_object tryTouch(PyObject *const *objects, Py_ssize_t count)
    {
        // every object is checked before any is touched
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (!PyAnyMemo_Check(objects[i])) {
                THROWF(InputException) << "Invalid object type: " << PyToolkit::getTypeName(objects[i])
                                       << " (Memo expected)";
            }
        }
        // Whether an instance is still alive is found out one at a time. If the second of three
        // has expired, the first is already touched and the third is not reached.
        for (Py_ssize_t i = 0; i < count; ++i) {
            const shared_py_object touched = onLiveMemo(objects[i], [object = objects[i]](auto &core) {
                // a pending object has nothing stored to touch
                if (!core.getHandle().isNull()) {
                    // The lock is taken before beginModify and held until touch is done, so both
                    // steps fall under the same lock.
                    const FixtureLock lock(core.getFixture());
                    core.beginModify(object);
                    core.touch();
                }
                return shared_py_object::fromBorrowed(Py_None);
            });
            if (!touched) {
                return touched;
            }
        }
        return shared_py_object::fromBorrowed(Py_None);
    }

}
