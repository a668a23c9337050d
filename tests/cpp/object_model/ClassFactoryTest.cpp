/*
 * Tests how a class factory turns Python types into classes stored in a prefix, and how it finds
 * them again. A lookup goes by a type's name variants: name map 0 is keyed by type id and map 1 by
 * class name and module, while a class index lists the class addresses. Most tests create classes
 * from memo types made on the spot, reopen the prefix so that the factory has to start from what
 * was stored, and compare addresses, map entries and bound types. The rest cover refused changes,
 * rollback, snapshots, objects that outlive the prefix, and creations broken off by injected
 * failures.
 */
#include "object_model/MemoTypeSupport.hpp"
#include "support/FailNth.hpp"
#include "testing/ExpectError.hpp"
#include "workspace/CollectorTestSupport.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <set>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <core/serialization/unaligned.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/WorkspaceView.hpp>

namespace hvk::object_model
{

    using python::GIL_Lock;
    using python::PyToolkit;
    using testing::expectError;
    using test::makeMemoType;

    namespace
    {
        // Walks the map from begin to end, so equal keys come out as separate entries. Keys are
        // copied into strings, which lets the result outlive the map handle.
        std::vector<std::pair<std::string, std::uint64_t>> entriesOf(const ClassNameMap &map)
        {
            std::vector<std::pair<std::string, std::uint64_t>> entries;
            for (auto it = map.begin(), end = map.end(); it != end; ++it) {
                const auto [key, value] = v_map_node_traits<o_simple<std::uint64_t>>::entry(*it);
                entries.emplace_back(std::string(key), value->value());
            }
            return entries;
        }
    }

    // A prefix "classes" in a temporary root opened with the object model, the interpreter's
    // global lock held throughout; reopen commits, closes and opens it again from its file.
    class ClassFactoryTest : public test::WorkspaceTest
    {
    protected:
        // The interpreter's lock is taken before the prefix is opened, because from then on the
        // factory deals with Python types.
        void SetUp() override
        {
            WorkspaceTest::SetUp();
            test::registerTestCollectables();
            m_gil = std::make_unique<GIL_Lock>();
            open(AccessType::READ_WRITE);
        }

        // The prefix is closed while the interpreter's lock is still held, since bindings that
        // hold references to Python types go with it; the lock is released after that.
        void TearDown() override
        {
            close();
            m_gil.reset();
            WorkspaceTest::TearDown();
        }

        // Does not close a prefix that is already open; callers run close first.
        void open(AccessType access)
        {
            m_workspace = test::makeCollectingWorkspace(m_root);
            m_fixture = m_workspace->open("classes", access);
        }

        // The fixture is let go before its workspace is closed. The test for a workspace makes a
        // second call harmless, so TearDown may run after a test that closed the prefix itself.
        // Nothing is committed here.
        void close()
        {
            m_fixture = {};
            if (m_workspace) {
                m_workspace->close(false);
                m_workspace.reset();
            }
        }

        // Requires: the test holds no class of the prefix.
        void reopen(AccessType access = AccessType::READ_WRITE)
        {
            // A prefix opened read-only has nothing to commit, so this also works on the way back
            // from read-only to read-write.
            if (m_fixture->getAccessType() == AccessType::READ_WRITE) {
                m_fixture->commit();
            }
            close();
            open(access);
        }

        // Looked up anew on each call, because reopen replaces the fixture and a reference kept
        // across it would refer to the old one.
        ClassFactory &factory() { return getClassFactory(*m_fixture); }

        std::shared_ptr<Class> create(PyTypeObject *type)
        {
            // Held for the whole call, as creating a class writes to the prefix. The bases of the
            // type are created under the same lock.
            FixtureLock lock(m_fixture);
            return factory().getOrCreateType(type);
        }

        // The entries of name map n, key and class address, in key order.
        std::vector<std::pair<std::string, std::uint64_t>> mapEntries(std::size_t n)
        {
            // Opens the stored map through a new handle on each call, so the result shows the map
            // itself and not what the factory has cached.
            return entriesOf(ClassNameMap(mptr(*m_fixture, factory()->getNameMap(n))));
        }

        // The class addresses in the index, in the index's own order, again read from the stored
        // structure.
        std::vector<std::uint64_t> indexed()
        {
            const ClassIndex index(mptr(*m_fixture, factory()->getClassIndex()));
            std::vector<std::uint64_t> addresses;
            for (auto it = index.begin(), end = index.end(); it != end; ++it) {
                addresses.push_back(*it);
            }
            return addresses;
        }

