#include "bindings/python/MemoTestSupport.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <bindings/python/CollectionRecords.hpp>
#include <bindings/python/PyAPI.hpp>
#include <bindings/python/collections/PyIndex.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/index/IndexMembers.hpp>
#include <object_model/object/o_object_base.hpp>
#include <workspace/GC0.hpp>

#include "support/FailNth.hpp"

namespace hvk::python
{

    // Every mutating call of an Index from Python (add, remove, flush, clear), every read that
    // applies its buffered changes (len, sort, range) and the creator index(), failed at the
    // k-th allocation or mapping for every k. A buffered change is the index's content as much
    // as a stored one: a failed call leaves the content (what the next read finds once the
    // buffer is applied) as it was, every memo object counted by the store once per entry and
    // held by Python as before, nothing more cached or registered, and the same content read
    // anew from the committed record. The call that completes makes the whole change.
    class PyIndexFailTest : public test::MemoTypesTest
    {
    protected:
        static constexpr int c_items = 8;

        void SetUp() override
        {
            MemoTypesTest::SetUp();
            try {
                m_saved_ops = object_model::IndexMemberOps::get();
            } catch (const InternalException &) {
                // unbound: left so again
            }
            bindIndexToolkit();
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            for (PyMethodDef *def = moduleFunctions(); def->ml_name; ++def) {
                for (const char *name : {"index", "find"}) {
                    if (std::string(def->ml_name) == name) {
                        const shared_py_object function(PyCFunction_NewEx(def, nullptr, nullptr));
                        PyDict_SetItemString(globals, ("h" + std::string(name)).c_str(), function.get());
                    }
                }
            }
            bind("Holder");
            bind("Item");
        }

        void TearDown() override
        {
            MemoTypesTest::TearDown();
            object_model::IndexMemberOps::bind(m_saved_ops);
        }

        // Runs the statements in __main__; raises when they raised, the error cleared with its
        // traceback (which would hold the objects of the run).
        static void exec(const std::string &source)
        {
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            if (!shared_py_object(PyRun_String(source.c_str(), Py_file_input, globals, globals))) {
                PyErr_Clear();
                throw std::runtime_error("failed: " + source);
            }
        }

        // A stored index held by a stored object, its items 0 to 4 under the keys -1 to 3 and
        // item 5 under None, items 6 and 7 in none; committed, then the case's setup run.
        void prepare(const char *setup)
        {
            exec("holder = Holder()\nholder.ix = hindex()\nix = holder.ix\nmade = None\n"
                 "items = [Item() for _ in range(" + std::to_string(c_items) + ")]\n"
                 "for i in range(5):\n    ix.add(i - 1, items[i])\n"
                 "ix.add(None, items[5])\n");
            workspace().commit();
            exec(setup);
        }

        static PyToolkit::Index &indexOf(PyObject *object)
        {
            return reinterpret_cast<IndexRecord *>(object)->modifyExt();
        }

        // The items' numbers in the order of the iterator.
        std::vector<int> itemsOf(const std::unique_ptr<IteratorFactory> &factory)
        {
            std::vector<int> numbers;
            if (!factory) {
                return numbers;
            }
            const std::unique_ptr<FT_IteratorBase> it = factory->createBaseIterator();
            while (!it->isEnd()) {
                std::uint64_t key = 0;
                it->next(&key);
                for (int i = 0; i < c_items; ++i) {
                    if (PyToolkit::getMemoUniqueAddress(item(i).get()).getValue() == key) {
                        numbers.push_back(i);
                    }
                }
            }
            std::sort(numbers.begin(), numbers.end());
            return numbers;
        }

        // The index's entries once its buffer is applied: the items under each key that holds
        // any, then those under None.
        std::string contentOf(PyToolkit::Index &index)
        {
            std::ostringstream out;
            for (long key = -3; key < 12; ++key) {
                const shared_py_object bound(PyLong_FromLong(key));
                const std::vector<int> numbers = itemsOf(index.range(bound.get(), bound.get(), false));
                if (!numbers.empty()) {
                    out << key << ":";
                    for (const int n : numbers) {
                        out << " " << n;
                    }
                    out << "; ";
                }
            }
            const shared_py_object below(PyLong_FromLong(-1000));
            out << "None:";
            for (const int n : itemsOf(index.range(nullptr, below.get(), true))) {
                out << " " << n;
            }
            return out.str();
        }

