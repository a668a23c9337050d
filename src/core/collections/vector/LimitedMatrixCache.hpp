// LimitedMatrixCache<StoredT, MemberT, AdapterT>: keeps an in-memory LimitedMatrix of members
// in step with a stored VLimitedMatrix (a class's member table): each stored record is turned
// into a member once, by the adapter applied to (key, record), handed to the callback (when
// set) and kept; lookups are answered from memory, and the stored matrix is walked again only
// when its item count differs from the cached count. A record changed in place leaves the
// count alone: its owner calls reload for that key.
// The stored matrix is not owned and must outlive the cache. The refresh-pending flag is the
// owner's; the cache only keeps it. Not thread-safe: used under its owner's rules. Failures of
// the adapter or the stored matrix pass through; members converted before them stay.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include <core/collections/vector/LimitedMatrix.hpp>
#include <core/collections/vector/VLimitedMatrix.hpp>

namespace hvk
{

    template <typename StoredT, typename MemberT, typename AdapterT> class LimitedMatrixCache
    {
    public:
        using key_type = typename LimitedMatrix<MemberT>::key_type;
        using Callback = std::function<void(const MemberT &)>;

        // Loads every set cell of the stored matrix.
        LimitedMatrixCache(const VLimitedMatrix<StoredT> &stored, AdapterT adapter, Callback callback = {})
            : m_stored(stored), m_adapter(std::move(adapter)), m_callback(std::move(callback))
        {
            for (auto it = m_stored.begin(), end = m_stored.end(); it != end; ++it) {
                convert(it.key(), it.item());
            }
        }

        // When the stored count differs from the cached one, converts the stored cells not
        // cached yet (cached members stay as they are); true when one was converted.
        bool refresh() const
        {
            if (m_stored.getItemCount() == m_matrix.size()) {
                return false;
            }
            bool converted = false;
            for (auto it = m_stored.begin(), end = m_stored.end(); it != end; ++it) {
                if (!m_matrix.hasItem(it.key())) {
                    convert(it.key(), it.item());
                    converted = true;
                }
            }
            return converted;
        }

        // Converts the stored cell again, replacing the cached member; the stored matrix's
        // InternalException "Index (r,c) not found" when it is absent, the cache unchanged.
        void reload(key_type key) { convert(key, m_stored.get(key)); }

        // The cached member, refreshing once on a miss; null when there is none.
        const MemberT *tryGet(key_type key) const
        {
            if (const MemberT *member = m_matrix.tryGet(key)) {
                return member;
            }
            return refresh() ? m_matrix.tryGet(key) : nullptr;
        }

        const LimitedMatrix<MemberT> &getMatrix() const { return m_matrix; }
        bool isRefreshPending() const { return m_refresh_pending; }
        void setRefreshPending(bool pending) { m_refresh_pending = pending; }

    private:
        void convert(key_type key, const StoredT &record) const
        {
            MemberT member = m_adapter(key, record);
            if (m_callback) {
                m_callback(member);
            }
            m_matrix.set(key, std::move(member));
        }

        // changes inside the constant lookups
        mutable LimitedMatrix<MemberT> m_matrix;
        const VLimitedMatrix<StoredT> &m_stored;
        AdapterT m_adapter;
        Callback m_callback;
        bool m_refresh_pending = true;
    };

}
