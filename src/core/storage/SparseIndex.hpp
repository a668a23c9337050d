// The sparse index: for every logical page, at which state which storage page holds its full
// image; the full image of page P at state S is the item of P with the greatest state not above S.
// A compressed lookup tree of SI_Item {u64 page, u32 state, u64 storage page} kept in a DRAM
// space, each stored as SI_CompressedItem (12 bytes) against its node's base (page >> 24):
//   u64 word: bits 40-63 page bits 0-23, bits 8-39 state, bits 0-7 storage page bits 32-39;
//   u32: storage page bits 0-31.
// So page numbers have 56 usable bits and storage page numbers 40.
// SparseIndexBase is shared with the diff index (DiffIndex.hpp). Its tree head carries
// o_sparse_index_header (head offset 50): u16 0, u64 next storage page number (one past the
// highest recorded), u32 max state number, u64 address of the diff index's head, 32 bytes 0.
// The sparse index's head is its DRAM space's first allocation.
// Not thread-safe, lookups included (a read-write tree sorts nodes as it reads): the storage
// admits one operation at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include <core/collections/SGB_Tree/SGB_CompressedLookupTree.hpp>
#include <core/dram/DRAMSpace.hpp>
#include <core/storage/StorageOptions.hpp>
#include <core/storage/o_zeroed_header.hpp>
#include <core/vspace/mptr.hpp>

namespace hvk
{

    // (page number, state number): what the page indexes are searched by.
    using SI_Key = std::pair<std::uint64_t, std::uint32_t>;

#pragma pack(push, 1)
    struct SI_Item
    {
        std::uint64_t m_page_num = 0;
        std::uint32_t m_state_num = 0;
        std::uint64_t m_storage_page_num = 0;

        SI_Item() = default;
        SI_Item(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num)
            : m_page_num(page_num), m_state_num(state_num), m_storage_page_num(storage_page_num)
        {
        }

        SI_Key key() const { return {m_page_num, m_state_num}; }
        bool operator==(const SI_Item &other) const
        {
            return m_page_num == other.m_page_num && m_state_num == other.m_state_num &&
                   m_storage_page_num == other.m_storage_page_num;
        }
    };

    class SI_CompressedItem
    {
    public:
        static constexpr std::uint64_t c_max_storage_page_num = 0xFFFFFFFFFF;

        SI_CompressedItem() = default;
        // InputException "storage page number " + number + " is too large" past 40 bits.
        SI_CompressedItem(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num);
        explicit SI_CompressedItem(const SI_Item &item)
            : SI_CompressedItem(item.m_page_num, item.m_state_num, item.m_storage_page_num)
        {
        }
        // A key-only item: storage page 0.
        static SI_CompressedItem key(const SI_Key &key);

        std::uint64_t getWord() const { return m_word; }
        std::uint32_t getPageLow() const { return static_cast<std::uint32_t>(m_word >> 40); }
        std::uint32_t getStateNum() const { return static_cast<std::uint32_t>(m_word >> 8); }
        std::uint64_t getStoragePageNum() const { return ((m_word & 0xFF) << 32) | m_low; }
        SI_Item uncompress(std::uint32_t base) const
        {
            return {(std::uint64_t(base) << 24) | getPageLow(), getStateNum(), getStoragePageNum()};
        }

    private:
        std::uint64_t m_word = 0;
        std::uint32_t m_low = 0;
    };
#pragma pack(pop)
    static_assert(sizeof(SI_Item) == 20);
    static_assert(sizeof(SI_CompressedItem) == 12);

    // By page, then state; items with items or keys, either way round. Any item type with an
    // SI_Item part (siPart) takes part.
    inline const SI_Item &siPart(const SI_Item &item) { return item; }

    struct SI_ItemCompT
    {
        template <typename A, typename B> bool operator()(const A &a, const B &b) const { return keyOf(a) < keyOf(b); }

    private:
        static SI_Key keyOf(const SI_Key &key) { return key; }
        template <typename T> static SI_Key keyOf(const T &item) { return siPart(item).key(); }
    };

    struct SI_ItemEqualT
    {
        template <typename A, typename B> bool operator()(const A &a, const B &b) const
        {
            return !SI_ItemCompT()(a, b) && !SI_ItemCompT()(b, a);
        }
    };

    // By page bits 0-23, then state: the word without its storage page bits.
    inline const SI_CompressedItem &siPart(const SI_CompressedItem &item) { return item; }

    struct SI_CompressedItemCompT
    {
        template <typename A, typename B> bool operator()(const A &a, const B &b) const
        {
            return (siPart(a).getWord() >> 8) < (siPart(b).getWord() >> 8);
        }
    };

