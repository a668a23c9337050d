// object_model::EmbeddedHashIndex: the hash index shared by embedded sets (records are single
// items) and embedded dicts (records are key/value item pairs, hashed by the key): the hash and
// equality of items and elements, the u32 entries, and the code that builds, writes, searches and
// walks a stored layout of three packed sizes (count, records block, buckets block), the
// records, capacity entries, then the collision buckets (a compact tuple of keys, for pairs
// followed by a compact tuple of their values) in ascending slot order.
// Kinds are strict: PACKED_INT32 equals INT64 and the string and bytes kinds their stored
// twins, nothing else crosses kinds; 0.0 and -0.0 are equal and hash alike, NaN equals nothing.
// Stateless; reentrant. Raw reads trust the bytes: a stored layout is walked first by
// safeSizeOf over a bounded buffer, after which every entry and bucket it reads lies inside it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <core/exception/ThrowIt.hpp>
#include <core/serialization/bounded_buf.hpp>
#include <object_model/object/o_tuple.hpp>

namespace hvk::object_model
{

    // The names a layout's limits and faults are reported under.
    struct HashLayoutNames
    {
        const char *unsupported;    // "Unsupported set item kind"
        const char *record;         // "Set item": an entry's record offset
        const char *record_block;   // "Set item block"
        const char *bucket;         // "Set bucket": an entry's bucket offset
        const char *bucket_block;   // "Set bucket block"
        const char *bucket_bytes;   // "Set bucket elements byte size"
        const char *bucket_changed; // "Set bucket byte size changed during construction"
    };

    // The names of the measuring steps over elements.
    struct HashMeasureNames
    {
        const char *count;         // "Set size"
        const char *records_block; // "Set item block"
        const char *records_size;  // "Set elements byte size"
        const char *key_size;      // "Set bucket item byte size"
        const char *value_size;    // "Dict bucket value byte size" (pairs only)
        const char *slot_overflow; // "Set bucket elements byte size overflow"
        const char *bucket_block;  // "Set bucket block"
        const char *buckets_size;  // "Set bucket byte size"
    };

    class EmbeddedHashIndex
    {
    public:
        using Element = o_tuple_item::Element;

#pragma pack(push, 1)
        // One u32 entry: 0 empty, bit 31 clear: the record's offset + 1, bit 31 set: the
        // bucket's offset + 1; exactly 0x80000000 marks a slot of several records while the
        // buckets are being written.
        class Entry
        {
        public:
            std::uint32_t value() const
            {
                std::uint32_t value;
                std::memcpy(&value, m_bytes, sizeof(value));
                return value;
            }
            bool isEmpty() const { return value() == 0; }
            bool isBucket() const { return (value() & c_bucket_bit) != 0; }
            bool isPendingBucket() const { return value() == c_bucket_bit; }
            std::uint32_t offset() const { return (value() & ~c_bucket_bit) - 1; }

            void clear() { store(0); }
            void setPendingBucket() { store(c_bucket_bit); }
            // InternalException name + " offset exceeds hash index entry capacity" past 0x7FFFFFFE.
            void setItem(std::uint64_t offset, const char *name) { store(checkedHashIndexOffset(offset, name) + 1); }
            void setBucket(std::uint64_t offset, const char *name)
            {
                store((checkedHashIndexOffset(offset, name) + 1) | c_bucket_bit);
            }

        private:
            static constexpr std::uint32_t c_bucket_bit = 0x80000000u;

            void store(std::uint32_t value) { std::memcpy(m_bytes, &value, sizeof(value)); }

            std::uint8_t m_bytes[4];
        };
#pragma pack(pop)
        static_assert(sizeof(Entry) == 4 && alignof(Entry) == 1);

        // Where the parts of a stored layout lie.
        struct View
        {
            std::uint32_t count;
            const std::uint8_t *records;
            std::uint64_t records_size;
            const Entry *entries;
            std::uint64_t capacity;
            const std::uint8_t *buckets;
            std::uint64_t buckets_size;

            const std::uint8_t *end() const { return buckets + buckets_size; }
        };

        // The measured sizes of a layout.
        struct LayoutSizes
        {
            std::uint32_t count;
            std::uint32_t records;
            std::uint32_t buckets;
            std::uint64_t capacity;

            std::uint64_t total() const;
        };

        // Per-slot sums while the buckets are measured.
        struct SlotSums
        {
            std::uint32_t count = 0;
            std::uint32_t keys = 0;
            std::uint32_t values = 0;
        };
        // The bytes a slot's bucket grows by when a record of these sizes joins it.
        using Growth = std::uint64_t (*)(const SlotSums &slot, std::uint32_t key_size, std::uint32_t value_size);

