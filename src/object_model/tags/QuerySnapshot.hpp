// object_model::QuerySnapshot: what the stored-query readers (deserializeFT_Iterator,
// deserializeSortedIterator, deserializeIteratorFactory) read against: the prefixes of one
// Snapshot by UUID, with their tag indexes and range indexes. The resolved fixture of a read is
// answered without a look-up; any other UUID goes to the snapshot ("Prefix: " + UUID + " not
// found" when it holds no such prefix).
// Thread-safety: none; used for one read on the thread that holds the API lock.
// Invariant: refers to the resolved fixture, which outlives it; every other prefix it hands out
// is held strongly by the Prefix returned.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <core/collections/full_text/TagAddress.hpp>
#include <core/collections/range_tree/RT_IndexSource.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <object_model/index/Index.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/ResourceManager.hpp>
#include <workspace/Snapshot.hpp>

namespace hvk::object_model
{

    class QuerySnapshot
    {
    public:
        // A fixture of the snapshot as the readers see it: pointer-like, offering getTagIndex().
        class Prefix
        {
        public:
            explicit Prefix(swine_ptr<Fixture> fixture) : m_fixture(std::move(fixture)) {}
            Prefix *operator->() { return this; }
            TagIndex &getTagIndex() { return m_fixture->getResourceManager().select<TagIndex>(); }

        private:
            swine_ptr<Fixture> m_fixture;
        };

        explicit QuerySnapshot(const swine_ptr<Fixture> &fixture) : m_fixture(fixture) {}

        Prefix getFixture(std::uint64_t uuid) { return Prefix(resolve(uuid)); }

        template <typename K> RT_IndexSource<K> getRangeIndex(std::uint64_t uuid, Address index)
        {
            return openRangeIndex<K>(resolve(uuid), index);
        }

    private:
        swine_ptr<Fixture> resolve(std::uint64_t uuid) const
        {
            if (uuid == m_fixture->getUUID()) {
                return m_fixture;
            }
            return m_fixture->getWorkspace().getFixture(uuid);
        }

        const swine_ptr<Fixture> &m_fixture;
    };

}
