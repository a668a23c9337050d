/*
 * Estimates what embedding a value costs and saves, and decides between the two. shouldEmbedValue
 * takes the numbers from tryMeasureEmbeddingValue, which first checks that the type suits the
 * storage class and then counts the allocations avoided. That count walks containers and pending
 * immutable objects recursively, coming back through nestedOf for the items inside. An empty
 * optional at some depth means that something cannot be embedded, and it travels up unchanged
 * until the whole value is declined.
 */
#include "EmbeddingDecision.hpp"

#include <algorithm>
#include <string_view>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/object/EmbeddedPyElement.hpp>
#include <object_model/object/o_embedded_object.hpp>
#include <object_model/object/o_py_dict.hpp>
#include <object_model/object/o_py_set.hpp>
#include <object_model/object/o_py_tuple.hpp>
#include <object_model/tuple/o_hvk_tuple.hpp>

namespace hvk::object_model
{

    namespace
    {
        using bindings::TypeId;
        using Element = o_tuple_item::Element;
        using Count = std::optional<std::uint32_t>;

        const python::PyTypeManager &types() { return python::PyToolkit::getTypeManager(); }

        // The TypeId of an item; none for a type the registry does not know.
        std::optional<TypeId> typeOf(PyObject *item)
        {
            // An unknown type comes back as a flag and not as an exception, so the value holding
            // the item can be declined quietly.
            const auto [found, id] = types().tryGetTypeId(item);
            return found ? std::optional<TypeId>(id) : std::nullopt;
        }

        // The step that closes the recursion: sequences, dicts, sets and initializers pass their
        // items through here to nestedAllocationsAvoided.
        Count nestedOf(PyObject *item)
        {
            const std::optional<TypeId> id = typeOf(item);
            return id ? nestedAllocationsAvoided(*id, item) : std::nullopt;
        }

        // base + what the items of the sequence add.
        Count sequenceAllocations(PyObject *value, std::uint32_t base)
        {
            // One item that cannot be embedded declines the whole sequence, so the walk stops
            // there and the partial sum is dropped.
            const Py_ssize_t size = o_py_tuple::sequenceSize(value);
            std::uint32_t sum = base;
            for (Py_ssize_t i = 0; i < size; ++i) {
                const Count item = nestedOf(o_py_tuple::sequenceItem(value, i));
                if (!item) {
                    return std::nullopt;
                }
                sum = saturatingAdd(sum, *item);
            }
            return sum;
        }

        // An integer the embedded layouts hold: within 64 bits.
        bool fitsInt64(PyObject *value)
        {
            // The same test as in elementFromPythonObject, but an integer out of range answers
            // false here instead of raising.
            int overflow = 0;
            const long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow != 0 || (integer == -1 && PyErr_Occurred())) {
                // An error left set would surface in a later, unrelated Python call.
                PyErr_Clear();
                return false;
            }
            return true;
        }

