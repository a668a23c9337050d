/*
 * Exposes a stored class to Python as an object holding a shared pointer to it. The read methods
 * are small bodies that the reading template turns into C entry points, each given the class and
 * its fixture under runLocked. The one mutating method, resetProtectFields, has its own entry with
 * a mutation scope and a fixture lock.
 */
#include <bindings/python/types/PyClassObject.hpp>

#include <utility>

#include <bindings/python/AtomicMutationApiScope.hpp>
#include <bindings/python/ClassInfo.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/ClassFactory.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::python
{

    using object_model::Class;

    namespace
    {
        using Body = shared_py_object (*)(const Class &, const swine_ptr<Fixture> &);

        // Body over the object's class and the class's fixture, through the entry frame.
        template <Body body> PyObject *reading(PyObject *self, PyObject *)
        {
            // The body is a template argument, so every instance is a plain function that fits the
            // method table without any captured state.
            return runLocked([self] {
                const Class &cls = reinterpret_cast<ClassObject *>(self)->ext();
                return body(cls, cls.getFixture());
            });
        }

        shared_py_object isKnownType(const Class &cls, const swine_ptr<Fixture> &fixture)
        {
            return shared_py_object::fromBorrowed(object_model::getClassFactory(*fixture).hasLangType(cls) ? Py_True
                                                                                                           : Py_False);
        }

        shared_py_object langType(const Class &cls, const swine_ptr<Fixture> &fixture)
        {
            const object_model::ClassFactory &factory = object_model::getClassFactory(*fixture);
            // The check comes before getLangType so that a class with no Python type known to the
            // factory raises ClassNotFoundException with its name.
            if (!factory.hasLangType(cls)) {
                THROWF(ClassNotFoundException) << "Class not found: " << cls.getTypeName();
            }
            return shared_py_object::fromBorrowed(reinterpret_cast<PyObject *>(factory.getLangType(cls).get()));
        }

        // The fixture goes unused here and in the next two bodies; the parameter stays because the
        // signature must match Body.
        shared_py_object attributes(const Class &cls, const swine_ptr<Fixture> &) { return tryGetClassAttributes(cls); }

        shared_py_object typeInfo(const Class &cls, const swine_ptr<Fixture> &) { return tryGetTypeInfo(cls); }

        shared_py_object typeFlags(const Class &cls, const swine_ptr<Fixture> &) { return tryGetTypeFlags(cls); }

        PyObject *resetProtectFields(PyObject *self, PyObject *)
        {
            return runSafe([self] {
                // The scope is opened outside runLocked, so it ends only after the locked body has
                // finished and its FixtureLock is gone. Moving it inside would change that order.
                const AtomicMutationApiScope scope;
                return runLocked([self] {
                    Class &cls = reinterpret_cast<ClassObject *>(self)->modifyExt();
                    const FixtureLock lock(cls.getFixture());
                    cls.resetProtectFields();
                    return shared_py_object::fromBorrowed(Py_None);
                });
            });
        }
    }

    // Both is_known_type and type_exists run the same body and give True or False, whereas type
    // raises when there is no Python type.
    PyMethodDef ClassObject_methods[] = {
        {"is_known_type", reading<isKnownType>, METH_NOARGS, "Check if the corresponding Python type exists"},
        {"type", reading<langType>, METH_NOARGS, "Retrieve associated Python type"},
        {"type_exists", reading<isKnownType>, METH_NOARGS,
         "Check if the associated Python type exists without raising an exception"},
        {"get_attributes", reading<attributes>, METH_NOARGS, "Get memo class attributes"},
        {"type_info", reading<typeInfo>, METH_NOARGS, "Get memo class type information"},
        {"get_type_flags", reading<typeFlags>, METH_NOARGS, "Get persisted memo class flags"},
        {"reset_protect_fields", resetProtectFields, METH_NOARGS, "Disable field protection for this memo class"},
        {nullptr, nullptr, 0, nullptr},
    };

    shared_py_object makeClass(std::shared_ptr<object_model::Class> cls)
    {
        shared_py_object object = allocateStatic(ClassObjectType);
        // a fresh record's zero-filled pointer is an empty one
        reinterpret_cast<ClassObject *>(object.get())->m_ext = std::move(cls);
        return object;
    }

    // The type is compared exactly, so an instance of a subclass would not pass; null gives false.
    bool PyClassObject_Check(PyObject *object) noexcept { return object && Py_TYPE(object) == &ClassObjectType; }

    // The pointer is borrowed from the Python object's shared pointer, so the caller must keep
    // that object, or another owner of the class, alive while using it. Null comes back for an
    // object of another type.
    object_model::Class *PyClassObject_class(PyObject *object) noexcept
    {
        return PyClassObject_Check(object) ? reinterpret_cast<ClassObject *>(object)->m_ext.get() : nullptr;
    }

    void PyAPI_ClassObject_del(PyObject *self) noexcept { deallocWrapper<ClassObject, true>(self); }

}
