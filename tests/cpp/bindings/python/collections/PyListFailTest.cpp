#include "bindings/python/MemoTestSupport.hpp"

#include <cstdint>
#include <ostream>
#include <string>

#include <bindings/python/CollectionRecords.hpp>
#include <bindings/python/Memo.hpp>

#include "bindings/python/collections/CollectionFailSupport.hpp"

namespace hvk::python
{

    // Every mutating call of a stored List and every creator of one, failed at the k-th
    // allocation or mapping for every k: the list, the references the store counts on a memo
    // object among its items, the Python references of its items and the language cache are
    // as they were, and so is the list read anew from its address after a commit; the call
    // that completes makes the whole change. An extend that fails part way keeps the items
    // it appended before the failure, and nothing more.
    class PyListFailTest : public test::MemoTypesTest
    {
    public:
        // test::failEachPassOf runs the calls and readies and reads the objects
        using MemoTypesTest::exec;

        void SetUp() override
        {
            MemoTypesTest::SetUp();
            bindModuleFunction("list", "hlist");
            bind("Holder");
        }

        using State = test::MemoItemsState;

        // A stored List of an int, a str, a memo object, a List and a float, committed.
        void prepare()
        {
            ASSERT_TRUE(run("holder, memo = Holder(), Holder()\n"
                            "holder.items = [1, 'x' * 50, memo, [2, 'y' * 50], 3.5]\n"
                            "nested, made = holder.items[3], None\n"
                            "def shape(v):\n"
                            "    if v is memo:\n"
                            "        return 'memo'\n"
                            "    if isinstance(v, (type(nested), list)):\n"
                            "        return [shape(x) for x in v]\n"
                            "    return v\n"));
            workspace().commit();
        }

        State observe()
        {
            const shared_py_object memo = eval("memo");
            const std::int64_t held = evalInt("sum(x is memo for x in list(holder.items) + list(made or []))");
            State state{PyUnicode_AsUTF8(eval("repr(shape([holder.items, made]))").get()),
                        std::int64_t(test::storedRefsOf(memo.get())) - held, Py_REFCNT(memo.get()),
                        Py_REFCNT(eval("nested").get()), workspace().getLangCache()->size()};
            return state;
        }

        // The list as stored: read from a handle opened anew at its address after a commit.
        std::string stored()
        {
            workspace().commit();
            const shared_py_object items = eval("holder.items");
            const PyToolkit::List &live = reinterpret_cast<ListRecord *>(items.get())->ext();
            const PyToolkit::List fresh(m_fixture, live.getAddress());
            const shared_py_object plain(PyList_New(0));
            for (std::uint64_t i = 0; i < fresh.size(); ++i) {
                PyList_Append(plain.get(), fresh.getItem(i).get());
            }
            PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "fresh", plain.get());
            const std::string text = PyUnicode_AsUTF8(eval("repr(shape(fresh))").get());
            PyDict_DelItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "fresh");
            return text;
        }
    };

    TEST_F(PyListFailTest, AFailedCallLeavesTheListTheReferencesAndTheFileAsTheyWere)
    {
        const test::FailCall cases[] = {
            {"item set", "holder.items[1] = 'z' * 50"},
            {"item set to a memo object", "holder.items[0] = memo"},
            {"item set over the memo object", "holder.items[2] = [memo]"},
            {"item deletion", "del holder.items[2]"},
            {"append", "holder.items.append('w' * 50)"},
            {"append of a memo object", "holder.items.append(memo)"},
            {"append of a plain list", "holder.items.append(['v' * 50, memo])"},
            {"extend", "holder.items.extend(('u' * 50, memo, [4], 5))", true},
            {"extend by itself", "holder.items.extend(holder.items)", true},
            {"pop", "holder.items.pop()"},
            {"pop of the front", "holder.items.pop(0)"},
            {"remove", "holder.items.remove(memo)"},
            {"clear", "holder.items.clear()"},
            {"list()", "made = hlist(['t' * 50, memo, [6]])"},
            {"list() of a List", "made = hlist(holder.items)"},
            {"copy", "made = holder.items.copy()"},
            {"+", "made = holder.items + ['s' * 50, memo]"},
            {"*", "made = holder.items * 3"},
            {"* 0", "made = holder.items * 0"},
        };
        std::uint64_t failed_runs = 0;
        for (const test::FailCall &c : cases) {
            SCOPED_TRACE(c.name);
            failed_runs += test::failEachPassOf(
                *this, c.call, c.partial,
                [](const State &after, const State &changed) {
                    EXPECT_EQ(after.m_items, changed.m_items);
                    EXPECT_EQ(after.m_memo_refs, changed.m_memo_refs);
                },
                [](const State &after, const State &before) {
                    // the items before the failure, whose references the store counts
                    EXPECT_EQ(evalInt("len(holder.items) >= 5 and list(holder.items)[:5] == "
                                      "[1, 'x' * 50, memo, [2, 'y' * 50], 3.5]"),
                              1);
                    EXPECT_EQ(after.m_memo_refs, before.m_memo_refs);
                });
        }
        EXPECT_GT(failed_runs, 0u);
    }

}
