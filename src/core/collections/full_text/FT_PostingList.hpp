// FT_PostingList<ItemT>: the posting list of an inverted index, the morphing b-index of the
// object addresses (or u64 values) filed under one key; leaves walk it through the default
// FT_IndexAccess, and stored leaves name it by its serial type id.
#pragma once

#include <core/collections/b_index/mb_index.hpp>

namespace hvk
{

    template <typename ItemT> using FT_PostingList = MorphingBIndex<ItemT>;

}
