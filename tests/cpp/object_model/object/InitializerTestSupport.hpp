// Test classes for object initializers: a stand-in for a stored class (its fixture and whether
// it is an existing singleton), handed to initializers as the Class they hold by pointer, and
// the class port that answers for them. InitializerTest registers the port and checks that
// every test leaves the process-wide pool with no active slot.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include <object_model/object/InitializerClassPort.hpp>
#include <object_model/object/ObjectInitializerManager.hpp>

#include "workspace/WorkspaceTestSupport.hpp"

namespace hvk::object_model::test
{

    struct TestClass
    {
        weak_swine_ptr<Fixture> m_fixture;
        bool m_existing_singleton = false;
    };

    // The stand-in as the Class an initializer holds; only the port looks inside.
    inline std::shared_ptr<Class> asClass(const std::shared_ptr<TestClass> &cls)
    {
        return std::shared_ptr<Class>(cls, reinterpret_cast<Class *>(cls.get()));
    }

    inline const TestClass &testClassOf(const Class &cls) { return *reinterpret_cast<const TestClass *>(&cls); }

    // One class per prefix UUID, made on first use; the classes of prefixes marked as holding
    // an existing singleton are refused.
    class TestClassPort : public InitializerClassPort
    {
    public:
        swine_ptr<Fixture> tryGetFixture(const Class &cls) const override { return testClassOf(cls).m_fixture.lock(); }

        std::shared_ptr<Class> classIn(const Class &, const swine_ptr<Fixture> &target) const override
        {
            const std::shared_ptr<TestClass> &cls = classOf(target);
            return cls->m_existing_singleton ? nullptr : asClass(cls);
        }

        const std::shared_ptr<TestClass> &classOf(const swine_ptr<Fixture> &fixture) const
        {
            std::shared_ptr<TestClass> &cls = m_classes[fixture->getUUID()];
            if (!cls) {
                cls = std::make_shared<TestClass>(TestClass{fixture, false});
            }
            return cls;
        }

    private:
        mutable std::map<std::uint64_t, std::shared_ptr<TestClass>> m_classes;
    };

    class InitializerTest : public hvk::test::WorkspaceTest
    {
    protected:
        void SetUp() override
        {
            hvk::test::WorkspaceTest::SetUp();
            setInitializerClassPort(&m_port);
        }

        void TearDown() override
        {
            EXPECT_EQ(pool().getActiveCount(), 0u) << "a test left an initializer active";
            setInitializerClassPort(nullptr);
            hvk::test::WorkspaceTest::TearDown();
        }

        static ObjectInitializerManager &pool() { return ObjectInitializerManager::instance(); }

        TestClassPort m_port;
    };

}
