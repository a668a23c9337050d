/*
 * Builds, searches and checks a hash layout held in one run of bytes: three packed sizes, the
 * records, a table of 4-byte entries, and buckets for the slots that several records share. To
 * build, finish has buildHashIndex place each record in a slot and then writes the shared slots
 * out through writeBucketPart. findInBucket searches such a bucket, and safeSizeOf checks a whole
 * layout read from a bounded buffer. Hashing and equality both go through canonicalKind, and they
 * must keep agreeing: elements that compare equal have to hash alike, or a lookup would go to the
 * wrong slot.
 */
#include "EmbeddedHashIndex.hpp"

#include <bit>

#include <core/exception/ThrowIt.hpp>
#include <core/serialization/packed_int.hpp>
#include <core/utils/murmurhash.hpp>

namespace hvk::object_model
{

    namespace
    {
        using packed_t = o_packed_int<std::uint32_t>;
        using Element = o_tuple_item::Element;

        // Nested layouts up to this size are rendered on the stack for hashing and comparing.
        constexpr std::uint64_t c_stack_scratch = 256;

        // The message comes from the caller, so each kind of container reports unsupported
        // elements in its own words.
        [[noreturn, gnu::cold]] void throwUnsupported(const char *unsupported)
        {
            THROWF_COLD(InternalException, unsupported);
        }

        // The class of kinds that compare with each other.
        StorageClass canonicalKind(StorageClass kind, const char *unsupported)
        {
            switch (kind) {
            // The two integer forms have to share a slot and compare equal when they hold one
            // value, so both become INT64; the string forms and the bytes forms are joined in the
            // same way.
            case StorageClass::PACKED_INT32:
                return StorageClass::INT64;
            case StorageClass::EMBEDDED_STRING:
                return StorageClass::STRING_REF;
            case StorageClass::EMBEDDED_BYTES:
                return StorageClass::BYTES;
            case StorageClass::NONE:
            case StorageClass::STRING_REF:
            case StorageClass::INT64:
            case StorageClass::PTIME64:
            case StorageClass::FP_NUMERIC64:
            case StorageClass::DATE:
            case StorageClass::DATETIME:
            case StorageClass::DATETIME_TZ:
            case StorageClass::TIME:
            case StorageClass::TIME_TZ:
            case StorageClass::DECIMAL:
            case StorageClass::BYTES:
            case StorageClass::BOOLEAN:
            case StorageClass::EMBEDDED_TUPLE:
            case StorageClass::EMBEDDED_SET:
            case StorageClass::EMBEDDED_DICT:
            case StorageClass::EMBEDDED_OBJECT:
                return kind;
            // A kind not listed above has no defined hash or equality here, so it is refused
            // rather than hashed by its raw value.
            default:
                throwUnsupported(unsupported);
            }
        }

        // Calls f(data, size) with the element's bytes: a deferred element's nested layout is
        // written, without a collector, into zeroed scratch of its measured size.
        template <typename F> auto withBytes(const Element &element, const F &f)
        {
            // An element that already has its bytes is passed on as it is, with no scratch.
            if (!element.isDeferred()) {
                return f(element.bytesData(), element.bytesSize());
            }
            // A layout of 256 bytes still fits the stack buffer, one of 257 goes to the heap. In
            // both cases the bytes last only while f runs, so f must not keep the pointer.
            if (element.bytesSize() <= c_stack_scratch) {
                std::uint8_t scratch[c_stack_scratch] = {};
                element.writer()(scratch, element.source(), nullptr);
                return f(static_cast<const std::uint8_t *>(scratch), element.bytesSize());
            }
            std::vector<std::uint8_t> scratch(element.bytesSize());
            element.writer()(scratch.data(), element.source(), nullptr);
            return f(static_cast<const std::uint8_t *>(scratch.data()), element.bytesSize());
        }

        const o_tuple_item &itemAt(const std::uint8_t *at) { return o_tuple_item::__const_ref(at); }

    }

