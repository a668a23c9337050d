// Allocator: the interface through which a memspace hands out, checks and frees persistent
// addresses. The base class gives the throwing wrappers alloc / allocUnique and default
// refusals for operations not every allocator supports; a refusal changes nothing.
// Thread-safety is the implementation's; callers hold the fixture's locks.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <core/memory/Address.hpp>

namespace hvk
{

    class Allocator
    {
    public:
        virtual ~Allocator();

        // A new allocation, or empty when the space is exhausted.
        virtual std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                                std::uint8_t realm_id = 0, std::uint8_t locality = 0) = 0;
        // As tryAlloc, with a unique instance id. Default: InternalException
        // "Allocator: unique allocation not supported by: " + the allocator's type name.
        virtual std::optional<UniqueAddress> tryAllocUnique(std::uint64_t size, std::uint32_t slot_num = 0,
                                                            bool aligned = false, std::uint8_t realm_id = 0,
                                                            std::uint8_t locality = 0);
        // Frees the allocation that starts at the address.
        virtual void free(Address address) = 0;
        // Records that one holder alone owns the allocation just made at the address (no other
        // record refers to it); freeOwned releases such an allocation. An allocator may give
        // the space of one made since its last commit back at once, as no committed state holds
        // it. Defaults: nothing, and free.
        virtual void trackOwned(Address address);
        virtual void freeOwned(Address address);
        virtual std::uint64_t getAllocSize(Address address) const = 0;
        // Default: the plain form, ignoring the realm.
        virtual std::uint64_t getAllocSize(Address address, std::uint8_t realm_id) const;
        // Whether the address starts a live allocation; its size goes to size_of_result.
        virtual bool isAllocated(Address address, std::uint64_t *size_of_result = nullptr) const = 0;
        virtual bool isAllocated(Address address, std::uint8_t realm_id, std::uint64_t *size_of_result = nullptr) const;
        // The live allocation (start, size) containing an inner address. Default: InternalException
        // "Allocator: allocation lookup by inner address not supported by: " + the type name.
        virtual std::pair<Address, std::uint64_t> findAllocation(Address address) const;
        virtual std::pair<Address, std::uint64_t> findAllocation(Address address, std::uint8_t realm_id) const;
        // Writes pending bookkeeping into the prefix's open state.
        virtual void commit() const = 0;
        // Drops cached views of the persistent structures.
        virtual void detach() const = 0;
        virtual void flush() const;
        virtual bool inRange(Address address) const;
        // The range (begin, optional end) a slot serves; default: (0, no end) for slot 0,
        // InternalException "Invalid / unsupported slot number" for any other.
        virtual std::pair<Address, std::optional<Address>> getRange(std::uint32_t slot_num) const;
        virtual void close();

        // tryAlloc, or InternalException "Allocator: out of memory".
        Address alloc(std::uint64_t size, std::uint32_t slot_num = 0, bool aligned = false, std::uint8_t realm_id = 0,
                      std::uint8_t locality = 0);
        // tryAllocUnique, or InternalException "Allocator: out of memory".
        UniqueAddress allocUnique(std::uint64_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                  std::uint8_t realm_id = 0, std::uint8_t locality = 0);
    };

}
