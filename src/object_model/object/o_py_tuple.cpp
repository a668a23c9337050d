/*
 * Writes a Python tuple or list as a full o_tuple, reaching both kinds through sequenceSize and
 * sequenceItem. The elements are first measured without a collector, then converted again and
 * handed one by one to the tuple Builder, which needs the count and the byte size up front. The
 * sequence must therefore keep its length and items until the constructor ends.
 */
#include "o_py_tuple.hpp"

#include <core/exception/ThrowIt.hpp>
#include <object_model/object/EmbeddedPyElement.hpp>

namespace hvk::object_model
{

    namespace
    {
        constexpr std::uint64_t c_max_u32 = 0xFFFFFFFFu;

        // The cast to unsigned also turns a negative count into a huge one, so -1 would be refused
        // like any count past 0xFFFFFFFF.
        std::uint32_t checkedCount(Py_ssize_t count)
        {
            if (static_cast<std::uint64_t>(count) > c_max_u32) {
                THROWF(InputException) << "Python tuple size exceeds uint32 range";
            }
            return static_cast<std::uint32_t>(count);
        }
    }

    Py_ssize_t o_py_tuple::sequenceSize(PyObject *value)
    {
        if (PyTuple_Check(value)) {
            return PyTuple_GET_SIZE(value);
        }
        if (PyList_Check(value)) {
            return PyList_GET_SIZE(value);
        }
        THROWF_COLD(InputException, "o_py_tuple expects a Python tuple or list");
    }

    // Takes no nesting guard, since each caller already holds one and a second would count the
    // same level twice. The 64-bit sum lets sizesOf see a total past 32 bits.
    std::uint64_t o_py_tuple::sumElements(PyObject *value)
    {
        const Py_ssize_t count = sequenceSize(value);
        std::uint64_t size = 0;
        for (Py_ssize_t i = 0; i < count; ++i) {
            size += o_tuple_item::measure(elementFromPythonObject(sequenceItem(value, i), nullptr, c_unsupported));
        }
        return size;
    }

    EmbeddedHashIndex::LayoutSizes o_py_tuple::sizesOf(PyObject *value)
    {
        const std::uint64_t elements_byte_size = sumElements(value);
        if (elements_byte_size > c_max_u32) {
            THROWF(InputException) << "Python tuple elements byte size exceeds uint32 range";
        }
        // Only the count and the element bytes are used for a tuple, which has no hash index or
        // buckets; the other two sizes stay 0.
        return {checkedCount(sequenceSize(value)), static_cast<std::uint32_t>(elements_byte_size), 0, 0};
    }

    std::uint64_t o_py_tuple::measureElements(PyObject *value)
    {
        const EmbeddedNestingGuard guard;
        return sumElements(value);
    }

    std::uint64_t o_py_tuple::measure(PyObject *value)
    {
        const EmbeddedNestingGuard guard;
        const EmbeddedHashIndex::LayoutSizes sizes = measuredSizes(value, sizesOf);
        // The tuple's own formula, not LayoutSizes::total(): 3 elements of 10 bytes in all take 1
        // + 1 + 10 = 12 bytes.
        return o_tuple<false>::Builder::measure(sizes.count, sizes.records);
    }

    o_py_tuple::o_py_tuple(PyObject *value, EmbeddedObjectOffsetCollector *collector)
    {
        const EmbeddedNestingGuard guard;
        const EmbeddedHashIndex::LayoutSizes sizes = measuredSizes(value, sizesOf);
        o_tuple<false>::Builder builder(reinterpret_cast<std::uint8_t *>(this), sizes.count, sizes.records);
        // Runs to the measured count, the one already written in the header, so that finish()
        // finds as many elements as it expects.
        for (std::uint32_t i = 0; i < sizes.count; ++i) {
            builder.add(elementFromPythonObject(sequenceItem(value, i), collector, c_unsupported));
        }
        builder.finish();
    }

}
