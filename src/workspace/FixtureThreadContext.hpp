// FixtureThreadContextBase and FixtureThreadCallbacksContext: what one cycle of a workspace
// thread gathers while it visits its fixtures: the state-reached callbacks that their refreshes
// and commits hand back, which must wait until the cycle has let go of its locks. finalize runs
// them; a context destroyed unfinalized drops them unrun.
// Made, filled, finalized and destroyed by the cycle, on the thread's own thread.
#pragma once

#include <workspace/StateReachedCallback.hpp>

namespace hvk
{

    class FixtureThreadContextBase
    {
    public:
        virtual ~FixtureThreadContextBase() = default;
        virtual void finalize() = 0;
    };

    class FixtureThreadCallbacksContext : public FixtureThreadContextBase
    {
    public:
        // The callbacks go to the back of the list, in their order.
        void add(StateReachedCallbacks callbacks);
        // Runs every callback once, in order; one that throws ends the run, the rest are
        // dropped unrun.
        void finalize() override;

    private:
        StateReachedCallbacks m_callbacks;
    };

}
