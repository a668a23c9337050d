#include "bindings/python/MemoTestSupport.hpp"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <bindings/python/CollectionRecords.hpp>
#include <object_model/dict/Dict.hpp>

#include "bindings/python/collections/CollectionFailSupport.hpp"

namespace hvk::python
{

    // Every mutating call of a stored Dict and every creator of one, failed at the k-th
    // allocation or mapping for every k: the pairs, the references the store counts on a memo
    // object among its keys and values, the Python references and the language cache are as
    // they were, and so is the dict read anew from its address after a commit; the call that
    // completes makes the whole change. A call of several assignments that fails midway keeps
    // the assignments before the failure, and nothing more.
    class PyDictFailTest : public test::MemoTypesTest
    {
    public:
        // test::failEachPassOf runs the calls and readies and reads the objects
        using MemoTypesTest::exec;

        void SetUp() override
        {
            MemoTypesTest::SetUp();
            bindModuleFunction("dict", "hdict");
            bind("Holder");
        }

        using State = test::MemoItemsState;

        static PyObject *globals() { return PyModule_GetDict(PyImport_AddModule("__main__")); }
        static std::string evalText(const char *source) { return PyUnicode_AsUTF8(eval(source).get()); }

        // A stored Dict, committed: keys of an int, strs, a memo object and two tuples that
        // share a hash (and so a bucket); values of a str, the memo object, a List, a float;
        // and a Dict to update it from.
        void prepare()
        {
            ASSERT_TRUE(run("holder, memo = Holder(), Holder()\n"
                            "holder.items = {1: 'a' * 50, 'x' * 50: memo, 2: [2, 'y' * 50], (1, 2): 3.5,\n"
                            "                (2, 1): 'p' * 50, memo: 'm' * 50}\n"
                            "nested, made, source = holder.items[2], None, hdict({'o' * 50: memo, 1: 2})\n"
                            "def seq(v):\n"
                            "    return not isinstance(v, (str, bytes)) and hasattr(v, '__iter__')\n"
                            "def shape(v):\n"
                            "    if v is memo:\n"
                            "        return 'memo'\n"
                            "    if hasattr(v, 'keys'):\n"
                            "        return sorted((repr(shape(k)), repr(shape(v[k]))) for k in v.keys())\n"
                            "    return [shape(x) for x in v] if seq(v) else v\n"
                            "def refs(v):\n"
                            "    if v is memo:\n"
                            "        return 1\n"
                            "    if hasattr(v, 'keys'):\n"
                            "        return sum(refs(k) + refs(v[k]) for k in v.keys())\n"
                            "    return sum(refs(x) for x in v) if seq(v) else 0\n"));
            workspace().commit();
        }

        State observe()
        {
            const shared_py_object memo = eval("memo");
            const std::int64_t held = evalInt("refs([holder.items, made, source])");
            return State{evalText("repr(shape([holder.items, made]))"), std::int64_t(test::storedRefsOf(memo.get())) - held,
                         Py_REFCNT(memo.get()), Py_REFCNT(eval("nested").get()), workspace().getLangCache()->size()};
        }

        // The pairs as stored: read from a handle opened anew at the dict's address after a
        // commit.
        std::string stored()
        {
            workspace().commit();
            const shared_py_object items = eval("holder.items");
            const PyToolkit::Dict &live = reinterpret_cast<DictRecord *>(items.get())->ext();
            const PyToolkit::Dict fresh(m_fixture, live.getAddress());
            const shared_py_object plain(PyDict_New());
            const auto it = fresh.getIterator(shared_py_object::fromBorrowed(Py_None), object_model::IteratorType::ITEMS);
            while (!it->isEnd()) {
                const shared_py_object pair = it->next();
                PyDict_SetItem(plain.get(), PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1));
            }
            PyDict_SetItemString(globals(), "fresh", plain.get());
            const std::string text = evalText("repr(shape(fresh))");
            PyDict_DelItemString(globals(), "fresh");
            return text;
        }
    };

    TEST_F(PyDictFailTest, AFailedCallLeavesTheDictTheReferencesAndTheFileAsTheyWere)
    {
        struct Case
        {
            const char *name;
            const char *call;
            // for a call of several assignments: the assignments one by one, a failure midway
            // keeping those before it
            std::vector<std::string> steps = {};
        };
        const Case cases[] = {
            {"a new key", "holder.items['n' * 50] = 'v' * 50"},
            {"a new key in a shared bucket", "holder.items[(3, 0)] = 'w' * 50"},
            {"a new memo key", "holder.items[(memo, 5)] = [memo]"},
            {"a replaced value", "holder.items['x' * 50] = 'z' * 50"},
            {"a value replaced by the memo object", "holder.items[1] = memo"},
            {"the memo value replaced by a list", "holder.items['x' * 50] = [memo, 'q' * 50]"},
            {"a replaced value in a shared bucket", "holder.items[(2, 1)] = 'r' * 50"},
            {"a value replaced under an equal key", "holder.items[1.0] = 's' * 50"},
            {"deletion", "del holder.items[1]"},
            {"deletion of the memo key", "del holder.items[memo]"},
            {"deletion from a shared bucket", "del holder.items[(2, 1)]"},
            {"pop", "holder.items.pop('x' * 50)"},
            {"setdefault", "holder.items.setdefault('t' * 50, [memo])"},
            {"update",
             "holder.items.update([('u' * 50, memo), (2, 5), ((3, 0), [6])])",
             {"holder.items['u' * 50] = memo", "holder.items[2] = 5", "holder.items[(3, 0)] = [6]"}},
            {"update by keywords",
             "holder.items.update(kw='k' * 50, other=memo)",
             {"holder.items['kw'] = 'k' * 50", "holder.items['other'] = memo"}},
            {"update from a Dict",
             "holder.items.update(source)",
             {"holder.items[1] = 2", "holder.items['o' * 50] = memo"}},
            {"clear", "holder.items.clear()"},
            {"dict()", "made = hdict({'t' * 50: memo, 3: [6]}, k=1)"},
            {"dict() of a Dict", "made = hdict(holder.items)"},
            {"copy", "made = holder.items.copy()"},
            {"fromkeys", "made = holder.items.fromkeys(['f' * 50, memo, (1, 2)], 'g' * 50)"},
        };
        std::uint64_t failed_runs = 0;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // the states the steps pass through, the first and the last among them
            prepare();
            std::vector<std::string> passed = {observe().m_items};
            for (const std::string &step : c.steps) {
                exec(step);
                passed.push_back(observe().m_items);
            }
            failed_runs += test::failEachPassOf(
                *this, c.call, !c.steps.empty(),
                [&](const State &after, const State &changed) {
                    EXPECT_EQ(after.m_items, changed.m_items);
                    EXPECT_EQ(after.m_memo_refs, changed.m_memo_refs);
                    if (!c.steps.empty()) {
                        EXPECT_EQ(changed.m_items, passed.back());
                    }
                },
                [&](const State &after, const State &before) {
                    EXPECT_NE(std::find(passed.begin(), passed.end(), after.m_items), passed.end()) << after.m_items;
                    EXPECT_EQ(after.m_memo_refs, before.m_memo_refs);
                    EXPECT_EQ(stored(), evalText("repr(shape(holder.items))"));
                });
        }
        EXPECT_GT(failed_runs, 0u);
    }

}
