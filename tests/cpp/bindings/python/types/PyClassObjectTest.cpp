// The methods of halvek.Class over the classes of real memo types: what they report of a stored
// class, a class without a Python type, a singleton's id, and reset_protect_fields, which
// changes the prefix as any mutation does. The Class objects are made with makeClass, as a fetch
// of a class id makes them, and bound in __main__ as c.
#include "bindings/python/MemoTestSupport.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <bindings/python/TypeDispatch.hpp>
#include <bindings/python/types/PyClassObject.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/tags/FindParams.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/ReadOnlyContext.hpp>

namespace hvk::python
{

    using object_model::Class;

    namespace
    {
        // raises(error type name, text, call): the call raises exactly that; the text is the
        // whole message, or for the module's own exception types (whose message is the log
        // text) a part of it
        constexpr const char *RAISES = "def raises(error, text, call):\n"
                                       "    try:\n"
                                       "        call()\n"
                                       "    except Exception as e:\n"
                                       "        whole = type(e).__module__ != 'halvek'\n"
                                       "        assert type(e).__name__ == error, (type(e), str(e))\n"
                                       "        assert str(e) == text if whole else text in str(e), (type(e), str(e))\n"
                                       "    else:\n"
                                       "        raise AssertionError('no error: ' + text)\n";

        class PyClassObjectTest : public test::MemoTypesTest
        {
        protected:
            void SetUp() override
            {
                MemoTypesTest::SetUp();
                ASSERT_TRUE(run(RAISES));
            }

