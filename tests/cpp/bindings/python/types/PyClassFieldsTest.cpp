// A memo type's __fields__ over real memo types: the FieldDef objects it gives for the members
// of the stored class, the generic lookup for every other name and wherever the class cannot be
// made, and FieldDefs as the tag index reads them.
#include "bindings/python/MemoTestSupport.hpp"

#include "support/ApiMutex.hpp"

#include <memory>
#include <string>
#include <string_view>

#include <bindings/python/types/PyFieldDef.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/class/FieldDef.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/ReadOnlyContext.hpp>

namespace hvk::python
{

    using object_model::Class;
    using object_model::FieldDef;

    namespace
    {
        class PyClassFieldsTest : public test::MemoTypesTest
        {
        protected:
            static PyTypeObject *typeOf(const char *name)
            {
                return reinterpret_cast<PyTypeObject *>(eval(name).get());
            }
            std::shared_ptr<Class> existingClassOf(const char *name) const
            {
                return object_model::getClassFactory(*m_fixture).tryGetExistingType(typeOf(name));
            }
            // The error the lookup raised (cleared), null when it gave an object.
            static PyObject *lookupError(const char *source)
            {
                PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
                const shared_py_object result(PyRun_String(source, Py_eval_input, globals, globals));
                if (result) {
                    return nullptr;
                }
                PyObject *type = PyErr_Occurred();
                PyErr_Clear();
                return type;
            }
        };
    }

    // Each lookup of a member gives a new FieldDef of the class's UID and the member; other
    // names, and names of the type object itself, go to Python's lookup.
    TEST_F(PyClassFieldsTest, MembersGiveFieldDefsOtherNamesTheGenericLookup)
    {
        bind("Point", "def __init__(self):\n    self.x = 1\n    self.y = 2");
        ASSERT_TRUE(run("p = Point()\nfirst, second = Point.__fields__.x, Point.__fields__.x\n"));
        const shared_py_object first = eval("first");
        ASSERT_TRUE(PyFieldDef_Check(first.get()));
        EXPECT_NE(first.get(), eval("second").get());
        const std::shared_ptr<Class> cls = existingClassOf("Point");
        ASSERT_TRUE(cls);
        for (const char *name : {"x", "y"}) {
            const shared_py_object field = eval(std::string("Point.__fields__.") + name);
            const FieldDef &def = PyToolkit::extractFieldDef(field.get());
            EXPECT_EQ(def.m_class_uid, cls->getUID()) << name;
            EXPECT_EQ(def.m_member, cls->getMember(std::string_view(name))) << name;
            EXPECT_EQ(def.m_name, name);
        }
        EXPECT_EQ(lookupError("Point.__fields__.z"), PyExc_AttributeError);
        EXPECT_TRUE(run("assert type(Point.__fields__).__name__ == 'ClassFields'\n"));

        const auto &tags = m_fixture->getResourceManager().select<object_model::TagIndex>();
        const FieldDef &x = PyToolkit::extractFieldDef(first.get());
        EXPECT_EQ(tags.getShortTag(first.get()), TagAddress(x.asTag()));
        EXPECT_NE(x.asTag(), PyToolkit::extractFieldDef(eval("Point.__fields__.y").get()).asTag());
        const shared_py_object empty(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyFieldDefType)));
        hvk::testing::expectError<InputException>([&] { PyToolkit::extractFieldDef(empty.get()); },
                                                  "Expected a FieldDef object");
    }

    // Where the type's class is missing and cannot be made (a read-only prefix, a read-only
    // section) no name is a member: AttributeError, and no class is made.
    TEST_F(PyClassFieldsTest, WhereTheClassCannotBeMadeNoNameIsAMember)
    {
        bind("Unstored");
        {
            const ReadOnlyContext section;
            EXPECT_EQ(lookupError("Unstored.__fields__.x"), PyExc_AttributeError) << "in a read-only section";
        }
        EXPECT_FALSE(existingClassOf("Unstored"));

        m_fixture = {};
        workspace().close(PrefixName("a"));
        m_fixture = workspace().open(PrefixName("a"), AccessType::READ_ONLY);
        bind("Unseen");
        EXPECT_EQ(lookupError("Unseen.__fields__.x"), PyExc_AttributeError) << "in a read-only prefix";
        EXPECT_FALSE(existingClassOf("Unseen"));
    }

    // The first lookup makes the class, under the API mutex, which the caller does not hold.
    TEST_F(PyClassFieldsTest, ALookupTakesTheApiMutex)
    {
        bind("Late");
        {
            const testing::ApiMutexReleased released;
            EXPECT_EQ(lookupError("Late.__fields__.x"), PyExc_AttributeError);
            EXPECT_FALSE(PyToolkit::m_api_mutex.heldByThisThread());
        }
        EXPECT_TRUE(existingClassOf("Late"));
    }

}