    // The 64-bit hash is folded to 32 bits, as the word hashes in elementHashOf are, so the
    // callers mask values of one width.
    std::uint32_t EmbeddedHashIndex::hashBytes(const void *bytes, std::uint64_t length, std::uint64_t seed)
    {
        return fold(murmurhash64A(bytes, length, seed));
    }

    // Hashes by canonical kind, so a packed and a 64-bit integer of the same value give the same
    // result. The result decides the slots of stored layouts, so a change to the seed, the kinds
    // or the hashed bytes would leave existing layouts unsearchable.
    std::uint32_t EmbeddedHashIndex::elementHashOf(const Element &element, const char *unsupported)
    {
        const StorageClass kind = canonicalKind(element.kind(), unsupported);
        // Mixing the kind into the seed lets a string and a bytes value with the same content hash
        // differently, though elementsEqual would tell them apart in any case.
        const std::uint64_t seed = c_seed ^ static_cast<std::uint64_t>(kind);
        switch (kind) {
        case StorageClass::NONE:
            // There is no content to hash, so each NONE element gets the same hash from the seed
            // alone.
            return hashBytes(nullptr, 0, seed);
        case StorageClass::BOOLEAN: {
            // Reduced to exactly 0 or 1 so that one truth value has one hash.
            const std::uint8_t byte = element.boolValue() ? 1 : 0;
            return hashBytes(&byte, 1, seed);
        }
        case StorageClass::FP_NUMERIC64: {
            // -0.0 equals 0.0, so it hashes as 0.0
            return fold(murmurWord(element.doubleValue() == 0.0 ? 0 : element.uint64Value(), seed));
        }
        case StorageClass::STRING_REF:
        case StorageClass::BYTES:
        case StorageClass::EMBEDDED_TUPLE:
        case StorageClass::EMBEDDED_SET:
        case StorageClass::EMBEDDED_DICT:
        case StorageClass::EMBEDDED_OBJECT:
            // Nested containers are hashed as their laid out bytes, the same bytes that
            // elementsEqual compares.
            return withBytes(element, [seed](const std::uint8_t *data, std::uint64_t size) {
                return hashBytes(data, size, seed);
            });
        default: // INT64 (signed, a packed value zero-extended), PTIME64, kinds 7 to 12
            return fold(murmurWord(element.uint64Value(), seed));
        }
    }

    std::uint32_t EmbeddedHashIndex::itemHash(const o_tuple_item &item, const char *unsupported)
    {
        // Goes through an element so that a stored item and a search key of equal content hash by
        // the same code.
        return elementHash(elementFromItem(item, unsupported), unsupported);
    }

    bool EmbeddedHashIndex::elementsEqual(const Element &a, const Element &b, const char *unsupported)
    {
        const StorageClass kind = canonicalKind(a.kind(), unsupported);
        // Different canonical kinds are never equal: integer 1 matches neither the float 1.0 nor
        // the boolean true, while a packed 1 matches a 64-bit 1.
        if (kind != canonicalKind(b.kind(), unsupported)) {
            return false;
        }
        switch (kind) {
        case StorageClass::NONE:
            return true;
        case StorageClass::BOOLEAN:
            return a.boolValue() == b.boolValue();
        case StorageClass::FP_NUMERIC64:
            // Compared as numbers rather than bits, so -0.0 equals 0.0, in line with the hash.
            return a.doubleValue() == b.doubleValue();
        case StorageClass::STRING_REF:
        case StorageClass::BYTES:
        case StorageClass::EMBEDDED_TUPLE:
        case StorageClass::EMBEDDED_SET:
        case StorageClass::EMBEDDED_DICT:
        case StorageClass::EMBEDDED_OBJECT:
            // The sizes are known before anything is rendered, so unequal ones cost no scratch,
            // and one size serves for both sides below.
            if (a.bytesSize() != b.bytesSize()) {
                return false;
            }
            // The calls are nested so that the scratch of a is still alive while the bytes of b
            // are rendered and compared.
            return withBytes(a, [&b](const std::uint8_t *a_data, std::uint64_t size) {
                return withBytes(b, [a_data, size](const std::uint8_t *b_data, std::uint64_t) {
                    return bytesEqual(a_data, b_data, size);
                });
            });
        default: // integers, PTIME64, kinds 7 to 12
            return a.uint64Value() == b.uint64Value();
        }
    }

