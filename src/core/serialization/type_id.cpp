/*
 * Fills a type-id table with the built-in types, keyed by the name get_type_name gives, so that
 * typeId can find them on a table's first lookup.
 */
#include <core/serialization/type_id.hpp>

#include <core/collections/full_text/TagAddress.hpp>
#include <core/memory/Address.hpp>

namespace hvk::serial
{

    void loadBasicTypeIds(TypeIdTable &table)
    {
        using object_model::get_type_name;
        // insert leaves a name already present with its old id. Two names may share an id, as long
        // and long long do with 4.
        table.insert({
            {get_type_name<signed char>(), 1},
            {get_type_name<short>(), 2},
            {get_type_name<int>(), 3},
            {get_type_name<long>(), 4},
            {get_type_name<long long>(), 4},
            {get_type_name<unsigned char>(), 5},
            {get_type_name<unsigned short>(), 6},
            {get_type_name<unsigned int>(), 7},
            {get_type_name<unsigned long>(), 8},
            {get_type_name<unsigned long long>(), 8},
            {get_type_name<Address>(), 9},
            {get_type_name<UniqueAddress>(), 10},
            {get_type_name<float>(), 11},
            {get_type_name<double>(), 12},
            {get_type_name<std::string>(), 13},
            {get_type_name<TagAddress>(), 14},
        });
    }

}