        static shared_py_object item(int i) { return eval("items[" + std::to_string(i) + "]"); }

        static std::uint32_t objectRefsOf(PyObject *memo)
        {
            const v_object<object_model::o_object_base, 0, 1> record(
                tag_verified(),
                mptr(*PyToolkit::extractObjectFixture(memo), PyToolkit::getMemoUniqueAddress(memo).getAddress()));
            return record->getHeader().getObjectRefs();
        }

        // What a call may change only when it completes, read before its buffer is applied.
        struct Held
        {
            std::uint64_t m_cached;
            std::uint64_t m_registered;
            Py_ssize_t m_index_py_refs;

            bool operator==(const Held &) const = default;
        };

        Held held()
        {
            return {workspace().getLangCache()->size(), m_fixture->tryGetGC0()->size(),
                    Py_REFCNT(eval("ix").get())};
        }

        struct State
        {
            std::string m_content;
            // per item: the store's references, Python's
            std::string m_refs;

            bool operator==(const State &) const = default;

            friend void PrintTo(const State &state, std::ostream *out)
            {
                *out << state.m_content << " refs " << state.m_refs;
            }
        };

        // The state once the buffer is applied (the read applies it).
        State observe()
        {
            State state{contentOf(indexOf(eval("ix").get())), ""};
            for (int i = 0; i < c_items; ++i) {
                const shared_py_object memo = item(i);
                state.m_refs +=
                    std::to_string(objectRefsOf(memo.get())) + "/" + std::to_string(Py_REFCNT(memo.get())) + " ";
            }
            return state;
        }

        // The content as stored: read from a handle opened anew at the index's address after a
        // commit.
        std::string stored()
        {
            workspace().commit();
            PyToolkit::Index fresh(m_fixture, indexOf(eval("ix").get()).getAddress());
            return contentOf(fresh);
        }

        object_model::IndexMemberOps m_saved_ops;
    };

    TEST_F(PyIndexFailTest, AFailedCallLeavesTheIndexTheReferencesAndTheFileAsTheyWere)
    {
        struct Case
        {
            const char *name;
            const char *setup;
            const char *call;
        };
        // buffered changes the calls apply: pairs added, moved, removed, and None entries
        constexpr const char *changes = "ix.remove(0, items[1])\nix.add(8, items[1])\nix.add(5, items[6])\n"
                                        "ix.remove(None, items[5])\nix.add(None, items[7])\nix.remove(3, items[4])\n";
        const Case cases[] = {
            {"add", "", "ix.add(7, items[6])"},
            {"add of None", "", "ix.add(None, items[6])"},
            {"remove", "", "ix.remove(1, items[2])"},
            {"flush", changes, "ix.flush()"},
            {"flush of many", "for i in range(60):\n    ix.add(100 + i, items[i % 8])\n", "ix.flush()"},
            {"len", changes, "len(ix)"},
            {"sort", changes, "ix.sort(hfind(Item))"},
            {"range", changes, "ix.range(1, 8)"},
            {"clear", "", "ix.clear()"},
            {"clear of a buffer", changes, "ix.clear()"},
            {"index()", "", "made = hindex()"},
        };
        std::uint64_t failed_runs = 0;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            prepare(c.setup);
            const State before = observe();
            prepare(c.setup);
            exec(c.call);
            const State changed = observe();
            for (const char *point : {"memspace.alloc", "prefix.map"}) {
                SCOPED_TRACE(point);
                Held held_before{};
                const auto next = [&] {
                    prepare(c.setup);
                    held_before = held();
                };
                next();
                failed_runs += test::forEachFailure(
                    point, [&](std::uint64_t) { exec(c.call); },
                    [&](std::uint64_t k, bool failed) {
                        SCOPED_TRACE("k = " + std::to_string(k));
                        if (failed) {
                            EXPECT_EQ(held(), held_before);
                        }
                        const State after = observe();
                        EXPECT_EQ(after, failed ? before : changed);
                        EXPECT_EQ(stored(), after.m_content);
                        next();
                    });
            }
        }
        EXPECT_GT(failed_runs, 0u);
    }

}
