/*
 * Lays a pending immutable object out as one run of bytes and reads such a run back. A nested
 * object or container becomes a field map element with a size and a writer, so measuring recurses
 * while the map is built and writing recurses while the map is written. Fixed values pass through
 * ValueTables, whose storage is shared by the whole thread, and this dictates the order: build the
 * map, finish the tables, then write the map. Readers find each part by stepping over the ones
 * before it.
 */
#include "o_embedded_object.hpp"

#include <string_view>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/object/EmbeddedPyElement.hpp>
#include <object_model/object/ObjectAnyImpl.hpp>
#include <object_model/object/ObjectInitializerManager.hpp>
#include <object_model/object/o_py_dict.hpp>
#include <object_model/object/o_py_set.hpp>
#include <object_model/object/o_py_tuple.hpp>

namespace hvk::object_model
{

    namespace
    {
        using Element = o_tuple_item::Element;
        using packed_t = o_packed_int<std::uint32_t>;

        // A value table inside the buffer; the tables are written at version 0, so any other
        // version is damage.
        template <typename Table> std::uint64_t tableSize(const const_bounded_buf_t &buf)
        {
            // Both version bytes must lie within the buffer before they are read. They are tested
            // one by one, so the check depends on neither alignment nor byte order.
            buf.require(sizeof(std::uint16_t));
            if (buf.begin()[0] != 0 || buf.begin()[1] != 0) {
                buf.overflow();
            }
            return Table::safeSizeOf(buf);
        }

        PyObject *sourceOf(const void *source) { return const_cast<PyObject *>(static_cast<const PyObject *>(source)); }

        // The fixed values of an initializer as the value tables take them, in storage kept by
        // the thread: nothing that uses it reaches another object's tables before it is done.
        struct ValueTables
        {
            // Refers to the thread's one scratch table and is no copy: a second ValueTables on the
            // same thread overwrites what the first one sees.
            PosVT::Data &m_data;
            std::uint32_t m_first_index = 0;
            ObjectInitializer::XValueRange m_rest;

            explicit ValueTables(ImmutableObjectInitializer &initializer) : m_data(scratch())
            {
                // The storage may still hold the values of the object handled before, so it is
                // emptied before getData fills it. The values left out of the positional data come
                // back as the range m_rest, which goes to the IndexVT.
                m_data.clear();
                m_rest = initializer.getData(m_data, m_first_index);
            }

            std::uint64_t measure() const
            {
                return PosVT::measure(m_data, m_first_index) + IndexVT::measure(m_rest.first, m_rest.second);
            }
            // Returns the end of the tables.
            std::uint8_t *write(std::uint8_t *cursor) const
            {
                // The readers fix this order: index_vt() starts where the PosVT's own sizeOf ends.
                cursor += PosVT::__new(cursor, m_data, m_first_index).sizeOf();
                return cursor + IndexVT::__new(cursor, m_rest.first, m_rest.second).sizeOf();
            }

        private:
            static PosVT::Data &scratch()
            {
                thread_local PosVT::Data data;
                return data;
            }
        };

        std::uint32_t classRefOf(ImmutableObjectInitializer &initializer)
        {
            return initializer.getClass().getClassRef();
        }

        // The element of one pending object value of the storage class.
        Element fieldMapElementFromObject(StorageClass storage_class, PyObject *object,
                                          EmbeddedObjectOffsetCollector *collector)
        {
            const python::PyTypeManager &types = python::PyToolkit::getTypeManager();
            switch (storage_class) {
            case StorageClass::STRING_REF:
            case StorageClass::POOLED_STRING:
            case StorageClass::STR64:
                return Element::string(types.extractStringView(object));
            case StorageClass::OBJECT_REF:
            case StorageClass::EMBEDDED_OBJECT:
                // The nested object is measured at this point, through a field map of its own; its
                // bytes follow only when the enclosing map is written.
                return embeddedObjectElement(object, collector);
            case StorageClass::HVK_LIST:
            case StorageClass::HVK_TUPLE:
                // Measured now but written later from the same object pointer, so the container
                // must stay alive and unchanged in between. A list is stored in the same form as a
                // tuple.
                return Element::embeddedTuple(o_py_tuple::measure(object), writePyTuple, object, collector);
            case StorageClass::HVK_DICT:
                return Element::embeddedDict(o_py_dict::measure(object), writePyDict, object, collector);
            case StorageClass::HVK_SET:
                return Element::embeddedSet(o_py_set::measure(object), writePySet, object, collector);
            case StorageClass::BYTES:
            case StorageClass::BYTES_ARRAY: {
                const auto [data, size] = types.extractBytes(object);
                return Element::bytes(data, static_cast<std::uint64_t>(size));
            }
            default:
                THROWF_COLD(InputException, "Storage class cannot be stored in embedded field map: ",
                            static_cast<unsigned>(storage_class));
            }
        }
    }

