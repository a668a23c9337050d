#include "diffs.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    namespace
    {

        constexpr std::uint64_t ONES = 0x0101010101010101ull;
        constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
        constexpr std::uint64_t NO_STOP = std::numeric_limits<std::uint64_t>::max();

        // 8 bytes as a little-endian word, so that the lowest set bit marks the first byte.
        std::uint64_t loadWord(const std::uint8_t *bytes)
        {
            std::uint64_t word;
            std::memcpy(&word, bytes, sizeof(word));
            if constexpr (std::endian::native == std::endian::big) {
                word = __builtin_bswap64(word);
            }
            return word;
        }

        struct BufferBase
        {
            static constexpr bool ZERO = false;
            const std::uint8_t *m_bytes;

            std::uint64_t word(std::uint64_t p) const { return loadWord(m_bytes + p); }
            std::uint8_t byte(std::uint64_t p) const { return m_bytes[p]; }
        };

        struct ZeroBase
        {
            static constexpr bool ZERO = true;

            std::uint64_t word(std::uint64_t) const { return 0; }
            std::uint8_t byte(std::uint64_t) const { return 0; }
        };

        // The first offset in [p, end) where buf differs from the base, or end.
        template <typename Base>
        std::uint64_t skipEqual(const Base &base, const std::uint8_t *buf, std::uint64_t p, std::uint64_t end)
        {
            for (; p + 8 <= end; p += 8) {
                const std::uint64_t x = loadWord(buf + p) ^ base.word(p);
                if (x != 0) {
                    return p + (static_cast<std::uint64_t>(std::countr_zero(x)) >> 3);
                }
            }
            while (p < end && buf[p] == base.byte(p)) {
                ++p;
            }
            return p;
        }

        // The first offset in [p, end) where buf equals the base, or end.
        template <typename Base>
        std::uint64_t skipChanged(const Base &base, const std::uint8_t *buf, std::uint64_t p, std::uint64_t end)
        {
            for (; p + 8 <= end; p += 8) {
                const std::uint64_t x = loadWord(buf + p) ^ base.word(p);
                // The lowest bit set here marks the first zero byte of x exactly.
                const std::uint64_t zero_bytes = (x - ONES) & ~x & HIGHS;
                if (zero_bytes != 0) {
                    return p + (static_cast<std::uint64_t>(std::countr_zero(zero_bytes)) >> 3);
                }
            }
            while (p < end && buf[p] != base.byte(p)) {
                ++p;
            }
            return p;
        }

        template <typename Base>
        bool encode(const Base &base, const std::uint8_t *buf, std::uint64_t size, std::vector<std::uint16_t> &result,
                    std::uint64_t max_diff, std::optional<std::uint64_t> max_size, const DiffRangeView &view)
        {
            const std::uint64_t max_entries = max_size.value_or(0xFFFF);
            if (max_diff == 0) {
                max_diff = size * 3 / 4;
            }
            result.clear();
            if constexpr (Base::ZERO) {
                result.push_back(0);
                result.push_back(0);
                if (result.size() >= max_entries) {
                    return false;
                }
            } else if (max_entries == 0) {
                return false;
            }

            const std::uint64_t range_count = view.size();
            std::uint64_t range_index = 0;
            // Where the next dirty range begins, relative to the buffer.
            std::uint64_t stop = range_count != 0 ? view[0].first : NO_STOP;
            std::uint16_t diff_bytes = 0;
            std::uint16_t changed_total = 0;
            std::uint64_t p = 0;
            for (;;) {
                std::uint64_t changed = 0;
                bool unchanged_found = false;
                while (p < size) {
                    if (p >= stop) {
                        // Dirty bytes count as changed without being compared.
                        const std::uint64_t length = std::min(view.sizeOf(range_index), size - p);
                        changed += length;
                        p += length;
                        ++range_index;
                        stop = range_index < range_count ? view[range_index].first : NO_STOP;
                        continue;
                    }
                    const std::uint64_t end = std::min(size, stop);
                    const std::uint64_t q = skipChanged(base, buf, p, end);
                    changed += q - p;
                    p = q;
                    if (p < end) {
                        unchanged_found = true;
                        break;
                    }
                }
                diff_bytes = static_cast<std::uint16_t>(diff_bytes + changed + 2);
                if (diff_bytes > max_diff) {
                    return false;
                }
                if (changed != 0 || unchanged_found) {
                    result.push_back(static_cast<std::uint16_t>(changed));
                }
                changed_total = static_cast<std::uint16_t>(changed_total + changed);
                if (!unchanged_found) {
                    break;
                }
                const std::uint64_t q = skipEqual(base, buf, p, std::min(size, stop));
                const std::uint64_t unchanged = q - p;
                p = q;
                if (p == size) {
                    break;
                }
                result.push_back(static_cast<std::uint16_t>(unchanged));
                if (result.size() >= max_entries) {
                    return false;
                }
            }
            if (!Base::ZERO && changed_total == 0) {
                result.clear();
            }
            return true;
        }

        [[noreturn]] void throwOverrun()
        {
            THROWF(IOException) << "applyDiffs: diff application exceeds buffer size";
            __builtin_unreachable();
        }

    }

    bool getDiffs(const void *base, const void *buf, std::uint64_t size, std::vector<std::uint16_t> &result,
                  std::uint64_t max_diff, std::optional<std::uint64_t> max_size, const DiffRangeView &view)
    {
        return encode(BufferBase{static_cast<const std::uint8_t *>(base)}, static_cast<const std::uint8_t *>(buf),
                      size, result, max_diff, max_size, view);
    }

    bool getDiffs(const void *buf, std::uint64_t size, std::vector<std::uint16_t> &result, std::uint64_t max_diff,
                  std::optional<std::uint64_t> max_size, const DiffRangeView &view)
    {
        return encode(ZeroBase{}, static_cast<const std::uint8_t *>(buf), size, result, max_diff, max_size, view);
    }

    void applyDiffs(const std::vector<std::uint16_t> &diffs, const void *buf, void *dp_begin, void *dp_end)
    {
        const auto *src = static_cast<const std::uint8_t *>(buf);
        auto *dst = static_cast<std::uint8_t *>(dp_begin);
        const auto limit = static_cast<std::uint64_t>(static_cast<std::uint8_t *>(dp_end) - dst);
        std::uint64_t pos = 0;
        for (std::size_t i = 0; i < diffs.size(); i += 2) {
            const std::uint16_t changed = diffs[i];
            if (changed != 0) {
                if (pos + changed > limit) {
                    throwOverrun();
                }
                std::memcpy(dst + pos, src + pos, changed);
                pos += changed;
            }
            if (i + 1 == diffs.size()) {
                break;
            }
            const std::uint16_t unchanged = diffs[i + 1];
            if (changed == 0 && unchanged == 0) {
                std::memset(dst + pos, 0, limit - pos);
            }
            pos += unchanged;
            if (pos > limit) {
                throwOverrun();
            }
        }
    }

    bool overlap(std::pair<std::uint64_t, std::uint64_t> a, std::pair<std::uint64_t, std::uint64_t> b)
    {
        if (a.second == 0 || b.second == 0) {
            return false;
        }
        return std::max(a.first, b.first) < std::min(a.first + a.second, b.first + b.second);
    }

}
