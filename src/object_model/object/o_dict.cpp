/*
 * Writes a dict and its collision buckets into memory sized beforehand, and reads a written one
 * through the view EmbeddedHashIndex makes of its bytes. Measuring and writing both start from
 * measureSizes, which passes the map's pairs and the dict's bucket growth rule to
 * EmbeddedHashIndex; the constructor then lays down the header, the pairs and last the index. The
 * map must not change between measure and construction, since the destination was sized from the
 * first pass. Lookups need only the stored bytes, not the map.
 */
#include "o_dict.hpp"

#include <core/exception/ThrowIt.hpp>
#include <core/serialization/packed_int.hpp>

namespace hvk::object_model
{

    const HashLayoutNames o_dict::c_names{c_unsupported,    "Dict pair",
                                          "Dict pair block", "Dict bucket",
                                          "Dict bucket block", "Dict bucket elements byte size",
                                          "Dict bucket byte size changed during construction"};

    namespace
    {
        using packed_t = o_packed_int<std::uint32_t>;

        constexpr std::uint64_t c_max_u32 = 0xFFFFFFFFu;

        const HashMeasureNames c_measure_names{"Dict size",
                                               "Dict pair block",
                                               "Dict pairs byte size",
                                               "Dict bucket key byte size",
                                               "Dict bucket value byte size",
                                               "Dict bucket elements byte size overflow",
                                               "Dict bucket block",
                                               "Dict bucket byte size"};

        EmbeddedHashIndex::LayoutSizes measureSizes(const o_dict::ElementMap &pairs)
        {
            return EmbeddedHashIndex::measureLayout(pairs.size(), o_dict::bucketGrowth, c_measure_names,
                                                    o_dict::c_unsupported, [&pairs](const auto &add) {
                                                        for (const auto &[key, value] : pairs) {
                                                            add(key, &value);
                                                        }
                                                    });
        }
    }

    o_dict_pair::o_dict_pair(const Element &key, const Element &value)
    {
        write(reinterpret_cast<std::uint8_t *>(this), key, value);
    }

    std::uint64_t o_dict_bucket::measure(std::span<const Element> keys, std::span<const Element> values)
    {
        if (keys.size() != values.size()) {
            THROWF(InternalException) << "Dict bucket key/value count mismatch";
        }
        return o_tuple<true>::measure(keys) + o_tuple<true>::measure(values);
    }

    o_dict_bucket::o_dict_bucket(std::span<const Element> keys, std::span<const Element> values)
    {
        if (keys.size() != values.size()) {
            THROWF(InternalException) << "Dict bucket key/value count mismatch";
        }
        // The values tuple starts where the keys tuple ends, an offset read back from the bytes
        // just written. values() finds it the same way, so the keys have to be complete first.
        const auto &keys_tuple = o_tuple<true>::__new(this, keys);
        o_tuple<true>::__new(reinterpret_cast<std::uint8_t *>(this) + keys_tuple.sizeOf(), values);
    }

    // Returns only the increase, so adding it up over the pairs that join a slot gives the
    // bucket's final size.
    std::uint64_t o_dict_bucket::measureGrowth(std::uint32_t count, std::uint32_t keys_bytes, std::uint32_t values_bytes,
                                               std::uint32_t key_size, std::uint32_t value_size)
    {
        // Summed in 64 bits so that nothing wraps before the range check: 4294967290 key bytes
        // plus 10 give 4294967300, which is refused, and not 4. The limit on count keeps count + 1
        // from wrapping to 0.
        const std::uint64_t keys = std::uint64_t(keys_bytes) + key_size;
        const std::uint64_t values = std::uint64_t(values_bytes) + value_size;
        if (count == c_max_u32 || keys > c_max_u32 || values > c_max_u32) {
            THROWF(InternalException) << "Dict bucket growth exceeds uint32 range";
        }
        using builder = o_tuple<true>::Builder;
        // A slot with a single pair has no bucket, so the first pair adds nothing.
        if (count == 0) {
            return 0;
        }
        // The second pair brings the bucket into being, so both pairs are counted: 5 key bytes
        // held and a new key of 3 are measured as 2 items in 8 bytes.
        if (count == 1) {
            return builder::measure(2, keys) + builder::measure(2, values);
        }
        return builder::measure(count + 1, keys) - builder::measure(count, keys_bytes) +
               builder::measure(count + 1, values) - builder::measure(count, values_bytes);
    }

    std::uint64_t o_dict::measure(const ElementMap &pairs) { return measureSizes(pairs).total(); }

    o_dict::o_dict(const ElementMap &pairs)
    {
        // Measured afresh rather than taken from the caller; finish receives these sizes together
        // with the bounds of the pairs really written.
        const EmbeddedHashIndex::LayoutSizes sizes = measureSizes(pairs);
        std::uint8_t *const first = EmbeddedHashIndex::arrangeHeader(reinterpret_cast<std::uint8_t *>(this), sizes);
        std::uint8_t *cursor = first;
        for (const auto &[key, value] : pairs) {
            cursor = o_dict_pair::write(cursor, key, value);
        }
        // Has to run last: the hash index begins at cursor, right behind the last pair, and covers
        // the keys already stored.
        EmbeddedHashIndex::finish(cursor, first, sizes, true, c_names);
    }

    std::uint64_t o_dict::sizeOf() const
    {
        // The buckets are the last block, so the end of the view is the end of the dict.
        return static_cast<std::uint64_t>(view().end() - reinterpret_cast<const std::uint8_t *>(this));
    }

    // The count is the first field, so it is decoded alone, without building the view.
    std::uint32_t o_dict::size() const { return packed_t::__const_ref(this).value(); }

    const o_tuple_item *o_dict::get(const Element &key) const
    {
        return EmbeddedHashIndex::find(view(), key, true, c_unsupported);
    }

    const o_tuple_item *o_dict::get(const o_tuple_item &probe) const
    {
        return EmbeddedHashIndex::find(view(), probe, true, c_unsupported);
    }

}
