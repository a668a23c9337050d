// Atomic sections over real prefixes: what cancel rolls back and approve keeps (pages,
// allocations, recorded objects, nesting), the refusals and their texts, failures that must not
// leave a section behind, the entry points driven from asyncio code through a test builtin, and
// a stress run of sections against a running autocommit thread.
#include "workspace/ThreadTestSupport.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

#include <future>
#include <map>
#include <optional>
#include <thread>

#include <bindings/python/AtomicMutationApiScope.hpp>
#include <bindings/python/PyContexts.hpp>
#include <bindings/python/PyTagsAPI.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>
#include <core/vspace/v_object.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/AtomicContext.hpp>

namespace hvk
{

    using python::GIL_Lock;
    using python::PyToolkit;
    using python::shared_py_object;
    using test::configOf;
    using testing::ApiMutexHold;
    using testing::expectError;
    using OwnerRelation = AtomicContext::OwnerRelation;
    using TypeId = bindings::TypeId;

    namespace
    {
#pragma pack(push, 1)
        struct o_cell : o_fixed<o_cell>
        {
            std::uint64_t m_value = 0;
        };
#pragma pack(pop)

        // A stored cell behind a Python object, as a collection is behind its wrapper: the
        // handle keeps its mapping until the detach entry makes it read the record again.
        struct Cell
        {
            // by value: the stored field is not aligned
            std::uint64_t value() const { return m_handle->m_value; }

            v_object<o_cell> m_handle;
            int m_detached = 0;
        };

        // A structure of a fixture's object cache over a cell record.
        struct CachedCell
        {
            explicit CachedCell(Memspace &memspace) : m_handle(memspace) {}
            std::uint64_t getAddress() const { return m_handle.getAddress().m_value; }
            void commit() { m_handle.commit(); }
            void detach() { m_handle.detach(); }

            v_object<o_cell> m_handle;
        };

        std::map<PyObject *, Cell *> &cells()
        {
            static std::map<PyObject *, Cell *> registry;
            return registry;
        }

        void detachCell(PyObject *object)
        {
            Cell &cell = *cells().at(object);
            cell.m_handle.detach();
            ++cell.m_detached;
        }

