/*
 * Turns a supported value into tagged bytes and back. Writing asks the type manager for the
 * value's TypeId, puts it in front and lets the value append its body; reading takes the tag off
 * and uses it to pick the matching PyToolkit function. The two switches must therefore cover the
 * same ids, or a value could be stored that cannot be restored. The snapshot to restore in is a
 * parameter, so the module function and the snapshot method share one reader.
 */
#include <bindings/python/PySerialize.hpp>

#include <cstdint>
#include <vector>

#include <bindings/python/PyDeserialize.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/TypeId.hpp>
#include <bindings/python/runSafe.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/serialization/bytes.hpp>
#include <object_model/enum/EnumValue.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/Snapshot.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    namespace
    {
        using bindings::TypeId;

        // False means the TypeError is set. Both callers then return an empty shared_py_object,
        // and the conditional expression keeps args[0] from being read when there is no such
        // element.
        bool checkCount(Py_ssize_t count, const char *error)
        {
            if (count != 1) {
                PyErr_SetString(PyExc_TypeError, error);
                return false;
            }
            return true;
        }
    }

    shared_py_object trySerialize(PyObject *value)
    {
        const TypeId id = PyToolkit::getTypeManager().getTypeId(value);
        // room for a common query's bytes, so that writing them seldom grows the buffer
        std::vector<std::uint8_t> bytes;
        bytes.reserve(256);
        // The tag goes first because the reader must know the kind before it can interpret the
        // body. A TypeId of 258 (0x0102), for example, would take the bytes 02 01.
        serial::write(bytes, static_cast<std::uint16_t>(id));
        switch (id) {
        case TypeId::OBJECT_ITERABLE: PyToolkit::extractObjectIterable(value).serialize(bytes); break;
        case TypeId::HVK_ENUM_VALUE: PyToolkit::extractEnumValue(value).serialize(bytes); break;
        case TypeId::HVK_ENUM_VALUE_REPR: PyToolkit::extractEnumValueRepr(value).serialize(bytes); break;
        default:
            THROWF(InputException) << "Unsupported or non-serializable type: " << static_cast<unsigned>(id);
        }
        // PyBytes_FromStringAndSize copies the data, so the vector may go when the function
        // returns.
        return shared_py_object(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(bytes.data()),
                                                          static_cast<Py_ssize_t>(bytes.size())));
    }

    shared_py_object tryDeserialize(Snapshot &snapshot, PyObject *data)
    {
        // Accepts bytes and its subclasses; a bytearray or memoryview is refused. The PyBytes
        // macros below do no check of their own and depend on this one.
        if (!PyBytes_Check(data)) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type (expected bytes)");
            return {};
        }
        const auto *begin = reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(data));
        const std::vector<std::uint8_t> bytes(begin, begin + PyBytes_GET_SIZE(data));
        // The current prefix of the given snapshot is the context for all three kinds; the tag
        // does not choose it.
        const swine_ptr<Fixture> fixture = snapshot.getCurrentFixture();
        auto position = bytes.cbegin();
        std::uint16_t id = 0;
        // Moves the position past the two tag bytes, and the body is whatever follows: 10 bytes of
        // input leave a body of 8.
        serial::read(position, bytes.cend(), id);
        const std::vector<std::uint8_t> body(position, bytes.cend());
        switch (static_cast<TypeId>(id)) {
        case TypeId::OBJECT_ITERABLE: return PyToolkit::deserializeObjectIterable(fixture, body);
        case TypeId::HVK_ENUM_VALUE: return PyToolkit::deserializeEnumValue(fixture, body);
        case TypeId::HVK_ENUM_VALUE_REPR: return PyToolkit::deserializeEnumValueRepr(fixture, body);
        default: THROWF_COLD(InputException, "Unsupported serialized type id: ", id);
        }
    }

    PyObject *PyAPI_serialize(PyObject *, PyObject *const *args, Py_ssize_t count)
    {
        return runLocked([=] {
            return checkCount(count, "serialize requires exactly 1 argument") ? trySerialize(args[0])
                                                                              : shared_py_object();
        });
    }

    PyObject *PyAPI_deserialize(PyObject *, PyObject *const *args, Py_ssize_t count)
    {
        return runLocked([=] {
            // Restores in the head workspace, where the snapshot object's own deserialize passes
            // its view.
            return checkCount(count, "deserialize requires exactly 1 argument")
                       ? tryDeserialize(PyToolkit::m_py_workspace.getWorkspace(), args[0])
                       : shared_py_object();
        });
    }

}
