/*
 * Answers Python's questions about prefixes and memo classes from the head workspace. An entry
 * function does its work inside runLocked and hands the parsed arguments to a helper in the
 * unnamed namespace. The helper returns an owned reference, or an empty shared_py_object once a
 * Python error is set; C++ exceptions it does not catch are left to runLocked. Asking where an
 * object belongs treats "no prefix" as an answer and gives None, while asking for the classes of a
 * prefix treats a prefix that cannot be matched as an error.
 */
#include <bindings/python/PyReflectionAPI.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include <bindings/python/ClassInfo.hpp>
#include <bindings/python/Memo.hpp>
#include <bindings/python/MemoTypeDecoration.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/TypeDispatch.hpp>
#include <bindings/python/TypeError.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/types/PyClassObject.hpp>
#include <bindings/python/types/PyEnumData.hpp>
#include <bindings/python/types/PyObjectIterable.hpp>
#include <bindings/python/types/PyObjectIterator.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/value/ObjectId.hpp>
#include <workspace/PrefixName.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    namespace
    {
        Workspace &headWorkspace() { return PyToolkit::m_py_workspace.getWorkspace(); }

        shared_py_object none() { return shared_py_object::fromBorrowed(Py_None); }

        // The "K" format reads exactly an unsigned long long from the variadic list, hence the
        // cast: std::uint64_t may be a different type on some platforms. Py_BuildValue returns a
        // new reference, which the wrapper takes over. On failure that reference is null, so
        // callers must treat an empty result as a Python error already set.
        shared_py_object makeDescriptor(const std::string &name, std::uint64_t uuid)
        {
            return shared_py_object(Py_BuildValue("(sK)", name.c_str(), static_cast<unsigned long long>(uuid)));
        }

        shared_py_object makePrefixDescriptor(const Fixture &fixture)
        {
            return makeDescriptor(fixture.getPrefix().getName(), fixture.getUUID());
        }

        // (name, uuid) of a prefix found by name, uuid 0 when it has no file. The prefix is opened
        // read-only when it is not open; a missing file is not made.
        shared_py_object descriptorByName(const std::string &name)
        {
            const swine_ptr<Fixture> fixture = headWorkspace().tryGetFixtureEx(PrefixName(name), AccessType::READ_ONLY);
            return makeDescriptor(name, fixture ? fixture->getUUID() : 0);
        }

        shared_py_object descriptorOrNone(const swine_ptr<Fixture> &fixture)
        {
            return fixture ? makePrefixDescriptor(*fixture) : none();
        }

        // The prefix an object id text names: the open fixture's descriptor, else (None, uuid);
        // None for a text that is no object id.
        shared_py_object prefixOfId(PyObject *text)
        {
            const char *chars = PyUnicode_AsUTF8(text);
            if (!chars) {
                PyErr_Clear();
                return none();
            }
            object_model::ObjectId id;
            // A text can fail to be an id in two ways: the parser throws, or it hands back an
            // empty id. Both end as None.
            try {
                id = object_model::ObjectId::tryFromBase32(chars);
            } catch (const InputException &) {
                return none();
            }
            if (!id) {
                return none();
            }
            if (const swine_ptr<Fixture> fixture = headWorkspace().tryGetFixture(id.m_fixture_uuid)) {
                return makePrefixDescriptor(*fixture);
            }
            return shared_py_object(Py_BuildValue("(OK)", Py_None, static_cast<unsigned long long>(id.m_fixture_uuid)));
        }

        // A memo type's scope prefix; None for any other type, a subclass never wrapped among
        // them.
        shared_py_object prefixOfType(PyTypeObject *type)
        {
            if (!PyAnyMemoType_Check(type)) {
                return none();
            }
            // A pointer, because the decoration is used after the try block ends. The block covers
            // only the lookup, so an InputException from opening the prefix further down is not
            // mistaken for a type without decoration and still reaches the caller.
            const MemoTypeDecoration *decoration = nullptr;
            try {
                decoration = &MemoTypeDecoration::get(type);
            } catch (const InputException &) {
                return none();
            }
            const PrefixName &name = decoration->getPrefixName();
            return name.isValid() ? descriptorByName(name.get()) : none();
        }

        // An empty query object (its type called directly) belongs to no prefix.
        shared_py_object prefixOfQuery(const object_model::ObjectIterable *query)
        {
            return query ? makePrefixDescriptor(*query->getFixture()) : none();
        }

        // Sorts the argument by its Python kind, special kinds first. The branches before the
        // type-id lookup read the prefix from the object's own text, type or record; what remains
        // goes to getFixtureOf, and only for a value the type manager knows. A str is taken as id
        // text, so a prefix name passed here is not looked up as a name.
        shared_py_object tryGetPrefixOf(PyObject *object)
        {
            if (PyUnicode_Check(object)) {
                return prefixOfId(object);
            }
            if (PyType_Check(object)) {
                return prefixOfType(reinterpret_cast<PyTypeObject *>(object));
            }
            if (PyObjectIterable_Check(object)) {
                return prefixOfQuery(reinterpret_cast<ObjectIterableObject *>(object)->m_ext.get());
            }
            if (Py_TYPE(object) == &PyObjectIteratorType) {
                return prefixOfQuery(reinterpret_cast<ObjectIteratorObject *>(object)->m_ext.get());
            }
            if (PyEnum_Check(object)) {
                const auto &record = *reinterpret_cast<PyEnumRecord *>(object);
                // Two things may be lacking here: the record may have no definition yet, and a
                // definition may name no prefix. Both give None, unlike a named prefix without a
                // file.
                const std::string *name = record.hasExt() ? record.ext().getDef().getPrefixNamePtr() : nullptr;
                return name ? descriptorByName(*name) : none();
            }
            if (PyClassObject_Check(object)) {
                const object_model::Class *cls = PyClassObject_class(object);
                return cls ? makePrefixDescriptor(*cls->getFixture()) : none();
            }
            // a value of a kind the store does not know belongs to no prefix
            if (!PyToolkit::getTypeManager().tryGetTypeId(object).first) {
                return none();
            }
            return descriptorOrNone(getFixtureOf(object));
        }

        shared_py_object tryGetPrefixes()
        {
            FixtureCatalog &catalog = headWorkspace().getFixtureCatalog();
            // Must come before getData, which would otherwise answer with what the previous
            // refresh found.
            catalog.refresh();
            shared_py_object list(PyList_New(0));
            if (!list) {
                return {};
            }
            for (const auto &[name, uuid] : catalog.getData()) {
                const shared_py_object descriptor = makeDescriptor(name, uuid);
                // PyList_Append takes a reference of its own, so the local one may go at the end
                // of each turn. The early return drops the partly filled list and leaves the
                // Python error for the caller.
                if (!descriptor || PyList_Append(list.get(), descriptor.get()) < 0) {
                    return {};
                }
            }
            return list;
        }

        shared_py_object tryGetMutablePrefixes()
        {
            shared_py_object list(PyList_New(0));
            if (!list) {
                return {};
            }
            bool failed = false;
            headWorkspace().forEachFixture([&](Fixture &fixture) {
                if (fixture.getAccessType() == AccessType::READ_WRITE) {
                    const shared_py_object descriptor = makePrefixDescriptor(fixture);
                    // The flag is overwritten for each writable fixture, not accumulated. The
                    // callback therefore returns false after a failure to end the walk; if the
                    // walk went on, a later success would hide the failure and Python calls would
                    // run with an error set.
                    failed = !descriptor || PyList_Append(list.get(), descriptor.get()) < 0;
                }
                return !failed;
            });
            return failed ? shared_py_object() : list;
        }

        // The checks build on each other: the object must be a memo object before its state is
        // asked, and must be materialized before its prefix and type are read.
        shared_py_object tryGetMemoClass(PyObject *object)
        {
            if (!PyToolkit::isAnyMemoObject(object)) {
                return typeError("Invalid argument type");
            }
            if (!PyToolkit::isMaterialized(object)) {
                PyErr_SetString(PyExc_RuntimeError, "Memo object has no instance");
                return {};
            }
            // the class is its prefix's: a closed one raises here, before the class is read
            const swine_ptr<Fixture> fixture = PyToolkit::extractObjectFixture(object);
            return tryGetTypeInfo(PyToolkit::getMemoType(object));
        }

        // The prefix_name argument into name: none for None or absent. False with the TypeError
        // set for anything but a str.
        bool readPrefixName(PyObject *object, std::optional<std::string> &name)
        {
            // A null pointer means the argument was left out, and Py_None that it was passed as
            // None; both leave the optional empty. An empty str is different: it fills the
            // optional with an empty name.
            if (!object || object == Py_None) {
                return true;
            }
            if (!PyUnicode_Check(object)) {
                typeError("Invalid argument type: prefix_name");
                return false;
            }
            // The size is fetched along with the text so that a name with an embedded null
            // character is copied whole, not cut at the first null.
            Py_ssize_t size = 0;
            const char *text = PyUnicode_AsUTF8AndSize(object, &size);
            if (!text) {
                // Replaces the encoding error with the TypeError this call reports for a bad name.
                PyErr_Clear();
                typeError("Unable to extract prefix name");
                return false;
            }
            name.emplace(text, static_cast<std::size_t>(size));
            return true;
        }

        // The name decides when there is one, and the uuid then only confirms it. With ("a", 0)
        // prefix "a" is taken as it is; with ("a", 7) it is opened and its uuid must be 7; with no
        // name and 7 the prefix is found by uuid; with neither, the current prefix is used. A uuid
        // of 0 thus stands for "not given" and cannot be asked for.
        shared_py_object tryGetMemoClasses(const std::optional<std::string> &name, std::uint64_t uuid)
        {
            Workspace &head = headWorkspace();
            swine_ptr<Fixture> fixture;
            if (name) {
                // The result is dereferenced without a null test, so this relies on getFixture
                // raising for a prefix it cannot open. The variant used in descriptorByName
                // reports that case as null instead.
                fixture = head.getFixture(PrefixName(*name), AccessType::READ_ONLY);
                if (uuid != 0 && fixture->getUUID() != uuid) {
                    THROWF(InputException) << "Prefix name and UUID mismatch";
                }
            } else if (uuid != 0) {
                fixture = head.getFixture(uuid, AccessType::READ_ONLY);
            } else {
                fixture = head.getCurrentFixture();
            }
            return getMemoClasses(*fixture);
        }
    }

    shared_py_object getMemoClasses(const Fixture &fixture)
    {
        shared_py_object list(PyList_New(0));
        if (!list) {
            return {};
        }
        bool failed = false;
        object_model::getClassFactory(fixture).forAll([&](object_model::Class &cls) {
            // The callback returns nothing and so cannot end the walk. This test skips the
            // remaining classes after a failure, which keeps the flag set and avoids calling
            // Python with an error pending.
            if (failed) {
                return;
            }
            const shared_py_object info = tryGetTypeInfo(cls);
            failed = !info || PyList_Append(list.get(), info.get()) < 0;
        });
        return failed ? shared_py_object() : list;
    }

    PyObject *PyAPI_getPrefixOf(PyObject *, PyObject *args)
    {
        return runLocked([args]() -> shared_py_object {
            PyObject *object = nullptr;
            // The parsed object is a borrowed reference, kept alive by the argument tuple for the
            // length of the call. Python's own message about the argument count is replaced by the
            // shorter one.
            if (!PyArg_ParseTuple(args, "O", &object)) {
                return typeError("Invalid argument type");
            }
            return tryGetPrefixOf(object);
        });
    }

    PyObject *PyAPI_getCurrentPrefix(PyObject *, PyObject *)
    {
        return runLocked([] { return makePrefixDescriptor(*headWorkspace().getCurrentFixture()); });
    }

    PyObject *PyAPI_setPrefix(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return runLocked([args, kwargs]() -> shared_py_object {
            static const char *keywords[] = {"object", "prefix", nullptr};
            PyObject *object = nullptr;
            const char *name = nullptr;
            // The "z" format accepts a str or None and leaves the name null for None or a missing
            // argument. The characters belong to the str object, so they stay valid while the
            // arguments are held. A parse failure keeps Python's own message here.
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|z", const_cast<char **>(keywords), &object, &name)) {
                return {};
            }
            // With no object to move, the prefix is only echoed: set_prefix(None, "a") gives "a"
            // and set_prefix(None) gives None.
            if (object == Py_None) {
                return name ? shared_py_object(PyUnicode_FromString(name)) : none();
            }
            if (!PyAnyMemo_Check(object)) {
                return typeError("Invalid object type");
            }
            // a pending singleton moves too: a prefix that holds the stored one makes its
            // constructor give that one
            if (PyMemoType_IsSingleton(Py_TYPE(object)) && PyToolkit::isMaterialized(object)) {
                return typeError("Unable to change scope of an existing singleton instance");
            }
            // Memo objects come in two record layouts, and the template argument must match the
            // one in memory. The check above admits memo objects only, so whatever is not a
            // MemoRecord is handled as a MemoImmutableRecord.
            return PyMemo_Check<MemoRecord>(object) ? MemoObject_set_prefix<MemoRecord>(object, name)
                                                    : MemoObject_set_prefix<MemoImmutableRecord>(object, name);
        });
    }

    PyObject *PyAPI_getPrefixes(PyObject *, PyObject *)
    {
        return runLocked([] { return tryGetPrefixes(); });
    }

    PyObject *PyAPI_getMutablePrefixes(PyObject *, PyObject *)
    {
        return runLocked([] { return tryGetMutablePrefixes(); });
    }

    PyObject *PyAPI_getMemoClass(PyObject *, PyObject *const *args, Py_ssize_t count)
    {
        // Tested before args[0] is touched, as a fast call with no arguments has no such element.
        // Setting a Python error needs only the interpreter's lock, so the API lock is not taken
        // yet.
        if (count != 1) {
            PyErr_SetString(PyExc_TypeError, "getMemoClass requires exactly 1 argument");
            return nullptr;
        }
        // the class goes with its prefix, which the refresh thread may reload: under the API lock
        return runLocked([args] { return tryGetMemoClass(args[0]); });
    }

    PyObject *PyAPI_getMemoClasses(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return runLocked([args, kwargs]() -> shared_py_object {
            static const char *keywords[] = {"prefix_name", "prefix_uuid", nullptr};
            PyObject *name_object = nullptr;
            unsigned long long uuid = 0;
            // Both arguments are optional. One that is left out keeps its initial value, null or
            // 0, which the steps below read as "not given".
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OK", const_cast<char **>(keywords), &name_object,
                                             &uuid)) {
                return typeError("Invalid argument type");
            }
            std::optional<std::string> name;
            if (!readPrefixName(name_object, name)) {
                return {};
            }
            return tryGetMemoClasses(name, uuid);
        });
    }

}
