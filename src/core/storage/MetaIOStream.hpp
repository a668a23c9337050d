// MetaIOStream: a block stream of meta records, each the state number of a commit and, for every
// managed change log, the stream position at which that commit's record begins. A record is
// written at a commit once the managed logs grew by more than the step since the last one, so
// opening jumps close to the logs' ends and a search by state starts near its records.
// The stream is only appended to and has no checksums: a record counts only when every managed
// log holds a record of its state at its position, so a torn record, or one of a commit that
// never reached its commit point, is passed over.
// Stored record o_meta_log (little-endian): u16 version 0, u32 state, u32 total bytes of the item
// list (8 + 16 x count), u32 count, then count items {u64 block offset, u64 logical position}.
// Not thread-safe: the storage serialises it.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <core/storage/BlockIOStream.hpp>
#include <core/storage/ChangeLogIOStream.hpp>

namespace hvk
{

#pragma pack(push, 1)
    struct o_meta_item
    {
        std::uint64_t m_address = 0;
        std::uint64_t m_stream_pos = 0;

        o_meta_item() = default;
        explicit o_meta_item(const std::pair<std::uint64_t, std::uint64_t> &pos)
            : m_address(pos.first), m_stream_pos(pos.second)
        {
        }
    };
#pragma pack(pop)
    static_assert(sizeof(o_meta_item) == 16);

    // An overlay of the stored record, read through memcpy.
    class o_meta_log
    {
    public:
        static constexpr std::uint32_t c_fixed_size = 14;

        static std::uint64_t measure(std::uint32_t, const std::vector<o_meta_item> &items)
        {
            return c_fixed_size + sizeof(o_meta_item) * items.size();
        }
        static o_meta_log &__new(void *at, std::uint32_t state_num, const std::vector<o_meta_item> &items);
        // 6 + the list's total; checked against the bytes: IOException "Data decoding error:
        // corrupt data detected" when the list does not fit or its total and count disagree.
        static std::uint64_t safeSizeOf(const std::uint8_t *begin, const std::uint8_t *end);
        static const o_meta_log &__const_ref(const void *at) { return *static_cast<const o_meta_log *>(at); }

        std::uint16_t getVersion() const { return field<std::uint16_t>(0); }
        std::uint32_t getStateNum() const { return field<std::uint32_t>(2); }
        // InputException "Version too low to support operation. Current is: " for a version below 0.
        std::vector<o_meta_item> getMetaItems() const;

    private:
        template <typename T> T field(std::uint32_t offset) const
        {
            T value;
            std::memcpy(&value, reinterpret_cast<const std::uint8_t *>(this) + offset, sizeof(T));
            return value;
        }
    };

    class MetaIOStream : public BlockIOStream
    {
    public:
        MetaIOStream(CFile &file, std::vector<ChangeLogStreamBase *> managed_streams, std::uint64_t address,
                     std::uint32_t block_size, TailFunction tail_function, AccessType access_type, bool checksums,
                     std::uint64_t step_size);
        MetaIOStream(MetaIOStream &&) noexcept = default;

        // Whether the managed logs grew by more than the step since the last record.
        bool checkAppend() const;
        // Appends a record of the state when they did.
        void checkAndAppend(std::uint32_t state_num);
        void appendMetaLog(std::uint32_t state_num, const std::vector<o_meta_item> &items);
        // The next well-formed record, or null (the stream stays before anything else).
        const o_meta_log *readMetaLog();
        // Reads to the end; the last record read, or null.
        const o_meta_log *tailMetaLog();
        // Positions every managed log right after its last record of a state at most max_state
        // (every record without one), starting from the last record that counts; a read-write
        // stream then stands right after that record, ready to be cut back.
        // IOException "MetaIOStream::setTailAll error: not enough meta items".
        void setTailAll(std::optional<std::uint32_t> max_state = {});
        // The last counting record whose state is at most the state, copied into out; null when
        // none. The stream's own position is kept.
        const o_meta_log *lowerBound(std::uint32_t state_num, std::vector<std::uint8_t> &out);

        std::uint64_t getStepSize() const { return m_step_size; }

    private:
        struct Entry
        {
            std::vector<std::uint8_t> m_bytes;
            std::pair<std::uint64_t, std::uint64_t> m_end;
        };

        // Every well-formed record from the head (the stream is left at their end).
        std::vector<Entry> readAll();
        // Whether every managed log has a record of the state at the record's positions.
        bool counts(const o_meta_log &record) const;

        std::vector<ChangeLogStreamBase *> m_managed_streams;
        std::vector<std::uint64_t> m_positions;
        std::uint64_t m_step_size;
        std::vector<std::uint8_t> m_record;
        const o_meta_log *m_last = nullptr;
    };

}
