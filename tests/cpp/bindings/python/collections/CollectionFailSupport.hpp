// What the failure tests of the stored collections share: the references the store counts on a
// memo object, and the run of a call failed at each allocation and at each mapping in turn.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <bindings/python/PyToolkit.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/object/o_object_base.hpp>

#include "support/FailNth.hpp"

namespace hvk::test
{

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
