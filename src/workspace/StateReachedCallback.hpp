// StateReachedCallbackBase: work waiting for a prefix to reach a state number (the Python
// wait functions implement it). The fixture owns each one until it runs it, once, outside
// its commit lock unless the state is reached already when it is registered.
#pragma once

#include <memory>
#include <vector>

namespace hvk
{

    class StateReachedCallbackBase
    {
    public:
        virtual ~StateReachedCallbackBase() = default;
        virtual void execute() = 0;
    };

    using StateReachedCallbacks = std::vector<std::unique_ptr<StateReachedCallbackBase>>;

}
