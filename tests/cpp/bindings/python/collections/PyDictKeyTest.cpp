#include "object_model/CollectionTestSupport.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/collections/PyDictKey.hpp>
#include <object_model/enum/EnumDef.hpp>
#include <object_model/enum/EnumFactory.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::python
{

    using object_model::EnumFactory;
    using object_model::EnumFullDef;

    // The key a Dict of the fixture files and finds its entries under: an enum value of another
    // prefix stands for the value of the same name in the fixture's enum of the same definition,
    // made by a STORE and never by a LOOKUP; a tuple holding one, at any depth, for a tuple of the
    // migrated items; any other key is itself. Enum values are the module's own objects.
    class PyDictKeyTest : public test::CollectionTest
    {
    protected:
        static const EnumFullDef &colors()
        {
            static const EnumFullDef def("Color", "paint", {"red", "green"});
            return def;
        }

        // An enum value object standing for the value of the fixture's Color enum (made on first use).
        static shared_py_object enumValue(const swine_ptr<Fixture> &fixture, const std::string &name)
        {
            FixtureLock lock(fixture);
            const auto color = fixture->getResourceManager().select<EnumFactory>().getOrCreateEnum(colors());
            return shared_py_object(color->getLangValue(std::string_view(name)));
        }

        // The fixture's own language value of the name, or null when it has no Color enum yet.
        shared_py_object ownValue(const std::string &name) const
        {
            const auto color = m_fixture->getResourceManager().select<EnumFactory>().tryGetExistingEnum(colors());
            return color ? shared_py_object(color->getLangValue(std::string_view(name))) : shared_py_object();
        }

        static shared_py_object tuple(std::initializer_list<PyObject *> items)
        {
            std::vector<shared_py_object> held;
            for (PyObject *item : items) {
                held.push_back(shared_py_object::fromBorrowed(item));
            }
            return PyToolkit::makeTuple(held);
        }
    };

    TEST_F(PyDictKeyTest, foreignEnumValuesStandForTheFixturesOwnAndOnlyAStoreMakesThem)
    {
        const shared_py_object red = enumValue(m_other, "red");
        const shared_py_object nested = tuple({eval("1").get(), tuple({red.get()}).get(), eval("'a'").get()});

        // a lookup makes nothing: no entry can be filed under a value the fixture lacks
        for (PyObject *key : {red.get(), nested.get()}) {
            EXPECT_FALSE(migratedKey(m_fixture, key, KeyUse::LOOKUP));
            EXPECT_FALSE(ownValue("red")) << "the lookup made the enum";
        }

        const shared_py_object stored = migratedKey(m_fixture, red.get(), KeyUse::STORE);
        const shared_py_object own = ownValue("red");
        ASSERT_TRUE(own);
        EXPECT_EQ(stored.get(), own.get());
        EXPECT_EQ(migratedKey(m_fixture, red.get(), KeyUse::LOOKUP).get(), own.get());

        const shared_py_object expected = tuple({eval("1").get(), tuple({own.get()}).get(), eval("'a'").get()});
        for (const KeyUse use : {KeyUse::LOOKUP, KeyUse::STORE}) {
            const shared_py_object migrated = migratedKey(m_fixture, nested.get(), use);
            ASSERT_TRUE(migrated && PyTuple_CheckExact(migrated.get()));
            EXPECT_NE(migrated.get(), nested.get());
            EXPECT_TRUE(equal(migrated.get(), expected.get()));
            EXPECT_EQ(PyTuple_GET_ITEM(PyTuple_GET_ITEM(migrated.get(), 1), 0), own.get());
        }
        EXPECT_FALSE(PyErr_Occurred());
    }

    TEST_F(PyDictKeyTest, keysThatNeedNoMigrationAreThemselves)
    {
        const shared_py_object green = enumValue(m_fixture, "green");
        const shared_py_object keys[] = {
            green,
            tuple({eval("2").get(), green.get()}),
            eval("'k'"),
            eval("(1, ('a', b'b'), None)"),
            eval("()"),
        };
        for (const shared_py_object &key : keys) {
            for (const KeyUse use : {KeyUse::LOOKUP, KeyUse::STORE}) {
                EXPECT_EQ(migratedKey(m_fixture, key.get(), use).get(), key.get());
            }
        }
    }

}
