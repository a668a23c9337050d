// WeakFixtureVector: a small set of weak references to distinct fixtures, in the order they
// were added: the first inline, the others in a vector made when the second one arrives (most
// users see one prefix). A null or expired fixture is not added.
// Not synchronised: used under the API mutex.
// Invariant: the overflow vector is empty while the inline entry is.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <core/memory/swine_ptr.hpp>

namespace hvk
{

    class Fixture;

    class WeakFixtureVector
    {
    public:
        WeakFixtureVector() = default;
        explicit WeakFixtureVector(const swine_ptr<Fixture> &fixture) { add(fixture); }

        // Nothing when the fixture (the same object) is held already.
        void add(const swine_ptr<Fixture> &fixture);
        std::size_t size() const;
        // std::out_of_range "Index out of range" at or beyond size().
        weak_swine_ptr<Fixture> operator[](std::size_t index) const;

    private:
        bool holds(const Fixture *fixture) const;

        weak_swine_ptr<Fixture> m_first;
        std::unique_ptr<std::vector<weak_swine_ptr<Fixture>>> m_others;
    };

}
