/*
 * Measures, writes and sizes the record of an immutable memo object. Measuring walks the pending
 * object's values to count the memo objects nested in them, because the offset index at the end
 * needs room for one entry per nested object before any real offset is known. Writing then goes
 * front to back: head, root, index, each part starting where the one before it ends. Counting and
 * measuring from an initializer must see the same values as the later write, so the object must
 * not change between the two.
 */
#include "o_immutable_object.hpp"

#include <new>
#include <vector>

#include <bindings/python/shared_py_object.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/object/EmbeddedPyElement.hpp>

namespace hvk::object_model
{

    namespace
    {
        // The offsets an index of count nested objects is measured with.
        std::vector<std::uint64_t> placeholderOffsets(std::uint64_t count)
        {
            std::vector<std::uint64_t> offsets(count);
            for (std::uint64_t i = 0; i < count; ++i) {
                // The first placeholder, 2^63 - 1, packs into 9 bytes and the following ones into
                // 10, so a count of 3 reserves 9 + 10 + 10 bytes for offsets, split into two
                // groups.
                offsets[i] = o_immutable_object::c_placeholder_offset + i;
            }
            return offsets;
        }

        std::uint64_t countInObjects(ImmutableObjectInitializer &initializer)
        {
            std::uint64_t count = 0;
            for (const ImmutableObjectInitializer::ObjectValue &entry : initializer.objects()) {
                // Entries without an object, and deleted ones, reserve no room in the offset
                // index.
                if (entry.m_object && entry.m_storage_class != StorageClass::DELETED) {
                    count += o_immutable_object::countEmbeddedMemoObjects(entry.m_object.get());
                }
            }
            return count;
        }

        // The sum over the items of the iterable; what was counted when it cannot be walked.
        template <typename F> std::uint64_t countIterated(PyObject *iterator, const F &count)
        {
            std::uint64_t sum = 0;
            // A failed tp_iter leaves a Python error set; it is cleared so that the count returns
            // with no exception pending.
            if (!iterator) {
                PyErr_Clear();
                return 0;
            }
            // The iterator and each item arrive as new references; the owners release them even
            // when count throws, as it does on values nested too deep.
            const python::shared_py_object owned_iterator(iterator);
            while (PyObject *item = PyIter_Next(iterator)) {
                const python::shared_py_object owned_item(item);
                sum += count(item);
            }
            // PyIter_Next returns null both at the end and on an error, so the error is dropped
            // here and the partial sum stands.
            PyErr_Clear();
            return sum;
        }
    }

    std::uint64_t o_immutable_object::countEmbeddedMemoObjects(PyObject *value)
    {
        // the common scalars can hold no memo object
        if (!value || PyLong_CheckExact(value) || PyUnicode_CheckExact(value) || PyFloat_CheckExact(value) ||
            PyBytes_CheckExact(value) || PyBool_Check(value) || value == Py_None) {
            return 0;
        }
        // Taken before any recursion, so a list that contains itself ends in an exception instead
        // of exhausting the stack. Scalars return earlier and use up no level.
        const EmbeddedNestingGuard guard;
        // the plain containers are no memo objects either
        const bool container = PyTuple_CheckExact(value) || PyList_CheckExact(value) || PySet_CheckExact(value) ||
                               PyDict_CheckExact(value);
        // Only exact containers skip this lookup; an instance of a container subclass is still
        // tried as a memo object first.
        if (ImmutableObjectInitializer *initializer = container ? nullptr : tryGetImmutableInitializer(value)) {
            // One for the object itself plus whatever its members hold: an object whose only
            // member is a list of two memberless pending objects gives 1 + 2 = 3.
            return 1 + countInObjects(*initializer);
        }
        std::uint64_t count = 0;
        if (PyTuple_Check(value) || PyList_Check(value)) {
            const Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
            for (Py_ssize_t i = 0; i < size; ++i) {
                count += countEmbeddedMemoObjects(PySequence_Fast_GET_ITEM(value, i));
            }
        } else if (PySet_Check(value)) {
            // Calls the built-in set's own iterator slot, so an __iter__ overridden in a subclass
            // does not run.
            count = countIterated(PySet_Type.tp_iter(value), countEmbeddedMemoObjects);
        } else if (PyDict_Check(value)) {
            Py_ssize_t position = 0;
            PyObject *key = nullptr;
            PyObject *item = nullptr;
            while (PyDict_Next(value, &position, &key, &item)) {
                // Keys count as well as values, since a memo object can be either. PyDict_Next
                // lends its references, so nothing is released here.
                count += countEmbeddedMemoObjects(key) + countEmbeddedMemoObjects(item);
            }
        }
        return count;
    }

