/*
 * Turns a stored class into plain Python objects: lists, dicts, tuples and texts. tryGetTypeInfo
 * combines the flag dict and the singleton text with three names, while tryGetAttributes first
 * finds the class of a memo type and then passes it to tryGetClassAttributes. Failures leave in
 * two ways: a failed Python call gives an empty pointer with the Python error set, and a class
 * that cannot be found is a C++ exception, so a caller has to handle both.
 */
#include <bindings/python/ClassInfo.hpp>

#include <memory>
#include <string>

#include <bindings/python/MemoTypeDecoration.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/value/ObjectId.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    using object_model::Class;

    namespace
    {
        shared_py_object text(const std::string &value)
        {
            // The length is passed, so a zero byte does not cut the text short; bytes that are not
            // UTF-8 give an empty pointer with the error set.
            return shared_py_object(PyUnicode_FromStringAndSize(value.data(), Py_ssize_t(value.size())));
        }

        // The class of an unscoped type in the first open prefix that has it, the type's own first.
        std::shared_ptr<Class> findUnscopedClass(Workspace &workspace, Fixture &own, PyTypeObject *type)
        {
            std::shared_ptr<Class> found = object_model::getClassFactory(own).tryGetExistingType(type);
            if (!found) {
                workspace.forEachFixture([&](Fixture &fixture) {
                    // The type's own prefix was asked above, so it is passed over here.
                    if (&fixture != &own) {
                        found = object_model::getClassFactory(fixture).tryGetExistingType(type);
                    }
                    // True asks for the next prefix; false after a hit ends the walk, so that a
                    // later prefix cannot overwrite found.
                    return !found;
                });
            }
            if (!found) {
                THROWF(InputException) << "Class not found: " << PyToolkit::getTypeName(type);
            }
            return found;
        }
    }

    shared_py_object getSingletonUUID(const Class &cls)
    {
        // The id is read only past both tests: a class may be declared a singleton before its
        // instance exists.
        if (!cls.isSingleton() || !cls.isExistingSingleton()) {
            return shared_py_object::fromBorrowed(Py_None);
        }
        return text(cls.getSingletonObjectId().toUUIDString());
    }

    shared_py_object tryGetClassAttributes(const Class &cls)
    {
        shared_py_object result(PyList_New(0));
        if (!result) {
            return result;
        }
        for (const auto &[name, member] : cls.getMembers()) {
            // The s# format takes the name by pointer and length, the length being a Py_ssize_t. A
            // member x whose primary location is null gives ("x", 0), one with a location ("x",
            // 1).
            const shared_py_object pair(Py_BuildValue("(s#i)", name.data(), Py_ssize_t(name.size()),
                                                      member.primary().isNull() ? 0 : 1));
            // The list takes a reference of its own, so pair may drop its one after each pass. On
            // failure the partly filled list is released with result.
            if (!pair || PyList_Append(result.get(), pair.get()) < 0) {
                return {};
            }
        }
        return result;
    }

    shared_py_object tryGetTypeFlags(const Class &cls)
    {
        // A Python dict keeps insertion order, so the order of this array is the order callers
        // see.
        const std::pair<const char *, bool> flags[] = {
            {"singleton", cls.isSingleton()},   {"no_default_tags", cls.isNoDefaultTags()},
            {"immutable", cls.isImmutable()},   {"intern", cls.isIntern()},
            {"protect_fields", cls.isProtectFields()}, {"access_control", cls.isAccessControl()},
        };
        shared_py_object result(PyDict_New());
        if (!result) {
            return result;
        }
        for (const auto &[key, value] : flags) {
            if (PyDict_SetItemString(result.get(), key, value ? Py_True : Py_False) < 0) {
                return {};
            }
        }
        return result;
    }

    shared_py_object tryGetTypeInfo(const Class &cls)
    {
        const shared_py_object type_name = text(cls.getTypeName());
        const shared_py_object module_name = text(cls.getModuleName());
        const shared_py_object class_id = text(cls.getClassId().toUUIDString());
        const shared_py_object flags = tryGetTypeFlags(cls);
        const shared_py_object singleton = getSingletonUUID(cls);
        // PyTuple_Pack must not be given a null. A missing singleton is None rather than null, so
        // a null there is a real failure.
        if (!type_name || !module_name || !class_id || !flags || !singleton) {
            return {};
        }
        return shared_py_object(
            PyTuple_Pack(5, type_name.get(), module_name.get(), class_id.get(), flags.get(), singleton.get()));
    }

    shared_py_object tryGetAttributes(PyTypeObject *type)
    {
        Workspace &workspace = PyToolkit::m_py_workspace.getWorkspace();
        MemoTypeDecoration &decoration = MemoTypeDecoration::get(type);
        const swine_ptr<Fixture> fixture =
            workspace.getFixture(decoration.getFixtureUUID(AccessType::READ_WRITE), AccessType::READ_ONLY);
        // A scoped type is looked up in its own prefix alone; an unscoped one may fall back to the
        // other open prefixes.
        const std::shared_ptr<Class> cls = decoration.isScoped()
                                               ? object_model::getClassFactory(*fixture).getExistingType(type)
                                               : findUnscopedClass(workspace, *fixture, type);
        return tryGetClassAttributes(*cls);
    }

}
