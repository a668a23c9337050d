// Schema: the per-member type statistics of a stored class: for each member, keyed by its
// FieldID value f (from 1) as the cell (row (f - 1) / 64, column (f - 1) mod 64) of a
// persistent limited matrix of o_schema, the counts of the types of the values its instances
// hold. The most frequent type's count is never kept: it is the class's instance count (the
// total function) minus the others, so values of that type cost nothing.
// Changes are collected by a Builder in memory and written at the next flush, which every
// read runs first and commit runs too; rollback discards them. The builder routes changes by
// each cell's primary and secondary types as stored when it first met the cell.
// Owned by its class; not thread-safe: the caller holds the API lock, and the fixture lock for
// changes. A flush that fails keeps the changes not yet written in a builder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <core/collections/vector/LimitedMatrix.hpp>
#include <core/collections/vector/VLimitedMatrix.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/vspace/mptr.hpp>
#include <object_model/class/SchemaTypeId.hpp>
#include <object_model/class/o_schema.hpp>

namespace hvk::object_model
{

    class Schema
    {
    public:
        using Matrix = VLimitedMatrix<o_schema>;
        using key_type = Matrix::key_type;
        using TotalFunction = std::function<std::uint32_t()>;

        class Builder;

        // The cell of a member's FieldID value. Requires: field_id > 0.
        static key_type keyOf(std::uint32_t field_id) { return {(field_id - 1) / 64, (field_id - 1) % 64}; }

        // A null schema, bound to no storage.
        Schema();
        // A new empty matrix in the memspace.
        Schema(Memspace &memspace, TotalFunction total);
        // The matrix at the address.
        Schema(const mptr &ptr, TotalFunction total);
        Schema(Schema &&) noexcept;
        Schema &operator=(Schema &&) noexcept;
        ~Schema();

        // An empty function is taken as one that raises InputException "Total count function is
        // not set!" when called.
        void postInit(TotalFunction total);

        // Types 0 (undefined) and 31 (deleted) are not counted.
        void add(std::uint32_t field_id, SchemaTypeId type) { change(field_id, type, 1); }
        void remove(std::uint32_t field_id, SchemaTypeId type) { change(field_id, type, -1); }

        // The reads flush first. A member without a cell raises the matrix's InternalException
        // "Index (r,c) not found".
        // The stored primary, or the secondary when the primary is undefined or None and a
        // secondary is counted: None never hides another type.
        SchemaTypeId getPrimaryType(std::uint32_t field_id);
        // Primary (none when undefined), secondary (when counted), then the other types by
        // descending count, the lower type first on a tie.
        std::vector<SchemaTypeId> getAllTypes(std::uint32_t field_id);
        // (secondary type << 16) | primary type.
        std::uint32_t getType(std::uint32_t field_id);

        // Writes the collected changes for the current total, or with none, when the prefix is
        // writable and the total moved since the last flush, re-balances every cell for it.
        // A read-only prefix with no changes is neither written nor asked for its total.
        void flush();
        void commit();
        // Forgets the mappings without flushing.
        void detach() const;
        // Discards the collected changes.
        void rollback();

        Address getAddress() const { return m_matrix.getAddress(); }
        Builder &getBuilder();
        const Matrix &getMatrix() const { return m_matrix; }

    private:
        void change(std::uint32_t field_id, SchemaTypeId type, std::int32_t change);
        // Re-balances the cells whose primary changes for the total.
        void update(std::uint32_t total);
        o_schema cellOf(std::uint32_t field_id);

        Matrix m_matrix;
        std::unique_ptr<Builder> m_builder;
        std::uint32_t m_last_total = 0;
        TotalFunction m_total;
    };

    // Schema::Builder: the changes since the last flush: per cell, the change of the secondary
    // type's count, and per (cell, other type) its change; the primary type's changes are
    // dropped, since its count is implicit. Invariant: no entry of the other changes is 0;
    // m_nonzero counts the non-zero secondary changes.
    class Schema::Builder
    {
    public:
        using TypeCache = LimitedMatrix<SchemaTypeId>;

        Builder() { m_other_changes.max_load_factor(1.0f); }

        void collect(const Matrix &matrix, std::uint32_t field_id, SchemaTypeId type, std::int32_t change);
        bool empty() const { return m_nonzero == 0 && m_other_changes.empty(); }

        // Writes every change into the matrix for the total, a cell at a time in row and
        // column order, then clears. When a cell fails, the builder is left holding the changes
        // of that cell and of the cells after it, and the failure propagates.
        void flush(Matrix &matrix, std::uint32_t total);

    private:
        struct OtherKey
        {
            std::uint32_t m_row;
            std::uint32_t m_column;
            SchemaTypeId m_type;

            bool operator==(const OtherKey &) const = default;
        };

        struct OtherHash
        {
            std::size_t operator()(const OtherKey &key) const { return key.m_type ^ key.m_column ^ key.m_row; }
        };

        // The cell's stored primary type; both caches filled on the first ask.
        SchemaTypeId primaryOf(const Matrix &matrix, key_type key);
        void clear();

        LimitedMatrix<std::int32_t> m_secondary_changes;
        std::uint64_t m_nonzero = 0;
        TypeCache m_primary_cache;
        TypeCache m_secondary_cache;
        std::unordered_map<OtherKey, std::int32_t, OtherHash> m_other_changes;
    };

}
