/*
 * Turns user text into a relative prefix name by stripping leading separators and then checking
 * every remaining component. Construction does all the checking, so later reads test only the
 * validity flag.
 */
#include <workspace/PrefixName.hpp>

#include <string_view>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    namespace
    {
        bool isSeparator(char c) { return c == '/' || c == '\\'; }

        // Every component between separators is a proper file name.
        bool staysUnderRoot(std::string_view name)
        {
            std::size_t begin = 0;
            // The bound includes the end position so that a trailing separator is caught: in "a/"
            // the second component starts at 2, the size, and is empty. For "x/y" the starts are 0
            // and 2, then 4 ends the loop.
            while (begin <= name.size()) {
                std::size_t end = begin;
                while (end < name.size() && !isSeparator(name[end])) {
                    ++end;
                }
                const std::string_view component = name.substr(begin, end - begin);
                if (component.empty() || component == "." || component == "..") {
                    return false;
                }
                begin = end + 1;
            }
            return true;
        }

        // The position after the leading separators; "" for a null pointer.
        const char *ltrim(const char *name)
        {
            if (!name) {
                return "";
            }
            // Stops at the terminating null at the latest, so "//" becomes empty text.
            while (isSeparator(*name)) {
                ++name;
            }
            return name;
        }
    }

    // m_valid reads m_name and must stay declared after it. A null pointer gives an invalid name
    // without an exception, while "" and "/" throw.
    PrefixName::PrefixName(const char *name) : m_name(ltrim(name)), m_valid(!m_name.empty())
    {
        if (name && (!m_valid || !staysUnderRoot(m_name))) {
            THROWF(InternalException) << "Invalid prefix name: '" << name;
        }
    }

    // The text is cut at its first embedded null character. c_str() is not null, so an empty
    // string throws instead of giving an invalid name.
    PrefixName::PrefixName(const std::string &name) : PrefixName(name.c_str()) {}

    const std::string &PrefixName::get() const
    {
        if (!m_valid) {
            THROWF(InternalException) << "Invalid prefx name object accessed";
        }
        return m_name;
    }

    bool PrefixName::operator!=(const PrefixName &other) const
    {
        return !m_valid || !other.m_valid || m_name != other.m_name;
    }

    std::ostream &operator<<(std::ostream &os, const PrefixName &name) { return os << name.m_name; }

}
