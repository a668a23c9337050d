// Memo objects made through their types over the process's workspace holder: what a stored
// object registers (cache entry, type tags), the singleton redirect of set_prefix, the dispatch
// tables, the hash slot, and construction and writes failing part-way.
#include "bindings/python/MemoTestSupport.hpp"

#include "bindings/python/FrameSupport.hpp"
#include "support/ApiMutex.hpp"
#include "support/FailNth.hpp"
#include "workspace/CollectorTestSupport.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <bindings/python/CollectionRecords.hpp>
#include <bindings/python/Memo.hpp>
#include <bindings/python/PyAPI.hpp>
#include <bindings/python/MemoExpiredRef.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/TypeDispatch.hpp>
#include <bindings/python/Types.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/object/ObjectInitializerManager.hpp>
#include <object_model/object/o_object_base.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <workspace/LangCache.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    using object_model::TypeObjectSharedPtr;

    class MemoObjectTest : public test::MemoTypesTest
    {
    protected:
        template <typename MemoT = MemoRecord> static std::uint32_t tagRefsOf(PyObject *object)
        {
            const auto &record = *coreOf<MemoT>(object).getHandle();
            return reinterpret_cast<const object_model::o_object_base &>(record).getHeader().getTagRefs();
        }
        // The unique addresses the prefix's tag index lists under the class's type tag.
        std::set<std::uint64_t> taggedBy(const object_model::Class &cls) const
        {
            const auto &tags = m_fixture->getResourceManager().select<object_model::TagIndex>();
            std::set<std::uint64_t> found;
            const auto query = tags.makeIterator({TagAddress(cls.getAddress())}, -1);
            while (query && !query->isEnd()) {
                UniqueAddress key;
                query->next(&key);
                found.insert(key.getValue());
            }
            return found;
        }
        // A new record of the type around a new stored collection made from the arguments.
        template <typename RecordT, typename... Args> shared_py_object made(PyTypeObject &type, Args &&...args)
        {
            shared_py_object object(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&type)));
            const FixtureLock lock(m_fixture);
            reinterpret_cast<RecordT *>(object.get())->makeNew(m_fixture, std::forward<Args>(args)...);
            return object;
        }
        static std::uint64_t pendingInitializers()
        {
            return object_model::ObjectInitializerManager::instance().getActiveCount();
        }
    };

    // A stored object is cached under its address and gets one type tag per class of its memo
    // chain, none with no_default_tags; so does one written early, when its own initialiser
    // stores a reference to it (its initialiser's end then finds it stored).
    TEST_F(MemoObjectTest, AStoredObjectIsCachedAndTaggedByItsChain)
    {
        bind("Base");
        bind("Derived", "pass", "", "Base");
        bind("Untagged", "pass", "no_default_tags=True");
        bind("Early", "def __init__(self, holder):\n    holder.child = self\n    self.after = 1", "", "Base");
        ASSERT_TRUE(run("holder = Derived()\n"));
        const std::uint64_t cached = workspace().getLangCache()->size();
        ASSERT_TRUE(run("derived = Derived()\nuntagged = Untagged()\nearly = Early(holder)\n"));
        EXPECT_EQ(workspace().getLangCache()->size(), cached + 3);
        EXPECT_EQ(eval("holder.child is early and early.after == 1").get(), Py_True);
        {
            const FixtureLock lock(m_fixture);
            m_fixture->flush();
        }
        EXPECT_EQ(tagRefsOf(eval("derived").get()), 2u) << "Derived and Base";
        EXPECT_EQ(tagRefsOf(eval("untagged").get()), 0u);
        EXPECT_EQ(tagRefsOf(eval("early").get()), 2u) << "Early and Base";
        const auto at = [](const char *name) { return PyToolkit::getMemoUniqueAddress(eval(name).get()).getValue(); };
        const auto classOf = [](const char *name) { return &coreOf<MemoRecord>(eval(name).get()).getType(); };
        using Addresses = std::set<std::uint64_t>;
        EXPECT_EQ(taggedBy(*classOf("derived")), (Addresses{at("holder"), at("derived")}));
        EXPECT_EQ(taggedBy(*classOf("early")), Addresses{at("early")});
        EXPECT_EQ(taggedBy(*classOf("early")->getBaseClassPtr()), (Addresses{at("holder"), at("derived"), at("early")}));
        EXPECT_TRUE(taggedBy(*classOf("untagged")).empty());
        EXPECT_EQ(getFixtureOf(eval("derived").get()).get(), m_fixture.get());
    }

    // An immutable object gets its cache entry and one type tag per class of its chain however
    // it is first written: stored by reference in a stored object, by its id, or by a reference
    // inside its own initialiser; none with no_default_tags.
    TEST_F(MemoObjectTest, AnImmutableObjectIsCachedAndTaggedHoweverItIsWritten)
    {
        bind("FrozenBase", "pass", "immutable=True");
        bind("Frozen", "def __init__(self, holder=None):\n    self.x = 1\n    if holder:\n        holder.early = self",
             "immutable=True", "FrozenBase");
        bind("Untagged", "pass", "immutable=True, no_default_tags=True");
        bind("Holder");
        static PyMethodDef uuid_of = {
            "uuid_of", [](PyObject *, PyObject *object) -> PyObject * {
                return runLocked([object] { return tryGetUUID(object); });
            },
            METH_O, nullptr};
        const shared_py_object function(PyCFunction_New(&uuid_of, nullptr));
        PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "uuid_of", function.get());
        ASSERT_TRUE(run("holder = Holder()\n"));
        const struct
        {
            const char *m_how;
            const char *m_source;
            const char *m_name;
            std::uint32_t m_tags;
        } cases[] = {
            {"stored by reference", "by_ref = Frozen()\nholder.f = by_ref\n", "by_ref", 2},
            {"stored by its id", "by_id = Frozen()\nuuid_of(by_id)\n", "by_id", 2},
            {"referred to in its initialiser", "early = Frozen(holder)\n", "early", 2},
            {"untagged, by reference", "untagged = Untagged()\nholder.u = untagged\n", "untagged", 0},
        };
        for (const auto &c : cases) {
            const std::uint64_t cached = workspace().getLangCache()->size();
            ASSERT_TRUE(run(c.m_source)) << c.m_how;
            const shared_py_object object = eval(c.m_name);
            ASSERT_TRUE(PyToolkit::isMaterialized(object.get())) << c.m_how;
            EXPECT_EQ(workspace().getLangCache()->size(), cached + 1) << c.m_how;
            const std::uint64_t address = coreOf<MemoImmutableRecord>(object.get()).getAddress().m_value;
            const shared_py_object found(m_fixture->getLangCacheView().get(address));
            EXPECT_EQ(found.get(), object.get()) << c.m_how;
            if (found) {
                decExtRef(found.get());
            }
            {
                const FixtureLock lock(m_fixture);
                m_fixture->flush();
            }
            EXPECT_EQ(tagRefsOf<MemoImmutableRecord>(object.get()), c.m_tags) << c.m_how;
            const object_model::Class *cls = &coreOf<MemoImmutableRecord>(object.get()).getType();
            const std::uint64_t unique = PyToolkit::getMemoUniqueAddress(object.get()).getValue();
            for (; cls; cls = cls->getBaseClassPtr()) {
                EXPECT_EQ(taggedBy(*cls).count(unique), c.m_tags ? 1u : 0u) << c.m_how << " " << cls->getName();
            }
        }
    }

    // Moving a pending singleton into a prefix that holds the type's singleton makes the
    // constructor give the stored one; the pending object's members never reach a record.
    TEST_F(MemoObjectTest, SetPrefixToAPrefixWithTheSingletonGivesTheStoredOne)
    {
        static PyMethodDef move = {
            "move_to",
            [](PyObject *, PyObject *args) -> PyObject * {
                PyObject *object = nullptr;
                const char *name = nullptr;
                if (!PyArg_ParseTuple(args, "Os", &object, &name)) {
                    return nullptr;
                }
                return runLocked([&] { return MemoObject_set_prefix<MemoRecord>(object, name); });
            },
            METH_VARARGS, nullptr};
        const shared_py_object function(PyCFunction_New(&move, nullptr));
        PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "move_to", function.get());
        bind("Only", "redirect = False\ndef __init__(self):\n    if Only_cls.redirect:\n        move_to(self, 'a')\n"
                     "        move_to(self, 'p2')\n    self.where = 'here'",
             "singleton=True");
        const swine_ptr<Fixture> p2 = workspace().open(PrefixName("p2"), AccessType::READ_WRITE);
        ASSERT_TRUE(run("stored = Only()\nstored.where = 'p2'\n"));
        workspace().open(PrefixName("a"), AccessType::READ_WRITE);
        ASSERT_TRUE(run("Only_cls.redirect = True\nmoved = Only()\n"));
        EXPECT_EQ(eval("moved.where").get() == nullptr, false);
        EXPECT_STREQ(PyUnicode_AsUTF8(eval("moved.where").get()), "p2");
        EXPECT_EQ(getFixtureOf(eval("moved").get()).get(), p2.get());
        EXPECT_TRUE(eval("moved == stored").get() == Py_True);
        EXPECT_EQ(pendingInitializers(), 0u);
        // a stored object, or one with members, stays where it is
        const shared_py_object stored = eval("stored");
        EXPECT_FALSE(shared_py_object(runLocked([&] { return MemoObject_set_prefix<MemoRecord>(stored.get(), "a"); })));
        EXPECT_EQ(test::takePyError().m_text, "set_prefix failed: object already initialized");
        EXPECT_EQ(shared_py_object(runLocked([&] { return MemoObject_set_prefix<MemoRecord>(stored.get(), nullptr); }))
                      .get(),
                  Py_None);
    }

    // The tables by kind: a memo object's fixture and id, a placeholder's id of the same form,
    // no fixture for kinds without an entry, and refusals for ids and deletions of others.
    TEST_F(MemoObjectTest, DispatchByKind)
    {
        bind("Plain");
        const shared_py_object object = eval("Plain()");
        ASSERT_TRUE(object);
        const shared_py_object id(runLocked([&] { return tryGetUUID(object.get()); }));
        ASSERT_TRUE(id);
        const UniqueAddress address = PyToolkit::getMemoUniqueAddress(object.get());
        const shared_py_object placeholder(MemoExpiredRef_new(m_fixture->getUUID(), address));
        const shared_py_object placeholder_id(runLocked([&] { return tryGetUUID(placeholder.get()); }));
        ASSERT_TRUE(placeholder_id);
        EXPECT_STREQ(PyUnicode_AsUTF8(placeholder_id.get()), PyUnicode_AsUTF8(id.get()));
        const shared_py_object number = eval("5");
        EXPECT_FALSE(getFixtureOf(number.get()));
        const shared_py_object list = eval("[]");
        EXPECT_FALSE(getFixtureOf(list.get()));
        // the stored collections and the index: their prefix; weak sets and byte arrays: none
        const char bytes[] = "abc";
        const struct
        {
            shared_py_object m_object;
            bool m_has_fixture;
        } collections[] = {
            {made<ListRecord>(ListObjectType), true},
            {made<DictRecord>(DictObjectType), true},
            {made<TupleRecord>(TupleObjectType, object_model::tag_new_tuple(), 2u), true},
            {made<SetRecord>(SetObjectType), true},
            {made<IndexRecord>(IndexObjectType), true},
            {made<WeakSetRecord>(WeakSetObjectType), false},
            {made<ByteArrayRecord>(ByteArrayObjectType, bytes, 3u), false},
        };
        for (const auto &[collection, has_fixture] : collections) {
            EXPECT_EQ(getFixtureOf(collection.get()).get(), has_fixture ? m_fixture.get() : nullptr)
                << Py_TYPE(collection.get())->tp_name;
        }
        const shared_py_object empty(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&ListObjectType)));
        EXPECT_THROW(getFixtureOf(empty.get()), InternalException);
        EXPECT_FALSE(shared_py_object(runLocked([&] { return tryGetUUID(number.get()); })));
        EXPECT_EQ(test::takePyError().m_text, "Unable to generate UUID for: int type");
        dropInstance(bindings::TypeId::INTEGER, number.get());
        EXPECT_FALSE(errorIsSet());
    }

    // delete of an object a tag refers to is refused and changes nothing, also while the tag is
    // only queued; once the tag is removed it succeeds and the object reads expired.
    TEST_F(MemoObjectTest, DeleteIsRefusedWhileATagRefersToTheObject)
    {
        bind("Tagged");
        ASSERT_TRUE(run("t = Tagged()\nt.n = 1\n"));
        const shared_py_object object = eval("t");
        const shared_py_object tag(PyUnicode_FromString("red"));
        PyObject *tag_args[] = {tag.get()};
        auto &tags = m_fixture->getResourceManager().select<object_model::TagIndex>();
        const shared_py_object args(Py_BuildValue("(O)", object.get()));
        const auto del = [&] { return test::callModuleFunction("delete", args.get()); };
        for (const bool flushed : {false, true}) {
            {
                const FixtureLock lock(m_fixture);
                tags.addTags(object.get(), tag_args, 1);
                if (flushed) {
                    m_fixture->flush();
                }
            }
            EXPECT_FALSE(del()) << flushed;
            EXPECT_EQ(test::takePyError().m_text, "Cannot delete a memo object with references");
            EXPECT_EQ(eval("t.n").get(), eval("1").get()) << flushed;
            const FixtureLock lock(m_fixture);
            tags.removeTags(object.get(), tag_args, 1);
        }
        EXPECT_EQ(del().get(), Py_None);
        EXPECT_FALSE(shared_py_object(PyObject_GetAttrString(object.get(), "n")));
        const test::PyError error = test::takePyError();
        EXPECT_EQ(error.m_type, PyToolkit::getTypeManager().getReferenceError());
        EXPECT_EQ(error.m_text, "Memo instance expired");
    }

    // Hashes: a stored object's unique address (either kind), a pending immutable one by
    // identity, a pending mutable one refused.
    TEST_F(MemoObjectTest, HashSlot)
    {
        bind("Hashed", "check = False\ndef __init__(self):\n    global seen\n    if Hashed_cls.check:\n"
                       "        try:\n            hash(self)\n        except RuntimeError as e:\n            seen = str(e)");
        bind("Frozen", "pass", "immutable=True");
        ASSERT_TRUE(run("h = Hashed()\nf = Frozen()\nf.x = 1\n"));
        const shared_py_object hashed = eval("h");
        const shared_py_object frozen = eval("f");
        EXPECT_EQ(PyObject_Hash(frozen.get()), static_cast<Py_hash_t>(reinterpret_cast<std::uintptr_t>(frozen.get())));
        ASSERT_TRUE(run("holder = Hashed()\nholder.f = f\n"));
        EXPECT_EQ(PyObject_Hash(frozen.get()),
                  static_cast<Py_hash_t>(PyToolkit::getMemoUniqueAddress(frozen.get()).getValue()));
        EXPECT_EQ(PyObject_Hash(hashed.get()),
                  static_cast<Py_hash_t>(PyToolkit::getMemoUniqueAddress(hashed.get()).getValue()));
        ASSERT_TRUE(run("Hashed_cls.check = True\nHashed()\n"));
        EXPECT_STREQ(PyUnicode_AsUTF8(eval("seen").get()), "Memo object is not initialized");
    }

    // Construction whose k-th allocation fails raises, writes no record and leaves no pending
    // initializer; a write whose allocation fails leaves the member as it was.
    TEST_F(MemoObjectTest, ConstructionAndWritesFailingPartWay)
    {
        bind("Texts", "def __init__(self):\n    self.a = 'x' * 300\n    self.b = b'y' * 300\n    self.n = 1");
        ASSERT_TRUE(run("kept = Texts()\n"));
        const std::uint64_t cached = workspace().getLangCache()->size();
        const std::uint64_t failures = test::forEachFailure(
            "memspace.alloc",
            [&](std::uint64_t) {
                const shared_py_object made = eval("Texts()");
                if (!made) {
                    throw std::runtime_error("construction failed");
                }
            },
            [&](std::uint64_t k, bool failed) {
                // the printed error's traceback holds the failed object's frame
                PyErr_Clear();
                ASSERT_TRUE(run("import sys\nsys.last_type = sys.last_value = sys.last_traceback = None\n"));
                EXPECT_EQ(pendingInitializers(), 0u) << k;
                if (failed) {
                    EXPECT_EQ(workspace().getLangCache()->size(), cached) << k;
                }
            });
        EXPECT_GT(failures, 0u);
        test::forEachFailure(
            "memspace.alloc",
            [&](std::uint64_t) {
                if (!run("kept.a = 'z' * 400\n")) {
                    throw std::runtime_error("write failed");
                }
            },
            [&](std::uint64_t k, bool failed) {
                if (failed) {
                    EXPECT_STREQ(PyUnicode_AsUTF8(eval("kept.a").get()), std::string(300, 'x').c_str()) << k;
                }
            });
        EXPECT_STREQ(PyUnicode_AsUTF8(eval("kept.a").get()), std::string(400, 'z').c_str());
    }

    // A type whose class a read-only prefix lacks cannot make an object there: the failed
    // object gives its initializer back, and an object made afterwards is stored as usual.
    TEST_F(MemoObjectTest, ConstructionRefusedByAReadOnlyPrefixLeavesNoInitializer)
    {
        bind("Missing", "def __init__(self, n=None):\n    if n:\n        self.n = n");
        workspace().open(PrefixName("ro"), AccessType::READ_WRITE);
        workspace().commit();
        workspace().close(PrefixName("ro"));
        const swine_ptr<Fixture> read_only = workspace().open(PrefixName("ro"), AccessType::READ_ONLY);
        const auto held = read_only.use_count();
        const std::uint64_t active = pendingInitializers();
        for (const char *source : {"Missing()", "Missing(1)"}) {
            EXPECT_FALSE(eval(source)) << source;
            PyErr_Clear();
            ASSERT_TRUE(run("import sys\nsys.last_type = sys.last_value = sys.last_traceback = None\n"));
            EXPECT_EQ(pendingInitializers(), active) << source;
        }
        EXPECT_EQ(read_only.use_count(), held) << "no initializer holds the fixture";
        workspace().open(PrefixName("a"), AccessType::READ_WRITE);
        ASSERT_TRUE(run("made = Missing(2)\n"));
        EXPECT_EQ(eval("made.n").get(), eval("2").get());
        EXPECT_EQ(pendingInitializers(), active);
    }

    // get_schema reads the stored class under the API mutex, which the caller does not hold.
    TEST_F(MemoObjectTest, GetSchemaTakesTheApiMutex)
    {
        bind("Schemed");
        ASSERT_TRUE(run("s = Schemed()\ns.n = 1\n"));
        const shared_py_object args(Py_BuildValue("(O)", eval("Schemed").get()));
        const testing::ApiMutexReleased released;
        const shared_py_object schema = test::callModuleFunction("get_schema", args.get());
        ASSERT_TRUE(schema);
        EXPECT_EQ(PyDict_Size(schema.get()), 1);
    }

    using MemoObjectStressTest = MemoObjectTest;

    // _compare of two equal objects from two threads while a third writes and commits the prefix:
    // every answer is True (each call reads the members under the API lock).
    TEST_F(MemoObjectStressTest, CompareWhileAnotherThreadCommits)
    {
        bind("Pair");
        ASSERT_TRUE(run("a = Pair()\na.n = 1\na.s = 'x' * 100\nb = Pair()\nb.n = 1\nb.s = 'x' * 100\n"
                        "c = Pair()\n"));
        const shared_py_object args(Py_BuildValue("(OO)", eval("a").get(), eval("b").get()));
        std::atomic<int> unequal = 0;
        std::atomic<bool> writing = true;
        std::vector<std::thread> readers;
        const testing::ApiMutexReleased released;
        m_gil.reset();
        for (int t = 0; t < 2; ++t) {
            readers.emplace_back([&] {
                for (int i = 0; i < 300; ++i) {
                    const GIL_Lock gil;
                    const shared_py_object result = test::callModuleFunction("_compare", args.get());
                    if (result.get() != Py_True) {
                        PyErr_Clear();
                        ++unequal;
                    }
                }
            });
        }
        std::thread writer([&] {
            for (int i = 0; i < 100 && writing; ++i) {
                {
                    const GIL_Lock gil;
                    PyRun_SimpleString("c.n = getattr(c, 'n', 0) + 1\n");
                }
                // as the autocommit thread does: the API mutex, then the global lock
                const PyToolkit::SafeRLock api = PyToolkit::lockApi();
                const GIL_Lock gil;
                workspace().commit();
            }
        });
        for (std::thread &reader : readers) {
            reader.join();
        }
        writing = false;
        writer.join();
        m_gil = std::make_unique<GIL_Lock>();
        EXPECT_EQ(unequal.load(), 0);
    }

}
