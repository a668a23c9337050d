/*
 * Implements construction, text, ordering and pickling for a Python object that holds an id by
 * value. Python runs newObjectId and then initObjectId: the first puts a default id into the raw
 * memory, the second fills it from three integers. reduceObjectId returns the type with the same
 * three integers in the same order, so unpickling passes through both steps again, and a change to
 * one argument list must be made in the other.
 */
#include <bindings/python/types/PyObjectId.hpp>

#include <new>

#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>

namespace hvk::python
{

    namespace
    {
        const object_model::ObjectId &idOf(PyObject *self) { return reinterpret_cast<PyObjectId *>(self)->m_id; }

        PyObject *newObjectId(PyTypeObject *type, PyObject *, PyObject *)
        {
            PyObject *self = type->tp_alloc(type, 0);
            if (self) {
                // tp_alloc hands back zeroed bytes, not a constructed C++ object, so m_id is
                // constructed in place before anything reads it.
                new (&reinterpret_cast<PyObjectId *>(self)->m_id) object_model::ObjectId();
            }
            return self;
        }

        // A value that does not convert leaves its error and fails the construction.
        int initObjectId(PyObject *self, PyObject *args, PyObject *)
        {
            if (!args || !PyTuple_Check(args)) {
                PyErr_SetString(PyExc_TypeError, "Invalid state data");
                return -1;
            }
            PyObject *uuid = nullptr;
            PyObject *address = nullptr;
            PyObject *storage_class = nullptr;
            if (!PyArg_UnpackTuple(args, "ObjectId", 3, 3, &uuid, &address, &storage_class)) {
                return -1;
            }
            const unsigned long long uuid_value = PyLong_AsUnsignedLongLong(uuid);
            // The error flag is tested rather than the returned number, because the failure value
            // 18446744073709551615 is also a legal input. A negative or non-integer argument sets
            // the flag.
            if (PyErr_Occurred()) {
                return -1;
            }
            const unsigned long long address_value = PyLong_AsUnsignedLongLong(address);
            if (PyErr_Occurred()) {
                return -1;
            }
            const unsigned long class_value = PyLong_AsUnsignedLong(storage_class);
            if (PyErr_Occurred()) {
                return -1;
            }
            // The id is written only after all three arguments have converted, so a failed call
            // leaves it as it was.
            auto &id = reinterpret_cast<PyObjectId *>(self)->m_id;
            id.m_fixture_uuid = uuid_value;
            id.m_address = UniqueAddress::fromValue(address_value);
            // Keeps the low byte alone: 258 is 0x102 and is stored as 2.
            id.m_storage_class = static_cast<object_model::StorageClass>(class_value & 0xFF);
            return 0;
        }

        PyObject *reprObjectId(PyObject *self)
        {
            return runSafe([self]() -> PyObject * {
                char text[object_model::ObjectId::TEXT_CAPACITY];
                // toBase32 reports the length, so no terminator is relied on.
                const std::size_t length = idOf(self).toBase32(text);
                return PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(length));
            });
        }

        PyObject *compareObjectIds(PyObject *self, PyObject *other, int op)
        {
            // Another kind of object raises TypeError for all six operators, == and != included,
            // instead of giving NotImplemented.
            if (!ObjectId_Check(self) || !ObjectId_Check(other)) {
                PyErr_SetString(PyExc_TypeError, "Invalid object type");
                return nullptr;
            }
            const auto order = idOf(self) <=> idOf(other);
            bool result = false;
            switch (op) {
                case Py_LT: result = order < 0; break;
                case Py_LE: result = order <= 0; break;
                case Py_EQ: result = order == 0; break;
                case Py_NE: result = order != 0; break;
                case Py_GT: result = order > 0; break;
                case Py_GE: result = order >= 0; break;
                default: Py_RETURN_NOTIMPLEMENTED;
            }
            return PyBool_FromLong(result);
        }

        PyObject *reduceObjectId(PyObject *self, PyObject *)
        {
            if (!ObjectId_Check(self)) {
                PyErr_SetString(PyExc_TypeError, "Invalid object type");
                return nullptr;
            }
            const object_model::ObjectId &id = idOf(self);
            return Py_BuildValue("O(KKI)", reinterpret_cast<PyObject *>(Py_TYPE(self)),
                                 static_cast<unsigned long long>(id.m_fixture_uuid),
                                 static_cast<unsigned long long>(id.m_address.getValue()),
                                 static_cast<unsigned>(id.m_storage_class));
        }

        PyMethodDef object_id_methods[] = {
            {"__reduce__", reduceObjectId, METH_NOARGS, nullptr},
            {nullptr, nullptr, 0, nullptr},
        };

        PyTypeObject makeObjectIdType()
        {
            PyTypeObject type{};
            // The value-initialised struct starts at a count of 0, whereas a static type object
            // begins with one reference of its own.
            Py_SET_REFCNT(reinterpret_cast<PyObject *>(&type), 1);
            type.tp_name = "halvek.ObjectId";
            type.tp_basicsize = sizeof(PyObjectId);
            // Without Py_TPFLAGS_BASETYPE, Python code cannot derive from the type.
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_doc = "Type representing generic object ID in halvek.";
            // tp_alloc stays unset here; PyType_Ready fills it in and has to run before
            // newObjectId calls it.
            type.tp_new = newObjectId;
            type.tp_init = initObjectId;
            type.tp_repr = reprObjectId;
            type.tp_richcompare = compareObjectIds;
            type.tp_methods = object_id_methods;
            return type;
        }
    }

    PyTypeObject ObjectIdType = makeObjectIdType();

    bool ObjectId_Check(PyObject *object) noexcept { return object && PyObject_TypeCheck(object, &ObjectIdType); }

}