    // Each slot takes three bits: the low two are a code, the third tells whether the slot is
    // filled. Offset 2 shifts the value right by 6; if the low bits are then 110, the slot is
    // filled with code 2 and gives BOOLEAN 1, while 101 gives BOOLEAN 0 and 100 gives NONE. A
    // value that is not packed is returned whole and the offset is ignored.
    std::optional<FixedValue> FixedValue::unpack2(std::uint32_t offset) const
    {
        if (!isPack2()) {
            return *this;
        }
        // Checked before the shift, because shifting a 64-bit value by 64 or more is undefined;
        // offset 22 would ask for 66.
        if (offset >= c_pack2_slots) {
            THROWF(InternalException) << "2-bit embedded value offset exceeds uint64 storage";
        }
        const std::uint64_t bits = m_value >> (3 * offset);
        const std::uint64_t code = bits & 3;
        // An unfilled slot and code 3 both read as no value, which differs from a stored NONE.
        if ((bits & 4) == 0 || code == 3) {
            return std::nullopt;
        }
        return code == 0 ? FixedValue(StorageClass::NONE, 0) : FixedValue(StorageClass::BOOLEAN, code - 1);
    }

    ImmutableObjectInitializer *tryGetImmutableInitializer(PyObject *object)
    {
        ObjectAnyImpl *handle = python::PyToolkit::tryGetImmutableObject(object);
        if (!handle || handle->hasRecord()) {
            return nullptr;
        }
        // The cast gives null both when the manager finds no initializer and when it finds one of
        // another kind, so callers need a single test.
        return dynamic_cast<ImmutableObjectInitializer *>(
            ObjectInitializerManager::instance().findInitializer(handle->identity()));
    }

    ImmutableObjectInitializer &getInitializer(PyObject *object)
    {
        const ObjectAnyImpl &handle = python::PyToolkit::getTypeManager().extractObject(object);
        if (handle.hasRecord()) {
            THROWF(InputException) << "Only non-materialized immutable memo objects can be embedded";
        }
        auto *initializer = dynamic_cast<ImmutableObjectInitializer *>(
            ObjectInitializerManager::instance().findInitializer(handle.identity()));
        if (!initializer) {
            THROWF(InputException) << "Non-materialized immutable memo object has no active initializer";
        }
        return *initializer;
    }

    Element embeddedObjectElement(PyObject *object, EmbeddedObjectOffsetCollector *collector)
    {
        ImmutableObjectInitializer *pending = tryGetImmutableInitializer(object);
        if (!pending) {
            // stored, or without an initializer: it cannot be embedded
            THROWF(InputException) << "Only non-materialized immutable memo objects can be embedded";
        }
        ImmutableObjectInitializer &initializer = *pending;
        // The element keeps the Python object, not the initializer. writeEmbeddedObject looks the
        // initializer up again, so it must still be active then and yield the same values as were
        // measured here.
        return Element::embeddedObject(o_embedded_object::measure(classRefOf(initializer), initializer),
                                       writeEmbeddedObject, object, collector);
    }

    void writeEmbeddedObject(std::uint8_t *destination, const void *source, EmbeddedObjectOffsetCollector *collector)
    {
        // Looked up before the position is reported, so a failed lookup leaves no entry in the
        // collector.
        ImmutableObjectInitializer &initializer = getInitializer(sourceOf(source));
        if (collector) {
            collector->add(destination);
        }
        o_embedded_object::__new(destination, classRefOf(initializer), initializer, collector);
    }

    // The collector is only handed on to the elements; positions are reported when their writers
    // run, not while the map is built.
    o_dict::ElementMap o_embedded_object::buildFieldMap(ImmutableObjectInitializer &initializer,
                                                        EmbeddedObjectOffsetCollector *collector)
    {
        o_dict::ElementMap map;
        // Entries apply in order and the later one wins: for index 3, "a", then a deletion, then
        // "b" leaves just "b". If the deletion comes last, the index has no key at all and reads
        // as absent.
        for (const ImmutableObjectInitializer::ObjectValue &entry : initializer.objects()) {
            const Element key = Element::integer(entry.m_location.first);
            if (!entry.m_object || entry.m_storage_class == StorageClass::DELETED) {
                map.erase(key);
                continue;
            }
            map.insert_or_assign(key, fieldMapElementFromObject(entry.m_storage_class, entry.m_object.get(), collector));
        }
        return map;
    }

