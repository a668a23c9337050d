// The core's member dispatch built with the module's own toolkit, over real Python values.
#include "bindings/python/EmbeddedPython.hpp"
#include "testing/ExpectError.hpp"
#include "workspace/CollectorTestSupport.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <core/exception/ThrowIt.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/bytes/ByteArray.hpp>
#include <object_model/dict/Dict.hpp>
#include <object_model/index/Index.hpp>
#include <object_model/list/List.hpp>
#include <object_model/object/Object.hpp>
#include <object_model/object/ObjectImmutableImpl.hpp>
#include <object_model/set/Set.hpp>
#include <object_model/set/WeakSet.hpp>
#include <object_model/tuple/Tuple.hpp>
#include <object_model/value/Member.hpp>
#include <object_model/value/MemberRecords.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::python
{

    using bindings::TypeId;
    using object_model::StorageClass;
    using object_model::Value;
    using testing::expectError;

    // PyToolkit, its unloads of stored objects refused: the values here never reach them.
    struct PlainValueToolkit : PyToolkit
    {
        // Marked noreturn so that the functions below can call it and need no return value of
        // their own.
        [[noreturn]] static void refused() { THROWF_COLD(InternalException, "Refused: unload of a stored object"); }
        // These functions are static and hide those of PyToolkit by name, not by virtual dispatch.
        // They take effect because MemberDispatch is instantiated with this struct and so finds
        // them first; all else is inherited.
        static shared_py_object tryUnloadObject(const swine_ptr<Fixture> &, Address, const object_model::ClassFactory &,
                                                std::uint16_t, AccessFlags)
        {
            refused();
        }
        static shared_py_object unloadObject(const swine_ptr<Fixture> &, Address, const object_model::ClassFactory &,
                                             std::uint16_t, AccessFlags)
        {
            refused();
        }
        static shared_py_object unloadAnyObject(const swine_ptr<Fixture> &, Address, const object_model::ClassFactory &,
                                                std::uint16_t, AccessFlags)
        {
            refused();
        }
        static shared_py_object unloadEmbeddedObject(const swine_ptr<Fixture> &, Address,
                                                     const object_model::ClassFactory &, std::uint16_t, AccessFlags)
        {
            refused();
        }
        static shared_py_object unloadExpiredRef(const swine_ptr<Fixture> &, Address, std::uint64_t, UniqueAddress)
        {
            refused();
        }
    };

    using Dispatch = object_model::MemberDispatch<PlainValueToolkit>;

    // Keeps one collecting workspace open on m_root and holds the GIL from SetUp to TearDown, so
    // the tests can use Python objects freely. A test may call close and open in the middle to
    // read its values back from the store.
    class PyToolkitCoreTest : public test::WorkspaceTest
    {
    protected:
        void SetUp() override
        {
            WorkspaceTest::SetUp();
            m_gil = std::make_unique<GIL_Lock>();
            // Builds an importable module in memory. Running the def inside the module's own
            // dictionary gives top the module name stored, and the entry in sys.modules lets it be
            // found again by that name.
            ASSERT_TRUE(runPython("import sys, types, datetime, decimal\n"
                                  "stored = types.ModuleType('stored')\n"
                                  "exec('def top(): pass', stored.__dict__)\n"
                                  "sys.modules['stored'] = stored\n"));
            open();
        }

        void TearDown() override
        {
            // Closed while the GIL is still held; the GIL goes next and the base fixture last, the
            // reverse of SetUp.
            close();
            m_gil.reset();
            WorkspaceTest::TearDown();
        }

        void open()
        {
            // Uses the same root each time, so a second call opens what an earlier workspace
            // committed there.
            m_workspace = test::makeCollectingWorkspace(m_root);
            m_fixture = m_workspace->open("values", AccessType::READ_WRITE);
        }

        void close()
        {
            // The fixture handle is dropped before the workspace that it came from is closed.
            m_fixture = {};
            m_workspace->close(false);
            m_workspace.reset();
        }

        static shared_py_object eval(const char *source)
        {
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            shared_py_object object(PyRun_String(source, Py_eval_input, globals, globals));
            EXPECT_TRUE(object) << source;
            return object;
        }

        // Writes one member under the prefix lock. For strings, bytes and callables the returned
        // Value is the address of a record, so it stays usable after a reopen.
        Value create(TypeId id, StorageClass sc, PyObject *object)
        {
            FixtureLock lock(m_fixture);
            return Dispatch::createMember(m_fixture, id, sc, object, {});
        }

        std::unique_ptr<GIL_Lock> m_gil;
        std::unique_ptr<Workspace> m_workspace;
        swine_ptr<Fixture> m_fixture;
    };

    // Every plain kind is stored, committed, reopened and read back equal through the toolkit's
    // readers and makers; the records of strings, bytes and callables are freed by unref.
    TEST_F(PyToolkitCoreTest, PlainValuesRoundTripThroughTheStore)
    {
        struct Case
        {
            TypeId id;
            StorageClass sc;
            const char *source;
            // Set where the value refers to a record of its own, whose address must be invalid
            // after the unref.
            bool owns_record;
        };
        // The sources sit at awkward spots: the smallest 64-bit integer, a text with a zero byte
        // and a character beyond 16 bits, 600 bytes that include zeros, and False and True in two
        // different storage classes. A class and a module are stored as callables beside a plain
        // function.
        const Case cases[] = {
            {TypeId::NONE, StorageClass::NONE, "None", false},
            {TypeId::INTEGER, StorageClass::INT64, "-2**63", false},
            {TypeId::FLOAT, StorageClass::FP_NUMERIC64, "-1.5e300", false},
            {TypeId::STRING, StorageClass::STRING_REF, "'a\\0b\\U0001F422'", true},
            {TypeId::BYTES, StorageClass::BYTES, "b'\\x00\\xff' * 300", true},
            {TypeId::BOOLEAN, StorageClass::BOOLEAN, "False", false},
            {TypeId::BOOLEAN, StorageClass::PACK_2, "True", false},
            {TypeId::DATE, StorageClass::DATE, "datetime.date(1970, 1, 1)", false},
            {TypeId::DATETIME_TZ, StorageClass::DATETIME_TZ,
             "datetime.datetime(2030, 6, 7, 8, 9, tzinfo=datetime.timezone.utc)", false},
            {TypeId::DECIMAL, StorageClass::DECIMAL, "decimal.Decimal('0.001')", false},
            {TypeId::FUNCTION, StorageClass::CALLABLE, "stored.top", true},
            {TypeId::FUNCTION, StorageClass::CALLABLE, "decimal.Decimal", true},
            {TypeId::FUNCTION, StorageClass::CALLABLE, "stored", true},
        };
        std::vector<Value> values;
        for (const Case &c : cases) {
            // The evaluated object is a temporary that lives until the end of this statement, so
            // the later comparison cannot meet the same object by way of this test.
            values.push_back(create(c.id, c.sc, eval(c.source).get()));
        }
        // Commits before the close, so that the values read below come from the reopened store and
        // not from the first workspace.
        m_workspace->commit();
        close();
        open();
        for (std::size_t i = 0; i < values.size(); ++i) {
            const Case &c = cases[i];
            SCOPED_TRACE(c.source);
            const shared_py_object back = Dispatch::unloadMember(m_fixture, c.sc, values[i], 0, {});
            ASSERT_TRUE(back);
            EXPECT_TRUE(PyToolkit::compare(back.get(), eval(c.source).get()));
            // Equality alone is too weak here: in Python True equals 1, so a boolean read back as
            // an int would pass the check above.
            EXPECT_EQ(Py_TYPE(back.get()), Py_TYPE(eval(c.source).get()));
            // Taken after the read and held to the end of the round, since unref changes the
            // store.
            FixtureLock lock(m_fixture);
            Dispatch::unrefMember(m_fixture, c.sc, values[i]);
            if (c.owns_record) {
                EXPECT_FALSE(m_fixture->isAddressValid(Address(values[i]), 0));
            }
        }
        EXPECT_FALSE(PyErr_Occurred());
    }

    // A value the toolkit refuses raises its own error, with no Python error left behind.
    TEST_F(PyToolkitCoreTest, RefusedValuesRaiseTheToolkitsErrors)
    {
        struct Case
        {
            TypeId id;
            StorageClass sc;
            const char *source;
            const char *message;
        };
        // Each row pairs a storage class with a value it must not accept. The int 1 is not
        // converted to a float, and in the dict it is the item's value 2**64 that is refused, so
        // the check reaches inside the container.
        const Case cases[] = {
            {TypeId::FUNCTION, StorageClass::CALLABLE, "lambda: 0", "Lambda functions are not allowed as CALLABLE members"},
            {TypeId::FUNCTION, StorageClass::CALLABLE, "len", "Built-in C functions are not allowed as CALLABLE members"},
            {TypeId::FLOAT, StorageClass::FP_NUMERIC64, "1", "Expected a float object, got int"},
            {TypeId::MEMO_OBJECT, StorageClass::OBJECT_REF, "object()", "Expected a memo object"},
            {TypeId::DICT, StorageClass::HVK_DICT, "{1: 2**64}", "Integer out of range for Int64"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.source);
            // Evaluated outside the lambda, so that only createMember can raise the expected
            // error.
            const shared_py_object value = eval(c.source);
            expectError<InputException>([&] { create(c.id, c.sc, value.get()); }, c.message);
            // The refusal is a C++ exception; a Python error still pending would surface in some
            // later, unrelated call.
            EXPECT_FALSE(PyErr_Occurred());
        }
    }

}
