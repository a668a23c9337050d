// Overlay base templates: a record type T derives from one of them, instantiated over T
// itself, and is then read and written in place over its stored bytes.
//   o_fixed<T>                      fixed size, no version, no dynamic members
//   o_base<T, VERSION, storeVersion> optional u16 version, T's fixed fields, then T::Members
//   o_ext<T, Base, VERSION, false>  the Base record, T's own fixed fields, then T::Members
//   o_null                          the empty layout
// A variable-size T declares its dynamic members once as `using Members = Foundation::Chain<...>`
// and, when they take constructor arguments, a public static memberArgs(args...) that maps the
// arguments of its measure and of its arrangeMembers call to one std::tuple per member
// (std::make_tuple(std::make_tuple(...), ...); wrap objects that must not be copied in std::cref).
// T's constructor writes its fixed fields and then calls arrangeMembers with the same
// arguments. measure, construction, safe size and getDynFirst / getDynAfter all follow Members.
// Records are packed (alignment 1: they lie at any byte), so their fields are read by value,
// never bound to references. The system's layouts are all at VERSION 0.
// Invariant: measure(args) == sizeOf() of the record that __new(at, args) built.
// Not thread-safe: records are guarded by whoever maps their bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include <core/serialization/Foundation.hpp>

namespace hvk
{

    namespace detail
    {

#pragma pack(push, 1)
        template <std::uint16_t VERSION, bool storeVersion> struct o_version_field
        {
        };

        template <std::uint16_t VERSION> struct o_version_field<VERSION, true>
        {
            std::uint16_t m_version = VERSION;
        };
#pragma pack(pop)

        static_assert(sizeof(o_version_field<0, true>) == 2 && std::is_empty_v<o_version_field<0, false>>);

        // Construction in place and views of the bytes at an address, for every overlay.
        template <typename T> class OverlayPlacement
        {
        public:
            template <typename... Args> static T &__new(void *at, Args &&...args)
            {
                return *new (at) T(std::forward<Args>(args)...);
            }
            static T &__ref(void *at) { return *static_cast<T *>(at); }
            static const T &__const_ref(const void *at) { return *static_cast<const T *>(at); }
        };

        // Operations shared by o_base and o_ext records: placement, views, sizing over the
        // record's own bytes and member access. T supplies sizeOfMembers, getVersion and
        // dynOffset (where its first dynamic member starts).
        template <typename T> class OverlayOps : public OverlayPlacement<T>
        {
        public:

            // The bytes this stored record occupies, walked without end checks.
            std::uint64_t sizeOf() const { return T::safeSizeOf(bytes()); }

            // The bytes of the record stored at the buffer's begin (raw pointer or bounded).
            template <typename Buf> static std::uint64_t safeSizeOf(const Buf &buf)
            {
                return walkMembers(T::sizeOfMembers(buf));
            }

            template <typename M> M &getDynFirst(Foundation::Type<M>, std::uint16_t min_version)
            {
                checkFirst<M>(min_version);
                return M::__ref(bytes() + self().dynOffset());
            }
            template <typename M> const M &getDynFirst(Foundation::Type<M>, std::uint16_t min_version) const
            {
                checkFirst<M>(min_version);
                return M::__const_ref(bytes() + self().dynOffset());
            }

            // The member after prev, which must be a member of this record.
            template <typename P, typename M> M &getDynAfter(P &prev, Foundation::Type<M>, std::uint16_t min_version)
            {
                checkAfter<std::remove_const_t<P>, M>(min_version);
                return M::__ref(bytes() + offsetOf(&prev) + prev.sizeOf());
            }
            template <typename P, typename M>
            const M &getDynAfter(const P &prev, Foundation::Type<M>, std::uint16_t min_version) const
            {
                checkAfter<P, M>(min_version);
                return M::__const_ref(bytes() + offsetOf(&prev) + prev.sizeOf());
            }

        protected:
            // Places the members after the fixed part; returns the arranger past the last one.
            template <typename... Args> Foundation::Arranger arrangeMembers(const Args &...args)
            {
                return walkMembers(Foundation::Arranger(bytes(), bytes() + self().dynOffset()), args...);
            }

            // Applies T::Members to a measure or construction walker.
            template <typename W, typename... Args> static W walkMembers(W w, const Args &...args)
            {
                using C = typename T::Members;
                if constexpr (Foundation::member_count<C> == 0) {
                    ((void)args, ...);
                    return Foundation::walk(w, C(), std::tuple<>());
                } else {
                    return Foundation::walk(w, C(), T::memberArgs(args...));
                }
            }

            // Applies T::Members to a safe-size walk.
            template <typename Buf> static Foundation::SafeSize<Buf> walkMembers(Foundation::SafeSize<Buf> w)
            {
                return Foundation::walk(w, typename T::Members());
            }

            const std::uint8_t *bytes() const { return reinterpret_cast<const std::uint8_t *>(&self()); }
            std::uint8_t *bytes() { return reinterpret_cast<std::uint8_t *>(&self()); }

        private:
            const T &self() const { return static_cast<const T &>(*this); }
            T &self() { return static_cast<T &>(*this); }

            std::uint64_t offsetOf(const void *member) const
            {
                return static_cast<std::uint64_t>(static_cast<const std::uint8_t *>(member) - bytes());
            }

            template <typename M> void checkFirst(std::uint16_t min_version) const
            {
                static_assert(std::is_same_v<M, typename Foundation::first_member<typename T::Members>::type>,
                              "not the first dynamic member of the record");
                Foundation::assertMinVersion(self().getVersion(), min_version);
            }

            template <typename P, typename M> void checkAfter(std::uint16_t min_version) const
            {
                static_assert(Foundation::follows<typename T::Members, P, M>::value,
                              "not a dynamic member following the given one");
                Foundation::assertMinVersion(self().getVersion(), min_version);
            }
        };

