/*
 * Tracks which types occur in each field, with a primary type, a secondary type and a vector of
 * others per matrix cell. Calls to change gather as net counts in a Builder made on demand; flush
 * sorts them, applies them cell by cell and drops the Builder. The type getters and commit flush
 * first, so they work on up-to-date cells, while rollback discards what has not been flushed. A
 * caller-supplied function gives the total count, which helps decide when a cell's primary type
 * must be swapped.
 */
#include <object_model/class/Schema.hpp>

#include <algorithm>
#include <span>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/AccessOptions.hpp>

namespace hvk::object_model
{

    namespace
    {
        // An empty function becomes one that throws InputException when called, so a Schema can be
        // constructed before its total is available and postInit can supply it later; the error
        // appears only once a flush asks for the total.
        Schema::TotalFunction orFailing(Schema::TotalFunction total)
        {
            if (total) {
                return total;
            }
            return []() -> std::uint32_t {
                THROWF(InputException) << "Total count function is not set!";
                return 0;
            };
        }
    }

    Schema::Schema() = default;

    Schema::Schema(Memspace &memspace, TotalFunction total) : m_matrix(memspace), m_total(orFailing(std::move(total)))
    {
    }

    Schema::Schema(const mptr &ptr, TotalFunction total) : m_matrix(ptr), m_total(orFailing(std::move(total))) {}

    Schema::Schema(Schema &&) noexcept = default;
    Schema &Schema::operator=(Schema &&) noexcept = default;
    Schema::~Schema() = default;

    void Schema::postInit(TotalFunction total) { m_total = orFailing(std::move(total)); }

    void Schema::change(std::uint32_t field_id, SchemaTypeId type, std::int32_t change)
    {
        // The Builder uses undefined as both types of a missing cell, so a counted type must never
        // equal it.
        if (type == c_schema_undefined || type == c_schema_deleted) {
            return;
        }
        getBuilder().collect(m_matrix, field_id, type, change);
    }

    Schema::Builder &Schema::getBuilder()
    {
        if (!m_builder) {
            m_builder = std::make_unique<Builder>();
        }
        return *m_builder;
    }

    o_schema Schema::cellOf(std::uint32_t field_id)
    {
        // Pending changes must reach the matrix before it is read, so even a getter can write.
        flush();
        return m_matrix.get(keyOf(field_id));
    }

    SchemaTypeId Schema::getPrimaryType(std::uint32_t field_id)
    {
        const o_schema cell = cellOf(field_id);
        const o_type_item secondary = cell.m_secondary;
        if (cell.m_primary_type <= SchemaTypeId(StorageClass::NONE) && !!secondary) {
            return secondary.m_type;
        }
        return cell.m_primary_type;
    }

    std::vector<SchemaTypeId> Schema::getAllTypes(std::uint32_t field_id)
    {
        const o_schema cell = cellOf(field_id);
        std::vector<SchemaTypeId> types;
        if (cell.m_primary_type == c_schema_undefined) {
            return types;
        }
        types.push_back(cell.m_primary_type);
        if (const o_type_item secondary = cell.m_secondary; !!secondary) {
            types.push_back(secondary.m_type);
        }
        if (cell.m_vector_address != 0) {
            const o_schema::TypeVector vector(mptr(m_matrix.getMemspace(), Address(cell.m_vector_address)));
            std::vector<o_type_item> others;
            others.reserve(vector.size());
            for (const std::uint8_t *at = vector.begin(), *end = vector.end(); at != end; at += sizeof(o_type_item)) {
                others.push_back(o_schema::TypeVector::itemAt(at));
            }
            // Highest count first; ties keep their stored order, so counts 2, 9, 2 become 9
            // followed by the two 2s as stored.
            std::stable_sort(others.begin(), others.end(),
                             [](const o_type_item &lhs, const o_type_item &rhs) { return lhs.m_count > rhs.m_count; });
            for (const o_type_item &item : others) {
                types.push_back(item.m_type);
            }
        }
        return types;
    }

    std::uint32_t Schema::getType(std::uint32_t field_id)
    {
        const o_schema cell = cellOf(field_id);
        const o_type_item secondary = cell.m_secondary;
        // The secondary takes the high 16 bits and the primary the low ones: secondary 5 with
        // primary 3 gives 0x00050003.
        return (std::uint32_t(secondary.m_type) << 16) | cell.m_primary_type;
    }

    void Schema::flush()
    {
        if (!m_builder || m_builder->empty()) {
            // With nothing pending, a different total alone can still call for primary swaps.
            // Without read-write access this is skipped and the total is not asked for.
            if (m_matrix.getMemspace().getAccessType() == AccessType::READ_WRITE) {
                const std::uint32_t total = m_total();
                if (total != m_last_total) {
                    update(total);
                }
            }
            // This also drops the Builder's cached types, which update may have made stale.
            m_builder.reset();
            return;
        }
        const std::uint32_t total = m_total();
        // If this throws, the Builder survives with the changes not yet written, ready for a later
        // flush.
        m_builder->flush(m_matrix, total);
        m_last_total = total;
        m_builder.reset();
    }

