#include "object_model/enum/EnumTestSupport.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <core/exception/Exceptions.hpp>
#include <object_model/enum/Enum.hpp>
#include <object_model/enum/o_enum.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/GC0.hpp>
#include <workspace/WorkspaceView.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    namespace
    {
        const EnumFullDef c_colors("Color", "paint", {"RED", "GREEN", "BLUE"}, "color-id");

        std::vector<std::string> namesOf(const std::vector<EnumValue> &values)
        {
            std::vector<std::string> names;
            for (const EnumValue &value : values) {
                names.push_back(value.getName());
            }
            return names;
        }

        class EnumObjectTest : public test::EnumTest
        {
        };
    }

    // The 38-byte record lies in slot 2 and holds one reference from the factory; values keep
    // their declaration order (not the pool's handle order) and everything reads back the same
    // after reopening read-write and read-only.
    TEST_F(EnumObjectTest, StoresItsRecordInTheTypeSlotAndReadsItBackAfterReopen)
    {
        std::uint32_t uid = 0;
        {
            auto workspace = openWorkspace();
            const swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), AccessType::READ_WRITE);
            addText(fixture, "BLUE");
            const std::size_t live = fixture->tryGetGC0()->size();
            const auto colors = makeEnum(fixture, c_colors);
            EXPECT_EQ(fixture->tryGetGC0()->size(), live + 1);
            EXPECT_TRUE(colors->isGCRegistered());
            std::uint64_t size = 0;
            ASSERT_TRUE(fixture->isAddressValid(colors->getAddress(), 0, &size));
            EXPECT_EQ(size, sizeof(o_enum));
            const auto [slot_begin, slot_end] = fixture->getAllocator().getRange(2);
            EXPECT_GE(colors->getAddress(), slot_begin);
            EXPECT_LT(colors->getAddress(), *slot_end);
            EXPECT_EQ(colors->getUID(), fixture->makeRelative(colors->getAddress(), 2));
            EXPECT_EQ(colors->getUniqueAddress(), UniqueAddress(colors->getAddress(), 0x3FFF));
            EXPECT_EQ(colors->getHandle()->getHeader().getObjectRefs(), 1u);
            EXPECT_LT(fixture->getStringPool().get("BLUE"), fixture->getStringPool().get("RED"));
            EXPECT_EQ(countOf(*fixture, "BLUE"), 2u);
            uid = colors->getUID();
            workspace->commit();
            workspace->close(false);
        }
        for (const AccessType access : {AccessType::READ_WRITE, AccessType::READ_ONLY}) {
            SCOPED_TRACE(int(access));
            auto workspace = openWorkspace();
            const swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), access);
            const auto colors = factoryOf(fixture).getExistingEnum(c_colors);
            EXPECT_EQ(colors->getUID(), uid);
            EXPECT_EQ(colors->size(), 3u);
            EXPECT_EQ(colors->getEnumDef(), c_colors);
            EXPECT_EQ(colors->getEnumDef().getTypeIdOpt(), c_colors.getTypeIdOpt());
            EXPECT_EQ(colors->getName(), "Color");
            EXPECT_EQ(colors->getModuleName(), "paint");
            EXPECT_EQ(colors->getTypeID(), std::optional<std::string>("color-id"));
            EXPECT_EQ(namesOf(colors->getValues()), c_colors.getValues());
            EXPECT_TRUE(colors->isGCRegistered());
            workspace->close(false);
        }
    }

    // A name is a value only when the value index holds its handle: a name never pooled and a
    // pooled name of another use (the enum's own name) are none; a UID's handle must be a value.
    TEST_F(EnumObjectTest, FindsValuesByNameAndUID)
    {
        auto workspace = openWorkspace();
        const swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), AccessType::READ_WRITE);
        const auto colors = makeEnum(fixture, c_colors);
        const Enum::PtrT green = colors->tryFind("GREEN");
        EXPECT_NE(green, 0u);
        EXPECT_EQ(green, colors->find("GREEN"));
        for (const char *none : {"PURPLE", "Color", "paint", "color-id", ""}) {
            SCOPED_TRACE(none);
            EXPECT_EQ(colors->tryFind(none), 0u);
            EXPECT_TRUE(colors->tryGet(none).isEmpty());
            expectError<InputException>([&] { colors->find(none); }, std::string("Enum value not found: ") + none);
            expectError<InputException>([&] { colors->get(std::string(none)); },
                                        std::string("Enum value not found: ") + none);
        }
        const EnumValue value = colors->get("GREEN");
        EXPECT_EQ(value.getUID(), EnumValue_UID(colors->getUID(), green));
        EXPECT_EQ(value.getName(), "GREEN");
        EXPECT_TRUE(is_same(value.getFixture(), fixture));
        EXPECT_EQ(colors->get(value.getUID()).getName(), "GREEN");
        const EnumValue_UID not_a_value(colors->getUID(), fixture->getStringPool().get("Color"));
        for (const EnumValue_UID uid : {not_a_value, EnumValue_UID(colors->getUID(), 0)}) {
            expectError<InputException>([&] { colors->get(uid); },
                                        "Enum value not found by UID: " + std::to_string(uid.asULong()));
        }
        workspace->close(false);
    }

    // Each value has one language object, whether asked by name, position, UID or value; a name
    // that is no value gives null (try) or the lookup error and caches nothing.
    TEST_F(EnumObjectTest, HandsOutOneLanguageObjectPerValue)
    {
        auto workspace = openWorkspace();
        const swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), AccessType::READ_WRITE);
        const auto colors = makeEnum(fixture, c_colors);
        {
            python::GIL_Lock gil;
            PyObject *by_name = colors->getLangValue(std::string_view("BLUE"));
            PyObject *again = colors->getLangValue(std::string_view("BLUE"));
            PyObject *by_position = colors->getLangValue(std::uint32_t(2));
            PyObject *by_uid = colors->getLangValue(colors->get("BLUE").getUID());
            PyObject *by_value = colors->getLangValue(colors->get("BLUE"));
            PyObject *first = colors->getLangValue(std::uint32_t(0));
            EXPECT_EQ(again, by_name);
            EXPECT_EQ(by_position, by_name);
            EXPECT_EQ(by_uid, by_name);
            EXPECT_EQ(by_value, by_name);
            EXPECT_EQ(first, colors->getLangValue(std::string_view("RED")));
            Py_DECREF(first);
            EXPECT_EQ(colors->tryGetLangValue("PURPLE"), nullptr);
            EXPECT_FALSE(PyErr_Occurred());
            expectError<InputException>([&] { colors->getLangValue(std::string_view("PURPLE")); },
                                        "Enum value not found: PURPLE");
            EXPECT_EQ(Py_REFCNT(by_name), 5 + 2) << "the two caches hold one each";
            for (PyObject *object : {by_name, again, by_position, by_uid, by_value}) {
                Py_DECREF(object);
            }
            Py_DECREF(first);
            Py_INCREF(by_name);
            const std::vector<std::string> items = itemsOf(by_name);
            EXPECT_EQ(items, (std::vector<std::string>{"EnumValue", "BLUE",
                                                        std::to_string(colors->get("BLUE").getUID().asULong())}));
            Py_DECREF(by_name);
        }
        workspace->close(false);
    }

    // The 64-bit form sets bit 63 and keeps 31 bits of the enum UID; read back, bit 63 is dropped.
    TEST(EnumValueUIDTest, SixtyFourBitFormKeepsThirtyOneBitsOfTheEnumUID)
    {
        struct Case
        {
            EnumValue_UID uid;
            std::uint64_t packed;
            EnumValue_UID back;
        };
        const Case cases[] = {
            {{0, 0}, 0x8000000000000000ull, {0, 0}},
            {{0x1234, 0xABCD}, 0x800012340000ABCDull, {0x1234, 0xABCD}},
            {{0x7FFFFFFF, 0xFFFFFFFF}, 0xFFFFFFFFFFFFFFFFull, {0x7FFFFFFF, 0xFFFFFFFF}},
            {{0x80000010, 7}, 0x8000001000000007ull, {0x10, 7}},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(c.uid.asULong(), c.packed);
            EXPECT_EQ(EnumValue_UID(c.packed), c.back);
        }
    }

    // Without the factory's reference the record is dropped when its instance goes, with its
    // index, vector and pool references; an enum opened in a snapshot (no collector) is not
    // registered with one.
    TEST_F(EnumObjectTest, AnUnreferencedEnumIsDroppedWithWhatItHolds)
    {
        auto workspace = openWorkspace();
        const swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), AccessType::READ_WRITE);
        makeEnum(fixture, EnumFullDef("Kept", "m", {"A"}));
        workspace->commit();
        Address address;
        {
            FixtureLock lock(fixture);
            Enum loose(fixture, "Loose", "m", {"ONLY_HERE", "A"}, "loose-id");
            address = loose.getAddress();
            EXPECT_EQ(countOf(*fixture, "ONLY_HERE"), 1u);
            EXPECT_EQ(countOf(*fixture, "A"), 2u);
        }
        EXPECT_FALSE(fixture->isAddressValid(address, 0));
        for (const char *text : {"ONLY_HERE", "Loose", "loose-id"}) {
            EXPECT_EQ(countOf(*fixture, text), 0u) << text;
        }
        EXPECT_EQ(countOf(*fixture, "A"), 1u);
        const std::shared_ptr<WorkspaceView> view = workspace->getWorkspaceView();
        const swine_ptr<Fixture> snapshot = view->getFixture(PrefixName("p"));
        ASSERT_EQ(snapshot->tryGetGC0(), nullptr);
        const auto kept = factoryOf(snapshot).getExistingEnum(EnumDef("Kept", "m", 0));
        EXPECT_FALSE(kept->isGCRegistered());
        EXPECT_EQ(namesOf(kept->getValues()), std::vector<std::string>{"A"});
        workspace->close(false);
    }

    // An unreferenced enum whose instance outlives the last commit is listed by the collector, and
    // the next read-write open drops its record with its pool references; a referenced one stays.
    TEST_F(EnumObjectTest, TheNextOpenCollectsAListedUnreferencedEnum)
    {
        Address address;
        {
            // the instance goes after the fixture, so that its closed prefix is not touched
            std::unique_ptr<Enum> loose;
            auto workspace = openWorkspace();
            swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), AccessType::READ_WRITE);
            makeEnum(fixture, EnumFullDef("Kept", "m", {"A"}));
            {
                FixtureLock lock(fixture);
                loose = std::make_unique<Enum>(fixture, "Loose", "m", std::vector<std::string>{"ONLY_HERE"}, nullptr);
            }
            address = loose->getAddress();
            EXPECT_TRUE(loose->isGCRegistered());
            fixture = {};
            // its last commit lists the enum
            workspace->close(false);
        }
        auto workspace = openWorkspace();
        const swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), AccessType::READ_WRITE);
        EXPECT_FALSE(fixture->isAddressValid(address, 0));
        EXPECT_EQ(countOf(*fixture, "ONLY_HERE"), 0u);
        EXPECT_EQ(countOf(*fixture, "Loose"), 0u);
        EXPECT_EQ(namesOf(factoryOf(fixture).getExistingEnum(EnumDef("Kept", "m", 0))->getValues()),
                  std::vector<std::string>{"A"});
        workspace->close(false);
    }

}
