/*
 * Appends the callbacks handed over to one list and, when finalized, moves that list into a local
 * first, so the context does not hold them while they run.
 */
#include <workspace/FixtureThreadContext.hpp>

#include <iterator>
#include <utility>

#include <workspace/Fixture.hpp>

namespace hvk
{

    void FixtureThreadCallbacksContext::add(StateReachedCallbacks callbacks)
    {
        m_callbacks.insert(m_callbacks.end(), std::make_move_iterator(callbacks.begin()),
                           std::make_move_iterator(callbacks.end()));
    }

    void FixtureThreadCallbacksContext::finalize()
    {
        StateReachedCallbacks callbacks = std::move(m_callbacks);
        Fixture::executeStateReachedCallbacks(callbacks);
    }

}