    void Schema::update(std::uint32_t total)
    {
        // Keys are gathered first so that no cell is written while the matrix is being iterated.
        std::vector<key_type> keys;
        for (auto it = m_matrix.begin(), end = m_matrix.end(); it != end; ++it) {
            if (it.item().isPrimarySwapRequired(total)) {
                keys.push_back(it.key());
            }
        }
        Memspace &memspace = m_matrix.getMemspace();
        for (const key_type &key : keys) {
            o_schema cell = m_matrix.get(key);
            if (cell.m_vector_address != 0) {
                o_schema::TypeVector vector(mptr(memspace, Address(cell.m_vector_address)));
                cell.update(&vector, total);
            } else {
                cell.update(nullptr, total);
            }
            m_matrix.set(key, cell);
        }
        // Set last: after an exception above, the old total remains and a later flush with nothing
        // pending can run the update again.
        m_last_total = total;
    }

    void Schema::commit()
    {
        flush();
        m_matrix.commit();
    }

    void Schema::detach() const { m_matrix.detach(); }

    void Schema::rollback() { m_builder.reset(); }

    SchemaTypeId Schema::Builder::primaryOf(const Matrix &matrix, key_type key)
    {
        if (const SchemaTypeId *cached = m_primary_cache.tryGet(key)) {
            return *cached;
        }
        // Both types are cached from one read, and collect relies on that: it calls this method
        // before reading m_secondary_cache. A missing cell counts as undefined for both.
        const std::optional<o_schema> cell = matrix.tryGet(key);
        const SchemaTypeId primary = cell ? cell->m_primary_type : c_schema_undefined;
        const SchemaTypeId secondary = cell ? cell->m_secondary.m_type : c_schema_undefined;
        m_primary_cache.set(key, primary);
        m_secondary_cache.set(key, secondary);
        return primary;
    }

    void Schema::Builder::collect(const Matrix &matrix, std::uint32_t field_id, SchemaTypeId type,
                                  std::int32_t change)
    {
        const key_type key = keyOf(field_id);
        // Changes to the primary type are not recorded; the cell's update receives the total
        // instead.
        if (type == primaryOf(matrix, key)) {
            return;
        }
        if (type == m_secondary_cache.get(key)) {
            if (!m_secondary_changes.hasItem(key)) {
                m_secondary_changes.set(key, 0);
            }
            std::int32_t &entry = m_secondary_changes.modifyItem(key);
            const bool was_zero = entry == 0;
            entry += change;
            if (entry == 0) {
                if (--m_nonzero == 0) {
                    m_secondary_changes.clear();
                }
            } else if (was_zero) {
                ++m_nonzero;
            }
            return;
        }
        const auto [it, inserted] = m_other_changes.try_emplace(OtherKey{key.first, key.second, type}, change);
        if (!inserted && (it->second += change) == 0) {
            m_other_changes.erase(it);
        }
    }

    void Schema::Builder::flush(Matrix &matrix, std::uint32_t total)
    {
        std::vector<SchemaChange> changes;
        changes.reserve(m_nonzero + m_other_changes.size());
        m_secondary_changes.forEach([&](key_type key, std::int32_t change) {
            // Entries that cancelled out can stay in the map while another is non-zero, so they
            // are skipped here.
            if (change != 0) {
                changes.push_back(SchemaChange{key.first, key.second, m_secondary_cache.get(key), change});
            }
        });
        for (const auto &[key, change] : m_other_changes) {
            changes.push_back(SchemaChange{key.m_row, key.m_column, key.m_type, change});
        }
        // Puts each cell's changes side by side, increases before decreases, with the type
        // breaking ties. For one cell, +5 of type 7, -2 of type 3 and +5 of type 4 become type 4,
        // type 7, type 3.
        std::sort(changes.begin(), changes.end(), [](const SchemaChange &lhs, const SchemaChange &rhs) {
            if (lhs.m_row != rhs.m_row) {
                return lhs.m_row < rhs.m_row;
            }
            if (lhs.m_column != rhs.m_column) {
                return lhs.m_column < rhs.m_column;
            }
            if (lhs.m_change != rhs.m_change) {
                return lhs.m_change > rhs.m_change;
            }
            return lhs.m_type < rhs.m_type;
        });
        Memspace &memspace = matrix.getMemspace();
        auto first = changes.begin();
        try {
            while (first != changes.end()) {
                auto last = std::find_if(first, changes.end(), [&](const SchemaChange &change) {
                    return change.m_row != first->m_row || change.m_column != first->m_column;
                });
                const std::span<const SchemaChange> run(&*first, std::size_t(last - first));
                const key_type key{first->m_row, first->m_column};
                if (std::optional<o_schema> cell = matrix.tryGet(key)) {
                    cell->update(memspace, run, total);
                    matrix.set(key, *cell);
                } else {
                    matrix.set(key, o_schema::create(memspace, run));
                }
                // Advances only after the cell is stored, so in the handler below it still marks
                // the start of the failed run.
                first = last;
            }
        } catch (...) {
            // the cells before the failed one are written: keep only the changes of the rest,
            // routed again by their cells as stored
            clear();
            for (auto it = first; it != changes.end(); ++it) {
                // Rebuilds the field id from the cell's position: row 2, column 2 gives 2 * 64 + 2
                // + 1 = 131.
                collect(matrix, it->m_row * 64 + it->m_column + 1, it->m_type, it->m_change);
            }
            throw;
        }
        clear();
    }

    void Schema::Builder::clear()
    {
        // The type caches go along with the changes, since a flush may have rewritten the cells
        // they were read from.
        m_secondary_changes.clear();
        m_nonzero = 0;
        m_primary_cache.clear();
        m_secondary_cache.clear();
        m_other_changes.clear();
    }

}
