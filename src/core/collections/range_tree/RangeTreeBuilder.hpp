// RangeTreeBuilder<K>: the pending changes of a range tree, four sets: pairs to erase, pairs to
// insert, objects without a key to erase and to insert. flush applies them to a tree in a fixed
// order (erases, null erases, inserts, null inserts), so a pair pending both as an erase and as
// an insert ends up present. Each set is emptied once its operation succeeded; a set whose
// operation throws stays pending, so a flush that is run again completes the batch (inserts are
// unique and erases of absent pairs change nothing). The pair sets are flat tables (FT_PairSet)
// hashed as key XOR address, so a pending pair costs no allocation of its own.
// In memory only; not thread-safe (the owner's fixture lock serialises it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_PairSet.hpp>
#include <core/collections/range_tree/BlockItemT.hpp>
#include <core/collections/range_tree/RangeTree.hpp>
#include <core/memory/Address.hpp>

namespace hvk
{

    struct RT_AddressHash
    {
        std::size_t operator()(const UniqueAddress &address) const { return static_cast<std::size_t>(address.getValue()); }
    };

    template <typename K> class RangeTreeBuilder
    {
    public:
        using item_t = BlockItemT<K>;
        using callback_t = typename RangeTree<K>::callback_t;

        // One hash for every key type, so that the null sets pass between builders.
        using AddressHash = RT_AddressHash;

        struct PairTraits
        {
            using Slot = FT_KeyPair<K, UniqueAddress>;

            static std::uint64_t hash(const Slot &pair) { return typename item_t::Hash()(item_t{pair.first, pair.second}); }
            static bool equal(const Slot &a, const Slot &b) { return a.first == b.first && a.second == b.second; }
        };

        using pair_set = FT_PairSet<K, UniqueAddress, PairTraits>;
        using null_set = std::unordered_set<UniqueAddress, AddressHash>;

        RangeTreeBuilder() = default;
        // Takes the null erases and the null inserts.
        RangeTreeBuilder(null_set &&null_erases, null_set &&null_inserts)
            : m_null_erases(std::move(null_erases)), m_null_inserts(std::move(null_inserts))
        {
        }

        void insert(const item_t &pair) { m_inserts.insert({pair.m_key, pair.m_address}); }
        void erase(const item_t &pair) { m_erases.insert({pair.m_key, pair.m_address}); }
        void insertNull(UniqueAddress address) { m_null_inserts.insert(address); }
        void eraseNull(UniqueAddress address) { m_null_erases.insert(address); }
        // Takes a pending insert out; whether there was one.
        bool cancelInsert(const item_t &pair) { return m_inserts.erase({pair.m_key, pair.m_address}); }
        bool cancelInsertNull(UniqueAddress address) { return m_null_inserts.erase(address) != 0; }

        // Hands the null erases and the null inserts over (to a builder of another key type).
        std::pair<null_set, null_set> takeNulls()
        {
            return {std::exchange(m_null_erases, {}), std::exchange(m_null_inserts, {})};
        }

        bool empty() const
        {
            return m_erases.empty() && m_inserts.empty() && m_null_erases.empty() && m_null_inserts.empty();
        }

        void flush(RangeTree<K> &tree, const callback_t *added = nullptr, const callback_t *erased = nullptr)
        {
            apply(m_erases, [&](auto &batch) { tree.bulkErase(batch.begin(), batch.end(), erased); });
            apply(m_null_erases, [&](auto &batch) { tree.bulkEraseNull(batch.begin(), batch.end(), erased); });
            apply(m_inserts, [&](auto &batch) { tree.bulkInsert(batch.begin(), batch.end(), added); });
            apply(m_null_inserts, [&](auto &batch) { tree.bulkInsertNull(batch.begin(), batch.end(), added); });
        }

        // Drops every pending change.
        void close()
        {
            m_erases.clear();
            m_inserts.clear();
            m_null_erases.clear();
            m_null_inserts.clear();
        }

    private:
        template <typename Op> static void apply(pair_set &set, const Op &op)
        {
            if (set.empty()) {
                return;
            }
            std::vector<item_t> batch;
            batch.reserve(set.size());
            set.forEach([&batch](const typename PairTraits::Slot &pair) { batch.push_back({pair.first, pair.second}); });
            op(batch);
            set.clear();
        }

        template <typename Op> static void apply(null_set &set, const Op &op)
        {
            if (set.empty()) {
                return;
            }
            std::vector<UniqueAddress> batch(set.begin(), set.end());
            op(batch);
            set.clear();
        }

        pair_set m_erases;
        pair_set m_inserts;
        null_set m_null_erases;
        null_set m_null_inserts;
    };

}
