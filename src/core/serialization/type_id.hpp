// serial::typeId: the registry of serialisation type ids, the 64-bit numbers by which
// serialised iterators and index references name the types they depend on. The ids are
// part of the stored format and never change; 0 is never an id.
//
// Each type T owns a table of its own from type name (object_model::get_type_name) to id,
// created empty on the first call for T and kept for the process. The first lookup in an
// empty table loads the basic types into it; a registration does not, so a table whose
// first call was a registration only ever holds what was registered. Index types get ids
// that their owners compose (composeIndexTypeId) from the ids of their parts and register
// under the index type before use.
//
// Basic ids: 1 signed char, 2 short, 3 int, 4 signed 64-bit, 5 unsigned char,
// 6 unsigned short, 7 unsigned int, 8 unsigned 64-bit, 9 Address, 10 UniqueAddress,
// 11 float, 12 double, 13 std::string, 14 TagAddress.
// The code base spells 64-bit integers std::int64_t / std::uint64_t, which on LP64 are
// `long` / `unsigned long`, C++ types distinct from `long long` / `unsigned long long`.
// Both spellings are basic with the same id (4 signed, 8 unsigned), so either one names
// the same stored type; the address type is AddressType<std::uint64_t> (hvk::Address).
//
// Thread-safety: creating a table and computing a name are once-only and safe under
// concurrent first calls; lookups and registrations take no lock, so callers use the
// registry from one thread at a time (they hold the API mutex).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include <core/exception/ThrowIt.hpp>
#include <object_model/get_type_name.hpp>

namespace hvk::serial
{

    using TypeIdTable = std::unordered_map<std::string, std::uint64_t>;

    // Inserts every basic type's name with its id; used by typeId on a table's first lookup.
    void loadBasicTypeIds(TypeIdTable &table);

    // id 0: the id of T; raises InternalException when T has none.
    // Any other id: registers it as T's id and returns it; raises InternalException when T
    // already has a different one (the table is then left as it was).
    // Once T's id is known, both answer it without the table (queries ask on every read).
    template <typename T> std::uint64_t typeId(std::uint64_t id = 0)
    {
        static TypeIdTable type_ids;
        // T's id once known: an id, found or registered, never changes
        static std::uint64_t known = 0;
        if (known != 0 && (id == 0 || id == known)) {
            return known;
        }
        const std::string &name = object_model::get_type_name<T>();
        if (id == 0) {
            if (type_ids.empty()) {
                loadBasicTypeIds(type_ids);
            }
            const auto it = type_ids.find(name);
            if (it == type_ids.end()) {
                THROWF(InternalException) << "Type ID not found for " << name;
            }
            known = it->second;
            return known;
        }
        const auto [it, inserted] = type_ids.try_emplace(name, id);
        if (!inserted && it->second != id) {
            THROWF(InternalException) << "Different type ID already set for " << name;
        }
        known = id;
        return id;
    }

    // The kind of an index type, the low 16 bits of its composite id.
    enum class IndexKind : std::uint16_t
    {
        MORPHING_BINDEX = 1,
        BINDEX = 2,
        FT_MEMORY_INDEX = 3,
    };

    // Id of an index over items with key_id and a second (address or value) type with
    // second_id: key_id in bits 32 to 63, second_id in bits 16 to 31, the kind in bits 0 to 15.
    // Requires: kind is MORPHING_BINDEX or BINDEX.
    constexpr std::uint64_t composeIndexTypeId(IndexKind kind, std::uint64_t key_id, std::uint64_t second_id)
    {
        return (key_id << 32) | (second_id << 16) | static_cast<std::uint64_t>(kind);
    }

    // Id of an FT_MEMORY_INDEX over items with key_id: key_id in bits 16 to 47, the kind in
    // bits 0 to 15.
    constexpr std::uint64_t composeMemoryIndexTypeId(std::uint64_t key_id)
    {
        return (key_id << 16) | static_cast<std::uint64_t>(IndexKind::FT_MEMORY_INDEX);
    }

}