    struct SI_CompressedItemEqualT
    {
        template <typename A, typename B> bool operator()(const A &a, const B &b) const
        {
            return (siPart(a).getWord() ^ siPart(b).getWord()) < 256;
        }
    };

    std::ostream &operator<<(std::ostream &os, const SI_Item &item);
    std::ostream &operator<<(std::ostream &os, const SI_CompressedItem &item);

#pragma pack(push, 1)
    // The node base of the page indexes: page number >> 24. ItemT has an SI_Item part and
    // CompressedT an SI_CompressedItem part; both are built from the part and their rest.
    template <typename ItemT, typename CompressedT> class SI_BlockHeader
    {
    public:
        explicit SI_BlockHeader(const ItemT &first)
            : m_base(static_cast<std::uint32_t>(siPart(first).m_page_num >> 24))
        {
        }

        bool canFit(const ItemT &item) const { return canFit(siPart(item).key()); }
        bool canFit(const SI_Key &key) const { return (key.first >> 24) == m_base; }
        CompressedT compress(const ItemT &item) const { return CompressedT(item); }
        CompressedT compress(const SI_Key &key) const { return CompressedT::key(key); }
        ItemT uncompress(const CompressedT &item) const { return item.uncompress(m_base); }
        std::uint32_t getBase() const { return m_base; }

    private:
        std::uint32_t m_base;
    };

    class o_sparse_index_header : public o_zeroed_header<o_sparse_index_header, 54>
    {
    public:
        // offsets inside the header (add 50 for the head)
        static constexpr std::uint32_t c_next_storage_page = 2;
        static constexpr std::uint32_t c_max_state = 10;
        static constexpr std::uint32_t c_diff_index = 14;
    };
#pragma pack(pop)
    static_assert(sizeof(SI_BlockHeader<SI_Item, SI_CompressedItem>) == 4);
    static_assert(sizeof(o_sparse_index_header) == 54);

