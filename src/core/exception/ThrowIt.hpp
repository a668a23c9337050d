// ThrowIt: the throw-site builder. Made on the stack by THROWF(E) at the throw site, it
// records file, function and line, collects the message from pieces written with <<,
// and throws E when it is destroyed at the end of the statement. The file is the source path
// relative to src/ without its extension, cut at compile time.
// THROWF_COLD throws the same from an out-of-line cold function, for hot inline callers.
// Not thread-safe (a per-statement object). It never throws while an exception that
// arose during its own lifetime is unwinding the stack: it writes a warning instead.
#pragma once

#include <cstddef>
#include <exception>
#include <sstream>

#include <core/exception/Exceptions.hpp>

namespace hvk
{

    namespace detail
    {
        // A source path from after its last "src/" folder (the sources' root, wherever the
        // tree lies) without the extension of its file name (the text from the last '.' after
        // the last '/'), as a value that can be a template argument.
        template <std::size_t N> struct SiteFile
        {
            char m_text[N] = {};

            consteval SiteFile(const char (&path)[N])
            {
                std::size_t length = N - 1;
                for (std::size_t i = N - 1; i-- > 0 && path[i] != '/';) {
                    if (path[i] == '.') {
                        length = i;
                        break;
                    }
                }
                std::size_t start = 0;
                for (std::size_t i = 0; i + 4 <= length; ++i) {
                    if ((i == 0 || path[i - 1] == '/') && path[i] == 's' && path[i + 1] == 'r' &&
                        path[i + 2] == 'c' && path[i + 3] == '/') {
                        start = i + 4;
                    }
                }
                for (std::size_t i = start; i < length; ++i) {
                    m_text[i - start] = path[i];
                }
            }
        };
    }

    // The throw-site file of a source path, made once at compile time.
    template <detail::SiteFile path> inline constexpr const char *site_file = path.m_text;

    // Writes the standard-error warning for a throw while another exception is in flight.
    void writeThrowWarning() noexcept;

    template <typename E> class ThrowIt
    {
    public:
        ThrowIt() : m_uncaught(std::uncaught_exceptions()) {}
        ThrowIt(const ThrowIt &) = delete;
        ThrowIt &operator=(const ThrowIt &) = delete;

        ThrowIt &fillBasicData(const char *file, const char *function, int line)
        {
            m_exception.setFile(file);
            m_exception.setFunction(function);
            m_exception.setLine(line);
            return *this;
        }

        template <typename T> ThrowIt &operator<<(const T &value)
        {
            try {
                m_desc << value;
            } catch (...) {
                m_failed = true;
                throw;
            }
            return *this;
        }

        ~ThrowIt() noexcept(false)
        {
            const int uncaught = std::uncaught_exceptions();
            const bool unwinding = uncaught > m_uncaught;
            if (unwinding || (uncaught > 0 && std::current_exception())) {
                writeThrowWarning();
            }
            if (m_failed || unwinding) {
                return;
            }
            m_desc << '\n';
            m_more_desc << '\n';
            m_exception.setDesc(m_desc.str());
            m_exception.setMoreDesc(m_more_desc.str());
            throw m_exception;
        }

    private:
        E m_exception;
        std::ostringstream m_desc;
        std::ostringstream m_more_desc;
        bool m_failed = false;
        const int m_uncaught;
    };

    // Throws E with the pieces as its message, recorded at the given site. Out of line and cold,
    // so that a hot inline caller keeps the builder out of its own frame and code (THROWF_COLD).
    template <typename E, typename... Pieces>
    [[noreturn, gnu::cold, gnu::noinline]] void throwAt(const char *file, const char *function, int line,
                                                        const Pieces &...pieces)
    {
        (ThrowIt<E>().fillBasicData(file, function, line) << ... << pieces);
        __builtin_unreachable();
    }

}

#define THROWF(E) ::hvk::ThrowIt<E>().fillBasicData(::hvk::site_file<__FILE__>, __func__, __LINE__)
// THROWF(E) << pieces..., for hot inline functions: THROWF_COLD(E, pieces...).
#define THROWF_COLD(E, ...) ::hvk::throwAt<E>(::hvk::site_file<__FILE__>, __func__, __LINE__, __VA_ARGS__)