        // 0 for no records, else the smallest power of two at least twice the count.
        static std::uint64_t hashIndexCapacity(std::uint64_t count) { return count == 0 ? 0 : std::bit_ceil(2 * count); }
        static std::uint64_t hashIndexByteSize(std::uint64_t count) { return 4 * hashIndexCapacity(count); }
        // InternalException name + " exceeds uint32 range".
        static std::uint32_t checkedUint32Size(std::uint64_t value, const char *name)
        {
            if (value > c_max_u32) [[unlikely]] {
                THROWF_COLD(InternalException, name, " exceeds uint32 range");
            }
            return static_cast<std::uint32_t>(value);
        }
        // InternalException name + " offset exceeds hash index entry capacity" above 0x7FFFFFFE.
        static std::uint32_t checkedHashIndexOffset(std::uint64_t value, const char *name)
        {
            if (value > c_max_offset) [[unlikely]] {
                THROWF_COLD(InternalException, name, " offset exceeds hash index entry capacity");
            }
            return static_cast<std::uint32_t>(value);
        }

        // MurmurHash64A of the bytes with the seed, folded to 32 bits.
        static std::uint32_t hashBytes(const void *bytes, std::uint64_t length, std::uint64_t seed);
        // Unsupported kinds raise InternalException with the given text.
        static std::uint32_t elementHash(const Element &element, const char *unsupported)
        {
            if (isInteger(element.kind())) {
                return fold(murmurWord(element.uint64Value(), c_seed ^ std::uint8_t(StorageClass::INT64)));
            }
            return elementHashOf(element, unsupported);
        }
        static std::uint32_t itemHash(const o_tuple_item &item, const char *unsupported);
        static bool elementsEqual(const Element &a, const Element &b, const char *unsupported);
        static bool itemEqualsElement(const o_tuple_item &item, const Element &element, const char *unsupported)
        {
            if (isInteger(element.kind()) && isInteger(item.itemKind())) {
                return item.intValue() == element.intValue();
            }
            return itemEqualsElementOf(item, element, unsupported);
        }
        static bool bytesEqual(const void *a, const void *b, std::uint64_t length)
        {
            return length == 0 || std::memcmp(a, b, length) == 0;
        }
        // A non-deferred element over the item's bytes; integers pick their kind again.
        static Element elementFromItem(const o_tuple_item &item, const char *unsupported);

        static View view(const std::uint8_t *layout)
        {
            View view;
            view.count = readPacked(layout);
            view.records_size = readPacked(layout);
            view.buckets_size = readPacked(layout);
            view.records = layout;
            view.capacity = hashIndexCapacity(view.count);
            view.entries = reinterpret_cast<const Entry *>(view.records + view.records_size);
            view.buckets = view.records + view.records_size + 4 * view.capacity;
            return view;
        }
        // The record's size: its item, for pairs with the value item after it.
        static std::uint64_t recordSize(const std::uint8_t *record, bool pairs);
        // The key item equal to the element (pairs: its value item), or null; the bucket's copy
        // when the slot holds a bucket.
        static const o_tuple_item *find(const View &view, const Element &element, bool pairs, const char *unsupported)
        {
            if (view.count == 0) {
                return nullptr;
            }
            const Entry &entry = view.entries[elementHash(element, unsupported) & (view.capacity - 1)];
            if (entry.isEmpty()) {
                return nullptr;
            }
            if (entry.isBucket()) {
                return findInBucket(view, entry, element, pairs, unsupported);
            }
            const std::uint8_t *record = view.records + entry.offset();
            const o_tuple_item &key = o_tuple_item::__const_ref(record);
            if (!itemEqualsElement(key, element, unsupported)) {
                return nullptr;
            }
            return pairs ? &o_tuple_item::__const_ref(record + key.sizeOf()) : &key;
        }
        static const o_tuple_item *find(const View &view, const o_tuple_item &probe, bool pairs, const char *unsupported)
        {
            return find(view, elementFromItem(probe, unsupported), pairs, unsupported);
        }

        // Writes the three packed sizes; returns the place of the first record.
        static std::uint8_t *arrangeHeader(std::uint8_t *at, const LayoutSizes &sizes);
        // Fills the entries (capacity of them at `entries`) and the buckets block (at out) for
        // the records written; InternalException names.bucket_changed when the buckets take
        // other than buckets_size bytes.
        static void finish(std::uint8_t *entries, const std::uint8_t *records, const LayoutSizes &sizes, bool pairs,
                           const HashLayoutNames &names);

        // The sizes of a layout of count records: visit(f) calls f(key, value) for each record,
        // value null for sets, in writing order; it is run once (not at all for no records), so
        // that each record is converted once. Every record counts, equal or not.
        template <typename Visit>
        static LayoutSizes measureLayout(std::uint64_t count, Growth growth, const HashMeasureNames &names,
                                         const char *unsupported, Visit &&visit)
        {
            LayoutSizes sizes;
            sizes.count = checkedUint32Size(count, names.count);
            sizes.capacity = hashIndexCapacity(sizes.count);
            std::uint64_t records = 0;
            const std::uint64_t buckets =
                measureBuckets(sizes.capacity, growth, names, unsupported, [&visit, &records](const auto &add) {
                    visit([&add, &records](const Element &key, const Element *value) { records += add(key, value); });
                });
            if (records > 0) {
                checkedHashIndexOffset(records - 1, names.records_block);
            }
            sizes.records = checkedUint32Size(records, names.records_size);
            sizes.buckets = static_cast<std::uint32_t>(buckets);
            return sizes;
        }

