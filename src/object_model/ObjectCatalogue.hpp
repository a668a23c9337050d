// object_model::ObjectCatalogue: the persistent directory of a prefix's resources: a map from a
// resource type's name (get_type_name) to the address of the resource's root record, through
// which the resources of an existing prefix are opened again. One per prefix; the address of
// its head is kept in the prefix's root record.
// A v_map of u64 values: each node is the three links, the key as an o_base_string and the
// address, 32 bytes plus the key's bytes and its packed length.
// Not thread-safe: written by the set-up of a new prefix and read by that of an opened one,
// under the workspace's open path. Commit and detach are the map's own.
// Invariant: a key is catalogued at most once.
#pragma once

#include <cstdint>
#include <string>

#include <core/collections/intrusive_tree/v_map.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/serialization/simple.hpp>
#include <core/vspace/mptr.hpp>
#include <object_model/get_type_name.hpp>

namespace hvk::object_model
{

    class ObjectCatalogue : public v_map<o_simple<std::uint64_t>>
    {
        using base_type = v_map<o_simple<std::uint64_t>>;

    public:
        // A new, empty catalogue in the memspace.
        explicit ObjectCatalogue(Memspace &memspace) : base_type(memspace) {}
        // The catalogue whose head is at the address; nothing is read yet.
        explicit ObjectCatalogue(const mptr &ptr) : base_type(ptr) {}

        // Catalogues the address of the resource's record (its handle's) under T's name.
        // InternalException "Object of type " + name + " already exists in the catalogue",
        // writing nothing, when the name is there.
        template <typename T> void addUnique(const T &resource)
        {
            const std::string &key = get_type_name<T>();
            if (!insert_unique(key, std::uint64_t(resource.getAddress())).second) {
                THROWF(InternalException) << "Object of type " << key << " already exists in the catalogue";
            }
        }

        // The node of T's name, whose value (the address) is checked to lie inside the node's
        // record: BadAddressException "Invalid address access" otherwise. InternalException
        // "Object of type " + name + " not found in the catalogue" when the name is not there.
        template <typename T> iterator findUnique() const
        {
            const std::string &key = get_type_name<T>();
            const iterator it = find(key);
            if (it == end()) {
                THROWF(InternalException) << "Object of type " << key << " not found in the catalogue";
            }
            (*it).safeConstRef();
            return it;
        }
    };

}
