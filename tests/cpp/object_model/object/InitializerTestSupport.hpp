// InitializerTest: the fixture of the object initializer tests: read-write prefixes in a
// temporary root opened with the object-model set-up, the interpreter's global lock held
// throughout, and stored classes made by the prefixes' class factories from plain Python
// classes carrying a memo decoration. Prefix "a" and the class of "Point" there are ready.
// After each test it checks that the process-wide pool has no active slot (and closes what a
// failed test left), then drops the classes before their prefixes close.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <bindings/python/PyToolkit.hpp>
#include <core/memory/Address.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/object/ObjectInitializerManager.hpp>
#include <workspace/FixtureLock.hpp>

#include "workspace/CollectorTestSupport.hpp"
#include "object_model/MemoTypeSupport.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

namespace hvk::object_model::test
{

    class InitializerTest : public hvk::test::WorkspaceTest
    {
    protected:
        void SetUp() override
        {
            hvk::test::WorkspaceTest::SetUp();
            hvk::test::registerTestCollectables();
            m_gil = std::make_unique<python::GIL_Lock>();
            m_workspace = hvk::test::makeCollectingWorkspace(m_root);
            m_fixture = open("a");
            m_type = makeType("Point");
            m_class = classIn(m_fixture, m_type.get());
        }

        void TearDown() override
        {
            EXPECT_EQ(pool().getActiveCount(), 0u) << "a test left an initializer active";
            while (pool().getActiveCount() > 0) {
                pool().closeAt(0);
            }
            m_class.reset();
            m_fixture = {};
            m_workspace->close(false);
            m_workspace.reset();
            m_type = {};
            m_gil.reset();
            hvk::test::WorkspaceTest::TearDown();
        }

        swine_ptr<Fixture> open(const std::string &name) { return m_workspace->open(name, AccessType::READ_WRITE); }

        // A new plain Python class of module "shapes" with the memo decoration, given as the
        // Python source of its dict.
        static TypeObjectSharedPtr makeType(const std::string &name, const std::string &memo = "{}")
        {
            return hvk::test::makeMemoType(name, "shapes", memo);
        }

        // The type's class in the prefix, created there when missing.
        static std::shared_ptr<Class> classIn(const swine_ptr<Fixture> &fixture, PyTypeObject *type)
        {
            FixtureLock lock(fixture);
            return getClassFactory(*fixture).getOrCreateType(type);
        }

        // Records an instance of the singleton class, as creating it does.
        static void markSingletonCreated(Class &cls)
        {
            FixtureLock lock(cls.getFixture());
            cls.getHandle().modify()->setSingleton(UniqueAddress(Address(0x1000), 1).getValue());
        }

        static ObjectInitializerManager &pool() { return ObjectInitializerManager::instance(); }

        std::unique_ptr<python::GIL_Lock> m_gil;
        std::unique_ptr<Workspace> m_workspace;
        swine_ptr<Fixture> m_fixture;
        TypeObjectSharedPtr m_type;
        std::shared_ptr<Class> m_class;
    };

}
