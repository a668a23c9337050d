/*
 * Opens or creates the file behind a prefix and shares the work of writing out dirty pages among
 * the open memspaces. openMemspace settles whether the prefix is new, either because no usable
 * file exists or because nothing was ever committed to it, and formats it before a meta allocator
 * is built on top. The flush side is driven by the page cache through the callbacks bound in the
 * constructor.
 */
#include <workspace/BaseWorkspace.hpp>

#include <filesystem>
#include <system_error>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <core/storage/BDevStorage.hpp>
#include <workspace/DirtyFlushShares.hpp>

namespace hvk
{

    // The callbacks capture this, so the cache recycler must not outlive the workspace. It also
    // works on m_dirty_size, which is declared before it and is therefore initialised by the time
    // the recycler is built.
    BaseWorkspace::BaseWorkspace(const std::string &root, std::optional<std::uint64_t> cache_size,
                                 std::optional<std::uint64_t> slab_cache_capacity,
                                 std::optional<std::uint64_t> flush_size, std::optional<LockFlags> lock_flags)
        : m_prefix_catalog(root), m_default_lock_flags(lock_flags),
          m_cache_recycler(
              cache_size.value_or(c_default_cache_size), m_dirty_size, flush_size,
              [this](std::uint64_t bytes) { onFlushDirty(bytes); },
              [this](bool goal_reached) { return onCacheFlushed(goal_reached); }),
          m_slab_recycler(slab_cache_capacity.value_or(c_default_slab_cache_capacity))
    {
    }

    BaseWorkspace::~BaseWorkspace() = default;

    std::pair<std::shared_ptr<Prefix>, std::shared_ptr<MetaAllocator>>
    BaseWorkspace::openMemspace(const PrefixName &name, bool &is_new, AccessType access_type,
                                const OpenOptions &options)
    {
        is_new = false;
        const std::string file = m_prefix_catalog.getFileName(name);
        const std::uint64_t slab = options.slab_size.value_or(c_default_slab_size);
        const LockFlags flags = options.lock_flags ? *options.lock_flags : m_default_lock_flags.value_or(LockFlags{});
        const bool exists = m_prefix_catalog.exists(name);
        if (!exists && access_type != AccessType::READ_WRITE) {
            THROWF(PrefixNotFoundException) << "Prefix does not exist: " << name;
        }
        // an empty file is a creation cut short before its header was written
        std::error_code no_size;
        // When the size cannot be read, file_size returns the largest value instead of 0, so such
        // a file is not taken for an empty one and overwritten.
        if (!exists || (access_type == AccessType::READ_WRITE && std::filesystem::file_size(file, no_size) == 0)) {
            const std::uint64_t page = options.page_size.value_or(c_default_page_size);
            MetaAllocator::checkLayout(page, slab);
            BDevStorage::create(file, page, options.block_size.value_or(c_default_block_size),
                                options.page_io_step_size, flags);
            is_new = true;
        }
        auto storage = std::make_shared<BDevStorage>(file, access_type, flags, options.meta_io_step_size);
        auto prefix = std::make_shared<PrefixImpl>(name.get(), m_dirty_size, m_cache_recycler, storage);
        try {
            if (!is_new && prefix->getStateNum(true) == 0) {
                // nothing was ever committed: a creation that did not get as far as its first commit
                if (access_type != AccessType::READ_WRITE) {
                    THROWF(PrefixNotFoundException) << "Prefix does not exist: " << name;
                }
                // The file already exists with a page size of its own, so the slab size is checked
                // against that one and options.page_size plays no part.
                MetaAllocator::checkLayout(prefix->getPageSize(), slab);
                is_new = true;
            }
            if (is_new) {
                MetaAllocator::formatPrefix(prefix, prefix->getPageSize(), slab);
            }
            return {prefix, std::make_shared<MetaAllocator>(prefix, &m_slab_recycler)};
        } catch (...) {
            prefix->close();
            throw;
        }
    }

    bool BaseWorkspace::onCacheFlushed(bool) { return true; }

    void BaseWorkspace::forEachMemspace(const MemspaceFunction &) {}

    void BaseWorkspace::onFlushDirty(std::uint64_t limit)
    {
        // With 100 dirty bytes in total and a limit of 40, a prefix holding 25 is asked for 10.
        // Once it has written them, 90 and 30 are left, so a prefix holding 45 is asked for 15.
        DirtyFlushShares shares(m_dirty_size.load(std::memory_order_relaxed), limit);
        forEachMemspace([&shares](Memspace &memspace) {
            if (shares.done()) {
                return false;
            }
            // Tested before the prefix is touched. Returning true moves on to the next memspace,
            // while false ends the pass.
            if (memspace.isClosed()) {
                return true;
            }
            Prefix &prefix = memspace.getPrefix();
            const std::uint64_t dirty = prefix.getDirtySize();
            return dirty == 0 || shares.flushed(prefix.flushDirty(shares.share(dirty)));
        });
    }

}
