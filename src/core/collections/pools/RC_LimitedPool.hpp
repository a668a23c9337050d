// pools::RC_LimitedPool<T, CompT, PtrT>: a reference-counted pool of stored values T (texts)
// kept once each under a PtrT handle. Two memspaces:
//   the pool memspace  one item per value: the address of its map node (u64), then T; the
//                      item's address is the handle (LimitedPool)
//   the index memspace the 10-byte head (u16 0, u64 map address) and a v_map from the value
//                      to {u32 handle, u32 reference count}
// Invariants: each value (under CompT) has one node and one item, which name each other; a
// node's count is at least 1, and node and item go together when it reaches 0. A failed store
// of an item leaves no node behind.
// A count that would wrap past 2^32 - 1 is refused (InternalException "RC_LimitedPool:
// reference count overflow") and stays as it was.
// Handles given to the by-handle operations must be live: the pool memspace's allocator
// refuses other addresses, and an item must fit its allocation (BadAddressException "Invalid
// address access").
// Not thread-safe: used under the fixture's locks, one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include <core/collections/intrusive_tree/v_map.hpp>
#include <core/collections/pools/LimitedPool.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/serialization/base.hpp>
#include <core/serialization/compose.hpp>
#include <core/serialization/unaligned.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk::pools
{

#pragma pack(push, 1)
    // The pool's stored head, 10 bytes: u16 0, then the address of the map's head.
    class o_rc_limited_pool : public o_fixed<o_rc_limited_pool>
    {
    public:
        explicit o_rc_limited_pool(std::uint64_t map_address)
        {
            std::memset(m_bytes, 0, sizeof(m_bytes));
            storeUnaligned(m_bytes, 2, map_address);
        }

        std::uint64_t getMapAddress() const { return loadUnaligned<std::uint64_t>(m_bytes, 2); }

    private:
        std::uint8_t m_bytes[10];
    };
#pragma pack(pop)
    static_assert(sizeof(o_rc_limited_pool) == 10);

    template <typename T, typename CompT, typename PtrT> class RC_LimitedPool
    {
    public:
#pragma pack(push, 1)
        // A map node's value: the handle of its item and the reference count.
        class MapItemT : public o_fixed<MapItemT>
        {
        public:
            MapItemT(std::uint32_t pointer, std::uint32_t ref_count)
            {
                setPointer(pointer);
                setRefCount(ref_count);
            }

            std::uint32_t getPointer() const { return loadUnaligned<std::uint32_t>(m_bytes, 0); }
            void setPointer(std::uint32_t pointer) { storeUnaligned(m_bytes, 0, pointer); }
            std::uint32_t getRefCount() const { return loadUnaligned<std::uint32_t>(m_bytes, 4); }
            void setRefCount(std::uint32_t count) { storeUnaligned(m_bytes, 4, count); }

        private:
            std::uint8_t m_bytes[8];
        };
#pragma pack(pop)
        static_assert(sizeof(MapItemT) == 8);

        using map_type = v_map<MapItemT>;
        using node_ptr = typename map_type::node_ptr;
        using iterator = typename map_type::iterator;
        using item_type = o_compose<Address, T>;

        // A new empty pool: the map and the head in the index memspace.
        RC_LimitedPool(const Memspace &pool_memspace, Memspace &index_memspace)
            : m_pool(pool_memspace), m_head(index_memspace, map_type(index_memspace).getAddress()),
              m_map(mptr(index_memspace, Address(m_head->getMapAddress())))
        {
        }

        // The pool whose head is at the mptr's address in the index memspace; nothing is written.
        RC_LimitedPool(const Memspace &pool_memspace, const mptr &head)
            : m_pool(pool_memspace), m_head(head), m_map(mptr(head.getMemspace(), Address(m_head->getMapAddress())))
        {
        }

        Address getAddress() const { return m_head.getAddress(); }
        const map_type &getMap() const { return m_map; }
        // Where the values live: its allocator's range holds every handle.
        Memspace &getPoolMemspace() const { return m_pool.getMemspace(); }

        // true and the handle when the value is present; the handle is untouched otherwise.
        template <typename K> bool find(const K &key, PtrT &handle) const
        {
            const found_entry found = findEntry(key);
            if (!found.m_address.isValid()) {
                return false;
            }
            handle = found.m_pointer;
            return true;
        }

        // Adds one reference through the item's back-address.
        void addRefByAddr(PtrT handle)
        {
            node_ptr node = nodeOf(handle);
            addOne(node.modify()->value());
        }

        // Drops one reference; the last one frees the item and the node.
        void unRefByAddr(PtrT handle)
        {
            node_ptr node = nodeOf(handle);
            unRefItem(node);
        }

        // The count-down step of a node: at 0 its item is freed, the node unlinked and freed.
        void unRefItem(node_ptr &node)
        {
            MapItemT &value = node.modify()->value();
            const std::uint32_t count = value.getRefCount() - 1;
            value.setRefCount(count);
            if (count != 0) {
                return;
            }
            const PtrT handle = value.getPointer();
            m_pool.getMemspace().free(toAddress(handle));
            m_map.erase(node);
        }

        void commit() const
        {
            m_head.commit();
            m_map.commit();
        }
        void detach() const
        {
            m_head.detach();
            m_map.detach();
        }

        static Address toAddress(PtrT handle) { return Address(static_cast<std::uint64_t>(handle)); }

    protected:
        // The value's handle, adding a reference when it is present and add_ref is set; an
        // absent value is inserted with count 1 and added is set. On a failed store of its
        // item the new node is unlinked and freed before the failure propagates.
        template <typename K> PtrT insert(const K &key, bool add_ref, bool &added)
        {
            typename map_type::algorithms::link_data place;
            std::uint64_t depth = 0;
            const found_entry found = findEntry(key, &place, &depth);
            if (found.m_address.isValid()) {
                if (add_ref) {
                    node_ptr node(mptr(m_map.getMemspace(), found.m_address));
                    addOne(node.modify()->value());
                }
                return found.m_pointer;
            }
            node_ptr node = *m_map.insert_equal_at(place, depth, key, MapItemT(0, 1));
            PtrT handle;
            try {
                handle = m_pool.add(node.getAddress(), key);
            } catch (...) {
                m_map.erase(node);
                throw;
            }
            node.modify()->value().setPointer(handle);
            added = true;
            return handle;
        }

        // A handle on the item; safeConstRef maps it and checks it within its allocation.
        v_ptr<item_type> openItem(PtrT handle) const
        {
            return v_ptr<item_type>(mptr(m_pool.getMemspace(), toAddress(handle)));
        }

    private:
        // One more reference; the count stays as it was when it would wrap to 0, which one
        // unRef later would take for the last reference.
        static void addOne(MapItemT &value)
        {
            const std::uint32_t count = value.getRefCount();
            if (count == std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
                THROWF_COLD(InternalException, "RC_LimitedPool: reference count overflow");
            }
            value.setRefCount(count + 1);
        }

        // What a lookup reads of the node holding the value: its address (0: none) and handle,
        // taken while the search stands on it.
        struct found_entry
        {
            Address m_address = 0;
            PtrT m_pointer = 0;

            template <typename CursorT> void note(const CursorT &x)
            {
                m_address = x.getAddress();
                m_pointer = v_map_node_traits<MapItemT>::value_of(x).getPointer();
            }
        };

        // The map's node of the value, read without a handle on it; with place, also where an
        // absent value's node goes.
        template <typename K>
        found_entry findEntry(const K &key, typename map_type::algorithms::link_data *place = nullptr,
                              std::uint64_t *depth = nullptr) const
        {
            return map_type::algorithms::template find_descent<found_entry>(m_map, key, m_map.getComparator(), place,
                                                                            depth);
        }

        node_ptr nodeOf(PtrT handle)
        {
            const v_ptr<item_type> item = openItem(handle);
            const std::uint64_t back = item.safeConstRef()->first().value();
            return node_ptr(mptr(m_map.getMemspace(), Address(back)));
        }

        LimitedPool<item_type, PtrT> m_pool;
        v_object<o_rc_limited_pool> m_head;
        map_type m_map;
    };

}
