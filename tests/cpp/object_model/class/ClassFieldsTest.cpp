// The fields of a memo type through the process's workspace: the class found (or made) in the
// type's own prefix on first use, the refusal of plain types and of a read-only prefix that lacks
// the class.
#include "object_model/MemoTypeSupport.hpp"
#include "testing/ExpectError.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

#include <memory>
#include <string>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/ClassFields.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    using python::GIL_Lock;
    using python::PyToolkit;
    using testing::expectError;

    // Works on the one workspace held by PyToolkit, which is shared by the whole process, so each
    // test has to open it and close it again.
    class ClassFieldsTest : public test::WorkspaceTest
    {
    protected:
        void SetUp() override
        {
            WorkspaceTest::SetUp();
            // The GIL is taken before the first Python call below and kept for the whole test.
            m_gil = std::make_unique<GIL_Lock>();
            PyObject *config = PyDict_New();
            PyDict_SetItemString(config, "autocommit", Py_False);
            PyToolkit::m_py_workspace.initWorkspace(m_root, config, nullptr);
            // initWorkspace has had its use of the dictionary, so the reference from PyDict_New is
            // given back here. PyDict_SetItemString takes its own reference to Py_False, which
            // therefore needs no handling.
            Py_DECREF(config);
            PyToolkit::m_py_workspace.stopThreads();
        }

        // Undoes SetUp in reverse: the workspace closes while the GIL is still held, and the base
        // class cleans up last.
        void TearDown() override
        {
            PyToolkit::m_py_workspace.close();
            m_gil.reset();
            WorkspaceTest::TearDown();
        }

        static Workspace &workspace() { return PyToolkit::m_py_workspace.getWorkspace(); }

        // memo is Python source for the memo arguments. "{}" still makes a memo type, one without
        // a prefix, while an empty string makes a plain type.
        static TypeObjectSharedPtr makeType(const std::string &name, const std::string &memo)
        {
            return test::makeMemoType(name, "shapes", memo);
        }

        // A pointer, because the lock has to begin in SetUp and end in TearDown, not with the test
        // object.
        std::unique_ptr<GIL_Lock> m_gil;
    };

    TEST_F(ClassFieldsTest, fieldsAreNamedByTheClassOfTheTypesOwnPrefix)
    {
        const swine_ptr<Fixture> shapes = workspace().open(PrefixName("shapes"), AccessType::READ_WRITE);
        const swine_ptr<Fixture> current = workspace().open(PrefixName("current"), AccessType::READ_WRITE);
        ASSERT_EQ(workspace().getCurrentFixture()->getUUID(), current->getUUID()) << "the prefix opened last is current";
        const TypeObjectSharedPtr point = makeType("Point", "{'prefix': 'shapes'}");
        const TypeObjectSharedPtr loose = makeType("Loose", "{}");

        ClassFields fields(point.get());
        EXPECT_FALSE(fields.try_get("x")) << "the class is made in the type's prefix on first use";
        // This lookup does not create a class, as the null result for Loose in shapes shows
        // further down, so a class found here was made by try_get.
        const std::shared_ptr<Class> type = getClassFactory(*shapes).tryGetExistingType(point.get());
        ASSERT_NE(type, nullptr);
        {
            FixtureLock lock(shapes);
            // The field is added to the class directly, after fields has already answered that x
            // is absent. The same object must now find it, so the earlier miss must not stick.
            type->addField("x", 0);
        }
        const ClassFields::Field x = fields.get("x");
        EXPECT_EQ(x.first, type->getUID());
        EXPECT_EQ(x.second, type->getMember("x"));
        // The first name of a class gets FieldID 1 as its packed slot, and that is the slot
        // reported even though x was added at fidelity 0.
        EXPECT_EQ(fields.try_get("x")->second.m_field_id, FieldID(1));
        expectError<InputException>([&] { fields.get("y"); }, "Field y not found in class Point");

        // without a static prefix, the workspace's current one
        const ClassFields loose_fields(loose.get());
        EXPECT_FALSE(loose_fields.try_get("x"));
        EXPECT_NE(getClassFactory(*current).tryGetExistingType(loose.get()), nullptr);
        EXPECT_EQ(getClassFactory(*shapes).tryGetExistingType(loose.get()), nullptr);
    }

    TEST_F(ClassFieldsTest, refusesPlainTypesAndAReadOnlyPrefixWithoutTheClass)
    {
        workspace().open(PrefixName("current"), AccessType::READ_WRITE);
        const TypeObjectSharedPtr plain = makeType("Plain", "");
        expectError<InputException>([&] { ClassFields fields(plain.get()); }, "Expected Memo type object");
        ClassFields fields;
        // A refused init leaves the object usable: it is initialised with another type below.
        expectError<InputException>([&] { fields.init(plain.get()); }, "Expected Memo type object");

        workspace().open(PrefixName("frozen"), AccessType::READ_WRITE);
        workspace().commit();
        // Closed after the commit, so that the prefix exists without the class and has to be
        // opened again through the type.
        ASSERT_TRUE(workspace().close(PrefixName("frozen")));
        const TypeObjectSharedPtr cold = makeType("Cold", "{'prefix': 'frozen'}");
        // init accepts the type without needing its class; the error comes from try_get, which
        // would have to make the class.
        fields.init(cold.get());
        expectError<AccessTypeException>([&] { fields.try_get("x"); },
                                         "Unable to update the read-only prefix: frozen");
        const swine_ptr<Fixture> frozen = workspace().getFixture(PrefixName("frozen"));
        EXPECT_EQ(frozen->getAccessType(), AccessType::READ_ONLY) << "the type's prefix was opened read-only";
    }

}
