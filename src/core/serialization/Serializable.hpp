// serial::Serializable: the interface of objects that turn themselves into byte strings
// (query iterators, iterator factories, queries). Their signature is the SHA-256 digest of
// that byte string, their UUID the signature as 52 base32 characters, so two objects with
// equal serialised forms share both. No state of its own; thread-safety is the implementer's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hvk::serial
{

    class Serializable
    {
    public:
        // Characters of a UUID, the terminating NUL not counted.
        static constexpr std::size_t UUID_LENGTH = 52;

        virtual ~Serializable();

        // Appends the object's serialised form to out.
        virtual void serialize(std::vector<std::uint8_t> &out) const = 0;

        // Writes the object's UUID and a terminating NUL to buf; buf is untouched when
        // serialize throws.
        // Requires: buf has room for UUID_LENGTH + 1 characters.
        void getUUID(char *buf) const;
    };

    // Appends the object's 32-byte signature to out; out is untouched when serialize throws.
    void getSignature(const Serializable &object, std::vector<std::uint8_t> &out);

}