        // Members are destroyed in reverse order, so the fixture goes first, then the workspace,
        // then the interpreter's lock, the same order that TearDown follows.
        std::unique_ptr<GIL_Lock> m_gil;
        std::unique_ptr<Workspace> m_workspace;
        swine_ptr<Fixture> m_fixture;
    };

    TEST_F(ClassFactoryTest, nameVariantsOfTextsTypesAndClasses)
    {
        struct Case
        {
            std::optional<std::string> type_id, name, module;
            int n;
            std::optional<std::string> expected;
        };
        // Variant 0 is the type id alone and is empty without one. Variant 1 joins name and
        // module, as in cls:Point.pkg:shapes, and drops the module part when there is none.
        // Variants 2 and 3 are accepted but give nothing, which is why maps 2 and 3 stay empty
        // further down.
        const Case cases[] = {
            {"shapes/Point", "Point", "shapes", 0, "shapes/Point"},
            {std::nullopt, "Point", "shapes", 0, std::nullopt},
            {"shapes/Point", "Point", "shapes", 1, "cls:Point.pkg:shapes"},
            {std::nullopt, "Point", std::nullopt, 1, "cls:Point"},
            {"shapes/Point", "Point", "shapes", 2, std::nullopt},
            {"shapes/Point", "Point", "shapes", 3, std::nullopt},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(getNameVariant(c.type_id, c.name, c.module, c.n), c.expected) << c.n;
        }
        // The two ids just outside the accepted range 0 to 3.
        for (const int n : {-1, 4}) {
            expectError<InputException>([&] { getNameVariant(std::nullopt, "Point", std::nullopt, n); },
                                        "Invalid type name variant id: " + std::to_string(n));
            // The type is null here, so the error for the id has to come before the type is used.
            expectError<InputException>([&] { getNameVariant(nullptr, nullptr, n); },
                                        "Invalid type name variant id: " + std::to_string(n));
        }

        // a type of the main script takes its module from its decoration's file, if any
        const auto in_module = makeMemoType("Point", "shapes", "{}");
        const auto in_main = makeMemoType("Point", "__main__", "{}");
        // The module becomes the file's name without directory and extension:
        // /work/app/geometry.py gives geometry.
        const auto in_main_file = makeMemoType("Point", "__main__", "{'file': '/work/app/geometry.py'}");
        const auto plain_main = makeMemoType("Point", "__main__", "");
        EXPECT_EQ(getNameVariant(in_module.get(), "shapes/Point", 0), "shapes/Point");
        EXPECT_EQ(getNameVariant(in_module.get(), nullptr, 0), std::nullopt);
        EXPECT_EQ(getNameVariant(in_module.get(), nullptr, 1), "cls:Point.pkg:shapes");
        EXPECT_EQ(getNameVariant(in_main.get(), nullptr, 1), "cls:Point");
        EXPECT_EQ(getNameVariant(in_main_file.get(), nullptr, 1), "cls:Point.pkg:geometry");
        EXPECT_EQ(getNameVariant(plain_main.get(), nullptr, 1), "cls:Point");
        // the type registry keys a type by the same variants
        hvk::test::registerMemoType(in_main_file.get(), nullptr);
        EXPECT_EQ(PyToolkit::getTypeManager().findType("cls:Point.pkg:geometry"), in_main_file.get());

        const auto with_id = makeMemoType("Point", "shapes", "{'type_id': 'shapes/Point'}");
        // The overload for a stored class has to agree with the one for a type. If they differed,
        // a class read back could not be matched to its registered type.
        const std::shared_ptr<Class> stored = create(with_id.get());
        for (int n = 0; n < 4; ++n) {
            EXPECT_EQ(getNameVariant(*stored, n), getNameVariant(with_id.get(), "shapes/Point", n)) << n;
        }
    }

