// object_model::FieldMaskManager: the FieldMask of every account that holds rights on a class's
// protected fields: a v_bindex of {u64 account id, u64 mask address} ordered by account id.
// Masks are created and loaded through the fixture's VObjectCache, so everyone who asks for one
// account shares its mask. Reads create nothing.
// Not thread-safe: callers hold the API lock, writers the fixture lock as well.
// Invariant: an account has at most one item, whose address is a mask of this manager.
#pragma once

#include <cstdint>
#include <memory>

#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/full_text/key_value.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/vspace/VObjectCache.hpp>
#include <core/vspace/mptr.hpp>
#include <object_model/class/FieldMask.hpp>

namespace hvk::object_model
{

    class FieldMaskManager
    {
    public:
        using item_type = key_value<std::uint64_t, std::uint64_t>;
        using index_type = v_bindex<item_type, Address, item_type::comparer>;

        // A new manager with an empty index.
        FieldMaskManager(Memspace &memspace, VObjectCache &cache);
        // The manager whose index is at the address.
        FieldMaskManager(const mptr &ptr, VObjectCache &cache);

        Address getAddress() const { return m_index.getAddress(); }
        // The number of accounts with a mask.
        std::uint64_t size() const { return m_index.size(); }

        // The account's mask, or null when it has none.
        std::shared_ptr<FieldMask> tryGetFieldMask(std::uint64_t account_id) const;
        // The account's mask, created empty (and indexed) when it has none.
        std::shared_ptr<FieldMask> createFieldMask(std::uint64_t account_id);
        // The mask at the address, loaded when it is not cached.
        std::shared_ptr<FieldMask> fieldMaskFromAddress(Address address) const;

        void commit() const { m_index.commit(); }
        void detach() const { m_index.detach(); }

    private:
        index_type m_index;
        VObjectCache &m_cache;
    };

}
