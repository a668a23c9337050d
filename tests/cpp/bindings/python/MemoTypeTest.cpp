/*
 * Tests the path from a plain Python class to a registered memo type and on to its objects.
 * Helpers run Python source in __main__, where the wrapping function is bound as "wrap", and hand
 * the resulting types to C++ code, which checks their slots, their decoration, their registration
 * and the errors of refused calls. Later tests start the process-wide workspace holder and check
 * how a scoped type finds its prefix and how stored reference counts move. Classes, types and the
 * module "mod" are passed between steps by name through the __main__ dictionary, so the global
 * lock has to be held from the first helper call until the last reference is released.
 */
#include "workspace/WorkspaceTestSupport.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <bindings/python/Memo.hpp>
#include <bindings/python/MemoType.hpp>
#include <bindings/python/MemoTypeDecoration.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/StringArgument.hpp>
#include <object_model/ClassFactory.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/object/ObjectInitializerManager.hpp>
#include <object_model/object/o_object_base.hpp>
#include <workspace/Workspace.hpp>

#include "bindings/python/FrameSupport.hpp"
#include "testing/ExpectError.hpp"

namespace hvk::python
{

    namespace
    {
        // Puts _wrap_memo_type into __main__ as "wrap" and makes the module "mod" that the test
        // classes live in. Requires: the global lock.
        PyObject *mainGlobals()
        {
            // Static because the function object made from this definition keeps a pointer to it
            // rather than a copy. The cast goes through void (*)() since the function takes
            // keywords and so has a different signature from PyCFunction; the two flags tell the
            // interpreter to call it with the keyword dictionary.
            static PyMethodDef wrap = {"wrap", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&PyAPI_wrapPyClass)),
                                       METH_VARARGS | METH_KEYWORDS, nullptr};
            // Both calls give borrowed references, so neither is released here, and the returned
            // dictionary is borrowed by the callers too.
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            // The name "wrap" doubles as the mark that the set-up has been done, so later calls do
            // nothing but return the dictionary.
            if (!PyDict_GetItemString(globals, "wrap")) {
                shared_py_object function(PyCFunction_New(&wrap, nullptr));
                // The dictionary takes a reference of its own, which keeps the function alive once
                // the local one goes.
                PyDict_SetItemString(globals, "wrap", function.get());
                // setdefault keeps a "mod" that is already registered instead of replacing it. The
                // module must be in sys.modules under the name the test classes give as
                // __module__, or wrapping them is refused.
                PyRun_String("import sys, types\n"
                             "mod = sys.modules.setdefault('mod', types.ModuleType('mod'))\n",
                             Py_file_input, globals, globals);
            }
            return globals;
        }

        // Runs statements in __main__; false with the error printed when they raise.
        bool run(const std::string &source)
        {
            PyObject *globals = mainGlobals();
            // The same dictionary serves as globals and locals, so names bound by one run are
            // visible to later runs and to eval. Statements yield None on success, hence a null
            // result means that they raised.
            shared_py_object result(PyRun_String(source.c_str(), Py_file_input, globals, globals));
            if (!result) {
                PyErr_Print();
            }
            return static_cast<bool>(result);
        }

        // A new reference to the value of an expression in __main__; null with its error left
        // pending when quiet, else printed.
        shared_py_object eval(const std::string &expression, bool quiet = false)
        {
            PyObject *globals = mainGlobals();
            shared_py_object value(PyRun_String(expression.c_str(), Py_eval_input, globals, globals));
            // Printing also clears the error, so a caller that wants to inspect it has to ask for
            // quiet.
            if (!value && !quiet) {
                PyErr_Print();
            }
            return value;
        }

        // Casts without checking and takes no reference. In typeOf(eval("T")) the temporary is
        // released at the end of the statement, and the pointer stays good because the type is
        // still held elsewhere, by its name in __main__ for instance.
        PyTypeObject *typeOf(const shared_py_object &object) { return reinterpret_cast<PyTypeObject *>(object.get()); }

        bool truth(const std::string &expression)
        {
            // An expression that raises is printed and counts as false. PyObject_IsTrue gives -1
            // when the truth test itself fails, so the result is compared with 1 rather than
            // converted to bool.
            const shared_py_object value = eval(expression);
            return value && PyObject_IsTrue(value.get()) == 1;
        }
    }

    class MemoTypeTest : public test::EmbeddedPythonTest
    {
    };

    // With no keywords: a mutable, unscoped memo type whose only base is the class, named after
    // the module and the class, in the module under that name, with the record's layout and
    // the class's entries plus only the four the memo slots bring (and __fields__).
    TEST_F(MemoTypeTest, WrapsAClassWithNoKeywords)
    {
        // Declared first so that it is destroyed last, after the Python references held by the
        // locals below have been released.
        GIL_Lock gil;
        ASSERT_TRUE(run("class Plain:\n"
                        "    __module__ = 'mod'\n"
                        "    kind = 'plain'\n"
                        "    def area(self): return 0\n"
                        "T = wrap(Plain)\n"));
        const shared_py_object type = eval("T");
        PyTypeObject *memo_type = typeOf(type);
        EXPECT_STREQ(memo_type->tp_name, "mod.Plain");
        EXPECT_TRUE(truth("T.__bases__ == (Plain,) and T.__name__ == 'Plain' and T.__qualname__ == 'Plain'"));
        // The attribute name holds a dot, "mod.Plain", so it can be reached through getattr but
        // not with ordinary attribute syntax.
        EXPECT_TRUE(truth("getattr(mod, 'mod.Plain') is T"));
        // The difference compares names alone, so an entry present in both dictionaries but
        // replaced on the memo type does not show up. That is the case for __dict__, which the
        // next check covers by identity.
        EXPECT_TRUE(truth("set(T.__dict__) - set(Plain.__dict__) == {'__setattr__', '__delattr__', '__dir__', "
                          "'__fields__'}"));
        EXPECT_TRUE(truth("T.__dict__['__dict__'] is not Plain.__dict__['__dict__']")) << "the memo getter";
        EXPECT_TRUE(truth("T.__dict__['kind'] == 'plain'"));
        EXPECT_TRUE(truth("T.__dict__['area'] is Plain.__dict__['area']"));
        EXPECT_STREQ(Py_TYPE(eval("T.__fields__").get())->tp_name, "halvek.ClassFields");
        EXPECT_EQ(memo_type->tp_basicsize, static_cast<Py_ssize_t>(sizeof(MemoRecord)));
        // On a 64-bit build a bare object header, the reference count and the type pointer, takes
        // 16 bytes, so the dictionary pointer follows straight after it.
        EXPECT_EQ(memo_type->tp_dictoffset, 16);
        // Zero means that instances cannot be the target of weak references.
        EXPECT_EQ(memo_type->tp_weaklistoffset, 0);

        // The check is specific to the record kind, so a mutable memo type passes for MemoRecord
        // and fails for MemoImmutableRecord. The wrapped class itself stays an ordinary class and
        // is no memo type of either kind.
        EXPECT_TRUE(PyMemoType_Check<MemoRecord>(memo_type));
        EXPECT_FALSE(PyMemoType_Check<MemoImmutableRecord>(memo_type));
        EXPECT_FALSE(PyAnyMemoType_Check(typeOf(eval("Plain"))));
        EXPECT_FALSE(PyToolkit::isSingleton(memo_type));
        EXPECT_EQ(PyToolkit::getMemoFlags(memo_type), 0u);
        EXPECT_EQ(PyToolkit::getPrefixName(memo_type), nullptr);
        EXPECT_EQ(PyToolkit::getMemoTypeID(memo_type), nullptr);
        EXPECT_EQ(PyToolkit::getBaseMemoType(memo_type), nullptr);
        EXPECT_EQ(PyToolkit::getFixtureUUID(memo_type), 0u) << "an unscoped type stands for the current prefix";
        EXPECT_EQ(PyToolkit::tryGetModuleName(memo_type), "mod");

        PyTypeManager &manager = PyToolkit::getTypeManager();
        // Without an id the type is found by a key built from its qualified name and its module:
        // Plain in mod gives "cls:Plain.pkg:mod".
        EXPECT_EQ(manager.findType("cls:Plain.pkg:mod"), memo_type);
        // The same pointer gets two answers. Passed as a type it yields the id of its instances,
        // MEMO_OBJECT; passed as an object, on the next line, it yields the id of the type itself,
        // MEMO_TYPE.
        EXPECT_EQ(manager.tryGetTypeId(memo_type), std::make_pair(true, bindings::TypeId::MEMO_OBJECT));
        EXPECT_EQ(manager.tryGetTypeId(type.get()), std::make_pair(true, bindings::TypeId::MEMO_TYPE));
        testing::expectError<InputException>([&] { MemoTypeDecoration::get(typeOf(eval("Plain"))); },
                                             "Not a registered memo type: Plain");
    }

    // Each keyword reaches the decoration or the type; a flag not given stays clear.
    TEST_F(MemoTypeTest, KeywordsReachTheDecoration)
    {
        GIL_Lock gil;
        struct Case
        {
            const char *keywords;
            // The whole expected mask, compared for equality, so a stray extra bit fails the case
            // as well.
            std::uint32_t flags;
            bool immutable_kind;
            // Kept apart from the mask: being a singleton sets no bit in the flags.
            bool singleton;
        };
        // Each flag has its own bit, and combinations add up: immutable alone gives 4, and
        // immutable with intern gives 20, which is 4 + 16. A flag passed as False gives the same 0
        // as one left out, and a truthy 1 works like True.
        const Case cases[] = {
            {"", 0, false, false},
            {"no_default_tags=True", 1, false, false},
            {"no_cache=1", 2, false, false},
            {"immutable=True", 4, true, false},
            {"protect_fields=True", 8, false, false},
            {"protect_fields=False", 0, false, false},
            {"immutable=True, intern=True", 20, true, false},
            {"access_control=True", 32, false, false},
            {"singleton=True, no_cache=False", 0, false, true},
        };
        int n = 0;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.keywords);
            // A fresh name for each round, K0 to K8, keeps the types apart in the module and in
            // the type manager, which both go by name.
            const std::string name = "K" + std::to_string(n++);
            // The first case has no keywords and produces "wrap(K0, )", which Python accepts as a
            // trailing comma.
            ASSERT_TRUE(run("class " + name + ":\n    __module__ = 'mod'\nT = wrap(" + name + ", " + c.keywords + ")\n"));
            PyTypeObject *type = typeOf(eval("T"));
            EXPECT_EQ(PyToolkit::getMemoFlags(type), c.flags);
            EXPECT_EQ(PyMemoType_Check<MemoImmutableRecord>(type), c.immutable_kind);
            EXPECT_EQ(PyMemoType_IsSingleton(type), c.singleton);
        }

        // The migrations are listed in a different order from the init vars, and fill_cd names d
        // before c, so the checks below can tell init-var order from the order of registration.
        ASSERT_TRUE(run("def dyn(*args, **kwargs): return kwargs.get('p')\n"
                        "def fill_b(o): pass\n"
                        "def fill_cd(o): pass\n"
                        "class Full:\n    __module__ = 'mod'\n"
                        "T = wrap(Full, prefix='/geo', id='shapes/Full', py_init_vars=['a', 'b', 'c', 'd'],\n"
                        "         py_dyn_prefix=dyn, py_migrations=[(fill_cd, ['d', 'c']), (fill_b, ['b'])])\n"));
        PyTypeObject *full = typeOf(eval("T"));
        // The leading slash is dropped: '/geo' is kept as "geo".
        EXPECT_STREQ(PyToolkit::getPrefixName(full), "geo");
        EXPECT_STREQ(PyToolkit::getMemoTypeID(full), "shapes/Full");
        // A type with an explicit id can be looked up by that id.
        EXPECT_EQ(PyToolkit::getTypeManager().findType("shapes/Full"), full);
        EXPECT_EQ(PyToolkit::getInitVars(full), (std::vector<std::string>{"a", "b", "c", "d"}));
        MemoTypeDecoration &decoration = MemoTypeDecoration::get(full);
        EXPECT_TRUE(decoration.isScoped());
        EXPECT_TRUE(decoration.hasDynPrefix() && decoration.hasMigrations());
        // offered in init-var order, once per missing field, until the function says stop
        std::vector<std::string> offered;
        // The set names the fields already present. Of a, b, c and d, a has no migration and c is
        // present, so b brings fill_b and d brings fill_cd. The recorded name is the first in the
        // migration's own list, which for fill_cd is d.
        decoration.forAllMigrations({"c"}, [&](const Migration &migration) {
            offered.push_back(migration.getFieldNames().front());
            return true;
        });
        EXPECT_EQ(offered, (std::vector<std::string>{"b", "d"}));
        offered.clear();
        // With no field present b is again the first to have a migration. The callback answers
        // false there, so nothing is offered for c or d.
        decoration.forAllMigrations({}, [&](const Migration &migration) {
            offered.push_back(migration.getFieldNames().front());
            return false;
        });
        EXPECT_EQ(offered, (std::vector<std::string>{"b"}));
        const shared_py_object args(PyTuple_New(0));
        const shared_py_object kwargs = eval("{'p': 'east'}");
        // The callable receives the constructor's arguments: dyn reads the keyword p and returns
        // 'east'. With null keywords, as on the next line, it finds no p and returns None, which
        // becomes an empty string.
        EXPECT_EQ(decoration.getDynPrefix(args.get(), kwargs.get()), "east");
        EXPECT_EQ(decoration.getDynPrefix(args.get(), nullptr), "") << "None: no dynamic prefix";

        const shared_py_object info(PyDict_New());
        MemoType_get_info(full, info.get());
        EXPECT_EQ(PyDict_Size(info.get()), 2);
        // Compared by identity, as False is a single object. The dictionary lookups here return
        // borrowed references, so nothing has to be released.
        EXPECT_EQ(PyDict_GetItemString(info.get(), "singleton"), Py_False);
        EXPECT_TRUE(truth("True") &&
                    PyUnicode_CompareWithASCIIString(PyDict_GetItemString(info.get(), "prefix"), "geo") == 0);
        // U is wrapped without a prefix, so there is no prefix name to report. The refusal comes
        // as a C++ exception, not as a pending Python error.
        testing::expectError<InternalException>([&] { MemoType_get_info(typeOf(eval("wrap(type('U', (), {'__module__': 'mod'}))")), info.get()); },
                                                "Invalid prefx name object accessed");
    }

    // Every refused call raises its exception type and text, and leaves nothing registered:
    // neither a type under the class's name nor a module attribute.
    TEST_F(MemoTypeTest, RefusedClassesAndKeywordsRegisterNothing)
    {
        GIL_Lock gil;
        // Provides what the cases refer to: f as a valid migration function, and P as a memo type
        // that protects its fields and serves as a base class.
        ASSERT_TRUE(run("def f(o): pass\n"
                        "class Protected:\n    __module__ = 'mod'\n"
                        "P = wrap(Protected, protect_fields=True)\n"));
        struct Case
        {
            // Source that binds F, run before the call; empty when the case needs no class.
            const char *cls;
            // The complete argument list of the wrap call, with the class first, not just the
            // keywords.
            const char *keywords;
            PyObject *error;
            std::string text;
        };
        // The cases go from single arguments to combinations and then to the class itself. None is
        // refused as an id rather than read as "not given", and a tuple does not pass for a list.
        // The duplicate migration is found per variable: b is named by both entries although their
        // lists differ. An int subclass fails for its variable length, and __slots__ is refused
        // when it comes from a base class as well.
        const Case cases[] = {
            {"", "5", PyExc_TypeError, "Argument must be a type"},
            {"class F:\n    __module__ = 'mod'\n", "F, prefix=5", PyExc_TypeError, "bad argument type for built-in operation"},
            {"class F:\n    __module__ = 'mod'\n", "F, id=None", PyExc_TypeError, "bad argument type for built-in operation"},
            {"class F:\n    __module__ = 'mod'\n", "F, py_init_vars=('a',)", PyExc_TypeError, "Expected list of strings"},
            {"class F:\n    __module__ = 'mod'\n", "F, py_init_vars=[1]", PyExc_TypeError, "Expected list of strings"},
            {"class F:\n    __module__ = 'mod'\n", "F, py_dyn_prefix=5", PyExc_TypeError, "Expected callable: py_dyn_prefix"},
            {"class F:\n    __module__ = 'mod'\n", "F, py_migrations=5", PyExc_RuntimeError, "Expected list of tuples"},
            {"class F:\n    __module__ = 'mod'\n", "F, py_migrations=[(f, 'b')]", PyExc_RuntimeError, "Expected list of tuples"},
            {"class F:\n    __module__ = 'mod'\n", "F, py_migrations=[(5, ['b'])]", PyExc_RuntimeError, "Expected list of tuples"},
            {"class F:\n    __module__ = 'mod'\n", "F, py_migrations=[(f, [1])]", PyExc_RuntimeError, "Expected list of strings"},
            {"class F:\n    __module__ = 'mod'\n", "F, py_migrations=[(f, ['b']), (f, ['a', 'b'])]", PyExc_RuntimeError,
             "Duplicate migration for variable: b"},
            {"class F:\n    __module__ = 'mod'\n", "F, intern=True", PyExc_RuntimeError, "intern=True requires immutable=True"},
            {"class F:\n    __module__ = 'mod'\n", "F, singleton=True, immutable=True", PyExc_RuntimeError,
             "singleton=True is not supported with immutable=True"},
            {"class F:\n    __module__ = 'mod'\n", "F, prefix='//'", PyExc_RuntimeError, "Invalid prefix name: '//"},
            {"class F:\n    __module__ = 'nowhere'\n", "F", PyExc_RuntimeError, "Type related module not found: F"},
            {"class F(int):\n    __module__ = 'mod'\n", "F", PyExc_RuntimeError, "Variable-length types not supported: F"},
            {"class F:\n    __module__ = 'mod'\n    __slots__ = ('a',)\n", "F", PyExc_RuntimeError,
             "Memo types cannot wrap classes with __slots__ or built-in bases: F"},
            {"class B:\n    __slots__ = 'a'\nclass F(B):\n    __module__ = 'mod'\n", "F", PyExc_RuntimeError,
             "Memo types cannot wrap classes with __slots__ or built-in bases: F"},
            {"class F(dict):\n    __module__ = 'mod'\n", "F", PyExc_RuntimeError,
             "Memo types cannot wrap classes with __slots__ or built-in bases: F"},
            {"class F(Exception):\n    __module__ = 'mod'\n", "F", PyExc_RuntimeError,
             "Memo types cannot wrap classes with __slots__ or built-in bases: F"},
            {"class F(P):\n    __module__ = 'mod'\n", "F, protect_fields=False", PyExc_RuntimeError,
             "Cannot set protect_fields=False on a class derived from a protect_fields base class"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.keywords);
            // Rebinding F first keeps the class of the previous case from being taken for this
            // one's when the case defines none.
            ASSERT_TRUE(run(std::string("F = None\n") + c.cls));
            // Quiet, so that the error stays pending for takePyError below.
            const shared_py_object result = eval(std::string("wrap(") + c.keywords + ")", true);
            ASSERT_FALSE(result);
            const test::PyError error = test::takePyError();
            EXPECT_EQ(error.m_type, c.error);
            EXPECT_EQ(error.m_text, c.text);
            EXPECT_EQ(PyToolkit::getTypeManager().findType("cls:F.pkg:mod"), nullptr);
            EXPECT_TRUE(truth("not hasattr(mod, 'mod.F')"));
            // The first alternative covers the case that defines no class, and the last covers
            // subclasses of Exception, which inherit a string conversion other than object's.
            EXPECT_TRUE(truth("F is None or F.__str__ is object.__str__ or issubclass(F, Exception)"));
        }
        // leaving protect_fields out under a protecting base is allowed; the flag stays clear
        ASSERT_TRUE(run("class F(P):\n    __module__ = 'mod'\nT = wrap(F)\n"));
        PyTypeObject *derived = typeOf(eval("T"));
        // The mask describes the type itself and is not merged with that of its base: P has 8 for
        // protect_fields, while the derived type reads 0. The base is reached through
        // getBaseMemoType.
        EXPECT_EQ(PyToolkit::getMemoFlags(derived), 0u);
        EXPECT_EQ(PyToolkit::getBaseMemoType(derived), typeOf(eval("P")));
    }

    // A class without its own string conversion gets the memo one, on the memo type and on the
    // class (whose plain instances keep the default text); a class with its own keeps it.
    TEST_F(MemoTypeTest, StringConversionRule)
    {
        GIL_Lock gil;
        ASSERT_TRUE(run("class Bare:\n    __module__ = 'mod'\n"
                        "class Own:\n    __module__ = 'mod'\n    def __str__(self): return 'own'\n"
                        "B = wrap(Bare)\nO = wrap(Own)\n"));
        PyTypeObject *bare = typeOf(eval("Bare"));
        // Comparing the slot pointers shows which conversion is installed without needing an
        // instance, which could not be created without a workspace.
        EXPECT_EQ(typeOf(eval("B"))->tp_str, &PyAPI_MemoObject_str<MemoRecord>);
        EXPECT_EQ(bare->tp_str, &PyAPI_MemoObject_str<MemoRecord>);
        // The class now has the memo conversion in its slot, yet a plain instance is not a memo
        // object, so the conversion has to fall back to the default text for it.
        EXPECT_TRUE(truth("str(Bare()).startswith('<mod.Bare object at')"));
        EXPECT_NE(typeOf(eval("O"))->tp_str, &PyAPI_MemoObject_str<MemoRecord>);
        EXPECT_TRUE(truth("str(Own()) == 'own'"));
    }

    // Classes of one name nested in different classes are different memo types with names and
    // name variants of their own; a top-level class keeps its plain variant.
    TEST_F(MemoTypeTest, NestedClassesOfOneNameKeepTheirOwnNames)
    {
        GIL_Lock gil;
        // Classes defined by this script would belong to __main__, so both are moved to mod before
        // wrapping. This makes their module and their __name__ equal and leaves the qualified name
        // as the one difference.
        ASSERT_TRUE(run("class A:\n    class Item:\n        pass\n"
                        "class B:\n    class Item:\n        pass\n"
                        "A.Item.__module__ = B.Item.__module__ = 'mod'\n"
                        "AI = wrap(A.Item)\nBI = wrap(B.Item)\n"));
        PyTypeObject *a_item = typeOf(eval("AI"));
        PyTypeObject *b_item = typeOf(eval("BI"));
        EXPECT_STREQ(a_item->tp_name, "mod.A.Item");
        EXPECT_STREQ(b_item->tp_name, "mod.B.Item");
        EXPECT_TRUE(truth("AI.__qualname__ == 'A.Item' and AI.__name__ == 'Item'"));
        // The key uses the qualified name. With the bare name both classes would give
        // "cls:Item.pkg:mod", and the two types could not be told apart.
        EXPECT_EQ(object_model::getNameVariant(a_item, nullptr, 1), "cls:A.Item.pkg:mod");
        EXPECT_EQ(object_model::getNameVariant(b_item, nullptr, 1), "cls:B.Item.pkg:mod");
        EXPECT_EQ(PyToolkit::getTypeManager().findType("cls:A.Item.pkg:mod"), a_item);
        EXPECT_EQ(PyToolkit::getTypeManager().findType("cls:B.Item.pkg:mod"), b_item);
        EXPECT_TRUE(truth("getattr(mod, 'mod.A.Item') is AI and getattr(mod, 'mod.B.Item') is BI"));
    }

    // A memo type of the main script takes its module name from its source file; a plain class
    // there, or a memo type without a file, has none.
    TEST_F(MemoTypeTest, ModuleNameOfTheMainScript)
    {
        GIL_Lock gil;
        ASSERT_TRUE(run("class App:\n    pass\nclass NoFile:\n    pass\n"
                        "AT = wrap(App, py_file='/work/scripts/app.py')\nNT = wrap(NoFile)\n"));
        // The directory and the extension are dropped: '/work/scripts/app.py' gives "app".
        EXPECT_EQ(PyToolkit::tryGetModuleName(typeOf(eval("AT"))), "app");
        EXPECT_EQ(PyToolkit::tryGetModuleName(typeOf(eval("NT"))), std::nullopt);
        EXPECT_EQ(PyToolkit::tryGetModuleName(typeOf(eval("App"))), std::nullopt);
        // The derived name goes into the registration key as well, in place of __main__.
        EXPECT_EQ(PyToolkit::getTypeManager().findType("cls:App.pkg:app"), typeOf(eval("AT")));
        // Backslashes separate directories too, and just the last extension is cut, so "app.v2.py"
        // keeps its ".v2".
        EXPECT_EQ(getModuleNameFromFileName("C:\\work\\app.v2.py"), "app.v2");
    }

    // A stub instance is a memo object of its type's kind with no core object yet: the
    // external count reads its default and raising it does nothing. The core object made in
    // it counts, and goes with the record.
    TEST_F(MemoTypeTest, KindTestsAndTheExternalCount)
    {
        GIL_Lock gil;
        ASSERT_TRUE(run("class Counted:\n    __module__ = 'mod'\nCT = wrap(Counted)\n"
                        "class Frozen:\n    __module__ = 'mod'\nFT = wrap(Frozen, immutable=True)\n"));
        // Taken as a baseline, so the last comparison does not depend on initializers that were
        // active before this test.
        const std::uint64_t active = object_model::ObjectInitializerManager::instance().getActiveCount();
        shared_py_object stub(MemoObjectStub_new(typeOf(eval("CT"))));
        shared_py_object frozen(MemoObjectStub_new(typeOf(eval("FT"))));
        ASSERT_TRUE(stub && frozen);
        EXPECT_TRUE(PyMemo_Check<MemoRecord>(stub.get()) && !PyMemo_Check<MemoImmutableRecord>(stub.get()));
        EXPECT_TRUE(PyMemo_Check<MemoImmutableRecord>(frozen.get()) && PyAnyMemo_Check(frozen.get()));
        EXPECT_FALSE(PyAnyMemo_Check(Py_None));
        EXPECT_EQ(PyToolkit::getTypeManager().tryGetTypeId(frozen.get()).second, bindings::TypeId::MEMO_IMMUTABLE_OBJECT);
        incExtRef(stub.get());
        // The default of 7 differs from the 1 that a counted reference would give, so reading 7
        // shows that the call before it left no trace.
        EXPECT_EQ(getExtRefcount(stub.get(), 7), 7u);
        EXPECT_EQ(getExtRefcount(Py_None), 1u);

        // The cast is valid because the stub has just been checked to be of the MemoRecord kind.
        // The reference points into the stub's own memory and must not be used once the stub is
        // reset.
        auto &record = *reinterpret_cast<MemoRecord *>(stub.get());
        // Makes the core object inside the existing record. The resolver returns a null class,
        // which is enough here as nothing asks for the class.
        record.makeNew(object_model::Object<PyToolkit>::ClassResolver(
            [](const swine_ptr<Fixture> &) { return std::shared_ptr<object_model::Class>(); }));
        // Language references are those beyond the external ones. The stub has one Python
        // reference and no external one, so one is left over; after incExtRef it is one against
        // one and the answer turns false, and decExtRef turns it back.
        EXPECT_TRUE(PyToolkit::hasLangRefs(stub.get())) << "the test's reference";
        incExtRef(stub.get());
        // One and not two: the increment made before the core object existed was not remembered.
        EXPECT_EQ(getExtRefcount(stub.get()), 1u);
        EXPECT_FALSE(PyToolkit::hasLangRefs(stub.get())) << "one reference, one external";
        decExtRef(stub.get());
        EXPECT_TRUE(PyToolkit::hasLangRefs(stub.get()));
        EXPECT_EQ(&PyToolkit::extractMutableObject(stub.get()), &record.modifyExt());
        testing::expectError<InputException>([&] { PyToolkit::extractImmutableObject(stub.get()); },
                                             "Expected a memo object");
        // This object is of the immutable kind, but no core object was made in it, and it is
        // refused with the same text.
        testing::expectError<InputException>([&] { PyToolkit::extractImmutableObject(frozen.get()); },
                                             "Expected a memo object");
        // the pending core's class never resolves (no prefix): its initializer goes with it
        stub = {};
        EXPECT_EQ(object_model::ObjectInitializerManager::instance().getActiveCount(), active);

        struct NameCase
        {
            const char *name;
            bool persistent;
        };
        // The one name that is not persistent has a single leading underscore, then a name, then
        // two underscores with more text after them. The others each miss a part of that: "_X_"
        // has one underscore after the name, and "__X__" has nothing after the last two.
        for (const NameCase &c : {NameCase{"x", true}, NameCase{"_X__cache", false}, NameCase{"_X_", true},
                                  NameCase{"__X__", true}, NameCase{"", true}}) {
            EXPECT_EQ(isPersistentAttrName(c.name), c.persistent) << c.name;
        }
    }

    // A memo object lives in a prefix: without a workspace, calling its type is refused.
    TEST_F(MemoTypeTest, CreationNeedsAWorkspace)
    {
        GIL_Lock gil;
        // Wrapping itself needs no workspace; the refusal comes when the type is called.
        ASSERT_TRUE(run("class Later:\n    __module__ = 'mod'\nLT = wrap(Later)\n"));
        const shared_py_object result = eval("LT()", true);
        ASSERT_FALSE(result);
        const test::PyError error = test::takePyError();
        EXPECT_EQ(error.m_type, PyExc_RuntimeError);
        EXPECT_EQ(error.m_text, "halvek not initialized");
    }

    TEST_F(MemoTypeTest, StringLikeArguments)
    {
        GIL_Lock gil;
        // The temporary object lives until the whole comparison is done, so text that belongs to
        // it can still be read there.
        EXPECT_STREQ(parseStringLikeArgument(eval("'abc'").get(), "find", "prefix"), "abc");
        EXPECT_STREQ(parseStringLikeArgument(eval("b'xyz'").get(), "find", "prefix"), "xyz");
        // A null result comes with a pending TypeError, whose text is put together from the
        // function name and argument name passed in.
        EXPECT_EQ(parseStringLikeArgument(eval("5").get(), "find", "prefix"), nullptr);
        const test::PyError error = test::takePyError();
        EXPECT_EQ(error.m_type, PyExc_TypeError);
        EXPECT_EQ(error.m_text, "find() argument 'prefix' must be str or bytes, not int");
    }

    // Memo types over the process's workspace holder, which the test starts and closes.
    class MemoTypeInWorkspaceTest : public test::WorkspaceTest
    {
    protected:
        void SetUp() override
        {
            // The base set-up comes first, since start uses the root directory that the base
            // fixture holds.
            WorkspaceTest::SetUp();
            start(m_root);
        }
        void TearDown() override
        {
            // The holder is static and outlives the fixture, so it is closed here, before the base
            // fixture is torn down. A workspace left open would also be seen by tests that expect
            // none.
            PyToolkit::m_py_workspace.close();
            WorkspaceTest::TearDown();
        }

        // Takes the root as a parameter so that a test can close the holder and start it again on
        // the same directory or on another one.
        static void start(const std::string &root)
        {
            PyToolkit::m_py_workspace.initWorkspace(root, nullptr, nullptr);
            // The workspace's own threads are stopped at once, so they do no work between the
            // steps of a test.
            PyToolkit::m_py_workspace.stopThreads();
        }
        // Fetched from the holder for each use, because a reference kept across close and start
        // would belong to the closed workspace.
        static Workspace &workspace() { return PyToolkit::m_py_workspace.getWorkspace(); }
        // How the prefix of the UUID is open in the workspace, none when it is not.
        static std::optional<AccessType> openAs(std::uint64_t uuid)
        {
            // Looks among the open prefixes and opens nothing itself, so checking does not change
            // what a later check sees.
            const swine_ptr<Fixture> fixture = workspace().tryGetFixture(uuid);
            return fixture ? std::optional<AccessType>(fixture->getAccessType()) : std::nullopt;
        }
    };

    // The first caller's access type opens the scope prefix and the UUID is kept; closing the
    // workspace forgets it, so that the next workspace opens its own prefix of that name.
    TEST_F(MemoTypeInWorkspaceTest, AScopedTypeResolvesItsPrefixOnceAndAgainAfterClose)
    {
        GIL_Lock gil;
        ASSERT_TRUE(run("class Scoped:\n    __module__ = 'mod'\nST = wrap(Scoped, prefix='sc')\n"));
        PyTypeObject *type = typeOf(eval("ST"));
        MemoTypeDecoration &decoration = MemoTypeDecoration::get(type);
        // The first request for the UUID opens the prefix, creating it if needed, with the access
        // type given here.
        const std::uint64_t made = decoration.getFixtureUUID(AccessType::READ_WRITE);
        ASSERT_NE(made, 0u);
        EXPECT_EQ(openAs(made), AccessType::READ_WRITE) << "made as it did not exist";
        // Committed before closing so that the prefix is stored and the next workspace finds the
        // same one, with the same UUID.
        workspace().commit();
        PyToolkit::m_py_workspace.close();

        start(m_root);
        // Has to be checked before the UUID is requested, as that request opens the prefix.
        EXPECT_EQ(openAs(made), std::nullopt);
        EXPECT_EQ(PyToolkit::getFixtureUUID(type), made) << "the same file";
        EXPECT_EQ(openAs(made), AccessType::READ_ONLY) << "opened anew, read-only as the toolkit asks";
        // The UUID is already known for this workspace, so it is returned without using the access
        // type: asking for READ_WRITE does not upgrade the read-only prefix.
        EXPECT_EQ(decoration.getFixtureUUID(AccessType::READ_WRITE), made);
        EXPECT_EQ(openAs(made), AccessType::READ_ONLY) << "resolved once: not opened again";
        PyToolkit::m_py_workspace.close();

        // Under another root there is no prefix "sc" yet, so one is created with a UUID of its
        // own. A UUID kept from the closed workspace would show up here as an equal value.
        start(m_root + "/elsewhere");
        const std::uint64_t other = decoration.getFixtureUUID(AccessType::READ_WRITE);
        EXPECT_NE(other, made);
        EXPECT_EQ(openAs(other), AccessType::READ_WRITE);
        // The object is written to the scope prefix, which the request above opened for
        // READ_WRITE.
        const shared_py_object object = eval("ST()");
        ASSERT_TRUE(object);
        EXPECT_EQ(PyToolkit::getFixtureUUID(object.get()), other) << "made in the scope prefix";
    }

    // incRefMemo and decRefMemo count on the stored header, a tag or an object reference, and
    // answer whether any reference is left beyond the type tags; other objects are refused.
    TEST_F(MemoTypeInWorkspaceTest, PersistentReferencesCountOnTheStoredHeader)
    {
        GIL_Lock gil;
        // The types below have no prefix of their own, so their objects go to the current prefix,
        // which this call provides.
        workspace().open(PrefixName("a"), AccessType::READ_WRITE);
        ASSERT_TRUE(run("class Counted:\n    __module__ = 'mod'\nCT = wrap(Counted)\n"
                        "class Frozen:\n    __module__ = 'mod'\n    def __init__(self): self.x = 1\n"
                        "FT = wrap(Frozen, immutable=True)\n"));
        // (tag references, object references) of the stored record
        const auto header = [](PyObject *object) {
            // The record is opened anew from its address at each call, so that the counts read are
            // those stored at that moment.
            const v_object<object_model::o_object_base, 0, 1> record(
                tag_verified(),
                mptr(*PyToolkit::extractObjectFixture(object), PyToolkit::getMemoUniqueAddress(object).getAddress()));
            return std::make_pair(record->getHeader().getTagRefs(), record->getHeader().getObjectRefs());
        };
        // held is the number of object references the stored record already has from other
        // objects, and it decides which references are left when the test drops its own two.
        const auto check = [&](PyObject *object, std::uint32_t held) {
            // the type tag of the mutable object is counted when the tag index flushes
            workspace().commit();
            const auto [tags, refs] = header(object);
            EXPECT_EQ(refs, held);
            // The first argument selects the count: false for an object reference, true for a tag
            // reference.
            PyToolkit::incRefMemo(false, object);
            PyToolkit::incRefMemo(true, object);
            EXPECT_EQ(header(object), std::make_pair(tags + 1, held + 1));
            if (held == 0) {
                // Starting from one type tag and held 0, the counts go from (1, 0) to (2, 1).
                // Dropping the object reference gives (2, 0), where one tag beyond the type tag is
                // left; dropping that one gives (1, 0) and the answer true.
                EXPECT_FALSE(PyToolkit::decRefMemo(false, object)) << "the tag reference is left";
                EXPECT_EQ(header(object), std::make_pair(tags + 1, 0u));
                EXPECT_TRUE(PyToolkit::decRefMemo(true, object)) << "only the type tag is left";
            } else {
                // With held 1 the object count went from 1 to 2. Dropping the tag leaves 2 and
                // dropping the object reference leaves 1, so both calls answer false.
                EXPECT_FALSE(PyToolkit::decRefMemo(true, object));
                EXPECT_FALSE(PyToolkit::decRefMemo(false, object)) << "the holder's is left";
            }
            // Each increment was undone, so the counts must be back at their starting values.
            EXPECT_EQ(header(object), std::make_pair(tags, held));
        };
        const shared_py_object counted = eval("CT()");
        ASSERT_TRUE(counted);
        check(counted.get(), 0);
        EXPECT_EQ(header(counted.get()).first, 1u) << "its type tag";
        // an immutable object is written when it is first referenced
        ASSERT_TRUE(run("holder = CT()\nholder.f = FT()\n"));
        check(eval("holder.f").get(), 1);
        // __main__ outlives the test's workspace, so the name is removed while the workspace is
        // still open.
        ASSERT_TRUE(run("del holder\n"));
        const shared_py_object plain = eval("object()");
        testing::expectError<InputException>([&] { PyToolkit::incRefMemo(false, plain.get()); },
                                             "Invalid memo object type for incRefMemo");
        testing::expectError<InputException>([&] { PyToolkit::decRefMemo(true, plain.get()); },
                                             "Invalid memo object type for decRefMemo");
        // The refusals above are C++ exceptions and must not leave a Python error pending as well.
        EXPECT_FALSE(PyErr_Occurred());
    }

}
