// FT_MemoryIndex<KeyT>: a read-only view of a sorted array of keys in memory, the set under an
// in-memory query leaf (one group of equal sort keys of a range index). Its maker owns the
// array, keeps it ascending and unchanged, and keeps it alive as long as any leaf over it.
// A plain pair of pointers; thread-safe to read.
#pragma once

namespace hvk
{

    template <typename KeyT> struct FT_MemoryIndex
    {
        const KeyT *m_begin = nullptr;
        const KeyT *m_end = nullptr;
    };

}