    template <typename ItemT, typename CompressedT, typename CompressedCompT> class SparseIndexBase
    {
    public:
        using item_t = ItemT;
        using types_t = sgb_compressed_lookup_types<ItemT, CompressedT, SI_ItemCompT, CompressedCompT,
                                                    SI_BlockHeader<ItemT, CompressedT>, o_sparse_index_header>;
        using tree_t = SGB_CompressedLookupTree<types_t>;
        using head_t = typename types_t::o_tree_head_t;

        struct tag_create
        {
        };

        // A new index in a new DRAM space of its own.
        SparseIndexBase(std::uint64_t page_size, std::vector<std::uint64_t> *change_log)
            : m_memspace(DRAMSpace::create(page_size, [this](DRAM_Pair pair) { m_dram_pair = std::move(pair); })),
              m_access_type(AccessType::READ_WRITE), m_change_log(change_log)
        {
            createIndex();
        }

        // A new index in the space of the pair.
        SparseIndexBase(tag_create, const DRAM_Pair &dram_pair, std::vector<std::uint64_t> *change_log)
            : m_dram_pair(dram_pair), m_memspace(DRAMSpace::create(dram_pair)), m_access_type(AccessType::READ_WRITE),
              m_change_log(change_log)
        {
            createIndex();
        }

        // The index at the head address (0: the space's first allocation); nothing is opened with
        // NO_LOAD or while the space holds no page.
        SparseIndexBase(const DRAM_Pair &dram_pair, AccessType access_type, Address head,
                        std::vector<std::uint64_t> *change_log, StorageFlags options)
            : m_dram_pair(dram_pair), m_memspace(DRAMSpace::create(dram_pair)), m_access_type(access_type),
              m_change_log(change_log)
        {
            if (!options[StorageOptions::NO_LOAD]) {
                reopen(head);
            }
        }

        SparseIndexBase(const SparseIndexBase &) = delete;
        SparseIndexBase &operator=(const SparseIndexBase &) = delete;

        // Adds the item (the caller knows no item of its page and state exists) and records it.
        void insert(const ItemT &item)
        {
            tree().insert(item);
            const SI_Item &part = siPart(item);
            update(part.m_page_num, part.m_state_num, part.m_storage_page_num);
        }

        // The item with the greatest (page, state) not above the key, of any page.
        std::optional<ItemT> lower_equal_bound(const SI_Key &key)
        {
            if (!m_tree || m_tree->empty()) {
                return std::nullopt;
            }
            return m_tree->lower_equal_bound(key);
        }
        // The item of the page with the greatest state not above the state.
        std::optional<ItemT> find(std::uint64_t page_num, std::uint32_t state_num)
        {
            auto found = lower_equal_bound({page_num, state_num});
            if (found && siPart(*found).m_page_num != page_num) {
                found.reset();
            }
            return found;
        }

        // Raises the next storage page and max state numbers as the item needs (written into the
        // head at once) and records the page for the open commit's change log.
        void update(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num)
        {
            if (storage_page_num >= m_next_storage_page_num) {
                setNextStoragePageNum(storage_page_num + 1);
            }
            if (state_num > m_max_state_num) {
                m_max_state_num = state_num;
                writeField(o_sparse_index_header::c_max_state, state_num);
            }
            if (m_change_log) {
                m_change_log->push_back(page_num);
            }
        }

        std::uint64_t getNextStoragePageNum() const { return m_next_storage_page_num; }
        std::uint32_t getMaxStateNum() const { return m_max_state_num; }
        std::uint64_t size() const { return m_tree ? m_tree->size() : 0; }
        bool empty() const { return !m_tree || m_tree->empty(); }
        bool isOpen() const { return m_tree.has_value(); }
        Address getIndexAddress() const { return m_tree ? m_tree->getAddress() : Address(0); }
        const DRAM_Pair &getDRAMPair() const { return m_dram_pair; }
        // The tree, null while not open.
        const tree_t *getTree() const { return m_tree ? &*m_tree : nullptr; }

        // The head's mapping is dropped; the DRAM pages reach the file through the DRAM stream.
        void commit()
        {
            if (m_tree) {
                m_tree->commit();
            }
        }

        // After the DRAM space was reloaded (readers).
        void refresh()
        {
            if (m_tree) {
                m_tree->detach();
                readNumbers();
            } else {
                reopen(0);
            }
        }

        // Points the index at the head (0: the first allocation); nothing while the space is empty.
        void reopen(Address head)
        {
            if (m_dram_pair.first->empty()) {
                return;
            }
            if (head == 0) {
                head = m_dram_pair.second->firstAlloc();
            }
            m_tree.emplace(mptr(m_memspace, head), m_dram_pair.first->getPageSize(), m_access_type);
            readNumbers();
        }

        // A u64 field of the head's header (offsets of o_sparse_index_header).
        std::uint64_t readField64(std::uint32_t offset) const
        {
            std::uint64_t value = 0;
            readBytes(offset, &value, sizeof(value));
            return value;
        }
        void writeField(std::uint32_t offset, std::uint64_t value) { writeBytes(offset, &value, sizeof(value)); }
        void writeField(std::uint32_t offset, std::uint32_t value) { writeBytes(offset, &value, sizeof(value)); }

    protected:
        tree_t &tree()
        {
            if (!m_tree) {
                THROWF(InternalException) << "Sparse index is not open";
            }
            return *m_tree;
        }

        void setNextStoragePageNum(std::uint64_t value)
        {
            m_next_storage_page_num = value;
            writeField(o_sparse_index_header::c_next_storage_page, value);
        }

        std::vector<std::uint64_t> *changeLog() const { return m_change_log; }

    private:
        void createIndex()
        {
            m_tree.emplace(m_memspace, m_dram_pair.first->getPageSize(), AccessType::READ_WRITE);
            readNumbers();
        }

        void readNumbers()
        {
            m_next_storage_page_num = readField64(o_sparse_index_header::c_next_storage_page);
            std::uint32_t max_state = 0;
            readBytes(o_sparse_index_header::c_max_state, &max_state, sizeof(max_state));
            m_max_state_num = max_state;
        }

        void readBytes(std::uint32_t offset, void *out, std::uint64_t size) const
        {
            const Address at = m_tree->getAddress() + head_t::c_fixed_size + offset;
            std::memcpy(out, m_memspace.getPrefix().mapRange(at, size, AccessOptions::read).m_buffer, size);
        }

        void writeBytes(std::uint32_t offset, const void *value, std::uint64_t size)
        {
            const Address at = tree().getAddress() + head_t::c_fixed_size + offset;
            MemLock lock = m_memspace.getPrefix().mapRange(at, size, {AccessOptions::read, AccessOptions::write});
            std::memcpy(lock.m_buffer, value, size);
            lock.modify(lock.m_buffer, size);
        }

        DRAM_Pair m_dram_pair;
        mutable Memspace m_memspace;
        const AccessType m_access_type;
        std::optional<tree_t> m_tree;
        std::uint64_t m_next_storage_page_num = 0;
        std::uint32_t m_max_state_num = 0;
        std::vector<std::uint64_t> *m_change_log;
    };

    using SparseIndex = SparseIndexBase<SI_Item, SI_CompressedItem, SI_CompressedItemCompT>;

}
