/*
 * Spreads the set over an inline entry and a vector, so that index 0 is m_first and index i is
 * element i - 1 of m_others; with three fixtures, index 2 reads element 1.
 */
#include <workspace/WeakFixtureVector.hpp>

#include <stdexcept>

#include <workspace/Fixture.hpp>

namespace hvk
{

    void WeakFixtureVector::add(const swine_ptr<Fixture> &fixture)
    {
        if (!fixture || holds(fixture.get())) {
            return;
        }
        if (!m_first.get()) {
            m_first = weak_swine_ptr<Fixture>(fixture);
            return;
        }
        if (!m_others) {
            m_others = std::make_unique<std::vector<weak_swine_ptr<Fixture>>>();
        }
        m_others->emplace_back(fixture);
    }

    std::size_t WeakFixtureVector::size() const
    {
        if (!m_first.get()) {
            return 0;
        }
        return 1 + (m_others ? m_others->size() : 0);
    }

    weak_swine_ptr<Fixture> WeakFixtureVector::operator[](std::size_t index) const
    {
        if (index >= size()) {
            throw std::out_of_range("Index out of range");
        }
        // The bound check guarantees that m_others exists for any index of 1 or more, as size()
        // exceeds 1 only with it.
        return index == 0 ? m_first : (*m_others)[index - 1];
    }

    bool WeakFixtureVector::holds(const Fixture *fixture) const
    {
        // Compares addresses, so two Fixture objects for one prefix would count as distinct.
        if (m_first.get() == fixture) {
            return true;
        }
        if (m_others) {
            for (const weak_swine_ptr<Fixture> &other : *m_others) {
                if (other.get() == fixture) {
                    return true;
                }
            }
        }
        return false;
    }

}
