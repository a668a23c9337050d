// The module function tuple over the process's workspace holder: builds failed at the k-th
// allocation or mapping, for every k.
#include "bindings/python/MemoTestSupport.hpp"

#include "bindings/python/FrameSupport.hpp"
#include "support/FailNth.hpp"

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <bindings/python/collections/PyTuple.hpp>
#include <core/memory/MetaAllocator.hpp>
#include <core/memory/SlabAllocator.hpp>
#include <object_model/object/o_object_base.hpp>
#include <workspace/GC0.hpp>
#include <workspace/LangCache.hpp>

namespace hvk::python
{

    class PyTupleTest : public test::MemoTypesTest
    {
    protected:
        // What a build may change: the Python references of the items, the references the
        // store counts on the memo item, the collector's live instances, the language cache
        // and the room taken in the prefix's slabs (read after a commit, which carries out
        // the frees).
        struct State
        {
            std::vector<Py_ssize_t> m_item_refs;
            std::uint32_t m_memo_refs = 0;
            std::size_t m_live = 0;
            std::uint64_t m_cached = 0;
            std::uint64_t m_remaining = 0;

            bool operator==(const State &) const = default;

            friend void PrintTo(const State &state, std::ostream *out)
            {
                *out << "item refs:";
                for (const Py_ssize_t refs : state.m_item_refs) {
                    *out << " " << refs;
                }
                *out << "; memo refs " << state.m_memo_refs << "; live " << state.m_live << "; cached "
                     << state.m_cached << "; remaining " << state.m_remaining;
            }
        };

        State observe()
        {
            workspace().commit();
            State state;
            const shared_py_object items = eval("items");
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
                state.m_item_refs.push_back(Py_REFCNT(PyTuple_GET_ITEM(items.get(), i)));
            }
            const shared_py_object memo = eval("item");
            const v_object<object_model::o_object_base, 0, 1> record(
                tag_verified(),
                mptr(*PyToolkit::extractObjectFixture(memo.get()), PyToolkit::getMemoUniqueAddress(memo.get()).getAddress()));
            state.m_memo_refs = record->getHeader().getObjectRefs();
            state.m_live = m_fixture->tryGetGC0()->size();
            state.m_cached = workspace().getLangCache()->size();
            std::vector<std::uint32_t> slabs;
            m_fixture->forAllSlabs([&](const SlabAllocator &, std::uint32_t id) { slabs.push_back(id); });
            for (const std::uint32_t id : slabs) {
                state.m_remaining += m_fixture->getMetaAllocator().getRemainingCapacity(id);
            }
            return state;
        }

        // tuple(items); null with the Python error set when it fails.
        static shared_py_object build()
        {
            const shared_py_object items = eval("items");
            PyObject *args[] = {items.get()};
            return shared_py_object(PyAPI_makeTuple(nullptr, args, 1));
        }
    };

    // A failed build leaves the items' references, the store's counts and the prefix's room as
    // they were; the build that completes holds one reference more of each item's stored form
    // until it goes.
    TEST_F(PyTupleTest, ABuildFailingPartWayLeavesItemsCountsAndPrefixAsTheyWere)
    {
        bind("Item");
        ASSERT_TRUE(run("item = Item()\nitems = (1, 'x' * 300, b'y' * 300, item, (2, 'z' * 300), 2 ** 40)\n"));
        // what a first build and its commit make once (the type's tags, the collector's books)
        ASSERT_TRUE(build());
        const State before = observe();
        {
            const shared_py_object made = build();
            ASSERT_TRUE(made);
            EXPECT_EQ(observe().m_memo_refs, before.m_memo_refs + 1);
        }
        ASSERT_EQ(observe(), before);
        for (const char *point : {"memspace.alloc", "prefix.map"}) {
            SCOPED_TRACE(point);
            const std::uint64_t failures = test::forEachFailure(
                point,
                [&](std::uint64_t) {
                    if (!build()) {
                        throw std::runtime_error("tuple() failed");
                    }
                },
                [&](std::uint64_t k, bool failed) {
                    SCOPED_TRACE("k = " + std::to_string(k));
                    if (failed) {
                        EXPECT_TRUE(test::takePyError().m_type);
                    }
                    EXPECT_EQ(observe(), before);
                });
            if (std::string(point) == "memspace.alloc") {
                EXPECT_GT(failures, 0u);
            }
        }
    }

}
