/*
 * Checks the two values derived from an object's serialised bytes: the text that getUUID writes
 * into a caller's buffer and the digest that getSignature appends to a caller's vector. Bytes
 * serialises to whatever byte string a test picks, while Failing throws after producing part of
 * its output. uuidOf wraps the buffer call, checks where the writing stops and returns the text
 * for comparison.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <core/serialization/Serializable.hpp>
#include <core/serialization/sha256.hpp>

namespace hvk::serial
{

    namespace
    {
        class Bytes : public Serializable
        {
        public:
            explicit Bytes(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}
            void serialize(std::vector<std::uint8_t> &out) const override
            {
                out.insert(out.end(), m_bytes.begin(), m_bytes.end());
            }
            std::vector<std::uint8_t> m_bytes;
        };

        class Failing : public Serializable
        {
        public:
            void serialize(std::vector<std::uint8_t> &out) const override
            {
                // One byte goes out before the throw, so writing straight into the caller's vector
                // would show up as {7, 1} in the failure test.
                out.push_back(1);
                throw std::runtime_error("cannot serialise");
            }
        };

        std::string uuidOf(const Serializable &object)
        {
            // One extra byte holds the terminator and the second is a guard: it must still be '#'
            // after the call, which shows that getUUID writes at most UUID_LENGTH + 1 bytes.
            char buf[Serializable::UUID_LENGTH + 2];
            std::memset(buf, '#', sizeof(buf));
            object.getUUID(buf);
            EXPECT_EQ(buf[Serializable::UUID_LENGTH], '\0');
            EXPECT_EQ(buf[Serializable::UUID_LENGTH + 1], '#');
            return buf;
        }
    }

    TEST(SerializableTest, UuidIsTheBase32OfTheDigest)
    {
        EXPECT_EQ(uuidOf(Bytes({'a', 'b', 'c'})), "XJ4BNP4PAHH6UQKBIDPF3LRCEOYAGYNDSYLXVHFUCD7WD4QACWWQ");
    }

    TEST(SerializableTest, UuidsAreEqualExactlyForEqualBytes)
    {
        const std::vector<std::uint8_t> bytes = {0, 1, 2, 3, 250, 251, 252, 253, 254, 255};
        const std::string uuid = uuidOf(Bytes(bytes));
        ASSERT_EQ(uuid.size(), Serializable::UUID_LENGTH);
        EXPECT_EQ(uuidOf(Bytes(bytes)), uuid);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                std::vector<std::uint8_t> changed = bytes;
                // Flips a single bit, giving 10 * 8 = 80 variants that each differ from the
                // original in one bit.
                changed[i] ^= static_cast<std::uint8_t>(1 << bit);
                EXPECT_NE(uuidOf(Bytes(changed)), uuid) << "byte " << i << ", bit " << bit;
            }
        }
        std::vector<std::uint8_t> longer = bytes;
        // A trailing zero alters the length but no existing byte, so zero padding must not hide
        // it.
        longer.push_back(0);
        EXPECT_NE(uuidOf(Bytes(longer)), uuid);
        EXPECT_NE(uuidOf(Bytes({})), uuid);
    }

    TEST(SerializableTest, SignatureAppendsTheDigestOfTheSerialisedForm)
    {
        const Bytes object({'a', 'b', 'c'});
        std::vector<std::uint8_t> out = {9, 9};
        getSignature(object, out);
        std::vector<std::uint8_t> expected = {9, 9};
        sha256(object.m_bytes, expected);
        EXPECT_EQ(out, expected);
        // The two bytes already present stay in front of the 32-byte SHA-256 digest: 2 + 32 = 34.
        EXPECT_EQ(out.size(), 34u);
    }

    TEST(SerializableTest, FailingSerialisationLeavesTheOutputsUntouched)
    {
        const Failing object;
        std::vector<std::uint8_t> out = {7};
        EXPECT_THROW(getSignature(object, out), std::runtime_error);
        EXPECT_EQ(out, std::vector<std::uint8_t>{7});
        // Filled with '#' throughout, so even a lone terminator written before the exception would
        // be noticed.
        char buf[Serializable::UUID_LENGTH + 1];
        std::memset(buf, '#', sizeof(buf));
        EXPECT_THROW(object.getUUID(buf), std::runtime_error);
        EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), '#'));
    }

}
