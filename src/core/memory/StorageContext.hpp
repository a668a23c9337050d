// StorageContext: the dirty-page queue a page lock registers in when it becomes dirty, and the
// storage it reads and writes. Non-owning: the page cache owns both targets.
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
