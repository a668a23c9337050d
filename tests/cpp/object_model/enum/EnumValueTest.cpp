#include "object_model/enum/EnumTestSupport.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <core/exception/Exceptions.hpp>
#include <core/serialization/bytes.hpp>
#include <core/utils/murmurhash.hpp>
#include <object_model/enum/EnumValue.hpp>
#include <object_model/enum/o_enum_value.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    namespace
    {
        const EnumFullDef c_sizes("Size", "shop", {"S", "M", "L"});

        class EnumValueTest : public test::EnumTest
        {
        protected:
            // Deserialises under the interpreter's lock; the items of the language object.
            std::vector<std::string> valueItems(Snapshot &snapshot, const std::vector<std::uint8_t> &bytes) const
            {
                python::GIL_Lock gil;
                PyObject *object = EnumValue::deserialize(snapshot, bytes);
                std::vector<std::string> items = itemsOf(object);
                Py_DECREF(object);
                return items;
            }

            std::vector<std::string> reprItems(const swine_ptr<Fixture> &fixture,
                                               const std::vector<std::uint8_t> &bytes) const
            {
                python::GIL_Lock gil;
                PyObject *object = EnumValueRepr::deserialize(fixture, bytes);
                std::vector<std::string> items = itemsOf(object);
                Py_DECREF(object);
                return items;
            }
        };
    }

    // A serialised value is its o_enum_value, its enum's o_enum_def and a sentinel 0. While its
    // prefix is open it reads back as that prefix's one language object; after a reopen as well;
    // with the prefix closed it is a repr of the registered type, and without one the type error.
    TEST_F(EnumValueTest, SerialisedValueReadsBackAsItsPrefixsObjectOrAsARepr)
    {
        std::vector<std::uint8_t> bytes;
        std::uint64_t uid = 0;
        {
            auto workspace = openWorkspace();
            const swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), AccessType::READ_WRITE);
            const auto sizes = makeEnum(fixture, c_sizes);
            const EnumValue medium = sizes->get("M");
            medium.serialize(bytes);
            uid = medium.getUID().asULong();
            auto position = std::vector<std::uint8_t>::const_iterator(bytes.begin());
            const o_enum_value &stored = serial::pop<o_enum_value>(position, bytes.end());
            EXPECT_EQ(stored.getPrefixUUID(), fixture->getUUID());
            EXPECT_EQ(EnumValue_UID(stored.getEnumUID(), stored.getValue()), medium.getUID());
            EXPECT_EQ(serial::pop<o_enum_def>(position, bytes.end()).get(), c_sizes);
            ASSERT_EQ(bytes.end() - position, 1);
            EXPECT_EQ(*position, 0);
            {
                python::GIL_Lock gil;
                PyObject *object = EnumValue::deserialize(*workspace, bytes);
                EXPECT_EQ(object, sizes->getLangValue(std::string_view("M")));
                Py_DECREF(object);
                Py_DECREF(object);
            }
            workspace->commit();
            workspace->close(false);
        }
        auto workspace = openWorkspace();
        {
            const swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), AccessType::READ_ONLY);
            EXPECT_EQ(valueItems(*workspace, bytes), (std::vector<std::string>{"EnumValue", "M", std::to_string(uid)}));
            workspace->close(PrefixName("p"));
        }
        expectError<InputException>([&] { valueItems(*workspace, bytes); },
                                    "Enum type not found: EnumDef {Size, module_name: shop}");
        registerEnum(std::make_shared<EnumTypeDef>(EnumFullDef("Size", "shop", {"S"})));
        EXPECT_EQ(valueItems(*workspace, bytes), (std::vector<std::string>{"EnumValueRepr", "Size", "M"}));
        workspace->close(false);
    }

    // Forged bytes are refused before anything is opened: a sentinel other than 0, a layout cut
    // anywhere ("Buffer underflow"), a missing sentinel, and a UID that names no enum record.
    TEST_F(EnumValueTest, RefusesForgedValueBytes)
    {
        auto workspace = openWorkspace();
        const swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), AccessType::READ_WRITE);
        const auto sizes = makeEnum(fixture, c_sizes);
        std::vector<std::uint8_t> bytes;
        sizes->get("L").serialize(bytes);

        std::vector<std::uint8_t> bad_sentinel = bytes;
        bad_sentinel.back() = 1;
        expectError<InputException>([&] { valueItems(*workspace, bad_sentinel); },
                                    "Invalid sentinel byte for EnumValue deserialization");
        expectError<InternalException>(
            [&] { valueItems(*workspace, std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1)); },
            "Not enough bytes to read");
        for (std::size_t cut = 0; cut + 1 < bytes.size(); ++cut) {
            expectError<InputException>(
                [&] { valueItems(*workspace, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + cut)); },
                "Buffer underflow");
        }
        // the enum UID at offset 10 names a place two bytes into the record
        std::vector<std::uint8_t> forged = bytes;
        const std::uint32_t inside = sizes->getUID() + 2;
        std::memcpy(forged.data() + 10, &inside, sizeof(inside));
        const EnumValue_UID uid(inside, sizes->find("L"));
        expectError<InputException>([&] { valueItems(*workspace, forged); },
                                    "Enum value not found by UID: " + std::to_string(uid.asULong()));
        // a handle that is no value of the enum
        std::vector<std::uint8_t> no_value = bytes;
        const std::uint32_t name_handle = fixture->getStringPool().get("Size");
        std::memcpy(no_value.data() + 14, &name_handle, sizeof(name_handle));
        expectError<InputException>(
            [&] { valueItems(*workspace, no_value); },
            "Enum value not found by UID: " + std::to_string(EnumValue_UID(sizes->getUID(), name_handle).asULong()));
        workspace->close(false);
    }

    // A serialised repr carries the definition, the name and the prefix name; it reads back as
    // the value of an equal enum of the fixture, else as a repr of the registered type. Its
    // byte errors are those of a value.
    TEST_F(EnumValueTest, SerialisedReprReadsBackAsAValueOrARepr)
    {
        auto workspace = openWorkspace();
        const swine_ptr<Fixture> with = workspace->open(PrefixName("with"), AccessType::READ_WRITE);
        const swine_ptr<Fixture> without = workspace->open(PrefixName("without"), AccessType::READ_WRITE);
        const EnumFullDef shoes("Shoe", "shop", {"S", "M", "L"});
        const auto sizes = makeEnum(with, shoes);
        const auto type_def = std::make_shared<EnumTypeDef>(shoes, std::string("elsewhere"));
        registerEnum(type_def);
        std::vector<std::uint8_t> bytes;
        EnumValueRepr(type_def, "S").serialize(bytes);
        auto position = std::vector<std::uint8_t>::const_iterator(bytes.begin());
        const o_enum_value_repr &stored = serial::pop<o_enum_value_repr>(position, bytes.end());
        EXPECT_EQ(detail::textOf(stored.prefix_name()), std::optional<std::string>("elsewhere"));
        EXPECT_EQ(detail::textOf(stored.str_repr()), "S");

        EXPECT_EQ(reprItems(with, bytes)[0], "EnumValue");
        EXPECT_EQ(reprItems(with, bytes)[1], "S");
        EXPECT_EQ(reprItems(without, bytes), (std::vector<std::string>{"EnumValueRepr", "Shoe", "S"}));
        EXPECT_EQ(factoryOf(without).tryGetExistingEnum(shoes), nullptr) << "reading creates nothing";

        std::vector<std::uint8_t> bad_sentinel = bytes;
        bad_sentinel.back() = 7;
        expectError<InputException>([&] { reprItems(with, bad_sentinel); },
                                    "Invalid sentinel byte for EnumValue deserialization");
        for (std::size_t cut = 0; cut + 1 < bytes.size(); ++cut) {
            expectError<InputException>(
                [&] { reprItems(with, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + cut)); },
                "Buffer underflow");
        }
        std::vector<std::uint8_t> unknown;
        EnumValueRepr(type_def, "XL").serialize(unknown);
        expectError<InputException>([&] { reprItems(with, unknown); }, "Enum value not found: XL");
        workspace->close(false);
    }

    // A value and its repr hash alike (MurmurHash64A of the name); reprs are equal only over the
    // same type definition object; a value of a closed prefix no longer serialises, even while
    // the fixture is still held.
    TEST_F(EnumValueTest, HashesEqualityAndAClosedPrefix)
    {
        auto workspace = openWorkspace();
        const swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), AccessType::READ_WRITE);
        const EnumValue small = makeEnum(fixture, c_sizes)->get("S");
        const auto type_def = std::make_shared<EnumTypeDef>(c_sizes);
        const EnumValueRepr repr(type_def, "S");
        EXPECT_EQ(small.getPermHash(), murmurhash64A("S", 1, 0));
        EXPECT_EQ(repr.getPermHash(), small.getPermHash());
        EXPECT_EQ(repr, EnumValueRepr(type_def, "S"));
        EXPECT_NE(repr, EnumValueRepr(std::make_shared<EnumTypeDef>(c_sizes), "S"));
        EXPECT_NE(repr, EnumValueRepr(type_def, "M"));
        EXPECT_EQ(small, makeEnum(fixture, c_sizes)->get("S"));
        EXPECT_NE(small, makeEnum(fixture, c_sizes)->get("M"));
        workspace->close(PrefixName("p"));
        std::vector<std::uint8_t> bytes;
        expectError<InputException>([&] { small.serialize(bytes); }, "Object no longer available");
        EXPECT_TRUE(bytes.empty());
        workspace->close(false);
    }

}
