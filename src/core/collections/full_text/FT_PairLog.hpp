// FT_PairLog<KeyT, SecondT, Traits>: the pending pairs of one kind in a batch buffer. Pairs are
// appended to a plain log while nothing asks whether a pair is pending, so that filing many
// pairs writes memory in order instead of probing a large hash table; the first erase files
// the log into an FT_PairSet, in the order appended (so the first of equal pairs stays, as in
// a set filled from the start), and the pairs after it go to the set until the next clear.
// While logging, a pair appended twice is held twice: forEach meets it twice and size() counts
// it twice; readers that must see each pair once deduplicate (a flush sorts and deduplicates).
// Not thread-safe: the batch operation's mutex guards it.
// Invariant: the log is empty unless logging; the set is empty while logging.
#pragma once

#include <cstddef>
#include <vector>

#include <core/collections/full_text/FT_PairSet.hpp>

namespace hvk
{

    template <typename KeyT, typename SecondT, typename Traits> class FT_PairLog
    {
    public:
        using Slot = FT_KeyPair<KeyT, SecondT>;

        // The pairs held, repeats still in the log counted.
        std::size_t size() const { return m_logging ? m_log.size() : m_set.size(); }
        bool empty() const { return size() == 0; }

        void insert(const Slot &pair)
        {
            if (m_logging) {
                m_log.push_back(pair);
            } else {
                m_set.insert(pair);
            }
        }

        // True when an equal pair was held (and is now gone, with its repeats).
        bool erase(const Slot &pair)
        {
            if (m_logging) {
                if (m_log.empty()) {
                    return false;
                }
                fileLog();
            }
            return m_set.erase(pair);
        }

        // f(pair) for every pair held: in the order appended while logging.
        template <typename F> void forEach(F &&f) const
        {
            if (m_logging) {
                for (const Slot &pair : m_log) {
                    f(pair);
                }
            } else {
                m_set.forEach(f);
            }
        }

        // Drops every pair the predicate accepts.
        template <typename Predicate> void eraseIf(Predicate &&drop)
        {
            if (m_logging) {
                std::erase_if(m_log, drop);
            } else {
                m_set.eraseIf(drop);
            }
        }

        // Drops every pair and logs again; a large log is given back.
        void clear()
        {
            if (m_log.capacity() > c_kept_capacity) {
                m_log = {};
            } else {
                m_log.clear();
            }
            m_set.clear();
            m_logging = true;
        }

    private:
        static constexpr std::size_t c_kept_capacity = 4096;

        // Moves the log into the set; a failure leaves the log as it was.
        void fileLog()
        {
            FT_PairSet<KeyT, SecondT, Traits> set;
            for (const Slot &pair : m_log) {
                set.insert(pair);
            }
            m_set = std::move(set);
            m_log = {};
            m_logging = false;
        }

        bool m_logging = true;
        std::vector<Slot> m_log;
        FT_PairSet<KeyT, SecondT, Traits> m_set;
    };

}
