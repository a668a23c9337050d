/*
 * Keeps up to two entries in order of falling fidelity and finds one by its exact fidelity; on a
 * miss get throws, while tryGet returns the null id.
 */
#include "MemberID.hpp"

#include <ostream>
#include <stdexcept>

namespace hvk::object_model
{

    void MemberID::assign(FieldID field_id, std::uint32_t fidelity)
    {
        if (m_entries[0].first.isNull()) {
            m_entries[0] = {field_id, fidelity};
            return;
        }
        // Overwrites whatever the second entry held. With fidelity 0 first and 2 assigned, 0 < 2
        // swaps them, so 2 leads; equal fidelities stay in order of assignment.
        m_entries[1] = {field_id, fidelity};
        if (m_entries[0].second < fidelity) {
            std::swap(m_entries[0], m_entries[1]);
        }
    }

    const MemberID::Entry &MemberID::get(std::uint32_t fidelity) const
    {
        if (m_entries[0].second == fidelity) {
            return m_entries[0];
        }
        // An empty second entry carries c_no_fidelity, so the null check keeps a search for that
        // value from matching it.
        if (!m_entries[1].first.isNull() && m_entries[1].second == fidelity) {
            return m_entries[1];
        }
        throw std::runtime_error("MemberID::get: fidelity not found");
    }

    FieldID MemberID::tryGet(std::uint32_t fidelity) const
    {
        if (m_entries[0].second == fidelity) {
            return m_entries[0].first;
        }
        if (!m_entries[1].first.isNull() && m_entries[1].second == fidelity) {
            return m_entries[1].first;
        }
        return FieldID();
    }

    std::ostream &operator<<(std::ostream &os, const MemberID &member_id)
    {
        os << "MemberID(";
        const char *separator = "";
        for (const MemberID::Entry &entry : member_id) {
            os << separator << "{ID: " << entry.first << ", Fidelity: " << entry.second << "}";
            separator = ", ";
        }
        return os << ")";
    }

}
