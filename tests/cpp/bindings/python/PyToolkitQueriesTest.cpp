/*
 * Checks how PyToolkit names Python objects and finds them again by name, reads sequences,
 * mappings and iterators, packs and unpacks plain values, and turns Python errors into
 * InputException. The suite setup registers a hand-made module once; each test then takes the
 * global lock, builds its objects by evaluating expressions in __main__, and hands raw pointers to
 * the toolkit's static calls. A result or an exact message is compared first, and then
 * PyErr_Occurred is checked, because a Python error left pending would surface in some later,
 * unrelated call.
 */
#include "bindings/python/EmbeddedPython.hpp"
#include "testing/ExpectError.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <bindings/python/MemoType.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/value/StorageClass.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    using testing::expectError;

    // Keeps the sample module and the evaluator that the tests share. What a test defines with
    // runPython stays in __main__ for later tests of the same process, so new helper names should
    // not clash.
    class PyToolkitQueriesTest : public test::EmbeddedPythonTest
    {
    protected:
        // Runs once for the suite, after the base setup, since runPython needs a running
        // interpreter. The exec gets the dictionary of names.mod as its globals, so the functions
        // and classes take 'names.mod' as their __module__. Both modules are put in sys.modules by
        // hand, which lets an import find them without any file on disk.
        static void SetUpTestSuite()
        {
            EmbeddedPythonTest::SetUpTestSuite();
            // a package with a module of its own, importable by name, holding the kinds of callables
            ASSERT_TRUE(runPython("import sys, types\n"
                                  "package = types.ModuleType('names')\n"
                                  "names = package.mod = types.ModuleType('names.mod')\n"
                                  "exec('''\n"
                                  "def top(): pass\n"
                                  "class Outer:\n"
                                  "    class Inner: pass\n"
                                  "    def method(self): pass\n"
                                  "def make():\n"
                                  "    def nested(): pass\n"
                                  "    return nested\n"
                                  "nested = make()\n"
                                  "anonymous = lambda: 0\n"
                                  "bound = Outer().method\n"
                                  "''', names.__dict__)\n"
                                  "sys.modules['names'] = package\n"
                                  "sys.modules['names.mod'] = names\n"));
        }

        // What a Python expression evaluates to in __main__.
        static shared_py_object eval(const char *expression)
        {
            // Both calls return borrowed references, so globals must not be released here.
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            // PyRun_String returns a new reference, which the shared object takes over.
            // Py_eval_input accepts a single expression only; statements have to go through
            // runPython.
            shared_py_object value(PyRun_String(expression, Py_eval_input, globals, globals));
            // A failed evaluation is reported with its source text, but the test goes on with an
            // empty object, as ASSERT macros cannot be used in a function that returns a value.
            EXPECT_TRUE(value) << expression;
            return value;
        }
    };

    TEST_F(PyToolkitQueriesTest, CallablesAndModulesAreNamedAndFoundAgain)
    {
        // Declared before every Python object of the test, so it is destroyed after them and their
        // references are dropped with the lock still held. The other tests rely on the same order.
        GIL_Lock gil;
        // In __main__ the variable names is bound to the inner module, so the expression names.top
        // has the full name names.mod.top. A nested class is named through its outer one, as in
        // Outer.Inner, and a module by its own name alone.
        const struct
        {
            const char *expression;
            const char *name;
        } named[] = {
            {"names.top", "names.mod.top"},
            {"names.Outer", "names.mod.Outer"},
            {"names.Outer.Inner", "names.mod.Outer.Inner"},
            {"names", "names.mod"},
            {"sys", "sys"},
        };
        for (const auto &n : named) {
            SCOPED_TRACE(n.expression);
            const shared_py_object object = eval(n.expression);
            const std::string name = PyToolkit::getFullyQualifiedName(object.get());
            EXPECT_EQ(name, n.name);
            // The round trip is compared by pointer: the name must lead to the very same object,
            // not to an equal one.
            EXPECT_EQ(PyToolkit::getFunctionFromFullyQualifiedName(name.data(), name.size()).get(), object.get());
        }

        // These have no name that would lead back to them. The bound method depends on its Outer
        // instance, the lambda is called <lambda>, the nested function has make.<locals> in its
        // qualified name, and the number 3 has no name or module at all.
        const struct
        {
            const char *expression;
            const char *message;
        } refused[] = {
            {"names.bound", "Methods are not allowed as CALLABLE members"},
            {"len", "Built-in C functions are not allowed as CALLABLE members"},
            {"names.anonymous", "Lambda functions are not allowed as CALLABLE members"},
            {"names.nested", "Decorated or nested functions are not allowed as CALLABLE members"},
            {"3", "Failed to get function name, qualname, or module"},
        };
        for (const auto &r : refused) {
            SCOPED_TRACE(r.expression);
            const shared_py_object object = eval(r.expression);
            expectError<InputException>([&] { PyToolkit::getFullyQualifiedName(object.get()); }, r.message);
        }
        expectError<InputException>([] { PyToolkit::getFullyQualifiedName(nullptr); }, "Null function object");
        // Checked once after all the refusals, so an error left behind by any of them shows up
        // here.
        EXPECT_FALSE(PyErr_Occurred());
    }

    TEST_F(PyToolkitQueriesTest, StoredNamesLeadToTheirObjects)
    {
        GIL_Lock gil;
        // A trailing dot adds nothing: "os." and "os" both lead to the module itself, while
        // "os.path.join" goes on through its attributes.
        const struct
        {
            const char *text;
            const char *expected;
        } found[] = {
            {"os.path.join", "__import__('os').path.join"},
            {"os.", "__import__('os')"},
            {"os", "__import__('os')"},
        };
        for (const auto &f : found) {
            SCOPED_TRACE(f.text);
            const std::string text = f.text;
            // Pointers are compared again. The function and the modules are kept alive by the
            // interpreter's module table, so both sides reach one object.
            EXPECT_EQ(PyToolkit::getFunctionFromFullyQualifiedName(text.data(), text.size()).get(),
                      eval(f.expected).get());
        }
        // Held as std::string, since one text and its message contain a zero byte that a C string
        // would end at. The explicit lengths count it: "os.path" is 7 bytes, the zero 1 and
        // ".join" 5, which makes 13. The message for os.no_such_attr blames an attribute of os,
        // not an import, so what follows the first dot is looked up on the module.
        const struct
        {
            std::string text;
            std::string message;
        } refused[] = {
            {"no_such_mod.f", "Failed to unload CALLABLE: No module named 'no_such_mod'"},
            {"no_such_mod", "Failed to unload CALLABLE: No module named 'no_such_mod'"},
            {"os.no_such_attr", "Failed to unload CALLABLE: module 'os' has no attribute 'no_such_attr'"},
            {"os..join", "Failed to unload CALLABLE: module 'os' has no attribute ''"},
            // the whole stored text counts, a zero byte too
            {std::string("os.path\0.join", 13),
             std::string("Failed to unload CALLABLE: module 'os' has no attribute 'path\0'", 63)},
        };
        for (const auto &r : refused) {
            SCOPED_TRACE(r.text);
            expectError<InputException>(
                [&] { PyToolkit::getFunctionFromFullyQualifiedName(r.text.data(), r.text.size()); }, r.message);
            EXPECT_FALSE(PyErr_Occurred());
        }
    }

    TEST_F(PyToolkitQueriesTest, ModuleNamesComeFromTypesAndFileNames)
    {
        GIL_Lock gil;
        // Both slash kinds end a directory, and only the last extension is dropped, so pack.tar.gz
        // gives pack.tar. The dot in /a.b/c belongs to the directory and leaves c whole.
        const struct
        {
            const char *path;
            const char *module;
        } files[] = {
            {"/path/app.py", "app"}, {"C:\\dir\\app.py", "app"}, {"app", "app"},
            {"/a.b/c", "c"},         {"dir/pack.tar.gz", "pack.tar"},
        };
        for (const auto &f : files) {
            EXPECT_EQ(getModuleNameFromFileName(f.path), f.module) << f.path;
        }
        // All three classes start with __main__ as their module. Nameless then gets a number
        // there, which is not a string and cannot serve as a name.
        ASSERT_TRUE(runPython("class InScript:\n"
                              "    pass\n"
                              "class PlainInScript:\n"
                              "    pass\n"
                              "class Nameless:\n"
                              "    pass\n"
                              "Nameless.__module__ = 7\n"));
        // Returns a borrowed pointer, as the evaluated reference is dropped on return. It holds
        // only for types that something else keeps alive, here the __main__ and collections
        // modules.
        const auto type = [](const char *expression) {
            return reinterpret_cast<PyTypeObject *>(eval(expression).get());
        };
        // PyTuple_Pack takes its own reference to the class, so the temporary from eval may go.
        const shared_py_object args(PyTuple_Pack(1, eval("InScript").get()));
        // The file name stands in for the module of a class defined in the main script:
        // /srv/app.py gives app.
        const shared_py_object keywords = eval("{'py_file': '/srv/app.py'}");
        const shared_py_object memo_type(tryWrapPyClass(args.get(), keywords.get()));
        ASSERT_TRUE(memo_type);
        EXPECT_EQ(PyToolkit::getModuleName(reinterpret_cast<PyTypeObject *>(memo_type.get())), "app")
            << "a memo type of the main script";
        EXPECT_EQ(PyToolkit::getModuleName(type("__import__('collections').OrderedDict")), "collections");
        // PlainInScript has only __main__ to offer and was never given a file name, and the module
        // of Nameless is the number 7. Both are refused with the class named in the message.
        for (const char *unnamed : {"PlainInScript", "Nameless"}) {
            expectError<InputException>([&] { PyToolkit::getModuleName(type(unnamed)); },
                                        std::string("Could not get module name for class ") + unnamed);
        }
        EXPECT_FALSE(PyErr_Occurred());
    }

    // Each failure raises its own text and leaves no Python error behind.
    TEST_F(PyToolkitQueriesTest, SequenceHelpersRefuseWhatTheyCannotRead)
    {
        GIL_Lock gil;
        const shared_py_object pair = eval("[1, 2]");
        const shared_py_object number = eval("7");
        const shared_py_object mapping = eval("{'a': 1}");
        const shared_py_object missing = eval("'b'");
        EXPECT_EQ(PyToolkit::length(pair.get()), 2u);
        // Small integers are shared objects in CPython, so evaluating 2 again gives the pointer
        // that the list holds, and the pointers can be compared.
        EXPECT_EQ(PyToolkit::getItem(pair.get(), 1).get(), eval("2").get());
        EXPECT_EQ(PyToolkit::getMappingItem(mapping.get(), eval("'a'").get()).get(), eval("1").get());
        // Each call breaks one precondition: an index past the two items, a number used as a
        // sequence or an iterable, a key that is absent, a list where a tuple is required. A
        // signaling NaN is used for the comparison because Decimal raises even for an equality
        // test with it.
        const struct
        {
            std::function<void()> call;
            const char *message;
        } refused[] = {
            {[&] { PyToolkit::getItem(pair.get(), 5); }, "Unable to get sequence item at index 5"},
            {[&] { PyToolkit::length(number.get()); }, "Unable to get sequence length"},
            {[&] { PyToolkit::getMappingItem(mapping.get(), missing.get()); }, "Unable to get mapping item"},
            {[&] { PyToolkit::getIterator(number.get()); }, "Unable to get iterator"},
            {[&] { PyToolkit::unpackTuple(pair.get()); }, "Invalid type in unpackTuple"},
            {[&] { PyToolkit::compare(eval("__import__('decimal').Decimal('sNaN')").get(), number.get()); },
             "Comparison failed"},
        };
        for (const auto &r : refused) {
            SCOPED_TRACE(r.message);
            expectError<InputException>(r.call, r.message);
            // Checked within the loop, so that a leftover error is pinned to the call that caused
            // it and cannot disturb the next one.
            EXPECT_FALSE(PyErr_Occurred());
        }
    }

    // An iterator that raises is told from one that ends: the items before, then the error.
    TEST_F(PyToolkitQueriesTest, IterationTellsTheEndFromAnError)
    {
        GIL_Lock gil;
        ASSERT_TRUE(runPython("def two_then_fail():\n"
                              "    yield 'a'\n"
                              "    yield 'b'\n"
                              "    raise ValueError('boom')\n"));
        for (const bool fails : {false, true}) {
            // The evaluated object is released at the end of this statement, so the returned
            // iterator has to hold a reference of its own.
            const shared_py_object iterator =
                PyToolkit::getIterator(eval(fails ? "two_then_fail()" : "iter(['a', 'b'])").get());
            std::vector<std::string> read;
            const auto readAll = [&] {
                // An empty result means a normal end and stops the loop; a Python exception leaves
                // it by throwing instead.
                while (const shared_py_object item = PyToolkit::next(iterator.get())) {
                    // The UTF-8 buffer belongs to the string object, so it is copied before item
                    // is released.
                    read.emplace_back(PyUnicode_AsUTF8(item.get()));
                }
            };
            if (fails) {
                expectError<InputException>(readAll, "Iteration failed: boom");
            } else {
                readAll();
            }
            // The vector lives outside the lambda, so the two items read before the failure are
            // still there after the throw, and both rounds expect the same contents.
            EXPECT_EQ(read, (std::vector<std::string>{"a", "b"})) << fails;
            EXPECT_FALSE(PyErr_Occurred());
        }
    }

    TEST_F(PyToolkitQueriesTest, PythonErrorsBecomeTheirText)
    {
        GIL_Lock gil;
        // KeyError is used because its text is the repr of its key, so the expected result is 'k'
        // with the quotes.
        PyErr_SetString(PyExc_KeyError, "k");
        EXPECT_EQ(PyToolkit::getLastError(), "'k'");
        // Reading the last error also clears it, so a second read would not find it.
        EXPECT_FALSE(PyErr_Occurred());
        // With no Python error pending, the second argument gives the reason after the prefix.
        expectError<InputException>([] { PyToolkit::throwErrorWithPyErrorCheck("Loading: ", "no reason"); },
                                    "Loading: no reason");
        ASSERT_TRUE(runPython("class Unprintable(Exception):\n"
                              "    def __str__(self): raise RuntimeError()\n"));
        // An exception whose own __str__ raises cannot be turned into text. A fixed text then
        // takes its place, and the RuntimeError raised by the attempt must be cleared along with
        // the first error.
        PyErr_SetObject(eval("Unprintable").get(), nullptr);
        expectError<InputException>([] { PyToolkit::throwErrorWithPyErrorCheck("Loading: ", "no reason"); },
                                    "Loading: Unknown Python error");
        EXPECT_FALSE(PyErr_Occurred());
    }

    TEST_F(PyToolkitQueriesTest, KindTestsLookAtTheType)
    {
        GIL_Lock gil;
        ASSERT_TRUE(runPython("class ByIndex:\n"
                              "    def __getitem__(self, i): raise IndexError\n"
                              "class Text(str): pass\n"));
        // The flags follow the order type, string, iterable, sequence. A dict can be iterated but
        // is no sequence, while ByIndex, with __getitem__ and no __iter__, counts as a sequence
        // but not as iterable, although Python's iter() would accept it. A subclass of str still
        // counts as a string.
        const struct
        {
            const char *expression;
            bool type, string, iterable, sequence;
        } kinds[] = {
            {"int", true, false, false, false},      {"Text('x')", false, true, true, true},
            {"[1]", false, false, true, true},       {"{1: 2}", false, false, true, false},
            {"ByIndex()", false, false, false, true}, {"7", false, false, false, false},
        };
        for (const auto &k : kinds) {
            SCOPED_TRACE(k.expression);
            const shared_py_object object = eval(k.expression);
            EXPECT_EQ(PyToolkit::isType(object.get()), k.type);
            EXPECT_EQ(PyToolkit::isString(object.get()), k.string);
            EXPECT_EQ(PyToolkit::isIterable(object.get()), k.iterable);
            EXPECT_EQ(PyToolkit::isSequence(object.get()), k.sequence);
            // The memo queries have fixed answers for a plain object: not a memo, materialized,
            // and an outside reference count of 1.
            EXPECT_FALSE(PyToolkit::isAnyMemoObject(object.get()));
            EXPECT_TRUE(PyToolkit::isMaterialized(object.get()));
            EXPECT_EQ(PyToolkit::getExtRefcount(object.get()), 1u) << "not a memo object";
        }
        EXPECT_EQ(PyToolkit::getBaseType(reinterpret_cast<PyTypeObject *>(eval("Text").get())), &PyUnicode_Type);
        EXPECT_EQ(PyToolkit::getTypeName(eval("Text('x')").get()), "Text");
        EXPECT_EQ(PyToolkit::getFixtureUUID(eval("Text").get()), 0u) << "a type that is no memo type";
    }

    // Stored words come back as the values they pack; a word a value never packs to gives none.
    TEST_F(PyToolkitQueriesTest, PackedValuesComeBackAsTheyWent)
    {
        GIL_Lock gil;
        using object_model::StorageClass;
        ASSERT_TRUE(runPython("import datetime, decimal\n"
                              "zone = datetime.timezone(datetime.timedelta(hours=-5))\n"));
        const struct
        {
            StorageClass storage_class;
            const char *expression;
        } packed[] = {
            {StorageClass::DATE, "datetime.date(2024, 2, 29)"},
            {StorageClass::DATETIME, "datetime.datetime(1999, 12, 31, 23, 59, 58, 999999)"},
            {StorageClass::DATETIME_TZ, "datetime.datetime(2001, 1, 2, 3, 4, 5, 6000, tzinfo=zone)"},
            {StorageClass::TIME, "datetime.time(13, 14, 15, 16)"},
            {StorageClass::DECIMAL, "decimal.Decimal('-12.50')"},
        };
        for (const auto &p : packed) {
            SCOPED_TRACE(p.expression);
            const shared_py_object value = eval(p.expression);
            // The packed word alone does not say what it holds, so the same storage class has to
            // be given back with it.
            const shared_py_object back = PyToolkit::makePacked(p.storage_class, PyToolkit::extractUInt64(value.get()));
            ASSERT_TRUE(back);
            EXPECT_TRUE(PyToolkit::compare(back.get(), value.get()));
            // Equality does not prove that the types agree, so the exact type is compared as well.
            EXPECT_EQ(Py_TYPE(back.get()), Py_TYPE(value.get()));
        }
        // month 15
        EXPECT_FALSE(PyToolkit::makePacked(StorageClass::DATE, 15u << 5));
        // A word that cannot be unpacked gives an empty result rather than a throw, and the
        // ValueError that Python raises for such a month must not stay pending.
        EXPECT_FALSE(PyErr_Occurred());

        // Five bytes: a, a zero, b and the two bytes of é. The explicit length carries the text
        // past the zero in both directions.
        const std::string text("a\0b\xc3\xa9", 5);
        const shared_py_object string = PyToolkit::makeString(text.data(), text.size());
        EXPECT_EQ(PyToolkit::getString(string.get()), text);
        EXPECT_FALSE(PyToolkit::makeString("\xff", 1)) << "not UTF-8";
        EXPECT_FALSE(PyErr_Occurred());
        // There is no silent conversion: an int is refused where a float is asked for, although
        // Python itself would convert it.
        expectError<InputException>([] { PyToolkit::getDouble(eval("1").get()); },
                                    "Expected a float object, got int");
        // -0.25 has an exact binary form, so plain equality is enough.
        EXPECT_EQ(PyToolkit::getDouble(PyToolkit::makeDouble(-0.25).get()), -0.25);
        // The lowest value is the edge case, since its magnitude does not fit in a signed 64-bit
        // integer.
        EXPECT_EQ(PyToolkit::getInt64(PyToolkit::makeInt64(INT64_MIN).get()), INT64_MIN);
        EXPECT_TRUE(PyToolkit::isTrue(PyToolkit::getLangConstant(2).get()));
        // In Python 1 == True holds, so a test by equality would wrongly accept the number.
        EXPECT_FALSE(PyToolkit::isTrue(eval("1").get())) << "only True is true";
    }

}
