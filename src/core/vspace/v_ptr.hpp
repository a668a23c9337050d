// v_ptr<T, SLOT, REALM>: the typed persistent handle over a record of stored layout T (an
// overlay). It adds no data to vtypeless: reads map the record lazily (assureInitialized) and
// yield const T; modify remaps it for writing once per commit cycle and returns the same
// writable pointer until the next commit or detach. SLOT is the allocator slot used when the
// record is created (v_object); REALM the allocator realm, also asked for a record's size.
// Size rule: a cached size, else T's fixed size when its type fixes it, else the allocator's
// size of the address in REALM, looked up once per handle and cached. T's size is fixed when T
// derives from o_fixed; or is an o_base record with no dynamic members that keeps the overlay's
// size walk (o_binary, which walks its own payload, does not); or is an o_ext record with no
// dynamic members over a fixed-size base (an extension's size is its base's, its own fixed
// fields' and its members'); or is a plain trivially copyable value that is no overlay. Any
// other overlay is sized by the allocator.
// Thread-safety: as vtypeless. Pointers returned are valid while the handle keeps its mapping.
#pragma once

#include <cstdint>
#include <type_traits>

#include <core/serialization/base.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/safe_buf_t.hpp>
#include <core/vspace/vtypeless.hpp>

namespace hvk
{

    namespace detail
    {
        template <typename T, typename Base, std::uint16_t VERSION, bool storeVersion>
        Base extBaseOf(const o_ext<T, Base, VERSION, storeVersion> *);

        // Name lookup through both bases of the probe is ambiguous exactly when T declares a
        // size walk of its own, hiding the overlay's.
        template <typename T> struct OverlayOpsHolder : OverlayOps<T>
        {
        };
        template <typename T> struct WalkProbe : T, OverlayOpsHolder<T>
        {
        };

        template <typename T> constexpr bool hasFixedLayoutSize()
        {
            if constexpr (std::is_base_of_v<o_fixed<T>, T>) {
                return true;
            } else if constexpr (requires { extBaseOf(static_cast<const T *>(nullptr)); }) {
                // an extension is its base, its own fixed fields and its members
                return Foundation::member_count<typename T::Members> == 0 &&
                       hasFixedLayoutSize<decltype(extBaseOf(static_cast<const T *>(nullptr)))>();
            } else if constexpr (std::is_base_of_v<OverlayOps<T>, T>) {
                return Foundation::member_count<typename T::Members> == 0 &&
                       requires { &WalkProbe<T>::template safeSizeOf<const std::uint8_t *>; };
            } else if constexpr (requires(const std::uint8_t *at) { T::safeSizeOf(at); }) {
                return false;
            } else {
                return std::is_trivially_copyable_v<T>;
            }
        }

        // T's stored size when its type fixes it, else 0.
        template <typename T> constexpr std::uint32_t fixedLayoutSize()
        {
            if constexpr (hasFixedLayoutSize<T>()) {
                static_assert(sizeof(T) > 0 && sizeof(T) <= UINT32_MAX);
                return static_cast<std::uint32_t>(sizeof(T));
            } else {
                return 0;
            }
        }
    }

    template <typename T, std::uint32_t SLOT = 0, std::uint8_t REALM = 0> class v_ptr : public vtypeless
    {
    public:
        using layout_type = T;
        static constexpr std::uint32_t c_slot = SLOT;
        static constexpr std::uint8_t c_realm = REALM;
        // T's stored size when its type fixes it; 0 when only the allocator knows it.
        static constexpr std::uint32_t c_fixed_size = detail::fixedLayoutSize<T>();

        using vtypeless::vtypeless;
        v_ptr() = default;
        // Names an existing record; nothing is mapped.
        v_ptr(const mptr &ptr)
        {
            m_address = ptr.m_address;
            m_memspace = ptr.m_memspace;
            m_access_mode = ptr.m_access_mode;
        }

        // Requires (every access): a non-null handle.
        const T *getData() const
        {
            assureInitialized();
            return reinterpret_cast<const T *>(buffer());
        }
        const T *operator->() const { return getData(); }
        const T &operator*() const { return *getData(); }

        // The record writable in the open state: the first call of a commit cycle remaps it
        // (Prefix::mapRange with read and write), marks it dirty and enters the handle in the
        // memspace's modified list; later calls return the same pointer at once.
        T *modify()
        {
            if (!(m_state.load(std::memory_order_acquire) & c_modified)) {
                mapForWrite(c_fixed_size, REALM);
            }
            return reinterpret_cast<T *>(buffer());
        }

        // Maps the record for reading unless it is mapped (the size rule above).
        void assureInitialized() const
        {
            if (!(m_state.load(std::memory_order_acquire) & c_mapped)) {
                mapForRead(0, c_fixed_size, REALM);
            }
        }

        // The same with a size the caller knows (a verified record), used for the mapping only
        // and not cached.
        void assureInitialized(std::uint32_t size) const
        {
            if (!(m_state.load(std::memory_order_acquire) & c_mapped)) {
                mapForRead(size, c_fixed_size, REALM);
            }
        }

        // The record as const T after checking that its stored layout fits in size bytes
        // (0: the handle's size by the size rule). Maps exactly size bytes unless mapped.
        // BadAddressException "Invalid address access" when it does not fit.
        // Requires: size not above the record's allocation.
        const T *safeConstRef(std::uint32_t size = 0) const
        {
            if (size == 0) {
                size = lookupSize(c_fixed_size, REALM);
            }
            assureInitialized(size);
            checkFits(size);
            return reinterpret_cast<const T *>(buffer());
        }

    protected:
        // Requires: the record mapped over at least size bytes. Walks T's stored layout (for a
        // fixed-size T: its fixed size) inside them; the safe buffer's handler throws when it
        // does not fit.
        void checkFits(std::uint32_t size) const
        {
            safe_buf_t buf(buffer(), buffer() + size);
            if constexpr (c_fixed_size != 0) {
                buf.advance(c_fixed_size);
            } else {
                T::safeSizeOf(buf);
            }
        }
    };

}
