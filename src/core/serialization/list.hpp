// o_list<ItemT, packed_size>: stored items of one overlay type laid end to end, in two forms:
//   fixed header (packed_size false): u32 total bytes (the 8 header bytes included), u32 item
//     count, then the items;
//   packed size (packed_size true): the total bytes as a packed u32 that counts its own bytes,
//     then the items; no count.
// Each item starts at the previous one plus its sizeOf; iteration runs from the first item to
// the list's start plus its total. A size walk counts the total, it does not visit items.
// An overlay of alignment 1; not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>
#include <tuple>
#include <vector>

#include <core/serialization/base.hpp>
#include <core/serialization/packed_int.hpp>

namespace hvk
{

    namespace detail
    {
        // Forward iterator over stored items laid end to end.
        template <typename ItemT> class ListIterator
        {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = ItemT;
            using difference_type = std::ptrdiff_t;
            using pointer = const ItemT *;
            using reference = const ItemT &;

            ListIterator() = default;
            explicit ListIterator(const std::uint8_t *at) : m_at(at) {}

            const ItemT &operator*() const { return ItemT::__const_ref(m_at); }
            const ItemT *operator->() const { return &**this; }
            ListIterator &operator++()
            {
                m_at += (**this).sizeOf();
                return *this;
            }
            ListIterator operator++(int)
            {
                ListIterator before = *this;
                ++*this;
                return before;
            }
            bool operator==(const ListIterator &) const = default;

        private:
            const std::uint8_t *m_at = nullptr;
        };

        // Places one item per element from at; returns the bytes written.
        template <typename ItemT, typename E> std::uint64_t placeItems(std::uint8_t *at, const std::vector<E> &items)
        {
            std::uint8_t *cursor = at;
            for (const auto &item : items) {
                cursor += ItemT::__new(cursor, item).sizeOf();
            }
            return static_cast<std::uint64_t>(cursor - at);
        }

        template <typename ItemT, typename E> std::uint64_t measureItems(const std::vector<E> &items)
        {
            std::uint64_t size = 0;
            for (const auto &item : items) {
                size += ItemT::measure(item);
            }
            return size;
        }
    }

    template <typename ItemT, bool packed_size = false> class o_list;

#pragma pack(push, 1)
    template <typename ItemT> class o_list<ItemT, false> : public o_base<o_list<ItemT, false>, 0, false>
    {
    public:
        using const_iterator = detail::ListIterator<ItemT>;

        // One item per element, in order; the total is written when all items are placed.
        template <typename E>
        explicit o_list(const std::vector<E> &items) : m_count(static_cast<std::uint32_t>(items.size()))
        {
            m_total = static_cast<std::uint32_t>(c_header + detail::placeItems<ItemT>(itemsStart(), items));
        }

        template <typename E> static std::uint64_t measure(const std::vector<E> &items)
        {
            return c_header + detail::measureItems<ItemT>(items);
        }

        template <typename Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            const auto walk = o_list::sizeOfMembers(buf);
            std::uint32_t total;
            std::memcpy(&total, walk.start(), sizeof(total));
            return walk.addCounted(std::uint64_t(total) - c_header);
        }

        const_iterator begin() const { return const_iterator(itemsStart()); }
        const_iterator end() const { return const_iterator(start() + m_total); }

    private:
        static constexpr std::uint64_t c_header = 2 * sizeof(std::uint32_t);

        const std::uint8_t *start() const { return reinterpret_cast<const std::uint8_t *>(this); }
        const std::uint8_t *itemsStart() const { return start() + c_header; }
        std::uint8_t *itemsStart() { return reinterpret_cast<std::uint8_t *>(this) + c_header; }

        std::uint32_t m_total;
        std::uint32_t m_count;
    };

    template <typename ItemT> class o_list<ItemT, true> : public o_base<o_list<ItemT, true>, 0, false>
    {
        using size_t_ = o_packed_int<std::uint32_t>;

    public:
        using const_iterator = detail::ListIterator<ItemT>;
        using Members = Foundation::Chain<size_t_>;

        static auto memberArgs(std::uint32_t total) { return std::make_tuple(std::make_tuple(total)); }

        // The total goes first, so it is found from the items' measure before they are placed.
        template <typename E> explicit o_list(const std::vector<E> &items)
        {
            const auto header = this->arrangeMembers(totalFor(detail::measureItems<ItemT>(items)));
            detail::placeItems<ItemT>(reinterpret_cast<std::uint8_t *>(this) + header.getSizeToHere(), items);
        }

        template <typename E> static std::uint64_t measure(const std::vector<E> &items)
        {
            return totalFor(detail::measureItems<ItemT>(items));
        }

        template <typename Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            const auto walk = o_list::walkMembers(o_list::sizeOfMembers(buf));
            const std::uint64_t total = size_t_::__const_ref(walk.start()).value();
            return walk.addCounted(total - std::uint64_t(walk));
        }

        const_iterator begin() const { return const_iterator(start() + totalField().sizeOf()); }
        const_iterator end() const { return const_iterator(start() + totalField().value()); }

    private:
        // The smallest S with S = items + (encoded length of S).
        static std::uint32_t totalFor(std::uint64_t items)
        {
            std::uint64_t total = items + size_t_::measure(static_cast<std::uint32_t>(items));
            for (;;) {
                const std::uint64_t next = items + size_t_::measure(static_cast<std::uint32_t>(total));
                if (next == total) {
                    return static_cast<std::uint32_t>(total);
                }
                total = next;
            }
        }

        const std::uint8_t *start() const { return reinterpret_cast<const std::uint8_t *>(this); }
        const size_t_ &totalField() const { return this->getDynFirst(Foundation::Type<size_t_>(), 0); }
    };
#pragma pack(pop)

}
