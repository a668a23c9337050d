// Foundation: the walkers from which every overlay's operations are built, and the member
// chain that drives them.
// A record type declares its dynamic members once, as `using Members = Chain<...>` (member
// types or tags, optionally interrupted by Version<v> markers). walk() applies that chain to
// one walker: Meter (bytes a record will need), Arranger (placing the members of a record
// under construction) or SafeSize (bytes a stored record occupies, checked against the end
// of a buffer). The same chain therefore fixes measuring, construction, sizing and access.
// Walkers are small values on the caller's stack, copied at each step; not shared between
// threads. A bounded walk never reads a byte past its buffer's end: the buffer's handler
// throws first. A raw-pointer walk checks nothing.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

#include <core/exception/ThrowIt.hpp>
#include <core/serialization/bounded_buf.hpp>

namespace hvk::Foundation
{

    struct TagBase
    {
    };

    // Names the member type M. A tag derived from it may carry its own static safeSizeOf
    // (buffer), used instead of M's when M's stored size is read by a rule of the tag's own.
    template <typename M> struct Type : TagBase
    {
        using type = M;
    };

    // Chain marker: the members after it exist from layout version V on.
    template <std::uint16_t V> struct Version
    {
        static constexpr std::uint16_t value = V;
    };

    // The ordered dynamic members of a record type.
    template <typename... E> struct Chain
    {
    };

    // A buffer whose steps are checked against its end (const_bounded_buf_t, bounded_buf_t and
    // types derived from them).
    template <typename B>
    concept BoundedBuf = requires(const B &b) {
        { b.begin() } -> std::convertible_to<const std::uint8_t *>;
        { b.end() } -> std::convertible_to<const std::uint8_t *>;
        b.overflow();
    };

    // The buffer type a walk keeps: a raw pointer becomes a const byte pointer.
    template <typename B> using buffer_t = std::conditional_t<std::is_pointer_v<B>, const std::uint8_t *, B>;

    inline const std::uint8_t *startOf(const std::uint8_t *at) { return at; }
    template <BoundedBuf B> const std::uint8_t *startOf(const B &buf) { return buf.begin(); }

    // Requires that n bytes from the buffer's begin lie within it.
    inline void require(const std::uint8_t *, std::uint64_t) {}
    template <BoundedBuf B> void require(const B &buf, std::uint64_t n) { buf.require(n); }

    // The same buffer from offset bytes past its begin; a bounded one keeps its end, its
    // handler and its type, and runs the handler when the new begin would lie past end.
    inline const std::uint8_t *at(const std::uint8_t *start, std::uint64_t offset) { return start + offset; }
    template <BoundedBuf B> B at(const B &buf, std::uint64_t offset)
    {
        buf.require(offset);
        B result = buf;
        result.init(buf.begin() + offset, buf.end());
        return result;
    }

    // Moves the buffer's begin by n bytes (bounded: handler when past end).
    template <typename B> void advance(B &buf, std::uint64_t n)
    {
        if constexpr (std::is_pointer_v<B>) {
            buf += n;
        } else {
            buf.advance(n);
        }
    }

    // Member access below the minimum version: InputException.
    inline void assertMinVersion(std::uint16_t stored_version, std::uint16_t min_version)
    {
        if (stored_version < min_version) {
            THROWF_COLD(InputException, "Version too low to support operation. Current is: ", stored_version,
                        ", for minimum support you need ", min_version);
        }
    }

    // Measure walk: the running byte count.
    class Meter
    {
    public:
        explicit Meter(std::uint64_t size) : m_size(size) {}

        template <typename Tag, typename... Args> Meter operator()(Tag, const Args &...args) const
        {
            return Meter(m_size + Tag::type::measure(args...));
        }

        // Version marker: records are always measured at the current version.
        Meter operator[](std::uint16_t) const { return *this; }

        operator std::uint64_t() const { return m_size; }

    private:
        std::uint64_t m_size;
    };

    // Construction walk: the start of the record under construction and the place of its
    // next member.
    class Arranger
    {
    public:
        Arranger(const std::uint8_t *start, std::uint8_t *cursor) : m_start(start), m_cursor(cursor) {}

        template <typename Tag, typename... Args> Arranger operator()(Tag, const Args &...args) const
        {
            const auto &member = Tag::type::__new(m_cursor, args...);
            return Arranger(m_start, m_cursor + member.sizeOf());
        }

        // Version marker: construction always writes the current version.
        Arranger operator[](std::uint16_t) const { return *this; }

        std::uint64_t getSizeToHere() const { return static_cast<std::uint64_t>(m_cursor - m_start); }
        operator std::uint64_t() const { return getSizeToHere(); }

    private:
        const std::uint8_t *m_start;
        std::uint8_t *m_cursor;
    };

    // Safe-size walk state: the running size, the layout version that introduced the members
    // now being added, and the version stored in the record.
    class SafeSizeBase
    {
    public:
        // Throws InternalException when the stored version exceeds the implementation version.
        SafeSizeBase(std::uint64_t size, std::uint16_t member_version, std::uint16_t stored_version,
                     std::uint16_t impl_version)
            : m_size(size), m_member_version(member_version), m_stored_version(stored_version)
        {
            assertPrecondition(impl_version);
        }

        void assertPrecondition(std::uint16_t impl_version) const
        {
            if (m_stored_version > impl_version) {
                THROWF_COLD(InternalException, "critical internal error - object version invalid!!! ",
                            "Precondition mode, impl version: ", impl_version, "; obj version: ",
                            m_stored_version);
            }
        }

        void handleNewImplVersion(std::uint16_t version) { m_member_version = version; }