            static PyTypeObject *typeOf(const char *name)
            {
                return reinterpret_cast<PyTypeObject *>(eval(name).get());
            }
            object_model::ClassFactory &factory() const { return object_model::getClassFactory(*m_fixture); }
            // The stored class of the memo type bound as name, made when missing.
            std::shared_ptr<Class> classOf(const char *name) const
            {
                const FixtureLock lock(m_fixture);
                return factory().getOrCreateType(typeOf(name));
            }
            // A Class object over the class, bound in __main__ as c.
            static void bindClass(std::shared_ptr<Class> cls)
            {
                const shared_py_object object = makeClass(std::move(cls));
                ASSERT_EQ(PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "c", object.get()), 0);
            }
            // The prefix closed and opened again with the access type.
            void reopen(AccessType access)
            {
                m_fixture = {};
                workspace().close(PrefixName("a"));
                m_fixture = workspace().open(PrefixName("a"), access);
            }
        };
    }

    // A plain class: its type known, its attributes, no flag set, its id text, no singleton.
    TEST_F(PyClassObjectTest, MethodsReportAStoredClass)
    {
        bind("Plain", "def __init__(self):\n    self.a = 1\n    self.b = 'x'");
        ASSERT_TRUE(run("p = Plain()\n"));
        const std::shared_ptr<Class> cls = factory().getExistingType(typeOf("Plain"));
        bindClass(cls);
        ASSERT_TRUE(run("flags = c.get_type_flags()\n"
                        "assert list(flags.items()) == [('singleton', False), ('no_default_tags', False), "
                        "('immutable', False), ('intern', False), ('protect_fields', False), "
                        "('access_control', False)], flags\n"
                        "assert c.is_known_type() is True and c.type_exists() is True and c.type() is Plain\n"
                        "assert sorted(c.get_attributes()) == [('a', 1), ('b', 1)], c.get_attributes()\n"
                        "info = c.type_info()\n"
                        "assert type(info) is tuple and info[:2] == ('Plain_cls', 'memotests'), info\n"
                        "assert info[3] == flags and info[4] is None, info\n"));
        const shared_py_object id = eval("c.type_info()[2]");
        ASSERT_TRUE(id);
        EXPECT_EQ(PyUnicode_AsUTF8(id.get()), cls->getClassId().toUUIDString());
    }

    // The flags of the options a type is wrapped with, each under its own key.
    TEST_F(PyClassObjectTest, TypeFlagsFollowTheStoredOptions)
    {
        const struct
        {
            const char *keywords;
            const char *set;
        } cases[] = {
            {"singleton=True", "['singleton']"},
            {"no_default_tags=True", "['no_default_tags']"},
            {"immutable=True", "['immutable']"},
            {"immutable=True, intern=True", "['immutable', 'intern']"},
            {"protect_fields=True", "['protect_fields']"},
            {"access_control=True", "['access_control']"},
        };
        int n = 0;
        for (const auto &c : cases) {
            const std::string name = "Flagged" + std::to_string(n++);
            bind(name, "pass", c.keywords);
            bindClass(classOf(name.c_str()));
            EXPECT_TRUE(run(std::string("flags = c.get_type_flags()\n"
                                        "assert [k for k, v in flags.items() if v] == ") +
                            c.set + ", flags\n"))
                << c.keywords;
        }
    }

    // type_info ends with the singleton's id text once the singleton exists.
    TEST_F(PyClassObjectTest, TypeInfoNamesTheSingletonOnceItExists)
    {
        bind("Single", "pass", "singleton=True");
        const std::shared_ptr<Class> cls = classOf("Single");
        bindClass(cls);
        ASSERT_TRUE(run("assert c.type_info()[4] is None\ns = Single()\n"));
        const shared_py_object expected = tryGetUUID(eval("s").get());
        const shared_py_object given = eval("c.type_info()[4]");
        ASSERT_TRUE(expected && given);
        EXPECT_EQ(PyObject_RichCompareBool(expected.get(), given.get(), Py_EQ), 1);
        EXPECT_EQ(PyUnicode_AsUTF8(given.get()), cls->getSingletonObjectId().toUUIDString());
    }

    // A class whose Python type this process never made (no module name stored, either).
    TEST_F(PyClassObjectTest, AClassWithoutAPythonTypeHasNoType)
    {
        std::shared_ptr<Class> stray;
        {
            const FixtureLock lock(m_fixture);
            stray = std::make_shared<Class>(m_fixture, "Stray", std::nullopt, nullptr, nullptr,
                                            std::vector<std::string>(), object_model::ClassFlags(), nullptr);
        }
        bindClass(stray);
        EXPECT_TRUE(run("assert c.is_known_type() is False and c.type_exists() is False\n"
                        "raises('ClassNotFoundError', 'Class not found: Stray', c.type)\n"
                        "raises('RuntimeError', 'Module name not found for class Stray', c.type_info)\n"
                        "assert c.get_attributes() == []\n"));
    }

    // A class object whose prefix was closed reaches nothing.
    TEST_F(PyClassObjectTest, MethodsRefuseAClassOfAClosedPrefix)
    {
        bind("Plain");
        bindClass(classOf("Plain"));
        m_fixture = {};
        workspace().close(PrefixName("a"));
        EXPECT_TRUE(run("for name in ('is_known_type', 'type', 'type_exists', 'get_attributes', 'type_info',\n"
                        "             'get_type_flags', 'reset_protect_fields'):\n"
                        "    raises('RuntimeError', 'Object instance inaccessible', getattr(c, name))\n"));
    }

    // reset_protect_fields is a mutation of the prefix: refused in a read-only prefix and inside a
    // read-only section, the class left protected.
    TEST_F(PyClassObjectTest, ResettingProtectedFieldsIsRefusedWhereNothingMayChange)
    {
        bind("Guarded", "pass", "protect_fields=True");
        const Address address = classOf("Guarded")->getAddress();
        workspace().commit();
        const auto stored = [&] { return factory().getTypeByAddr(address).m_class; };

        reopen(AccessType::READ_ONLY);
        bindClass(stored());
        EXPECT_TRUE(run("raises('RuntimeError', 'Cannot modify read-only prefix: a', c.reset_protect_fields)\n"));
        EXPECT_TRUE(stored()->isProtectFields());

        reopen(AccessType::READ_WRITE);
        bindClass(stored());
        {
            const ReadOnlyContext section;
            EXPECT_TRUE(run("raises('RuntimeError', 'halvek read_only context forbids mutation', "
                            "c.reset_protect_fields)\n"));
        }
        EXPECT_TRUE(stored()->isProtectFields());
    }

    // A reset marks the fixture updated, so that the autocommit, which commits only such
    // fixtures, keeps it.
    TEST_F(PyClassObjectTest, AResetProtectedFieldsIsCommitted)
    {
        bind("Guarded", "pass", "protect_fields=True");
        const Address address = classOf("Guarded")->getAddress();
        workspace().commit();
        bindClass(factory().getTypeByAddr(address).m_class);
        ASSERT_FALSE(m_fixture->isUpdated());
        EXPECT_TRUE(run("assert c.reset_protect_fields() is None and not c.get_type_flags()['protect_fields']\n"));
        EXPECT_TRUE(m_fixture->isUpdated());
        // as the autocommit thread commits
        m_fixture->onAutoCommit();
        EXPECT_FALSE(m_fixture->isUpdated());

        reopen(AccessType::READ_ONLY);
        EXPECT_FALSE(factory().getTypeByAddr(address).m_class->isProtectFields()) << "lost by the commit";
    }

    // A class object as a query's leading argument restricts the query to its class and type;
    // elsewhere it is the class's tag. An empty one is no class.
    TEST_F(PyClassObjectTest, AClassObjectScopesAFindQuery)
    {
        bind("Plain");
        const std::shared_ptr<Class> cls = classOf("Plain");
        bindClass(cls);
        const shared_py_object object = eval("c");
        const shared_py_object tag(PyUnicode_FromString("t"));
        PyObject *args[] = {object.get(), tag.get()};
        std::vector<shared_py_object> remaining;
        std::shared_ptr<Class> type;
        PyTypeObject *lang_type = nullptr;
        bool no_result = true;
        object_model::getFindParams(workspace(), args, 2, remaining, type, lang_type, no_result);
        EXPECT_EQ(type, cls);
        EXPECT_EQ(lang_type, typeOf("Plain"));
        EXPECT_FALSE(no_result);
        ASSERT_EQ(remaining.size(), 1u);
        EXPECT_EQ(remaining[0].get(), tag.get());
        const auto &tags = m_fixture->getResourceManager().select<object_model::TagIndex>();
        EXPECT_EQ(tags.getShortTag(object.get()), TagAddress(cls->getAddress()));

        const shared_py_object empty(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&ClassObjectType)));
        hvk::testing::expectError<InputException>([&] { PyToolkit::extractConstClass(empty.get()); },
                                             "Expected a Class object");
    }

}
