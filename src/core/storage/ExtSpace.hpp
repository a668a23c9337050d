// ExtSpace: the extension space of a file whose page-IO step is above one block: a second DRAM
// space, persisted by its own DRAM stream and change log, whose root record (o_ext_space, at the
// space's first allocation) points to the primary relative page index. The page indexes then
// keep relative page numbers, translated through that index on every read and write.
// o_ext_space, one DRAM page, little-endian: u32 size (the DRAM page size), u64 address of the
// primary relative page index, u64 reserved 0, zeros.
// Present exactly when both pointers of its DRAM pair are set. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <core/dram/DRAMSpace.hpp>
#include <core/storage/REL_Index.hpp>

namespace hvk
{

    class ExtSpace
    {
    public:
        struct tag_create
        {
        };

        // Offsets in the root record.
        static constexpr std::uint32_t c_root_size = 0;
        static constexpr std::uint32_t c_root_rel_index = 4;

        // A new space with its root and an empty index. InternalException "Invalid DRAM_Pair
        // provided to DRAMSpace::create" for an incomplete pair.
        ExtSpace(tag_create, const DRAM_Pair &dram_pair);
        // As stored in the (loaded) space; absent for an incomplete pair.
        ExtSpace(const DRAM_Pair &dram_pair, AccessType access_type);
        ExtSpace(const ExtSpace &) = delete;
        ExtSpace &operator=(const ExtSpace &) = delete;

        bool isPresent() const { return m_memspace.has_value(); }
        // The primary index; null when absent or not yet loaded.
        REL_Index *getREL_Index() const { return m_rel_index.get(); }
        // The root record's address; 0 when absent.
        Address tryOpenRoot() const;
        // A new index object over the stored one; null when absent.
        std::unique_ptr<REL_Index> tryOpenPrimaryREL_Index(AccessType access_type) const;
        // The index's items from the first; null without an index.
        std::unique_ptr<REL_Index::const_iterator> tryBegin() const;
        const DRAM_Pair &getDRAMPair() const { return m_dram_pair; }

        // Writes the index's working numbers (before the extension DRAM stream is flushed).
        void commit();
        // After new extension DRAM chunks were applied (readers); opens the index once the space
        // holds it.
        void refresh();

    private:
        Address relIndexAddress() const;

        DRAM_Pair m_dram_pair;
        mutable std::optional<Memspace> m_memspace;
        AccessType m_access_type;
        std::unique_ptr<REL_Index> m_rel_index;
    };

}
