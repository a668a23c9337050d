// What the failure tests of the stored collections share: what a List or Dict run leaves, the
// references the store counts on a memo object, and the run of a call failed at each allocation
// and at each mapping in turn.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include <bindings/python/PyToolkit.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/object/o_object_base.hpp>

#include "support/FailNth.hpp"

namespace hvk::test
{

    // What a failure run of a List or Dict call leaves: the items as text, the store's
    // references of the memo object beyond those its items stand for, the Python references of
    // the memo object and of a nested collection, and the size of the language cache.
    struct MemoItemsState
    {
        std::string m_items;
        std::int64_t m_memo_refs;
        Py_ssize_t m_memo_py_refs;
        Py_ssize_t m_nested_py_refs;
        std::uint64_t m_cached;

        bool operator==(const MemoItemsState &) const = default;

        friend void PrintTo(const MemoItemsState &state, std::ostream *out)
        {
            *out << state.m_items << "; memo refs " << state.m_memo_refs << "; Python refs " << state.m_memo_py_refs
                 << "/" << state.m_nested_py_refs << "; cached " << state.m_cached;
        }
    };

    // The references the store counts on the memo object.
    inline std::uint32_t storedRefsOf(PyObject *memo)
    {
        using python::PyToolkit;
        const v_object<object_model::o_object_base, 0, 1> record(
            tag_verified(),
            mptr(*PyToolkit::extractObjectFixture(memo), PyToolkit::getMemoUniqueAddress(memo).getAddress()));
        return record->getHeader().getObjectRefs();
    }

    // For the allocation and then the mapping fail point: next() readies a run, then call() runs
    // with the k-th pass failing for k = 1, 2, ... until it completes, check(failed) after each
    // run and next() again. The number of runs that failed.
    template <typename NextF, typename CallF, typename CheckF>
    std::uint64_t failEachPass(NextF &&next, CallF &&call, CheckF &&check)
    {
        std::uint64_t failures = 0;
        for (const char *point : {"memspace.alloc", "prefix.map"}) {
            SCOPED_TRACE(point);
            next();
            failures += forEachFailure(
                point, [&](std::uint64_t) { call(); },
                [&](std::uint64_t k, bool failed) {
                    SCOPED_TRACE("k = " + std::to_string(k));
                    check(failed);
                    next();
                });
        }
        return failures;
    }

    // A named call (Python statements) of a failure test's table.
    struct FailCall
    {
        const char *name;
        const char *call;
        // a failure part way keeps what the call did before it
        bool partial = false;
    };

    // The call (Python statements) on the test's objects readied by prepare() must change what
    // observe() gives (a State with m_items). Then, failed at each pass on objects readied anew:
    // a run that completes passes done(after, changed) against the first run; one that fails
    // leaves what observe() and stored() give as they were or, for a call that may fail part
    // way, passes partly(after, before). The number of runs that failed.
    template <typename TestT, typename DoneF, typename PartlyF>
    std::uint64_t failEachPassOf(TestT &test, const std::string &call, bool partial, DoneF &&done, PartlyF &&partly)
    {
        // the error dropped with its traceback, which would hold the objects of the run
        const auto run = [&] { TestT::exec(call); };
        test.prepare();
        const auto first = test.observe();
        run();
        const auto changed = test.observe();
        EXPECT_NE(changed.m_items, first.m_items);
        // the state of each run's fresh objects before its call
        auto before = first;
        std::string stored_before;
        const auto next = [&] {
            test.prepare();
            before = test.observe();
            stored_before = test.stored();
        };
        return failEachPass(next, run, [&](bool failed) {
            const auto after = test.observe();
            if (!failed) {
                done(after, changed);
            } else if (partial) {
                partly(after, before);
            } else {
                EXPECT_EQ(after, before);
                EXPECT_EQ(test.stored(), stored_before);
            }
        });
    }

}