    TEST_F(ClassFactoryTest, rootRecordHoldsTheMapsAndTheIndexAcrossReopen)
    {
        const Address root = factory().getAddress();
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(factory().getData());
        // The record is 2 bytes, four map addresses of 8, one index address of 8 and 32 zero
        // bytes: 2 + 32 + 8 + 32 = 74. The addresses therefore start at 2, 10, 18 and 26, and the
        // index address at 34. They are read unaligned, as these offsets are not multiples of 8.
        EXPECT_EQ(m_fixture->getAllocator().getAllocSize(root), 74u);
        EXPECT_EQ(loadUnaligned<std::uint16_t>(bytes, 0), 0u);
        std::vector<std::uint64_t> addresses;
        for (std::size_t n = 0; n < 4; ++n) {
            addresses.push_back(loadUnaligned<std::uint64_t>(bytes, 2 + 8 * n));
            EXPECT_EQ(addresses.back(), factory()->getNameMap(n).m_value);
            EXPECT_NE(addresses.back(), 0u);
        }
        EXPECT_EQ(loadUnaligned<std::uint64_t>(bytes, 34), factory()->getClassIndex().m_value);
        for (std::size_t i = 42; i < 74; ++i) {
            EXPECT_EQ(bytes[i], 0u) << i;
        }

        const auto type = makeMemoType("Point", "shapes", "{'type_id': 'shapes/Point'}");
        // The class itself is a temporary and is gone before the reopen, as reopen requires; what
        // is kept is its address.
        const Address address = create(type.get())->getAddress();
        reopen();
        EXPECT_EQ(factory().getAddress(), root);
        for (std::size_t n = 0; n < 4; ++n) {
            EXPECT_EQ(factory()->getNameMap(n).m_value, addresses[n]);
        }
        // One class with an id leaves one entry in map 0, one in map 1 and one in the index, and
        // the three agree on its address.
        EXPECT_EQ(mapEntries(0), (std::vector<std::pair<std::string, std::uint64_t>>{{"shapes/Point", address}}));
        EXPECT_EQ(mapEntries(1),
                  (std::vector<std::pair<std::string, std::uint64_t>>{{"cls:Point.pkg:shapes", address}}));
        EXPECT_TRUE(mapEntries(2).empty());
        EXPECT_TRUE(mapEntries(3).empty());
        EXPECT_EQ(indexed(), std::vector<std::uint64_t>{address});
    }

    TEST_F(ClassFactoryTest, createsAClassOnceAndFindsItAfterReopen)
    {
        // The decoration names the prefix geo, yet the class is created in the prefix whose
        // factory is asked.
        const auto type = makeMemoType("Point", "shapes",
                                   "{'type_id': 'shapes/Point', 'prefix': 'geo', 'init_vars': ['x', 'y'], "
                                   "'flags': 4 | 1, 'singleton': True}");
        Address address;
        {
            const std::shared_ptr<Class> created = create(type.get());
            ASSERT_NE(created, nullptr);
            address = created->getAddress();
            EXPECT_EQ(created->getTypeName(), "Point");
            EXPECT_EQ(created->tryGetModuleName(), "shapes");
            EXPECT_EQ(created->getTypeId(), "shapes/Point");
            // The flag bits and the separate singleton entry of the decoration come together in
            // one set of class flags.
            EXPECT_EQ(created->getClassFlags().value(), ClassFlags({ClassOptions::SINGLETON,
                                                                    ClassOptions::NO_DEFAULT_TAGS,
                                                                    ClassOptions::IMMUTABLE})
                                                            .value());
            EXPECT_TRUE(created->findField("x").second) << "x is an init variable";
            // the factory's one object reference
            EXPECT_EQ(created->getHandle()->getHeader().getObjectRefs(), 1u);
            // Asking twice gives the very same object, not a second handle on the same record.
            EXPECT_EQ(create(type.get()), created);
            EXPECT_TRUE(factory().exists(*created));
            EXPECT_EQ(factory().getLangType(*created).get(), type.get());
            // The class reference can be worked out from the address and leads back to the same
            // class object.
            EXPECT_EQ(factory().getClassRef(address), created->getClassRef());
            EXPECT_EQ(factory().getTypeByClassRef(created->getClassRef()).m_class, created);
        }
        reopen();
        const std::shared_ptr<Class> found = create(type.get());
        EXPECT_EQ(found->getAddress(), address);
        // Opening a stored class does not add to the reference taken at its creation; otherwise
        // the count would grow with each reopening.
        EXPECT_EQ(found->getHandle()->getHeader().getObjectRefs(), 1u);
        EXPECT_TRUE(found->findField("y").second) << "init variables are bound again";
        EXPECT_EQ(mapEntries(1).size(), 1u) << "nothing is added for a found class";
        EXPECT_EQ(indexed().size(), 1u);
        // The binding made by create above is enough for the lookup that does not create.
        EXPECT_EQ(factory().tryGetExistingType(type.get()), found);
    }

