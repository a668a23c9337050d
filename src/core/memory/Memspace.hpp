// Memspace: a persistent address space, a prefix (the versioned pages) joined with an
// allocator (which addresses are in use). Every persistent structure is created, reached and
// freed through one. It orders the commit (allocator first, then prefix), brackets atomic
// sections and keeps the lists of handles that deferred work or remapped for writing, so that
// a cancelled section can return the handles it touched.
// Used by one thread at a time (the fixture's commit mutex and the API mutex serialise it).
// Invariant: open (prefix and allocator present) until close drops both; atomic frames nest
// with the prefix's atomic sections and with the modified list's sections. The flush list holds
// references it never dereferences; the modified list holds exactly the live handles that
// wrote since the last commit (ModifiedList), and unlists them when the memspace goes away.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <core/memory/Address.hpp>
#include <core/memory/Allocator.hpp>
#include <core/memory/ModifiedList.hpp>
#include <core/memory/Prefix.hpp>

namespace hvk
{

    class vtypeless;

    class Memspace
    {
    public:
        struct tag_from_reference
        {
        };

        // The flush list's length when an atomic section began (the modified list keeps its
        // own sections).
        struct AtomicFrame
        {
            std::uint64_t m_flush_size;
        };

        Memspace(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> allocator,
                 std::optional<std::uint64_t> uuid = {});
        // Over an allocator its owner keeps alive.
        Memspace(tag_from_reference, std::shared_ptr<Prefix> prefix, Allocator &allocator,
                 std::optional<std::uint64_t> uuid = {});
        // A copy shares the prefix and the allocator and copies the flush list and the atomic
        // frames; the modified handles stay listed in the memspace they wrote through, so the
        // copy's modified list starts empty (with as many open sections).
        Memspace(const Memspace &other);
        Memspace &operator=(const Memspace &other);
        virtual ~Memspace();

        // For a derived class that builds its allocator after its memspace part: takes the
        // storage and page geometry of the new prefix.
        void init(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> allocator);

        // Allocations larger than a page are page aligned.
        Address alloc(std::uint64_t size, std::uint32_t slot_num = 0, std::uint8_t realm_id = 0,
                      std::uint8_t locality = 0);
        UniqueAddress allocUnique(std::uint64_t size, std::uint32_t slot_num = 0, std::uint8_t realm_id = 0,
                                  std::uint8_t locality = 0);
        void free(Address address);
        bool isAddressValid(Address address, std::uint8_t realm_id, std::uint64_t *size_of_result = nullptr) const;
        std::pair<Address, std::uint64_t> findAllocation(Address address, std::uint8_t realm_id) const;

        std::uint64_t getPageSize() const { return m_page_size; }
        // log2 of the page size, 0 when it is not a power of two.
        std::uint32_t getPageShift() const { return m_page_shift; }
        // InternalException "Memspace.UUID is not set" when there is none.
        std::uint64_t getUUID() const;
        AccessType getAccessType() const;
        std::uint32_t getStateNum() const;
        Prefix &getPrefix() const { return *m_prefix; }
        std::shared_ptr<Prefix> getPrefixPtr() const { return m_prefix; }
        Allocator &getAllocator() const { return *m_allocator_ptr; }
        BaseStorage &getStorage() const { return *m_storage; }

        // Commits the allocator, then the prefix; true when a new state was made. The lists are
        // emptied once both succeeded: after a failure they still hold what the cycle touched.
        bool commit(ProcessTimer *timer = nullptr);
        void detach() const;
        // Closes the allocator and the prefix without committing; afterwards isClosed().
        void close(ProcessTimer *timer = nullptr);
        bool isClosed() const;
        bool beginRefresh();
        bool completeRefresh();

        // Detaches every modified handle first, so that none writes on into the enclosing state.
        void beginAtomic();
        // Detaches the handles modified in the section (their page copies may be merged away).
        // InternalException "endAtomic without beginAtomic" when no section is open, before
        // anything changes; the same for cancelAtomic with "cancelAtomic without beginAtomic".
        void endAtomic();
        // Returns the handles modified since the matching beginAtomic.
        std::vector<vtypeless *> cancelAtomic();

        // Enters the handle in the innermost section's part of the modified list.
        void collectModified(vtypeless *handle) { m_modified_list.add(*handle); }
        void collectForFlush(vtypeless *handle) { m_flush_list.push_back(handle); }
        const std::vector<vtypeless *> &getModifiedList() const { return m_modified_list.handles(); }
        // What handles keep their entries in as they are copied, moved and destroyed.
        ModifiedList &getModifiedHandles() { return m_modified_list; }
        const std::vector<vtypeless *> &getFlushList() const { return m_flush_list; }
        void clearFlushList() { m_flush_list.clear(); }
        // For memspaces that are never committed as a whole (those inside an allocator): their
        // owners commit the handles themselves and drop the list with them.
        void clearModifiedList() { m_modified_list.clear(); }

        // Equal when they share the same prefix object.
        bool operator==(const Memspace &other) const { return m_prefix == other.m_prefix; }

    private:
        std::shared_ptr<Prefix> m_prefix;
        BaseStorage *m_storage;
        std::shared_ptr<Allocator> m_allocator;
        Allocator *m_allocator_ptr;
        std::optional<std::uint64_t> m_uuid;
        std::uint32_t m_atomic_depth = 0;
        std::uint64_t m_page_size;
        std::uint32_t m_page_shift;
        std::vector<vtypeless *> m_flush_list;
        ModifiedList m_modified_list;
        std::vector<AtomicFrame> m_atomic_frames;

        // Copies every field but the modified list, whose sections follow the frames.
        void copyFields(const Memspace &other);
    };

}
