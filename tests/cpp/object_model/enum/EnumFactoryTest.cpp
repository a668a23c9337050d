#include "object_model/enum/EnumTestSupport.hpp"
#include "support/FailNth.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <core/exception/Exceptions.hpp>
#include <object_model/enum/EnumFactory.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/AtomicContext.hpp>
#include <workspace/ReadOnlyContext.hpp>
#include <bindings/python/PyContexts.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    namespace
    {
        // The keys of a key map, in order.
        std::vector<std::string> keysOf(const EnumKeyMap &map)
        {
            std::vector<std::string> keys;
            for (auto it = map.begin(); it != map.end(); ++it) {
                keys.emplace_back(it->key().data(), it->key().size());
            }
            return keys;
        }

        std::vector<std::vector<std::string>> allKeysOf(Fixture &fixture, const EnumFactory &factory)
        {
            std::vector<std::vector<std::string>> keys;
            for (const EnumKeyMap &map : openEnumMaps(fixture, factory->getMaps())) {
                keys.push_back(keysOf(map));
            }
            return keys;
        }

        class EnumFactoryTest : public test::EnumTest
        {
        };
    }

    // An enum without a type id is found by name and module, else by name and values hash; one
    // with a type id only by that id, so a type id not yet in map 0 makes a new enum even where
    // name and module match, whose other keys then stand beside the first enum's. An enum
    // without values has no hash key, and map 3 stays empty. All of it holds after a reopen.
    TEST_F(EnumFactoryTest, FindsEnumsThroughTheirKeyVariantsAcrossReopen)
    {
        const EnumFullDef colors("Color", "paint", {"RED", "GREEN"});
        const std::string hash = std::to_string(colors.getHash());
        const EnumFullDef typed("Color", "paint", {"RED", "GREEN"}, "color-v2");
        const EnumFullDef empty("Nothing", "void", {});
        const std::vector<std::vector<std::string>> expected_keys = {
            {"color-v2"},
            {"enum:Color.pkg:paint", "enum:Color.pkg:paint", "enum:Nothing.pkg:void"},
            {"enum:Color#:" + hash, "enum:Color#:" + hash},
            {},
        };
        Address first;
        Address second;
        {
            auto workspace = openWorkspace();
            const swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), AccessType::READ_WRITE);
            EnumFactory &factory = factoryOf(fixture);
            EXPECT_EQ(factory.tryFindEnumPtr(colors), Address());
            EXPECT_EQ(factory.tryGetExistingEnum(colors), nullptr);
            first = makeEnum(fixture, colors)->getAddress();
            second = makeEnum(fixture, typed)->getAddress();
            EXPECT_NE(second, first);
            makeEnum(fixture, empty);
            EXPECT_EQ(allKeysOf(*fixture, factory), expected_keys);
            workspace->commit();
            workspace->close(false);
        }
        auto workspace = openWorkspace();
        const swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), AccessType::READ_ONLY);
        EnumFactory &factory = factoryOf(fixture);
        EXPECT_EQ(allKeysOf(*fixture, factory), expected_keys);
        struct Case
        {
            EnumDef def;
            Address expected;
        };
        const Case cases[] = {
            {EnumDef("Color", "paint", 12345), first},
            {EnumDef("Color", "ink", colors.getHash()), first},
            {EnumDef("Color", "ink", 12345), Address()},
            {EnumDef("Colour", "paint", colors.getHash()), Address()},
            {EnumDef("Other", "x", 1, std::string("color-v2")), second},
            {EnumDef("Color", "paint", colors.getHash(), std::string("color-v3")), Address()},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.def.getName() + "/" + c.def.getModuleName());
            EXPECT_EQ(factory.tryFindEnumPtr(c.def), c.expected);
            const EnumFactory::EnumPtr found = factory.tryGetExistingEnum(c.def);
            EXPECT_EQ(found ? found->getAddress() : Address(), c.expected);
            EXPECT_EQ(factory.tryGetExistingEnum(c.def), found) << "the cached enum again";
        }
        EXPECT_EQ(factory.getExistingEnum(typed)->getEnumDef(), typed);
        EXPECT_EQ(factory.getEnumByPtr(first), factory.getEnumByUID(EnumValue_UID(factory.getEnumByPtr(first)->getUID(), 0)));
        workspace->close(false);
    }

    // A read-only prefix creates nothing: the try form gives null, the others name the definition.
    TEST_F(EnumFactoryTest, RefusesToCreateInAReadOnlyPrefix)
    {
        {
            auto workspace = openWorkspace();
            workspace->open(PrefixName("ro"), AccessType::READ_WRITE);
            workspace->close(false);
        }
        auto workspace = openWorkspace();
        const swine_ptr<Fixture> fixture = workspace->open(PrefixName("ro"), AccessType::READ_ONLY);
        EnumFactory &factory = factoryOf(fixture);
        const EnumFullDef full("Color", "paint", {"RED"}, "cid");
        const EnumTypeDef type_def(full, std::string("ro"));
        EXPECT_EQ(factory.tryGetOrCreateEnum(full), nullptr);
        expectError<InputException>([&] { factory.getOrCreateEnum(full); },
                                    "Unable to create Enum: EnumDef {Color, module_name: paint, values: [RED]}, "
                                    "type_id: cid in ro");
        expectError<InputException>([&] { factory.getOrCreateEnum(type_def); },
                                    "Unable to create Enum: EnumTypeDef {Color, module_name: paint, values: [RED], "
                                    "type_id: cid, prefix_name: ro}");
        expectError<InputException>([&] { factory.getExistingEnum(EnumDef("Color", "paint", 1)); },
                                    "Enum not found: EnumDef {Color, module_name: paint}");
        expectError<InputException>([&] { factory.getExistingEnum(type_def); },
                                    "Enum not found: EnumTypeDef {Color, module_name: paint, values: [RED], "
                                    "type_id: cid, prefix_name: ro}");
        workspace->close(false);
    }

    // Inside a read-only section a read-write prefix creates nothing either, nor marks itself
    // changed; outside it the creation takes its own fixture lock.
    TEST_F(EnumFactoryTest, RefusesToCreateInAReadOnlySection)
    {
        auto workspace = openWorkspace();
        const swine_ptr<Fixture> fixture = workspace->open(PrefixName("rw"), AccessType::READ_WRITE);
        workspace->commit();
        const EnumFullDef full("Color", "paint", {"RED"});
        {
            const ReadOnlyContext section;
            EXPECT_EQ(factoryOf(fixture).tryGetOrCreateEnum(full), nullptr);
            EXPECT_EQ(factoryOf(fixture).tryGetEnumValue(EnumValueRepr(std::make_shared<EnumTypeDef>(full), "RED")),
                      std::nullopt);
        }
        const auto state = fixture->getPrefix().getStateNum(true);
        workspace->commit();
        EXPECT_EQ(fixture->getPrefix().getStateNum(true), state) << "nothing was written";
        ASSERT_NE(factoryOf(fixture).tryGetOrCreateEnum(full), nullptr);
        workspace->commit();
        EXPECT_EQ(fixture->getPrefix().getStateNum(true), state + 1);
        workspace->close(false);
    }

    // A UID from outside names an enum only when it leads to a live o_enum allocation inside
    // slot 2: another record there, a place inside the enum's record, an offset past the slot or
    // a free place are refused with the UID's 64-bit form, and nothing is opened.
    TEST_F(EnumFactoryTest, AcceptsOnlyUIDsOfLiveEnumRecords)
    {
        auto workspace = openWorkspace();
        const swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), AccessType::READ_WRITE);
        EnumFactory &factory = factoryOf(fixture);
        const auto colors = makeEnum(fixture, EnumFullDef("Color", "paint", {"RED"}));
        Address other_record;
        Address freed;
        {
            FixtureLock lock(fixture);
            other_record = fixture->alloc(24, 2);
            freed = fixture->alloc(38, 2);
            fixture->free(freed);
        }
        const auto [slot_begin, slot_end] = fixture->getAllocator().getRange(2);
        const std::uint32_t red = colors->find("RED");
        const std::uint32_t forged[] = {
            fixture->makeRelative(other_record, 2),
            colors->getUID() + 2,
            fixture->makeRelative(freed, 2),
            static_cast<std::uint32_t>(*slot_end - slot_begin),
            0x7FFFFFFFu,
        };
        for (const std::uint32_t enum_uid : forged) {
            SCOPED_TRACE(enum_uid);
            const EnumValue_UID uid(enum_uid, red);
            expectError<InputException>([&] { factory.getEnumByUID(uid); },
                                        "Enum value not found by UID: " + std::to_string(uid.asULong()));
        }
        EXPECT_EQ(factory.getEnumByUID(EnumValue_UID(colors->getUID(), red)), colors);
        workspace->close(false);
    }

    // A value carried into a read-write prefix lands in an equal enum made there with the same
    // name, module, values and type id; into a read-only prefix that lacks the enum it gives
    // nothing, or the migration error. A name missing from an equal enum of the target (same
    // name and module, other values) is "Enum value not found: ".
    TEST_F(EnumFactoryTest, MigratesValuesAcrossPrefixes)
    {
        const EnumFullDef colors("Color", "paint", {"RED", "GREEN"}, "cid");
        {
            auto workspace = openWorkspace();
            workspace->open(PrefixName("ro"), AccessType::READ_WRITE);
            const swine_ptr<Fixture> other = workspace->open(PrefixName("other"), AccessType::READ_WRITE);
            makeEnum(other, EnumFullDef("Color", "paint", {"RED"}, "cid"));
            workspace->close(false);
        }
        auto workspace = openWorkspace();
        const swine_ptr<Fixture> source = workspace->open(PrefixName("src"), AccessType::READ_WRITE);
        const swine_ptr<Fixture> target = workspace->open(PrefixName("dst"), AccessType::READ_WRITE);
        const swine_ptr<Fixture> read_only = workspace->open(PrefixName("ro"), AccessType::READ_ONLY);
        const swine_ptr<Fixture> other = workspace->open(PrefixName("other"), AccessType::READ_WRITE);
        const EnumValue green = makeEnum(source, colors)->get("GREEN");

        EXPECT_FALSE(factoryOf(source).isMigrateRequired(green));
        EXPECT_TRUE(factoryOf(target).isMigrateRequired(green));
        EXPECT_EQ(factoryOf(target).tryGetExistingEnum(colors), nullptr);
        EnumValue migrated;
        {
            FixtureLock lock(target);
            migrated = factoryOf(target).migrateEnumValue(green);
        }
        const auto made = factoryOf(target).getExistingEnum(colors);
        EXPECT_EQ(made->getEnumDef(), colors);
        EXPECT_EQ(made->getTypeID(), std::optional<std::string>("cid"));
        EXPECT_TRUE(is_same(migrated.getFixture(), target));
        EXPECT_EQ(migrated.getName(), "GREEN");
        EXPECT_EQ(migrated, green) << "equal enums in two prefixes, equal names";
        EXPECT_NE(migrated, made->get("RED"));
        EXPECT_EQ(factoryOf(source).migrateEnumValue(green).getUID(), green.getUID()) << "no move within a prefix";
        {
            python::GIL_Lock gil;
            PyObject *object = factoryOf(target).migrateEnumLangValue(green);
            EXPECT_EQ(object, made->getLangValue(std::string_view("GREEN")));
            Py_DECREF(object);
            Py_DECREF(object);
            PyObject *own = factoryOf(source).migrateEnumLangValue(green);
            EXPECT_EQ(itemsOf(own)[1], "GREEN");
            Py_DECREF(own);
        }

        EXPECT_EQ(factoryOf(read_only).tryMigrateEnumValue(green), std::nullopt);
        EXPECT_EQ(factoryOf(read_only).tryMigrateEnumLangValue(green), nullptr);
        expectError<InputException>([&] { factoryOf(read_only).migrateEnumValue(green); },
                                    "Unable to migrate EnumValue: EnumValue(GREEN) to prefix: ro");
        expectError<InputException>([&] { factoryOf(other).migrateEnumValue(green); },
                                    "Enum value not found: GREEN");
        workspace->close(false);
    }

    // A repr's value comes from the enum of its type definition, created in a read-write prefix.
    TEST_F(EnumFactoryTest, GivesTheValueOfARepresentation)
    {
        auto workspace = openWorkspace();
        const swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), AccessType::READ_WRITE);
        const auto type_def = std::make_shared<EnumTypeDef>(EnumFullDef("Size", "shop", {"S", "M", "L"}));
        FixtureLock lock(fixture);
        const EnumValue medium = factoryOf(fixture).getEnumValue(EnumValueRepr(type_def, "M"));
        EXPECT_EQ(medium.getName(), "M");
        EXPECT_EQ(factoryOf(fixture).getExistingEnum(*type_def)->getEnumDef(), *type_def);
        expectError<InputException>([&] { factoryOf(fixture).getEnumValue(EnumValueRepr(type_def, "XL")); },
                                    "Enum value not found: XL");
        {
            python::GIL_Lock gil;
            PyObject *object = factoryOf(fixture).tryGetEnumLangValue(EnumValueRepr(type_def, "L"));
            EXPECT_EQ(itemsOf(object)[1], "L");
            Py_DECREF(object);
        }
    }

    // An enum made inside an atomic section that is cancelled is gone with it: asking again
    // makes a live enum, which a commit keeps.
    TEST_F(EnumFactoryTest, AnEnumMadeInACancelledSectionIsMadeAgain)
    {
        const EnumFullDef colors("Color", "paint", {"RED", "GREEN"});
        {
            std::shared_ptr<Workspace> workspace = openWorkspace();
            const swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), AccessType::READ_WRITE);
            std::unique_ptr<AtomicContext> context;
            {
                python::GIL_Lock gil;
                context = python::beginAtomic(workspace);
            }
            EXPECT_EQ(makeEnum(fixture, colors)->size(), 2u);
            EXPECT_NE(factoryOf(fixture).tryGetExistingEnum(colors), nullptr);
            {
                python::GIL_Lock gil;
                context->cancel();
            }
            EXPECT_EQ(factoryOf(fixture).tryFindEnumPtr(colors), Address());
            EXPECT_EQ(factoryOf(fixture).tryGetExistingEnum(colors), nullptr);
            const auto made = makeEnum(fixture, colors);
            EXPECT_EQ(made->get("GREEN").getName(), "GREEN");
            workspace->commit();
            workspace->close(false);
        }
        auto workspace = openWorkspace();
        const swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), AccessType::READ_ONLY);
        EXPECT_EQ(factoryOf(fixture).getExistingEnum(colors)->getEnumDef(), colors);
        workspace->close(false);
    }

    // A creation that fails at any allocation or mapping leaves no key naming a half-made enum:
    // the enum is absent, a retry makes it once, and after reopen every key map names it once.
    TEST_F(EnumFactoryTest, ACreationFailingAtAnyStepLeavesNoHalfMadeEnum)
    {
        const EnumFullDef colors("Color", "paint", {"RED", "GREEN", "BLUE"});
        for (const char *point : {"memspace.alloc", "prefix.map"}) {
            std::unique_ptr<Workspace> workspace;
            swine_ptr<Fixture> fixture;
            const auto open = [&] {
                workspace = openWorkspace();
                fixture = workspace->open(PrefixName("p"), AccessType::READ_WRITE);
            };
            const auto close = [&] {
                fixture = {};
                workspace->close(false);
                workspace.reset();
            };
            open();
            const std::uint64_t failures = test::forEachFailure(
                point, [&](std::uint64_t) { makeEnum(fixture, colors); },
                [&](std::uint64_t k, bool failed) {
                    const std::string at = std::string(point) + " " + std::to_string(k);
                    if (failed) {
                        EXPECT_EQ(factoryOf(fixture).tryGetExistingEnum(colors), nullptr) << at;
                        EXPECT_EQ(makeEnum(fixture, colors)->getValues().size(), 3u) << at;
                    }
                    const Address address = factoryOf(fixture).getExistingEnum(colors)->getAddress();
                    workspace->commit();
                    close();
                    open();
                    EXPECT_EQ(factoryOf(fixture).getExistingEnum(colors)->getAddress(), address) << at;
                    const std::vector<std::vector<std::string>> keys = allKeysOf(*fixture, factoryOf(fixture));
                    EXPECT_EQ(keys[1].size(), 1u) << at;
                    EXPECT_EQ(keys[2].size(), 1u) << at;
                    // the next run starts from an empty prefix
                    close();
                    std::filesystem::remove_all(m_root);
                    std::filesystem::create_directories(m_root);
                    open();
                });
            EXPECT_GT(failures, 0u) << point;
            close();
        }
    }

}