    // A type with an id is never matched by name: the same Python class wrapped without an id
    // and later with one gets two classes, and map 1 holds its key twice.
    TEST_F(ClassFactoryTest, aTypeWithAnIdNeverMatchesByName)
    {
        const auto plain = makeMemoType("Point", "shapes", "{}");
        const auto with_id = makeMemoType("Point", "shapes", "{'type_id': 'shapes/Point'}");
        const auto other = makeMemoType("Circle", "shapes", "{}");
        const Address first = create(plain.get())->getAddress();
        // The search for shapes/Point in map 0 finds nothing, and it does not fall back to map 1,
        // where the first class stands under the same name. So a second class is made.
        const Address second = create(with_id.get())->getAddress();
        const Address circle = create(other.get())->getAddress();
        EXPECT_NE(first, second);
        // Another type object with the same name and module, not bound yet, so the lookup has to
        // go through the stored maps.
        const auto same_name = makeMemoType("Point", "shapes", "{}");
        EXPECT_EQ(factory().tryFindClassPtr(same_name.get(), nullptr), first) << "the first class under the name";
        EXPECT_EQ(factory().tryFindClassPtr(same_name.get(), "shapes/Other"), Address()) << "an id: map 0 only";
        const auto moved = makeMemoType("Point", "geometry", "{}");
        EXPECT_EQ(factory().tryFindClassPtr(moved.get(), nullptr), Address()) << "another module, another key";

        reopen();
        std::vector<std::uint64_t> visited;
        // Run right after the reopen, so the classes are opened from the prefix as they are
        // visited.
        factory().forAll([&](Class &type_class) { visited.push_back(type_class.getAddress()); });
        // key order: "cls:Circle..." before "cls:Point...", whose two entries in insertion order
        EXPECT_EQ(visited, (std::vector<std::uint64_t>{circle, first, second}));
        // Map 0 has an entry just for the class created with an id; the two others are reachable
        // by name.
        EXPECT_EQ(mapEntries(0), (std::vector<std::pair<std::string, std::uint64_t>>{{"shapes/Point", second}}));
    }

    TEST_F(ClassFactoryTest, basesAreCreatedBeforeTheirSubclasses)
    {
        // Shape, Polygon and Square form a chain of memo types. Plain, made with an empty
        // decoration, is not a memo type and serves for the broken chain below.
        const auto root = makeMemoType("Shape", "shapes", "{'init_vars': ['name']}");
        const auto base = makeMemoType("Polygon", "shapes", "{}", root.get());
        const auto type = makeMemoType("Square", "shapes", "{'init_vars': ['side']}", base.get());
        const auto plain = makeMemoType("Plain", "shapes", "", type.get());
        ASSERT_EQ(PyToolkit::getBaseMemoType(type.get()), base.get());
        ASSERT_EQ(PyToolkit::getBaseMemoType(root.get()), nullptr);
        EXPECT_EQ(PyToolkit::getBaseMemoType(makeMemoType("Sub", "shapes", "{}", plain.get()).get()), nullptr)
            << "a plain class between two memo types breaks the chain";

        // One request for the lowest type creates the three classes; the bases are not asked for
        // separately.
        std::shared_ptr<Class> square = create(type.get());
        std::shared_ptr<Class> polygon = square->tryGetBaseClass();
        ASSERT_NE(polygon, nullptr);
        ASSERT_NE(polygon->tryGetBaseClass(), nullptr);
        EXPECT_EQ(square->getNumBases(), 2u);
        EXPECT_EQ(polygon, factory().tryGetExistingType(base.get())) << "the base is cached for its type";
        EXPECT_EQ(polygon->tryGetBaseClass(), factory().tryGetExistingType(root.get()));
        EXPECT_TRUE(square->findField("name").second) << "a base's init variables are inherited";
        // Plain addresses, root first, that can be kept across the reopen while the class objects
        // cannot.
        const Address addresses[] = {polygon->tryGetBaseClass()->getAddress(), polygon->getAddress(),
                                     square->getAddress()};
        // bases first: their records and entries come before the subclass's
        const std::vector<std::uint64_t> index = indexed();
        // Three types give three index entries, so no base was created a second time for its
        // subclass.
        ASSERT_EQ(index.size(), 3u);
        EXPECT_LT(polygon->tryGetBaseClass()->getAddress().m_value, polygon->getAddress().m_value);
        EXPECT_LT(polygon->getAddress().m_value, square->getAddress().m_value);
        EXPECT_EQ(mapEntries(1).size(), 3u);

        // reopened, a subclass's bases are resolved by class reference through the factory
        square.reset();
        polygon.reset();
        reopen();
        // The request names just Square, so its bases have to be opened along with it.
        const std::shared_ptr<Class> opened = create(type.get());
        ASSERT_NE(opened->tryGetBaseClass(), nullptr);
        EXPECT_EQ(opened->getAddress(), addresses[2]);
        EXPECT_EQ(opened->tryGetBaseClass()->getAddress(), addresses[1]);
        EXPECT_EQ(opened->tryGetBaseClass(), factory().tryGetExistingType(base.get()));
        // Looking Shape up by address gives the same object that is reached through the base
        // pointers, so there is one object per class however it is found.
        EXPECT_EQ(opened->tryGetBaseClass()->tryGetBaseClass(), factory().getTypeByPtr(addresses[0]).m_class);
        EXPECT_EQ(factory().getLangType(*opened->tryGetBaseClass()).get(), base.get());
        EXPECT_EQ(indexed().size(), 3u);
    }

