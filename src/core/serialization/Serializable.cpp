/*
 * Hashes an object's serialised bytes with SHA-256; serialising into a local vector keeps whatever
 * out already holds from entering the digest.
 */
#include "Serializable.hpp"

#include <core/serialization/sha256.hpp>
#include <core/utils/base32.hpp>

namespace hvk::serial
{

    Serializable::~Serializable() = default;

    void Serializable::getUUID(char *buf) const
    {
        std::vector<std::uint8_t> bytes;
        serialize(bytes);
        std::uint8_t digest[SHA256_DIGEST_SIZE];
        sha256(bytes.data(), bytes.size(), digest);
        // 32 bytes are 256 bits; at 5 bits per character that rounds up to 52.
        base32_encode(digest, SHA256_DIGEST_SIZE, buf);
    }

    void getSignature(const Serializable &object, std::vector<std::uint8_t> &out)
    {
        std::vector<std::uint8_t> bytes;
        object.serialize(bytes);
        sha256(bytes, out);
    }

}