        // A new instance of the module type that stands for the kind.
        shared_py_object makeObject(TypeId id)
        {
            // a tag set has no constructor: an empty one from no()
            if (id == TypeId::HVK_TAG_SET) {
                EXPECT_EQ(PyType_Ready(&python::TagSetType), 0);
                shared_py_object object(python::negTagSet(nullptr, nullptr, 0));
                EXPECT_EQ(PyToolkit::getTypeManager().getTypeId(object.get()), id);
                return object;
            }
            PyTypeObject *type = id == TypeId::HVK_BYTEARRAY  ? &python::ByteArrayObjectType
                                 : id == TypeId::HVK_WEAK_SET ? &python::WeakSetObjectType
                                                              : &python::ListObjectType;
            EXPECT_EQ(PyType_Ready(type), 0);
            shared_py_object object(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(type)));
            EXPECT_EQ(PyToolkit::getTypeManager().getTypeId(object.get()), id);
            return object;
        }
    }

    class AtomicContextTest : public test::WorkspaceTest
    {
    protected:
        void SetUp() override
        {
            WorkspaceTest::SetUp();
            m_workspace = makeWorkspace();
            const GIL_Lock gil;
            for (const TypeId id : {TypeId::HVK_LIST, TypeId::HVK_BYTEARRAY, TypeId::HVK_WEAK_SET}) {
                m_replaced.emplace_back(id, AtomicContext::registerDetachFunctions(id, detachCell));
            }
        }

        void TearDown() override
        {
            {
                const GIL_Lock gil;
                for (auto &[object, cell] : m_objects) {
                    cells().erase(object.get());
                }
                m_objects.clear();
                for (const auto &[id, entry] : m_replaced) {
                    AtomicContext::registerDetachFunctions(id, entry);
                }
            }
            m_workspace.reset();
            WorkspaceTest::TearDown();
        }

        // A committed cell of the fixture holding value, behind a new object of the kind.
        PyObject *makeCell(const swine_ptr<Fixture> &fixture, std::uint64_t value, TypeId id = TypeId::HVK_LIST)
        {
            Address address;
            {
                FixtureLock lock(fixture);
                v_object<o_cell> made(*fixture);
                made.modify()->m_value = value;
                address = made.getAddress();
            }
            fixture->commit();
            auto cell = std::make_unique<Cell>();
            cell->m_handle = v_object<o_cell>(mptr(*fixture, address));
            // a read maps the committed page, as a wrapper that was used before the section
            EXPECT_EQ(cell->value(), value);
            const GIL_Lock gil;
            shared_py_object object = makeObject(id);
            PyObject *raw = object.get();
            cells()[raw] = cell.get();
            m_objects.emplace_back(std::move(object), std::move(cell));
            return raw;
        }

        Cell &cellOf(PyObject *object) { return *cells().at(object); }

        // The change a mutating call makes to the cell, recorded by the fixture's innermost
        // section as the object base records a modified object.
        void setCell(const swine_ptr<Fixture> &fixture, PyObject *object, std::uint64_t value)
        {
            FixtureLock lock(fixture);
            Cell &cell = cellOf(object);
            cell.m_handle.modify()->m_value = value;
            if (AtomicContext *context = fixture->tryGetAtomicContext()) {
                const GIL_Lock gil;
                context->add(fixture->getUUID(), cell.m_handle.getAddress(), object);
            }
        }

        std::unique_ptr<AtomicContext> begin()
        {
            const GIL_Lock gil;
            return python::beginAtomic(m_workspace);
        }

        static void approve(AtomicContext &context)
        {
            const GIL_Lock gil;
            context.approve();
        }

        static void cancel(AtomicContext &context)
        {
            const GIL_Lock gil;
            context.cancel();
        }

        // No section is left open anywhere.
        void expectNoSection(const std::vector<swine_ptr<Fixture>> &fixtures) const
        {
            EXPECT_EQ(m_workspace->currentAtomicContext(), nullptr);
            for (const auto &fixture : fixtures) {
                EXPECT_EQ(fixture->tryGetAtomicContext(), nullptr);
            }
            EXPECT_EQ(AtomicContext::getOwnerRelation(), OwnerRelation::NONE);
            std::thread([] { EXPECT_TRUE(AtomicContext::tryLock().owns_lock()); }).join();
        }

        std::shared_ptr<Workspace> m_workspace;
        std::vector<std::pair<shared_py_object, std::unique_ptr<Cell>>> m_objects;
        // the records' own entries, given back at the end
        std::vector<std::pair<TypeId, AtomicContext::DetachFunction>> m_replaced;
    };

    // Cancel returns every read-write prefix to its state at the beginning: pages, allocations,
    // the object cache and the recorded objects, which read their old data again; the same
    // object changed twice is recorded once.
    TEST_F(AtomicContextTest, CancelRollsBackEveryPrefixAndRereadsRecordedObjects)
    {
        const swine_ptr<Fixture> a = m_workspace->open("a", AccessType::READ_WRITE);
        const swine_ptr<Fixture> b = m_workspace->open("b", AccessType::READ_WRITE);
        PyObject *cell = makeCell(a, 1);
        const auto pullCached = [&] {
            FixtureLock lock(b);
            return b->getObjectCache().pull<CachedCell>(true, *b);
        };
        const std::shared_ptr<CachedCell> cached_before = pullCached();
        const auto context = begin();
        const std::uint64_t cached_inside = pullCached()->getAddress();
        EXPECT_EQ(AtomicContext::getOwnerRelation(), OwnerRelation::OWNER);
        EXPECT_EQ(a->tryGetAtomicContext(), context.get());
        setCell(a, cell, 2);
        setCell(a, cell, 3);
        EXPECT_EQ(context->size(), 1u);
        addText(a, "in a");
        addText(b, "in b");
        Address fresh;
        {
            FixtureLock lock(b);
            fresh = v_object<o_cell>(*b).getAddress();
        }
        EXPECT_TRUE(b->isAddressValid(fresh, 0));
        cancel(*context);

        expectNoSection({a, b});
        EXPECT_EQ(cellOf(cell).m_detached, 1);
        EXPECT_EQ(cellOf(cell).value(), 1u);
        EXPECT_EQ(countOf(*a, "in a"), 0u);
        EXPECT_EQ(countOf(*b, "in b"), 0u);
        EXPECT_FALSE(b->isAddressValid(fresh, 0));
        EXPECT_EQ(b->getObjectCache().tryFind<CachedCell>(cached_inside), nullptr);
        EXPECT_EQ(b->getObjectCache().tryFind<CachedCell>(cached_before->getAddress()), cached_before);
        EXPECT_FALSE(a->commit()) << "nothing is left to commit";
    }

    // Prefixes of one layout hand out the same addresses: objects at one address in two
    // prefixes are two records, and a cancel makes both read their old data again.
    TEST_F(AtomicContextTest, ObjectsAtOneAddressInTwoPrefixesAreRecordedApart)
    {
        const swine_ptr<Fixture> a = m_workspace->open("a", AccessType::READ_WRITE);
        const swine_ptr<Fixture> b = m_workspace->open("b", AccessType::READ_WRITE);
        PyObject *in_a = makeCell(a, 1);
        PyObject *in_b = makeCell(b, 2);
        ASSERT_EQ(cellOf(in_a).m_handle.getAddress(), cellOf(in_b).m_handle.getAddress());
        const auto context = begin();
        setCell(a, in_a, 10);
        setCell(b, in_b, 20);
        EXPECT_EQ(context->size(), 2u);
        cancel(*context);
        EXPECT_EQ(cellOf(in_a).value(), 1u);
        EXPECT_EQ(cellOf(in_b).value(), 2u);
    }

    // Approve keeps the changes of every prefix for the next commit, and detaches the recorded
    // objects, which read the kept data.
    TEST_F(AtomicContextTest, ApprovedChangesAreCommittedAndSurviveReopen)
    {
        {
            const swine_ptr<Fixture> a = m_workspace->open("a", AccessType::READ_WRITE);
            PyObject *cell = makeCell(a, 1);
            const auto context = begin();
            setCell(a, cell, 5);
            addText(a, "kept");
            approve(*context);
            expectNoSection({a});
            EXPECT_EQ(cellOf(cell).m_detached, 1);
            EXPECT_EQ(cellOf(cell).value(), 5u);
            EXPECT_TRUE(m_workspace->commit());
            m_workspace->close(PrefixName("a"));
        }
        EXPECT_EQ(countOf(*m_workspace->open("a", AccessType::READ_ONLY), "kept"), 1u);
    }

    // An approved inner section hands its records to the outer one; cancelling the outer then
    // rolls back both and detaches every object either recorded (every kind with an entry).
    TEST_F(AtomicContextTest, InnerApproveThenOuterCancelRollsBackBoth)
    {
        const swine_ptr<Fixture> a = m_workspace->open("a", AccessType::READ_WRITE);
        PyObject *outer_cell = makeCell(a, 10, TypeId::HVK_LIST);
        PyObject *bytes = makeCell(a, 20, TypeId::HVK_BYTEARRAY);
        PyObject *weak_set = makeCell(a, 30, TypeId::HVK_WEAK_SET);
        const auto outer = begin();
        setCell(a, outer_cell, 11);
        addText(a, "outer");
        {
            const auto inner = begin();
            EXPECT_EQ(a->tryGetAtomicContext(), inner.get());
            setCell(a, bytes, 21);
            setCell(a, weak_set, 31);
            addText(a, "inner");
            // an object moved to another address is recorded by the section it moved into
            const Address moved = cellOf(outer_cell).m_handle.getAddress();
            inner->moveFrom(*outer, a->getUUID(), moved, a->getUUID(), Address(moved + 1));
            EXPECT_EQ(outer->size(), 0u);
            EXPECT_EQ(inner->size(), 3u);
            inner->moveFrom(*outer, a->getUUID(), moved, a->getUUID(), Address(moved + 2));
            EXPECT_EQ(inner->size(), 3u) << "nothing recorded there any more";
            approve(*inner);
        }
        EXPECT_EQ(a->tryGetAtomicContext(), outer.get());
        EXPECT_EQ(outer->size(), 3u);
        EXPECT_EQ(countOf(*a, "inner"), 1u) << "the inner changes stay visible";
        EXPECT_EQ(cellOf(bytes).value(), 21u);
        cancel(*outer);

        expectNoSection({a});
        EXPECT_EQ(countOf(*a, "outer"), 0u);
        EXPECT_EQ(countOf(*a, "inner"), 0u);
        const struct
        {
            PyObject *object;
            std::uint64_t value;
            int detached;
        } expected[] = {{outer_cell, 10, 2}, {bytes, 20, 2}, {weak_set, 30, 2}};
        for (const auto &e : expected) {
            EXPECT_EQ(cellOf(e.object).value(), e.value);
            EXPECT_EQ(cellOf(e.object).m_detached, e.detached) << "inner approve, then outer cancel";
        }
    }

    // A prefix opened read-write inside a section joins it, and its changes roll back too.
    TEST_F(AtomicContextTest, APrefixOpenedInsideASectionJoinsIt)
    {
        const auto context = begin();
        const swine_ptr<Fixture> late = m_workspace->open("late", AccessType::READ_WRITE);
        EXPECT_EQ(late->tryGetAtomicContext(), context.get());
        addText(late, "late");
        cancel(*context);
        expectNoSection({late});
        EXPECT_EQ(countOf(*late, "late"), 0u);
    }

    // A finished section refuses approve and cancel with their texts and close does nothing;
    // an approve or cancel that fails (an object of a kind without a detach entry, a tag set
    // standing in for one) still finishes: the section is rolled back and on no stack, and the
    // mutex is free.
    TEST_F(AtomicContextTest, FinishedAndFailingSectionsLeaveNothingBehind)
    {
        const swine_ptr<Fixture> a = m_workspace->open("a", AccessType::READ_WRITE);
        PyObject *cell = makeCell(a, 1);
        PyObject *tag_set = makeCell(a, 2, TypeId::HVK_TAG_SET);
        for (const bool approving : {true, false}) {
            SCOPED_TRACE(approving ? "approve" : "cancel");
            const auto context = begin();
            setCell(a, cell, 7);
            setCell(a, tag_set, 8);
            addText(a, "lost");
            const auto end = [&] { approving ? approve(*context) : cancel(*context); };
            expectError<InternalException>(end, "Unable to detach object of TypeID: 107");
            EXPECT_FALSE(context->isActive());
            expectNoSection({a});
            EXPECT_EQ(countOf(*a, "lost"), 0u);
            EXPECT_EQ(cellOf(cell).value(), 1u);

            expectError<InternalException>([&] { approve(*context); },
                                           "atomic 'approve' failed: operation already completed");
            expectError<InternalException>([&] { cancel(*context); },
                                           "atomic 'cancel' failed: operation already completed");
            const GIL_Lock gil;
            context->close();
        }
    }

    // close and drop of a read-write prefix inside a section would commit part of it: refused,
    // with the prefix open and the section intact; a read-only prefix closes.
    TEST_F(AtomicContextTest, CloseAndDropOfAWritablePrefixInsideASectionAreRefused)
    {
        m_workspace->open("r", AccessType::READ_WRITE);
        m_workspace->close(PrefixName("r"));
        const swine_ptr<Fixture> a = m_workspace->open("a", AccessType::READ_WRITE);
        m_workspace->open("r", AccessType::READ_ONLY);
        const auto context = begin();
        addText(a, "pending");
        const std::function<void()> calls[] = {
            [&] { m_workspace->close(PrefixName("a")); },
            [&] { m_workspace->drop(PrefixName("a")); },
        };
        for (const auto &call : calls) {
            expectError<InputException>(call, "hvk.close cannot run inside an active hvk.atomic");
            EXPECT_TRUE(m_workspace->hasFixture(PrefixName("a")));
            EXPECT_EQ(a->tryGetAtomicContext(), context.get());
        }
        EXPECT_TRUE(m_workspace->close(PrefixName("r")));
        cancel(*context);
        EXPECT_EQ(countOf(*a, "pending"), 0u);
        EXPECT_TRUE(m_workspace->close(PrefixName("a")));
    }

    // commit by the owner inside its section is refused and leaves the section open; from
    // another thread it waits until the owner's outermost section ends, then commits it.
    TEST_F(AtomicContextTest, CommitWaitsForTheSectionOfAnotherThreadAndIsRefusedToItsOwner)
    {
        const testing::ApiMutexReleased released;
        swine_ptr<Fixture> a;
        {
            const ApiMutexHold api;
            a = m_workspace->open("a", AccessType::READ_WRITE);
        }
        const auto context = begin();
        {
            const ApiMutexHold api;
            addText(a, "approved");
            const GIL_Lock gil;
            expectError<InputException>([&] { python::commit(*m_workspace); },
                                        "hvk.commit cannot run inside an active hvk.atomic");
            EXPECT_TRUE(context->isActive());
        }
        std::atomic<bool> committed = false;
        std::promise<void> asked;
        std::thread other([&] {
            const GIL_Lock gil;
            EXPECT_EQ(AtomicContext::getOwnerRelation(), OwnerRelation::OTHER_THREAD);
            asked.set_value();
            EXPECT_TRUE(python::commit(*m_workspace));
            committed = true;
        });
        asked.get_future().wait();
        {
            const ApiMutexHold api;
            // the other thread cannot pass the section's mutex before the approve below
            EXPECT_FALSE(committed.load());
            approve(*context);
        }
        other.join();
        const ApiMutexHold api;
        m_workspace->close(PrefixName("a"));
        EXPECT_EQ(countOf(*m_workspace->open("a", AccessType::READ_ONLY), "approved"), 1u);
    }

    namespace
    {
        // The workspace and objects the test builtin works on.
        std::shared_ptr<Workspace> s_workspace;
        swine_ptr<Fixture> s_fixture;
        PyObject *s_cell = nullptr;
        std::vector<std::unique_ptr<AtomicContext>> s_sections;

        // hvk_test(op): "sync" and "async" open a section, "approve" and "cancel" end the
        // innermost, "mutate" changes the cell and a text as a mutating call does.
        PyObject *testBuiltin(PyObject *, PyObject *arg)
        {
            return python::runSafe([arg]() -> PyObject * {
                const std::string op = PyUnicode_AsUTF8(arg);
                if (op == "sync" || op == "async") {
                    s_sections.push_back(op == "sync" ? python::beginAtomic(s_workspace)
                                                      : python::beginAsyncAtomic(s_workspace));
                } else if (op == "approve" || op == "cancel") {
                    const auto api = PyToolkit::lockPyApi();
                    const std::unique_ptr<AtomicContext> context = std::move(s_sections.back());
                    s_sections.pop_back();
                    op == "approve" ? context->approve() : context->cancel();
                } else if (op == "mutate") {
                    const python::AtomicMutationApiScope scope;
                    const auto api = PyToolkit::lockPyApi();
                    FixtureLock lock(s_fixture);
                    Cell &cell = *cells().at(s_cell);
                    cell.m_handle.modify()->m_value += 1;
                    test::WorkspaceTest::addText(s_fixture, "mutated");
                    if (AtomicContext::isMutatingApiAtomicOwner()) {
                        s_fixture->tryGetAtomicContext()->add(s_fixture->getUUID(), cell.m_handle.getAddress(), s_cell);
                    }
                }
                Py_RETURN_NONE;
            });
        }

        PyMethodDef s_test_builtin = {"hvk_test", testBuiltin, METH_O, nullptr};
    }

    // asyncio code through the entry points: a sync section inside a task and an async one
    // outside any task are refused; while the first task's async section is open, a second
    // task's mutation and section are refused, and the first task mutates freely (recorded,
    // then rolled back by its cancel); after the section a second task mutates.
    TEST_F(AtomicContextTest, AsyncSectionsBelongToTheirTask)
    {
        s_workspace = m_workspace;
        s_fixture = m_workspace->open("a", AccessType::READ_WRITE);
        s_cell = makeCell(s_fixture, 0);
        {
            const GIL_Lock gil;
            const shared_py_object function(PyCFunction_New(&s_test_builtin, nullptr));
            ASSERT_EQ(PyObject_SetAttrString(PyImport_AddModule("__main__"), "hvk_test", function.get()), 0);
        }
        ASSERT_TRUE(runPython(R"(
import asyncio
errors = []
def refused(op):
    try:
        hvk_test(op)
    except RuntimeError as e:
        errors.append(str(e))

refused("async")
async def owner(opened, done):
    hvk_test("async")
    hvk_test("mutate")
    opened.set()
    await done.wait()
    hvk_test("mutate")
    hvk_test("cancel")

async def other(opened, done):
    await opened.wait()
    refused("mutate")
    refused("async")
    done.set()

async def main():
    refused("sync")
    opened, done = asyncio.Event(), asyncio.Event()
    await asyncio.gather(owner(opened, done), other(opened, done))
    await asyncio.create_task(asyncio.sleep(0))
    async def after():
        hvk_test("mutate")
    await asyncio.create_task(after())

asyncio.run(main())
)"));
        const GIL_Lock gil;
        PyObject *errors = PyObject_GetAttrString(PyImport_AddModule("__main__"), "errors");
        const shared_py_object held(errors);
        std::vector<std::string> texts;
        for (Py_ssize_t i = 0; i < PyList_Size(errors); ++i) {
            texts.emplace_back(PyUnicode_AsUTF8(PyList_GetItem(errors, i)));
        }
        const std::vector<std::string> expected = {
            "hvk.async_atomic requires a running asyncio task",
            "hvk.atomic is synchronous; use hvk.async_atomic() inside asyncio tasks",
            "hvk.async_atomic is active in another asyncio task; use hvk.async_atomic() to serialize halvek "
            "mutations",
            "hvk atomic owner changed during nested atomic operation",
        };
        EXPECT_EQ(texts, expected);
        EXPECT_TRUE(s_sections.empty());
        EXPECT_EQ(AtomicContext::getOwnerRelation(), OwnerRelation::NONE);
        EXPECT_EQ(cellOf(s_cell).m_detached, 1);
        EXPECT_EQ(cellOf(s_cell).value(), 1u) << "only the mutation after the section stays";
        EXPECT_EQ(countOf(*s_fixture, "mutated"), 1u);
        s_fixture = {};
        s_workspace.reset();
    }

    using AtomicContextStressTest = AtomicContextTest;

    // Sections (cancelled, approved, nested, with locked sections inside) on two threads while
    // the autocommit thread cycles with no pause: no cycle commits part of a section, none
    // deadlocks with a locked section opened inside one, and what was approved is what a reopen
    // reads.
    TEST_F(AtomicContextStressTest, SectionsAgainstARunningAutocommitThread)
    {
        const testing::ApiMutexReleased released;
        std::map<std::string, std::uint32_t> kept;
        {
            auto running = std::make_shared<Workspace>(m_root, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                       Workspace::FixtureInitializer{},
                                                       configOf("{'autocommit_interval': 0}"));
            swine_ptr<Fixture> a;
            {
                const ApiMutexHold api;
                a = running->open("a", AccessType::READ_WRITE);
            }
            const auto run = [&](int thread, std::map<std::string, std::uint32_t> &counts) {
                for (int i = 0; i < 60; ++i) {
                    const GIL_Lock gil;
                    const std::string text = "t" + std::to_string(thread) + "-" + std::to_string(i % 5);
                    std::unique_ptr<AtomicContext> outer = python::beginAtomic(running);
                    {
                        const auto api = PyToolkit::lockPyApi();
                        addText(a, text);
                    }
                    if (i % 3 == 1) {
                        std::unique_ptr<LockedContext> locked = python::beginLocked(running);
                        std::unique_ptr<AtomicContext> inner = python::beginAtomic(running);
                        const auto api = PyToolkit::lockPyApi();
                        addText(a, text);
                        inner->approve();
                        locked->close();
                    }
                    const auto api = PyToolkit::lockPyApi();
                    if (i % 2 == 0) {
                        outer->cancel();
                    } else {
                        outer->approve();
                        counts[text] += i % 3 == 1 ? 2 : 1;
                    }
                }
            };
            std::map<std::string, std::uint32_t> other_counts;
            std::thread other(run, 1, std::ref(other_counts));
            run(0, kept);
            other.join();
            kept.merge(other_counts);
            const ApiMutexHold api;
            for (const auto &[text, count] : kept) {
                EXPECT_EQ(countOf(*a, text), count) << text;
            }
            a = {};
            running->close(false);
        }
        const ApiMutexHold api;
        const auto check = makeWorkspace();
        const swine_ptr<Fixture> reopened = check->open("a", AccessType::READ_ONLY);
        for (const auto &[text, count] : kept) {
            EXPECT_EQ(countOf(*reopened, text), count) << text;
        }
    }

}
