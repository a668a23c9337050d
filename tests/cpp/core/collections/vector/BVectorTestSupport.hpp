// Items of the widths the block vectors are used with, and readers of what a vector stored:
// its head's bytes and the sizes of its live blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <core/collections/vector/v_bvector.hpp>
#include <core/memory/Memspace.hpp>

namespace hvk::testing
{

#pragma pack(push, 1)
    // 9 bytes, as a list's typed item: a storage class and a value.
    struct ListItem
    {
        std::uint8_t m_kind;
        std::uint64_t m_value;

        friend bool operator==(const ListItem &lhs, const ListItem &rhs)
        {
            return lhs.m_kind == rhs.m_kind && lhs.m_value == rhs.m_value;
        }
    };
#pragma pack(pop)
    static_assert(sizeof(ListItem) == 9);

    inline ListItem listItem(std::uint64_t i) { return ListItem{static_cast<std::uint8_t>(i % 7 + 1), i * 31 + 5}; }

    // The first size bytes of the allocation at the address, as the prefix holds them now
    // (mapped over the whole allocation, as the handles map it, so that the same page-layer
    // lock shows them).
    inline std::vector<std::uint8_t> storedBytes(Memspace &memspace, Address address, std::uint64_t size)
    {
        const std::uint64_t allocated = memspace.getAllocator().getAllocSize(address);
        const MemLock lock = memspace.getPrefix().mapRange(address, std::max(allocated, size), AccessOptions::read);
        const auto *bytes = static_cast<const std::uint8_t *>(lock.m_buffer);
        return std::vector<std::uint8_t>(bytes, bytes + size);
    }

    template <typename V> V valueAt(const std::vector<std::uint8_t> &bytes, std::size_t offset)
    {
        V value;
        std::memcpy(&value, bytes.data() + offset, sizeof(value));
        return value;
    }

    struct BlockCensus
    {
        // allocation size -> number of live blocks of that size
        std::map<std::uint64_t, unsigned> m_data;
        std::map<std::uint64_t, unsigned> m_pointer;
        std::vector<std::uint64_t> m_addresses;
    };

    // The live blocks of the vector and their allocation sizes.
    template <typename T> BlockCensus census(const v_bvector<T> &vector)
    {
        BlockCensus result;
        if (vector.empty()) {
            return result;
        }
        const Allocator &allocator = vector.getMemspace().getAllocator();
        vector.getEveryBlock(vector->getRoot(), vector.height() - 1, vector.size(),
                             [&](std::uint64_t address, bool is_data) {
                                 auto &sizes = is_data ? result.m_data : result.m_pointer;
                                 ++sizes[allocator.getAllocSize(Address(address))];
                                 result.m_addresses.push_back(address);
                             });
        return result;
    }

    // One random change of the list, made on the model too: growth past the end, an overwrite
    // (of the first item, fresh, in an empty list), a pop_back of some items, an erase or a
    // swapAndPop. Growth exposes zero slots, unless the list shrank before.
    inline void randomChange(std::mt19937_64 &rng, v_bvector<ListItem> &list, std::vector<ListItem> &model,
                             std::uint64_t fresh)
    {
        const std::uint64_t n = model.size();
        switch (rng() % 6) {
        case 0: {
            const std::uint64_t index = n + rng() % 600;
            model.resize(index + 1, ListItem{0, 0});
            model[index] = listItem(rng());
            list.setItem(index, model[index]);
            break;
        }
        case 1:
        case 2:
            if (n > 0) {
                const std::uint64_t index = rng() % n;
                model[index] = listItem(rng());
                list.setItem(index, model[index]);
            } else {
                model.push_back(listItem(fresh));
                list.setItem(0, model[0]);
            }
            break;
        case 3: {
            const std::uint64_t count = n == 0 ? 0 : rng() % (n + 1);
            model.resize(n - count);
            list.pop_back(count);
            break;
        }
        case 4:
            if (n > 0) {
                const std::uint64_t index = rng() % n;
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(index));
                list.erase(index);
            }
            break;
        default:
            if (n > 0) {
                const std::uint64_t index = rng() % n;
                model[index] = model.back();
                model.pop_back();
                list.swapAndPop({index});
            }
            break;
        }
    }

    template <typename T> std::vector<T> itemsOf(const v_bvector<T> &vector)
    {
        std::vector<T> items;
        for (auto it = vector.begin(), end = vector.end(); it != end; ++it) {
            items.push_back(*it);
        }
        return items;
    }

}
