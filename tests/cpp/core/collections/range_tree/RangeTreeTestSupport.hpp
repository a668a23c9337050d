// Test support for range trees: a memspace over a real prefix file (a BDevStorage in the test's
// temporary folder with the prefix layer and the meta allocator), committed and opened again as
// after a restart, with read-only readers beside the writer; the tree's contents read back
// block by block, and the check of its layout invariants.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <core/collections/range_tree/RangeTree.hpp>
#include <core/memory/Memspace.hpp>
#include <core/memory/MetaAllocator.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <core/storage/BDevStorage.hpp>

#include "core/collections/full_text/LeafTestSupport.hpp"
#include "core/storage/FileFixture.hpp"

namespace hvk::testing
{

    constexpr std::uint64_t FILE_UUID = 0xf11e;

    // One open prefix file: storage, prefix, meta allocator and the memspace over them.
    class FilePrefix
    {
    public:
        static constexpr std::uint64_t PAGE = 4096;
        static constexpr std::uint64_t SLAB = std::uint64_t(4) << 20;
        static constexpr LockFlags NO_LOCK{.skip_lock = true};

        FilePrefix(const std::string &path, AccessType access)
        {
            m_storage = std::make_shared<BDevStorage>(path, access, NO_LOCK);
            m_prefix = std::make_shared<PrefixImpl>("range_tree", m_dirty_bytes, nullptr, m_storage);
            m_meta = std::make_shared<MetaAllocator>(m_prefix);
            m_memspace = std::make_unique<Memspace>(m_prefix, m_meta, FILE_UUID);
        }

        // A new formatted prefix file.
        static std::unique_ptr<FilePrefix> create(const std::string &path)
        {
            BDevStorage::create(path, PAGE, BDevStorage::c_default_dram_page_size, {}, NO_LOCK);
            {
                std::atomic<std::uint64_t> dirty = 0;
                auto storage = std::make_shared<BDevStorage>(path, AccessType::READ_WRITE, NO_LOCK);
                auto prefix = std::make_shared<PrefixImpl>("format", dirty, nullptr, storage);
                MetaAllocator::formatPrefix(prefix, PAGE, SLAB);
                prefix->commit();
                prefix->close();
            }
            return std::make_unique<FilePrefix>(path, AccessType::READ_WRITE);
        }

        FilePrefix(const FilePrefix &) = delete;
        FilePrefix &operator=(const FilePrefix &) = delete;
        ~FilePrefix() { m_memspace->close(); }

        Memspace &memspace() { return *m_memspace; }
        void commit() { m_memspace->commit(); }

        // A reader's refresh: the newest committed state, the allocator's mappings dropped.
        void refresh()
        {
            m_memspace->beginRefresh();
            m_memspace->completeRefresh();
            m_meta->detach();
        }

    private:
        std::atomic<std::uint64_t> m_dirty_bytes = 0;
        std::shared_ptr<BDevStorage> m_storage;
        std::shared_ptr<PrefixImpl> m_prefix;
        std::shared_ptr<MetaAllocator> m_meta;
        std::unique_ptr<Memspace> m_memspace;
    };

    // A test with a prefix file in its own folder: file() is the writer; reopen() drops it
    // without committing (as a crash would lose what was not committed) and opens it again.
    class FilePrefixTest : public FileFixture
    {
    protected:
        void SetUp() override
        {
            FileFixture::SetUp();
            m_file = FilePrefix::create(path());
        }

        void TearDown() override
        {
            m_file.reset();
            FileFixture::TearDown();
        }

        Memspace &memspace() { return m_file->memspace(); }
        FilePrefix &file() { return *m_file; }
        void commit() { m_file->commit(); }

        void reopen()
        {
            m_file.reset();
            m_file = std::make_unique<FilePrefix>(path(), AccessType::READ_WRITE);
        }

        std::unique_ptr<FilePrefix> reader() { return std::make_unique<FilePrefix>(path(), AccessType::READ_ONLY); }

        std::unique_ptr<FilePrefix> m_file;
    };

    template <typename K> using Pairs = std::set<std::pair<K, std::uint64_t>>;
    using Objects = std::set<std::uint64_t>;

    // The key and the address value, copied out of the packed pair.
    template <typename K> std::pair<K, std::uint64_t> valuesOf(const BlockItemT<K> &item)
    {
        const K key = item.m_key;
        const UniqueAddress address = item.m_address;
        return {key, address.getValue()};
    }

    // Every pair of the tree, read block by block.
    template <typename K> Pairs<K> pairsOf(const RangeTree<K> &tree)
    {
        Pairs<K> pairs;
        for (auto entry = tree.getBlockIndex().begin(); !entry.isEnd(); ++entry) {
            const RangeTreeBlock<K> block(mptr(tree.getMemspace(), Address((*entry).m_block)));
            for (auto it = block.begin(); !it.isEnd(); ++it) {
                pairs.insert(valuesOf(*it));
            }
        }
        return pairs;
    }

    template <typename K> Objects nullsOf(const RangeTree<K> &tree)
    {
        Objects objects;
        if (const auto null_block = tree.getNullBlock()) {
            for (auto it = null_block->begin(); !it.isEnd(); ++it) {
                objects.insert((*it).getValue());
            }
        }
        return objects;
    }

    // The entries as (key, address) of their first pairs, in order.
    template <typename K> std::vector<std::pair<K, std::uint64_t>> entriesOf(const RangeTree<K> &tree)
    {
        std::vector<std::pair<K, std::uint64_t>> entries;
        for (auto entry = tree.getBlockIndex().begin(); !entry.isEnd(); ++entry) {
            entries.push_back(valuesOf((*entry).m_first));
        }
        return entries;
    }

    // The layout invariants: ascending entries, each block non-empty, within the maximum, its
    // pairs in [its entry, the next entry); the count is every pair plus every null object.
    template <typename K> void expectLayout(const RangeTree<K> &tree)
    {
        std::uint64_t count = 0;
        std::optional<BlockItemT<K>> previous;
        std::vector<std::pair<BlockItemT<K>, std::vector<BlockItemT<K>>>> ranges;
        for (auto entry = tree.getBlockIndex().begin(); !entry.isEnd(); ++entry) {
            const RangeTreeBlock<K> block(mptr(tree.getMemspace(), Address((*entry).m_block)));
            std::vector<BlockItemT<K>> items;
            for (auto it = block.begin(); !it.isEnd(); ++it) {
                items.push_back(*it);
            }
            EXPECT_FALSE(items.empty()) << "an empty block is kept";
            EXPECT_LE(items.size(), tree.getMaxBlockSize());
            EXPECT_EQ(items.size(), block.size());
            count += items.size();
            ranges.emplace_back((*entry).m_first, std::move(items));
        }
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            for (const auto &item : ranges[i].second) {
                EXPECT_FALSE(item < ranges[i].first) << "range " << i << " holds key " << item.m_key << " below it";
                if (i + 1 < ranges.size()) {
                    EXPECT_TRUE(item < ranges[i + 1].first)
                        << "range " << i << " holds key " << item.m_key << " of the next range";
                }
            }
            if (i > 0) {
                EXPECT_TRUE(ranges[i - 1].first < ranges[i].first) << "entries out of order at " << i;
            }
        }
        EXPECT_EQ(tree.size(), count + nullsOf(tree).size());
    }

}
