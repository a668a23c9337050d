// REL_Index: with an extension space, the page indexes keep relative page numbers: the data
// area's runs of consecutive storage pages get consecutive relative numbers, one item per run
// (first relative page, first storage page). Both numbers rise from run to run, so the tree
// answers lookups by relative page and by storage page (REL_StoragePageNum) alike.
// A compressed lookup tree in the extension space's DRAM space: REL_Item {u64 relative, u64
// storage, u8 flags} stored as REL_CompressedItem {u32 relative bits 0-31, u64 storage, u8 flags}
// against the node base (relative >> 32). Its head carries o_rel_index_header (head offset 50):
// u16 0, u64 storage page of the newest run, u64 relative page of the newest run, u64 highest
// relative page handed out, 32 bytes 0; working copies of the three run ahead until commit.
// Not thread-safe (lookups sort nodes of a read-write tree): one operation at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>

#include <core/collections/SGB_Tree/SGB_CompressedLookupTree.hpp>
#include <core/storage/o_zeroed_header.hpp>
#include <core/utils/FlagSet.hpp>
#include <core/vspace/mptr.hpp>

namespace hvk
{

    enum class REL_Options : std::uint8_t
    {
    };

#pragma pack(push, 1)
    struct REL_Item
    {
        std::uint64_t m_rel_page_num = 0;
        std::uint64_t m_storage_page_num = 0;
        FlagSet<REL_Options> m_flags;

        bool operator==(const REL_Item &other) const { return m_rel_page_num == other.m_rel_page_num; }
    };

    // A storage page number used as a lookup key.
    struct REL_StoragePageNum
    {
        std::uint64_t m_value;
    };

    struct REL_CompressedItem
    {
        std::uint32_t m_rel_low = 0;
        std::uint64_t m_storage_page_num = 0;
        FlagSet<REL_Options> m_flags;
    };

    class REL_BlockHeader
    {
    public:
        explicit REL_BlockHeader(const REL_Item &first)
            : m_first_page_num(static_cast<std::uint32_t>(first.m_rel_page_num >> 32))
        {
        }

        bool canFit(const REL_Item &item) const { return canFit(item.m_rel_page_num); }
        bool canFit(std::uint64_t rel_page_num) const { return (rel_page_num >> 32) == m_first_page_num; }
        bool canFit(const REL_StoragePageNum &) const { return true; }
        REL_CompressedItem compress(const REL_Item &item) const
        {
            return {static_cast<std::uint32_t>(item.m_rel_page_num), item.m_storage_page_num, item.m_flags};
        }
        std::uint32_t compress(std::uint64_t rel_page_num) const { return static_cast<std::uint32_t>(rel_page_num); }
        REL_StoragePageNum compress(const REL_StoragePageNum &key) const { return key; }
        REL_Item uncompress(const REL_CompressedItem &item) const
        {
            return {(std::uint64_t(m_first_page_num) << 32) | item.m_rel_low, item.m_storage_page_num, item.m_flags};
        }
        std::uint32_t getFirstPageNum() const { return m_first_page_num; }

    private:
        std::uint32_t m_first_page_num;
    };

    class o_rel_index_header : public o_zeroed_header<o_rel_index_header, 58>
    {
    public:
        // offsets inside the header (add 50 for the head)
        static constexpr std::uint32_t c_run_storage = 2;
        static constexpr std::uint32_t c_run_rel = 10;
        static constexpr std::uint32_t c_max_rel = 18;
    };
#pragma pack(pop)
    static_assert(sizeof(REL_Item) == 17);
    static_assert(sizeof(REL_CompressedItem) == 13);
    static_assert(sizeof(REL_BlockHeader) == 4);
    static_assert(sizeof(o_rel_index_header) == 58);

