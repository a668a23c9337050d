// object_model::TagIndex: the per-prefix tag index, a fixture resource catalogued under
// "hvk::object_model::TagIndex", built over the fixture's class and enum factories, string pool
// and object cache, with the mutation log it marks when tags change. Until tags land it holds
// its root record only: no object is tagged, so every tag path has no posting list and the
// query reader gets a null leaf for it; type tag removals are recorded in their order.
// Thread-safety: none of its own; callers hold the API lock.
// Invariant: holds its mutation log for as long as it lives.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_Iterator.hpp>
#include <core/collections/full_text/TagAddress.hpp>
#include <core/collections/pools/RC_LimitedStringPool.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/vspace/VObjectCache.hpp>
#include <core/vspace/mptr.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/enum/EnumFactory.hpp>
#include <object_model/ResourceRecord.hpp>
#include <workspace/MutationLog.hpp>

namespace hvk::object_model
{

    class TagIndex : public ResourceRecord
    {
    public:
        // A new index in the memspace. Requires: a writable memspace.
        TagIndex(Memspace &memspace, ClassFactory &, EnumFactory &, pools::RC_LimitedStringPool &, VObjectCache &,
                 std::shared_ptr<MutationLog> mutation_log)
            : ResourceRecord(memspace), m_mutation_log(std::move(mutation_log))
        {
        }
        // The index stored at the address (verified, see ResourceRecord).
        TagIndex(const mptr &ptr, ClassFactory &, EnumFactory &, pools::RC_LimitedStringPool &, VObjectCache &,
                 std::shared_ptr<MutationLog> mutation_log)
            : ResourceRecord(ptr), m_mutation_log(std::move(mutation_log))
        {
        }

        void flush() {}
        void rollback() const { detach(); }
        void close() const { detach(); }

        // Queues the removal of the object's type tag of the class (the class record's address);
        // until tags land the queue is only recorded.
        void removeTypeTag(UniqueAddress object, Address class_address)
        {
            m_removed_type_tags.emplace_back(object, class_address);
        }
        const std::vector<std::pair<UniqueAddress, Address>> &getRemovedTypeTags() const { return m_removed_type_tags; }

        // The query leaf of the tag path in the direction (+1 or -1), or null when the path has
        // no posting list.
        std::unique_ptr<FT_Iterator<UniqueAddress>> makeIterator(std::vector<TagAddress> &&, int) const
        {
            return nullptr;
        }

    private:
        std::shared_ptr<MutationLog> m_mutation_log;
        std::vector<std::pair<UniqueAddress, Address>> m_removed_type_tags;
    };

}