        // Size of a record type's fixed part: an empty type stores nothing.
        template <typename T> constexpr std::uint64_t fixedSize()
        {
            static_assert(alignof(T) == 1, "overlay records are packed");
            return std::is_empty_v<T> ? 0 : sizeof(T);
        }

    }

    template <typename T> class o_fixed : public detail::OverlayPlacement<T>
    {
    public:
        template <typename... Args> static std::uint64_t measure(const Args &...) { return sizeof(T); }
        std::uint64_t sizeOf() const { return sizeof(T); }

        template <typename Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            Foundation::require(Foundation::buffer_t<Buf>(buf), sizeof(T));
            return sizeof(T);
        }

        std::uint16_t getVersion() const { return 0; }
    };

#pragma pack(push, 1)
    template <typename T, std::uint16_t VERSION, bool storeVersion>
    class o_base : public detail::o_version_field<VERSION, storeVersion>, public detail::OverlayOps<T>
    {
    public:
        using Members = Foundation::Chain<>;

        // The bytes __new with the same arguments will occupy.
        template <typename... Args> static std::uint64_t measure(const Args &...args)
        {
            return o_base::walkMembers(Foundation::Meter(detail::fixedSize<T>()), args...);
        }

        // Starts T's safe-size walk: the fixed part must fit, then the stored version is read
        // and checked against VERSION.
        template <typename Buf> static Foundation::SafeSize<Foundation::buffer_t<Buf>> sizeOfMembers(const Buf &buf)
        {
            const Foundation::buffer_t<Buf> b = buf;
            Foundation::require(b, detail::fixedSize<T>());
            std::uint16_t stored_version = 0;
            if constexpr (storeVersion) {
                std::memcpy(&stored_version, Foundation::startOf(b), sizeof(stored_version));
            }
            return {Foundation::SafeSizeBase(detail::fixedSize<T>(), 0, stored_version, VERSION), b};
        }

        std::uint16_t getVersion() const
        {
            if constexpr (storeVersion) {
                return this->m_version;
            } else {
                return 0;
            }
        }

    private:
        friend class detail::OverlayOps<T>;
        std::uint64_t dynOffset() const { return detail::fixedSize<T>(); }
    };

    // Extension record: Base's stored record, T's own fixed fields, T's members. Base must be
    // a record without dynamic members, so that T's fields lie at fixed offsets behind it.
    template <typename T, typename Base, std::uint16_t VERSION, bool storeVersion>
    class o_ext : public Base, public detail::OverlayOps<T>
    {
        static_assert(!storeVersion, "an extension record stores no version of its own");
        static_assert(Foundation::member_count<typename Base::Members> == 0,
                      "the base of an extension record has no dynamic members");

        using Ops = detail::OverlayOps<T>;

    public:
        using Base::Base;
        using Members = Foundation::Chain<>;
        using Ops::__new;
        using Ops::__ref;
        using Ops::__const_ref;
        using Ops::sizeOf;
        using Ops::safeSizeOf;
        using Ops::getDynFirst;
        using Ops::getDynAfter;

        // T measures itself: walkMembers(measureMembersFromBase(base arguments), member arguments).
        template <typename... Args> static std::uint64_t measure(const Args &...) = delete;

        // A meter at T's own fixed size plus Base's measure of the base arguments.
        template <typename... Args> static Foundation::Meter measureMembersFromBase(const Args &...base_args)
        {
            return Foundation::Meter(ownFixedSize() + Base::measure(base_args...));
        }

        // Base's safe size plus T's own fixed size; the buffer's begin moves past them.
        template <typename Buf> static std::uint64_t safeBaseSize(Buf &buf)
        {
            const std::uint64_t size = Base::safeSizeOf(buf) + ownFixedSize();
            Foundation::advance(buf, size);
            return size;
        }

        template <typename Buf> static Foundation::SafeSize<Foundation::buffer_t<Buf>> sizeOfMembers(const Buf &buf)
        {
            const Foundation::buffer_t<Buf> b = buf;
            Foundation::buffer_t<Buf> rest = b;
            const std::uint64_t base_size = safeBaseSize(rest);
            return {Foundation::SafeSizeBase(base_size, 0, 0, VERSION), b};
        }

        // An extension stores no version of its own.
        std::uint16_t getVersion() const { return 0; }

    protected:
        using Ops::arrangeMembers;
        using Ops::walkMembers;

    private:
        friend class detail::OverlayOps<T>;

        static constexpr std::uint64_t ownFixedSize()
        {
            static_assert(alignof(T) == 1, "overlay records are packed");
            return sizeof(T) - sizeof(Base);
        }

        std::uint64_t dynOffset() const { return Base::sizeOf() + ownFixedSize(); }
    };
#pragma pack(pop)

    // The empty layout: nothing stored, nothing read.
    class o_null
    {
    public:
        static o_null &__new(void *at) { return __ref(at); }
        static o_null &__ref(void *at) { return *static_cast<o_null *>(at); }
        static const o_null &__const_ref(const void *at) { return *static_cast<const o_null *>(at); }

        static std::uint64_t measure() { return 0; }
        std::uint64_t sizeOf() const { return 0; }
        template <typename Buf> static std::uint64_t safeSizeOf(const Buf &) { return 0; }

        std::uint16_t getVersion() const { return 0; }
        template <typename MemspaceT> void destroy(MemspaceT &) const {}
    };

    static_assert(std::is_empty_v<o_null>);

}
