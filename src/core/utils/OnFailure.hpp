// OnFailure<F>: the undo of a step already taken, run when the scope that took it is left by an
// exception, so that an operation that fails part way leaves what it changed as it was. Undos
// of one scope run in reverse order of their guards, as destructors do. An undo that fails
// itself is dropped: the exception that is unwinding is the one the caller sees.
// Not copyable; one thread.
#pragma once

#include <exception>
#include <utility>

namespace hvk
{

    template <typename F> class OnFailure
    {
    public:
        explicit OnFailure(F undo) : m_undo(std::move(undo)), m_exceptions(std::uncaught_exceptions()) {}
        OnFailure(const OnFailure &) = delete;
        OnFailure &operator=(const OnFailure &) = delete;

        ~OnFailure()
        {
            if (std::uncaught_exceptions() > m_exceptions) {
                try {
                    m_undo();
                } catch (...) {
                }
            }
        }

    private:
        F m_undo;
        const int m_exceptions;
    };

}
