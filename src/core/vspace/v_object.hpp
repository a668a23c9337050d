// v_object<T, SLOT, REALM>: the handle through which a record of layout T is created in a
// memspace (allocated, mapped writable, marked dirty and entered in the modified list, then T
// built in place through that mapping), opened with or without a bounds check, measured in
// pages and destroyed. A v_ptr with no data of its own; reading, modify, commit and detach
// are the pointer's. Dropping a handle never frees the record: only destroy does.
// Creating forms (create constructor, initUnique) take T's arguments followed by an optional
// last argument that is the handle's access options (AccessFlags or one AccessOptions value);
// a MappedAddress (an rvalue) as the last argument selects the adopting constructor instead.
// So T's own arguments are never of those types. Every argument before the last goes, in
// order, to T::measure and to T::__new.
// Thread-safety: creation, opening and destroy run on a handle no other thread can reach yet
// (or any more); otherwise as vtypeless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include <core/exception/Exceptions.hpp>
#include <core/vspace/MappedAddress.hpp>
#include <core/vspace/v_ptr.hpp>

namespace hvk
{

    // Selects the verified open.
    struct tag_verified
    {
    };

    namespace detail
    {
        template <typename A>
        inline constexpr bool is_access_arg_v =
            std::is_same_v<std::decay_t<A>, AccessFlags> || std::is_same_v<std::decay_t<A>, AccessOptions>;

        // The last argument's type; void for no arguments.
        template <typename... Args> struct last_arg
        {
            using type = void;
        };
        template <typename First, typename... Rest> struct last_arg<First, Rest...>
        {
            using type = std::tuple_element_t<sizeof...(Rest), std::tuple<First, Rest...>>;
        };
        template <typename... Args> using last_arg_t = typename last_arg<Args...>::type;
    }

    // Whether a live allocation of the realm is at the address, its size then in size. An
    // address of another realm is none (the allocator refuses to look it up).
    inline bool isLiveAllocation(const Memspace &memspace, Address address, std::uint8_t realm, std::uint64_t &size)
    {
        try {
            return memspace.isAddressValid(address, realm, &size);
        } catch (const BadAddressException &) {
            return false;
        }
    }

