// object_model::FieldLayout: what the tables of a stored memo object hold, slot by slot: the
// storage class of every PosVT slot in slot order, the (field index, storage class) of every
// IndexVT entry in entry order, and the same of every key-value index entry in index order.
// A plain value made by ObjectImplBase::getFieldLayout; empty for a pending object.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <object_model/value/StorageClass.hpp>

namespace hvk::object_model
{

    struct FieldLayout
    {
        using Entry = std::pair<std::uint32_t, StorageClass>;

        std::vector<StorageClass> m_pos_vt;
        std::vector<Entry> m_index_vt;
        std::vector<Entry> m_kv_index;
    };

}
