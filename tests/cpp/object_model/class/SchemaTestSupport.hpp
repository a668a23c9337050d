// What the schema tests read of a schema: the counts each cell keeps, with the cell's
// invariants checked on the way.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>

#include <core/vspace/mptr.hpp>
#include <object_model/class/Schema.hpp>

namespace hvk::object_model::test
{

    using Counts = std::map<SchemaTypeId, std::uint32_t>;

    // The member's counts for the total after a flush, the primary's implicit one included and
    // zero counts left out; empty when the member has no cell. Fails the test when a type is
    // held twice or the other-types sum differs from the vector's counts.
    inline Counts countsOf(Schema &schema, std::uint32_t field_id, std::uint32_t total)
    {
        schema.flush();
        const std::optional<o_schema> stored = schema.getMatrix().tryGet(Schema::keyOf(field_id));
        if (!stored) {
            return {};
        }
        const o_schema cell = *stored;
        Counts counts;
        std::set<SchemaTypeId> seen;
        auto put = [&](SchemaTypeId type, std::uint32_t count) {
            EXPECT_TRUE(seen.insert(type).second) << "type " << type << " held twice by " << field_id;
            if (count != 0) {
                counts[type] = count;
            }
        };
        std::uint32_t sum = 0;
        if (cell.m_vector_address != 0) {
            const o_schema::TypeVector vector(mptr(schema.getMatrix().getMemspace(), Address(cell.m_vector_address)));
            for (const std::uint8_t *at = vector.begin(), *end = vector.end(); at != end; at += sizeof(o_type_item)) {
                const o_type_item item = o_schema::TypeVector::itemAt(at);
                sum += item.m_count;
                put(item.m_type, item.m_count);
            }
        }
        EXPECT_EQ(cell.m_other_sum, sum) << field_id;
        if (const o_type_item secondary = cell.m_secondary; secondary.m_type != 0) {
            put(secondary.m_type, secondary.m_count);
        }
        put(cell.m_primary_type, cell.getPrimaryCount(total));
        return counts;
    }

}
