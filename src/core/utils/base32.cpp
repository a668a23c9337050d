#include "base32.hpp"

#include <array>

namespace hvk
{

    namespace
    {

        constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
        constexpr std::uint8_t NOT_IN_ALPHABET = 0xFF;

        constexpr std::array<std::uint8_t, 256> makeIndexTable()
        {
            std::array<std::uint8_t, 256> table{};
            table.fill(NOT_IN_ALPHABET);
            for (std::uint8_t i = 0; i < 32; ++i) {
                table[static_cast<unsigned char>(ALPHABET[i])] = i;
            }
            return table;
        }

        constexpr std::array<std::uint8_t, 256> INDEX = makeIndexTable();

        // One output character of a 5-byte group: the bits (mask) of the current byte, moved
        // right by -shift when shift <= 0, else moved left by shift and completed by the top
        // shift bits of the next byte. A mask that takes bit 0 finishes the current byte.
        struct EncodeStep
        {
            std::uint8_t m_mask;
            std::int8_t m_shift;
        };

        constexpr EncodeStep ENCODE_STEPS[8] = {
            {0xF8, -3}, {0x07, 2}, {0x3E, -1}, {0x01, 4}, {0x0F, 1}, {0x7C, -2}, {0x03, 3}, {0x1F, 0},
        };

        // One input character of an 8-character group: its 5 bits moved left by shift when
        // shift >= 0, else right by -shift, into the current byte; in the latter case its low
        // bits (carry) open the next byte, moved to that byte's top.
        struct DecodeStep
        {
            std::uint8_t m_carry;
            std::int8_t m_shift;
        };

        constexpr DecodeStep DECODE_STEPS[8] = {
            {0x00, 3}, {0x03, -2}, {0x00, 1}, {0x0F, -4}, {0x01, -1}, {0x00, 2}, {0x07, -3}, {0x00, 0},
        };

    }

    std::uint64_t base32_encode(const std::uint8_t *data, std::uint64_t length, char *out)
    {
        if (!data) {
            length = 0;
        }
        // ceil(8 * length / 5) without forming 8 * length.
        const std::uint64_t count = length / 5 * 8 + ((length % 5) * 8 + 4) / 5;
        std::uint64_t pos = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            const EncodeStep &step = ENCODE_STEPS[i % 8];
            const unsigned bits = data[pos] & step.m_mask;
            unsigned index;
            if (step.m_shift <= 0) {
                index = bits >> -step.m_shift;
            } else {
                const unsigned next = pos + 1 < length ? data[pos + 1] : 0;
                index = (bits << step.m_shift) | (next >> (8 - step.m_shift));
            }
            out[i] = ALPHABET[index];
            if (step.m_mask & 1) {
                ++pos;
            }
        }
        out[count] = '\0';
        return count;
    }

    std::uint64_t base32_decode(const char *text, std::uint8_t *out, std::uint64_t out_capacity)
    {
        if (!text || *text == '\0') {
            return 0;
        }
        // The byte being filled, its position, and whether any bits went into it.
        unsigned current = 0;
        std::uint64_t pos = 0;
        bool touched = false;
        std::uint64_t n = 0;
        for (;; ++n) {
            const std::uint8_t index = INDEX[static_cast<unsigned char>(text[n])];
            if (index == NOT_IN_ALPHABET) {
                break;
            }
            const DecodeStep &step = DECODE_STEPS[n % 8];
            if (step.m_shift >= 0) {
                current |= index << step.m_shift;
                touched = true;
                if (step.m_shift > 0) {
                    continue;
                }
            } else {
                current |= index >> -step.m_shift;
            }
            // The current byte is complete.
            if (pos < out_capacity) {
                out[pos] = static_cast<std::uint8_t>(current);
            }
            ++pos;
            current = (index & step.m_carry) << (8 + step.m_shift);
            touched = step.m_carry != 0;
        }
        // The partial last byte, or the zeroed out[0] of a text whose first character ends it.
        if (touched || pos == 0) {
            if (pos < out_capacity) {
                out[pos] = static_cast<std::uint8_t>(current);
            }
            ++pos;
        }
        return pos;
    }

}
