// object_model::ImmutableObjectInitializer: the pending state of an immutable memo object.
// Values of a fixed storage class (the 64-bit value is the whole value) are kept as for a
// mutable object; values that own variable-size content are kept as language objects, to be
// embedded into the record, in an append-only list in which a tombstone (DELETED, no object)
// supersedes the older entries of its location. A fixed write or a removal appends a tombstone
// when the location's newest entry holds an object, so the newest write of a location wins
// whichever list holds it, and when the list is empty, so that the initializer is non-empty
// once anything was written.
// Not thread-safe; taking, dropping and releasing the language references needs the
// interpreter lock.
// Invariant: compacted means objects is sorted by index with one live entry per index and no
// tombstone.
#pragma once

#include <cstdint>
#include <vector>

#include <bindings/python/shared_py_object.hpp>
#include <object_model/object/ObjectInitializer.hpp>

namespace hvk::object_model
{

    class ImmutableObjectInitializer : public ObjectInitializer
    {
    public:
        struct ObjectValue
        {
            Location m_location;
            StorageClass m_storage_class;
            // Null for a tombstone.
            python::shared_py_object m_object;
        };

        using ObjectInitializer::ObjectInitializer;

        void set(Location location, StorageClass storage_class, std::uint64_t value, std::uint64_t mask) override;
        bool remove(Location location, std::uint64_t mask) override;
        // No pending value and no object entry, tombstones included.
        bool empty() const override;

        // A value that may own variable-size content: kept as the object unless its class is
        // fixed, then kept as the value (the object dropped). A fixed value already pending at
        // the location stays; the caller removes it first.
        void setObject(Location location, StorageClass storage_class, std::uint64_t value, python::shared_py_object object,
                       std::uint64_t mask);
        void appendObjectTombstone(Location location);

        // Whether the newest entry of the location holds an object.
        bool hasObjectAt(Location location) const;
        // out becomes the newest entry's object (null for a tombstone); true when not null.
        bool tryGetObjectAt(Location location, python::shared_py_object &out) const;

        // Keeps the newest live entry of each index, in index order, and releases the rest.
        void compactObjects();
        // The compacted entries.
        const std::vector<ObjectValue> &objects()
        {
            compactObjects();
            return m_objects;
        }
        // Hands every object entry to out, taking out's storage in exchange, so that the caller
        // releases them when the pool can take the closes that releasing may cause.
        void takeObjects(std::vector<ObjectValue> &out)
        {
            out.swap(m_objects);
            m_compacted = true;
        }

        static bool isFixedStorageClass(StorageClass storage_class);

    private:
        std::vector<ObjectValue> m_objects;
        bool m_compacted = true;

        // Room for one more entry, so that the next append does not fail.
        void reserveObject();
        // The fixed value pushed, and a tombstone appended where needsTombstone says.
        void supersedeWithValue(Location location, StorageClass storage_class, std::uint64_t value,
                                std::uint64_t mask);
        // Whether a fixed write at the location appends a tombstone: the list is empty, or the
        // location's newest entry holds an object.
        bool needsTombstone(Location location) const;
        // The newest entry of exactly the location, or null.
        const ObjectValue *findNewest(Location location) const;
    };

}
