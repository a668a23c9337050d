#include "bindings/python/MemoTestSupport.hpp"

#include <cstdint>
#include <ostream>
#include <string>

#include <bindings/python/CollectionRecords.hpp>
#include <bindings/python/Memo.hpp>

#include "bindings/python/collections/CollectionFailSupport.hpp"

namespace hvk::python
{

    // Every mutating call of a stored Set or WeakSet and every call that makes one, failed at
    // the k-th allocation or mapping for every k: the sets, the references the store counts on
    // the memo objects among their items, the Python references of those objects and the
    // language cache are as they were, and so are the sets read anew from their addresses after
    // a commit; the call that completes makes the whole change. A call over several items that
    // fails part way keeps what it did before the failure, and nothing more, in memory and in
    // the file alike.
    class PySetFailTest : public test::MemoTypesTest
    {
    public:
        // test::failEachPassOf runs the calls and readies and reads the objects
        using MemoTypesTest::exec;

        void SetUp() override
        {
            MemoTypesTest::SetUp();
            for (const char *name : {"set", "weak_set", "open"}) {
                bindModuleFunction(name, std::string("h") + name);
            }
            bind("Holder");
        }

        struct State
        {
            std::string m_items;
            // the store's references of each memo object beyond the Set items that stand for it
            std::int64_t m_memo_refs;
            std::int64_t m_memo2_refs;
            Py_ssize_t m_memo_py_refs;
            std::uint64_t m_cached;

            bool operator==(const State &) const = default;

            friend void PrintTo(const State &state, std::ostream *out)
            {
                *out << state.m_items << "; memo refs " << state.m_memo_refs << "/" << state.m_memo2_refs
                     << "; Python refs " << state.m_memo_py_refs << "; cached " << state.m_cached;
            }
        };

        // holder.s: a stored Set of an int, a str, a memo object, two tuples and a float, where 1
        // and (2, 3) share a hash; holder.w: a WeakSet of two memo objects of the prefix and one
        // of prefix b; other: a Set of memo2 and a str; committed.
        void prepare()
        {
            ASSERT_TRUE(run("hopen('b')\n"
                            "far = Holder()\n"
                            "hopen('a')\n"
                            "holder, memo, memo2 = Holder(), Holder(), Holder()\n"
                            "holder.s = {1, 'x' * 50, memo, (2, 'y' * 50), 3.5, (2, 3)}\n"
                            "holder.w = hweak_set([memo, memo2, far])\n"
                            "s, w, made, other = holder.s, holder.w, None, hset([memo2, 'k' * 50])\n"
                            "def shape(v):\n"
                            "    for name, known in (('memo', memo), ('memo2', memo2), ('far', far), ('holder', holder)):\n"
                            "        if v is known:\n"
                            "            return name\n"
                            "    if type(v).__name__ in ('Tuple', 'tuple'):\n"
                            "        return tuple(shape(x) for x in v)\n"
                            "    if type(v).__name__ in ('Set', 'WeakSet', 'set', 'list'):\n"
                            "        return sorted(repr(shape(x)) for x in v)\n"
                            "    return v\n"
                            "def strong(v):\n"
                            "    return list(v) if type(v).__name__ == 'Set' else []\n"));
            workspace().commit();
        }

        static std::string text(const char *source) { return PyUnicode_AsUTF8(eval(source).get()); }

        // The contents of the sets as they read now.
        static std::string contents()
        {
            return text("repr(shape([holder.s, holder.w, getattr(holder, 't', None), made]))");
        }

        State observe()
        {
            const shared_py_object memo = eval("memo");
            const std::int64_t held = evalInt("sum(x is memo for x in strong(holder.s) + strong(made) + "
                                              "strong(getattr(holder, 't', None)))");
            const std::int64_t held2 = evalInt("sum(x is memo2 for x in strong(holder.s) + strong(made) + "
                                               "strong(getattr(holder, 't', None)))");
            return State{contents(), std::int64_t(test::storedRefsOf(memo.get())) - held,
                         std::int64_t(test::storedRefsOf(eval("memo2").get())) - held2, Py_REFCNT(memo.get()),
                         workspace().getLangCache()->size()};
        }

        // The items of a set handle opened anew at the address.
        template <typename CoreT> static shared_py_object itemsAt(const swine_ptr<Fixture> &fixture, Address address)
        {
            const CoreT fresh(fixture, address);
            const auto iterator = fresh.getIterator(shared_py_object::fromBorrowed(Py_None));
            shared_py_object items(PyList_New(0));
            while (!iterator->is_end()) {
                PyList_Append(items.get(), iterator->next().get());
            }
            return items;
        }

