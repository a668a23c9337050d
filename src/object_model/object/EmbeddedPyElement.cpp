#include "EmbeddedPyElement.hpp"

#include <string_view>
#include <unordered_map>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/object/o_embedded_object.hpp>
#include <object_model/object/o_py_dict.hpp>
#include <object_model/object/o_py_set.hpp>
#include <object_model/object/o_py_tuple.hpp>

namespace hvk::object_model
{

    namespace
    {
        using bindings::TypeId;
        using Element = o_tuple_item::Element;

        thread_local unsigned t_depth = 0;
        thread_local std::unordered_map<PyObject *, EmbeddedHashIndex::LayoutSizes> t_sizes;

        PyObject *sourceOf(const void *source) { return const_cast<PyObject *>(static_cast<const PyObject *>(source)); }
    }

    EmbeddedNestingGuard::EmbeddedNestingGuard(const char *too_deep)
    {
        if (t_depth >= c_max_embedded_depth) {
            THROWF(InputException) << too_deep;
        }
        ++t_depth;
    }

    EmbeddedNestingGuard::~EmbeddedNestingGuard()
    {
        if (--t_depth == 0 && !t_sizes.empty()) {
            t_sizes.clear();
        }
    }

    EmbeddedHashIndex::LayoutSizes measuredSizes(PyObject *container,
                                                 EmbeddedHashIndex::LayoutSizes (*measure)(PyObject *))
    {
        if (t_depth == 0) {
            return measure(container);
        }
        const auto found = t_sizes.find(container);
        if (found != t_sizes.end()) {
            return found->second;
        }
        const EmbeddedHashIndex::LayoutSizes sizes = measure(container);
        t_sizes.emplace(container, sizes);
        return sizes;
    }

    Element elementFromPythonObject(PyObject *value, EmbeddedObjectOffsetCollector *collector, const char *unsupported)
    {
        const python::PyTypeManager &types = python::PyToolkit::getTypeManager();
        const TypeId id = types.getTypeId(value);
        switch (id) {
        case TypeId::NONE:
            return Element::none();
        case TypeId::BOOLEAN:
            return Element::boolean(value == Py_True);
        case TypeId::INTEGER: {
            int overflow = 0;
            const long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow != 0 || (integer == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                THROWF(InputException) << "Python integer is out of int64 range";
            }
            return Element::integer(integer);
        }
        case TypeId::FLOAT:
            return Element::floating(PyFloat_AS_DOUBLE(value));
        case TypeId::STRING: {
            const char *text = types.extractString(value);
            Py_ssize_t size = 0;
            // the UTF-8 form is cached by now; NULs inside the text are kept
            PyUnicode_AsUTF8AndSize(value, &size);
            return Element::string(std::string_view(text, static_cast<std::size_t>(size)));
        }
        case TypeId::BYTES: {
            const auto [data, size] = types.extractBytes(value);
            return Element::bytes(data, static_cast<std::uint64_t>(size));
        }
        case TypeId::LIST:
        case TypeId::TUPLE:
            return Element::embeddedTuple(o_py_tuple::measure(value), writePyTuple, value, collector);
        case TypeId::SET:
            return Element::embeddedSet(o_py_set::measure(value), writePySet, value, collector);
        case TypeId::DICT:
            return Element::embeddedDict(o_py_dict::measure(value), writePyDict, value, collector);
        case TypeId::DATETIME:
            return Element::datetime(types.extractUInt64(id, value));
        case TypeId::DATETIME_TZ:
            return Element::datetimeTz(types.extractUInt64(id, value));
        case TypeId::DATE:
            return Element::date(types.extractUInt64(id, value));
        case TypeId::TIME:
            return Element::time(types.extractUInt64(id, value));
        case TypeId::TIME_TZ:
            return Element::timeTz(types.extractUInt64(id, value));
        case TypeId::DECIMAL:
            return Element::decimal(types.extractUInt64(id, value));
        case TypeId::MEMO_IMMUTABLE_OBJECT:
            return embeddedObjectElement(value, collector);
        default:
            THROWF_COLD(InputException, unsupported, types.getLangTypeName(Py_TYPE(value)));
        }
    }

    void writePyTuple(std::uint8_t *destination, const void *source, EmbeddedObjectOffsetCollector *collector)
    {
        o_py_tuple::__new(destination, sourceOf(source), collector);
    }

    void writePySet(std::uint8_t *destination, const void *source, EmbeddedObjectOffsetCollector *collector)
    {
        o_py_set::__new(destination, sourceOf(source), collector);
    }

    void writePyDict(std::uint8_t *destination, const void *source, EmbeddedObjectOffsetCollector *collector)
    {
        o_py_dict::__new(destination, sourceOf(source), collector);
    }

}