    // By relative page number; against a REL_StoragePageNum by storage page number.
    struct REL_ItemCompT
    {
        bool operator()(const REL_Item &a, const REL_Item &b) const { return a.m_rel_page_num < b.m_rel_page_num; }
        bool operator()(const REL_Item &a, std::uint64_t b) const { return a.m_rel_page_num < b; }
        bool operator()(std::uint64_t a, const REL_Item &b) const { return a < b.m_rel_page_num; }
        bool operator()(const REL_Item &a, const REL_StoragePageNum &b) const { return a.m_storage_page_num < b.m_value; }
        bool operator()(const REL_StoragePageNum &a, const REL_Item &b) const { return a.m_value < b.m_storage_page_num; }
    };

    struct REL_ItemEqualT
    {
        bool operator()(const REL_Item &a, const REL_Item &b) const { return a.m_rel_page_num == b.m_rel_page_num; }
    };

    // By the stored low relative bits; against a REL_StoragePageNum by storage page number.
    struct REL_CompressedItemCompT
    {
        bool operator()(const REL_CompressedItem &a, const REL_CompressedItem &b) const { return a.m_rel_low < b.m_rel_low; }
        bool operator()(const REL_CompressedItem &a, std::uint32_t b) const { return a.m_rel_low < b; }
        bool operator()(std::uint32_t a, const REL_CompressedItem &b) const { return a < b.m_rel_low; }
        bool operator()(const REL_CompressedItem &a, const REL_StoragePageNum &b) const
        {
            return a.m_storage_page_num < b.m_value;
        }
        bool operator()(const REL_StoragePageNum &a, const REL_CompressedItem &b) const
        {
            return a.m_value < b.m_storage_page_num;
        }
    };

    struct REL_CompressedItemEqualT
    {
        bool operator()(const REL_CompressedItem &a, const REL_CompressedItem &b) const
        {
            return a.m_rel_low == b.m_rel_low;
        }
    };

    std::ostream &operator<<(std::ostream &os, const REL_Item &item);
    std::ostream &operator<<(std::ostream &os, const REL_CompressedItem &item);
    std::ostream &operator<<(std::ostream &os, const REL_BlockHeader &header);

    class REL_Index
    {
    public:
        using types_t = sgb_compressed_lookup_types<REL_Item, REL_CompressedItem, REL_ItemCompT,
                                                    REL_CompressedItemCompT, REL_BlockHeader, o_rel_index_header>;
        using tree_t = SGB_CompressedLookupTree<types_t>;
        using const_iterator = tree_t::uncompressed_const_iterator;

        // A new index in the memspace.
        REL_Index(Memspace &memspace, std::uint64_t node_size, AccessType access_type);
        // The index whose head is at the address.
        REL_Index(const mptr &ptr, std::uint64_t node_size, AccessType access_type);

        Address getAddress() const { return m_tree.getAddress(); }
        // The relative number of a page just appended; first_of_run: it opens a new run of slots.
        std::uint64_t assignRelative(std::uint64_t storage_page_num, bool first_of_run);
        // count storage pages from the first map to relative pages from rel_page_num.
        void addMapping(std::uint64_t storage_page_num, std::uint64_t rel_page_num, std::uint64_t count);
        // InternalException "REL_Index: page lookup failed on: " + number below the first run.
        std::uint64_t getAbsolute(std::uint64_t rel_page_num);
        std::uint64_t getRelative(std::uint64_t storage_page_num);
        std::uint64_t size() const { return m_tree.size(); }
        const_iterator cbegin() const { return m_tree.cbegin(); }
        std::uint64_t getMaxRelPageNum() const { return m_max_rel_page_num; }

        // Writes the working numbers into the head, then drops its mapping.
        void commit();
        void detach() { m_tree.detach(); }
        // Drops the mapping and reads the numbers again (readers, after a reload).
        void refresh();

    private:
        void readNumbers();
        std::uint64_t readField(std::uint32_t offset) const;
        void writeField(std::uint32_t offset, std::uint64_t value);

        tree_t m_tree;
        std::uint64_t m_run_storage_page_num = 0;
        std::uint64_t m_run_rel_page_num = 0;
        std::uint64_t m_max_rel_page_num = 0;
    };

}
