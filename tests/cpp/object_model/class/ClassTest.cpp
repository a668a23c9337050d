/*
 * Checks the class record byte by byte and the behaviour that rests on it: names, class
 * references, reference counts, singleton links, version limits and access flags. Most tests make
 * classes in a writable prefix, compare the getters with the raw fields, then reopen the class to
 * see that the same state is read back. Some write into the record directly to reach states such
 * as an old version or a broken link. Pointers into a record have to be fetched again after a
 * reopen. A separate test covers the text form of the class options.
 */
#include "object_model/class/ClassTestSupport.hpp"
#include "testing/ExpectError.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <core/serialization/unaligned.hpp>
#include <object_model/class/ClassOptions.hpp>
#include <workspace/GC0.hpp>

namespace hvk::object_model::class_test
{

    using testing::expectError;

    namespace
    {
        // Points straight into the record, so the offsets used in the tests count from its first
        // byte. After a reopen it has to be called again on the new class.
        const std::uint8_t *recordBytes(const Class &type)
        {
            return reinterpret_cast<const std::uint8_t *>(type.getHandle().getData());
        }
    }

    class ClassRecordTest : public hvk::test::ClassTest
    {
    };

    // Uses a chain of three classes, so that base references and base counts are checked at depths
    // 0, 1 and 2.
    TEST_F(ClassRecordTest, recordIsWrittenInTheTypeSlotAndReadsBackAfterReopen)
    {
        auto root = makeClass("Shape", ClassFlags{ClassOptions::SINGLETON, ClassOptions::NO_DEFAULT_TAGS});
        auto base = makeClass("Polygon", {}, root);
        auto type = makeClass("Square", {}, base);
        // The range is half-open: its first address belongs to the slot and its second does not.
        const TypeSlotRange range = getTypeSlotAddrRange(*m_fixture);
        const Address address = root->getAddress();
        ASSERT_GE(address.m_value, range.first.m_value);
        ASSERT_LT(address.m_value, range.second.m_value);
        // The last field starts at byte 86 and takes 8 bytes, which gives 94. A change of this
        // size changes the stored format.
        EXPECT_EQ(m_fixture->getAllocator().getAllocSize(address), 94u);

        const std::uint8_t *bytes = recordBytes(*type);
        // One 32-bit read covers the 16-bit version at byte 0 and the two bytes after it: version
        // 1 followed by zero gives 1.
        EXPECT_EQ(loadUnaligned<std::uint32_t>(bytes, 0), 1u);
        // Names are stored as 32-bit string pool references, not as text, so they are fetched from
        // the pool for the comparison.
        EXPECT_EQ(m_fixture->getStringPool().fetch(loadUnaligned<std::uint32_t>(bytes, 18)), "Square");
        EXPECT_EQ(m_fixture->getStringPool().fetch(loadUnaligned<std::uint32_t>(bytes, 22)), "shapes");
        EXPECT_EQ(loadUnaligned<std::uint32_t>(bytes, 26), 0u);
        EXPECT_EQ(loadUnaligned<std::uint32_t>(bytes, 30), 0u);
        // The fields are packed: 34, 42 and 50 hold three 8-byte addresses in a row, none of them
        // aligned to 8, so they are read with an unaligned load.
        EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes, 34), type->getMembersMatrix().getAddress().m_value);
        EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes, 42), type->getMemberIndex().getAddress().m_value);
        EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes, 50), type->getSchema().getAddress().m_value);
        // The base is kept as a 32-bit class reference and not as a full address, which works
        // because classes lie inside the type slot.
        EXPECT_EQ(loadUnaligned<std::uint32_t>(bytes, 70), classRef(*base, range));
        // Zero stands for an absent part: this class has neither protected fields nor a content
        // index.
        EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes, 78), 0u);
        EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes, 86), 0u);
        EXPECT_EQ(root->getNumBases(), 0u);
        EXPECT_EQ(base->getNumBases(), 1u);
        EXPECT_EQ(type->getNumBases(), 2u);
        // References count from 1 and the UID counts from 0. A class at the first address of the
        // slot has reference 1 and UID 0, so reference 0 belongs to no class.
        EXPECT_EQ(type->getUID(), type->getClassRef() - 1);
        EXPECT_EQ(root->getClassRef(), address.m_value - range.first.m_value + 1);
        // The address is moved up by 14 bits and the low 14 bits are all set: address 0x1000 would
        // give 0x4003FFF.
        EXPECT_EQ(root->getUniqueAddress().getValue(), address.m_value * 0x4000 + 0x3FFF);
        EXPECT_TRUE(type->isBaseClass(*root));
        // A class counts as its own base here, so callers that want a true base have to rule out
        // the class itself.
        EXPECT_TRUE(type->isBaseClass(*type));
        EXPECT_FALSE(root->isBaseClass(*type));

        // The other two classes are released before the reopen, and bytes must not be used from
        // here on, as it points into the record of one of them.
        base.reset();
        type.reset();
        root = reopenClass(root);
        EXPECT_EQ(root->getName(), "Shape");
        EXPECT_EQ(root->getModuleName(), "shapes");
        EXPECT_EQ(root->getTypeId(), std::nullopt);
        EXPECT_TRUE(root->isSingleton());
        EXPECT_TRUE(root->isNoDefaultTags());
        EXPECT_FALSE(root->assignDefaultTags());
        EXPECT_FALSE(root->isImmutable());
        EXPECT_EQ(root->getBaseClassPtr(), nullptr);
        EXPECT_EQ(recordBytes(*root)[0], 1u);
    }

    TEST_F(ClassRecordTest, namesAreOptionalAndEachHoldsOnePoolReference)
    {
        std::shared_ptr<Class> type;
        {
            FixtureLock lock(m_fixture);
            // Made with the constructor directly because this class is to have no module name.
            type = std::make_shared<Class>(m_fixture, "Note", std::nullopt, "note-id", "notes",
                                           std::vector<std::string>{}, ClassFlags{}, nullptr);
            // Adds the reference that the creator holds. Without it the record would be dropped
            // together with the last instance, and there would be nothing to reopen.
            type->getHandle().modify()->getHeader().incRef(false);
        }
        EXPECT_EQ(type->tryGetModuleName(), std::nullopt);
        // The plain getter raises where the try form gives nullopt, and its message names the
        // class.
        expectError<InternalException>([&] { type->getModuleName(); }, "Module name not found for class Note");
        EXPECT_EQ(type->getTypeId(), "note-id");
        EXPECT_EQ(countOf(*m_fixture, "Note"), 1u);
        EXPECT_EQ(countOf(*m_fixture, "notes"), 1u);
        type = reopenClass(type);
        EXPECT_EQ(type->getTypeId(), "note-id");
        // Still 1 after the reopen: opening a class must not take another pool reference, or the
        // string could never be freed.
        EXPECT_EQ(countOf(*m_fixture, "note-id"), 1u);
    }

    // The reference is the distance from the start of the slot plus 1, so a slot of N addresses
    // uses the references 1 to N, and the two functions undo each other at both ends.
    TEST_F(ClassRecordTest, classRefCoversExactlyTheTypeSlot)
    {
        const TypeSlotRange range = getTypeSlotAddrRange(*m_fixture);
        const std::uint64_t size = range.second.m_value - range.first.m_value;
        EXPECT_EQ(classRef(range.first, range), 1u);
        EXPECT_EQ(classRef(Address(range.second.m_value - 1), range), size);
        EXPECT_EQ(classRefToAddress(1, range), range.first);
        EXPECT_EQ(classRefToAddress(static_cast<std::uint32_t>(size), range).m_value, range.second.m_value - 1);
        // The three addresses lie just past the end, just before the start, and at zero. The end
        // itself is refused because the range is half-open.
        for (const Address outside : {range.second, Address(range.first.m_value - 1), Address(0)}) {
            expectError<BadAddressException>([&] { classRef(outside, range); }, "Invalid address accessed");
        }
    }

    TEST_F(ClassRecordTest, classIsCollectableTypeZeroAndKeepsItsCreatorsReference)
    {
        EXPECT_EQ(Class::m_gc_ops_id, 0u);
        auto type = makeClass("Kept");
        const Address address = type->getAddress();
        EXPECT_TRUE(type->isGCRegistered());
        EXPECT_EQ(type->getTypedAddress().second, StorageClass::HVK_CLASS);
        // Byte 2 of the record holds the collectable type id, which has to match the id 0 asserted
        // above.
        EXPECT_EQ(recordBytes(*type)[2], 0u);
        // the creator's reference is no instance
        EXPECT_EQ(type->getTotalFunc()(), 0u);
        type = reopenClass(type);
        EXPECT_TRUE(m_fixture->isAddressValid(address, 0));
        EXPECT_EQ(type->getName(), "Kept");

        // without the creator's reference the record is dropped with its last instance
        {
            FixtureLock lock(m_fixture);
            // Takes away the creator's reference, the one that kept the record through the reopen
            // above. The record goes only when the last instance in memory is released as well, so
            // the address is tested after the reset.
            type->getHandle().modify()->getHeader().decRef(false);
        }
        type.reset();
        EXPECT_FALSE(m_fixture->isAddressValid(address, 0));
    }

    // Kept as specified: a stored value referring to the class counts as an instance.
    TEST_F(ClassRecordTest, instanceCountIncludesClassValuedMembers)
    {
        auto type = makeClass("Counted");
        {
            FixtureLock lock(m_fixture);
            o_object_header &header = type->getHandle().modify()->getHeader();
            header.incRef(false);
            header.incRef(false);
            // The class starts with its creator's reference. Two more taken with false make 3, and
            // less the creator's that leaves 2. The one taken with true is not part of this total.
            header.incRef(true);
        }
        const auto total = type->getTotalFunc();
        EXPECT_EQ(total(), 2u);
        type = reopenClass(type);
        EXPECT_EQ(type->getTotalFunc()(), 2u);
    }

    TEST_F(ClassRecordTest, singletonLinkIsReadFromTheRecord)
    {
        auto plain = makeClass("Plain");
        auto single = makeClass("Single", ClassOptions::SINGLETON);
        EXPECT_FALSE(single->isExistingSingleton());
        // No object is stored at this address. The checks below only read the link back and never
        // follow it, so a made-up value is enough.
        const UniqueAddress instance(Address(0x12340), 5);
        {
            FixtureLock lock(m_fixture);
            single->getHandle().modify()->setSingleton(instance.getValue());
            // The same link goes into a class that is no singleton, to show that the option
            // decides and not the stored value: Plain goes on reporting no singleton.
            plain->getHandle().modify()->setSingleton(instance.getValue());
        }
        EXPECT_TRUE(single->isExistingSingleton());
        EXPECT_FALSE(plain->isExistingSingleton());
        EXPECT_EQ(single->getSingletonAddress(), Address(0x12340));
        const ObjectId singleton_id{m_fixture->getUUID(), instance, StorageClass::OBJECT_REF};
        EXPECT_EQ(single->getSingletonObjectId(), singleton_id);
        expectError<InternalException>([&] { plain->getSingletonObjectId(); },
                                       "Singleton object not found for class Plain");
        EXPECT_EQ(single->getClassId(),
                  (ObjectId{m_fixture->getUUID(), single->getUniqueAddress(), StorageClass::HVK_CLASS}));
        // The text form has to lead back to an equal id, so prefix, address and storage class all
        // have to survive it.
        EXPECT_EQ(ObjectId::fromBase32(single->getClassId().toUUIDString().c_str()), single->getClassId());
        plain.reset();
        single = reopenClass(single);
        EXPECT_TRUE(single->isExistingSingleton());
        {
            FixtureLock lock(m_fixture);
            // Clears the link in the record; from then on the class answers as if it never had an
            // instance, and asking for the object id raises.
            single->unlinkSingleton();
        }
        EXPECT_FALSE(single->isExistingSingleton());
        expectError<InternalException>([&] { single->getSingletonObjectId(); },
                                       "Singleton object not found for class Single");
    }

    // The class of the same language type in another prefix answers for its own singleton.
    TEST_F(ClassRecordTest, singletonOfTheSameTypeIsFoundInAnotherPrefix)
    {
        python::GIL_Lock gil;
        const TypeObjectSharedPtr type = hvk::test::makeMemoType("Config", "settings", "{'singleton': True}");
        ASSERT_TRUE(type);
        const std::shared_ptr<Class> here = create(type.get());
        ASSERT_TRUE(here->isSingleton());
        swine_ptr<Fixture> other = m_fixture->getWorkspace().getFixture(PrefixName("other"), AccessType::READ_WRITE);
        {
            FixtureLock lock(other);
            std::shared_ptr<Class> there = getClassFactory(*other).getOrCreateType(type.get());
            // The other prefix has the class by now but no instance, so the answer is still false;
            // only the link written next makes it true.
            EXPECT_FALSE(here->isExistingSingleton(other->getUUID()));
            there->getHandle().modify()->setSingleton(UniqueAddress(Address(0x1000), 1).getValue());
        }
        EXPECT_TRUE(here->isExistingSingleton(other->getUUID()));
        // Without a UUID the class looks at its own record, which the link in the other prefix
        // leaves unchanged.
        EXPECT_FALSE(here->isExistingSingleton());
        expectError<InputException>([&] { here->isExistingSingleton(12345); }, "Prefix: 12345 not found");
        other = {};
    }

    TEST_F(ClassRecordTest, versionZeroRecordHasNoFieldSafeNorContentIndex)
    {
        auto type = makeClass("Old");
        {
            FixtureLock lock(m_fixture);
            auto *bytes = reinterpret_cast<std::uint8_t *>(type->getHandle().modify());
            // The version takes two bytes. The links at 78 and 86 are then set to non-zero values
            // on purpose: a check that looked at them before the version would report parts that a
            // version 0 record does not have.
            storeUnaligned<std::uint16_t>(bytes, 0, 0);
            storeUnaligned<std::uint64_t>(bytes, 78, 0x1000);
            storeUnaligned<std::uint64_t>(bytes, 86, 0x1000);
        }
        EXPECT_FALSE(type->hasFieldSafe());
        EXPECT_FALSE(type->hasContentIndex());
        // Held to the end of the test, so that ensureFieldSafe() is refused for the version and
        // not for a missing lock.
        FixtureLock lock(m_fixture);
        expectError<InputException>(
            [&] { type->ensureFieldSafe(); },
            "Class version too low to support protected fields. Current is: 0, for minimum support you need 1");
        // Covers the const and the non-const form of the getter, which both have to check the
        // version first.
        for (const auto &open : std::vector<std::function<void()>>{
                 [&] { type->getContentIndex(); }, [&] { std::as_const(*type).getContentIndex(); }}) {
            expectError<InputException>(
                open, "Class version too low to support ContentIndex. Current is: 0, for minimum support you need 1");
        }
    }

    // Leaf derives from Base and Base from Root; Other is a second child of Root and shows that
    // marks travel up the chain but not down to siblings.
    TEST_F(ClassRecordTest, runtimeFlagsAndAccessControlMarkTheBaseChainInMemory)
    {
        auto root = makeClass("Root");
        auto base = makeClass("Base", {}, root);
        auto type = makeClass("Leaf", {}, base);
        auto other = makeClass("Other", {}, root);
        type->setRuntimeFlags(MemoFlags{MemoOptions::NO_CACHE});
        EXPECT_TRUE(type->isNoCache());
        // Has to be checked before the next block, which marks Root for good as long as these
        // classes are in memory.
        EXPECT_FALSE(root->isAccessControl());
        {
            FixtureLock lock(m_fixture);
            type->setOwnAccessControl();
        }
        EXPECT_TRUE(type->isAccessControl());
        EXPECT_TRUE(base->isAccessControl());
        EXPECT_TRUE(root->isAccessControl());
        EXPECT_FALSE(other->isAccessControl());
        // The bases are marked as access-controlled without owning the right: only the class on
        // which it was set says so of itself.
        EXPECT_TRUE(type->hasOwnAccessControl());
        EXPECT_FALSE(base->hasOwnAccessControl());
        EXPECT_FALSE(root->hasOwnAccessControl());

        // A runtime flag turns access control on but does not make it the class's own, as the next
        // two checks show.
        other->setRuntimeFlags(MemoFlags{MemoOptions::ACCESS_CONTROL});
        EXPECT_TRUE(other->isAccessControl());
        EXPECT_FALSE(other->hasOwnAccessControl());
        EXPECT_FALSE(other->isNoCache());

        // a class whose record has the bit is access-controlled from the start
        root.reset();
        base.reset();
        other.reset();
        // The earlier classes are gone, and a new one must not inherit their marks from memory.
        EXPECT_FALSE(makeClass("Fresh")->isAccessControl());
        EXPECT_TRUE(makeClass("Guarded", ClassOptions::ACCESS_CONTROL)->isAccessControl());
    }

    // Writing picks the lowest set bit: 12 is 8 + 4 and gives the name for 4, 48 is 32 + 16 and
    // gives the name for 16. Zero gives empty text.
    TEST(ClassOptionsTest, textFormsNameTheLowestBit)
    {
        const struct
        {
            std::uint32_t m_value;
            const char *m_text;
        } cases[] = {{0, ""}, {1, "SINGLETON"}, {2, "NO_DEFAULT_TAGS"}, {12, "IMMUTABLE"}, {8, "PROTECT_FIELDS"},
                     {16, "INTERN"}, {48, "INTERN"}, {32, "ACCESS_CONTROL"}};
        for (const auto &c : cases) {
            std::ostringstream os;
            os << static_cast<ClassOptions>(c.m_value);
            EXPECT_EQ(os.str(), c.m_text) << c.m_value;
        }
        // 64 is the bit above the highest named one, 32, so there is no name to write and the
        // operator raises.
        expectError<InternalException>(
            [] {
                std::ostringstream os;
                os << static_cast<ClassOptions>(64);
            },
            "Invalid value for hvk::ClassOptions: 64");

        // Reading ignores case and takes one word up to white space, so the last row yields its
        // first flag and leaves the second in the stream.
        const struct
        {
            const char *m_text;
            ClassOptions m_option;
        } readable[] = {{"intern", ClassOptions::INTERN}, {"Singleton", ClassOptions::SINGLETON},
                        {"ACCESS_CONTROL", ClassOptions::ACCESS_CONTROL}, {"no_default_tags\nimmutable",
                                                                          ClassOptions::NO_DEFAULT_TAGS}};
        for (const auto &c : readable) {
            std::istringstream is(c.m_text);
            // Starts at zero, which no row expects, so a read that sets nothing fails the check.
            ClassOptions option{};
            is >> option;
            EXPECT_EQ(option, c.m_option) << c.m_text;
        }
        expectError<InputException>(
            [] {
                std::istringstream is("foo");
                ClassOptions option{};
                is >> option;
            },
            "Unrecognized flag: foo");
    }

    // A class record whose stored links are damaged raises when it is opened (or when the link
    // is first followed), never reads past an allocation; the bytes are left as they are.
    TEST_F(ClassRecordTest, damagedLinksRaiseWhenTheClassOpens)
    {
        // The width follows the stored field: 8 bytes for addresses, 4 for the base reference and
        // the name. Writing 8 bytes over a 4-byte field would damage its neighbour too and blur
        // which link raised.
        struct Case
        {
            const char *m_field;
            std::size_t m_offset;
            std::uint64_t m_value;
            std::size_t m_width;
        } cases[] = {{"members", 34, 0x123456789ull, 8},  {"member index", 42, 0x7777ull, 8},
                     {"schema", 50, 0xFFFFFFFFFFFFull, 8}, {"base", 70, 0xFFFFFFu, 4},
                     {"field safe", 78, 0x99999ull, 8},     {"name", 18, 0xFFFFFFu, 4}};
        // Opens the class at the address and follows every link; the class stored with the
        // damage when given.
        auto storeAndOpen = [&](const Case *damage) {
            // Protection and one field give the class a field safe and a member, so that each link
            // in the table leads somewhere before it is damaged.
            auto type = makeClass("Damaged", ClassOptions::PROTECT_FIELDS);
            const Address address = type->getAddress();
            {
                FixtureLock lock(m_fixture);
                // Added before the bytes are overwritten, since adding a field has to work on
                // intact links.
                type->addField("x", 0);
                if (damage) {
                    auto *bytes = reinterpret_cast<std::uint8_t *>(&*type->getHandle().modify());
                    std::memcpy(bytes + damage->m_offset, &damage->m_value, damage->m_width);
                }
            }
            type->commit();
            type.reset();
            // The class pointer is released first, as reopen() requires. Only the address is kept
            // to open the damaged record.
            reopen();
            auto opened = openClass(address);
            // These calls follow the links one after another, so damage that is not noticed on
            // opening, such as a bad name, still raises here.
            EXPECT_EQ(opened->getMembers().size(), 1u);
            EXPECT_EQ(opened->getFieldSafe().getAddress().isValid(), true);
            EXPECT_EQ(opened->getName(), "Damaged");
        };
        // The control run. The checks below accept an exception from any step, so this one has to
        // show that the steps themselves do not raise on an intact record.
        EXPECT_NO_THROW(storeAndOpen(nullptr)) << "the undamaged record opens";
        for (const Case &c : cases) {
            SCOPED_TRACE(c.m_field);
            EXPECT_ANY_THROW(storeAndOpen(&c));
        }
    }

}
