/*
 * Checks the mapping from storage classes to schema type ids, and from those ids to printable
 * names and language type ids. Several storage classes fold into one id, and a packed slot takes
 * its id from the value it holds. Unknown ids are treated differently by the two lookups: the name
 * lookup gives a marker text, while the type id lookup throws.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <object_model/class/SchemaTypeId.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    TEST(SchemaTypeIdTest, FoldsStorageClassesAndPackedSlots)
    {
        using SC = StorageClass;
        struct Case
        {
            SC storage_class;
            std::uint64_t value;
            SchemaTypeId expected;
        };
        const Case cases[] = {
            {SC::STRING_REF, 0, 2},    {SC::POOLED_STRING, 0, 2}, {SC::STR64, 0, 2},       {SC::HVK_SERIALIZED, 0, 23},
            {SC::OBJECT_LONG_WEAK_REF, 0, 30}, {SC::INT64, 7, 4}, {SC::FP_NUMERIC64, 0, 6}, {SC::BOOLEAN, 0, 28},
            {SC::PACK_2, 0, 1},        {SC::PACK_2, 1, 28},       {SC::PACK_2, 2, 28},     {SC::PACK_2, 3, 31},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(int(c.storage_class));
            EXPECT_EQ(getSchemaTypeId(c.storage_class, c.value), c.expected);
            // Without a value a packed slot has no single type, so the one-argument form is
            // compared for the other classes only.
            if (c.storage_class != SC::PACK_2) {
                EXPECT_EQ(getSchemaTypeId(c.storage_class), c.expected);
            }
        }
        expectError<InputException>([] { getSchemaTypeId(SC::PACK_2, 4); }, "Invalid packed value store: 4");
    }

    TEST(SchemaTypeIdTest, NamesTypesAndMapsThemToLanguageTypeIds)
    {
        const std::pair<SchemaTypeId, std::string> names[] = {
            {0, "UNDEFINED"}, {1, "None"},  {2, "str"},       {4, "int"},       {6, "float"},
            {22, "index"},    {28, "bool"}, {30, "WeakProxy"}, {31, "DELETED"}, {3, "!INVALID"},
            {29, "!INVALID"}, {32, "!INVALID"}, {33, "!INVALID"}, {246, "!INVALID"},
        };
        for (const auto &[type, name] : names) {
            EXPECT_EQ(getTypeName(type), name) << type;
        }
        EXPECT_EQ(getTypeId(4), bindings::TypeId::INTEGER);
        EXPECT_EQ(getTypeId(2), bindings::TypeId::STRING);
        expectError<InputException>([] { getTypeId(34); }, "Type ID unknown for storage class: 34");
    }

}