    // A flag that differs from the stored class's raises its text before the type is bound, and
    // the class reads back unchanged after commit and reopen.
    TEST_F(ClassFactoryTest, flagChangesAfterMaterialisationAreRefused)
    {
        struct Case
        {
            const char *stored, *asked;
            const char *error;
            std::uint32_t reads_back;
        };
        // Turning the flag 16 on or off is refused, and so is dropping immutable. The stored value
        // has to read back as it was, for example 16 + 4 = 20 in the second case although the type
        // asked for 4.
        const Case cases[] = {
            {"0", "16", "Cannot change intern flag after memo class materialization: ", 0},
            {"16 | 4", "4", "Cannot change intern flag after memo class materialization: ", 20},
            {"4", "0", "Cannot change immutable flag after memo class materialization: ", 4},
            // a type that declares immutable for a mutable class passes; the class stays mutable
            {"0", "4", nullptr, 0},
        };
        // Counts the cases begun. The cases share one prefix, so each takes a name of its own: T0,
        // T1 and so on.
        int i = 0;
        for (const Case &c : cases) {
            const std::string name = "T" + std::to_string(i++);
            const std::string id = "shapes/" + name;
            const auto stored = makeMemoType(name, "shapes", "{'type_id': '" + id + "', 'flags': " + c.stored + "}");
            // The returned class is dropped at once, which leaves none held when the prefix is
            // reopened.
            create(stored.get());
            reopen();
            const auto asked = makeMemoType(name, "shapes", "{'type_id': '" + id + "', 'flags': " + c.asked + "}");
            // Two attempts for a refused case, none for the accepted one. If the first failure had
            // bound the type, the second call would return the class instead of raising.
            for (int attempt = 0; attempt < 2 && c.error; ++attempt) {
                // raised again: the failing type was not bound
                expectError<InputException>([&] { create(asked.get()); }, c.error + name);
            }
            if (!c.error) {
                EXPECT_FALSE(create(asked.get())->isImmutable());
            }
            // Commits whatever the attempts left behind, so a changed flag would be stored and
            // show in the value read next.
            reopen();
            const std::shared_ptr<Class> back = create(stored.get());
            EXPECT_EQ(back->getClassFlags().value(), c.reads_back) << name;
            // By now i is the number of cases begun, each with one id, so map 0 has to hold
            // exactly that many entries.
            EXPECT_EQ(mapEntries(0).size(), static_cast<std::size_t>(i)) << "nothing was added";
        }
    }

    TEST_F(ClassFactoryTest, aReadOnlyPrefixResolvesKnownTypesAndCreatesNone)
    {
        const auto known = makeMemoType("Point", "shapes", "{'type_id': 'shapes/Point'}");
        const auto unknown = makeMemoType("Circle", "shapes", "{'type_id': 'shapes/Circle'}");
        const Address address = create(known.get())->getAddress();
        // The commit inside reopen happens before the switch to read-only, so the known class is
        // on file by then.
        reopen(AccessType::READ_ONLY);
        // Of the two calls for an unknown type, the one with try in its name answers null where
        // the other raises.
        EXPECT_EQ(factory().tryGetOrCreateType(unknown.get()), nullptr);
        expectError<AccessTypeException>([&] { factory().getOrCreateType(unknown.get()); },
                                         "Unable to update the read-only prefix: classes");
        EXPECT_EQ(factory().getOrCreateType(known.get())->getAddress(), address);
        // Back to read-write without a commit, so the entries below are what the refused requests
        // left: just the known class.
        reopen();
        EXPECT_EQ(mapEntries(0), (std::vector<std::pair<std::string, std::uint64_t>>{{"shapes/Point", address}}));
        EXPECT_EQ(indexed().size(), 1u);
    }

