// o_change_log<H>: the stored record of one commit in a change log: the header H, a u8 form
// flag (1 run-length, 0 plain), then a list: u32 total bytes of the list (its 8 header bytes
// included), u32 count, and either count u64 values or count runs {u64 first, packed u32 length}
// standing for first, first + 1, ..., first + length - 1. All little-endian.
// Headers: o_dram_changelog_header (20 bytes: u32 state, 16 zero bytes), o_dp_changelog_header
// (28 bytes: u32 state, u64 end page, 16 zero bytes) and o_fixed_null (none).
// ChangeLogData: the values of a record being built, run-length coded when asked.
// An overlay of its stored bytes (alignment 1), read through memcpy; plain values otherwise.
// safeSizeOf checks a record's whole structure, so iterating a checked record stays inside it.
#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include <core/memory/Settings.hpp>
#include <core/serialization/bounded_buf.hpp>
#include <core/serialization/packed_int.hpp>
#include <core/serialization/rle.hpp>

namespace hvk
{

#pragma pack(push, 1)
    class o_dram_changelog_header
    {
    public:
        static constexpr std::uint32_t c_size = 20;

        o_dram_changelog_header() = default;
        explicit o_dram_changelog_header(std::uint32_t state_num) : m_state_num(state_num) {}

        std::uint32_t m_state_num = 0;
        std::uint8_t m_reserved[16] = {};
    };

    class o_dp_changelog_header
    {
    public:
        static constexpr std::uint32_t c_size = 28;

        o_dp_changelog_header() = default;
        o_dp_changelog_header(std::uint32_t state_num, std::uint64_t end_storage_page_num)
            : m_state_num(state_num), m_end_storage_page_num(end_storage_page_num)
        {
        }

        std::uint32_t m_state_num = 0;
        // one past the last page of the data-page area at this commit (relative with an
        // extension space)
        std::uint64_t m_end_storage_page_num = 0;
        std::uint8_t m_reserved[16] = {};
    };

    class o_fixed_null
    {
    public:
        static constexpr std::uint32_t c_size = 0;
    };
#pragma pack(pop)

    static_assert(sizeof(o_dram_changelog_header) == o_dram_changelog_header::c_size);
    static_assert(sizeof(o_dp_changelog_header) == o_dp_changelog_header::c_size);

    class ChangeLogData
    {
    public:
        using run_type = RLE_SequenceBuilder<std::uint64_t>::run_type;

        ChangeLogData() = default;
        // With compress the values are sorted (unless already sorted) and run-length coded.
        ChangeLogData(std::vector<std::uint64_t> values, bool compress, bool allow_duplicates, bool already_sorted);

        void initRLECompress(bool already_sorted, bool allow_duplicates);
        // The closed runs; empty when the data is not compressed.
        const std::vector<run_type> &runs() { return m_rle_builder.getData(); }

        RLE_SequenceBuilder<std::uint64_t> m_rle_builder;
        std::vector<std::uint64_t> m_change_log;
    };