        operator std::uint64_t() const { return m_size; }

    protected:
        std::uint64_t m_size;
        std::uint16_t m_member_version;
        std::uint16_t m_stored_version;
    };

    // The safe-size walk over one kind of buffer (a raw const byte pointer or a bounded
    // buffer) whose begin is the record's first byte.
    template <typename Buf> class SafeSize : public SafeSizeBase
    {
    public:
        SafeSize(const SafeSizeBase &base, const Buf &buf) : SafeSizeBase(base), m_buf(buf) {}

        // Adds the stored size of the next member; a member newer than the stored version
        // is not stored and adds nothing.
        template <typename Tag> SafeSize operator()(Tag) const
        {
            SafeSize result = *this;
            if (m_stored_version >= m_member_version) {
                const Buf member_buf = Foundation::at(m_buf, m_size);
                std::uint64_t size;
                if constexpr (requires { Tag::safeSizeOf(member_buf); }) {
                    size = Tag::safeSizeOf(member_buf);
                } else {
                    size = Tag::type::safeSizeOf(member_buf);
                }
                Foundation::require(member_buf, size);
                result.m_size += size;
            }
            return result;
        }

        // Version marker.
        SafeSize operator[](std::uint16_t version) const
        {
            SafeSize result = *this;
            result.handleNewImplVersion(version);
            return result;
        }

        // Adds bytes that are counted, not read (the items of an array, the payload of a
        // blob); over a bounded buffer they must end within it.
        SafeSize addCounted(std::uint64_t bytes) const
        {
            const Buf tail = Foundation::at(m_buf, m_size);
            Foundation::require(tail, bytes);
            SafeSize result = *this;
            result.m_size += bytes;
            return result;
        }

        // The record's first byte.
        const std::uint8_t *start() const { return startOf(m_buf); }

    private:
        Buf m_buf;
    };

    namespace detail
    {
        template <typename E> struct is_version : std::false_type
        {
        };
        template <std::uint16_t V> struct is_version<Version<V>> : std::true_type
        {
        };

        template <typename E> using tag_t = std::conditional_t<std::is_base_of_v<TagBase, E>, E, Type<E>>;

        template <typename Chain> struct members;
        template <typename... E> struct members<Chain<E...>>
        {
            static constexpr std::size_t count = (std::size_t(0) + ... + (is_version<E>::value ? 0 : 1));
        };

        // The member types of a chain in order, markers dropped.
        template <typename... E> struct member_types;
        template <> struct member_types<>
        {
            using type = std::tuple<>;
        };
        template <typename E, typename... Rest> struct member_types<E, Rest...>
        {
            using rest = typename member_types<Rest...>::type;
            using type = std::conditional_t<
                is_version<E>::value, rest,
                decltype(std::tuple_cat(std::declval<std::tuple<typename tag_t<E>::type>>(), std::declval<rest>()))>;
        };

        template <typename Tuple, typename P, typename M> struct has_pair;
        template <typename P, typename M, typename... Ms> struct has_pair<std::tuple<Ms...>, P, M>
        {
            static constexpr bool check()
            {
                // a trailing false keeps the arrays non-empty
                constexpr bool is_prev[] = {std::is_same_v<Ms, P>..., false};
                constexpr bool is_next[] = {std::is_same_v<Ms, M>..., false};
                for (std::size_t i = 0; i + 1 < sizeof...(Ms); ++i) {
                    if (is_prev[i] && is_next[i + 1]) {
                        return true;
                    }
                }
                return false;
            }
            static constexpr bool value = check();
        };

        struct NoArgs
        {
        };

        template <std::size_t I, typename W, typename Args> W walkFrom(W w, Chain<>, const Args &) { return w; }

        template <std::size_t I, typename W, typename Args, typename E, typename... Rest>
        W walkFrom(W w, Chain<E, Rest...>, const Args &args)
        {
            if constexpr (is_version<E>::value) {
                return walkFrom<I>(w[E::value], Chain<Rest...>(), args);
            } else if constexpr (std::is_same_v<Args, NoArgs>) {
                return walkFrom<I + 1>(w(tag_t<E>()), Chain<Rest...>(), args);
            } else {
                W next = std::apply([&w](const auto &...a) { return w(tag_t<E>(), a...); }, std::get<I>(args));
                return walkFrom<I + 1>(next, Chain<Rest...>(), args);
            }
        }
    }

    template <typename C> inline constexpr std::size_t member_count = detail::members<C>::count;

    // The type of the first member of a chain.
    template <typename C> struct first_member;
    template <typename... E> struct first_member<Chain<E...>>
    {
        using type = std::tuple_element_t<0, typename detail::member_types<E...>::type>;
    };

    // True when member type M directly follows member type P somewhere in the chain.
    template <typename C, typename P, typename M> struct follows;
    template <typename... E, typename P, typename M> struct follows<Chain<E...>, P, M>
    {
        static constexpr bool value = detail::has_pair<typename detail::member_types<E...>::type, P, M>::value;
    };

    // Applies the chain to a measure or construction walker; args holds one tuple of
    // constructor arguments per member, in chain order.
    template <typename W, typename... E, typename Args> W walk(W w, Chain<E...> chain, const Args &args)
    {
        static_assert(std::tuple_size_v<Args> == member_count<Chain<E...>>, "one argument tuple per member");
        return detail::walkFrom<0>(w, chain, args);
    }

    // Applies the chain to a safe-size walk.
    template <typename Buf, typename... E> SafeSize<Buf> walk(SafeSize<Buf> w, Chain<E...> chain)
    {
        return detail::walkFrom<0>(w, chain, detail::NoArgs());
    }

}