    std::uint64_t o_embedded_object::measure(std::uint32_t class_ref, ImmutableObjectInitializer &initializer)
    {
        const EmbeddedNestingGuard guard;
        // Building the map measures the nested objects, and each of them refills the thread's
        // scratch tables. ValueTables is therefore created only afterwards. No collector is
        // passed, as nothing is written.
        const o_dict::ElementMap field_map = buildFieldMap(initializer, nullptr);
        return packed_t::measure(class_ref) + ValueTables(initializer).measure() + o_dict::measure(field_map);
    }

    std::uint64_t o_embedded_object::measure(std::uint32_t class_ref, const PosVT::Data &data,
                                             std::uint32_t first_index, const XValue *first, const XValue *last)
    {
        // An empty dict still takes up bytes, and the matching constructor writes one, so it is
        // counted here.
        return packed_t::measure(class_ref) + PosVT::measure(data, first_index) + IndexVT::measure(first, last) +
               o_dict::measure(o_dict::ElementMap());
    }

    o_embedded_object::o_embedded_object(std::uint32_t class_ref, ImmutableObjectInitializer &initializer,
                                         EmbeddedObjectOffsetCollector *collector)
    {
        // Held to the end of the constructor, because nesting goes on twice: while the map is
        // built, when nested objects are measured, and while it is written, when their
        // constructors run.
        const EmbeddedNestingGuard guard;
        const o_dict::ElementMap field_map = buildFieldMap(initializer, collector);
        std::uint8_t *cursor = reinterpret_cast<std::uint8_t *>(this);
        packed_t::write(cursor, class_ref, cursor + packed_t::measure(class_ref));
        // the tables before the field map, whose writers reach the nested objects' tables
        cursor = ValueTables(initializer).write(cursor);
        // Nested objects are written inside this call, each entering this constructor again
        // through writeEmbeddedObject.
        o_dict::__new(cursor, field_map);
    }

    o_embedded_object::o_embedded_object(std::uint32_t class_ref, const PosVT::Data &data, std::uint32_t first_index,
                                         const XValue *first, const XValue *last)
    {
        std::uint8_t *cursor = reinterpret_cast<std::uint8_t *>(this);
        packed_t::write(cursor, class_ref, cursor + packed_t::measure(class_ref));
        cursor += PosVT::__new(cursor, data, first_index).sizeOf();
        cursor += IndexVT::__new(cursor, first, last).sizeOf();
        // Written even though it is empty: field_map() and sizeOf() expect a dict behind the
        // tables whatever the object holds.
        o_dict::__new(cursor, o_dict::ElementMap());
    }

    std::uint64_t o_embedded_object::safeSizeOf(const const_bounded_buf_t &buf, unsigned depth)
    {
        // The running size is also the offset of the next part. With a class reference of 1 byte
        // and a PosVT of 20, the IndexVT is checked from byte 21. The order cannot change, since a
        // part's start is known only once those before it are sized.
        std::uint64_t size = 0;
        readPackedWithin(buf, size);
        size += tableSize<PosVT>(buf.from(buf.begin() + size));
        size += tableSize<IndexVT>(buf.from(buf.begin() + size));
        size += o_dict::safeSizeOf(buf.from(buf.begin() + size), depth);
        return size;
    }

    std::uint64_t o_embedded_object::sizeOf() const
    {
        const o_dict &map = field_map();
        // The field map is the last part, so its distance from the start plus its own size covers
        // the whole object.
        return static_cast<std::uint64_t>(reinterpret_cast<const std::uint8_t *>(&map) - start()) + map.sizeOf();
    }

    const o_tuple_item *o_embedded_object::variableValue(std::uint32_t index) const
    {
        const o_dict &map = field_map();
        const o_tuple_item *found = map.get(Element::integer(index));
        const auto *at = reinterpret_cast<const std::uint8_t *>(found);
        // A miss is final, and a hit between the first pair and the hash index already lies in a
        // pair. A hit at another address is a bucket's copy, found when several keys share a slot.
        if (!found || (at >= map.beginOfPairs() && at < map.beginOfHashIndex())) {
            return found;
        }
        // Goes through the pairs for the one with the same key. The cost grows with the number of
        // fields, but is paid only for an index whose slot is shared.
        for (const o_dict_pair &pair : map) {
            if (pair.key().intValue() == index) {
                return &pair.value();
            }
        }
        return nullptr;
    }

    std::optional<FixedValue> o_embedded_object::fixedValue(std::uint32_t index, std::uint32_t offset) const
    {
        std::pair<StorageClass, std::uint64_t> slot;
        // The IndexVT is asked only when the PosVT does not find the index. An UNDEFINED slot
        // found in the PosVT thus ends the search with no value, without a look at the IndexVT.
        if (!pos_vt().find(index, slot) && !index_vt().find(index, slot)) {
            return std::nullopt;
        }
        if (slot.first == StorageClass::UNDEFINED) {
            return std::nullopt;
        }
        return FixedValue(slot.first, slot.second).unpack2(offset);
    }

}