        // The buckets block's size for the records visited, as for measureLayout; the function
        // visit calls gives the record's size.
        template <typename Visit>
        static std::uint64_t measureBuckets(std::uint64_t capacity, Growth growth, const HashMeasureNames &names,
                                            const char *unsupported, Visit &&visit)
        {
            if (capacity == 0) {
                return 0;
            }
            // small layouts count on the stack
            SlotSums inline_slots[c_inline_slots];
            std::vector<SlotSums> heap_slots;
            SlotSums *slots = inline_slots;
            if (capacity > c_inline_slots) {
                heap_slots.resize(capacity);
                slots = heap_slots.data();
            }
            std::uint64_t total = 0;
            visit([&](const Element &key, const Element *value) {
                SlotSums &slot = slots[elementHash(key, unsupported) & (capacity - 1)];
                const std::uint32_t key_size = checkedUint32Size(o_tuple_item::measure(key), names.key_size);
                const std::uint32_t value_size =
                    value ? checkedUint32Size(o_tuple_item::measure(*value), names.value_size) : 0;
                total += growth(slot, key_size, value_size);
                addToSlot(slot, key_size, value_size, names.slot_overflow);
                return std::uint64_t(key_size) + value_size;
            });
            if (total > 0) {
                checkedHashIndexOffset(total - 1, names.bucket_block);
            }
            return checkedUint32Size(total, names.buckets_size);
        }

        // The bytes of the layout stored at the buffer's begin. Every record and bucket item is
        // walked within its block, nested layouts at depth + 1; every entry must point at a
        // record of its slot or at the next bucket, and the buckets must fill their block. A
        // fault calls the buffer's handler.
        static std::uint64_t safeSizeOf(const const_bounded_buf_t &buf, unsigned depth, bool pairs,
                                        const char *unsupported);

    private:
        static constexpr std::uint64_t c_max_u32 = 0xFFFFFFFFu;
        static constexpr std::uint64_t c_max_offset = 0x7FFFFFFEu;
        static constexpr std::uint64_t c_seed = 0x9E3779B9u;
        static constexpr std::uint64_t c_inline_slots = 32;

        static bool isInteger(StorageClass kind)
        {
            return kind == StorageClass::PACKED_INT32 || kind == StorageClass::INT64;
        }
        // murmurhash64A of the 8 little-endian bytes of the word, without the general loop.
        static std::uint64_t murmurWord(std::uint64_t k, std::uint64_t seed)
        {
            constexpr std::uint64_t m = 0xc6a4a7935bd1e995ull;
            constexpr int r = 47;
            std::uint64_t h = seed ^ (8 * m);
            k *= m;
            k ^= k >> r;
            k *= m;
            h ^= k;
            h *= m;
            h ^= h >> r;
            h *= m;
            h ^= h >> r;
            return h;
        }
        static std::uint32_t fold(std::uint64_t h)
        {
            return static_cast<std::uint32_t>(h >> 32) ^ static_cast<std::uint32_t>(h);
        }
        // The packed u32 at the cursor, which moves past it.
        static std::uint32_t readPacked(const std::uint8_t *&cursor) { return o_tuple_item::decodePacked(cursor); }
        static std::uint32_t elementHashOf(const Element &element, const char *unsupported);
        static bool itemEqualsElementOf(const o_tuple_item &item, const Element &element, const char *unsupported);
        static const o_tuple_item *findInBucket(const View &view, const Entry &entry, const Element &element,
                                                bool pairs, const char *unsupported);

        static void addToSlot(SlotSums &slot, std::uint32_t key_size, std::uint32_t value_size, const char *overflow)
        {
            if (std::uint64_t(slot.keys) + key_size > c_max_u32 || std::uint64_t(slot.values) + value_size > c_max_u32) [[unlikely]] {
                THROWF_COLD(InternalException, overflow);
            }
            ++slot.count;
            slot.keys += key_size;
            slot.values += value_size;
        }
        // Where a record lies in the records block and the slot its key hashes to.
        struct RecordSlot
        {
            std::uint64_t offset;
            std::uint64_t slot;
        };
        // Clears the entries and enters each record, filling placed (room for sizes.count) in
        // records order; returns how many. InternalException names.bucket_changed for records
        // beyond sizes.count.
        static std::uint64_t buildHashIndex(Entry *entries, const std::uint8_t *records, const LayoutSizes &sizes,
                                            bool pairs, RecordSlot *placed, const HashLayoutNames &names);
        // Writes one compact tuple of the slot's keys (part 0) or values (part 1); returns its end.
        static std::uint8_t *writeBucketPart(std::uint8_t *out, const std::uint8_t *records,
                                             std::span<const RecordSlot> placed, std::uint64_t slot, int part,
                                             const HashLayoutNames &names);
    };

}
