// v_bvector<T>: the paged persistent vector of fixed-width items T (lists, byte arrays, enum
// orders, slot tables, field masks, the collector's addresses). The handle is a v_object on
// the 34-byte head (o_bvector); items live in data blocks of 2^S items (S: the largest s with
// sizeof(T) * 2^s <= the page size), under a tree of pointer blocks of 2^P u64 addresses once
// there is more than one data block. A vector of at most 2^(S-1) items keeps one smaller block
// whose capacity is the least power of two that holds them: its block class c, 2^(S-c) items
// (capped at class 12). The class is never stored: it follows from the size and options.
// Blocks are named by a key (level, index): data blocks level 0, pointer blocks 1 and up; the
// root is (height - 1, 0). Pointer-block slots past the last live child may keep the address
// of a freed block, so every walk is bounded by the size, never by non-zero slots.
// Geometry: from the memspace for a new vector, from the head's page size for a stored one.
// Writes go through handles: the pointer blocks touched by writes (m_pb_cache) and the current
// data block (m_last_block), kept until detach; commit only unmaps them. Reads (getItem, the
// iterators) make no handle: they read items through the pages of their blocks (BlockParts),
// taking only the items' bytes, and find the blocks in m_blocks, the data-block addresses the
// vector made or read down the tree, kept until detach. Items are copied by bytes (bvector_item).
// Thread-safety: m_mutex (progressive) guards the two caches: lookups hold it shared, inserts
// get it unique by an upgrade and, when the upgrade is refused, by escalating and looking
// again. Items, the head, the class cache and m_blocks are not guarded (iterators store its
// entries atomically), and items are read through the current block after the lock is gone:
// one vector is used by one thread at a time (the owner's fixture locks), except that
// iterators may walk it from several threads while nothing else uses it, each mapping pages
// under the API mutex as every path that maps pages does.
// Failures: allocation and mapping errors propagate; a growth that fails part-way frees the
// blocks it made and leaves size, root and caches as they were; the size grows only after the
// blocks for it exist.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <core/collections/vector/BlockParts.hpp>
#include <core/collections/vector/BlockTable.hpp>
#include <core/collections/vector/o_block_data.hpp>
#include <core/collections/vector/o_bvector.hpp>
#include <core/collections/vector/v_bdata_block.hpp>
#include <core/memory/Memspace.hpp>
#include <core/utils/progressive_mutex.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/safe_buf_t.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk
{

    template <typename T> class v_bvector : public v_object<o_bvector>
    {
        using base_type = v_object<o_bvector>;
        static_assert(base_type::c_fixed_size == 0, "a head is mapped over its whole allocation");

    public:
        using item_type = T;
        using block_type = v_bdata_block<T>;
        using ptr_block_type = v_bdata_block<std::uint64_t>;
        using scoped_lock = progressive_mutex::scoped_lock;
        // (level, index)
        using BlockKey = std::pair<std::int32_t, std::int32_t>;

        static constexpr std::uint64_t c_item_size = sizeof(T);
        static constexpr std::uint64_t c_max_class = 12;

        // The block constructors of one class: a new zero-filled block (memspace, data shift),
        // and a handle on a stored block that maps nothing yet.
        struct BlockConstructors
        {
            block_type (*create)(Memspace &, std::uint32_t);
            block_type (*open)(const mptr &);
        };
        static const std::array<BlockConstructors, c_max_class + 1> m_interface_array;

        class const_iterator;
        // Only read through, like the read iterator.
        using iterator = const_iterator;

        // No head: for initUnique.
        v_bvector() = default;

        // A new empty vector: a head of 34 bytes (a page with full_pages), mapped for writing.
        explicit v_bvector(Memspace &memspace, BVectorFlags options = {}, AccessFlags access_mode = {})
            : base_type(memspace, memspace.getPageSize(), options, access_mode)
        {
            setGeometry(memspace.getPageSize());
        }

        // The stored vector at the address; its head is mapped for reading at once.
        // BadAddressException "Invalid address access" when the head's page size gives no
        // geometry (fewer than two items or two addresses per page).
        explicit v_bvector(const mptr &ptr, AccessFlags access_mode = {}) : base_type(ptr)
        {
            this->m_access_mode |= access_mode;
            setGeometry(checkedPageSize((*this)->getPageSize()));
        }

        // As the open, after checking the head against a live allocation at the address: the
        // head must fit in size bytes (0: the allocation's size), which must not exceed the
        // allocation. BadAddressException "Invalid address access" otherwise.
        v_bvector(tag_verified, const mptr &ptr, std::uint64_t size = 0, AccessFlags access_mode = {})
            : base_type(ptr)
        {
            this->m_access_mode |= access_mode;
            std::uint64_t alloc_size = 0;
            const bool valid = this->getMemspace().isAddressValid(this->getAddress(), c_realm, &alloc_size);
            if (size == 0) {
                size = alloc_size;
            }
            if (!valid || size > alloc_size || size > UINT32_MAX) {
                safe_buf_t::m_bad_address();
            }
            this->assureInitialized(static_cast<std::uint32_t>(size));
            o_bvector::safeSizeOf(safe_buf_t(this->buffer(), this->buffer() + size));
            setGeometry(checkedPageSize((*this)->getPageSize()));
        }

        // Takes the other's head, geometry and caches; the other is left without a head.
        v_bvector(v_bvector &&other) noexcept
            : base_type(std::move(other)), m_db_shift(other.m_db_shift), m_db_mask(other.m_db_mask),
              m_pb_shift(other.m_pb_shift), m_pb_mask(other.m_pb_mask), m_bclass(other.m_bclass),
              m_pb_cache(std::move(other.m_pb_cache)), m_last_block_key(other.m_last_block_key),
              m_last_block(std::move(other.m_last_block)), m_blocks(std::move(other.m_blocks))
        {
            other.dropCaches();
        }

        // Drops this handle's caches and takes the other's head and geometry; the other is
        // left without a head and caches.
        v_bvector &operator=(v_bvector &&other) noexcept
        {
            if (this != &other) {
                dropCaches();
                base_type::operator=(std::move(other));
                m_db_shift = other.m_db_shift;
                m_db_mask = other.m_db_mask;
                m_pb_shift = other.m_pb_shift;
                m_pb_mask = other.m_pb_mask;
                m_bclass = other.m_bclass;
                other.dropCaches();
            }
            return *this;
        }

        v_bvector(const v_bvector &) = delete;
        v_bvector &operator=(const v_bvector &) = delete;

        // On a handle without a head: a new 34-byte head at a unique address; returns the
        // instance id, for the owner to keep in the head's instance field.
        std::uint16_t initUnique(Memspace &memspace, AccessFlags access_mode = {})
        {
            const std::uint16_t instance_id =
                base_type::initUnique(memspace, memspace.getPageSize(), BVectorFlags(), access_mode);
            setGeometry(memspace.getPageSize());
            dropCaches();
            return instance_id;
        }

        // The same, then every item of the other vector appended in order.
        std::uint16_t initUnique(Memspace &memspace, const v_bvector &other, AccessFlags access_mode = {})
        {
            const std::uint16_t instance_id = initUnique(memspace, access_mode);
            for (const_iterator it = other.begin(), end = other.end(); it != end; ++it) {
                setItem(size(), *it);
            }
            return instance_id;
        }

        std::uint64_t size() const { return (*this)->getSize(); }
        bool empty() const { return size() == 0; }

        // 0 when empty, 1 for a single data block, else 1 + the pointer levels above the blocks.
        std::int32_t height() const
        {
            const std::uint64_t count = size();
            if (count == 0) {
                return 0;
            }
            std::uint64_t d = (count - 1) >> (m_db_shift - getClass());
            std::int32_t h = 1;
            while (d != 0) {
                d = shiftRight(d, m_pb_shift);
                ++h;
            }
            return h;
        }

        std::uint32_t getDataShift() const { return m_db_shift; }
        std::uint32_t getPtrShift() const { return m_pb_shift; }

        // {first, end} of the item range of the data block holding the index, at the class.
        std::pair<std::uint64_t, std::uint64_t> getDataBlockRange(std::uint64_t index) const
        {
            const std::uint64_t shift = m_db_shift - getClass();
            const std::uint64_t block = index >> shift;
            return {block << shift, (block + 1) << shift};
        }
        std::pair<std::uint64_t, std::uint64_t> getDataBlockRange(BlockKey key) const
        {
            const std::uint64_t shift = m_db_shift - getClass();
            const std::uint64_t block = static_cast<std::uint64_t>(key.second);
            return {block << shift, (block + 1) << shift};
        }
        // The items stored in the data block.
        std::uint64_t getDataBlockSize(BlockKey key) const
        {
            return std::min(size() - getDataBlockRange(key).first, blockCapacity(getClass()));
        }

        // A lock on the block caches, holding nothing yet, for the block operations below.
        scoped_lock newLock() const { return scoped_lock(m_mutex); }

        // The address of the block, read from its parent's slot (the head's root for the root).
        // Every pointer block on the way enters the cache. Requires: a block of the tree.
        Address getBlockPtr(BlockKey key, scoped_lock &lock) const
        {
            return walkTo(key, [&](std::uint64_t address, BlockKey current, std::uint64_t slot) {
                return slotOf(*modifyPtrBlock(address, current, lock), slot);
            });
        }

        // The cached pointer-block handle for the key; absent, a new unmapped handle on the
        // address is cached, under the unique hold (escalating when the upgrade is refused,
        // then looking again).
        std::shared_ptr<ptr_block_type> modifyPtrBlock(std::uint64_t address, BlockKey key, scoped_lock &lock) const
        {
            if (auto cached = findOrHoldUniquely(key, lock)) {
                return cached;
            }
            auto block = std::make_shared<ptr_block_type>(mptr(this->getMemspace(), Address(address)));
            m_pb_cache.emplace(key, block);
            return block;
        }

        // The cached pointer-block handle for the key, looked up through the tree when absent.
        std::shared_ptr<ptr_block_type> getPtrBlock(BlockKey key, scoped_lock &lock) const
        {
            lock.readLock();
            if (const auto it = m_pb_cache.find(key); it != m_pb_cache.end()) {
                return it->second;
            }
            return modifyPtrBlock(getBlockPtr(key, lock), key, lock);
        }

        // The current data block, made the block with the key. lock: a first call takes it
        // shared; a held one is escalated to unique.
        block_type &getDataBlock(BlockKey key, scoped_lock &lock) const
        {
            std::optional<Address> address;
            for (;;) {
                lock.lock();
                if (m_last_block && m_last_block_key == key) {
                    return *m_last_block;
                }
                if (!address) {
                    address = getBlockPtr(key, lock);
                }
                if (lock.upgradeToUniqueLock()) {
                    break;
                }
            }
            m_last_block = m_interface_array[getClass()].open(mptr(this->getMemspace(), *address));
            m_last_block_key = key;
            return *m_last_block;
        }

        // Calls back with (address, is a data block) once for every distinct live block of the
        // tree under the root at the level holding count items: a depth-first walk that stops
        // at the last live data block and never follows a slot beyond it.
        void getEveryBlock(std::uint64_t root, std::int32_t level, std::uint64_t count,
                           const std::function<void(std::uint64_t, bool)> &callback) const
        {
            struct Entry
            {
                std::uint64_t address;
                std::int32_t level;
                std::uint64_t next_slot = 0;
                std::optional<ptr_block_type> block = {};
            };
            const std::uint64_t full_block = std::uint64_t(1) << m_db_shift;
            const std::uint64_t slots = std::uint64_t(1) << m_pb_shift;
            std::vector<Entry> stack;
            stack.push_back({root, level});
            std::unordered_set<std::uint64_t> visited;
            std::uint64_t remaining = count;
            while (!stack.empty()) {
                Entry &top = stack.back();
                if (top.address == 0) {
                    stack.pop_back();
                    continue;
                }
                if (visited.insert(top.address).second) {
                    callback(top.address, top.level == 0);
                }
                if (top.level == 0) {
                    if (remaining <= full_block) {
                        return;
                    }
                    remaining -= full_block;
                    stack.pop_back();
                    continue;
                }
                if (top.next_slot == slots) {
                    stack.pop_back();
                    continue;
                }
                if (!top.block) {
                    top.block.emplace(mptr(this->getMemspace(), Address(top.address)));
                }
                const std::uint64_t child = slotOf(*top.block, top.next_slot++);
                const std::int32_t child_level = top.level - 1;
                stack.push_back({child, child_level});
            }
        }

        // The item at the index, read through the pages of its block (BlockParts): in place when
        // the fast page table holds them, else through the current block when it is the item's
        // and mapped, else mapping the item's bytes; a block over two pages is mapped whole while
        // a boundary lock across it is alive. A block's address is looked up once (m_blocks).
        // Requires: index < size().
        T getItem(std::uint64_t index) const
        {
            const std::uint64_t number = index >> m_db_shift;
            const std::uint64_t offset = itemOffset(index);
            if (const std::uint64_t entry = m_blocks.find(number); entry != 0) {
                const FastPageTable::View pages = prefix().fastPagesView();
                const Address block(entry & c_entry_address);
                const std::uint8_t *bytes = pages.findRange(Address(block + offset), c_item_size);
                if (bytes && BlockParts::inParts(static_cast<BlockParts::Shape>(entry >> c_entry_shape),
                                                 BlockParts::pageBoundary(block, pages.pageShift()))) {
                    return bvector_item<T>::load(bytes);
                }
            }
            return readItem(number, offset);
        }

        // Writes the item, growing the vector to index + 1 items first when needed.
        void setItem(std::uint64_t index, const T &item) { bvector_item<T>::store(modifyBytes(index), item); }

        // The item writable in place, growing as setItem does. For items of alignment 1.
        T *modifyItem(std::uint64_t index)
        {
            static_assert(alignof(T) == 1, "items lie at any byte");
            return reinterpret_cast<T *>(modifyBytes(index));
        }

        // Appends count item slots. In a vector that never shrank they are zero.
        void growBy(std::uint64_t count)
        {
            if (count == 0) {
                return;
            }
            // the head writable before any block is made, so the size and root writes cannot fail
            this->modify();
            const bool was_empty = empty();
            if (!was_empty) {
                const std::uint64_t current = size();
                const std::uint64_t k = std::min(getDataBlockRange(current - 1).second - current, count);
                setSize(current + k);
                count -= k;
            } else {
                m_bclass = classFor(count);
            }
            bool first_block = was_empty;
            while (count > 0) {
                const std::uint64_t block_class = getClass();
                std::uint64_t k;
                if (first_block || block_class == 0) {
                    push_block();
                    k = std::min(blockCapacity(block_class), count);
                    first_block = false;
                } else {
                    growBlock(classFor(size() + count));
                    k = std::min(count, getDataBlockRange(std::uint64_t(0)).second - size());
                }
                setSize(size() + k);
                count -= k;
            }
        }

        // Removes count items from the end, freeing the data blocks they leave empty and the
        // pointer blocks those leave empty; a single remaining block shrinks to the new class.
        // Removed items' bytes stay in blocks that remain. Requires: count <= size().
        void pop_back(std::uint64_t count)
        {
            if (count == 0) {
                return;
            }
            this->modify();
            BlockKey key{0, static_cast<std::int32_t>((size() - 1) >> m_db_shift)};
            std::uint64_t in_block = getDataBlockSize(key);
            while (count >= in_block) {
                {
                    scoped_lock lock(m_mutex);
                    lock.uniqueLock();
                    destroyDataBlock(key, lock);
                }
                setSize(size() - in_block);
                count -= in_block;
                // every earlier block is full
                in_block = blockCapacity(getClass());
                --key.second;
                if (count == 0) {
                    break;
                }
            }
            if (count > 0) {
                // the smaller block made first (it keeps the items below the new size), so that
                // a failure leaves the size and the items as they were
                if (height() == 1) {
                    growBlock(classFor(size() - count));
                }
                setSize(size() - count);
            }
            m_bclass.reset();
        }

        // Removes the last item and returns it. Requires: a non-empty vector.
        T pop_back()
        {
            const T last = getItem(size() - 1);
            pop_back(1);
            return last;
        }

        // Removes the item at the position, shifting the later ones down; a position at or
        // past the last item removes the last. A failure leaves the items as they were: the
        // slots the shift writes are made writable and the last item taken off (which may
        // allocate) before any item moves. Requires: a non-empty vector.
        void erase(std::uint64_t position)
        {
            if (position + 1 >= size()) {
                pop_back(1);
                return;
            }
            for (std::uint64_t j = position; j + 1 < size(); ++j) {
                modifyBytes(j);
            }
            const T last = pop_back();
            for (std::uint64_t j = position; j + 1 < size(); ++j) {
                setItem(j, getItem(j + 1));
            }
            setItem(size() - 1, last);
        }

        // Removes the items at the positions, refilling each hole from the end of the vector.
        // Requires: distinct positions below the size, ascending.
        void swapAndPop(const std::vector<std::uint64_t> &positions)
        {
            if (positions.size() == size()) {
                pop_back(size());
                return;
            }
            std::set<std::uint64_t> pending(positions.begin(), positions.end());
            for (const std::uint64_t position : positions) {
                if (position >= size()) {
                    break;
                }
                std::uint64_t tail = 0;
                while (tail < size() && pending.count(size() - 1 - tail) != 0) {
                    pending.erase(size() - 1 - tail);
                    ++tail;
                }
                pop_back(tail);
                if (position < size()) {
                    setItem(position, pop_back());
                    pending.erase(position);
                }
            }
        }

        // Frees every block and the head; the handle is left without an address.
        void destroy()
        {
            {
                scoped_lock lock(m_mutex);
                lock.uniqueLock();
                destroyAllBlocks(lock);
                dropCaches();
            }
            base_type::destroy();
        }

        // Unmaps the cached pointer blocks, the current data block and the head; the handles
        // stay cached.
        void commit() const
        {
            scoped_lock lock(m_mutex);
            lock.uniqueLock();
            for (const auto &entry : m_pb_cache) {
                entry.second->commit();
            }
            if (m_last_block) {
                m_last_block->commit();
            }
            base_type::commit();
        }

        // Forgets every cached block, the class and the head's mapping: the next access reads
        // the stored state again.
        void detach() const
        {
            scoped_lock lock(m_mutex);
            lock.uniqueLock();
            dropCaches();
            base_type::detach();
        }

        const_iterator begin() const { return const_iterator(*this, 0); }
        const_iterator end() const { return const_iterator(*this, size()); }

    private:
        // An entry of m_blocks: the block's address in the low bits, its shape above.
        static constexpr unsigned c_entry_shape = 62;
        static constexpr std::uint64_t c_entry_address = (std::uint64_t(1) << c_entry_shape) - 1;

        // Where a read walk left the tree: the pointer block above the data blocks it reached
        // and that block's number at level 1, so that the next data block under it takes one
        // slot read. Null before a walk, and for a vector of one block.
        struct Parent
        {
            Address m_address = 0;
            std::uint64_t m_number = 0;
        };

        // What one push_block made, to undo it when a later step fails.
        struct Growth
        {
            std::vector<BlockKey> m_created;
            std::uint64_t m_new_root = 0;
        };

        struct KeyHash
        {
            std::size_t operator()(const BlockKey &key) const
            {
                return std::hash<std::int64_t>()(std::int64_t(key.first) * 113 + key.second);
            }
        };

        // The cached pointer-block handle for the key; null once the lock holds the mutex
        // uniquely without one (after a refused upgrade: escalated, then looked up again).
        std::shared_ptr<ptr_block_type> findOrHoldUniquely(BlockKey key, scoped_lock &lock) const
        {
            lock.readLock();
            for (;;) {
                if (const auto it = m_pb_cache.find(key); it != m_pb_cache.end()) {
                    return it->second;
                }
                if (lock.upgradeToUniqueLock()) {
                    return nullptr;
                }
                lock.lock();
            }
        }

        // The address of the block with the key, from the head's root down: slot(address, key,
        // slot index) reads each pointer block's slot on the way. Requires: a block of the tree.
        template <typename SlotF> Address walkTo(BlockKey key, SlotF &&slot) const
        {
            std::uint64_t address = (*this)->getRoot();
            BlockKey current{height() - 1, 0};
            while (current.first > key.first) {
                const std::int32_t level = current.first - 1;
                const std::uint64_t shift = m_pb_shift * static_cast<std::uint64_t>(level - key.first);
                const auto index = static_cast<std::int32_t>(shiftRight(static_cast<std::uint64_t>(key.second), shift));
                const BlockKey next{level, index};
                address = slot(address, current, static_cast<std::uint64_t>(next.second) & m_pb_mask);
                current = next;
            }
            return Address(address);
        }

        Prefix &prefix() const { return this->getMemspace().getPrefix(); }

        BlockParts partsOf(Address address, std::uint64_t bytes) const
        {
            return BlockParts(address, bytes, this->getMemspace().getPageShift());
        }

        // The block at the address, once its allocation is found to hold the bytes; else
        // BadAddressException "Invalid address access" (a damaged link).
        BlockParts checkedBlock(Address address, std::uint64_t bytes) const
        {
            if (!address.isValid() ||
                this->getMemspace().getAllocator().getAllocSize(address, block_type::c_realm) < bytes) {
                safe_buf_t::m_bad_address();
            }
            return partsOf(address, bytes);
        }

        std::uint64_t readSlot(const BlockParts &block, std::uint64_t slot) const
        {
            std::uint8_t bytes[sizeof(std::uint64_t)];
            block.read(prefix(), slot * sizeof(std::uint64_t), sizeof(bytes), bytes);
            return bvector_item<std::uint64_t>::load(bytes);
        }

        // The data block with the number, read down the tree through the pages with every block
        // checked against its allocation: from the parent when the block is under it, else from
        // the root, and the parent follows the walk. Takes no lock and makes no handle.
        // Requires: a data block of the tree.
        BlockParts readDataBlock(std::uint64_t number, Parent &parent) const
        {
            std::uint64_t address;
            if (parent.m_address.isValid() && (number >> m_pb_shift) == parent.m_number) {
                address = readSlot(partsOf(parent.m_address, ptrBlockBytes()), number & m_pb_mask);
            } else {
                Address last = 0;
                address = walkTo({0, static_cast<std::int32_t>(number)},
                                 [&](std::uint64_t at, BlockKey, std::uint64_t slot) {
                                     last = Address(at);
                                     return readSlot(checkedBlock(last, ptrBlockBytes()), slot);
                                 });
                parent = {last, number >> m_pb_shift};
            }
            return checkedBlock(Address(address), blockBytes(getClass()));
        }

        // The data block with the number: from m_blocks when known, else read down the tree and
        // entered there.
        BlockParts dataBlock(std::uint64_t number) const
        {
            if (const std::uint64_t entry = m_blocks.find(number); entry != 0) {
                return partsOf(Address(entry & c_entry_address), blockBytes(getClass()));
            }
            Parent parent;
            const BlockParts block = readDataBlock(number, parent);
            // the table grows to hold every block, for the iterators to fill
            const std::uint64_t count = ((size() - 1) >> (m_db_shift - getClass())) + 1;
            if (number < count) {
                m_blocks.enter(number, entryOf(block), count);
            }
            return block;
        }

        // m_blocks' entry for the block; 0 (none) when its address does not fit one.
        std::uint64_t entryOf(const BlockParts &block) const
        {
            const std::uint64_t address = block.getAddress();
            return (address & ~c_entry_address) == 0 ? address | (std::uint64_t(block.shape()) << c_entry_shape) : 0;
        }

        [[gnu::noinline]] T readItem(std::uint64_t number, std::uint64_t offset) const
        {
            if (m_last_block && m_last_block_key == BlockKey{0, static_cast<std::int32_t>(number)} &&
                m_last_block->isAttached()) {
                return bvector_item<T>::load(m_last_block->readBytes(blockBytes(getClass())) + offset);
            }
            std::uint8_t bytes[c_item_size];
            dataBlock(number).read(prefix(), offset, c_item_size, bytes);
            return bvector_item<T>::load(bytes);
        }

        static std::uint64_t shiftRight(std::uint64_t value, std::uint64_t shift)
        {
            return shift < 64 ? value >> shift : 0;
        }

        // The largest s with width * 2^s <= page_size (0 when none).
        static std::uint32_t shiftFor(std::uint64_t width, std::uint64_t page_size)
        {
            std::uint32_t shift = 0;
            while ((width << (shift + 1)) <= page_size) {
                ++shift;
            }
            return shift;
        }

        static std::uint64_t checkedPageSize(std::uint64_t page_size)
        {
            if (shiftFor(c_item_size, page_size) == 0 || shiftFor(sizeof(std::uint64_t), page_size) == 0) {
                safe_buf_t::m_bad_address();
            }
            return page_size;
        }

        template <std::uint64_t C> static block_type createNewDataBlock(Memspace &memspace, std::uint32_t db_shift)
        {
            return block_type(memspace, c_item_size << (db_shift - C), AccessFlags());
        }
        template <std::uint64_t C> static block_type createNewExistingDataBlock(const mptr &ptr)
        {
            return block_type(ptr);
        }
        template <std::size_t... C>
        static constexpr std::array<BlockConstructors, c_max_class + 1> makeInterfaceArray(std::index_sequence<C...>)
        {
            return {BlockConstructors{&createNewDataBlock<C>, &createNewExistingDataBlock<C>}...};
        }

        void setGeometry(std::uint64_t page_size)
        {
            m_db_shift = shiftFor(c_item_size, page_size);
            m_db_mask = (std::uint32_t(1) << m_db_shift) - 1;
            m_pb_shift = shiftFor(sizeof(std::uint64_t), page_size);
            m_pb_mask = (std::uint32_t(1) << m_pb_shift) - 1;
        }

        // The class of a vector of count items (count > 0).
        std::uint64_t classFor(std::uint64_t count) const
        {
            const std::uint64_t half = std::uint64_t(1) << (m_db_shift - 1);
            if ((*this)->getOptions()[BVectorOptions::full_pages] || count > half) {
                return 0;
            }
            std::uint64_t block_class = 1;
            for (std::uint64_t capacity = half; block_class < m_db_shift && (capacity >> 1) >= count; capacity >>= 1) {
                ++block_class;
            }
            return std::min(block_class, c_max_class);
        }

        std::uint64_t getClass() const
        {
            if (!m_bclass) {
                m_bclass = classFor(std::max<std::uint64_t>(size(), 1));
            }
            return *m_bclass;
        }

        std::uint64_t blockCapacity(std::uint64_t block_class) const
        {
            return std::uint64_t(1) << (m_db_shift - block_class);
        }
        std::uint64_t blockBytes(std::uint64_t block_class) const { return c_item_size * blockCapacity(block_class); }
        std::uint64_t ptrBlockBytes() const { return sizeof(std::uint64_t) << m_pb_shift; }
        BlockKey dataKey(std::uint64_t index) const { return {0, static_cast<std::int32_t>(index >> m_db_shift)}; }
        std::uint64_t itemOffset(std::uint64_t index) const { return (index & m_db_mask) * c_item_size; }

        std::uint64_t slotOf(const ptr_block_type &block, std::uint64_t slot) const
        {
            return bvector_item<std::uint64_t>::load(block.readBytes(ptrBlockBytes()) + slot * sizeof(std::uint64_t));
        }
        void storeSlot(ptr_block_type &block, std::uint64_t slot, std::uint64_t address)
        {
            std::uint8_t *slots = block.writeBytes(ptrBlockBytes());
            bvector_item<std::uint64_t>::store(slots + slot * sizeof(std::uint64_t), address);
        }

        void setSize(std::uint64_t count) { this->modify()->setSize(count); }
        void setRoot(std::uint64_t address) { this->modify()->setRoot(address); }

        void dropCaches() const
        {
            m_pb_cache.clear();
            m_last_block.reset();
            m_last_block_key = {0, 0};
            m_bclass.reset();
            m_blocks.clear();
        }

        std::uint8_t *modifyBytes(std::uint64_t index)
        {
            if (index >= size()) {
                growBy(index - size() + 1);
            }
            block_type *block;
            {
                scoped_lock lock(m_mutex);
                block = &getDataBlock(dataKey(index), lock);
            }
            return block->writeBytes(blockBytes(getClass())) + itemOffset(index);
        }

        // Drops the handle of a block nothing refers to and frees it.
        void discard(std::uint64_t address) { this->getMemspace().free(Address(address)); }

        std::shared_ptr<ptr_block_type> newPtrBlock()
        {
            return std::make_shared<ptr_block_type>(this->getMemspace(), ptrBlockBytes(), AccessFlags());
        }

        // Adds a data block after the last one, linking it under the tree (new pointer blocks
        // and a new root as needed). The root changes last; on failure the blocks made are
        // freed and forgotten. It does not become the current block.
        void push_block()
        {
            const std::uint64_t block_class = getClass();
            const std::uint64_t count = size();
            block_type block = m_interface_array[block_class].create(this->getMemspace(), m_db_shift);
            const std::uint64_t address = block.getAddress();
            block = block_type();
            const std::uint64_t entry = entryOf(partsOf(Address(address), blockBytes(block_class)));
            if ((count >> (m_db_shift - block_class)) == 0) {
                setRoot(address);
                m_blocks.enter(0, entry);
                return;
            }
            const std::uint64_t number = count >> m_db_shift;
            scoped_lock lock(m_mutex);
            Growth growth;
            try {
                std::shared_ptr<ptr_block_type> parent = createPtrBlock(
                    {1, static_cast<std::int32_t>(shiftRight(number, m_pb_shift))}, lock, growth);
                storeSlot(*parent, number & m_pb_mask, address);
                if (growth.m_new_root != 0) {
                    setRoot(growth.m_new_root);
                }
                m_blocks.enter(number, entry);
            } catch (...) {
                for (const BlockKey &key : growth.m_created) {
                    const auto it = m_pb_cache.find(key);
                    const std::uint64_t created = it->second->getAddress();
                    m_pb_cache.erase(it);
                    discard(created);
                }
                discard(address);
                throw;
            }
        }

        // The pointer block with the key, made when it does not exist yet: above the root it
        // becomes the new root (recorded in growth, the head is left to the caller), otherwise
        // it is linked into its parent, made the same way. Every block made is cached and
        // recorded in growth.
        std::shared_ptr<ptr_block_type> createPtrBlock(BlockKey key, scoped_lock &lock, Growth &growth)
        {
            if (auto cached = findOrHoldUniquely(key, lock)) {
                return cached;
            }
            const std::int32_t h = height();
            const std::uint64_t count = size();
            const BlockKey parent_key{key.first + 1, static_cast<std::int32_t>(shiftRight(key.second, m_pb_shift))};
            const std::uint64_t slot = static_cast<std::uint64_t>(key.second) & m_pb_mask;
            std::shared_ptr<ptr_block_type> block;
            const bool new_root = count == 0 || key.first >= h;
            if (new_root) {
                block = newPtrBlock();
                storeSlot(*block, 0, (*this)->getRoot());
                growth.m_new_root = block->getAddress();
            } else {
                const bool is_root = key.first == h - 1 && key.second == 0;
                const std::uint64_t last =
                    shiftRight(count - 1, m_pb_shift * static_cast<std::uint64_t>(key.first) + m_db_shift);
                if (static_cast<std::uint64_t>(key.second) <= last) {
                    const std::uint64_t address =
                        is_root ? (*this)->getRoot() : slotOf(*getPtrBlock(parent_key, lock), slot);
                    block = std::make_shared<ptr_block_type>(mptr(this->getMemspace(), Address(address)));
                    m_pb_cache.emplace(key, block);
                    return block;
                }
                block = newPtrBlock();
            }
            m_pb_cache.emplace(key, block);
            growth.m_created.push_back(key);
            if (!new_root) {
                storeSlot(*createPtrBlock(parent_key, lock, growth), slot, block->getAddress());
            }
            return block;
        }

        // Replaces the single data block by one of the new class holding its first items (all
        // of them when growing); the old block is freed once the root names the new one.
        void growBlock(std::uint64_t new_class)
        {
            const std::uint64_t old_class = getClass();
            if (old_class == new_class) {
                return;
            }
            block_type created = m_interface_array[new_class].create(this->getMemspace(), m_db_shift);
            std::uint64_t old_address;
            try {
                scoped_lock lock(m_mutex);
                const block_type &old = getDataBlock({0, 0}, lock);
                const std::uint8_t *from = old.readBytes(blockBytes(old_class));
                lock.release();
                std::memcpy(created.writeBytes(blockBytes(new_class)), from,
                            std::min(blockBytes(new_class), blockBytes(old_class)));
                old_address = old.getAddress();
            } catch (...) {
                const std::uint64_t address = created.getAddress();
                created = block_type();
                discard(address);
                throw;
            }
            setRoot(created.getAddress());
            m_blocks.clear();
            m_blocks.enter(0, entryOf(partsOf(Address(created.getAddress()), blockBytes(new_class))));
            m_bclass = new_class;
            m_last_block_key = {0, 0};
            m_last_block = std::move(created);
            discard(old_address);
        }

        // Frees the data block with the key and the pointer blocks it leaves empty.
        // Requires: the unique hold; the size not yet lowered.
        void destroyDataBlock(BlockKey key, scoped_lock &lock)
        {
            const std::uint64_t address = getDataBlock(key, lock).getAddress();
            m_last_block.reset();
            m_last_block_key = {0, 0};
            m_blocks.truncate(static_cast<std::uint64_t>(key.second));
            discard(address);
            if (key.second == 0) {
                setRoot(0);
                return;
            }
            const std::uint64_t slot = static_cast<std::uint64_t>(key.second) & m_pb_mask;
            if (slot == 0 || (slot == 1 && height() == 2)) {
                destroyPtrBlock({1, static_cast<std::int32_t>(shiftRight(key.second, m_pb_shift))}, lock);
            }
        }

        // Frees the pointer block with the key and the ones above it that it leaves empty; the
        // root, when it goes, hands the head's root to its first child.
        // Requires: the unique hold; the size not yet lowered.
        void destroyPtrBlock(BlockKey key, scoped_lock &lock)
        {
            std::shared_ptr<ptr_block_type> block;
            if (const auto it = m_pb_cache.find(key); it != m_pb_cache.end()) {
                block = it->second;
                m_pb_cache.erase(it);
            } else {
                block = std::make_shared<ptr_block_type>(mptr(this->getMemspace(), getBlockPtr(key, lock)));
            }
            const std::uint64_t first_child = key.second == 0 ? slotOf(*block, 0) : 0;
            const std::uint64_t address = block->getAddress();
            block.reset();
            discard(address);
            if (key.second == 0) {
                setRoot(first_child);
                return;
            }
            const std::uint64_t slot = static_cast<std::uint64_t>(key.second) & m_pb_mask;
            if (slot == 0 || (slot == 1 && key.first == height() - 2)) {
                destroyPtrBlock({key.first + 1, static_cast<std::int32_t>(shiftRight(key.second, m_pb_shift))}, lock);
            }
        }

        // Frees every live block once; the head keeps its root and size.
        // Requires: the unique hold.
        void destroyAllBlocks(scoped_lock &)
        {
            std::unordered_set<std::uint64_t> addresses;
            if (!empty()) {
                getEveryBlock((*this)->getRoot(), height() - 1, size(),
                              [&addresses](std::uint64_t address, bool) { addresses.insert(address); });
            }
            dropCaches();
            for (const std::uint64_t address : addresses) {
                discard(address);
            }
        }

        mutable progressive_mutex m_mutex;
        std::uint32_t m_db_shift = 0;
        std::uint32_t m_db_mask = 0;
        std::uint32_t m_pb_shift = 0;
        std::uint32_t m_pb_mask = 0;
        mutable std::optional<std::uint64_t> m_bclass;
        mutable std::unordered_map<BlockKey, std::shared_ptr<ptr_block_type>, KeyHash> m_pb_cache;
        mutable BlockKey m_last_block_key{0, 0};
        mutable std::optional<block_type> m_last_block;
        // The data blocks known until detach: made by the vector, or looked up by a read and
        // checked against their allocations. An entry holds the address, and its shape
        // (BlockParts) from bit c_entry_shape on.
        mutable BlockTable m_blocks;
    };

    template <typename T>
    const std::array<typename v_bvector<T>::BlockConstructors, v_bvector<T>::c_max_class + 1>
        v_bvector<T>::m_interface_array = v_bvector<T>::makeInterfaceArray(std::make_index_sequence<c_max_class + 1>());

    // Walks a vector forwards, reading its blocks through their pages (BlockParts) one run at a
    // time: the items inside one page, or the whole block when it must be mapped whole, kept
    // mapped by a page-layer reference of the iterator's own (a page goes on serving the next
    // block's run in it); an item over two pages is read into the iterator. The vector's current
    // block is neither used nor replaced, and no lock of the vector's is taken. It shows the
    // vector as it was when the pages it reads were mapped; owners rebuild it after changing the
    // vector.
    // Thread-safety: one thread per iterator; iterators of one vector may run on several, each
    // mapping pages under the API mutex.
    template <typename T> class v_bvector<T>::const_iterator
    {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = T;

        const_iterator() = default;
        // At the index; loads its run unless the index is the size. Requires: index <= size.
        const_iterator(const v_bvector &vector, std::uint64_t index) : m_vector(&vector), m_index(index)
        {
            if (index != vector.size()) {
                initDataBlock();
            }
        }
        // A copy reads the same run (an item over two pages from its own bytes).
        const_iterator(const const_iterator &other) : m_keep(other.m_keep) { copyFields(other); }
        // The source may then only be assigned to or destroyed.
        const_iterator(const_iterator &&other) noexcept : m_keep(std::move(other.m_keep)) { copyFields(other); }
        const_iterator &operator=(const const_iterator &other)
        {
            m_keep = other.m_keep;
            copyFields(other);
            return *this;
        }
        const_iterator &operator=(const_iterator &&other) noexcept
        {
            m_keep = std::move(other.m_keep);
            copyFields(other);
            return *this;
        }

        T operator*() const
        {
            return bvector_item<T>::load(reinterpret_cast<const std::uint8_t *>(m_run_base + m_index * c_item_size));
        }

        const_iterator &operator++()
        {
            ++m_index;
            if (m_index == m_run_end) [[unlikely]] {
                nextRun();
            }
            return *this;
        }

        friend bool operator==(const const_iterator &lhs, const const_iterator &rhs)
        {
            return lhs.m_index == rhs.m_index;
        }

        std::uint64_t getIndex() const { return m_index; }

        // Loads the block of the current index and the run there.
        void initDataBlock() { load(m_index, true); }

    private:
        // Past the end of a run: the next one, unless the vector ends. On failure the iterator
        // stays on the last item of the run.
        void nextRun()
        {
            const std::uint64_t index = m_index;
            if (index < m_vector->size()) {
                m_index = index - 1;
                load(index, index == m_end);
            }
        }

        // Stands on the item at the index, loading its block first when asked; on failure the
        // iterator is left as it was.
        void load(std::uint64_t index, bool new_block)
        {
            const v_bvector &vector = *m_vector;
            Parent parent = m_parent;
            Address block = m_block;
            std::uint64_t end = m_end;
            if (new_block) {
                const std::uint64_t number = index >> vector.m_db_shift;
                if (const std::uint64_t entry = vector.m_blocks.find(number); entry != 0) {
                    block = Address(entry & c_entry_address);
                } else {
                    const BlockParts read = vector.readDataBlock(number, parent);
                    vector.m_blocks.note(number, vector.entryOf(read));
                    block = read.getAddress();
                }
                end = std::min(vector.getDataBlockRange(index).second, vector.size());
            }
            const BlockParts parts = vector.partsOf(block, vector.blockBytes(vector.getClass()));
            const std::uint64_t offset = vector.itemOffset(index);
            Prefix &prefix = vector.prefix();
            // a new mapping for m_keep (else it stays), and the page it holds
            std::optional<MemLock> mapped;
            Address page = m_page;
            const std::uint8_t *page_bytes = m_page_bytes;
            const std::uint8_t *item = nullptr;
            std::uint64_t run_end;
            // an item that runs into the next page is read from both
            std::array<std::uint8_t, c_item_size> split;
            bool in_split = false;
            const std::uint64_t whole_items = (parts.pageEnd(offset) - offset) / c_item_size;
            if (!parts.inParts()) {
                mapped = parts.mapWhole(prefix);
                item = static_cast<const std::uint8_t *>(mapped->m_buffer) + offset;
                run_end = end;
                page_bytes = nullptr;
            } else if (whole_items == 0) {
                parts.read(prefix, offset, c_item_size, split.data());
                run_end = index + 1;
                in_split = true;
            } else {
                run_end = std::min(end, index + whole_items);
                const Address at(block + offset);
                const Address at_page = parts.pageStart(offset);
                if (!page_bytes || page != at_page) {
                    // (the page of the last run, when it is this one, is held already)
                    mapped = parts.mapPart(prefix, offset, (run_end - index) * c_item_size);
                    page = at_page;
                    page_bytes = static_cast<const std::uint8_t *>(mapped->m_buffer) - (at - at_page);
                }
                item = page_bytes + (at - at_page);
            }
            if (mapped) {
                m_keep = std::move(*mapped);
            }
            m_page = page;
            m_page_bytes = page_bytes;
            m_parent = parent;
            m_block = block;
            m_end = end;
            m_index = index;
            m_run_end = run_end;
            m_in_split = in_split;
            if (in_split) {
                m_split = split;
                item = m_split.data();
            }
            m_run_base = reinterpret_cast<std::uintptr_t>(item) - index * c_item_size;
        }

        // Every field but the reference; an item read into the other points at this one's bytes.
        void copyFields(const const_iterator &other) noexcept
        {
            m_vector = other.m_vector;
            m_page = other.m_page;
            m_page_bytes = other.m_page_bytes;
            m_parent = other.m_parent;
            m_block = other.m_block;
            m_end = other.m_end;
            m_index = other.m_index;
            m_run_end = other.m_run_end;
            m_split = other.m_split;
            m_in_split = other.m_in_split;
            m_run_base = m_in_split ? reinterpret_cast<std::uintptr_t>(m_split.data()) - m_index * c_item_size
                                    : other.m_run_base;
        }

        const v_bvector *m_vector = nullptr;
        // the walk's parent, the block and the end of its items (clamped to the size at loading)
        Parent m_parent;
        Address m_block = 0;
        std::uint64_t m_end = 0;
        std::uint64_t m_index = 0;
        // one past the last item of the run being read
        std::uint64_t m_run_end = 0;
        // the address of the run's item at index 0 (wrapping), so that advancing changes the
        // index alone
        std::uintptr_t m_run_base = 0;
        // keeps the run's bytes mapped: a part of the page at m_page, whose bytes start at
        // m_page_bytes (null when the block is mapped whole), else the whole block
        MemLock m_keep;
        Address m_page = 0;
        const std::uint8_t *m_page_bytes = nullptr;
        // an item over two pages, read from both (m_in_split: the run is this item)
        std::array<std::uint8_t, c_item_size> m_split{};
        bool m_in_split = false;
    };

}