    template <typename H> class o_change_log
    {
    public:
        using header_type = H;
        static constexpr std::uint32_t c_list_offset = H::c_size + 1;

        // The values of either form, in stored order.
        class ConstIterator
        {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = std::uint64_t;
            using difference_type = std::ptrdiff_t;
            using pointer = const std::uint64_t *;
            using reference = std::uint64_t;

            ConstIterator() = default;
            ConstIterator(const std::uint8_t *at, const std::uint8_t *end, bool rle) : m_at(at), m_end(end), m_rle(rle)
            {
                load();
            }

            std::uint64_t operator*() const { return m_value; }
            ConstIterator &operator++()
            {
                if (m_rle && m_left > 1) {
                    ++m_value;
                    --m_left;
                } else {
                    m_at = m_next;
                    load();
                }
                return *this;
            }
            bool operator==(const ConstIterator &other) const
            {
                return m_rle == other.m_rle && m_at == other.m_at && m_left == other.m_left;
            }

        private:
            void load()
            {
                m_left = 0;
                if (m_at == m_end) {
                    return;
                }
                std::memcpy(&m_value, m_at, sizeof(m_value));
                m_next = m_at + sizeof(m_value);
                if (m_rle) {
                    m_left = o_packed_int<std::uint32_t>::read(m_next, m_end);
                } else {
                    m_left = 1;
                }
            }

            const std::uint8_t *m_at = nullptr;
            const std::uint8_t *m_end = nullptr;
            const std::uint8_t *m_next = nullptr;
            bool m_rle = false;
            std::uint64_t m_value = 0;
            // values left in the current run, the current one included; 0 at the end
            std::uint32_t m_left = 0;
        };

        template <typename... Args> static std::uint64_t measure(ChangeLogData &data, const Args &...)
        {
            return c_list_offset + listSize(data);
        }

        // Builds the record at the address, which has room for measure() bytes.
        template <typename... Args> static o_change_log &__new(void *at, ChangeLogData &data, const Args &...args)
        {
            auto *bytes = static_cast<std::uint8_t *>(at);
            if constexpr (H::c_size > 0) {
                const H header(args...);
                std::memcpy(bytes, &header, H::c_size);
            }
            const auto &runs = data.runs();
            const bool rle = !runs.empty();
            bytes[H::c_size] = rle ? 1 : 0;
            const std::uint32_t total = listSize(data);
            const auto count = static_cast<std::uint32_t>(rle ? runs.size() : data.m_change_log.size());
            std::uint8_t *cursor = bytes + c_list_offset;
            std::memcpy(cursor, &total, 4);
            std::memcpy(cursor + 4, &count, 4);
            std::uint8_t *item = cursor + 8;
            const std::uint8_t *end = cursor + total;
            if (rle) {
                for (const auto &[first, length] : runs) {
                    std::memcpy(item, &first, 8);
                    item += 8;
                    o_packed_int<std::uint32_t>::write(item, length, end);
                }
            } else if (count > 0) {
                std::memcpy(item, data.m_change_log.data(), 8 * std::uint64_t(count));
            }
            return __ref(at);
        }

        // The record's size, its whole structure checked against the buffer (the buffer's
        // handler runs on any overrun or inconsistency).
        static std::uint64_t safeSizeOf(const const_bounded_buf_t &buf)
        {
            buf.require(c_list_offset + 8);
            const std::uint8_t *list = buf.begin() + c_list_offset;
            const std::uint8_t flag = buf.begin()[H::c_size];
            std::uint32_t total;
            std::uint32_t count;
            std::memcpy(&total, list, 4);
            std::memcpy(&count, list + 4, 4);
            buf.require(c_list_offset + std::uint64_t(total));
            const std::uint8_t *end = list + total;
            if (flag > 1 || total < 8) {
                buf.overflow();
            }
            if (flag == 0) {
                if (total != 8 + 8 * std::uint64_t(count)) {
                    buf.overflow();
                }
            } else {
                const std::uint8_t *item = list + 8;
                for (std::uint32_t i = 0; i < count; ++i) {
                    if (end - item < 8) {
                        buf.overflow();
                    }
                    item += 8;
                    if (o_packed_int<std::uint32_t>::read(item, end) == 0) {
                        buf.overflow();
                    }
                }
                if (item != end) {
                    buf.overflow();
                }
            }
            return c_list_offset + std::uint64_t(total);
        }

        static o_change_log &__ref(void *at) { return *static_cast<o_change_log *>(at); }
        static const o_change_log &__const_ref(const void *at) { return *static_cast<const o_change_log *>(at); }

        H header() const
        {
            H result;
            if constexpr (H::c_size > 0) {
                std::memcpy(&result, bytes(), H::c_size);
            }
            return result;
        }
        std::uint32_t getStateNum() const
            requires(H::c_size > 0)
        {
            std::uint32_t state_num;
            std::memcpy(&state_num, bytes(), sizeof(state_num));
            return state_num;
        }
        bool isRLECompressed() const { return bytes()[H::c_size] != 0; }
        bool rleCompressed() const { return isRLECompressed(); }
        std::uint64_t sizeOf() const { return c_list_offset + listTotal(); }
        // The number of values (plain) or runs (run-length form).
        std::uint32_t count() const
        {
            std::uint32_t count;
            std::memcpy(&count, bytes() + c_list_offset + 4, 4);
            return count;
        }

        ConstIterator begin() const
        {
            const std::uint8_t *list = bytes() + c_list_offset;
            return ConstIterator(list + 8, list + listTotal(), isRLECompressed());
        }
        ConstIterator end() const
        {
            const std::uint8_t *list = bytes() + c_list_offset;
            return ConstIterator(list + listTotal(), list + listTotal(), isRLECompressed());
        }

    private:
        const std::uint8_t *bytes() const { return reinterpret_cast<const std::uint8_t *>(this); }

        std::uint32_t listTotal() const
        {
            std::uint32_t total;
            std::memcpy(&total, bytes() + c_list_offset, 4);
            return total;
        }

        static std::uint32_t listSize(ChangeLogData &data)
        {
            const auto &runs = data.runs();
            if (runs.empty()) {
                return static_cast<std::uint32_t>(8 + 8 * data.m_change_log.size());
            }
            std::uint64_t size = 8;
            for (const auto &run : runs) {
                size += 8 + o_packed_int<std::uint32_t>::measure(run.second);
            }
            return static_cast<std::uint32_t>(size);
        }
    };

    static_assert(std::is_empty_v<o_change_log<o_dp_changelog_header>>);

}