        // holder.s and holder.w as stored: read from handles opened anew at their addresses
        // after a commit.
        std::string stored()
        {
            workspace().commit();
            const Address set = reinterpret_cast<SetRecord *>(eval("holder.s").get())->ext().getAddress();
            const Address weak = reinterpret_cast<WeakSetRecord *>(eval("holder.w").get())->ext().getAddress();
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            PyDict_SetItemString(globals, "fresh_s", itemsAt<PyToolkit::Set>(m_fixture, set).get());
            PyDict_SetItemString(globals, "fresh_w", itemsAt<PyToolkit::WeakSet>(m_fixture, weak).get());
            const std::string stored = text("repr(shape([fresh_s, fresh_w]))");
            PyDict_DelItemString(globals, "fresh_s");
            PyDict_DelItemString(globals, "fresh_w");
            return stored;
        }

        static std::string storedNow() { return text("repr(shape([holder.s, holder.w]))"); }
    };

    TEST_F(PySetFailTest, AFailedCallLeavesTheSetsTheReferencesAndTheFileAsTheyWere)
    {
        const test::FailCall cases[] = {
            {"add", "s.add('z' * 50)"},
            {"add of a memo object", "s.add(memo2)"},
            {"add of a tuple", "s.add((4, 'v' * 50, memo2))"},
            {"remove", "s.remove('x' * 50)"},
            {"remove of the memo object", "s.remove(memo)"},
            {"remove of the tuple", "s.remove((2, 'y' * 50))"},
            {"remove of an item of a shared hash", "s.remove((2, 3))"},
            {"remove of the other item of a shared hash", "s.remove(1)"},
            {"add of a third item of a shared hash", "s.add((4, 5))"},
            {"discard", "s.discard(3.5)"},
            {"pop", "s.pop()"},
            {"clear", "s.clear()"},
            {"update", "s.update(['u' * 50, memo2, (5,), 6])", true},
            {"|=", "s |= ['t' * 50, memo2]", true},
            {"&=", "s &= [1, memo]", true},
            {"-=", "s -= ['x' * 50, memo, 7]", true},
            {"^=", "s ^= [1, 'n' * 50, memo2]", true},
            {"set()", "made = hset(['q' * 50, memo, (8,)])"},
            {"copy", "made = s.copy()"},
            {"union", "made = s.union(['p' * 50], other)"},
            {"|", "made = s | {'o' * 50}"},
            {"intersection", "made = s.intersection([1, memo, 9])"},
            {"intersection of two", "made = s.intersection([memo, 1, 'k' * 50], other)"},
            {"difference of two", "made = s.difference(other, [1])"},
            {"&", "made = s & {memo, 3.5}"},
            {"difference", "made = s.difference([1])"},
            {"-", "made = s - {memo}"},
            {"symmetric_difference", "made = s.symmetric_difference([1, 'm' * 50])"},
            {"^", "made = s ^ {memo2}"},
            {"a plain set stored", "holder.t = {'l' * 50, memo2}"},
            {"weak add", "w.add(holder)"},
            {"weak remove", "w.remove(memo)"},
            {"weak remove of another prefix's object", "w.remove(far)"},
            {"weak discard", "w.discard(memo2)"},
            {"weak clear", "w.clear()"},
            {"weak copy", "made = w.copy()"},
            {"weak_set()", "made = hweak_set([memo, holder, far])"},
        };
        std::uint64_t failed_runs = 0;
        for (const test::FailCall &c : cases) {
            SCOPED_TRACE(c.name);
            failed_runs += test::failEachPassOf(
                *this, c.call, c.partial,
                [](const State &after, const State &changed) {
                    EXPECT_EQ(after.m_items, changed.m_items);
                    EXPECT_EQ(after.m_memo_refs, changed.m_memo_refs);
                    EXPECT_EQ(after.m_memo2_refs, changed.m_memo2_refs);
                },
                [this](const State &after, const State &before) {
                    // what the sets hold is counted, in memory and in the file alike
                    EXPECT_EQ(after.m_memo_refs, before.m_memo_refs);
                    EXPECT_EQ(after.m_memo2_refs, before.m_memo2_refs);
                    const std::string now = storedNow();
                    EXPECT_EQ(stored(), now);
                });
        }
        EXPECT_GT(failed_runs, 0u);
    }

}
