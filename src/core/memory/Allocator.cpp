/*
 * Supplies the fallback behaviour an allocator inherits when it overrides only the pure virtual
 * methods. The overloads taking a realm drop it and call the plain virtual form, so overriding
 * that form serves both. The alloc wrappers are not virtual: they call the try form, which
 * dispatches to the implementation, and turn an empty result into an exception.
 */
#include "Allocator.hpp"

#include <typeinfo>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    Allocator::~Allocator() = default;

    std::optional<UniqueAddress> Allocator::tryAllocUnique(std::uint64_t, std::uint32_t, bool, std::uint8_t,
                                                           std::uint8_t)
    {
        // Since the class is polymorphic, typeid names the implementation's type, not the base.
        // The builder throws at the end of this statement, so the return below is there for the
        // compiler.
        THROWF(InternalException) << "Allocator: unique allocation not supported by: " << typeid(*this).name();
        return std::nullopt;
    }

    void Allocator::trackOwned(Address) {}

    // Goes through the virtual free, so an implementation without ownership tracking releases the
    // block as usual.
    void Allocator::freeOwned(Address address) { free(address); }

    std::uint64_t Allocator::getAllocSize(Address address, std::uint8_t) const { return getAllocSize(address); }

    bool Allocator::isAllocated(Address address, std::uint8_t, std::uint64_t *size_of_result) const
    {
        return isAllocated(address, size_of_result);
    }

    std::pair<Address, std::uint64_t> Allocator::findAllocation(Address) const
    {
        THROWF(InternalException) << "Allocator: allocation lookup by inner address not supported by: "
                                  << typeid(*this).name();
        return {};
    }

    std::pair<Address, std::uint64_t> Allocator::findAllocation(Address address, std::uint8_t) const
    {
        // Ends in the refusal above unless the implementation overrides the plain form.
        return findAllocation(address);
    }

    void Allocator::flush() const {}

    bool Allocator::inRange(Address) const { return true; }

    std::pair<Address, std::optional<Address>> Allocator::getRange(std::uint32_t slot_num) const
    {
        if (slot_num != 0) {
            THROWF(InternalException) << "Invalid / unsupported slot number";
        }
        // An empty end means the range has no upper limit.
        return {Address(0), std::nullopt};
    }

    void Allocator::close() {}

    Address Allocator::alloc(std::uint64_t size, std::uint32_t slot_num, bool aligned, std::uint8_t realm_id,
                             std::uint8_t locality)
    {
        const auto result = tryAlloc(size, slot_num, aligned, realm_id, locality);
        if (!result) {
            THROWF(InternalException) << "Allocator: out of memory";
        }
        return *result;
    }

    UniqueAddress Allocator::allocUnique(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                         std::uint8_t realm_id, std::uint8_t locality)
    {
        // Without an override of tryAllocUnique, its "not supported" error leaves from here,
        // before the out-of-memory check.
        const auto result = tryAllocUnique(size, slot_num, aligned, realm_id, locality);
        if (!result) {
            THROWF(InternalException) << "Allocator: out of memory";
        }
        return *result;
    }

}
