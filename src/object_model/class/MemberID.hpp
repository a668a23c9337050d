// object_model::MemberID: the one or two slots that one member name owns, as (FieldID, fidelity)
// entries. The first entry holds the higher fidelity (a member's packed slot before its regular
// one), so code that needs one FieldID for a member takes the first entry's. An empty second
// entry has FieldID 0; the null MemberID, of a name without slots, has FieldID 0 and fidelity
// c_no_fidelity in both entries.
// A plain value; thread-safe to read.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <utility>

#include <object_model/class/FieldID.hpp>

namespace hvk::object_model
{

    class MemberID
    {
    public:
        using Entry = std::pair<FieldID, std::uint32_t>;
        // Visits the first entry, then the second when its FieldID is not 0.
        using const_iterator = const Entry *;

        static constexpr std::uint32_t c_no_fidelity = 0xFFFFFFFF;

        // The null MemberID.
        MemberID() = default;
        // One entry; the second is empty.
        MemberID(FieldID field_id, std::uint32_t fidelity) : m_entries{Entry{field_id, fidelity}, c_empty} {}

        // Adds an entry: as the first when that is empty, else as the second, swapped ahead of
        // the first when its fidelity is higher.
        void assign(FieldID field_id, std::uint32_t fidelity);

        // The entry of the fidelity; std::runtime_error "MemberID::get: fidelity not found" when
        // the member has none.
        const Entry &get(std::uint32_t fidelity) const;
        // The FieldID of the fidelity, or the null id.
        FieldID tryGet(std::uint32_t fidelity) const;

        const Entry &first() const { return m_entries[0]; }
        const Entry &second() const { return m_entries[1]; }
        FieldID primary() const { return m_entries[0].first; }
        bool isNull() const { return m_entries[0].first.isNull(); }

        const_iterator begin() const { return m_entries.data(); }
        const_iterator end() const { return m_entries.data() + (m_entries[1].first.isNull() ? 1 : 2); }

        bool operator==(const MemberID &) const = default;

    private:
        static constexpr Entry c_empty{FieldID(), c_no_fidelity};

        std::array<Entry, 2> m_entries{c_empty, c_empty};
    };

    // "MemberID({ID: 1/0, Fidelity: 2}, {ID: 2/0, Fidelity: 0})", the second entry only when set.
    std::ostream &operator<<(std::ostream &os, const MemberID &member_id);

}
