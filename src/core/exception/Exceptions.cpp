/*
 * Stores the parts of an error as text and joins them on demand. The setters turn numbers and
 * characters into strings, and what() has getLogMsg build the whole message anew at each call.
 */
#include "Exceptions.hpp"

#include <typeinfo>

#include <core/utils/string_utils.hpp>

namespace hvk
{

    namespace
    {
        std::string charText(char value)
        {
            // A NUL kept as a character would cut short the C string that what() returns.
            return value == '\0' ? std::string() : std::string(1, value);
        }
    }

    AbstractException::AbstractException(int number) : m_number(number) {}

    AbstractException::~AbstractException() = default;

    const char *AbstractException::what() const noexcept
    {
        try {
            // Building the text may throw, for instance when memory runs out; as what() is
            // noexcept, that must end in an empty string, not in termination. The returned pointer
            // is good until the next call.
            m_log_text = getLogMsg();
        } catch (...) {
            m_log_text.clear();
        }
        return m_log_text.c_str();
    }

    void AbstractException::setDesc(const std::string &desc) { m_desc = desc; }
    void AbstractException::setDesc(int value) { m_desc = toString(value); }
    void AbstractException::setDesc(char value) { m_desc = charText(value); }

    void AbstractException::setMoreDesc(const std::string &desc) { m_more_desc = desc; }
    void AbstractException::setMoreDesc(int value) { m_more_desc = toString(value); }
    void AbstractException::setMoreDesc(char value) { m_more_desc = charText(value); }
    void AbstractException::addMoreDesc(const std::string &desc) { m_more_desc += desc; }

    void AbstractException::setFile(const std::string &file) { m_file = file; }
    void AbstractException::setLine(int line) { m_line = line; }
    void AbstractException::setFunction(const std::string &function) { m_function = function; }

    std::string AbstractException::getFullDesc() const
    {
        if (m_more_desc.empty()) {
            return m_desc;
        }
        return m_desc + "," + m_more_desc;
    }

    // The object is polymorphic, so typeid gives its run-time class; GCC and Clang return
    // "N3hvk11IOExceptionE" for an IOException.
    std::string AbstractException::getName() const { return typeid(*this).name(); }

    std::string AbstractException::getXmlMsg() const { return {}; }

    std::string AbstractException::getLogMsg() const
    {
        std::string text = "Exception " + getName() + " thrown in function " + m_function + " at " + m_file
            + ", line " + toString(m_line) + ": " + m_desc;
        if (!m_more_desc.empty()) {
            text += ": ";
            text += m_more_desc;
        }
        return text;
    }

}