        std::string_view utf8Of(PyObject *value)
        {
            const char *text = types().extractString(value);
            // The length is asked for and not found by scanning for a terminator, so text with a
            // NUL inside is measured in full. The view is valid only while the str lives.
            Py_ssize_t size = 0;
            PyUnicode_AsUTF8AndSize(value, &size);
            return {text, static_cast<std::size_t>(size)};
        }
    }

    Count nestedAllocationsAvoided(TypeId type_id, PyObject *value)
    {
        // Values without items are answered before the guard is taken, so they use up no nesting
        // level.
        switch (type_id) {
        case TypeId::NONE:
        case TypeId::BOOLEAN:
        case TypeId::FLOAT:
        case TypeId::DATETIME:
        case TypeId::DATETIME_TZ:
        case TypeId::DATE:
        case TypeId::TIME:
        case TypeId::TIME_TZ:
        case TypeId::DECIMAL:
            return 0;
        case TypeId::INTEGER:
            return fitsInt64(value) ? Count(0) : std::nullopt;
        case TypeId::STRING:
        case TypeId::BYTES:
            return 1;
        default:
            break;
        }
        // Bounds the recursion below: a list that contains itself ends in the guard's
        // InputException instead of a stack overflow.
        const EmbeddedNestingGuard guard;
        switch (type_id) {
        case TypeId::LIST: {
            const Py_ssize_t size = PyList_GET_SIZE(value);
            // One allocation for each started block of 256 items: 256 items give (255 >> 8) + 1 =
            // 1 and 257 give 2. The empty list is set to 1 apart, since its size - 1 is negative.
            return sequenceAllocations(value, size == 0 ? 1 : static_cast<std::uint32_t>(((size - 1) >> 8) + 1));
        }
        case TypeId::TUPLE: {
            const std::uint64_t record = o_hvk_tuple::measure(static_cast<std::uint32_t>(PyTuple_GET_SIZE(value)));
            // Rounds the measured record up to units of 4096 bytes, with at least one: 4096 gives
            // 8191 >> 12 = 1, and 4097 gives 8192 >> 12 = 2.
            return sequenceAllocations(value, static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (record + 4095) >> 12)));
        }
        case TypeId::DICT: {
            std::uint32_t sum = 0;
            PyObject *key = nullptr;
            PyObject *item = nullptr;
            // PyDict_Next lends its references and needs a dict that keeps its keys during the
            // walk; the calls in the loop only count.
            for (Py_ssize_t pos = 0; PyDict_Next(value, &pos, &key, &item);) {
                const Count of_key = nestedOf(key);
                // The item is not looked at when its key has already failed. Either failure leaves
                // of_item empty, so one test covers both.
                const Count of_item = of_key ? nestedOf(item) : std::nullopt;
                if (!of_item) {
                    return std::nullopt;
                }
                sum = saturatingAdd(saturatingAdd(sum, *of_key), *of_item);
            }
            // The dict itself counts as one: {"a": "b"} gives 1 for the key, 1 for the value and 1
            // here, so 3.
            return saturatingAdd(sum, 1);
        }
        case TypeId::SET: {
            // The shared walk counts only the items, so the set's own allocation is added here:
            // {1, "x"} gives 0 + 1 + 1 = 2.
            const Count items = iterableAllocationsAvoided(value);
            return items ? Count(saturatingAdd(*items, 1)) : std::nullopt;
        }
        case TypeId::MEMO_IMMUTABLE_OBJECT: {
            // Without an initializer there is no pending state to embed, so the object is
            // declined. Otherwise it adds one for itself to what its own objects save.
            ImmutableObjectInitializer *initializer = tryGetImmutableInitializer(value);
            const Count inner = initializer ? initializerObjectAllocationsAvoided(*initializer) : std::nullopt;
            return inner ? Count(saturatingAdd(*inner, 1)) : std::nullopt;
        }
        default:
            // memo objects, collections of the store and the rest have no embedded element
            return std::nullopt;
        }
    }

    // Counts the items alone, without the container, which is why sequences start from a base of
    // 0. Lists, tuples, sets and frozensets are accepted; a generator, for one, gives none and is
    // not consumed.
    Count iterableAllocationsAvoided(PyObject *value)
    {
        if (PyList_Check(value) || PyTuple_Check(value)) {
            return sequenceAllocations(value, 0);
        }
        if (!PyAnySet_Check(value)) {
            return std::nullopt;
        }
        std::uint32_t sum = 0;
        Py_ssize_t pos = 0;
        PyObject *item = nullptr;
        Py_hash_t hash = 0;
        // Walks the set's table directly, without creating a Python iterator; the items are
        // borrowed.
        while (_PySet_NextEntry(value, &pos, &item, &hash)) {
            const Count of_item = nestedOf(item);
            if (!of_item) {
                return std::nullopt;
            }
            sum = saturatingAdd(sum, *of_item);
        }
        return sum;
    }

    Count initializerObjectAllocationsAvoided(ImmutableObjectInitializer &initializer)
    {
        std::uint32_t sum = 0;
        // objects() compacts the list first, so superseded entries are not counted, and this is
        // why the initializer is taken by non-const reference. Values of a fixed storage class are
        // not in this list and add nothing.
        for (const ImmutableObjectInitializer::ObjectValue &entry : initializer.objects()) {
            if (!entry.m_object) {
                continue;
            }
            const Count of_object = nestedOf(entry.m_object.get());
            if (!of_object) {
                return std::nullopt;
            }
            sum = saturatingAdd(sum, *of_object);
        }
        return sum;
    }

    std::optional<EmbeddingMeasure> tryMeasureEmbeddingValue(TypeId type_id, StorageClass storage_class,
                                                             PyObject *value)
    {
        if (!value) {
            return std::nullopt;
        }
        switch (storage_class) {
        case StorageClass::STRING_REF:
        case StorageClass::POOLED_STRING:
        case StorageClass::STR64: {
            if (type_id != TypeId::STRING) {
                return std::nullopt;
            }
            // The separate record is taken as one byte smaller than the embedded item, so the
            // choice turns on the single allocation saved and the charge for size. An embedded
            // size of 4095 saves 4094 + 64 = 4158 against 4095 and is embedded; 4096 saves 4159
            // against 6144 and is not.
            const std::uint64_t size = o_tuple_item::measure(Element::string(utf8Of(value)));
            return EmbeddingMeasure{size, size - 1, 1};
        }
        case StorageClass::BYTES:
        case StorageClass::BYTES_ARRAY: {
            if (type_id != TypeId::BYTES) {
                return std::nullopt;
            }
            const auto [data, size] = types().extractBytes(value);
            const auto n = static_cast<std::uint64_t>(size);
            return EmbeddingMeasure{o_tuple_item::measure(Element::bytes(data, n)), 4 + n, 1};
        }
        case StorageClass::OBJECT_REF: {
            if (type_id != TypeId::MEMO_IMMUTABLE_OBJECT) {
                return std::nullopt;
            }
            ImmutableObjectInitializer *initializer = tryGetImmutableInitializer(value);
            const Count inner = initializer ? initializerObjectAllocationsAvoided(*initializer) : std::nullopt;
            if (!inner) {
                return std::nullopt;
            }
            // No external bytes are credited, so an object with nothing countable inside saves
            // just 64 and is embedded only below 64 bytes.
            return EmbeddingMeasure{o_embedded_object::measure(initializer->getClass().getClassRef(), *initializer), 0,
                                    saturatingAdd(*inner, 1)};
        }
        case StorageClass::HVK_LIST:
        case StorageClass::HVK_TUPLE:
        case StorageClass::HVK_DICT:
        case StorageClass::HVK_SET: {
            // A list or a tuple suits either sequence class, while a dict and a set must each meet
            // their own.
            const bool matches = (type_id == TypeId::LIST || type_id == TypeId::TUPLE)
                                     ? storage_class == StorageClass::HVK_LIST || storage_class == StorageClass::HVK_TUPLE
                                     : (type_id == TypeId::DICT && storage_class == StorageClass::HVK_DICT) ||
                                           (type_id == TypeId::SET && storage_class == StorageClass::HVK_SET);
            if (!matches) {
                return std::nullopt;
            }
            // Counting first lets a value with an unsupported item inside be declined before it is
            // measured.
            const Count allocations = nestedAllocationsAvoided(type_id, value);
            if (!allocations) {
                return std::nullopt;
            }
            const std::uint64_t size = type_id == TypeId::DICT  ? o_py_dict::measure(value)
                                       : type_id == TypeId::SET ? o_py_set::measure(value)
                                                                : o_py_tuple::measure(value);
            return EmbeddingMeasure{size, 0, *allocations};
        }
        default:
            return std::nullopt;
        }
    }

    bool shouldEmbedValue(TypeId type_id, StorageClass storage_class, PyObject *value)
    {
        const std::optional<EmbeddingMeasure> measured = tryMeasureEmbeddingValue(type_id, storage_class, value);
        if (!measured || (measured->m_external_bytes == 0 && measured->m_allocations_avoided == 0)) {
            return false;
        }
        // Widened before multiplying: a saturated count times 64 does not fit 32 bits.
        const std::uint64_t saved = measured->m_external_bytes + 64 * std::uint64_t(measured->m_allocations_avoided);
        // The charge moves in whole steps: 4095 bytes cost 4095, while 5000 cost 5000 + 2048 =
        // 7048.
        const std::uint64_t cost = measured->m_embedded_size + 2048 * (measured->m_embedded_size >> 12);
        // Strict, so a tie leaves the value stored the ordinary way.
        return saved > cost;
    }

}
