// DataMaskingState, DataFilterState: the data-masking and data-filter settings the Python
// layer installs for the whole workspace or for one prefix. The workspace and its fixtures
// only hold them (by shared pointer), hand them on and report whether any fixture has one;
// what they mean belongs to the Python layer, which derives its states from these.
#pragma once

namespace hvk
{

    class DataMaskingState
    {
    public:
        virtual ~DataMaskingState() = default;
    };

    class DataFilterState
    {
    public:
        virtual ~DataFilterState() = default;
    };

}
