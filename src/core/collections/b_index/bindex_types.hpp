// The stored records of a b-index and the node tree they form.
// bindex_types::bindex_container, the head, 26 bytes, little-endian, at the b-index's address:
//   0  u32 reserved (0)          4  o_ref_counter of two packed u32 counts (both 0; unused)
//   10 u64 address of the node tree's head, fixed for the b-index's life
//   18 u64 item count
// bindex_types::bindex_node<T, Cmp>, the payload of a node-tree node (o_sgtree_node): the item
// that is the node's key (sizeof(T) bytes) and directly behind it the u64 address of the node's
// data block, an o_sv_container of T; so a node is 24 + sizeof(T) + 8 bytes. Every field may
// lie at any byte, so each is read and written by byte copies.
// bindex_tree<T, Cmp> names the node tree (v_sgtree of those nodes under Cmp on the node keys),
// its node pointers and algorithms, the block handle, and the shared steps on nodes and blocks;
// pinBlock reads a block's items in place, holding the page's lock, for iterators that stay on
// it; probeBlock searches a block without a handle over the pages the fast page table holds, and
// leaves to the mapped path whatever it can't read there or finds damaged; it reads the block's
// slots as its header measures them, so a capacity past the allocation shows only when the
// block is mapped.
// Invariants kept by v_bindex: each node has a block (address not 0), no block is empty, the
// node's key is equivalent to its block's first item, and the blocks in node order ascend.
// A node that breaks the first two, met where a block is read, raises BadAddressException
// "Invalid address access", as a damaged block does.
// Overlays and stateless helpers; not thread-safe (the owner serialises access).
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <core/collections/b_index/v_sorted_vector.hpp>
#include <core/collections/intrusive_tree/o_sgtree_node_traits.hpp>
#include <core/collections/intrusive_tree/tree_algorithms.hpp>
#include <core/collections/intrusive_tree/tree_join_algorithms.hpp>
#include <core/collections/intrusive_tree/v_sgtree.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Allocator.hpp>
#include <core/memory/Memspace.hpp>
#include <core/memory/PageSpan.hpp>
#include <core/memory/Prefix.hpp>
#include <core/serialization/base.hpp>
#include <core/serialization/ref_counter.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/safe_buf_t.hpp>

namespace hvk
{

    namespace bindex_types
    {

#pragma pack(push, 1)
        class bindex_container : public o_fixed<bindex_container>
        {
        public:
            // All zero: no tree yet, no items.
            bindex_container() : m_ref_counter(0, 0)
            {
                std::memset(m_reserved, 0, sizeof(m_reserved));
                setTreeAddress(Address(0));
                setSize(0);
            }

            Address getTreeAddress() const { return Address(load(m_tree_address)); }
            void setTreeAddress(Address address) { std::memcpy(m_tree_address, &address.m_value, 8); }
            std::uint64_t getSize() const { return load(m_size); }
            void setSize(std::uint64_t size) { std::memcpy(m_size, &size, 8); }

        private:
            static std::uint64_t load(const std::uint8_t *at)
            {
                std::uint64_t value;
                std::memcpy(&value, at, sizeof(value));
                return value;
            }

            std::uint8_t m_reserved[4];
            o_ref_counter<std::uint32_t, 6> m_ref_counter;
            std::uint8_t m_tree_address[8];
            std::uint8_t m_size[8];
        };

        template <typename T, typename Cmp> class bindex_node
        {
        public:
            using block_type = v_sorted_vector<T, Address, Cmp>;

            // A new node's payload: the key, no block yet.
            explicit bindex_node(const T &key)
            {
                setKey(key);
                setBlock(Address(0));
            }

            // A copy into the target memspace; the block, when there is one, is copied byte for
            // byte (header and every slot) into a new block there.
            bindex_node(Memspace &target, Memspace &source, const bindex_node &other)
            {
                std::memcpy(m_key, other.m_key, sizeof(m_key));
                setBlock(Address(0));
                const Address block = other.getBlock();
                if (block.isValid()) {
                    const block_type from(mptr(source, block));
                    setBlock(Address(block_type(target, from).getAddress()));
                }
            }

            T get_key() const
            {
                std::array<std::uint8_t, sizeof(T)> raw;
                std::memcpy(raw.data(), m_key, sizeof(T));
                return std::bit_cast<T>(raw);
            }
            void setKey(const T &key) { std::memcpy(m_key, &key, sizeof(T)); }

            Address getBlock() const
            {
                std::uint64_t address;
                std::memcpy(&address, m_block, sizeof(address));
                return Address(address);
            }
            void setBlock(Address address) { std::memcpy(m_block, &address.m_value, sizeof(m_block)); }

            // Frees the block, if any, telling no callback of its items.
            void destroy(Memspace &memspace) const
            {
                const Address block = getBlock();
                if (block.isValid()) {
                    block_type(mptr(memspace, block)).destroy();
                }
            }

        private:
            std::uint8_t m_key[sizeof(T)];
            std::uint8_t m_block[8];
        };
#pragma pack(pop)

