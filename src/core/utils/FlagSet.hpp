// FlagSet<E>: a set of the single-bit values of the enumeration E, kept in E's underlying
// width (the empty set is 0). A plain value, trivially copyable; not synchronised.
#pragma once

#include <initializer_list>
#include <type_traits>

namespace hvk
{

    template <typename E> class FlagSet
    {
    public:
        using value_type = std::underlying_type_t<E>;

        constexpr FlagSet() = default;
        // Not explicit, so a bare E converts wherever a FlagSet is expected, such as the right
        // operand of | or -.
        constexpr FlagSet(E flag) : m_value(static_cast<value_type>(flag)) {}
        // Values are OR-ed together, so a repeated flag changes nothing and an empty list gives
        // the empty set.
        constexpr FlagSet(std::initializer_list<E> flags)
        {
            for (E flag : flags) {
                m_value |= static_cast<value_type>(flag);
            }
        }

        // Takes the bits as they come, without checking that each has an enumerator; the operators
        // build their results through it.
        static constexpr FlagSet fromValue(value_type value)
        {
            FlagSet result;
            result.m_value = value;
            return result;
        }

        constexpr value_type value() const { return m_value; }
        constexpr bool empty() const { return m_value == 0; }
        constexpr bool operator[](E flag) const { return (m_value & static_cast<value_type>(flag)) != 0; }

        constexpr FlagSet &set(E flag, bool on = true)
        {
            if (on) {
                m_value |= static_cast<value_type>(flag);
            } else {
                // The complement of a narrow type is computed as int, so the outer cast brings it
                // back to width: for an 8-bit 0x04 the mask becomes 0xFB, clearing that bit alone.
                m_value &= static_cast<value_type>(~static_cast<value_type>(flag));
            }
            return *this;
        }

        constexpr FlagSet operator|(FlagSet other) const { return fromValue(m_value | other.m_value); }
        constexpr FlagSet operator&(FlagSet other) const { return fromValue(m_value & other.m_value); }
        constexpr FlagSet &operator|=(FlagSet other)
        {
            m_value |= other.m_value;
            return *this;
        }
        // The set without the given flags.
        constexpr FlagSet operator-(FlagSet other) const
        {
            // 0b0111 without 0b0101 leaves 0b0010; flags found only in other have no effect.
            return fromValue(static_cast<value_type>(m_value & ~other.m_value));
        }
        constexpr bool operator==(const FlagSet &) const = default;

    private:
        value_type m_value = 0;
    };

}
