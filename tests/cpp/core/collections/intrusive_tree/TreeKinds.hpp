// The 34 kinds of persistent scapegoat trees, over stand-ins for the item and node types that
// later layers own (b-index payloads, key-value and range-tree items, object-model items, the
// page indexes' items). Each stand-in has the stored size and the order its real type has,
// which is all the trees see of it. The sorted-group trees take their real node layouts, and
// the allocators' trees their real records. Each kind names its node
// handle, its head size, the operations its users call (Op) and how a test makes its i-th
// item, probes for it and reads it back (rank), so that one typed test runs every kind.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include <core/collections/full_text/TagAddress.hpp>
#include <core/collections/SGB_Tree/sgb_compressed_lookup_types.hpp>
#include <core/collections/SGB_Tree/sgb_types.hpp>
#include <core/collections/intrusive_tree/SGB_IntrusiveNode.hpp>
#include <core/collections/intrusive_tree/node_comp.hpp>
#include <core/collections/intrusive_tree/o_sgtree_node_traits.hpp>
#include <core/collections/intrusive_tree/v_map_node_traits.hpp>
#include <core/collections/intrusive_tree/v_sgtree.hpp>
#include <core/crdt/CRDT_Records.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/SlabRecords.hpp>
#include <core/serialization/simple.hpp>
#include <core/vspace/hvk_ptr.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk::testing::kinds
{

    // The operations of a kind beyond those every kind has: insert_equal, insert_unique, copy,
    // unlink, destroyHeadNode, lower_equal_bound, find and lower_bound, upper_equal_bound,
    // joins, joinBound with the comparator forms, ++, --, maximum.
    enum Op : unsigned
    {
        E = 1 << 0,
        U = 1 << 1,
        C = 1 << 2,
        D = 1 << 3,
        X = 1 << 4,
        L = 1 << 5,
        F = 1 << 6,
        Q = 1 << 7,
        J = 1 << 8,
        B = 1 << 9,
        S = 1 << 10,
        P = 1 << 11,
        M = 1 << 12
    };

    using data_block = v_object<o_simple<std::uint64_t>>;

#pragma pack(push, 1)
    // A b-index node payload: the item (the node's key), then the u64 address of the node's
    // data block, 0 for none; the block here is one u64 record standing for a sorted vector.
    // BlockAddressT, the type of that address in the real payload, only tells kinds apart.
    template <typename T, typename BlockAddressT = Address> struct IndexNode
    {
        T m_item;
        std::uint64_t m_block = 0;

        explicit IndexNode(const T &item) : m_item(item) {}
        // A copy into the target memspace, with a copy of the block when there is one.
        IndexNode(Memspace &target, Memspace &source, const IndexNode &other) : m_item(other.m_item)
        {
            const std::uint64_t block = other.m_block;
            if (block != 0) {
                const data_block from(mptr(source, Address(block)));
                m_block = data_block(target, from->value()).getAddress();
            }
        }

        T get_key() const { return m_item; }

        // Frees the data block, when there is one.
        void destroy(Memspace &memspace) const
        {
            if (m_block != 0) {
                data_block(mptr(memspace, Address(m_block))).destroy();
            }
        }
    };

    template <typename K, typename V> struct key_value
    {
        K m_key;
        V m_value;

        K key() const { return m_key; }

        friend bool operator<(const key_value &lhs, const key_value &rhs) { return lhs.key() < rhs.key(); }
        friend bool operator<(const key_value &lhs, const K &rhs) { return lhs.key() < rhs; }
        friend bool operator<(const K &lhs, const key_value &rhs) { return lhs < rhs.key(); }

        struct comparer
        {
            template <typename A, typename B> bool operator()(const A &lhs, const B &rhs) const { return lhs < rhs; }
        };
    };

    struct num_pack
    {
        std::uint64_t m_first;
        std::uint64_t m_second;

        friend bool operator<(const num_pack &lhs, const num_pack &rhs)
        {
            if (lhs.m_first != rhs.m_first) {
                return lhs.m_first < rhs.m_first;
            }
            return TagAddress(lhs.m_second) < TagAddress(rhs.m_second);
        }
    };

    // Bytes the trees never look at.
    template <unsigned N> struct Opaque
    {
        std::uint8_t m_bytes[N] = {};
    };
    using ContentBucketRef = Opaque<9>;
    using TypedIndexAddrSet = Opaque<10>;
    using TypedIndexAddrDict = Opaque<19>;

    template <typename K> struct BlockItemT
    {
        K m_key;
        UniqueAddress m_address;

        // By address, then key; a bare address stands for the item with that address and key 0.
        struct CompT
        {
            bool operator()(const BlockItemT &lhs, const BlockItemT &rhs) const
            {
                return less(lhs.m_address, lhs.m_key, rhs.m_address, rhs.m_key);
            }
            bool operator()(const BlockItemT &lhs, const UniqueAddress &rhs) const
            {
                return less(lhs.m_address, lhs.m_key, rhs, K(0));
            }
            bool operator()(const UniqueAddress &lhs, const BlockItemT &rhs) const
            {
                return less(lhs, K(0), rhs.m_address, rhs.m_key);
            }
            static bool less(UniqueAddress a, K a_key, UniqueAddress b, K b_key)
            {
                return a != b ? a < b : a_key < b_key;
            }
        };
    };

    template <typename K> struct RT_ItemT
    {
        BlockItemT<K> m_first;
        std::uint64_t m_block;

        friend bool operator<(const RT_ItemT &lhs, const RT_ItemT &rhs)
        {
            const K a = lhs.m_first.m_key;
            const K b = rhs.m_first.m_key;
            return a != b ? a < b : lhs.m_first.m_address < rhs.m_first.m_address;
        }
    };

    // The field index (24 bits), the storage class and the value; ordered by the index alone.
    struct XValue
    {
        std::uint8_t m_index[3];
        std::uint8_t m_storage_class;
        std::uint64_t m_value;

        std::uint32_t index() const { return m_index[0] | (m_index[1] << 8) | (std::uint32_t(m_index[2]) << 16); }
        friend bool operator<(const XValue &lhs, const XValue &rhs) { return lhs.index() < rhs.index(); }
    };

    struct o_typed_item
    {
        std::uint8_t m_storage_class;
        std::uint64_t m_value;

        friend bool operator<(const o_typed_item &lhs, const o_typed_item &rhs) { return lhs.m_value < rhs.m_value; }
    };

    struct o_pair_item
    {
        o_typed_item m_first;
        o_typed_item m_second;

        friend bool operator<(const o_pair_item &lhs, const o_pair_item &rhs) { return lhs.m_first < rhs.m_first; }
    };

    // The string pool's u32 string handle.
    struct PtrT
    {
        std::uint32_t m_handle;
        friend bool operator<(const PtrT &lhs, const PtrT &rhs) { return lhs.m_handle < rhs.m_handle; }
    };

    // The string pool's map value.
    struct MapItemT
    {
        std::uint64_t m_value;
    };
#pragma pack(pop)

    // Targets of stored addresses.
    struct Class;
    struct Enum;

    // The join key of an item: the key of a key-value item, the address of a block item, else
    // the item itself.
    template <typename T> T joinKeyOf(const T &item) { return item; }
    template <typename K, typename V> K joinKeyOf(const key_value<K, V> &item) { return item.key(); }
    template <typename K> UniqueAddress joinKeyOf(const BlockItemT<K> &item) { return item.m_address; }

    template <typename K> struct cast_key_of
    {
        template <typename NodePtrT> static K key(const NodePtrT &node) { return joinKeyOf(node->get_key()); }
    };

    // The joins' comparator: the node's item cast to K, compared by C.
    template <typename NodePtrT, typename K, typename C = std::less<>>
    using cast_then_compare = node_comp_t<NodePtrT, cast_key_of<K>, C>;

    // ---- SGB trees ----

#pragma pack(push, 1)
    // The block header of the page indexes' nodes over a stand-in compressed item: the node's
    // u32 base, taken from its first item.
    template <typename CompressedT, typename ItemT> struct BaseHeader
    {
        std::uint32_t m_base;

        explicit BaseHeader(const ItemT &first) : m_base(CompressedT::baseOf(first)) {}
        bool canFit(const ItemT &item) const { return CompressedT::baseOf(item) == m_base; }
        CompressedT compress(const ItemT &item) const { return CompressedT(item); }
        ItemT uncompress(const CompressedT &item) const { return item.uncompress(m_base); }
    };

    // An order on the compressed bytes, which the trees need only to be a strict order.
    template <typename CompressedT> struct BytesLess
    {
        bool operator()(const CompressedT &lhs, const CompressedT &rhs) const
        {
            return std::memcmp(&lhs, &rhs, sizeof(CompressedT)) < 0;
        }
    };

    struct SI_Item
    {
        std::uint64_t m_page_num;
        std::uint32_t m_state_num;
        std::uint64_t m_storage_page_num;
    };

    struct SI_ItemCompT
    {
        bool operator()(const SI_Item &lhs, const SI_Item &rhs) const
        {
            return lhs.m_page_num != rhs.m_page_num ? lhs.m_page_num < rhs.m_page_num
                                                    : lhs.m_state_num < rhs.m_state_num;
        }
    };

    // The item rebuilt from a packed word, a u32 and the node's block base (the page number's
    // high bits).
    struct SI_CompressedItem
    {
        std::uint64_t m_word;
        std::uint32_t m_low;

        explicit SI_CompressedItem(const SI_Item &item)
            : m_word(((item.m_page_num & 0xFFFFFF) << 40) | (std::uint64_t(item.m_state_num) << 8) |
                     ((item.m_storage_page_num >> 32) & 0xFF)),
              m_low(static_cast<std::uint32_t>(item.m_storage_page_num))
        {
        }
        static std::uint32_t baseOf(const SI_Item &item) { return static_cast<std::uint32_t>(item.m_page_num >> 24); }
        SI_Item uncompress(std::uint32_t base) const
        {
            return {(std::uint64_t(base) << 24) | (m_word >> 40), static_cast<std::uint32_t>(m_word >> 8),
                    ((m_word & 0xFF) << 32) | m_low};
        }
    };

    struct DI_Item : SI_Item
    {
        std::uint8_t m_diffs[20];
    };

    struct DI_CompressedItem
    {
        SI_CompressedItem m_si;
        std::uint8_t m_diffs[20];

        explicit DI_CompressedItem(const DI_Item &item) : m_si(item) { std::memcpy(m_diffs, item.m_diffs, 20); }
        static std::uint32_t baseOf(const DI_Item &item) { return SI_CompressedItem::baseOf(item); }
        DI_Item uncompress(std::uint32_t base) const
        {
            DI_Item item;
            static_cast<SI_Item &>(item) = m_si.uncompress(base);
            std::memcpy(item.m_diffs, m_diffs, 20);
            return item;
        }
    };

    struct REL_Item
    {
        std::uint64_t m_relative_page_num;
        std::uint64_t m_storage_page_num;
        std::uint8_t m_flags;
    };

    struct REL_ItemCompT
    {
        bool operator()(const REL_Item &lhs, const REL_Item &rhs) const
        {
            return lhs.m_relative_page_num < rhs.m_relative_page_num;
        }
    };

    // The relative page number's high half is the node's block base.
    struct REL_CompressedItem
    {
        std::uint32_t m_low;
        std::uint64_t m_storage_page_num;
        std::uint8_t m_flags;

        explicit REL_CompressedItem(const REL_Item &item)
            : m_low(static_cast<std::uint32_t>(item.m_relative_page_num)), m_storage_page_num(item.m_storage_page_num),
              m_flags(item.m_flags)
        {
        }
        static std::uint32_t baseOf(const REL_Item &item)
        {
            return static_cast<std::uint32_t>(item.m_relative_page_num >> 32);
        }
        REL_Item uncompress(std::uint32_t base) const
        {
            return {(std::uint64_t(base) << 32) | m_low, m_storage_page_num, m_flags};
        }
    };

    // The header data of the page indexes' heads.
    template <unsigned N> struct IndexHeader
    {
        std::uint8_t m_bytes[N];
        static IndexHeader &__new(void *at) { return *static_cast<IndexHeader *>(std::memset(at, 0, N)); }
        static IndexHeader &__ref(void *at) { return *static_cast<IndexHeader *>(at); }
        static const IndexHeader &__const_ref(const void *at) { return *static_cast<const IndexHeader *>(at); }
    };
#pragma pack(pop)

    static_assert(sizeof(SI_CompressedItem) == 12 && sizeof(DI_CompressedItem) == 32);
    static_assert(sizeof(REL_CompressedItem) == 13);
    static_assert(sizeof(XValue) == 12 && sizeof(o_typed_item) == 9 && sizeof(o_pair_item) == 18);

    // ---- items of each kind: the i-th item (ascending in i), its rank, a probe and a join key ----

    template <typename T> struct Items;

    template <> struct Items<UniqueAddress>
    {
        static UniqueAddress make(std::uint64_t i) { return UniqueAddress(Address(i * 16), std::uint16_t(9 - i)); }
        static std::uint64_t rank(const UniqueAddress &item) { return item.getAddress() / 16; }
    };

    template <> struct Items<std::uint64_t>
    {
        static std::uint64_t make(std::uint64_t i) { return i * 10; }
        static std::uint64_t rank(std::uint64_t item) { return item / 10; }
    };

    template <> struct Items<XValue>
    {
        static XValue make(std::uint64_t i)
        {
            return {{std::uint8_t(i), 0, std::uint8_t(i)}, std::uint8_t(9 - i), 100 - i};
        }
        static std::uint64_t rank(const XValue &item) { return item.m_index[0]; }
    };

    template <> struct Items<o_typed_item>
    {
        static o_typed_item make(std::uint64_t i) { return {std::uint8_t(9 - i), i << 40}; }
        static std::uint64_t rank(const o_typed_item &item) { return item.m_value >> 40; }
    };

    template <> struct Items<o_pair_item>
    {
        static o_pair_item make(std::uint64_t i) { return {{1, i}, {2, 9 - i}}; }
        static std::uint64_t rank(const o_pair_item &item) { return item.m_first.m_value; }
    };

    template <typename K> struct Items<BlockItemT<K>>
    {
        // ordered by address: the keys run the other way, down to 0 for the third
        static BlockItemT<K> make(std::uint64_t i) { return {K(3) - K(i), UniqueAddress::fromValue(i << 14)}; }
        static std::uint64_t rank(const BlockItemT<K> &item) { return item.m_address.getValue() >> 14; }
    };

    template <typename K> struct Items<RT_ItemT<K>>
    {
        // ordered by key: the addresses run the other way (keys below 0 for i64)
        static constexpr K c_offset = std::is_signed_v<K> ? 2 : 0;
        static RT_ItemT<K> make(std::uint64_t i) { return {{K(i) - c_offset, UniqueAddress::fromValue(100 - i)}, 7}; }
        static std::uint64_t rank(const RT_ItemT<K> &item) { return std::uint64_t(item.m_first.m_key + c_offset); }
    };

    template <typename K, typename V> struct Items<key_value<K, V>>
    {
        static K key(std::uint64_t i)
        {
            if constexpr (std::is_same_v<K, num_pack>) {
                return {1, i};
            } else {
                return K(i);
            }
        }
        static key_value<K, V> make(std::uint64_t i) { return {key(i), V{}}; }
        static std::uint64_t rank(const key_value<K, V> &item)
        {
            const K k = item.key();
            if constexpr (std::is_same_v<K, num_pack>) {
                return k.m_second;
            } else if constexpr (std::is_same_v<K, TagAddress>) {
                return k.m_value;
            } else {
                return k;
            }
        }
    };

    template <typename T> struct Items<hvk_ptr<T>>
    {
        static hvk_ptr<T> make(std::uint64_t i) { return hvk_ptr<T>(Address(i * 8)); }
        static std::uint64_t rank(const hvk_ptr<T> &item) { return item.getAddress() / 8; }
    };

    template <> struct Items<PtrT>
    {
        static PtrT make(std::uint64_t i) { return {std::uint32_t(i)}; }
        static std::uint64_t rank(const PtrT &item) { return item.m_handle; }
    };

    template <> struct Items<crdt::Alloc>
    {
        static crdt::Alloc make(std::uint64_t i) { return crdt::Alloc(std::uint32_t(i * 64), 16, 1, true); }
        static std::uint64_t rank(const crdt::Alloc &item) { return item.address() / 64; }
    };

    template <> struct Items<crdt::Blank>
    {
        // unaligned addresses: under mask 15 and step 16 the aligned sizes are 31 i
        static crdt::Blank make(std::uint64_t i) { return crdt::Blank(i * 32, 4096 - i); }
        static std::uint64_t rank(const crdt::Blank &item) { return item.size() / 32; }
    };

    template <> struct Items<crdt::Stripe>
    {
        static crdt::Stripe make(std::uint64_t i) { return crdt::Stripe(std::uint32_t(i * 8), 64); }
        static std::uint64_t rank(const crdt::Stripe &item) { return item.stride() / 8; }
    };

    template <> struct Items<SlabDef>
    {
        static SlabDef make(std::uint64_t i) { return SlabDef(std::uint32_t(i), 100, 0); }
        static std::uint64_t rank(const SlabDef &item) { return item.slab(); }
    };

    template <> struct Items<CapacityItem>
    {
        // the largest remaining capacity first
        static CapacityItem make(std::uint64_t i) { return CapacityItem(1000 - i, 3, 1); }
        static std::uint64_t rank(const CapacityItem &item) { return 1000 - item.capacity(); }
    };

    template <> struct Items<SI_Item>
    {
        static SI_Item make(std::uint64_t i) { return {(std::uint64_t(7) << 24) | i, 3, (std::uint64_t(1) << 32) | 5}; }
        static std::uint64_t rank(const SI_Item &item) { return item.m_page_num & 0xFFFFFF; }
    };

    template <> struct Items<DI_Item>
    {
        static DI_Item make(std::uint64_t i)
        {
            DI_Item item{};
            static_cast<SI_Item &>(item) = Items<SI_Item>::make(i);
            item.m_diffs[0] = std::uint8_t(i);
            return item;
        }
        static std::uint64_t rank(const DI_Item &item) { return Items<SI_Item>::rank(item); }
    };

    template <> struct Items<REL_Item>
    {
        static REL_Item make(std::uint64_t i) { return {(std::uint64_t(3) << 32) | i, 40 + i, 1}; }
        static std::uint64_t rank(const REL_Item &item) { return item.m_relative_page_num & 0xFFFFFFFF; }
    };

    // ---- kind families ----

    template <typename T, typename ItemCompT, unsigned OPS, std::uint64_t N, typename BlockAddressT = Address>
    struct BIndexKind
    {
        using item_type = T;
        using node = typename o_sgtree_node_traits<IndexNode<T, BlockAddressT>, ItemCompT>::node;
        using tree_type = v_sgtree<node>;
        using node_ptr = typename tree_type::node_ptr;
        static constexpr unsigned ops = OPS;
        static constexpr std::uint64_t head_size = N;

        static tree_type create(Memspace &memspace) { return tree_type(memspace); }
        static void insert(tree_type &tree, std::uint64_t i) { tree.insert_equal(Items<T>::make(i)); }
        static std::uint64_t rank(const node_ptr &node) { return Items<T>::rank(node->get_key()); }
        static T probe(std::uint64_t i) { return Items<T>::make(i); }
        static auto joinKey(std::uint64_t i) { return joinKeyOf(Items<T>::make(i)); }
        using join_comp = cast_then_compare<node_ptr, decltype(joinKey(0))>;
    };

    // The sorted-group trees over their real node layouts: the allocators' plain trees
    // (sgb_types) and the page indexes' compressed ones over stand-in items.
    template <typename TypesT, unsigned OPS> struct SgbKind
    {
        using item_type = typename TypesT::item_t;
        using node = typename TypesT::NodeT;
        using tree_type = typename TypesT::TreeT;
        using node_ptr = typename tree_type::node_ptr;
        using heap_comp_t = typename TypesT::heap_comp_t;
        static constexpr unsigned ops = OPS;
        static constexpr std::uint64_t node_size = 96;
        static constexpr std::uint64_t head_size = node_size;

        // The aligned order gets a mask and a step; the node size's bits above 16 are not used.
        static tree_type create(Memspace &memspace)
        {
            using comp_t = typename tree_type::comp_t;
            using item_comp_t = typename TypesT::comp_t;
            const std::uint64_t size = node_size | 0x70000;
            if constexpr (std::is_same_v<item_comp_t, crdt::Blank::AlignedCompT>) {
                return tree_type(memspace, comp_t(item_comp_t{15, 16}), size);
            } else {
                return tree_type(memspace, comp_t(), size);
            }
        }
        static void insert(tree_type &tree, std::uint64_t i)
        {
            tree.insert_equal(Items<item_type>::make(i), node_size, heap_comp_t());
        }
        static std::uint64_t rank(const node_ptr &node) { return Items<item_type>::rank(node->get_key()); }
        static item_type probe(std::uint64_t i) { return Items<item_type>::make(i); }
    };

    template <typename V> struct MapValue;
    template <typename X> struct MapValue<o_simple<X>>
    {
        static X make(std::uint64_t i)
        {
            if constexpr (std::is_same_v<X, MapItemT>) {
                return MapItemT{i};
            } else {
                return X(Address(i));
            }
        }
    };

    // Keys "k1", "k2", ... in string order; insert_unique for the kinds with U.
    template <typename ValueT, unsigned OPS, typename KeyT = const char *> struct MapKind
    {
        using node = typename v_map_node_traits<ValueT>::node;
        using tree_type = v_sgtree<node>;
        using node_ptr = typename tree_type::node_ptr;
        static constexpr unsigned ops = OPS;
        static constexpr std::uint64_t head_size = 33;

        static std::string text(std::uint64_t i) { return "k" + std::to_string(i); }
        static tree_type create(Memspace &memspace) { return tree_type(memspace); }
        static void insert(tree_type &tree, std::uint64_t i)
        {
            const std::string key = text(i);
            const auto value = valueOf(i);
            if constexpr ((OPS & U) != 0) {
                tree.insert_unique(probeOf(key), value);
            } else {
                tree.insert_equal(probeOf(key), value);
            }
        }
        static std::uint64_t rank(const node_ptr &node)
        {
            return std::strtoull(std::string(node->key().data() + 1, node->key().size() - 1).c_str(), nullptr, 10);
        }
        static std::string probe(std::uint64_t i) { return text(i); }

    private:
        static KeyT probeOf(const std::string &key)
        {
            if constexpr (std::is_same_v<KeyT, const char *>) {
                return key.c_str();
            } else {
                return key;
            }
        }
        static auto valueOf(std::uint64_t i) { return MapValue<ValueT>::make(i); }
    };

    // ---- the 34 kinds ----

    // SGB trees of the allocators and page indexes
    template <typename T, typename AddressT = Address>
    using sgb_of = sgb_types<T, typename T::CompT, typename T::EqualT, std::uint16_t, AddressT>;
    template <typename T, typename C, typename CompT, unsigned HEAD>
    using lookup_of = sgb_compressed_lookup_types<T, C, CompT, BytesLess<C>, BaseHeader<C, T>, IndexHeader<HEAD>>;
    using Kind01 = SgbKind<sgb_of<crdt::Alloc>, E | D | L | S | P | M>;
    using Kind02 = SgbKind<sgb_of<crdt::Blank>, E | D | L | Q | S | P | M>;
    using Kind03 = SgbKind<sgb_types<crdt::Blank, crdt::Blank::AlignedCompT, crdt::Blank::EqualT>, E | D | L | Q | S | P | M>;
    using Kind04 = SgbKind<sgb_of<crdt::Stripe>, E | D | L | S | P | M>;
    using Kind05 = SgbKind<sgb_of<SlabDef, std::uint64_t>, E | D | L | S | P | M>;
    using Kind06 = SgbKind<sgb_of<CapacityItem, std::uint64_t>, E | D | L | Q | S | P | M>;
    using Kind07 = SgbKind<lookup_of<SI_Item, SI_CompressedItem, SI_ItemCompT, 54>, E | L>;
    using Kind08 = SgbKind<lookup_of<DI_Item, DI_CompressedItem, SI_ItemCompT, 54>, E | L | S | P | M>;
    using Kind09 = SgbKind<lookup_of<REL_Item, REL_CompressedItem, REL_ItemCompT, 58>, E | L | S>;
    // node trees of the b-indexes; the morphing b-index kinds all take the same operations
    constexpr unsigned c_morphing = E | D | X | L | J | B | S | P | M;
    using u64_kv = key_value<std::uint64_t, Address>;
    using u32_kv = key_value<std::uint32_t, std::uint32_t>;
    using Kind10 = BIndexKind<UniqueAddress, std::less<UniqueAddress>, c_morphing, 40>;
    using Kind11 = BIndexKind<UniqueAddress, std::less<UniqueAddress>, E | C | D | L | J | B | S | P | M, 40,
                              std::uint64_t>;
    using Kind12 = BIndexKind<std::uint64_t, std::less<std::uint64_t>, c_morphing, 40>;
    using Kind13 = BIndexKind<XValue, std::less<XValue>, c_morphing, 44>;
    using Kind14 = BIndexKind<o_typed_item, std::less<o_typed_item>, c_morphing, 41>;
    using Kind15 = BIndexKind<o_pair_item, std::less<o_pair_item>, c_morphing, 50>;
    using Kind16 = BIndexKind<BlockItemT<std::int64_t>, BlockItemT<std::int64_t>::CompT, c_morphing, 48>;
    using Kind17 = BIndexKind<BlockItemT<std::uint64_t>, BlockItemT<std::uint64_t>::CompT, c_morphing, 48>;
    using Kind18 = BIndexKind<RT_ItemT<std::int64_t>, std::less<RT_ItemT<std::int64_t>>, E | C | D | L | S | P | M, 56>;
    using Kind19 =
        BIndexKind<RT_ItemT<std::uint64_t>, std::less<RT_ItemT<std::uint64_t>>, E | C | D | L | S | P | M, 56>;
    using Kind20 = BIndexKind<key_value<TagAddress, Address>, std::less<>, E | D | X | L | J | S | P | M, 48>;
    using Kind21 = BIndexKind<key_value<num_pack, Address>, std::less<>, E | D | X | L | J | S | P | M, 56>;
    using Kind22 = BIndexKind<u64_kv, std::less<>, E | D | L | J | S | P | M, 48>;
    using Kind23 = BIndexKind<u64_kv, u64_kv::comparer, E | L | S, 48>;
    using Kind24 = BIndexKind<u32_kv, u32_kv::comparer, E | L | S, 40>;
    using Kind25 = BIndexKind<key_value<std::uint64_t, ContentBucketRef>, std::less<>, E | D | L | S | M, 49>;
    using Kind26 = BIndexKind<key_value<std::uint64_t, TypedIndexAddrSet>, std::less<>, E | D | X | L | S | M, 50>;
    using Kind27 = BIndexKind<key_value<std::uint64_t, TypedIndexAddrDict>, std::less<>, E | D | X | L | S | M, 59>;
    using Kind28 = BIndexKind<hvk_ptr<Class>, std::less<hvk_ptr<Class>>, E | L | S, 40>;
    using Kind29 = BIndexKind<PtrT, std::less<PtrT>, E | L | S, 36>;
    // maps
    using Kind30 = MapKind<o_simple<hvk_ptr<Class>>, E | F | S>;
    using Kind31 = MapKind<o_simple<hvk_ptr<Enum>>, E | F>;
    using Kind32 = MapKind<o_simple<Address>, U | F, std::string>;
    using Kind33 = MapKind<o_simple<std::uint32_t>, U | D | F | S | M>;
    using Kind34 = MapKind<o_simple<MapItemT>, E | D | F | M, std::string>;

}
