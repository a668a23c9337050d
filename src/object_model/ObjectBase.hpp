// object_model::ObjectBase<T, HandleT, SC, UNIQUE>: the compile-time base of the collectable
// stored objects (T passes itself): the storage handle of T's record (a v_object) and a weak
// link to the fixture that holds it. It creates the record (initNew) or opens and verifies an
// existing one, reports the record's address, unique address and typed address (the pair of
// unique address and SC), reads the record's reference counts and destroys the record.
// Every record starts with a u16, then the object header; the records of UNIQUE types (an
// instance id per address) keep the id in bits 0-13 of the u16 at byte 10, whose bits 14-15
// belong to the record type. Non-unique types report the id 0x3FFF.
// Registration with the fixture's collector is the caller's: initNew and opening register nothing.
// Thread-safety: none of its own; callers hold the API lock, and a fixture lock to modify.
// Invariant: a non-empty instance holds a weak reference to the fixture its record lives in.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/safe_buf_t.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/object_header.hpp>
#include <object_model/value/StorageClass.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::object_model
{

    // Selects the opening constructor.
    struct tag_from_address
    {
    };

    template <typename T, typename HandleT, StorageClass SC, bool UNIQUE> class ObjectBase
    {
    public:
        static constexpr std::uint16_t c_no_instance_id = UniqueAddress::INSTANCE_ID_MASK;

        ObjectBase() = default;

        // Opens the record at the address and verifies it against its allocation in the
        // handle's realm: BadAddressException "Invalid address access" when the address is no
        // live allocation there or the record does not fit in it.
        ObjectBase(tag_from_address, const swine_ptr<Fixture> &fixture, Address address, AccessFlags access_mode = {})
            : m_handle(openVerified(*fixture, address, access_mode)), m_fixture(fixture)
        {
        }

        ObjectBase(const ObjectBase &) = delete;
        ObjectBase &operator=(const ObjectBase &) = delete;
        ObjectBase(ObjectBase &&) noexcept = default;
        ObjectBase &operator=(ObjectBase &&) noexcept = default;

        // Creates the record in the fixture from layout_type's arguments (access options last,
        // optional): at a unique address for UNIQUE types, whose instance id goes into the
        // record. The fixture's collector is not told. On a failure the instance is left empty.
        // Requires: a writable fixture, held under a fixture lock.
        template <typename... Args> void initNew(const swine_ptr<Fixture> &fixture, Args &&...args)
        {
            m_fixture = {};
            m_handle = HandleT();
            HandleT handle;
            if constexpr (UNIQUE) {
                const std::uint16_t instance_id = handle.initUnique(*fixture, std::forward<Args>(args)...);
                std::uint8_t *flags = reinterpret_cast<std::uint8_t *>(handle.modify()) + c_flags_offset;
                std::uint16_t value;
                std::memcpy(&value, flags, sizeof(value));
                value = static_cast<std::uint16_t>((value & ~UniqueAddress::INSTANCE_ID_MASK) | instance_id);
                std::memcpy(flags, &value, sizeof(value));
            } else {
                handle = HandleT(*fixture, std::forward<Args>(args)...);
            }
            m_handle = std::move(handle);
            m_fixture = fixture;
        }

        // The owning fixture; InternalException "Object instance inaccessible" when there is
        // none or it is gone.
        swine_ptr<Fixture> getFixture() const
        {
            swine_ptr<Fixture> fixture = m_fixture.lock();
            if (!fixture) {
                THROWF(InternalException) << "Object instance inaccessible";
            }
            return fixture;
        }

        // 0 for an empty instance.
        Address getAddress() const { return m_handle.getAddress(); }

        // Requires (this and below): a non-empty instance.
        UniqueAddress getUniqueAddress() const
        {
            if constexpr (UNIQUE) {
                return UniqueAddress(getAddress(), instanceIdOf(recordBytes()));
            } else {
                return UniqueAddress(getAddress(), c_no_instance_id);
            }
        }

        std::pair<UniqueAddress, StorageClass> getTypedAddress() const { return {getUniqueAddress(), SC}; }

        // Whether the record counts any tag or object reference.
        bool hasRefs() const { return headerOf(recordBytes()).hasRefs(); }

        // Frees the record (what it refers to is the derived type's to release first); the
        // instance keeps its fixture link and holds no record.
        void destroy() { m_handle.destroy(); }

        const HandleT &getHandle() const { return m_handle; }
        HandleT &getHandle() { return m_handle; }

        // Whether the address still names a loadable object of the type: a live allocation
        // in the handle's realm, whose record (read within its allocation) holds the instance
        // id, unless it is 0, and with check_refs some reference. BadAddressException "Invalid
        // address access" for a record that does not fit its allocation.
        static bool checkUnload(Fixture &fixture, Address address, std::uint16_t instance_id, bool check_refs)
        {
            std::uint64_t size = 0;
            if (!isLiveAllocation(fixture, address, HandleT::c_realm, size)) {
                return false;
            }
            if (instance_id == 0 && !check_refs) {
                return true;
            }
            HandleT handle(mptr(fixture, address));
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(handle.safeConstRef(boundOf(size)));
            if constexpr (UNIQUE) {
                if (instance_id != 0 && instance_id != instanceIdOf(bytes)) {
                    return false;
                }
            }
            return !check_refs || headerOf(bytes).hasRefs();
        }

    protected:
        static constexpr std::size_t c_header_offset = 2;
        static constexpr std::size_t c_flags_offset = 10;

    private:
        static_assert(HandleT::c_fixed_size == 0 || HandleT::c_fixed_size >= c_header_offset + sizeof(o_object_header),
                      "a collectable record holds the object header");
        static_assert(!UNIQUE || HandleT::c_fixed_size == 0 || HandleT::c_fixed_size >= c_flags_offset + 2,
                      "a unique record holds its instance id");

        static HandleT openVerified(Memspace &memspace, Address address, AccessFlags access_mode)
        {
            if constexpr (HandleT::c_fixed_size != 0) {
                return HandleT(tag_verified(), mptr(memspace, address), 0, access_mode);
            } else {
                std::uint64_t size = 0;
                if (!isLiveAllocation(memspace, address, HandleT::c_realm, size)) {
                    safe_buf_t::m_bad_address();
                }
                HandleT handle(mptr(memspace, address, access_mode));
                handle.safeConstRef(boundOf(size));
                return handle;
            }
        }

        // An allocation size as the bound of a mapping (allocations are far below 4 GiB).
        static std::uint32_t boundOf(std::uint64_t size) { return static_cast<std::uint32_t>(size); }

        const std::uint8_t *recordBytes() const { return reinterpret_cast<const std::uint8_t *>(m_handle.getData()); }

        static const o_object_header &headerOf(const std::uint8_t *record)
        {
            return *reinterpret_cast<const o_object_header *>(record + c_header_offset);
        }

        static std::uint16_t instanceIdOf(const std::uint8_t *record)
        {
            std::uint16_t flags;
            std::memcpy(&flags, record + c_flags_offset, sizeof(flags));
            return flags & UniqueAddress::INSTANCE_ID_MASK;
        }

        HandleT m_handle;
        weak_swine_ptr<Fixture> m_fixture;
    };

}