    std::uint64_t o_immutable_object::measure(std::uint32_t class_ref, RefCounts ref_counts, std::uint8_t,
                                              ImmutableObjectInitializer &initializer)
    {
        // counts the base cannot hold fail here, before anything is allocated
        (void)o_object_base(ref_counts);
        const std::uint64_t nested = countInObjects(initializer);
        // The type-tag count is a single byte inside c_root_offset (12 + 1), so its value does not
        // affect the size.
        return c_root_offset + o_embedded_object::measure(class_ref, initializer) +
               o_packed_offset_index::measure(placeholderOffsets(nested));
    }

    std::uint64_t o_immutable_object::measure(std::uint32_t class_ref, RefCounts ref_counts, std::uint8_t,
                                              const PosVT::Data &data, std::uint32_t first_index,
                                              const XValue *first, const XValue *last)
    {
        (void)o_object_base(ref_counts);
        // No nested objects need counting here, but an empty index still takes the bytes of its
        // own stored total.
        return c_root_offset + o_embedded_object::measure(class_ref, data, first_index, first, last) +
               o_packed_offset_index::measure({});
    }

    void o_immutable_object::arrangeHead(RefCounts ref_counts, std::uint8_t type_tag_count)
    {
        // The base constructor writes the flags as 0, so the immutable bit can only be set after
        // it. The tag count lies in the byte just past the base and is written separately.
        o_object_base &written = *new (bytes()) o_object_base(ref_counts);
        written.setImmutable();
        setNumTypeTags(type_tag_count);
    }

    o_immutable_object::o_immutable_object(std::uint32_t class_ref, RefCounts ref_counts, std::uint8_t type_tag_count,
                                           ImmutableObjectInitializer &initializer)
    {
        arrangeHead(ref_counts, type_tag_count);
        std::vector<std::uint64_t> offsets;
        // The collector gets the record's start, not the root's, because the stored offsets count
        // from the first byte of the record.
        EmbeddedObjectOffsetCollector collector(start(), offsets);
        const o_embedded_object &root =
            o_embedded_object::__new(bytes() + c_root_offset, class_ref, initializer, &collector);
        // The index must come last: its offsets are complete only once the root is written, and
        // its position depends on the root's size. A single nested object at offset 40 takes 1
        // byte here where 9 were measured, so the end of the allocation can stay unused.
        o_packed_offset_index::__new(bytes() + c_root_offset + root.sizeOf(), offsets);
    }

    o_immutable_object::o_immutable_object(std::uint32_t class_ref, RefCounts ref_counts, std::uint8_t type_tag_count,
                                           const PosVT::Data &data, std::uint32_t first_index, const XValue *first,
                                           const XValue *last)
    {
        arrangeHead(ref_counts, type_tag_count);
        const o_embedded_object &root =
            o_embedded_object::__new(bytes() + c_root_offset, class_ref, data, first_index, first, last);
        o_packed_offset_index::__new(bytes() + c_root_offset + root.sizeOf(), std::vector<std::uint64_t>());
    }

    std::uint64_t o_immutable_object::safeSizeOf(const const_bounded_buf_t &buf)
    {
        buf.require(c_root_offset);
        std::uint64_t size = c_root_offset;
        // Each part is sized within the buffer before its size is used to find the next, so a
        // damaged size reaches the buffer's handler.
        size += o_embedded_object::safeSizeOf(buf.from(buf.begin() + size));
        size += o_packed_offset_index::safeSizeOf(buf.from(buf.begin() + size));
        return size;
    }

    std::uint64_t o_immutable_object::safeSizeOf(const std::uint8_t *at)
    {
        const o_embedded_object &root = o_embedded_object::__const_ref(at + c_root_offset);
        const std::uint64_t root_size = root.sizeOf();
        return c_root_offset + root_size +
               o_packed_offset_index::__const_ref(at + c_root_offset + root_size).sizeOf();
    }

}
