/*
 * Builds a stored set from an unordered set of elements and answers queries on the stored bytes.
 * Measuring and writing each walk the same container, and EmbeddedHashIndex supplies the header,
 * the index and the buckets around the items written here. Reading goes through its view;
 * membership uses the hash lookup, while access by position walks the items from the start.
 */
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

        const HashMeasureNames c_measure_names{"Set size",
                                               "Set item block",
                                               "Set elements byte size",
                                               "Set bucket item byte size",
                                               "Set bucket item byte size",
                                               "Set bucket elements byte size overflow",
                                               "Set bucket block",
                                               "Set bucket byte size"};

        EmbeddedHashIndex::LayoutSizes measureSizes(const o_set::ElementSet &elements)
        {
            return EmbeddedHashIndex::measureLayout(elements.size(), o_set::bucketGrowth, c_measure_names,
                                                    o_set::c_unsupported, [&elements](const auto &add) {
                                                        // An unchanged unordered_set is walked in the same
                                                        // order each time, so the constructor writes the
                                                        // items in the order measured here.
                                                        for (const o_set::Element &element : elements) {
                                                            add(element, nullptr);
                                                        }
                                                    });
        }
    }

    // A bucket is sized as a compact tuple of the items that share a slot. The first item adds 0;
    // if it has 5 bytes and a second of 7 joins it, the growth is the whole bucket, 1 + 12 = 13
    // bytes. The last parameter keeps the signature shared with dicts.
    std::uint64_t o_set::bucketGrowth(const EmbeddedHashIndex::SlotSums &slot, std::uint32_t item_size, std::uint32_t)
    {
        return o_tuple<true>::Builder::measureGrowth(slot.count, slot.keys, item_size);
    }

    std::uint64_t o_set::measure(const ElementSet &elements) { return measureSizes(elements).total(); }

    o_set::o_set(const ElementSet &elements)
    {
        const EmbeddedHashIndex::LayoutSizes sizes = measureSizes(elements);
        std::uint8_t *const items = EmbeddedHashIndex::arrangeHeader(reinterpret_cast<std::uint8_t *>(this), sizes);
        std::uint8_t *cursor = items;
        for (const Element &element : elements) {
            cursor = o_tuple_item::write(cursor, element);
        }
        // Comes after the last item, because the cursor passed here is the end of the items block.
        EmbeddedHashIndex::finish(cursor, items, sizes, false, c_names);
    }

    std::uint64_t o_set::sizeOf() const
    {
        return static_cast<std::uint64_t>(view().end() - reinterpret_cast<const std::uint8_t *>(this));
    }

    // The count is the first packed field of the layout, so it is read directly without building a
    // view.
    std::uint32_t o_set::size() const { return packed_t::__const_ref(this).value(); }

    const o_tuple_item &o_set::item(std::uint32_t i) const
    {
        // Items differ in size, so position i is reached only by stepping over the i items before
        // it; a loop over all positions is better done with the iterator.
        const_iterator it = begin();
        for (; i > 0; --i) {
            ++it;
        }
        return *it;
    }

    bool o_set::contains(const Element &element) const
    {
        // find gives null when no stored item equals the element; false says that the records are
        // bare items without values.
        return EmbeddedHashIndex::find(view(), element, false, c_unsupported) != nullptr;
    }

    bool o_set::contains(const o_tuple_item &probe) const
    {
        return EmbeddedHashIndex::find(view(), probe, false, c_unsupported) != nullptr;
    }

}
