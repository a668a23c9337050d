/*
 * Holds a record's values and, when asked, builds runs beside them, whose presence selects the
 * stored form.
 */
#include <core/storage/o_change_log.hpp>

#include <algorithm>

namespace hvk
{

    ChangeLogData::ChangeLogData(std::vector<std::uint64_t> values, bool compress, bool allow_duplicates,
                                 bool already_sorted)
        : m_change_log(std::move(values))
    {
        if (compress) {
            initRLECompress(already_sorted, allow_duplicates);
        }
    }

    void ChangeLogData::initRLECompress(bool already_sorted, bool allow_duplicates)
    {
        if (!already_sorted) {
            // Sorting puts consecutive values side by side: 7, 5, 6 can then form one run {5, 3}.
            std::sort(m_change_log.begin(), m_change_log.end());
        }
        for (std::uint64_t value : m_change_log) {
            m_rle_builder.append(value, allow_duplicates);
        }
    }

}
