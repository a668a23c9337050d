/*
 * Tests enum definitions: the hash over their value names, equality, optional parts, lookup keys,
 * printed forms and stored bytes. The hash ties these together, as it can stand in for a differing
 * name or module in equality, forms one of the key variants and is written with the definition.
 * Byte tests serialize a definition, pop it back and then repeat the read on shortened input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <core/exception/Exceptions.hpp>
#include <core/serialization/bytes.hpp>
#include <core/utils/cityhash.hpp>
#include <object_model/enum/EnumDef.hpp>
#include <object_model/enum/o_enum_value.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    namespace
    {
        // Computes the expected value apart from getHashOf; the cast keeps the low 32 bits of the
        // 64-bit hash.
        std::uint32_t low32(const std::string &text)
        {
            return static_cast<std::uint32_t>(cityhash64(text.data(), text.size()));
        }

        template <typename T> std::string printed(const T &value)
        {
            std::ostringstream os;
            os << value;
            return os.str();
        }
    }

    // The values hash is the XOR of the low 32 bits of each name's CityHash64: no values give 0,
    // the order does not matter, and a name given twice cancels out.
    TEST(EnumDefTest, ValuesHashIsTheOrderFreeXorOfEachNamesCityHash)
    {
        EXPECT_EQ(getHashOf({}), 0u);
        EXPECT_EQ(getHashOf({"RED"}), low32("RED"));
        EXPECT_EQ(getHashOf({"RED", "GREEN", "BLUE"}), low32("RED") ^ low32("GREEN") ^ low32("BLUE"));
        EXPECT_EQ(getHashOf({"RED", "GREEN", "BLUE"}), getHashOf({"BLUE", "RED", "GREEN"}));
        EXPECT_EQ(getHashOf({"RED", "RED"}), 0u);
        EXPECT_EQ(getHashOf({"RED", "GREEN", "RED"}), low32("GREEN"));
        // The full definition derives its hash from its values, so listing them in another order
        // gives the same number.
        EXPECT_EQ(EnumFullDef("Color", "m", {"RED", "GREEN"}).getHash(), getHashOf({"GREEN", "RED"}));
    }

    // Two definitions are one enum when name and module match (whatever the values), or when
    // exactly one of them matches and the hashes do; the type id takes no part, and != is the
    // negation of ==.
    TEST(EnumDefTest, DefinitionsAreEqualByNameModuleAndHash)
    {
        // The base has hash 7 and a type id, and the cases vary one part at a time. A shared hash
        // makes up for one differing part but not for two. Equality is therefore not transitive:
        // Colour/paint and Color/ink with hash 7 both equal the base, but differ from each other
        // in name and module.
        const EnumDef base("Color", "paint", 7, std::string("id-1"));
        struct Case
        {
            EnumDef other;
            bool equal;
        };
        const Case cases[] = {
            {EnumDef("Color", "paint", 7), true},
            {EnumDef("Color", "paint", 8, std::string("id-2")), true},
            {EnumDef("Colour", "paint", 7), true},
            {EnumDef("Color", "ink", 7), true},
            {EnumDef("Colour", "paint", 8), false},
            {EnumDef("Color", "ink", 8), false},
            {EnumDef("Colour", "ink", 7), false},
        };
        for (const Case &c : cases) {
            // The printed form of an EnumDef leaves out the hash, so it is appended to tell apart
            // cases that print alike.
            SCOPED_TRACE(printed(c.other) + " " + std::to_string(c.other.getHash()));
            EXPECT_EQ(base == c.other, c.equal);
            EXPECT_EQ(c.other == base, c.equal);
            EXPECT_EQ(base != c.other, !c.equal);
        }
        const EnumFullDef full("Color", "paint", {"RED", "GREEN"});
        EXPECT_EQ(full, EnumFullDef("Color", "paint", {"RED", "GREEN"}, "id"));
        // Both orders have the same hash, so the full definition must compare the value lists
        // themselves to tell these two apart.
        EXPECT_NE(full, EnumFullDef("Color", "paint", {"GREEN", "RED"})) << "value order counts";
        EXPECT_NE(full, EnumFullDef("Color", "paint", {"RED"}));
    }

    TEST(EnumDefTest, OptionalPartsAreReportedAbsent)
    {
        const EnumDef plain("Color", "paint", 0);
        EXPECT_FALSE(plain.hasTypeId());
        // An absent part has two ways of being read: the pointer forms give null, and the plain
        // getters throw bad_optional_access.
        EXPECT_EQ(plain.tryGetTypeId(), nullptr);
        EXPECT_THROW(plain.getTypeId(), std::bad_optional_access);
        const EnumTypeDef bound(EnumFullDef("Color", "paint", {"RED"}, "t"), std::string("shop"));
        EXPECT_EQ(bound.getTypeId(), "t");
        EXPECT_EQ(bound.getPrefixName(), "shop");
        const EnumTypeDef unbound(EnumFullDef("Color", "paint", {"RED"}));
        EXPECT_EQ(unbound.getPrefixNamePtr(), nullptr);
        EXPECT_THROW(unbound.getPrefixName(), std::bad_optional_access);
    }

    // Key variants: 0 the type id, 1 name and module, 2 name and hash (none for an enum without
    // values), 3 never; another number is refused before anything is built.
    TEST(EnumDefTest, KeyVariantsNameTheEnumOrAreAbsent)
    {
        const EnumFullDef colors("Color", "paint", {"RED", "GREEN"});
        const std::string hash = std::to_string(colors.getHash());
        const EnumFullDef empty("Nothing", "void", {});
        struct Case
        {
            const EnumDef *def;
            // Passed next to the definition and not read from it; null means that there is no type
            // id, which leaves variant 0 without a key.
            const char *type_id;
            int n;
            std::optional<std::string> expected;
        };
        const Case cases[] = {
            {&colors, nullptr, 0, std::nullopt},
            {&colors, "type-7", 0, std::string("type-7")},
            {&colors, nullptr, 1, std::string("enum:Color.pkg:paint")},
            {&colors, nullptr, 2, "enum:Color#:" + hash},
            {&colors, "type-7", 3, std::nullopt},
            {&empty, nullptr, 1, std::string("enum:Nothing.pkg:void")},
            {&empty, nullptr, 2, std::nullopt},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.n);
            EXPECT_EQ(getEnumKeyVariant(*c.def, c.type_id, c.n), c.expected);
            const std::optional<std::string> type_id =
                c.type_id ? std::optional<std::string>(c.type_id) : std::nullopt;
            // The overload that takes the separate parts must agree with the one that takes a
            // definition. It sees no values, only the hash, so a hash of 0 is what marks the enum
            // as empty.
            EXPECT_EQ(getEnumKeyVariant(type_id, c.def->getName(), c.def->getModuleName(), c.def->getHash(), c.n),
                      c.expected);
        }
        // Variant 1 needs both name and module, and variant 2 needs the name, so a missing part
        // gives no key instead of a partial one.
        EXPECT_EQ(getEnumKeyVariant(std::nullopt, std::string("Color"), std::nullopt, 5, 1), std::nullopt);
        EXPECT_EQ(getEnumKeyVariant(std::nullopt, std::nullopt, std::string("paint"), 5, 2), std::nullopt);
        // The largest 32-bit hash is printed as an unsigned decimal, not as -1.
        EXPECT_EQ(getEnumKeyVariant(EnumDef("E", "m", 4294967295u), nullptr, 2), "enum:E#:4294967295");
        // The numbers just outside 0 to 3. The second call has no parts at all and must still
        // throw, not report an absent key.
        for (const int n : {-1, 4}) {
            expectError<InputException>([&] { getEnumKeyVariant(colors, nullptr, n); },
                                        "Invalid type name variant id: " + std::to_string(n));
            expectError<InputException>(
                [&] { getEnumKeyVariant(std::nullopt, std::nullopt, std::nullopt, 0, n); },
                "Invalid type name variant id: " + std::to_string(n));
        }
    }

    TEST(EnumDefTest, PrintsEachDefinitionInItsOwnForm)
    {
        const EnumFullDef full("Color", "paint", {"RED", "GREEN"}, "t1");
        EXPECT_EQ(printed(EnumDef("Color", "paint", 3)), "EnumDef {Color, module_name: paint}");
        // The type id "t1" is set but not shown here; it appears only in the EnumTypeDef form,
        // where absent parts print as null.
        EXPECT_EQ(printed(full), "EnumDef {Color, module_name: paint, values: [RED, GREEN]}");
        EXPECT_EQ(printed(EnumTypeDef(full, std::string("shop"))),
                  "EnumTypeDef {Color, module_name: paint, values: [RED, GREEN], type_id: t1, prefix_name: shop}");
        EXPECT_EQ(printed(EnumTypeDef(EnumFullDef("Color", "paint", {}))),
                  "EnumTypeDef {Color, module_name: paint, values: [], type_id: null, prefix_name: null}");
        std::vector<std::uint8_t> bytes;
        EnumDef("Color", "paint", 3).serialize(bytes);
        // The stored form is viewed directly over the buffer, so bytes has to stay alive and
        // unchanged while it is printed.
        EXPECT_EQ(printed(o_enum_def::__const_ref(bytes.data())),
                  "o_enum_def {Color, module_name: paint, hash: 3, type_id: null}");
    }

    // The stored definition reads back as written (an absent type id stays absent, an empty one
    // stays present); a 127-byte text takes two length bytes where it is nullable and one where
    // it is not; bytes cut anywhere are "Buffer underflow".
    TEST(EnumDefTest, DefinitionBytesRoundTripAndRefuseCutBytes)
    {
        const std::string long_text(127, 'x');
        struct Case
        {
            EnumDef def;
            std::size_t size;
        };
        // Sizes are summed as a leading 6 bytes, then name, module and type id. "Color" takes 1 +
        // 5 = 6. An absent and an empty type id both take 1 byte, so the first two cases are 19
        // bytes each and differ in content only. The 127-byte text takes 1 + 127 as a module name
        // but 2 + 127 as a type id.
        const Case cases[] = {
            {EnumDef("Color", "paint", 0xDEADBEEF), 6 + 6 + 6 + 1},
            {EnumDef("Color", "paint", 1, std::string()), 6 + 6 + 6 + 1},
            {EnumDef("C", long_text, 2, std::string("id")), 6 + 2 + 128 + 3},
            {EnumDef("C", "m", 2, long_text), 6 + 2 + 2 + 2 + 127},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.size);
            std::vector<std::uint8_t> bytes;
            c.def.serialize(bytes);
            ASSERT_EQ(bytes.size(), c.size);
            auto position = std::vector<std::uint8_t>::const_iterator(bytes.begin());
            const EnumDef back = serial::pop<o_enum_def>(position, bytes.end()).get();
            // A successful pop moves the position past exactly the bytes that were written.
            EXPECT_EQ(position, bytes.cend());
            EXPECT_EQ(back.getName(), c.def.getName());
            EXPECT_EQ(back.getModuleName(), c.def.getModuleName());
            EXPECT_EQ(back.getHash(), c.def.getHash());
            // Compares the optionals themselves, so an empty type id that came back as absent
            // would fail.
            EXPECT_EQ(back.getTypeIdOpt(), c.def.getTypeIdOpt());
            // Cuts at lengths from 0 to one byte short of the whole, so the end falls inside each
            // stored part in turn.
            for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
                const std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + cut);
                auto at = part.begin();
                expectError<InputException>([&] { serial::pop<o_enum_def>(at, part.end()); }, "Buffer underflow");
                // A failed pop must leave the caller's position where it was, not partway through
                // the definition.
                EXPECT_EQ(at, part.begin());
            }
        }
    }

}
