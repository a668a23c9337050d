// FT_PairLog<KeyT, SecondT, Traits>: the pending pairs of one kind in a batch buffer. Pairs are
// appended to a plain log while nothing asks whether a pair is pending, so that filing many
// pairs writes memory in order instead of probing a large hash table; the first erase files
// the log into an FT_PairSet, in the order appended (so the first of equal pairs stays, as in
// a set filled from the start), and the pairs after it go to the set until the next clear.
// While logging, a pair appended twice is held twice: forEach meets it twice and size() counts
// it twice; readers that must see each pair once deduplicate (a flush sorts and deduplicates).
// A savepoint (beginSave) records the changes from then on, so that undoSave brings back the
// pairs held when it began: the log is cut back to its length then, and the set's inserts and
// erases (those of filing the log included) are reversed. clear ends it.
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
            } else if (m_set.insert(pair) && m_saving) {
                m_undo.push_back({pair, true});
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
            Slot stored = pair;
            if (!m_set.erase(pair, &stored)) {
                return false;
            }
            if (m_saving) {
                m_undo.push_back({stored, false});
            }
            return true;
        }

        void beginSave()
        {
            m_saving = true;
            m_mark = m_log.size();
            m_undo.clear();
        }

        void releaseSave()
        {
            m_saving = false;
            m_undo.clear();
        }

        // Nothing once the savepoint ended.
        void undoSave()
        {
            if (!m_saving) {
                return;
            }
            for (auto change = m_undo.rbegin(); change != m_undo.rend(); ++change) {
                if (change->m_inserted) {
                    m_set.erase(change->m_pair);
                } else {
                    m_set.insert(change->m_pair);
                }
            }
            if (m_logging) {
                m_log.erase(m_log.begin() + static_cast<std::ptrdiff_t>(m_mark), m_log.end());
            }
            releaseSave();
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
            releaseSave();
        }

    private:
        static constexpr std::size_t c_kept_capacity = 4096;

        struct Change
        {
            Slot m_pair;
            bool m_inserted;
        };

        // Moves the log into the set (under a savepoint, the pairs logged since it began that
        // the set did not hold yet are noted as its inserts); a failure leaves the log as it was.
        void fileLog()
        {
            FT_PairSet<KeyT, SecondT, Traits> set;
            std::vector<Change> undo;
            for (std::size_t n = 0; n < m_log.size(); ++n) {
                if (set.insert(m_log[n]) && m_saving && n >= m_mark) {
                    undo.push_back({m_log[n], true});
                }
            }
            m_set = std::move(set);
            m_undo = std::move(undo);
            m_log = {};
            m_logging = false;
        }

        bool m_logging = true;
        bool m_saving = false;
        // the log's length when the savepoint began
        std::size_t m_mark = 0;
        std::vector<Change> m_undo;
        std::vector<Slot> m_log;
        FT_PairSet<KeyT, SecondT, Traits> m_set;
    };

}
