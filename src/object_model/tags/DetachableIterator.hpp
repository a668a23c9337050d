// object_model::DetachableIterator: a live pass over stored query data that the prefix's
// iterator pool can tell to let go of the stored data its iterators map, because the indexes
// they read are about to change. A detached pass maps the data again on its next step and goes
// on where it stood.
// Thread-safety: none; callers hold the API lock.
#pragma once

namespace hvk::object_model
{

    class DetachableIterator
    {
    public:
        virtual ~DetachableIterator() = default;

        virtual void detach() = 0;
    };

}
