#include "diffs.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    namespace
    {

        // Bytes per mask: one bit per byte.
        constexpr std::uint64_t BLOCK = 64;
        constexpr std::uint64_t NO_STOP = std::numeric_limits<std::uint64_t>::max();

#if defined(__SSE2__)
        // Bit i set: byte i of the 64 at buf differs from byte i of the 64 at base.
        std::uint64_t diffMask(const std::uint8_t *base, const std::uint8_t *buf)
        {
            std::uint64_t equal = 0;
            for (unsigned i = 0; i < 4; ++i) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + 16 * i));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 16 * i));
                equal |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))))
                         << (16 * i);
            }
            return ~equal;
        }

        // Bit i set: byte i of the 64 at buf is not zero.
        std::uint64_t nonZeroMask(const std::uint8_t *buf)
        {
            const __m128i zero = _mm_setzero_si128();
            std::uint64_t equal = 0;
            for (unsigned i = 0; i < 4; ++i) {
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 16 * i));
                equal |= static_cast<std::uint64_t>(
                             static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, zero))))
                         << (16 * i);
            }
            return ~equal;
        }
#else
        // The top bit of each non-zero byte of x, gathered into the low 8 bits.
        std::uint64_t nonZeroBytes(std::uint64_t x)
        {
            constexpr std::uint64_t LOWS = 0x7F7F7F7F7F7F7F7Full;
            const std::uint64_t highs = (((x & LOWS) + LOWS) | x) & ~LOWS;
            return ((highs >> 7) * 0x0102040810204080ull) >> 56;
        }

        std::uint64_t loadWord(const std::uint8_t *bytes)
        {
            std::uint64_t word;
            std::memcpy(&word, bytes, sizeof(word));
            if constexpr (std::endian::native == std::endian::big) {
                word = __builtin_bswap64(word);
            }
            return word;
        }

        std::uint64_t diffMask(const std::uint8_t *base, const std::uint8_t *buf)
        {
            std::uint64_t mask = 0;
            for (unsigned i = 0; i < 8; ++i) {
                mask |= nonZeroBytes(loadWord(base + 8 * i) ^ loadWord(buf + 8 * i)) << (8 * i);
            }
            return mask;
        }

        std::uint64_t nonZeroMask(const std::uint8_t *buf)
        {
            std::uint64_t mask = 0;
            for (unsigned i = 0; i < 8; ++i) {
                mask |= nonZeroBytes(loadWord(buf + 8 * i)) << (8 * i);
            }
            return mask;
        }
