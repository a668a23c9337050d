#include "o_set.hpp"

#include <core/serialization/packed_int.hpp>
#include <object_model/object/o_tuple.hpp>

namespace hvk::object_model
{

    const HashLayoutNames o_set::c_names{c_unsupported,   "Set item",
                                         "Set item block", "Set bucket",
                                         "Set bucket block", "Set bucket elements byte size",
                                         "Set bucket byte size changed during construction"};

    namespace
    {
        using packed_t = o_packed_int<std::uint32_t>;

        const HashMeasureNames c_measure_names{"Set item block",
                                               "Set elements byte size",
                                               "Set bucket item byte size",
                                               "Set bucket item byte size",
                                               "Set bucket elements byte size overflow",
                                               "Set bucket block",
                                               "Set bucket byte size"};

        std::uint64_t growth(const EmbeddedHashIndex::SlotSums &slot, std::uint32_t key_size, std::uint32_t)
        {
            return o_tuple<true>::Builder::measureGrowth(slot.count, slot.keys, key_size);
        }

        struct Sizes
        {
            std::uint32_t count;
            std::uint32_t elements;
            std::uint32_t buckets;
            std::uint64_t capacity;
        };

        Sizes measureSizes(const o_set::ElementSet &elements)
        {
            Sizes sizes;
            sizes.count = EmbeddedHashIndex::checkedUint32Size(elements.size(), "Set size");
            std::uint64_t elements_size = 0;
            for (const o_set::Element &element : elements) {
                elements_size += o_tuple_item::measure(element);
            }
            if (elements_size > 0) {
                EmbeddedHashIndex::checkedHashIndexOffset(elements_size - 1, c_measure_names.records_block);
            }
            sizes.elements = EmbeddedHashIndex::checkedUint32Size(elements_size, c_measure_names.records_size);
            sizes.capacity = EmbeddedHashIndex::hashIndexCapacity(sizes.count);
            sizes.buckets = static_cast<std::uint32_t>(EmbeddedHashIndex::measureBuckets(
                sizes.capacity, growth, c_measure_names, o_set::c_unsupported, [&elements](const auto &add) {
                    for (const o_set::Element &element : elements) {
                        add(element, nullptr);
                    }
                }));
            return sizes;
        }
    }

    std::uint64_t o_set::measure(const ElementSet &elements)
    {
        const Sizes sizes = measureSizes(elements);
        return packed_t::measure(sizes.count) + packed_t::measure(sizes.elements) + packed_t::measure(sizes.buckets) +
               sizes.elements + 4 * sizes.capacity + sizes.buckets;
    }

    o_set::o_set(const ElementSet &elements)
    {
        const Sizes sizes = measureSizes(elements);
        std::uint8_t *const items = EmbeddedHashIndex::arrangeHeader(reinterpret_cast<std::uint8_t *>(this), sizes.count,
                                                                     sizes.elements, sizes.buckets);
        std::uint8_t *cursor = items;
        for (const Element &element : elements) {
            cursor += o_tuple_item::__new(cursor, element).sizeOf();
        }
        EmbeddedHashIndex::finish(cursor, items, sizes.elements, sizes.capacity, sizes.buckets, false, c_names);
    }

    std::uint64_t o_set::sizeOf() const
    {
        return static_cast<std::uint64_t>(view().end() - reinterpret_cast<const std::uint8_t *>(this));
    }

    std::uint32_t o_set::size() const { return packed_t::__const_ref(this).value(); }

    const o_tuple_item &o_set::item(std::uint32_t i) const
    {
        const_iterator it = begin();
        for (; i > 0; --i) {
            ++it;
        }
        return *it;
    }

    bool o_set::contains(const Element &element) const
    {
        return EmbeddedHashIndex::find(view(), element, false, c_unsupported) != nullptr;
    }

    bool o_set::contains(const o_tuple_item &probe) const
    {
        return EmbeddedHashIndex::find(view(), probe, false, c_unsupported) != nullptr;
    }

}
