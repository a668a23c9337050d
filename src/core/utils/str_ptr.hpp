// str_ptr: a view of a character range [m_begin, m_end) of a string whose characters compare
// by TraitsT; a null begin means no string at all (as opposed to an empty one). A plain
// value that owns nothing: the characters must outlive it.
#pragma once

#include <cstddef>
#include <ostream>

#include <core/utils/ansi_char_traits.hpp>

namespace hvk
{

    using ansi_iterator = const char *;

    template <typename IteratorT = ansi_iterator, typename TraitsT = ansi_char_traits<ansi_char_table>>
    struct str_ptr
    {
        using traits_type = TraitsT;

        IteratorT m_begin = nullptr;
        IteratorT m_end = nullptr;

        str_ptr() = default;
        str_ptr(IteratorT begin, IteratorT end) : m_begin(begin), m_end(end) {}

        bool isNull() const { return !m_begin; }

        // The number of characters; 0 when null or when begin is not before end.
        std::size_t size() const { return m_begin && m_begin < m_end ? static_cast<std::size_t>(m_end - m_begin) : 0; }
    };

    // Writes the characters of the range; nothing when it is null or empty.
    template <typename IteratorT, typename TraitsT>
    std::ostream &operator<<(std::ostream &os, const str_ptr<IteratorT, TraitsT> &str)
    {
        if (const std::size_t size = str.size()) {
            os.write(&*str.m_begin, static_cast<std::streamsize>(size));
        }
        return os;
    }

}
