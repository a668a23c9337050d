// vtypeless: the untyped persistent handle. It names a record by its address inside a memspace
// and holds at most one mapping of the record's bytes (a MemLock), made lazily by the typed
// handle on first read, replaced by a writable one on the first write of a commit cycle and
// dropped by commit or detach, so that the next access sees the prefix's current state. It
// owns no bytes and does not keep its memspace alive: the memspace must stay open while the
// handle is read, written, committed or detached.
// Thread-safety: a handle maps only under the API mutex, which every path that maps pages holds.
// Within that rule the mapping (state bits, cached size, mem lock) is mutable and guarded by the
// spin bit of the atomic state word, so several threads may map (each under the API mutex),
// read, copy and detach through handles that share records, and threads mapping one handle make
// one mapping between them.
// The record's bytes are not guarded: writes are serialised by the fixture lock, and a handle
// is built, assigned, moved from, reset and destroyed by one thread. A handle that wrote in the cycle is in
// its memspace's modified list (ModifiedList): the entry follows it through copies and moves
// and leaves with it on reassignment, reset, free and destruction, which therefore run under
// the fixture lock like the writes (a memspace that closes or goes away unlists its handles).
// Pointers taken from the mapping are valid until the handle is detached, committed, assigned,
// reset or destroyed, and a read pointer until the first modify of the cycle remaps the record.
// Invariants: modified implies mapped; outside a spin section, mapped holds exactly when the
// mem lock holds a mapping; a cached size stays until reset or assignment; a handle modified
// since its memspace's last commit is listed there.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/MemLock.hpp>
#include <core/memory/Memspace.hpp>

namespace hvk
{

    struct MappedAddress;

    class vtypeless
    {
    public:
        // State bits; no other bit is ever set.
        static constexpr std::uint16_t c_mapped = 0x1;
        static constexpr std::uint16_t c_modified = 0x2;
        static constexpr std::uint16_t c_spin = 0x10;

        vtypeless() = default;
        // Unmapped: no page is touched.
        vtypeless(Memspace &memspace, Address address, AccessFlags access_mode = {});
        // Takes over a mapping of the record with the given state bits.
        vtypeless(Memspace &memspace, Address address, MemLock mem_lock, std::uint16_t state,
                  AccessFlags access_mode = {});
        // Copies share the source's page lock (taken under the source's spin bit); a copy of a
        // modified handle is modified too and listed beside the source.
        vtypeless(const vtypeless &other);
        // The source is left with address 0, no memspace and no mapping; the target takes its
        // entry in the modified list. The source is changed, so no other thread may use it.
        vtypeless(vtypeless &&other) noexcept;
        // The target's own entry in the modified list leaves first.
        vtypeless &operator=(const vtypeless &other);
        vtypeless &operator=(vtypeless &&other) noexcept;
        // Takes the handle's entry out of the modified list.
        ~vtypeless() { unlist(); }

        Address getAddress() const { return m_address; }
        Memspace &getMemspace() const { return *m_memspace; }
        Memspace *getMemspacePtr() const { return m_memspace; }
        AccessFlags getAccessMode() const { return m_access_mode; }
        bool isNull() const { return !m_address.isValid(); }

        // The state bits.
        std::uint16_t getState() const { return m_state.load(std::memory_order_acquire); }
        // Requires: no other thread is mapping the handle.
        std::optional<std::uint32_t> getCachedSize() const { return m_size; }
        // Owners of the page lock the handle holds, 0 without a mapping.
        long use_count() const { return m_mem_lock.use_count(); }
        bool isAttached() const { return (getState() & c_mapped) != 0; }

        // Forgets the mapping; address, memspace, options and cached size stay.
        void detach() const;
        // The same as detach: what owners call on their handles when the fixture commits.
        void commit() const { detach(); }
        // Empties the handle after its record was freed and takes it out of the modified list;
        // the access options stay.
        void reset();
        // Whether the handle is in its memspace's modified list.
        bool isListed() const { return m_modified_pos != ModifiedList::c_unlisted; }

    protected:
        // Holds the spin bit for one change of the mapping. Taking it spins while another
        // thread holds it and gives up as soon as (state & goal_mask) == goal_value (tested
        // again after every wait; a mask of 0 never gives up). leave() clears the spin bit and
        // sets and clears state bits in one step; any other exit (an exception) clears the spin
        // bit and the on_failure bits.
        class SpinSection
        {
        public:
            SpinSection(const vtypeless &handle, std::uint16_t goal_mask, std::uint16_t goal_value,
                        std::uint16_t on_failure = 0) noexcept;
            SpinSection(const SpinSection &) = delete;
            SpinSection &operator=(const SpinSection &) = delete;
            ~SpinSection() { finish(0, m_on_failure); }

            bool held() const { return m_held; }
            void leave(std::uint16_t set, std::uint16_t clear) noexcept { finish(set, clear); }

        private:
            void finish(std::uint16_t set, std::uint16_t clear) noexcept;

            std::atomic<std::uint16_t> &m_state;
            const std::uint16_t m_on_failure;
            bool m_held = false;
        };

        // Maps the record for reading unless it is mapped. size 0: the record's size (see
        // recordSize), else exactly size bytes with the cached size left alone.
        void mapForRead(std::uint32_t size, std::uint32_t fixed_size, std::uint8_t realm) const;
        // Unless modified: drops the read mapping, maps the record's size for reading and
        // writing, marks it dirty and enters the handle in the memspace's modified list. On
        // failure the handle is left unmapped.
        void mapForWrite(std::uint32_t fixed_size, std::uint8_t realm);
        // The record's size under the spin bit: see recordSize.
        std::uint32_t lookupSize(std::uint32_t fixed_size, std::uint8_t realm) const;
        // The new record at m_address: maps size bytes with write added, marks them dirty, state
        // 3, stores the options (without write) and enters the handle in the modified list.
        void mapNew(std::uint64_t size, AccessFlags access_mode);
        // Takes over the mapping and address of a new record placed by its owner, as mapNew
        // does with a mapping of its own; the options become none.
        void adoptMapped(Memspace &memspace, MappedAddress &&mapped);
        // Frees the mapped record and empties the handle but for its memspace and options.
        void freeRecord();
        // Takes the handle out of its memspace's modified list, if it is in it.
        void unlist() noexcept
        {
            if (isListed()) {
                m_memspace->getModifiedHandles().remove(*this);
            }
        }

        std::uint8_t *buffer() const { return static_cast<std::uint8_t *>(m_mem_lock.m_buffer); }

        Address m_address = 0;
        Memspace *m_memspace = nullptr;
        mutable std::atomic<std::uint16_t> m_state = 0;
        AccessFlags m_access_mode;
        mutable std::optional<std::uint32_t> m_size;
        // In the padding after the size: the handle's entry in the modified list.
        mutable std::uint32_t m_modified_pos = ModifiedList::c_unlisted;
        mutable MemLock m_mem_lock;

    private:
        friend class ModifiedList;

        // Requires: the spin bit. The cached size, else fixed_size (0: a variable-size record),
        // else the allocator's size of the address in the realm, which is then cached.
        std::uint32_t recordSize(std::uint32_t fixed_size, std::uint8_t realm) const;
        // Requires: the source's spin bit, or a source that is this thread's alone. Takes the
        // source's value and state bits, not its mapping.
        void takeValue(const vtypeless &other);
        // Under the source's spin bit: its value and a share of its mapping.
        void copyFrom(const vtypeless &other);
        // The source's value and its mapping (no spin bit: the source is this thread's alone);
        // the source is left empty.
        void moveFrom(vtypeless &other) noexcept;
    };

}
