// o_list<ItemT, packed_size>: stored items of one overlay type laid end to end, in two forms:
//   fixed header (packed_size false): u32 total bytes (the 8 header bytes included), u32 item
//     count, then the items;
//   packed size (packed_size true): the total bytes as a packed u32 that counts its own bytes,
//     then the items; no count.
// Each item starts at the previous one plus its sizeOf; iteration runs from the first item to
// the list's start plus its total. Item sizes are read from the stored bytes, so neither walk
// trusts them: a bounded size walk visits every item and requires it to end within the total
// (a raw one counts the total only), and iteration checks each item against the bytes left,
// raising the storage decode error (IOException) on a corrupt size.
// An overlay of alignment 1; not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>
#include <tuple>
#include <vector>

#include <core/memory/Settings.hpp>
#include <core/serialization/base.hpp>
#include <core/serialization/packed_int.hpp>

namespace hvk
{

    namespace detail
    {
        // Forward iterator over stored items laid end to end, up to the list's end. Each item's
        // size is checked against the bytes left when the iterator reaches it, so a corrupt
        // size raises the storage decode error instead of carrying the walk past the list.
        template <typename ItemT> class ListIterator
        {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = ItemT;
            using difference_type = std::ptrdiff_t;
            using pointer = const ItemT *;
            using reference = const ItemT &;

            ListIterator() = default;
            // At the item at `at` of a list ending at end; at == end is the end iterator.
            ListIterator(const std::uint8_t *at, const std::uint8_t *end) : m_at(at), m_end(end) { measure(); }

            const ItemT &operator*() const { return ItemT::__const_ref(m_at); }
            const ItemT *operator->() const { return &**this; }
            ListIterator &operator++()
            {
                m_at += m_size;
                measure();
                return *this;
            }
            ListIterator operator++(int)
            {
                ListIterator before = *this;
                ++*this;
                return before;
            }
            bool operator==(const ListIterator &other) const { return m_at == other.m_at; }

        private:
            void measure()
            {
                const const_bounded_buf_t rest(Settings::m_decode_error, m_at, m_end);
                if (m_at > m_end) {
                    rest.overflow();
                }
                m_size = m_at == m_end ? 0 : ItemT::safeSizeOf(rest);
            }

            const std::uint8_t *m_at = nullptr;
            const std::uint8_t *m_end = nullptr;
            // The bytes of the item at m_at, 0 at the end.
            std::uint64_t m_size = 0;
        };

        // The safe size of a list of header bytes whose stored total is total. Over a bounded
        // buffer the total must hold the header and fit the buffer, and every item must end
        // within the total (the buffer's handler runs otherwise); a raw walk checks nothing.
        template <typename ItemT, typename Buf>
        std::uint64_t safeListSize(const Buf &buf, std::uint64_t header, std::uint64_t total)
        {
            if constexpr (Foundation::BoundedBuf<Buf>) {
                if (total < header) {
                    buf.overflow();
                }
                Foundation::require(buf, total);
                Buf items = Foundation::at(buf, header);
                items.init(items.begin(), buf.begin() + total);
                while (items.begin() != items.end()) {
                    Foundation::advance(items, ItemT::safeSizeOf(items));
                }
            }
            return total;
        }

        // The smallest total S with S = items + (packed length of S): the size of a sequence of
        // items bytes that leads with its own size as a packed u32.
        inline std::uint32_t packedTotalFor(std::uint64_t items)
        {
            using size_t_ = o_packed_int<std::uint32_t>;
            std::uint64_t total = items + size_t_::measure(static_cast<std::uint32_t>(items));
            for (;;) {
                const std::uint64_t next = items + size_t_::measure(static_cast<std::uint32_t>(total));
                if (next == total) {
                    return static_cast<std::uint32_t>(total);
                }
                total = next;
            }
        }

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
            return detail::safeListSize<ItemT>(Foundation::buffer_t<Buf>(buf), c_header, total);
        }

        const_iterator begin() const { return const_iterator(itemsStart(), itemsEnd()); }
        const_iterator end() const { return const_iterator(itemsEnd(), itemsEnd()); }

    private:
        static constexpr std::uint64_t c_header = 2 * sizeof(std::uint32_t);

        const std::uint8_t *start() const { return reinterpret_cast<const std::uint8_t *>(this); }
        const std::uint8_t *itemsStart() const { return start() + c_header; }
        std::uint8_t *itemsStart() { return reinterpret_cast<std::uint8_t *>(this) + c_header; }
        const std::uint8_t *itemsEnd() const { return start() + m_total; }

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
            const auto header = this->arrangeMembers(detail::packedTotalFor(detail::measureItems<ItemT>(items)));
            detail::placeItems<ItemT>(reinterpret_cast<std::uint8_t *>(this) + header.getSizeToHere(), items);
        }

        template <typename E> static std::uint64_t measure(const std::vector<E> &items)
        {
            return detail::packedTotalFor(detail::measureItems<ItemT>(items));
        }

        template <typename Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            const auto walk = o_list::walkMembers(o_list::sizeOfMembers(buf));
            const std::uint64_t total = size_t_::__const_ref(walk.start()).value();
            return detail::safeListSize<ItemT>(Foundation::buffer_t<Buf>(buf), walk, total);
        }

        const_iterator begin() const { return const_iterator(start() + totalField().sizeOf(), itemsEnd()); }
        const_iterator end() const { return const_iterator(itemsEnd(), itemsEnd()); }

    private:
        const std::uint8_t *start() const { return reinterpret_cast<const std::uint8_t *>(this); }
        const size_t_ &totalField() const { return this->getDynFirst(Foundation::Type<size_t_>(), 0); }
        const std::uint8_t *itemsEnd() const { return start() + totalField().value(); }
    };
#pragma pack(pop)

    // The fixed header of each form: total and count, or none (the packed total is a member).
    static_assert(detail::fixedSize<o_list<o_packed_int<std::uint32_t>>>() == 8);
    static_assert(detail::fixedSize<o_list<o_packed_int<std::uint32_t>, true>>() == 0);

}