    TEST_F(ClassFactoryTest, theMemoBaseIsRefused)
    {
        const auto base = makeMemoType("MemoBase", "halvek", "{}");
        // Registered under the type manager's own id for the memo base, so that the factory can
        // recognise the type as such.
        hvk::test::registerMemoType(base.get(), python::PyTypeManager::MEMO_BASE_TYPE_ID);
        expectError<InputException>([&] { create(base.get()); }, "Cannot create MemoBase type");
        // The refusal comes before anything is entered in the index.
        EXPECT_TRUE(indexed().empty());
    }

    TEST_F(ClassFactoryTest, lookupsByAddressAndTheirErrors)
    {
        const auto type = makeMemoType("Point", "shapes", "{}");
        const std::shared_ptr<Class> created = create(type.get());
        // The bounds of the address range in which classes are stored. The second bound is no
        // longer part of it, as the error for it below shows.
        const TypeSlotRange range = getTypeSlotAddrRange(*m_fixture);
        EXPECT_EQ(factory().tryGetTypeByPtr(Address()).m_class, nullptr);
        // Eight bytes past the start of a class is not the address of a class, so the lookup comes
        // back empty instead of rounding down.
        EXPECT_EQ(factory().tryGetTypeByAddr(created->getAddress() + 8).m_class, nullptr);
        EXPECT_EQ(factory().tryGetTypeByPtr(factory().getAddress()).m_class, nullptr) << "outside the type slot";
        // This address lies in the type slot but no class is found there; the message gives it as
        // a decimal number.
        expectError<InputException>([&] { factory().getTypeByPtr(Address(range.first + 16)); },
                                    "Class not found: " + std::to_string(range.first + 16));
        expectError<BadAddressException>([&] { factory().getClassRef(range.second); }, "Invalid address accessed");
        // Class references count from 1 at the start of the slot, which leaves 0 free.
        EXPECT_EQ(factory().getClassRef(range.first), 1u);
        expectError<InputException>([&] { factory().getLangType(ClassFactory::ClassItem{}); }, "Class not found");
        const auto unknown = makeMemoType("Circle", "shapes", "{}");
        // For a type the message joins module and name with a dot, unlike the variant keys.
        expectError<InputException>([&] { factory().getExistingType(unknown.get()); }, "Class not found: shapes.Circle");

        // a class the factory does not hold, made by hand
        std::shared_ptr<Class> stray;
        {
            FixtureLock lock(m_fixture);
            // Built with the constructor directly, so the class has a record in the prefix but the
            // factory has no item for it.
            stray = std::make_shared<Class>(m_fixture, "Stray", std::nullopt, nullptr, nullptr,
                                            std::vector<std::string>(), ClassFlags(), nullptr);
        }
        expectError<InternalException>([&] { factory().getLangType(*stray); }, "Class not found: Stray");
        EXPECT_FALSE(factory().exists(*stray));
        EXPECT_FALSE(factory().hasLangType(*stray));
        // Handing the factory an address, a class and a type makes it adopt them, and from here on
        // stray is known.
        EXPECT_EQ(factory().getType(stray->getAddress(), stray, type.get()), stray);
        // The class passed in is a candidate for an address without an item. The address already
        // belongs to stray, so created is ignored.
        EXPECT_EQ(factory().getType(stray->getAddress(), created), stray) << "the cached class wins";
        EXPECT_EQ(factory().getLangType(*stray).get(), type.get());
    }

    // An opened class without a type finds the registered memo type under its variants; the
    // first type bound stays bound.
    TEST_F(ClassFactoryTest, openedClassesFindTheirRegisteredType)
    {
        const auto type = makeMemoType("Registered", "shapes", "{'type_id': 'shapes/Registered'}");
        const Address address = create(type.get())->getAddress();
        reopen();
        // The lookup starts from the address alone, without naming a type. The type registry is
        // not part of the prefix, so it still knows the type after the reopen.
        EXPECT_EQ(factory().getLangType(factory().getTypeByPtr(address)).get(), type.get()) << "registered when wrapped";
        reopen();
        hvk::test::registerMemoType(type.get(), "shapes/Registered");
        // Opening by address fills in the type as well, through the registered name variants.
        const ClassFactory::ClassItem item = factory().getTypeByPtr(address);
        EXPECT_EQ(item.m_lang_type.get(), type.get());
        EXPECT_EQ(factory().tryFindLangType(*item.m_class), type.get());

        // A second Python type object with the same id, as when the same class is defined again.
        // It resolves to the existing class but does not replace the type bound first.
        const auto again = makeMemoType("Registered", "shapes", "{'type_id': 'shapes/Registered'}");
        EXPECT_EQ(create(again.get()), item.m_class) << "the same class for a second type object";
        EXPECT_EQ(factory().getLangType(*item.m_class).get(), type.get()) << "the item keeps the first type";
    }