    bool EmbeddedHashIndex::itemEqualsElementOf(const o_tuple_item &item, const Element &element,
                                                const char *unsupported)
    {
        // strings, the common keys, are compared in place
        const StorageClass kind = item.itemKind();
        switch (element.kind()) {
        case StorageClass::EMBEDDED_STRING:
            if (kind == StorageClass::EMBEDDED_STRING || kind == StorageClass::STRING_REF) {
                const std::string_view text = item.stringValue();
                return text.size() == element.bytesSize() && bytesEqual(text.data(), element.bytesData(), text.size());
            }
            // A string element against an item of another kind takes the general path, which finds
            // the kinds unequal or refuses the item.
            break;
        default:
            break;
        }
        return elementsEqual(elementFromItem(item, unsupported), element, unsupported);
    }

    // Turns a stored item into the element form that hashing, comparing and the tuple builder work
    // on. Forms that differ only in storage come together here: both integer forms become integer
    // elements, both string forms strings and both blob forms bytes.
    Element EmbeddedHashIndex::elementFromItem(const o_tuple_item &item, const char *unsupported)
    {
        switch (item.itemKind()) {
        case StorageClass::NONE:
            return Element::none();
        case StorageClass::BOOLEAN:
            return Element::boolean(item.boolValue());
        case StorageClass::INT64:
        case StorageClass::PACKED_INT32:
            return Element::integer(item.intValue());
        case StorageClass::FP_NUMERIC64:
            return Element::floating(item.doubleValue());
        case StorageClass::PTIME64:
            return Element::timestamp(item.uint64Value());
        case StorageClass::DATE:
            return Element::date(item.uint64Value());
        case StorageClass::DATETIME:
            return Element::datetime(item.uint64Value());
        case StorageClass::DATETIME_TZ:
            return Element::datetimeTz(item.uint64Value());
        case StorageClass::TIME:
            return Element::time(item.uint64Value());
        case StorageClass::TIME_TZ:
            return Element::timeTz(item.uint64Value());
        case StorageClass::DECIMAL:
            return Element::decimal(item.uint64Value());
        case StorageClass::STRING_REF:
        case StorageClass::EMBEDDED_STRING:
            return Element::string(item.stringValue());
        case StorageClass::BYTES:
        case StorageClass::EMBEDDED_BYTES:
            return Element::bytes(item.blobData(), item.blobSize());
        case StorageClass::EMBEDDED_TUPLE:
            return Element::embeddedTuple(item.blobData(), item.blobSize());
        case StorageClass::EMBEDDED_SET:
            return Element::embeddedSet(item.blobData(), item.blobSize());
        case StorageClass::EMBEDDED_DICT:
            return Element::embeddedDict(item.blobData(), item.blobSize());
        case StorageClass::EMBEDDED_OBJECT:
            return Element::embeddedObject(item.blobData(), item.blobSize());
        default:
            throwUnsupported(unsupported);
        }
    }

    // The size comes from the items themselves, since a record carries no length of its own: a key
    // of 5 bytes and a value of 9 make a step of 14. Nothing is checked against an end, so the
    // records must be well formed.
    std::uint64_t EmbeddedHashIndex::recordSize(const std::uint8_t *record, bool pairs)
    {
        const std::uint64_t key_size = itemAt(record).sizeOf();
        return pairs ? key_size + itemAt(record + key_size).sizeOf() : key_size;
    }

