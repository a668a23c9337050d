// object_model::FieldMask: one account's rights on every protected field of a class, a byte
// vector of nibbles: field offset f (from the class's FieldIDMapper) lives in byte f / 2, in
// the low nibble when f is even and the high one when f is odd. An offset whose byte lies past
// the end is unassigned; one inside the vector is assigned, also when its nibble is 0.
// Masks are created and loaded through the fixture's VObjectCache, which shares one per
// address. Not thread-safe: callers hold the API lock, writers the fixture lock as well.
// Invariant: the vector never shrinks (the shrinking operations are not exposed), so the bytes
// a growth adds are zero.
#pragma once

#include <cstdint>
#include <optional>

#include <core/collections/vector/v_bvector.hpp>
#include <core/memory/Memspace.hpp>
#include <core/vspace/mptr.hpp>
#include <object_model/class/FieldMaskOptions.hpp>

namespace hvk::object_model
{

    class FieldMask : private v_bvector<std::uint8_t>
    {
        using base_type = v_bvector<std::uint8_t>;

    public:
        using base_type::begin;
        using base_type::commit;
        using base_type::const_iterator;
        using base_type::destroy;
        using base_type::detach;
        using base_type::end;
        using base_type::getAddress;
        using base_type::size;

        // A new empty mask.
        explicit FieldMask(Memspace &memspace) : base_type(memspace) {}
        // The mask at the address; BadAddressException "Invalid address access" when no live
        // allocation there holds a vector head.
        explicit FieldMask(const mptr &ptr) : base_type(tag_verified(), ptr) {}

        static constexpr std::uint64_t getSlot(std::uint32_t offset) { return offset / 2; }
        static constexpr unsigned getShift(std::uint32_t offset) { return (offset % 2) * 4; }
        static constexpr std::uint8_t decode(std::uint8_t byte, unsigned shift) { return (byte >> shift) & 0xF; }

        // Replaces the offset's nibble with the low 4 bits of the options, growing the vector
        // to the offset's byte first when it lies past the end.
        void setMask(std::uint32_t offset, FieldMaskFlags options)
        {
            const std::uint64_t slot = getSlot(offset);
            const unsigned shift = getShift(offset);
            const auto nibble = static_cast<std::uint8_t>((options.value() & 0xF) << shift);
            const auto keep = static_cast<std::uint8_t>(~(0xF << shift));
            // a byte the growth adds is zero
            std::uint8_t *byte = modifyItem(slot);
            *byte = static_cast<std::uint8_t>(nibble | (*byte & keep));
        }

        // The offset's rights, nothing when unassigned.
        std::optional<FieldMaskFlags> getAssignedMask(std::uint32_t offset) const
        {
            const std::uint64_t slot = getSlot(offset);
            if (slot >= size()) {
                return std::nullopt;
            }
            return FieldMaskFlags::fromValue(decode(getItem(slot), getShift(offset)));
        }

        // The offset's rights, none when unassigned.
        FieldMaskFlags getMask(std::uint32_t offset) const
        {
            const std::uint64_t slot = getSlot(offset);
            return slot < size() ? FieldMaskFlags::fromValue(decode(getItem(slot), getShift(offset))) : FieldMaskFlags();
        }
    };

}
