// v_sorted_sequence<T, N, AddrT, Comp>: the handle of a fixed sorted sequence of exactly N
// items (o_sorted_sequence, N = 2, 3 or 4) in a memspace: the middle form of small indexes,
// between one item held inline and a sorted vector. A sequence is created whole, then read,
// searched, iterated and, item by item, overwritten in place by an equivalent item; it never
// changes its length, so inserts and erases are refused and its owner builds another form
// instead. Its address never changes until destroy. The handle knows the record's size
// (N * sizeof(T)) without asking the allocator; reads never remap, only updateExisting maps
// the record for writing.
// Thread-safety: one thread at a time, under the owner's locks. Iterators from beginJoin read
// the handle's mapping: they are valid until the handle is committed, written, destroyed or
// dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include <core/collections/b_index/o_sorted_sequence.hpp>
#include <core/collections/vector/joinable_const_iterator.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk
{

    template <typename T, std::size_t N, typename AddrT = Address, typename Comp = std::less<T>>
    class v_sorted_sequence
    {
    public:
        using record_type = o_sorted_sequence<T, N, Comp>;
        using const_iterator = joinable_const_iterator<T, Comp>;
        static_assert(sizeof(record_type) == N * sizeof(T));

        // A new record in the memspace holding the N items at first, sorted; last is not read.
        // Requires: N items at first, distinct under Comp.
        v_sorted_sequence(Memspace &memspace, const T *first, const T *last = nullptr) : m_record(memspace, first, last)
        {
        }

        // The sequence stored at the address; nothing is mapped before the first access.
        explicit v_sorted_sequence(const mptr &ptr) : m_record(ptr) {}

        static constexpr std::size_t size() { return N; }
        static constexpr bool empty() { return false; }
        // What the owner reports as the footprint of the form.
        static constexpr std::uint64_t getStorageSize() { return sizeof(record_type); }

        AddrT getAddress() const { return AddrT(m_record.getAddress()); }

        // Whether an item equivalent to key is stored.
        template <typename KeyT> bool find(const KeyT &key) const { return m_record->indexOf(key) != N; }

        // Copies the stored item equivalent to item into it; false, and item untouched, when
        // there is none.
        bool findOne(T &item) const
        {
            const record_type &record = *m_record;
            const std::size_t index = record.indexOf(item);
            if (index == N) {
                return false;
            }
            item = record.item(index);
            return true;
        }

        // Overwrites the stored item equivalent to item by item, whole, after copying it to
        // *old when old is given; false, with nothing written or remapped, when there is none.
        bool updateExisting(const T &item, T *old = nullptr)
        {
            const std::size_t index = m_record->indexOf(item);
            if (index == N) {
                return false;
            }
            if (old) {
                *old = m_record->item(index);
            }
            m_record.modify()->setItem(index, item);
            return true;
        }

        // Writes the N items in ascending order to out; returns N. Requires: room for N items.
        std::size_t copyAll(T *out) const
        {
            std::memcpy(static_cast<void *>(out), m_record->begin(), sizeof(record_type));
            return N;
        }

        // On the first item (direction > 0) or the last (direction <= 0), without a limit.
        const_iterator beginJoin(std::int32_t direction) const
        {
            const record_type &record = *m_record;
            return const_iterator(record.begin(), record.end(), direction);
        }

        void insert(const T &)
        {
            THROWF(InternalException) << "Cannot insert to immutable collection";
        }

        template <typename KeyT> void erase(const KeyT &)
        {
            THROWF(InternalException) << "Operation not permitted, v_sorted_sequence is immutable collection";
        }

        // Frees the N * sizeof(T) bytes in the handle's memspace; the handle becomes null.
        void destroy() { m_record.destroy(); }

        // Forgets the mapping, so that the next access maps the newest state.
        void commit() const { m_record.commit(); }

    private:
        v_object<record_type> m_record;
    };

}
