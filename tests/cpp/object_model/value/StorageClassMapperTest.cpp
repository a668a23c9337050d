/*
 * Checks both directions of the mapping between type ids and storage classes. Going to a class, a
 * flag picks the regular or the packed table; in these cases the two differ for None and booleans
 * alone, which become PACK_2. Going back is not an exact inverse, because several type ids can
 * share one class. Both lookups raise for a number past their tables.
 */
#include <gtest/gtest.h>

#include <object_model/value/StorageClassMapper.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::object_model
{

    using bindings::TypeId;
    using testing::expectError;
    using SC = StorageClass;

    TEST(StorageClassMapperTest, ChoosesTheClassOfATypeIdFromTheRegularOrThePackedTable)
    {
        struct Case
        {
            std::uint16_t type_id;
            SC regular;
            SC packed;
        };
        // Ids 16, 14 and 105 lie inside the tables, so they yield INVALID and do not raise.
        const Case cases[] = {
            {0, SC::NONE, SC::PACK_2},
            {17, SC::BOOLEAN, SC::PACK_2},
            {3, SC::STRING_REF, SC::STRING_REF},
            {1, SC::INT64, SC::INT64},
            {100, SC::OBJECT_REF, SC::OBJECT_REF},
            // An immutable memo object has no table entry of its own.
            {119, SC::OBJECT_REF, SC::OBJECT_REF},
            {113, SC::HVK_CLASS, SC::HVK_CLASS},
            {118, SC::HVK_CLASS, SC::HVK_CLASS},
            {120, SC::HVK_WEAK_SET, SC::HVK_WEAK_SET},
            {19, SC::CALLABLE, SC::CALLABLE},
            // The language's own bytearray, an iterator and the unassigned ids are not stored.
            {16, SC::INVALID, SC::INVALID},
            {14, SC::INVALID, SC::INVALID},
            {105, SC::INVALID, SC::INVALID},
        };
        const auto &mapper = StorageClassMapper::instance();
        for (const Case &c : cases) {
            SCOPED_TRACE(c.type_id);
            EXPECT_EQ(mapper.getPreStorageClass(TypeId(c.type_id), false), c.regular);
            EXPECT_EQ(mapper.getPreStorageClass(TypeId(c.type_id), true), c.packed);
        }
        // 121 is one past the weak set's 120, the highest id that maps here, and it raises even
        // with the packed flag.
        expectError<InputException>([&] { mapper.getPreStorageClass(TypeId(121), true); },
                                    "Storage class unknown for common language type ID: 121");
    }

    TEST(StorageClassMapperTest, ReadsAClassBackAsTheTypeIdItsLastMappingNamed)
    {
        struct Case
        {
            SC storage_class;
            std::uint16_t type_id;
        };
        // Type ids 113 and 118 both map to HVK_CLASS, which reads back as 118. The three string
        // classes all read back as 3. 0xFFFF is the answer for a class inside the table that has
        // no type id, such as PACK_2 or the unnamed code 19.
        const Case cases[] = {
            {SC::NONE, 0},        {SC::STRING_REF, 3},   {SC::POOLED_STRING, 3}, {SC::STR64, 3},
            {SC::HVK_CLASS, 118}, {SC::HVK_LIST, 101},   {SC::HVK_ENUM_VALUE, 114},
            {SC::BOOLEAN, 17},    {SC::PACK_2, 0xFFFF},  {SC::UNDEFINED, 0xFFFF}, {SC(19), 0xFFFF},
            {SC::CALLABLE, 19},   {SC::HVK_WEAK_SET, 120},
        };
        const auto &mapper = StorageClassMapper::instance();
        for (const Case &c : cases) {
            SCOPED_TRACE(int(c.storage_class));
            EXPECT_EQ(std::uint16_t(mapper.getTypeId(c.storage_class)), c.type_id);
        }
        // 34 is one past HVK_WEAK_SET, the class with code 33.
        expectError<InputException>([&] { mapper.getTypeId(SC(34)); }, "Type ID unknown for storage class: 34");
    }

}