    TEST_F(ClassFactoryTest, rollbackForgetsTheBindingsSinceTheLastFlush)
    {
        const auto kept = makeMemoType("Point", "shapes", "{}");
        const auto forgotten = makeMemoType("Circle", "shapes", "{}");
        const std::shared_ptr<Class> point = create(kept.get());
        // Marks the point to which rollback goes back: the binding of Point is kept, that of
        // Circle comes later.
        factory().flush();
        const std::shared_ptr<Class> before = create(forgotten.get());
        // Taken while the binding is in place, so that dropping it has to lower the count. The
        // check asks for fewer, not for an exact number.
        const Py_ssize_t refs = Py_REFCNT(forgotten.get());
        factory().rollback();
        EXPECT_LT(Py_REFCNT(forgotten.get()), refs) << "the forgotten binding's references are dropped";
        // The test still holds the class object; what is gone is the factory's binding of a type
        // to it.
        EXPECT_FALSE(factory().hasLangType(*before));
        EXPECT_TRUE(factory().hasLangType(*point));
        EXPECT_EQ(create(kept.get()), point);
        // found again through the name maps, opened again
        const std::shared_ptr<Class> again = create(forgotten.get());
        EXPECT_NE(again, before);
        EXPECT_EQ(again->getAddress(), before->getAddress());
        EXPECT_TRUE(factory().hasLangType(*again));
    }

    TEST_F(ClassFactoryTest, optionsAskedByATypeAreTurnedOnForGood)
    {
        const auto plain = makeMemoType("Point", "shapes", "{'type_id': 'shapes/Point'}");
        create(plain.get());
        reopen();
        // The same id with two more flag bits. Unlike the intern and immutable flags, these may be
        // added to a class that is already stored.
        const auto asking = makeMemoType("Point", "shapes", "{'type_id': 'shapes/Point', 'flags': 8 | 32}");
        {
            const std::shared_ptr<Class> type_class = create(asking.get());
            EXPECT_EQ(factory().getTypeByPtr(type_class->getAddress()).m_class, type_class)
                << "one class per address, though protecting the fields walks every class";
            EXPECT_EQ(factory().getLangType(*type_class).get(), asking.get());
            EXPECT_TRUE(type_class->hasOwnProtectFields());
            EXPECT_TRUE(type_class->hasOwnAccessControl());
            EXPECT_TRUE(type_class->isAccessControl());
        }
        reopen();
        // Asked for with the first type, which carries neither option, the class still has both.
        // They are read from the stored class and not taken from the type.
        const std::shared_ptr<Class> type_class = create(plain.get());
        EXPECT_TRUE(type_class->hasOwnProtectFields());
        EXPECT_TRUE(type_class->isAccessControl()) << "a class owning access control is marked on opening";
    }

    // A view's snapshot of the prefix binds the types its head has resolved.
    TEST_F(ClassFactoryTest, aSnapshotBindsTheLiveTypesOfItsHead)
    {
        const auto type = makeMemoType("Point", "shapes", "{}");
        const auto later = makeMemoType("Circle", "shapes", "{}");
        const Address address = create(type.get())->getAddress();
        // The commit fixes the state the view will see. Circle is created after it, so the
        // snapshot's name maps have no entry for it.
        m_fixture->commit();
        create(later.get());
        const auto view = m_workspace->getWorkspaceHeadView();
        const swine_ptr<Fixture> snapshot = view->getFixture(PrefixName("classes"));
        ClassFactory &snapshot_factory = getClassFactory(*snapshot);
        const ClassFactory::ClassItem item = snapshot_factory.getTypeByPtr(address);
        // The class is opened from its stored record inside the snapshot, while the Python type
        // comes from what the live prefix has resolved already.
        EXPECT_EQ(item.m_lang_type.get(), type.get());
        EXPECT_NE(item.m_class, factory().getTypeByPtr(address).m_class) << "the snapshot's own class";
        EXPECT_EQ(snapshot_factory.tryGetExistingType(later.get()), nullptr) << "not in the snapshot's state";
        view->close(false);
    }

