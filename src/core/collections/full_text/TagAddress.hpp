// TagAddress: the 64-bit address of a tag. A passive tag, a value whose bits 50 to 63 hold
// exactly 0x1000, stands for the plain address in its low 50 bits and compares as that
// address; any other value compares as its whole value, unsigned. So two different values
// may compare equal (the order is weak); the mark is the passive marker, which the tag layer
// sets on a tag assigned as passive. Trivially copyable, 8 bytes, stored as it is.
#pragma once

#include <compare>
#include <cstdint>

namespace hvk
{

    struct TagAddress
    {
        std::uint64_t m_value;

        constexpr TagAddress(std::uint64_t value) : m_value(value) {}

        constexpr bool operator==(const TagAddress &other) const { return normal(m_value) == normal(other.m_value); }
        constexpr std::weak_ordering operator<=>(const TagAddress &other) const
        {
            return normal(m_value) <=> normal(other.m_value);
        }

        // The value it compares as.
        constexpr std::uint64_t normalised() const { return normal(m_value); }
        constexpr bool isPassive() const { return (m_value >> ADDRESS_BITS) == PASSIVE_MARK; }
        // The tag with the passive marker: a plain address below 2^50 gains it, any other
        // value (an enum value's, with bit 63 set) stays as it is.
        constexpr TagAddress markedPassive() const
        {
            const std::uint64_t plain = normal(m_value);
            return (plain >> ADDRESS_BITS) == 0 ? TagAddress(plain | (PASSIVE_MARK << ADDRESS_BITS)) : *this;
        }

    private:
        static constexpr unsigned ADDRESS_BITS = 50;
        static constexpr std::uint64_t PASSIVE_MARK = 0x1000;

        static constexpr std::uint64_t normal(std::uint64_t value)
        {
            return (value >> ADDRESS_BITS) == PASSIVE_MARK ? value & ((std::uint64_t(1) << ADDRESS_BITS) - 1) : value;
        }
    };

    static_assert(sizeof(TagAddress) == 8);

}
