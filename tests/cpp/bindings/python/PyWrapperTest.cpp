#include "bindings/python/EmbeddedPython.hpp"

#include <stdexcept>
#include <string>

#include <bindings/python/PyWrapper.hpp>
#include <bindings/python/runSafe.hpp>
#include <object_model/get_type_name.hpp>

#include "bindings/python/FrameSupport.hpp"

namespace hvk::python
{

    namespace
    {
        // Counts the live objects; a negative value fails its construction.
        struct Counted
        {
            static inline int alive = 0;
            explicit Counted(int value) : m_value(value)
            {
                if (value < 0) {
                    throw std::invalid_argument("negative");
                }
                ++alive;
            }
            ~Counted() { --alive; }
            int m_value;
        };

        using InPlaceRecord = PyWrapper<Counted, false>;
        using SharedRecord = PySharedWrapper<Counted>;

        int deallocations = 0;

        template <typename Record> void deallocCounted(PyObject *self) noexcept
        {
            ++deallocations;
            deallocWrapper<Record, true>(self);
        }

        template <typename Record> PyTypeObject makeRecordType(const char *name)
        {
            PyTypeObject type{};
            Py_SET_REFCNT(reinterpret_cast<PyObject *>(&type), 1);
            type.tp_name = name;
            type.tp_basicsize = sizeof(Record);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_dealloc = deallocCounted<Record>;
            return type;
        }

        PyTypeObject in_place_type = makeRecordType<InPlaceRecord>("test.InPlace");
        PyTypeObject shared_type = makeRecordType<SharedRecord>("test.Shared");

        // A fresh, zero-filled record of the type. Requires: the global lock.
        template <typename Record> Record *allocate(PyTypeObject &type)
        {
            if (!PyType_HasFeature(&type, Py_TPFLAGS_READY)) {
                EXPECT_EQ(PyType_Ready(&type), 0);
            }
            return reinterpret_cast<Record *>(PyType_GenericAlloc(&type, 0));
        }
    }

    using PyWrapperTest = test::EmbeddedPythonTest;

    // The core object lives exactly as long as the record that made it: a record whose
    // construction threw, or that was never made, holds nothing to destroy.
    TEST_F(PyWrapperTest, RecordsDestroyWhatTheyMadeOnce)
    {
        GIL_Lock gil;
        const int alive = Counted::alive;
        auto *made = allocate<InPlaceRecord>(in_place_type);
        EXPECT_EQ(made->makeNew(5).m_value, 5);
        auto *failed = allocate<InPlaceRecord>(in_place_type);
        EXPECT_THROW(failed->makeNew(-1), std::invalid_argument);
        auto *never_made = allocate<InPlaceRecord>(in_place_type);
        auto *shared = allocate<SharedRecord>(shared_type);
        shared->makeNew(6);
        auto *shared_failed = allocate<SharedRecord>(shared_type);
        EXPECT_THROW(shared_failed->makeNew(-1), std::invalid_argument);
        EXPECT_EQ(Counted::alive, alive + 2);
        for (auto *record : {reinterpret_cast<PyObject *>(made), reinterpret_cast<PyObject *>(failed),
                             reinterpret_cast<PyObject *>(never_made), reinterpret_cast<PyObject *>(shared),
                             reinterpret_cast<PyObject *>(shared_failed)}) {
            Py_DECREF(record);
        }
        EXPECT_EQ(Counted::alive, alive);
    }

    // An emptied shared record, or one allocated without a core object, refuses every access;
    // through the frame that is a RuntimeError with the text.
    TEST_F(PyWrapperTest, EmptySharedRecordRefusesAccess)
    {
        GIL_Lock gil;
        auto *emptied = allocate<SharedRecord>(shared_type);
        emptied->makeNew(1);
        emptied->destroy();
        auto *never_made = allocate<SharedRecord>(shared_type);
        const std::string expected =
            "Instance of type: " + object_model::get_type_name<Counted>() + " is no longer accessible";
        for (SharedRecord *record : {emptied, never_made}) {
            EXPECT_EQ(runSafe([&] { return record->ext().m_value; }), 0);
            const test::PyError error = test::takePyError();
            EXPECT_EQ(error.m_type, PyExc_RuntimeError);
            EXPECT_EQ(error.m_text, expected);
            EXPECT_EQ(runSafe([&] { return record->modifyExt().m_value; }), 0);
            EXPECT_EQ(test::takePyError().m_text, expected);
            Py_DECREF(reinterpret_cast<PyObject *>(record));
        }
    }

    // Records still alive when the interpreter finalises are deallocated then without touching
    // anything: neither the core object nor the record is freed, and the process ends cleanly.
    TEST_F(PyWrapperTest, DeallocationWhileFinalisingDoesNothing)
    {
        const int status = runForked([] {
            auto *record = allocate<InPlaceRecord>(in_place_type);
            record->makeNew(7);
            const int alive = Counted::alive;
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            if (PyDict_SetItemString(globals, "held", reinterpret_cast<PyObject *>(record)) < 0) {
                return 1;
            }
            Py_DECREF(reinterpret_cast<PyObject *>(record));
            deallocations = 0;
            if (Py_FinalizeEx() < 0) {
                return 2;
            }
            if (deallocations != 1) {
                return 3;
            }
            return Counted::alive == alive ? 0 : 4;
        });
        EXPECT_EQ(status, 0);
    }

}
