// FixtureLock: the guard every mutation of a fixture holds: a strong reference to the fixture
// and its commit mutex shared, so that commits, refreshes and autocommits wait for running
// mutations and hold new ones off. The refusals come first (inside a read-only section, or on
// a prefix not opened read-write), so that a refused mutation never waits for a commit; then
// the fixture is marked updated.
// Made and destroyed on the mutating thread; mutations of one fixture on several threads hold
// it together.
#pragma once

#include <shared_mutex>

#include <core/memory/swine_ptr.hpp>

namespace hvk
{

    class Fixture;

    class FixtureLock
    {
    public:
        // InputException "halvek read_only context forbids mutation" inside a read-only section
        // (first), "Cannot modify read-only prefix: " + name for a read-only fixture.
        explicit FixtureLock(const swine_ptr<Fixture> &fixture);
        FixtureLock(const FixtureLock &) = delete;
        FixtureLock &operator=(const FixtureLock &) = delete;

        Fixture &operator*() const { return *m_fixture; }
        Fixture *operator->() const { return m_fixture.get(); }
        // The locked fixture, for callees that take one: no reference of their own is needed.
        const swine_ptr<Fixture> &getFixture() const { return m_fixture; }

    private:
        // destroyed after the lock is given back
        swine_ptr<Fixture> m_fixture;
        std::shared_lock<std::shared_mutex> m_lock;
    };

}