    // Compares the keys of one bucket in turn and returns the matching key, or its value when the
    // layout holds pairs; null when no key matches. The entry must be one whose bucket has been
    // written, not a pending one.
    const o_tuple_item *EmbeddedHashIndex::findInBucket(const View &view, const Entry &entry, const Element &element,
                                                        bool pairs, const char *unsupported)
    {
        const o_tuple<true> &keys = o_tuple<true>::__const_ref(view.buckets + entry.offset());
        const std::uint32_t count = keys.size();
        o_tuple_item::const_iterator key = keys.begin();
        for (std::uint32_t i = 0; i < count; ++i, ++key) {
            if (itemEqualsElement(*key, element, unsupported)) {
                if (!pairs) {
                    return &*key;
                }
                // Steps over the remaining keys to reach the values tuple, which starts where the
                // keys end. With 3 keys and a match at i = 1 the loop runs twice, from key 1 to
                // the end, and value 1 is then taken from the second tuple.
                for (std::uint32_t rest = i; rest < count; ++rest) {
                    ++key;
                }
                return &o_tuple<true>::__const_ref(key.position()).item(i);
            }
        }
        // Sharing a slot does not make keys equal, so a search may well end here.
        return nullptr;
    }

    // Sums the parts in the layout's terms: with 40 bytes of records, 8 slots and no buckets, 40 +
    // 32 = 72 bytes follow the packed header.
    std::uint64_t EmbeddedHashIndex::LayoutSizes::total() const
    {
        return packed_t::measure(count) + packed_t::measure(records) + packed_t::measure(buckets) + records +
               4 * capacity + buckets;
    }

    std::uint8_t *EmbeddedHashIndex::arrangeHeader(std::uint8_t *at, const LayoutSizes &sizes)
    {
        // safeSizeOf reads the three values back in this same order. The capacity is not written,
        // as it is derived from the count.
        for (const std::uint32_t value : {sizes.count, sizes.records, sizes.buckets}) {
            packed_t::write(at, value, at + packed_t::c_max_bytes);
        }
        return at;
    }

    // Fills the entry table and notes each record's offset and slot in placed, which must have
    // room for sizes.count records. Returns how many records it met. Slots shared by several
    // records are only marked here; finish gives them their buckets.
    std::uint64_t EmbeddedHashIndex::buildHashIndex(Entry *entries, const std::uint8_t *records,
                                                    const LayoutSizes &sizes, bool pairs, RecordSlot *placed,
                                                    const HashLayoutNames &names)
    {
        const std::uint64_t capacity = sizes.capacity;
        // With no slots, capacity - 1 would wrap to a mask of all ones, so this case has to leave
        // before the mask is used.
        if (capacity == 0) {
            return 0;
        }
        // The table may hold any bytes before this, and the loop below tells a first record from a
        // later one by the empty state.
        for (std::uint64_t slot = 0; slot < capacity; ++slot) {
            entries[slot].clear();
        }
        std::uint64_t count = 0;
        for (std::uint64_t offset = 0; offset < sizes.records; offset += recordSize(records + offset, pairs)) {
            // Refuses a record beyond the announced count before it would be written past the end
            // of placed.
            if (count == sizes.count) {
                THROWF(InternalException) << names.bucket_changed;
            }
            // The mask picks the slot, which needs a capacity that is a power of two: with 8 slots
            // a hash of 13 goes to slot 13 & 7 = 5.
            const std::uint64_t slot = itemHash(itemAt(records + offset), names.unsupported) & (capacity - 1);
            placed[count++] = {offset, slot};
            Entry &entry = entries[slot];
            // The first record of a slot is named directly by its offset. A second one replaces
            // that with the pending mark, and a third just sets the mark again; the offsets are
            // not lost, as placed has them all.
            if (entry.isEmpty()) {
                entry.setItem(offset, names.record);
            } else {
                entry.setPendingBucket();
            }
        }
        // The last byte of the block must have an offset an entry can hold; an empty block has no
        // last byte to check.
        if (sizes.records > 0) {
            checkedHashIndexOffset(sizes.records - 1, names.record_block);
        }
        return count;
    }