    // Classes and items handed out stay usable in memory when they outlive their prefix and
    // its workspace, copied or moved, and let go of nothing stored when they go.
    TEST_F(ClassFactoryTest, classesAndItemsOutliveTheirPrefix)
    {
        const auto base = makeMemoType("Shape", "shapes", "{}");
        const auto point = makeMemoType("Point", "shapes", "{}", base.get());
        std::shared_ptr<Class> held = create(point.get());
        {
            // Adding a field changes the class in the prefix, so it is done under the lock, as in
            // create.
            FixtureLock lock(m_fixture);
            held->addField("x", 0);
        }
        ClassFactory::ClassItem item = factory().getTypeByPtr(held->getAddress());
        // The class and the type move on to the new item, and the copy after it shares them, so
        // held, moved and copied refer to the same class.
        ClassFactory::ClassItem moved = std::move(item);
        const ClassFactory::ClassItem copied = moved;
        ASSERT_EQ(copied.m_class, held);
        EXPECT_EQ(copied.m_lang_type.get(), point.get());
        // Needed here because close does not commit; without it the classes would not be found
        // when the prefix is opened again.
        m_fixture->commit();

        // From here until open, no prefix or workspace exists and the class objects live through
        // the pointers held by the test.
        close();
        EXPECT_EQ(held->getName(), "Point");
        EXPECT_EQ(held->findField("x").first.primary(), FieldID(1)) << "the member map is in memory";
        EXPECT_EQ(held->tryGetBaseClass()->getName(), "Shape");
        // Let go while the prefix is closed. The const copy stays until the end of the test, past
        // the reopening, and is released before TearDown gives up the interpreter's lock.
        held.reset();
        moved = {};

        open(AccessType::READ_WRITE);
        // The field and the base are still on file, so the releases in between did not take back
        // anything stored.
        const std::shared_ptr<Class> again = create(point.get());
        EXPECT_EQ(again->findField("x").first.primary(), FieldID(1));
        EXPECT_EQ(again->tryGetBaseClass()->getName(), "Shape");
    }

    // A creation that fails at any allocation or mapping binds nothing it did not finish: the
    // type is unbound, a retry makes the class once with both bases, and the prefix holds each
    // class once after reopen.
    TEST_F(ClassFactoryTest, aCreationFailingAtAnyStepLeavesNoHalfBoundClass)
    {
        // Square needs two bases, so a failure can strike with none, some or all of the three
        // classes made.
        const auto root = makeMemoType("Shape", "shapes", "{'init_vars': ['name']}");
        const auto base = makeMemoType("Polygon", "shapes", "{}", root.get());
        const auto type = makeMemoType("Square", "shapes", "{'init_vars': ['side']}", base.get());
        for (const char *point : {"memspace.alloc", "prefix.map"}) {
            // Runs the creation over and over, failing it at a different step, and calls the
            // second function after each run with the step number and whether the run failed. The
            // result is how many runs failed.
            const std::uint64_t failures = test::forEachFailure(
                point,
                [&](std::uint64_t) { create(type.get()); },
                [&](std::uint64_t k, bool failed) {
                    // After a failure the type must not be bound, and a plain retry has to
                    // complete the class. The retried pointer ends with this block, before the
                    // reopen.
                    if (failed) {
                        EXPECT_EQ(factory().tryGetExistingType(type.get()), nullptr) << point << " " << k;
                        std::shared_ptr<Class> retried = create(type.get());
                        ASSERT_EQ(retried->getNumBases(), 2u) << point << " " << k;
                        EXPECT_TRUE(retried->findField("name").second) << point << " " << k;
                    }
                    // A run that succeeded and one that was retried are held to the same checks
                    // from here on.
                    std::vector<std::uint64_t> before = indexed();
                    reopen();
                    EXPECT_EQ(indexed(), before) << point << " " << k;
                    EXPECT_EQ(create(type.get())->tryGetBaseClass()->getName(), "Polygon") << point << " " << k;
                    // The create just above must not add anything, so the name map and the index
                    // still agree in number.
                    EXPECT_EQ(mapEntries(1).size(), indexed().size()) << point << " " << k;
                    std::set<std::string> names;
                    // Map 1 accepts a key twice, as the test with and without an id shows, so a
                    // class made again by the retry would not raise. The set finds it, because
                    // inserting a name for the second time reports false.
                    for (const auto &[key, address] : mapEntries(1)) {
                        EXPECT_TRUE(names.insert(key).second) << key << " twice, " << point << " " << k;
                    }
                    // the next run starts from an empty prefix
                    close();
                    // The files can go once close has let go of them. The directory is made again
                    // because open expects to find it.
                    std::filesystem::remove_all(m_root);
                    std::filesystem::create_directories(m_root);
                    open(AccessType::READ_WRITE);
                });
            std::cout << point << ": " << failures << " failing runs" << std::endl;
            // Guards against a point that is not reached at all, in which case the checks for
            // failed runs would pass without having run.
            EXPECT_GT(failures, 0u) << point;
        }
    }

}
