// Multimorph<Interface, Alternatives...>: holds one object of one of a closed, ordered list of
// types that share no base, with the number of its type (its position in the list), and
// switches it to another alternative on demand. The holder knows each alternative only through
// its factory, which builds an interface table (Interface) over an object of that alternative;
// every switch returns the new object's table for the owner to install.
// Objects are made by make_shared_void and shared: the holder owns one reference, each table
// built over the object one more, and so does every copy of the instance a caller takes. The
// holder never touches what an object stands for; freeing persistent storage is the owner's
// business, through the tables.
// A switch builds the new object (and runs the owner's first step on it, when given) before it
// changes anything, so a failure leaves the holder with its old object and number.
// Not thread-safe: one thread at a time, under the owner's locks.
// Invariant: while the number is not negative, the instance is an object of that alternative.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <tuple>
#include <utility>

#include <core/exception/ThrowIt.hpp>
#include <core/metaprog/make_shared_void.hpp>

namespace hvk
{

    template <typename Interface, typename... Alternatives> class Multimorph
    {
        static constexpr auto noStep = [](Interface &) {};

    public:
        static constexpr std::size_t c_count = sizeof...(Alternatives);
        using Factory = Interface (*)(std::shared_ptr<void>);
        using factories_type = std::array<Factory, sizeof...(Alternatives)>;
        template <int N> using alternative = std::tuple_element_t<N, std::tuple<Alternatives...>>;

        // Holds nothing (number -1) until the first alternative is set.
        explicit Multimorph(const factories_type &factories) : m_factories(factories) {}

        Multimorph(const Multimorph &) = delete;
        Multimorph &operator=(const Multimorph &) = delete;

        // -1 until the first alternative is set.
        int getType() const { return m_type; }
        const std::shared_ptr<void> &getInstance() const { return m_instance; }

        // Sets the first alternative, N, built from the arguments. The owner checks that none
        // is held yet.
        template <int N, typename... Args> Interface init(Args &&...args)
        {
            return install<N>(make_shared_void<alternative<N>>(std::forward<Args>(args)...));
        }

        // Replaces the object by a new alternative N built from the arguments and returns its
        // table. InternalException "Multimorph instance has not been initialized, internal
        // error" when nothing is held.
        template <int N, typename... Args> Interface morphTo(Args &&...args)
        {
            return morphToAfter<N>(noStep, std::forward<Args>(args)...);
        }

        // The same, running the owner's first step on the new object's table before anything
        // changes: when it throws, the holder keeps its old object (what the step leaves in
        // the new one is the owner's to clean up).
        template <int N, typename Step, typename... Args> Interface morphToAfter(const Step &step, Args &&...args)
        {
            requireInitialized("morphTo");
            return install<N>(make_shared_void<alternative<N>>(std::forward<Args>(args)...), step);
        }

        // Replaces the object by a new alternative N built from the current object taken as
        // alternative M, with an optional first step as morphToAfter's.
        // Requires: M is the number held.
        template <int N, int M, typename Step = decltype(noStep)> Interface morphToWithCopy(const Step &step = noStep)
        {
            requireInitialized("morphToWithCopy");
            const auto &current = *static_cast<const alternative<M> *>(m_instance.get());
            return install<N>(make_shared_void<alternative<N>>(current), step);
        }

    private:
        void requireInitialized(const char *function) const
        {
            if (m_type < 0) {
                ThrowIt<InternalException>().fillBasicData(site_file<__FILE__>, function, __LINE__)
                    << "Multimorph instance has not been initialized, internal error";
            }
        }

        template <int N, typename Step = decltype(noStep)>
        Interface install(std::shared_ptr<void> instance, const Step &step = noStep)
        {
            Interface table = m_factories[N](instance);
            step(table);
            m_instance = std::move(instance);
            m_type = N;
            return table;
        }

        std::shared_ptr<void> m_instance;
        int m_type = -1;
        const factories_type m_factories;
    };

}