    // Writes one tuple of a shared slot, its keys or its values, and returns the position after
    // it. Both parts visit the records in the same order, so key i and value i belong together, as
    // findInBucket expects.
    std::uint8_t *EmbeddedHashIndex::writeBucketPart(std::uint8_t *out, const std::uint8_t *records,
                                                     std::span<const RecordSlot> placed, std::uint64_t slot,
                                                     int part, const HashLayoutNames &names)
    {
        // Calls f with the slot's key (part 0) or value (part 1) items in records order.
        const auto forEachMember = [&](const auto &f) {
            // Scans the whole list for each part of each bucket, so the work grows with the number
            // of records times the number of shared slots.
            for (const RecordSlot &record : placed) {
                if (record.slot == slot) {
                    const o_tuple_item &key = itemAt(records + record.offset);
                    f(part == 0 ? key : itemAt(records + record.offset + key.sizeOf()));
                }
            }
        };
        // A first pass measures, because the builder has to be given the count and the byte size
        // before any item is added.
        std::uint32_t count = 0;
        std::uint64_t bytes = 0;
        forEachMember([&](const o_tuple_item &member) {
            ++count;
            bytes += member.sizeOf();
        });
        const std::uint32_t checked_bytes = checkedUint32Size(bytes, names.bucket_bytes);
        o_tuple<true>::Builder builder(out, count, checked_bytes);
        forEachMember(
            [&](const o_tuple_item &member) { builder.add(elementFromItem(member, names.unsupported)); });
        builder.finish();
        return out + o_tuple<true>::Builder::measure(count, checked_bytes);
    }

    // Completes a layout whose records are already in place: the entry table first, then the
    // buckets right behind it. The space from entries on must hold 4 * capacity + sizes.buckets
    // bytes.
    void EmbeddedHashIndex::finish(std::uint8_t *entries, const std::uint8_t *records, const LayoutSizes &sizes,
                                   bool pairs, const HashLayoutNames &names)
    {
        // each record's place and slot, hashed once; small layouts keep them on the stack
        RecordSlot inline_placed[c_inline_slots];
        std::vector<RecordSlot> heap_placed;
        RecordSlot *placed = inline_placed;
        if (sizes.count > c_inline_slots) {
            heap_placed.resize(sizes.count);
            placed = heap_placed.data();
        }
        auto *index = reinterpret_cast<Entry *>(entries);
        // The call fills placed and returns the number of records met, so the span covers just the
        // part that was written.
        const std::span<const RecordSlot> written(placed, buildHashIndex(index, records, sizes, pairs, placed, names));
        std::uint8_t *const buckets = entries + 4 * sizes.capacity;
        std::uint8_t *out = buckets;
        for (std::uint64_t slot = 0; slot < sizes.capacity; ++slot) {
            // Empty slots and slots of a single record are already final.
            if (!index[slot].isPendingBucket()) {
                continue;
            }
            // The offset counts from the start of the buckets block, so the first bucket gets 0
            // and the next one the size of the first, its values included when there are pairs.
            index[slot].setBucket(static_cast<std::uint64_t>(out - buckets), names.bucket);
            out = writeBucketPart(out, records, written, slot, 0, names);
            if (pairs) {
                out = writeBucketPart(out, records, written, slot, 1, names);
            }
        }
        // The size measured beforehand is the one arrangeHeader writes, and safeSizeOf accepts a
        // layout only if its buckets fill exactly that.
        if (static_cast<std::uint64_t>(out - buckets) != sizes.buckets) {
            THROWF(InternalException) << names.bucket_changed;
        }
    }