#endif

        struct BufferBase
        {
            const std::uint8_t *m_bytes;

            std::uint64_t mask(const std::uint8_t *buf, std::uint64_t p) const { return diffMask(m_bytes + p, buf + p); }
            std::uint8_t byte(std::uint64_t p) const { return m_bytes[p]; }
        };

        struct ZeroBase
        {
            std::uint64_t mask(const std::uint8_t *buf, std::uint64_t p) const { return nonZeroMask(buf + p); }
            std::uint8_t byte(std::uint64_t) const { return 0; }
        };

        // Bits from..to - 1 (to at most 64) set.
        std::uint64_t bitsBetween(std::uint64_t from, std::uint64_t to)
        {
            const std::uint64_t upto = to >= BLOCK ? ~std::uint64_t(0) : (std::uint64_t(1) << to) - 1;
            return upto & ~((std::uint64_t(1) << from) - 1);
        }

        // The bytes of the buffer that count as changed, one 64-byte block at a time: those
        // that differ from the base and those inside the view's dirty ranges. Every block is
        // asked for, in ascending order; the bits past the buffer's end are clear.
        template <typename Base> class ChangedBlocks
        {
        public:
            ChangedBlocks(const Base &base, const std::uint8_t *buf, std::uint64_t size, const DiffRangeView &view)
                : m_base(base), m_buf(buf), m_size(size), m_full_end(size & ~(BLOCK - 1)), m_view(view)
            {
                load(0);
            }

            std::uint64_t operator()(std::uint64_t block)
            {
                std::uint64_t mask = block < m_full_end ? m_base.mask(m_buf, block) : tailMask(block);
                if (block + BLOCK > m_begin) {
                    mask |= dirtyMask(block);
                }
                return mask;
            }

        private:
            std::uint64_t tailMask(std::uint64_t block) const
            {
                std::uint64_t mask = 0;
                for (std::uint64_t i = 0; block + i < m_size; ++i) {
                    mask |= std::uint64_t(m_buf[block + i] != m_base.byte(block + i)) << i;
                }
                return mask;
            }

            // Makes the range at index the current one (none past the last: NO_STOP).
            void load(std::uint64_t index)
            {
                m_index = index;
                if (index < m_view.size()) {
                    const auto [begin, end] = m_view[index];
                    m_begin = begin;
                    m_end = end;
                } else {
                    m_begin = m_end = NO_STOP;
                }
            }

            // The dirty ranges that overlap the block; those that end in it are passed.
            // Requires: every block before this one was asked for.
            std::uint64_t dirtyMask(std::uint64_t block)
            {
                const std::uint64_t block_end = block + BLOCK;
                std::uint64_t mask = 0;
                while (m_begin < block_end) {
                    mask |= bitsBetween(std::max(m_begin, block) - block, std::min(m_end, block_end) - block);
                    if (m_end > block_end) {
                        break;
                    }
                    load(m_index + 1);
                }
                return block_end > m_size ? mask & bitsBetween(0, m_size - block) : mask;
            }

            const Base m_base;
            const std::uint8_t *const m_buf;
            const std::uint64_t m_size;
            const std::uint64_t m_full_end;
            const DiffRangeView &m_view;
            // The first range that does not end in the blocks asked for so far.
            std::uint64_t m_index = 0;
            std::uint64_t m_begin = NO_STOP;
            std::uint64_t m_end = NO_STOP;
        };

        // The positions of the view's empty ranges in ascending order, then NO_STOP.
        class EmptyRanges
        {
        public:
            explicit EmptyRanges(const DiffRangeView &view) : m_view(view) { advance(); }

            std::uint64_t next() const { return m_next; }
            void advance()
            {
                m_next = NO_STOP;
                while (m_index < m_view.size()) {
                    const auto [begin, end] = m_view[m_index++];
                    if (begin == end) {
                        m_next = begin;
                        return;
                    }
                }
            }

        private:
            const DiffRangeView &m_view;
            std::uint64_t m_index = 0;
            std::uint64_t m_next = NO_STOP;
        };

        // Appends the gathered runs to the list (out of line, so that the encoder's state
        // stays in registers).
        [[gnu::noinline]] void appendRuns(std::vector<std::uint16_t> &result, std::uint16_t *runs, std::size_t count)
        {
            result.insert(result.end(), runs, runs + count);
        }

        // The encoder's list and counters; the runs gather in a small buffer and reach the
        // result in batches.
        struct RunList
        {
            static constexpr std::size_t CHUNK = 256;

            std::vector<std::uint16_t> &m_result;
            const std::uint64_t m_max_diff;
            const std::uint64_t m_max_entries;
            std::uint16_t *const m_chunk;
            std::uint16_t *m_out = m_chunk;
            std::uint64_t m_flushed = 0;
            std::uint16_t m_diff_bytes = 0;
            std::uint16_t m_changed_total = 0;
            // The list opens with a changed run; each run ends where the bytes turn the other way.
            bool m_changing = true;
            std::uint64_t m_run_start = 0;

            std::uint64_t entries() const { return m_flushed + static_cast<std::uint64_t>(m_out - m_chunk); }

            void put(std::uint64_t run)
            {
                if (m_out == m_chunk + CHUNK) [[unlikely]] {
                    flush();
                }
                *m_out++ = static_cast<std::uint16_t>(run);
            }

            void flush()
            {
                appendRuns(m_result, m_chunk, static_cast<std::size_t>(m_out - m_chunk));
                m_flushed += static_cast<std::uint64_t>(m_out - m_chunk);
                m_out = m_chunk;
            }

            // Charges a changed run of the length; false when the byte counter exceeds its limit.
            bool charge(std::uint64_t length)
            {
                m_diff_bytes = static_cast<std::uint16_t>(m_diff_bytes + length + 2);
                m_changed_total = static_cast<std::uint16_t>(m_changed_total + length);
                return m_diff_bytes <= m_max_diff;
            }

            // Ends the current run at pos; false when a limit was exceeded.
            bool endRun(std::uint64_t pos)
            {
                const std::uint64_t length = pos - m_run_start;
                m_run_start = pos;
                m_changing = !m_changing;
                if (!m_changing) {
                    if (!charge(length)) {
                        return false;
                    }
                    put(length);
                    return true;
                }
                put(length);
                return entries() < m_max_entries;
            }
        };

        template <typename Base>
        bool encode(const Base &base, const std::uint8_t *buf, std::uint64_t size, std::vector<std::uint16_t> &result,
                    std::uint64_t max_diff, std::optional<std::uint64_t> max_size, const DiffRangeView &view)
        {
            constexpr bool zero_base = std::is_same_v<Base, ZeroBase>;
            result.clear();
            std::uint16_t chunk[RunList::CHUNK];
            RunList list{result, max_diff != 0 ? max_diff : size * 3 / 4, max_size.value_or(0xFFFF), chunk};
            // An unchanged run also ends where an empty dirty range begins (a range that is
            // not empty begins on a changed byte): cuts the run at those before pos.
            EmptyRanges splits(view);
            const auto splitBefore = [&splits, &list](std::uint64_t pos) {
                for (; splits.next() < pos; splits.advance()) {
                    if (!list.m_changing && splits.next() > list.m_run_start) {
                        if (!list.endRun(splits.next()) || !list.endRun(splits.next())) {
                            return false;
                        }
                    }
                }
                return true;
            };

            const bool ok = [&] {
                if constexpr (zero_base) {
                    list.put(0);
                    list.put(0);
                    if (list.entries() >= list.m_max_entries) {
                        return false;
                    }
                } else if (list.m_max_entries == 0) {
                    return false;
                }
                ChangedBlocks<Base> changed_bits(base, buf, size, view);
                for (std::uint64_t block = 0; block < size; block += BLOCK) {
                    const std::uint64_t bits = changed_bits(block);
                    // bit i set: byte block + i differs in kind from the byte before it
                    std::uint64_t turns = bits ^ ((bits << 1) | (list.m_changing ? 1 : 0));
                    if (size - block < BLOCK) {
                        turns &= bitsBetween(0, size - block);
                    }
                    for (; turns != 0; turns &= turns - 1) {
                        const std::uint64_t pos = block + static_cast<std::uint64_t>(std::countr_zero(turns));
                        if (!splitBefore(pos) || !list.endRun(pos)) {
                            return false;
                        }
                    }
                }
                if (!splitBefore(size)) {
                    return false;
                }
                if (list.m_changing) {
                    // the last changed run reaches the end; a final unchanged run is not written
                    const std::uint64_t length = size - list.m_run_start;
                    if (!list.charge(length)) {
                        return false;
                    }
                    if (length != 0) {
                        list.put(length);
                    }
                }
                return true;
            }();
            list.flush();
            if (ok && !zero_base && list.m_changed_total == 0) {
                result.clear();
            }
            return ok;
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
