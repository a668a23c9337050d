/*
 * Checks that a stored singleton can be built into memory supplied by the caller, and that this
 * memory stays as it was when there is nothing to build. The tests store an object through
 * storeConfig(), hand raw bytes to unloadSingleton() and compare the result with the class record.
 * A true result means that an object now lives in the bytes, and the test has to note this so that
 * it is destroyed. The singleton may also be taken from another open prefix, chosen by its UUID.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <bindings/python/shared_py_object.hpp>
#include <object_model/object/Object.hpp>
#include <testing/ExpectError.hpp>

#include "object_model/object/InitializerTestSupport.hpp"
#include "object_model/value/MemberTestToolkit.hpp"

namespace hvk::object_model
{

    using hvk::testing::expectError;
    using hvk::test::MemberTestToolkit;

    namespace
    {
        using TestObject = Object<MemberTestToolkit>;

        // Memory for one object, as the language layer hands it over; what was built in it goes
        // with it.
        struct ObjectMemory
        {
            // Raw bytes with the size and alignment of the object, so that no constructor runs
            // until unloadSingleton() builds one here.
            alignas(TestObject) std::byte m_bytes[sizeof(TestObject)];
            // Set by the test right after a successful build. Left false, the object would never
            // be destroyed; set without a build, the destructor would run on plain bytes.
            bool m_built = false;

            // The fill pattern is what untouched() looks for: a write shows as soon as one byte
            // differs from 0xA5.
            ObjectMemory() { std::memset(m_bytes, 0xA5, sizeof(m_bytes)); }
            ~ObjectMemory()
            {
                if (m_built) {
                    object().~TestObject();
                }
            }
            // Valid only after a build. The object was made through another pointer, so
            // std::launder is needed to reach it from the byte array.
            TestObject &object() { return *std::launder(reinterpret_cast<TestObject *>(m_bytes)); }
            bool untouched() const
            {
                for (const std::byte b : m_bytes) {
                    if (b != std::byte{0xA5}) {
                        return false;
                    }
                }
                return true;
            }
        };

        // PyLong_AsLongLong returns -1 with a Python error set when the value is no integer; the
        // tests store 7 and 2, so a failure cannot pass for a match.
        std::int64_t intOf(const python::shared_py_object &object) { return PyLong_AsLongLong(object.get()); }
    }

    class ClassSingletonTest : public test::InitializerTest
    {
    protected:
        void SetUp() override
        {
            InitializerTest::SetUp();
            MemberTestToolkit::registerTypes();
            // SetUp runs for each test, but the registration is to happen once in the process,
            // hence the static flag.
            static std::once_flag once;
            std::call_once(once, [] { GC0::registerSingleType<TestObject>(); });
            m_config_type = makeType("Config", "{'singleton': True}");
        }

        void TearDown() override
        {
            // Drops the Python type before the base class takes down what it set up, in the
            // reverse order of SetUp().
            m_config_type = {};
            InitializerTest::TearDown();
        }

        // The stored singleton of the fixture with member x.
        Address storeConfig(const swine_ptr<Fixture> &fixture, int x)
        {
            // The member is set before postInit(), which writes the object under the lock, and the
            // address is read after it. The object in memory ends with this method; the stored one
            // stays and is known by the returned address.
            TestObject object(classIn(fixture, m_config_type.get()));
            FixtureLock lock(fixture);
            python::shared_py_object value(PyLong_FromLong(x));
            object.setPreInit("x", value.get());
            object.postInit(lock);
            return object.getAddress();
        }

        TypeObjectSharedPtr m_config_type;
    };

    TEST_F(ClassSingletonTest, TheStoredSingletonIsBuiltInTheGivenMemory)
    {
        const Address address = storeConfig(m_fixture, 7);
        // Run before and after the reopen. Each run uses fresh memory, and a failed ASSERT leaves
        // only the lambda, not the test.
        const auto check = [&] {
            ObjectMemory memory;
            const std::shared_ptr<Class> type = classIn(m_fixture, m_config_type.get());
            ASSERT_TRUE(type->unloadSingleton<TestObject>(memory.m_bytes));
            memory.m_built = true;
            TestObject &object = memory.object();
            EXPECT_EQ(object.getAddress(), address);
            // The built object has to carry the very link written in the class record, and its
            // type has to be the same Class instance and not a second one.
            EXPECT_EQ(object.getUniqueAddress().getValue(), type->getHandle()->getSingleton());
            EXPECT_EQ(&object.getType(), type.get());
            EXPECT_EQ(intOf(object.get("x")), 7);
        };
        check();
        m_workspace->commit();
        // The test gives up its class and fixture before the close, which is asserted to succeed.
        m_class.reset();
        m_fixture = {};
        ASSERT_TRUE(m_workspace->close(PrefixName("a")));
        m_fixture = open("a");
        SCOPED_TRACE("after reopen");
        check();
    }

    TEST_F(ClassSingletonTest, NothingIsBuiltWithoutAStoredSingleton)
    {
        struct Case
        {
            const char *what;
            std::string name;
            std::string memo;
        } cases[] = {
            {"a singleton class without its instance", "Lonely", "{'singleton': True}"},
            {"a class that is no singleton", "Plain", "{}"},
        };
        for (const Case &c : cases) {
            const TypeObjectSharedPtr type = makeType(c.name, c.memo);
            ObjectMemory memory;
            // A missing instance is an ordinary answer, false, and not an error.
            EXPECT_FALSE(classIn(m_fixture, type.get())->unloadSingleton<TestObject>(memory.m_bytes)) << c.what;
            EXPECT_TRUE(memory.untouched()) << c.what;
        }

        // A link to no record is refused, and nothing is built.
        const std::shared_ptr<Class> config = classIn(m_fixture, m_config_type.get());
        // Sets the link of the class without storing an object, so that the link leads nowhere.
        // Unlike a missing instance, this raises.
        markSingletonCreated(*config);
        ObjectMemory memory;
        expectError<InputException>([&] { config->unloadSingleton<TestObject>(memory.m_bytes); },
                                    "Invalid UUID or object has been deleted");
        EXPECT_TRUE(memory.untouched());
    }

    TEST_F(ClassSingletonTest, TheSingletonOfTheSameTypeIsBuiltFromAnotherPrefix)
    {
        const swine_ptr<Fixture> other = open("b");
        const Address there = storeConfig(other, 2);
        const std::shared_ptr<Class> here = classIn(m_fixture, m_config_type.get());
        {
            ObjectMemory memory;
            // The class of m_fixture has no instance of its own; the UUID sends the search to the
            // class of the same Python type in the other prefix. The object therefore belongs to
            // that prefix, with its address and its value 2.
            ASSERT_TRUE(here->unloadSingleton<TestObject>(memory.m_bytes, other->getUUID()));
            memory.m_built = true;
            EXPECT_EQ(memory.object().getAddress(), there);
            EXPECT_EQ(memory.object().getFixture().get(), other.get());
            EXPECT_EQ(intOf(memory.object().get("x")), 2);
        }

        // A prefix whose class of the type has no instance, or that has no class of it.
        ObjectMemory memory;
        EXPECT_FALSE(classIn(other, m_type.get())->unloadSingleton<TestObject>(memory.m_bytes, m_fixture->getUUID()));
        const TypeObjectSharedPtr unknown = makeType("OnlyHere", "{'singleton': True}");
        EXPECT_FALSE(
            classIn(m_fixture, unknown.get())->unloadSingleton<TestObject>(memory.m_bytes, other->getUUID()));
        EXPECT_TRUE(memory.untouched());
        // An unknown prefix raises, whereas a known prefix without the class or its instance gives
        // false.
        expectError<InputException>([&] { here->unloadSingleton<TestObject>(memory.m_bytes, 12345); },
                                    "Prefix: 12345 not found");
    }

}