    // Checks a layout in an untrusted state of bounds and returns its size. The sizes come first,
    // then the records, then the entries against the records, then the buckets; each stage relies
    // on the ones before it.
    std::uint64_t EmbeddedHashIndex::safeSizeOf(const const_bounded_buf_t &buf, unsigned depth, bool pairs,
                                                const char *unsupported)
    {
        std::uint64_t offset = 0;
        const std::uint32_t count = readPackedWithin(buf, offset);
        const std::uint32_t records_size = readPackedWithin(buf, offset);
        const std::uint32_t buckets_size = readPackedWithin(buf, offset);
        const std::uint64_t capacity = hashIndexCapacity(count);
        const std::uint64_t entries_at = offset + records_size;
        const std::uint64_t buckets_at = entries_at + 4 * capacity;
        const std::uint64_t size = buckets_at + buckets_size;
        // Comes before the entry table and the blocks are read, as their positions are computed
        // from sizes found in the buffer.
        buf.require(size);

        // every record within the records block, count of them
        const std::uint8_t *const records = buf.begin() + offset;
        const const_bounded_buf_t block(buf.handler(), records, records + records_size);
        std::uint64_t walked = 0;
        std::uint64_t found = 0;
        while (walked < records_size) {
            // Each item is measured against the end of the records block, so a length inside an
            // item cannot lead the walk into the entry table.
            walked += o_tuple_item::safeSizeOf(block.from(records + walked), depth);
            if (pairs) {
                walked += o_tuple_item::safeSizeOf(block.from(records + walked), depth);
            }
            ++found;
        }
        // The capacity was derived from the count, so a wrong count would also mean a wrong table
        // size.
        if (found != count) {
            buf.overflow();
        }

        // every record's slot leads to it or to a bucket, and no other entry names a record
        const auto *entries = reinterpret_cast<const Entry *>(buf.begin() + entries_at);
        std::uint64_t matched = 0;
        // recordSize checks no bounds; it can be used here because the walk above has measured
        // each item.
        for (std::uint64_t at = 0; at < records_size; at += recordSize(records + at, pairs)) {
            const Entry &entry = entries[itemHash(itemAt(records + at), unsupported) & (capacity - 1)];
            if (entry.isEmpty() || (!entry.isBucket() && entry.offset() != at)) {
                buf.overflow();
            }
            // Counts the records that an entry names directly, for comparison with singles below.
            matched += entry.isBucket() ? 0 : 1;
        }
        // every bucket where its entry says, in slot order, filling the buckets block
        const std::uint8_t *const buckets = buf.begin() + buckets_at;
        const const_bounded_buf_t bucket_block(buf.handler(), buckets, buckets + buckets_size);
        std::uint64_t singles = 0;
        std::uint64_t bucket_at = 0;
        for (std::uint64_t slot = 0; slot < capacity; ++slot) {
            const Entry &entry = entries[slot];
            if (entry.isEmpty()) {
                continue;
            }
            if (!entry.isBucket()) {
                ++singles;
                continue;
            }
            // A finished layout has no pending marks, and its buckets lie in slot order without
            // gaps, as finish writes them.
            if (entry.isPendingBucket() || entry.offset() != bucket_at) {
                buf.overflow();
            }
            const std::uint64_t keys_size = o_tuple<true>::safeSizeOf(bucket_block.from(buckets + bucket_at), depth);
            bucket_at += keys_size;
            if (pairs) {
                const std::uint64_t values_size =
                    o_tuple<true>::safeSizeOf(bucket_block.from(buckets + bucket_at), depth);
                // findInBucket uses a key's position to pick the value, so the two tuples must
                // have the same length.
                if (o_tuple<true>::__const_ref(buckets + bucket_at).size() !=
                    o_tuple<true>::__const_ref(buckets + bucket_at - keys_size).size()) {
                    buf.overflow();
                }
                bucket_at += values_size;
            }
        }
        // With 3 records named directly but 4 single entries, one entry names something that is
        // not the record of its slot. The second test refuses bytes left over behind the last
        // bucket.
        if (singles != matched || bucket_at != buckets_size) {
            buf.overflow();
        }
        return size;
    }

}
