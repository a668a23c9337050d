/*
 * Prints a warning about an exception already in progress to standard error.
 */
#include "ThrowIt.hpp"

#include <iostream>

namespace hvk
{

    void writeThrowWarning() noexcept
    {
        try {
            std::cerr << "\n!!!!!!\n!!!!!!\n" << "About to throw, when there is other uncaught exception:\n";
            try {
                // Rethrowing is how the handlers below learn the type; current_exception is null
                // when no handler is active, which leads to the "Unknown" line.
                if (auto current = std::current_exception()) {
                    std::rethrow_exception(current);
                }
                std::cerr << "Unknown other exception!\n";
            } catch (const std::exception &e) {
                std::cerr << e.what() << "\n";
            } catch (...) {
                std::cerr << "Unknown other exception!\n";
            }
            std::cerr << "\n!!!!!!\n!!!!!!\n";
        } catch (...) {
        }
    }

}
