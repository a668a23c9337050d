/*
 * Builds a member's type counts from pending changes and keeps them ranked as the counts and the
 * class's total move. Changes go first to the secondary slot and the vector of other types; the
 * second overload of update then exchanges types between the places. Since the primary's count is
 * derived, the other sum must follow each move into or out of the vector, which takeOut and putIn
 * see to.
 */
#include <object_model/class/o_schema.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include <core/vspace/mptr.hpp>

namespace hvk::object_model
{

    namespace
    {
        void sortByType(std::vector<o_type_item> &items)
        {
            std::sort(items.begin(), items.end(), o_type_item::less{});
        }
    }

    o_schema o_schema::create(Memspace &memspace, std::span<const SchemaChange> run)
    {
        o_schema cell;
        // The primary's change is not stored: for str +5, int +3, None +1 and a total of 9,
        // getPrimaryCount gives 9 - 3 - 1 = 5.
        cell.m_primary_type = run[0].m_type;
        if (run.size() > 1) {
            cell.m_secondary = o_type_item(run[1].m_type, std::uint32_t(run[1].m_change));
        }
        if (run.size() > 2) {
            std::vector<o_type_item> others;
            others.reserve(run.size() - 2);
            for (const SchemaChange &change : run.subspan(2)) {
                others.emplace_back(change.m_type, std::uint32_t(change.m_change));
                cell.m_other_sum += std::uint32_t(change.m_change);
            }
            sortByType(others);
            const TypeVector vector(memspace, others.begin(), others.end(), c_vector_capacity);
            cell.m_vector_address = vector.getAddress();
        }
        return cell;
    }

    SchemaTypeId o_schema::getPrimaryType(std::uint32_t total) const
    {
        const o_type_item secondary = m_secondary;
        // A tie keeps the stored primary; types in the vector are not considered.
        return getPrimaryCount(total) < secondary.m_count ? secondary.m_type : m_primary_type;
    }

    void o_schema::update(Memspace &memspace, std::span<const SchemaChange> run, std::uint32_t total)
    {
        std::optional<TypeVector> vector;
        if (m_vector_address != 0) {
            vector.emplace(mptr(memspace, Address(m_vector_address)));
        }
        // reads and counts first: nothing is written before the vector has its room
        std::vector<o_type_item> changed;
        std::uint32_t other_sum = m_other_sum;
        o_type_item secondary = m_secondary;
        for (const SchemaChange &change : run) {
            // A negative change wraps, and adding it modulo 2^32 subtracts: 4 + 0xFFFFFFFF is 3.
            const auto delta = std::uint32_t(change.m_change);
            o_type_item item(change.m_type, 0);
            const bool stored = vector && vector->findOne(item);
            // Only the first change, the largest, may fill an empty slot. A type found in the
            // vector stays there, or it would be held twice.
            if (!secondary && !stored && &change == &run.front()) {
                secondary = o_type_item(change.m_type, delta);
                continue;
            }
            if (change.m_type == secondary.m_type) {
                secondary.m_count += delta;
                if (secondary.m_count == 0) {
                    secondary = o_type_item();
                }
                continue;
            }
            // findOne has loaded any stored count into the item, so it carries the new whole
            // count, not the change.
            item.m_count += delta;
            other_sum += delta;
            changed.push_back(item);
        }
        if (!changed.empty()) {
            // The run comes by descending change, but the vector is ordered by type.
            sortByType(changed);
            if (!vector) {
                vector.emplace(memspace, changed.begin(), changed.end(), c_vector_capacity);
            } else {
                // the bulk insertion wants room for every item it is given, stored or not
                vector->growVector(vector->size() + changed.size());
                vector->modify()->bulkInsertUnique(changed.begin(), changed.end(), changed.size(), nullptr);
            }
            m_vector_address = vector->getAddress();
        }
        m_secondary = secondary;
        m_other_sum = other_sum;
        update(vector ? &*vector : nullptr, total);
    }

    void o_schema::update(TypeVector *vector, std::uint32_t total)
    {
        const std::uint32_t p = getPrimaryCount(total);
        std::uint32_t primary_count = p;
        // With total 10, secondary 6 and other sum 1, p is 3: the two trade places, and the new
        // primary's implicit count is 10 - 3 - 1 = 6.
        if (const o_type_item secondary = m_secondary; p < secondary.m_count) {
            primary_count = secondary.m_count;
            m_secondary = p == 0 ? o_type_item() : o_type_item(m_primary_type, p);
            m_primary_type = secondary.m_type;
        }
        // No single count in the vector can exceed their sum, so a secondary at least that large
        // needs no scan. Past this point the sum is above 0, so the scan finds a highest item.
        if (!vector || m_secondary.m_count >= m_other_sum) {
            return;
        }
        // the two highest counts, the lower type first on a tie (the vector ascends by type)
        std::optional<o_type_item> highest;
        std::optional<o_type_item> next;
        for (const std::uint8_t *at = vector->begin(), *end = vector->end(); at != end; at += sizeof(o_type_item)) {
            const o_type_item item = TypeVector::itemAt(at);
            if (!highest || item.m_count > highest->m_count) {
                next = highest;
                highest = item;
            } else if (!next || item.m_count > next->m_count) {
                next = item;
            }
        }
        std::optional<o_type_item> candidate = highest;
        // Example: total 20, primary 5, secondary 4, vector count 11. The 11 leaves, the 4 enters,
        // the 5 becomes secondary, and the new primary counts 20 - 5 - 4 = 11. A primary of 0 is
        // dropped instead.
        if (primary_count < highest->m_count) {
            takeOut(*vector, *highest);
            if (primary_count != 0) {
                putIn(*vector, m_secondary);
                m_secondary = o_type_item(m_primary_type, primary_count);
            }
            m_primary_type = highest->m_type;
            candidate = next;
        }
        // The old secondary just put in the vector need not compete here, as it never outnumbers
        // the old primary now in the slot.
        if (candidate && m_secondary.m_count < candidate->m_count) {
            takeOut(*vector, *candidate);
            putIn(*vector, m_secondary);
            m_secondary = *candidate;
        }
        m_vector_address = vector->getAddress();
    }

    void o_schema::takeOut(TypeVector &vector, const o_type_item &item)
    {
        bool moved = false;
        vector.erase(item, moved);
        m_other_sum -= item.m_count;
    }

    void o_schema::putIn(TypeVector &vector, const o_type_item &item)
    {
        // An empty slot must not enter the vector as an item without a type or count.
        if (!item) {
            return;
        }
        vector.insert(item);
        m_other_sum += item.m_count;
    }

}
