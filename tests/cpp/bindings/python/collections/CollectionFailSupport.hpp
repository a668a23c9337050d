// CollectionFailTest: the fixture of tests that fail a Python call on a stored collection at the
// k-th allocation or mapping for every k. The module function that makes the collection is bound
// in __main__ under a name of the test's choosing, and the memo type Holder beside it; the test
// says how to make its collection afresh (prepare), what to observe of it (observe: its items
// as text and the references around them) and how it reads when opened anew from its address
// (stored). failEachRun runs a call once per failure of each point, each run on a fresh
// collection, and checks what the run left.
#pragma once

#include "bindings/python/MemoTestSupport.hpp"

#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include <bindings/python/PyAPI.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/object/o_object_base.hpp>

#include "support/FailNth.hpp"

namespace hvk::test
{

    class CollectionFailTest : public MemoTypesTest
    {
    protected:
        // What a run leaves: the items as text, the store's references of the memo object beyond
        // those its items stand for, the Python references of the memo object and of a nested
        // collection, and the size of the language cache.
        struct State
        {
            std::string m_items;
            std::int64_t m_memo_refs;
            Py_ssize_t m_memo_py_refs;
            Py_ssize_t m_nested_py_refs;
            std::uint64_t m_cached;

            bool operator==(const State &) const = default;

            friend void PrintTo(const State &state, std::ostream *out)
            {
                *out << state.m_items << "; memo refs " << state.m_memo_refs << "; Python refs "
                     << state.m_memo_py_refs << "/" << state.m_nested_py_refs << "; cached " << state.m_cached;
            }
        };

        CollectionFailTest(const char *function, const char *alias) : m_function(function), m_alias(alias) {}

        void SetUp() override
        {
            MemoTypesTest::SetUp();
            for (PyMethodDef *def = python::moduleFunctions(); def->ml_name; ++def) {
                if (m_function == def->ml_name) {
                    const python::shared_py_object function(PyCFunction_New(def, nullptr));
                    PyDict_SetItemString(globals(), m_alias.c_str(), function.get());
                }
            }
            bind("Holder");
        }

        virtual void prepare() = 0;
        virtual State observe() = 0;
        virtual std::string stored() = 0;

        static PyObject *globals() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

        static std::uint32_t objectRefsOf(PyObject *memo)
        {
            using python::PyToolkit;
            const v_object<object_model::o_object_base, 0, 1> record(
                tag_verified(),
                mptr(*PyToolkit::extractObjectFixture(memo), PyToolkit::getMemoUniqueAddress(memo).getAddress()));
            return record->getHeader().getObjectRefs();
        }

        static std::int64_t evalInt(const char *source) { return PyLong_AsLongLong(eval(source).get()); }
        static std::string evalText(const char *source) { return PyUnicode_AsUTF8(eval(source).get()); }

        // Runs the source in __main__; std::runtime_error when it raises, the error dropped with
        // its traceback, which would hold the objects of the run.
        static void call(const std::string &source)
        {
            if (!python::shared_py_object(PyRun_String(source.c_str(), Py_file_input, globals(), globals()))) {
                PyErr_Clear();
                throw std::runtime_error("the call failed");
            }
        }

        // The call failed at each pass of each point in turn until it completes, each run on a
        // fresh collection: the run that completes leaves the changed items and references, a
        // failed one is checked by failed(before, stored_before, after). The number of failed runs.
        using FailedCheck = std::function<void(const State &before, const std::string &stored_before, const State &after)>;
        std::uint64_t failEachRun(const std::string &source, const State &changed, const FailedCheck &failed)
        {
            std::uint64_t failed_runs = 0;
            for (const char *point : {"memspace.alloc", "prefix.map"}) {
                SCOPED_TRACE(point);
                // the state of each run's fresh objects before its call
                State before;
                std::string stored_before;
                const auto next = [&] {
                    prepare();
                    before = observe();
                    stored_before = stored();
                };
                next();
                failed_runs += forEachFailure(
                    point, [&](std::uint64_t) { call(source); },
                    [&](std::uint64_t k, bool was_failed) {
                        SCOPED_TRACE("k = " + std::to_string(k));
                        const State after = observe();
                        if (!was_failed) {
                            EXPECT_EQ(after.m_items, changed.m_items);
                            EXPECT_EQ(after.m_memo_refs, changed.m_memo_refs);
                        } else {
                            failed(before, stored_before, after);
                        }
                        next();
                    });
            }
            return failed_runs;
        }

    private:
        const std::string m_function;
        const std::string m_alias;
    };

}
