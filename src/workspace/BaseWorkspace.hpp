// BaseWorkspace: the file-level half of a workspace: the root folder and its prefix catalogue,
// the page cache shared by every prefix (with the dirty-byte counter it watches and its two
// callbacks), the slab recycler shared by every prefix's meta allocator and the default lock
// flags; and the opening or creation of one prefix's storage, prefix and meta allocator.
// The page cache calls back into onFlushDirty and onCacheFlushed from inside page operations;
// they visit the memspaces through the virtual forEachMemspace (none here), so a Workspace
// flushes its fixtures.
// No locks of its own: used under the API mutex; the dirty counter is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <core/memory/AccessOptions.hpp>
#include <core/memory/CacheRecycler.hpp>
#include <core/memory/Memspace.hpp>
#include <core/memory/MetaAllocator.hpp>
#include <core/memory/Prefix.hpp>
#include <core/utils/InterProcessLock.hpp>
#include <workspace/PrefixCatalog.hpp>
#include <workspace/PrefixName.hpp>

namespace hvk
{

    // What opening a prefix may be given besides its name and access: the page, slab and block
    // sizes matter only when the file is made, as does the page-IO step; the meta-IO step and
    // the lock flags (the workspace's default ones when absent) go to every open.
    struct OpenOptions
    {
        std::optional<std::uint64_t> page_size = {};
        std::optional<std::uint64_t> slab_size = {};
        std::optional<std::uint64_t> block_size = {};
        std::optional<LockFlags> lock_flags = {};
        std::optional<std::uint64_t> meta_io_step_size = {};
        std::optional<std::uint64_t> page_io_step_size = {};
        // A read-write prefix joins the autocommit thread unless false (the configuration's
        // "autocommit" when unset).
        std::optional<bool> autocommit = {};
    };

    class BaseWorkspace
    {
    public:
        static constexpr std::uint64_t c_default_cache_size = 2147483648;
        static constexpr std::uint64_t c_default_slab_cache_capacity = 256;
        static constexpr std::uint64_t c_default_page_size = 4096;
        static constexpr std::uint64_t c_default_slab_size = 67108864;
        static constexpr std::uint32_t c_default_block_size = 16128;

        using MemspaceFunction = std::function<bool(Memspace &)>;

        BaseWorkspace(const std::string &root, std::optional<std::uint64_t> cache_size = {},
                      std::optional<std::uint64_t> slab_cache_capacity = {},
                      std::optional<std::uint64_t> flush_size = {}, std::optional<LockFlags> lock_flags = {});
        BaseWorkspace(const BaseWorkspace &) = delete;
        BaseWorkspace &operator=(const BaseWorkspace &) = delete;
        virtual ~BaseWorkspace();

        // Opens the prefix file, or for read-write creates it (page size 4096, slab size 64 MiB
        // and block size 16128 unless given) and formats it: then is_new. An empty file (a
        // creation cut short before its header) is created anew for read-write, and refused by
        // the storage for read-only. A file without any committed state (a creation cut short
        // later) is formatted anew for read-write and missing for read-only. The layout is checked before a file is made, so a bad one leaves none.
        // PrefixNotFoundException "Prefix does not exist: " + name for a missing prefix opened
        // read-only; the storage's errors (a foreign file, a lock another process holds) and the
        // layout's pass on. Whatever failed leaves the file closed; a created one stays.
        std::pair<std::shared_ptr<Prefix>, std::shared_ptr<MetaAllocator>>
        openMemspace(const PrefixName &name, bool &is_new, AccessType access_type, const OpenOptions &options = {});

        // The page cache's notification; accepted here.
        virtual bool onCacheFlushed(bool goal_reached);
        // Calls f on every memspace until it returns false; there are none here.
        virtual void forEachMemspace(const MemspaceFunction &f);
        // Asks the memspaces' prefixes to write out about limit dirty bytes between them, each
        // its share (DirtyFlushShares).
        virtual void onFlushDirty(std::uint64_t limit);

        void setCacheSize(std::uint64_t bytes) { m_cache_recycler.resize(bytes); }
        void clearCache() { m_cache_recycler.clear(); }
        CacheRecycler &getCacheRecycler() { return m_cache_recycler; }
        PrefixCatalog &getPrefixCatalog() { return m_prefix_catalog; }
        std::uint64_t getDirtySize() const { return m_dirty_size.load(std::memory_order_relaxed); }

    protected:
        PrefixCatalog m_prefix_catalog;
        std::atomic<std::uint64_t> m_dirty_size = 0;
        std::optional<LockFlags> m_default_lock_flags;
        CacheRecycler m_cache_recycler;
        MetaAllocator::SlabRecycler m_slab_recycler;
    };

}
