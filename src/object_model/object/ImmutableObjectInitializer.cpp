/*
 * Keeps the pending writes of an immutable object in two places: fixed values in the base class
 * and objects in an append-only list. Since the two are separate, a fixed write or a removal also
 * appends a tombstone where an object would otherwise still look current. Lookups scan the list
 * from its end, so the newest entry of a location answers. Before the list is handed out by
 * objects(), compactObjects sorts it by index and drops what was superseded.
 */
#include <object_model/object/ImmutableObjectInitializer.hpp>

#include <algorithm>

namespace hvk::object_model
{

    void ImmutableObjectInitializer::set(Location location, StorageClass storage_class, std::uint64_t value,
                                         std::uint64_t mask)
    {
        supersedeWithValue(location, storage_class, value, mask);
    }

    void ImmutableObjectInitializer::setObject(Location location, StorageClass storage_class, std::uint64_t value,
                                               python::shared_py_object object, std::uint64_t mask)
    {
        // A fixed class is complete in its 64-bit value, so the object is not kept and its
        // reference goes when the parameter dies.
        if (isFixedStorageClass(storage_class)) {
            supersedeWithValue(location, storage_class, value, mask);
            return;
        }
        // The new entry may be out of index order or supersede another, so the list must be
        // compacted again before it is read as a whole.
        m_compacted = false;
        m_objects.push_back({location, storage_class, std::move(object)});
    }

    void ImmutableObjectInitializer::appendObjectTombstone(Location location)
    {
        m_compacted = false;
        m_objects.push_back({location, StorageClass::DELETED, {}});
    }

    void ImmutableObjectInitializer::supersedeWithValue(Location location, StorageClass storage_class,
                                                        std::uint64_t value, std::uint64_t mask)
    {
        // Decided before anything is written, while the list still shows the state that this write
        // supersedes.
        const bool tombstone = needsTombstone(location);
        // Room for the tombstone first: once the value is in, appending it cannot fail.
        if (tombstone) {
            reserveObject();
        }
        pushValue(location, storage_class, value, mask);
        if (tombstone) {
            appendObjectTombstone(location);
        }
    }

    bool ImmutableObjectInitializer::remove(Location location, std::uint64_t mask)
    {
        const ObjectValue *newest = findNewest(location);
        // Copied into a bool now, because reserveObject() may move the list and leave the pointer
        // dangling.
        const bool had_object = newest && newest->m_object;
        // The same condition as needsTombstone, written out because had_object is also needed for
        // the result.
        const bool tombstone = had_object || m_objects.empty();
        if (tombstone) {
            reserveObject();
        }
        const bool removed = removeValue(location, mask);
        if (tombstone) {
            appendObjectTombstone(location);
        }
        // True when either place held something: a pending fixed value or a live object.
        return removed || had_object;
    }

    bool ImmutableObjectInitializer::needsTombstone(Location location) const
    {
        if (m_objects.empty()) {
            return true;
        }
        const ObjectValue *newest = findNewest(location);
        return newest && newest->m_object;
    }

    void ImmutableObjectInitializer::reserveObject()
    {
        if (m_objects.size() == m_objects.capacity()) {
            // Doubles the capacity, from 8 to 16 and so on, because reserving a single extra entry
            // each time could copy the whole list on each append.
            m_objects.reserve(std::max<std::size_t>(8, 2 * m_objects.capacity()));
        }
    }

    bool ImmutableObjectInitializer::empty() const { return ObjectInitializer::empty() && m_objects.empty(); }

    const ImmutableObjectInitializer::ObjectValue *ImmutableObjectInitializer::findNewest(Location location) const
    {
        // Entries are appended in the order written, so the first match from the end is the
        // newest. The scan is linear in the list.
        for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it) {
            if (it->m_location == location) {
                return &*it;
            }
        }
        return nullptr;
    }

    bool ImmutableObjectInitializer::hasObjectAt(Location location) const
    {
        const ObjectValue *newest = findNewest(location);
        return newest && newest->m_object;
    }

    bool ImmutableObjectInitializer::tryGetObjectAt(Location location, python::shared_py_object &out) const
    {
        const ObjectValue *newest = findNewest(location);
        // With no entry, out is left untouched; with a tombstone it becomes null. Both return
        // false, so only out tells them apart.
        if (!newest) {
            return false;
        }
        out = newest->m_object;
        return bool(out);
    }

    void ImmutableObjectInitializer::compactObjects()
    {
        if (m_compacted) {
            return;
        }
        // A stable insertion sort: in place, allocating nothing, and linear for the usual
        // entries, appended in index order.
        const auto before = [](std::uint32_t index, const ObjectValue &entry) { return index < entry.m_location.first; };
        for (auto it = m_objects.begin(); it != m_objects.end(); ++it) {
            // An entry whose index is not below its predecessor's is already in place; this makes
            // the pass linear for a sorted list.
            if (it == m_objects.begin() || !before(it->m_location.first, *(it - 1))) {
                continue;
            }
            // The upper bound lies behind entries of the same index, so they keep the order in
            // which they were written. With indexes 3, 7, 3 the last entry moves between the first
            // 3 and the 7.
            const auto place = std::upper_bound(m_objects.begin(), it, it->m_location.first, before);
            std::rotate(place, it, it + 1);
        }
        auto out = m_objects.begin();
        for (auto it = m_objects.begin(); it != m_objects.end();) {
            // After the sort the entries of one index are adjacent, and the last of the run is the
            // newest. Only the index, the first part of the location, separates runs.
            auto run_end = std::find_if(it, m_objects.end(), [index = it->m_location.first](const ObjectValue &v) {
                return v.m_location.first != index;
            });
            ObjectValue &newest = *(run_end - 1);
            // A tombstone as the newest entry drops its whole run. For 3:A, 3:tombstone, 7:B, 7:C
            // only 7:C remains.
            if (newest.m_object && newest.m_storage_class != StorageClass::DELETED) {
                // Until something is dropped, out and newest are the same entry, and moving an
                // object onto itself could lose its reference.
                if (&*out != &newest) {
                    *out = std::move(newest);
                }
                ++out;
            }
            it = run_end;
        }
        // Cuts off the tail behind the kept entries, which holds superseded and moved-from ones.
        m_objects.erase(out, m_objects.end());
        m_compacted = true;
    }

    bool ImmutableObjectInitializer::isFixedStorageClass(StorageClass storage_class)
    {
        switch (storage_class) {
            case StorageClass::UNDEFINED:
            case StorageClass::NONE:
            case StorageClass::INT64:
            case StorageClass::PTIME64:
            case StorageClass::FP_NUMERIC64:
            case StorageClass::DATE:
            case StorageClass::DATETIME:
            case StorageClass::DATETIME_TZ:
            case StorageClass::TIME:
            case StorageClass::TIME_TZ:
            case StorageClass::DECIMAL:
            case StorageClass::BOOLEAN:
            case StorageClass::PACK_2:
            case StorageClass::DELETED:
            case StorageClass::PACKED_INT32:
                return true;
            // A class not listed counts as owning content, so setObject keeps the object for it.
            default:
                return false;
        }
    }

}
