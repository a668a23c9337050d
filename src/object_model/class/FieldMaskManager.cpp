/*
 * Finds, creates and loads accounts' masks through an index from account id to mask address, with
 * the cache turning an address into a shared object. Creation looks the account up first, so a
 * repeated call returns the existing mask.
 */
#include "FieldMaskManager.hpp"

namespace hvk::object_model
{

    FieldMaskManager::FieldMaskManager(Memspace &memspace, VObjectCache &cache) : m_index(memspace), m_cache(cache) {}

    FieldMaskManager::FieldMaskManager(const mptr &ptr, VObjectCache &cache)
        : m_index(ptr, ptr.getMemspace().getPageSize()), m_cache(cache)
    {
    }

    std::shared_ptr<FieldMask> FieldMaskManager::tryGetFieldMask(std::uint64_t account_id) const
    {
        // The 0 is a placeholder: the search goes by account id, and findOne fills in the stored
        // address.
        item_type item(account_id, 0);
        if (!m_index.findOne(item)) {
            return {};
        }
        return fieldMaskFromAddress(Address(item.m_value));
    }

    std::shared_ptr<FieldMask> FieldMaskManager::createFieldMask(std::uint64_t account_id)
    {
        if (auto mask = tryGetFieldMask(account_id)) {
            return mask;
        }
        Memspace &memspace = m_index.getMemspace();
        std::shared_ptr<FieldMask> mask = m_cache.pull<FieldMask>(true, memspace);
        try {
            m_index.insert(item_type(account_id, mask->getAddress()));
        } catch (...) {
            // nothing refers to the new mask yet
            m_cache.erase(mask->getAddress());
            // Without this the storage would stay allocated with no index item leading to it.
            mask->destroy();
            throw;
        }
        return mask;
    }

    std::shared_ptr<FieldMask> FieldMaskManager::fieldMaskFromAddress(Address address) const
    {
        return m_cache.findOrPull<FieldMask>(address, true, mptr(m_index.getMemspace(), address));
    }

}