        static_assert(sizeof(bindex_container) == 26);
        static_assert(sizeof(bindex_node<std::uint64_t, std::less<std::uint64_t>>) == 16);

    }

    // The four figures of a b-index's storage: the tree head's bytes, the node count, the node
    // bytes (one node more than there are) and the bytes of the blocks at their capacities.
    struct bindex_storage_size
    {
        std::uint64_t tree_head_bytes = 0;
        std::uint64_t node_count = 0;
        std::uint64_t node_bytes = 0;
        std::uint64_t data_bytes = 0;

        friend bool operator==(const bindex_storage_size &, const bindex_storage_size &) = default;
    };

    template <typename T, typename AddrT, typename Cmp> struct bindex_tree
    {
        using payload_type = bindex_types::bindex_node<T, Cmp>;
        using node_kind = o_sgtree_node_traits<payload_type, Cmp>;
        using tree_type = v_sgtree<typename node_kind::node>;
        using node_ptr = typename tree_type::node_ptr;
        using tree_iterator = typename tree_type::iterator;
        using algorithms = intrusive::detail::tree_algorithms<typename tree_type::node_traits>;
        using join_algorithms = intrusive::detail::tree_join_algorithms<typename tree_type::node_traits>;
        using join_stack = typename join_algorithms::join_stack;
        using block_type = v_sorted_vector<T, AddrT, Cmp>;
        using Block = typename block_type::Block;
        using DropCallback = typename block_type::DropCallback;

        static constexpr std::uint64_t c_node_size = 24 + sizeof(T) + 8;
        static constexpr std::uint32_t c_first_capacity = 8;

        // (P - 12) / sizeof(T) in u32 arithmetic on the low 32 bits of the page size; 0 for P <= 12.
        static std::uint32_t nodeCapacity(std::uint64_t page_size)
        {
            const auto p = static_cast<std::uint32_t>(page_size);
            return p > 12 ? (p - 12) / static_cast<std::uint32_t>(sizeof(T)) : 0;
        }

        static T keyOf(const node_ptr &node) { return node->m_data.get_key(); }

        // Raises BadAddressException "Invalid address access": the structure is damaged.
        static void damaged() { safe_buf_t::m_bad_address(); }

        // The node's block, mapped for reading, with the callback. A node without a block, or
        // (unless allow_empty) with an empty one, is damaged.
        static block_type openBlock(const node_ptr &node, DropCallback drop = {}, bool allow_empty = false)
        {
            return openBlock(node.getMemspace(), node->m_data.getBlock(), std::move(drop), allow_empty);
        }

        // The same for the block address a node holds.
        static block_type openBlock(Memspace &memspace, Address address, DropCallback drop = {},
                                    bool allow_empty = false)
        {
            if (!address.isValid()) {
                damaged();
            }
            block_type block(mptr(memspace, address), std::move(drop));
            if (block.getData()->m_size == 0 && !allow_empty) {
                damaged();
            }
            return block;
        }

        // What a lookup keeps of a node it passes on its descent (lower_equal_descent): the
        // found node and its block's address, read from the node's bytes while the cursor is on it.
        struct visited_node : algorithms::found_node
        {
            Address m_block = 0;

            template <typename CursorT> void note(const CursorT &x)
            {
                algorithms::found_node::note(x);
                m_block = x->m_data.getBlock();
            }
        };

        // A block's search read in place (PageSpan), without a handle and without mapping.
        struct block_probe
        {
            // false: the block was not read (its pages are not at hand, or it looks damaged);
            // the caller maps it, which raises what a damaged block raises
            bool m_read = false;
            // the search's result when it met an equivalent item
            std::uint32_t m_index = 0;
            std::optional<T> m_item;
        };

        // The search of the block at the address for the key, over the bytes the fast page table
        // holds: the block as its stored header measures it, whose capacity and size must agree
        // (the allocation is not asked for; mapping the block checks the header against it).
        template <typename K> static block_probe probeBlock(Memspace &memspace, Address address, const K &key)
        {
            block_probe probe;
            if (!address.isValid()) {
                return probe;
            }
            const FastPageTable::View pages = memspace.getPrefix().fastPagesView();
            const PageSpan head = PageSpan::find(pages, address, Block::c_header_size);
            if (!head) {
                return probe;
            }
            std::uint32_t header[2];
            head.read(0, sizeof(header), header);
            const std::uint32_t capacity = header[0];
            const std::uint32_t size = header[1];
            if (size == 0 || size > capacity) {
                return probe;
            }
            const PageSpan span = PageSpan::find(pages, address, Block::measure(capacity));
            if (!span) {
                return probe;
            }
            const auto at = [&span](std::uint32_t index) {
                std::array<std::uint8_t, sizeof(T)> raw;
                span.read(Block::c_header_size + std::uint64_t(index) * sizeof(T), sizeof(T), raw.data());
                return std::bit_cast<T>(raw);
            };
            probe.m_read = true;
            const std::uint32_t index = Block::search(0, size, key, at);
            if (index < size) {
                const T item = at(index);
                if (!Cmp{}(key, item)) {
                    probe.m_index = index;
                    probe.m_item = item;
                }
            }
            return probe;
        }

        // The items of a block read in place, in a page whose lock a pin holds.
        struct pinned_items
        {
            const std::uint8_t *m_begin = nullptr;
            const std::uint8_t *m_end = nullptr;
        };

        // The items of the block at the address read in place (Prefix::pinForRead), pin set to
        // the reference that keeps them valid: when the whole block, as its stored header
        // measures it, lies in one page the fast page table holds and the header holds 1 to
        // capacity items. Else false, pin left alone: the caller maps the block, which raises
        // what a damaged block raises.
        static bool pinBlock(Memspace &memspace, Address address, std::shared_ptr<ResourceLock> &pin,
                             pinned_items &out)
        {
            if (!address.isValid()) {
                return false;
            }
            const Prefix &prefix = memspace.getPrefix();
            const std::uint8_t *head = prefix.fastPagesView().findRange(address, Block::c_header_size);
            if (!head) {
                return false;
            }
            std::uint32_t header[2];
            std::memcpy(header, head, sizeof(header));
            const std::uint32_t capacity = header[0];
            const std::uint32_t size = header[1];
            if (size == 0 || size > capacity) {
                return false;
            }
            const std::uint8_t *bytes = prefix.pinForRead(address, Block::measure(capacity), pin);
            if (!bytes) {
                return false;
            }
            out.m_begin = bytes + Block::c_header_size;
            out.m_end = out.m_begin + std::uint64_t(size) * sizeof(T);
            return true;
        }

        // A new empty block of the first capacity, sv_state 0, whose address the node takes.
        static block_type createBlock(node_ptr &node, DropCallback drop = {})
        {
            const T *none = nullptr;
            block_type block(node.getMemspace(), none, none, c_first_capacity, 0, std::move(drop));
            storeBlock(node, block);
            return block;
        }

        static void storeBlock(node_ptr &node, const block_type &block)
        {
            node.modify()->m_data.setBlock(Address(block.getAddress()));
        }

        // Copies the other block's items behind this block's last item when they fit in its
        // free slots; the capacity never changes. True when appended.
        static bool appendBlock(block_type &into, const block_type &from)
        {
            const Block &source = *from.getData();
            const Block &target = *into.getData();
            if (target.m_capacity - target.m_size < source.m_size) {
                return false;
            }
            Block &writable = *into.modify();
            std::memcpy(writable.slot(writable.m_size), source.items(), std::uint64_t(source.m_size) * sizeof(T));
            writable.m_size += source.m_size;
            return true;
        }
    };

}
