// StorageContext: where a page lock queues itself when it becomes dirty and which storage it
// reads and writes. Both pointers are non-owning; the page cache owns their targets and
// outlives its locks' use of them. A plain value.
#pragma once

namespace hvk
{

    class BaseStorage;
    class DirtyCache;

    struct StorageContext
    {
        DirtyCache *m_dirty_cache = nullptr;
        BaseStorage *m_storage = nullptr;
    };

}
