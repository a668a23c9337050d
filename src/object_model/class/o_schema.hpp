// o_schema: the 24-byte stored type statistics of one member, a cell of a schema's matrix:
//   0 u16 0 | 2 u16 primary type | 4 o_type_item secondary (type and count) | 12 u32 sum of the
//   other types' counts | 16 u64 address of the sorted vector of the other types (0: none).
// The primary type's count is implicit: total - secondary count - other sum (u32 arithmetic),
// total being the class's instance count. Items of the other types whose count reaches 0
// stay in the vector.
// Invariants after every update: no type is held twice (primary, secondary, vector); the
// other sum is the sum of the vector's counts; an empty secondary leaves only zero counts in
// the vector. A plain packed value; the functions that take a memspace read and write the
// vector there (the caller then stores the cell). Not thread-safe.
#pragma once

#include <cstdint>
#include <span>

#include <core/collections/b_index/v_sorted_vector.hpp>
#include <core/memory/Memspace.hpp>
#include <object_model/class/SchemaTypeId.hpp>
#include <object_model/class/o_type_item.hpp>

namespace hvk::object_model
{

    // A pending change of one type's count in one cell.
    struct SchemaChange
    {
        std::uint32_t m_row;
        std::uint32_t m_column;
        SchemaTypeId m_type;
        std::int32_t m_change;
    };

#pragma pack(push, 1)
    class o_schema
    {
    public:
        using TypeVector = v_sorted_vector<o_type_item, Address, o_type_item::less>;

        // The room of a new vector of other types.
        static constexpr std::uint32_t c_vector_capacity = 8;

        std::uint16_t m_zero = 0;
        SchemaTypeId m_primary_type = 0;
        o_type_item m_secondary;
        std::uint32_t m_other_sum = 0;
        std::uint64_t m_vector_address = 0;

        // A new cell from the changes of a cell that has none, ordered by descending change:
        // the first type is the primary (its change is implicit), the second the secondary,
        // any further ones go to a new vector.
        // Requires: a non-empty run of distinct types.
        static o_schema create(Memspace &memspace, std::span<const SchemaChange> run);

        std::uint32_t getPrimaryCount(std::uint32_t total) const
        {
            return total - m_secondary.m_count - m_other_sum;
        }

        // The secondary type when it outnumbers the primary for the total, else the primary.
        SchemaTypeId getPrimaryType(std::uint32_t total) const;
        bool isPrimarySwapRequired(std::uint32_t total) const { return getPrimaryType(total) != m_primary_type; }

        // Applies the changes (descending change, distinct types, none the primary), then
        // re-balances for the total. An empty secondary slot takes the first type unless the
        // vector holds it already. The vector is grown (or created) before anything is written,
        // so a failed allocation leaves the cell and its vector as they were.
        void update(Memspace &memspace, std::span<const SchemaChange> run, std::uint32_t total);

        // Re-balances for the total: the most frequent type becomes the primary and the next one
        // the secondary, exchanging places with the vector as needed. vector: the cell's vector
        // (opened), null when it has none. It never grows the vector.
        void update(TypeVector *vector, std::uint32_t total);

    private:
        // The item leaves the vector and the other sum.
        void takeOut(TypeVector &vector, const o_type_item &item);
        // A non-empty item joins the vector (which has room: an item left it before) and the sum.
        void putIn(TypeVector &vector, const o_type_item &item);
    };
#pragma pack(pop)

    static_assert(sizeof(o_schema) == 24);

}
