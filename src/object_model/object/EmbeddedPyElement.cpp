/*
 * Builds embedded elements from Python values and keeps the per-thread state that bounds their
 * nesting. Scalars go straight into an element, while a container is measured at once and paired
 * with a writer that fills its place later, so the value must stay alive and unchanged in between.
 * EmbeddedNestingGuard counts the live levels in t_depth. While that count is above zero,
 * measuredSizes keeps its results in t_sizes, and the end of the outermost guard empties them.
 */
#include "EmbeddedPyElement.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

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

        using LayoutSizes = EmbeddedHashIndex::LayoutSizes;

        // The sizes measured under the outermost guard, by container address: linear probing in a
        // power-of-two table that keeps its storage from one outermost guard to the next, so that
        // measuring allocates only while a thread meets more containers than ever before.
        // Invariant: m_used lists the filled slots, at most half of them.
        class SizesCache
        {
        public:
            // The pointer returned is into the table, so it holds only until the next add, which
            // may grow the table and move the slots.
            const LayoutSizes *find(PyObject *container) const
            {
                // This also covers the table that has no storage yet: mask() would then wrap round
                // to all ones and the probe would read outside the vector.
                if (m_used.empty()) {
                    return nullptr;
                }
                // The probe wraps through the mask, so in a table of 32 slot 31 is followed by
                // slot 0. It ends because at least half of the slots are free.
                for (std::size_t slot = first(container);; slot = (slot + 1) & mask()) {
                    if (m_slots[slot].m_container == container) {
                        return &m_slots[slot].m_sizes;
                    }
                    if (!m_slots[slot].m_container) {
                        return nullptr;
                    }
                }
            }
            // Requires: the container is not kept yet. Past the first growth, allocates nothing.
            void add(PyObject *container, const LayoutSizes &sizes)
            {
                // Counts the entry about to be added. The first add sees 2 > 0 and grows to 32
                // slots; sixteen entries fit, and the seventeenth sees 34 > 32 and grows to 64.
                if (2 * (m_used.size() + 1) > m_slots.size()) {
                    grow();
                }
                // The push does not allocate, because grow() reserved room for half the slots, so
                // a filled slot cannot go unlisted.
                m_used.push_back(place(container, sizes));
            }
            void clear() noexcept
            {
                // Frees just the listed slots, so the cost follows the number of containers kept
                // and not the size of the table. The sizes left behind are unreachable once the
                // address is null.
                for (const std::size_t slot : m_used) {
                    m_slots[slot].m_container = nullptr;
                }
                m_used.clear();
            }
            bool empty() const { return m_used.empty(); }

        private:
            // A null container marks a free slot, which is what ends a probe.
            struct Slot
            {
                PyObject *m_container = nullptr;
                LayoutSizes m_sizes{};
            };

            std::vector<Slot> m_slots;
            std::vector<std::size_t> m_used;

            // Works as a mask only because the slot count is a power of two: it starts at 32 and
            // doubles.
            std::size_t mask() const { return m_slots.size() - 1; }
            std::size_t first(PyObject *container) const
            {
                // objects are 16-byte aligned; Fibonacci hashing spreads the rest
                return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(container) >> 4) *
                                                0x9E3779B97F4A7C15ull >> 32) &
                       mask();
            }
            std::size_t place(PyObject *container, const LayoutSizes &sizes)
            {
                // Takes the first free slot from the home position on. It does not look for an
                // equal address, hence the requirement on add().
                std::size_t slot = first(container);
                while (m_slots[slot].m_container) {
                    slot = (slot + 1) & mask();
                }
                m_slots[slot] = {container, sizes};
                return slot;
            }
            void grow()
            {
                // Both allocations come before the swap, so a failure here leaves the old table as
                // it was.
                std::vector<Slot> slots(std::max<std::size_t>(32, 2 * m_slots.size()));
                std::vector<std::size_t> used;
                used.reserve(slots.size() / 2);
                // The swap must precede the loop: place() works on m_slots and its new mask, while
                // the local vector now holds the old entries to be copied over.
                m_slots.swap(slots);
                for (const std::size_t slot : m_used) {
                    used.push_back(place(slots[slot].m_container, slots[slot].m_sizes));
                }
                m_used.swap(used);
            }
        };

        // The number of guards alive on this thread; zero means that no sizes may be kept.
        thread_local unsigned t_depth = 0;
        thread_local SizesCache t_sizes;

        // Deferred elements carry their source as a const void pointer, while the Python calls
        // take a mutable PyObject, so the writers cast it back here.
        PyObject *sourceOf(const void *source) { return const_cast<PyObject *>(static_cast<const PyObject *>(source)); }

        // The toolkit's manager, fetched once: every element asks it.
        const python::PyTypeManager &typeManager()
        {
            static const python::PyTypeManager &manager = python::PyToolkit::getTypeManager();
            return manager;
        }
    }

    EmbeddedNestingGuard::EmbeddedNestingGuard(const char *too_deep)
    {
        // The check comes before the increment because a constructor that throws gets no
        // destructor call; counting first would leave the depth one too high for good.
        if (t_depth >= c_max_embedded_depth) {
            THROWF(InputException) << too_deep;
        }
        ++t_depth;
    }

    EmbeddedNestingGuard::~EmbeddedNestingGuard()
    {
        // The sizes must not outlive the outermost guard: afterwards a container may change, or be
        // freed and its address reused by another one.
        if (--t_depth == 0 && !t_sizes.empty()) {
            t_sizes.clear();
        }
    }

    EmbeddedHashIndex::LayoutSizes measuredSizes(PyObject *container,
                                                 EmbeddedHashIndex::LayoutSizes (*measure)(PyObject *))
    {
        // With no guard alive nothing would clear the cache, so the result is not kept.
        if (t_depth == 0) {
            return measure(container);
        }
        if (const LayoutSizes *found = t_sizes.find(container)) {
            return *found;
        }
        // The sizes are held in a local and added last, so that a measure which itself adds inner
        // containers, and so grows the table, cannot disturb them.
        const LayoutSizes sizes = measure(container);
        t_sizes.add(container, sizes);
        return sizes;
    }

    Element elementFromPythonObject(PyObject *value, EmbeddedObjectOffsetCollector *collector, const char *unsupported)
    {
        const python::PyTypeManager &types = typeManager();
        const TypeId id = types.getTypeId(value);
        switch (id) {
        case TypeId::NONE:
            return Element::none();
        case TypeId::BOOLEAN:
            return Element::boolean(value == Py_True);
        case TypeId::INTEGER: {
            int overflow = 0;
            // A result of -1 is ambiguous: it is the integer -1 when no error is set, and a
            // failure otherwise. For 2**63 the call returns -1 with overflow set to 1.
            const long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow != 0 || (integer == -1 && PyErr_Occurred())) {
                // The failure goes on as a C++ exception, so no Python error may stay pending
                // beside it.
                PyErr_Clear();
                THROWF(InputException) << "Python integer is out of int64 range";
            }
            return Element::integer(integer);
        }
        case TypeId::FLOAT:
            return Element::floating(PyFloat_AS_DOUBLE(value));
        case TypeId::STRING: {
            // NULs inside the text are kept
            return Element::string(types.extractStringView(value));
        }
        case TypeId::BYTES: {
            const auto [data, size] = types.extractBytes(value);
            return Element::bytes(data, static_cast<std::uint64_t>(size));
        }
        case TypeId::LIST:
        case TypeId::TUPLE:
            // Lists and tuples share one measure and one writer, so both become the same kind of
            // embedded element.
            return Element::embeddedTuple(o_py_tuple::measure(value), writePyTuple, value, collector);
        case TypeId::SET:
            return Element::embeddedSet(o_py_set::measure(value), writePySet, value, collector);
        case TypeId::DICT:
            return Element::embeddedDict(o_py_dict::measure(value), writePyDict, value, collector);
        case TypeId::DATETIME:
            // The id goes along with the value because the same call serves the date, time and
            // decimal types.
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