    template <typename T, std::uint32_t SLOT = 0, std::uint8_t REALM = 0> class v_object : public v_ptr<T, SLOT, REALM>
    {
        using ptr_type = v_ptr<T, SLOT, REALM>;

    public:
        v_object() = default;

        // Opens an existing record; nothing is mapped until the first access.
        explicit v_object(const mptr &ptr) : ptr_type(ptr) {}

        // Opens a fixed-size record at an address from outside: the memspace must confirm a
        // live allocation of REALM at the address, and T (size 0: T's fixed size, which is then
        // cached) or the given size (not cached) must fit in it, and T must fit in the size;
        // then size bytes are mapped for reading. Otherwise BadAddressException "Invalid address
        // access". Options: the mptr's and the given ones.
        v_object(tag_verified, const mptr &ptr, std::size_t size = 0, AccessFlags access_mode = {})
            : ptr_type(ptr)
        {
            static_assert(ptr_type::c_fixed_size != 0, "a verified open serves fixed-size records");
            this->m_access_mode |= access_mode;
            std::uint64_t alloc_size = 0;
            const bool valid = isLiveAllocation(*this->m_memspace, this->m_address, REALM, alloc_size);
            if (size == 0) {
                size = ptr_type::c_fixed_size;
                this->m_size = ptr_type::c_fixed_size;
            }
            if (!valid || size > alloc_size) {
                safe_buf_t::m_bad_address();
            }
            this->assureInitialized(static_cast<std::uint32_t>(size));
            this->checkFits(static_cast<std::uint32_t>(size));
        }

        // Creates a record (see the header comment for the arguments): create or adopt.
        template <typename... Args> v_object(Memspace &memspace, Args &&...args)
        {
            constexpr std::size_t n = sizeof...(Args);
            auto all = std::forward_as_tuple(std::forward<Args>(args)...);
            if constexpr (n > 0 && std::is_same_v<std::decay_t<detail::last_arg_t<Args...>>, MappedAddress>) {
                static_assert(!std::is_lvalue_reference_v<detail::last_arg_t<Args...>>,
                              "a MappedAddress is adopted by move");
                this->adoptMapped(memspace, std::move(std::get<n - 1>(all)));
                build(all, std::make_index_sequence<n - 1>());
            } else if constexpr (n > 0 && detail::is_access_arg_v<detail::last_arg_t<Args...>>) {
                initNew(memspace, measure(all, std::make_index_sequence<n - 1>()), AccessFlags(std::get<n - 1>(all)));
                build(all, std::make_index_sequence<n - 1>());
            } else {
                initNew(memspace, measure(all, std::make_index_sequence<n>()), AccessFlags());
                build(all, std::make_index_sequence<n>());
            }
        }

        v_object(const v_object &) = default;
        v_object(v_object &&) noexcept = default;
        v_object &operator=(const v_object &) = default;
        v_object &operator=(v_object &&) noexcept = default;

        // Allocates size bytes in SLOT and REALM (locality 1 with no_cache) and maps them with
        // exactly write added to the options; the handle is left modified (state 3) and in the
        // memspace's modified list, with the options stored without write and nothing cached.
        // T is not built. Allocation and mapping errors propagate.
        void initNew(Memspace &memspace, std::uint64_t size, AccessFlags access_mode = {})
        {
            this->unlist();
            this->m_memspace = &memspace;
            this->m_address = memspace.alloc(size, SLOT, REALM, locality(access_mode));
            this->mapNew(size, access_mode);
        }

        // As initNew at a unique address; the instance id goes to instance_id, the handle keeps
        // the plain address.
        void initNewUnique(Memspace &memspace, std::uint16_t &instance_id, std::uint64_t size,
                           AccessFlags access_mode = {})
        {
            this->unlist();
            this->m_memspace = &memspace;
            const UniqueAddress unique = memspace.allocUnique(size, SLOT, REALM, locality(access_mode));
            instance_id = unique.getInstanceId();
            this->m_address = unique.getAddress();
            this->mapNew(size, access_mode);
        }

        // Creates T at a unique address (T's arguments, options last); returns the instance id.
        template <typename... Args> std::uint16_t initUnique(Memspace &memspace, Args &&...args)
        {
            constexpr std::size_t n = sizeof...(Args);
            auto all = std::forward_as_tuple(std::forward<Args>(args)...);
            std::uint16_t instance_id = 0;
            if constexpr (n > 0 && detail::is_access_arg_v<detail::last_arg_t<Args...>>) {
                initNewUnique(memspace, instance_id, measure(all, std::make_index_sequence<n - 1>()),
                              AccessFlags(std::get<n - 1>(all)));
                build(all, std::make_index_sequence<n - 1>());
            } else {
                initNewUnique(memspace, instance_id, measure(all, std::make_index_sequence<n>()), AccessFlags());
                build(all, std::make_index_sequence<n>());
            }
            return instance_id;
        }

        // Maps the record (size rule), releases the mapping and frees the record; the handle
        // is left with address 0, state 0 and no cached size. What the record refers to is the
        // owner's to release first. Requires: a non-null handle.
        void destroy()
        {
            this->assureInitialized();
            this->freeRecord();
        }

        // The pages from the record's first to the page of the byte just past it (so a record
        // that ends on a page boundary counts one page more than it touches).
        // Requires: a non-null handle.
        std::uint32_t span() const
        {
            const Memspace &memspace = this->getMemspace();
            const auto page_of = [&memspace](std::uint64_t address) {
                return memspace.getPageShift() != 0 ? address >> memspace.getPageShift()
                                                    : address / memspace.getPageSize();
            };
            const std::uint64_t first = page_of(this->m_address);
            std::uint64_t size = ptr_type::c_fixed_size;
            if constexpr (ptr_type::c_fixed_size == 0) {
                size = this->getData()->sizeOf();
            } else {
                this->assureInitialized();
            }
            return static_cast<std::uint32_t>(page_of(this->m_address + size) - first + 1);
        }

    private:
        static std::uint8_t locality(AccessFlags access_mode) { return access_mode[AccessOptions::no_cache] ? 1 : 0; }

        template <typename Tuple, std::size_t... I> static std::uint64_t measure(Tuple &args, std::index_sequence<I...>)
        {
            return T::measure(std::get<I>(args)...);
        }

        // T built in place through the creation mapping (modify returns it at once).
        template <typename Tuple, std::size_t... I> void build(Tuple &args, std::index_sequence<I...>)
        {
            T::__new(this->modify(), std::get<I>(args)...);
        }
    };

}
