// A collection over the object base, as the persistent list will be: it moves to another
// prefix only while it holds no items, taking its collector registration and its atomic
// section's record along, and tells its live iterators of each change through a weak vector.
#include "workspace/CollectorTestSupport.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

#include <memory>
#include <vector>

#include <bindings/python/PyContexts.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/exception/Exceptions.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/AtomicContext.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/weak_vector.hpp>

namespace hvk
{

    using python::GIL_Lock;
    using python::shared_py_object;
    using testing::expectError;

    namespace
    {
        class TestList;

        struct TestListIterator
        {
            int m_changes = 0;
        };

        // Items live in memory only: what the tests need is their count.
        class TestList
            : public object_model::ObjectBase<TestList, v_object<object_model::o_object_base, 0, 1>,
                                              object_model::StorageClass::HVK_LIST, true>
        {
            using base_type = object_model::ObjectBase<TestList, v_object<object_model::o_object_base, 0, 1>,
                                                       object_model::StorageClass::HVK_LIST, true>;

        public:
            explicit TestList(const swine_ptr<Fixture> &fixture)
            {
                initNew(fixture, false);
                gcRegister(true);
            }
            TestList(const swine_ptr<Fixture> &fixture, Address address)
                : base_type(object_model::tag_from_address(), fixture, address)
            {
                gcRegister(false);
            }
            ~TestList() { unregister(); }

            void append(PyObject *wrapper, int item)
            {
                beginModify(wrapper);
                m_items.push_back(item);
                changed();
            }

            // InputException "List with items cannot be moved to another fixture" unless empty.
            void moveTo(const swine_ptr<Fixture> &target)
            {
                if (!m_items.empty()) {
                    THROWF(InputException) << "List with items cannot be moved to another fixture";
                }
                base_type::moveTo(target);
            }

            v_object<object_model::o_object_base, 0, 1> copyRecordTo(Fixture &target) const
            {
                return makeRecord(target, false);
            }

            std::shared_ptr<TestListIterator> begin()
            {
                auto iterator = std::make_shared<TestListIterator>();
                m_iterators.push_back(iterator);
                return iterator;
            }

            std::size_t iteratorCount() const { return m_iterators.size(); }

        private:
            void changed()
            {
                m_iterators.cleanup();
                m_iterators.forEach([](TestListIterator &iterator) { ++iterator.m_changes; });
            }

            std::vector<int> m_items;
            weak_vector<TestListIterator> m_iterators;
        };

        void registerTestList()
        {
            static const bool registered = (test::registerTestCollectables(), GC0::registerSingleType<TestList>(), true);
            (void)registered;
        }
    }

    class CollectionMoveTest : public test::WorkspaceTest
    {
    protected:
        void SetUp() override
        {
            WorkspaceTest::SetUp();
            registerTestList();
            m_workspace = test::makeCollectingWorkspace(m_root);
            m_a = m_workspace->open("a", AccessType::READ_WRITE);
            m_b = m_workspace->open("b", AccessType::READ_WRITE);
        }

        void TearDown() override
        {
            m_a = {};
            m_b = {};
            m_workspace->close(false);
            m_workspace.reset();
            WorkspaceTest::TearDown();
        }

        std::unique_ptr<TestList> makeList()
        {
            FixtureLock lock(m_a);
            return std::make_unique<TestList>(m_a);
        }

        void moveToB(TestList &list)
        {
            FixtureLock from(m_a);
            FixtureLock to(m_b);
            list.moveTo(m_b);
        }

        std::shared_ptr<Workspace> m_workspace;
        swine_ptr<Fixture> m_a;
        swine_ptr<Fixture> m_b;
    };

    // An empty list moves: its record is made in the target and freed in the source, and the
    // target's collector owns it from then on; a list with items stays where it is.
    TEST_F(CollectionMoveTest, OnlyAnEmptyListMovesAndItsCollectorFollows)
    {
        const auto list = makeList();
        const Address old_address = list->getAddress();
        moveToB(*list);
        EXPECT_EQ(list->getFixture().get(), m_b.get());
        EXPECT_FALSE(m_a->isAddressValid(old_address, 1));
        EXPECT_TRUE(m_b->isAddressValid(list->getAddress(), 1));
        EXPECT_EQ(m_a->tryGetGC0()->size(), 0u);
        EXPECT_EQ(m_b->tryGetGC0()->size(), 1u);

        const auto full = makeList();
        {
            const GIL_Lock gil;
            full->append(Py_None, 1);
        }
        const Address address = full->getAddress();
        expectError<InputException>([&] { moveToB(*full); }, "List with items cannot be moved to another fixture");
        EXPECT_EQ(full->getFixture().get(), m_a.get());
        EXPECT_EQ(full->getAddress(), address);
        EXPECT_EQ(m_a->tryGetGC0()->size(), 1u);
    }

    // Inside a section, the record of the moved list goes with it to the target's address, and
    // the section's cancel kills the record the move made in the target.
    TEST_F(CollectionMoveTest, AMoveInsideASectionTakesItsRecordAlong)
    {
        const auto list = makeList();
        m_workspace->commit();
        const GIL_Lock gil;
        // a wrapper of the module's list type, whose detach entry does nothing here
        ASSERT_EQ(PyType_Ready(&python::ListObjectType), 0);
        const shared_py_object wrapper(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&python::ListObjectType)));
        AtomicContext::registerDetachFunctions(bindings::TypeId::HVK_LIST, [](PyObject *) {});
        std::unique_ptr<AtomicContext> context = python::beginAtomic(m_workspace);
        AtomicContext::enterMutatingApiAtomicOwner();
        list->append(wrapper.get(), 1);
        list->append(wrapper.get(), 2);
        AtomicContext::exitMutatingApiAtomicOwner();
        EXPECT_EQ(context->size(), 1u);

        const auto empty = makeList();
        AtomicContext::enterMutatingApiAtomicOwner();
        empty->beginModify(wrapper.get());
        AtomicContext::exitMutatingApiAtomicOwner();
        EXPECT_EQ(context->size(), 2u);
        moveToB(*empty);
        EXPECT_EQ(context->size(), 2u) << "recorded under its new address";
        context->cancel();
        EXPECT_FALSE(empty->isGCRegistered()) << "its record in b was made inside the section";
        EXPECT_TRUE(list->isGCRegistered());
    }

    // Each change reaches the live iterators; gone ones leave the weak vector at the next change.
    TEST_F(CollectionMoveTest, ChangesReachTheLiveIteratorsOnly)
    {
        const auto list = makeList();
        const auto kept = list->begin();
        {
            const auto gone = list->begin();
            const GIL_Lock gil;
            list->append(Py_None, 1);
            EXPECT_EQ(gone->m_changes, 1);
        }
        const GIL_Lock gil;
        list->append(Py_None, 2);
        EXPECT_EQ(kept->m_changes, 2);
        EXPECT_EQ(list->iteratorCount(), 1u);
    }

}
