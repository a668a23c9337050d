// VFixedBitset<N>: the typed handle on a stored bitset of N bits (o_fixed_bitset), N / 8 bytes
// read as little-endian u32 words: bit i is bit i mod 32 of word i / 32; no header. A set bit
// marks unit i allocated. create maps the bytes at an address for writing and zeroes them.
// Thread-safety: as vtypeless; the owner serialises every call.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include <core/memory/AccessOptions.hpp>
#include <core/memory/Memspace.hpp>
#include <core/serialization/base.hpp>
#include <core/vspace/MappedAddress.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk
{

#pragma pack(push, 1)
    template <std::uint32_t N> class o_fixed_bitset : public o_fixed<o_fixed_bitset<N>>
    {
        static_assert(N % 32 == 0);

    public:
        static constexpr std::uint32_t c_words = N / 32;

        o_fixed_bitset() { std::memset(m_bytes, 0, sizeof(m_bytes)); }

        bool get(std::uint32_t i) const { return (word(i / 32) >> (i % 32)) & 1; }
        void set(std::uint32_t i, bool value)
        {
            std::uint32_t w = word(i / 32);
            w = value ? w | (1u << (i % 32)) : w & ~(1u << (i % 32));
            std::memcpy(m_bytes + 4 * (i / 32), &w, sizeof(w));
        }
        // The lowest clear bit, or none.
        std::optional<std::uint32_t> firstClear() const
        {
            for (std::uint32_t k = 0; k < c_words; ++k) {
                const std::uint32_t w = word(k);
                if (w != 0xFFFFFFFF) {
                    return 32 * k + static_cast<std::uint32_t>(std::countr_one(w));
                }
            }
            return std::nullopt;
        }
        // One more than the highest set bit; 0 when none is set.
        std::uint32_t span() const
        {
            for (std::uint32_t k = c_words; k-- > 0;) {
                const std::uint32_t w = word(k);
                if (w != 0) {
                    return 32 * k + 32 - static_cast<std::uint32_t>(std::countl_zero(w));
                }
            }
            return 0;
        }

    private:
        std::uint32_t word(std::uint32_t k) const
        {
            std::uint32_t w;
            std::memcpy(&w, m_bytes + 4 * k, sizeof(w));
            return w;
        }

        std::uint8_t m_bytes[N / 8];
    };
#pragma pack(pop)

    template <std::uint32_t N> class VFixedBitset : public v_object<o_fixed_bitset<N>>
    {
    public:
        using v_object<o_fixed_bitset<N>>::v_object;
        VFixedBitset() = default;

        // The zeroed bitset at the address.
        static VFixedBitset create(Memspace &memspace, Address address)
        {
            MappedAddress mapped(address, memspace.getPrefix().mapRange(address, N / 8, AccessOptions::write));
            return VFixedBitset(memspace, std::move(mapped));
        }
    };

}
