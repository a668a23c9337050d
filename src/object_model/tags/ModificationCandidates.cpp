/*
 * Turns the storage's change logs into a key filter and joins it with the query. The logged page
 * numbers are collected, made unique and mapped to the last key of each page; a span iterator
 * widens those bounds to whole pages, and the AND factory intersects them with the query.
 */
#include <object_model/tags/ModificationCandidates.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_ANDIteratorFactory.hpp>
#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <core/collections/full_text/FT_SpanIterator.hpp>
#include <core/memory/page_geometry.hpp>
#include <core/storage/BaseStorage.hpp>
#include <core/storage/o_change_log.hpp>

namespace hvk::object_model
{

    std::unique_ptr<FT_Iterator<UniqueAddress>> selectModCandidates(std::unique_ptr<FT_Iterator<UniqueAddress>> query,
                                                                    const BaseStorage &storage,
                                                                    std::uint32_t from_state, std::uint32_t to_state)
    {
        if (!query) {
            return nullptr;
        }
        const std::uint32_t shift = getPageShift(storage.getPageSize(), true);
        // Adding 1 to the largest state would wrap to 0, so that state passes no end at all; a
        // to_state of 7 passes 8.
        std::vector<std::uint64_t> pages;
        // the end state is exclusive; the last state has none
        const std::optional<std::uint32_t> end =
            to_state == std::numeric_limits<std::uint32_t>::max() ? std::nullopt : std::optional(to_state + 1);
        storage.fetchDP_ChangeLogs(from_state, end, [&](const BaseStorage::DP_ChangeLogT &record) {
            pages.insert(pages.end(), record.begin(), record.end());
        });
        if (pages.empty()) {
            return nullptr;
        }
        // A page may be logged in several states, and std::unique drops only neighbours, hence the
        // sort: 5, 3, 5 becomes 3, 5.
        std::sort(pages.begin(), pages.end());
        pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
        std::vector<UniqueAddress> bounds;
        bounds.reserve(pages.size());
        // With a shift of 12, page 2 gives ((3 << 12) << 14) - 1 = 201326591.
        for (const std::uint64_t page : pages) {
            bounds.push_back(UniqueAddress::fromValue(getDPBound(page, shift)));
        }
        auto changed = std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(bounds.data(),
                                                                            bounds.data() + bounds.size(), -1, true);
        FT_ANDIteratorFactory<UniqueAddress, true> factory;
        factory.add(std::make_unique<FT_SpanIterator<UniqueAddress>>(std::move(changed), shift, -1));
        factory.add(std::move(query));
        return factory.release(-1, false);
    }

}
