// object_model::MemberKeyCache<ValueT>: a small direct-mapped cache in front of a class's member
// map, from the address of a name's text (the UTF-8 inside a Python str, a literal) to what the
// map answered for that name. The address picks the entry, so a hit costs a pointer compare and
// a compare of the short name, never a hash of it. A hit also needs the entry's name to equal
// the text, so an address that now holds another name (a freed str whose memory was reused) is
// a miss, never a wrong answer.
// An entry's name is the owner's own stored key, which lives until the owner's map changes: the
// owner clears the cache whenever it changes what a name looks up to.
// Not thread-safe: used under its owner's rules.
// Invariant: a filled entry of the current generation answers as the owner's map does now.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace hvk::object_model
{

    template <typename ValueT> class MemberKeyCache
    {
    public:
        // The value cached for the name at this address, null when there is none.
        const ValueT *tryGet(std::string_view name) const noexcept
        {
            const Entry &entry = m_entries[slotOf(name.data())];
            if (entry.m_key != name.data() || entry.m_generation != m_generation || !sameText(*entry.m_name, name)) {
                return nullptr;
            }
            return &entry.m_value;
        }

        // Caches the value for the name at this address. Requires: stored equals name and lives
        // until the next clear.
        void put(std::string_view name, const std::string &stored, const ValueT &value) noexcept
        {
            if (!name.data()) {
                return;
            }
            m_entries[slotOf(name.data())] = Entry{name.data(), &stored, m_generation, value};
        }

        // Forgets every entry.
        void clear() noexcept { ++m_generation; }

    private:
        static constexpr std::size_t c_slots = 32;

        struct Entry
        {
            const char *m_key = nullptr;
            const std::string *m_name = nullptr;
            std::uint64_t m_generation = 0;
            ValueT m_value{};
        };

        // Member names are short: compared inline, a word at a time, rather than by a call.
        static bool sameText(const std::string &stored, std::string_view name) noexcept
        {
            const std::size_t n = name.size();
            if (stored.size() != n) {
                return false;
            }
            const char *a = stored.data();
            const char *b = name.data();
            std::size_t i = 0;
            for (; i + sizeof(std::uint64_t) <= n; i += sizeof(std::uint64_t)) {
                std::uint64_t x;
                std::uint64_t y;
                std::memcpy(&x, a + i, sizeof(x));
                std::memcpy(&y, b + i, sizeof(y));
                if (x != y) {
                    return false;
                }
            }
            for (; i < n; ++i) {
                if (a[i] != b[i]) {
                    return false;
                }
            }
            return true;
        }

        static std::size_t slotOf(const char *key) noexcept
        {
            const auto bits = reinterpret_cast<std::uintptr_t>(key);
            return ((bits >> 4) ^ (bits >> 10)) & (c_slots - 1);
        }

        std::array<Entry, c_slots> m_entries{};
        // Entries of older generations are empty; starts above theirs (0).
        std::uint64_t m_generation = 1;
    };

}
