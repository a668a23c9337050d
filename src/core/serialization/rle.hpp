// o_rle_item<T>: one stored run of consecutive values: T start, then the run length as a
// packed u32 (size sizeof(T) + the packed length). An overlay of alignment 1.
// RLE_SequenceBuilder<T>: turns an ascending sequence of values into runs (start, length)
// standing for start, start + 1, ..., start + length - 1. Used by one thread at a time.
// Invariant: an open run has length > 0; getData leaves no run open.
#pragma once

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include <core/serialization/base.hpp>
#include <core/serialization/packed_int.hpp>

namespace hvk
{

#pragma pack(push, 1)
    template <typename T> class o_rle_item : public o_base<o_rle_item<T>, 0, false>
    {
        using length_t = o_packed_int<std::uint32_t>;

    public:
        using run_type = std::pair<T, std::uint32_t>;
        using Members = Foundation::Chain<length_t>;

        static auto memberArgs(const run_type &run) { return std::make_tuple(std::make_tuple(run.second)); }

        explicit o_rle_item(const run_type &run) : m_start(run.first) { this->arrangeMembers(run); }

        run_type getValue() const
        {
            const T start = m_start; // a copy: the field is not aligned
            return {start, this->getDynFirst(Foundation::Type<length_t>(), 0).value()};
        }

    private:
        T m_start;
    };
#pragma pack(pop)

    // The start; the packed length is a member.
    static_assert(detail::fixedSize<o_rle_item<std::uint64_t>>() == 8);

    template <typename T> class RLE_SequenceBuilder
    {
    public:
        using run_type = std::pair<T, std::uint32_t>;

        // Requires: values ascending (a lower value closes the open run and opens a new one).
        void append(T value, bool keep_duplicates)
        {
            if (m_length == 0) {
                open(value);
            } else if (value - m_start == m_length) {
                ++m_length;
            } else if (!keep_duplicates && value == m_start + (m_length - 1)) {
                // a repeat of the run's last value
            } else {
                m_runs.emplace_back(m_start, m_length);
                open(value);
            }
        }

        // Closes the open run, if any, and returns every run in order.
        const std::vector<run_type> &getData()
        {
            if (m_length > 0) {
                m_runs.emplace_back(m_start, m_length);
                m_length = 0;
            }
            return m_runs;
        }

    private:
        void open(T value)
        {
            m_start = value;
            m_length = 1;
        }

        T m_start = 0;
        std::uint32_t m_length = 0;
        std::vector<run_type> m_runs;
    };

}
