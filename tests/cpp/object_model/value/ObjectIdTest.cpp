/*
 * Checks the base32 text form of ObjectId, its null state and its ordering. Expected texts are
 * built apart from ObjectId: withUUID lays out the raw bytes and textOf encodes them, so a wrong
 * layout cannot cancel out in a round trip. The layout is eight UUID bytes, the address in 7-bit
 * groups with the highest first, then the class packed the same way. The parsing test separates
 * texts that give a null id from texts that raise.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <core/exception/Exceptions.hpp>
#include <core/utils/base32.hpp>
#include <object_model/value/ObjectId.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    namespace
    {
        // All eight bytes differ, so a swapped or shifted byte changes the text.
        constexpr std::uint64_t UUID = 0x0123456789ABCDEF;

        ObjectId idOf(std::uint64_t uuid, std::uint64_t address, StorageClass storage_class)
        {
            return ObjectId{uuid, UniqueAddress::fromValue(address), storage_class};
        }

        // The UUID's 8 bytes, then the bytes given.
        std::vector<std::uint8_t> withUUID(std::vector<std::uint8_t> rest)
        {
            std::vector<std::uint8_t> bytes(sizeof(UUID));
            // Copies the bytes in the machine's own order, so the expected texts hold where
            // ObjectId lays out its UUID the same way.
            std::memcpy(bytes.data(), &UUID, sizeof(UUID));
            bytes.insert(bytes.end(), rest.begin(), rest.end());
            return bytes;
        }

        std::string textOf(const std::vector<std::uint8_t> &bytes)
        {
            // Each character carries 5 bits. The division rounds down, so the 2 covers a last
            // partial character and one place more: 11 bytes are 88 bits, 17 by division but 18
            // characters, in a buffer of 19.
            std::string text(bytes.size() * 8 / 5 + 2, '\0');
            text.resize(base32_encode(bytes.data(), bytes.size(), text.data()));
            return text;
        }
    }

    TEST(ObjectIdTest, SurvivesItsTextForm)
    {
        // The first address is 0x48D0005, whose 7-bit groups are 0x24, 0x34, 0x00 and 0x05. With
        // the top bit set on all but the last they become the bytes A4 B4 80 05 expected below.
        const ObjectId ids[] = {
            idOf(UUID, (std::uint64_t(0x1234) << 14) | 5, StorageClass::HVK_CLASS),
            idOf(UUID, (std::uint64_t(0x1234) << 14) | 5, StorageClass::OBJECT_LONG_WEAK_REF),
            idOf(1, 1, StorageClass::OBJECT_REF),
            // the longest text: a 10-byte address and a two-byte class
            idOf(~std::uint64_t(0), ~std::uint64_t(0), StorageClass::INVALID),
        };
        for (const ObjectId &id : ids) {
            char text[ObjectId::TEXT_CAPACITY];
            const std::size_t length = id.toBase32(text);
            SCOPED_TRACE(text);
            // The returned length leaves out the terminator, which must be there because the
            // parsers take a plain C string.
            EXPECT_EQ(length, std::strlen(text));
            EXPECT_EQ(id.toUUIDString(), text);
            EXPECT_EQ(ObjectId::tryFromBase32(text), id);
            EXPECT_EQ(ObjectId::fromBase32(text), id);
        }
        // 8 UUID bytes, 10 address bytes and 2 class bytes are 160 bits, exactly 32 characters.
        EXPECT_EQ(ids[3].toUUIDString().size(), 32u);
        // The class is packed: one byte below 128, else 0x81 and its low 7 bits.
        EXPECT_EQ(ids[0].toUUIDString(), textOf(withUUID({0xA4, 0xB4, 0x80, 0x05, 21})));
        EXPECT_EQ(ids[1].toUUIDString(), textOf(withUUID({0xA4, 0xB4, 0x80, 0x05, 0x81, 0x7E})));
    }

    TEST(ObjectIdTest, TellsTextsThatAreNoIdFromTextsThatAreCut)
    {
        // ID means that both parsers return the id. NULL_ID means that tryFromBase32 returns a
        // null id while fromBase32 raises. INVALID means that both raise.
        enum Outcome
        {
            ID,
            NULL_ID,
            INVALID
        };
        struct Case
        {
            const char *what;
            std::string text;
            Outcome outcome;
        };
        // Decoding 36 characters of these runs into an address longer than 10 bytes.
        const std::string overlong = textOf(withUUID(std::vector<std::uint8_t>(16, 0xFF)));
        // Bytes are appended after the 8 of the UUID, so the sizes follow from the lists. The cut
        // to 14 characters leaves 70 bits: 8 full bytes and 6 bits that count as a ninth. The
        // address starting with 0x82 has nine more groups, so its value is 2 shifted left by 63,
        // one bit too many for 64. The class 0x82 0x00 is 256, which gives a null id where the
        // overflowing address raises.
        const Case cases[] = {
            {"37 characters, never decoded", overlong.substr(0, 37), NULL_ID},
            {"36 characters of the same", overlong.substr(0, 36), INVALID},
            {"9 decoded bytes", textOf(withUUID({0x81, 0x80})).substr(0, 14), NULL_ID},
            {"no text", "", NULL_ID},
            // 15 bytes give 24 characters, which decode to 15 bytes exactly.
            {"one spare byte", textOf(withUUID({0x81, 0x80, 0x80, 0x05, 0x81, 0x7E, 0x00})), ID},
            {"two spare bytes", textOf(withUUID({0x81, 0x80, 0x05, 0x81, 0x7E, 0x00, 0x00})), NULL_ID},
            // 18 characters decode to 12 bytes: the leftover bits make a spare byte.
            {"the spare byte of leftover bits", textOf(withUUID({0x85, 0x05, 13})), ID},
            {"ends inside the address", textOf(withUUID({0x81, 0x80})), INVALID},
            {"ends inside the class", textOf(withUUID({0x05, 0x81})), INVALID},
            {"ends at the first character outside the alphabet", textOf(withUUID({0x05, 13})) + "=zz", ID},
            {"an address of more than 64 bits", textOf(withUUID({0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                                0x80, 0x00, 13})),
             INVALID},
            {"a class beyond one byte", textOf(withUUID({0x05, 0x82, 0x00})), NULL_ID},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ": " + c.text);
            if (c.outcome == INVALID) {
                expectError<InputException>([&] { ObjectId::tryFromBase32(c.text.c_str()); }, "Invalid UUID");
                expectError<InputException>([&] { ObjectId::fromBase32(c.text.c_str()); }, "Invalid UUID");
                continue;
            }
            const ObjectId id = ObjectId::tryFromBase32(c.text.c_str());
            // A text meant to parse must also give an id that is not null, so one check serves
            // both outcomes.
            EXPECT_EQ(!id, c.outcome == NULL_ID);
            if (c.outcome == ID) {
                EXPECT_EQ(id.m_fixture_uuid, UUID);
                EXPECT_EQ(ObjectId::fromBase32(c.text.c_str()), id);
            } else {
                // The message carries the whole text that was refused.
                expectError<InputException>([&] { ObjectId::fromBase32(c.text.c_str()); },
                                            "Invalid UUID: " + c.text);
            }
        }
        expectError<InputException>([] { ObjectId::fromBase32("zz"); }, "Invalid UUID: zz");
        // The groups 1, 0, 0, 5 make 1 shifted left by 21, plus 5, which is 0x200005. The spare
        // zero byte at the end changes nothing.
        EXPECT_EQ(ObjectId::tryFromBase32(textOf(withUUID({0x81, 0x80, 0x80, 0x05, 0x81, 0x7E, 0x00})).c_str()),
                  idOf(UUID, 0x200005, StorageClass::OBJECT_LONG_WEAK_REF));
    }

    TEST(ObjectIdTest, IsNullWhenAnyFieldIsZeroAndParsesAsSuch)
    {
        // One field is zero in each id; UNDEFINED is the class with code 0.
        const ObjectId nulls[] = {
            idOf(0, 5, StorageClass::OBJECT_REF),
            idOf(UUID, 0, StorageClass::OBJECT_REF),
            idOf(UUID, 5, StorageClass::UNDEFINED),
        };
        for (const ObjectId &id : nulls) {
            EXPECT_TRUE(!id);
            // An id with one zero field keeps its other fields in the text, and parsing it neither
            // raises nor loses equality.
            EXPECT_EQ(ObjectId::tryFromBase32(id.toUUIDString().c_str()), id);
        }
        EXPECT_FALSE(!idOf(UUID, 5, StorageClass::OBJECT_REF));
        EXPECT_TRUE(!ObjectId());
    }

    TEST(ObjectIdTest, OrdersByPrefixThenAddressThenClassAsUnsignedNumbers)
    {
        // ascending
        const ObjectId ids[] = {
            idOf(1, ~std::uint64_t(0), StorageClass::INVALID),
            idOf(UUID, 5, StorageClass::INVALID),
            idOf(UUID, 6, StorageClass::NONE),
            idOf(UUID, 6, StorageClass::OBJECT_REF),
            idOf(UUID, 6, StorageClass::OBJECT_LONG_WEAK_REF),
            idOf(UUID, std::uint64_t(1) << 63, StorageClass::NONE),
            idOf(std::uint64_t(1) << 63, 1, StorageClass::NONE),
        };
        // Each id is compared with every other and with itself, so the six operators must agree
        // with the order of the indexes. The early entries pair a small leading field with large
        // later ones, which fails if a later field is weighed first. The values with bit 63 set
        // would sort first if compared as signed.
        for (std::size_t i = 0; i < std::size(ids); ++i) {
            for (std::size_t j = 0; j < std::size(ids); ++j) {
                SCOPED_TRACE(i * 10 + j);
                EXPECT_EQ(ids[i] < ids[j], i < j);
                EXPECT_EQ(ids[i] <= ids[j], i <= j);
                EXPECT_EQ(ids[i] > ids[j], i > j);
                EXPECT_EQ(ids[i] >= ids[j], i >= j);
                EXPECT_EQ(ids[i] == ids[j], i == j);
                EXPECT_EQ(ids[i] != ids[j], i != j);
            }
        }
    }

}
