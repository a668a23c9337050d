// bindex::GenericInputRange<Iterator, Definition>: a caller's batch [begin, end) offered to
// every form of a morphing index through the definition's IInputRange: one virtual call per
// operation, none per item. The small forms (empty, one item, sequences) are immutable: a
// non-empty insert or erase is refused ("Insert not supported in immutable container", "Erase
// not supported in immutable container") whatever the items; the morphing rules only count
// against them. The sorted vector and the b-index take the batch through their own bulk
// operations. Counts look every item up by itself (repeats count each time) and stop at the
// cap; an item counts as held when the form holds an equivalent one.
// The range owns neither the items nor the iterators' targets, and walks copies of its
// iterators, so one range serves several operations in turn.
// Requires of Iterator: copyable, incrementable, comparable, dereferencing to a T, and the
// length of the range as end - begin.
// Thread-safety: a stack object of one call, on the caller's thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <core/collections/b_index/bindex_interface.hpp>
#include <core/exception/ThrowIt.hpp>

namespace hvk::bindex
{

    template <typename Iterator, typename Definition> class GenericInputRange final : public Definition::IInputRange
    {
        using T = typename Definition::item_type;
        using ItemCallback = typename Definition::ItemCallback;
        using Counts = typename Definition::Counts;
        template <int N> using form = typename Definition::form_list::template form<N>;
        using Empty = form<0>;
        using Itty = form<1>;
        using Sequence2 = form<2>;
        using Sequence3 = form<3>;
        using Sequence4 = form<4>;
        using Vector = form<5>;
        using Index = form<6>;

    public:
        GenericInputRange(Iterator begin, Iterator end) : m_begin(begin), m_end(end) {}

        Counts insert(Empty &, const ItemCallback *) const override { return arrayInsert(); }
        Counts insert(Itty &, const ItemCallback *) const override { return arrayInsert(); }
        Counts insert(Sequence2 &, const ItemCallback *) const override { return arrayInsert(); }
        Counts insert(Sequence3 &, const ItemCallback *) const override { return arrayInsert(); }
        Counts insert(Sequence4 &, const ItemCallback *) const override { return arrayInsert(); }
        // Grows the block for the whole range first, then adds the new items in order.
        Counts insert(Vector &vector, const ItemCallback *callback) const override
        {
            const auto n = static_cast<std::uint64_t>(m_end - m_begin);
            vector.growVector(vector.size() + n);
            const std::uint64_t added = vector.modify()->bulkInsertUnique(m_begin, m_end, n, callback);
            return {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(added)};
        }
        Counts insert(Index &index, const ItemCallback *callback) const override
        {
            return index.bulkInsert(m_begin, m_end, true, false, callback);
        }

        std::size_t erase(Empty &, const ItemCallback *) const override { return arrayErase(); }
        std::size_t erase(Itty &, const ItemCallback *) const override { return arrayErase(); }
        std::size_t erase(Sequence2 &, const ItemCallback *) const override { return arrayErase(); }
        std::size_t erase(Sequence3 &, const ItemCallback *) const override { return arrayErase(); }
        std::size_t erase(Sequence4 &, const ItemCallback *) const override { return arrayErase(); }
        std::size_t erase(Vector &vector, const ItemCallback *callback) const override
        {
            return vector.bulkErase(m_begin, m_end, callback);
        }
        std::size_t erase(Index &index, const ItemCallback *callback) const override
        {
            return index.template bulkErase<T>(m_begin, m_end, nullptr, callback);
        }

        // Nothing is held: the range's length, capped, without walking it.
        std::size_t countNew(const Empty &, std::size_t cap) const override
        {
            return std::min(static_cast<std::size_t>(m_end - m_begin), cap);
        }
        std::size_t countNew(const Itty &form, std::size_t cap) const override { return count(form, cap, false); }
        std::size_t countNew(const Sequence2 &form, std::size_t cap) const override { return count(form, cap, false); }
        std::size_t countNew(const Sequence3 &form, std::size_t cap) const override { return count(form, cap, false); }
        std::size_t countNew(const Sequence4 &form, std::size_t cap) const override { return count(form, cap, false); }
        std::size_t countNew(const Vector &form, std::size_t cap) const override { return count(form, cap, false); }
        std::size_t countNew(const Index &form, std::size_t cap) const override { return count(form, cap, false); }

        std::size_t countExisting(const Empty &, std::size_t) const override { return 0; }
        std::size_t countExisting(const Itty &form, std::size_t cap) const override { return count(form, cap, true); }
        std::size_t countExisting(const Sequence2 &form, std::size_t cap) const override
        {
            return count(form, cap, true);
        }
        std::size_t countExisting(const Sequence3 &form, std::size_t cap) const override
        {
            return count(form, cap, true);
        }
        std::size_t countExisting(const Sequence4 &form, std::size_t cap) const override
        {
            return count(form, cap, true);
        }
        std::size_t countExisting(const Vector &form, std::size_t cap) const override { return count(form, cap, true); }
        std::size_t countExisting(const Index &form, std::size_t cap) const override { return count(form, cap, true); }

    private:
        Counts arrayInsert() const
        {
            if (m_begin != m_end) {
                THROWF(InternalException) << "Insert not supported in immutable container";
            }
            return {0, 0};
        }

        std::size_t arrayErase() const
        {
            if (m_begin != m_end) {
                THROWF(InternalException) << "Erase not supported in immutable container";
            }
            return 0;
        }

        // The range's items the form holds (held) or lacks (!held), up to the cap.
        template <typename Form> std::size_t count(const Form &form, std::size_t cap, bool held) const
        {
            std::size_t result = 0;
            for (Iterator it = m_begin; result < cap && it != m_end; ++it) {
                if (forms::findExisting(form, static_cast<T>(*it)) == held) {
                    ++result;
                }
            }
            return result;
        }

        Iterator m_begin;
        Iterator m_end;
    };

}
